#pragma once
// Internal to the server's Boost files (server.cpp, admission.cpp, request_reader.cpp,
// reply_writer.cpp, websocket.cpp): the shared state of a running server and the hop of a job to
// a pool and back. Nothing else includes this.
#include <algorithm>
#include <array>
#include <exception>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "common/budget.hpp"
#include "http/large_replies.hpp"
#include "http/server.hpp"
#include "http/worker_pool.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace detail {

// The deadlines of the connections one I/O thread serves. A connection that waits for its peer
// stores the instant by which bytes must come, or be taken; nothing is armed per request. One
// sweep per period closes the sockets of the connections past their deadline, so a deadline costs
// a clock read and a store however many requests arrive, and a connection is dropped at most one
// period late, never early. A write's deadline moves on while its peer takes bytes (the sweep
// looks at the socket's send queue). A connection that waits for a request head (idle, or with
// part of one) also stores since when, one that reads a request body since when and how many of
// its bytes came, and one that writes since when its peer has taken nothing, so that those that
// give least for their descriptors can be let go when descriptors run out.
struct DeadlineWatch {
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point none = Clock::time_point::max();

    // One connection's place in the watch (a node of an intrusive list).
    struct Entry {
        Entry* prev = nullptr;
        Entry* next = nullptr;
        Clock::time_point at = none;
        // While a write waits for the peer: how long it may wait from the last byte the peer took,
        // the bytes the socket held unacknowledged when the sweep last looked (-1: not yet), since
        // when the peer has taken none, and whether a whole period of the sweep went by so.
        std::chrono::milliseconds write_limit{0};
        std::int64_t unacknowledged = -1;
        Clock::time_point taken_at = none;
        bool write_stalled = false;
        Clock::time_point head_since = none;  // waiting for a whole request head since then
        Clock::time_point body_since = none;  // reading a request body since then
        std::uint64_t body_bytes = 0;         // of that body, come so far
        const Budget* body_holder = nullptr;  // what its holder holds of the memory of bodies (with shares)
        const Budget* peer_held = nullptr;  // the connections its peer address holds (with shares)
        // The request read or answered is held by someone known, signed in or signing in (no
        // stranger): its body at a working pace and its reply, stalled within the stall time, are
        // never let go for a newcomer (shed()).
        bool known_holder = false;
        tcp::socket* socket = nullptr;
    };

    Entry list;  // the sentinel: list.next is the first connection
    std::chrono::milliseconds period{1000};
    bool sweeping = false;  // a sweep is scheduled (it ends when no connection is left)

    DeadlineWatch() { list.prev = list.next = &list; }
    bool empty() const { return list.next == &list; }
    void link(Entry& e) {
        e.prev = list.prev;
        e.next = &list;
        list.prev->next = &e;
        list.prev = &e;
    }
    static void unlink(Entry& e) {
        if (!e.prev) return;
        e.prev->next = e.next;
        e.next->prev = e.prev;
        e.prev = e.next = nullptr;
    }
};

// The key of a peer address among the holders of the shared bounds: its 16 bytes, an IPv4 address
// and the same address mapped into IPv6 (a dual-stack listener) being one peer.
inline std::string address_key(const asio::ip::address& a) {
    const auto bytes = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes() : a.to_v6().to_bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace detail

struct Server::Core : std::enable_shared_from_this<Server::Core> {
    Router router;
    Guard guard;
    ServerOptions options;

    // One per I/O thread, beside ios; it outlives the loops, whose connections unlink from it.
    std::vector<std::unique_ptr<detail::DeadlineWatch>> watches;
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::unique_ptr<detail::WorkerPool> workers;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::atomic<std::size_t> next_io{0};
    std::atomic<std::uint64_t> spool_serial{0};
    // When bodies were last shed for want of memory (shed_bodies_soon()), in steady nanoseconds.
    std::atomic<std::int64_t> bodies_shed_at{INT64_MIN / 2};
    // The shared bounds of the HTTP layer (the lanes keep theirs, LanePool): the descriptors that
    // peers hold, a connection's socket and the file its request has open (set by serve(), which
    // keeps the server's own out of it), of which each peer address holds at most its share; the
    // memory and the spool files of request bodies; the reply bodies held in memory until they
    // are sent. Each request takes from them by its ShareKeys (share_keys()).
    std::shared_ptr<SharedBound> connections;
    std::shared_ptr<SharedBound> body_memory;
    std::shared_ptr<SharedBound> body_spool;
    std::shared_ptr<SharedBound> reply_memory;
    // The large replies each holder has in the making (made with reply_memory).
    std::unique_ptr<detail::LargeReplyPlaces> large_replies;
    std::uint16_t port = 0;
    bool started = false;
    bool stopped = false;

    // WebSocket handles post into the loops from any thread; stop() ends that before the loops go.
    std::shared_mutex io_mutex;
    bool io_alive = true;

    // Handlers of blocking routes and lanes still running (their results go back into the loops).
    std::mutex blocking_mutex;
    std::condition_variable blocking_cv;
    std::size_t blocking_jobs = 0;

    std::size_t pick_io() { return next_io.fetch_add(1, std::memory_order_relaxed) % ios.size(); }
};

namespace detail {

using Core = Server::Core;
using Head = bhttp::request<bhttp::buffer_body>;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Runs f through post (which hands a job to some pool) and resumes the awaiting coroutine on its
// own executor with f's result.
template <class Post, class F>
auto on_pool(Post post, F f) {
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [post](auto handler, F f) mutable {
            post([handler = std::move(handler), f = std::move(f)]() mutable {
                R r = f();
                auto back = asio::get_associated_executor(handler);
                asio::post(back, [handler = std::move(handler), r = std::move(r)]() mutable {
                    std::move(handler)(std::move(r));
                });
            });
        },
        asio::use_awaitable, std::move(f));
}

inline auto to_workers(Core* core) {
    return [core](auto job) { core->workers->post(Task(std::move(job))); };
}

inline std::size_t processors() { return std::max(1u, std::thread::hardware_concurrency()); }

// The owner that answers for every sign-in (no owner key of a route has this form).
inline constexpr std::string_view sign_ins_owner = "sign-ins";

// Whom what a request takes of the shared bounds counts for (server.cpp); req null: a connection
// as it is accepted, by its address alone.
ShareKeys share_keys(const Core& core, std::string_view address_key, const Request* req, bool signs_in = false);

// Serves one connection taken in, request after request, until it ends (server.cpp); hold is its
// place among the connections, address its peer's key.
asio::awaitable<void> serve_connection(Core* core, tcp::socket socket, tcp::endpoint from, BoundClaim hold,
                                       std::string address, DeadlineWatch& watch);

// Logs what a connection's task (or a sweep) ended with, when it failed.
void log_exception(std::exception_ptr e);

// Completes the handshake of an accepted upgrade (websocket.cpp) and hands the connection to
// the reply's upgrade function; the connection then lives on its own, still counted for its peer.
asio::awaitable<void> start_websocket(Core* core, tcp::socket socket, Head& head, Response res, PeerAddr peer,
                                      BoundClaim hold);

}  // namespace detail
}  // namespace http
