/*
 * Checks the list of LAN addresses, the start of the local day and the record statistics, first by
 * calling the functions with prepared input and then over HTTP. Where a result depends on the
 * machine, the test fixes the time zone, the clock or the network interfaces through an object
 * that must be in place before the call that reads them. The sample times lie around midnight in
 * Shanghai, eight hours ahead of UTC, where the local and UTC dates differ, so mixing the two up
 * changes a count.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/db.hpp"
#include "server/core/system.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/time_zone.hpp"

namespace system_test {

namespace {

using platform::AddressFamily;
using platform::InterfaceAddress;

using testing_support::FixedTimeZone;

// Builds a time point from UTC calendar fields. tm counts years from 1900 and months from zero, so
// January 2026 becomes 126 and 0. timegm ignores the local time zone, unlike mktime, so a
// FixedTimeZone in the test does not shift the result.
clk::SystemTime utc(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

TEST(SystemInfo, LanUrlsKeepReachableIpv4Only) {
    std::vector<InterfaceAddress> list = {
        {"lo", AddressFamily::IPv4, "127.0.0.1", true, true},
        {"eth0", AddressFamily::IPv4, "169.254.10.20", false, true},
        {"eth0", AddressFamily::IPv6, "fe80::1", false, true},
        {"eth1", AddressFamily::IPv4, "192.168.1.7", false, false},  // interfaces are not filtered by state
        {"eth2", AddressFamily::IPv4, "169.25.1.1", false, true},
        {"eth3", AddressFamily::IPv4, "10.0.0.2", false, true},
        {"eth4", AddressFamily::IPv4, "192.168.1.7", false, true},  // duplicates are kept
    };
    // The URLs come in the order of the input, without sorting.
    EXPECT_EQ(lan_urls(list), (std::vector<std::string>{"http://192.168.1.7:8848", "http://169.25.1.1:8848",
                                                        "http://10.0.0.2:8848", "http://192.168.1.7:8848"}));
    EXPECT_TRUE(lan_urls(std::vector<InterfaceAddress>{{"lo", AddressFamily::IPv4, "127.0.0.1", true, true}}).empty());
    // A missing list, as when the interfaces cannot be read, counts as no addresses rather than as
    // an error.
    EXPECT_TRUE(lan_urls(std::nullopt).empty());
}

// The result is text in the same fixed-width UTC form as the created_at values used below, so
// comparing the strings also compares the times.
TEST(SystemStats, DayStartIsLocalMidnightInStoredUtcForm) {
    FixedTimeZone tz{"Asia/Shanghai"};
    // 00:30 on 31 January in Shanghai is still 30 January in UTC.
    EXPECT_EQ(local_day_start_timestamp(utc(2026, 1, 30, 16, 30)), "2026-01-30T16:00:00.000Z");
    // 23:59 local on 30 January belongs to the day before.
    EXPECT_EQ(local_day_start_timestamp(utc(2026, 1, 30, 15, 59, 59)), "2026-01-29T16:00:00.000Z");
    // Midnight itself belongs to the day it begins, so the input comes back as its own day start.
    EXPECT_EQ(local_day_start_timestamp(utc(2026, 1, 30, 16, 0)), "2026-01-30T16:00:00.000Z");
}

namespace {

// The directory is declared first because the connection opens its file inside it. Destruction
// runs in reverse, so the database is closed before the directory goes.
struct StatsDb {
    testing_support::TempDir dir;
    WriteDb conn = open_database(dir.path());
};

// Fills the struct without adding a row to users, so the user count is not affected by it.
CurrentUser user_with(std::string role, std::vector<std::string> perms = {}) {
    CurrentUser u;
    u.id = 5;
    u.role = std::move(role);
    u.permissions = std::move(perms);
    return u;
}

}  // namespace

TEST(SystemStats, CountsFollowPermissionsTrashAndLocalDay) {
    FixedTimeZone tz{"Asia/Shanghai"};
    StatsDb db;
    auto& c = db.conn;
    // The schema brings built-in modules of its own; they hold no records.
    std::int64_t builtin = *c.one<std::int64_t>("SELECT COUNT(*) FROM modules WHERE status = 'active'");
    // Both baselines are taken before the inserts, so the expected numbers hold whatever rows the
    // schema starts with.
    std::int64_t users = *c.one<std::int64_t>("SELECT COUNT(*) FROM users WHERE status = 'active'");
    c.exec_script(
        "INSERT INTO modules (id, name, status, created_at, updated_at) VALUES"
        " (101, 'a', 'active', 'x', 'x'), (102, 'b', 'active', 'x', 'x'), (103, 'c', 'disabled', 'x', 'x');"
        // Local day 31 January starts at 2026-01-30T16:00:00.000Z.
        "INSERT INTO module_records (module_id, data, created_at, updated_at, deleted_at) VALUES"
        " (101, '{}', '2026-01-30T15:59:59.999Z', 'x', NULL),"   // 23:59 local yesterday
        " (101, '{}', '2026-01-30T16:00:00.000Z', 'x', NULL),"   // local midnight
        " (101, '{}', '2026-01-30T16:10:00.000Z', 'x', NULL),"   // 00:10 local, still 30 January in UTC
        " (101, '{}', '2026-01-30T16:20:00.000Z', 'x', '2026-01-30T16:25:00.000Z'),"  // in the recycle bin
        " (102, '{}', '2026-01-29T08:00:00.000Z', 'x', NULL),"
        " (103, '{}', '2026-01-30T16:30:00.000Z', 'x', NULL);"   // disabled module
        "INSERT INTO users (username, password_hash, display_name, role, status, created_at, updated_at) VALUES"
        " ('u1', 'x', 'u1', 'user', 'active', 'x', 'x'), ('u2', 'x', 'u2', 'user', 'disabled', 'x', 'x');");
    auto now = utc(2026, 1, 30, 16, 45);  // 00:45 local

    // Module 101 has three live records and 102 has one, which makes 4; the record in the recycle
    // bin and the one in the disabled module are left out. Of these, 16:00:00.000 and 16:10 fall
    // in the local day, while 15:59:59.999 misses it by a millisecond, which makes 2. Only u1 adds
    // to the active users.
    SystemStats admin = system_stats(c, user_with("admin"), now);
    EXPECT_EQ(admin.module_count, builtin + 2);
    EXPECT_EQ(admin.total_records, 4);
    EXPECT_EQ(admin.today_new, 2);
    EXPECT_EQ(admin.user_count, users + 1);

    // Only module 101 counts for this user: an edit permission on 102 does not include viewing,
    // and 103 is disabled in spite of its view permission. That leaves the three live records of
    // 101.
    SystemStats one =
        system_stats(c, user_with("user", {"module:101:view", "module:102:edit", "module:103:view"}), now);
    EXPECT_EQ(one.module_count, 1);
    EXPECT_EQ(one.total_records, 3);
    EXPECT_EQ(one.today_new, 2);
    // Unset rather than zero, so a user who may not see the number is not told that there are no
    // users.
    EXPECT_FALSE(one.user_count);

    // A user with no visible module must get zeros, not an error and not the totals over all
    // modules.
    SystemStats none = system_stats(c, user_with("user"), now);
    EXPECT_EQ(none.module_count, 0);
    EXPECT_EQ(none.total_records, 0);
    EXPECT_EQ(none.today_new, 0);
    EXPECT_FALSE(none.user_count);
}

namespace {

struct SystemServer {
    testing_support::TestServer srv;

    // Changes the stored row directly instead of sending a save. The 401 replies that follow show
    // that the stored value alone is enough to require a login. An UPDATE adds no row, so this
    // relies on loginRequired already having one.
    void network_mode() {
        auto db = srv.state().lock_db();
        db->exec("UPDATE system_settings SET value = 'true' WHERE key = 'loginRequired'");
    }
    testing_support::HeaderList token(const std::string& name, const std::string& role,
                                      const std::vector<std::string>& perms = {}) {
        return srv.account(name, role, perms);
    }
};

}  // namespace

TEST(SystemRoutes, VersionAndInfo) {
    platform::UseInterfaceProvider interfaces([] {
        return std::optional<std::vector<InterfaceAddress>>(std::vector<InterfaceAddress>{
            {"lo", AddressFamily::IPv4, "127.0.0.1", true, true},
            {"eth0", AddressFamily::IPv4, "169.254.10.20", false, true},
            {"eth0", AddressFamily::IPv4, "192.168.1.7", false, true},
            {"eth0", AddressFamily::IPv6, "fe80::1", false, true},
        });
    });
    SystemServer s;
    EXPECT_EQ(s.srv.call("GET", "/api/system/version").body, R"({"version":"1.7.2"})");
    EXPECT_EQ(s.srv.call("GET", "/api/system/info").body, R"({"lanUrls":["http://192.168.1.7:8848"],"version":"1.7.2"})");

    s.network_mode();
    // The version stays readable without an account in network mode, while info and stats do not.
    EXPECT_EQ(s.srv.call("GET", "/api/system/version").status, 200u);
    EXPECT_EQ(s.srv.call("GET", "/api/system/info").status, 401u);
    EXPECT_EQ(s.srv.call("GET", "/api/system/stats").status, 401u);
    EXPECT_EQ(s.srv.call("GET", "/api/system/info", s.token("wang", "user")).status, 200u);

    // Takes over from the first provider while the server is already running. The changed reply
    // shows that the addresses are looked up for each request and not remembered from an earlier
    // one.
    platform::UseInterfaceProvider none([] { return std::optional<std::vector<InterfaceAddress>>(); });
    EXPECT_EQ(s.srv.call("GET", "/api/system/info", s.token("li", "user")).body, R"({"lanUrls":[],"version":"1.7.2"})");
}

TEST(SystemRoutes, StatsPerAccount) {
    FixedTimeZone tz{"Asia/Shanghai"};
    // The route takes the current time itself, where the direct test passes it in, so the clock
    // has to be faked before the request.
    clk::testing::FakeClock clock(utc(2026, 1, 30, 16, 45));  // 00:45 on 31 January in Shanghai
    SystemServer s;
    {
        auto db = s.srv.state().lock_db();
        // Switching off the modules that came with the schema leaves exactly two active ones, so
        // the replies below can be compared as fixed text.
        db->exec_script(
            "UPDATE modules SET status = 'disabled';"
            "INSERT INTO modules (id, name, status, created_at, updated_at) VALUES"
            " (101, 'a', 'active', 'x', 'x'), (102, 'b', 'active', 'x', 'x');"
            "INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES"
            " (101, '{}', '2026-01-30T15:59:59.999Z', 'x'), (101, '{}', '2026-01-30T16:10:00.000Z', 'x'),"
            " (102, '{}', '2026-01-30T16:20:00.000Z', 'x');");
    }
    // Counted before the viewer's account is created, which is why the reply below expects one
    // user more.
    std::int64_t users = *s.srv.state().lock_db()->one<std::int64_t>("SELECT COUNT(*) FROM users WHERE status = 'active'");
    auto viewer = s.token("wang", "user", {"module:102:view"});
    // With login not required, a request without an account gets the full figures, the user count
    // included. Of the three records, the one at 15:59:59.999 belongs to the day before, so
    // todayNew is 2.
    EXPECT_EQ(s.srv.call("GET", "/api/system/stats").body,
              R"({"moduleCount":2,"todayNew":2,"totalRecords":3,"userCount":)" + std::to_string(users + 1) + "}");
    // The viewer sees module 102 alone, with its single record from today. The userCount key stays
    // in the reply as null instead of being left out.
    EXPECT_EQ(s.srv.call("GET", "/api/system/stats", viewer).body,
              R"({"moduleCount":1,"todayNew":1,"totalRecords":1,"userCount":null})");
}

}  // namespace system_test
