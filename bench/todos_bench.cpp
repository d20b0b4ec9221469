// Time of GET /api/todos over loopback on a 100k-resident register with ten enabled reminder
// rules on ten date fields (the register's two dates and eight synthetic ones), first with each
// date field's own index, then without them (every rule then reads the whole module).
//
//   todos_bench [residents]   (default 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "http/server.hpp"
#include "server/core/db.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/village.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ScratchDir;

using bench::ms_since;
// One GET on a kept-alive connection; the reply body, 200 or it throws.
std::string http_get(bench::LoopbackClient& client, const std::string& target) {
    bench::Reply r = client.get(target);
    // The body is cut to 200 bytes to keep the exception's message short.
    if (r.status != 200) throw std::runtime_error("unexpected reply: " + std::to_string(r.status) + " " + r.body.substr(0, 200));
    return r.body;
}

struct Figures {
    double min, median, max;
    nlohmann::json last;
};

Figures time_todos(std::uint16_t port, int runs) {
    // One connection serves the whole series, so connecting is not part of any sample.
    bench::LoopbackClient client(port);
    http_get(client, "/api/todos");  // warm the page cache and the statement paths
    std::vector<double> ms;
    std::string body;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        // The body is kept and parsed only after the loop, which leaves JSON parsing out of the
        // measured time.
        body = http_get(client, "/api/todos");
        ms.push_back(ms_since(t));
    }
    std::sort(ms.begin(), ms.end());
    // Needs at least one run, since front() and back() have no value on an empty list. With 20
    // runs the median is ms[10], the upper of the two middle samples; with 5 it is ms[2].
    return {ms.front(), ms[ms.size() / 2], ms.back(), nlohmann::json::parse(body)};
}

void print(const char* what, const Figures& f) {
    std::printf("%-44s min %8.2f ms   median %8.2f ms   max %8.2f ms   (items %zu, total %lld, rules %lld)\n", what,
                f.min, f.median, f.max, f.last["items"].size(), f.last["total"].get<long long>(),
                f.last["activeRuleCount"].get<long long>());
}

}  // namespace

