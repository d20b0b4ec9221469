#include "common/time.hpp"

#include <atomic>
#include <ctime>
#include <fmt/format.h>

namespace clk {
namespace {

class RealClock : public Clock {
public:
    SystemTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};

const RealClock real_clock;
std::atomic<const Clock*> active{&real_clock};

}  // namespace

const Clock& current() { return *active.load(std::memory_order_acquire); }

FakeClock::FakeClock(SystemTime start) : wall_(start), steady_(SteadyTime{} + std::chrono::hours(1000)), previous_(active.load()) {
    active.store(this);
}
FakeClock::~FakeClock() { active.store(previous_); }
SystemTime FakeClock::now() const { return wall_; }
SteadyTime FakeClock::steady_now() const { return steady_; }
void FakeClock::set(SystemTime t) { wall_ = t; }

}  // namespace clk

std::string format_timestamp(clk::SystemTime t) {
    using namespace std::chrono;
    auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
    auto secs = ms_total / 1000;
    auto ms = ms_total % 1000;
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
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}
