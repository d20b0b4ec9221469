// The socket side of the server, on Asio with Beast's request parser. Each I/O thread runs its
// own io_context; connections are spread over them and served by one coroutine each. Handlers,
// static files and compression run on the worker pool (or the blocking pool for routes marked so);
// the coroutine waits for their result without holding its I/O thread. Replies are written as
// plain buffers (head, then body or chunks).
// g++ 12 takes the frame allocation of Asio's coroutines for a mismatched new/delete pair (a
// known false alarm of that compiler version).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/compress.hpp"
#include "http/pipeline.hpp"
#include "http/server_core.hpp"
#include "http/static_files.hpp"

namespace http {

namespace {

using detail::Core;
using detail::Head;
using detail::on_pool;
using detail::to_workers;
using detail::use_tuple;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

auto& log() {
    static auto lg = logging::get("app_lib::server::http");
    return lg;
}

constexpr std::size_t header_limit = 64 * 1024;
constexpr std::size_t chunk_size = 64 * 1024;

std::size_t processors() { return std::max(1u, std::thread::hardware_concurrency()); }

asio::thread_pool& blocking_pool() {
    // Never destroyed: a long job still running at exit must not hold the exit up.
    static auto* pool = new asio::thread_pool(std::max<std::size_t>(8, processors()));
    return *pool;
}

// Errors of the HTTP parser itself (the peer sent something malformed), as opposed to the
// connection going away.
bool is_malformed(const beast::error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// A request body past the spool threshold, written to a private temporary file.
class SpoolFile {
public:
    SpoolFile() = default;
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool is_open() const { return fd_ >= 0; }

    std::string create(const std::filesystem::path& dir, std::uint64_t serial, bool create_dir) {
        std::error_code ec;
        std::filesystem::path base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
        if (ec) return ec.message();
        if (create_dir) std::filesystem::create_directories(base, ec);
        if (ec) return ec.message();
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        for (int attempt = 0; attempt < 10; ++attempt) {
            auto name = std::string(spool_file_prefix) + std::to_string(::getpid()) + "-" + std::to_string(serial) + "-" +
                        std::to_string(rng());
            auto p = base / name;
            int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                fd_ = fd;
                path_ = p;
                return {};
            }
            if (errno != EEXIST) return std::system_category().message(errno);
        }
        return "cannot create a temporary file";
    }

    std::string write(const char* data, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::system_category().message(errno);
            }
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return {};
    }

