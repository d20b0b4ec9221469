// Figures of the record list and the global search over a residents' register of 100000 records
// made through the field routes (select and date fields searchable, 身份证号 unique): HTTP medians
// at concurrency 1 beside the raw SQLite time of the same statements on the server's connection;
// the filtered and sorted list again once the two fields lost their indexes, also at concurrency
// 16; then the resident memory of an idle server started on the filled data folder in a child
// process.
//
//   records_list_bench [residents]   (default 100000)
//   records_list_bench --serve DIR   (the child: serves DIR's data folder, prints "PORT n" once
//                                     ready, ends when its standard input closes)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "http/server.hpp"
#include "server/core/db.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/fts.hpp"
#include "server/core/state.hpp"
#include "server/modules/modules.hpp"
#include "server/records/record_filters.hpp"
#include "server/records/record_totals.hpp"
#include "server/records/records.hpp"
#include "server/server.hpp"
#include "support/child_server.hpp"
#include "support/loopback.hpp"
#include "support/residents.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int rounds = 200;

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// One list request's statements as the list route builds them: the count and the page.
struct ListSql {
    std::string where;
    std::string count;
    std::string page;
    std::vector<SqlParam> params;  // of the count; the page adds LIMIT and OFFSET
};

ListSql list_sql(const std::vector<json>& fields, std::int64_t module_id, const json& filters, const std::string& q,
                 const std::string& order) {
    ListSql s;
    std::vector<std::string> conditions = live_list_conditions();
    s.params.emplace_back(module_id);
    build_record_filters(fields, filters, conditions, s.params);
    if (!q.empty()) {
        conditions.emplace_back(text_match_condition("?"));
        s.params.emplace_back(fts_match_expression(q));
    }
    s.where = join(conditions, " AND ");
    s.count = select_records_sql("COUNT(*)", s.where);
    s.page = select_records_sql("id, data, created_at, updated_at, folder_path", s.where + " " + order + " LIMIT ? OFFSET ?");
    return s;
}

// Runs a statement to its end, reading every column as the routes do.
std::int64_t run_statement(sql::Connection& conn, const std::string& text, const std::vector<SqlParam>& params) {
    sql::Statement st(conn, text);
    bind_params(st, params);
    std::int64_t rows = 0;
    while (st.step()) {
        for (int c = 0; c < sqlite3_column_count(st.handle()); ++c) (void)sqlite3_column_text(st.handle(), c);
        ++rows;
    }
    return rows;
}

std::vector<SqlParam> first_page(std::vector<SqlParam> params) {
    params.emplace_back(std::int64_t{20});
    params.emplace_back(std::int64_t{0});
    return params;
}

void run_list_sql(sql::Connection& conn, const ListSql& s, bool count) {
    if (count) run_statement(conn, s.count, s.params);
    run_statement(conn, s.page, first_page(s.params));
}

// The list's total, counted on the server's connection.
std::int64_t count_of(AppState& state, const ListSql& s) {
    auto db = state.lock_db();
    sql::Statement st(*db, s.count);
    bind_params(st, s.params);
    st.step();
    return st.i64(0);
}

std::string plan_of(sql::Connection& conn, const std::string& text, std::vector<SqlParam> params) {
    sql::Statement st(conn, "EXPLAIN QUERY PLAN " + text);
    while (static_cast<int>(params.size()) < sqlite3_bind_parameter_count(st.handle())) params.emplace_back(std::int64_t{0});
    bind_params(st, params);
    std::string steps;
    while (st.step()) {
        if (!steps.empty()) steps += ' ';
        steps += '[';
        steps += st.text(3);
        steps += ']';
    }
    return steps;
}

