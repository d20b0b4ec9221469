#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

namespace bench {

ScratchDir::ScratchDir() {
    std::random_device rd;
    // Two random numbers in the name keep the folders of benchmarks running side by side apart.
    path_ = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

// Uses the overload with an error code, because a destructor must not throw when a file cannot be
// removed.
ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int connect_from(std::uint16_t port, const char* from, int receive_buffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed (descriptors?)");
    // Set before connecting, since TCP settles its window scaling in the handshake.
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port in the zeroed address is 0, so the system picks the local port and only the source
    // address is fixed. The same structure is then refilled with the destination.
    if (from && (::inet_pton(AF_INET, from, &a.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
        ::close(fd);
        throw std::runtime_error(std::string("bind to ") + from + " failed");
    }
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

LoopbackClient::LoopbackClient(std::uint16_t port, std::string authorization, const char* from)
    : fd_(connect_from(port, from)), authorization_(std::move(authorization)) {
    // Without this, Nagle's algorithm could hold back the last piece of a request and add a delay
    // to the measured time.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // After 120 seconds of silence recv fails, and request() throws instead of hanging.
    timeval limit{120, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

LoopbackClient::~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
}

Reply LoopbackClient::request(std::string_view method, std::string_view target, std::string_view body,
                              std::string_view content_type, std::string_view extra_headers) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization_.empty()) out += "Authorization: " + authorization_ + "\r\n";
    // POST, PUT and PATCH state a length even without a body, as Content-Length: 0.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
        out += "Content-Type: " + std::string(content_type) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // Inserted as it is, so each extra header must bring its own line end.
    out += extra_headers;
    out += "\r\n";
    // Small bodies travel with the head in one segment; large ones are not copied behind it.
    const bool together = body.size() <= 64 * 1024;
    if (together) out += body;
    // When the body already went along with the head, the second segment is empty and the inner
    // loop sends nothing for it.
    for (std::string_view segment : {std::string_view(out), together ? std::string_view() : body}) {
        for (std::size_t sent = 0; sent < segment.size();) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
            // closed by the server into an error return instead of a SIGPIPE that would end the
            // program.
            ssize_t n = ::send(fd_, segment.data() + sent, segment.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }
    for (;;) {
        auto end = buf_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = buf_.substr(0, end);
            // Header names may come in any case. Lowering keeps the length, so a position found in
            // head is also valid in buf_.
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
            auto cl = head.find("\r\ncontent-length: ");
            if (cl == std::string::npos) throw std::runtime_error("reply without Content-Length");
            // Steps over the line break that anchored the search; the 16 below is the length of
            // "content-length: ".
            cl += 2;
            std::size_t length = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
            // The reply is complete once the head, its 4-byte end mark and the body are all there:
            // with end = 100 and length = 20 that takes 124 bytes. Otherwise the loop receives
            // more and looks again.
            if (buf_.size() >= end + 4 + length) {
                Reply r;
                // The status code follows "HTTP/1.1 ", which is 9 characters.
                r.status = static_cast<unsigned>(std::strtoul(buf_.c_str() + 9, nullptr, 10));
                r.body = buf_.substr(end + 4, length);
                buf_.erase(0, end + 4 + length);
                return r;
            }
        }
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

Figures figures(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    // The sample at index q * n, rounded down and capped at the last one: for 200 samples the
    // median is index 100 and the p99 index 198.
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    return {at(0.5), at(0.99)};
}

std::string machine_line() {
    std::string load = "unknown";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        double a = 0, b = 0, c = 0;
        if (std::fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", a, b, c);
            load = buf;
        }
        std::fclose(f);
    }
    return std::to_string(std::thread::hardware_concurrency()) + " processors, load average " + load;
}

// Escapes everything but letters and digits, so a slash becomes %2F and the UTF-8 bytes of 手
// become %E6%89%8B.
std::string url_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

LoadRun run_concurrently(std::uint16_t port, std::size_t concurrency, std::size_t total,
                         const std::function<void(LoopbackClient&, std::size_t)>& call) {
    concurrency = std::max<std::size_t>(1, concurrency);
    std::atomic<std::size_t> next{0};
    // One list per thread, so latencies are recorded without a lock.
    std::vector<std::vector<double>> latencies(concurrency);
    std::mutex failure_mutex;
    std::exception_ptr failure;
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (std::size_t t = 0; t < concurrency; ++t)
        threads.emplace_back([&, t] {
            try {
                LoopbackClient client(port);
                // Each call number is drawn once by one thread, so faster connections do more of
                // the calls. Numbers from total upwards end the loop.
                for (std::size_t i; (i = next.fetch_add(1)) < total;) {
                    auto sent = Clock::now();
                    call(client, i);
                    latencies[t].push_back(ms_since(sent));
                }
            } catch (...) {
                next = total;  // the other connections stop after their current call
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
            }
        });
    // All threads must have ended before failure and the latencies are read without a lock.
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
    LoadRun run;
    // The time spent on opening the connections is included, because the clock starts before the
    // threads do.
    run.seconds = ms_since(start) / 1000.0;
    // The samples end up grouped by connection, not in the order they were taken.
    for (auto& l : latencies) run.latencies_ms.insert(run.latencies_ms.end(), l.begin(), l.end());
    return run;
}

std::string tally(const std::vector<int>& statuses) {
    std::map<int, int> n;
    // The map sorts by status, so 403, 200, 200 reads "200 x2, 403 x1".
    for (int st : statuses) ++n[st];
    std::string out;
    for (auto [status, count] : n) out += (out.empty() ? "" : ", ") + std::to_string(status) + " x" + std::to_string(count);
    return out.empty() ? "none" : out;
}

}  // namespace bench
