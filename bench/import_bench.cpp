// The memory an import preview costs the server, per MB of its body: a server in a child process
// (so that its resident memory is its own) takes POST .../records/import-preview of 20000 rows of
// 300 columns and of 30 columns, one request and three at once, each scenario in a fresh child.
// The register has 300 fields, the village's twelve (身份证号 unique) and 288 text fields, so
// that every column names a field; a third body has 300 columns of which only the first 30 do.
// The figure is the child's peak resident memory (VmHWM, the mapped spool files of the bodies
// included) above what it held once started, divided by the MB of the bodies in flight; beside it
// the part of the peak that no file backs, sampled. Last, one import-apply of the 30 columns.
//
//   import_bench [rows]          (default 20000)
//   import_bench --serve DIR     (the child)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "server/core/db.hpp"
#include "server/modules/fields.hpp"
#include "support/child_server.hpp"
#include "support/loopback.hpp"
#include "support/village.hpp"

using nlohmann::json;

namespace {

constexpr std::size_t field_count = 300;

// The register: the village's twelve fields, then text fields up to field_count; the keys in
// field order.
std::vector<std::string> make_register(WriteDb& conn, std::int64_t& module_id) {
    const char* types[] = {"text", "text", "idcard", "date", "phone", "text", "text", "text", "text", "address", "text", "date"};
    const auto& labels = village::Resident::field_labels();
    conn.exec("INSERT INTO modules (name, status, created_at, updated_at) VALUES ('村民花名册', 'active', 't', 't')");
    module_id = conn.last_insert_rowid();
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < field_count; ++i) {
        const bool village_field = i < labels.size();
        const std::string name = village_field ? labels[i] : "备注" + std::to_string(i);
        conn.exec("INSERT INTO module_fields (module_id, name, field_type, is_unique, sort_order) VALUES (?1, ?2, ?3, ?4, ?5)",
                  module_id, name, village_field ? types[i] : "text", i == 2, static_cast<std::int64_t>(i));
        const std::int64_t id = conn.last_insert_rowid();
        conn.exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
        if (i == 2) rebuild_field_indexes(conn, module_id, id, false, true);
        keys.push_back("f" + std::to_string(id));
    }
    return keys;
}

// An import body of one row per resident: the village's values, then short texts, `columns` in
// all; the columns from `named` on are given keys that name no field.
std::string import_body(const std::vector<village::Resident>& people, const std::vector<std::string>& keys,
                        std::size_t columns, std::size_t named) {
    json rows = json::array();
    for (std::size_t r = 0; r < people.size(); ++r) {
        json row = json::object();
        const auto values = people[r].fields();
        for (std::size_t c = 0; c < columns; ++c) {
            const std::string key = c < named ? keys[c] : "x" + std::to_string(c);
            row[key] = c < values.size() ? values[c].second : "v" + std::to_string(1000000 + (r * 7 + c) % 9000000);
        }
        rows.push_back(std::move(row));
    }
    return json{{"strategy", "insert"}, {"rows", std::move(rows)}}.dump();
}

double mb(double bytes) { return bytes / 1e6; }

// Runs `copies` requests of the body at once against a fresh child and prints the figures.
void run(const std::filesystem::path& root, const std::string& what, const std::string& target, const std::string& body,
         std::size_t copies) {
    bench::ChildServer child(root);
    const long started = child.resident_kib(), started_anonymous = child.anonymous_resident_kib();
    // The share of the peak that no file backs (the rest is mostly the bodies' spool files, mapped),
    // sampled while the requests run.
    std::atomic<bool> running{true};
    long sampled = 0, sampled_anonymous = 0;
    std::thread sampler([&] {
        while (running) {
            const long rss = child.resident_kib();
            if (rss > sampled) {
                sampled = rss;
                sampled_anonymous = child.anonymous_resident_kib();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<bench::Reply> replies(copies);
    std::vector<double> ms(copies);
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < copies; ++i)
            threads.emplace_back([&, i] {
                bench::LoopbackClient client(child.port());
                auto t = bench::Clock::now();
                replies[i] = client.request("POST", target, body);
                ms[i] = bench::ms_since(t);
            });
        for (auto& t : threads) t.join();
    }
    running = false;
    sampler.join();
    const long peak = child.peak_resident_kib();
    double slowest = 0;
    for (std::size_t i = 0; i < copies; ++i) {
        if (replies[i].status != 200)
            std::printf("      (request %zu answered %u: %.200s)\n", i, replies[i].status, replies[i].body.c_str());
        slowest = std::max(slowest, ms[i]);
    }
    const double grown = static_cast<double>(peak - started) * 1024.0;
    const double in_flight = static_cast<double>(body.size()) * static_cast<double>(copies);
    std::printf("  %-40s x%zu  body %6.1f MB  reply %6.1f MB  %7.0f ms  peak +%7.1f MB  %5.2f MB per MB of body"
                "  (not file-backed +%.1f MB)\n",
                what.c_str(), copies, mb(static_cast<double>(body.size())), mb(static_cast<double>(replies[0].body.size())),
                slowest, mb(grown), grown / in_flight, mb(static_cast<double>(sampled_anonymous - started_anonymous) * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return bench::serve_child(argv[2]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atoll(argv[1])) : 20000;
    if (n == 0 || n > 20000) n = 20000;
    std::printf("%s; %zu rows per import\n", bench::machine_line().c_str(), n);

    bench::ScratchDir dir;
    const ServerPaths paths = bench::paths_under(dir.path());
    std::int64_t module_id = 0;
    std::vector<std::string> keys;
    {
        std::filesystem::create_directories(paths.data_dir);
        auto conn = open_database(paths.data_dir);
        keys = make_register(conn, module_id);
    }
    village::Options options;
    options.households = static_cast<int>(n / 3 + 10);
    auto people = village::all_residents(village::generate_village(options));
    people.resize(n);
    const std::string base = "/api/modules/" + std::to_string(module_id) + "/records/";

    struct Body {
        std::string what;
        std::string text;
    };
    const Body bodies[] = {
        {"preview, 300 columns", import_body(people, keys, 300, 300)},
        {"preview, 300 columns (30 name a field)", import_body(people, keys, 300, 30)},
        {"preview, 30 columns", import_body(people, keys, 30, 30)},
    };
    std::printf("  the server's resident memory at its peak above its start, per MB of the bodies in flight:\n");
    for (const auto& b : bodies)
        for (std::size_t copies : {1, 3}) run(dir.path(), b.what, base + "import-preview", b.text, copies);
    std::printf("  (target: three previews of 300 columns at once grow the server by at most 1000 MB)\n");
    run(dir.path(), "apply, 30 columns", base + "import-apply", bodies[2].text, 1);
    std::printf("%s\n", bench::machine_line().c_str());
    return 0;
}
