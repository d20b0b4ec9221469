#pragma once
// What the server benchmarks share: a scratch folder, a blocking keep-alive HTTP/1.1 client for
// 127.0.0.1 and timing figures.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Reply {
    unsigned status = 0;
    std::string body;
};

// One kept-alive connection to 127.0.0.1:port. Replies must carry Content-Length (the server's
// JSON replies do). Throws std::runtime_error on a broken connection.
class LoopbackClient {
public:
    explicit LoopbackClient(std::uint16_t port);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;
    Reply request(std::string_view method, std::string_view target, std::string_view body = {},
                  std::string_view content_type = "application/json");
    Reply get(std::string_view target) { return request("GET", target); }

private:
    int fd_ = -1;
    std::string buf_;
};

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t);

// The median and the 99th percentile of a list of durations (any unit).
struct Figures {
    double median = 0;
    double p99 = 0;
};
Figures figures(std::vector<double> samples);

}  // namespace bench
