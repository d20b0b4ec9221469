// Admission and letting go: the descriptors that peers' connections may hold, the connections
// taken in within them, and those let go, past their deadlines or when descriptors or the memory
// of bodies run out, the ones that give least for what they hold first.
// g++ 12 takes the frame allocation of Asio's coroutines for a mismatched new/delete pair (a
// known false alarm of that compiler version).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "http/admission.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/log.hpp"
#include "http/server.hpp"
#include "http/server_testing.hpp"

namespace http::detail {

namespace {

auto& admission_log() {
    static auto lg = logging::get("app_lib::server::http");
    return lg;
}

// A write waits until the socket has room for more, which the kernel tells only once a good part
// of the send buffer it has grown for the connection (megabytes) is free again: a client that
// reads slowly but steadily may take longer than the stall time to free it, while it takes bytes
// all along. What it takes shows in the send queue, whose unacknowledged bytes only shrink while
// the write waits; each time they are fewer than at the last look, the write's time starts again.
// A look that finds them as many as a period before finds the write stalled, which shed() may let
// go.
void look_at_write(DeadlineWatch::Entry& e, DeadlineWatch::Clock::time_point now) {
    int queued = 0;
    if (::ioctl(e.socket->native_handle(), SIOCOUTQ, &queued) != 0) return;
    if (e.unacknowledged >= 0 && queued < e.unacknowledged) {
        e.at = now + e.write_limit;
        e.taken_at = now;
        e.write_stalled = false;
    } else {
        e.write_stalled = e.unacknowledged >= 0;
    }
    e.unacknowledged = queued;
}

// A body arrives at a working pace while it has brought at least this many bytes for every second
// since its head was read: a slow mobile link sends several times as much. A body that has stopped
// falls below it, and so does one trickled byte by byte; bytes sent ahead buy time only in
// proportion (a body of 4 KiB sent whole but for its last byte is let go after about four seconds).
constexpr std::uint64_t working_pace = 1024;

bool at_working_pace(const DeadlineWatch::Entry& e, DeadlineWatch::Clock::time_point now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - e.body_since).count();
    return e.body_bytes * 1000 >= working_pace * static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed));
}

// Whether the body a connection reads gives least for the memory it holds: its read waits for bytes
// that arrive below a working pace, and none sit in the socket unread (on a busy thread a whole
// body can sit there while the connection still counts as waiting).
bool body_gives_least(const DeadlineWatch::Entry& e, DeadlineWatch::Clock::time_point now) {
    if (e.body_since == DeadlineWatch::none || e.at == DeadlineWatch::none || at_working_pace(e, now)) return false;
    beast::error_code ec;
    return !(e.socket->available(ec) > 0 && !ec);
}

// A connection that may be let go: what its holder holds of the bound that ran out, and since when
// it has waited.
struct Candidate {
    DeadlineWatch::Entry* entry;
    std::uint64_t held;
    DeadlineWatch::Clock::time_point since;
};

// Lets n of the candidates go (1 <= n <= their number): those whose holder holds the most first,
// so that one holder flooding goes before anyone else, and of one holder's the longest waiting.
// The pending read (or write) is cancelled, not the socket closed: a read that has taken bytes in
// but whose completion still waits its turn on this thread is not undone by a cancel, so such a
// connection goes on with what it read. The others end with the cancel and free what they hold as
// they unwind, in a moment (before a later shed runs on this thread). A body keeps its figures:
// should it go on, it is judged again by them. n.
std::size_t let_go(std::vector<Candidate>& candidates, std::size_t n) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n - 1), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.held != b.held ? a.held > b.held : a.since < b.since; });
    for (std::size_t i = 0; i < n; ++i) {
        candidates[i].entry->head_since = DeadlineWatch::none;
        candidates[i].entry->write_stalled = false;
        beast::error_code ec;
        candidates[i].entry->socket->cancel(ec);
    }
    return n;
}

