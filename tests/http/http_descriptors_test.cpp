// A server out of descriptors goes on serving: the connections that give least for what they hold
// (stalled or trickled heads and bodies, of the peer holding most first) are let go so that the
// ones waiting to be accepted get in; one peer address holds only its share of descriptors; and
// while connections fill what they may hold, an address that holds little gets in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "support/child_program.hpp"
#include "support/http_client.hpp"
#include "support/process_limits.hpp"
#include "support/wait.hpp"

namespace http_descriptors_test {

using testing_support::HttpClient;
using testing_support::HttpResponse;
using namespace std::chrono_literals;

namespace {

// How many connections the server can take before it runs out of descriptors.
constexpr int connection_room = 24;

constexpr const char* child_variable = "VELMORA_TEST_DESCRIPTORS_CHILD";

// A server in a child process of its own (this program run again with only HttpDescriptorsChild
// selected: ChildProgram) that can open connection_room descriptors more than it has at start, so
// that the test's own process and its clients keep their limit; or, given limit_from_start, that
// serves under that descriptor limit from the start (the limit from which each peer's share is
// reckoned). The child serves until the test ends and then exits at once. GET /api/held answers
// only once the test calls release().
class LimitedServer {
public:
    explicit LimitedServer(std::uint64_t limit_from_start = 0)
        : child_("HttpDescriptorsChild.Serves", child_variable, std::to_string(limit_from_start)),
          port_(static_cast<std::uint16_t>(child_.answer())) {}
    std::uint16_t port() const { return port_; }
    // Lets one call of /api/held answer.
    void release() { child_.ask('r'); }

