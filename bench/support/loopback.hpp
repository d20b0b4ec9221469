#pragma once
// What the server benchmarks share: a scratch folder, a blocking keep-alive HTTP/1.1 client for
// 127.0.0.1 and timing figures.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// A socket connected to 127.0.0.1:port, from the loopback address `from` when given (127.0.0.2,
// 127.0.0.3 ...: a client of its own to the server's shares), with a receive buffer of
// `receive_buffer` bytes when it is not 0. Throws std::runtime_error when it cannot connect.
int connect_from(std::uint16_t port, const char* from = nullptr, int receive_buffer = 0);

// One kept-alive connection to 127.0.0.1:port, from the loopback address `from` when given (as
// connect_from); every request carries `authorization` as its
// Authorization header when it is not empty. Replies must carry Content-Length (the server's
// JSON replies do). Throws std::runtime_error on a broken connection or a reply that takes
// longer than two minutes.
class LoopbackClient {
public:
    explicit LoopbackClient(std::uint16_t port, std::string authorization = {}, const char* from = nullptr);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;
    // extra_headers: whole header lines, each ending in "\r\n" ("Accept-Encoding: gzip\r\n").
    // The body goes out from where it lies, not copied behind the head.
    Reply request(std::string_view method, std::string_view target, std::string_view body = {},
                  std::string_view content_type = "application/json", std::string_view extra_headers = {});
    Reply get(std::string_view target) { return request("GET", target); }

private:
    int fd_ = -1;
    std::string authorization_;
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

// The statuses of many replies, "200 x3, 503 x12"; a status of 0 is a reply not begun.
std::string tally(const std::vector<int>& statuses);

// "N processors, load average a b c": the first line of every benchmark's figures, since the
// machine they run on may be shared.
std::string machine_line();

// The text percent-encoded for a query value: letters and digits kept, every other byte %XX.
std::string url_encode(std::string_view s);

// `total` calls of call(client, index), index 0 .. total-1 each once, spread over `concurrency`
// kept-alive connections with one request in flight on each: the latency of every call and the
// wall time of the whole run. A call that throws ends the run with that exception.
struct LoadRun {
    std::vector<double> latencies_ms;
    double seconds = 0;
    double per_second() const { return seconds > 0 ? static_cast<double>(latencies_ms.size()) / seconds : 0; }
};
LoadRun run_concurrently(std::uint16_t port, std::size_t concurrency, std::size_t total,
                         const std::function<void(LoopbackClient&, std::size_t)>& call);

}  // namespace bench
