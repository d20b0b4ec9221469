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
// Then a server under a limit of 300 descriptors: the signed-in administrator uploads 6 MB at
// 300 KB/s and downloads two files of 20 MB, pausing 10 s after the first 64 KiB of each (a save
// dialog), each on a connection of its own from one address; 2 s later a stranger connects once
// from each of 140 addresses (again a second after the server ends one), each connection sending
// 200 pipelined requests for the fill-in form and reading 2 KB of the replies every 0.3 s (target:
// the three transfers complete). Prints what each transfer got, without the stranger and beside it.
//
//   descriptors_bench [seconds]     (default 60 a plan)
//   descriptors_bench --transfers   (only the transfers)
//   descriptors_bench --serve DIR   (the child)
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
#include <cstring>
#include <memory>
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

// A register module with a text field and a file field, stored before the server starts over
// data_dir; its id, and the text field's key in text_key.
std::int64_t add_register(const std::filesystem::path& data_dir, std::string& text_key) {
    WriteDb conn = open_database(data_dir);
    conn.exec("INSERT INTO modules (name, status, created_at, updated_at) VALUES ('登记', 'active', 't', 't')");
    const std::int64_t module_id = conn.last_insert_rowid();
    for (const char* type : {"text", "file"}) {  // a file field lets the form take bodies of megabytes
        conn.exec("INSERT INTO module_fields (module_id, name, field_type, sort_order) VALUES (?1, ?2, ?2, 1)", module_id,
                  std::string(type));
        const std::int64_t id = conn.last_insert_rowid();
        conn.exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
        if (std::string(type) == "text") text_key = "f" + std::to_string(id);
    }
    return module_id;
}

// The child server over root, started under a limit of `limit` descriptors; this process then
// keeps room for the stranger's connections.
std::unique_ptr<bench::ChildServer> child_under(const std::filesystem::path& root, rlim_t limit) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlimit own = lim;
    lim.rlim_cur = std::min<rlim_t>(limit, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    auto child = std::make_unique<bench::ChildServer>(root);
    lim = own;
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 65536));
    ::setrlimit(RLIMIT_NOFILE, &lim);
    return child;
}

// One of the administrator's transfers: what it got (or sent) of its bytes, and how it ended.
struct Transfer {
    std::uint64_t done = 0, whole = 0;
    std::string end;
};

// The administrator's download of `target`, pausing `pause` after the first 64 KiB of the body.
Transfer download(std::uint16_t port, const std::string& admin, const std::string& target, std::chrono::seconds pause) {
    Transfer t;
    try {
        const int fd = bench::connect_from(port, "127.0.0.3");
        send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + admin + "\r\n\r\n");
        std::string head;
        std::vector<char> buf(64 * 1024);
        bool paused = false;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 120000) != 1) {
                t.end = "nothing came for 2 minutes";
                break;
            }
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                t.end = n == 0 ? "ended by the server" : std::string("broken: ") + std::strerror(errno);
                break;
            }
            if (!t.whole) {
                head.append(buf.data(), static_cast<std::size_t>(n));
                const std::size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                const std::size_t at = head.find("Content-Length: ");
                t.whole = at == std::string::npos ? 1 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
                t.done = head.size() - end - 4;
                if (head.compare(9, 3, "200") != 0) {
                    t.end = "answered " + head.substr(9, 3);
                    break;
                }
            } else {
                t.done += static_cast<std::uint64_t>(n);
            }
            if (t.done >= t.whole) {
                t.end = "complete";
                break;
            }
            if (!paused && t.done >= 64 * 1024) {
                paused = true;
                std::this_thread::sleep_for(pause);
            }
        }
        ::close(fd);
    } catch (const std::exception& e) {
        t.end = e.what();
    }
    return t;
}

// The administrator's upload of `size` bytes at `per_second`, in tenths of a second.
Transfer upload(std::uint16_t port, const std::string& admin, const std::string& target, std::uint64_t size, std::uint64_t per_second) {
    Transfer t{0, size, {}};
    try {
        const int fd = bench::connect_from(port, "127.0.0.3");
        send_all(fd, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + admin +
                         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
        const std::string tenth(per_second / 10, 'u');
        const auto t0 = bench::Clock::now();
        for (int i = 1; t.done < size && t.end.empty(); ++i) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(tenth.size(), size - t.done));
            for (std::size_t sent = 0; sent < n;) {
                const ssize_t k = ::send(fd, tenth.data() + sent, n - sent, MSG_NOSIGNAL);
                if (k <= 0) {
                    t.end = std::string("broken: ") + std::strerror(errno);
                    break;
                }
                sent += static_cast<std::size_t>(k);
                t.done += static_cast<std::uint64_t>(k);
            }
            std::this_thread::sleep_until(t0 + 100ms * i);
        }
        if (t.end.empty()) {
            char reply[64] = {};
            pollfd p{fd, POLLIN, 0};
            const ssize_t n = ::poll(&p, 1, 120000) == 1 ? ::recv(fd, reply, sizeof reply - 1, 0) : -1;
            t.end = n >= 12 ? "answered " + std::string(reply + 9, 3) : "no answer";
        }
        ::close(fd);
    } catch (const std::exception& e) {
        t.end = e.what();
    }
    return t;
}