int main(int argc, char** argv) {
    int residents = argc > 1 ? std::atoi(argv[1]) : 100000;
    // atoi returns 0 for text that is no number, so such an argument falls back to the default
    // too.
    if (residents <= 0) residents = 100000;
    spdlog::set_level(spdlog::level::warn);
    for (const char* target : {"app_lib", "app_lib::server", "app_lib::server::http", "app_lib::server::db"})
        logging::get(target)->set_level(spdlog::level::warn);

    // Declared before the server, so it is destroyed after it, and the folder outlasts the server
    // object.
    ScratchDir dir;
    ServerPaths paths{dir.path() / "data", dir.path() / "data", dir.path() / "storage.json", dir.path() / "settings.json",
                      dir.path() / "web"};

    // The register: the twelve resident fields (ids 1..12) and eight synthetic date fields (13..20).
    CivilDate today = today_local_date();
    village::Options options;
    // An estimate of three residents per household, 33334 households for 100000; the loop below
    // makes up for any shortfall.
    options.households = residents / 3 + 1;
    options.today = {static_cast<int>(today.year), static_cast<int>(today.month), static_cast<int>(today.day)};
    std::vector<village::Resident> people;
    for (std::uint64_t seed = 1; static_cast<int>(people.size()) < residents; ++seed) {
        // Each round takes another seed, since the same one would repeat the same people.
        // Household numbers begin anew in every round.
        options.seed = seed;
        for (auto& r : village::all_residents(village::generate_village(options))) people.push_back(std::move(r));
    }
    // Whole villages are added, so the surplus of the last one is cut off here.
    people.resize(static_cast<std::size_t>(residents));

    const std::vector<std::string> extra_dates = {"证件到期日", "体检日期", "低保复核日", "医保到期日",
                                                  "合同到期日", "走访日期", "补贴发放日", "复查日期"};
    std::vector<int> date_fields;
    std::int64_t module_id = 0;
    auto t_setup = Clock::now();
    {
        // The block ends the life of this connection before the server is launched on the same
        // folder.
        fs::create_directories(paths.data_dir);
        sql::Connection conn = open_database(paths.data_dir);
        // The benchmark times the list, not the full-text index of the inserts.
        conn.exec_script("DROP TRIGGER trg_module_records_fts_ai;");
        conn.exec("INSERT INTO modules (name, created_at, updated_at) VALUES ('村民花名册', 't', 't')");
        module_id = conn.last_insert_rowid();
        const auto& labels = village::Resident::field_labels();
        for (std::size_t i = 0; i < labels.size() + extra_dates.size(); ++i) {
            bool extra = i >= labels.size();
            const std::string& name = extra ? extra_dates[i - labels.size()] : labels[i];
            bool is_date = extra || name == "出生日期" || name == "登记日期";
            // The key is built from the position, f1 for the first field, and must match the names
            // that record_json(1) gives the values; the extra dates follow as f13 to f20.
            conn.exec("INSERT INTO module_fields (module_id, name, field_key, field_type, sort_order) "
                      "VALUES (?1, ?2, 'f' || ?3, ?4, ?3)",
                      module_id, name, static_cast<std::int64_t>(i + 1), is_date ? "date" : "text");
            // The same number serves below as field_id and in the key's name. This holds because
            // the database is new and the fields are inserted in order, so their row ids also
            // start at 1.
            if (is_date) date_fields.push_back(static_cast<int>(i + 1));
        }

        // A fixed seed, so the offsets from today are the same in every run.
        village::Random random(7);
        std::int64_t today_days = days_from_civil(today.year, today.month, today.day);
        // Rows, indexes and rules share one transaction, which spares a commit for each of the
        // many inserts.
        sql::Transaction tx(conn);
        sql::Statement ins = conn.query("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
        for (const auto& person : people) {
            nlohmann::ordered_json data = nlohmann::ordered_json::parse(person.record_json(1));
            // Synthetic dates spread over three years either side of today.
            for (std::size_t k = 0; k < extra_dates.size(); ++k)
                data["f" + std::to_string(labels.size() + k + 1)] =
                    format_civil(civil_from_days(today_days + random.range(-1095, 1095)));
            // The prepared statement is used for every row, and SQLite accepts new bindings only
            // after a reset.
            ins.reset();
            ins.bind_all(module_id, data.dump(), "2026-01-01T00:00:00.000Z");
            while (ins.step()) {
            }
        }
        for (int f : date_fields) {
            // A partial index on an expression: SQLite considers it only for queries that use the
            // same json_extract expression and restrict module_id to this module. Created after
            // the rows, it is built in one go and not updated by each insert.
            conn.exec_script("CREATE INDEX idx_m" + std::to_string(module_id) + "_f" + std::to_string(f) +
                             " ON module_records (json_extract(data,'$.f" + std::to_string(f) + "')) WHERE module_id = " +
                             std::to_string(module_id));
            conn.exec("INSERT INTO reminder_rules (module_id, field_id, days_before, enabled, created_at) "
                      "VALUES (?1, ?2, 30, 1, 't')",
                      module_id, static_cast<std::int64_t>(f));
        }
        tx.commit();
    }
    std::printf("register: %d residents, %zu date fields with rules, built in %.0f ms\n", residents, date_fields.size(),
                ms_since(t_setup));

    // Port 0 lets the system choose a free port, which is then read back through server->port().
    auto server = launch_server(http::bind_listener("127.0.0.1", 0), paths);
    print("GET /api/todos, each date field indexed", time_todos(server->port(), 20));
    {
        // The block gives the database back before the second series starts, whose requests need
        // it. The index names must be put together exactly as they were at creation.
        auto db = server->state().lock_db();
        for (int f : date_fields) db->exec_script("DROP INDEX idx_m" + std::to_string(module_id) + "_f" + std::to_string(f));
    }
    print("GET /api/todos, no field indexes (guarded)", time_todos(server->port(), 5));
    // The target is only printed: no figure is compared with it, and the program returns 0 however
    // slow the replies were.
    std::printf("target: 50 ms or less with the field indexes\n");
    return 0;
}
