// The HTTP layer's costs on loopback, all in one run, beside what the machine does without it:
//   1. requests per second of GET /api/system/version at 1, 16 and 64 concurrent keep-alive
//      connections (one request in flight on each) from the system in stand-alone mode, beside a
//      bare Beast keep-alive server built here that answers the very same bytes (target: 0.85 of
//      it at 64), and the bare HTTP layer with a trivial route;
//   2. request bodies of 1, 8 and 64 MB posted to a route that reads and drops them, in memory
//      and past the spool threshold, as MB/s beside a plain loopback socket carrying the same
//      bytes (target: 0.5 of it);
//   3. what a 10 MB JSON reply costs from the handler's return to its last byte at the client,
//      plain and gzip;
//   4. the import preview of 20000 residents (target: 0.5 s) with its split: reading the body,
//      decoding, planning, the reply;
//   5. the routes of the system that authenticate and read the shared connection, and the same
//      handlers called directly on one thread, with and without the statement cache.
//
//   http_bench [requests-at-64 [section ...]]   (default 200000; concurrency 16 the same, 1 a
//   tenth); sections: requests, bodies, reply, import, system (default: all), so that one section
//   can be run alone under a profiler
//   HTTP_BENCH_IO / HTTP_BENCH_WORKERS set the bare layer's thread counts (default: its own)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/log.hpp"
#include "common/time.hpp"
#include "http/decode.hpp"
#include "http/server.hpp"
#include "server/accounts/auth.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/settings.hpp"
#include "server/modules/modules.hpp"
#include "server/records/record_import.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/residents.hpp"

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

double run(std::uint16_t port, const std::string& path, std::size_t concurrency, std::size_t requests,
           bool print = true, const char* label = nullptr) {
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
    const double rate = static_cast<double>(all.size()) / secs;
    if (!print) return rate;
    auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
    std::printf("%-22s concurrency %3zu: %8zu requests  %9.0f req/s  p50 %7.1f us  p99 %7.1f us\n",
                label ? label : path.c_str(), concurrency, all.size(), rate, pct(0.50), pct(0.99));
    return rate;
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

// ---- A bare Beast keep-alive server --------------------------------------------------------

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Reads each request with Beast's parser and writes the same bytes back, on as many threads as
// the server under test has I/O threads: the most a Beast server can do on this machine.
class BareBeast {
public:
    BareBeast(std::string reply, std::size_t threads) : reply_(std::move(reply)) {
        for (std::size_t i = 0; i < threads; ++i) {
            ios_.push_back(std::make_unique<asio::io_context>(1));
            work_.push_back(asio::make_work_guard(*ios_.back()));
        }
        acceptor_ = std::make_unique<tcp::acceptor>(*ios_[0], tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port_ = acceptor_->local_endpoint().port();
        asio::co_spawn(*ios_[0], accept(), asio::detached);
        for (auto& io : ios_) threads_.emplace_back([&io] { io->run(); });
    }
    ~BareBeast() {
        work_.clear();
        for (auto& io : ios_) io->stop();
        for (auto& t : threads_) t.join();
        acceptor_.reset();
        ios_.clear();
    }
    std::uint16_t port() const { return port_; }

private:
    asio::awaitable<void> accept() {
        for (std::size_t next = 0;; ++next) {
            tcp::socket s = co_await acceptor_->async_accept(*ios_[next % ios_.size()], asio::use_awaitable);
            s.set_option(tcp::no_delay(true));
            asio::co_spawn(s.get_executor(), session(std::move(s)), asio::detached);
        }
    }
    asio::awaitable<void> session(tcp::socket s) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            auto [ec, n] = co_await bhttp::async_read(s, buffer, req, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(reply_), asio::as_tuple(asio::use_awaitable));
            if (wec || !req.keep_alive()) co_return;
        }
    }

    std::string reply_;
    std::vector<std::unique_ptr<asio::io_context>> ios_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
};

// The whole reply, head and body, to one GET.
std::string reply_bytes(std::uint16_t port, const std::string& path) {
    int fd = connect_to(port);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send failed");
    std::string in;
    char buf[4096];
    while (complete_response(in) == 0) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) throw std::runtime_error("no reply");
        in.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return in.substr(0, complete_response(in));
}

std::size_t io_threads_of(const http::ServerOptions& o) {
    return o.io_threads ? o.io_threads : std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
}

