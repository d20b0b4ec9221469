// Request bodies that a stranger holds unfinished, against a server in a child process in network
// mode. From 127.0.0.2, without an account: 80 submissions of the public fill-in form declared
// 4 MiB each (all but their last byte sent), and 82 bodies of upload links declared 100 MiB x 42,
// 8 MiB x 20 and 1 MiB x 20 (up to 1 MiB of each sent), each opened again a second after the
// server has answered or closed it. Over 120 s, every 2 s, each from its own address: the
// administrator's login (127.0.0.3), a colleague's record of 300 bytes (127.0.0.4) and the
// administrator's record body of 2 MiB (127.0.0.5), whose text is longer than a field takes
// (target: every one answered as on an idle server, which the figures first show: 200, or the
// route's own 400).
//
//   body_shares_bench
//   body_shares_bench --serve DIR   (the child)
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/build_settings.hpp"
#include "common/json.hpp"
#include "server/core/db.hpp"
#include "support/child_server.hpp"
#include "support/loopback.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1u << 20;

// One of the stranger's unfinished bodies: a connection from 127.0.0.2 that sent a head declaring
// `declared` bytes and then `sent` of them.
struct Held {
    std::string target;
    std::uint64_t declared = 0, sent = 0;
    int fd = -1;
    bench::Clock::time_point closed_at{};
};

