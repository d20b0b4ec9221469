#pragma once
// Dates read from register values (certificates and statistics share these).
#include <cstdint>
#include <optional>
#include <string_view>

// Birth year, month and day of an ID-card number: bytes 7-10, 11-12 and 13-14 (counting from 1)
// of a text of at least 14 bytes, each group ASCII digits with one optional leading "+". Nothing
// when the text is shorter or a group is not such a number. No range test.
struct IdcardBirth {
    std::int64_t year;
    std::int64_t month;
    std::int64_t day;
};
std::optional<IdcardBirth> read_idcard_birth(std::string_view idcard);

// Whole years of age on `today` of the holder of an ID-card number: nothing when the number
// does not read, a part is 0, the birth year lies after today's, the birthday is still to come
// in the birth year itself, or the age would exceed 130.
std::optional<std::int64_t> idcard_age_years(std::string_view idcard, std::int64_t today_year,
                                             std::int64_t today_month, std::int64_t today_day);

// Whole years of party membership on `today` since a date written at the start of `text`
// ("2001-07-01", "2001/7/1", "2001年7月1日", "2001.07", "2001", ...; Unicode digits and blanks as
// the reading pattern says). A missing, non-ASCII or zero month or day counts as 1; no upper
// bound on either. Nothing when the text does not start with four ASCII digits of a year or the
// year lies after today's; a date later in the current year gives 0.
std::optional<std::int64_t> party_age_years(std::string_view text, std::int64_t today_year,
                                            std::int64_t today_month, std::int64_t today_day);
