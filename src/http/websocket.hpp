#pragma once
// An open WebSocket connection. A handler accepts an upgrade by returning
// http::upgrade_reply(on_open); after the handshake on_open receives this object:
//
//   return http::upgrade_reply([hub](std::shared_ptr<http::WebSocket> ws) {
//       ws->on_text([ws](std::string text) { ws->send_text("echo: " + text); });
//       ws->on_close([hub, ws] { /* forget ws */ });
//   });
//
// Every member may be called from any thread. Callbacks run on worker threads, one at a time
// per connection and in the order the frames arrived; they must not block for long.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/request.hpp"

namespace http {

class WebSocket {
public:
    virtual ~WebSocket() = default;

    // Queues one text frame (valid UTF-8); frames leave in the order queued. Does nothing once
    // the connection is closed or closing. Never waits: when the frames queued and not yet
    // written would exceed websocket_queue_limit() bytes, the client is not keeping up (stalled
    // or gone), so the connection is closed at once, its queued frames are dropped and on_close
    // follows as for any other end.
    virtual void send_text(std::string text) = 0;
    // Sends a close frame after the frames already queued.
    virtual void close() = 0;

    // Called for every text frame received (binary frames are ignored).
    virtual void on_text(std::function<void(std::string)> callback) = 0;
    // Called once, after the last on_text, when the connection has ended: closed by either side
    // or failed. Not called when the server itself is stopped.
    virtual void on_close(std::function<void()> callback) = 0;

    virtual bool is_open() const = 0;
    // The peer of the connection, as on the upgrade request.
    virtual const PeerAddr& peer() const = 0;
};

// The bound of one connection's queue of unwritten text frames, in bytes. Process-wide; tests
// lower it.
inline constexpr std::size_t default_websocket_queue_limit = std::size_t(16) << 20;
void set_websocket_queue_limit(std::size_t bytes);
std::size_t websocket_queue_limit();

// Whether the request is a complete WebSocket opening handshake: GET, a Connection header naming
// "upgrade", Upgrade "websocket", Sec-WebSocket-Version "13" and a Sec-WebSocket-Key. A handler
// that must refuse everything else before its own checks answers such a request with
// upgrade_reply anyway: the upgrade layer then gives the client its plain-text refusal.
bool is_websocket_handshake(const Request& req);

}  // namespace http
