// Figures of the statistics pages over a register of 100000 residents: the module statistics page
// cold (cache expired) and warm, the dashboard overview, each beside the raw SQLite time of the
// statements it must run.
//
//   stats_bench [residents]   (default 100000)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "http/server.hpp"
#include "server/core/db.hpp"
#include "server/core/state.hpp"
#include "server/server.hpp"
#include "server/stats/charts.hpp"
#include "server/stats/dashboard.hpp"
#include "support/loopback.hpp"
#include "support/village.hpp"

namespace {

// Field ids are handed out one after another, so first_field plus a label's index gives that
// label's field id.
struct Register {
    std::int64_t module_id = 0;
    std::int64_t first_field = 0;
};

// The residents' register with the village's field types (plus a computed age), filled by SQL.
Register load_register(sql::Connection& conn, int residents) {
    // Read by label index in the loop below, so it needs an entry for each label, in the labels'
    // order. Index 2, the idcard, is also the source of the computed age.
    const char* types[] = {"text", "select", "idcard", "date", "phone", "select",
                           "select", "select", "text", "address", "select", "date"};
    const auto& labels = village::Resident::field_labels();
    conn.exec("INSERT INTO modules (name, created_at, updated_at) VALUES ('村民花名册', 't', 't')");
    Register r{conn.last_insert_rowid(), 0};
    for (std::size_t i = 0; i < labels.size(); ++i) {
        conn.exec("INSERT INTO module_fields (module_id, name, field_type, sort_order) VALUES (?1, ?2, ?3, ?4)", r.module_id,
                  labels[i], types[i], static_cast<std::int64_t>(i));
        std::int64_t id = conn.last_insert_rowid();
        if (i == 0) r.first_field = id;
        // The key contains the row's own id, which exists only after the insert. A field with id 7
        // gets the key f7, and its index below reads $.f7 from the record's JSON.
        conn.exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
        // Searchable fields get the per-field index the field routes make.
        if (std::string(types[i]) != "text" && std::string(types[i]) != "address")
            conn.exec_script("CREATE INDEX idx_m" + std::to_string(r.module_id) + "_f" + std::to_string(id) +
                             " ON module_records (json_extract(data,'$.f" + std::to_string(id) + "')) WHERE module_id = " +
                             std::to_string(r.module_id));
    }
    // The age is inserted with an empty key, and the UPDATE after it finds the row by that, since
    // the loop has already given the other fields theirs. Its source is first_field + 2, the
    // idcard field.
    conn.exec("INSERT INTO module_fields (module_id, name, field_key, field_type, sort_order, computed_kind, source_field_id) "
              "VALUES (?1, '年龄', '', 'computed', 99, 'age', ?2)",
              r.module_id, r.first_field + 2);
    conn.exec("UPDATE module_fields SET field_key = 'f' || id WHERE field_key = ''");

    village::Options options;
    // One household per three residents, rounded down, plus one: 100000 residents ask for 33334
    // households.
    options.households = residents / 3 + 1;
    auto people = village::all_residents(village::generate_village(options));
    // Cuts the surplus people off. The min keeps resize from growing the list with blank residents
    // when the village came out smaller than asked; the count printed below is the real one.
    people.resize(std::min<std::size_t>(people.size(), static_cast<std::size_t>(residents)));
    // A fixed time (the bench's clock is set to the same day), so that two runs' replies compare.
    const std::string now = "2026-06-15T01:00:00.000Z";
    // One transaction around all the inserts, as a commit for each row would make the filling very
    // slow.
    sql::Transaction tx(conn);
    sql::Statement st(conn, "INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
    for (const auto& p : people) {
        // The one prepared statement serves every resident; SQLite wants it reset before new
        // values are bound.
        st.reset();
        st.bind_all(r.module_id, p.record_json(static_cast<int>(r.first_field)), now);
        while (st.step()) {
        }
    }
    tx.commit();
    // Runs after the rows are in, so that the planner's statistics describe the full register and
    // its indexes.
    conn.exec_script("ANALYZE");
    std::printf("register: %zu residents, %zu fields + computed age\n", people.size(), labels.size());
    return r;
}

// Times each call of f on its own and returns the durations in run order. Whatever f does counts,
// including taking a lock or moving the clock.
template <class F>
std::vector<double> time_runs(int runs, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t = bench::Clock::now();
        f();
        ms.push_back(bench::ms_since(t));
    }
    return ms;
}

// With few runs the p99 is simply the slowest one: for 10 runs it is the last of the sorted
// values.
void print(const char* what, const std::vector<double>& ms) {
    auto f = bench::figures(ms);
    std::printf("  %-52s median %8.2f ms   p99 %8.2f ms   (%zu runs)\n", what, f.median, f.p99, ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    int residents = argc > 1 ? std::atoi(argv[1]) : 100000;
    logging::get("app_lib::server")->set_level(spdlog::level::warn);
    // Declared first and so destroyed last: the folder is removed only after the server below has
    // gone.
    bench::ScratchDir dir;
    ServerPaths paths{dir.path() / "data", dir.path() / "data", dir.path() / "storage.json", dir.path() / "settings.json",
                      dir.path() / "web"};
    Register reg;
    {
        std::filesystem::create_directories(paths.data_dir);
        // The connection lives only in this block, so it is closed before the server opens the
        // same data folder.
        auto conn = open_database(paths.data_dir);
        reg = load_register(conn, residents);
    }
    // Set before the launch, so that the server starts on the fixed day, and declared before it,
    // so that the clock outlives the server.
    clk::testing::FakeClock clock(std::chrono::system_clock::from_time_t(1781496000));  // 2026-06-15T04:00:00Z
    // Port 0 lets the system choose a free port; the client asks the running server which one it
    // got.
    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
    // The first maintenance pass (the day's backup, the scans) reads the whole register; the
    // figures are taken after it.
    running->wait_for_first_maintenance_pass();
    bench::LoopbackClient client(running->port());
    const std::string stats = "/api/modules/" + std::to_string(reg.module_id) + "/stats";
    std::printf("%s\n", bench::machine_line().c_str());

    // Ends the program on any status but 200, since the time of an error reply would pass for a
    // good figure.
    auto must = [&](const std::string& path) {
        auto r = client.get(path);
        if (r.status != 200) {
            std::fprintf(stderr, "%s answered %u: %s\n", path.c_str(), r.status, r.body.c_str());
            std::exit(1);
        }
    };
    // The digests of the replies, to compare two builds' replies on the same register and day.
    auto digest = [&](const std::string& path) {
        auto r = client.get(path);
        std::uint64_t h = 14695981039346656037ull;  // FNV-1a
        for (unsigned char c : r.body) h = (h ^ c) * 1099511628211ull;
        std::printf("reply of %s: %zu bytes, digest %016llx\n", path.c_str(), r.body.size(),
                    static_cast<unsigned long long>(h));
    };
    // These two requests come before the timed ones, so the costs of first use fall on them and
    // not on the first run.
    digest(stats);
    digest("/api/dashboard/overview");
    // Each run moves the clock 31 seconds on, so that the reply cached by the run before has
    // expired. Ten runs add 310 seconds, which leaves the clock on the same day.
    print("GET stats, cold (cache expired)", time_runs(10, [&] {
              clock.advance(std::chrono::seconds(31));
              must(stats);
          }));
    // Nothing advances the clock here, so these runs find what the last cold run left in the
    // cache.
    print("GET stats, warm (from the cache)", time_runs(200, [&] { must(stats); }));
    print("GET /api/dashboard/overview", time_runs(20, [&] { must("/api/dashboard/overview"); }));

    // The raw statements, on the server's own connection.
    auto& state = running->state();
    const std::string start = today_start();
    // The lock is taken inside the timed call, so any wait for it is part of the figure, and it is
    // released between runs.
    print("raw: summary statement", time_runs(200, [&] {
              auto db = state.lock_db();
              module_record_summary(*db, reg.module_id, start);
          }));
    print("raw: sample statement (20000 rows read, values kept)", time_runs(10, [&] {
              auto db = state.lock_db();
              load_stats_sample(*db, reg.module_id, residents);
          }));
    // Loaded once outside any timing, for the charts figure further down that must not touch the
    // database.
    StatsSample sample;
    {
        auto db = state.lock_db();
        sample = load_stats_sample(*db, reg.module_id, residents);
    }
    // The steps of a cold request one after the other, as the handler runs them, so that each
    // statement meets the page cache the one before it left.
    {
        std::vector<double> summary_ms, sample_ms, charts_ms, reply_ms;
        for (int i = 0; i < 10; ++i) {
            auto t = bench::Clock::now();
            // Declared outside the locked block so that the sample outlives the lock: charts and
            // reply text are made without holding the database.
            StatsSample s;
            {
                auto db = state.lock_db();
                auto summary = module_record_summary(*db, reg.module_id, start);
                summary_ms.push_back(bench::ms_since(t));
                // The stopwatch restarts after each step, so the four figures do not overlap. The
                // first one also contains the wait for the lock.
                t = bench::Clock::now();
                s = load_stats_sample(*db, reg.module_id, summary.record_count);
                sample_ms.push_back(bench::ms_since(t));
            }
            t = bench::Clock::now();
            nlohmann::json charts = nlohmann::json::array();
            // A field can yield several charts, and each call gets the values and the whole field
            // list, not just its own field.
            for (const auto& f : s.fields)
                for (const auto& c : build_field_charts(f, s.values, s.fields)) charts.push_back(chart_json(c));
            charts_ms.push_back(bench::ms_since(t));
            t = bench::Clock::now();
            (void)charts.dump();
            reply_ms.push_back(bench::ms_since(t));
        }
        print("cold split: summary statement", summary_ms);
        print("cold split: sample statement after it", sample_ms);
        print("cold split: charts", charts_ms);
        print("cold split: reply text", reply_ms);
    }
    // Unlike the charts step of the split above, this builds the charts without turning them into
    // JSON.
    print("charts of the sample (no database)", time_runs(10, [&] {
              for (const auto& f : sample.fields) build_field_charts(f, sample.values, sample.fields);
          }));
    print("raw: population count", time_runs(20, [&] {
              auto db = state.lock_db();
              population_field(*db, {reg.module_id});
          }));
    // Both statements run under one lock and give one figure, their sum.
    print("raw: grouped record and field figures", time_runs(20, [&] {
              auto db = state.lock_db();
              module_record_stats(*db, {reg.module_id}, start);
              module_field_stats(*db, {reg.module_id});
          }));
    return 0;
}
