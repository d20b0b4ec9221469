/*
 * Every reading of the current time here goes through one atomic pointer to a clock, which names
 * the real clock until a test's fake puts its own address there. Time stamps, epoch seconds and
 * the UTC date are worked out from that reading without the time zone, while the local functions
 * go through localtime_r. Date arithmetic turns a civil date into a day number, adds or subtracts
 * days there, and turns the result back, so month and year ends need no special cases.
 */
#include "common/time.hpp"

#include <atomic>
#include <ctime>
#include "common/format.hpp"
#include "common/time_testing.hpp"

namespace clk {
namespace {

class RealClock : public Clock {
public:
    SystemTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};

const RealClock real_clock;
// Holds a borrowed pointer: whatever it names must outlive its use through current().
std::atomic<const Clock*> active{&real_clock};

}  // namespace

const Clock& current() { return *active.load(std::memory_order_acquire); }

// ---- Test entry points (common/time_testing.hpp) ----

namespace testing {

// The members are set before the store publishes this object, so a reader that loads the new
// pointer finds both times in place. The steady time starts 1000 hours past its epoch, which
// leaves room to subtract shorter spans without going below zero.
FakeClock::FakeClock(SystemTime start) : wall_(start), steady_(SteadyTime{} + std::chrono::hours(1000)), previous_(active.load()) {
    active.store(this);
}
// Nested fakes must end in reverse order of their creation, or the pointer would go back to one
// already destroyed.
FakeClock::~FakeClock() { active.store(previous_); }
SystemTime FakeClock::now() const { return wall_; }
SteadyTime FakeClock::steady_now() const { return steady_; }
// Moves the wall clock alone, as a system clock adjustment would; advance() moves both.
void FakeClock::set(SystemTime t) { wall_ = t; }

}  // namespace testing

}  // namespace clk

std::string format_timestamp(clk::SystemTime t) {
    using namespace std::chrono;
    auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
    auto secs = ms_total / 1000;
    auto ms = ms_total % 1000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 ms gives
    // second 0 and ms -1, which becomes second -1 and ms 999, that is 23:59:59.999.
    if (ms < 0) {
        ms += 1000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string now_timestamp() { return format_timestamp(clk::current().now()); }

std::int64_t unix_seconds(clk::SystemTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
std::int64_t now_unix_seconds() { return unix_seconds(clk::current().now()); }

std::string format_local(clk::SystemTime t, const char* strftime_format) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[256];
    // strftime returns 0 when the text and its terminator do not fit the buffer, and the result is
    // then an empty string.
    std::size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
    return std::string(buf, n);
}

std::string now_local(const char* strftime_format) { return format_local(clk::current().now(), strftime_format); }

clk::SystemTime local_midnight(clk::SystemTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // Makes mktime work out whether summer time holds at midnight; the flag left from t would be
    // an hour off on a day when the clocks change in between.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The day-number algorithms are the well-known ones of H. Hinnant's date library, written
// here for 64-bit years.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives era -1 and year 399 of it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;                                        // [0, 399]
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;       // [0, 365]
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                // [0, 146096]
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era 4
    // gives 584388 and doe is 135080, so the result is 0.
    return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365; the last day of an era, 146096, becomes
    // 145999 and gives year 399, not 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months run from 0 for March to 11 for February: day 306 gives 10, January, and the next line
    // makes it the 1st.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return CivilDate{yoe + era * 400 + (m <= 2), m, d};
}

bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12) return 0;
    return m == 2 && is_leap_year(y) ? 29 : lengths[m - 1];
}

bool is_real_date(std::int64_t y, unsigned m, unsigned d) { return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m); }

std::string format_civil(const CivilDate& d) {
    // The sign is written apart because a width of 4 would count it: year -5 gives -0005, not
    // -005.
    if (d.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -d.year, d.month, d.day);
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

CivilDate today_local_date() {
    std::time_t tt = std::chrono::system_clock::to_time_t(clk::current().now());
    std::tm tm{};
    localtime_r(&tt, &tm);
    return CivilDate{tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

std::string today_local() { return format_civil(today_local_date()); }

std::string date_plus_days(std::int64_t n) {
    CivilDate t = today_local_date();
    return format_civil(civil_from_days(days_from_civil(t.year, t.month, t.day) + n));
}

std::optional<CivilDate> parse_iso_date(std::string_view s) {
    // The length is tested first, which keeps every index below within the text.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto number = [&](std::size_t from, std::size_t len, std::int64_t& out) {
        out = 0;
        for (std::size_t i = from; i < from + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    std::int64_t y, m, d;
    if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return std::nullopt;
    if (!is_real_date(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) return std::nullopt;
    return CivilDate{y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::pair<std::string, std::string> this_week_range() {
    // The clock is read once, so both ends belong to the same week even if midnight passes
    // meanwhile.
    CivilDate t = today_local_date();
    std::int64_t today = days_from_civil(t.year, t.month, t.day);
    // Day 0 (1970-01-01) was a Thursday, so (days + 3) mod 7 counts the days since Monday.
    std::int64_t since_monday = ((today + 3) % 7 + 7) % 7;
    // For Sunday 1969-12-28, day -4, the remainder -1 becomes 6, and Monday is day -10.
    std::int64_t monday = today - since_monday;
    return {format_civil(civil_from_days(monday)), format_civil(civil_from_days(monday + 6))};
}

std::pair<std::string, std::string> this_month_range() {
    CivilDate t = today_local_date();
    return {format_civil({t.year, t.month, 1}), format_civil({t.year, t.month, days_in_month(t.year, t.month)})};
}

std::string today_utc() {
    std::int64_t days = unix_seconds(clk::current().now());
    // Rounds down before 1970: second -1 falls on day -1, and so does -86400, where that day
    // starts.
    days = days >= 0 ? days / 86400 : -((-days + 86399) / 86400);
    return format_civil(civil_from_days(days));
}
