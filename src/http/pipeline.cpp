/*
 * Turns what a handler produces into a reply that can be written to the connection. The handler
 * and the head check run behind a common guard that makes replies of most exceptions. The result
 * then goes through prepare, which cleans the headers, settles whether the body comes from a file,
 * a shared buffer or the reply itself, and compresses it where that is accepted. The head is put
 * together as text last, and it writes the headers unchecked, so it relies on that cleaning having
 * been done.
 */
#include "http/pipeline.hpp"

#include <sys/stat.h>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace http::detail {

namespace {

auto& pipeline_log() {
    static auto lg = logging::get("app_lib::server::http");
    return lg;
}

// A name may hold visible ASCII except the separators of HTTP. A space, a colon or a line break
// would let the name run into another part of the head.
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' || c == ';' ||
            c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' ||
            c == '{' || c == '}' || c == '"')
            return false;
    return true;
}

// CR and LF are refused because they would end the line and start a header of their own. Tabs
// pass, as do bytes from 0x80 up, which is why c is unsigned: as negative chars they would fall
// below 0x20. An empty value is valid.
bool valid_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

void clean_headers(Response& res) {
    std::erase_if(res.headers, [](const std::pair<std::string, std::string>& h) {
        // These three describe the framing and the connection, which response_head writes itself
        // from its arguments; a second copy from the handler could contradict it. They go without
        // a log line.
        if (text::ascii_iequals(h.first, "content-length") || text::ascii_iequals(h.first, "transfer-encoding") ||
            text::ascii_iequals(h.first, "connection"))
            return true;
        if (!valid_name(h.first) || !valid_value(h.second)) {
            pipeline_log()->error("dropped a reply header that would break the reply: {}", text::to_valid_utf8(h.first));
            return true;
        }
        return false;
    });
}

}  // namespace

namespace {

// Runs part of a request's way (the handler, a head check): a Rejection becomes its plain-text
// reply, a file that found no descriptor goes on to the server (which answers it busy), any other
// throw is logged as a failure of `what` (method and path only) and answered 500.
template <class Result, class F>
Result guarded(const Request& req, const char* what, F&& run) {
    try {
        return run();
    } catch (const Rejection& r) {
        return rejection_reply(r);
    } catch (const file_io::NoDescriptors&) {
        // This clause must stand before the general ones, or a shortage of descriptors would end
        // as a 500.
        throw;
    } catch (const std::exception& e) {
        pipeline_log()->error("{} of {} failed: {}", what, describe(req), e.what());
    } catch (...) {
        pipeline_log()->error("{} of {} failed", what, describe(req));
    }
    // Both logged failures arrive here; the client gets no detail of the exception.
    return empty_reply(500);
}

}  // namespace

Response call_handler(const Handler& handler, Request& req) {
    return guarded<Response>(req, "handler", [&] { return handler(req); });
}

// An empty optional from the check is passed on as it is. A check that throws gives a filled one,
// or rethrows NoDescriptors, so a failure is not mistaken for a check that returned nothing.
std::optional<Response> call_head_check(const std::function<std::optional<Response>(Request&)>& check, Request& req) {
    return guarded<std::optional<Response>>(req, "head check", [&] { return check(req); });
}

namespace {
std::string_view reason(unsigned s) {
    switch (s) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 422: return "Unprocessable Entity";
        case 426: return "Upgrade Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        // A code not listed still gets a well-formed status line, such as "HTTP/1.1 418 Unknown".
        default: return "Unknown";
    }
}
}  // namespace

// Takes version as 11 for HTTP/1.1 and 10 for HTTP/1.0. The status line uses the status argument,
// not res.status.
std::string response_head(unsigned status, unsigned version, const Response& res,
                          std::optional<std::uint64_t> content_length, bool chunked, bool close_after) {
    std::string h;
    // A guess that spares reallocations, not a limit: five headers reserve 160 + 5 * 48 = 400
    // bytes.
    h.reserve(160 + res.headers.size() * 48);
    h += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    h += std::to_string(status);
    h += ' ';
    h += reason(status);
    h += "\r\n";
    for (auto& [k, v] : res.headers) {
        h += k;
        h += ": ";
        h += v;
        h += "\r\n";
    }
    // The two are never sent together: chunked wins even when a length is given. With neither, the
    // head states no length.
    if (chunked) h += "Transfer-Encoding: chunked\r\n";
    else if (content_length) h += "Content-Length: " + std::to_string(*content_length) + "\r\n";
    // Only a departure from the version's default is stated: HTTP/1.1 connections stay open unless
    // told otherwise, HTTP/1.0 ones close.
    if (version >= 11 && close_after) h += "Connection: close\r\n";
    if (version < 11 && !close_after) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    return h;
}

std::string describe(const Request& req) { return req.method + " " + (req.route.empty() ? req.path : req.route); }

Outgoing prepare(const Request& req, Response res, bool cache_control) {
    Outgoing out;
    // Comes first so that it sees the handler's headers only; those added below are set by the
    // code itself.
    clean_headers(res);
    if (cache_control) res.set_header("Cache-Control", std::string(cache_control_value));
    // An upgrade leaves before the file and encoding steps, so its reply is neither opened from
    // disk nor compressed.
    if (res.upgrade) {
        out.res = std::move(res);
        return out;
    }
    if (res.file) {
        file_io::Fd fd;
        std::FILE* f = file_io::open_for_reading(*res.file, fd) ? nullptr : ::fdopen(fd.get(), "rb");
        // Once fdopen succeeds, fclose will close the descriptor, so fd must let go of it; if
        // fdopen fails, fd still holds it.
        if (f) fd.release();
        struct stat st {};
        // fstat looks at the opened file, not the path, so the size belongs to what will be read
        // even if the path is replaced meanwhile. A directory can be opened too, hence the test
        // for a regular file.
        if (!f || ::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
            if (f) std::fclose(f);
            pipeline_log()->error("cannot open the file of the reply to {}", describe(req));
            res = empty_reply(500);
            // The new reply has replaced the earlier one with all its headers, so this one must be
            // set again.
            if (cache_control) res.set_header("Cache-Control", std::string(cache_control_value));
        } else {
            out.file.reset(f, [](std::FILE* p) { std::fclose(p); });
            out.file_size = static_cast<std::uint64_t>(st.st_size);
            res.body.clear();
        }
    }
    if (out.file) res.shared_body.reset();
    // HTTP gives these statuses no body, so there is nothing to encode or to label as encoded.
    bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
    std::uint64_t size = out.file ? out.file_size : res.shared_body ? res.shared_body->size() : res.body.size();
    if (auto accept = req.header("accept-encoding"); accept && !no_body) {
        auto enc = preferred_encoding(*accept);
        if (enc && compressible(res, size)) {
            if (out.file) {
                // The file is only marked here, not compressed; file_size stays the size before
                // encoding and is not the length of the encoded body.
                out.stream_encoding = enc;
            } else if (res.shared_body) {
                res.body = compress(*res.shared_body, *enc);  // this client's own copy
                // Must be dropped, since a shared body takes precedence over res.body, as in the
                // choice of size above.
                res.shared_body.reset();
            } else {
                res.body = compress(res.body, *enc);
            }
            res.headers.emplace_back("Content-Encoding", std::string(encoding_name(*enc)));
            // Tells caches that the reply depends on the request's Accept-Encoding. It is
            // appended, so a Vary set by the handler remains.
            res.headers.emplace_back("Vary", "accept-encoding");
        }
    }
    out.res = std::move(res);
    return out;
}

}  // namespace http::detail
