// Reads on the pool of read connections beside writes on the write connection: a held read does
// not hold up a save, a read sees every save answered before it began, the cached record totals
// follow writes made while reads run on other connections, a restore drains the pool, the pool
// keeps to its bound, and a busy or unopenable read connection fails the read whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "server/core/db.hpp"
#include "server/core/state.hpp"
#include "common/log.hpp"
#include "server/core/state_testing.hpp"
#include "server/records/record_totals.hpp"
#include "support/loopback.hpp"
#include "support/residents.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace read_pool_test {

using nlohmann::json;
using testing_support::body_of;
using testing_support::HttpClient;
using testing_support::TestServer;
using namespace std::chrono_literals;

namespace {

// A pool connection cannot reach a function that writes, while the write connection may be handed
// to one that only reads: the guards give the two handle types, and only the write one converts.
static_assert(std::is_same_v<decltype(*std::declval<ReadGuard&>()), ReadDb&>);
static_assert(std::is_same_v<decltype(*std::declval<DbGuard&>()), WriteDb&>);
static_assert(std::is_convertible_v<WriteDb&, ReadDb&>);
static_assert(!std::is_convertible_v<ReadDb&, WriteDb&>);
static_assert(!std::is_invocable_v<decltype(&run_migrations), ReadDb&>);
static_assert(std::is_invocable_v<decltype(&table_has_column), ReadDb&, std::string_view, std::string_view>);

// How long a test waits for something that may take seconds on a loaded machine.
constexpr auto generous = 60s;

// A residents' register made through the module and field routes, and residents to fill it.
struct Village {
    explicit Village(TestServer& server, const std::string& name = "村民花名册", std::size_t residents = 200)
        : server(server), people(bench::village_residents(residents)) {
        bench::LoopbackClient client(server.port());
        reg = bench::create_residents_register(client, name, {});
    }
    TestServer& server;
    bench::ResidentsRegister reg;
    std::vector<village::Resident> people;
    std::size_t next = 0;

    json next_data() { return reg.data(people.at(next++)); }
    std::int64_t create(HttpClient& client) {
        auto r = client.request("POST", reg.path("/records"), {{"Content-Type", "application/json"}},
                                json{{"data", next_data()}}.dump());
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r)["id"].get<std::int64_t>();
    }
    void bulk(std::size_t n) {
        json rows = json::array();
        for (std::size_t i = 0; i < n; ++i) rows.push_back(next_data());
        auto r = server.call_json("POST", reg.path("/records/bulk"), json{{"rows", rows}});
        ASSERT_EQ(r.status, 200u) << r.body;
    }
    json list(HttpClient& client, const std::string& query = "?pageSize=1000") {
        auto r = client.get(reg.path("/records" + query));
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r);
    }
    std::int64_t total(HttpClient& client) { return list(client, "?pageSize=1")["total"].get<std::int64_t>(); }
    // The list filtered on 性别, whose counts the filtered totals cache keeps for its next pages.
    std::string filtered_query(const std::string& gender) const {
        const json filter = {{reg.key("性别"), {{"value", gender}}}};
        return "?pageSize=1&filters=" + bench::url_encode(filter.dump());
    }
    std::int64_t filtered_total(HttpClient& client, const std::string& gender) {
        return list(client, filtered_query(gender))["total"].get<std::int64_t>();
    }
    // How many of the first n residents are of that gender.
    std::int64_t of_gender(std::size_t n, const std::string& gender) const {
        std::int64_t count = 0;
        for (std::size_t i = 0; i < n; ++i) count += people.at(i).gender == gender;
        return count;
    }
};

std::set<std::int64_t> ids_of(const json& list) {
    std::set<std::int64_t> ids;
    for (const auto& r : list["records"]) ids.insert(r["id"].get<std::int64_t>());
    return ids;
}

// A one-shot gate for the read-scope hook: the first read scope that ends after arm() stops
// there, its read transaction open, until release().
struct HeldRead {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, holding = false, released = false;
    std::int64_t seen_before = -1, seen_after = -1;  // live records in the held snapshot

    void hook(sql::Connection& conn) {
        std::unique_lock lock(m);
        if (!armed) return;
        armed = false;
        seen_before = conn.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE deleted_at IS NULL").value_or(-1);
        holding = true;
        cv.notify_all();
        cv.wait_for(lock, generous, [&] { return released; });
        seen_after = conn.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE deleted_at IS NULL").value_or(-1);
        holding = false;
    }
    void arm() {
        std::lock_guard lock(m);
        armed = true;
    }
    bool wait_until_holding() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, generous, [&] { return holding; });
    }
    bool still_holding() {
        std::lock_guard lock(m);
        return holding;
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

// A list read on a client of its own, whose first read scope to end `held` holds until released;
// the thread is joined however the test ends.
std::jthread held_list_read(TestServer& server, const Village& v, HeldRead& held) {
    held.arm();
    return std::jthread([&server, path = v.reg.path("/records")] {
        HttpClient slow(server.port());
        EXPECT_EQ(slow.get(path).status, 200u);
    });
}

}  // namespace