// The administrator's three transfers on a server under a limit of 300 descriptors, beside the
// stranger of 140 addresses when `stranger`; prints what each got.
void transfers(bool stranger) {
    constexpr rlim_t limit = 300;
    bench::ScratchDir root;
    const ServerPaths paths = bench::paths_under(root.path());
    std::filesystem::create_directories(paths.data_dir);
    std::string text_key;
    const std::int64_t module_id = add_register(paths.data_dir, text_key);
    const std::string admin = bench::network_mode_admin(root.path());
    const auto child = child_under(root.path(), limit);
    const std::uint16_t port = child->port();
    std::string pipelined;
    {
        bench::LoopbackClient setup(port, admin);
        const bench::PublicLinks links = bench::public_links(setup, module_id, 0);
        for (int i = 0; i < 200; ++i) pipelined += "GET /api/fill/" + links.fill + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const std::string file(20 * 1000 * 1000, 'd');
        for (const char* name : {"a.bin", "b.bin"})
            if (const bench::Reply r = setup.request("POST", std::string("/api/files/upload?path=%E6%89%8B%E6%9C%BA&name=") + name, file,
                                                     "application/octet-stream");
                r.status != 200)
                throw std::runtime_error("no file: " + r.body);
    }

    Transfer got[3];
    std::thread up(
        [&] { got[0] = upload(port, admin, "/api/files/upload?path=%E6%89%8B%E6%9C%BA&name=up.bin", 6 * 1000 * 1000, 300 * 1000); });
    std::thread down_a([&] { got[1] = download(port, admin, "/api/files/download?path=%E6%89%8B%E6%9C%BA/a.bin", 10s); });
    std::thread down_b([&] { got[2] = download(port, admin, "/api/files/download?path=%E6%89%8B%E6%9C%BA/b.bin", 10s); });
    std::atomic<int> running{3};
    std::size_t opened = 0, ended = 0;
    long most_held = 0;
    std::thread strangers([&] {
        if (!stranger) return;
        std::this_thread::sleep_for(2s);
        struct Conn {
            int fd = -1;
            bench::Clock::time_point closed_at{};
        };
        std::vector<Conn> conns(140);
        auto open = [&](std::size_t i) {
            try {
                conns[i].fd = bench::connect_from(port, ("127.0.2." + std::to_string(1 + i)).c_str());
                ++opened;
                send_all(conns[i].fd, pipelined);
            } catch (const std::exception&) {
                conns[i].fd = -1;
                conns[i].closed_at = bench::Clock::now();
            }
        };
        for (std::size_t i = 0; i < conns.size(); ++i) open(i);
        char buf[2048];
        while (running > 0) {
            for (std::size_t i = 0; i < conns.size(); ++i) {
                Conn& c = conns[i];
                if (c.fd < 0) {
                    if (bench::Clock::now() - c.closed_at >= 1s) open(i);
                    continue;
                }
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(c.fd);
                    c.fd = -1;
                    c.closed_at = bench::Clock::now();
                    ++ended;
                }
            }
            most_held = std::max(most_held, descriptors_of(child->pid()));
            std::this_thread::sleep_for(300ms);
        }
        for (Conn& c : conns)
            if (c.fd >= 0) ::close(c.fd);
    });
    for (std::thread* t : {&up, &down_a, &down_b}) {
        t->join();
        --running;
    }
    strangers.join();
    if (stranger)
        std::printf("beside a stranger on 140 addresses (%zu connections opened, %zu ended by the server; the server held at most %ld "
                    "of %lu descriptors):\n",
                    opened, ended, most_held, static_cast<unsigned long>(limit));
    else
        std::printf("without a stranger, under a limit of %lu descriptors:\n", static_cast<unsigned long>(limit));
    const char* names[] = {"upload of 6 MB at 300 KB/s", "download of 20 MB paused 10 s", "download of 20 MB paused 10 s"};
    for (int i = 0; i < 3; ++i)
        std::printf("  %s: %.2f of %.2f MB, %s\n", names[i], static_cast<double>(got[i].done) / 1e6,
                    static_cast<double>(got[i].whole) / 1e6, got[i].end.c_str());
}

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
    const bool only_transfers = argc == 2 && std::string(argv[1]) == "--transfers";
    const auto plan_time = std::chrono::seconds(argc > 1 && !only_transfers ? std::atoi(argv[1]) : 60);
    std::printf("%s\n", bench::machine_line().c_str());
    if (only_transfers) {
        transfers(false);
        transfers(true);
        std::printf("%s\n", bench::machine_line().c_str());
        return 0;
    }

    bench::ScratchDir root;
    const ServerPaths paths = bench::paths_under(root.path());
    std::filesystem::create_directories(paths.data_dir);
    std::string text_key;
    const std::int64_t module_id = add_register(paths.data_dir, text_key);
    const std::string module = std::to_string(module_id);
    const std::string admin = bench::network_mode_admin(root.path());
    const std::string colleague = bench::add_account(
        root.path(), "colleague",
        {"module:" + module + ":view", "module:" + module + ":add", "files:view", "files:upload", "certs:generate"});

    // The child serves under the limit; this process keeps room for the stranger's connections.
    const auto child_server = child_under(root.path(), server_limit);
    const bench::ChildServer& child = *child_server;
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
    transfers(false);
    transfers(true);
    std::printf("%s\n", bench::machine_line().c_str());
    return 0;
}