void request_rates(std::uint16_t system_port, std::uint16_t layer_port, std::size_t requests) {
    const std::string path = "/api/system/version";
    BareBeast bare(reply_bytes(system_port, path), io_threads_of({}));
    std::printf("\nGET %s: the system beside a bare Beast server answering the same bytes (two runs each, "
                "alternating)\n", path.c_str());
    for (std::uint16_t port : {bare.port(), system_port, layer_port}) run(port, path, 1, 500, false);  // warm-up
    for (std::size_t conc : {std::size_t(1), std::size_t(16), std::size_t(64)}) {
        const std::size_t n = conc == 1 ? std::max<std::size_t>(1000, requests / 10) : requests;
        double beast_rate = 0, system_rate = 0;
        for (int round = 0; round < 2; ++round) {
            beast_rate += run(bare.port(), path, conc, n, true, "bare Beast");
            system_rate += run(system_port, path, conc, n, true, "system");
        }
        run(layer_port, path, conc, n, true, "bare HTTP layer");
        std::printf("  concurrency %2zu: system %.0f req/s, bare Beast %.0f req/s: %.2f x%s\n", conc, system_rate / 2,
                    beast_rate / 2, system_rate / beast_rate, conc == 64 ? " (target >= 0.85)" : "");
    }
}

// ---- Request bodies ----------------------------------------------------------------------------

// A plain loopback connection, kept open like the HTTP client's, whose far end reads each
// transfer whole into one reused buffer and answers one byte: the transfer without any HTTP.
// Each transfer is announced by its length (eight bytes); the reading thread waits in recv, as
// the server waits in its loop, so that only the transfer is timed.
class PlainSink {
public:
    PlainSink() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("plain listener failed");
        fd_ = connect_to(ntohs(a.sin_port));
        peer_ = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        if (peer_ < 0) throw std::runtime_error("plain accept failed");
        reader_ = std::thread([this] {
            std::vector<char> buf(1 << 20);
            for (;;) {
                std::uint64_t n = 0;
                if (::recv(peer_, &n, sizeof n, MSG_WAITALL) != sizeof n || n == 0) return;
                for (std::uint64_t got = 0; got < n;) {
                    ssize_t r = ::recv(peer_, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - got)), 0);
                    if (r <= 0) return;
                    got += static_cast<std::uint64_t>(r);
                }
                ::send(peer_, "k", 1, MSG_NOSIGNAL);
            }
        });
    }
    ~PlainSink() {
        const std::uint64_t end = 0;
        ::send(fd_, &end, sizeof end, MSG_NOSIGNAL);
        reader_.join();
        ::close(peer_);
        ::close(fd_);
    }
    PlainSink(const PlainSink&) = delete;
    PlainSink& operator=(const PlainSink&) = delete;

    double mb_s(const std::string& bytes) {
        const std::uint64_t n = bytes.size();
        auto start = Clock::now();
        for (std::string_view segment : {std::string_view(reinterpret_cast<const char*>(&n), sizeof n), std::string_view(bytes)})
            for (std::size_t sent = 0; sent < segment.size();) {
                ssize_t w = ::send(fd_, segment.data() + sent, segment.size() - sent, MSG_NOSIGNAL);
                if (w <= 0) throw std::runtime_error("plain send failed");
                sent += static_cast<std::size_t>(w);
            }
        char k;
        if (::recv(fd_, &k, 1, 0) != 1) throw std::runtime_error("plain transfer not answered");
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        return static_cast<double>(bytes.size()) / 1e6 / secs;
    }

private:
    int fd_ = -1, peer_ = -1;
    std::thread reader_;
};

double post_mb_s(bench::LoopbackClient& client, const std::string& bytes) {
    auto start = Clock::now();
    bench::Reply r = client.request("POST", "/api/drop", bytes, "application/octet-stream");
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.status != 200 || r.body != std::to_string(bytes.size())) throw std::runtime_error("the body did not arrive whole");
    return static_cast<double>(bytes.size()) / 1e6 / secs;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void body_rates(std::uint16_t in_memory_port, std::uint16_t spooling_port) {
    std::printf("\nRequest bodies posted to a route that reads and drops them (MB/s, median of 5)\n");
    std::printf("  %8s %14s %14s %14s %10s\n", "size", "plain socket", "in memory", "spooled", "in memory / plain");
    bench::LoopbackClient memory(in_memory_port), spooling(spooling_port);
    PlainSink plain_sink;
    for (std::size_t mb : {1, 8, 64}) {
        std::string bytes(mb * 1000000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + i % 61);
        std::vector<double> plain, mem, spooled;
        for (int i = 0; i < 5; ++i) {
            plain.push_back(plain_sink.mb_s(bytes));
            mem.push_back(post_mb_s(memory, bytes));
            spooled.push_back(post_mb_s(spooling, bytes));
        }
        double p = median_of(plain), m = median_of(mem), s = median_of(spooled);
        std::printf("  %5zu MB %14.0f %14.0f %14.0f %10.2f x (target >= 0.5; spooled %.2f x)\n", mb, p, m, s, m / p, s / p);
    }
}

// ---- A large JSON reply ------------------------------------------------------------------------

