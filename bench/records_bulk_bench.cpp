// Figures of the many-record writes over the in-process server on loopback, for a register of the
// village's fields (身份证号 unique): POST .../records/bulk of 20000 residents, the import preview
// and apply of the same rows (strategy insert, then update by 身份证号 with a changed phone), beside
// the raw SQLite insert rate of the same rows through the same full-text and pinyin triggers.
// Each route is followed by its split (decoding, validation or planning, writes, commit), measured
// by running the same steps directly on the server's connection. Then bulk inserts of 1000 rows
// into a register of 0, 50000 and 100000 rows, and the resident memory of a server in a child
// process after it took 100000 residents in requests of 20000, and again after it stood idle.
//
//   records_bulk_bench [rows]            (default 20000)
//   records_bulk_bench --memory [idle]   (the memory figures alone; idle seconds, default 60)
//   records_bulk_bench --serve DIR       (the child)
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "http/decode.hpp"
#include "http/server.hpp"
#include "server/core/db.hpp"
#include "server/core/state.hpp"
#include "server/modules/field_values.hpp"
#include "server/modules/fields.hpp"
#include "server/modules/modules.hpp"
#include "server/records/record_import.hpp"
#include "server/records/records.hpp"
#include "server/server.hpp"
#include "support/child_server.hpp"
#include "support/loopback.hpp"
#include "support/residents.hpp"
#include "support/village.hpp"

using nlohmann::json;

namespace {

// A register with the village's twelve fields; 身份证号 is unique, with the field editor's index.
std::int64_t make_register(WriteDb& conn, const std::string& name) {
    // One entry per label and in the same order as field_labels(): the loop below runs to
    // labels.size() and reads types[i], so a label added there needs a type here. Position 2 must
    // stay the ID-card number, because the index below and the import bodies count from it.
    const char* types[] = {"text", "text", "idcard", "date", "phone", "text", "text", "text", "text", "address", "text", "date"};
    const auto& labels = village::Resident::field_labels();
    conn.exec("INSERT INTO modules (name, status, created_at, updated_at) VALUES (?1, 'active', 't', 't')", name);
    std::int64_t module_id = conn.last_insert_rowid();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        conn.exec("INSERT INTO module_fields (module_id, name, field_type, is_unique, sort_order) VALUES (?1, ?2, ?3, ?4, ?5)",
                  module_id, labels[i], types[i], i == 2, static_cast<std::int64_t>(i));
        std::int64_t id = conn.last_insert_rowid();
        // The key holds the row's own id, so it can only be set once the insert has given that id:
        // the field with id 15 gets the key f15.
        conn.exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
        // Built while the register holds no rows, so the inserts measured later carry the cost of
        // keeping the index up to date.
        if (i == 2) rebuild_field_indexes(conn, module_id, id, false, true);
    }
    return module_id;
}

// The lowest field id stands for the whole register: fields are inserted in label order, so the
// field at position i has the key "f" followed by first + i. The module must already have its
// fields, since MIN over no rows is NULL and leaves no number to return.
std::int64_t first_field(sql::Connection& conn, std::int64_t module_id) {
    return *conn.one<std::int64_t>("SELECT MIN(id) FROM module_fields WHERE module_id = ?1", module_id);
}

// Parsed into objects rather than kept as text, so that callers can nest the rows in a request
// body or change a field first. The keys depend on first, so rows made for one register don't fit
// another.
std::vector<json> rows_for(const std::vector<village::Resident>& people, std::int64_t first) {
    std::vector<json> rows;
    rows.reserve(people.size());
    for (const auto& p : people) rows.push_back(json::parse(p.record_json(static_cast<int>(first))));
    return rows;
}

