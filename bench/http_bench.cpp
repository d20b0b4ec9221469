// Requests per second and latency on loopback, N concurrent keep-alive connections each with one
// request in flight, for a fixed number of requests:
//   1. the bare HTTP layer: a trivial GET route;
//   2. the system itself in stand-alone mode over a fresh data folder with a few roles, menu
//      groups and modules: GET /api/system/version (no database) beside the routes that
//      authenticate and read the shared connection;
//   3. the same handlers called directly on one thread, with and without the statement cache:
//      what a request costs without HTTP, and the sections that hold the shared connection.
//
//   http_bench [requests-at-64]   (default 200000 for the bare layer, a quarter of it per route of
//                                  the system; concurrency 1 runs a tenth)
//   HTTP_BENCH_IO / HTTP_BENCH_WORKERS set the bare server's thread counts (default: its own)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "http/server.hpp"
#include "server/accounts/auth.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/settings.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
    int fd = -1;
    std::string in;
    std::size_t left = 0;  // requests still to send on this connection
    Clock::time_point sent;
};

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Bytes of one complete response at the start of s, or 0 when it is not complete yet.
std::size_t complete_response(const std::string& s) {
    auto end = s.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    auto cl = s.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) throw std::runtime_error("reply without Content-Length");
    std::size_t n = std::strtoul(s.c_str() + cl + 16, nullptr, 10);
    return s.size() >= end + 4 + n ? end + 4 + n : 0;
}

// One client thread: its connections, each with one request in flight at a time.
void drive(std::uint16_t port, const std::string& path, std::size_t conns, std::size_t requests,
           std::vector<double>& latencies_us) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn> cs(conns);
    for (std::size_t i = 0; i < conns; ++i) {
        cs[i].fd = connect_to(port);
        cs[i].left = requests / conns + (i < requests % conns ? 1 : 0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
    }
    auto send_one = [&](Conn& c) {
        c.sent = Clock::now();
        --c.left;
        if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("send failed");
    };
    std::size_t active = 0;
    for (auto& c : cs)
        if (c.left > 0) {
            send_one(c);
            ++active;
        }
    latencies_us.reserve(requests);
    std::vector<epoll_event> events(conns);
    char buf[16384];
    while (active > 0) {
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10000);
        if (n <= 0) throw std::runtime_error("no reply within 10 s");
        for (int e = 0; e < n; ++e) {
            Conn& c = cs[events[e].data.u64];
            ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
            if (r <= 0) throw std::runtime_error("connection closed by the server");
            c.in.append(buf, static_cast<std::size_t>(r));
            if (std::size_t len = complete_response(c.in)) {
                if (c.in.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error("unexpected reply");
                latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.sent).count());
                c.in.erase(0, len);
                if (c.left > 0) send_one(c);
                else --active;
            }
        }
    }
    for (auto& c : cs) ::close(c.fd);
    ::close(ep);
}

void run(std::uint16_t port, const std::string& path, std::size_t concurrency, std::size_t requests,
         bool print = true) {
    std::size_t threads = std::min<std::size_t>(concurrency, 4);
    std::vector<std::vector<double>> lat(threads);
    std::vector<std::thread> ts;
    auto start = Clock::now();
    for (std::size_t t = 0; t < threads; ++t) {
        std::size_t conns = concurrency / threads + (t < concurrency % threads ? 1 : 0);
        std::size_t share = requests * conns / concurrency;
        ts.emplace_back([&, t, conns, share] { drive(port, path, conns, share, lat[t]); });
    }
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    if (!print) return;
    auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
    std::printf("%-22s concurrency %3zu: %8zu requests  %9.0f req/s  p50 %7.1f us  p99 %7.1f us\n", path.c_str(),
                concurrency, all.size(), static_cast<double>(all.size()) / secs, pct(0.50), pct(0.99));
}

