#include "common/fd_wait.hpp"

#include <cerrno>
#include <climits>

#include <poll.h>

namespace fdwait {

int poll_timeout_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

bool wait_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, poll_timeout_until(deadline));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
        // A time-out or a signal: poll may still wake a little early on a coarse clock.
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

}  // namespace fdwait
