// Saves beside reads over a residents' register of 100000 records loaded through the bulk route
// (姓名, 身份证号 unique, 性别, 出生日期, 村民小组 as text, 电话), in stand-alone mode:
//
// - single creates from 4 connections, alone and beside 2 connections looping on the
//   statistics page, on the list filtered by 村民小组 and sorted by 出生日期 descending, and on the
//   plain list (pages of 20);
// - 1 and 2 readers of the filtered list without creates;
// - GET /api/auth/me, /api/roles and /api/perm-tree at 64 connections, beside /api/system/version,
//   which touches no database;
// - the resident memory of the server in a child process over the filled folder: idle, and during
//   a minute of creates beside each kind of reader in turn.
//
//   reads_beside_writes_bench [residents] [seconds per run]   (defaults 100000 and 6)
//   reads_beside_writes_bench --serve DIR                     (the child server)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "http/server.hpp"
#include "server/server.hpp"
#include "support/child_server.hpp"
#include "support/loopback.hpp"
#include "support/residents.hpp"

namespace {

using nlohmann::json;

constexpr std::size_t creators = 4;
constexpr std::size_t bulk_rows = 5000;

// The register measured here: 村民小组 a plain text field, no other fields.
bench::ResidentsRegister make_register(bench::LoopbackClient& c) {
    bench::RegisterShape shape;
    shape.labels = {"姓名", "身份证号", "性别", "出生日期", "村民小组", "联系电话"};
    shape.text_labels = {"村民小组"};
    return bench::create_residents_register(c, "村民花名册", shape);
}

// Residents not yet in the register, handed out once each to whoever creates.
struct Newcomers {
    const std::vector<village::Resident>& people;
    std::atomic<std::size_t> next;
    const village::Resident& take() {
        std::size_t i = next.fetch_add(1);
        if (i >= people.size()) {
            std::fprintf(stderr, "out of residents to create; give fewer seconds per run\n");
            std::exit(1);
        }
        return people[i];
    }
};

struct Beside {
    double creates_per_second = 0;
    bench::Figures create;
    bench::Figures reader;
    std::size_t reads = 0;
};

// Creates from 4 connections for `seconds`, with `readers` connections looping on `target`
// meanwhile (none when it is empty).
Beside creates_beside(std::uint16_t port, const bench::ResidentsRegister& reg, Newcomers& newcomers, double seconds,
                      const std::string& target, std::size_t readers) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> read_ms(readers), create_ms(creators);
    std::vector<std::thread> threads;
    for (std::size_t r = 0; r < readers; ++r)
        threads.emplace_back([&, r] {
            bench::LoopbackClient c(port);
            while (!stop) {
                auto t = bench::Clock::now();
                bench::expect_ok(c.get(target), target);
                read_ms[r].push_back(bench::ms_since(t));
            }
        });
    const auto start = bench::Clock::now();
    const auto until = start + std::chrono::duration_cast<bench::Clock::duration>(std::chrono::duration<double>(seconds));
    for (std::size_t w = 0; w < creators; ++w)
        threads.emplace_back([&, w] {
            bench::LoopbackClient c(port);
            while (bench::Clock::now() < until) {
                std::string body = json{{"data", reg.data(newcomers.take())}}.dump();
                auto t = bench::Clock::now();
                bench::expect_ok(c.request("POST", reg.path("/records"), body), "create");
                create_ms[w].push_back(bench::ms_since(t));
            }
        });
    for (std::size_t i = readers; i < threads.size(); ++i) threads[i].join();
    const double wall = bench::ms_since(start) / 1000.0;
    stop = true;
    for (std::size_t i = 0; i < readers; ++i) threads[i].join();
    std::vector<double> all_creates, all_reads;
    for (auto& v : create_ms) all_creates.insert(all_creates.end(), v.begin(), v.end());
    for (auto& v : read_ms) all_reads.insert(all_reads.end(), v.begin(), v.end());
    Beside b;
    b.creates_per_second = static_cast<double>(all_creates.size()) / wall;
    b.create = bench::figures(all_creates);
    b.reads = all_reads.size();
    if (!all_reads.empty()) b.reader = bench::figures(all_reads);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return bench::serve_child(argv[2]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t residents = argc > 1 && std::atoi(argv[1]) > 0 ? static_cast<std::size_t>(std::atoi(argv[1])) : 100000;
    const double seconds = argc > 2 && std::atof(argv[2]) > 0 ? std::atof(argv[2]) : 6.0;
    spdlog::set_level(spdlog::level::warn);
    bench::ScratchDir dir;
    std::printf("%s (the machine is shared and may be loaded)\n", bench::machine_line().c_str());

    auto running = launch_server(http::bind_listener("127.0.0.1", 0), bench::paths_under(dir.path()));
    running->wait_for_first_maintenance_pass();
    const std::uint16_t port = running->port();
    bench::LoopbackClient admin(port);
    const bench::ResidentsRegister reg = make_register(admin);

    // Enough residents for the register and for every create of the runs and the minute of load.
    const auto people = bench::village_residents(residents + static_cast<std::size_t>(2500 * (4 * seconds + 60)));
    {
        auto t = bench::Clock::now();
        for (std::size_t from = 0; from < residents; from += bulk_rows) {
            json rows = json::array();
            for (std::size_t i = from; i < std::min(residents, from + bulk_rows); ++i) rows.push_back(reg.data(people[i]));
            bench::expect_ok(admin.request("POST", reg.path("/records/bulk"), json{{"rows", rows}}.dump()), "bulk");
        }
        std::printf("register: %zu residents loaded through the bulk route in %.1f s\n", residents,
                    bench::ms_since(t) / 1000.0);
    }
    const std::vector<village::Resident> later(people.begin() + static_cast<std::ptrdiff_t>(residents), people.end());
    Newcomers newcomers{later, {0}};

    const json group_filter = {{reg.key("村民小组"), {{"value", village::field_choices("村民小组").at(2)}}}};
    const std::string stats = reg.path("/stats");
    const std::string filtered = reg.path("/records?filters=" + bench::url_encode(group_filter.dump()) + "&sort=" + reg.key("出生日期") +
                                          "&order=desc&page=1&pageSize=20");
    const std::string plain = reg.path("/records?page=1&pageSize=20");

    std::printf("\nsingle creates from %zu connections for %.0f s each (the reader's p50 over its whole run)\n", creators,
                seconds);
    std::printf("  %-58s %9s %11s %11s %13s\n", "beside the creates", "creates/s", "create p50", "create p99",
                "reader's p50");
    const Beside alone = creates_beside(port, reg, newcomers, seconds, "", 0);
    std::printf("  %-58s %9.0f %8.1f ms %8.1f ms %13s\n", "nothing", alone.creates_per_second, alone.create.median,
                alone.create.p99, "");
    struct Reader {
        const char* label;
        const std::string& target;
    };
    const Reader readers[] = {{"2 connections looping the statistics page", stats},
                              {"2 connections looping the filtered list (村民小组, 出生日期 desc)", filtered},
                              {"2 connections looping the plain list", plain}};
    for (const auto& r : readers) {
        const Beside b = creates_beside(port, reg, newcomers, seconds, r.target, 2);
        std::printf("  %-58s %9.0f %8.1f ms %8.1f ms %10.1f ms   (%.2fx the creates alone, target >= 0.8x; %zu reads)\n",
                    r.label, b.creates_per_second, b.create.median, b.create.p99, b.reader.median,
                    alone.creates_per_second > 0 ? b.creates_per_second / alone.creates_per_second : 0.0, b.reads);
        if (&r.target == &plain)
            std::printf("  %-58s the plain list's p50 beside the creates: %.2f ms (target <= 2 ms)\n", "", b.reader.median);
    }

    std::printf("\nthe filtered list without creates, 20 pages per reader\n");
    auto read_filtered = [&](bench::LoopbackClient& c, std::size_t) { bench::expect_ok(c.get(filtered), "filtered list"); };
    const auto one = bench::run_concurrently(port, 1, 20, read_filtered);
    const auto two = bench::run_concurrently(port, 2, 40, read_filtered);
    const double one_p50 = bench::figures(one.latencies_ms).median, two_p50 = bench::figures(two.latencies_ms).median;
    std::printf("  1 reader:  p50 %.1f ms\n  2 readers: p50 %.1f ms each (%.2fx one reader alone, target <= 1.2x)\n",
                one_p50, two_p50, one_p50 > 0 ? two_p50 / one_p50 : 0.0);

    std::printf("\ncheap routes at 64 connections, stand-alone mode (no token)\n");
    struct Cheap {
        const char* target;
        const char* goal;
    };
    const Cheap cheap[] = {{"/api/system/version", "no database: the HTTP layer's own ceiling"},
                           {"/api/auth/me", "target >= 60000/s"},
                           {"/api/roles", "target >= 40000/s"},
                           {"/api/perm-tree", "no target"}};
    for (const auto& c : cheap) {
        std::string target = c.target;
        bench::run_concurrently(port, 64, 64 * 50, [&](bench::LoopbackClient& l, std::size_t) { bench::expect_ok(l.get(target), target); });
        const auto run = bench::run_concurrently(port, 64, 64 * 1000,
                                                 [&](bench::LoopbackClient& l, std::size_t) { bench::expect_ok(l.get(target), target); });
        const auto f = bench::figures(run.latencies_ms);
        std::printf("  %-22s %8.0f requests/s   p50 %.2f ms  p99 %.2f ms   (%s)\n", c.target, run.per_second(), f.median,
                    f.p99, c.goal);
    }
    std::printf("%s (after the runs)\n", bench::machine_line().c_str());

    // The resident memory of a server over the filled folder, in a child process.
    running.reset();
    bench::ChildServer child(dir.path());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long idle = child.resident_kib();
    std::printf("\nresident memory of the server in a child process over the %zu records: idle %.1f MB (target <= 40 MB)\n",
                residents, static_cast<double>(idle) / 1024.0);
    std::printf("  then a minute of the runs above, creates from %zu connections beside 2 readers of each kind in turn:\n",
                creators);
    for (const auto& r : readers) {
        const Beside b = creates_beside(child.port(), reg, newcomers, 20, r.target, 2);
        std::printf("  after 20 s more beside %-58s %6.1f MB   (%.0f creates/s)\n", r.label,
                    static_cast<double>(child.resident_kib()) / 1024.0, b.creates_per_second);
    }
    std::printf("  (target < 120 MB; the highest resident size of the child: %.1f MB)\n",
                static_cast<double>(child.peak_resident_kib()) / 1024.0);
    return 0;
}
