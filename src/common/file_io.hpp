#pragma once
// The one file layer: how the program creates, writes, flushes and puts files into place.
//
// Every file the program answers success for is on disk before the reply: its bytes are flushed
// (fsync) before it gets its final name, and the folder holding that name is flushed after the
// name appears. A new name is created exclusively (O_EXCL, a link, or a rename that refuses to
// replace), so two writers never share a file and nothing already there is ever replaced unless
// the function says it replaces. A failure removes what the call created and leaves what was
// there before as it was.
//
// Failures are returned as std::error_code (std::errc::file_exists when a name is taken), so
// that each caller reports them in its own form. Names in this layer are plain paths; it knows
// nothing of requests or of the data folder.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace file_io {

// An open file descriptor, closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now, giving what close(2) reports (a write error can surface only here).
    std::error_code close();

private:
    void reset();
    int fd_ = -1;
};

// A file created by this process that is removed when the guard goes out of scope, unless kept.
class RemoveUnlessKept {
public:
    explicit RemoveUnlessKept(std::filesystem::path p) : path_(std::move(p)) {}
    ~RemoveUnlessKept();
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    void keep() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// errno (or e) as an error code.
std::error_code errno_code(int e);
std::error_code errno_code();

// ---- Descriptors -----------------------------------------------------------------------------

// A file that could not be opened because no descriptor was free: the process holds as many as
// it may (EMFILE), or the system does (ENFILE). Nothing is wrong with the file, and a moment later
// a descriptor may be free, so whatever needed it is refused for now, never answered as if the
// file were missing or broken. Every open of this layer throws it (and so do the database's
// opens, sql::Connection); a request that it ends is answered busy (503).
class NoDescriptors : public std::system_error {
public:
    explicit NoDescriptors(std::error_code ec) : std::system_error(ec, "no descriptor free") {}
};
// Whether ec says that no descriptor was free.
bool out_of_descriptors(const std::error_code& ec);
// Throws NoDescriptors when ec says that no descriptor was free: for the opens made by other
// means than this layer (a folder's listing, the removal of a tree).
void throw_if_out_of_descriptors(const std::error_code& ec);

// ---- Primitives ------------------------------------------------------------------------------

// Creates path as a new file, opened for writing, with the permission bits `mode` narrowed by the
// umask, as open(2) gives them. std::errc::file_exists when anything has that name; throws
// NoDescriptors when no descriptor is free.
std::error_code create_exclusive(const std::filesystem::path& path, mode_t mode, Fd& out);
// Opens a file for reading; with follow_links false a link at path is refused (ELOOP). Throws
// NoDescriptors when no descriptor is free.
std::error_code open_for_reading(const std::filesystem::path& path, Fd& out, bool follow_links = true);
// Writes all of bytes, retrying short writes and interruptions.
std::error_code write_all(int fd, std::string_view bytes);
// Copies what is left to read of `from` into `to`.
std::error_code copy_all(int from, int to);
// Flushes the file's bytes to disk (fsync).
std::error_code flush(int fd);
// Flushes the file or folder at path to disk (opened read-only for it).
std::error_code flush_path(const std::filesystem::path& path);
// Flushes the folder that holds path, so that a name created or replaced in it survives a crash.
// Made at best effort after a name is given (never throws, as it runs in destructors too).
std::error_code flush_folder_of(const std::filesystem::path& path);

// Renames from over to (replacing what is there), then flushes to's folder.
std::error_code rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to);
// Gives the file at from the new name to, only when nothing has that name yet (the old name
// goes), then flushes to's folder. std::errc::file_exists when the name is taken.
std::error_code rename_new_name(const std::filesystem::path& from, const std::filesystem::path& to);
// Whether a failed link(2) means that the file system gives no hard link for this file (another
// file system, too many links, links not allowed or not supported), so that a copy must do.
bool link_unavailable(const std::error_code& ec);

// ---- Whole files under a new name (never replacing) ------------------------------------------

