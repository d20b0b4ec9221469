// Figures of the record list and the global search over a residents' register of 100000 records
// made through the field routes (select and date fields searchable, 身份证号 unique): HTTP medians
// at concurrency 1 beside the raw SQLite time of the same statements on the server's connection,
// then the resident memory of an idle server started on the filled data folder in a child
// process.
//
//   records_list_bench [residents]   (default 100000)
//   records_list_bench --serve DIR   (the child: serves DIR's data folder, prints "PORT n" once
//                                     ready, ends when its standard input closes)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "http/server.hpp"
#include "server/core/db.hpp"
#include "server/core/helpers.hpp"
#include "server/core/state.hpp"
#include "server/modules/modules.hpp"
#include "server/records/record_filters.hpp"
#include "server/records/records.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/residents.hpp"

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int rounds = 200;
constexpr const char* page_columns = "SELECT id, data, created_at, updated_at, folder_path FROM module_records WHERE ";
constexpr const char* fts_condition = "id IN (SELECT rowid FROM module_records_fts WHERE module_records_fts MATCH ?)";

ServerPaths paths_under(const fs::path& root) {
    return {root / "data", root / "data", root / "storage.json", root / "settings.json", root / "web"};
}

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
    std::string count;
    std::string page;
    std::vector<SqlParam> params;  // of the count; the page adds LIMIT and OFFSET
};

ListSql list_sql(const std::vector<json>& fields, std::int64_t module_id, const json& filters, const std::string& q,
                 const std::string& order) {
    ListSql s;
    std::vector<std::string> conditions{"module_id = ?", "deleted_at IS NULL"};
    s.params.emplace_back(module_id);
    build_record_filters(fields, filters, conditions, s.params);
    if (!q.empty()) {
        conditions.emplace_back(fts_condition);
        s.params.emplace_back(fts_match_expression(q));
    }
    const std::string where = join(conditions, " AND ");
    s.count = "SELECT COUNT(*) FROM module_records WHERE " + where;
    s.page = page_columns + where + " " + order + " LIMIT ? OFFSET ?";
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

void run_list_sql(sql::Connection& conn, const ListSql& s, bool count) {
    if (count) run_statement(conn, s.count, s.params);
    auto page = s.params;
    page.emplace_back(std::int64_t{20});
    page.emplace_back(std::int64_t{0});
    run_statement(conn, s.page, page);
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
             const char* target) {
    for (int i = 0; i < rounds / 10; ++i) {  // warm-up
        http_call();
        raw_call();
    }
    std::vector<double> http_ms, raw_ms;
    for (int i = 0; i < rounds; ++i) {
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

// ---- The child: an idle server on a filled data folder ---------------------------------------

int serve(const fs::path& root) {
    logging::get("app_lib")->set_level(spdlog::level::warn);
    logging::get("app_lib::server")->set_level(spdlog::level::warn);
    logging::get("app_lib::server::http")->set_level(spdlog::level::warn);
    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths_under(root));
    running->wait_for_first_maintenance_pass();
    std::printf("PORT %u\n", static_cast<unsigned>(running->port()));
    std::fflush(stdout);
    // The parent reads no further: later output goes nowhere instead of into a closed pipe.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Child {
    pid_t pid = -1;
    int to_child = -1;
    std::uint16_t port = 0;
};

Child start_child(const fs::path& root) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = fs::read_symlink("/proc/self/exe").string(), flag = "--serve", dir = root.string();
    char* argv[] = {self.data(), flag.data(), dir.data(), nullptr};
    Child c;
    if (posix_spawn(&c.pid, self.c_str(), &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    c.to_child = in[1];
    FILE* from = ::fdopen(out[0], "r");
    char line[512];
    while (std::fgets(line, sizeof line, from))
        if (std::strncmp(line, "PORT ", 5) == 0) {
            c.port = static_cast<std::uint16_t>(std::atoi(line + 5));
            break;
        }
    std::fclose(from);
    if (!c.port) throw std::runtime_error("the child server did not start");
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t residents = argc > 1 && std::atoi(argv[1]) > 0 ? static_cast<std::size_t>(std::atoi(argv[1])) : 100000;
    logging::get("app_lib::server")->set_level(spdlog::level::warn);
    logging::get("app_lib::server::http")->set_level(spdlog::level::warn);
    bench::ScratchDir dir;
    std::printf("%s (the machine is shared and may be loaded)\n", bench::machine_line().c_str());

    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths_under(dir.path()));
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
    bench::LoopbackClient lister(running->port());
    auto must = [&](const std::string& target) { bench::expect_ok(lister.get(target), target); };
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
                    state.record_totals.clear();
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
        std::int64_t hits = 0;
        {
            auto db = state.lock_db();
            sql::Statement st(*db, s.count);
            bind_params(st, s.params);
            st.step();
            hits = st.i64(0);
        }
        const std::string target = records + "?q=" + bench::url_encode(query.q);
        compare(query.label + " \"" + query.q + "\" (" + std::to_string(hits) + " hits)", [&] { must(target); },
                raw([&](sql::Connection& c) { run_list_sql(c, s, true); }), query.target);
        if (&query == &queries[0] || &query == &queries[4]) {
            plan(s.count, s.params);
            plan(s.page, s.params);
        }
    }

    std::printf("\nglobal search, concurrency 1\n");
    const std::string live = "FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL AND "
                             "id IN (SELECT rowid FROM module_records_fts WHERE module_records_fts MATCH ?2)";
    for (const auto& query : queries) {
        const std::vector<SqlParam> params{reg.module_id, fts_match_expression(query.q)};
        const std::string target = "/api/search?q=" + bench::url_encode(query.q);
        compare(query.label + " \"" + query.q + "\"", [&] { must(target); },
                raw([&](sql::Connection& c) {
                    run_statement(c, "SELECT COUNT(*) " + live, params);
                    run_statement(c, "SELECT id, data " + live + " ORDER BY id DESC LIMIT 5", params);
                }),
                query.target);
        if (&query == &queries[4]) {
            plan("SELECT COUNT(*) " + live, params);
            plan("SELECT id, data " + live + " ORDER BY id DESC LIMIT 5", params);
        }
    }

    // The resident memory of a server that opened the filled folder and has done nothing yet.
    running.reset();
    Child child = start_child(dir.path());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long idle = resident_kib(child.pid);
    {
        bench::LoopbackClient c(child.port);
        bench::expect_ok(c.get(records + "?page=1&pageSize=20"), "list");
        bench::expect_ok(c.get("/api/search?q=" + bench::url_encode(surname)), "search");
    }
    long served = resident_kib(child.pid);
    ::close(child.to_child);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    std::printf("\nresident memory of the server in a child process, %zu records: idle %.1f MB (target <= 40 MB), "
                "after one page and one search %.1f MB\n",
                residents, static_cast<double>(idle) / 1024.0, static_cast<double>(served) / 1024.0);
    return 0;
}
