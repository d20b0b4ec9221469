// Replies whose clients read slowly or not at all: a write that makes no progress for the stall
// time ends the connection, the memory of replies not yet sent stays within its budget, and a
// lane holds its own jobs apart from the other routes; and the shares every shared bound keeps.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/server.hpp"
#include "http/server_testing.hpp"
#include "support/http_client.hpp"
#include "support/router_server.hpp"
#include "support/same_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace http_reply_test {

using testing_support::byte_pattern;
using testing_support::eventually;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::RouterServer;
using testing_support::same_bytes;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// A client that sends one request (a GET of target, or the bytes of a whole request) and then
// reads the reply at its own pace; one that reads nothing has a small receive buffer, so that the
// reply stays with the server.
class Reader {
public:
    struct Options {
        bool small_buffer = true;
        std::string headers;  // header lines of the GET, each ending in "\r\n"
        std::string from;     // the loopback address to connect from; the system's choice when empty
    };
    Reader(std::uint16_t port, std::string_view target, const Options& o) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 16 * 1024;
        if (o.small_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        if (!o.from.empty()) {
            ::inet_pton(AF_INET, o.from.c_str(), &addr.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
        }
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
        const std::string request = target.starts_with("/")
                                        ? "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + o.headers + "\r\n"
                                        : std::string(target);
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("send failed");
    }
    explicit Reader(std::uint16_t port, std::string_view target) : Reader(port, target, Options{}) {}
    ~Reader() {
        if (fd_ >= 0) ::close(fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads up to n bytes of what has come; false once the connection has ended.
    bool read_some(std::size_t n, std::chrono::milliseconds wait = 30s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) throw std::runtime_error("nothing came");
        std::string chunk(n, '\0');
        ssize_t got = ::recv(fd_, chunk.data(), n, 0);
        if (got <= 0) return false;
        bytes_.append(chunk, 0, static_cast<std::size_t>(got));
        return true;
    }
    // Reads at the given pace until the connection ends or `body_size` bytes of body have come.
    void read_to_end(std::size_t body_size = SIZE_MAX, std::size_t step = 1 << 20, std::chrono::milliseconds pause = 0ms) {
        while (body().size() < body_size && read_some(step)) std::this_thread::sleep_for(pause);
    }
    // Reads until what came holds text.
    void read_until(std::string_view text) {
        while (bytes_.find(text) == std::string::npos)
            if (!read_some(4096)) throw std::runtime_error("the connection ended first");
    }
    // The reply's body, when the head has come whole.
    std::string_view body() const {
        auto end = bytes_.find("\r\n\r\n");
        return end == std::string::npos ? std::string_view() : std::string_view(bytes_).substr(end + 4);
    }
    std::string_view status_line() const { return std::string_view(bytes_).substr(0, bytes_.find("\r\n")); }
    const std::string& bytes() const { return bytes_; }
    // Goes away: closes the connection, or resets it.
    void leave(bool reset) {
        if (reset) {
            linger abort{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
    std::string bytes_;
};

// Takes its handlers in until the test opens it, or lets some of them through.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_ || let_ > 0; });
        if (!open_) --let_;
    }
    // The handlers that have come to the gate so far, let through or not.
    int arrived() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // n more of them through, the gate staying closed.
    void let(int n) {
        std::lock_guard lock(mutex_);
        let_ += n;
        cv_.notify_all();
    }
    bool wait_for(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 30s, [&] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Closed again, with nobody counted, for handlers still to come.
    void reset() {
        std::lock_guard lock(mutex_);
        open_ = false;
        waiting_ = 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int waiting_ = 0;
    int let_ = 0;
    bool open_ = false;
};

// Opens the gate as the test ends, before the requests it holds are waited for.
struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.open(); }
};

std::string status_of(HttpClient& c, std::string_view target) { return std::to_string(c.get(target).status); }

// GET /api/big, a route of large replies that answers big; a request with X-Hold waits at the
// gate first. A request with X-Owner is signed in as that account, one without it holds by its
// address alone.
http::Router big_reply_router(const std::string& big, Gate& gate) {
    http::Router router;
    router.get("/api/big", [&big, &gate](http::Request& q) {
        if (q.header("X-Hold")) gate.pass();
        return http::text_reply(200, big);
    }, {.large_reply = true, .head_check = [](http::Request& q) -> std::optional<http::Response> {
        q.owner = std::string(q.header("X-Owner").value_or(""));
        q.signed_in = !q.owner.empty();
        return std::nullopt;
    }});
    return router;
}

}  // namespace

// A reply of 16 MiB to a client that reads nothing holds its memory only until the stall time
// has passed without progress; meanwhile the route of large replies finds the budget full and
// does no work. A client that reads the same reply slowly but steadily, for longer than the stall
// time in all, gets it whole. The stall time is long beside the steps the test takes while the
// unread reply must still be held, and beside the steady reader's pauses, so that a loaded
// machine that delays the test's threads does not cut a reader that keeps reading.
TEST(HttpReplies, AnUnreadReplyEndsAfterTheStallTimeAndASteadySlowReaderIsServedWhole) {
    const std::string big = byte_pattern(16 * MiB, 7);
    std::atomic<int> made{0};
    http::Router router;
    router.get("/api/big", [&](http::Request&) {
        ++made;
        return http::text_reply(200, big);
    }, {.large_reply = true});
    router.get("/api/steady", [&](http::Request&) { return http::text_reply(200, big); });
    constexpr auto stall = 3s;
    http::ServerOptions options;
    options.body_stall_timeout = stall;
    options.reply_memory_budget = 16 * MiB;
    RouterServer s(std::move(router), {}, options);

    const auto asked = std::chrono::steady_clock::now();
    Reader unread(s.port(), "/api/big");
    ASSERT_TRUE(unread.read_some(4096));  // on its way
    HttpClient other(s.port());
    EXPECT_EQ(status_of(other, "/api/big"), "503");
    EXPECT_EQ(made.load(), 1);
    // It goes once its client has taken nothing for the stall time, and a new reply is sent.
    ASSERT_TRUE(eventually([&] { return status_of(other, "/api/big") == "200"; }));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, stall);
    unread.read_to_end();
    EXPECT_EQ(unread.status_line(), "HTTP/1.1 200 OK");
    EXPECT_LT(unread.body().size(), big.size());

    // 192 KiB every 50 ms: 16 MiB take longer than the stall time, each pause a sixtieth of it.
    Reader slow(s.port(), "/api/steady", {.small_buffer = false});
    const auto began = std::chrono::steady_clock::now();
    slow.read_to_end(big.size(), 192 * 1024, 50ms);
    EXPECT_GT(std::chrono::steady_clock::now() - began, stall);
    EXPECT_TRUE(same_bytes(slow.body(), big));
}

// A write waits until the socket has room for more, which comes only once a good part of the send
// buffer the kernel has grown for the connection (megabytes on the loopback) is free again: a
// client that takes bytes all along but slowly keeps one write waiting far longer than the stall
// time, and the write goes on because its time starts again each time the client has taken some.
// A stall time of 400 ms, a reply larger than the socket buffers, and a client that takes 32 KiB
// every 20 ms: one wait lasts about a second and the whole about four, while the client never
// stops for more than a pause.
TEST(HttpReplies, AWriteWaitingLongerThanTheStallTimeGoesOnWhileItsClientTakesBytes) {
    const std::string big = byte_pattern(6 * MiB, 5);
    http::Router router;
    router.get("/api/steady", [&](http::Request&) { return http::text_reply(200, big); });
    constexpr auto stall = 400ms;
    http::ServerOptions options;
    options.body_stall_timeout = stall;
    RouterServer s(std::move(router), {}, options);

    Reader slow(s.port(), "/api/steady", {.small_buffer = false});
    const auto began = std::chrono::steady_clock::now();
    slow.read_to_end(big.size(), 32 * 1024, 20ms);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GT(took, 4 * stall);
    EXPECT_TRUE(same_bytes(slow.body(), big)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A body shared by many replies is held once, whoever waits for it: replies of it that nobody
// reads take nothing from the budget, and a route of large replies still finds room.
TEST(HttpReplies, RepliesOfOneSharedBodyTakeNoRoomOfTheBudget) {
    auto shared = std::make_shared<const std::string>(byte_pattern(32 * MiB, 3));
    const std::string own = byte_pattern(24 * MiB, 4);
    http::Router router;
    router.get("/api/shared", [&shared](http::Request&) {
        http::Response r;
        r.shared_body = shared;
        r.set_header("Content-Type", "image/png");
        return r;
    });
    router.get("/api/own", [&own](http::Request&) { return http::text_reply(200, own); }, {.large_reply = true});
    http::ServerOptions options;
    options.reply_memory_budget = 32 * MiB;
    RouterServer s(std::move(router), {}, options);

    std::vector<std::unique_ptr<Reader>> unread;
    for (int i = 0; i < 4; ++i) {
        unread.push_back(std::make_unique<Reader>(s.port(), "/api/shared"));
        ASSERT_TRUE(unread.back()->read_some(4096));
        EXPECT_EQ(unread.back()->status_line(), "HTTP/1.1 200 OK");
    }
    HttpClient c(s.port());
    HttpResponse r = c.get("/api/own");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(same_bytes(r.body, own));
    // Compressed for its client, a shared body is that client's own copy: still the same bytes.
    HttpResponse gz = c.get("/api/shared", {{"Accept-Encoding", "gzip"}});
    EXPECT_FALSE(gz.header("content-encoding"));  // a picture is sent as it is
    EXPECT_TRUE(same_bytes(gz.body, *shared));
}

// A lane of one running and one waiting: a third request is answered busy at once, the routes
// of the blocking pool and the workers are served while the lane is held, and a lane's request
// whose turn comes while unsent replies fill their memory is answered busy before its handler.
TEST(HttpReplies, ALaneHoldsItsOwnJobsAndRefusesPastItsBound) {
    Gate gate;
    std::atomic<int> ran{0};
    const std::string big = byte_pattern(16 * MiB, 9);
    http::Router router;
    router.post("/api/fill", [&](http::Request&) {
        ++ran;
        gate.pass();
        return http::text_reply(200, "filled");
    }, {.lane = http::Lane{.running = 1, .waiting = 1}});
    router.get("/api/file-job", [](http::Request&) { return http::text_reply(200, "file"); }, {.blocking = true});
    router.get("/api/big", [&big](http::Request&) { return http::text_reply(200, big); });
    http::ServerOptions options;
    options.share_per_peer = false;  // the whole lane, for one client
    options.reply_memory_budget = 16 * MiB;
    options.busy_reply = [] { return http::text_reply(503, "busy"); };
    RouterServer s(std::move(router), {}, options);

    auto fill = [&s] { return std::async(std::launch::async, [&s] { return HttpClient(s.port()).request("POST", "/api/fill"); }); };
    std::future<HttpResponse> first, more[2];
    OpenAtEnd open_at_end{gate};
    first = fill();
    ASSERT_TRUE(gate.wait_for(1));
    // Of two more, one waits its turn and the other finds the lane full.
    more[0] = fill();
    more[1] = fill();
    auto ready = [](std::future<HttpResponse>& f) { return f.wait_for(0s) == std::future_status::ready; };
    ASSERT_TRUE(eventually([&] { return ready(more[0]) || ready(more[1]); }));
    const bool first_refused = ready(more[0]);
    HttpResponse refused = more[first_refused ? 0 : 1].get();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "busy");
    HttpClient c(s.port());
    EXPECT_EQ(c.get("/api/file-job").body, "file");
    EXPECT_EQ(ran.load(), 1);
    gate.open();
    EXPECT_EQ(first.get().body, "filled");
    EXPECT_EQ(more[first_refused ? 1 : 0].get().body, "filled");

    // Unsent replies past the budget: the lane's next request does no work.
    Reader unread(s.port(), "/api/big");
    ASSERT_TRUE(unread.read_some(4096));
    const int before = ran.load();
    EXPECT_EQ(c.request("POST", "/api/fill").status, 503);
    EXPECT_EQ(ran.load(), before);
}

// The check from the head comes before a lane's place and before the memory of unsent replies:
// with the lane held and the budget full, requests refused by it, with a body or without, get
// their refusal at once and leave the lane's place and the memory to the requests let through.
TEST(HttpReplies, ARequestRefusedFromItsHeadTakesNoLanePlaceAndFindsNoBudgetFull) {
    Gate gate;
    std::atomic<int> ran{0};
    const std::string big = byte_pattern(16 * MiB, 5);
    auto with_key = [](http::Request& q) -> std::optional<http::Response> {
        if (q.header("X-Key") == "k") return std::nullopt;
        return http::text_reply(401, "who?");
    };
    http::Router router;
    router.post("/api/fill", [&](http::Request&) {
        ++ran;
        gate.pass();
        return http::text_reply(200, "filled");
    }, {.lane = http::Lane{.running = 1, .waiting = 1}, .head_check = with_key});
    router.get("/api/big", [&big](http::Request&) { return http::text_reply(200, big); },
               {.large_reply = true, .head_check = with_key});
    http::ServerOptions options;
    options.share_per_peer = false;  // the whole lane, for one client
    options.reply_memory_budget = 16 * MiB;
    options.busy_reply = [] { return http::text_reply(503, "busy"); };
    RouterServer s(std::move(router), {}, options);

    OpenAtEnd open_at_end{gate};
    auto fill = [&s] {
        return std::async(std::launch::async,
                          [&s] { return HttpClient(s.port()).request("POST", "/api/fill", {{"X-Key", "k"}}); });
    };
    std::future<HttpResponse> running = fill();
    ASSERT_TRUE(gate.wait_for(1));
    // A refusal that waited for a place would wait for the gate: the client's bound ends it.
    HttpClient stranger(s.port(), 30s);
    for (int i = 0; i < 20; ++i) {
        HttpResponse without_body = stranger.request("POST", "/api/fill");
        EXPECT_EQ(without_body.status, 401);
        EXPECT_EQ(without_body.body, "who?");
        EXPECT_EQ(stranger.request("POST", "/api/fill", {}, "{}").status, 401);
    }
    // The waiting place is still free: of two more, one takes it and the other finds the lane full.
    std::future<HttpResponse> more[2] = {fill(), fill()};
    auto ready = [](std::future<HttpResponse>& f) { return f.wait_for(0s) == std::future_status::ready; };
    ASSERT_TRUE(eventually([&] { return ready(more[0]) || ready(more[1]); }));
    const int refused = ready(more[0]) ? 0 : 1;
    EXPECT_EQ(more[refused].get().body, "busy");
    EXPECT_EQ(ran.load(), 1);
    gate.open();
    EXPECT_EQ(running.get().body, "filled");
    EXPECT_EQ(more[1 - refused].get().body, "filled");

    // With the memory of unsent replies full, a refused request is still refused, not busy.
    Reader unread(s.port(), "/api/big", {.headers = "X-Key: k\r\n"});
    ASSERT_TRUE(unread.read_some(4096));
    EXPECT_EQ(HttpClient(s.port()).get("/api/big").status, 401);
    EXPECT_EQ(HttpClient(s.port()).get("/api/big", {{"X-Key", "k"}}).status, 503);
}

// A request that waits in a lane for a client that has closed or reset its connection is not
// handled when its turn comes: the lane goes on with the next one. A client that has sent its
// next request ahead is still there and gets both replies.
TEST(HttpReplies, ALaneSkipsTheRequestsOfClientsThatHaveGone) {
    Gate gate;
    std::atomic<int> checked{0};
    std::mutex ran_mutex;
    std::vector<std::string> ran;
    http::Router router;
    router.post("/api/fill/{n}", [&](http::Request& q) {
        const auto n = q.path_param<std::string>("n");
        {
            std::lock_guard lock(ran_mutex);
            ran.push_back(n);
        }
        if (n == "first") gate.pass();
        return http::text_reply(200, "filled " + n);
    }, {.lane = http::Lane{.running = 1, .waiting = 8}, .head_check = [&](http::Request&) -> std::optional<http::Response> {
        ++checked;
        return std::nullopt;
    }});
    router.get("/api/ping", [](http::Request&) { return http::text_reply(200, "pong"); });
    http::ServerOptions options;
    options.share_per_peer = false;  // the whole lane, for one client
    options.io_threads = 1;  // the lane's places are taken in the order the checks end
    RouterServer s(std::move(router), {}, options);

    OpenAtEnd open_at_end{gate};
    auto fill_request = [](const std::string& n) { return "POST /api/fill/" + n + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"; };
    std::future<HttpResponse> first =
        std::async(std::launch::async, [&s] { return HttpClient(s.port()).request("POST", "/api/fill/first"); });
    ASSERT_TRUE(gate.wait_for(1));
    std::vector<std::unique_ptr<Reader>> leaving;
    for (int i = 0; i < 6; ++i) leaving.push_back(std::make_unique<Reader>(s.port(), fill_request("gone" + std::to_string(i))));
    Reader ahead(s.port(), fill_request("ahead") + "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n", {.small_buffer = false});
    ASSERT_TRUE(eventually([&] { return checked.load() == 8; }));
    for (std::size_t i = 0; i < leaving.size(); ++i) leaving[i]->leave(i % 2 == 1);

    gate.open();
    EXPECT_EQ(first.get().body, "filled first");
    ahead.read_until("pong");
    EXPECT_NE(ahead.bytes().find("filled ahead"), std::string::npos);
    std::lock_guard lock(ran_mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "ahead"}));
}

// Every shared bound of a request's path keeps shares by the request's keys, and so does a
// handler's own bound that takes by them (as the import memory does). Each bound below is sized so
// that a share is two units and the whole eight. A signed-in owner "a" takes four units from two
// addresses, past its share while room stays for others; a stranger (no account) takes two from
// one address. With six of eight held, "a" and any stranger find no room, as each must leave a
// share free; a colleague signed in as "b", from a's own address, is served in what is kept. A
// request that alone could never be given its room (five units from a stranger) is refused for
// good at once, while five units for "b" are only busy. Without shares, one client may take the
// whole: the probes of one unit are served, the large ones busy. (The connections' share of the
// descriptors, a cap by address, needs a limit on them:
// HttpDescriptors.OnePeerAddressHoldsOnlyItsShareOfDescriptors.)
TEST(HttpReplies, EveryBoundKeepsSharesEachHolderIsSureOf) {
    constexpr std::size_t unit = 256 * 1024;  // of a body: past a request head's size
    const std::string big = byte_pattern(8 * MiB, 6);
    using Holding = std::shared_ptr<void>;
    struct Who {
        std::string from, owner;
        bool signed_in = false;
    };
    auto owner_headers = [](const Who& w) {
        testing_support::HeaderList h;
        if (!w.owner.empty()) h.emplace_back("X-Owner", w.owner);
        if (w.signed_in) h.emplace_back("X-Signed-In", "1");
        return h;
    };
    auto owner_lines = [&owner_headers](const Who& w) {
        std::string lines;
        for (const auto& [name, value] : owner_headers(w)) lines += name + ": " + value + "\r\n";
        return lines;
    };
    auto by_owner = [](http::Request& q) -> std::optional<http::Response> {
        q.owner = std::string(q.header("X-Owner").value_or(""));
        q.signed_in = q.header("X-Signed-In").has_value();
        return std::nullopt;
    };
    // A body whose room the server has found (it asked for the bytes) and that then stops coming,
    // having sent enough to stay above a working pace for the test (so that no body is shed to
    // make room for a probe).
    auto stalled_body = [&](std::uint16_t port, const Who& w, const char* target, std::size_t size) -> Holding {
        auto c = std::make_shared<HttpClient>(port, 60s, w.from);
        c->send_raw(std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\n" + owner_lines(w) +
                    "Expect: 100-continue\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
        EXPECT_EQ(c->read_head().substr(0, 12), "HTTP/1.1 100");
        c->send_raw(std::string(size / 2, 's'));
        return c;
    };
    auto status = [](const HttpResponse& r) { return std::to_string(r.status); };

    struct Bound {
        const char* name;
        // The routes and the budgets; a gate that holds requests sent with X-Hold.
        std::function<void(http::Router&, http::ServerOptions&, Gate&)> setup;
        std::function<Holding(std::uint16_t, const Who&, Gate&, int held_before)> hold;
        std::function<std::string(std::uint16_t, const Who&, int units)> probe;
        std::string served, refused;
        bool sized = false;  // whether a probe may ask for more than a unit
    };
    TempDir spool;
    auto bound = std::make_shared<SharedBound>(8, 2);  // a handler's own
    auto held_request = [&owner_headers](const char* method, const char* target) {
        return [&owner_headers, method, target](std::uint16_t port, const Who& w, Gate& gate, int held_before) -> Holding {
            auto headers = owner_headers(w);
            headers.emplace_back("X-Hold", "1");
            auto f = std::make_shared<std::future<HttpResponse>>(std::async(std::launch::async, [=] {
                return HttpClient(port, 60s, w.from).request(method, target, headers);
            }));
            EXPECT_TRUE(gate.wait_for(held_before + 1));
            return f;
        };
    };
    const std::vector<Bound> bounds = {
        {"body memory",
         [&](http::Router& r, http::ServerOptions& o, Gate&) {
             o.body_memory_budget = 8 * unit;
             o.spool_dir = spool.path();
             r.post("/api/body", [](http::Request& q) {
                 q.body.check();
                 return http::text_reply(200, q.body.spooled() ? "spooled" : "memory");
             }, {.head_check = by_owner});
         },
         [&](std::uint16_t port, const Who& w, Gate&, int) { return stalled_body(port, w, "/api/body", unit); },
         [&](std::uint16_t port, const Who& w, int) {
             // Without room in memory, a spooled body needs room there for its block.
             HttpResponse r = HttpClient(port, 60s, w.from).request("POST", "/api/body", owner_headers(w), std::string(unit, 'b'));
             return r.status == 200 ? r.body : std::to_string(r.status);
         },
         "memory", "503"},
        {"spool",
         [&](http::Router& r, http::ServerOptions& o, Gate&) {
             o.spool_budget = 8 * unit;
             r.post("/api/file", [](http::Request& q) { return http::text_reply(200, std::to_string(q.body.read_all().size())); },
                    {.spool_dir = spool.path(), .head_check = by_owner});
         },
         [&](std::uint16_t port, const Who& w, Gate&, int) { return stalled_body(port, w, "/api/file", unit); },
         [&](std::uint16_t port, const Who& w, int units) {
             return status(HttpClient(port, 60s, w.from).request("POST", "/api/file", owner_headers(w), std::string(units * unit, 'f')));
         },
         "200", "503", true},
        {"unsent replies",
         [&](http::Router& r, http::ServerOptions& o, Gate&) {
             o.reply_memory_budget = 8 * 8 * MiB;
             r.get("/api/big", [&big](http::Request&) { return http::text_reply(200, big); },
                   {.large_reply = true, .head_check = by_owner});
         },
         [&](std::uint16_t port, const Who& w, Gate&, int) -> Holding {
             auto reader = std::make_shared<Reader>(port, "/api/big", Reader::Options{.headers = owner_lines(w), .from = w.from});
             EXPECT_TRUE(reader->read_some(4096));
             EXPECT_EQ(reader->status_line(), "HTTP/1.1 200 OK");
             return reader;
         },
         [&](std::uint16_t port, const Who& w, int) { return status(HttpClient(port, 60s, w.from).get("/api/big", owner_headers(w))); },
         "200", "503"},
        {"lane places",
         [&](http::Router& r, http::ServerOptions&, Gate& gate) {
             r.post("/api/fill", [&gate](http::Request& q) {
                 if (q.header("X-Hold")) gate.pass();
                 return http::text_reply(200, "filled");
             }, {.lane = http::Lane{.running = 8, .waiting = 0}, .head_check = by_owner});
         },
         held_request("POST", "/api/fill"),
         [&](std::uint16_t port, const Who& w, int) {
             return status(HttpClient(port, 60s, w.from).request("POST", "/api/fill", owner_headers(w)));
         },
         "200", "503"},
        {"a handler's own bound",
         [&](http::Router& r, http::ServerOptions&, Gate& gate) {
             r.post("/api/take", [&gate, bound](http::Request& q) {
                 BoundClaim claim(bound, q.shares);
                 switch (claim.grow(std::stoul(std::string(q.header("X-Units").value_or("1"))))) {
                 case BoundClaim::Room::taken:
                     if (q.header("X-Hold")) gate.pass();
                     return http::text_reply(200, "taken");
                 case BoundClaim::Room::busy:
                     return http::text_reply(503, "busy");
                 case BoundClaim::Room::never:
                     break;
                 }
                 return http::text_reply(413, "never");
             }, {.head_check = by_owner});
         },
         held_request("POST", "/api/take"),
         [&](std::uint16_t port, const Who& w, int units) {
             auto headers = owner_headers(w);
             headers.emplace_back("X-Units", std::to_string(units));
             return status(HttpClient(port, 60s, w.from).request("POST", "/api/take", headers));
         },
         "200", "503", true},
    };

    for (bool shares : {true, false}) {
        for (const Bound& b : bounds) {
            SCOPED_TRACE(std::string(b.name) + (shares ? ", shares" : ", no shares"));
            Gate gate;
            http::Router router;
            http::ServerOptions options;
            options.share_per_peer = shares;
            b.setup(router, options, gate);
            RouterServer s(std::move(router), {}, options);
            std::vector<Holding> holdings;
            OpenAtEnd open_at_end{gate};
            int held = 0;
            const Who a2{"127.0.0.2", "a", true}, a3{"127.0.0.3", "a", true}, stranger5{"127.0.0.5", ""};
            for (const Who& w : {a2, a3, a2, a3, stranger5, stranger5}) holdings.push_back(b.hold(s.port(), w, gate, held++));
            const std::string& past_share = shares ? b.refused : b.served;
            EXPECT_EQ(b.probe(s.port(), {"127.0.0.4", "a", true}, 1), past_share) << "the owner past its share";
            EXPECT_EQ(b.probe(s.port(), {"127.0.0.6", ""}, 1), past_share) << "a stranger";
            EXPECT_EQ(b.probe(s.port(), {"127.0.0.6", "link"}, 1), past_share) << "a stranger through a public link";
            EXPECT_EQ(b.probe(s.port(), {"127.0.0.2", "b", true}, 1), b.served) << "a colleague at the owner's address";
            if (b.sized) {
                EXPECT_EQ(b.probe(s.port(), {"127.0.0.6", ""}, 5), shares ? "413" : "503") << "never, for a stranger";
                EXPECT_EQ(b.probe(s.port(), {"127.0.0.7", "b", true}, 5), "503") << "not now, for one signed in";
            }
        }
    }
}

// What a holder's replies hold past its room, let through because their work is done, takes no
// one else's room: four large replies of one account, made at once (each passed the look at the
// memory of unsent replies while nothing was held there), fill that memory and more; the
// account's next request is refused, a stranger's too (it would take the share kept for those
// signed in), and a colleague's, within its share, is served. Twice: once all is written, what
// was let through past room is gone with it.
TEST(HttpReplies, RepliesLetThroughPastTheirHoldersRoomTakeNoOneElses) {
    using http::testing::Bound;
    const std::string big = byte_pattern(8 * MiB, 7);
    Gate gate;
    http::Router router = big_reply_router(big, gate);
    http::ServerOptions options;
    options.reply_memory_budget = 4 * 8 * MiB;  // a share holds one reply
    RouterServer s(std::move(router), {}, options);
    OpenAtEnd open_at_end{gate};
    auto status = [&s](const char* from, const char* owner) {
        testing_support::HeaderList h;
        if (*owner) h.emplace_back("X-Owner", owner);
        return HttpClient(s.port(), 60s, from).get("/api/big", h).status;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        gate.reset();
        std::vector<std::unique_ptr<Reader>> replies;
        for (int i = 0; i < 4; ++i)
            replies.push_back(std::make_unique<Reader>(
                s.port(), "/api/big", Reader::Options{.headers = "X-Owner: a\r\nX-Hold: 1\r\n", .from = "127.0.0.2"}));
        ASSERT_TRUE(gate.wait_for(4));
        gate.open();
        for (auto& r : replies) ASSERT_TRUE(r->read_some(4096));
        const http::testing::Holdings made = http::testing::held(s.server, Bound::unsent_replies, "", "a");
        EXPECT_EQ(made.owner, 4 * 8 * MiB);
        EXPECT_GT(made.over, 0u);
        EXPECT_EQ(status("127.0.0.3", "a"), 503u) << "the account past its room";
        EXPECT_EQ(status("127.0.0.4", ""), 503u) << "a stranger";
        EXPECT_EQ(status("127.0.0.2", "b"), 200u) << "a colleague";
        replies.clear();
        EXPECT_TRUE(eventually([&] { return http::testing::held(s.server, Bound::unsent_replies, "", "") == http::testing::Holdings{}; }));
    }
}

// A burst of one account's requests for large replies that it reads nothing of: however many
// workers could make them at once, the account makes four at once while its unsent replies are
// within its share, and one at a time once they are past it, each looking at the memory as it
// starts, so that the burst is refused once its replies fill the account's room (all but a share:
// 48 MiB, six replies); a colleague's large reply is served meanwhile.
TEST(HttpReplies, ABurstOfOneAccountsLargeRepliesIsRefusedPastItsRoom) {
    using http::testing::Bound;
    const std::string big = byte_pattern(8 * MiB, 11);
    Gate gate;
    http::Router router = big_reply_router(big, gate);
    http::ServerOptions options;
    options.worker_threads = 32;  // more than the burst
    options.reply_memory_budget = 64 * MiB;  // a share of 16 MiB, two replies
    RouterServer s(std::move(router), {}, options);
    OpenAtEnd open_at_end{gate};
    std::vector<std::unique_ptr<Reader>> burst;
    for (int i = 0; i < 20; ++i)
        burst.push_back(std::make_unique<Reader>(
            s.port(), "/api/big", Reader::Options{.headers = "X-Owner: clerk\r\nX-Hold: 1\r\n", .from = "127.0.0.2"}));
    // Every request of the burst is being made or waits for its turn.
    auto all_in = [&] { return eventually([&] { return gate.arrived() + http::testing::large_replies_waiting(s.server) == 20; }); };
    ASSERT_TRUE(all_in());
    EXPECT_EQ(gate.arrived(), 4) << "within its share";
    gate.let(4);
    ASSERT_TRUE(eventually([&] { return http::testing::held(s.server, Bound::unsent_replies, "", "clerk").owner == 32 * MiB; }));
    ASSERT_TRUE(all_in());
    EXPECT_EQ(gate.arrived(), 5) << "past its share";
    gate.open();
    int served = 0;
    for (auto& r : burst) {
        ASSERT_TRUE(r->read_some(4096));
        served += r->status_line() == "HTTP/1.1 200 OK";
    }
    EXPECT_EQ(served, 6);
    EXPECT_EQ(http::testing::held(s.server, Bound::unsent_replies, "", "clerk").owner, 48 * MiB);
    HttpResponse colleague = HttpClient(s.port(), 60s, "127.0.0.2").get("/api/big", {{"X-Owner", "colleague"}});
    EXPECT_EQ(colleague.status, 200);
    EXPECT_TRUE(same_bytes(colleague.body, big));
}

// Whatever way a request ends, every shared bound it took from is given back: the whole, its
// address's share and its owner's. Each case below ends requests of a public link's owner ("l1",
// counted for its address and its owner at once) one way, having first seen them hold what that
// way takes (a stalled body in memory and in the spool, an unread reply, lane places, a handler's
// own bound), and then waits for every bound to be back at nothing.
TEST(HttpReplies, EveryWayARequestEndsGivesBackWhatItHeld) {
    using http::testing::Bound;
    using http::testing::held;
    using http::testing::held_in_lane;
    const std::string big = byte_pattern(8 * MiB, 2);
    TempDir spool;
    Gate gate;
    std::atomic<int> lane_ran{0};
    auto own = std::make_shared<SharedBound>(8, 2);
    auto by_owner = [](http::Request& q) -> std::optional<http::Response> {
        q.owner = std::string(q.header("X-Owner").value_or(""));
        return std::nullopt;
    };
    auto size = [](http::Request& q) { return http::text_reply(200, std::to_string(q.body.read_all().size())); };
    http::Router router;
    router.post("/api/body", size, {.body_limit = 1 * MiB, .head_check = by_owner});
    router.post("/api/file", size, {.body_limit = 4 * MiB, .spool_dir = spool.path(), .head_check = by_owner});
    router.get("/api/big", [&big](http::Request&) { return http::text_reply(200, big); }, {.large_reply = true, .head_check = by_owner});
    router.post("/api/lane", [&](http::Request& q) {
        ++lane_ran;
        if (q.header("X-Hold")) gate.pass();
        return size(q);
    }, {.lane = http::Lane{.running = 1, .waiting = 4}, .head_check = by_owner});
    router.post("/api/take", [&](http::Request& q) {
        BoundClaim claim(own, q.shares);
        const auto room = claim.grow(std::stoul(std::string(q.header("X-Units").value_or("1"))));
        if (room == BoundClaim::Room::taken && q.header("X-Hold")) gate.pass();
        return room == BoundClaim::Room::taken ? http::text_reply(200, "taken")
                                               : http::text_reply(room == BoundClaim::Room::busy ? 503 : 413, "no");
    }, {.head_check = by_owner});
    router.get("/ws", [](http::Request&) { return http::upgrade_reply([](std::shared_ptr<http::WebSocket>) {}); },
               {.head_check = by_owner});
    http::ServerOptions options;
    options.body_memory_budget = 2 * MiB;
    options.spool_budget = 16 * MiB;
    options.reply_memory_budget = 64 * MiB;
    options.spool_dir = spool.path();
    options.body_stall_timeout = 2s;
    RouterServer s(std::move(router), {}, options);
    const std::uint16_t port = s.port();

    const std::string me = "127.0.0.1";
    auto holdings = [&](const char* name, const http::testing::Holdings& a, const http::testing::Holdings& b) {
        return std::string(name) + " " + std::to_string(a.whole) + "/" + std::to_string(a.address) + "/" + std::to_string(a.owner) +
               "/" + std::to_string(b.owner) + (a.over ? " over " + std::to_string(a.over) : "") + "; ";
    };
    // Each bound: in all / by this address / by l1 / by l2, and what was let through past room.
    auto now = [&] {
        std::string all;
        for (auto [name, bound] : {std::pair{"connections", Bound::connections}, std::pair{"body memory", Bound::body_memory},
                                   std::pair{"spool", Bound::spool}, std::pair{"unsent replies", Bound::unsent_replies}})
            all += holdings(name, held(s.server, bound, me, "l1"), held(s.server, bound, me, "l2"));
        all += holdings("lane", held_in_lane(s.server, "POST", "/api/lane", me, "l1"), held_in_lane(s.server, "POST", "/api/lane", me, "l2"));
        const std::string key = http::testing::address_key(me);
        all += holdings("own", {own->whole().held(), own->held_by_address(key), own->held_by_owner("l1")},
                        {0, 0, own->held_by_owner("l2")});
        return all;
    };
    const std::string nothing = now();
    auto holds = [&](Bound bound) { return eventually([&] { return held(s.server, bound, me, "l1").owner > 0; }); };
    auto request = [](std::string_view method, std::string_view target, std::string_view owner, std::size_t length,
                      std::string_view extra = {}) {
        return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nX-Owner: " + std::string(owner) + "\r\n" +
               std::string(extra) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // A body in memory and one in the spool, each stopped after its first bytes (enough to stay
    // above a working pace: neither is shed), and an unread reply.
    auto hold_bodies_and_a_reply = [&](std::vector<std::unique_ptr<Reader>>& held_by) {
        const std::string first(64 * 1024, 'f');
        held_by.push_back(std::make_unique<Reader>(port, request("POST", "/api/body", "l1", 512 * 1024) + first));
        ASSERT_TRUE(eventually([&] { return held(s.server, Bound::body_memory, me, "l1").owner == 512 * 1024; }));
        held_by.push_back(std::make_unique<Reader>(port, request("POST", "/api/file", "l1", 2 * MiB) + first));
        ASSERT_TRUE(eventually([&] { return held(s.server, Bound::spool, me, "l1").owner == 2 * MiB; }));
        held_by.push_back(std::make_unique<Reader>(port, "/api/big", Reader::Options{.headers = "X-Owner: l1\r\n"}));
        ASSERT_TRUE(held_by.back()->read_some(4096));
        ASSERT_TRUE(holds(Bound::unsent_replies));
    };

    struct Case {
        const char* way;
        std::function<void()> end;
    };
    const std::vector<Case> cases = {
        {"reply written", [&] {
             HttpClient c(port);
             const testing_support::HeaderList l1 = {{"X-Owner", "l1"}};
             EXPECT_EQ(c.request("POST", "/api/body", l1, std::string(100000, 'b')).body, "100000");
             EXPECT_EQ(c.request("POST", "/api/file", l1, std::string(MiB, 'f')).body, std::to_string(MiB));
             EXPECT_TRUE(same_bytes(c.get("/api/big", l1).body, big));
             EXPECT_EQ(c.request("POST", "/api/lane", l1, "la").body, "2");
             EXPECT_EQ(c.request("POST", "/api/take", l1).body, "taken");
         }},
        {"413", [&] {
             for (const char* target : {"/api/body", "/api/file"}) {
                 // Refused midway, its connection closed after the reply.
                 HttpClient c(port);
                 const std::size_t past = std::string_view(target) == "/api/body" ? 1 * MiB + 1 : 4 * MiB + 1;
                 c.send_raw(std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nX-Owner: l1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            testing_support::chunked_body(std::string(past, 'c'), 70000));
                 EXPECT_EQ(c.read_response("POST").status, 413) << target;
             }
             EXPECT_EQ(HttpClient(port).request("POST", "/api/take", {{"X-Owner", "l1"}, {"X-Units", "9"}}).status, 413);
         }},
        {"503", [&] {
             // Of the lane's five places, a stranger's link takes three: a fourth is refused; a
             // handler's own bound, held in part, refuses more than is left.
             std::vector<std::future<HttpResponse>> held_by;
             for (int i = 0; i < 3; ++i)
                 held_by.push_back(std::async(std::launch::async, [port] {
                     return HttpClient(port).request("POST", "/api/lane", {{"X-Owner", "l1"}, {"X-Hold", "1"}});
                 }));
             ASSERT_TRUE(gate.wait_for(1));
             ASSERT_TRUE(eventually([&] { return held_in_lane(s.server, "POST", "/api/lane", me, "l1").owner == 3; }));
             EXPECT_EQ(HttpClient(port).request("POST", "/api/lane", {{"X-Owner", "l1"}}).status, 503);
             gate.open();
             for (auto& f : held_by) EXPECT_EQ(f.get().status, 200);
             gate.reset();
             std::future<HttpResponse> taking = std::async(std::launch::async, [port] {
                 return HttpClient(port).request("POST", "/api/take", {{"X-Owner", "l1"}, {"X-Hold", "1"}, {"X-Units", "3"}});
             });
             ASSERT_TRUE(gate.wait_for(1));
             EXPECT_EQ(HttpClient(port).request("POST", "/api/take", {{"X-Owner", "l1"}, {"X-Units", "2"}}).status, 503);
             gate.open();
             EXPECT_EQ(taking.get().status, 200);
         }},
        {"reset", [&] {
             std::vector<std::unique_ptr<Reader>> held_by;
             hold_bodies_and_a_reply(held_by);
             for (auto& r : held_by) r->leave(true);
         }},
        {"stall time-out", [&] {
             std::vector<std::unique_ptr<Reader>> held_by;
             hold_bodies_and_a_reply(held_by);
             // The server ends them; the clients stay until the bounds are back.
             EXPECT_TRUE(eventually([&] { return now() == nothing; })) << now();
         }},
        {"a dropped lane job", [&] {
             std::future<HttpResponse> running = std::async(std::launch::async, [port] {
                 return HttpClient(port).request("POST", "/api/lane", {{"X-Owner", "l2"}, {"X-Hold", "1"}});
             });
             ASSERT_TRUE(gate.wait_for(1));
             const int ran = lane_ran.load();
             std::vector<std::unique_ptr<Reader>> waiting;
             for (int i = 0; i < 2; ++i) waiting.push_back(std::make_unique<Reader>(port, request("POST", "/api/lane", "l1", 1000) + std::string(1000, 'w')));
             ASSERT_TRUE(eventually([&] {
                 return held_in_lane(s.server, "POST", "/api/lane", me, "l1").owner == 2 && held(s.server, Bound::body_memory, me, "l1").owner == 2000;
             }));
             waiting[0]->leave(false);
             waiting[1]->leave(true);
             gate.open();
             EXPECT_EQ(running.get().status, 200);
             EXPECT_TRUE(eventually([&] { return now() == nothing; })) << now();
             EXPECT_EQ(lane_ran.load(), ran);
         }},
        {"keep-alive with another token", [&] {
             HttpClient c(port);
             EXPECT_TRUE(same_bytes(c.get("/api/big", {{"X-Owner", "l1"}}).body, big));
             std::future<HttpResponse> next = std::async(std::launch::async, [&c] {
                 return c.request("POST", "/api/lane", {{"X-Owner", "l2"}, {"X-Hold", "1"}}, std::string(1000, 'k'));
             });
             ASSERT_TRUE(gate.wait_for(1));
             // The first request's holdings went with it, though its connection goes on.
             for (Bound bound : {Bound::body_memory, Bound::unsent_replies})
                 EXPECT_EQ(held(s.server, bound, me, "l1").owner, 0u);
             EXPECT_EQ(held(s.server, Bound::body_memory, me, "l2").owner, 1000u);
             EXPECT_EQ(held_in_lane(s.server, "POST", "/api/lane", me, "l2").owner, 1u);
             gate.open();
             EXPECT_EQ(next.get().body, "1000");
         }},
        {"WebSocket upgrade", [&] {
             testing_support::WsClient ws(port, "/ws", {{"X-Owner", "l1"}});
             // The connection stays counted for its peer while the WebSocket lives, nothing else.
             EXPECT_EQ(held(s.server, Bound::connections, me, "l1").address, 1u);
             EXPECT_EQ(held(s.server, Bound::unsent_replies, me, "l1").whole, 0u);
             ws.close();
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.way);
        gate.reset();
        k.end();
        EXPECT_TRUE(eventually([&] { return now() == nothing; })) << now();
    }
}

// A lane serves its holders in rotation, and a holder within its share always finds a place: of a
// lane of one running and seven waiting, "a" takes six places, past its share of two while two
// stay free; "b" and "c" take the two; "d", within its share, finds the lane full and takes the
// place of a's newest waiting request, which is answered busy at once. Then the holders take
// turns: b, c and d run right after the one running, before a's four left.
TEST(HttpReplies, ALaneServesItsHoldersInTurnAndKeepsTheirShares) {
    Gate gate;
    std::mutex ran_mutex;
    std::vector<std::string> ran;
    http::Router router;
    router.post("/api/fill", [&](http::Request& q) {
        {
            std::lock_guard lock(ran_mutex);
            ran.push_back(q.owner);
        }
        if (q.header("X-Hold")) gate.pass();
        return http::text_reply(200, "filled");
    }, {.lane = http::Lane{.running = 1, .waiting = 7}, .head_check = [](http::Request& q) -> std::optional<http::Response> {
        q.owner = std::string(q.header("X-Owner").value_or(""));
        q.signed_in = true;
        return std::nullopt;
    }});
    http::ServerOptions options;
    options.busy_reply = [] { return http::text_reply(503, "busy"); };
    RouterServer s(std::move(router), {}, options);
    OpenAtEnd open_at_end{gate};
    auto fill = [&s](std::string owner, bool hold) {
        return std::async(std::launch::async, [&s, owner, hold] {
            testing_support::HeaderList h = {{"X-Owner", owner}};
            if (hold) h.emplace_back("X-Hold", "1");
            return HttpClient(s.port()).request("POST", "/api/fill", h);
        });
    };
    auto places = [&](std::string_view owner) { return http::testing::held_in_lane(s.server, "POST", "/api/fill", "127.0.0.1", owner).owner; };
    std::vector<std::future<HttpResponse>> a;
    a.push_back(fill("a", true));
    ASSERT_TRUE(gate.wait_for(1));
    for (int i = 1; i < 6; ++i) {
        a.push_back(fill("a", false));
        ASSERT_TRUE(eventually([&] { return places("a") == static_cast<std::uint64_t>(i + 1); }));
    }
    EXPECT_EQ(HttpClient(s.port()).request("POST", "/api/fill", {{"X-Owner", "a"}}).status, 503);
    std::vector<std::future<HttpResponse>> others;
    for (const char* holder : {"b", "c"}) {
        others.push_back(fill(holder, false));
        ASSERT_TRUE(eventually([&] { return places(holder) == 1; }));
    }
    others.push_back(fill("d", false));
    // a's newest is answered busy at once, its place d's.
    ASSERT_EQ(a.back().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(a.back().get().body, "busy");
    a.pop_back();
    EXPECT_TRUE(eventually([&] { return places("d") == 1 && places("a") == 5; }));
    gate.open();
    for (auto& f : a) EXPECT_EQ(f.get().status, 200);
    for (auto& f : others) EXPECT_EQ(f.get().status, 200);
    std::lock_guard lock(ran_mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d", "a", "a", "a", "a"}));
}

}  // namespace http_reply_test