    // The child's side.
    [[noreturn]] static void serve(testing_support::ParentLink& parent) {
        const std::uint64_t limit_from_start = std::stoull(parent.given());
        std::optional<testing_support::DescriptorLimit> from_start;
        if (limit_from_start) from_start.emplace(limit_from_start);
        // Each byte lets one call of /api/held answer: one for the child's own first call, then
        // one for each release().
        int held[2];
        if (::pipe2(held, O_CLOEXEC) != 0 || ::write(held[1], "x", 1) != 1) ::_exit(1);
        http::Router router;
        router.get("/api/ping", [](http::Request&) { return http::text_reply(200, "pong"); });
        router.get("/api/held", [held = held[0]](http::Request&) {
            char c;
            return http::text_reply(200, ::read(held, &c, 1) == 1 ? "released" : "broken");
        });
        router.get("/api/fail", [](http::Request&) -> http::Response { throw std::runtime_error("logged"); });
        router.get("/api/big", [](http::Request&) { return http::text_reply(200, std::string(1 << 20, 'b')); });
        router.post("/api/size", [](http::Request& q) { return http::text_reply(200, std::to_string(q.body.size())); });
        http::ServerOptions options;
        options.io_threads = 2;
        options.worker_threads = 2;
        // Far beyond the test: only shedding can free a descriptor.
        options.head_timeout = options.idle_timeout = options.body_stall_timeout = std::chrono::minutes(10);
        auto server = std::make_unique<http::Server>(std::move(router), http::Guard{}, options);
        server->serve(http::bind_listener("127.0.0.1", 0));
        // The sanitizers check a type the first time they meet it through a pipe of their own,
        // which they cannot open once descriptors run out: every path the test takes is taken
        // once before. From an address of its own, so that it is not counted with the test's peer
        // should the server see it end only after the test has begun.
        {
            HttpClient warm(server->port(), std::chrono::seconds(60), "127.0.0.3");
            warm.get("/api/ping");
            warm.get("/api/held");
            warm.get("/api/fail");
            warm.request("POST", "/api/size", {}, "hello");
            warm.get("/api/big");
            // Gone before the test begins, so that its descriptor is not the one that makes room.
            warm.shutdown_send();
            if (!warm.server_closed(std::chrono::seconds(30))) ::_exit(1);
        }
        std::optional<testing_support::DescriptorLimit> limit;
        if (!limit_from_start) limit.emplace(testing_support::descriptor_limit_leaving(connection_room));
        parent.tell(server->port());
        char word;
        while (parent.next(word)) {
            if (::write(held[1], "x", 1) != 1) ::_exit(1);
            parent.tell(0);
        }
        ::_exit(0);
    }

private:
    testing_support::ChildProgram child_;
    std::uint16_t port_ = 0;
};

// A connection that sent `count` requests for 1 MiB replies at once and reads none of them, with a
// small receive buffer, so that the replies stay with the server and its write waits.
class UnreadReplies {
public:
    UnreadReplies(std::uint16_t port, int count) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 16 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
        std::string requests;
        for (int i = 0; i < count; ++i) requests += "GET /api/big HTTP/1.1\r\nHost: x\r\n\r\n";
        if (::send(fd_, requests.data(), requests.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(requests.size()))
            throw std::runtime_error("send failed");
    }
    ~UnreadReplies() { ::close(fd_); }
    UnreadReplies(const UnreadReplies&) = delete;
    UnreadReplies& operator=(const UnreadReplies&) = delete;
private:
    int fd_ = -1;
};

// A connection that sent the head of a login-sized body and its first 100 bytes, and stopped.
std::unique_ptr<HttpClient> stalled_body(std::uint16_t port) {
    auto c = std::make_unique<HttpClient>(port);
    c->send_raw("POST /api/size HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(100, 'x'));
    return c;
}

}  // namespace

TEST(HttpDescriptors, AFreshRequestIsServedWhileStalledConnectionsHoldEveryDescriptor) {
    LimitedServer s;
    ASSERT_NE(s.port(), 0);
    // The oldest connection has sent its whole request and its handler is at work: it is being
    // served, and never let go for want of descriptors.
    HttpClient busy(s.port());
    busy.send_raw("GET /api/held HTTP/1.1\r\nHost: x\r\n\r\n");
    // Then four times as many stalled connections as there are descriptors: some silent, some with
    // part of a head.
    std::vector<std::unique_ptr<HttpClient>> stalled;
    for (int i = 0; i < 4 * connection_room; ++i) {
        stalled.push_back(std::make_unique<HttpClient>(s.port()));
        if (i % 2) stalled.back()->send_raw("GET /api/ping HTTP/1.1\r\nHost: x\r\n");
    }
    // A client that sends a whole request is served, long before any time limit would free a
    // descriptor.
    HttpClient fresh(s.port(), 30s);
    HttpResponse r = fresh.get("/api/ping");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "pong");
    EXPECT_EQ(fresh.get("/api/ping").body, "pong");  // and served on
    // The busy one goes on.
    s.release();
    HttpResponse b = busy.read_response();
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, "released");
    // Stalled connections were let go to make room, the first ones first.
    int closed = 0;
    for (auto& c : stalled) closed += c->server_closed(0ms) ? 1 : 0;
    EXPECT_GT(closed, 0);
    EXPECT_TRUE(stalled.front()->server_closed(10s));
}

// One peer's connections stalled inside their bodies (each a login head and 100 bytes of its
// 4096), three times as many as there are descriptors: the stall deadline is ten minutes off, and
// still a fresh client is served within its own bound of half a minute, the bodies making room as
// heads do.
TEST(HttpDescriptors, AFreshRequestIsServedSoonWhileStalledBodiesHoldEveryDescriptor) {
    LimitedServer s;
    ASSERT_NE(s.port(), 0);
    std::vector<std::unique_ptr<HttpClient>> stalled;
    for (int i = 0; i < 3 * connection_room; ++i) stalled.push_back(stalled_body(s.port()));
    HttpClient fresh(s.port(), 30s);
    HttpResponse r = fresh.get("/api/ping");
    EXPECT_EQ(r.body, "pong");
    EXPECT_TRUE(stalled.front()->server_closed(10s));
}

