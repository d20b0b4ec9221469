#pragma once
// Test entry points of the program clock: a clock the test sets and moves by hand.
// Production code never includes this header.
#include <chrono>

#include "common/time.hpp"

namespace clk::testing {

// While one lives, it is the program clock (clk::current()), starting at `start` on the wall
// clock; it moves only when the test sets or advances it. The clock it replaced comes back as it
// goes.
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

}  // namespace clk::testing