// Turns milliseconds into rows per second and compares that with the raw rate: 20000 rows in 500
// ms are 40000 rows/s, which against a raw rate of 50000 prints 0.80. A raw_rate of 0 leaves the
// comparison out, as for the raw insert itself.
void print_rate(const char* what, std::size_t rows, double ms, double raw_rate) {
    double rate = rows / (ms / 1000.0);
    std::printf("  %-44s %9.1f ms  %8.0f rows/s", what, ms, rate);
    if (raw_rate > 0) std::printf("  (%.2f x raw; target >= 0.80)", rate / raw_rate);
    std::printf("\n");
}

void print_split(const char* step, double ms) { std::printf("      %-40s %9.1f ms\n", step, ms); }

// Any status but 200 ends the whole run with exit code 1, so no figure is ever printed for a
// refused request. At most 300 bytes of the reply are shown.
bench::Reply must(bench::LoopbackClient& client, const std::string& target, const std::string& body) {
    auto r = client.request("POST", target, body);
    if (r.status != 200) {
        std::fprintf(stderr, "%s answered %u: %.300s\n", target.c_str(), r.status, r.body.c_str());
        std::exit(1);
    }
    return r;
}

// The steps of a bulk insert, timed one by one, into a fresh register of the same fields.
void bulk_split(AppState& state, const std::vector<village::Resident>& people) {
    // Held until the function returns, so all the steps run on one connection under one hold of
    // the lock. The register and the body are made before the first clock reading and count
    // towards no step.
    auto db = state.lock_db();
    std::int64_t module_id = make_register(*db, "拆分-批量");
    std::string body = json{{"rows", rows_for(people, first_field(*db, module_id))}}.dump();
    auto t = bench::Clock::now();
    BulkReq req = http::decode_json_text<BulkReq>(body);
    print_split("decoding the body", bench::ms_since(t));
    t = bench::Clock::now();
    auto fields = load_module_fields(*db, module_id);
    // An immediate transaction takes SQLite's write lock at its start, so the claimed values
    // loaded next can't be outdated by another writer before the commit.
    sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
    ClaimedValues claimed = load_claimed_values(*db, module_id, fields, req.rows);
    std::vector<std::string> texts;
    for (const auto& row : req.rows.objects()) {
        // Each row is checked against the stored values and those of the rows before it. Its own
        // values are added only afterwards: added first, the row would clash with itself; not
        // added at all, two rows of one request with the same ID-card number would not be seen as
        // duplicates.
        texts.push_back(validate_record_data(*db, module_id, fields, http::decode_object_text(row.text), 0, &claimed));
        collect_unique_values(claimed, fields, json::parse(texts.back()));
    }
    print_split("validation (with the unique claims)", bench::ms_since(t));
    t = bench::Clock::now();
    // One timestamp serves the whole batch. The statement uses ?3 and ?4 twice, so the created and
    // updated columns of a new row are equal.
    const std::string now = now_timestamp();
    for (const auto& d : texts)
        db->exec("INSERT INTO module_records (module_id, data, created_by, created_at, updated_by, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?3, ?4)",
                 module_id, d, std::int64_t{1}, now);
    print_split("writes", bench::ms_since(t));
    t = bench::Clock::now();
    // Timed apart from the writes, because making the transaction durable is work SQLite does at
    // the commit and not at each INSERT.
    tx.commit();
    print_split("commit", bench::ms_since(t));
}

