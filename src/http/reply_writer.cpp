// How a reply goes from a connection to its socket: written as plain buffers (the head, then the
// body from memory, or read from its file in pieces on the worker pool and compressed on the way),
// every write bounded by the time its client may take to accept some of it.
// g++ 12 takes the frame allocation of Asio's coroutines for a mismatched new/delete pair (a
// known false alarm of that compiler version).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "http/reply_writer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "common/log.hpp"
#include "http/compress.hpp"

namespace http::detail {

namespace {

auto& reply_writer_log() {
    static auto lg = logging::get("app_lib::server::http");
    return lg;
}

unsigned wire_status(unsigned s) { return s >= 100 && s <= 999 ? s : 500; }

struct Slice {
    std::string data;  // ready for the wire (framed when chunked)
    bool last = false;
    bool failed = false;
};

std::string hex(std::size_t n) {
    char buf[20];
    int len = std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf, static_cast<std::size_t>(len));
}

}  // namespace

asio::awaitable<bool> send(Conn& c, std::string_view a, std::string_view b) {
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(
        std::array<asio::const_buffer, 2>{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())});
    std::size_t left = a.size() + b.size();
    while (left > 0) {
        c.deadline.writing_within(c.core->options.body_stall_timeout);
        auto [ec, n] = co_await c.sock.async_write_some(rest, use_tuple);
        c.deadline.clear();
        if (ec) co_return false;
        rest.consume(n);
        left -= n;
    }
    co_return true;
}

asio::awaitable<bool> write_response(Conn& c, Outgoing& out, bool head_only, unsigned version,
                                     bool& close_after) {
    const Response& r = out.res;
    const unsigned status = wire_status(r.status);
    const bool no_body = status < 200 || status == 204 || status == 304;

    if (!out.file) {
        const std::string_view body = r.shared_body ? std::string_view(*r.shared_body) : std::string_view(r.body);
        std::optional<std::uint64_t> length;
        if (!no_body) length = body.size();
        std::string head = response_head(status, version, r, length, false, close_after);
        co_return co_await send(c, head, head_only || no_body ? std::string_view() : body);
    }

    bool chunked = out.stream_encoding.has_value();
    std::optional<std::uint64_t> length;
    if (!no_body && !chunked) length = out.file_size;
    if (chunked && version < 11) {
        // HTTP/1.0 knows no chunks: the end of the connection ends the body.
        chunked = false;
        close_after = true;
    }
    std::string head = response_head(status, version, r, length, chunked && !no_body, close_after);
    if (!co_await send(c, head)) co_return false;
    if (head_only || no_body) co_return true;

    std::unique_ptr<Compressor> comp;
    if (out.stream_encoding) comp = std::make_unique<Compressor>(*out.stream_encoding);
    std::uint64_t remaining = out.file_size;
    for (;;) {
        Slice p = co_await on_pool(to_workers(c.core), [&]() {
            Slice slice;
            std::string raw(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, remaining)), '\0');
            std::size_t got = raw.empty() ? 0 : std::fread(raw.data(), 1, raw.size(), out.file.get());
            if (got < raw.size()) {
                slice.failed = true;  // the file shrank while it was sent
                return slice;
            }
            remaining -= got;
            slice.last = remaining == 0;
            std::string data;
            try {
                if (comp) comp->feed(raw, slice.last, data);
                else data = std::move(raw);
            } catch (const std::exception&) {
                slice.failed = true;
                return slice;
            }
            if (!chunked) {
                slice.data = std::move(data);
                return slice;
            }
            if (!data.empty()) slice.data = hex(data.size()) + "\r\n" + data + "\r\n";
            if (slice.last) slice.data += "0\r\n\r\n";
            return slice;
        });
        if (p.failed) {
            reply_writer_log()->error("the file of the reply could not be read to its end");
            co_return false;
        }
        if (!p.data.empty() && !co_await send(c, p.data)) co_return false;
        if (p.last) break;
    }
    co_return true;
}

asio::awaitable<void> finish_connection(Conn& c, bool drain) {
    beast::error_code ec;
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    // Nothing more is read as requests: what the buffer holds goes now, not with the connection.
    c.buffer = {};
    if (drain) {
        asio::steady_timer timer(c.sock.get_executor());
        timer.expires_after(std::chrono::seconds(2));
        auto alive = std::make_shared<bool>(true);
        timer.async_wait([&sock = c.sock, alive](beast::error_code e) {
            if (!e && *alive) sock.cancel();
        });
        // What is swallowed is never looked at: the connections of this thread share one sink,
        // so that many refused at once hold no memory for it.
        static thread_local std::array<char, chunk_size> sink;
        std::size_t swallowed = 0;
        while (swallowed < (8u << 20)) {
            auto [rec, n] = co_await c.sock.async_read_some(asio::buffer(sink), use_tuple);
            if (rec) break;
            swallowed += n;
        }
        *alive = false;
        timer.cancel();
    }
    c.sock.close(ec);
}

asio::awaitable<void> write_bad_request(Conn& c, unsigned status) {
    Response r;
    co_await send(c, response_head(status, 11, r, 0, false, true));
    co_await finish_connection(c, true);
}

}  // namespace http::detail
