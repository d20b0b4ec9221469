/*
 * Lifts the soft descriptor limit to the hard one, which needs no privilege, and reports the
 * values before and after.
 */
#include "platform/limits.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace platform {

OpenFileLimit raise_open_file_limit() {
    OpenFileLimit r;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        r.error = std::system_category().message(errno);
        return r;
    }
    // Both start equal, so a failed raise still reports the limit in force.
    r.before = r.now = lim.rlim_cur;
    if (lim.rlim_cur == lim.rlim_max) return r;
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        r.error = std::system_category().message(errno);
        return r;
    }
    r.now = raised.rlim_cur;
    return r;
}

}  // namespace platform
