/*
 * Picks a content coding from the request's Accept-Encoding value, decides whether a response
 * qualifies for compression, and produces the compressed bytes with zlib. Item parsing runs on
 * string views, with q-values held as integer thousandths so that they compare exactly. A
 * Compressor keeps one deflate stream across feeds, so their order matters and the one marked last
 * must come at the end; compress wraps that sequence for a whole buffer.
 */
#include "http/compress.hpp"

#include <stdexcept>

#include <zlib.h>

#include "common/text.hpp"

namespace http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// q-values as in HTTP: "0", "1", "0.5", "1.000", up to three decimals; thousandths, or -1.
int parse_q(std::string_view v) {
    // Five characters hold one digit, the point and three decimals, so frac stays below 1000.
    if (v.empty() || v.size() > 5) return -1;
    if (v[0] != '0' && v[0] != '1') return -1;
    int whole = v[0] - '0';
    int frac = 0, digits = 0;
    if (v.size() > 1) {
        if (v[1] != '.') return -1;
        for (char c : v.substr(2)) {
            if (c < '0' || c > '9') return -1;
            frac = frac * 10 + (c - '0');
            ++digits;
        }
    }
    while (digits++ < 3) frac *= 10;
    int q = whole * 1000 + frac;
    // "1.000" passes as 1000, while "1.5" sums to 1500 and is refused.
    return q > 1000 ? -1 : q;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// 15 selects zlib's largest window; adding 16 makes it write a gzip header and trailer instead of
// the zlib wrapper.
int window_bits(Encoding e) { return e == Encoding::gzip ? 15 + 16 : 15; }

}  // namespace

std::string_view encoding_name(Encoding e) { return e == Encoding::gzip ? "gzip" : "deflate"; }

std::optional<Encoding> preferred_encoding(std::string_view accept) {
    std::optional<Encoding> best;
    int best_q = 0;
    std::size_t pos = 0;
    while (pos <= accept.size()) {
        std::size_t comma = accept.find(',', pos);
        if (comma == std::string_view::npos) comma = accept.size();
        std::string_view item = trim(accept.substr(pos, comma - pos));
        pos = comma + 1;
        std::size_t semi = item.find(';');
        std::string name = text::ascii_lower(trim(item.substr(0, semi)));
        int q = 1000;
        if (semi != std::string_view::npos) {
            std::string_view param = trim(item.substr(semi + 1));
            // An item with a parameter other than q, or a malformed q, is dropped whole rather
            // than counted as 1000.
            if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
            q = parse_q(trim(param.substr(2)));
            if (q < 0) continue;
        }
        std::optional<Encoding> e;
        if (name == "gzip") e = Encoding::gzip;
        else if (name == "deflate") e = Encoding::deflate;
        if (!e || q <= 0) continue;
        // "deflate, gzip" ties at 1000 and gives gzip; "gzip;q=0.5, deflate" gives deflate, 1000
        // against 500.
        if (q > best_q || (q == best_q && *e == Encoding::gzip)) {
            best = e;
            best_q = q;
        }
    }
    return best;
}

bool compressible(const Response& res, std::uint64_t size) {
    if (size < 32) return false;
    if (res.header("content-encoding") || res.header("content-range")) return false;
    std::string_view type = res.header("content-type").value_or("");
    if (starts_with(type, "application/grpc") && !starts_with(type, "application/grpc-web")) return false;
    if (starts_with(type, "image/") && !starts_with(type, "image/svg+xml")) return false;
    if (starts_with(type, "text/event-stream")) return false;
    return true;
}

struct Compressor::State {
    // Zeroed, because deflateInit2 reads the allocator fields, where null selects zlib's own.
    z_stream z{};
};

Compressor::Compressor(Encoding e) : state_(std::make_unique<State>()) {
    if (deflateInit2(&state_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits(e), 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
}

Compressor::~Compressor() { deflateEnd(&state_->z); }

void Compressor::feed(std::string_view data, bool last, std::string& out) {
    z_stream& z = state_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int flush = last ? Z_FINISH : Z_NO_FLUSH;
    char buf[16384];
    while (true) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        int rc = deflate(&z, flush);
        // Z_BUF_ERROR is let through: it only means that a further call found nothing to do.
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        out.append(buf, sizeof buf - z.avail_out);
        // A full buffer may leave output pending inside zlib, so a middle feed goes on until buf
        // has room left, and the last one until the trailer is out.
        if (last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
    }
}

std::string compress(std::string_view data, Encoding e) {
    std::string out;
    out.reserve(data.size() / 3 + 64);
    Compressor c(e);
    // zlib counts input in 32-bit units; feed large buffers in slices.
    constexpr std::size_t slice = 1u << 30;
    // 2.5 GiB goes as two full slices, then 0.5 GiB as the last.
    while (data.size() > slice) {
        c.feed(data.substr(0, slice), false, out);
        data.remove_prefix(slice);
    }
    c.feed(data, true, out);
    return out;
}

}  // namespace http
