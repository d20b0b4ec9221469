#pragma once
// Process-wide conditions that tests create: a file-size limit standing in for a full disk, a
// limit of descriptors, and the peak resident memory of the process (the in-process server shares it). Every test runs in
// a process of its own, so neither reaches another test.
#include <cstdint>
#include <optional>

namespace testing_support {

// While it lives, every write that would take a file of this process past `bytes` fails with
// EFBIG, as writes to a full disk fail (RLIMIT_FSIZE, with SIGXFSZ ignored); files already
// larger stay readable.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    std::uint64_t saved_cur_ = 0, saved_max_ = 0;
    void (*saved_handler_)(int) = nullptr;
};

// While it lives, this process can open no descriptor numbered `count` or above
// (RLIMIT_NOFILE): opening one more than that fails with EMFILE.
class DescriptorLimit {
public:
    explicit DescriptorLimit(std::uint64_t count);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    std::uint64_t saved_cur_ = 0, saved_max_ = 0;
};

// The descriptor limit under which this process could open exactly `room` descriptors more (the
// numbers free below it, counting the gaps between those open).
std::uint64_t descriptor_limit_leaving(std::uint64_t room);

// VmRSS and VmHWM of /proc/self/status, in bytes (nothing when they cannot be read).
std::optional<std::uint64_t> resident_bytes();
std::optional<std::uint64_t> peak_resident_bytes();
// Sets the peak back to the current resident size (/proc/self/clear_refs); false when the
// kernel does not allow it, in which case the peak is that of the whole process so far.
bool reset_peak_resident();

}  // namespace testing_support
