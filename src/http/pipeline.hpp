#pragma once
// The parts of a request's way through the server that need no sockets: calling a handler,
// the Cache-Control and compression layers, the final headers. Used by the server only.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/compress.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace http::detail {

inline constexpr std::string_view cache_control_value = "no-cache, must-revalidate";

// A reply ready for the wire: final headers; an in-memory body already compressed, or a file to
// stream (compressed on the way when stream_encoding is set).
struct Outgoing {
    Response res;
    std::shared_ptr<std::FILE> file;
    std::uint64_t file_size = 0;
    std::optional<Encoding> stream_encoding;
};

// Runs the handler: a Rejection becomes its plain-text reply, file_io::NoDescriptors is thrown
// on, any other exception is logged (method and path only) and answered 500.
Response call_handler(const Handler& handler, Request& req);
// Runs a binding's head check, its throws answered as call_handler answers a handler's.
std::optional<Response> call_head_check(const std::function<std::optional<Response>(Request&)>& check, Request& req);

// Applies the layers to a reply: Cache-Control when it comes from the router (not for the
// guard's replies), then compression as the request accepts; opens a file body (throws
// file_io::NoDescriptors when no descriptor is free for it). Drops the
// headers the server manages itself (Content-Length, Transfer-Encoding, Connection) and any
// header whose name or value could break the reply's framing.
Outgoing prepare(const Request& req, Response res, bool cache_control);

// The status line and headers of a reply, ending with the empty line. content_length: the
// Content-Length to send (none with chunked or for statuses without a body); close_after adds
// "Connection: close" (HTTP/1.1), keep-alive is announced to HTTP/1.0 clients.
std::string response_head(unsigned status, unsigned version, const Response& res,
                          std::optional<std::uint64_t> content_length, bool chunked, bool close_after);

// "GET /api/roles/{id}" for log lines: the route's pattern (the path only for requests no route
// took), never the query or parameter values, which may hold tokens.
std::string describe(const Request& req);

}  // namespace http::detail