// The medians of an HTTP request and of the raw statements behind it, the two run in turns so
// that a change in the machine's load falls on both alike.
void compare(const std::string& what, const std::function<void()>& http_call, const std::function<void()>& raw_call,
             const char* target, int runs = rounds) {
    for (int i = 0; i < runs / 10; ++i) {  // warm-up
        http_call();
        raw_call();
    }
    std::vector<double> http_ms, raw_ms;
    for (int i = 0; i < runs; ++i) {
        auto t = bench::Clock::now();
        http_call();
        http_ms.push_back(bench::ms_since(t));
        t = bench::Clock::now();
        raw_call();
        raw_ms.push_back(bench::ms_since(t));
    }
    const double h = bench::figures(http_ms).median, r = bench::figures(raw_ms).median;
    std::printf("  %-44s HTTP median %7.3f ms | raw SQL median %7.3f ms | %5.2fx raw | target %s\n", what.c_str(), h, r,
                r > 0 ? h / r : 0.0, target);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return bench::serve_child(argv[2]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t residents = argc > 1 && std::atoi(argv[1]) > 0 ? static_cast<std::size_t>(std::atoi(argv[1])) : 100000;
    logging::get("app_lib::server")->set_level(spdlog::level::warn);
    logging::get("app_lib::server::http")->set_level(spdlog::level::warn);
    bench::ScratchDir dir;
    std::printf("%s (the machine is shared and may be loaded)\n", bench::machine_line().c_str());

    auto running = launch_server(http::bind_listener("127.0.0.1", 0), bench::paths_under(dir.path()));
    running->wait_for_first_maintenance_pass();
    AppState& state = running->state();
    bench::LoopbackClient client(running->port());

    village::Options options;
    const auto people = bench::village_residents(residents, options);
    bench::RegisterShape shape;
    shape.searchable_choices_and_dates = true;
    const auto reg = bench::create_residents_register(client, "村民花名册", shape, options);
    {
        std::vector<std::string> rows;
        rows.reserve(people.size());
        for (const auto& p : people) rows.push_back(reg.data(p).dump());
        auto t = bench::Clock::now();
        auto db = state.lock_db();
        bench::insert_records(*db, reg.module_id, rows, false);
        std::printf("register: %zu residents loaded in %.1f s (select and date fields searchable, 身份证号 unique)\n", rows.size(),
                    bench::ms_since(t) / 1000.0);
    }
    std::vector<json> fields;
    {
        auto db = state.lock_db();
        fields = load_module_fields(*db, reg.module_id);
    }
    // A fresh connection: the first one may have sat idle through the load longer than the server
    // keeps an idle connection.
    auto lister = std::make_unique<bench::LoopbackClient>(running->port());
    auto must = [&](const std::string& target) { bench::expect_ok(lister->get(target), target); };
    auto raw = [&](std::function<void(sql::Connection&)> f) {
        return [&state, f = std::move(f)] {
            auto db = state.lock_db();
            f(*db);
        };
    };
    auto plan = [&](const std::string& text, const std::vector<SqlParam>& params) {
        auto db = state.lock_db();
        std::printf("    plan: %s\n", plan_of(*db, text, params).c_str());
    };
    const std::string records = reg.path("/records");

    std::printf("\nrecord list, concurrency 1, %d requests each\n", rounds);
    {
        ListSql s;
        {
            auto db = state.lock_db();
            s = list_sql(fields, reg.module_id, json::object(), "", default_sort_order_by(*db, reg.module_id));
        }
        const std::string target = records + "?page=1&pageSize=20";
        compare("page of 20 with total (cached total)", [&] { must(target); },
                raw([&](sql::Connection& c) { run_list_sql(c, s, false); }), "<= 1 ms");
        compare("page of 20 with total, cold (COUNT)",
                [&] {
                    record_totals(state).clear();
                    must(target);
                },
                raw([&](sql::Connection& c) { run_list_sql(c, s, true); }), "none");
        plan(s.count, s.params);
        plan(s.page, s.params);
    }
    {
        const std::string group = reg.key("村民小组"), birth = reg.key("出生日期");
        const json filters = {{group, {{"value", village::field_choices("村民小组", options).at(2)}}}};
        const auto order = *build_record_order_by(fields, birth, false);
        ListSql s = list_sql(fields, reg.module_id, filters, "", order);
        const std::string target = records + "?filters=" + bench::url_encode(filters.dump()) + "&sort=" + birth;
        compare("filtered by 村民小组, sorted by 出生日期", [&] { must(target); },
                raw([&](sql::Connection& c) { run_list_sql(c, s, true); }), "<= 1.2x raw");
        plan(s.count, s.params);
        plan(s.page, s.params);
    }

    // The same filter and sort over the two fields without their indexes, as most fields are:
    // the list reads every record's data. A first page counts in the same statement as its page
    // (the kept counts are dropped before each request); the next pages reuse the counts.
    {
        const std::string group = reg.key("村民小组"), birth = reg.key("出生日期");
        constexpr int heavy_runs = 40;  // each request reads every record
        {
            auto db = state.lock_db();
            for (const std::string& key : {group, birth}) {
                db->exec("DROP INDEX " + field_index_name(reg.module_id, key));
                db->exec("UPDATE module_fields SET searchable = 0 WHERE module_id = ?1 AND field_key = ?2", reg.module_id, key);
            }
        }
        const json filters = {{group, {{"value", village::field_choices("村民小组", options).at(0)}}}};
        const auto order = *record_order_terms(fields, birth, true);
        ListSql s = list_sql(fields, reg.module_id, filters, "", order_by_clause(order));
        const std::string one_pass = counted_list_page_sql(s.where, order);
        const std::int64_t hits = count_of(state, s);
        const std::string target = records + "?filters=" + bench::url_encode(filters.dump()) + "&sort=" + birth + "&order=desc&pageSize=20";
        std::printf("\nfiltered by 村民小组, sorted by 出生日期 descending, neither searchable (%lld hits), concurrency 1\n",
                    static_cast<long long>(hits));
        compare("page 1, counted in one pass", [&] {
                    filtered_totals(state).clear();
                    must(target + "&page=1");
                },
                raw([&](sql::Connection& c) { run_statement(c, one_pass, first_page(s.params)); }), "<= 100 ms, <= 1.3x raw", heavy_runs);
        compare("page 1, as two statements (raw: count, page)", [&] {
                    filtered_totals(state).clear();
                    must(target + "&page=1");
                },
                raw([&](sql::Connection& c) { run_list_sql(c, s, true); }), "none", heavy_runs);
        compare("page 2, the kept total (raw: page)", [&] { must(target + "&page=2"); },
                raw([&](sql::Connection& c) { run_list_sql(c, s, false); }), "none", heavy_runs);
        plan(one_pass, first_page(s.params));
        plan(s.count, s.params);
        plan(s.page, s.params);

        constexpr std::size_t calls = 160;
        for (bool kept : {false, true}) {
            auto run = bench::run_concurrently(running->port(), 16, calls, [&](bench::LoopbackClient& c, std::size_t i) {
                if (!kept) filtered_totals(state).clear();
                bench::expect_ok(c.get(target + "&page=" + std::to_string(1 + i % 5)), "filtered list");
            });
            const auto f = bench::figures(run.latencies_ms);
            std::printf("  concurrency 16, %zu requests of pages 1-5, %s: median %.1f ms, p99 %.1f ms, p99/median %.2f "
                        "(target <= 3), %.1f requests/s\n",
                        calls, kept ? "the total kept" : "each counting", f.median, f.p99, f.median > 0 ? f.p99 / f.median : 0.0,
                        run.per_second());
        }
        // The list's own connection sat idle through the runs, longer than the server keeps one.
        lister = std::make_unique<bench::LoopbackClient>(running->port());

        // The same filter in the module's default order, which finds its page without reading
        // every record, so the list counts apart.
        ListSql by_id;
        std::vector<OrderTerm> id_order;
        {
            auto db = state.lock_db();
            id_order = default_sort_terms(*db, reg.module_id);
        }
        by_id = list_sql(fields, reg.module_id, filters, "", order_by_clause(id_order));
        const std::string id_target = records + "?filters=" + bench::url_encode(filters.dump()) + "&pageSize=20";
        compare("default order, counted apart (raw: count, page)", [&] {
                    filtered_totals(state).clear();
                    must(id_target);
                },
                raw([&](sql::Connection& c) { run_list_sql(c, by_id, true); }), "none", heavy_runs);
        const std::string id_one_pass = counted_list_page_sql(by_id.where, id_order);
        compare("default order (raw: the one-pass statement instead)", [&] {
                    filtered_totals(state).clear();
                    must(id_target);
                },
                raw([&](sql::Connection& c) { run_statement(c, id_one_pass, first_page(by_id.params)); }), "none", heavy_runs);
        plan(id_one_pass, first_page(by_id.params));
    }

    // Full text: a resident's full name, its initials, a pinyin prefix, a phone, and a lone
    // surname that matches thousands of records.
    const auto& someone = people.at(people.size() / 3);
    std::string phone;
    for (const auto& p : people)
        if (!p.phone.empty()) phone = p.phone;
    const std::string tokens = pinyin_tokens(someone.name);
    const std::string initials = tokens.substr(0, tokens.find(' '));
    const std::string full_pinyin = tokens.substr(tokens.find(' ') + 1);
    const std::string pinyin_prefix = full_pinyin.substr(0, std::min<std::size_t>(full_pinyin.size(), 5));
    const std::string surname = "王";
    struct Query {
        std::string label, q;
        const char* target;
    };
    const Query queries[] = {{"full name", someone.name, "<= 5 ms"},
                             {"initials", initials, "<= 5 ms"},
                             {"pinyin prefix", pinyin_prefix, "<= 5 ms"},
                             {"phone", phone, "<= 5 ms"},
                             {"lone surname", surname, "<= 1.2x raw"}};

    std::printf("\nlist q, concurrency 1\n");
    for (const auto& query : queries) {
        ListSql s;
        {
            auto db = state.lock_db();
            s = list_sql(fields, reg.module_id, json::object(), query.q, default_sort_order_by(*db, reg.module_id));
        }
        const std::int64_t hits = count_of(state, s);
        const std::string target = records + "?q=" + bench::url_encode(query.q);
        compare(query.label + " \"" + query.q + "\" (" + std::to_string(hits) + " hits)", [&] { must(target); },
                raw([&](sql::Connection& c) { run_list_sql(c, s, true); }), query.target);
        if (&query == &queries[0] || &query == &queries[4]) {
            plan(s.count, s.params);
            plan(s.page, s.params);
        }
    }

    std::printf("\nglobal search, concurrency 1\n");
    const std::string matches = " AND " + text_match_condition("?2");
    const std::string count_sql = select_live_records_sql("COUNT(*)", matches);
    const std::string hits_sql = select_live_records_sql("id, data", matches + " ORDER BY id DESC LIMIT 5");
    for (const auto& query : queries) {
        const std::vector<SqlParam> params{reg.module_id, fts_match_expression(query.q)};
        const std::string target = "/api/search?q=" + bench::url_encode(query.q);
        compare(query.label + " \"" + query.q + "\"", [&] { must(target); },
                raw([&](sql::Connection& c) {
                    run_statement(c, count_sql, params);
                    run_statement(c, hits_sql, params);
                }),
                query.target);
        if (&query == &queries[4]) {
            plan(count_sql, params);
            plan(hits_sql, params);
        }
    }

    // The resident memory of a server that opened the filled folder and has done nothing yet.
    running.reset();
    long idle = 0, served = 0;
    {
        bench::ChildServer child(dir.path());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        idle = child.resident_kib();
        bench::LoopbackClient c(child.port());
        bench::expect_ok(c.get(records + "?page=1&pageSize=20"), "list");
        bench::expect_ok(c.get("/api/search?q=" + bench::url_encode(surname)), "search");
        served = child.resident_kib();
    }
    std::printf("\nresident memory of the server in a child process, %zu records: idle %.1f MB (target <= 40 MB), "
                "after one page and one search %.1f MB\n",
                residents, static_cast<double>(idle) / 1024.0, static_cast<double>(served) / 1024.0);
    return 0;
}
