// The reading of a request: its head's framing, then its body, up to the route's limit, into a
// buffer of the memory of bodies or through a block of it into a spool file.
// g++ 12 takes the frame allocation of Asio's coroutines for a mismatched new/delete pair (a
// known false alarm of that compiler version).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "http/request_reader.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <system_error>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/admission.hpp"

namespace http::detail {

namespace {

auto& reading_log() {
    static auto lg = logging::get("app_lib::server::http");
    return lg;
}

// The block in which a spooled body gathers before it goes to its file.
constexpr std::size_t spool_block = 1024 * 1024;

std::uint64_t plus_one(std::uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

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

}  // namespace

bool is_malformed(const beast::error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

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

bool holds_whole_head(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    return bytes.find("\r\n\r\n") != std::string_view::npos;
}

Request make_request(const Parser& parser, const PeerAddr& peer) {
    const Head& h = parser.get();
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
    if (!parser.chunked()) r.declared_length = parser.content_length().value_or(0);
    return r;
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
        reading_log()->error("cannot spool the body of {}: {}", detail::describe(req), err);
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

}  // namespace http::detail
