#include "support/process_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    struct rlimit old {};
    if (::getrlimit(RLIMIT_FSIZE, &old) != 0) throw std::runtime_error("getrlimit failed");
    saved_cur_ = old.rlim_cur;
    saved_max_ = old.rlim_max;
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lower = old;
    lower.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lower) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
    struct rlimit old {};
    old.rlim_cur = saved_cur_;
    old.rlim_max = saved_max_;
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, saved_handler_);
}

DescriptorLimit::DescriptorLimit(std::uint64_t count) {
    struct rlimit old {};
    if (::getrlimit(RLIMIT_NOFILE, &old) != 0) throw std::runtime_error("getrlimit failed");
    saved_cur_ = old.rlim_cur;
    saved_max_ = old.rlim_max;
    struct rlimit lower = old;
    lower.rlim_cur = count;
    if (::setrlimit(RLIMIT_NOFILE, &lower) != 0) throw std::runtime_error("setrlimit failed");
}

DescriptorLimit::~DescriptorLimit() {
    struct rlimit old {};
    old.rlim_cur = saved_cur_;
    old.rlim_max = saved_max_;
    ::setrlimit(RLIMIT_NOFILE, &old);
}

std::uint64_t descriptor_limit_leaving(std::uint64_t room) {
    std::vector<std::uint64_t> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) open.push_back(std::stoull(name));
    }
    std::sort(open.begin(), open.end());
    std::uint64_t limit = 0;
    for (std::size_t i = 0; room > 0 || (i < open.size() && open[i] == limit); ++limit) {
        if (i < open.size() && open[i] == limit) ++i;
        else --room;
    }
    return limit;
}

namespace {

std::optional<std::uint64_t> status_kib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) != 0) continue;
        return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> resident_bytes() { return status_kib("VmRSS"); }
std::optional<std::uint64_t> peak_resident_bytes() { return status_kib("VmHWM"); }

bool reset_peak_resident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.close();
    return static_cast<bool>(out);
}

}  // namespace testing_support