// A slow but steady body (about 12 KiB/s, far above the working pace, from the same peer as the
// flood and older than every stalled one) goes on while stalled bodies keep the descriptors
// running out around it: it is never let go, and is answered.
TEST(HttpDescriptors, ABodyArrivingAtAWorkingPaceIsNeverLetGo) {
    LimitedServer s;
    ASSERT_NE(s.port(), 0);
    const std::string body(16384, 'b');
    constexpr std::size_t first = 2048, step = 256;
    HttpClient steady(s.port(), 30s);
    steady.send_raw("POST /api/size HTTP/1.1\r\nHost: x\r\nContent-Length: 16384\r\n\r\n" + body.substr(0, first));
    std::vector<std::unique_ptr<HttpClient>> stalled;
    for (std::size_t at = first; at < body.size(); at += step) {
        stalled.push_back(stalled_body(s.port()));
        std::this_thread::sleep_for(20ms);
        steady.send_raw(body.substr(at, step));
    }
    HttpResponse r = steady.read_response("POST");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "16384");
    EXPECT_TRUE(stalled.front()->server_closed(10s));  // while stalled ones were let go
}

// Every descriptor is held by connections that asked for replies and read none of them: they give
// least, as stalled heads do, and some are let go for a fresh client long before the stall time
// (ten minutes) would end them. Nothing else could make room for it.
TEST(HttpDescriptors, ConnectionsThatReadNoneOfTheirRepliesAreLetGo) {
    LimitedServer s;
    ASSERT_NE(s.port(), 0);
    std::vector<std::unique_ptr<UnreadReplies>> unread;
    for (int i = 0; i < connection_room + 2; ++i) unread.push_back(std::make_unique<UnreadReplies>(s.port(), 8));
    HttpClient fresh(s.port(), 30s);
    EXPECT_EQ(fresh.get("/api/ping").body, "pong");
}

// Under a limit of 256 descriptors the share of one address is its floor, 64 connections: one
// more from that address is closed as soon as it is accepted, while another address, and those
// within the share, are served; as one of them ends, its place is free again.
TEST(HttpDescriptors, OnePeerAddressHoldsOnlyItsShareOfDescriptors) {
    LimitedServer s(256);
    ASSERT_NE(s.port(), 0);
    std::vector<std::unique_ptr<HttpClient>> held;
    for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<HttpClient>(s.port()));
    HttpClient over(s.port());
    EXPECT_TRUE(over.server_closed(10s));
    HttpClient other(s.port(), 30s, "127.0.0.2");
    EXPECT_EQ(other.get("/api/ping").body, "pong");
    EXPECT_EQ(held.back()->get("/api/ping").body, "pong");

    EXPECT_EQ(held.front()->get("/api/ping", {{"Connection", "close"}}).body, "pong");
    EXPECT_TRUE(held.front()->server_closed(10s));
    // The server counts the place free just after it closes: a connection may be accepted first.
    EXPECT_TRUE(testing_support::eventually([&] {
        try {
            HttpClient again(s.port(), 10s);
            return again.get("/api/ping").body == "pong";
        } catch (const std::runtime_error&) {
            return false;
        }
    }));
}

// Under a limit of 160 descriptors (where one address's share, 64, is more than all that
// connections may hold), bodies from one address that arrive at a working pace for now (a head
// and 64 KiB of 1 MiB buy about a minute) fill the room: a client from another address, holding
// nothing, gets in at once, one of the bodies being let go for it; one more from the address of
// the bodies is closed at once.
TEST(HttpDescriptors, AnAddressHoldingLittleGetsInWhileOthersBodiesFillTheRoom) {
    LimitedServer s(160);
    ASSERT_NE(s.port(), 0);
    const std::string start = "POST /api/size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(65536, 'b');
    std::vector<std::unique_ptr<HttpClient>> bodies;
    for (int i = 0; i < 64; ++i) {
        bodies.push_back(std::make_unique<HttpClient>(s.port(), 30s, "127.0.0.2"));
        bodies.back()->send_raw(start);
    }
    HttpClient fresh(s.port(), 10s, "127.0.0.5");
    EXPECT_EQ(fresh.get("/api/ping").body, "pong");
    HttpClient heavy(s.port(), 10s, "127.0.0.2");
    EXPECT_TRUE(heavy.server_closed(5s));
}

// Runs only as the child process of the tests above (LimitedServer).
TEST(HttpDescriptorsChild, Serves) {
    auto parent = testing_support::ParentLink::of(child_variable);
    if (!parent) GTEST_SKIP() << "runs as the server process of the tests above";
    LimitedServer::serve(*parent);
}

}  // namespace http_descriptors_test