// When descriptors run out: lets go the connections of the watch that give least for the
// descriptors they hold, so that the descriptors they free take the connections waiting to be
// accepted. Those are the connections waiting for a request head (sent nothing, or only part of a
// head), those waiting for bytes of a body that arrives below a working pace, and those whose
// client takes nothing of the replies it asked for (a write that the sweep found stalled for a
// whole period: requests sent ahead whose replies nobody reads). Of them, one in eight and at
// least one go: those whose peer holds the most descriptors first (one peer flooding goes before
// anyone else), and of one peer's the longest waiting. A connection that has sent its whole head
// and is being answered is never let go here, nor a reply its client takes, nor one that began to
// wait after the moment that asked for this (failed_at): a shed that runs late, once the queue has
// been taken in, must not end the connections it made room for. Nor is one waiting for a head or
// a body whose peer has sent bytes not read yet: on a busy thread a whole request can sit in the
// socket unread while the connection still counts as waiting.
//
// For one connection waiting to be taken in whose peer holds `newcomer` (with shares), only
// connections of peers that hold at least two more go, so that no peer gains room at the cost of
// one that holds as little; when none of them gives least, one of their strangers' bodies that
// arrives at a working pace goes, if `body_may_go` still allows one (the watches of the round
// share it, so that one goes in all): a peer that holds more than others is cut back for them.
// The newcomer's holder is not known yet, so it is given room only from what gives least and from
// strangers: a request of someone signed in or signing in (known_holder) keeps its body at a
// working pace, and its reply while its client pauses within the stall time. Without a newcomer a
// body at a working pace never goes. Runs on the watch's thread.
std::size_t shed(DeadlineWatch& watch, DeadlineWatch::Clock::time_point failed_at, std::optional<std::uint64_t> newcomer = {},
                 std::atomic<bool>* body_may_go = nullptr) {
    const auto now = DeadlineWatch::Clock::now();
    std::vector<Candidate> waiting, paced;
    for (auto* e = watch.list.next; e != &watch.list; e = e->next) {
        const std::uint64_t peer_held = e->peer_held ? e->peer_held->held() : 0;
        if (newcomer && peer_held < *newcomer + 2) continue;
        DeadlineWatch::Clock::time_point since = e->head_since;
        bool at_pace = false;
        const bool unread_reply = e->write_limit.count() > 0 && e->at != DeadlineWatch::none && e->write_stalled;
        if (unread_reply) {
            if (newcomer && e->known_holder) continue;
            since = e->taken_at;
        } else if (since == DeadlineWatch::none) {
            // A body counts while a read of it waits for the peer.
            if (e->body_since == DeadlineWatch::none || e->at == DeadlineWatch::none) continue;
            at_pace = at_working_pace(*e, now);
            if (at_pace && (!newcomer || e->known_holder)) continue;
            since = e->body_since;
        }
        if (since >= failed_at) continue;
        beast::error_code ec;
        if (!unread_reply && e->socket->available(ec) > 0 && !ec) continue;
        (at_pace ? paced : waiting).push_back({e, peer_held, since});
    }
    const bool only_paced = waiting.empty();
    if (only_paced) {
        if (paced.empty() || !body_may_go || !body_may_go->exchange(false)) return 0;
        waiting.swap(paced);
    }
    if (waiting.empty()) return 0;
    return let_go(waiting, only_paced ? 1 : std::max<std::size_t>(1, waiting.size() / 8));
}

// When the memory of bodies has no room for one: lets go the bodies of the watch that give least for
// the memory they hold, as shed() lets connections go when descriptors run out, so that the room
// they free takes the bodies that come after. Those are the bodies whose reads wait for bytes that
// arrive below a working pace, and that have waited since before the refusal that asked for this
// (failed_at). Of them, one in eight and at least one go: those whose holder holds the most of the
// memory first (one holder flooding goes before anyone else), and of one holder's the longest
// read. Runs on the watch's thread.
std::size_t shed_bodies(DeadlineWatch& watch, DeadlineWatch::Clock::time_point failed_at) {
    const auto now = DeadlineWatch::Clock::now();
    std::vector<Candidate> waiting;
    for (auto* e = watch.list.next; e != &watch.list; e = e->next) {
        if (e->body_since >= failed_at || !body_gives_least(*e, now)) continue;
        waiting.push_back({e, e->body_holder ? e->body_holder->held() : 0, e->body_since});
    }
    if (waiting.empty()) return 0;
    return let_go(waiting, std::max<std::size_t>(1, waiting.size() / 8));
}

