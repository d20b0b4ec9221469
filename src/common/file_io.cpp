/*
 * Turns POSIX calls into whole-file operations that end complete or undone. A typical write
 * creates a name exclusively, arms RemoveUnlessKept, sends bytes through finish, takes the final
 * name where a temporary one was used, and flushes the folder; returning before keep() unlinks the
 * partial file. SetAside and settle_pending_files meet through the name that pending_path builds.
 * The globals at the top carry test settings into open_file, make_link, step and record_flush, so
 * the classes in testing steer the same code the program runs.
 */
#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/file_io_testing.hpp"

namespace fs = std::filesystem;

namespace file_io {

namespace {

constexpr std::size_t copy_chunk = 1 << 20;

// ---- Test entry points (common/file_io_testing.hpp) ----

std::atomic<bool> recording{false};
std::atomic<int> failing_links{0};
std::atomic<int> failing_opens{0};
std::atomic<std::size_t> refused_links{0};
std::mutex recorded_mutex;
std::set<std::pair<dev_t, ino_t>> recorded;
std::size_t recorded_count = 0;
std::atomic<bool> stepping{false};
std::mutex step_hook_mutex;
// Guarded by step_hook_mutex; stepping lets step() skip that lock while no hook is set.
std::shared_ptr<const testing::StepHook> step_hook;

// Before and after each step that gives or takes a name.
void step(const fs::path& name) {
    if (!stepping.load(std::memory_order_relaxed)) return;
    // The local shared_ptr keeps the hook alive while it runs outside the lock, even if
    // UseStepHook is destroyed meanwhile. Calling it under the lock would block other threads'
    // steps for as long as the hook takes.
    std::shared_ptr<const testing::StepHook> hook;
    {
        std::lock_guard lock(step_hook_mutex);
        hook = step_hook;
    }
    if (hook) (*hook)(name);
}

// open(2), unless the tests make every open fail (errno as open left it).
int open_file(const fs::path& path, int flags, mode_t mode = 0) {
    if (int e = failing_opens.load(std::memory_order_relaxed)) {
        errno = e;
        return -1;
    }
    return ::open(path.c_str(), flags, mode);
}

// Files are noted by device and inode, not by path, so one flushed under a temporary name is still
// found after its rename. Flushing one file twice leaves one entry in the set but raises the count
// by 2.
void record_flush(int fd) {
    if (!recording.load(std::memory_order_relaxed)) return;
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard lock(recorded_mutex);
    recorded.emplace(st.st_dev, st.st_ino);
    ++recorded_count;
}

// link(2) between two steps, or the failure that FailLinks sets, in which case neither step runs.
// errno is put back after the second step because the hook may make system calls of its own, and
// callers read errno next.
int make_link(const fs::path& from, const fs::path& to) {
    if (int e = failing_links.load(std::memory_order_relaxed)) {
        ++refused_links;
        errno = e;
        return -1;
    }
    step(to);
    const int rc = ::link(from.c_str(), to.c_str());
    const int e = errno;
    step(to);
    errno = e;
    return rc;
}

// rename(2) between the steps that the test hook sees; errno as rename left it.
int rename_step(const fs::path& from, const fs::path& to, unsigned flags) {
    step(to);
    // Without flags the plain rename replaces the target; with RENAME_NOREPLACE the kernel checks
    // and renames in one operation, leaving no gap between a check and the rename.
    const int rc = flags ? ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags)
                         : ::rename(from.c_str(), to.c_str());
    const int e = errno;
    step(to);
    errno = e;
    return rc;
}

constexpr std::string_view pending_prefix = ".velmora-pending-";

// Six characters for a temporary name no other writer guesses.
std::string random_suffix() {
    static constexpr char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Fallback when the system gives no random bytes: the process id separates processes and
        // the counter separates calls. A name that is taken all the same is refused by
        // create_exclusive, and replace_file draws again.
        static std::atomic<unsigned> counter{0};
        unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + counter++;
        for (auto& b : bytes) b = static_cast<unsigned char>(v >>= 5);
    }
    std::string out;
    // sizeof chars is 63 with the closing NUL, so the index runs from 0 to 61: byte 200 gives 200
    // % 62 = 14, the letter 'o'.
    for (unsigned char b : bytes) out += chars[b % (sizeof chars - 1)];
    return out;
}