std::atomic<std::int64_t> handler_returned_ns{0};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One GET on a kept-alive connection whose reply is read into one reused buffer and dropped, so
// that the client's own copy does not count: the server's cost to the last byte.
// Returns the length of the body.
std::size_t get_discarding(int fd, const std::string& request) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send failed");
    static std::vector<char> buf(1 << 20);
    std::string head;
    std::size_t length = 0, left = 0;
    bool in_body = false;
    for (;;) {
        ssize_t r = ::recv(fd, buf.data(), in_body ? std::min(buf.size(), left) : 4096, 0);
        if (r <= 0) throw std::runtime_error("connection closed by the server");
        if (in_body) {
            left -= static_cast<std::size_t>(r);
        } else {
            head.append(buf.data(), static_cast<std::size_t>(r));
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            auto cl = head.find("Content-Length: ");
            if (cl == std::string::npos || cl > end) throw std::runtime_error("reply without Content-Length");
            length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
            left = length - (head.size() - end - 4);
            in_body = true;
        }
        if (in_body && left == 0) return length;
    }
}

void big_reply_cost(std::uint16_t port, std::size_t json_bytes) {
    std::printf("\nA %zu MB JSON reply: from the handler's return to its last byte at the client, which drops it "
                "(ms, median of 5)\n", json_bytes / 1000000);
    int fd = connect_to(port);
    for (const char* accept : {"", "Accept-Encoding: gzip\r\n"}) {
        const std::string request = std::string("GET /api/big-json HTTP/1.1\r\nHost: 127.0.0.1\r\n") + accept + "\r\n";
        std::vector<double> ms;
        std::size_t wire = 0;
        for (int i = 0; i < 6; ++i) {  // the first one warms up
            wire = get_discarding(fd, request);
            if (i > 0) ms.push_back(static_cast<double>(now_ns() - handler_returned_ns.load()) / 1e6);
        }
        std::printf("  %-6s %8.1f ms  (%zu bytes on the wire)\n", *accept ? "gzip" : "plain", median_of(ms), wire);
    }
    ::close(fd);
}

// ---- The import preview ------------------------------------------------------------------------

void import_preview(RunningServer& running, std::uint16_t drop_port) {
    const std::size_t n = 20000;
    bench::LoopbackClient client(running.port());
    bench::ResidentsRegister reg = bench::create_residents_register(client, "导入预览", {});
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& r : bench::village_residents(n)) rows.push_back(reg.data(r));
    const std::string body = nlohmann::json{{"strategy", "insert"}, {"rows", rows}}.dump();
    std::printf("\nPOST import-preview of %zu residents (%.1f MB body), median of 3\n", n, body.size() / 1e6);
    std::vector<double> total;
    std::size_t reply_size = 0;
    for (int i = 0; i < 3; ++i) {
        auto t = Clock::now();
        bench::Reply r = bench::expect_ok(client.request("POST", reg.path("/records/import-preview"), body), "import-preview");
        total.push_back(bench::ms_since(t));
        reply_size = r.body.size();
    }
    std::printf("  %-44s %9.1f ms  (target <= 500 ms)\n", "the whole request", median_of(total));
    // The steps one by one: the same bytes read by the HTTP layer and dropped, then the handler's
    // own steps on the server's connection.
    bench::LoopbackClient drop(drop_port);
    std::vector<double> read;
    for (int i = 0; i < 3; ++i) {
        auto t = Clock::now();
        bench::expect_ok(drop.request("POST", "/api/drop", body), "drop");
        read.push_back(bench::ms_since(t));
    }
    std::printf("      %-40s %9.1f ms\n", "reading the body (sent, read, dropped)", median_of(read));
    // Decoding and the reply's text: the first time on this thread (a heap that has not held such
    // a document yet, so every page is new to the process) and the median of five more.
    auto first_and_median = [](const std::function<double()>& timed_step) {
        std::vector<double> ms;
        for (int i = 0; i < 6; ++i) ms.push_back(timed_step());
        const double first = ms.front();
        ms.erase(ms.begin());
        return std::pair(first, median_of(ms));
    };
    ImportReq req;
    auto [decode_first, decode_median] = first_and_median([&] {
        auto t = Clock::now();
        ImportReq decoded = http::decode_json_text<ImportReq>(body);
        const double ms = bench::ms_since(t);
        req = std::move(decoded);  // the last one's rows go outside the timing
        return ms;
    });
    std::printf("      %-40s %9.1f ms  (the first: %.1f ms)\n", "decoding", decode_median, decode_first);
    ImportPlan plan;
    std::vector<nlohmann::json> items;
    std::size_t skips = 0;
    {
        auto db = running.state().lock_db();
        auto t = Clock::now();
        auto fields = load_module_fields(*db, reg.module_id);
        sql::Transaction tx(*db);
        plan = plan_import(*db, reg.module_id, fields, req, [&](nlohmann::json&& item) {
            skips += item["action"] == "skip";
            items.push_back(std::move(item));
        });
        std::printf("      %-40s %9.1f ms\n", "planning (loads, validation, changes)", bench::ms_since(t));
    }
    std::size_t text_size = 0;
    auto [reply_first, reply_median] = first_and_median([&] {
        nlohmann::json reply = nlohmann::json::object();
        reply["counts"] = nlohmann::json{{"insert", plan.inserts.size()}, {"update", plan.updates.size()},
                                         {"skip", skips}, {"error", plan.error_rows.size()},
                                         {"total", req.rows.size()}};
        reply["items"] = items;
        // Only the text is timed, not the copy of the items above.
        auto t = Clock::now();
        http::Response res = http::json_reply(reply);
        const double ms = bench::ms_since(t);
        text_size = res.body.size();
        return ms;
    });
    std::printf("      %-40s %9.1f ms  (the first: %.1f ms; %zu KiB; %zu on the wire)\n", "the reply's text", reply_median,
                reply_first, text_size / 1024, reply_size / 1024);
}

