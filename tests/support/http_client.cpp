#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include "common/fd_wait.hpp"

namespace testing_support {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool has_header(const HeaderList& h, std::string_view name) {
    for (auto& [k, v] : h)
        if (lower(k) == lower(name)) return true;
    return false;
}

int connect_loopback(std::uint16_t port, const std::string& from = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot connect from " + from);
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads more bytes into buf; false on end of stream or reset. Throws on timeout.
bool fill_from(int fd, std::string& buf, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc == 0) throw std::runtime_error("timed out waiting for the server");
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
}

void send_bytes(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string base64(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return std::nullopt;
}

std::size_t HttpResponse::count(std::string_view name) const {
    std::size_t n = 0;
    for (auto& [k, v] : headers)
        if (lower(k) == lower(name)) ++n;
    return n;
}

std::string HttpResponse::decoded_body() const {
    auto enc = header("content-encoding");
    if (!enc) return body;
    return inflate_body(body, *enc);
}

std::string inflate_body(std::string_view data, std::string_view encoding) {
    z_stream z{};
    int bits = encoding == "gzip" ? 15 + 16 : encoding == "deflate" ? 15 : 0;
    if (bits == 0) throw std::runtime_error("unknown encoding " + std::string(encoding));
    if (inflateInit2(&z, bits) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[65536];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            throw std::runtime_error("corrupt " + std::string(encoding) + " body");
        }
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc != Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

// ---------------------------------------------------------------------------------------------

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout, std::string from)
    : port_(port), timeout_(timeout), from_(std::move(from)) {
    connect();
}

HttpClient::~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
}

void HttpClient::connect() {
    if (fd_ >= 0) ::close(fd_);
    buf_.clear();
    fd_ = connect_loopback(port_, from_);
    server_said_close_ = false;
}

void HttpClient::send_all(std::string_view data) { send_bytes(fd_, data); }

bool HttpClient::fill() { return fill_from(fd_, buf_, timeout_); }

std::string HttpClient::read_line() {
    while (true) {
        auto pos = buf_.find("\r\n");
        if (pos != std::string::npos) {
            std::string line = buf_.substr(0, pos);
            buf_.erase(0, pos + 2);
            return line;
        }
        if (!fill()) throw std::runtime_error("connection closed in the middle of a reply");
    }
}

std::string HttpClient::read_exact(std::size_t n) {
    while (buf_.size() < n)
        if (!fill()) throw std::runtime_error("connection closed in the middle of a body");
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

HttpResponse HttpClient::read_response(std::string_view method) {
    HttpResponse r;
    for (;;) {
        std::string status_line = read_line();
        if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0)
            throw std::runtime_error("bad status line: " + status_line);
        r = HttpResponse{};
        r.status = static_cast<unsigned>(std::stoi(status_line.substr(9, 3)));
        for (std::string line = read_line(); !line.empty(); line = read_line()) {
            auto colon = line.find(':');
            std::string k = line.substr(0, colon);
            std::string v = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
            r.headers.emplace_back(k, v);
        }
        if (r.status != 100) break;  // an interim 100 Continue
    }
    if (auto conn = r.header("connection"); conn && lower(*conn) == "close") server_said_close_ = true;
    if (method == "HEAD" || r.status == 204 || r.status == 304 || r.status == 101) return r;
    auto te = r.header("transfer-encoding");
    if (te && lower(*te).find("chunked") != std::string::npos) {
        for (;;) {
            std::size_t n = std::stoul(read_line(), nullptr, 16);
            if (n == 0) {
                while (!read_line().empty()) {
                }
                break;
            }
            r.body += read_exact(n);
            read_line();
        }
    } else if (auto cl = r.header("content-length")) {
        r.body = read_exact(std::stoul(*cl));
    } else {
        while (fill()) {
        }
        r.body = std::move(buf_);
        buf_.clear();
    }
    return r;
}

HttpResponse HttpClient::request(std::string_view method, std::string_view target, const HeaderList& headers,
                                 std::string_view body) {
    if (server_said_close_ || server_closed(std::chrono::milliseconds(0))) connect();
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (!has_header(headers, "host")) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    bool needs_length = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (needs_length && !has_header(headers, "content-length") && !has_header(headers, "transfer-encoding"))
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    return raw(req, method);
}

HttpResponse HttpClient::raw(std::string_view bytes, std::string_view method) {
    // A server that refuses early may close before taking the whole body; the reply still counts.
    try {
        send_all(bytes);
    } catch (const std::runtime_error&) {
    }
    return read_response(method);
}

void HttpClient::send_raw(std::string_view bytes) {
    try {
        send_all(bytes);
    } catch (const std::runtime_error&) {
    }
}

std::string HttpClient::read_head() {
    std::string head;
    for (std::string line = read_line(); !line.empty(); line = read_line()) head += line + "\r\n";
    return head;
}

void HttpClient::shutdown_send() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool HttpClient::server_closed(std::chrono::milliseconds wait) {
    if (fd_ < 0) return true;
    if (!buf_.empty()) return false;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (!fdwait::wait_until(fd_, POLLIN, deadline)) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return true;
        // Leftover bytes of a drained body are not expected; keep them for the next read.
        buf_.append(tmp, static_cast<std::size_t>(n));
        return false;
    }
}

