#pragma once
// Internal to the server's socket side: the reading of a request from its connection, the head
// (its framing looked at before anything is trusted) and the body, into memory or its spool file,
// each taking its room by the request's shares. Nothing outside the server includes this.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/reply_writer.hpp"
#include "http/server_core.hpp"

namespace http::detail {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

inline constexpr std::size_t header_limit = 64 * 1024;

// Errors of the HTTP parser itself (the peer sent something malformed), as opposed to the
// connection going away.
bool is_malformed(const beast::error_code& ec);

// The connection's buffer as the parser sees it while it reads a request head. The bytes it takes
// are looked at on their way for obsolete line folding (a line of the head that begins with a
// space or tab), which the parser would quietly join to the field before: a head that relies on
// it is refused, as whatever stands in front of the server may have read its fields otherwise.
class HeadBuffer {
public:
    using const_buffers_type = beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

    explicit HeadBuffer(beast::flat_buffer& b) : b_(b) {}
    std::size_t size() const { return b_.size(); }
    std::size_t max_size() const { return b_.max_size(); }
    std::size_t capacity() const { return b_.capacity(); }
    const_buffers_type data() const { return b_.data(); }
    mutable_buffers_type prepare(std::size_t n) { return b_.prepare(n); }
    void commit(std::size_t n) { b_.commit(n); }
    void consume(std::size_t n) {
        const char* p = static_cast<const char*>(b_.data().data());
        n = std::min(n, b_.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (line_start_ && (p[i] == ' ' || p[i] == '\t')) folded_ = true;
            line_start_ = p[i] == '\n';
        }
        b_.consume(n);
    }
    bool folded() const { return folded_; }

private:
    beast::flat_buffer& b_;
    bool line_start_ = false;
    bool folded_ = false;
};

// Whether the head tells beyond doubt where its body ends. The parser itself refuses
// Transfer-Encoding beside Content-Length, Transfer-Encoding given again after "chunked" and
// Content-Length values that disagree; but a Transfer-Encoding that does not end in "chunked"
// ("xchunked", "chunked, gzip", "chunked, chunked") it takes for a request without a body, so
// that the body's bytes would be read as the next request. Only a lone "chunked" is accepted (no
// other transfer coding is implemented), and only from HTTP/1.1 on, as HTTP/1.0 knows none.
bool framing_is_sound(const Head& h);

// Whether the bytes read hold the blank line that ends a request head.
bool holds_whole_head(const beast::flat_buffer& buffer);

// The request a head asks for, from the peer it came from, before its route is known.
Request make_request(const Parser& parser, const PeerAddr& peer);

// Reads the body of a routed request, up to limit bytes, taking the room it needs for the request's
// holder (Request::shares); a route's own spool folder takes every byte, else bodies past the
// threshold, or without room in the memory budget, are spooled. A body that can never have room
// in the spool (more than its holder could ever be given) is refused as one past its limit. A body
// of known length is read straight into its final place: one buffer of that length, or the spool
// file's blocks. A chunked body grows geometrically in memory until it passes the threshold or
// the budget. Buffers are not zero-filled first: every byte of a body is written by a read before
asio::awaitable<bool> read_body(Conn& c, Parser& parser, Request& req, std::uint64_t limit,
                                const std::filesystem::path& route_spool_dir, bool& unread);

}  // namespace http::detail