// Writes the bytes, flushes and closes; the first failure wins.
std::error_code finish(Fd& out, std::string_view bytes) {
    std::error_code ec = write_all(out.get(), bytes);
    if (!ec) ec = flush(out.get());
    // Closes even after a failed write or flush, so the descriptor is given up on each path; the
    // close error counts only when nothing failed earlier.
    std::error_code closed = out.close();
    return ec ? ec : closed;
}

}  // namespace

// ---- Fd ----

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::error_code Fd::close() {
    // Released before closing, so the destructor cannot close the same number again after a
    // failure, when another thread may already have been given it. A second call finds -1 and
    // reports success.
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0) return errno_code();
    return {};
}

RemoveUnlessKept::~RemoveUnlessKept() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

// The generic category makes these codes comparable with std::errc, as in the file_exists tests
// below.
std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }
// Call it straight after the failing call, before anything else can change errno.
std::error_code errno_code() { return errno_code(errno); }

// ---- Descriptors ----

bool out_of_descriptors(const std::error_code& ec) {
    // An error number has its errno meaning only in these two categories; the same value in
    // another one could mean something else.
    if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
    return ec.value() == EMFILE || ec.value() == ENFILE;
}

void throw_if_out_of_descriptors(const std::error_code& ec) {
    if (out_of_descriptors(ec)) throw NoDescriptors(ec);
}

// ---- Primitives ----

std::error_code create_exclusive(const fs::path& path, mode_t mode, Fd& out) {
    step(path);
    int fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const int e = errno;
    step(path);
    if (fd < 0) {
        throw_if_out_of_descriptors(errno_code(e));
        return errno_code(e);
    }
    // Assigned only on success, so a failed call leaves out as it was; a descriptor that out
    // already held is closed here.
    out = Fd(fd);
    return {};
}

std::error_code open_for_reading(const fs::path& path, Fd& out, bool follow_links) {
    int fd = open_file(path, O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const std::error_code ec = errno_code();
        throw_if_out_of_descriptors(ec);
        return ec;
    }
    out = Fd(fd);
    return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_code();
        // No progress and no error would make this loop spin forever, so it counts as a failure.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        // Moves past what was taken: if 6 of 10 bytes went out, the next write starts at the
        // seventh with 4 left.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code copy_all(int from, int to) {
    std::vector<char> buf(copy_chunk);
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_code();
        if (n == 0) return {};
        if (auto ec = write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return ec;
    }
}

std::error_code flush(int fd) {
    record_flush(fd);
    if (::fsync(fd) != 0) return errno_code();
    return {};
}

std::error_code flush_path(const fs::path& path) {
    Fd fd;
    // A read-only descriptor is enough, since fsync works on the file itself, including bytes
    // written through other descriptors.
    if (auto ec = open_for_reading(path, fd)) return ec;
    if (auto ec = flush(fd.get())) return ec;
    return fd.close();
}

std::error_code flush_folder_of(const fs::path& path) {
    // A bare name such as "a.txt" has an empty parent, which stands for the current folder, hence
    // "." below.
    fs::path dir = path.parent_path();
    // Uses ::open directly because open_for_reading throws NoDescriptors, and this also runs from
    // ~SetAside, where an exception would end the process.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_code();
    Fd folder(fd);
    if (auto ec = flush(folder.get())) return ec;
    return folder.close();
}

std::error_code rename_into_place(const fs::path& from, const fs::path& to) {
    if (rename_step(from, to, 0) != 0) return errno_code();
    (void)flush_folder_of(to);  // the file's bytes are on disk already; its name at best effort
    return {};
}