// ---------------------------------------------------------------------------------------------

WsClient::WsClient(std::uint16_t port, std::string_view target, const HeaderList& headers,
                   std::chrono::milliseconds timeout)
    : timeout_(timeout) {
    fd_ = connect_loopback(port);
    unsigned char nonce[16];
    std::random_device rd;
    for (auto& b : nonce) b = static_cast<unsigned char>(rd());
    std::string key = base64(nonce, sizeof nonce);
    std::string req = "GET " + std::string(target) + " HTTP/1.1\r\n";
    if (!has_header(headers, "host")) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    send_bytes(fd_, req);

    // Read the head only: frames may follow right behind it.
    while (buf_.find("\r\n\r\n") == std::string::npos)
        if (!fill_from(fd_, buf_, timeout_)) throw std::runtime_error("connection closed during the handshake");
    auto end = buf_.find("\r\n\r\n");
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    handshake_.status = static_cast<unsigned>(std::stoi(head.substr(9, 3)));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        std::string v = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        handshake_.headers.emplace_back(line.substr(0, colon), v);
        pos = e + 2;
    }
    if (handshake_.status != 101) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("WebSocket handshake refused with status " + std::to_string(handshake_.status));
    }
    std::string expect = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(expect.data()), expect.size(), digest);
    if (handshake_.header("sec-websocket-accept") != base64(digest, sizeof digest))
        throw std::runtime_error("wrong Sec-WebSocket-Accept");
}

WsClient::~WsClient() {
    if (fd_ >= 0) ::close(fd_);
}

void WsClient::send_frame(unsigned char opcode, std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    std::size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xff);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
    }
    unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    send_bytes(fd_, f);
}

std::string WsClient::read_exact(std::size_t n) {
    while (buf_.size() < n)
        if (!fill_from(fd_, buf_, timeout_)) throw std::runtime_error("connection closed inside a frame");
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

bool WsClient::read_frame(unsigned char& opcode, std::string& payload) {
    while (buf_.size() < 2)
        if (!fill_from(fd_, buf_, timeout_)) return false;
    std::string h = read_exact(2);
    opcode = static_cast<unsigned char>(h[0]) & 0x0f;
    std::uint64_t n = static_cast<unsigned char>(h[1]) & 0x7f;
    if (n == 126) {
        std::string e = read_exact(2);
        n = (static_cast<unsigned char>(e[0]) << 8) | static_cast<unsigned char>(e[1]);
    } else if (n == 127) {
        std::string e = read_exact(8);
        n = 0;
        for (char c : e) n = (n << 8) | static_cast<unsigned char>(c);
    }
    payload = read_exact(static_cast<std::size_t>(n));
    return true;
}

void WsClient::send_text(std::string_view text) { send_frame(0x1, text); }

std::optional<std::string> WsClient::receive_text() {
    if (closed_) return std::nullopt;
    for (;;) {
        unsigned char op;
        std::string payload;
        if (!read_frame(op, payload)) {
            closed_ = true;
            return std::nullopt;
        }
        if (op == 0x1) return payload;
        if (op == 0x9) send_frame(0xA, payload);
        if (op == 0x8) {
            try {
                send_frame(0x8, payload.substr(0, 2));
            } catch (const std::runtime_error&) {
            }
            // The close handshake is over; the TCP connection ends with it.
            ::shutdown(fd_, SHUT_WR);
            closed_ = true;
            return std::nullopt;
        }
    }
}

void WsClient::close() {
    if (closed_) return;
    send_frame(0x8, std::string("\x03\xe8", 2));
    for (;;) {
        unsigned char op;
        std::string payload;
        if (!read_frame(op, payload) || op == 0x8) break;
    }
    ::shutdown(fd_, SHUT_WR);
    closed_ = true;
}

std::string byte_pattern(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& ch : s) {
        x = x * 1664525u + 1013904223u;
        ch = static_cast<char>(x >> 24);
    }
    return s;
}

std::string chunked_body(std::string_view body, std::size_t first_chunk, std::string_view trailer) {
    std::string out;
    std::size_t step = first_chunk;
    for (std::size_t at = 0; at < body.size(); at += step, step = step * 3 % 70001 + 1) {
        std::size_t n = std::min(step, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx", n);
        out += size;
        out += at == 0 ? ";name=value\r\n" : "\r\n";
        out.append(body.substr(at, n));
        out += "\r\n";
    }
    out += "0\r\n";
    out += trailer;
    out += "\r\n";
    return out;
}

}  // namespace testing_support
