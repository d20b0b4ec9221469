#pragma once
// Internal to the server's socket side: taking connections in within the descriptors that peers
// may hold, the sweep of the connections' deadlines, and letting go of the connections that give
// least when descriptors or the memory of bodies run out. Nothing outside the server includes this.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/budget.hpp"
#include "http/reply_writer.hpp"
#include "http/server_core.hpp"

namespace http::detail {

// Closes the socket of every connection of the watch whose deadline has passed; runs while the
// watch has connections.
asio::awaitable<void> sweep(DeadlineWatch& watch);

// The descriptors that peers' connections may hold, from the limit in force as serving starts.
// Those the process holds already (its logs, its database, the loops) and those kept for the
// server's own files are set aside: the files its handlers open on the worker and blocking pools
// and in the lanes, a few at once each, and the database's read connections. Of the rest each
// connection may take two, its socket and the file its request has open (the spool file of its
// body, the file its reply streams), so the whole is half the rest: with every connection holding
// both, the kept ones are still free. One peer address may hold a quarter of the limit, so that
// others find room while it floods; never fewer than 64, so that several browsers behind one
// address (six connections each to a host) stay well inside it.
std::shared_ptr<SharedBound> peers_descriptors();

// A descriptor that a connection holds beside its socket while its request has a file open (the
// spool file of its body, the file its reply streams), counted with the connection's among those
// that peers hold for as long as the file is open: it is taken whether there is room or not, as
// the room for it was set aside with the connection's own (peers_descriptors).
BoundClaim file_of_connection(const Conn& c);

// Asks every I/O thread to shed_bodies(), at most once in a tenth of a second however many bodies
// find no room: each round lets go of an eighth of the candidates, and the bodies they held give
// their room back in a moment.
void shed_bodies_soon(Core& core);

// Takes the connections in. While those held fill what peers may hold of the descriptors, one
// accepted waits while room is made for it (room_for_a_connection) or is refused, closed without
// a reply, the next staying in the listener's queue meanwhile.
asio::awaitable<void> accept_loop(Core* core);

}  // namespace http::detail