    std::filesystem::path release() {
        ::close(fd_);
        fd_ = -1;
        return std::exchange(path_, {});
    }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

struct Conn {
    Core* core;
    beast::tcp_stream sock;  // its deadline, when one is set, ends the connection
    PeerAddr peer;
    beast::flat_buffer buffer;
    std::vector<char> chunk;
};

Request make_request(const Head& h, const PeerAddr& peer) {
    Request r;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    std::string_view t = r.target;
    // Absolute form ("http://host/path"): the path starts after the authority.
    if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://") {
        auto slash = t.find('/', t.find("//") + 2);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    auto q = t.find('?');
    r.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
    r.headers.reserve(8);
    for (auto& f : h) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.peer = peer;
    return r;
}

unsigned wire_status(unsigned s) { return s >= 100 && s <= 999 ? s : 500; }

// The one way bytes leave a connection.
asio::awaitable<bool> send(Conn& c, std::string_view a, std::string_view b = {}) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    auto [ec, n] = co_await asio::async_write(c.sock, bufs, use_tuple);
    co_return !ec;
}

// Reads the body of a routed request, up to limit bytes; a route's own spool folder takes every
// byte, else only bodies past the threshold are spooled. False when the connection is gone.
asio::awaitable<bool> read_body(Conn& c, Parser& parser, Request& req, std::uint64_t limit,
                                const std::filesystem::path& route_spool_dir, bool& unread) {
    if (auto cl = parser.content_length(); cl && *cl > limit) {
        req.body = Body::refused(Body::State::too_large, "length limit exceeded");
        co_return true;
    }
    auto& head = parser.get();
    if (head.version() >= 11 && text::ascii_iequals(head[bhttp::field::expect], "100-continue"))
        if (!co_await send(c, "HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
    SpoolFile spool;
    std::string mem;
    std::uint64_t total = 0;
    const bool own_spool = !route_spool_dir.empty();
    const std::uint64_t threshold = own_spool ? 0 : c.core->options.spool_threshold;
    const std::filesystem::path& spool_dir = own_spool ? route_spool_dir : c.core->options.spool_dir;
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = c.chunk.data();
        body.size = c.chunk.size();
        // One read at a time, so that the deadline measures the time without a byte.
        c.sock.expires_after(c.core->options.body_stall_timeout);
        auto [ec, n] = co_await bhttp::async_read_some(c.sock, c.buffer, parser, use_tuple);
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t got = c.chunk.size() - parser.get().body().size;
        if (ec) {
            if (!is_malformed(ec)) co_return false;
            req.body = Body::refused(Body::State::failed, ec.message());
            co_return true;
        }
        total += got;
        if (total > limit) {
            req.body = Body::refused(Body::State::too_large, "length limit exceeded");
            co_return true;
        }
        if (!spool.is_open() && mem.size() + got > threshold) {
            std::string err = spool.create(spool_dir, ++c.core->spool_serial, own_spool);
            if (err.empty()) err = spool.write(mem.data(), mem.size());
            if (!err.empty()) {
                log()->error("cannot spool the body of {}: {}", detail::describe(req), err);
                req.body = Body::refused(Body::State::unstored, err);
                co_return true;
            }
            std::string().swap(mem);
        }
        if (spool.is_open()) {
            if (std::string err = spool.write(c.chunk.data(), got); !err.empty()) {
                log()->error("cannot spool the body of {}: {}", detail::describe(req), err);
                req.body = Body::refused(Body::State::unstored, err);
                co_return true;
            }
        } else {
            mem.append(c.chunk.data(), got);
        }
    }
    unread = false;
    req.body = spool.is_open() ? Body::from_spool(spool.release(), total) : Body::from_bytes(std::move(mem));
    co_return true;
}

struct Piece {
    std::string data;  // ready for the wire (framed when chunked)
    bool last = false;
    bool failed = false;
};

std::string hex(std::size_t n) {
    char buf[20];
    int len = std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf, static_cast<std::size_t>(len));
}

// Writes the reply. False when the connection cannot go on.
asio::awaitable<bool> write_response(Conn& c, detail::Outgoing& out, bool head_only, unsigned version,
                                     bool& close_after) {
    const Response& r = out.res;
    const unsigned status = wire_status(r.status);
    const bool no_body = status < 200 || status == 204 || status == 304;

    if (!out.file) {
        std::optional<std::uint64_t> length;
        if (!no_body) length = r.body.size();
        std::string head = detail::response_head(status, version, r, length, false, close_after);
        co_return co_await send(c, head, head_only || no_body ? std::string_view() : std::string_view(r.body));
    }

    bool chunked = out.stream_encoding.has_value();
    std::optional<std::uint64_t> length;
    if (!no_body && !chunked) length = out.file_size;
    if (chunked && version < 11) {
        // HTTP/1.0 knows no chunks: the end of the connection ends the body.
        chunked = false;
        close_after = true;
    }
    std::string head = detail::response_head(status, version, r, length, chunked && !no_body, close_after);
    if (!co_await send(c, head)) co_return false;
    if (head_only || no_body) co_return true;

    std::unique_ptr<Compressor> comp;
    if (out.stream_encoding) comp = std::make_unique<Compressor>(*out.stream_encoding);
    std::uint64_t remaining = out.file_size;
    for (;;) {
        Piece p = co_await on_pool(to_workers(c.core), [&]() {
            Piece piece;
            std::string raw(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, remaining)), '\0');
            std::size_t got = raw.empty() ? 0 : std::fread(raw.data(), 1, raw.size(), out.file.get());
            if (got < raw.size()) {
                piece.failed = true;  // the file shrank while it was sent
                return piece;
            }
            remaining -= got;
            piece.last = remaining == 0;
            std::string data;
            try {
                if (comp) comp->feed(raw, piece.last, data);
                else data = std::move(raw);
            } catch (const std::exception&) {
                piece.failed = true;
                return piece;
            }
            if (!chunked) {
                piece.data = std::move(data);
                return piece;
            }
            if (!data.empty()) piece.data = hex(data.size()) + "\r\n" + data + "\r\n";
            if (piece.last) piece.data += "0\r\n\r\n";
            return piece;
        });
        if (p.failed) {
            log()->error("the file of the reply could not be read to its end");
            co_return false;
        }
        if (!p.data.empty() && !co_await send(c, p.data)) co_return false;
        if (p.last) break;
    }
    co_return true;
}

