#include "http/pipeline.hpp"

#include <sys/stat.h>

#include "common/log.hpp"
#include "common/text.hpp"

namespace http::detail {

namespace {

auto& log() {
    static auto lg = logging::get("app_lib::server::http");
    return lg;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' || c == ';' ||
            c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' ||
            c == '{' || c == '}' || c == '"')
            return false;
    return true;
}

bool valid_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

void clean_headers(Response& res) {
    std::erase_if(res.headers, [](const std::pair<std::string, std::string>& h) {
        if (iequals(h.first, "content-length") || iequals(h.first, "transfer-encoding") ||
            iequals(h.first, "connection"))
            return true;
        if (!valid_name(h.first) || !valid_value(h.second)) {
            log()->error("dropped a reply header that would break the reply: {}", text::to_valid_utf8(h.first));
            return true;
        }
        return false;
    });
}

}  // namespace

Response call_handler(const Handler& handler, Request& req) {
    try {
        return handler(req);
    } catch (const Rejection& r) {
        return rejection_reply(r);
    } catch (const std::exception& e) {
        log()->error("handler of {} failed: {}", describe(req), e.what());
    } catch (...) {
        log()->error("handler of {} failed", describe(req));
    }
    return empty_reply(500);
}

std::string describe(const Request& req) { return req.method + " " + req.path; }

Outgoing prepare(const Request& req, Response res, bool cache_control) {
    Outgoing out;
    clean_headers(res);
    if (cache_control) res.set_header("Cache-Control", std::string(cache_control_value));
    if (res.upgrade) {
        out.res = std::move(res);
        return out;
    }
    if (res.file) {
        std::FILE* f = std::fopen(res.file->c_str(), "rb");
        struct stat st {};
        if (!f || ::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
            if (f) std::fclose(f);
            log()->error("cannot open the file of the reply to {}", describe(req));
            res = empty_reply(500);
            if (cache_control) res.set_header("Cache-Control", std::string(cache_control_value));
        } else {
            out.file.reset(f, [](std::FILE* p) { std::fclose(p); });
            out.file_size = static_cast<std::uint64_t>(st.st_size);
            res.body.clear();
        }
    }
    bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
    std::uint64_t size = out.file ? out.file_size : res.body.size();
    if (auto accept = req.header("accept-encoding"); accept && !no_body) {
        auto enc = preferred_encoding(*accept);
        if (enc && compressible(res, size)) {
            if (out.file) out.stream_encoding = enc;
            else res.body = compress(res.body, *enc);
            res.headers.emplace_back("Content-Encoding", std::string(encoding_name(*enc)));
            res.headers.emplace_back("Vary", "accept-encoding");
        }
    }
    out.res = std::move(res);
    return out;
}

}  // namespace http::detail
