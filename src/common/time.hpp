#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The one clock of the program. Everything that asks "what time is it" goes through here so
// that tests can fix the wall clock and the steady clock exactly.
namespace clk {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual SystemTime now() const = 0;
    virtual SteadyTime steady_now() const = 0;
};

// The clock in use (the real one unless a test replaced it: common/time_testing.hpp).
const Clock& current();

}  // namespace clk

// UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ"; the only form in which the program writes time stamps.
std::string now_timestamp();
std::string format_timestamp(clk::SystemTime t);
// Whole seconds since the Unix epoch.
std::int64_t unix_seconds(clk::SystemTime t);
std::int64_t now_unix_seconds();

// Local time (follows TZ) through localtime_r, formatted with strftime.
std::string format_local(clk::SystemTime t, const char* strftime_format);
std::string now_local(const char* strftime_format);
// The instant of the most recent local midnight at or before t.
clk::SystemTime local_midnight(clk::SystemTime t);

// Civil (proleptic Gregorian) calendar arithmetic on day numbers, 0 = 1970-01-01; exact for every
// year a 64-bit day count can hold.
struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
    bool operator==(const CivilDate&) const = default;
};
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);
bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);
// Whether year-month-day names a real day.
bool is_real_date(std::int64_t year, unsigned month, unsigned day);
// "YYYY-MM-DD" (at least four year digits, a sign for years before 0).
std::string format_civil(const CivilDate& d);

// The local calendar day of the program clock (follows TZ).
CivilDate today_local_date();
// Today (local) as "%Y-%m-%d".
std::string today_local();
// Today in UTC (the program clock) as "%Y-%m-%d", the date SQLite's date('now') would give.
std::string today_utc();
// Today (local) plus n days, as "%Y-%m-%d".
std::string date_plus_days(std::int64_t n);
// A date written exactly "YYYY-MM-DD" (4 + 2 + 2 ASCII digits) that names a real day; nothing
// for any other text. Dates in this one form order as text like the days they name.
std::optional<CivilDate> parse_iso_date(std::string_view s);
// Monday and Sunday of the current local week, as "%Y-%m-%d".
std::pair<std::string, std::string> this_week_range();
// The first and the last day of the current local month, as "%Y-%m-%d".
std::pair<std::string, std::string> this_month_range();
