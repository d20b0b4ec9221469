#pragma once
// The request and reply types every handler sees. Nothing of Boost is visible here.
// Routing: http/router.hpp; serving and the layers: http/server.hpp; request records and the
// decoding rules: http/decode.hpp; WebSocket connections: http/websocket.hpp.
#include <sys/types.h>

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/budget.hpp"
#include "common/json.hpp"

namespace http {

class WebSocket;

// A refusal made by the HTTP layer itself: plain text, never the JSON error object. Thrown by the
// extractors below; a Rejection that leaves a handler becomes rejection_reply(r).
struct Rejection {
    unsigned status;
    std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup; the first value of that name.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct PeerAddr {
    std::string ip;  // textual, as the socket reports it: "127.0.0.1", "::1", "::ffff:127.0.0.1"
    std::uint16_t port = 0;
};

// Spool files of request bodies are named "velmora-body-" and more; whatever is left of them
// after a run that was killed can be told from other files by that name.
inline constexpr std::string_view spool_file_prefix = "velmora-body-";
inline bool is_spool_file_name(std::string_view name) {
    return name.size() > spool_file_prefix.size() && name.starts_with(spool_file_prefix);
}

// A request body as read by the server, up to the route's limit. Large bodies are spooled to a
// temporary file that disappears with the last copy of the body.
class Body {
public:
    // failed: the client broke the body in transfer; unstored: the server could not write it to
    // its spool file (a full disk), failure() telling why. Both are refused as "Failed to buffer
    // the request body: <cause>"; upload routes answer unstored as their own write failure.
    // no_room: the bodies in flight already fill both the memory and the spool budget of the
    // server; refused 503 (try again later). no_descriptor: no descriptor was free for its spool
    // file; refused as every file that finds none is (file_io::NoDescriptors, busy).
    enum class State { complete, too_large, failed, unstored, no_room, no_descriptor };

    Body() = default;
    static Body from_bytes(std::string_view bytes);  // copies them
    // A body read into memory by the server: the first size bytes of bytes, which were allocated
    // without being zero-filled (the reads wrote every byte), so a large body costs one pass.
    static Body from_buffer(std::shared_ptr<char[]> bytes, std::size_t size);
    // Takes ownership of the file; hold lives as long as the file does (the server's account of
    // the room spool files take).
    static Body from_spool(std::filesystem::path file, std::uint64_t size, std::shared_ptr<void> hold = {});
    static Body refused(State state, std::string reason = {});

    State state() const { return state_; }
    const std::string& failure() const { return failure_; }
    std::uint64_t size() const { return size_; }
    bool spooled() const { return static_cast<bool>(spool_); }
    // The spool file, when spooled (moved into place by upload handlers).
    const std::filesystem::path& spool_path() const;
    // Throws the framework's Rejection when the body was not read whole: 413 "Failed to buffer
    // the request body: length limit exceeded", 503 when there was no room for it, or 400
    // "Failed to buffer the request body: <cause>"; file_io::NoDescriptors when its spool file
    // found no descriptor.
    void check() const;
    // The whole body in memory (reads the spool file when spooled). Calls check() first.
    std::string read_all() const;
    // Puts the body at dest, creating or replacing it, whole or not at all: the bytes are on disk
    // (the file and the folder that holds its name flushed) when it returns, and a failure leaves
    // what was at dest as it was. The file gets mode: a spooled body's spool file is given it
    // and moved when dest lies on the same file system (and cannot be read afterwards); a file
    // written anew gets it narrowed by the umask. Calls check() first; throws
    // std::filesystem::filesystem_error.
    void save_to(const std::filesystem::path& dest, mode_t mode) const;
    // The bytes when held in memory (empty when spooled or refused).
    std::string_view in_memory() const { return bytes_ ? std::string_view(bytes_.get(), size_) : std::string_view(); }

    // The whole body, contiguous and not copied: the bytes in memory, or the spool file mapped
    // read-only. Valid while both the Text and the Body live.
    class Text {
    public:
        Text() = default;
        Text(Text&& o) noexcept;
        Text& operator=(Text&& o) noexcept;
        ~Text();
        std::string_view view() const { return view_; }

