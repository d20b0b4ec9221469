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

#include "core/read_pool_support.hpp"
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
using read_pool_support::generous;
using read_pool_support::held_list_read;
using read_pool_support::HeldRead;
using read_pool_support::Village;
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

std::set<std::int64_t> ids_of(const json& list) {
    std::set<std::int64_t> ids;
    for (const auto& r : list["records"]) ids.insert(r["id"].get<std::int64_t>());
    return ids;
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

}  // namespace read_pool_test
