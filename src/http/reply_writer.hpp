#pragma once
// Internal to the server's socket side (server.cpp, reply_writer.cpp): one connection as it is
// served, and the way a reply goes from it to its socket. Nothing else includes this.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/pipeline.hpp"
#include "http/server_core.hpp"

namespace http::detail {

// The most a connection reads, or a file reply sends, in one go.
inline constexpr std::size_t chunk_size = 64 * 1024;

// A connection's registration with its thread's deadline watch, for as long as it is served.
class Deadline {
public:
    Deadline(DeadlineWatch& watch, tcp::socket& socket, const Budget* peer_held) {
        entry_.socket = &socket;
        entry_.peer_held = peer_held;
        watch.link(entry_);
    }
    ~Deadline() { DeadlineWatch::unlink(entry_); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Bytes must come within limit from now, else the socket is closed.
    void within(std::chrono::milliseconds limit) { entry_.at = DeadlineWatch::Clock::now() + limit; }
    // The peer must take some of the bytes of a write within limit from now, and from each time
    // it takes some, else the socket is closed.
    void writing_within(std::chrono::milliseconds limit) {
        within(limit);
        entry_.write_limit = limit;
        entry_.unacknowledged = -1;
        entry_.taken_at = DeadlineWatch::Clock::now();
        entry_.write_stalled = false;
    }
    void clear() {
        entry_.at = DeadlineWatch::none;
        entry_.write_limit = {};
    }
    // From now until head_read(), the connection waits for a request head: it is among those
    // that shed() may let go.
    void awaiting_head() {
        entry_.head_since = DeadlineWatch::Clock::now();
        entry_.known_holder = false;
    }
    // The request's holder is known (DeadlineWatch::Entry::known_holder), until the next head.
    void held_by_known(bool known) { entry_.known_holder = known; }
    void head_read() { entry_.head_since = DeadlineWatch::none; }
    // From now until body_read(), the connection reads a request body; shed() and shed_bodies()
    // let it go too when it waits for bytes and has brought fewer than a working pace would have
    // (or, for shed() to make room for a connection of a peer that holds less, whatever it has
    // brought). holder: what the body's holder holds of the memory of bodies, when it keeps a
    // share of it.
    void reading_body(const Budget* holder) {
        entry_.body_bytes = 0;
        entry_.body_holder = holder;
        entry_.body_since = DeadlineWatch::Clock::now();
    }
    void body_came(std::size_t n) { entry_.body_bytes += n; }
    void body_read() {
        entry_.body_since = DeadlineWatch::none;
        entry_.body_holder = nullptr;
    }
    // The peer's count goes elsewhere (with a WebSocket) and may end before this registration.
    void peer_gone() { entry_.peer_held = nullptr; }

private:
    DeadlineWatch::Entry entry_;
};

struct Conn {
    Conn(Core* c, tcp::socket s, BoundClaim h, std::string address, DeadlineWatch& watch)
        : core(c), hold(std::move(h)), sock(std::move(s)), deadline(watch, sock, hold.of_address()),
          address_key(std::move(address)) {}
    Core* core;
    BoundClaim hold;  // its place among the connections, given back once sock is closed
    tcp::socket sock;
    Deadline deadline;  // only set while the connection waits for its peer
    PeerAddr peer;
    std::string address_key;  // its peer's (detail::address_key)
    beast::flat_buffer buffer;
};

// The one way bytes leave a connection. A write must see the client take some of its bytes
// within the body stall time, counted again from each byte it takes, else the connection is
// dropped: a client that stops reading cannot hold a reply, and the memory it takes, for ever,
// while one that reads slowly is never cut.
asio::awaitable<bool> send(Conn& c, std::string_view a, std::string_view b = {});

// Writes the reply: its head, then its body from memory or from its file (compressed on the way
// when the reply says so). False when the connection cannot go on.
asio::awaitable<bool> write_response(Conn& c, Outgoing& out, bool head_only, unsigned version, bool& close_after);

// Ends a connection after the reply. With part of a request body unread, the peer may still be
// sending: stop sending, swallow what arrives for a moment so that the reply is not lost to a
// reset, then close.
asio::awaitable<void> finish_connection(Conn& c, bool drain);

// The reply to a request the server cannot read on; what the peer still sends is swallowed, not
// read as requests, so that a reset does not take the reply away.
asio::awaitable<void> write_bad_request(Conn& c, unsigned status);

}  // namespace http::detail
