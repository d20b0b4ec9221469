/*
 * Checks the text, time and descriptor-wait helpers directly, mostly by comparing inputs with
 * expected values. The calendar tests that depend on the present moment or the zone put a fake
 * clock or a fixed time zone in place for their scope, so their results do not vary with the day
 * they run. The wait test uses the real steady clock and a pipe, because it measures time that has
 * really passed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include <poll.h>
#include <unistd.h>

#include "common/fd_wait.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "support/time_zone.hpp"

namespace common_test {

// Lengths are in characters, not bytes: the sample has 11 bytes of UTF-8 but counts as 5, and a
// cut at 2 keeps 6 whole bytes. Asking for more than there is gives the full text.
TEST(Text, CountsAndCutsScalarValues) {
    EXPECT_EQ(text::char_count("村委会ab"), 5u);
    EXPECT_EQ(text::first_chars("村委会ab", 2), "村委");
    EXPECT_EQ(text::first_chars("ab", 5), "ab");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    struct Case { const char* in; const char* out; };
    for (auto c : {Case{"  a b  ", "a b"}, Case{"\u3000张三\u3000", "张三"}, Case{"\u3000\u3000", ""},
                   Case{"\t\n x\r", "x"}, Case{"\u00a0y\u2003", "y"}, Case{"", ""}})
        EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

TEST(Text, ReplacesInvalidUtf8) {
    EXPECT_TRUE(text::is_valid_utf8("村\xEF\xBF\xBD" "x"));
    EXPECT_FALSE(text::is_valid_utf8("a\xff"));
    // The literals are split because a hexadecimal escape takes in every hex digit that follows,
    // so the b would become part of it. The single bad byte turns into the three bytes of U+FFFD.
    EXPECT_EQ(text::to_valid_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));      // overlong
}

TEST(Text, ReadsSignedIntegersWithinSixtyFourBits) {
    // Taken from numeric_limits because C++ reads -9223372036854775808 as a minus applied to a
    // literal that is already too large.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    // The whole text must be one optional sign and ASCII digits. Both ends of the range are
    // accepted, and one step beyond gives no value instead of a clamped one.
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0}, {"-0", 0}, {"+7", 7}, {"007", 7}, {"-12", -12},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()}, {"-9223372036854775808", lowest},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt}, {"--1", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt},
        {"\xef\xbc\x91", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::parse_i64(c.text), c.value) << c.text;
}

// The flag decides whether names such as Infinity are accepted. Numbers out of range still have a
// value: 1e400 gives infinity and 1e-400 gives zero, while malformed text gives none.
TEST(Text, ReadsDecimalTextsWithoutLocaleOrHexadecimal) {
    const struct {
        const char* text;
        bool words;
        std::optional<double> value;
    } cases[] = {
        {"5", false, 5.0}, {"+.5", false, 0.5}, {"5.", false, 5.0}, {"-1e3", false, -1000.0}, {"1E-2", false, 0.01},
        {"1e400", false, std::numeric_limits<double>::infinity()}, {"1e-400", false, 0.0},
        {".", false, std::nullopt}, {"1e", false, std::nullopt}, {"0x1p3", false, std::nullopt}, {"1,5", false, std::nullopt},
        {" 1", false, std::nullopt}, {"inf", false, std::nullopt}, {"-Infinity", true, -std::numeric_limits<double>::infinity()},
        {"nan(1)", true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::parse_decimal(c.text, c.words), c.value) << c.text;
    // Kept out of the table because NaN is not equal to itself, so the comparison there would fail
    // even for a right result.
    auto nan = text::parse_decimal("NaN", true);
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(Time, TimestampHasMillisecondsAndZ) {
    clk::testing::FakeClock fake(std::chrono::system_clock::from_time_t(1767225600) + std::chrono::milliseconds(7));
    EXPECT_EQ(now_timestamp(), "2026-01-01T00:00:00.007Z");
    fake.advance(std::chrono::seconds(61));
    EXPECT_EQ(now_timestamp(), "2026-01-01T00:01:01.007Z");
    // Whole seconds only: the start plus 61, with the 7 milliseconds dropped.
    EXPECT_EQ(now_unix_seconds(), 1767225661);
}

TEST(Time, LocalMidnightFollowsTz) {
    testing_support::FixedTimeZone tz("Asia/Shanghai");
    // 2026-01-01T16:30:00Z is 00:30 on 2 January in Shanghai; local midnight is 16:00Z.
    auto t = std::chrono::system_clock::from_time_t(1767225600 + 16 * 3600 + 1800);
    // The same instant is written in UTC here and in the local zone on the next line, so the two
    // dates differ by a day.
    EXPECT_EQ(format_timestamp(local_midnight(t)), "2026-01-01T16:00:00.000Z");
    EXPECT_EQ(format_local(t, "%Y%m%d"), "20260102");
}

TEST(Time, CivilDaysRoundTrip) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    // 10957 days lead up to 1 January 2000, and January's 31 and the leap February's 29 make
    // 11017.
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
    for (std::int64_t y : {-262143LL, -1LL, 0LL, 1600LL, 1900LL, 2024LL, 262142LL})
        for (unsigned m : {1u, 2u, 12u}) {
            // The day after a month's last must be a first, which ties days_in_month to the
            // conversions. For February 1900 the last is 28 and the next day is 1 March; December
            // also crosses into a new year.
            unsigned last = days_in_month(y, m);
            auto back = civil_from_days(days_from_civil(y, m, last));
            EXPECT_EQ(back, (CivilDate{y, m, last})) << y << "-" << m;
            EXPECT_EQ(civil_from_days(days_from_civil(y, m, last) + 1).day, 1u);
        }
    EXPECT_TRUE(is_real_date(2024, 2, 29));
    EXPECT_FALSE(is_real_date(2023, 2, 29));
    // A century year is a leap year only if 400 divides it, so 1900 has no 29 February and 2000
    // has.
    EXPECT_FALSE(is_real_date(1900, 2, 29));
    EXPECT_TRUE(is_real_date(2000, 2, 29));
    EXPECT_FALSE(is_real_date(2024, 13, 1));
    EXPECT_FALSE(is_real_date(2024, 4, 31));
    EXPECT_EQ(format_civil({5, 3, 20}), "0005-03-20");
}

TEST(Time, TodayLocalFollowsTzAndClock) {
    // 2026-12-31T16:30:00Z is already 1 January 2027 in Shanghai.
    clk::testing::FakeClock fake(std::chrono::system_clock::from_time_t(1798734600));
    {
        testing_support::FixedTimeZone tz("Asia/Shanghai");
        EXPECT_EQ(today_local(), "2027-01-01");
        EXPECT_EQ(date_plus_days(0), "2027-01-01");
        // January's 31 days and February's 28 in 2027 add up to 59.
        EXPECT_EQ(date_plus_days(59), "2027-03-01");
        EXPECT_EQ(date_plus_days(-1), "2026-12-31");
    }
    // The clock has not moved, only the Shanghai zone has ended. The surrounding zone must be less
    // than seven and a half hours ahead of UTC for this to be still 31 December.
    EXPECT_EQ(today_local(), "2026-12-31");
}

TEST(FdWait, NeverEndsBeforeTheDeadline) {
    using namespace std::chrono_literals;
    auto now = std::chrono::steady_clock::now();
    // A part of a millisecond left is a whole millisecond of poll time, not none.
    EXPECT_GE(fdwait::poll_timeout_until(now + 1500us), 1);
    // A deadline in the past must give zero, since poll takes a negative timeout as a wait without
    // end.
    EXPECT_EQ(fdwait::poll_timeout_until(now - 1ms), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    for (auto limit : {1ms, 3ms, 20ms}) {
        auto start = std::chrono::steady_clock::now();
        // Nothing has been written to the pipe, so only the deadline can end the wait. The extra
        // 300 microseconds put it between whole milliseconds: with the timeout rounded down, a
        // wait of 1.3 ms could end after 1 ms.
        EXPECT_FALSE(fdwait::wait_until(fds[0], POLLIN, start + limit + 300us));
        EXPECT_GE(std::chrono::steady_clock::now() - start, limit + 300us);
    }
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_TRUE(fdwait::wait_until(fds[0], POLLIN, std::chrono::steady_clock::now() - 1ms));  // checked once even when late
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace common_test
