#pragma once
// Limits the operating system sets on this process.
#include <cstdint>
#include <string>

namespace platform {

struct OpenFileLimit {
    std::uint64_t before = 0;  // the soft limit found
    std::uint64_t now = 0;     // the soft limit in force afterwards
    std::string error;         // why it could not be read or raised; empty when it was
};

// Raises the soft limit of open files (RLIMIT_NOFILE) to the hard limit: every connection holds
// a descriptor, and the soft limit many systems start programs with (1024) is far below what a
// server may need and what the system allows it.
OpenFileLimit raise_open_file_limit();

}  // namespace platform
