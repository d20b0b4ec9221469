// The socket side of the server, on Boost.Beast and Asio. Each I/O thread runs its own
// io_context; connections are spread over them and served by one coroutine each. Handlers, static
// files and compression run on the worker pool (or the blocking pool for routes marked so); the
// coroutine waits for their result without holding its I/O thread.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/compress.hpp"
#include "http/pipeline.hpp"
#include "http/static_files.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace http {

namespace {

auto& log() {
    static auto lg = logging::get("app_lib::server::http");
    return lg;
}

constexpr std::size_t header_limit = 64 * 1024;
constexpr std::size_t chunk_size = 64 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::size_t processors() { return std::max(1u, std::thread::hardware_concurrency()); }

asio::thread_pool& blocking_pool() {
    // Never destroyed: a long job still running at exit must not hold the exit up.
    static auto* pool = new asio::thread_pool(std::max<std::size_t>(8, processors()));
    return *pool;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// Errors of the HTTP parser itself (the peer sent something malformed), as opposed to the
// connection going away.
bool is_malformed(const beast::error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Runs f on executor ex and resumes the awaiting coroutine on its own executor with the result;
// done() runs on the pool after the result was handed back.
template <class Executor, class F, class Done>
auto on_pool(Executor ex, F f, Done done) {
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [ex](auto handler, F f, Done done) mutable {
            asio::post(ex, [handler = std::move(handler), f = std::move(f), done = std::move(done)]() mutable {
                R r = f();
                auto back = asio::get_associated_executor(handler);
                asio::post(back, [handler = std::move(handler), r = std::move(r)]() mutable {
                    std::move(handler)(std::move(r));
                });
                done();
            });
        },
        asio::use_awaitable, std::move(f), std::move(done));
}

template <class Executor, class F>
auto on_pool(Executor ex, F f) {
    return on_pool(ex, std::move(f), [] {});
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

    std::string create(const std::filesystem::path& dir, std::uint64_t serial) {
        std::error_code ec;
        std::filesystem::path base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
        if (ec) return ec.message();
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        for (int attempt = 0; attempt < 10; ++attempt) {
            auto name = "velmora-body-" + std::to_string(::getpid()) + "-" + std::to_string(serial) + "-" +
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

class WsHandle;

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Server::Core : std::enable_shared_from_this<Server::Core> {
    Router router;
    Guard guard;
    ServerOptions options;

    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::unique_ptr<asio::thread_pool> workers;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::atomic<std::size_t> next_io{0};
    std::atomic<std::uint64_t> spool_serial{0};
    std::uint16_t port = 0;
    bool started = false;
    bool stopped = false;

    // WebSocket handles post into the loops from any thread; stop() ends that before the loops go.
    std::shared_mutex io_mutex;
    bool io_alive = true;

    // Handlers of blocking routes still running (their results go back into the loops).
    std::mutex blocking_mutex;
    std::condition_variable blocking_cv;
    std::size_t blocking_jobs = 0;

    asio::io_context& pick_io() { return *ios[next_io.fetch_add(1, std::memory_order_relaxed) % ios.size()]; }
};

namespace {

using Core = Server::Core;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
using Head = bhttp::request<bhttp::buffer_body>;

// The connection's side of an open WebSocket: the stream, the write queue, the read loop. It lives
// in its loop (owned by its pending operations); handles reach it only through a weak pointer.
struct WsConn : std::enable_shared_from_this<WsConn> {
    WsConn(beast::tcp_stream stream, asio::thread_pool& workers)
        : ws(std::move(stream)), callbacks(asio::make_strand(workers.get_executor())) {}

    websocket::stream<beast::tcp_stream> ws;
    asio::strand<asio::thread_pool::executor_type> callbacks;  // delivers frames in order
    std::shared_ptr<WsHandle> handle;
    beast::flat_buffer rbuf;
    std::deque<std::string> queue;
    bool writing = false;
    bool close_wanted = false;
    bool closing = false;
    bool ended = false;

    void start_reading();
    void send(std::string text);
    void request_close();

private:
    void write_next();
    void do_close();
    void end();
};

class WsHandle final : public WebSocket {
public:
    WsHandle(std::weak_ptr<Core> core, std::weak_ptr<WsConn> conn, PeerAddr peer)
        : core_(std::move(core)), conn_(std::move(conn)), peer_(std::move(peer)) {}

    void send_text(std::string text) override {
        post_to_conn([t = std::move(text)](WsConn& c) mutable { c.send(std::move(t)); });
    }
    void close() override {
        open_ = false;
        post_to_conn([](WsConn& c) { c.request_close(); });
    }
    void on_text(std::function<void(std::string)> cb) override {
        std::lock_guard lock(mutex_);
        on_text_ = std::move(cb);
    }
    void on_close(std::function<void()> cb) override {
        std::lock_guard lock(mutex_);
        on_close_ = std::move(cb);
    }
    bool is_open() const override { return open_; }
    const PeerAddr& peer() const override { return peer_; }

    void mark_ended() { open_ = false; }

    void deliver_text(std::string text) {
        std::function<void(std::string)> cb;
        {
            std::lock_guard lock(mutex_);
            cb = on_text_;
        }
        if (!cb) return;
        try {
            cb(std::move(text));
        } catch (const std::exception& e) {
            log()->error("WebSocket text callback failed: {}", e.what());
        }
    }

    void deliver_close() {
        std::function<void()> cb;
        {
            std::lock_guard lock(mutex_);
            cb = std::move(on_close_);
            // Callbacks often hold the handle itself; letting them go breaks that cycle.
            on_close_ = nullptr;
            on_text_ = nullptr;
        }
        if (!cb) return;
        try {
            cb();
        } catch (const std::exception& e) {
            log()->error("WebSocket close callback failed: {}", e.what());
        }
    }

private:
    template <class F>
    void post_to_conn(F f) {
        auto core = core_.lock();
        if (!core) return;
        std::shared_lock lock(core->io_mutex);
        if (!core->io_alive) return;
        auto conn = conn_.lock();
        if (!conn) return;
        asio::post(conn->ws.get_executor(), [conn, f = std::move(f)]() mutable { f(*conn); });
    }

    std::weak_ptr<Core> core_;
    std::weak_ptr<WsConn> conn_;
    PeerAddr peer_;
    std::mutex mutex_;
    std::function<void(std::string)> on_text_;
    std::function<void()> on_close_;
    std::atomic<bool> open_{true};
};

void WsConn::start_reading() {
    ws.async_read(rbuf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
            self->end();
            return;
        }
        if (self->ws.got_text()) {
            std::string msg = beast::buffers_to_string(self->rbuf.data());
            asio::post(self->callbacks,
                       [h = self->handle, msg = std::move(msg)]() mutable { h->deliver_text(std::move(msg)); });
        }
        self->rbuf.consume(self->rbuf.size());
        self->start_reading();
    });
}

void WsConn::send(std::string text) {
    if (ended || close_wanted) return;
    queue.push_back(std::move(text));
    if (!writing) write_next();
}

void WsConn::request_close() {
    if (ended || close_wanted) return;
    close_wanted = true;
    if (!writing) do_close();
}

void WsConn::write_next() {
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->queue.pop_front();
        if (ec || self->ended) {
            self->writing = false;
            self->queue.clear();
            return;
        }
        if (!self->queue.empty()) {
            self->write_next();
            return;
        }
        self->writing = false;
        if (self->close_wanted) self->do_close();
    });
}

void WsConn::do_close() {
    if (closing || ended) return;
    closing = true;
    // The read loop ends when the peer answers the close frame.
    ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
}

void WsConn::end() {
    if (ended) return;
    ended = true;
    // A write in flight still uses the front frame; the write's completion drops the rest.
    if (!writing) queue.clear();
    handle->mark_ended();
    asio::post(callbacks, [h = handle] { h->deliver_close(); });
}

// ---------------------------------------------------------------------------------------------

struct Conn {
    Core* core;
    beast::tcp_stream stream;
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

template <class Msg>
void put_headers(Msg& m, const Response& r) {
    for (auto& [k, v] : r.headers) m.insert(k, v);
}

unsigned wire_status(unsigned s) { return s >= 100 && s <= 999 ? s : 500; }

// Reads the body of a routed request, up to limit bytes. False when the connection is gone.
asio::awaitable<bool> read_body(Conn& c, Parser& parser, Request& req, std::uint64_t limit, bool& unread) {
    if (auto cl = parser.content_length(); cl && *cl > limit) {
        req.body = Body::refused(Body::State::too_large, "length limit exceeded");
        co_return true;
    }
    auto& head = parser.get();
    if (head.version() >= 11 && iequals(head[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        auto [ec, n] = co_await bhttp::async_write(c.stream, cont, use_tuple);
        if (ec) co_return false;
    }
    SpoolFile spool;
    std::string mem;
    std::uint64_t total = 0;
    const std::uint64_t threshold = c.core->options.spool_threshold;
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = c.chunk.data();
        body.size = c.chunk.size();
        auto [ec, n] = co_await bhttp::async_read(c.stream, c.buffer, parser, use_tuple);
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
            std::string err = spool.create(c.core->options.spool_dir, ++c.core->spool_serial);
            if (err.empty()) err = spool.write(mem.data(), mem.size());
            if (!err.empty()) {
                log()->error("cannot spool the body of {}: {}", detail::describe(req), err);
                req.body = Body::refused(Body::State::failed, err);
                co_return true;
            }
            std::string().swap(mem);
        }
        if (spool.is_open()) {
            if (std::string err = spool.write(c.chunk.data(), got); !err.empty()) {
                log()->error("cannot spool the body of {}: {}", detail::describe(req), err);
                req.body = Body::refused(Body::State::failed, err);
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
    std::string data;
    bool last = false;
    bool failed = false;
};

// Writes the reply. False when the connection cannot go on.
asio::awaitable<bool> write_response(Conn& c, detail::Outgoing& out, bool head_only, unsigned version,
                                     bool close_after) {
    Response& r = out.res;
    const unsigned status = wire_status(r.status);
    const bool no_body = status < 200 || status == 204 || status == 304;

    if (head_only || no_body) {
        bhttp::response<bhttp::empty_body> res;
        res.result(status);
        res.version(version);
        put_headers(res, r);
        if (!no_body && !(out.file && out.stream_encoding))
            res.set(bhttp::field::content_length, std::to_string(out.file ? out.file_size : r.body.size()));
        res.keep_alive(!close_after);
        auto [ec, n] = co_await bhttp::async_write(c.stream, res, use_tuple);
        co_return !ec;
    }

    if (!out.file) {
        bhttp::response<bhttp::string_body> res;
        res.result(status);
        res.version(version);
        put_headers(res, r);
        res.body() = std::move(r.body);
        res.content_length(res.body().size());
        res.keep_alive(!close_after);
        auto [ec, n] = co_await bhttp::async_write(c.stream, res, use_tuple);
        co_return !ec;
    }

    bhttp::response<bhttp::buffer_body> res;
    res.result(status);
    res.version(version);
    put_headers(res, r);
    if (out.stream_encoding) res.chunked(true);
    else res.content_length(out.file_size);
    res.keep_alive(!close_after);
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> sr{res};
    {
        auto [ec, n] = co_await bhttp::async_write_header(c.stream, sr, use_tuple);
        if (ec) co_return false;
    }
    std::unique_ptr<Compressor> comp;
    if (out.stream_encoding) comp = std::make_unique<Compressor>(*out.stream_encoding);
    std::uint64_t remaining = out.file_size;
    for (;;) {
        Piece p = co_await on_pool(c.core->workers->get_executor(), [&]() {
            Piece piece;
            std::string raw(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, remaining)), '\0');
            std::size_t got = raw.empty() ? 0 : std::fread(raw.data(), 1, raw.size(), out.file.get());
            if (got < raw.size()) {
                piece.failed = true;  // the file shrank while it was sent
                return piece;
            }
            remaining -= got;
            piece.last = remaining == 0;
            try {
                if (comp) comp->feed(raw, piece.last, piece.data);
                else piece.data = std::move(raw);
            } catch (const std::exception&) {
                piece.failed = true;
            }
            return piece;
        });
        if (p.failed) {
            log()->error("the file of the reply could not be read to its end");
            co_return false;
        }
        if (!p.data.empty() || p.last) {
            res.body().data = p.data.empty() ? nullptr : p.data.data();
            res.body().size = p.data.size();
            res.body().more = !p.last;
            auto [ec, n] = co_await bhttp::async_write(c.stream, sr, use_tuple);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) co_return false;
        }
        if (p.last) break;
    }
    co_return true;
}

// Ends a connection after the reply. With part of a request body unread, the peer may still be
// sending: stop sending, swallow what arrives for a moment so that the reply is not lost to a
// reset, then close.
asio::awaitable<void> finish_connection(Conn& c, bool drain) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (drain) {
        c.stream.expires_after(std::chrono::seconds(2));
        std::size_t swallowed = 0;
        while (swallowed < (8u << 20)) {
            auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(c.chunk), use_tuple);
            if (rec) break;
            swallowed += n;
        }
    }
    c.stream.socket().close(ec);
}

asio::awaitable<void> start_websocket(Conn& c, Head& head, Response res) {
    Core* core = c.core;
    auto conn = std::make_shared<WsConn>(std::move(c.stream), *core->workers);
    Headers extra;
    for (auto& h : res.headers)
        if (!iequals(h.first, "cache-control")) extra.push_back(h);
    extra.emplace_back("Cache-Control", std::string(detail::cache_control_value));
    conn->ws.set_option(websocket::stream_base::decorator([extra](websocket::response_type& r) {
        for (auto& [k, v] : extra) r.set(k, v);
    }));
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    conn->ws.set_option(t);
    auto [ec] = co_await conn->ws.async_accept(head, use_tuple);
    if (ec) co_return;
    auto handle = std::make_shared<WsHandle>(core->weak_from_this(), conn, c.peer);
    conn->handle = handle;
    co_await on_pool(core->workers->get_executor(), [&]() {
        try {
            res.upgrade(handle);
        } catch (const std::exception& e) {
            log()->error("WebSocket open callback failed: {}", e.what());
        }
        return 0;
    });
    conn->start_reading();
}

asio::awaitable<void> write_bad_request(Conn& c, unsigned status) {
    bhttp::response<bhttp::empty_body> res;
    res.result(status);
    res.version(11);
    res.set(bhttp::field::content_length, "0");
    res.keep_alive(false);
    co_await bhttp::async_write(c.stream, res, use_tuple);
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
            if (body_unread && !co_await read_body(c, parser, req, m.body_limit, body_unread)) co_return false;
            const Router::Binding* b = m.binding;
            auto work = [&req, b]() { return detail::prepare(req, detail::call_handler(b->handler, req), true); };
            if (b->blocking) {
                {
                    std::lock_guard lock(core->blocking_mutex);
                    ++core->blocking_jobs;
                }
                out = co_await on_pool(blocking_pool().get_executor(), work, [core] {
                    std::lock_guard lock(core->blocking_mutex);
                    --core->blocking_jobs;
                    core->blocking_cv.notify_all();
                });
            } else {
                out = co_await on_pool(core->workers->get_executor(), work);
            }
        } else if (m.kind == K::fallback) {
            out = co_await on_pool(core->workers->get_executor(), [&req, core]() {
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
        if (websocket::is_upgrade(head) && !body_unread) {
            co_await start_websocket(c, head, std::move(out.res));
            co_return false;
        }
        out = detail::prepare(req, text_reply(400, "Expected a WebSocket upgrade request"), true);
    }

    const bool close_after = !keep_alive || body_unread;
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
    auto ep = c.stream.socket().remote_endpoint(ec);
    if (ec) co_return;
    c.peer.ip = ep.address().to_string();
    c.peer.port = ep.port();
    for (;;) {
        Parser parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none);
        auto [rec, n] = co_await bhttp::async_read_header(c.stream, c.buffer, parser, use_tuple);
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

// ---------------------------------------------------------------------------------------------

Listener::Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint16_t Listener::port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::string Listener::address() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    else ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return buf;
}

int Listener::release() { return std::exchange(fd_, -1); }

Listener bind_listener(const std::string& address, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string where = address + ":" + std::to_string(port);
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "invalid listen address " + where);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket for " + where);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::system_category(), "bind " + where);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::system_category(), "listen on " + where);
    }
    return Listener(fd);
}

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
    std::size_t workers = core_->options.worker_threads ? core_->options.worker_threads : std::max<std::size_t>(4, processors());
    core_->workers = std::make_unique<asio::thread_pool>(workers);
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
