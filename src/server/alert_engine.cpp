/*
 * Turns typed date text into a calendar date by trying readings from strict to loose. Text with 年,
 * 月 or 日 is first rewritten with dashes and parsed again; then come the fixed year-month-day
 * patterns, a split on mixed separators, a bare four-digit year and last month/day/year. The first
 * reading that gives a real date wins, so the order decides what an ambiguous text means. Every
 * candidate passes through make_date, and nothing is kept between calls.
 */
#include "server/alert_engine.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/text.hpp"

// ---- Loose date parsing -----------------------------------------------------------------------

namespace {

constexpr std::int64_t min_date_year = -262143;
constexpr std::int64_t max_date_year = 262142;

// The range test comes before the casts to unsigned: month_or_day_number lets values up to
// 4294967295 through. is_real_date then settles cases such as 30 February.
std::optional<CivilDate> make_date(std::int64_t year, std::int64_t month, std::int64_t day) {
    if (year < min_date_year || year > max_date_year) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    if (!is_real_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) return std::nullopt;
    return CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole number: an optional sign (a minus only where allowed), at least one ASCII digit and
// nothing else, no larger in magnitude than limit (the negative side one further).
std::optional<std::int64_t> whole_number(std::string_view s, bool allow_minus, std::int64_t limit) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    const std::int64_t bound = negative ? limit + 1 : limit;
    std::int64_t value = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        // Testing after each digit stops a long run before value can overflow. Only read_digits
        // passes the int64 limit, and its runs have at most 4 digits.
        if (value > bound) return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::int64_t> year_number(std::string_view s) {
    return whole_number(s, true, std::numeric_limits<std::int32_t>::max());
}
std::optional<std::int64_t> month_or_day_number(std::string_view s) {
    return whole_number(s, false, std::numeric_limits<std::uint32_t>::max());
}

// Keeps empty pieces, so n separators give n + 1 pieces. The views point into s, which must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            pieces.push_back(s.substr(start));
            return pieces;
        }
        pieces.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Reads the fixed form Y<sep>M<sep>D as a strftime "%Y<sep>%m<sep>%d" reader does: the year is 1
// to 4 digits or a sign with any number of digits, month and day 1 or 2 digits, white space before
// each number is skipped, and nothing may follow the day.
class FixedPattern {
public:
    FixedPattern(std::string_view s, char sep) : s_(s), sep_(sep) {}

    std::optional<CivilDate> read() {
        auto year = read_year();
        if (!year || !separator()) return std::nullopt;
        auto month = read_digits(2);
        if (!month || !separator()) return std::nullopt;
        auto day = read_digits(2);
        // For 3/5/2024 the day reads as 20 and 24 is left over, so the pattern fails and a later
        // reading can take the text as month first.
        if (!day || i_ != s_.size()) return std::nullopt;
        return make_date(*year, *month, *day);
    }

private:
    void skip_white_space() {
        while (i_ < s_.size()) {
            std::size_t next = i_;
            if (!text::is_white_space(text::next_char(s_, next))) return;
            i_ = next;
        }
    }
    bool separator() {
        if (i_ >= s_.size() || s_[i_] != sep_) return false;
        ++i_;
        return true;
    }
    std::optional<std::int64_t> read_digits(std::size_t max_digits) {
        skip_white_space();
        std::size_t start = i_;
        while (i_ < s_.size() && i_ - start < max_digits && is_digit(s_[i_])) ++i_;
        if (i_ == start) return std::nullopt;
        return whole_number(s_.substr(start, i_ - start), false, std::numeric_limits<std::int64_t>::max());
    }
    std::optional<std::int64_t> read_year() {
        skip_white_space();
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
            std::size_t start = i_++;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
            // A lone sign reaches whole_number without digits and gives nothing.
            return year_number(s_.substr(start, i_ - start));
        }
        return read_digits(4);
    }

    std::string_view s_;
    char sep_;
    // Not reset by read(), so one object serves one read.
    std::size_t i_ = 0;
};

bool has_date_word(std::string_view s) {
    return s.find("年") != std::string_view::npos || s.find("月") != std::string_view::npos ||
           s.find("日") != std::string_view::npos;
}

// 年 and 月 become "-", 日 goes, and the "-" left at the end go too (2024年3月 -> 2024-3).
std::string without_date_words(std::string_view s) {
    std::string out;
    // Each of the three characters takes three bytes in UTF-8; other text is copied byte by byte.
    for (std::size_t i = 0; i < s.size();) {
        std::string_view rest = s.substr(i);
        if (rest.starts_with("年") || rest.starts_with("月")) {
            out += '-';
            i += 3;
        } else if (rest.starts_with("日")) {
            i += 3;
        } else {
            out += s[i++];
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

}  // namespace

std::optional<CivilDate> parse_loose_date(std::string_view input) {
    const std::string s = text::trim(input);
    if (s.empty()) return std::nullopt;

    if (has_date_word(s)) {
        // If the rewritten text gives no date, the readings below still try the original. 2024年
        // becomes 2024 and gives 2024-01-01.
        if (auto d = parse_loose_date(without_date_words(s))) return d;
    }

    for (char sep : {'-', '/', '.'}) {
        if (auto d = FixedPattern(s, sep).read()) return d;
    }

    // Takes mixed separators such as 2024/3-5, and a year with a month alone: 2024.3 gives
    // 2024-03-01. Pieces after the third are ignored.
    std::string dashed = s;
    for (char& c : dashed)
        if (c == '.' || c == '/') c = '-';
    std::vector<std::string_view> pieces = split(dashed, '-');
    if (pieces.size() >= 3) {
        auto y = year_number(pieces[0]);
        auto m = month_or_day_number(pieces[1]);
        auto d = month_or_day_number(pieces[2]);
        if (y && m && d)
            if (auto date = make_date(*y, *m, *d)) return date;
    } else if (pieces.size() == 2) {
        auto y = year_number(pieces[0]);
        auto m = month_or_day_number(pieces[1]);
        if (y && m)
            if (auto date = make_date(*y, *m, 1)) return date;
    }

    // A bare year means its 1 January; the digit tests keep std::stoll from throwing.
    if (s.size() == 4 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]))
        return make_date(std::stoll(s), 1, 1);

    // Month first: 3/5/2024 is 5 March. It splits s, not dashed, so only slashes count; the
    // earlier readings reject this text because 2024 cannot be a day.
    std::vector<std::string_view> mdy = split(s, '/');
    if (mdy.size() == 3 && mdy[2].size() == 4) {
        auto m = month_or_day_number(mdy[0]);
        auto d = month_or_day_number(mdy[1]);
        auto y = year_number(mdy[2]);
        if (m && d && y && *y >= 1900 && *y <= 2200) return make_date(*y, *m, *d);
    }
    return std::nullopt;
}