// The steps of an import apply, timed one by one and committed, on a register of its own.
void import_split(AppState& state, std::int64_t module_id, const std::string& body) {
    auto db = state.lock_db();
    auto t = bench::Clock::now();
    ImportReq req = http::decode_json_text<ImportReq>(body);
    print_split("decoding the body", bench::ms_since(t));
    t = bench::Clock::now();
    auto fields = load_module_fields(*db, module_id);
    // Opened before planning, so that the records the plan matched are still as it saw them when
    // the writes below run.
    sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
    std::vector<json> items;
    // The callback receives the preview items while the plan is being made. They are kept here so
    // that turning them into text can be timed as a step of its own.
    ImportPlan plan = plan_import(*db, module_id, fields, req, [&](json&& item) { items.push_back(std::move(item)); });
    print_split("planning (loads, validation, changes)", bench::ms_since(t));
    t = bench::Clock::now();
    std::size_t bytes = 0;
    // Adds up the items alone, without the separators or the object around them. The label shows
    // whole KiB, rounded down: 5000 bytes print as 4 KiB.
    for (const auto& item : items) bytes += item.dump().size();
    print_split(("the preview's reply text (" + std::to_string(bytes / 1024) + " KiB)").c_str(), bench::ms_since(t));
    t = bench::Clock::now();
    const std::string now = now_timestamp();
    for (const auto& ins : plan.inserts)
        db->exec("INSERT INTO module_records (module_id, data, created_by, created_at, updated_by, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?3, ?4)",
                 module_id, ins.data, std::int64_t{1}, now);
    // Each update replaces the whole data text with the merged record, so fields the import
    // doesn't change have to be in that text already. Both loops run for either strategy, and an
    // empty list simply costs nothing.
    for (const auto& up : plan.updates)
        db->exec("UPDATE module_records SET data = ?1, updated_by = ?2, updated_at = ?3 WHERE id = ?4 AND module_id = ?5 "
                 "AND deleted_at IS NULL",
                 up.merged, std::int64_t{1}, now, up.record_id, module_id);
    print_split("writes", bench::ms_since(t));
    t = bench::Clock::now();
    // The commit also matters to the next call: main runs the insert body and then the update body
    // on the same register, and the second finds its matches among the rows stored here.
    tx.commit();
    print_split("commit", bench::ms_since(t));
}

// The bodies of the two imports into a register: all rows inserted, then all matched by 身份证号
// with another phone number.
std::pair<std::string, std::string> import_bodies(const std::vector<village::Resident>& people, std::int64_t first) {
    std::vector<json> rows = rows_for(people, first);
    // Turned into text before the loop below overwrites the phone numbers in the same rows, so the
    // two bodies differ in strategy, match field and phone.
    std::string insert = json{{"strategy", "insert"}, {"rows", rows}}.dump();
    // Positions 4 and 2 are the phone and the ID-card number in make_register's order: with first
    // = 13 the phone key is f17 and the match field f15.
    const std::string phone_key = "f" + std::to_string(first + 4);
    // Starting at 10000000 keeps the tail at eight digits, so every number has eleven: row 25 gets
    // 13910000025. The numbers differ from row to row.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i][phone_key] = "139" + std::to_string(10000000 + i);
    std::string update = json{{"strategy", "update"}, {"matchField", "f" + std::to_string(first + 2)}, {"rows", rows}}.dump();
    return {std::move(insert), std::move(update)};
}