// Writes bytes into a new file dest (mode), flushed, and flushes its folder.
std::error_code write_new_file(const std::filesystem::path& dest, std::string_view bytes, mode_t mode);
// Copies the file source into a new file dest (mode), flushed, and flushes its folder.
std::error_code copy_new_file(const std::filesystem::path& source, const std::filesystem::path& dest, mode_t mode);
// Gives the file source the second name dest: source is flushed and hard-linked as dest (its
// bits set to mode), or, where the file system gives no link for it (link_unavailable), copied
// into a new file dest. Then dest's folder is flushed. Source stays.
std::error_code link_or_copy_new_file(const std::filesystem::path& source, const std::filesystem::path& dest,
                                      mode_t mode);

// ---- Whole files replacing what is there ------------------------------------------------------

// Writes bytes into the new file temp (mode), flushes it and renames it over dest; dest's folder
// is flushed. Without a temp name one is made beside dest (dest's name and six random
// characters). A failure removes temp and leaves dest as it was.
std::error_code replace_file(const std::filesystem::path& dest, std::string_view bytes, mode_t mode,
                             const std::filesystem::path& temp = {});

// How copy_file_via puts the finished copy under its name.
enum class Place { replace, only_if_free };
// Copies the regular file source (never through a link) to dest through the new file temp: the
// bytes are written and flushed there with source's permission bits, then temp gets the name dest
// (replacing what is there, or only when nothing has that name: file_exists otherwise) and dest's
// folder is flushed. EINVAL when source is not a regular file. A failure removes temp and leaves
// dest as it was.
std::error_code copy_file_via(const std::filesystem::path& source, const std::filesystem::path& dest,
                              const std::filesystem::path& temp, Place place);

// ---- Files that a database row names ---------------------------------------------------------
//
// Such a file has its name only while its row is committed, so that a process killed at any
// point leaves neither a file without its row nor a row without its whole file: the file is
// written whole (flushed) under its pending name in the same folder, the row is committed, and
// then the file gets its name. A deletion sets the file aside under its pending name, commits the
// row's deletion, then removes the file. What a killed run leaves under pending names is settled
// at the next start, before anything else uses the folder (settle_pending_files).

// The pending name of a file: in the same folder, ".velmora-pending-" before the file's name.
std::filesystem::path pending_path(const std::filesystem::path& file);

// For each regular file of dir under a pending name: when committed(name) says that a committed
// row names the name behind the prefix, and nothing has that name yet, the file gets it (the row
// was committed, the rename had not happened); otherwise the file is removed (no row names it, or
// a file has the name already). Every other entry stays. A rename that fails for another reason
// leaves the file for the next start. A throw of committed ends the settling there.
void settle_pending_files(const std::filesystem::path& dir,
                          const std::function<bool(std::string_view name)>& committed);

// Removes the name path (never a folder); ENOENT when nothing has that name.
std::error_code remove_file(const std::filesystem::path& path);

// A file set aside while the deletion of the row that names it commits. Made with a path that
// names a file, it renames the file to its pending name (replacing an earlier file there) and,
// unless told not to (a caller that sets many aside flushes the folder once itself), flushes the
// folder. Once the deletion has committed, remove() removes the file; destroyed without remove(),
// it gives the file its name back, since the deletion did not happen. error() tells why nothing
// was set aside (ENOENT: there was no file).
class SetAside {
public:
    explicit SetAside(std::filesystem::path file, bool flush_folder = true);
    ~SetAside();
    SetAside(SetAside&& o) noexcept;
    SetAside& operator=(SetAside&&) = delete;
    SetAside(const SetAside&) = delete;
    SetAside& operator=(const SetAside&) = delete;

    std::error_code error() const { return error_; }
    void remove();

private:
    std::filesystem::path file_;  // empty when nothing is (or is any longer) set aside
    std::error_code error_;
};

// ---- Reading ---------------------------------------------------------------------------------

// Appends what is left to read of fd to out.
std::error_code read_all(int fd, std::string& out);
// The whole content of a file; nothing (and ec set) when it cannot be opened or read (a folder
// included).
std::optional<std::string> read_file(const std::filesystem::path& file, std::error_code& ec);
// The same, as one copy shared by every caller that holds it: while a copy of the file is held,
// reading the file again, unchanged (the same file, size and modification time), gives that copy
// instead of another. Nullptr (and ec set) as read_file gives nothing.
std::shared_ptr<const std::string> read_file_shared(const std::filesystem::path& file, std::error_code& ec);

}  // namespace file_io
