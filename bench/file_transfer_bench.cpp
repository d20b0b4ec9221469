// Throughput of the file area's upload and download routes beside a plain file copy of the same
// bytes on the same disk, and how much the process's peak memory grows while they run. The server
// runs in-process (stand-alone mode, loopback); the client streams from and to files.
//
//   file_transfer_bench [upload-MiB] [download-MiB]   (defaults 512 and 1024)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "http/server.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Chunk of 1 << 20 = 1048576 bytes used by make_file, plain_copy, upload and download alike, so
// the ratios compare the routes and not different buffer sizes.
constexpr std::size_t buffer_size = 1 << 20;

using bench::ScratchDir;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// kB from /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The key must carry its colon, as main passes it: "VmRSS:" is matched only at the start of a
    // line, the + 1 steps over the tab behind the colon, and strtol skips the padding and stops
    // before " kB". A key that no line starts with gives -1.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
    return -1;
}

// Serves files and sockets alike. One write may take fewer bytes than asked, so p and n move on by
// what was taken until nothing is left; n = 0 writes nothing.
void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void make_file(const fs::path& p, std::uint64_t bytes) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buf(buffer_size);
    // The fixed seed gives the same bytes on every run. Only one buffer is filled, and the file
    // repeats it.
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(buf.data() + i, &v, 8);
    }
    // The last write is trimmed to what is left: for 2.5 MiB, done runs through 0, 1 and 2 MiB and
    // the third write takes 0.5 MiB. With bytes = 0 the file stays empty.
    for (std::uint64_t done = 0; done < bytes; done += buf.size()) write_all(fd, buf.data(), std::min<std::uint64_t>(buf.size(), bytes - done));
    ::close(fd);
}

// The plain copy the routes are measured against: read and write through a 1 MiB buffer.
double plain_copy(const fs::path& from, const fs::path& to) {
    // The time covers opening, copying and closing. Nothing waits for the data to reach the disk,
    // so the page cache is part of the figure.
    auto t = Clock::now();
    int in = ::open(from.c_str(), O_RDONLY);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buf(buffer_size);
    for (;;) {
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r <= 0) break;
        write_all(out, buf.data(), static_cast<std::size_t>(r));
    }
    ::close(in);
    ::close(out);
    return seconds_since(t);
}

// Returns a connected descriptor that the caller has to close.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    return fd;
}

// Reads up to the end of the reply head; the bytes after it stay in `rest`.
std::string read_head(int fd, std::string& rest) {
    std::string buf;
    char chunk[65536];
    for (;;) {
        // The search starts again from the front after each recv, so a blank line split between
        // two chunks is still found.
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            // One recv can bring the head and the start of the body together. Those body bytes are
            // already gone from the socket, so a caller that wants the body must use them first.
            rest = buf.substr(end + 4);
            return buf.substr(0, end + 4);
        }
        ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r <= 0) throw std::runtime_error("connection closed before the reply head");
        buf.append(chunk, static_cast<std::size_t>(r));
    }
}

std::uint64_t content_length(const std::string& head) {
    auto p = head.find("Content-Length: ");
    if (p == std::string::npos) throw std::runtime_error("reply without Content-Length:\n" + head);
    // 16 is the length of "Content-Length: ", and strtoull stops at the line's end. The name is
    // matched in exactly this spelling.
    return std::strtoull(head.c_str() + p + 16, nullptr, 10);
}

// The clock runs from before the connect until the server's reply has been read, so the server's
// handling of the body counts too. bytes must equal the file's size, since it is announced as the
// body's length.
double upload(std::uint16_t port, const fs::path& file, std::uint64_t bytes) {
    auto t = Clock::now();
    int fd = connect_to(port);
    std::string head = "POST /api/files/upload?name=upload.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(bytes) + "\r\n\r\n";
    write_all(fd, head.data(), head.size());
    int in = ::open(file.c_str(), O_RDONLY);
    std::vector<char> buf(buffer_size);
    for (;;) {
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r <= 0) break;
        write_all(fd, buf.data(), static_cast<std::size_t>(r));
    }
    ::close(in);
    std::string rest;
    std::string reply = read_head(fd, rest);
    if (reply.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("upload failed:\n" + reply + rest);
    ::close(fd);
    return seconds_since(t);
}

