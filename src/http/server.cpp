// The socket side of the server, on Asio with Beast's request parser. Each I/O thread runs its
// own io_context; connections are spread over them and served by one coroutine each, which takes
// each request along its path (handle_request). Handlers, static files and compression run on the
// worker pool (or the blocking pool for routes marked so); the coroutine waits for their result
// without holding its I/O thread. Connections are taken in and let go in admission.cpp, requests
// read in request_reader.cpp, replies go to their sockets through reply_writer.cpp.
//
// The limits on peers that stop sending (server.hpp) cost nothing per request: a connection that
// waits for bytes stores its deadline, and a sweep on each I/O thread, every quarter of the
// shortest limit (at most a second), closes the sockets past theirs. A timer per wait would be a
// timer-queue operation per request, more than the rest of a small request's socket work.
// g++ 12 takes the frame allocation of Asio's coroutines for a mismatched new/delete pair (a
// known false alarm of that compiler version).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "http/admission.hpp"
#include "http/compress.hpp"
#include "http/pipeline.hpp"
#include "http/reply_writer.hpp"
#include "http/request_reader.hpp"
#include "http/server_core.hpp"
#include "http/server_testing.hpp"
#include "http/static_files.hpp"

namespace http {

namespace {

using detail::chunk_size;
using detail::Conn;
using detail::Core;
using detail::DeadlineWatch;
using detail::Head;
using detail::Parser;
using detail::finish_connection;
using detail::on_pool;
using detail::processors;
using detail::share_keys;
using detail::to_workers;
using detail::use_tuple;
using detail::write_bad_request;
using detail::write_response;

auto& log() {
    static auto lg = logging::get("app_lib::server::http");
    return lg;
}

asio::thread_pool& blocking_pool() {
    // Never destroyed: a long job still running at exit must not hold the exit up.
    static auto* pool = new asio::thread_pool(std::max<std::size_t>(8, processors()));
    return *pool;
}

// A fraction of the shortest limit, so that a limit is kept to within a quarter of itself;
// limits counted in seconds are kept to the second.
std::chrono::milliseconds sweep_period(const ServerOptions& o) {
    auto shortest = std::min({o.head_timeout, o.idle_timeout, o.body_stall_timeout});
    return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

Response busy_reply(const Core& core) {
    return core.options.busy_reply ? core.options.busy_reply() : text_reply(503, "Server busy, please try again later");
}

// post for on_pool, with the job counted among the blocking jobs that stop() waits for: their
// results go back into the loops.
template <class Post>
auto counted_job(Core* core, Post post) {
    {
        std::lock_guard lock(core->blocking_mutex);
        ++core->blocking_jobs;
    }
    return [core, post](auto job) {
        post([core, job = std::move(job)]() mutable {
            job();
            std::lock_guard lock(core->blocking_mutex);
            --core->blocking_jobs;
            core->blocking_cv.notify_all();
        });
    };
}

// Whether the client has ended its side of the connection or reset it: it waits for no reply.
// Bytes it has sent ahead (a request after this one) do not make it gone, nor do they hide its end.
// Asks the socket without touching it, from whatever thread, while the connection waits for its
// request's job.
bool client_gone(tcp::socket& sock) {
    pollfd p{sock.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Steps 2 and 3 of a request's path: the binding's check from the head (its refusal, if any), then
// whom the request's takings count for, whatever the check found.
std::optional<Response> admit(const Core& core, const Conn& c, const Router::Binding& b, Request& req) {
    std::optional<Response> refusal;
    try {
        if (b.head_check) refusal = detail::call_head_check(b.head_check, req);
    } catch (const file_io::NoDescriptors&) {
        refusal = busy_reply(core);
    }
    req.shares = share_keys(core, c.address_key, &req, b.signs_in);
    return refusal;
}

// The reply that make() readies for the wire (a handler's, a static file's); when a file it needs
// (the handler's own, or the one the reply streams) finds no descriptor free, the busy reply: a
// moment later one may be free.
template <class F>
detail::Outgoing ready_or_busy(const Core& core, const Request& req, F make) {
    try {
        return make();
    } catch (const file_io::NoDescriptors&) {
        return detail::prepare(req, busy_reply(core), true);
    }
}

// The body's limit from the binding's head (body_limit_for), or limit.
std::uint64_t body_limit(const Router::Binding& b, const Request& req, std::uint64_t limit) {
    if (!b.limit_for) return limit;
    try {
        return b.limit_for(req);
    } catch (const std::exception& e) {
        log()->error("body limit of {} failed: {}", detail::describe(req), e.what());
        return limit;
    }
}

// One request on the connection; false when the connection ends with it. Its path, in order:
//   1. the head: the guard may answer it, else the router matches it;
//   2. access: the binding's head check, before any byte of the body is read and before a lane's
//      place; a refused request takes nothing;
//   3. shares: whom its takings count for (share_keys()), decided once;
//   4. the body, read up to its limit into the body memory or the spool, by those shares;
//   5. the handler: in a lane, a place taken by the shares; a route of large replies takes a place
//      among the large replies its holder has in the making (LargeReplyPlaces), then looks at the
//      memory of unsent replies; the handler's own bounds (imports) take by the shares too;
//   6. the reply, counted among the unsent replies by the shares until it is written.
// A request without a body outside a lane makes steps 2 and 3 at the start of its handler's job,
// which saves it a hop to the pool; a lane's request, and one with a body, before it.
asio::awaitable<bool> handle_request(Conn& c, Parser& parser) {
    Core* core = c.core;
    Head& head = parser.get();
    Request req = detail::make_request(parser, c.peer);
    const bool head_only = head.method() == bhttp::verb::head;
    const bool keep_alive = head.keep_alive();
    const unsigned version = head.version();
    bool body_unread = !parser.is_done();

    // 1. The head.
    detail::Outgoing out;
    detail::LargeReplyPlaces::Place making;  // a place among the large replies of its holder in the making
    std::optional<Response> early;
    if (core->guard) {
        try {
            early = core->guard(req);
        } catch (const std::exception& e) {
            log()->error("request guard failed on {}: {}", detail::describe(req), e.what());
            early = empty_reply(500);
        }
    }
    using K = Router::Match::Kind;
    Router::Match m;
    if (!early) m = core->router.match(req.method, req.path);
    if (early || m.kind != K::route) {
        req.shares = share_keys(*core, c.address_key, &req);
        if (early) {
            out = detail::prepare(req, std::move(*early), false);
        } else if (m.kind == K::fallback) {
            out = co_await on_pool(to_workers(core), [&req, core]() {
                return ready_or_busy(*core, req, [&] {
                    Response r;
                    try {
                        r = core->router.fallback()->serve(req);
                    } catch (const std::exception& e) {
                        log()->error("static file for {} failed: {}", detail::describe(req), e.what());
                        r = empty_reply(500);
                    }
                    return detail::prepare(req, std::move(r), true);
                });
            });
        } else if (m.kind == K::method_not_allowed) {
            Response r = empty_reply(405);
            r.headers.emplace_back("Allow", m.allow);
            out = detail::prepare(req, std::move(r), true);
        } else {
            out = detail::prepare(req, empty_reply(404), true);
        }
    } else {
        req.params = std::move(m.params);
        req.route = std::move(m.pattern);
        const Router::Binding* b = m.binding;
        // 2, 3. Access and shares, before the body or a lane's place.
        const bool admit_first = body_unread || b->lane;
        std::optional<Response> refusal;
        if (admit_first && b->head_check)
            refusal = co_await on_pool(to_workers(core), [core, &c, &req, b]() { return admit(*core, c, *b, req); });
        else if (admit_first)
            refusal = admit(*core, c, *b, req);
        // 4. The body.
        if (!refusal && body_unread) {
            c.deadline.held_by_known(!req.shares.stranger);
            std::uint64_t limit = m.body_limit;
            if (b->limit_for) limit = co_await on_pool(to_workers(core), [&req, b, limit]() { return body_limit(*b, req, limit); });
            if (!co_await detail::read_body(c, parser, req, limit, b->spool_dir, body_unread)) co_return false;
        }
        // 5. The handler. A route of large replies takes a place among those its holder has in the
        // making (a lane has places of its own), then does no work while the unsent replies fill
        // their memory or the shares of the request's holder; in a lane that is decided as its turn
        // comes. Without a free place the job ends with nothing, to come back once it has one.
        bool admitted = admit_first;
        auto work = [&req, &c, b, core, &admitted, &making]() -> std::optional<detail::Outgoing> {
            if (!std::exchange(admitted, true))
                if (auto refused = admit(*core, c, *b, req)) return detail::prepare(req, std::move(*refused), true);
            if (b->large_reply && !b->lane && !making && !(making = core->large_replies->try_enter(req.shares)))
                return std::nullopt;
            if (b->large_reply && BoundClaim(core->reply_memory, req.shares).full())
                return detail::prepare(req, busy_reply(*core), true);
            return ready_or_busy(*core, req, [&] { return detail::prepare(req, detail::call_handler(b->handler, req), true); });
        };

        if (refusal) {
            out = detail::prepare(req, std::move(*refusal), true);
        } else if (b->lane) {
            std::shared_ptr<detail::LanePool::Place> place = b->lane->enter(req.shares);
            if (!place) {
                out = detail::prepare(req, busy_reply(*core), true);
            } else {
                // Work for a client that has gone by its turn is not made; its place goes on.
                // The place goes with the job on the lane's thread (named here: g++ 12 destroys a
                // coroutine's temporaries that own something twice).
                auto to_lane = counted_job(core, [lane = b->lane.get(), place](auto job) {
                    lane->post(detail::Task(std::move(job)), place);
                });
                std::optional<detail::Outgoing> turn = co_await on_pool(to_lane,
                    [&c, &req, core, work, given_up = &place->given_up]() -> std::optional<detail::Outgoing> {
                        if (client_gone(c.sock)) return std::nullopt;
                        if (*given_up) return detail::prepare(req, busy_reply(*core), true);
                        return work();
                    });
                if (!turn) co_return false;
                out = std::move(*turn);
            }
        } else {
            // The job on its pool, again once it has waited for its place.
            for (;;) {
                std::optional<detail::Outgoing> made;
                if (b->blocking)
                    made = co_await on_pool(counted_job(core, [](auto job) { asio::post(blocking_pool(), std::move(job)); }), work);
                else
                    made = co_await on_pool(to_workers(core), work);
                if (made) {
                    out = std::move(*made);
                    break;
                }
                making = co_await core->large_replies->enter(req.shares);
            }
        }
    }

    if (out.res.upgrade) {
        if (boost::beast::websocket::is_upgrade(head) && !body_unread) {
            c.deadline.peer_gone();
            co_await detail::start_websocket(core, std::move(c.sock), head, std::move(out.res), c.peer, std::move(c.hold));
            co_return false;
        }
        out = detail::prepare(req, text_reply(400, "Expected a WebSocket upgrade request"), true);
    }

    // 6. The reply: its body counts among the unsent ones, for its holder too, until it is written
    // or the connection ends.
    BoundClaim unsent(core->reply_memory, req.shares);
    if (!out.file && !out.res.shared_body) unsent.add(out.res.body.size());
    c.deadline.held_by_known(!req.shares.stranger);
    making = {};  // once its reply counts, the next of its holder's looks at the memory
    const BoundClaim streamed = out.file ? detail::file_of_connection(c) : BoundClaim();
    bool close_after = !keep_alive || body_unread;
    if (!co_await write_response(c, out, head_only, version, close_after)) co_return false;
    if (close_after) {
        co_await finish_connection(c, body_unread);
        co_return false;
    }
    co_return true;
}

}  // namespace

namespace detail {

// Whom what a request takes of the shared bounds counts for (ShareKeys): with shares per peer, the
// account it signed in as alone; a sign-in (its route signs it in) the sign-ins together, whatever
// its address holds, so that an office behind the address of a stranger who fills that address's
// share still signs in (its small body takes from the room strangers leave); else its peer address
// (address_key()) and the owner its head check found (a public link), as a stranger. Without
// shares, nobody in particular, as every client is the local machine. The one place that decides
// it, for each request after its head check, and for the connection as it is accepted (req null:
// by its address alone, before anyone is known).
ShareKeys share_keys(const Core& core, std::string_view address_key, const Request* req, bool signs_in) {
    if (!core.options.share_per_peer) return {};
    if (!req) return {std::string(address_key), {}, false};
    if (req->signed_in && !req->owner.empty()) return {{}, req->owner, false};
    if (signs_in) return {{}, std::string(sign_ins_owner), false};
    return {std::string(address_key), req->owner, true};
}

void log_exception(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log()->error("connection task failed: {}", x.what());
    } catch (...) {
        log()->error("connection task failed");
    }
}

asio::awaitable<void> serve_connection(Core* core, tcp::socket socket, tcp::endpoint from, BoundClaim hold,
                                       std::string address, DeadlineWatch& watch) {
    Conn c(core, std::move(socket), std::move(hold), std::move(address), watch);
    c.peer.ip = from.address().to_string();
    c.peer.port = from.port();
    const ServerOptions& options = core->options;
    if (!watch.sweeping) {
        watch.sweeping = true;
        asio::co_spawn(c.sock.get_executor(), sweep(watch), log_exception);
    }
    for (;;) {
        // Idle and half-sent connections are dropped without a reply, so that peers that stop
        // sending cannot hold the server's descriptors. The head's time counts from its first byte.
        c.deadline.awaiting_head();
        if (c.buffer.size() == 0) {
            c.deadline.within(options.idle_timeout);
            auto [ec, n] = co_await c.sock.async_read_some(c.buffer.prepare(chunk_size), use_tuple);
            if (ec) co_return;
            c.buffer.commit(n);
        }
        // A whole head already in hand is no longer waited for, though it is parsed only below.
        if (holds_whole_head(c.buffer)) c.deadline.head_read();
        c.deadline.within(options.head_timeout);
        Parser parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none);
        HeadBuffer head_bytes(c.buffer);
        auto [rec, n] = co_await bhttp::async_read_header(c.sock, head_bytes, parser, use_tuple);
        c.deadline.clear();
        c.deadline.head_read();
        if (rec) {
            if (is_malformed(rec)) co_await write_bad_request(c, rec == bhttp::error::header_limit ? 431 : 400);
            co_return;
        }
        // A request whose framing is in doubt is answered 400 and the connection ends with it:
        // nothing after its head can be told apart from its body.
        if (head_bytes.folded() || !framing_is_sound(parser.get())) {
            co_await write_bad_request(c, 400);
            co_return;
        }
        if (!co_await handle_request(c, parser)) co_return;
    }
}

}  // namespace detail

void post_blocking(std::function<void()> job) {
    asio::post(blocking_pool(), [job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            log()->error("blocking job failed: {}", e.what());
        } catch (...) {
            log()->error("blocking job failed");
        }
    });
}

Server::Server(Router router, Guard guard, ServerOptions options) : core_(std::make_shared<Core>()) {
    core_->router = std::move(router);
    core_->guard = std::move(guard);
    core_->options = std::move(options);
    auto bound = [](std::uint64_t limit) { return std::make_shared<SharedBound>(limit, quarter_share(limit)); };
    core_->body_memory = bound(core_->options.body_memory_budget);
    core_->body_spool = bound(core_->options.spool_budget);
    core_->reply_memory = bound(core_->options.reply_memory_budget);
    core_->large_replies = std::make_unique<detail::LargeReplyPlaces>(core_->reply_memory);
    std::size_t workers =
        core_->options.worker_threads ? core_->options.worker_threads : std::max<std::size_t>(4, processors());
    core_->workers = std::make_unique<detail::WorkerPool>(workers);
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return core_->port; }

void Server::serve(Listener listener) {
    Core& c = *core_;
    if (c.started) throw std::logic_error("the server is already serving");
    if (!listener.valid()) throw std::invalid_argument("no listener to serve");
    c.started = true;
    c.port = listener.port();
    c.connections = detail::peers_descriptors();
    std::size_t n = c.options.io_threads ? c.options.io_threads : std::max<std::size_t>(1, processors() / 2);
    for (std::size_t i = 0; i < n; ++i) {
        c.watches.push_back(std::make_unique<detail::DeadlineWatch>());
        c.watches.back()->period = sweep_period(c.options);
        c.ios.push_back(std::make_unique<asio::io_context>(1));
        c.work.push_back(asio::make_work_guard(*c.ios.back()));
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = listener.release();
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    c.acceptor = std::make_unique<tcp::acceptor>(*c.ios[0]);
    beast::error_code ec;
    c.acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        throw std::system_error(ec, "cannot serve the listener");
    }
    asio::co_spawn(*c.ios[0], detail::accept_loop(&c), detail::log_exception);
    for (auto& io : c.ios) c.threads.emplace_back([ctx = io.get()] { ctx->run(); });
}

void Server::stop() {
    Core& c = *core_;
    if (c.stopped) return;
    c.stopped = true;
    for (auto& io : c.ios) io->stop();
    for (auto& t : c.threads) t.join();
    c.threads.clear();
    // Running handlers finish; their results land in the stopped loops and are dropped with them.
    c.workers->join();
    {
        std::unique_lock lock(c.blocking_mutex);
        c.blocking_cv.wait(lock, [&] { return c.blocking_jobs == 0; });
    }
    {
        std::unique_lock lock(c.io_mutex);
        c.io_alive = false;
    }
    beast::error_code ec;
    if (c.acceptor) c.acceptor->close(ec);
    c.acceptor.reset();
    c.work.clear();
    // The first loop holds the pending accept, whose new socket may belong to any other loop.
    for (auto& io : c.ios) io.reset();
    c.ios.clear();
}

namespace testing {

std::string address_key(std::string_view ip) { return detail::address_key(asio::ip::make_address(std::string(ip))); }

namespace {

Holdings holdings_of(const SharedBound& b, std::string_view ip, std::string_view owner) {
    return {b.whole().held(), ip.empty() ? 0 : b.held_by_address(address_key(ip)), b.held_by_owner(owner), b.whole().over()};
}

const std::shared_ptr<SharedBound>& bound_of(const Server& server, Bound bound) {
    const Server::Core& core = server.test_core();
    return bound == Bound::connections   ? core.connections
           : bound == Bound::body_memory ? core.body_memory
           : bound == Bound::spool       ? core.body_spool
                                         : core.reply_memory;
}

}  // namespace

Holdings held(const Server& server, Bound bound, std::string_view ip, std::string_view owner) {
    const auto& b = bound_of(server, bound);
    return b ? holdings_of(*b, ip, owner) : Holdings{};
}

void set_limit(const Server& server, Bound bound, std::uint64_t limit) {
    if (const auto& b = bound_of(server, bound)) b->set_limit(limit, quarter_share(limit));
}

std::size_t large_replies_waiting(const Server& server) { return server.test_core().large_replies->waiting(); }

Holdings held_in_lane(const Server& server, std::string_view method, std::string_view path, std::string_view ip,
                      std::string_view owner) {
    const Router::Match m = server.test_core().router.match(method, path);
    if (m.kind != Router::Match::Kind::route || !m.binding->lane) return {};
    return holdings_of(m.binding->lane->test_places(), ip, owner);
}

}  // namespace testing

}  // namespace http