TEST(ReadPool, AHeldReadDoesNotHoldUpACreateAndLaterReadsSeeIt) {
    TestServer server;
    server.state().read_pool.test_set_bound(4);  // room beside the held read, whatever the machine
    Village v(server);
    v.bulk(5);
    HeldRead held;
    UseTestReadScopeHook use([&](sql::Connection& c) { held.hook(c); });

    std::jthread reader = held_list_read(server, v, held);
    ASSERT_TRUE(held.wait_until_holding());

    // The write connection is free while a read transaction stays open on a pool connection.
    HttpClient writer(server.port());
    v.create(writer);
    EXPECT_TRUE(held.still_holding());
    // A read that begins after the create's reply sees it, beside the held one.
    EXPECT_EQ(v.total(writer), 6);

    held.release();
    reader.join();
    // The held read kept its snapshot from before the create to its end.
    EXPECT_EQ(held.seen_before, 5);
    EXPECT_EQ(held.seen_after, 5);
}

TEST(ReadPool, CachedTotalsFollowWritesMadeWhileOthersRead) {
    TestServer server;
    Village a(server, "甲册"), b(server, "乙册");
    a.bulk(20);
    b.bulk(7);

    // Readers of both registers loop on their own connections (and so on several pool
    // connections) while the writer creates and deletes in the first one.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (Village* v : {&a, &a, &b}) {
        readers.emplace_back([&, v] {
            HttpClient c(server.port());
            const std::string plain = v->reg.path("/records?pageSize=1"), filtered = v->reg.path("/records" + v->filtered_query("男"));
            for (int i = 0; i < 2000 && !done; ++i)
                if (c.get(i % 2 ? plain : filtered).status != 200) ++failures;
        });
    }
    HttpClient writer(server.port());
    std::vector<std::int64_t> created;
    for (int i = 0; i < 15; ++i) {
        created.push_back(a.create(writer));
        // Each reply is a promise: the next read of the total counts the record.
        EXPECT_EQ(a.total(writer), 21 + i);
        EXPECT_EQ(b.total(writer), 7);
        EXPECT_EQ(a.filtered_total(writer, "男"), a.of_gender(a.next, "男"));
        EXPECT_EQ(b.filtered_total(writer, "男"), b.of_gender(7, "男"));
    }
    // A change of the data alone keeps the plain total and moves the filtered one.
    {
        const std::int64_t men = a.filtered_total(writer, "男");
        const std::string other = a.people.at(20).gender == "男" ? "女" : "男";
        auto r = writer.request("PATCH", "/api/records/" + std::to_string(created[0]), {{"Content-Type", "application/json"}},
                                json{{"data", {{a.reg.key("性别"), other}}}}.dump());
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(a.filtered_total(writer, "男"), men + (other == "男" ? 1 : -1));
        EXPECT_EQ(a.total(writer), 35);
    }
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(writer.request("DELETE", "/api/records/" + std::to_string(created[i])).status, 200u);
        EXPECT_EQ(a.total(writer), 34 - i);
    }
    auto post = [&](const std::string& path, const json& body) {
        auto r = writer.request("POST", a.reg.path(path), {{"Content-Type", "application/json"}}, body.dump());
        EXPECT_EQ(r.status, 200u) << path << r.body;
    };
    post("/records/bulk-delete", {{"ids", {created[5], created[6], created[7]}}});
    EXPECT_EQ(a.total(writer), 27);
    post("/trash/restore", {{"ids", {created[0], created[5]}}});
    EXPECT_EQ(a.total(writer), 29);
    EXPECT_EQ(b.total(writer), 7);
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures, 0);

    // After a create in the first register both totals are still the cache's: the other one
    // untouched, this one moved by the create.
    a.create(writer);
    {
        auto db = server.state().read_db();
        auto ticket = record_totals(server.state()).ticket(*db, a.reg.module_id);
        EXPECT_EQ(record_totals(server.state()).get(ticket, b.reg.module_id), 7);
        EXPECT_EQ(record_totals(server.state()).get(ticket, a.reg.module_id), 30);
    }
    EXPECT_EQ(a.total(writer), 30);
    EXPECT_EQ(a.list(writer)["records"].size(), 30u);
}

