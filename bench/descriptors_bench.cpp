// A stranger's connections against the descriptors of a server in a child process under a limit of
// 1024 descriptors, in network mode. Without an account, from 4 and then from 32 loopback
// addresses, the stranger holds about 1060 connections for 60 s: 200 submissions of the public
// fill-in form declared 4 MiB (64 KiB of each sent), 60 bodies of upload links declared 100 MiB
// and 8 MiB (64 KiB sent, then a byte every 20 s), 500 connections that pipeline requests for the
// fill-in form (400 at once, 400 more every 5 s) and read none of the replies, and 300 half heads;
// each connection the server ends is opened again a second later. Every 2 s, each on a new
// connection from an address of its own: the administrator's login, a colleague's new record, the
// colleague's upload of 1 MiB and the colleague's certificate generation (target: 200 in every
// sample). Prints their statuses and slowest answers (and the text of each that is not 200), what
// the stranger got, and the most descriptors the server held (what it keeps for its own files
// stays free).
//
//   descriptors_bench [seconds]   (default 60 a plan)
//   descriptors_bench --serve DIR (the child)
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/build_settings.hpp"
#include "common/json.hpp"
#include "server/core/db.hpp"
#include "support/child_server.hpp"
#include "support/docx_sample.hpp"
#include "support/loopback.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1u << 20;
constexpr rlim_t server_limit = 1024;

