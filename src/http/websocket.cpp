// Open WebSocket connections on Beast. The connection state (stream, write queue, read loop) lives
// in its I/O loop, owned by its pending operations; the handle given to handlers reaches it only
// through weak pointers, so a handle kept beyond the connection or the server does no harm.
//
// The write queue is bounded in bytes: send_text counts a frame in before it hands it to the
// connection's loop, the loop counts it out once written or dropped. A sender therefore never
// waits for a slow client, and a client that stops reading costs at most the bound before its
// connection is cut.
#include <atomic>
#include <deque>

#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/pipeline.hpp"
#include "http/server_core.hpp"

namespace http::detail {

namespace {

namespace websocket = boost::beast::websocket;

auto& websocket_log() {
    static auto lg = logging::get("app_lib::server::http");
    return lg;
}

std::atomic<std::size_t> queue_limit{default_websocket_queue_limit};

class WsHandle;

struct WsConn : std::enable_shared_from_this<WsConn> {
    WsConn(tcp::socket socket, WorkerPool& workers, BoundClaim hold)
        : peer_hold(std::move(hold)), ws(std::move(socket)), callbacks(std::make_shared<SerialQueue>(workers)) {}

    BoundClaim peer_hold;  // counts for its peer until the socket below is closed
    websocket::stream<tcp::socket> ws;
    std::shared_ptr<SerialQueue> callbacks;  // delivers frames in order, on the workers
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
    // Cuts the connection without a closing handshake: the client is not reading.
    void abort();

private:
    void write_next();
    // Drops the queued frames; keep_front keeps the one a write in flight still uses.
    void drop_queued(bool keep_front);
    void do_close();
    void end();
};

class WsHandle final : public WebSocket {
public:
    WsHandle(std::weak_ptr<Core> core, std::weak_ptr<WsConn> conn, PeerAddr peer)
        : core_(std::move(core)), conn_(std::move(conn)), peer_(std::move(peer)) {}

    void send_text(std::string text) override {
        if (!open_) return;
        const std::size_t n = text.size();
        const std::size_t limit = queue_limit.load(std::memory_order_relaxed);
        const std::size_t before = queued_.fetch_add(n);
        if (before + n > limit) {
            queued_.fetch_sub(n);
            if (open_.exchange(false)) {
                websocket_log()->warn("WebSocket client {}:{} is not reading (write queue over {} bytes): connection closed",
                            peer_.ip, peer_.port, limit);
                post_to_conn([](WsConn& c) { c.abort(); });
            }
            return;
        }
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
    // A queued frame of n bytes has been written or dropped.
    void release(std::size_t n) { queued_.fetch_sub(n); }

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
            websocket_log()->error("WebSocket text callback failed: {}", e.what());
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
            websocket_log()->error("WebSocket close callback failed: {}", e.what());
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
    std::atomic<std::size_t> queued_{0};  // bytes counted in by send_text and not yet out
};

void WsConn::start_reading() {
    ws.async_read(rbuf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
            self->end();
            return;
        }
        if (self->ws.got_text()) {
            std::string msg = beast::buffers_to_string(self->rbuf.data());
            self->callbacks->post(Task([h = self->handle, msg = std::move(msg)]() mutable { h->deliver_text(std::move(msg)); }));
        }
        self->rbuf.consume(self->rbuf.size());
        self->start_reading();
    });
}

void WsConn::send(std::string text) {
    if (ended || close_wanted) {
        handle->release(text.size());
        return;
    }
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
        self->handle->release(self->queue.front().size());
        self->queue.pop_front();
        if (ec || self->ended) {
            self->writing = false;
            self->drop_queued(false);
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

void WsConn::drop_queued(bool keep_front) {
    std::size_t keep = keep_front && !queue.empty() ? 1 : 0;
    while (queue.size() > keep) {
        handle->release(queue.back().size());
        queue.pop_back();
    }
}

void WsConn::abort() {
    if (ended) return;
    close_wanted = true;
    drop_queued(writing);
    // Closing the socket ends the read loop (and a write in flight) with an error, and end()
    // follows from there.
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
}

void WsConn::end() {
    if (ended) return;
    ended = true;
    // A write in flight still uses the front frame; the write's completion drops it.
    drop_queued(writing);
    handle->mark_ended();
    callbacks->post(Task([h = handle] { h->deliver_close(); }));
}


}  // namespace

asio::awaitable<void> start_websocket(Core* core, tcp::socket socket, Head& head, Response res, PeerAddr peer,
                                      BoundClaim hold) {
    auto conn = std::make_shared<WsConn>(std::move(socket), *core->workers, std::move(hold));
    Headers extra;
    for (auto& h : res.headers)
        if (!text::ascii_iequals(h.first, "cache-control")) extra.push_back(h);
    extra.emplace_back("Cache-Control", std::string(cache_control_value));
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
    auto handle = std::make_shared<WsHandle>(core->weak_from_this(), conn, std::move(peer));
    conn->handle = handle;
    co_await on_pool(to_workers(core), [&]() {
        try {
            res.upgrade(handle);
        } catch (const std::exception& e) {
            websocket_log()->error("WebSocket open callback failed: {}", e.what());
        }
        return 0;
    });
    conn->start_reading();
}

}  // namespace http::detail

namespace http {

void set_websocket_queue_limit(std::size_t bytes) { detail::queue_limit.store(bytes); }
std::size_t websocket_queue_limit() { return detail::queue_limit.load(); }

namespace {
// Whether the comma-separated header value holds token (ASCII case ignored).
bool header_lists(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (text::ascii_iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}
}  // namespace

bool is_websocket_handshake(const Request& req) {
    if (req.method != "GET") return false;
    auto connection = req.header("Connection");
    auto upgrade = req.header("Upgrade");
    auto version = req.header("Sec-WebSocket-Version");
    auto key = req.header("Sec-WebSocket-Key");
    return connection && header_lists(*connection, "upgrade") && upgrade && header_lists(*upgrade, "websocket") &&
           version && *version == "13" && key && !key->empty();
}

}  // namespace http