void open_held(std::uint16_t port, Held& h, const std::string& filler) {
    h.fd = bench::connect_from(port, "127.0.0.2");
    timeval limit{5, 0};
    ::setsockopt(h.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string head = "POST " + h.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(h.declared) + "\r\n\r\n";
    ::send(h.fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (std::uint64_t done = 0; done < h.sent;) {
        const ssize_t n = ::send(h.fd, filler.data(), static_cast<std::size_t>(std::min<std::uint64_t>(filler.size(), h.sent - done)),
                                 MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::uint64_t>(n);
    }
}

// Whether the server has answered the held body or closed its connection; the status when it answered.
bool ended(Held& h, int& status) {
    pollfd p{h.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char head[16];
    const ssize_t n = ::recv(h.fd, head, sizeof head, MSG_DONTWAIT);
    status = n >= 12 ? std::atoi(std::string(head + 9, 3).c_str()) : 0;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return bench::serve_child(argv[2]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 65536));
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::printf("%s\n", bench::machine_line().c_str());

    bench::ScratchDir root;
    const ServerPaths paths = bench::paths_under(root.path());
    std::filesystem::create_directories(paths.data_dir);
    std::int64_t module_id = 0;
    std::string text_key, file_key;
    {
        WriteDb conn = open_database(paths.data_dir);
        conn.exec("INSERT INTO modules (name, status, created_at, updated_at) VALUES ('登记', 'active', 't', 't')");
        module_id = conn.last_insert_rowid();
        for (const char* type : {"text", "file"}) {
            conn.exec("INSERT INTO module_fields (module_id, name, field_type, sort_order) VALUES (?1, ?2, ?2, 1)", module_id,
                      std::string(type));
            const std::int64_t id = conn.last_insert_rowid();
            conn.exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
            (std::string(type) == "text" ? text_key : file_key) = "f" + std::to_string(id);
        }
    }
    const std::string admin = bench::network_mode_admin(root.path());
    const std::string colleague = bench::add_account(root.path(), "colleague", {"module:" + std::to_string(module_id) + ":view",
                                                                                  "module:" + std::to_string(module_id) + ":add"});
    bench::ChildServer child(root.path());
    const std::uint16_t port = child.port();
    const std::string records = "/api/modules/" + std::to_string(module_id) + "/records";

    // The public routes' tokens, as the administrator hands them out.
    bench::LoopbackClient setup(port, admin);
    const bench::PublicLinks links = bench::public_links(setup, module_id, 82);
    const std::string& fill_token = links.fill;
    const std::vector<std::string>& link_tokens = links.uploads;

    const std::string login =
        nlohmann::json{{"username", "admin"}, {"password", build_settings::initial_admin_password}}.dump();
    const std::string small_record = nlohmann::json{{"data", {{text_key, std::string(280, 'a')}}}}.dump();
    const std::string large_record = nlohmann::json{{"data", {{text_key, std::string(2 * MiB, 'b')}}}}.dump();
    struct Sample {
        std::vector<int> login, small, large;
    };
    auto sample = [&](Sample& s) {
        s.login.push_back(static_cast<int>(bench::LoopbackClient(port, {}, "127.0.0.3").request("POST", "/api/auth/login", login).status));
        s.small.push_back(static_cast<int>(bench::LoopbackClient(port, colleague, "127.0.0.4").request("POST", records, small_record).status));
        s.large.push_back(static_cast<int>(bench::LoopbackClient(port, admin, "127.0.0.5").request("POST", records, large_record).status));
    };
    Sample idle;
    for (int i = 0; i < 5; ++i) sample(idle);
    std::printf("on an idle server: the administrator's login %s, the colleague's record of %zu bytes %s, the "
                "administrator's record body of %.1f MB %s\n",
                bench::tally(idle.login).c_str(), small_record.size(), bench::tally(idle.small).c_str(),
                static_cast<double>(large_record.size()) / 1e6, bench::tally(idle.large).c_str());

    std::vector<Held> held;
    for (int i = 0; i < 80; ++i) held.push_back({"/api/fill/" + fill_token, 4 * MiB, 4 * MiB - 1});
    for (int i = 0; i < 82; ++i) {
        const std::uint64_t declared = i < 42 ? 100 * MiB : i < 62 ? 8 * MiB : 1 * MiB;
        held.push_back({"/api/upload-link/" + link_tokens[static_cast<std::size_t>(i)] + "/file?name=a.jpg", declared,
                        std::min<std::uint64_t>(declared - 1, 1 * MiB)});
    }
    const std::string filler(1 * MiB, 'x');
    std::uint64_t really_sent = 0;
    for (auto& h : held) {
        open_held(port, h, filler);
        really_sent += h.sent;
    }
    std::atomic<bool> holding{true};
    std::vector<int> stranger_answers;
    std::size_t reopened = 0;
    std::thread stranger([&] {
        while (holding) {
            for (auto& h : held) {
                int status = 0;
                if (h.fd >= 0 && ended(h, status)) {
                    stranger_answers.push_back(status);
                    ::close(h.fd);
                    h.fd = -1;
                    h.closed_at = bench::Clock::now();
                } else if (h.fd < 0 && bench::Clock::now() - h.closed_at >= 1s) {
                    open_held(port, h, filler);
                    ++reopened;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    std::this_thread::sleep_for(2s);  // the bodies have taken their room
    Sample beside;
    const auto t0 = bench::Clock::now();
    for (int i = 0; bench::Clock::now() - t0 < 120s; ++i) {
        sample(beside);
        std::this_thread::sleep_until(t0 + 2s * (i + 1));
    }
    holding = false;
    stranger.join();
    for (auto& h : held)
        if (h.fd >= 0) ::close(h.fd);
    std::printf("network mode, while a stranger from one address holds %zu unfinished bodies (%.0f MB sent of %.0f MB "
                "declared; opened again %zu times, the server's answers to it: %s):\n",
                held.size(), static_cast<double>(really_sent) / 1e6,
                [&] {
                    double d = 0;
                    for (auto& h : held) d += static_cast<double>(h.declared);
                    return d / 1e6;
                }(),
                reopened, bench::tally(stranger_answers).c_str());
    std::printf("  over 120 s, every 2 s: the administrator's login %s, the colleague's record of %zu bytes %s, the "
                "administrator's record body of %.1f MB %s (target: as on an idle server in every sample)\n",
                bench::tally(beside.login).c_str(), small_record.size(), bench::tally(beside.small).c_str(),
                static_cast<double>(large_record.size()) / 1e6, bench::tally(beside.large).c_str());
    std::printf("%s\n", bench::machine_line().c_str());
    return 0;
}