// Bulk inserts of 1000 rows as the register grows: three requests into an empty register, then
// three each after it was filled to 50000 and to 100000 rows (directly, through the same triggers).
void chunked_inserts(AppState& state, bench::LoopbackClient& client) {
    constexpr std::size_t chunk = 1000, per_point = 3;
    const std::size_t points[] = {0, 50000, 100000};
    village::Options options;
    // Reckons with three residents per household and ten households to spare: 109000 / 3 + 10
    // gives 36343. This is only an estimate, so the count is checked below before any slice is
    // taken.
    options.households = static_cast<int>((100000 + 3 * per_point * chunk) / 3 + 10);
    auto people = village::all_residents(village::generate_village(options));
    if (people.size() < points[2] + 3 * per_point * chunk) {
        std::fprintf(stderr, "the village has too few residents\n");
        std::exit(1);
    }
    std::int64_t module_id = 0, first = 0;
    {
        // The guard ends with this block, before the first request is sent, so the server can use
        // its database while it answers.
        auto db = state.lock_db();
        module_id = make_register(*db, "分批");
        first = first_field(*db, module_id);
    }
    const std::string target = "/api/modules/" + std::to_string(module_id) + "/records/bulk";
    // used is the next resident to take and stored the number of rows in the register. They move
    // forward together, so no resident is sent twice, which the unique ID-card field would refuse.
    std::size_t used = 0, stored = 0;
    std::vector<double> medians;
    std::printf("  POST records/bulk of %zu rows as the register grows:\n", chunk);
    for (std::size_t point : points) {
        if (stored < point) {
            std::vector<std::string> texts;
            // Fills only what is lacking: after the three requests at point 0 the register holds
            // 3000 rows, so 47000 are added to reach 50000. The next fill starts from 53000 and
            // again adds 47000.
            for (; stored < point; ++stored, ++used) texts.push_back(people[used].record_json(static_cast<int>(first)));
            auto db = state.lock_db();
            // This fill is not timed. The last argument is true where records_bench wants one
            // commit per row; a bulk fill doesn't need that.
            bench::insert_records(*db, module_id, texts, false);
        }
        std::vector<double> ms;
        for (std::size_t r = 0; r < per_point; ++r) {
            std::vector<village::Resident> batch(people.begin() + static_cast<std::ptrdiff_t>(used),
                                                 people.begin() + static_cast<std::ptrdiff_t>(used + chunk));
            used += chunk;
            // Built before the clock starts, so the time covers the request and its reply but not
            // the making of the JSON.
            std::string body = json{{"rows", rows_for(batch, first)}}.dump();
            auto t = bench::Clock::now();
            auto reply = must(client, target, body);
            ms.push_back(bench::ms_since(t));
            if (json::parse(reply.body)["inserted"] != chunk) std::fprintf(stderr, "a chunk stored fewer rows: %.200s\n", reply.body.c_str());
            stored += chunk;
        }
        medians.push_back(bench::figures(ms).median);
        std::printf("      into a register of %6zu rows: median %7.1f ms  %8.0f rows/s  (%zu requests)\n", point,
                    medians.back(), chunk / (medians.back() / 1000.0), ms.size());
    }
    // Compares the time for a request at the last point with that at the first: medians of 40 ms
    // and 50 ms give 1.25, within the target.
    std::printf("      100000 rows against 0: %.2f x  (target <= 1.30)\n", medians.back() / medians.front());
}