std::error_code rename_new_name(const fs::path& from, const fs::path& to) {
    if (rename_step(from, to, RENAME_NOREPLACE) != 0) {
        const int e = errno;
        // These three mean that the no-replace rename is not supported here; the rest, a taken
        // name (EEXIST) among them, go back to the caller.
        if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return errno_code(e);
        // A file system without the no-replace rename: a link cannot replace either.
        if (make_link(from, to) != 0) return errno_code();
        ::unlink(from.c_str());
    }
    (void)flush_folder_of(to);
    return {};
}

bool link_unavailable(const std::error_code& ec) {
    if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
    switch (ec.value()) {
        case EXDEV:   // another file system (the data folder moved since the spool was made)
        case EMLINK:  // the file has as many links as the file system allows
        case EPERM:   // the file system allows no hard links (FAT, some shares)
        case ENOTSUP:
        case ENOSYS: return true;
        default: return false;
    }
}

// ---- Whole files under a new name ----

std::error_code write_new_file(const fs::path& dest, std::string_view bytes, mode_t mode) {
    Fd out;
    if (auto ec = create_exclusive(dest, mode, out)) return ec;
    // Armed only after the exclusive create succeeded; earlier, a file_exists failure would delete
    // somebody else's file.
    RemoveUnlessKept created(dest);
    if (auto ec = finish(out, bytes)) return ec;
    created.keep();
    (void)flush_folder_of(dest);
    return {};
}

std::error_code copy_new_file(const fs::path& source, const fs::path& dest, mode_t mode) {
    Fd in;
    if (auto ec = open_for_reading(source, in)) return ec;
    Fd out;
    if (auto ec = create_exclusive(dest, mode, out)) return ec;
    RemoveUnlessKept created(dest);
    std::error_code ec = copy_all(in.get(), out.get());
    // Runs even when the copy failed, to close out, but the copy's error is kept. The empty view
    // writes nothing, so finish only flushes and closes.
    if (auto closed = finish(out, {}); !ec) ec = closed;
    if (ec) return ec;
    created.keep();
    (void)flush_folder_of(dest);
    return {};
}

std::error_code link_or_copy_new_file(const fs::path& source, const fs::path& dest, mode_t mode) {
    // Flushed before the link, so that dest never names bytes that are not yet on disk.
    if (auto ec = flush_path(source)) return ec;
    if (make_link(source, dest) != 0) {
        std::error_code ec = errno_code();
        if (!link_unavailable(ec)) return ec;
        return copy_new_file(source, dest, mode);
    }
    ::chmod(dest.c_str(), mode);
    (void)flush_folder_of(dest);
    return {};
}

// ---- Whole files replacing what is there ----

std::error_code replace_file(const fs::path& dest, std::string_view bytes, mode_t mode, const fs::path& temp) {
    fs::path part = temp;
    Fd out;
    // A given temp is tried once. Made-up names are redrawn only when taken, for at most 101 tries
    // (attempt 0 to 100).
    for (int attempt = 0;; ++attempt) {
        if (temp.empty()) {
            // Starts again from dest each round, so suffixes do not pile up: "a.json" becomes
            // "a.json." plus six characters.
            part = dest;
            part += "." + random_suffix();
        }
        std::error_code ec = create_exclusive(part, mode, out);
        if (!ec) break;
        if (!temp.empty() || ec != std::errc::file_exists || attempt >= 100) return ec;
    }
    RemoveUnlessKept created(part);
    if (auto ec = finish(out, bytes)) return ec;
    if (auto ec = rename_into_place(part, dest)) return ec;
    // After the rename the temporary name is free again, and the guard must not unlink a file
    // another writer may since have created there.
    created.keep();
    return {};
}

