#pragma once
// Test entry points of the HTTP server: what its shared bounds hold, as a whole and by holder, and
// how it judges the bodies it reads.
// Production code never includes this header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/server.hpp"

namespace http::testing {

// What one shared bound holds: in all, by one peer address, and by one owner; and of all, what was
// let through past its holders' room (Budget::over()).
struct Holdings {
    std::uint64_t whole = 0;
    std::uint64_t address = 0;
    std::uint64_t owner = 0;
    std::uint64_t over = 0;
    bool operator==(const Holdings&) const = default;
};

enum class Bound { connections, body_memory, spool, unsent_replies };

// What bound holds now, by the peer address ip ("127.0.0.2"; none when empty) and by the owner key.
Holdings held(const Server& server, Bound bound, std::string_view ip, std::string_view owner);
// The same of the places of the lane of the route that serves method and path.
Holdings held_in_lane(const Server& server, std::string_view method, std::string_view path, std::string_view ip,
                      std::string_view owner);
// The requests of routes of large replies that wait for a place among those their holder has in
// the making, of every holder.
std::size_t large_replies_waiting(const Server& server);
// The request bodies being read now, as the server judges them when the memory of bodies runs
// out: those that give least (a read waiting for bytes that arrive below a working pace, none of
// them unread: those it lets go), and the others. Counted on each I/O thread in turn.
struct BodyPaces {
    std::size_t below = 0;
    std::size_t others = 0;
    bool operator==(const BodyPaces&) const = default;
};
BodyPaces bodies_by_pace(const Server& server);
// A new whole for bound, with a quarter of it for each holder, for the rest of the server's life.
void set_limit(const Server& server, Bound bound, std::uint64_t limit);
// The key of the peer address ip among the holders of a shared bound (a handler's own bound too).
std::string address_key(std::string_view ip);

}  // namespace http::testing
