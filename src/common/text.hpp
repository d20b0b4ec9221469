#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 text helpers. Lengths and cuts count Unicode scalar values, never bytes.
namespace text {

// Number of scalar values (invalid bytes count one each).
std::size_t char_count(std::string_view s);
// The first n scalar values of s.
std::string first_chars(std::string_view s, std::size_t n);
// Removes leading and trailing characters with the Unicode White_Space property (U+3000 too).
std::string trim(std::string_view s);
// The same cut of a text that may be absent (absent stays absent).
std::optional<std::string> trim_optional(const std::optional<std::string>& s);
// The same cut, as a view into s.
std::string_view trim_view(std::string_view s);
bool is_white_space(char32_t c);
// The parts in order with sep between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Decodes one scalar value at s[i], advancing i; invalid bytes give U+FFFD and advance one byte.
char32_t next_char(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);
std::string ascii_lower(std::string_view s);
// Full Unicode lower-case mapping (root locale); invalid sequences become U+FFFD.
std::string unicode_lower(std::string_view s);
// Full Unicode upper-case mapping (root locale); invalid sequences become U+FFFD.
std::string unicode_upper(std::string_view s);
// Equal when ASCII letters are compared without case (header names).
bool ascii_iequals(std::string_view a, std::string_view b);

// A decimal number: an optional sign, ASCII digits with an optional decimal point ("5." and ".5"
// too), an optional exponent; with special_words also inf, infinity and nan in any letter case
// (after the optional sign). The whole text must match; no locale, no hexadecimal. A value beyond
// the double range reads as infinity (or 0 when it is too small), as a decimal reader does.
std::optional<double> parse_decimal(std::string_view s, bool special_words);

// An optional single sign, then at least one ASCII digit and nothing else, within the signed
// 64-bit range (its lowest value included).
std::optional<std::int64_t> parse_i64(std::string_view s);

// Copies s keeping the characters for which keep(c) holds; invalid bytes are kept as they are.
template <class Keep>
std::string filter_chars(std::string_view s, Keep keep) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = next_char(s, i);
        if (keep(c)) out.append(s.substr(start, i - start));
    }
    return out;
}

}  // namespace text

// The first n characters (Unicode scalar values) of s.
std::string truncate_chars(std::string_view s, std::size_t n);
// The ASCII digits of s, in order.
std::string digits_only(std::string_view s);
// s without < > : " / \ | ? * and without control characters.
std::string sanitize_file_name(std::string_view s);