double download(std::uint16_t port, const std::string& name, const fs::path& to, std::uint64_t bytes) {
    auto t = Clock::now();
    int fd = connect_to(port);
    // The name goes into the query unescaped, so it must hold only characters that need no
    // escaping, such as "down.bin".
    std::string req = "GET /api/files/download?path=" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    write_all(fd, req.data(), req.size());
    std::string rest;
    std::string head = read_head(fd, rest);
    if (head.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("download failed:\n" + head);
    std::uint64_t left = content_length(head);
    if (left != bytes) throw std::runtime_error("download length differs");
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    write_all(out, rest.data(), rest.size());
    // What came along with the head is already in the file, so only the remainder is still
    // awaited.
    left -= rest.size();
    std::vector<char> buf(buffer_size);
    while (left > 0) {
        // The end of the body is found by counting, as the connection may stay open after the
        // reply; asking for more than left could block.
        ssize_t r = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), left), 0);
        if (r <= 0) throw std::runtime_error("download cut short");
        write_all(out, buf.data(), static_cast<std::size_t>(r));
        left -= static_cast<std::uint64_t>(r);
    }
    ::close(out);
    ::close(fd);
    return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t up_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const std::uint64_t down_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    // MiB to bytes: 512 << 20 = 536870912.
    const std::uint64_t up_bytes = up_mib << 20;
    const std::uint64_t down_bytes = down_mib << 20;
    spdlog::set_level(spdlog::level::warn);
    try {
        ScratchDir dir;
        ServerPaths paths{dir.path() / "data", dir.path() / "data", dir.path() / "storage.json",
                          dir.path() / "settings.json", dir.path() / "web"};
        // Port 0 lets the system pick a free one, which server->port() then tells.
        auto server = launch_server(http::bind_listener("127.0.0.1", 0), paths);
        const fs::path files = paths.data_dir / "files";
        fs::create_directories(files);
        const fs::path client = dir.path() / "client";
        fs::create_directories(client);

        make_file(client / "up.bin", up_bytes);
        make_file(client / "down-source.bin", down_bytes);
        // VmHWM is the highest resident size since the process began, so the growth printed below,
        // hwm_after - rss_before, also holds any earlier peak above rss_before. That is why
        // hwm_before is printed beside it. The client's own buffers count as well, being in the
        // same process.
        const long rss_before = status_kb("VmRSS:");
        const long hwm_before = status_kb("VmHWM:");

        double copy_up = plain_copy(client / "up.bin", client / "up-copy.bin");
        double up = upload(server->port(), client / "up.bin", up_bytes);
        if (fs::file_size(files / "upload.bin") != up_bytes) throw std::runtime_error("upload stored a different size");

        // This copy is both the baseline and the setup: it puts down.bin into the folder the
        // download route serves from, so it must come before the download.
        double copy_down = plain_copy(client / "down-source.bin", files / "down.bin");
        double down = download(server->port(), "down.bin", client / "down.bin", down_bytes);
        const long hwm_after = status_kb("VmHWM:");

        // The ratios printed below are copy time over route time: a copy of 1 s beside a route of
        // 2 s gives 0.50, and 1.00 means as fast as the copy.
        auto mibs = [](std::uint64_t bytes, double s) { return static_cast<double>(bytes) / (1 << 20) / s; };
        std::printf("file transfer, %u hardware threads\n", std::thread::hardware_concurrency());
        std::printf("upload   %5llu MiB: %8.1f MiB/s   plain copy %8.1f MiB/s   ratio %.2f\n",
                    static_cast<unsigned long long>(up_mib), mibs(up_bytes, up), mibs(up_bytes, copy_up), copy_up / up);
        std::printf("download %5llu MiB: %8.1f MiB/s   plain copy %8.1f MiB/s   ratio %.2f\n",
                    static_cast<unsigned long long>(down_mib), mibs(down_bytes, down), mibs(down_bytes, copy_down),
                    copy_down / down);
        // Decimal megabytes, unlike the MiB above: 10000 kB gives 10.24 MB.
        auto mb = [](long kb) { return static_cast<double>(kb) * 1024 / 1e6; };
        std::printf("peak RSS growth: %.1f MB (VmRSS before the transfers %.1f MB, VmHWM before %.1f MB, after %.1f MB)\n",
                    mb(hwm_after - rss_before), mb(rss_before), mb(hwm_before), mb(hwm_after));
        std::error_code ec;
        // _Exit runs no destructors and flushes no streams, so the scratch directory, the logs and
        // stdout are dealt with by hand before it. With the error code, a failed removal does not
        // throw.
        fs::remove_all(dir.path(), ec);
        logging::flush_all();
        std::fflush(stdout);
        std::_Exit(0);  // the server has no graceful stop; its threads end with the process
    } catch (const std::exception& e) {
        std::fprintf(stderr, "file_transfer_bench: %s\n", e.what());
        return 1;
    }
}
