// The socket side of the server, on Asio with Beast's request parser. Each I/O thread runs its
// own io_context; connections are spread over them and served by one coroutine each. Handlers,
// static files and compression run on the worker pool (or the blocking pool for routes marked so);
// the coroutine waits for their result without holding its I/O thread. Replies go to their
// sockets through reply_writer.cpp.
//
// The limits on peers that stop sending (server.hpp) cost nothing per request: a connection that
// waits for bytes stores its deadline, and a sweep on each I/O thread, every quarter of the
// shortest limit (at most a second), closes the sockets past theirs. A timer per wait would be a
// timer-queue operation per request, more than the rest of a small request's socket work.
// g++ 12 takes the frame allocation of Asio's coroutines for a mismatched new/delete pair (a
// known false alarm of that compiler version).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/compress.hpp"
#include "http/reply_writer.hpp"
#include "http/pipeline.hpp"
#include "http/server_core.hpp"
#include "http/server_testing.hpp"
#include "http/static_files.hpp"

namespace http {

namespace {

using detail::chunk_size;
using detail::Conn;
using detail::Core;
using detail::Deadline;
using detail::Head;
using detail::finish_connection;
using detail::on_pool;
using detail::send;
using detail::to_workers;
using detail::use_tuple;
using detail::write_bad_request;
using detail::write_response;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

auto& log() {
    static auto lg = logging::get("app_lib::server::http");
    return lg;
}

constexpr std::size_t header_limit = 64 * 1024;
// The block in which a spooled body gathers before it goes to its file.
constexpr std::size_t spool_block = 1024 * 1024;

std::uint64_t plus_one(std::uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

std::size_t processors() { return std::max(1u, std::thread::hardware_concurrency()); }

asio::thread_pool& blocking_pool() {
    // Never destroyed: a long job still running at exit must not hold the exit up.
    static auto* pool = new asio::thread_pool(std::max<std::size_t>(8, processors()));
    return *pool;
}

// Errors of the HTTP parser itself (the peer sent something malformed), as opposed to the
// connection going away.
bool is_malformed(const beast::error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The connection's buffer as the parser sees it while it reads a request head. The bytes it takes
// are looked at on their way for obsolete line folding (a line of the head that begins with a
// space or tab), which the parser would quietly join to the field before: a head that relies on
// it is refused, as whatever stands in front of the server may have read its fields otherwise.
class HeadBuffer {
public:
    using const_buffers_type = beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

    explicit HeadBuffer(beast::flat_buffer& b) : b_(b) {}
    std::size_t size() const { return b_.size(); }
    std::size_t max_size() const { return b_.max_size(); }
    std::size_t capacity() const { return b_.capacity(); }
    const_buffers_type data() const { return b_.data(); }
    mutable_buffers_type prepare(std::size_t n) { return b_.prepare(n); }
    void commit(std::size_t n) { b_.commit(n); }
    void consume(std::size_t n) {
        const char* p = static_cast<const char*>(b_.data().data());
        n = std::min(n, b_.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (line_start_ && (p[i] == ' ' || p[i] == '\t')) folded_ = true;
            line_start_ = p[i] == '\n';
        }
        b_.consume(n);
    }
    bool folded() const { return folded_; }

private:
    beast::flat_buffer& b_;
    bool line_start_ = false;
    bool folded_ = false;
};

// Whether the head tells beyond doubt where its body ends. The parser itself refuses
// Transfer-Encoding beside Content-Length, Transfer-Encoding given again after "chunked" and
// Content-Length values that disagree; but a Transfer-Encoding that does not end in "chunked"
// ("xchunked", "chunked, gzip", "chunked, chunked") it takes for a request without a body, so
// that the body's bytes would be read as the next request. Only a lone "chunked" is accepted (no
// other transfer coding is implemented), and only from HTTP/1.1 on, as HTTP/1.0 knows none.
bool framing_is_sound(const Head& h) {
    std::size_t codings = 0;
    std::string_view value;
    for (const auto& f : h)
        if (f.name() == bhttp::field::transfer_encoding) {
            ++codings;
            value = f.value();
        }
    if (codings == 0) return true;
    return codings == 1 && h.version() >= 11 && text::ascii_iequals(value, "chunked");
}

// A request body past the spool threshold, written to a private temporary file. A spool file
// lives only as long as its request, so its bytes are never flushed to disk here; whoever keeps
// the body flushes it (http::Body::save_to, the upload routes).
class SpoolFile {
public:
    SpoolFile() = default;
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile() {
        fd_ = {};
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool is_open() const { return static_cast<bool>(fd_); }

    std::string create(const std::filesystem::path& dir, std::uint64_t serial, bool create_dir) {
        std::error_code ec;
        std::filesystem::path base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
        if (ec) return ec.message();
        if (create_dir) std::filesystem::create_directories(base, ec);
        if (ec) return ec.message();
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        for (int attempt = 0; attempt < 10; ++attempt) {
            auto name = std::string(spool_file_prefix) + std::to_string(::getpid()) + "-" + std::to_string(serial) + "-" +
                        std::to_string(rng());
            auto p = base / name;
            try {
                ec = file_io::create_exclusive(p, 0600, fd_);
            } catch (const file_io::NoDescriptors&) {
                no_descriptor_ = true;
                return "no descriptor free";
            }
            if (!ec) {
                path_ = p;
                return {};
            }
            if (ec != std::errc::file_exists) return ec.message();
        }
        return "cannot create a temporary file";
    }

    std::string write(const char* data, std::size_t n) {
        std::error_code ec = file_io::write_all(fd_.get(), std::string_view(data, n));
        return ec ? ec.message() : std::string();
    }

    std::filesystem::path release() {
        fd_ = {};
        return std::exchange(path_, {});
    }
    // Whether create() failed for want of a free descriptor.
    bool lacked_descriptor() const { return no_descriptor_; }

private:
    file_io::Fd fd_;
    std::filesystem::path path_;
    bool no_descriptor_ = false;
};

using detail::DeadlineWatch;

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

// Closes the socket of every connection of the watch whose deadline has passed; runs while the
// watch has connections.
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
// one that holds as little; when none of them gives least, one of their bodies that arrives at a
// working pace goes, if `body_may_go` still allows one (the watches of the round share it, so
// that one goes in all): a peer that holds more than others is cut back for them. Without a
// newcomer a body at a working pace never goes. Runs on the watch's thread.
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
            since = e->taken_at;
        } else if (since == DeadlineWatch::none) {
            // A body counts while a read of it waits for the peer.
            if (e->body_since == DeadlineWatch::none || e->at == DeadlineWatch::none) continue;
            at_pace = at_working_pace(*e, now);
            if (at_pace && !newcomer) continue;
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

// Asks every I/O thread to shed_bodies(), at most once in a tenth of a second however many bodies
// find no room: each round lets go of an eighth of the candidates, and the bodies they held give
// their room back in a moment.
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

// Whether the bytes read hold the blank line that ends a request head.
bool holds_whole_head(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    return bytes.find("\r\n\r\n") != std::string_view::npos;
}

// The descriptors this process holds now.
std::uint64_t open_descriptors() {
    std::error_code ec;
    std::uint64_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n > 0 ? n - 1 : 0;  // the listing's own
}

// The descriptors that peers' connections may hold, from the limit in force as serving starts.
// Those the process holds already (its logs, its database, the loops) and those kept for the
// server's own files are set aside: the files its handlers open on the worker and blocking pools
// and in the lanes, a few at once each, and the database's read connections. Of the rest each
// connection may take two, its socket and the file its request has open (the spool file of its
// body, the file its reply streams), so the whole is half the rest: with every connection holding
// both, the kept ones are still free. One peer address may hold a quarter of the limit, so that
// others find room while it floods; never fewer than 64, so that several browsers behind one
// address (six connections each to a host) stay well inside it.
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

ShareKeys share_keys(const Core& core, std::string_view address_key, const Request* req, bool signs_in = false);

// A descriptor that a connection holds beside its socket while its request has a file open (the
// spool file of its body, the file its reply streams), counted with the connection's among those
// that peers hold for as long as the file is open: it is taken whether there is room or not, as
// the room for it was set aside with the connection's own (peers_descriptors).
BoundClaim file_of_connection(const Conn& c) {
    BoundClaim claim(c.core->connections, share_keys(*c.core, c.address_key, nullptr));
    claim.add(1);
    return claim;
}

// A fraction of the shortest limit, so that a limit is kept to within a quarter of itself;
// limits counted in seconds are kept to the second.
std::chrono::milliseconds sweep_period(const ServerOptions& o) {
    auto shortest = std::min({o.head_timeout, o.idle_timeout, o.body_stall_timeout});
    return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

Request make_request(const Head& h, const PeerAddr& peer) {
    Request r;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    std::string_view t = r.target;
    // Absolute form ("http://host/path"): the path starts after the authority.
    if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://") {
        auto slash = t.find('/', t.find("//") + 2);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    auto q = t.find('?');
    r.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
    r.headers.reserve(8);
    for (auto& f : h) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.peer = peer;
    return r;
}

// A body on its way to its spool file: the bytes gather in one block that goes to the file
// whenever it is full, so that the file sees few large writes. The block is taken from the memory
// of bodies like a body held there: as large as the body (at most 1 MiB) while there is room, else
// the size of a read; without room for that the body is refused as one without room. Every byte
// bound for the file takes its room in the spool budget first, a declared length all at once.
class SpoolWriter {
public:
    // Creates the file; an error text when that fails or when the spool budget, or the memory for
    // the block, has no room for it (room() then tells why).
    std::string open(Conn& c, const ShareKeys& keys, const std::filesystem::path& dir, bool create_dir,
                     std::uint64_t expected, std::uint64_t known_length = 0) {
        disk_ = BoundClaim(c.core->body_spool, keys);
        if ((room_ = disk_.grow(known_length)) != BoundClaim::Room::taken) return out_of_room();
        block_size_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(expected, 1, spool_block));
        block_share_ = BoundClaim(c.core->body_memory, keys);
        if (block_share_.grow(block_size_) != BoundClaim::Room::taken) {
            block_size_ = std::min(block_size_, chunk_size);
            if (block_share_.grow(block_size_) != BoundClaim::Room::taken) {
                // A block is little beside what a holder is sure of: waiting makes room for it.
                room_ = BoundClaim::Room::busy;
                return "no room in the memory of bodies";
            }
        }
        block_ = std::make_unique_for_overwrite<char[]>(block_size_);
        descriptor_ = file_of_connection(c);
        return file_.create(dir, ++c.core->spool_serial, create_dir);
    }
    bool is_open() const { return file_.is_open(); }
    // Why the spool budget or the block took no more: busy (no room now) or never (more than the
    // holder could ever be given: BoundClaim::Room); taken while they did.
    BoundClaim::Room room() const { return room_; }
    bool lacked_descriptor() const { return file_.lacked_descriptor(); }
    char* space() { return block_.get() + used_; }
    std::size_t space_left() const { return block_size_ - used_; }
    // n bytes were put into space(); a full block goes to the file.
    std::string filled(std::size_t n) {
        used_ += n;
        return used_ == block_size_ ? flush() : std::string();
    }
    std::string flush() {
        std::string err = to_file(block_.get(), used_);
        used_ = 0;
        return err;
    }
    // Bytes that already lie together elsewhere go to the file as they are.
    std::string write(const char* data, std::size_t n) {
        std::string err = flush();
        return err.empty() ? to_file(data, n) : err;
    }
    // The file (closed), and the room it takes in the spool budget for as long as it lives.
    std::filesystem::path release() {
        std::filesystem::path file = file_.release();
        descriptor_.release();
        return file;
    }
    std::shared_ptr<void> release_room() { return std::make_shared<BoundClaim>(std::move(disk_)); }

private:
    std::string out_of_room() { return "no room in the spool budget"; }
    std::string to_file(const char* data, std::size_t n) {
        written_ += n;
        if (written_ > disk_.held() &&
            (room_ = disk_.grow(written_ - disk_.held())) != BoundClaim::Room::taken)
            return out_of_room();
        return file_.write(data, n);
    }

    BoundClaim descriptor_;  // while the file is open
    SpoolFile file_;
    BoundClaim disk_;
    BoundClaim block_share_;
    std::unique_ptr<char[]> block_;
    std::size_t block_size_ = 0;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;
    BoundClaim::Room room_ = BoundClaim::Room::taken;
};

// Room for n bytes of a body held in memory, taken from the memory budget of bodies for its holder
// and given back when the last copy of the buffer goes; empty when there is no room for them. Not
// zero-filled: the reads write every byte. Up to 32 MiB the allocator keeps freed room and hands
// it out again (glibc raises its mapping threshold to the size of a freed mapping, up to that
// bound), so that a body of a size seen before lands in pages already in place. Past it, every
// allocation would be a fresh mapping taken page by page as the reads first touch it, which costs
// several times the transfer (on a virtual machine each fault is dear, and 64 MB are 16384
// pages): such a body is mapped here, backed by huge pages where the kernel allows them and
// faulted in by one call. Both advices are hints; a kernel that refuses them leaves an ordinary
// mapping.
std::shared_ptr<char[]> body_buffer(std::size_t n, const Conn& c, const ShareKeys& keys) {
    struct Held {
        BoundClaim share;
        std::shared_ptr<char[]> bytes;
    };
    auto held = std::make_shared<Held>();
    held->share = BoundClaim(c.core->body_memory, keys);
    if (held->share.grow(n) != BoundClaim::Room::taken) return nullptr;
    constexpr std::size_t mapped_from = 32u << 20;
    if (n < mapped_from) {
        held->bytes = std::make_shared_for_overwrite<char[]>(n);
    } else {
        void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        ::madvise(p, n, MADV_HUGEPAGE);
        ::madvise(p, n, MADV_POPULATE_WRITE);
        held->bytes = std::shared_ptr<char[]>(static_cast<char*>(p), [n](char* q) { ::munmap(q, n); });
    }
    char* bytes = held->bytes.get();
    return std::shared_ptr<char[]>(std::move(held), bytes);
}

// Reads the body of a routed request, up to limit bytes, taking the room it needs for the request's
// holder (Request::shares); a route's own spool folder takes every byte, else bodies past the
// threshold, or without room in the memory budget, are spooled. A body that can never have room
// in the spool (more than its holder could ever be given) is refused as one past its limit. A body
// of known length is read straight into its final place: one buffer of that length, or the spool
// file's blocks. A chunked body grows geometrically in memory until it passes the threshold or
// the budget. Buffers are not zero-filled first: every byte of a body is written by a read before
// the body is handed on. False when the connection is gone.
asio::awaitable<bool> read_body(Conn& c, Parser& parser, Request& req, std::uint64_t limit,
                                const std::filesystem::path& route_spool_dir, bool& unread) {
    // The watch sees the body's pace, and whose share of the memory of bodies it takes, from here
    // to the end of the read, however it ends.
    const BoundClaim holder(c.core->body_memory, req.shares);
    struct Reading {
        Deadline& d;
        Reading(Deadline& d, const Budget* holder) : d(d) { d.reading_body(holder); }
        ~Reading() { d.body_read(); }
    } reading(c.deadline, holder.of_holder());
    const auto length = parser.content_length();
    if (length && *length > limit) {
        req.body = Body::refused(Body::State::too_large, "length limit exceeded");
        co_return true;
    }
    const ServerOptions& options = c.core->options;
    const bool own_spool = !route_spool_dir.empty();
    const std::uint64_t threshold = own_spool ? 0 : options.spool_threshold;
    const std::filesystem::path& spool_dir = own_spool ? route_spool_dir : options.spool_dir;
    SpoolWriter spool;
    auto spool_failed = [&](const std::string& err) {
        if (spool.lacked_descriptor()) {
            req.body = Body::refused(Body::State::no_descriptor, err);
            return;
        }
        if (spool.room() == BoundClaim::Room::never) {
            req.body = Body::refused(Body::State::too_large, "length limit exceeded");
            return;
        }
        if (spool.room() == BoundClaim::Room::busy) {
            req.body = Body::refused(Body::State::no_room, err);
            shed_bodies_soon(*c.core);
            return;
        }
        log()->error("cannot spool the body of {}: {}", detail::describe(req), err);
        req.body = Body::refused(Body::State::unstored, err);
    };

    // A body of known length finds its place before the client is asked to send it.
    std::shared_ptr<char[]> mem;
    bool to_file = false;
    if (length) {
        if (*length <= threshold) {
            mem = body_buffer(static_cast<std::size_t>(*length), c, req.shares);
            if (!mem) shed_bodies_soon(*c.core);
        }
        to_file = !mem;
        if (to_file) {
            if (std::string err = spool.open(c, req.shares, spool_dir, own_spool, *length, *length); !err.empty()) {
                spool_failed(err);
                co_return true;
            }
        }
    }
    auto& head = parser.get();
    if (head.version() >= 11 && text::ascii_iequals(head[bhttp::field::expect], "100-continue"))
        if (!co_await send(c, "HTTP/1.1 100 Continue\r\n\r\n")) co_return false;

    if (length) {
        // The bytes that came with the head first, then reads of whatever the socket holds.
        const std::uint64_t total = *length;
        std::uint64_t got = 0;
        std::string err;
        while (got < total && err.empty()) {
            char* dest = to_file ? spool.space() : mem.get() + got;
            std::size_t room = static_cast<std::size_t>(
                std::min<std::uint64_t>(total - got, to_file ? spool.space_left() : total - got));
            std::size_t n = 0;
            if (c.buffer.size() > 0) {
                n = asio::buffer_copy(asio::buffer(dest, room), c.buffer.data());
                c.buffer.consume(n);
            } else {
                // What came with the head is in place: the connection's buffer goes, so that a
                // body held unfinished costs no more than the room it took.
                if (c.buffer.capacity() > 0) c.buffer.shrink_to_fit();
                c.deadline.within(options.body_stall_timeout);
                auto [ec, r] = co_await c.sock.async_read_some(asio::buffer(dest, room), use_tuple);
                c.deadline.clear();
                if (ec) co_return false;
                n = r;
            }
            c.deadline.body_came(n);
            got += n;
            if (to_file) {
                err = spool.filled(n);
                if (err.empty() && got == total) err = spool.flush();
            }
        }
        if (!err.empty()) {
            spool_failed(err);
            co_return true;
        }
        unread = false;
        req.body = to_file ? Body::from_spool(spool.release(), total, spool.release_room())
                           : Body::from_buffer(std::move(mem), static_cast<std::size_t>(total));
        co_return true;
    }

    // Chunked: the parser takes the framing off; no more than limit + 1 bytes are ever taken in,
    // which is enough to tell a body over the limit.
    constexpr std::size_t first_size = 16 * 1024;
    const std::uint64_t in_memory_cap = plus_one(std::min(limit, threshold));
    std::size_t room_in_mem = 0;  // the bytes mem has room for
    std::size_t used = 0;         // bytes of mem that hold the body
    std::uint64_t total = 0;
    // Past the threshold (not the limit, which was checked) or the memory budget: what came so
    // far starts the file.
    auto start_file = [&]() {
        std::string err = spool.open(c, req.shares, spool_dir, own_spool, spool_block);
        if (err.empty()) err = spool.write(mem.get(), used);
        mem.reset();
        room_in_mem = used = 0;
        if (!err.empty()) spool_failed(err);
        return err.empty();
    };
    while (!parser.is_done()) {
        if (!spool.is_open() && used == room_in_mem) {
            std::shared_ptr<char[]> larger;
            if (used < in_memory_cap) {
                const std::uint64_t grown = std::max<std::uint64_t>(first_size, std::uint64_t(room_in_mem) * 2);
                const std::size_t size = static_cast<std::size_t>(std::min(grown, in_memory_cap));
                larger = body_buffer(size, c, req.shares);
                if (larger) room_in_mem = size;
                else shed_bodies_soon(*c.core);
            }
            if (!larger) {
                if (!start_file()) co_return true;
            } else {
                if (used) std::memcpy(larger.get(), mem.get(), used);
                mem = std::move(larger);
            }
        }
        char* dest = spool.is_open() ? spool.space() : mem.get() + used;
        std::size_t room = spool.is_open() ? spool.space_left() : room_in_mem - used;
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, plus_one(limit) - total));
        auto& body = parser.get().body();
        body.data = dest;
        body.size = room;
        c.deadline.within(options.body_stall_timeout);
        auto [ec, n] = co_await bhttp::async_read_some(c.sock, c.buffer, parser, use_tuple);
        c.deadline.clear();
        if (ec == bhttp::error::need_buffer) ec = {};
        const std::size_t got = room - parser.get().body().size;
        c.deadline.body_came(got);
        if (ec) {
            if (!is_malformed(ec)) co_return false;
            req.body = Body::refused(Body::State::failed, ec.message());
            co_return true;
        }
        total += got;
        if (total > limit) {
            req.body = Body::refused(Body::State::too_large, "length limit exceeded");
            co_return true;
        }
        if (spool.is_open()) {
            if (std::string err = spool.filled(got); !err.empty()) {
                spool_failed(err);
                co_return true;
            }
        } else {
            used += got;
        }
    }
    // The last read may have filled the room up to one byte past the threshold and ended the body.
    if (!spool.is_open() && used > threshold && !start_file()) co_return true;
    if (spool.is_open()) {
        if (std::string err = spool.flush(); !err.empty()) {
            spool_failed(err);
            co_return true;
        }
    }
    unread = false;
    req.body = spool.is_open() ? Body::from_spool(spool.release(), total, spool.release_room())
                               : Body::from_buffer(std::move(mem), used);
    co_return true;
}

Response busy_reply(const Core& core) {
    return core.options.busy_reply ? core.options.busy_reply() : text_reply(503, "Server busy, please try again later");
}

// post for on_pool, with the job counted among the blocking jobs that stop() waits for: their
// results go back into the loops.
template <class Post>
auto counted_job(Core* core, Post post) {
    {
        std::lock_guard lock(core->blocking_mutex);
        ++core->blocking_jobs;
    }
    return [core, post](auto job) {
        post([core, job = std::move(job)]() mutable {
            job();
            std::lock_guard lock(core->blocking_mutex);
            --core->blocking_jobs;
            core->blocking_cv.notify_all();
        });
    };
}

// Whom what a request takes of the shared bounds counts for (ShareKeys): with shares per peer, the
// account it signed in as alone; else its peer address (address_key()) and the owner its head
// check found (a public link), as a stranger unless its route signs it in. Without shares, nobody
// in particular, as every client is the local machine. The one place that decides it, for each
// request after its head check, and for the connection as it is accepted (req null: by its address
// alone, before anyone is known).
ShareKeys share_keys(const Core& core, std::string_view address_key, const Request* req, bool signs_in) {
    if (!core.options.share_per_peer) return {};
    if (!req) return {std::string(address_key), {}, false};
    if (req->signed_in && !req->owner.empty()) return {{}, req->owner, false};
    return {std::string(address_key), req->owner, !signs_in};
}

// Whether the client has ended its side of the connection or reset it: it waits for no reply.
// Bytes it has sent ahead (a request after this one) do not make it gone, nor do they hide its end.
// Asks the socket without touching it, from whatever thread, while the connection waits for its
// request's job.
bool client_gone(tcp::socket& sock) {
    pollfd p{sock.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Steps 2 and 3 of a request's path: the binding's check from the head (its refusal, if any), then
// whom the request's takings count for, whatever the check found.
std::optional<Response> admit(const Core& core, const Conn& c, const Router::Binding& b, Request& req) {
    std::optional<Response> refusal;
    try {
        if (b.head_check) refusal = detail::call_head_check(b.head_check, req);
    } catch (const file_io::NoDescriptors&) {
        refusal = busy_reply(core);
    }
    req.shares = share_keys(core, c.address_key, &req, b.signs_in);
    return refusal;
}

// The reply that make() readies for the wire (a handler's, a static file's); when a file it needs
// (the handler's own, or the one the reply streams) finds no descriptor free, the busy reply: a
// moment later one may be free.
template <class F>
detail::Outgoing ready_or_busy(const Core& core, const Request& req, F make) {
    try {
        return make();
    } catch (const file_io::NoDescriptors&) {
        return detail::prepare(req, busy_reply(core), true);
    }
}

// The body's limit from the binding's head (body_limit_for), or limit.
std::uint64_t body_limit(const Router::Binding& b, const Request& req, std::uint64_t limit) {
    if (!b.limit_for) return limit;
    try {
        return b.limit_for(req);
    } catch (const std::exception& e) {
        log()->error("body limit of {} failed: {}", detail::describe(req), e.what());
        return limit;
    }
}

// One request on the connection; false when the connection ends with it. Its path, in order:
//   1. the head: the guard may answer it, else the router matches it;
//   2. access: the binding's head check, before any byte of the body is read and before a lane's
//      place; a refused request takes nothing;
//   3. shares: whom its takings count for (share_keys()), decided once;
//   4. the body, read up to its limit into the body memory or the spool, by those shares;
//   5. the handler: in a lane, a place taken by the shares; a route of large replies looks at the
//      memory of unsent replies first; the handler's own bounds (imports) take by the shares too;
//   6. the reply, counted among the unsent replies by the shares until it is written.
// A request without a body outside a lane makes steps 2 and 3 at the start of its handler's job,
// which saves it a hop to the pool; a lane's request, and one with a body, before it.
asio::awaitable<bool> handle_request(Conn& c, Parser& parser) {
    Core* core = c.core;
    Head& head = parser.get();
    Request req = make_request(head, c.peer);
    const bool head_only = head.method() == bhttp::verb::head;
    const bool keep_alive = head.keep_alive();
    const unsigned version = head.version();
    bool body_unread = !parser.is_done();

    // 1. The head.
    detail::Outgoing out;
    std::optional<Response> early;
    if (core->guard) {
        try {
            early = core->guard(req);
        } catch (const std::exception& e) {
            log()->error("request guard failed on {}: {}", detail::describe(req), e.what());
            early = empty_reply(500);
        }
    }
    using K = Router::Match::Kind;
    Router::Match m;
    if (!early) m = core->router.match(req.method, req.path);
    if (early || m.kind != K::route) {
        req.shares = share_keys(*core, c.address_key, &req);
        if (early) {
            out = detail::prepare(req, std::move(*early), false);
        } else if (m.kind == K::fallback) {
            out = co_await on_pool(to_workers(core), [&req, core]() {
                return ready_or_busy(*core, req, [&] {
                    Response r;
                    try {
                        r = core->router.fallback()->serve(req);
                    } catch (const std::exception& e) {
                        log()->error("static file for {} failed: {}", detail::describe(req), e.what());
                        r = empty_reply(500);
                    }
                    return detail::prepare(req, std::move(r), true);
                });
            });
        } else if (m.kind == K::method_not_allowed) {
            Response r = empty_reply(405);
            r.headers.emplace_back("Allow", m.allow);
            out = detail::prepare(req, std::move(r), true);
        } else {
            out = detail::prepare(req, empty_reply(404), true);
        }
    } else {
        req.params = std::move(m.params);
        req.route = std::move(m.pattern);
        const Router::Binding* b = m.binding;
        // 2, 3. Access and shares, before the body or a lane's place.
        const bool admit_first = body_unread || b->lane;
        std::optional<Response> refusal;
        if (admit_first && b->head_check)
            refusal = co_await on_pool(to_workers(core), [core, &c, &req, b]() { return admit(*core, c, *b, req); });
        else if (admit_first)
            refusal = admit(*core, c, *b, req);
        // 4. The body.
        if (!refusal && body_unread) {
            std::uint64_t limit = m.body_limit;
            if (b->limit_for) limit = co_await on_pool(to_workers(core), [&req, b, limit]() { return body_limit(*b, req, limit); });
            if (!co_await read_body(c, parser, req, limit, b->spool_dir, body_unread)) co_return false;
        }
        // 5. The handler. A route of large replies does no work while the unsent replies fill their
        // memory or the shares of the request's holder; in a lane that is decided as its turn comes.
        auto work = [&req, &c, b, core, admitted = admit_first]() {
            if (!admitted)
                if (auto refused = admit(*core, c, *b, req)) return detail::prepare(req, std::move(*refused), true);
            if (b->large_reply && BoundClaim(core->reply_memory, req.shares).full())
                return detail::prepare(req, busy_reply(*core), true);
            return ready_or_busy(*core, req, [&] { return detail::prepare(req, detail::call_handler(b->handler, req), true); });
        };
        if (refusal) {
            out = detail::prepare(req, std::move(*refusal), true);
        } else if (b->lane) {
            std::shared_ptr<detail::LanePool::Place> place = b->lane->enter(req.shares);
            if (!place) {
                out = detail::prepare(req, busy_reply(*core), true);
            } else {
                // Work for a client that has gone by its turn is not made; its place goes on.
                // The place goes with the job on the lane's thread (named here: g++ 12 destroys a
                // coroutine's temporaries that own something twice).
                auto to_lane = counted_job(core, [lane = b->lane.get(), place](auto job) {
                    lane->post(detail::Task(std::move(job)), place);
                });
                std::optional<detail::Outgoing> turn = co_await on_pool(to_lane,
                    [&c, &req, core, work, given_up = &place->given_up]() -> std::optional<detail::Outgoing> {
                        if (client_gone(c.sock)) return std::nullopt;
                        if (*given_up) return detail::prepare(req, busy_reply(*core), true);
                        return work();
                    });
                if (!turn) co_return false;
                out = std::move(*turn);
            }
        } else if (b->blocking) {
            out = co_await on_pool(counted_job(core, [](auto job) { asio::post(blocking_pool(), std::move(job)); }), work);
        } else {
            out = co_await on_pool(to_workers(core), work);
        }
    }

    if (out.res.upgrade) {
        if (boost::beast::websocket::is_upgrade(head) && !body_unread) {
            c.deadline.peer_gone();
            co_await detail::start_websocket(core, std::move(c.sock), head, std::move(out.res), c.peer, std::move(c.hold));
            co_return false;
        }
        out = detail::prepare(req, text_reply(400, "Expected a WebSocket upgrade request"), true);
    }

    // 6. The reply: its body counts among the unsent ones, for its holder too, until it is written
    // or the connection ends.
    BoundClaim unsent(core->reply_memory, req.shares);
    if (!out.file && !out.res.shared_body) unsent.add(out.res.body.size());
    const BoundClaim streamed = out.file ? file_of_connection(c) : BoundClaim();
    bool close_after = !keep_alive || body_unread;
    if (!co_await write_response(c, out, head_only, version, close_after)) co_return false;
    if (close_after) {
        co_await finish_connection(c, body_unread);
        co_return false;
    }
    co_return true;
}

void log_exception(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log()->error("connection task failed: {}", x.what());
    } catch (...) {
        log()->error("connection task failed");
    }
}

asio::awaitable<void> serve_connection(Core* core, tcp::socket socket, tcp::endpoint from, BoundClaim hold,
                                       std::string address, DeadlineWatch& watch) {
    Conn c(core, std::move(socket), std::move(hold), std::move(address), watch);
    c.peer.ip = from.address().to_string();
    c.peer.port = from.port();
    const ServerOptions& options = core->options;
    if (!watch.sweeping) {
        watch.sweeping = true;
        asio::co_spawn(c.sock.get_executor(), sweep(watch), log_exception);
    }
    for (;;) {
        // Idle and half-sent connections are dropped without a reply, so that peers that stop
        // sending cannot hold the server's descriptors. The head's time counts from its first byte.
        c.deadline.awaiting_head();
        if (c.buffer.size() == 0) {
            c.deadline.within(options.idle_timeout);
            auto [ec, n] = co_await c.sock.async_read_some(c.buffer.prepare(chunk_size), use_tuple);
            if (ec) co_return;
            c.buffer.commit(n);
        }
        // A whole head already in hand is no longer waited for, though it is parsed only below.
        if (holds_whole_head(c.buffer)) c.deadline.head_read();
        c.deadline.within(options.head_timeout);
        Parser parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none);
        HeadBuffer head_bytes(c.buffer);
        auto [rec, n] = co_await bhttp::async_read_header(c.sock, head_bytes, parser, use_tuple);
        c.deadline.clear();
        c.deadline.head_read();
        if (rec) {
            if (is_malformed(rec)) co_await write_bad_request(c, rec == bhttp::error::header_limit ? 431 : 400);
            co_return;
        }
        // A request whose framing is in doubt is answered 400 and the connection ends with it:
        // nothing after its head can be told apart from its body.
        if (head_bytes.folded() || !framing_is_sound(parser.get())) {
            co_await write_bad_request(c, 400);
            co_return;
        }
        if (!co_await handle_request(c, parser)) co_return;
    }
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

// Takes the connections in. While those held fill what peers may hold of the descriptors, one
// accepted waits while room is made for it (room_for_a_connection) or is refused, closed without
// a reply, the next staying in the listener's queue meanwhile.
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
                log()->error("accept failed: {} ({} times since the last report)", ec.message(), unlogged);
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

}  // namespace

void post_blocking(std::function<void()> job) {
    asio::post(blocking_pool(), [job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            log()->error("blocking job failed: {}", e.what());
        } catch (...) {
            log()->error("blocking job failed");
        }
    });
}

Server::Server(Router router, Guard guard, ServerOptions options) : core_(std::make_shared<Core>()) {
    core_->router = std::move(router);
    core_->guard = std::move(guard);
    core_->options = std::move(options);
    auto bound = [](std::uint64_t limit) { return std::make_shared<SharedBound>(limit, quarter_share(limit)); };
    core_->body_memory = bound(core_->options.body_memory_budget);
    core_->body_spool = bound(core_->options.spool_budget);
    core_->reply_memory = bound(core_->options.reply_memory_budget);
    std::size_t workers =
        core_->options.worker_threads ? core_->options.worker_threads : std::max<std::size_t>(4, processors());
    core_->workers = std::make_unique<detail::WorkerPool>(workers);
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return core_->port; }

void Server::serve(Listener listener) {
    Core& c = *core_;
    if (c.started) throw std::logic_error("the server is already serving");
    if (!listener.valid()) throw std::invalid_argument("no listener to serve");
    c.started = true;
    c.port = listener.port();
    c.connections = peers_descriptors();
    std::size_t n = c.options.io_threads ? c.options.io_threads : std::max<std::size_t>(1, processors() / 2);
    for (std::size_t i = 0; i < n; ++i) {
        c.watches.push_back(std::make_unique<detail::DeadlineWatch>());
        c.watches.back()->period = sweep_period(c.options);
        c.ios.push_back(std::make_unique<asio::io_context>(1));
        c.work.push_back(asio::make_work_guard(*c.ios.back()));
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = listener.release();
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    c.acceptor = std::make_unique<tcp::acceptor>(*c.ios[0]);
    beast::error_code ec;
    c.acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        throw std::system_error(ec, "cannot serve the listener");
    }
    asio::co_spawn(*c.ios[0], accept_loop(&c), log_exception);
    for (auto& io : c.ios) c.threads.emplace_back([ctx = io.get()] { ctx->run(); });
}

void Server::stop() {
    Core& c = *core_;
    if (c.stopped) return;
    c.stopped = true;
    for (auto& io : c.ios) io->stop();
    for (auto& t : c.threads) t.join();
    c.threads.clear();
    // Running handlers finish; their results land in the stopped loops and are dropped with them.
    c.workers->join();
    {
        std::unique_lock lock(c.blocking_mutex);
        c.blocking_cv.wait(lock, [&] { return c.blocking_jobs == 0; });
    }
    {
        std::unique_lock lock(c.io_mutex);
        c.io_alive = false;
    }
    beast::error_code ec;
    if (c.acceptor) c.acceptor->close(ec);
    c.acceptor.reset();
    c.work.clear();
    // The first loop holds the pending accept, whose new socket may belong to any other loop.
    for (auto& io : c.ios) io.reset();
    c.ios.clear();
}

namespace testing {

std::string address_key(std::string_view ip) { return detail::address_key(asio::ip::make_address(std::string(ip))); }

namespace {

Holdings holdings_of(const SharedBound& b, std::string_view ip, std::string_view owner) {
    return {b.whole().held(), ip.empty() ? 0 : b.held_by_address(address_key(ip)), b.held_by_owner(owner), b.whole().over()};
}

const std::shared_ptr<SharedBound>& bound_of(const Server& server, Bound bound) {
    const Server::Core& core = server.test_core();
    return bound == Bound::connections   ? core.connections
           : bound == Bound::body_memory ? core.body_memory
           : bound == Bound::spool       ? core.body_spool
                                         : core.reply_memory;
}

}  // namespace

Holdings held(const Server& server, Bound bound, std::string_view ip, std::string_view owner) {
    const auto& b = bound_of(server, bound);
    return b ? holdings_of(*b, ip, owner) : Holdings{};
}

void set_limit(const Server& server, Bound bound, std::uint64_t limit) {
    if (const auto& b = bound_of(server, bound)) b->set_limit(limit, quarter_share(limit));
}

BodyPaces bodies_by_pace(const Server& server) {
    const Server::Core& core = server.test_core();
    std::vector<std::future<BodyPaces>> counts;
    for (std::size_t k = 0; k < core.ios.size(); ++k) {
        auto count = std::make_shared<std::promise<BodyPaces>>();
        counts.push_back(count->get_future());
        asio::post(*core.ios[k], [watch = core.watches[k].get(), count] {
            const auto now = DeadlineWatch::Clock::now();
            BodyPaces n;
            for (auto* e = watch->list.next; e != &watch->list; e = e->next)
                if (e->body_since != DeadlineWatch::none) ++(body_gives_least(*e, now) ? n.below : n.others);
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

Holdings held_in_lane(const Server& server, std::string_view method, std::string_view path, std::string_view ip,
                      std::string_view owner) {
    const Router::Match m = server.test_core().router.match(method, path);
    if (m.kind != Router::Match::Kind::route || !m.binding->lane) return {};
    return holdings_of(m.binding->lane->test_places(), ip, owner);
}

}  // namespace testing

}  // namespace http