void run_system(RunningServer& running, std::size_t requests) {
    std::printf("\nThe system's routes that authenticate and read the shared connection\n");
    const std::uint16_t port = running.port();
    for (const std::string path : {"/api/auth/me", "/api/roles", "/api/perm-tree"}) {
        run(port, path, 1, std::max<std::size_t>(500, requests / 50), false);  // warm-up
        run(port, path, 1, std::max<std::size_t>(1000, requests / 10));
        run(port, path, 16, requests);
        run(port, path, 64, requests);
    }
    run_direct(running.state());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    logging::get("app_lib::server::http")->set_level(spdlog::level::warn);
    logging::get("app_lib::server")->set_level(spdlog::level::warn);
    logging::get("app_lib::server::backups")->set_level(spdlog::level::warn);
    std::printf("%s\n", bench::machine_line().c_str());

    // The bare HTTP layer: a trivial route, a route that reads a body and drops it, a large reply.
    const std::string big_json = [] {
        // About 75 bytes a row: some 10 MB.
        nlohmann::json rows = nlohmann::json::array();
        for (int i = 0; i < 135000; ++i)
            rows.push_back({{"id", i}, {"name", "居民" + std::to_string(i % 1000)}, {"note", std::string(40, 'n')}});
        return rows.dump();
    }();
    auto layer_router = [&] {
        http::Router router;
        router.get("/api/system/version", [](http::Request&) { return http::json_reply(nlohmann::json{{"version", "1.7.2"}}); });
        router.post("/api/drop", [](http::Request& q) {
            q.body.check();
            return http::text_reply(200, std::to_string(q.body.size()));
        });
        router.get("/api/big-json", [&](http::Request&) {
            http::Response r;
            r.headers.emplace_back("Content-Type", "application/json");
            r.body = big_json;
            handler_returned_ns = now_ns();
            return r;
        });
        return router;
    };
    // Thread counts can be tried out: HTTP_BENCH_IO=2 HTTP_BENCH_WORKERS=8 http_bench
    http::ServerOptions options;
    if (const char* v = std::getenv("HTTP_BENCH_IO")) options.io_threads = std::strtoul(v, nullptr, 10);
    if (const char* v = std::getenv("HTTP_BENCH_WORKERS")) options.worker_threads = std::strtoul(v, nullptr, 10);
    bench::ScratchDir spool;
    http::ServerOptions in_memory = options, spooling = options;
    in_memory.spool_threshold = std::uint64_t(1) << 30;
    spooling.spool_dir = spool.path();
    http::Server layer(layer_router(), {}, in_memory);
    layer.serve(http::bind_listener("127.0.0.1", 0));
    http::Server spooling_layer(layer_router(), {}, spooling);
    spooling_layer.serve(http::bind_listener("127.0.0.1", 0));

    bench::ScratchDir dir;
    ServerPaths paths{dir.path() / "data", dir.path() / "data", dir.path() / "storage.json", dir.path() / "settings.json",
                      dir.path() / "web"};
    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
    add_fixture(running->state());

    auto wanted = [&](std::string_view section) {
        if (argc <= 2) return true;
        for (int i = 2; i < argc; ++i)
            if (section == argv[i]) return true;
        return false;
    };
    if (wanted("requests")) request_rates(running->port(), layer.port(), requests);
    if (wanted("bodies")) body_rates(layer.port(), spooling_layer.port());
    if (wanted("reply")) big_reply_cost(layer.port(), big_json.size());
    if (wanted("import")) import_preview(*running, spooling_layer.port());
    if (wanted("system")) run_system(*running, std::max<std::size_t>(1000, requests / 4));
    return 0;
}
