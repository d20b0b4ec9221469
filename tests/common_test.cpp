/*
 * Checks that text is counted, cut and trimmed by Unicode character instead of by byte, that
 * broken UTF-8 is found and replaced, and that timestamps follow a fake clock and the TZ setting.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/time.hpp"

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
    EXPECT_EQ(text::to_valid_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));      // overlong
}

TEST(Time, TimestampHasMillisecondsAndZ) {
    // 1767225600 is the first second of 2026 in UTC; the 7 ms must come out padded as .007.
    clk::FakeClock fake(std::chrono::system_clock::from_time_t(1767225600) + std::chrono::milliseconds(7));
    EXPECT_EQ(now_timestamp(), "2026-01-01T00:00:00.007Z");
    fake.advance(std::chrono::seconds(61));
    EXPECT_EQ(now_timestamp(), "2026-01-01T00:01:01.007Z");
    EXPECT_EQ(now_unix_seconds(), 1767225661);
}

TEST(Time, LocalMidnightFollowsTz) {
    // TZ belongs to the whole process and tzset makes the C library read it again. Both are undone
    // at the end so that later tests do not run in Shanghai time.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    // 2026-01-01T16:30:00Z is 00:30 on 2 January in Shanghai; local midnight is 16:00Z.
    auto t = std::chrono::system_clock::from_time_t(1767225600 + 16 * 3600 + 1800);
    EXPECT_EQ(format_timestamp(local_midnight(t)), "2026-01-01T16:00:00.000Z");
    EXPECT_EQ(format_local(t, "%Y%m%d"), "20260102");
    unsetenv("TZ");
    tzset();
}
