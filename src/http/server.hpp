#pragma once
// The HTTP/1.1 server: keep-alive connections, one task per connection, the router's handlers on a
// worker pool, WebSocket upgrades, and the fixed layers around every request. From outside in:
//
//   1. compression: gzip or deflate (zlib wrapper) as Accept-Encoding prefers, unless the reply
//      is below 32 bytes, gRPC, an image other than SVG, an event stream, or already encoded;
//   2. the guard (optional): may answer first, e.g. a 403; its replies get no Cache-Control;
//   3. Cache-Control "no-cache, must-revalidate" on every reply from the router (replacing a
//      handler's own value): routes, rejections, 404/405, static files, failures;
//   4. the route's head check (optional): may refuse from the head, before a byte of the body is
//      read (the connection then closes after the reply when a body was announced) and before the
//      request takes a lane's place or looks at the memory of unsent replies; then the request's
//      shares (Request::shares), by which it takes from every shared bound;
//   5. the route (its body read up to its limit first) or the router's static fallback.
//
// Typical start:
//
//   http::Listener listener = http::bind_listener("127.0.0.1", 8848);   // throws std::system_error
//   http::Router router;  ... routes ...
//   router.static_fallback(web_dir);
//   http::Server server(std::move(router), guard);
//   server.serve(std::move(listener));                                  // returns at once
//
// Request bodies: the server reads the body of a routed request before its handler runs, up to the
// route's limit; bodies above a few MiB go to a temporary file (Body::spooled), and so does any
// body that finds no room in the process-wide memory of bodies (its block of the file still takes
// room there). A body over the limit (or one that can never have room in the spool), broken in
// transfer or without room in memory or spool is recorded in Body::state and refused only when the
// handler decodes it (Request::json<T>() and friends), so a handler that refuses the request first
// (401) answers with its own reply. When a reply leaves part of a body unread, the connection is
// closed after it. Handler exceptions: http::Rejection becomes its plain-text reply; anything else
// is logged (method and path, never the query) and answered 500.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "http/request.hpp"
#include "http/router.hpp"
#include "http/websocket.hpp"

