// Figures of the quick lookup: a village of residents in the family module, GET /api/quick-lookup
// over HTTP at concurrency 1 by pinyin initials and by a Chinese name prefix, beside the raw
// SQLite time of the same MATCH statement.
//
//   quick_lookup_bench [residents]   (default 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "http/server.hpp"
#include "server/core/authentication.hpp"
#include "server/core/fts.hpp"
#include "server/core/state.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/village.hpp"

namespace fs = std::filesystem;
using bench::Clock;
using bench::ms_since;

namespace {

// Takes the vector by value, so sorting leaves the caller's samples in order. It must not be
// empty. An even count gives the upper of the two middle values: 200 samples yield index 100, the
// 101st smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, so such an argument falls back to 100000 just as
    // zero or a negative one does.
    int residents = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (residents <= 0) residents = 100000;

    // The random suffix keeps the folders of separate runs apart.
    std::random_device rd;
    fs::path root = fs::temp_directory_path() / ("velmora-lookup-bench-" + std::to_string(rd()));
    ServerPaths paths;
    paths.data_dir = root / "data";
    paths.default_data_dir = paths.data_dir;
    paths.storage_config_path = root / "storage.json";
    paths.legacy_settings_path = root / "settings.json";
    paths.web_dir = root / "web";
    // Port 0 lets the system pick a free port; the client below asks the running server which one
    // it got.
    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
    AppState& state = running->state();

    // The family module with the register's fields, filled with the village.
    std::string auth;
    std::int64_t module_id = 0;
    {
        // The block's end lets go of db before the first HTTP request is sent.
        auto db = state.lock_db();
        db->exec("INSERT INTO modules (name, created_at, updated_at) VALUES ('村民花名册', 't', 't')");
        module_id = db->last_insert_rowid();
        std::int64_t first_field = 0;
        for (const std::string& label : village::Resident::field_labels()) {
            db->exec("INSERT INTO module_fields (module_id, name, field_type) VALUES (?1, ?2, 'text')", module_id, label);
            std::int64_t id = db->last_insert_rowid();
            // The key is built from the row's own id, which exists only after the insert: id 7
            // becomes 'f7'.
            db->exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
            if (!first_field) first_field = id;
        }
        db->exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('familyModuleId', ?1, 't')",
                 std::to_string(module_id));
        db->exec("INSERT INTO users (username, password_hash, display_name, role, created_at, updated_at) "
                 "VALUES ('bench', 'x', 'bench', 'admin', 'x', 'x')");
        // last_insert_rowid() still means the bench user here, so the token has to be issued
        // before the records go in.
        auth = "Bearer " + issue_token(state.jwt_secret, db->last_insert_rowid(), "bench", "admin", 3600);

        village::Options opt;
        opt.seed = 20260101;
        // For 100000 residents this is 33433 households, enough as long as they average about
        // three people.
        opt.households = residents / 3 + 100;
        village::Generator gen(opt);
        auto t = Clock::now();
        // One transaction around the whole load spares a commit per row.
        sql::Transaction tx(*db);
        auto ins = db->query("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, 't', 't')");
        int n = 0;
        while (n < residents)
            for (const auto& r : gen.household().residents) {
                // Stops in the middle of a household if need be, so that exactly the requested
                // number is stored.
                if (n == residents) break;
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                ins.reset();
                ins.bind_all(module_id, r.record_json(static_cast<int>(first_field)));
                while (ins.step()) {
                }
                ++n;
            }
        tx.commit();
        std::printf("loaded %d residents into the family module in %.1f s\n", residents, ms_since(t) / 1000.0);
    }

    std::printf("%s\n", bench::machine_line().c_str());
    bench::LoopbackClient client(running->port(), auth);
    auto get = [&](const std::string& target) {
        bench::Reply r = client.get(target);
        // Throwing here keeps an error reply from being timed as a lookup.
        if (r.status != 200) throw std::runtime_error("status " + std::to_string(r.status) + ": " + r.body);
        return r.body;
    };
    const int rounds = 200;
    for (const std::string& q : {std::string("zs"), std::string("王小"), std::string("lxc")}) {
        const std::string target = "/api/quick-lookup?q=" + bench::url_encode(q);
        std::size_t hits = 0;
        // Despite its name, hits holds the length of the reply body in bytes, as the printout
        // says.
        for (int i = 0; i < 10; ++i) hits = get(target).size();  // warm-up
        std::vector<double> http_ms, sql_ms;
        for (int i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            get(target);
            http_ms.push_back(ms_since(t));
        }
        const std::string match = fts_match_expression(q);
        for (int i = 0; i < rounds; ++i) {
            // Taken before the clock starts, so waiting for the connection is not counted, while
            // preparing the statement is.
            auto db = state.lock_db();
            auto t = Clock::now();
            auto st = db->query("SELECT id, data FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL AND id IN "
                                "(SELECT rowid FROM module_records_fts WHERE module_records_fts MATCH ?2) "
                                "ORDER BY id DESC LIMIT 12",
                                module_id, match);
            // SQLite produces rows as they are stepped, so the timing needs the loop to run to the
            // end.
            while (st.step()) {
            }
            sql_ms.push_back(ms_since(t));
        }
        std::printf("quick lookup q=%-6s HTTP median %.2f ms (p90 %.2f ms) | raw MATCH statement median %.2f ms | reply %zu bytes\n",
                    q.c_str(), median(http_ms), [&] {
                        std::vector<double> v = http_ms;
                        std::sort(v.begin(), v.end());
                        // Multiplying first matters in integer arithmetic: 200 * 9 / 10 is index
                        // 180, whereas 9 / 10 alone would be 0.
                        return v[v.size() * 9 / 10];
                    }(),
                    median(sql_ms), hits);
    }
    // The server goes first because its data lies under the folder removed next.
    running.reset();
    std::error_code ec;
    // With the error code, a failed removal does not throw and the run still ends with 0.
    fs::remove_all(root, ec);
    return 0;
}
