#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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

// The clock in use (the real one unless a test replaced it).
const Clock& current();

// Replaces the clock for the lifetime of the returned guard (tests only).
class FakeClock : public Clock {
public:
    explicit FakeClock(SystemTime start = std::chrono::system_clock::from_time_t(1767225600));  // 2026-01-01Z
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;
    SystemTime now() const override;
    SteadyTime steady_now() const override;
    void set(SystemTime t);
    template <class D> void advance(D d) {
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }

private:
    SystemTime wall_;
    SteadyTime steady_;
    const Clock* previous_;
};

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