namespace http {

// A TCP socket bound and listening, not yet served.
class Listener {
public:
    Listener() = default;
    Listener(Listener&& o) noexcept;
    Listener& operator=(Listener&& o) noexcept;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool valid() const { return fd_ >= 0; }
    std::uint16_t port() const;   // the bound port (useful after binding port 0)
    std::string address() const;  // the bound address, "127.0.0.1"
    int release();                // hands the descriptor over (the server's use)

private:
    friend Listener bind_listener(const std::string& address, std::uint16_t port);
    explicit Listener(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Binds address:port (a numeric IPv4 or IPv6 address) with SO_REUSEADDR and listens.
// Throws std::system_error carrying the operating system's error.
Listener bind_listener(const std::string& address, std::uint16_t port);

// Sees every request head before the router (body not yet read) and may answer in its place.
// Runs on an I/O thread: keep it short and never block in it.
using Guard = std::function<std::optional<Response>(const Request&)>;

// A connection that stops sending is dropped, without a reply (no request arrived whole): the
// head of a request must be complete this long after its first byte, a kept-alive connection may
// wait this long for its next request, and a request body may go this long without a byte. A
// reply whose client stops reading is dropped too: the body stall time is also as long as a write
// may go without the client taking a byte. Slow bodies that keep sending, slow readers that keep
// reading and WebSocket sessions are not limited by them.
inline constexpr std::chrono::milliseconds default_head_timeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds default_idle_timeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds default_body_stall_timeout = std::chrono::seconds(60);

struct ServerOptions {
    std::size_t io_threads = 0;      // 0: half the processors, at least 1
    std::size_t worker_threads = 0;  // 0: the processors, at least 4
    // Bodies larger than this are spooled to a file in spool_dir (the system's temporary folder
    // when empty); put it on the file system of the upload targets so that moves are renames.
    std::uint64_t spool_threshold = 4u << 20;
    std::filesystem::path spool_dir;
    // The memory that request bodies hold, summed over all connections: a body's buffer counts
    // in full from the moment it is taken (for a declared length, before its bytes come) until
    // the request is done with it, small bodies too, and so does the block through which a
    // spooled body goes to its file. A body that finds no room here (SharedBound: its holder's
    // share, what others are sure of) is spooled instead, whatever its size, and refused as one
    // without room when not even its block finds room; the bodies that give least for what they
    // hold are then let go. With shares, strangers leave the last share free, so that a sign-in
    // (RouteOptions::signs_in) and those signed in find room whatever strangers hold.
    std::uint64_t body_memory_budget = 256u << 20;
    // The bytes that spool files of request bodies may hold, summed over all requests (a declared
    // length counts in full at once, a chunked body as it comes). A body that finds no room in
    // memory nor here is refused: 503 "Failed to buffer the request body: ..." (Body::State::no_room);
    // one that alone could never be given room (SharedBound) as one past its limit (413).
    std::uint64_t spool_budget = 4ull << 30;
    // The bytes of reply bodies held in memory and not yet sent, summed over all connections: a
    // reply counts in full from the moment it is ready until its last byte is written or its
    // connection ends. While they fill the budget, a request of a route of large replies
    // (RouteOptions::large_reply, lanes) is answered busy_reply before its handler runs (after
    // its head check, so that a refused request is refused whatever the budget holds); a reply
    // whose work is done is always sent. Bodies shared by many replies (Response::shared_body) and
    // files streamed from disk are not held per reply and not counted. With share_per_peer, the
    // unsent replies of one holder past its share may grow only while a share stays free for
    // others (SharedBound): past that, its own requests of large replies are answered busy while
    // everyone else's are served.
    std::uint64_t reply_memory_budget = 256u << 20;
    // The reply of a request refused for the memory of unsent replies or for a full lane; a plain
    // 503 when empty.
    std::function<Response()> busy_reply;
    // Whether every shared bound keeps shares: one peer address holds at most a share of the
    // descriptors (see Server::serve), and each holder (a signed-in account, else its address and
    // the public link it uses) is sure of a quarter of the body memory, the spool, the reply
    // memory and each lane's places (and of the bounds of the handlers that take by
    // Request::shares), taking more only while room stays for others (SharedBound). Off where
    // every client is the local machine: there the shares would refuse its one user and protect
    // nobody.
    bool share_per_peer = true;
    std::chrono::milliseconds head_timeout = default_head_timeout;
    std::chrono::milliseconds idle_timeout = default_idle_timeout;
    std::chrono::milliseconds body_stall_timeout = default_body_stall_timeout;
};

class Server {
public:
    explicit Server(Router router, Guard guard = {}, ServerOptions options = {});
    // Stops serving: open connections are dropped, running handlers finish first.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts accepting on listener and returns at once. Accept errors are logged and the loop
    // goes on. Connections leave free the descriptors the server needs for its own files and
    // database: of the open-files limit in force as this is called, those open now and a number
    // kept for the server's own work are set aside, and connections (each with the file its
    // request may have open) hold at most the rest. While they hold it all, one accepted waits
    // while room is made for it, and when an accept fails for want of descriptors: connections
    // waiting for a request head, for a body arriving below 1 KiB a second, or for a client that
    // takes nothing of its replies are let go, those of the peer holding most first. With
    // share_per_peer, room is made for a connection only from peers holding at least two more
    // than its own (when none of theirs gives least, one of their bodies goes), and one whose
    // peer holds as much as any that could make room is closed at once; one peer address holds
    // at most a quarter of the limit, and never less than 64 connections; one more from it is
    // closed as it is accepted.
    void serve(Listener listener);
    std::uint16_t port() const;
    void stop();

    struct Core;  // internal
    const Core& test_core() const { return *core_; }  // for server_testing.hpp

private:
    std::shared_ptr<Core> core_;
};

// Runs job on the blocking pool, a set of threads apart from the request workers, made for long
// jobs (backups, restores, scans, folder moves, walks) so that they cannot starve requests.
void post_blocking(std::function<void()> job);

// Runs f on the blocking pool; the future yields its result or rethrows its exception.
template <class F>
auto run_blocking(F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    post_blocking([task] { (*task)(); });
    return result;
}

}  // namespace http
