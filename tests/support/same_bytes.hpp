#pragma once
// Large byte strings compared for a test: a failure names the sizes and the first byte where they
// differ, never the bytes. (An EXPECT_EQ of texts of megabytes prints them whole, and when they
// hold line breaks GoogleTest diffs them line by line, for minutes and gigabytes.)
//
//   EXPECT_TRUE(same_bytes(reply.body, expected));
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace testing_support {

inline ::testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto first = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first;
    return ::testing::AssertionFailure() << actual.size() << " bytes, " << expected.size()
                                         << " expected; the first difference at byte " << (first - actual.begin());
}

}  // namespace testing_support