// The resident memory of a server in a child process: after it took 100000 residents in bulk
// inserts of 20000 rows, and after it then stood idle.
void memory_after_load(int idle_seconds) {
    constexpr std::size_t total = 100000, chunk = 20000;
    bench::ScratchDir dir;
    const ServerPaths paths = bench::paths_under(dir.path());
    std::int64_t module_id = 0, first = 0;
    {
        std::filesystem::create_directories(paths.data_dir);
        // The register is written straight to the data directory before the child starts, so its
        // making is no part of the child's memory. The connection closes at the end of this block.
        auto conn = open_database(paths.data_dir);
        module_id = make_register(conn, "村民花名册");
        first = first_field(conn, module_id);
    }
    village::Options options;
    options.households = static_cast<int>(total / 3 + 10);
    auto people = village::all_residents(village::generate_village(options));
    if (people.size() < total) {
        std::fprintf(stderr, "the village has too few residents\n");
        std::exit(1);
    }
    people.resize(total);
    bench::ChildServer child(dir.path());
    // The baseline, read after the start and before any request, against which the later figures
    // can be set.
    const long before = child.resident_kib();
    {
        bench::LoopbackClient client(child.port());
        const std::string target = "/api/modules/" + std::to_string(module_id) + "/records/bulk";
        // total must be a multiple of chunk, because each slice runs to from + chunk: the fifth
        // and last goes from 80000 to 100000 and ends exactly at the end of people.
        for (std::size_t from = 0; from < total; from += chunk) {
            std::vector<village::Resident> batch(people.begin() + static_cast<std::ptrdiff_t>(from),
                                                 people.begin() + static_cast<std::ptrdiff_t>(from + chunk));
            must(client, target, json{{"rows", rows_for(batch, first)}}.dump());
        }
    }
    // Read after the client's block has ended, so its connection is gone by then. The peak keeps
    // the highest point reached during the load, which the current size may no longer show.
    const long loaded = child.resident_kib(), peak = child.peak_resident_kib();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long settled = child.resident_kib();
    // The second already slept counts towards the idle time: 60 means 1 + 59. For 0 or less
    // nothing more is slept, and the line below prints 1 s to match.
    std::this_thread::sleep_for(std::chrono::seconds(std::max(0, idle_seconds - 1)));
    const long idle = child.resident_kib(), idle_anonymous = child.anonymous_resident_kib();
    // Divides by 1024, so 61440 KiB print as 60.0 MB, the value the target is compared with.
    auto mb = [](long kib) { return static_cast<double>(kib) / 1024.0; };
    std::printf("  resident memory of the server in a child process, %zu residents in requests of %zu rows:\n", total, chunk);
    std::printf("      started %.1f MB, peak %.1f MB, after the last reply %.1f MB, 1 s later %.1f MB, "
                "after %d s idle %.1f MB (%.1f MB of it not file-backed)  (target <= 60 MB)\n",
                mb(before), mb(peak), mb(loaded), mb(settled), std::max(1, idle_seconds), mb(idle), mb(idle_anonymous));
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before anything else, so that the child only serves and doesn't start a measurement
    // of its own.
    if (argc == 3 && std::string(argv[1]) == "--serve") return bench::serve_child(argv[2]);
    // Line buffering makes each figure appear as soon as it is measured, even when the output goes
    // to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && std::string(argv[1]) == "--memory") {
        std::printf("%s\n", bench::machine_line().c_str());
        memory_after_load(argc > 2 ? std::atoi(argv[2]) : 60);
        return 0;
    }
    std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atoll(argv[1])) : 20000;
    // Text that isn't a number reads as 0, and a negative one becomes a huge unsigned value; both
    // end up at 20000, as does anything above it.
    if (n == 0 || n > 20000) n = 20000;
    logging::get("app_lib::server")->set_level(spdlog::level::warn);
    // Declared before the server, so it is destroyed after it and the directory outlasts whatever
    // the server has open in it.
    bench::ScratchDir dir;
    ServerPaths paths{dir.path() / "data", dir.path() / "data", dir.path() / "storage.json", dir.path() / "settings.json",
                      dir.path() / "web"};
    // Port 0 lets the system choose a free port, which is then read back from the running server.
    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
    auto& state = running->state();
    bench::LoopbackClient client(running->port());

    village::Options options;
    options.households = static_cast<int>(n / 3 + 10);
    auto people = village::all_residents(village::generate_village(options));
    // Cut to exactly n, because the checks below compare the counts in the replies with n.
    people.resize(n);
    std::printf("%s; %zu residents per request\n", bench::machine_line().c_str(), n);

    // The raw rate: the same rows through the same triggers and unique index, one prepared
    // statement in one transaction, on the server's own connection.
    double raw_rate = 0;
    {
        auto db = state.lock_db();
        std::int64_t module_id = make_register(*db, "原始");
        std::int64_t first = first_field(*db, module_id);
        std::vector<std::string> texts;
        for (const auto& p : people) texts.push_back(json::parse(p.record_json(static_cast<int>(first))).dump());
        const std::string now = now_timestamp();
        // The clock covers the start of the transaction, the preparing of the statement, all
        // inserts and the commit, while the row texts are already made. This is the base every
        // later ratio is measured against.
        auto t = bench::Clock::now();
        sql::Transaction tx(*db);
        sql::Statement st(*db, "INSERT INTO module_records (module_id, data, created_by, created_at, updated_by, updated_at) "
                               "VALUES (?1, ?2, 1, ?3, 1, ?3)");
        for (const auto& d : texts) {
            // SQLite refuses new values on a statement that has been stepped and not reset, so the
            // reset has to come before the binding.
            st.reset();
            st.bind_all(module_id, d, now);
            // An INSERT returns no rows, so the loop has nothing to do but run the statement to
            // its end.
            while (st.step()) {
            }
        }
        tx.commit();
        double ms = bench::ms_since(t);
        raw_rate = n / (ms / 1000.0);
        print_rate("raw SQLite insert (triggers, pinyin, index)", n, ms, 0);
    }

    std::int64_t bulk_module = 0, import_module = 0, first_bulk = 0, first_import = 0;
    {
        auto db = state.lock_db();
        // Two registers, because the same residents go into both and an ID-card number may occur
        // only once within a register.
        bulk_module = make_register(*db, "批量");
        import_module = make_register(*db, "导入");
        first_bulk = first_field(*db, bulk_module);
        first_import = first_field(*db, import_module);
    }
    const std::string base = "/api/modules/";

    // Bulk insert.
    {
        std::string body = json{{"rows", rows_for(people, first_bulk)}}.dump();
        auto t = bench::Clock::now();
        auto r = must(client, base + std::to_string(bulk_module) + "/records/bulk", body);
        double ms = bench::ms_since(t);
        // A shortfall is reported on stderr but doesn't stop the run, so the rate printed next
        // still counts n rows.
        if (json::parse(r.body)["inserted"] != n) std::fprintf(stderr, "bulk insert stored fewer rows: %.200s\n", r.body.c_str());
        print_rate("POST records/bulk", n, ms, raw_rate);
        std::printf("    split of records/bulk:\n");
        bulk_split(state, people);
    }

    // Import: strategy insert, then update by 身份证号; each previewed, then applied.
    const std::string preview = base + std::to_string(import_module) + "/records/import-preview";
    const std::string apply = base + std::to_string(import_module) + "/records/import-apply";
    auto [insert_body, update_body] = import_bodies(people, first_import);
    // The bodies are held by reference, not copied, so insert_body and update_body must live as
    // long as this array. The preview counts under the strategy's name, the apply reply under
    // another word: "insert" against "inserted".
    const struct {
        const char* strategy;
        const std::string& body;
        const char* count;
    } imports[] = {{"insert", insert_body, "inserted"}, {"update", update_body, "updated"}};
    // The order matters: the update matches the rows that the insert's apply has stored. The
    // preview comes before the apply of the same body, since afterwards an insert would meet its
    // own rows.
    for (const auto& im : imports) {
        auto t = bench::Clock::now();
        auto shown = must(client, preview, im.body);
        std::printf("  %-44s %9.1f ms  (target <= 500 ms)\n", ("POST import-preview (" + std::string(im.strategy) + ")").c_str(),
                    bench::ms_since(t));
        if (json::parse(shown.body)["counts"][im.strategy] != n) std::fprintf(stderr, "the preview plans fewer rows\n");
        t = bench::Clock::now();
        auto r = must(client, apply, im.body);
        double ms = bench::ms_since(t);
        if (json::parse(r.body)[im.count] != n) std::fprintf(stderr, "the import wrote fewer rows: %.200s\n", r.body.c_str());
        print_rate(("POST import-apply (" + std::string(im.strategy) + ")").c_str(), n, ms, raw_rate);
    }
    {
        std::int64_t module_id = 0, first = 0;
        {
            // A register of its own, as import_module already holds these residents. The guard is
            // released before import_split, which takes the lock itself.
            auto db = state.lock_db();
            module_id = make_register(*db, "拆分-导入");
            first = first_field(*db, module_id);
        }
        // The bodies are made anew, because their keys come from this register's field ids.
        auto [ins, upd] = import_bodies(people, first);
        std::printf("    split of import-apply (insert):\n");
        import_split(state, module_id, ins);
        std::printf("    split of import-apply (update):\n");
        import_split(state, module_id, upd);
    }
    chunked_inserts(state, client);
    // Stops the in-process server before the child is started, so it doesn't run beside the one
    // whose memory is measured.
    running.reset();
    memory_after_load(60);
    std::printf("%s\n", bench::machine_line().c_str());
    return 0;
}