std::error_code copy_file_via(const fs::path& source, const fs::path& dest, const fs::path& temp, Place place) {
    Fd in;
    if (auto ec = open_for_reading(source, in, /*follow_links=*/false)) return ec;
    struct ::stat st {};
    // Asked of the open descriptor, so type and permission bits belong to the very file being
    // copied, even if the path is renamed meanwhile.
    if (::fstat(in.get(), &st) != 0) return errno_code();
    if (!S_ISREG(st.st_mode)) return errno_code(EINVAL);
    // Private until whole; the source's bits once it is.
    Fd out;
    if (auto ec = create_exclusive(temp, 0600, out)) return ec;
    RemoveUnlessKept created(temp);
    if (auto ec = copy_all(in.get(), out.get())) return ec;
    // fchmod is not narrowed by the umask, and it comes before finish so that the fsync covers the
    // new bits. The mask drops the file type: 0100644 becomes 0644.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno_code();
    if (auto ec = finish(out, {})) return ec;
    std::error_code ec = place == Place::replace ? rename_into_place(temp, dest) : rename_new_name(temp, dest);
    if (ec) return ec;
    created.keep();
    return {};
}

// ---- Files that a database row names ----

fs::path pending_path(const fs::path& file) {
    return file.parent_path() / (std::string(pending_prefix) + file.filename().string());
}

void settle_pending_files(const fs::path& dir, const std::function<bool(std::string_view name)>& committed) {
    // Names are gathered first because renaming and removing entries during the listing could make
    // it skip or repeat some. A folder that cannot be listed gives no names, and nothing is done.
    std::vector<std::string> pending;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // The strict size test leaves out an entry named exactly like the prefix, which has no
        // final name behind it.
        if (name.size() > pending_prefix.size() && name.starts_with(pending_prefix)) pending.push_back(std::move(name));
    }
    for (const std::string& name : pending) {
        const fs::path file = dir / name;
        struct ::stat st {};
        // lstat looks at the entry itself, so a symbolic link is skipped and not followed.
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string_view final_name = std::string_view(name).substr(pending_prefix.size());
        if (committed(final_name)) {
            std::error_code renamed = rename_new_name(file, dir / std::string(final_name));
            // Success also differs from file_exists and goes on to the next name; only a taken
            // name falls through to the removal.
            if (renamed != std::errc::file_exists) continue;  // done, or left for the next start
        }
        (void)remove_file(file);
    }
}

std::error_code remove_file(const fs::path& path) {
    step(path);
    const int rc = ::unlink(path.c_str());
    const int e = errno;
    step(path);
    return rc == 0 ? std::error_code() : errno_code(e);
}

SetAside::SetAside(fs::path file, bool flush_folder) {
    const fs::path aside = pending_path(file);
    // On failure file_ stays empty, which makes both remove() and the destructor do nothing.
    if (rename_step(file, aside, 0) != 0) {
        error_ = errno_code();
        return;
    }
    file_ = std::move(file);
    if (flush_folder) (void)flush_folder_of(aside);
}

// The source is cleared explicitly because a moved-from path need not be empty, and its destructor
// would otherwise give the name back while the new object still counts on it.
SetAside::SetAside(SetAside&& o) noexcept : file_(std::move(o.file_)), error_(o.error_) { o.file_.clear(); }

SetAside::~SetAside() {
    // Uses the no-replace rename, so a file that has taken the name in the meantime is not
    // overwritten.
    if (!file_.empty()) (void)rename_new_name(pending_path(file_), file_);
}

void SetAside::remove() {
    if (file_.empty()) return;
    (void)remove_file(pending_path(file_));
    file_.clear();
}

// ---- Reading ----

