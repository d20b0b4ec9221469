/*
 * Turns register text into whole years: the age of an ID-card holder and the length of a party
 * membership. Each calculation reads its date parts through plain_unsigned, subtracts the years
 * and lets before_in_year take one off while this year's anniversary is still to come. Today's
 * date comes from the caller, so no clock is read here, and text that does not read gives an empty
 * optional.
 */
#include "server/core/register_dates.hpp"

#include <re2/re2.h>

namespace {

// ASCII digits with one optional leading "+", as a number; nothing otherwise (also when empty).
std::optional<std::int64_t> plain_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // At most 18 digits keep v below 10^18, so the sum cannot overflow std::int64_t. A lone "+" is
    // empty by now and gives nothing.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Whether (month, day) of today comes before the given (month, day).
bool before_in_year(std::int64_t today_month, std::int64_t today_day, std::int64_t month, std::int64_t day) {
    return today_month < month || (today_month == month && today_day < day);
}

}  // namespace

std::optional<IdcardBirth> read_idcard_birth(std::string_view idcard) {
    if (idcard.size() < 14) return std::nullopt;
    auto year = plain_unsigned(idcard.substr(6, 4));
    auto month = plain_unsigned(idcard.substr(10, 2));
    auto day = plain_unsigned(idcard.substr(12, 2));
    if (!year || !month || !day) return std::nullopt;
    return IdcardBirth{*year, *month, *day};
}

std::optional<std::int64_t> idcard_age_years(std::string_view idcard, std::int64_t today_year,
                                             std::int64_t today_month, std::int64_t today_day) {
    auto birth = read_idcard_birth(idcard);
    if (!birth || birth->year == 0 || birth->month == 0 || birth->day == 0) return std::nullopt;
    std::int64_t years = today_year - birth->year;
    // Born 1990-08-15: on 2024-08-14 the 34 becomes 33, on 2024-08-15 it stays 34.
    if (before_in_year(today_month, today_day, birth->month, birth->day)) {
        if (years == 0) return std::nullopt;
        --years;
    }
    if (years < 0 || years > 130) return std::nullopt;
    return years;
}

std::optional<std::int64_t> party_age_years(std::string_view text, std::int64_t today_year,
                                            std::int64_t today_month, std::int64_t today_day) {
    // \d and \s in their Unicode meaning: RE2's own \d and \s are ASCII only. The blank class is
    // exactly the White_Space property.
    static const re2::RE2 pattern(
        R"(^(\p{Nd}{4})[-/.年]?[\t\n\x{0B}\f\r\x{85}\p{Z}]*(\p{Nd}{1,2})?[-/.月]?[\t\n\x{0B}\f\r\x{85}\p{Z}]*(\p{Nd}{1,2})?)");
    re2::StringPiece groups[4];
    re2::StringPiece input(text.data(), text.size());
    // The separators are optional, so "20010701" also splits into 2001, 07 and 01, while "2001.07"
    // leaves the third group unset.
    if (!pattern.Match(input, 0, input.size(), re2::RE2::ANCHOR_START, groups, 4)) return std::nullopt;
    auto year = plain_unsigned(std::string_view(groups[1].data(), groups[1].size()));
    if (!year) return std::nullopt;
    auto part = [&](int g) -> std::int64_t {
        // RE2 gives a group that took no part in the match a null data pointer.
        if (groups[g].data() == nullptr) return 1;
        auto v = plain_unsigned(std::string_view(groups[g].data(), groups[g].size()));
        return v && *v != 0 ? *v : 1;
    };
    std::int64_t month = part(2);
    std::int64_t day = part(3);
    if (today_year < *year) return std::nullopt;
    std::int64_t years = today_year - *year;
    if (before_in_year(today_month, today_day, month, day) && years > 0) --years;
    return years;
}
