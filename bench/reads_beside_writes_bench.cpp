// Saves beside reads over a residents' register of 100000 records loaded through the bulk route
// (姓名, 身份证号 unique, 性别, 出生日期, 村民小组 as text, 电话), in stand-alone mode:
//
// - single creates from 4 connections, alone and beside 2 readers looping on the statistics
//   page, on the list filtered by 村民小组 and sorted by 出生日期 descending, and on the plain list
//   (pages of 20), each reader a process of its own, so that only the server couples them with
//   the creates (and the plain list once more with the readers as threads of the benchmark, whose
//   work then shares the process with the server's);
// - the write-ahead log beside many readers: creates from 4 connections beside 16 and 24
//   reader processes looping on the plain list; for every run of creates the largest size of
//   data.db-wal seen (polled), the log's restarts (those that failed, and those past the hard
//   bound that held new reads back) and the copier's copies, the longest a save waited on the
//   log's upkeep (a restart, of which waiting for reads in flight) and how long the restarts held
//   the saves up in all, the longest read, the longest a read waited to begin, and the time of one
//   checkpoint of a log of the bound's size for comparison;
// - 1 and 2 readers of the filtered list without creates;
// - GET /api/auth/me, /api/roles and /api/perm-tree at 64 connections, beside /api/system/version,
//   which touches no database;
// - the resident memory of the server in a child process over the filled folder: idle, and during
//   a minute of creates beside each kind of reader in turn.
//
//   reads_beside_writes_bench [residents] [seconds per run] [seconds per log run] [--unbounded]
//       (defaults 100000, 6 and 20; --unbounded lifts the log's bound, for comparison)
//   reads_beside_writes_bench --serve DIR                     (the child server)
//   reads_beside_writes_bench --read PORT TARGET               (a reader process)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sys/wait.h>
#include <unistd.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "http/server.hpp"
#include "server/core/db.hpp"
#include "server/core/state.hpp"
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