// What a village office might have: a handful of roles with their keys, menu groups and modules.
void add_fixture(AppState& state) {
    auto db = state.lock_db();
    sql::Transaction tx(*db);
    const std::string now = now_timestamp();
    std::vector<std::int64_t> groups;
    for (const char* name : {"人口管理", "党建工作", "集体资产"}) {
        db->exec("INSERT INTO menu_groups (name, sort_order, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", name,
                 static_cast<std::int64_t>(groups.size()), now);
        groups.push_back(db->last_insert_rowid());
    }
    std::vector<std::int64_t> modules;
    for (int i = 0; i < 12; ++i) {
        std::optional<std::int64_t> group;
        if (i % 4 != 3) group = groups[static_cast<std::size_t>(i) % groups.size()];
        db->exec("INSERT INTO modules (name, sort_order, group_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                 "登记台账" + std::to_string(i + 1), i, group, now);
        modules.push_back(db->last_insert_rowid());
    }
    for (int r = 0; r < 6; ++r) {
        db->exec("INSERT INTO roles (name, created_at, updated_at) VALUES (?1, ?2, ?2)", "岗位" + std::to_string(r + 1),
                 now);
        std::int64_t role = db->last_insert_rowid();
        for (std::size_t m = static_cast<std::size_t>(r); m < modules.size(); m += 2)
            for (const char* action : {"view", "add", "edit", "export"})
                db->exec("INSERT INTO role_permissions VALUES (?1, ?2)", role,
                         "module:" + std::to_string(modules[m]) + ":" + action);
    }
    tx.commit();
}

// Microseconds per call of f on this thread: the best of ten rounds of n calls, so that a round
// in which a loaded machine took the thread away does not count.
template <class F>
double micros_per_call(std::size_t n, F f) {
    for (std::size_t i = 0; i < n; ++i) f();
    double best = 1e300;
    for (int round = 0; round < 10; ++round) {
        auto start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) f();
        best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return best / static_cast<double>(n);
}

void run_direct(AppState& state) {
    auto request = [](const char* path) {
        http::Request r;
        r.method = "GET";
        r.path = path;
        r.peer.ip = "127.0.0.1";
        return r;
    };
    std::printf("\nThe handlers called directly on one thread (us per call)\n");
    std::printf("%-34s %10s %10s\n", "", "cached", "uncached");
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"current_settings (locked: rows)", [&] { (void)current_settings(state); }},
        {"local_mode_user (locked: all)", [&] { (void)local_mode_user(state); }},
        {"GET /api/auth/me", [&] { auto r = request("/api/auth/me"); (void)get_me(state, r); }},
        {"GET /api/roles", [&] { auto r = request("/api/roles"); (void)list_roles(state, r); }},
        {"GET /api/perm-tree", [&] { auto r = request("/api/perm-tree"); (void)get_perm_tree(state, r); }},
    };
    for (const Case& c : cases) {
        double figures[2];
        for (int uncached = 0; uncached < 2; ++uncached) {
            {
                auto db = state.lock_db();
                db->set_statement_cache_size(uncached ? 0 : sql::Connection::default_statement_cache_size);
            }
            figures[uncached] = micros_per_call(2000, c.call);
        }
        std::printf("%-34s %10.2f %10.2f\n", c.name, figures[0], figures[1]);
    }
    auto db = state.lock_db();
    db->set_statement_cache_size(sql::Connection::default_statement_cache_size);
}

void run_system(std::size_t requests) {
    bench::ScratchDir dir;
    ServerPaths paths{dir.path() / "data", dir.path() / "data", dir.path() / "storage.json", dir.path() / "settings.json",
                      dir.path() / "web"};
    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
    add_fixture(running->state());
    std::printf("\nThe system in stand-alone mode, %u processors\n", std::thread::hardware_concurrency());
    const std::uint16_t port = running->port();
    for (const std::string path : {"/api/system/version", "/api/auth/me", "/api/roles", "/api/perm-tree"}) {
        run(port, path, 1, std::max<std::size_t>(500, requests / 50), false);  // warm-up
        run(port, path, 1, std::max<std::size_t>(1000, requests / 10));
        run(port, path, 16, requests);
        run(port, path, 64, requests);
    }
    run_direct(running->state());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    logging::get("app_lib::server::http")->set_level(spdlog::level::warn);
    logging::get("app_lib::server")->set_level(spdlog::level::warn);
    http::Router router;
    router.get("/api/system/version", [](http::Request&) { return http::json_reply(nlohmann::json{{"version", "1.7.2"}}); });
    // Thread counts can be tried out: HTTP_BENCH_IO=2 HTTP_BENCH_WORKERS=8 http_bench
    http::ServerOptions options;
    if (const char* v = std::getenv("HTTP_BENCH_IO")) options.io_threads = std::strtoul(v, nullptr, 10);
    if (const char* v = std::getenv("HTTP_BENCH_WORKERS")) options.worker_threads = std::strtoul(v, nullptr, 10);
    http::Server server(std::move(router), {}, options);
    server.serve(http::bind_listener("127.0.0.1", 0));
    std::printf("The bare HTTP layer on loopback, %u processors, a trivial route\n", std::thread::hardware_concurrency());
    const std::string path = "/api/system/version";
    run(server.port(), path, 1, std::max<std::size_t>(1000, requests / 10 / 5), false);  // warm-up
    run(server.port(), path, 1, std::max<std::size_t>(1000, requests / 10));
    run(server.port(), path, 64, requests);
    server.stop();

    run_system(std::max<std::size_t>(1000, requests / 4));
    return 0;
}
