#pragma once
// Test entry points of the file layer: what the tests observe and where they put a fault in.
// Production code never includes this header.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace file_io::testing {

// While one lives, every flush to disk the file layer makes (of a file or a folder) is recorded
// by the device and inode it flushed. One at a time.
class RecordFlushes {
public:
    RecordFlushes();
    ~RecordFlushes();
    RecordFlushes(const RecordFlushes&) = delete;
    RecordFlushes& operator=(const RecordFlushes&) = delete;

    // Whether the file or folder now at path was flushed since the recorder began.
    bool flushed(const std::filesystem::path& path) const;
    // How many flushes were recorded.
    std::size_t count() const;
};

// While one lives, every hard link the file layer tries fails with error_number (EMLINK,
// EXDEV, ...) without being tried, as on a file system that refuses it. One at a time.
class FailLinks {
public:
    explicit FailLinks(int error_number);
    ~FailLinks();
    FailLinks(const FailLinks&) = delete;
    FailLinks& operator=(const FailLinks&) = delete;
    // How many links were refused.
    std::size_t refused() const;
};

}  // namespace file_io::testing
