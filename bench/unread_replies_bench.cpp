// Replies that nobody reads, against a server in a child process: many connections ask for the
// 8 MiB login picture (300, then 5000) or for a certificate of a 19.7 MB template (50), on a small
// receive buffer, and never read. Prints the server's resident memory (its peak while they wait,
// above what it held before) and how long until the server has let go of every such connection
// (its sockets back to what they were), and of the certificates how many were sent and how
// many were answered busy.
//
//   unread_replies_bench [--serve DIR]   (the child's own mode)
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/child_server.hpp"
#include "support/docx_sample.hpp"
#include "support/loopback.hpp"

namespace {

using namespace std::chrono_literals;

// The sockets the process holds (its connections and its listener).
long sockets_of(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    long n = 0;
    char target[64];
    while (dirent* e = ::readdir(d)) {
        const std::string link = dir + "/" + e->d_name;
        ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:")) ++n;
    }
    ::closedir(d);
    return n;
}

// Sends one request on a connection of its own with a receive buffer of 4 KiB and reads nothing.
int unread_request(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed (descriptors?)");
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send failed");
    return fd;
}

// The status of the reply that has begun to come on fd, looked at without taking it; 0 before.
int peeked_status(int fd) {
    char head[16];
    ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n < 12) return 0;
    return std::atoi(std::string(head + 9, 3).c_str());
}

struct Run {
    long rss_before_kib = 0;
    long peak_above_kib = 0;
    double all_let_go_s = -1;  // -1: not within the wait
    std::vector<int> statuses;
};

// Opens `count` unread requests, then samples the child until its sockets are back where they
// were (at most `wait`).
Run unread_run(bench::ChildServer& child, std::size_t count, const std::string& request, std::chrono::seconds wait) {
    Run run;
    run.rss_before_kib = child.resident_kib();
    const long sockets_before = sockets_of(child.pid());
    std::vector<int> fds;
    fds.reserve(count);
    const auto t0 = bench::Clock::now();
    long peak = run.rss_before_kib;
    for (std::size_t i = 0; i < count; ++i) {
        fds.push_back(unread_request(child.port(), request));
        if (i % 50 == 0) peak = std::max(peak, child.resident_kib());
    }
    std::vector<int> statuses(count, 0);
    while (bench::Clock::now() - t0 < wait) {
        peak = std::max(peak, child.resident_kib());
        for (std::size_t i = 0; i < count; ++i)
            if (!statuses[i]) statuses[i] = peeked_status(fds[i]);
        if (sockets_of(child.pid()) <= sockets_before) {
            run.all_let_go_s = bench::ms_since(t0) / 1000;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    run.peak_above_kib = peak - run.rss_before_kib;
    run.statuses = std::move(statuses);
    for (int fd : fds) ::close(fd);
    return run;
}

void print(const char* what, const Run& r) {
    std::size_t sent = 0, busy = 0, none = 0;
    for (int s : r.statuses) (s == 200 ? sent : s == 503 ? busy : none) += 1;
    std::printf("%-44s peak %+7.1f MB over %6.1f MB; all let go after %s; replies 200: %zu, 503: %zu, not begun: %zu\n",
                what, static_cast<double>(r.peak_above_kib) / 1024, static_cast<double>(r.rss_before_kib) / 1024,
                r.all_let_go_s < 0 ? "(not within the wait)" : (std::to_string(r.all_let_go_s).substr(0, 5) + " s").c_str(),
                sent, busy, none);
}

std::string random_bytes(std::size_t n) {
    std::mt19937_64 rng(42);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return bench::serve_child(argv[2]);
    // 5000 connections and their replies' descriptors, here and in the child.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 65536));
    ::setrlimit(RLIMIT_NOFILE, &lim);

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%s\n", bench::machine_line().c_str());
    bench::ScratchDir root;
    bench::ChildServer child(root.path());
    const std::string picture = random_bytes(8 * 1024 * 1024);
    if (bench::LoopbackClient(child.port()).request("POST", "/api/system/branding/bg?ext=png", picture, "image/png").status != 200)
        throw std::runtime_error("the picture was refused");
    const std::string bg = "GET /api/system/branding/bg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    print("300 unread login pictures of 8 MiB", unread_run(child, 300, bg, 180s));
    print("5000 unread login pictures of 8 MiB", unread_run(child, 5000, bg, 180s));

    // A template of 19.7 MB: one placeholder and a picture that deflate cannot shrink.
    const std::string docx = docx_sample::make_zip({{"word/document.xml", docx_sample::document_xml("{{姓名}}")},
                                                    {"word/media/image1.png", random_bytes(19'700'000), true}});
    bench::LoopbackClient admin(child.port());  // after the waits, which outlast an idle connection
    auto module = admin.request("POST", "/api/modules", nlohmann::json{{"name", "居民"}}.dump());
    const auto module_id = nlohmann::json::parse(module.body)["module"].value("id", std::int64_t(0));
    nlohmann::json create = {{"name", "大模板"},
                             {"moduleId", module_id},
                             {"fileBase64", docx_sample::base64(docx)},
                             {"mappings", nlohmann::json::array({{{"placeholder", "{{姓名}}"}, {"type", "fixed"}, {"fixedValue", "张三"}}})}};
    auto created = admin.request("POST", "/api/cert-templates", create.dump());
    if (created.status != 200) throw std::runtime_error("the template was refused: " + created.body);
    const auto id = nlohmann::json::parse(created.body).value("id", std::int64_t(0));
    const std::string generate = "POST /api/cert-templates/" + std::to_string(id) +
                                 "/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 2\r\n\r\n{}";
    std::printf("template of %.1f MB\n", static_cast<double>(docx.size()) / 1e6);
    print("50 unread certificates", unread_run(child, 50, generate, 180s));
    return 0;
}
