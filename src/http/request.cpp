/*
 * Keeps a request body in a shared memory buffer or a shared spool file, hands it out as a copy, a
 * view or a saved file, and builds plain replies. The factories fill in a Body, whose copies share
 * the same buffer or spool. read_all(), text() and save_to() each call check() first, so a body
 * that was not read whole ends in an exception instead of partial bytes. The reply helpers only
 * fill a Response; rejections pass through text_reply() and JSON through json_text_reply().
 */
#include "http/request.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace http {

// The view points into the matching header's string, so it must not be used after that header is
// changed or the list is reallocated.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

// The spool file goes away with the last Body that refers to it.
struct Body::Spool {
    std::filesystem::path path;
    // Members are destroyed after the destructor's body has run, which is what keeps this alive
    // until the removal is done.
    std::shared_ptr<void> hold;  // let go after the file is removed
    ~Spool() {
        // The error_code overload keeps the destructor from throwing; a file that save_to() has
        // already moved away is simply not found, which is no error.
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

Body Body::from_bytes(std::string_view bytes) {
    auto copy = std::make_shared_for_overwrite<char[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return from_buffer(std::move(copy), bytes.size());
}

Body Body::from_buffer(std::shared_ptr<char[]> bytes, std::size_t size) {
    Body b;
    b.size_ = size;
    b.bytes_ = std::move(bytes);
    return b;
}

Body Body::from_spool(std::filesystem::path file, std::uint64_t size, std::shared_ptr<void> hold) {
    Body b;
    b.size_ = size;
    b.spool_ = std::make_shared<Spool>();
    b.spool_->path = std::move(file);
    b.spool_->hold = std::move(hold);
    return b;
}

// size_ stays 0 and neither bytes_ nor spool_ is set, so the accessors that skip check() see an
// empty body.
Body Body::refused(State state, std::string reason) {
    Body b;
    b.state_ = state;
    b.failure_ = std::move(reason);
    return b;
}

const std::filesystem::path& Body::spool_path() const {
    // The function returns a reference, so the empty path needs static storage.
    static const std::filesystem::path none;
    return spool_ ? spool_->path : none;
}

void Body::check() const {
    if (state_ == State::no_descriptor) throw file_io::NoDescriptors(std::make_error_code(std::errc::too_many_files_open));
    if (state_ != State::complete) throw detail::body_rejection(*this);
}

std::string Body::read_all() const {
    check();
    if (!spool_) return std::string(in_memory());
    std::error_code ec;
    std::optional<std::string> out = file_io::read_file(spool_->path, ec);
    if (!out) throw std::runtime_error("cannot read the spooled request body");
    // Compares with the size recorded at spooling, so a file whose length has changed is refused,
    // not returned as the body.
    if (out->size() != size_) throw std::runtime_error("the spooled request body is cut short");
    return std::move(*out);
}

// The source is left with a null mapped_, so its destructor unmaps nothing and the mapping has one
// owner.
Body::Text::Text(Text&& o) noexcept
    : view_(std::exchange(o.view_, {})), mapped_(std::exchange(o.mapped_, nullptr)),
      mapped_size_(std::exchange(o.mapped_size_, 0)) {}

Body::Text& Body::Text::operator=(Text&& o) noexcept {
    // Without this test a self-move would unmap the very bytes that view_ still points to.
    if (this != &o) {
        if (mapped_) ::munmap(mapped_, mapped_size_);
        view_ = std::exchange(o.view_, {});
        mapped_ = std::exchange(o.mapped_, nullptr);
        mapped_size_ = std::exchange(o.mapped_size_, 0);
    }
    return *this;
}

Body::Text::~Text() {
    if (mapped_) ::munmap(mapped_, mapped_size_);
}

Body::Text Body::text() const {
    check();
    Text t;
    // An empty spooled body takes this path too, because mmap refuses a length of 0.
    if (!spool_ || size_ == 0) {
        t.view_ = in_memory();
        return t;
    }
    file_io::Fd fd;
    if (file_io::open_for_reading(spool_->path, fd)) throw std::runtime_error("cannot read the spooled request body");
    // The length is checked before mapping because touching mapped pages that lie wholly beyond
    // the file's end raises SIGBUS.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size_)
        throw std::runtime_error("the spooled request body is cut short");
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    // The mapping stays valid without the descriptor, so none is held while the Text lives.
    fd = {};
    if (p == MAP_FAILED) throw std::runtime_error("cannot read the spooled request body");
    t.mapped_ = p;
    t.mapped_size_ = static_cast<std::size_t>(size_);
    t.view_ = std::string_view(static_cast<const char*>(p), t.mapped_size_);
    return t;
}

void Body::save_to(const std::filesystem::path& dest, mode_t mode) const {
    check();
    // The file being made is hidden beside dest until it takes the name, so that a listing of the
    // folder never shows it half written.
    std::filesystem::path temp = dest.parent_path() / ("." + dest.filename().string() + "." + random_token() + ".part");
    std::error_code ec;
    // Each branch leaves its outcome in ec. For a spooled body the mode is set and the file
    // flushed before the rename, so dest never names a file with the wrong mode or unflushed
    // bytes; a failed step skips the rename.
    if (!spool_) {
        ec = file_io::replace_file(dest, in_memory(), mode, temp);
    } else if (::chmod(spool_->path.c_str(), mode) != 0) {
        ec = file_io::errno_code();
    } else if (!(ec = file_io::flush_path(spool_->path))) {
        ec = file_io::rename_into_place(spool_->path, dest);
        // Another file system: a flushed copy takes the name, and the spool file goes with the body.
        if (ec == std::errc::cross_device_link) ec = file_io::copy_file_via(spool_->path, dest, temp, file_io::Place::replace);
    }
    if (ec) throw std::filesystem::filesystem_error("cannot write the request body", dest, ec);
}

// The first match keeps its place and its spelling of the name, and later matches are erased:
// setting "x" to 3 in X=1, B=2, x=5 gives X=3, B=2. value is moved from at most once, which placed
// ensures.
void Response::set_header(std::string_view name, std::string value) {
    bool placed = false;
    for (auto it = headers.begin(); it != headers.end();) {
        if (text::ascii_iequals(it->first, name)) {
            if (!placed) {
                it->second = std::move(value);
                placed = true;
                ++it;
            } else {
                it = headers.erase(it);
            }
        } else {
            ++it;
        }
    }
    if (!placed) headers.emplace_back(std::string(name), std::move(value));
}

Response json_text_reply(std::string text, unsigned status) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(text);
    return r;
}

Response json_reply(const nlohmann::json& value, unsigned status) { return json_text_reply(dump_json(value), status); }

Response json_reply(const nlohmann::ordered_json& value, unsigned status) {
    return json_text_reply(dump_json(value), status);
}

Response text_reply(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Response empty_reply(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response rejection_reply(const Rejection& rej) { return text_reply(rej.status, rej.body); }

Response upgrade_reply(std::function<void(std::shared_ptr<WebSocket>)> on_open) {
    Response r;
    r.status = 101;
    r.upgrade = std::move(on_open);
    return r;
}

}  // namespace http