// Ends a connection after the reply. With part of a request body unread, the peer may still be
// sending: stop sending, swallow what arrives for a moment so that the reply is not lost to a
// reset, then close.
asio::awaitable<void> finish_connection(Conn& c, bool drain) {
    beast::error_code ec;
    c.sock.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (drain) {
        asio::steady_timer timer(c.sock.get_executor());
        timer.expires_after(std::chrono::seconds(2));
        auto alive = std::make_shared<bool>(true);
        timer.async_wait([&sock = c.sock.socket(), alive](beast::error_code e) {
            if (!e && *alive) sock.cancel();
        });
        std::size_t swallowed = 0;
        while (swallowed < (8u << 20)) {
            auto [rec, n] = co_await c.sock.async_read_some(asio::buffer(c.chunk), use_tuple);
            if (rec) break;
            swallowed += n;
        }
        *alive = false;
        timer.cancel();
    }
    c.sock.socket().close(ec);
}

asio::awaitable<void> write_bad_request(Conn& c, unsigned status) {
    Response r;
    co_await send(c, detail::response_head(status, 11, r, 0, false, true));
    co_await finish_connection(c, false);
}

// One request on the connection; false when the connection ends with it.
asio::awaitable<bool> handle_request(Conn& c, Parser& parser) {
    Core* core = c.core;
    Head& head = parser.get();
    Request req = make_request(head, c.peer);
    const bool head_only = head.method() == bhttp::verb::head;
    const bool keep_alive = head.keep_alive();
    const unsigned version = head.version();
    bool body_unread = !parser.is_done();

    detail::Outgoing out;
    bool answered = false;
    if (core->guard) {
        std::optional<Response> early;
        try {
            early = core->guard(req);
        } catch (const std::exception& e) {
            log()->error("request guard failed on {}: {}", detail::describe(req), e.what());
            early = empty_reply(500);
        }
        if (early) {
            out = detail::prepare(req, std::move(*early), false);
            answered = true;
        }
    }
    if (!answered) {
        using K = Router::Match::Kind;
        Router::Match m = core->router.match(req.method, req.path);
        if (m.kind == K::route) {
            req.params = std::move(m.params);
            req.route = std::move(m.pattern);
            const Router::Binding* b = m.binding;
            std::uint64_t limit = m.body_limit;
            if (body_unread && b->limit_for)
                limit = co_await on_pool(to_workers(core), [&req, b, limit]() {
                    try {
                        return b->limit_for(req);
                    } catch (const std::exception& e) {
                        log()->error("body limit of {} failed: {}", detail::describe(req), e.what());
                        return limit;
                    }
                });
            if (body_unread && !co_await read_body(c, parser, req, limit, b->spool_dir, body_unread))
                co_return false;
            c.sock.expires_never();
            auto work = [&req, b]() { return detail::prepare(req, detail::call_handler(b->handler, req), true); };
            if (b->blocking) {
                {
                    std::lock_guard lock(core->blocking_mutex);
                    ++core->blocking_jobs;
                }
                auto to_blocking = [core](auto job) {
                    asio::post(blocking_pool(), [core, job = std::move(job)]() mutable {
                        job();
                        std::lock_guard lock(core->blocking_mutex);
                        --core->blocking_jobs;
                        core->blocking_cv.notify_all();
                    });
                };
                out = co_await on_pool(to_blocking, work);
            } else {
                out = co_await on_pool(to_workers(core), work);
            }
        } else if (m.kind == K::fallback) {
            out = co_await on_pool(to_workers(core), [&req, core]() {
                Response r;
                try {
                    r = core->router.fallback()->serve(req);
                } catch (const std::exception& e) {
                    log()->error("static file for {} failed: {}", detail::describe(req), e.what());
                    r = empty_reply(500);
                }
                return detail::prepare(req, std::move(r), true);
            });
        } else if (m.kind == K::method_not_allowed) {
            Response r = empty_reply(405);
            r.headers.emplace_back("Allow", m.allow);
            out = detail::prepare(req, std::move(r), true);
        } else {
            out = detail::prepare(req, empty_reply(404), true);
        }
    }

    if (out.res.upgrade) {
        if (boost::beast::websocket::is_upgrade(head) && !body_unread) {
            co_await detail::start_websocket(core, c.sock.release_socket(), head, std::move(out.res), c.peer);
            co_return false;
        }
        out = detail::prepare(req, text_reply(400, "Expected a WebSocket upgrade request"), true);
    }

    bool close_after = !keep_alive || body_unread;
    if (!co_await write_response(c, out, head_only, version, close_after)) co_return false;
    if (close_after) {
        co_await finish_connection(c, body_unread);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> serve_connection(Core* core, tcp::socket socket) {
    Conn c{core, beast::tcp_stream(std::move(socket)), {}, {}, std::vector<char>(chunk_size)};
    beast::error_code ec;
    auto ep = c.sock.socket().remote_endpoint(ec);
    if (ec) co_return;
    c.peer.ip = ep.address().to_string();
    c.peer.port = ep.port();
    const ServerOptions& options = core->options;
    for (;;) {
        // Idle and half-sent connections are dropped without a reply, so that peers that stop
        // sending cannot hold the server's descriptors.
        if (c.buffer.size() == 0) {
            c.sock.expires_after(options.idle_timeout);
            auto [ec, n] = co_await c.sock.async_read_some(c.buffer.prepare(chunk_size), use_tuple);
            if (ec) co_return;
            c.buffer.commit(n);
        }
        c.sock.expires_after(options.head_timeout);
        Parser parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none);
        auto [rec, n] = co_await bhttp::async_read_header(c.sock, c.buffer, parser, use_tuple);
        c.sock.expires_never();
        if (rec) {
            if (is_malformed(rec)) co_await write_bad_request(c, rec == bhttp::error::header_limit ? 431 : 400);
            co_return;
        }
        if (!co_await handle_request(c, parser)) co_return;
    }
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

asio::awaitable<void> accept_loop(Core* core) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        asio::io_context& io = core->pick_io();
        auto [ec, socket] = co_await core->acceptor->async_accept(io, use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !core->acceptor->is_open()) co_return;
            log()->error("accept failed: {}", ec.message());
            // Out of descriptors or memory: give the system a moment instead of spinning.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        beast::error_code opt_ec;
        socket.set_option(tcp::no_delay(true), opt_ec);
        asio::co_spawn(io, serve_connection(core, std::move(socket)), log_exception);
    }
}

}  // namespace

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
    std::size_t n = c.options.io_threads ? c.options.io_threads : std::max<std::size_t>(1, processors() / 2);
    for (std::size_t i = 0; i < n; ++i) {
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
    asio::co_spawn(*c.ios[0], accept_loop(&c), log_exception);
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

}  // namespace http
