#include <gtest/gtest.h>

#include <string>

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/accounts/auth.hpp"

namespace auth_limiter_test {

using namespace std::chrono_literals;

namespace {

// Records n failures; gives how many of them set a lock.
int fail(LoginFailures& lf, const std::string& key, bool admin, int n) {
    int locks = 0;
    for (int i = 0; i < n; ++i) locks += lf.record_failure(key, admin) ? 1 : 0;
    return locks;
}

}  // namespace

TEST(LoginLimiter, OrdinaryAndAdministratorThresholds) {
    clk::testing::FakeClock clock;
    logging::Capture cap;
    struct Case {
        bool admin;
        int threshold;
        std::int64_t lock_seconds;
    };
    for (auto c : {Case{false, 10, 180}, Case{true, 30, 60}}) {
        LoginFailures lf;
        const std::string key = "zhang|192.168.1.5";
        EXPECT_EQ(fail(lf, key, c.admin, c.threshold - 1), 0);
        EXPECT_FALSE(lf.lock_remaining(key));
        EXPECT_TRUE(lf.record_failure(key, c.admin));
        EXPECT_EQ(lf.lock_remaining(key), c.lock_seconds);
        EXPECT_EQ(cap.count("app_lib::server::auth",
                            key + " 短时间内密码错误次数过多，已冷却 " + std::to_string(c.lock_seconds) + " 秒"),
                  1u);

        clock.advance(std::chrono::seconds(c.lock_seconds) - 400ms);
        EXPECT_EQ(lf.lock_remaining(key), 1);  // 0.4 s left reads as 1 second
        clock.advance(400ms);
        EXPECT_FALSE(lf.lock_remaining(key));  // ran out: the entry goes
        EXPECT_EQ(lf.size(), 0u);
        // A new series starts from one.
        EXPECT_EQ(fail(lf, key, c.admin, c.threshold - 1), 0);
        EXPECT_TRUE(lf.record_failure(key, c.admin));
    }
}

TEST(LoginLimiter, SlidingWindowOf300Seconds) {
    clk::testing::FakeClock clock;
    LoginFailures lf;
    const std::string key = "li|10.0.0.2";
    EXPECT_EQ(fail(lf, key, false, 1), 0);  // t = 0
    clock.advance(1s);
    EXPECT_EQ(fail(lf, key, false, 8), 0);  // t = 1, nine in all
    clock.advance(299s);                    // t = 300: the first failure is 300 s old and drops out
    EXPECT_FALSE(lf.record_failure(key, false));
    EXPECT_TRUE(lf.record_failure(key, false));  // nine from t = 1 plus two

    LoginFailures paused;
    EXPECT_EQ(fail(paused, key, false, 9), 0);
    clock.advance(300s);
    EXPECT_EQ(fail(paused, key, false, 9), 0);  // the count started again at one
    EXPECT_TRUE(paused.record_failure(key, false));
}

TEST(LoginLimiter, ClearAndSeparateKeys) {
    clk::testing::FakeClock clock;
    LoginFailures lf;
    EXPECT_EQ(fail(lf, "a|1.1.1.1", false, 9), 0);
    EXPECT_EQ(fail(lf, "a|2.2.2.2", false, 9), 0);
    lf.clear("a|1.1.1.1");
    EXPECT_FALSE(lf.record_failure("a|1.1.1.1", false));  // counts as the first again
    EXPECT_TRUE(lf.record_failure("a|2.2.2.2", false));
    EXPECT_EQ(login_limiter_key("Zhang", "::1"), "Zhang|::1");
}

TEST(LoginLimiter, PruningAboveOneThousandKeys) {
    clk::testing::FakeClock clock;
    LoginFailures lf;
    // 500 keys whose last failure will be an hour old, 1 locked key, 500 with recent failures.
    for (int i = 0; i < 500; ++i) lf.record_failure("old" + std::to_string(i), false);
    fail(lf, "locked", false, 10);
    clock.advance(3600s - 1s);
    fail(lf, "locked2", false, 10);  // lock running for 180 s more
    clock.advance(1s);
    for (int i = 0; i < 499; ++i) lf.record_failure("new" + std::to_string(i), false);
    // "locked" set its lock an hour ago: expired, no failures left, so it is stale too.
    ASSERT_EQ(lf.size(), 1001u);
    lf.record_failure("trigger", false);
    EXPECT_EQ(lf.size(), 501u);  // locked2, 499 recent, trigger
    EXPECT_EQ(lf.lock_remaining("locked2"), 179);
    EXPECT_FALSE(lf.lock_remaining("old1"));

    // At exactly 1000 keys before the failure nothing is pruned.
    LoginFailures at_limit;
    for (int i = 0; i < 1000; ++i) at_limit.record_failure("k" + std::to_string(i), false);
    clock.advance(7200s);
    at_limit.record_failure("k1000", false);
    EXPECT_EQ(at_limit.size(), 1001u);
    at_limit.record_failure("k1001", false);
    EXPECT_EQ(at_limit.size(), 2u);  // k1000 and k1001 are recent
}

}  // namespace auth_limiter_test
