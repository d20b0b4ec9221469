// The write-ahead log's bound beside reads: the log starts over once the reads that began before
// a restart have ended, stays under its bound while some read is always open, comes back to it
// when it has grown past, and its copier keeps the database file up to date.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "core/read_pool_support.hpp"
#include "server/core/db.hpp"
#include "server/core/state.hpp"
#include "server/core/state_testing.hpp"
#include "support/wait.hpp"

namespace wal_bound_test {

using nlohmann::json;
using read_pool_support::generous;
using read_pool_support::held_list_read;
using read_pool_support::HeldRead;
using read_pool_support::Village;
using testing_support::body_of;
using testing_support::HttpClient;
using testing_support::TestServer;
using namespace std::chrono_literals;

namespace {

std::uintmax_t log_file_size(AppState& state) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(state.data_dir / "data.db-wal", ec);
    return ec ? 0 : size;
}

// The log's length as the write connection's last commit left it.
std::int64_t log_bytes(AppState& state) {
    auto db = state.lock_db();
    return 32 + db->wal_pages() * (24 + db->one<std::int64_t>("PRAGMA page_size").value_or(0));
}

// A bound that the next save leaves the log past, at about twice it, well within the hard bound
// (the log has not started over since the server started, so it is the largest it was).
void bound_at_half_the_log(AppState& state) { state.wal_bound.restart_bytes = state.wal_bound.largest_log_bytes() / 2; }

// A read transaction of its own on a connection outside the pool, begun with a first read, and
// its end.
void begin_read(ReadDb& c) {
    c.exec_script("BEGIN");
    (void)c.one<std::int64_t>("SELECT COUNT(*) FROM module_records");
}
void end_read(ReadDb& c) { c.exec_script("COMMIT"); }

// Reads on two connections outside the pool, each one beginning 5 ms after the one before it and
// before that one ends, for as long as the chain lives: the log does not start over by itself
// meanwhile, only by a restart.
class ReadChain {
public:
    explicit ReadChain(AppState& state)
        : thread_([this, dir = state.data_dir] {
              ReadDb a = open_read_connection(dir), b = open_read_connection(dir);
              ReadDb* open = &a;
              ReadDb* next = &b;
              begin_read(*open);
              while (!done_) {
                  std::this_thread::sleep_for(5ms);
                  begin_read(*next);
                  end_read(*open);
                  std::swap(open, next);
              }
              end_read(*open);
          }) {}
    ~ReadChain() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Read scopes that pass a baton: each one stays open until a later read scope has begun, so
// that from the first read on some read is always open, as under a steady load of readers.
struct ReadBaton {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t entered = 0;
    bool stopped = false;