// The largest size of a file seen while it lives, polled every 2 ms (the file may come and go).
class SizeWatch {
public:
    explicit SizeWatch(std::filesystem::path file)
        : file_(std::move(file)), thread_([this] {
              while (!stop_) {
                  std::error_code ec;
                  const auto size = std::filesystem::file_size(file_, ec);
                  if (!ec && size > largest_) largest_ = size;
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~SizeWatch() {
        stop_ = true;
        thread_.join();
    }
    double largest_mib() const { return static_cast<double>(largest_.load()) / (1024.0 * 1024.0); }

private:
    std::filesystem::path file_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uintmax_t> largest_{0};
    std::thread thread_;
};

// The figures of the server process that a run of creates leaves.
struct ServerSide {
    AppState* state = nullptr;  // the in-process server's, or none (a child process)
    std::filesystem::path wal_file;
};

struct Beside {
    double creates_per_second = 0;
    bench::Figures create;
    bench::Figures reader;
    double longest_read_ms = 0;
    std::size_t reads = 0;
    double largest_log_mib = 0;
    double longest_read_wait_ms = 0;  // for a pool connection to begin a read
    std::uint64_t log_restarts = 0, log_restarts_failed = 0, log_reads_held = 0, log_copies = 0;
    WalBound::Hold longest_hold;  // the longest a restart of the log held the saves up
};

// A reader in a process of its own: `--read PORT TARGET` loops on GET TARGET until its standard
// input closes, then prints how many reads it made and their latencies.
int read_child(std::uint16_t port, const std::string& target) {
    std::atomic<bool> stop{false};
    std::thread watch([&] {
        char buf[64];
        while (::read(0, buf, sizeof buf) > 0) {
        }
        stop = true;
    });
    std::vector<double> ms;
    bench::LoopbackClient c(port);
    while (!stop) {
        auto t = bench::Clock::now();
        bench::expect_ok(c.get(target), target);
        ms.push_back(bench::ms_since(t));
    }
    watch.join();
    std::printf("%zu", ms.size());
    for (double v : ms) std::printf(" %.4f", v);
    std::printf("\n");
    return 0;
}

// Readers started as processes of their own; stop() ends them and gathers their latencies.
class ReaderProcesses {
public:
    ReaderProcesses(std::uint16_t port, const std::string& target, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) children_.push_back(bench::spawn_self({"--read", std::to_string(port), target}));
    }
    ~ReaderProcesses() { stop(); }
    ReaderProcesses(const ReaderProcesses&) = delete;
    ReaderProcesses& operator=(const ReaderProcesses&) = delete;

    // The latencies of every read, in milliseconds.
    std::vector<double> stop() {
        std::vector<double> all;
        for (auto& c : children_) ::close(c.to);
        for (auto& c : children_) {
            FILE* from = ::fdopen(c.from, "r");
            std::size_t n = 0;
            if (from && std::fscanf(from, "%zu", &n) == 1) {
                double v = 0;
                for (std::size_t i = 0; i < n && std::fscanf(from, "%lf", &v) == 1; ++i) all.push_back(v);
            }
            if (from) std::fclose(from);
            else ::close(c.from);
            int status = 0;
            ::waitpid(c.pid, &status, 0);
        }
        children_.clear();
        return all;
    }

private:
    std::vector<bench::SpawnedSelf> children_;
};

enum class Readers { processes, threads };

// Creates from 4 connections for `seconds`, with `readers` connections looping on `target`
// meanwhile (none when it is empty), each in a process of its own or a thread of this one.
Beside creates_beside(std::uint16_t port, const bench::ResidentsRegister& reg, Newcomers& newcomers, double seconds,
                      const std::string& target, std::size_t readers, const ServerSide& server = {},
                      Readers where = Readers::processes) {
    std::optional<SizeWatch> log_size;
    if (!server.wal_file.empty()) log_size.emplace(server.wal_file);
    std::uint64_t restarts_before = 0, failed_before = 0, held_before = 0, copies_before = 0;
    if (server.state) {
        restarts_before = server.state->wal_bound.restarts();
        failed_before = server.state->wal_bound.failed();
        held_before = server.state->wal_bound.reads_held();
        copies_before = server.state->wal_bound.copies();
        server.state->wal_bound.take_longest_hold();
        server.state->read_pool.take_longest_wait_ms();
    }
    std::atomic<bool> stop{false};
    const std::size_t reader_threads = where == Readers::threads ? readers : 0;
    std::vector<std::vector<double>> read_ms(reader_threads), create_ms(creators);
    std::optional<ReaderProcesses> reader_processes;
    if (where == Readers::processes && readers > 0) reader_processes.emplace(port, target, readers);
    std::vector<std::thread> threads;
    for (std::size_t r = 0; r < reader_threads; ++r)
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
    for (std::size_t i = reader_threads; i < threads.size(); ++i) threads[i].join();
    const double wall = bench::ms_since(start) / 1000.0;
    stop = true;
    for (std::size_t i = 0; i < reader_threads; ++i) threads[i].join();
    std::vector<double> all_creates, all_reads;
    if (reader_processes) all_reads = reader_processes->stop();
    for (auto& v : create_ms) all_creates.insert(all_creates.end(), v.begin(), v.end());
    for (auto& v : read_ms) all_reads.insert(all_reads.end(), v.begin(), v.end());
    Beside b;
    b.creates_per_second = static_cast<double>(all_creates.size()) / wall;
    b.create = bench::figures(all_creates);
    b.reads = all_reads.size();
    if (!all_reads.empty()) b.reader = bench::figures(all_reads);
    for (double ms : all_reads) b.longest_read_ms = std::max(b.longest_read_ms, ms);
    if (log_size) b.largest_log_mib = log_size->largest_mib();
    if (server.state) {
        b.longest_read_wait_ms = server.state->read_pool.take_longest_wait_ms();
        b.log_restarts = server.state->wal_bound.restarts() - restarts_before;
        b.log_restarts_failed = server.state->wal_bound.failed() - failed_before;
        b.log_reads_held = server.state->wal_bound.reads_held() - held_before;
        b.log_copies = server.state->wal_bound.copies() - copies_before;
        b.longest_hold = server.state->wal_bound.take_longest_hold();
    }
    return b;
}

// How long one checkpoint of a log of `bytes` takes with nothing else on the file: a table of
// 4 KiB blobs written in transactions of 256 rows with the automatic checkpoint off, then one
// TRUNCATE checkpoint, in a scratch folder beside the benchmark's.
double checkpoint_ms_of(std::int64_t bytes) {
    bench::ScratchDir dir;
    auto conn = sql::Connection::open(dir.path() / "log.db");
    conn.exec_script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
                     "CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)");
    std::error_code ec;
    for (std::int64_t row = 0; static_cast<std::int64_t>(std::filesystem::file_size(dir.path() / "log.db-wal", ec)) < bytes;) {
        sql::Transaction tx(conn);
        for (int i = 0; i < 256; ++i, ++row) conn.exec("INSERT INTO t(b) VALUES (randomblob(4000))");
        tx.commit();
    }
    const auto t = bench::Clock::now();
    if (conn.checkpoint(SQLITE_CHECKPOINT_TRUNCATE) != SQLITE_OK) return -1;
    return bench::ms_since(t);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return bench::serve_child(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--read")
        return read_child(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool unbounded = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--unbounded") unbounded = true;
        else args.emplace_back(argv[i]);
    }
    auto arg = [&](std::size_t i, double fallback) {
        return args.size() > i && std::atof(args[i].c_str()) > 0 ? std::atof(args[i].c_str()) : fallback;
    };
    const auto residents = static_cast<std::size_t>(arg(0, 100000));
    const double seconds = arg(1, 6.0);
    const double log_seconds = arg(2, 20.0);
    spdlog::set_level(spdlog::level::warn);
    bench::ScratchDir dir;
    std::printf("%s (the machine is shared and may be loaded)\n", bench::machine_line().c_str());

    auto running = launch_server(http::bind_listener("127.0.0.1", 0), bench::paths_under(dir.path()));
    running->wait_for_first_maintenance_pass();
    const std::uint16_t port = running->port();
    AppState& state = running->state();
    if (unbounded) state.wal_bound.restart_bytes = std::numeric_limits<std::int64_t>::max();
    const ServerSide side{&state, state.data_dir / "data.db-wal"};
    // Without the bound the figures are still measured against the bound the server would keep.
    const std::int64_t bound = unbounded ? wal_restart_bytes : state.wal_bound.restart_bytes.load();
    const double bound_mib = static_cast<double>(bound) / (1024.0 * 1024.0);
    bench::LoopbackClient admin(port);
    const bench::ResidentsRegister reg = make_register(admin);

    // Enough residents for the register and for every create of the runs and the minute of load.
    const auto people =
        bench::village_residents(residents + static_cast<std::size_t>(2500 * (4 * seconds + 2 * log_seconds + 60)));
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
    std::printf("  (the log's bound: %s; each run: the largest data.db-wal seen, the restarts and the copier's\n"
                "   copies, the longest a save waited on the log's upkeep and how much of it between tries, for reads\n"
                "   in flight or a copy under way (targets: no longer than the longest read, at most 200 ms), the\n"
                "   longest read, and the longest a read waited for its pool connection, which the log's upkeep\n"
                "   must not make it wait)\n",
                unbounded ? "lifted (--unbounded)" : fmt::format("{:.0f} MiB", bound_mib).c_str());
    std::printf("  %-58s %9s %11s %11s %13s\n", "beside the creates", "creates/s", "create p50", "create p99",
                "reader's p50");
    auto log_line = [&](const Beside& b) {
        std::printf("  %-58s log at most %.1f MiB, %llu restarts (%llu failed, %llu holding new reads back), %llu copies;\n"
                    "  %-58s saves waited on it %.1f ms (%.1f ms between tries), %.0f ms in all (%.1f%% of the run);\n"
                    "  %-58s longest read %.1f ms, longest wait for a pool connection %.1f ms\n",
                    "", b.largest_log_mib, static_cast<unsigned long long>(b.log_restarts),
                    static_cast<unsigned long long>(b.log_restarts_failed), static_cast<unsigned long long>(b.log_reads_held),
                    static_cast<unsigned long long>(b.log_copies), "", b.longest_hold.ms, b.longest_hold.waiting_ms,
                    b.longest_hold.total_ms, b.longest_hold.total_ms / (10.0 * seconds), "", b.longest_read_ms,
                    b.longest_read_wait_ms);
    };
    const Beside alone = creates_beside(port, reg, newcomers, seconds, "", 0, side);
    std::printf("  %-58s %9.0f %8.1f ms %8.1f ms %13s\n", "nothing", alone.creates_per_second, alone.create.median,
                alone.create.p99, "");
    log_line(alone);
    struct Reader {
        const char* label;
        const std::string& target;
        Readers where;
    };
    const Reader readers[] = {{"2 reader processes looping the statistics page", stats, Readers::processes},
                              {"2 reader processes looping the filtered list (村民小组, 出生日期 desc)", filtered, Readers::processes},
                              {"2 reader processes looping the plain list", plain, Readers::processes},
                              {"2 reader threads of this process looping the plain list", plain, Readers::threads}};
    for (const auto& r : readers) {
        const Beside b = creates_beside(port, reg, newcomers, seconds, r.target, 2, side, r.where);
        std::printf("  %-58s %9.0f %8.1f ms %8.1f ms %10.1f ms   (%.2fx the creates alone, target >= 0.9x; %zu reads)\n",
                    r.label, b.creates_per_second, b.create.median, b.create.p99, b.reader.median,
                    alone.creates_per_second > 0 ? b.creates_per_second / alone.creates_per_second : 0.0, b.reads);
        log_line(b);
        if (&r.target == &plain && r.where == Readers::processes)
            std::printf("  %-58s the plain list's p50 beside the creates: %.2f ms (target <= 2 ms)\n", "", b.reader.median);
    }

    std::printf("\nthe write-ahead log: creates from %zu connections beside many readers of the plain list, %.0f s each\n",
                creators, log_seconds);
    for (std::size_t n : {std::size_t{16}, std::size_t{24}}) {
        const Beside b = creates_beside(port, reg, newcomers, log_seconds, plain, n, side);
        std::printf("  beside %2zu readers: %6.0f creates/s (%.2fx alone), reader's p50 %.1f ms, %zu reads\n", n,
                    b.creates_per_second, alone.creates_per_second > 0 ? b.creates_per_second / alone.creates_per_second : 0.0,
                    b.reader.median, b.reads);
        std::printf("    log at most %.1f MiB (%.2fx the bound, target < 2x), %llu restarts (%llu failed, %llu holding new\n"
                    "    reads back), %llu copies, saves waited on the log %.1f ms (%.1f ms between tries), %.0f ms in all,\n"
                    "    longest read %.1f ms, longest wait for a pool connection %.1f ms (%zu connections for %zu readers)\n",
                    b.largest_log_mib, b.largest_log_mib / bound_mib, static_cast<unsigned long long>(b.log_restarts),
                    static_cast<unsigned long long>(b.log_restarts_failed), static_cast<unsigned long long>(b.log_reads_held),
                    static_cast<unsigned long long>(b.log_copies),
                    b.longest_hold.ms, b.longest_hold.waiting_ms, b.longest_hold.total_ms, b.longest_read_ms,
                    b.longest_read_wait_ms, state.read_pool.bound(), n);
    }
    std::printf("  one checkpoint of a %.0f MiB log with nothing beside it: %.1f ms (target: no read waits longer)\n", bound_mib,
                checkpoint_ms_of(bound));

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
        if (r.where == Readers::threads) continue;
        const Beside b = creates_beside(child.port(), reg, newcomers, 20, r.target, 2);
        std::printf("  after 20 s more beside %-58s %6.1f MB   (%.0f creates/s)\n", r.label,
                    static_cast<double>(child.resident_kib()) / 1024.0, b.creates_per_second);
    }
    std::printf("  (target < 120 MB; the highest resident size of the child: %.1f MB)\n",
                static_cast<double>(child.peak_resident_kib()) / 1024.0);
    return 0;
}