// The descriptors the process holds.
long descriptors_of(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    long n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// One of the stranger's connections.
struct Held {
    enum class Kind { fill, upload, pipeline, half } kind;
    std::string from;
    std::string target;
    std::uint64_t declared = 0;
    int fd = -1;
    bench::Clock::time_point closed_at{}, last_sent{};
};

struct Stranger {
    std::vector<Held> held;
    std::string pipelined;  // 400 requests for the form
    std::string filler = std::string(64 * 1024, 'x');
    std::size_t opened = 0;
    std::vector<int> answers;  // the statuses the server answered it with (0: ended without one)
};

void send_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void open_held(std::uint16_t port, Stranger& s, Held& h) {
    try {
        h.fd = bench::connect_from(port, h.from.c_str(), h.kind == Held::Kind::pipeline ? 4096 : 0);
    } catch (const std::exception&) {
        h.fd = -1;
        h.closed_at = bench::Clock::now();
        return;
    }
    ++s.opened;
    h.last_sent = bench::Clock::now();
    switch (h.kind) {
        case Held::Kind::fill:
        case Held::Kind::upload:
            send_all(h.fd, "POST " + h.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(h.declared) + "\r\n\r\n");
            send_all(h.fd, s.filler);
            break;
        case Held::Kind::pipeline: send_all(h.fd, s.pipelined); break;
        case Held::Kind::half: send_all(h.fd, "POST " + h.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"); break;
    }
}

// Whether the server has ended the connection (answered it or closed it). A pipelining
// connection reads nothing, so its end shows only as a send that fails.
bool ended(Stranger& s, Held& h) {
    if (h.kind == Held::Kind::pipeline) {
        if (bench::Clock::now() - h.last_sent < 5s) return false;
        h.last_sent = bench::Clock::now();
        const ssize_t n = ::send(h.fd, s.pipelined.data(), s.pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    }
    if (h.kind == Held::Kind::upload && bench::Clock::now() - h.last_sent >= 20s) {
        h.last_sent = bench::Clock::now();
        if (::send(h.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return true;
    }
    pollfd p{h.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char head[16];
    const ssize_t n = ::recv(h.fd, head, sizeof head, MSG_DONTWAIT);
    s.answers.push_back(n >= 12 ? std::atoi(std::string(head + 9, 3).c_str()) : 0);
    return true;
}

struct Samples {
    std::vector<int> login, create, upload, generate;
    double slowest_ms[4] = {};
};

std::string figures(const Samples& s) {
    char line[512];
    std::snprintf(line, sizeof line, "login %s (slowest %.0f ms), create %s (%.0f ms), 1 MiB upload %s (%.0f ms), generation %s (%.0f ms)",
                  bench::tally(s.login).c_str(), s.slowest_ms[0], bench::tally(s.create).c_str(), s.slowest_ms[1],
                  bench::tally(s.upload).c_str(), s.slowest_ms[2], bench::tally(s.generate).c_str(), s.slowest_ms[3]);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return bench::serve_child(argv[2]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto plan_time = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 60);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlimit own = lim;
    std::printf("%s\n", bench::machine_line().c_str());

    bench::ScratchDir root;
    const ServerPaths paths = bench::paths_under(root.path());
    std::filesystem::create_directories(paths.data_dir);
    std::int64_t module_id = 0;
    std::string text_key;
    {
        WriteDb conn = open_database(paths.data_dir);
        conn.exec("INSERT INTO modules (name, status, created_at, updated_at) VALUES ('登记', 'active', 't', 't')");
        module_id = conn.last_insert_rowid();
        for (const char* type : {"text", "file"}) {  // a file field lets the form take bodies of megabytes
            conn.exec("INSERT INTO module_fields (module_id, name, field_type, sort_order) VALUES (?1, ?2, ?2, 1)", module_id,
                      std::string(type));
            const std::int64_t id = conn.last_insert_rowid();
            conn.exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
            if (std::string(type) == "text") text_key = "f" + std::to_string(id);
        }
    }
    const std::string module = std::to_string(module_id);
    const std::string admin = bench::network_mode_admin(root.path());
    const std::string colleague = bench::add_account(
        root.path(), "colleague",
        {"module:" + module + ":view", "module:" + module + ":add", "files:view", "files:upload", "certs:generate"});

    // The child serves under the limit; this process keeps room for the stranger's connections.
    lim.rlim_cur = std::min<rlim_t>(server_limit, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    bench::ChildServer child(root.path());
    lim = own;
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 65536));
    ::setrlimit(RLIMIT_NOFILE, &lim);
    const std::uint16_t port = child.port();
    std::printf("the server's limit: %lu descriptors; it holds %ld at rest\n", static_cast<unsigned long>(server_limit),
                descriptors_of(child.pid()));

    bench::LoopbackClient setup(port, admin);
    const bench::PublicLinks links = bench::public_links(setup, module_id, 60);
    const std::string& fill_token = links.fill;
    const std::vector<std::string>& link_tokens = links.uploads;
    const std::string docx = docx_sample::certificate_template(12);
    nlohmann::json mappings = nlohmann::json::array();
    for (int i = 1; i <= 12; ++i)
        mappings.push_back({{"placeholder", "{{字段" + std::to_string(i) + "}}"}, {"type", "fixed"}, {"fixedValue", "柳溪村"}});
    const bench::Reply made = setup.request(
        "POST", "/api/cert-templates",
        nlohmann::json{{"name", "居住证明"}, {"moduleId", module_id}, {"fileBase64", docx_sample::base64(docx)}, {"mappings", mappings}}.dump());
    if (made.status != 200) throw std::runtime_error("no template: " + made.body);
    const std::string generate = "/api/cert-templates/" + std::to_string(nlohmann::json::parse(made.body).value("id", 0)) + "/generate";

    const std::string login = nlohmann::json{{"username", "admin"}, {"password", build_settings::initial_admin_password}}.dump();
    const std::string record = nlohmann::json{{"data", {{text_key, std::string(280, 'a')}}}}.dump();
    const std::string mib(MiB, 'u');
    std::atomic<long> most_held{0};
    auto sample = [&](Samples& s, int i) {
        auto timed = [&](std::vector<int>& into, double& slowest, const char* from, const std::string& auth, std::string_view method,
                         const std::string& target, std::string_view body, std::string_view type) {
            const auto t0 = bench::Clock::now();
            int status = 0;
            try {
                const bench::Reply r = bench::LoopbackClient(port, auth, from).request(method, target, body, type);
                status = static_cast<int>(r.status);
                if (status != 200) std::printf("  %s %s: %d %s\n", std::string(method).c_str(), target.c_str(), status, r.body.c_str());
            } catch (const std::exception& e) {
                std::printf("  %s %s: %s\n", std::string(method).c_str(), target.c_str(), e.what());
            }
            into.push_back(status);
            slowest = std::max(slowest, bench::ms_since(t0));
        };
        timed(s.login, s.slowest_ms[0], "127.0.0.3", {}, "POST", "/api/auth/login", login, "application/json");
        timed(s.create, s.slowest_ms[1], "127.0.0.4", colleague, "POST", "/api/modules/" + module + "/records", record, "application/json");
        timed(s.upload, s.slowest_ms[2], "127.0.0.5", colleague, "POST", "/api/files/upload?path=%E6%89%8B%E6%9C%BA&name=s" + std::to_string(i) + ".bin&overwrite=true",
              mib, "application/octet-stream");
        timed(s.generate, s.slowest_ms[3], "127.0.0.6", colleague, "POST", generate, "{}", "application/json");
        most_held = std::max(most_held.load(), descriptors_of(child.pid()));
    };
    Samples idle;
    for (int i = 0; i < 5; ++i) sample(idle, i);
    std::printf("on an idle server: %s\n", figures(idle).c_str());

    for (int addresses : {4, 32}) {
        Stranger s;
        for (int i = 0; i < 400; ++i) s.pipelined += "GET /api/fill/" + fill_token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        auto add = [&](Held::Kind kind, int n, const std::string& target, std::uint64_t declared) {
            for (int i = 0; i < n; ++i) {
                Held h{kind, {}, target, declared};
                const std::size_t k = s.held.size() % static_cast<std::size_t>(addresses);
                h.from = "127.0.1." + std::to_string(1 + k);
                if (kind == Held::Kind::upload) h.target = "/api/upload-link/" + link_tokens[static_cast<std::size_t>(i)] + "/file?name=a.jpg";
                if (kind == Held::Kind::upload) h.declared = i < 40 ? 100 * MiB : 8 * MiB;
                s.held.push_back(std::move(h));
            }
        };
        add(Held::Kind::fill, 200, "/api/fill/" + fill_token, 4 * MiB);
        add(Held::Kind::upload, 60, {}, 0);
        add(Held::Kind::pipeline, 500, {}, 0);
        add(Held::Kind::half, 300, "/api/fill/" + fill_token, 0);
        for (auto& h : s.held) open_held(port, s, h);
        most_held = descriptors_of(child.pid());
        std::atomic<bool> holding{true};
        std::thread stranger([&] {
            while (holding) {
                for (auto& h : s.held) {
                    if (h.fd >= 0 && ended(s, h)) {
                        ::close(h.fd);
                        h.fd = -1;
                        h.closed_at = bench::Clock::now();
                    } else if (h.fd < 0 && bench::Clock::now() - h.closed_at >= 1s) {
                        open_held(port, s, h);
                    }
                }
                most_held = std::max(most_held.load(), descriptors_of(child.pid()));
                std::this_thread::sleep_for(100ms);
            }
        });
        std::this_thread::sleep_for(2s);  // the connections have taken their room
        Samples beside;
        const auto t0 = bench::Clock::now();
        for (int i = 0; bench::Clock::now() - t0 < plan_time; ++i) {
            sample(beside, 100 + i);
            std::this_thread::sleep_until(t0 + 2s * (i + 1));
        }
        holding = false;
        stranger.join();
        std::size_t still_open = 0;
        for (auto& h : s.held)
            if (h.fd >= 0) {
                ++still_open;
                ::close(h.fd);
            }
        std::printf("a stranger on %d addresses holding %zu connections (200 fill-ins, 60 upload bodies, 500 unread pipelines, "
                    "300 half heads; %zu opened in all, %zu open at the end; the server's answers to it: %s):\n",
                    addresses, s.held.size(), s.opened, still_open, bench::tally(s.answers).c_str());
        std::printf("  over %ld s, every 2 s: %s (target: 200 in every sample)\n", static_cast<long>(plan_time.count()),
                    figures(beside).c_str());
        std::printf("  the most descriptors the server held: %ld of %lu\n", most_held.load(), static_cast<unsigned long>(server_limit));
        std::this_thread::sleep_for(3s);  // the server lets go of what the stranger left
    }
    std::printf("%s\n", bench::machine_line().c_str());
    return 0;
}
