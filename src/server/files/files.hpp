#pragma once
// The file area: the folder `files` of the data folder, the rules that turn a client's relative
// path or new name into a place on disk, and the file-area routes.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/file_io.hpp"
#include "common/time.hpp"
#include "http/request.hpp"
#include "server/core/error.hpp"

struct AppState;

// ---- Paths and names ---------------------------------------------------------------------

// data_dir/files. Touches no disk.
std::filesystem::path files_root(const std::filesystem::path& data_dir);

// Joins a client path ("合同/2024/报告.docx"; '/' and '\' both separate parts; surrounding white
// space and separators mean nothing; "" and "." name the root) under root. Throws AppError 400
// "路径不正确" for a drive ("C:...") or a ".." part, and validate_entry_name's 400 for a bad part.
// Each part is appended as sent (only its check uses the trimmed form). Touches no disk.
std::filesystem::path join_user_path(const std::filesystem::path& root, std::string_view client_path);

// The name with white space trimmed when it is 1 to 200 bytes, not "." or "..", holds none of
// < > : " / \ | ? * (nor NUL) and does not end with '.'; AppError 400 otherwise. Length is
// tested before characters.
std::string validate_entry_name(std::string_view name);

// Every byte but ASCII letters, digits and - . _ ~ as %XX (upper-case hex): the name of an
// RFC 5987 filename* parameter ("attachment; filename*=UTF-8''" + this).
std::string percent_encode_filename(std::string_view name);

// join_user_path, then the path with links and ".." resolved must still lie in the resolved
// root (the root itself included), else AppError 400 "路径不正确". Gives the resolved path.
// Every route that touches a client path goes through this (or resolve_user_entry).
std::filesystem::path resolve_user_path(const std::filesystem::path& root, std::string_view client_path);
// The same for acting on an entry itself (rename, delete): only its holding folder is resolved,
// so a link is named, not followed. The root itself gives the resolved root.
std::filesystem::path resolve_user_entry(const std::filesystem::path& root, std::string_view client_path);

// The text after the last '.' of a file name; "" when there is none or the only '.' is the
// first character (".png" has no extension).
std::string file_extension(std::string_view name);
// The extension lower-cased by Unicode rules.
std::string lower_extension(std::string_view name);
// Whether the lower-cased extension names a program, script, installer, shortcut or registry
// file (exe, bat, cmd, ps1, vbs, vbe, js, jse, wsf, msi, scr, com, pif, jar, hta, lnk, reg).
bool is_refused_extension(std::string_view name);

// A file-system name as UTF-8 text (invalid sequences become U+FFFD).
std::string path_text(const std::filesystem::path& p);

// ---- Small file-system tests shared by the file area, the move and the backups ----------------

// Whether anything is at p (a link itself counts, wherever it points).
bool entry_exists(const std::filesystem::path& p);
// A real folder, never a link to one: what recursive walks enter.
bool is_real_folder(const std::filesystem::path& p);
// A regular file, never a link to one (tested without following links): the only kind of entry
// the backups and the template files use; anything else counts as not there.
bool is_real_file(const std::filesystem::path& p);
// The entries of a folder in listing order (unreadable ones skipped); nothing when it cannot be
// opened (the reason in *failure when given).
std::optional<std::vector<std::filesystem::path>> folder_entries(const std::filesystem::path& dir,
                                                                 std::error_code* failure = nullptr);

// The whole content of a regular file in a real folder (neither of them a link, tested without
// following links); nothing when it is anything else or cannot be read: what the template
// routes serve and fill, so that a link planted in their place leads nowhere.
std::optional<std::string> read_real_file(const std::filesystem::path& file);

// Copies the regular file `from` (never through a link) to `to` so that `to` only ever names a
// whole file: the bytes go to a temporary name in to's folder, are flushed to disk, and that
// file gets the name `to` (the permission bits of `from` kept): replacing what is there
// (Place::replace), or only when nothing has that name (Place::only_if_free; a name taken
// meanwhile is a failure, EEXIST). A failure removes the temporary file and leaves whatever was
// at `to` as it was. Failures: file_op_error.
void copy_file_into_place(const std::filesystem::path& from, const std::filesystem::path& to, file_io::Place place);
// The temporary names copy_file_into_place uses, with what SQLite adds beside a database written
// under one (the move writes its fresh database that way): what a killed copy leaves behind.
std::string copy_temp_name();
bool is_copy_temp_name(std::string_view name);
// Removes a temporary database file (a backup or a copy being written) and whatever SQLite wrote
// beside it.
void remove_database_temp(const std::filesystem::path& temp);

// Places the request body at target without ever replacing an entry there. False when the name
// is taken. A spooled body is linked into place (or copied where no link can be made), one in
// memory written, 0644; on disk before it counts as placed. Other failures: file_op_error.
bool place_body_exclusive(const std::filesystem::path& target, const http::Body& body);

