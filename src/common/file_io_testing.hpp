#pragma once
// Test entry points of the file layer: what the tests observe and where they put a fault in.
// Production code never includes this header.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>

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

// While one lives, every open of a file the file layer makes (to create, to read) fails with
// error_number without being tried (EMFILE: as when no descriptor is free). One at a time.
class FailOpens {
public:
    explicit FailOpens(int error_number);
    ~FailOpens();
    FailOpens(const FailOpens&) = delete;
    FailOpens& operator=(const FailOpens&) = delete;
};

// While one lives, the hook is called on the thread of each step of the file layer that gives
// or takes a name in a folder (an exclusive creation, a link, a rename, a removal), just before
// the step and just after it, with the name the step gives (or, for a removal, takes): the
// points at which a process killed in its work leaves its files as they are. One at a time.
using StepHook = std::function<void(const std::filesystem::path& name)>;
class UseStepHook {
public:
    explicit UseStepHook(StepHook hook);
    ~UseStepHook();
    UseStepHook(const UseStepHook&) = delete;
    UseStepHook& operator=(const UseStepHook&) = delete;
};

}  // namespace file_io::testing
