/*
 * Checks and normalises text typed into records: phone numbers, identity card numbers and calendar
 * dates. The functions share no state and report bad input through their return value.
 * is_valid_idcard neither trims nor folds characters, so raw input has to pass through
 * normalize_idcard first.
 */
#include "server/records.hpp"

#include <unicode/uchar.h>

#include "common/text.hpp"

bool is_valid_phone(std::string_view s) {
    std::size_t digits = 0;
    for (char c : s) {
        if (c >= '0' && c <= '9') ++digits;
        else if (c != '-') return false;
    }
    // Hyphens may stand anywhere and are not counted: "000-0000" has 7 digits and passes, while an
    // empty text has none and fails.
    return digits >= 7 && digits <= 12;
}

bool is_valid_idcard(std::string_view s) {
    if (s.size() != 18) return false;
    for (std::size_t i = 0; i < 17; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    char last = s[17];
    // Tests the shape only; the last character is not computed from the other 17.
    return (last >= '0' && last <= '9') || last == 'X' || last == 'x';
}

std::string normalize_idcard(std::string_view s) {
    std::string trimmed = text::trim(s);
    std::string out;
    out.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size();) {
        char32_t c = text::next_char(trimmed, i);
        // Upper-casing alone would leave a full-width X full-width, so both forms are mapped to
        // the ASCII letter. Full-width digits are kept as they are.
        if (c == U'\uFF38' || c == U'\uFF58') c = U'X';
        if (text::is_white_space(c)) continue;
        text::append_utf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
    }
    return out;
}

namespace {

// Reads 1 to max_digits ASCII digits at s[i] (any number when max_digits is 0) into value;
// false when there is none, too many, or the value overflows.
bool read_number(std::string_view s, std::size_t& i, std::size_t max_digits, std::int64_t& value) {
    std::size_t start = i;
    value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        int d = s[i] - '0';
        // Tested before multiplying, so value never overflows: at 922337203685477580 a next digit
        // of 7 still fits, and 8 is refused.
        if (value > (INT64_MAX - d) / 10) return false;
        value = value * 10 + d;
        ++i;
    }
    std::size_t n = i - start;
    return n >= 1 && (max_digits == 0 || n <= max_digits);
}

}  // namespace

std::optional<CivilDate> parse_ymd(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    bool signed_year = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        signed_year = true;
        ++i;
    }
    std::int64_t year = 0, month = 0, day = 0;
    // A year without a sign has at most 4 digits: "12024-1-5" is refused here, while "+12024-1-5"
    // reads on. Months and days may have one digit.
    if (!read_number(s, i, signed_year ? 0 : 4, year)) return std::nullopt;
    if (i >= s.size() || s[i] != '-') return std::nullopt;
    ++i;
    if (!read_number(s, i, 2, month)) return std::nullopt;
    if (i >= s.size() || s[i] != '-') return std::nullopt;
    ++i;
    if (!read_number(s, i, 2, day)) return std::nullopt;
    if (i != s.size()) return std::nullopt;
    if (negative) year = -year;
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    if (!is_real_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) return std::nullopt;
    return CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
}
