#pragma once
#include <chrono>

// Waiting on a file descriptor until a steady-clock deadline.
namespace fdwait {

// The time left before `deadline` as a poll(2) timeout in milliseconds, rounded up, so that a
// wait never ends before its deadline; 0 once the deadline has passed.
int poll_timeout_until(std::chrono::steady_clock::time_point deadline);

// Waits until fd is ready for `events` (POLLIN, POLLOUT, ...) or the deadline passes. Readiness is
// checked at least once, and false is only answered once the deadline has really passed or
// poll failed.
bool wait_until(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace fdwait