    void hook() {
        std::unique_lock lock(m);
        const std::uint64_t mine = ++entered;
        cv.notify_all();
        cv.wait_for(lock, generous, [&] { return stopped || entered > mine; });
    }
    void stop() {
        std::lock_guard lock(m);
        stopped = true;
        cv.notify_all();
    }
};

}  // namespace

TEST(WalBound, TheLogStaysUnderTwiceItsBoundWhileSomeReadIsAlwaysOpenAndNoReadSeesHalfASave) {
    TestServer server;
    AppState& state = server.state();
    state.read_pool.test_set_bound(4);
    constexpr std::int64_t bound = 256 * 1024;
    state.wal_bound.restart_bytes = bound;
    state.wal_bound.read_wait_ms = 60000;  // every restart waits for the reads in flight to end
    state.wal_bound.hold_percent = 100;    // and every scope past the bound tries one
    constexpr std::size_t per_save = 10, saves = 100;
    Village v(server, "村民花名册", per_save * saves);

    ReadBaton baton;
    UseTestReadScopeHook use([&](sql::Connection&) { baton.hook(); });
    // Two readers of the list: each save adds ten records in one transaction, so a read sees a
    // multiple of ten, every record it counts (all on one page), and never fewer than it saw
    // before. However the test ends (a request that times out throws), they stop and are joined
    // before anything they use goes.
    std::atomic<int> torn{0}, reads{0};
    struct Readers {
        ReadBaton& baton;
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        void stop() {
            done = true;
            baton.stop();
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
        ~Readers() { stop(); }
    } readers{baton};
    for (int t = 0; t < 2; ++t)
        readers.threads.emplace_back([&] {
            try {
                HttpClient c(server.port());
                std::int64_t last = 0;
                for (int i = 0; i < 100000 && !readers.done; ++i) {
                    auto r = c.get(v.reg.path("/records?pageSize=1000"));
                    if (r.status != 200) {
                        ++torn;
                        continue;
                    }
                    const json body = body_of(r);
                    const std::int64_t total = body["total"].get<std::int64_t>();
                    if (total % per_save != 0 || body["records"].size() != static_cast<std::size_t>(total) || total < last)
                        ++torn;
                    last = total;
                    ++reads;
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "a reader stopped: " << e.what();
            }
        });

    // The log the start left is longer than this bound, and its file comes back to the bound a
    // bound at a time as the log starts over: from the save that finds it there on, it stays.
    std::uintmax_t largest_file = 0;
    std::size_t back_at = saves;
    for (std::size_t i = 0; i < saves; ++i) {
        v.bulk(per_save);
        const auto size = log_file_size(state);
        if (back_at == saves && size < static_cast<std::uintmax_t>(2 * bound)) back_at = i;
        if (back_at < saves) largest_file = std::max(largest_file, size);
    }
    readers.stop();

    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(v.total(server.client()), static_cast<std::int64_t>(per_save * saves));
    // The log passed its bound again and again, and started over each time.
    EXPECT_GT(state.wal_bound.restarts(), 2u);
    EXPECT_EQ(state.wal_bound.failed(), 0u);
    EXPECT_LT(back_at, saves / 4);
    EXPECT_LT(largest_file, static_cast<std::uintmax_t>(2 * bound));
}

TEST(WalBound, AReadThatBeginsWhileTheWriterRestartsTheLogCompletesAndSeesTheSave) {
    TestServer server;
    AppState& state = server.state();
    state.read_pool.test_set_bound(4);
    Village v(server);
    v.bulk(5);  // left in the log, so that the held read below reads from it
    HeldRead held;
    UseTestReadScopeHook use([&](sql::Connection& c) { held.hook(c); });
    std::jthread reader = held_list_read(server, v, held);
    ASSERT_TRUE(held.wait_until_holding());

    // The next write scope restarts the log at once; it waits for the held read, however long.
    bound_at_half_the_log(state);
    state.wal_bound.read_wait_ms = 120000;
    state.wal_bound.hold_percent = 100;
    std::atomic<bool> created{false};
    std::jthread writer([&] {
        HttpClient c(server.port());
        v.create(c);
        created = true;
    });
    // The create has committed once a new read sees it; its reply waits for the restart.
    HttpClient other(server.port());
    ASSERT_TRUE(testing_support::eventually([&] { return v.total(other) == 6; }, generous));
    std::this_thread::sleep_for(100ms);  // well into the wait for the held read
    // Reads go on beside the waiting writer, and see the save.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(v.total(other), 6);
        EXPECT_EQ(v.list(other)["records"].size(), 6u);
    }
    EXPECT_FALSE(created);
    EXPECT_EQ(state.wal_bound.restarts(), 0u);

    held.release();
    reader.join();
    writer.join();
    EXPECT_TRUE(created);
    EXPECT_EQ(held.seen_after, 5);  // the held read kept its snapshot to its end
    EXPECT_GE(state.wal_bound.restarts(), 1u);
    EXPECT_EQ(state.wal_bound.failed(), 0u);
    EXPECT_EQ(v.total(other), 6);
}

TEST(WalBound, ARestartFinishesBesideAChainOfOverlappingReadsOnceTheOlderReadsEnd) {
    TestServer server;
    AppState& state = server.state();
    Village v(server);
    v.bulk(5);
    // Every read slot of the log (SQLite keeps four besides the one for reads of the database file
    // alone) taken by a read that began before a later save, each on a connection of its own.
    std::vector<ReadDb> older;
    for (int i = 0; i < 4; ++i) {
        older.push_back(open_read_connection(state.data_dir));
        begin_read(older.back());
        v.bulk(1);
    }

    // The next write scope restarts the log, waiting for the reads in flight however long.
    bound_at_half_the_log(state);
    state.wal_bound.read_wait_ms = 120000;
    std::atomic<bool> created{false};
    std::jthread writer([&] {
        try {
            HttpClient c(server.port());
            v.create(c);
            created = true;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the create got no reply: " << e.what();
        }
    });
    // The create has committed once a new read sees it; it is in its restart then.
    ReadDb probe = open_read_connection(state.data_dir);
    ASSERT_TRUE(testing_support::eventually(
        [&] { return probe.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE deleted_at IS NULL") == 10; },
        generous));
    std::this_thread::sleep_for(50ms);

    // The oldest read ends and a chain of newer reads takes its slot over at once, each one
    // beginning before the one before it ends; then the other older reads end too. The chain
    // reads nothing the restart must keep, so the restart finishes while it goes on.
    ReadDb a = open_read_connection(state.data_dir), b = open_read_connection(state.data_dir);
    end_read(older[0]);
    begin_read(a);
    ReadDb* open = &a;
    ReadDb* next = &b;
    for (std::size_t i = 1; i < older.size(); ++i) end_read(older[i]);
    const auto until = std::chrono::steady_clock::now() + 20s;  // well within the create's reply time
    while (!created && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
        begin_read(*next);
        end_read(*open);
        std::swap(open, next);
    }
    EXPECT_TRUE(created);
    end_read(*open);
    writer.join();
    EXPECT_GE(state.wal_bound.restarts(), 1u);
    EXPECT_EQ(state.wal_bound.failed(), 0u);
}

namespace {

// The live records that data.db holds by itself, without its log: what has been copied into the
// database file. Read from a copy of the file, since the server has the file open.
std::int64_t records_in_file_alone(AppState& state, const std::filesystem::path& scratch) {
    std::error_code ec;
    std::filesystem::remove(scratch, ec);
    std::filesystem::copy_file(state.data_dir / "data.db", scratch, ec);
    if (ec) return -1;
    try {
        auto copy = sql::Connection::open(scratch);
        return copy.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE deleted_at IS NULL").value_or(-1);
    } catch (const sql::Error&) {
        return -1;  // copied while a page was being written: the next look sees it whole
    }
}

}  // namespace

TEST(WalBound, TheCopierCopiesTheLogAsItGrowsAndWhatAHeldReadKeptBackOnceItEnds) {
    TestServer server;
    AppState& state = server.state();
    state.wal_bound.restart_bytes = std::int64_t{1} << 40;  // copies only, no restart
    state.wal_bound.copy_step_pages = 1;
    const auto scratch = server.dir().path() / "alone.db";
    Village v(server);
    // The write connection never copies its log itself: the copier does, off the save path.
    v.bulk(5);
    ASSERT_TRUE(testing_support::eventually([&] { return records_in_file_alone(state, scratch) == 5; }, generous));

    // A read held open keeps the frames after its snapshot from being copied...
    HeldRead held;
    UseTestReadScopeHook use([&](sql::Connection& c) { held.hook(c); });
    std::jthread reader = held_list_read(server, v, held);
    ASSERT_TRUE(held.wait_until_holding());
    const auto copies_before = state.wal_bound.copies();
    v.bulk(10);
    ASSERT_TRUE(testing_support::eventually([&] { return state.wal_bound.copies() > copies_before; }, generous));
    EXPECT_EQ(records_in_file_alone(state, scratch), 5);
    EXPECT_EQ(v.total(server.client()), 15);  // while the saves are answered and seen

    // ...and once it ends they are copied without another save asking for it.
    held.release();
    reader.join();
    EXPECT_EQ(held.seen_after, 5);
    EXPECT_TRUE(testing_support::eventually([&] { return records_in_file_alone(state, scratch) == 15; }, generous));
    EXPECT_EQ(state.wal_bound.restarts(), 0u);
}

TEST(WalBound, AfterAFailedReadOfThePageSizeTheNextScopeReadsItAndTheCopierCopies) {
    // The first write scope's read of the page size fails (the server's start may make it).
    logging::Capture logs;
    FailPageSizeReads fault(1);
    TestServer server;
    AppState& state = server.state();
    state.wal_bound.restart_bytes = std::int64_t{1} << 40;  // copies only, no restart
    state.wal_bound.copy_step_pages = 1;
    const auto scratch = server.dir().path() / "alone.db";
    Village v(server);
    v.bulk(5);
    ASSERT_EQ(fault.failed(), 1);
    EXPECT_EQ(logs.count("app_lib::server", "读取数据库页大小失败"), 1u);
    EXPECT_TRUE(testing_support::eventually([&] { return records_in_file_alone(state, scratch) == 5; }, generous));
    EXPECT_FALSE(logs.contains("app_lib::server", "写前日志复制到数据库失败"));
}

namespace {

// A read held open, and a save past the log's bound (at twice it) whose restart waits 200 ms for it
// in vain; gives the held read's thread.
std::jthread a_restart_in_vain(TestServer& server, Village& v, HeldRead& held, HttpClient& writer) {
    std::jthread reader = held_list_read(server, v, held);
    EXPECT_TRUE(held.wait_until_holding());
    AppState& state = server.state();
    bound_at_half_the_log(state);
    state.wal_bound.read_wait_ms = 200;
    v.create(writer);
    EXPECT_EQ(state.wal_bound.failed(), 1u);
    return reader;
}

}  // namespace

TEST(WalBound, AfterATryThatHeldTheSavesUpTheNextSavesDoNotTryForAWhile) {
    TestServer server;
    AppState& state = server.state();
    Village v(server);
    v.bulk(5);
    HeldRead held;
    UseTestReadScopeHook use([&](sql::Connection& c) { held.hook(c); });
    HttpClient writer(server.port());

    // After a try that waited 200 ms in vain, at 3% of the time, the saves of the next 6.5 s try
    // no restart (the log at twice its bound, within sixteen times it).
    std::jthread reader = a_restart_in_vain(server, v, held, writer);
    v.create(writer);
    v.create(writer);
    EXPECT_EQ(state.wal_bound.failed(), 1u);
    EXPECT_EQ(state.wal_bound.restarts(), 0u);

    // Once the read has ended and the tries are let through, the log starts over (the restart,
    // or SQLite itself once the copier has copied it all).
    held.release();
    reader.join();
    state.wal_bound.hold_percent = 100;
    v.create(writer);
    EXPECT_LT(log_bytes(state), state.wal_bound.restart_bytes.load());
    EXPECT_EQ(state.wal_bound.failed(), 1u);
    EXPECT_EQ(v.total(writer), 9);
}

TEST(WalBound, ARestartThatCannotFinishIsLoggedTheSaveStandsAndALaterOneRestarts) {
    TestServer server;
    AppState& state = server.state();
    state.read_pool.test_set_bound(4);
    Village v(server);
    v.bulk(5);
    HeldRead held;
    UseTestReadScopeHook use([&](sql::Connection& c) { held.hook(c); });
    std::jthread reader = held_list_read(server, v, held);
    ASSERT_TRUE(held.wait_until_holding());

    logging::Capture logs;
    bound_at_half_the_log(state);
    state.wal_bound.read_wait_ms = 20;
    state.wal_bound.hold_percent = 100;  // the later saves try again as soon as the log has grown
    HttpClient writer(server.port());
    v.create(writer);  // answered 200: the save committed, whatever became of the restart
    EXPECT_EQ(state.wal_bound.failed(), 1u);
    EXPECT_EQ(state.wal_bound.restarts(), 0u);
    EXPECT_TRUE(logs.contains("app_lib::server", "写前日志未能重新开始"));
    EXPECT_EQ(v.total(writer), 6);

    // Once the read has ended, a later save restarts the log, once the log has grown by an eighth
    // of the bound (beside reads that keep the log from starting over by itself); its tries wait
    // for a copy of the copier under way, however long the machine takes for it.
    held.release();
    reader.join();
    state.wal_bound.read_wait_ms = 60000;
    int creates = 0;
    {
        ReadChain chain(state);
        for (; creates < 200 && state.wal_bound.restarts() == 0; ++creates) v.create(writer);
    }
    EXPECT_EQ(state.wal_bound.restarts(), 1u);
    EXPECT_EQ(state.wal_bound.failed(), 1u);
    EXPECT_EQ(v.total(writer), 6 + creates);
    EXPECT_EQ(held.seen_after, 5);
}

TEST(WalBound, TheCopierGoesOnCopyingPastTheBoundWhileTheRestartWaitsItsTurn) {
    TestServer server;
    AppState& state = server.state();
    const auto scratch = server.dir().path() / "alone.db";
    Village v(server);
    v.bulk(5);
    HeldRead held;
    UseTestReadScopeHook use([&](sql::Connection& c) { held.hook(c); });
    HttpClient writer(server.port());

    // A restart that waits 200 ms in vain puts the next one off for 20 s (the log at twice its
    // bound)...
    state.wal_bound.hold_percent = 1;
    std::jthread reader = a_restart_in_vain(server, v, held, writer);
    ASSERT_EQ(state.wal_bound.failed(), 1u);
    held.release();
    reader.join();

    // ...while the saves meanwhile are copied into the database file as the log grows.
    state.wal_bound.copy_step_pages = 1;
    v.bulk(4);
    v.create(writer);
    EXPECT_TRUE(testing_support::eventually([&] { return records_in_file_alone(state, scratch) == 11; }, generous));
    EXPECT_EQ(state.wal_bound.restarts(), 0u);
    EXPECT_EQ(state.wal_bound.failed(), 1u);
}

TEST(WalBound, AFileGrownPastTheBoundComesBackToItABoundAtATimeAsTheLogStartsOver) {
    TestServer server;
    AppState& state = server.state();
    state.read_pool.test_set_bound(4);
    Village v(server, "村民花名册", 4000);
    v.bulk(5);
    constexpr std::int64_t bound = 128 * 1024;
    state.wal_bound.restart_bytes = bound;
    state.wal_bound.hold_percent = 100;
    // Whatever the start left, the file comes back to the bound first.
    for (int i = 0; i < 100 && log_file_size(state) >= static_cast<std::uintmax_t>(2 * bound); ++i) v.bulk(5);
    ASSERT_LT(log_file_size(state), static_cast<std::uintmax_t>(2 * bound));

    // A held read keeps the log from starting over while it grows its file to eight bounds.
    HeldRead held;
    UseTestReadScopeHook use([&](sql::Connection& c) { held.hook(c); });
    std::jthread reader = held_list_read(server, v, held);
    ASSERT_TRUE(held.wait_until_holding());
    state.wal_bound.read_wait_ms = 1;
    for (int i = 0; i < 200 && log_file_size(state) < static_cast<std::uintmax_t>(8 * bound); ++i) v.bulk(10);
    const auto grown = log_file_size(state);
    ASSERT_GE(grown, static_cast<std::uintmax_t>(8 * bound));
    held.release();
    reader.join();

    // As the log starts over (the restart, or SQLite itself once the copier has copied it all) and
    // short logs follow, the file comes back to the bound no more than a bound at a time: each
    // time the log starts over, the commit after it cuts the file (a bulk save commits twice, its
    // rows and its audit row).
    state.wal_bound.read_wait_ms = 60000;
    const auto restarts = state.wal_bound.restarts();
    std::uintmax_t last = grown;
    for (int i = 0; i < 400 && last >= static_cast<std::uintmax_t>(2 * bound); ++i) {
        v.bulk(2);
        const auto now = log_file_size(state);
        EXPECT_GE(now + 2 * bound, last);
        last = now;
    }
    EXPECT_LT(last, static_cast<std::uintmax_t>(2 * bound));
    EXPECT_GT(state.wal_bound.restarts(), restarts);
}

TEST(WalBound, OnceTheLongReadsAreOverTheLogStartsOverAgainSoon) {
    TestServer server;
    AppState& state = server.state();
    state.read_pool.test_set_bound(4);
    Village v(server, "村民花名册", 6000);
    v.bulk(5);
    state.wal_bound.read_wait_ms = 60000;
    {
        // A restart that waits a second for a long read of the pool: at 3% of the time, the next
        // would wait 32 s.
        HeldRead held;
        UseTestReadScopeHook use([&](sql::Connection& c) { held.hook(c); });
        std::jthread reader = held_list_read(server, v, held);
        ASSERT_TRUE(held.wait_until_holding());
        bound_at_half_the_log(state);
        state.wal_bound.hold_percent = 100;  // the create tries at once, beside the reads below
        std::jthread saver([&] {
            HttpClient c(server.port());
            v.create(c);
        });
        // The create has committed once a new read sees it; its restart waits for the held read.
        HttpClient other(server.port());
        ASSERT_TRUE(testing_support::eventually([&] { return v.total(other) == 6; }, generous));
        std::this_thread::sleep_for(1s);
        held.release();
        saver.join();
        reader.join();
        ASSERT_EQ(state.wal_bound.restarts(), 1u);
        EXPECT_GE(state.wal_bound.take_longest_hold().ms, 300.0);
    }

    // From then on, short reads of 5 ms that overlap without a pause on connections of their own,
    // so that the log never starts over by itself. Once the pool's figures no longer hold the
    // long read, saves past the bound have the log start over again soon: before it reaches the
    // hard bound, whose restart holds the reads back.
    ReadChain chain(state);
    ASSERT_TRUE(testing_support::eventually([&] { return state.read_pool.in_flight().longest_read < 100ms; }, generous));
    state.wal_bound.restart_bytes = 1024 * 1024;
    state.wal_bound.hold_percent = 3;
    for (int i = 0; i < 400 && state.wal_bound.restarts() == 1; ++i) v.bulk(10);
    EXPECT_EQ(state.wal_bound.restarts(), 2u);
    EXPECT_EQ(state.wal_bound.reads_held(), 0u);
    EXPECT_EQ(state.wal_bound.failed(), 0u);
}

TEST(WalBound, ADueRestartWaitsForTheNewestReadInFlightToHaveRunAWhile) {
    TestServer server;
    AppState& state = server.state();
    state.read_pool.test_set_bound(4);
    Village v(server);
    v.bulk(5);
    HeldRead first, second;
    UseTestReadScopeHook use([&](sql::Connection& c) {
        first.hook(c);
        second.hook(c);
    });
    HttpClient writer(server.port());

    // Two reads that overlap, the second beginning some 1.2 s after the first, which then ends.
    std::jthread reader1 = held_list_read(server, v, first);
    ASSERT_TRUE(first.wait_until_holding());
    std::this_thread::sleep_for(1200ms);
    std::jthread reader2 = held_list_read(server, v, second);
    ASSERT_TRUE(second.wait_until_holding());
    first.release();
    reader1.join();
    // Whether the newest read in flight has run three quarters of the longest spacing of late, as
    // the pool measures both (the spacing from one take of a connection to the next).
    const auto newest_ran_a_while = [&] {
        const ReadsInFlight r = state.read_pool.in_flight();
        return r.newest_age && *r.newest_age * 4 >= r.longest_spacing * 3;
    };

    // A save past the bound while the second read has only just begun goes through without a try,
    // which would have waited for that read in vain. (The read is still young after the save, so
    // it was as the save ended.)
    bound_at_half_the_log(state);
    state.wal_bound.read_wait_ms = 100;
    v.create(writer);
    ASSERT_FALSE(newest_ran_a_while());
    EXPECT_EQ(state.wal_bound.failed(), 0u);
    EXPECT_EQ(state.wal_bound.restarts(), 0u);

    // Once it has run a while, a save tries, and the log starts over as it ends.
    ASSERT_TRUE(testing_support::eventually(newest_ran_a_while, generous));
    state.wal_bound.read_wait_ms = 5000;
    std::jthread releaser([&] {
        std::this_thread::sleep_for(100ms);
        second.release();
    });
    v.create(writer);
    releaser.join();
    reader2.join();
    EXPECT_EQ(state.wal_bound.restarts(), 1u);
    EXPECT_EQ(state.wal_bound.failed(), 0u);
    EXPECT_EQ(v.total(writer), 7);
}

TEST(WalBound, BesideLongReadsOfThePoolOverlappingWithoutAPauseTheLogStopsAtTheHardBound) {
    TestServer server;
    AppState& state = server.state();
    state.read_pool.test_set_bound(8);
    Village v(server, "村民花名册", 4000);
    v.bulk(5);
    // Each try waits 30 ms, and every read of the readers below lasts longer.
    constexpr std::int64_t bound = 128 * 1024;
    const std::int64_t hard_bound = WalBound::far_past_bounds * bound;
    ASSERT_LT(state.wal_bound.largest_log_bytes(), hard_bound);
    state.wal_bound.restart_bytes = bound;
    state.wal_bound.read_wait_ms = 30;

    // Three readers of the pool, each read 40 to 120 ms, the next one at once: some read of the
    // pool is always in flight. Each times how long it waited for its scope to begin.
    struct Readers {
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        std::mutex m;
        std::chrono::steady_clock::duration longest_wait{}, longest_read{};
        void stop() {
            done = true;
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
        ~Readers() { stop(); }
    } readers;
    for (unsigned seed = 1; seed <= 3; ++seed)
        readers.threads.emplace_back([&, seed] {
            try {
                std::minstd_rand lengths(seed);
                while (!readers.done) {
                    const auto asked = std::chrono::steady_clock::now();
                    auto db = state.read_db();
                    const auto began = std::chrono::steady_clock::now();
                    (void)db->one<std::int64_t>("SELECT COUNT(*) FROM module_records");
                    std::this_thread::sleep_for(std::chrono::milliseconds(40 + lengths() % 81));
                    std::lock_guard lock(readers.m);
                    readers.longest_wait = std::max(readers.longest_wait, began - asked);
                    readers.longest_read = std::max(readers.longest_read, std::chrono::steady_clock::now() - began);
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "a reader stopped: " << e.what();
            }
        });

    // Saves that write three hard bounds' worth of log: each time it reaches the hard bound, its
    // restart holds the new reads back, and the log starts over.
    HttpClient writer(server.port());
    std::int64_t written = 0;
    for (std::int64_t before = log_bytes(state); written < 3 * hard_bound;) {
        v.bulk(2);
        const std::int64_t after = log_bytes(state);
        written += after >= before ? after - before : after;
        before = after;
    }
    readers.stop();
    EXPECT_GE(state.wal_bound.reads_held(), 1u);
    EXPECT_GE(state.wal_bound.restarts(), 2u);
    // Past the hard bound by no more than the save that passed it...
    EXPECT_LT(state.wal_bound.largest_log_bytes(), hard_bound + bound);
    // ...and a read waited at most for the reads in flight to end and the restart's own copy, with
    // half a read more for a loaded machine to wake it.
    const WalBound::Hold hold = state.wal_bound.take_longest_hold();
    const auto copying = std::chrono::duration<double, std::milli>(hold.ms - hold.waiting_ms);
    EXPECT_LT(readers.longest_wait, readers.longest_read * 3 / 2 + copying)
        << std::chrono::duration<double, std::milli>(readers.longest_wait).count() << " ms against reads of at most "
        << std::chrono::duration<double, std::milli>(readers.longest_read).count() << " ms";
    EXPECT_EQ(v.total(writer), static_cast<std::int64_t>(v.next));
}

}  // namespace wal_bound_test