// The descriptors this process holds now.
std::uint64_t open_descriptors() {
    std::error_code ec;
    std::uint64_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n > 0 ? n - 1 : 0;  // the listing's own
}

bool out_of_descriptors(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

// Lets go, on every I/O thread, the connections that give least for the descriptors they hold
// (shed()), for the connections waiting to be taken in since `asked_at`.
void shed_everywhere(Core* core, DeadlineWatch::Clock::time_point asked_at) {
    for (std::size_t k = 0; k < core->ios.size(); ++k)
        asio::post(*core->ios[k], [watch = core->watches[k].get(), asked_at] { shed(*watch, asked_at); });
}

// The last time a round of shed() found nothing to let go for a connection waiting to be taken
// in, and what that connection's peer held.
struct NoRoom {
    std::optional<std::uint64_t> from;
    DeadlineWatch::Clock::time_point at{};
};

// Waits for room for one more connection while the connections that peers hold fill the whole,
// the one just accepted waiting beside them; `holds` is what its peer holds (with shares). Each
// round lets go, on every I/O thread, of the connections that give least (shed() for it), and
// waits for them to unwind. False, at once, when a round finds nothing to let go for a connection
// of a peer with a share: its peer holds as much as any whose connections could make room, and it
// is refused rather than keep those queued behind it waiting. For a moment after such a round,
// a connection whose peer holds as much is refused without another. Without shares (the local
// machine), it waits until room comes, however long.
asio::awaitable<bool> room_for_a_connection(Core* core, asio::steady_timer& pause, std::optional<std::uint64_t> holds,
                                            NoRoom& no_room) {
    using namespace std::chrono_literals;
    auto wait = [&](std::chrono::milliseconds d) {
        pause.expires_after(d);
        return pause.async_wait(use_tuple);
    };
    while (core->connections->whole().full()) {
        if (!core->acceptor->is_open()) co_return false;
        const auto now = DeadlineWatch::Clock::now();
        if (holds && no_room.from && *holds >= *no_room.from && now - no_room.at < 100ms) co_return false;
        struct Round {
            std::atomic<std::size_t> done{0}, shed{0};
            std::atomic<bool> body_may_go{true};
        };
        auto round = std::make_shared<Round>();
        for (std::size_t k = 0; k < core->ios.size(); ++k)
            asio::post(*core->ios[k], [watch = core->watches[k].get(), round, now, holds] {
                round->shed += shed(*watch, now, holds, &round->body_may_go);
                ++round->done;
            });
        while (round->done < core->ios.size() && core->acceptor->is_open()) co_await wait(1ms);
        if (round->shed == 0) {
            if (holds) {
                no_room = {holds, now};
                co_return false;
            }
            co_await wait(10ms);
            continue;
        }
        for (int i = 0; i < 10 && core->connections->whole().full(); ++i) co_await wait(1ms);
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> sweep(DeadlineWatch& watch) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!watch.empty()) {
        timer.expires_after(watch.period);
        co_await timer.async_wait(use_tuple);
        const auto now = DeadlineWatch::Clock::now();
        for (auto* e = watch.list.next; e != &watch.list; e = e->next) {
            if (e->write_limit.count() > 0 && e->at != DeadlineWatch::none) look_at_write(*e, now);
            if (e->at > now) continue;
            // The pending read ends with an error and the connection's task ends with it.
            e->at = DeadlineWatch::none;
            beast::error_code ec;
            e->socket->close(ec);
        }
    }
    watch.sweeping = false;
}

std::shared_ptr<SharedBound> peers_descriptors() {
    constexpr std::uint64_t fewest = 64;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return std::make_shared<SharedBound>(UINT64_MAX, UINT64_MAX, SharedBound::Shares::caps);
    const std::uint64_t limit = lim.rlim_cur;
    const std::uint64_t kept = std::min<std::uint64_t>(limit / 4, 64 + 8 * processors());
    const std::uint64_t held = open_descriptors() + kept;
    const std::uint64_t whole = std::max<std::uint64_t>(1, limit > held ? (limit - held) / 2 : 0);
    return std::make_shared<SharedBound>(whole, std::max(fewest, limit / 4), SharedBound::Shares::caps);
}

BoundClaim file_of_connection(const Conn& c) {
    BoundClaim claim(c.core->connections, share_keys(*c.core, c.address_key, nullptr));
    claim.add(1);
    return claim;
}

void shed_bodies_soon(Core& core) {
    using Clock = DeadlineWatch::Clock;
    const auto now = Clock::now();
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::int64_t last = core.bodies_shed_at.load(std::memory_order_relaxed);
    constexpr std::int64_t gap_ns = 100'000'000;
    if (now_ns - last < gap_ns || !core.bodies_shed_at.compare_exchange_strong(last, now_ns, std::memory_order_relaxed))
        return;
    for (std::size_t k = 0; k < core.ios.size(); ++k)
        asio::post(*core.ios[k], [watch = core.watches[k].get(), now] { shed_bodies(*watch, now); });
}

asio::awaitable<void> accept_loop(Core* core) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Failures are logged at most once in ten seconds, with their number: a flood may make them
    // hundreds a second.
    std::uint64_t unlogged = 0;
    std::optional<std::chrono::steady_clock::time_point> logged_at;
    NoRoom no_room;
    tcp::endpoint from;
    for (;;) {
        const std::size_t i = core->pick_io();
        asio::io_context& io = *core->ios[i];
        auto [ec, socket] = co_await core->acceptor->async_accept(io, from, use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !core->acceptor->is_open()) co_return;
            ++unlogged;
            const auto now = std::chrono::steady_clock::now();
            if (!logged_at || now - *logged_at >= std::chrono::seconds(10)) {
                admission_log()->error("accept failed: {} ({} times since the last report)", ec.message(), unlogged);
                unlogged = 0;
                logged_at = now;
            }
            // Out of descriptors: the connections already served go on; those that give least for
            // what they hold (shed()) are let go, and accepting resumes as soon as they are closed.
            // Out of memory or anything else: a moment's pause instead of spinning.
            auto wait = std::chrono::milliseconds(100);
            if (out_of_descriptors(ec)) {
                shed_everywhere(core, DeadlineWatch::Clock::now());
                wait = std::chrono::milliseconds(10);
            }
            pause.expires_after(wait);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // A peer that holds its share already is refused at once: closed, without a reply, before
        // it costs more than the accept. A connection is counted before any request, so by its
        // address alone. Else, while the whole is full, room is made for it if it can be.
        std::string address = detail::address_key(from.address());
        BoundClaim hold(core->connections, share_keys(*core, address, nullptr));
        BoundClaim::Room room = hold.grow(1);
        while (room != BoundClaim::Room::taken && core->connections->whole().full()) {
            const Budget* peer = hold.of_address();
            if (peer && peer->full()) break;
            std::optional<std::uint64_t> holds;
            if (peer) holds = peer->held();
            if (!co_await room_for_a_connection(core, pause, holds, no_room)) break;
            room = hold.grow(1);
        }
        if (room != BoundClaim::Room::taken) {
            beast::error_code close_ec;
            socket.close(close_ec);
            continue;
        }
        beast::error_code opt_ec;
        socket.set_option(tcp::no_delay(true), opt_ec);
        asio::co_spawn(io, serve_connection(core, std::move(socket), from, std::move(hold), std::move(address), *core->watches[i]),
                       log_exception);
    }
}

}  // namespace http::detail

namespace http::testing {

BodyPaces bodies_by_pace(const Server& server) {
    const Server::Core& core = server.test_core();
    std::vector<std::future<BodyPaces>> counts;
    for (std::size_t k = 0; k < core.ios.size(); ++k) {
        auto count = std::make_shared<std::promise<BodyPaces>>();
        counts.push_back(count->get_future());
        asio::post(*core.ios[k], [watch = core.watches[k].get(), count] {
            const auto now = detail::DeadlineWatch::Clock::now();
            BodyPaces n;
            for (auto* e = watch->list.next; e != &watch->list; e = e->next)
                if (e->body_since != detail::DeadlineWatch::none) ++(detail::body_gives_least(*e, now) ? n.below : n.others);
            count->set_value(n);
        });
    }
    BodyPaces all;
    for (auto& c : counts) {
        const BodyPaces n = c.get();
        all.below += n.below;
        all.others += n.others;
    }
    return all;
}

}  // namespace http::testing
