#pragma once
// A small blocking HTTP/1.1 and WebSocket client for tests, on plain sockets to 127.0.0.1 (from
// 127.0.0.1, or from another address of 127/8 to stand for a second peer).
// Every wait is bounded; a timeout throws std::runtime_error. The default bound only has to end a
// test whose server never answers, so it is generous: a heavy request under the sanitizers on a
// loaded two-core machine takes well over ten seconds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    unsigned status = 0;
    HeaderList headers;
    std::string body;  // as received (still compressed when Content-Encoding says so)

    // First value of the header (case-insensitive name).
    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    // The body with gzip or deflate undone when Content-Encoding names one.
    std::string decoded_body() const;
};

// gzip / deflate (zlib wrapper) decompression; throws on corrupt input.
std::string inflate_body(std::string_view data, std::string_view encoding);

class HttpClient {
public:
    // from: the loopback address to connect from ("127.0.0.2"); the system's choice when empty.
    explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                        std::string from = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request on the kept-alive connection (reconnecting when the server closed it)
    // and reads the reply. Adds Host "127.0.0.1:<port>" unless headers name a Host, and
    // Content-Length when a body is given or the method is POST, PUT or PATCH.
    HttpResponse request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                         std::string_view body = {});
    HttpResponse get(std::string_view target, const HeaderList& headers = {}) { return request("GET", target, headers); }

    // Sends raw bytes as they are and reads one reply to a request of the given method.
    HttpResponse raw(std::string_view bytes, std::string_view method = "GET");
    // Sends raw bytes only (a request in slices); send errors are ignored.
    void send_raw(std::string_view bytes);
    // Reads one reply (after send_raw).
    HttpResponse read_response(std::string_view method = "GET");
    // The status line and headers of the next reply, an interim one (100 Continue) too, without
    // any body.
    std::string read_head();
    // Ends the sending side: the server reads the end of the stream; replies can still arrive.
    void shutdown_send();

    // Whether the server has closed the connection (waits up to wait for the end).
    bool server_closed(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
    std::uint16_t port() const { return port_; }

private:
    void connect();
    void send_all(std::string_view data);
    bool fill();  // reads more into buf_; false on end of stream
    std::string read_line();
    std::string read_exact(std::size_t n);

    std::uint16_t port_;
    std::chrono::milliseconds timeout_;
    std::string from_;
    int fd_ = -1;
    std::string buf_;
    bool server_said_close_ = false;  // the last reply had Connection: close
};

// Bytes that differ from place to place (seeded), so that a stretch of a body read twice, lost or
// out of order shows.
std::string byte_pattern(std::size_t n, std::uint32_t seed);
// body in the chunked framing, in chunks of uneven sizes from first_chunk on (the first one with a
// chunk extension), then the last chunk and the trailer's header lines.
std::string chunked_body(std::string_view body, std::size_t first_chunk = 1, std::string_view trailer = {});

class WsClient {
public:
    // Opens a WebSocket to target; throws when the server does not answer 101. Host
    // "127.0.0.1:<port>" is added unless headers name one.
    WsClient(std::uint16_t port, std::string_view target, const HeaderList& headers = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(60));
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    const HttpResponse& handshake() const { return handshake_; }
    void send_text(std::string_view text);
    // The next text frame; nullopt when the server closed the connection. Pings are answered.
    std::optional<std::string> receive_text();
    // Sends a close frame and waits for the server's close.
    void close();

private:
    void send_frame(unsigned char opcode, std::string_view payload);
    bool read_frame(unsigned char& opcode, std::string& payload);
    std::string read_exact(std::size_t n);

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    HttpResponse handshake_;
    std::string buf_;
    bool closed_ = false;
};

}  // namespace testing_support
