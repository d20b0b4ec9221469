// The reply writer gives nlohmann's compact text byte for byte: on a table of values of every kind
// and on many strings and keys of random bytes (escapes, control characters, broken and
// well-formed UTF-8), in both object orders.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "common/json.hpp"

namespace json_writer_test {

namespace {

template <class Json>
std::string library_text(const Json& j) {
    // No indent gives the compact form, `false` leaves non-ASCII text unescaped, and `replace`
    // writes U+FFFD for broken UTF-8, where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class Json>
void expect_library_text(const Json& j) {
    EXPECT_EQ(dump_json(j), library_text(j)) << library_text(j);
}

}  // namespace

TEST(JsonWriter, WritesWhatTheLibraryWrites) {
    using nlohmann::json;
    // Many entries sit on either side of a UTF-8 limit: e0 9f bf is overlong while e0 a0 80 is the
    // first valid three-byte form, and f4 8f bf bf is the last code point while f4 90 80 80 is
    // past it.
    const std::vector<std::string> strings = {
        "", "plain", "村委会", "\"", "\\", "/", "\b\f\n\r\t", std::string("a\0b", 3), "\x01\x1f", "\x7f",
        "\xc0\xaf", "\xc2", "\xc2\xa9", "\xe0\x9f\xbf", "\xe0\xa0\x80", "\xed\xa0\x80", "\xed\x9f\xbf", "\xef\xbf\xbf",
        "\xf0\x8f\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff",
        "ab\xe4\xb8", "\xe4\xb8" "x", "0123456789abcdef\"0123456789", "01234567\xe4\xb8\xad" "89abcdef\xff",
    };
    // NaN and infinity have no JSON form, so the library writes null for them.
    json values = json::array({nullptr, true, false, 0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::uint64_t>::max(), 0.0, -0.0, 1.5, 116.0, 1e300, 5e-324,
                               std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               json::array(), json::object(), json::binary({1, 2, 3}, 7)});
    json object = json::object();
    for (const auto& s : strings) {
        values.push_back(s);
        object[s] = s;
    }
    values.push_back(object);
    values.push_back(json{{"nested", {{"list", {1, {{"a", "b"}}, json::array({json::array()})}}}}});
    expect_library_text(values);
    for (const auto& v : values) expect_library_text(v);
    nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
    // Reverse order, and z before a, so a writer that sorted the keys would fail.
    for (auto it = strings.rbegin(); it != strings.rend(); ++it) ordered[*it] = {{"z", 1}, {"a", *it}};
    expect_library_text(ordered);
}

TEST(JsonWriter, WritesRandomBytesAsTheLibraryDoes) {
    std::mt19937 rng(20261216);
    // The NUL is added apart because a plain literal ends at its first NUL. The lead and
    // continuation bytes let random draws build whole characters, such as e4 b8 ad, as well as cut
    // ones.
    const std::string alphabet = std::string("ab\"\\/\n\x01\x1f\x7f", 9) + std::string(1, '\0') +
                                 "\x80\xbf\xc2\xdf\xe0\xe4\xb8\xad\xed\xa0\xef\xf0\x90\xf4\x8f\xf5\xff";
    for (int round = 0; round < 3000; ++round) {
        std::string s;
        for (std::size_t n = rng() % 24; n > 0; --n) s += alphabet[rng() % alphabet.size()];
        // The valid character right after `s` tests recovery from a sequence cut short at its end.
        nlohmann::json j = {{s, s}, {"plain", s + "村"}};
        EXPECT_EQ(dump_json(j), library_text(j));
        if (HasFailure()) return;  // one text is enough to look at
    }
}

}  // namespace json_writer_test