TEST(ReadPool, ARestoreWhileReadsLoopGivesEachReadAllOldOrAllNew) {
    TestServer server;
    Village v(server);
    v.bulk(30);
    HttpClient writer(server.port());
    const std::set<std::int64_t> backed_up = ids_of(v.list(writer));
    auto backup = server.call("POST", "/api/backups");
    ASSERT_EQ(backup.status, 200u) << backup.body;
    const std::string name = body_of(backup)["fileName"];
    v.bulk(25);
    const std::set<std::int64_t> current = ids_of(v.list(writer));
    ASSERT_EQ(current.size(), 55u);
    auto stats_total = [&] {
        auto r = writer.get(v.reg.path("/stats"));
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r)["totalRecords"].get<std::int64_t>();
    };
    EXPECT_EQ(stats_total(), 55);  // and kept by the statistics cache

    std::atomic<bool> restored{false};
    std::atomic<int> odd{0}, old_seen{0}, new_seen{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            HttpClient c(server.port());
            // A few reads after the restore's reply, so that every reader sees both sides.
            for (int after = 0, i = 0; after < 5 && i < 5000; ++i) {
                bool done = restored;
                auto r = c.get(v.reg.path("/records?pageSize=1000"));
                json body = r.status == 200 ? body_of(r) : json();
                std::set<std::int64_t> ids = r.status == 200 ? ids_of(body) : std::set<std::int64_t>{};
                if (r.status == 200 && ids == current && body["total"] == 55) ++old_seen;
                else if (r.status == 200 && ids == backed_up && body["total"] == 30) ++new_seen;
                else ++odd;
                if (done) ++after;
            }
        });
    }
    auto r = server.call("POST", "/api/backups/" + name + "/restore");
    restored = true;
    for (auto& t : readers) t.join();
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(odd, 0);
    EXPECT_GT(new_seen, 0);
    EXPECT_EQ(v.total(writer), 30);
    EXPECT_EQ(stats_total(), 30);
    // The restored register takes new records and counts them.
    v.create(writer);
    EXPECT_EQ(v.total(writer), 31);
    EXPECT_EQ(stats_total(), 31);
}

TEST(ReadPool, KeepsToItsBoundAndReadsBeyondItWait) {
    TestServer server;
    Village v(server);
    v.bulk(3);
    server.state().read_pool.test_set_bound(2);

    // Each read scope lingers a little, so that the requests of six clients overlap.
    std::atomic<int> inside{0}, most{0};
    UseTestReadScopeHook use([&](sql::Connection&) {
        int now = ++inside;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(5ms);
        --inside;
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t)
        clients.emplace_back([&] {
            HttpClient c(server.port());
            for (int i = 0; i < 10; ++i)
                if (v.list(c, "")["total"] != 3) ++failures;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(most, 2);
    EXPECT_LE(server.state().read_pool.open_connections(), 2u);
}

TEST(ReadPool, AReadConnectionThatCannotOpenFailsTheRequestAndIsNotKept) {
    TestServer server;
    AppState& state = server.state();
    const auto data_dir = state.data_dir;
    // Changed while no read runs: the pool's connections are closed, new ones open the new path.
    auto move_to = [&](const std::filesystem::path& dir) {
        ReadPool::Drain closed(state.read_pool);
        state.data_dir = dir;
    };
    move_to(data_dir / "missing");
    auto r = server.call("GET", "/api/modules");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(testing_support::message_of(r), "服务器内部错误");
    EXPECT_EQ(state.read_pool.open_connections(), 0u);
    move_to(data_dir);
    EXPECT_EQ(server.call("GET", "/api/modules").status, 200u);
    EXPECT_EQ(state.read_pool.open_connections(), 1u);
}

TEST(ReadPool, ABusyReadWaitsWithinTheTimeoutAndASwallowedOneIsReported) {
    // A database in the rollback journal's mode, where a writer's exclusive lock shuts readers out.
    testing_support::TempDir dir;
    {
        auto c = sql::Connection::open(dir / "data.db");
        c.exec_script("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
    }
    AppState state;
    state.data_dir = dir.path();
    auto locker = sql::Connection::open(dir / "data.db");
    // The lock is held until the test lets it go, so no delay of a loaded machine can end it early.
    std::atomic<bool> taken{false}, release{false};
    auto hold_lock = [&] {
        taken = false;
        release = false;
        return std::thread([&] {
            locker.exec_script("BEGIN EXCLUSIVE; INSERT INTO t VALUES (4);");
            taken = true;
            testing_support::eventually([&] { return release.load(); });
            locker.exec_script("ROLLBACK");
        });
    };
    take_busy_read_failure();

    std::thread brief = hold_lock();
    ASSERT_TRUE(testing_support::eventually([&] { return taken.load(); }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        release = true;
    });
    {
        auto db = state.read_db();
        EXPECT_EQ(db->one<std::int64_t>("SELECT COUNT(*) FROM t"), 3);
    }
    releaser.join();
    brief.join();
    EXPECT_FALSE(take_busy_read_failure());

    std::thread long_hold = hold_lock();
    ASSERT_TRUE(testing_support::eventually([&] { return taken.load(); }));
    {
        auto db = state.read_db();
        db->busy_timeout(50);
        try {
            (void)db->one<std::int64_t>("SELECT COUNT(*) FROM t");
            ADD_FAILURE() << "the read went through the exclusive lock";
        } catch (const sql::Error&) {
            // what a handler that makes do without the rows would do
        }
    }
    EXPECT_TRUE(take_busy_read_failure());
    EXPECT_FALSE(take_busy_read_failure());
    release = true;
    long_hold.join();
}

// ---- The write-ahead log's bound ---------------------------------------------------------------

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

}  // namespace read_pool_test
