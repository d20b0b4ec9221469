// Replies whose clients read slowly or not at all: a write that makes no progress for the stall
// time ends the connection, the memory of replies not yet sent stays within its budget, and a
// lane holds its own jobs apart from the other routes.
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
#include "support/http_client.hpp"
#include "support/router_server.hpp"
#include "support/same_bytes.hpp"
#include "support/wait.hpp"

namespace http_reply_test {

using testing_support::byte_pattern;
using testing_support::eventually;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::RouterServer;
using testing_support::same_bytes;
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

// Takes its handlers in until the test opens it.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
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

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

std::string status_of(HttpClient& c, std::string_view target) { return std::to_string(c.get(target).status); }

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
    options.reply_memory_budget = 16 * MiB;
    options.busy_reply = [] { return http::text_reply(503, "busy"); };
    RouterServer s(std::move(router), {}, options);

    auto fill = [&s] { return std::async(std::launch::async, [&s] { return HttpClient(s.port()).request("POST", "/api/fill"); }); };
    struct OpenAtEnd {
        Gate& gate;
        ~OpenAtEnd() { gate.open(); }  // before the requests are waited for
    };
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
    options.reply_memory_budget = 16 * MiB;
    options.busy_reply = [] { return http::text_reply(503, "busy"); };
    RouterServer s(std::move(router), {}, options);

    struct OpenAtEnd {
        Gate& gate;
        ~OpenAtEnd() { gate.open(); }  // before the requests are waited for
    } open_at_end{gate};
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
    options.io_threads = 1;  // the lane's places are taken in the order the checks end
    RouterServer s(std::move(router), {}, options);

    struct OpenAtEnd {
        Gate& gate;
        ~OpenAtEnd() { gate.open(); }
    } open_at_end{gate};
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

// In network mode (shares per peer), the unsent replies of one owner, from however many addresses,
// and those of one address hold no more than a quarter of the budget: past it, their own requests
// of large replies are answered busy and everyone else's are served. Without shares, one client
// may fill the whole budget.
TEST(HttpReplies, AnOwnerOrAnAddressHoldsOnlyAShareOfTheUnsentReplies) {
    const std::string big = byte_pattern(8 * MiB, 6);
    for (bool shares : {true, false}) {
        SCOPED_TRACE(shares ? "shares" : "no shares");
        http::Router router;
        router.get("/api/big", [&big](http::Request&) { return http::text_reply(200, big); },
                   {.large_reply = true, .head_check = [](http::Request& q) -> std::optional<http::Response> {
                        q.owner = std::string(q.header("X-Owner").value_or(""));
                        return std::nullopt;
                    }});
        http::ServerOptions options;
        options.reply_memory_budget = 64 * MiB;  // a share of 16 MiB: two of these replies
        options.share_per_peer = shares;
        RouterServer s(std::move(router), {}, options);
        auto by = [](const std::string& owner) { return owner.empty() ? std::string() : "X-Owner: " + owner + "\r\n"; };
        std::vector<std::unique_ptr<Reader>> unread;
        for (auto [from, owner] : {std::pair{"127.0.0.2", "a"}, {"127.0.0.3", "a"}, {"127.0.0.4", ""}, {"127.0.0.4", ""}}) {
            unread.push_back(std::make_unique<Reader>(s.port(), "/api/big", Reader::Options{.headers = by(owner), .from = from}));
            ASSERT_TRUE(unread.back()->read_some(4096));
            EXPECT_EQ(unread.back()->status_line(), "HTTP/1.1 200 OK");
        }
        auto status = [&](const char* from, const std::string& owner) {
            HttpClient c(s.port(), 60s, from);
            return c.get("/api/big", owner.empty() ? testing_support::HeaderList{} : testing_support::HeaderList{{"X-Owner", owner}}).status;
        };
        EXPECT_EQ(status("127.0.0.5", "a"), shares ? 503u : 200u);  // its owner holds its share
        EXPECT_EQ(status("127.0.0.4", ""), shares ? 503u : 200u);   // its address does
        EXPECT_EQ(status("127.0.0.4", "b"), shares ? 503u : 200u);
        EXPECT_EQ(status("127.0.0.5", "b"), 200u);
        EXPECT_EQ(status("127.0.0.6", ""), 200u);
    }
}

}  // namespace http_reply_test