std::error_code read_all(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_code();  // a folder opens, but does not read
        if (n == 0) return {};
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> read_file(const fs::path& file, std::error_code& ec) {
    Fd in;
    if ((ec = open_for_reading(file, in))) return std::nullopt;
    std::string out;
    struct ::stat st {};
    // The size only saves reallocations; read_all goes on to the end of the file, whatever fstat
    // said.
    if (::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    if ((ec = read_all(in.get(), out))) return std::nullopt;
    return out;
}

std::shared_ptr<const std::string> read_file_shared(const fs::path& file, std::error_code& ec) {
    struct Held {
        dev_t dev;
        ino_t ino;
        off_t size;
        struct timespec mtime;
        // Weak, so the table does not keep contents in memory: the bytes go when the last caller
        // lets go.
        std::weak_ptr<const std::string> bytes;
    };
    static std::mutex mutex;
    static std::map<std::string, Held, std::less<>> held;
    Fd in;
    if ((ec = open_for_reading(file, in))) return nullptr;
    struct ::stat st {};
    if (::fstat(in.get(), &st) != 0) {
        ec = std::error_code(errno, std::system_category());
        return nullptr;
    }
    auto same = [&st](const Held& h) {
        return h.dev == st.st_dev && h.ino == st.st_ino && h.size == st.st_size && h.mtime.tv_sec == st.st_mtim.tv_sec &&
               h.mtime.tv_nsec == st.st_mtim.tv_nsec;
    };
    {
        std::lock_guard lock(mutex);
        // Each lookup first drops entries whose bytes are gone, so the table does not grow with
        // files that nobody holds.
        std::erase_if(held, [](const auto& entry) { return entry.second.bytes.expired(); });
        if (auto it = held.find(file.native()); it != held.end() && same(it->second))
            if (auto bytes = it->second.bytes.lock()) return bytes;
    }
    // Read outside the lock, so a large file does not hold up others. Two threads may therefore
    // both read the same file; each gets whole bytes, and the later insert stays in the table.
    std::string out;
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    if ((ec = read_all(in.get(), out))) return nullptr;
    auto bytes = std::make_shared<const std::string>(std::move(out));
    // Kept only when the file did not change while it was read.
    struct ::stat after {};
    if (::fstat(in.get(), &after) == 0 && after.st_size == st.st_size && after.st_mtim.tv_sec == st.st_mtim.tv_sec &&
        after.st_mtim.tv_nsec == st.st_mtim.tv_nsec) {
        std::lock_guard lock(mutex);
        held.insert_or_assign(file.native(), Held{st.st_dev, st.st_ino, st.st_size, st.st_mtim, bytes});
    }
    return bytes;
}

// ---- Test entry points ----

namespace testing {

RecordFlushes::RecordFlushes() {
    std::lock_guard lock(recorded_mutex);
    recorded.clear();
    recorded_count = 0;
    recording = true;
}
RecordFlushes::~RecordFlushes() { recording = false; }

// Looks the path up by its current inode, so a file replaced after its flush answers false unless
// the new one was flushed too.
bool RecordFlushes::flushed(const fs::path& path) const {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::lock_guard lock(recorded_mutex);
    return recorded.count({st.st_dev, st.st_ino}) > 0;
}

std::size_t RecordFlushes::count() const {
    std::lock_guard lock(recorded_mutex);
    return recorded_count;
}

FailLinks::FailLinks(int error_number) {
    // Zeroed before the failures start, so refused() counts only links refused under this object.
    refused_links = 0;
    failing_links = error_number;
}
FailLinks::~FailLinks() { failing_links = 0; }
std::size_t FailLinks::refused() const { return refused_links; }

FailOpens::FailOpens(int error_number) { failing_opens = error_number; }
FailOpens::~FailOpens() { failing_opens = 0; }

UseStepHook::UseStepHook(StepHook hook) {
    std::lock_guard lock(step_hook_mutex);
    step_hook = std::make_shared<const StepHook>(std::move(hook));
    // Set after the hook is in place, under the same lock that step() takes to copy it.
    stepping = true;
}
UseStepHook::~UseStepHook() {
    std::lock_guard lock(step_hook_mutex);
    stepping = false;
    step_hook.reset();
}

}  // namespace testing

}  // namespace file_io