// Removes the regular files directly in dir whose names `is_own` recognises (the program's own
// temporary files, left by a run that was killed); every other entry stays. Failures ignored.
void remove_own_temp_files(const std::filesystem::path& dir, bool (*is_own)(std::string_view name));

// Runs the disk work of a file route; an unexpected failure inside it (neither the route's own
// AppError, a database error nor a file without a free descriptor) is the job's failure:
// AppError 500 failure_prefix + what(), unlogged.
template <class F>
auto run_file_job(const char* failure_prefix, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const file_io::NoDescriptors&) {
        throw;
    } catch (const sql::Error&) {
        throw;
    } catch (const HashError&) {
        throw;
    } catch (const std::exception& e) {
        throw AppError{std::string(failure_prefix) + e.what(), 500};
    }
}

// The folder inside the data folder (outside `files`) into which upload bodies are spooled, so
// that an upload is moved into place, never held whole. prepare_upload_spool creates it and gives
// it; the upload routes bind it as their spool folder. (The start removes the spool files an
// earlier run left in it.)
std::filesystem::path upload_spool_dir(const std::filesystem::path& data_dir);
std::filesystem::path prepare_upload_spool(const std::filesystem::path& data_dir);

// ---- Upload links --------------------------------------------------------------------------

inline constexpr std::uint64_t upload_link_body_limit = 104857600;

// One upload link: a folder of the file area that a phone may send files into for 12 hours.
struct UploadLink {
    std::string folder;  // the client path as sent by its creator
    std::string label;
    clk::SteadyTime expires_at;
    std::deque<clk::SteadyTime> upload_times;  // admissions of the last 60 s, oldest first
    std::uint32_t file_count = 0;
    std::uint64_t total_bytes = 0;
};

// UPLOAD_LINKS: every live link of this run (memory only), behind one mutex that each operation
// holds for its whole run and never across file work. Time: clk::current().steady_now().
class UploadLinks {
public:
    // Drops the expired links, then stores a new one (label cut to 60 characters).
    void insert(const std::string& token, std::string folder, std::string_view label);
    struct Found {
        std::string folder;
        std::string label;
    };
    // 404 for an unknown token; 404 once for an expired one, which is removed.
    Found lookup(const std::string& token);
    // Admits an upload of `size` bytes against the link's limits and counts it, giving the
    // folder; 404 as lookup, 429 past 60 uploads a minute, 400 past 500 files or 1 GiB.
    // A refusal counts nothing.
    std::string take_folder(const std::string& token, std::uint64_t size);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, UploadLink> links_;
};

UploadLinks& upload_links();

// Stores the body in dir under name, or "name (n).ext" for the first n = 2..1000 not taken, each
// candidate created exclusively, so no existing file is replaced and two uploads of one name
// never share a file. Gives the name used. All taken: file_op_error("同名文件过多"). A failed
// write leaves no file behind.
std::string unique_file_name(const std::string& name, const std::filesystem::path& dir, const http::Body& body);

// ---- Routes ----------------------------------------------------------------------------------

// GET /api/files
http::Response list_files(AppState& state, http::Request& req);
// GET /api/files/stats
http::Response file_stats(AppState& state, http::Request& req);
// GET /api/files/search
http::Response search_files(AppState& state, http::Request& req);
// POST /api/files/mkdir
http::Response make_folder(AppState& state, http::Request& req);
// POST /api/files/rename
http::Response rename_entry(AppState& state, http::Request& req);
// POST /api/files/delete
http::Response delete_entry(AppState& state, http::Request& req);
// POST /api/files/upload (raw body; bind with the upload spool folder)
http::Response upload_file(AppState& state, http::Request& req);
// GET /api/files/download
http::Response download_file(AppState& state, http::Request& req);
// GET /api/files/preview (token in the query)
http::Response preview_file(AppState& state, http::Request& req);
// POST /api/files/upload-link
http::Response create_upload_link(AppState& state, http::Request& req);
// GET /api/upload-link/{token} (public)
http::Response get_upload_link(AppState& state, http::Request& req);
// POST /api/upload-link/{token}/file (public; limit upload_link_body_limit, the spool folder)
http::Response upload_via_link(AppState& state, http::Request& req);
// What that route refuses from the head before its link is looked at, as its handler refuses it
// (throws the refusal): `name` missing or given twice, a name refused, an empty body. False when
// the head announces a body past the route's limit, which is refused first, as it is read.
bool check_link_upload_head(const http::Request& req);
// POST /api/files/open: opens the entry on the server PC's desktop (loopback callers only).
http::Response open_on_server(AppState& state, http::Request& req);
