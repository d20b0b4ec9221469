/*
 * Decodes, measures, cuts, cleans and case-maps UTF-8 text, and parses numbers strictly. Code that
 * works by character goes through next_char, which moves past at least one byte on each call, so
 * the loops over a text end even on malformed input. Functions that copy slices of the source keep
 * its invalid bytes, while those that encode anew through append_utf8 turn them into U+FFFD. The
 * Unicode case mappings repair the text first and then hand it to ICU. No state is kept between
 * calls.
 */
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <limits>

#include <cstdlib>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace text {

// Needs i < s.size(), since the lead byte is read without a check; callers test that in their loop
// conditions. On any error i moves by one byte only, so the bytes after a bad lead are decoded on
// their own: C3 41 gives U+FFFD and then 'A'.
char32_t next_char(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = 0;
    char32_t cp = 0;
    // The smallest value that needs this sequence length; anything below it is an overlong form,
    // such as C0 80 for zero, and is refused after decoding.
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        unsigned char cc = b(i + k);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E3 81 82 starts at 0x3, becomes 0xC1 and ends as
        // 0x3042.
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

// The inverse of next_char, with c expected to be a scalar value, as no range or surrogate check
// is made here. U+3042 is written as E3 81 82.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        next_char(s, i);
        ++n;
    }
    return n;
}

// Stops at the end of s when it has fewer than n characters. The cut always falls where next_char
// stopped, so a valid sequence is never split.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
    return std::string(s.substr(0, i));
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// A present text of white space alone gives a present empty string, not an absent one.
std::optional<std::string> trim_optional(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return trim(*s);
}

std::string_view trim_view(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t i = start;
        if (!is_white_space(next_char(s, i))) break;
        start = i;
    }
    // Scans forward, moving end past each character that is not white space, so inner spaces stay
    // and trailing ones fall off. For "  a b " start is 2 and end stops at 5, giving "a b". A
    // blank text leaves end equal to start, hence an empty view.
    std::size_t end = start;
    for (std::size_t i = start; i < s.size();) {
        char32_t c = next_char(s, i);
        if (!is_white_space(c)) end = i;
    }
    return s.substr(start, end - start);
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t before = i;
        char32_t c = next_char(s, i);
        // U+FFFD may also stand in the text itself. A real one takes three bytes, while a decoding
        // error advances by one, which tells them apart.
        if (c == 0xFFFD && !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) append_utf8(out, next_char(s, i));
    return out;
}

// Bytes of multi-byte characters lie outside A to Z, so they pass through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string unicode_lower(std::string_view s) {
    std::string valid = to_valid_utf8(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    // The root locale keeps the result independent of the machine's language settings. The mapping
    // can change the text's length, so the result is encoded into a new string.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string unicode_upper(std::string_view s) {
    std::string valid = to_valid_utf8(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::optional<double> parse_decimal(std::string_view s, bool special_words) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (special_words) {
        // The sign is already skipped, so "-Infinity" is compared as "infinity"; a match means s
        // is not empty, which makes s[0] readable below.
        std::string word = ascii_lower(s.substr(i));
        if (word == "inf" || word == "infinity" || word == "nan") {
            double v = word == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
            return s[0] == '-' ? -v : v;
        }
    }
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point count together, so "5." and ".5" pass while ".", "+" and
    // the empty text do not.
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    // Trailing characters, spaces included, refuse the whole text; strtod alone would stop at them
    // and return the part before.
    if (i != s.size()) return std::nullopt;
    // The grammar is checked; strtod of the C locale reads it exactly, overflow included.
    std::string copy(s);
    return std::strtod(copy.c_str(), nullptr);
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // The magnitude is gathered unsigned, and a negative number may reach one further,
    // 9223372036854775808.
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = std::uint64_t(c - '0');
        // Tested before multiplying, so value never passes limit. With 922337203685477580 gathered
        // and a positive sign, a next digit of 7 still fits, while 8 lowers the quotient to
        // 922337203685477579 and is refused.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // The lowest value has no positive counterpart in 64 bits, so it is returned directly instead
    // of by negation.
    if (negative) return value == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(value);
    return std::int64_t(value);
}

}  // namespace text

std::string truncate_chars(std::string_view s, std::size_t n) { return text::first_chars(s, n); }

// Signs, separators and non-ASCII digits are dropped as well: "-1,234" gives "1234".
std::string digits_only(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// The test sees decoded characters, so a continuation byte between 0x80 and 0x9F is not mistaken
// for a control character. The result is empty when every character is refused.
std::string sanitize_file_name(std::string_view s) {
    return text::filter_chars(s, [](char32_t c) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
        switch (c) {
            case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
                return false;
            default:
                return true;
        }
    });
}
