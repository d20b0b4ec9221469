// Figures of adding and reading records over the in-process server: a residents' register with a
// unique ID-card field filled with the village over POST /api/modules/{id}/records at
// concurrency 16, beside the raw SQLite INSERT rate of the same rows through the same triggers
// (one commit per row), then GET /api/records/{id} at concurrency 1.
//
//   records_bench [residents]   (default 100000)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "http/server.hpp"
#include "server/core/state.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/residents.hpp"

namespace {

// The steps of SQLite's plan for the uniqueness check of a new record's ID-card number, with the
// values bound as the create route binds them.
std::vector<std::string> uniqueness_plan(sql::Connection& conn, std::int64_t module_id, const std::string& key,
                                         const std::string& value) {
    sql::Statement st(conn, "EXPLAIN QUERY PLAN SELECT 1 FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL "
                            "AND id != ?2 AND json_extract(data, '$." + key + "') = ?3 LIMIT 1");
    st.bind(1, module_id);
    st.bind(2, std::int64_t{0});
    st.bind(3, value);
    std::vector<std::string> steps;
    while (st.step()) steps.push_back(st.text(3));
    return steps;
}

void print_plan(const char* what, const std::vector<std::string>& steps) {
    std::printf("  plan of %s:", what);
    for (const auto& s : steps) std::printf(" [%s]", s.c_str());
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t residents = argc > 1 && std::atoi(argv[1]) > 0 ? static_cast<std::size_t>(std::atoi(argv[1])) : 100000;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    logging::get("app_lib::server")->set_level(spdlog::level::warn);
    logging::get("app_lib::server::http")->set_level(spdlog::level::warn);
    bench::ScratchDir dir;
    ServerPaths paths{dir.path() / "data", dir.path() / "data", dir.path() / "storage.json", dir.path() / "settings.json",
                      dir.path() / "web"};
    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
    running->wait_for_first_maintenance_pass();
    AppState& state = running->state();
    const std::uint16_t port = running->port();
    std::printf("%s (the machine is shared and may be loaded)\n", bench::machine_line().c_str());

    bench::LoopbackClient client(port);
    const auto people = bench::village_residents(residents);
    bench::ResidentsRegister reg = bench::create_residents_register(client, "村民花名册", {});
    const std::string& idcard_key = reg.key("身份证号");
    std::vector<std::string> bodies;
    bodies.reserve(people.size());
    for (const auto& p : people) bodies.push_back(nlohmann::json{{"data", reg.data(p)}}.dump());
    std::printf("register: %zu residents, %zu fields, %s unique\n", people.size(), reg.keys.size(), "身份证号");

    // Adding over HTTP at concurrency 16.
    std::vector<std::int64_t> ids(people.size());
    const std::string create_path = reg.path("/records");
    auto created = bench::run_concurrently(port, 16, people.size(), [&](bench::LoopbackClient& c, std::size_t i) {
        auto reply = bench::expect_ok(c.request("POST", create_path, bodies[i]), "POST records");
        ids[i] = nlohmann::json::parse(reply.body)["id"].get<std::int64_t>();
    });
    auto cf = bench::figures(created.latencies_ms);
    std::printf("POST %s, concurrency 16: %zu creates in %.1f s = %.0f creates/s, p50 %.2f ms, p99 %.2f ms\n",
                create_path.c_str(), created.latencies_ms.size(), created.seconds, created.per_second(), cf.median, cf.p99);
    {
        auto db = state.lock_db();
        print_plan("the uniqueness check", uniqueness_plan(*db, reg.module_id, idcard_key, people.front().id_card));
    }

    // The same rows straight into a register of the same shape, one commit per row.
    // The first connection sat idle through the run, longer than the server keeps an idle one.
    bench::LoopbackClient reader(port);
    bench::ResidentsRegister raw_reg = bench::create_residents_register(reader, "村民花名册（对照）", {});
    std::vector<std::string> raw_rows;
    raw_rows.reserve(people.size());
    for (const auto& p : people) raw_rows.push_back(raw_reg.data(p).dump());
    {
        auto db = state.lock_db();
        auto t = bench::Clock::now();
        bench::insert_records(*db, raw_reg.module_id, raw_rows, true);
        double secs = bench::ms_since(t) / 1000.0;
        std::printf("raw INSERT through the triggers, one commit per row: %zu rows in %.1f s = %.0f rows/s\n", raw_rows.size(),
                    secs, static_cast<double>(raw_rows.size()) / secs);
    }

    // Reading one record at concurrency 1, ids spread over the register.
    const std::size_t reads = 5000;
    village::Random pick(7);
    std::vector<double> read_ms;
    for (std::size_t i = 0; i < reads + 200; ++i) {
        const std::string target = "/api/records/" + std::to_string(ids[static_cast<std::size_t>(
                                                         pick.range(0, static_cast<int>(ids.size()) - 1))]);
        auto t = bench::Clock::now();
        bench::expect_ok(reader.get(target), "GET record");
        if (i >= 200) read_ms.push_back(bench::ms_since(t));  // the first 200 warm the connection up
    }
    auto rf = bench::figures(read_ms);
    std::printf("GET /api/records/{id}, concurrency 1: %zu reads, p50 %.3f ms, p99 %.3f ms\n", read_ms.size(), rf.median, rf.p99);
    std::printf("targets: >= 3000 creates/s at concurrency 16; GET <= 0.3 ms median at concurrency 1\n");
    return 0;
}