    private:
        friend class Body;
        std::string_view view_;
        void* mapped_ = nullptr;
        std::size_t mapped_size_ = 0;
    };
    // Calls check() first; throws std::runtime_error when the spool file cannot be mapped.
    Text text() const;

private:
    struct Spool;
    State state_ = State::complete;
    std::string failure_;
    std::uint64_t size_ = 0;
    std::shared_ptr<char[]> bytes_;  // a body held in memory
    std::shared_ptr<Spool> spool_;
};

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path and query
    std::string path;    // before "?", as sent (not percent-decoded)
    std::string route;   // the pattern of the matched route ("/api/roles/{id}"); empty otherwise
    std::string query;   // after "?", raw; empty when absent
    Headers headers;
    PeerAddr peer;
    std::vector<std::pair<std::string, std::string>> params;  // path parameters, percent-decoded
    // The length of the body as the head declares it: its Content-Length, 0 when it announces no
    // body; none for a chunked body, whose length is known once it is read.
    std::optional<std::uint64_t> declared_length;
    Body body;
    // What the binding's head check found out about the request (the caller, for instance), for
    // its handler; the HTTP layer only carries it.
    std::any context;
    // Whom the request acts for, as the head check found out (an account, a public link), as a key
    // the HTTP layer only compares: one owner is sure of a share of each shared bound, and takes
    // past it only while room stays for others, from however many addresses
    // (ServerOptions::share_per_peer). Empty: nobody known beyond the address.
    std::string owner;
    // Whether owner is the account the request signed in as: the account's share then bounds the
    // request in place of its address's (colleagues behind one address are each bound by their
    // own), and the request is no stranger (ShareKeys::stranger). Otherwise (a public link) the
    // owner's share bounds it beside its address's.
    bool signed_in = false;
    // Whom what the request takes of the shared bounds counts for (ShareKeys), set by the server
    // once the head check is done and before the request takes anything (empty without shares). A
    // handler's own shared bound takes by them too (BoundClaim).
    ShareKeys shares;

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }

    // Path parameter; throws Rejection 400 "Invalid URL: ..." when it does not parse as T
    // (std::string or an integer type).
    template <class T>
    T path_param(std::string_view name) const;

    // The JSON body decoded into the request record T (see http/decode.hpp); throws Rejection
    // 415 / 413 / 400 / 422 as the decoding rules say.
    template <class T>
    T json() const;
    // The same, with the body's text left in `text`, for members that view it (ObjectTexts): they
    // are valid while both the text and this request live.
    template <class T>
    T json(Body::Text& text) const;
    // Throws what json<T>() refuses before it reads the body's text: 415 for a content type that
    // is not JSON, and the body's own refusal when it was not read whole. For a handler that takes
    // room for the decoding before it decodes.
    void check_json_body() const;
    // The whole JSON body as one value, with the same content-type, size and syntax checks.
    nlohmann::json json_value() const;

    // The query string decoded into the request record T; throws Rejection 400.
    template <class T>
    T query_as() const;
    // The query string as a key-to-text map; a repeated key keeps its last value.
    std::map<std::string, std::string> query_map() const;
};

// A reply. The server sets Content-Length / Transfer-Encoding and Connection itself (handler values
// of those are ignored) and drops any header whose name or value holds control characters.
struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // When set, the body is streamed from this file (64 KiB at a time) instead of `body`; the
    // handler sets Content-Type. A file that cannot be opened gives 500.
    std::optional<std::filesystem::path> file;
    // When set, the body is these bytes instead of `body`, shared with other replies and never
    // copied for this one (unless it is compressed for the client): one file served to many
    // clients at once is held once.
    std::shared_ptr<const std::string> shared_body;
    // When set on a reply to a WebSocket upgrade request, the server completes the handshake
    // and hands the connection over: the function runs on a worker thread with the open
    // connection; register its callbacks there (frames are read only after it returns).
    std::function<void(std::shared_ptr<WebSocket>)> upgrade;

    // Replaces any header of that name.
    void set_header(std::string_view name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// application/json reply of a free-form value (keys in ascending byte order).
Response json_reply(const nlohmann::json& value, unsigned status = 200);
// application/json reply of a value whose key order is fixed by the caller.
Response json_reply(const nlohmann::ordered_json& value, unsigned status = 200);
// application/json reply of a text that is JSON already.
Response json_text_reply(std::string text, unsigned status = 200);
// text/plain; charset=utf-8
Response text_reply(unsigned status, std::string body);
Response empty_reply(unsigned status);
Response rejection_reply(const Rejection& r);
// The reply that accepts a WebSocket upgrade and hands the open connection to on_open.
Response upgrade_reply(std::function<void(std::shared_ptr<WebSocket>)> on_open);

}  // namespace http

#include "http/decode.hpp"
