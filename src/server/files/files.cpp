/*
 * Serves the file area over HTTP: browsing, search, changes, downloads, previews, opening on the
 * server PC, and phone uploads through temporary links. A handler settles who may act, by login
 * and permission or by a link's token, then turns the client's path into a resolved one inside the
 * root and does its disk work mostly within run_file_job. Paths are checked twice: as text in
 * join_user_path, and after links are followed by lies_in. Links live in one table behind a mutex,
 * where a link is inserted, looked up, and charged before an upload is written.
 */
#include "server/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "platform/opener.hpp"
#include "server/core/authentication.hpp"
#include "server/core/data_folder_parts.hpp"
#include "server/core/error.hpp"
#include "server/core/helpers.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/settings.hpp"
#include "server/core/state.hpp"
#include "server/files/backups.hpp"
#include "server/files/file_order.hpp"

namespace fs = std::filesystem;

namespace msg {
constexpr const char* bad_path = "路径不正确";
constexpr const char* name_empty = "名称不能为空";
constexpr const char* name_too_long = "名称太长";
constexpr const char* name_forbidden_chars = "名称不能包含 < > : \" / \\ | ? * 这些字符";
constexpr const char* name_trailing_dot = "名称不能以点结尾";
constexpr const char* folder_missing = "文件夹不存在";
constexpr const char* entry_missing = "文件或文件夹不存在";
constexpr const char* file_missing = "文件不存在";
constexpr const char* name_taken = "已存在同名文件或文件夹";
constexpr const char* upload_name_taken = "已存在同名文件";
constexpr const char* search_text_empty = "请输入要搜索的文件名";
constexpr const char* preview_type_refused = "该类型文件不支持预览";
constexpr const char* job_failed = "任务失败: ";
constexpr const char* read_job_failed = "文件读取任务失败: ";
constexpr const char* write_job_failed = "文件写入任务失败: ";
constexpr const char* token_expired = "登录已过期，请重新登录";
constexpr const char* change_initial_password = "请先修改初始密码后再进行其他操作";
constexpr const char* link_unknown = "上传链接不存在或已失效，请在电脑上重新打开二维码";
constexpr const char* link_expired = "上传链接已过期，请在电脑上重新打开二维码";
constexpr const char* link_too_fast = "上传过于频繁，请稍后再试";
constexpr const char* link_used_up = "此上传链接已达上限，请在电脑上重新生成二维码";
constexpr const char* phone_type_refused = "该类型文件不允许通过手机上传";
constexpr const char* body_empty = "文件内容为空";
constexpr const char* too_many_same_names = "同名文件过多";
// The log texts with {} are given to fmt::runtime, so a placeholder that does not fit its
// arguments shows up only when the line is logged, not when the code is compiled.
constexpr const char* phone_upload_log = "手机扫码上传: {}/{}（{} 字节）";
constexpr const char* open_remote_refused = "只能在服务器本机上直接打开文件，其他电脑请下载后查看";
constexpr const char* open_type_refused = "该类型文件出于安全考虑不允许直接打开，请下载后自行处理";
constexpr const char* open_log = "用系统默认程序打开: {}";
constexpr const char* open_failed_log = "打开文件失败: {}";
constexpr const char* open_failed = "打开失败，请尝试下载";
}  // namespace msg

namespace {

// Counted in bytes, not characters: at three UTF-8 bytes per common Chinese character, 66 of them
// (198 bytes) still fit.
constexpr std::size_t max_name_bytes = 200;
// The length is given because the last of the ten characters is a NUL, where a view built from the
// bare literal would end.
constexpr std::string_view forbidden_name_chars{"<>:\"/\\|?*\0", 10};
// Lower case and without the dot, the form lower_extension returns; an entry written otherwise
// would never match.
constexpr std::array<std::string_view, 17> refused_extensions{
    "exe", "bat", "cmd", "ps1", "vbs", "vbe", "js", "jse", "wsf", "msi", "scr", "com", "pif", "jar", "hta", "lnk", "reg"};

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether `p` (resolved) is `root` (resolved) or lies below it, compared part by part.
bool lies_in(const fs::path& p, const fs::path& root) {
    // Comparing whole parts keeps a sibling out: for the root /d/files the path /d/files2 differs
    // at the last part, while a plain string prefix test would accept it.
    auto [root_end, p_it] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    if (root_end == root.end()) return true;
    // A root that ends with a separator has one empty last part.
    return std::next(root_end) == root.end() && root_end->empty() && p_it == p.end();
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    // weakly_canonical follows links in the part of the path that exists and tidies the rest as
    // text, so the path of a folder still to be created resolves too. A failure, such as a loop of
    // links, is reported as a bad path.
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec) throw app_error_bad_request(msg::bad_path);
    return r;
}

}  // namespace

fs::path files_root(const fs::path& data_dir) { return data_dir / files_area_folder; }

// Returns the trimmed name, and callers must use that, not their input. The size is tested after
// trimming, so blanks around a name do not count towards the limit.
std::string validate_entry_name(std::string_view name) {
    std::string trimmed = text::trim(name);
    if (trimmed.empty()) throw app_error_bad_request(msg::name_empty);
    if (trimmed.size() > max_name_bytes) throw app_error_bad_request(msg::name_too_long);
    if (trimmed == "." || trimmed == ".." || trimmed.find_first_of(forbidden_name_chars) != std::string::npos)
        throw app_error_bad_request(msg::name_forbidden_chars);
    if (trimmed.back() == '.') throw app_error_bad_request(msg::name_trailing_dot);
    return trimmed;
}

// Works on the text alone and never looks at the disk, so links are still unresolved in the
// result. Both slashes separate parts, and empty or "." parts are dropped: "/docs//a\b/" gives
// root/docs/a/b. An empty path, or one of separators only, is the root itself.
fs::path join_user_path(const fs::path& root, std::string_view client_path) {
    std::string trimmed = text::trim(client_path);
    std::string_view rest = trimmed;
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
    fs::path out = root;
    if (rest.empty()) return out;
    // A drive letter is caught here for the sake of the message: the colon would otherwise be
    // refused below as a forbidden character. Leading separators are gone by now, so "/C:/x" is
    // caught too.
    if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') throw app_error_bad_request(msg::bad_path);
    std::size_t start = 0;
    // After the last part start is one past the size, which ends the loop: for "a/b", of size 3,
    // it takes the values 0, 2 and 4.
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        std::string_view part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // Refused even where it would stay inside the root: "a/../b" is an error, not "b".
        if (part == "..") throw app_error_bad_request(msg::bad_path);
        validate_entry_name(part);
        out /= std::string(part);
    }
    return out;
}

// Works byte by byte, so a character of several bytes becomes several escapes: "中" gives %E4%B8%AD
// and a space gives %20. The bytes are read as unsigned because a negative char would index
// outside the hex table.
std::string percent_encode_filename(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() * 3);
    for (unsigned char c : name) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// For reading or writing through a path: a link at its end is followed, and its destination must
// lie in the root. Callers should go on with the returned path, since that is the one that was
// checked.
fs::path resolve_user_path(const fs::path& root, std::string_view client_path) {
    fs::path joined = join_user_path(root, client_path);
    fs::path real_root = resolved(root);
    fs::path real = resolved(joined);
    if (!lies_in(real, real_root)) throw app_error_bad_request(msg::bad_path);
    return real;
}

// For acting on an entry itself, as rename and delete do: only the parent is resolved, so a link
// at the end stays a link and is not swapped for what it points to.
fs::path resolve_user_entry(const fs::path& root, std::string_view client_path) {
    fs::path joined = join_user_path(root, client_path);
    fs::path real_root = resolved(root);
    // The root has to be handled first, since going through its parent would keep a root that is
    // itself a link unresolved. Rename and delete compare against the resolved form to refuse the
    // root.
    if (joined == root) return real_root;
    fs::path real = resolved(joined.parent_path()) / joined.filename();
    if (!lies_in(real, real_root)) throw app_error_bad_request(msg::bad_path);
    return real;
}

// Takes what follows the last dot: "a.tar.gz" gives "gz". A name whose only dot comes first, such
// as ".profile", has no extension.
std::string file_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

std::string lower_extension(std::string_view name) { return text::unicode_lower(file_extension(name)); }

bool is_refused_extension(std::string_view name) {
    std::string ext = lower_extension(name);
    return !ext.empty() && std::find(refused_extensions.begin(), refused_extensions.end(), ext) != refused_extensions.end();
}

// For replies, logs and name comparisons, not for opening files: a Linux name may hold bytes that
// are not UTF-8, and nlohmann::json throws when it dumps such a string.
std::string path_text(const fs::path& p) { return text::to_valid_utf8(p.native()); }

// Looks at the name without following it, so a link whose destination is gone still counts as
// taking the name.
bool entry_exists(const fs::path& p) {
    struct ::stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// A link to a folder is not a real folder. The recursive walks rely on this to stay out of linked
// folders, and so out of loops.
bool is_real_folder(const fs::path& p) {
    struct ::stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_file(const fs::path& p) {
    struct ::stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Neither the file nor the folder directly holding it may be a link; links higher up are not
// looked at. The error text of a failed read is dropped.
std::optional<std::string> read_real_file(const fs::path& file) {
    if (!is_real_folder(file.parent_path()) || !is_real_file(file)) return std::nullopt;
    std::string ignored;
    return read_file_bytes(file, ignored);
}

std::optional<std::vector<fs::path>> folder_entries(const fs::path& dir, std::error_code* failure) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // Thrown rather than returned, since callers such as count_files take nullopt for a folder
    // with nothing in it and would report wrong figures.
    file_io::throw_if_out_of_descriptors(ec);
    if (ec) {
        if (failure) *failure = ec;
        return std::nullopt;
    }
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    return out;
}

// ---- Shared by the routes ------------------------------------------------------------------

namespace {

auto& files_log() {
    static auto lg = logging::get("app_lib::server::files");
    return lg;
}

constexpr std::size_t search_result_cap = 200;
// The search starts at depth 0 and gives up above this value, so the root and 32 levels below it
// are read.
constexpr int max_walk_depth = 32;
// Twelve hours, counted from the creation of the link; uploads do not extend it.
constexpr auto upload_link_lifetime = std::chrono::seconds(43200);
constexpr auto upload_window = std::chrono::seconds(60);
constexpr std::size_t upload_window_limit = 60;
constexpr std::uint32_t upload_link_file_limit = 500;
// 1 GiB for all files sent through one link together.
constexpr std::uint64_t upload_link_byte_limit = 1073741824;
constexpr std::size_t upload_link_label_chars = 60;
constexpr int unique_name_tries = 1000;

// nullopt stands for any failure, not just a missing name; with follow_links, a link whose
// destination is gone fails as well.
std::optional<struct ::stat> stat_of(const fs::path& p, bool follow_links) {
    struct ::stat st {};
    int rc = follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0) return std::nullopt;
    return st;
}

// Follows links, unlike is_real_folder: a link to a folder passes.
bool is_folder(const fs::path& p) {
    auto st = stat_of(p, true);
    return st && S_ISDIR(st->st_mode);
}

// A root that already exists is no error, so the jobs call this each time, and a new data folder
// lists as empty instead of failing.
void create_root(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw file_op_error(ec);
}

// The default argument is evaluated at the call, so call this right after the failed system call,
// before anything else can change errno.
std::error_code errno_code(int err = errno) { return std::error_code(err, std::system_category()); }

std::optional<nlohmann::json> file_entry_json(const fs::path& p) {
    if (!p.has_filename()) return std::nullopt;
    // Follows links, so a link is shown with the kind, size and time of its destination. A
    // dangling link, or an entry deleted since the folder was read, gives nullopt and drops out of
    // the listing.
    auto st = stat_of(p, true);
    if (!st) return std::nullopt;
    bool dir = S_ISDIR(st->st_mode);
    nlohmann::json e{
        {"name", path_text(p.filename())},
        {"isDir", dir},
        {"size", dir ? nlohmann::json(nullptr) : nlohmann::json(static_cast<std::uint64_t>(st->st_size))},
        {"modifiedAt", format_local(std::chrono::system_clock::from_time_t(st->st_mtim.tv_sec), "%Y-%m-%d %H:%M")},
    };
    return e;
}

// Whatever is not a real folder counts as one file, a link included, whatever it points to. A
// folder that cannot be opened adds 0 instead of failing the whole count.
std::uint64_t count_files(const fs::path& dir) {
    auto entries = folder_entries(dir);
    if (!entries) return 0;
    std::uint64_t n = 0;
    for (const auto& e : *entries) n += is_real_folder(e) ? count_files(e) : 1;
    return n;
}

// Needs the needle in lower case already, because only the entry names are lowered here. A match
// is added before the folder's own contents are searched, and unreadable folders are passed over.
void find_files(const fs::path& root, const fs::path& dir, const std::string& needle, int depth,
                std::vector<nlohmann::json>& results) {
    if (depth > max_walk_depth || results.size() >= search_result_cap) return;
    auto entries = folder_entries(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
        // Tested again for each entry, since the recursion for the previous one may have filled
        // the list.
        if (results.size() >= search_result_cap) return;
        std::string name = text::unicode_lower(path_text(e.filename()));
        if (name.find(needle) != std::string::npos) {
            if (auto entry = file_entry_json(e)) {
                // Holds only if root and dir start from the same resolved path. Under the root
                // /d/files, the entry /d/files/a/b.txt gets the path "a/b.txt" and the parent "a";
                // an entry directly in the root gets an empty parent.
                std::string rel = path_text(e.lexically_relative(root));
                auto slash = rel.rfind('/');
                (*entry)["path"] = rel;
                (*entry)["parent"] = slash == std::string::npos ? std::string() : rel.substr(0, slash);
                results.push_back(std::move(*entry));
            }
        }
        // Folders are entered whether or not their own name matched; links to folders can be
        // results but are not searched.
        if (is_real_folder(e)) find_files(root, e, needle, depth + 1, results);
    }
}

// Replaces whatever file is at target by the complete body, whole or not at all.
void place_body_replacing(const fs::path& target, const http::Body& body) {
    try {
        body.save_to(target, 0644);
    } catch (const fs::filesystem_error& e) {
        throw file_op_error(e.code());
    }
}

struct PathQuery {
    std::string path;
    static auto describe() { return http::record("PathQuery", http::def("path", &PathQuery::path)); }
};

struct SearchQuery {
    std::string q;
    static auto describe() { return http::record("SearchQuery", http::req("q", &SearchQuery::q)); }
};

struct PreviewQuery {
    std::string path;
    std::string token;
    static auto describe() {
        return http::record("PreviewQuery", http::def("path", &PreviewQuery::path),
                            http::def("token", &PreviewQuery::token));
    }
};

struct MkdirBody {
    std::string path;
    std::string name;
    static auto describe() {
        return http::record("MkdirBody", http::def("path", &MkdirBody::path), http::req("name", &MkdirBody::name));
    }
};

struct RenameBody {
    std::string path;
    std::string new_name;
    static auto describe() {
        return http::record("RenameBody", http::req("path", &RenameBody::path),
                            http::req("newName", &RenameBody::new_name));
    }
};

// Also the body of open_on_server, so a change to its fields changes both requests.
struct DeleteBody {
    std::string path;
    static auto describe() { return http::record("DeleteBody", http::req("path", &DeleteBody::path)); }
};

struct UploadQuery {
    std::string path;
    std::string name;
    bool overwrite = false;
    static auto describe() {
        return http::record("UploadQuery", http::def("path", &UploadQuery::path), http::req("name", &UploadQuery::name),
                            http::def("overwrite", &UploadQuery::overwrite));
    }
};

struct UploadLinkBody {
    std::string path;
    std::string label;
    static auto describe() {
        return http::record("UploadLinkBody", http::def("path", &UploadLinkBody::path),
                            http::def("label", &UploadLinkBody::label));
    }
};

struct LinkUploadQuery {
    std::string name;
    static auto describe() { return http::record("LinkUploadQuery", http::req("name", &LinkUploadQuery::name)); }
};

http::Response ok_reply() { return http::json_reply(nlohmann::json{{"ok", true}}); }

// The file at a client path, checked to open as a regular file; 404 "文件不存在" otherwise.
fs::path readable_file(AppState& state, std::string_view client_path) {
    fs::path target = resolve_user_path(files_root(state.data_dir), client_path);
    // The kind is tested before the open, because opening something like a FIFO for reading can
    // block.
    auto st = stat_of(target, true);
    if (!st || !S_ISREG(st->st_mode)) throw app_error_not_found(msg::file_missing);
    file_io::Fd fd;
    if (auto ec = file_io::open_for_reading(target, fd)) throw file_op_error(ec);
    struct ::stat opened {};
    // Asks the opened descriptor again, as the name may have come to mean something else since the
    // first test. The descriptor serves only this check; what is returned is the path.
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) throw app_error_not_found(msg::file_missing);
    return target;
}

// Expects the extension in lower case without a dot. nullptr means that the type has no preview,
// so a type added here becomes viewable at once.
const char* preview_content_type(const std::string& ext) {
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "bmp") return "image/bmp";
    if (ext == "webp") return "image/webp";
    return nullptr;
}

constexpr std::string_view copy_temp_prefix = ".velmora-copy-";
constexpr std::string_view copy_temp_suffix = ".part";

}  // namespace

// Returns false in one case only, when the name is taken; other failures throw. unique_file_name
// depends on that difference to know when to try the next name.
bool place_body_exclusive(const fs::path& target, const http::Body& body) {
    std::error_code ec = body.spooled() ? file_io::link_or_copy_new_file(body.spool_path(), target, 0644)
                                        : file_io::write_new_file(target, body.in_memory(), 0644);
    if (ec == std::errc::file_exists) return false;
    if (ec) throw file_op_error(ec);
    return true;
}

// The random middle part keeps two copies into the same folder from sharing a temporary name.
// Prefix and suffix must stay in step with is_copy_temp_name, or leftovers are no longer
// recognised.
std::string copy_temp_name() {
    return std::string(copy_temp_prefix) + random_token() + std::string(copy_temp_suffix);
}

bool is_copy_temp_name(std::string_view name) {
    if (!name.starts_with(copy_temp_prefix)) return false;
    // SQLite names its side files by adding these endings to the database's name, so a temporary
    // database copy may leave them behind as well.
    for (std::string_view end : {"", "-journal", "-wal", "-shm"}) {
        std::string tail = std::string(copy_temp_suffix) + std::string(end);
        // The size test asks for at least one character between prefix and ending; the two alone
        // are not a name made here.
        if (name.ends_with(tail) && name.size() > copy_temp_prefix.size() + tail.size()) return true;
    }
    return false;
}

void remove_database_temp(const fs::path& temp) {
    // Results are ignored, since the side files are often not there. The empty suffix stands for
    // the database itself.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((temp.native() + suffix).c_str());
}

void copy_file_into_place(const fs::path& from, const fs::path& to, file_io::Place place) {
    // The temporary file lies beside its destination because a rename or a hard link cannot cross
    // file systems.
    if (auto ec = file_io::copy_file_via(from, to, to.parent_path() / copy_temp_name(), place)) throw file_op_error(ec);
}

// Looks at the folder's direct entries only, and leaves links and folders alone even if their
// names match. It cannot tell an abandoned temporary file from one still being written, so no copy
// into dir may be running.
void remove_own_temp_files(const fs::path& dir, bool (*is_own)(std::string_view name)) {
    auto entries = folder_entries(dir);
    if (!entries) return;
    for (const auto& e : *entries)
        if (is_own(e.filename().native()) && is_real_file(e)) ::unlink(e.c_str());
}

fs::path upload_spool_dir(const fs::path& data_dir) { return data_dir / "upload-spool"; }

// Returns the path even when the folder could not be created; the error is not passed on.
fs::path prepare_upload_spool(const fs::path& data_dir) {
    fs::path dir = upload_spool_dir(data_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

// ---- Browsing --------------------------------------------------------------------------------

http::Response list_files(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto query = req.query_as<PathQuery>();
    require_files_perm(user, "view");
    const fs::path root = files_root(state.data_dir);
    auto entries = run_file_job(msg::job_failed, [&] {
        create_root(root);
        fs::path dir = resolve_user_path(root, query.path);
        if (!is_folder(dir)) throw app_error_not_found(msg::folder_missing);
        std::error_code ec;
        auto listed = folder_entries(dir, &ec);
        // Here an unreadable folder is an error for the user, whereas the search and the counts
        // skip it.
        if (!listed) throw file_op_error(ec);
        std::vector<nlohmann::json> out;
        for (const auto& p : *listed)
            if (auto e = file_entry_json(p)) out.push_back(std::move(*e));
        sort_file_entries(out);
        return out;
    });
    return http::json_reply(nlohmann::json{{"entries", entries}});
}

// Combines two sources: the files and top folders come from a walk of the disk, the overall record
// and attachment counts from the database. The two can differ, for example where a folder has no
// record.
http::Response file_stats(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    require_files_perm(user, "view");
    const fs::path root = files_root(state.data_dir);
    struct Walk {
        nlohmann::json top = nlohmann::json::array();
        std::uint64_t files = 0;
    };
    Walk walk = run_file_job(msg::job_failed, [&] {
        create_root(root);
        Walk w;
        auto entries = folder_entries(root);
        if (!entries) return w;
        std::vector<fs::path> folders;
        for (const auto& e : *entries) {
            // Files lying directly in the root, and links there, go into the total but get no row
            // of their own.
            if (is_real_folder(e)) folders.push_back(e);
            else ++w.files;
        }
        std::sort(folders.begin(), folders.end());
        for (const auto& f : folders) {
            std::vector<std::string> subfolders;
            if (auto inner = folder_entries(f))
                for (const auto& e : *inner)
                    if (is_real_folder(e)) subfolders.push_back(path_text(e.filename()));
            // Sorted so that the first name reported does not depend on the order in which the
            // disk returns entries.
            std::sort(subfolders.begin(), subfolders.end());
            // Counts at every depth: a top folder with two subfolders of three files each and one
            // loose file reports 2 record folders and 7 files.
            std::uint64_t files = count_files(f);
            w.files += files;
            w.top.push_back(nlohmann::json{
                {"name", path_text(f.filename())},
                {"recordFolders", subfolders.size()},
                {"files", files},
                {"firstRecordFolder", subfolders.empty() ? nlohmann::json(nullptr) : nlohmann::json(subfolders.front())},
            });
        }
        return w;
    });
    std::int64_t record_folders = 0;
    std::int64_t field_attachments = 0;
    {
        // Taken only after the walk, so the database handle is not held during a long read of the
        // disk.
        auto db = state.read_db();
        // A failed query counts as 0, so the figures from the disk still reach the user.
        auto count = [](auto&& query) -> std::int64_t {
            try {
                return query();
            } catch (const sql::Error&) {
                return 0;
            }
        };
        record_folders = count([&] { return count_live_records_with_folder(*db); });
        field_attachments = count([&] {
            return db->one<std::int64_t>("SELECT COUNT(*) FROM module_fields WHERE field_type = 'file' AND deleted_at IS NULL")
                .value_or(0);
        });
    }
    return http::json_reply(nlohmann::json{
        {"moduleFolders", walk.top.size()},
        {"recordFolders", record_folders},
        {"actualFiles", walk.files},
        {"fieldAttachments", field_attachments},
        {"topFolders", walk.top},
    });
}

http::Response search_files(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto query = req.query_as<SearchQuery>();
    require_files_perm(user, "view");
    std::string needle = text::unicode_lower(text::trim(query.q));
    if (needle.empty()) throw app_error_bad_request(msg::search_text_empty);
    const fs::path root = files_root(state.data_dir);
    auto results = run_file_job(msg::job_failed, [&] {
        create_root(root);
        // The walk starts from the resolved root, so that the paths in the results can be cut
        // relative to it.
        fs::path real_root = resolve_user_path(root, "");
        std::vector<nlohmann::json> out;
        find_files(real_root, real_root, needle, 0, out);
        return out;
    });
    // Exactly 200 matches also count as capped, as the walk stops there without knowing whether
    // more would follow.
    bool capped = results.size() >= search_result_cap;
    return http::json_reply(nlohmann::json{{"results", results}, {"capped", capped}});
}

// ---- Changes ---------------------------------------------------------------------------------

http::Response make_folder(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto body = req.json<MkdirBody>();
    require_files_perm(user, "upload");
    std::string name = validate_entry_name(body.name);
    const fs::path root = files_root(state.data_dir);
    run_file_job(msg::job_failed, [&] {
        // Only the parent path goes through link resolution; the checked name holds no separator
        // and cannot lead elsewhere. Missing parents are created along with the folder.
        fs::path target = resolve_user_path(root, body.path) / name;
        // create_directories reports no error for a folder that already exists, so a taken name
        // has to be found beforehand.
        if (entry_exists(target)) throw app_error_bad_request(msg::name_taken);
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec) throw file_op_error(ec);
    });
    return ok_reply();
}

http::Response rename_entry(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto body = req.json<RenameBody>();
    require_files_perm(user, "upload");
    const fs::path root = files_root(state.data_dir);
    run_file_job(msg::job_failed, [&] {
        fs::path source = resolve_user_entry(root, body.path);
        // Refuses the root, which a path of "", "/" or "." would name.
        if (source == resolve_user_path(root, "") || !entry_exists(source)) throw app_error_not_found(msg::entry_missing);
        std::string name = validate_entry_name(body.new_name);
        // The new name has no separator, so a rename never moves an entry to another folder.
        // Renaming an entry to its present name is refused below as taken.
        fs::path target = source.parent_path() / name;
        if (entry_exists(target)) throw app_error_bad_request(msg::name_taken);
        // Never over an entry that appeared since the test above.
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) throw app_error_bad_request(msg::name_taken);
            throw file_op_error(errno_code());
        }
    });
    return ok_reply();
}

http::Response delete_entry(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto body = req.json<DeleteBody>();
    require_files_perm(user, "delete");
    const fs::path root = files_root(state.data_dir);
    run_file_job(msg::job_failed, [&] {
        fs::path target = resolve_user_entry(root, body.path);
        if (target == resolve_user_path(root, "") || !entry_exists(target)) throw app_error_not_found(msg::entry_missing);
        std::error_code ec;
        // A link to a folder takes the other branch: the link goes and its destination stays. If
        // remove_all fails partway, what it has already deleted is gone.
        if (is_real_folder(target)) fs::remove_all(target, ec);
        else fs::remove(target, ec);
        if (ec) throw file_op_error(ec);
    });
    return ok_reply();
}

http::Response upload_file(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto query = req.query_as<UploadQuery>();
    require_body_stored(req.body);
    req.body.check();
    require_files_perm(user, "upload");
    std::string name = validate_entry_name(query.name);
    const fs::path root = files_root(state.data_dir);
    fs::path dir = resolve_user_path(root, query.path);
    if (!is_folder(dir)) throw app_error_not_found(msg::folder_missing);
    fs::path target = dir / name;
    // An early answer only. The name can still be taken before the write, so the exclusive placing
    // below decides, with the same 409.
    if (entry_exists(target) && !query.overwrite) throw AppError{msg::upload_name_taken, 409};
    run_file_job(msg::write_job_failed, [&] {
        if (query.overwrite) place_body_replacing(target, req.body);
        else if (!place_body_exclusive(target, req.body)) throw AppError{msg::upload_name_taken, 409};
    });
    return http::json_reply(nlohmann::json{{"ok", true}, {"size", req.body.size()}});
}

// ---- Download and preview --------------------------------------------------------------------

http::Response download_file(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto query = req.query_as<PathQuery>();
    require_files_perm(user, "view");
    fs::path target = run_file_job(msg::read_job_failed, [&] { return readable_file(state, query.path); });
    http::Response r;
    r.file = target;
    r.set_header("Content-Type", "application/octet-stream");
    // The filename* form carries the name as percent-encoded UTF-8, since header text cannot hold
    // a Chinese name or a quote as it stands.
    r.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + percent_encode_filename(path_text(target.filename())));
    return r;
}

http::Response preview_file(AppState& state, http::Request& req) {
    auto query = req.query_as<PreviewQuery>();
    // The token comes in the query (an <img> cannot send a header); without one, only the
    // stand-alone service of the local machine applies, as for every other request.
    if (query.token.empty() && current_settings(state).login_required) throw app_error_unauthorized(msg::token_expired);
    CurrentUser user = authenticate_query_token(state, req.peer, query.token);
    if (!user.stand_alone && user.must_change_password) throw app_error_forbidden(msg::change_initial_password);
    require_files_perm(user, "view");
    return run_file_job(msg::read_job_failed, [&] {
        fs::path target = resolve_user_path(files_root(state.data_dir), query.path);
        auto st = stat_of(target, true);
        if (!st || !S_ISREG(st->st_mode)) throw app_error_not_found(msg::file_missing);
        // The type is judged from the resolved target, so a link is treated as the file it leads
        // to. A missing file has already given 404 by now, and a type without preview is refused
        // before the file is opened.
        const char* type = preview_content_type(lower_extension(path_text(target.filename())));
        if (type == nullptr) throw app_error_bad_request(msg::preview_type_refused);
        target = readable_file(state, query.path);
        http::Response r;
        r.file = target;
        r.set_header("Content-Type", type);
        // Only the user's own browser may keep the picture, for a day; a file replaced under the
        // same name can show its old picture until then.
        r.set_header("Cache-Control", "private, max-age=86400");
        return r;
    });
}

// ---- Upload links ----------------------------------------------------------------------------

void UploadLinks::insert(const std::string& token, std::string folder, std::string_view label) {
    std::lock_guard lock(mutex_);
    // Lifetimes run on the steady clock, so setting the PC's time neither ends nor extends a link.
    auto now = clk::current().steady_now();
    // Clears out links that ran out and were never asked for again; without this they would pile
    // up in the table.
    std::erase_if(links_, [&](const auto& kv) { return now >= kv.second.expires_at; });
    UploadLink link;
    link.folder = std::move(folder);
    link.label = truncate_chars(label, upload_link_label_chars);
    link.expires_at = now + upload_link_lifetime;
    links_[token] = std::move(link);
}

UploadLinks::Found UploadLinks::lookup(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = links_.find(token);
    if (it == links_.end()) throw app_error_not_found(msg::link_unknown);
    if (clk::current().steady_now() >= it->second.expires_at) {
        // Removed at once, so the expired message appears a single time: the next request with
        // this token finds nothing and gets the unknown one.
        links_.erase(it);
        throw app_error_not_found(msg::link_expired);
    }
    return Found{it->second.folder, it->second.label};
}

// Checks the limits and books the upload under one lock, so two phones cannot both take the last
// place. The booking comes before the write and is not undone: an upload that fails afterwards
// still counts.
std::string UploadLinks::take_folder(const std::string& token, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    auto now = clk::current().steady_now();
    auto it = links_.find(token);
    if (it == links_.end()) throw app_error_not_found(msg::link_unknown);
    UploadLink& link = it->second;
    if (now >= link.expires_at) {
        links_.erase(it);
        throw app_error_not_found(msg::link_expired);
    }
    while (!link.upload_times.empty() && now - link.upload_times.front() >= upload_window) link.upload_times.pop_front();
    // Times of 60 seconds or older have just been dropped. After 60 uploads at second 0, another
    // is refused at second 59 and accepted at second 60. Refused tries are not recorded, so they
    // do not prolong the wait.
    if (link.upload_times.size() >= upload_window_limit) throw AppError{msg::link_too_fast, 429};
    // A sum that wraps round comes out smaller than the old total; it is then set to the maximum,
    // which the limit below is sure to refuse.
    std::uint64_t total = link.total_bytes + size < link.total_bytes ? UINT64_MAX : link.total_bytes + size;
    // The 500th file and a total of exactly 1 GiB still pass. A link that is used up stays in the
    // table until it expires.
    if (link.file_count >= upload_link_file_limit || total > upload_link_byte_limit)
        throw app_error_bad_request(msg::link_used_up);
    link.upload_times.push_back(now);
    ++link.file_count;
    link.total_bytes = total;
    return link.folder;
}

std::size_t UploadLinks::size() const {
    // Expired links count here until an insert or a request for them removes them.
    std::lock_guard lock(mutex_);
    return links_.size();
}

// One table for the whole process, whichever AppState a request belongs to. It exists only in
// memory, so a restart of the server ends every link.
UploadLinks& upload_links() {
    static UploadLinks links;
    return links;
}

// Finds a free name by trying to write: "photo.jpg", then "photo (2).jpg", up to "photo
// (1000).jpg". As the exclusive placing is itself the test, two phones sending the same name at
// once end up with two files.
std::string unique_file_name(const std::string& name, const fs::path& dir, const http::Body& body) {
    std::string ext = file_extension(name);
    std::string stem = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
    std::string suffix = ext.empty() ? std::string() : "." + ext;
    for (int n = 1; n <= unique_name_tries; ++n) {
        std::string candidate = n == 1 ? name : fmt::format("{} ({}){}", stem, n, suffix);
        if (place_body_exclusive(dir / candidate, body)) return candidate;
    }
    throw file_op_error(msg::too_many_same_names);
}

http::Response create_upload_link(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto body = req.json<UploadLinkBody>();
    require_files_perm(user, "upload");
    fs::path dir = resolve_user_path(files_root(state.data_dir), body.path);
    if (!is_folder(dir)) throw app_error_not_found(msg::folder_missing);
    std::string token = random_token();
    // Stores the path as the client sent it, not the resolved one; dir only served to refuse a
    // missing folder now. Each upload resolves the path again.
    upload_links().insert(token, body.path, body.label);
    return http::json_reply(nlohmann::json{{"token", token}});
}

// Asks for no login: the token alone admits the phone. Only the label goes back, not the folder.
http::Response get_upload_link(AppState&, http::Request& req) {
    auto token = req.path_param<std::string>("token");
    auto found = upload_links().lookup(token);
    return http::json_reply(nlohmann::json{{"label", found.label}});
}

namespace {

// The checks of a phone upload that come before its link's, in their order: the name (valid, of a
// type a phone may send), then the body, which must not be empty (length: its bytes, none while
// they are not known). The name checked.
std::string checked_link_upload_name(const LinkUploadQuery& query, std::optional<std::uint64_t> length) {
    std::string name = validate_entry_name(query.name);
    if (is_refused_extension(name)) throw app_error_bad_request(msg::phone_type_refused);
    // An unknown length compares unequal to 0 and passes; upload_via_link checks again with the
    // real size.
    if (length == 0) throw app_error_bad_request(msg::body_empty);
    return name;
}

}  // namespace

// Judges an upload by its request head, before a body is needed: false means the declared length
// is over the limit, while a bad name, a refused type or an empty body throws. The link itself is
// not looked at.
bool check_link_upload_head(const http::Request& req) {
    auto query = req.query_as<LinkUploadQuery>();
    if (req.declared_length && *req.declared_length > upload_link_body_limit) return false;
    checked_link_upload_name(query, req.declared_length);
    return true;
}

http::Response upload_via_link(AppState& state, http::Request& req) {
    auto token = req.path_param<std::string>("token");
    auto query = req.query_as<LinkUploadQuery>();
    require_body_stored(req.body);
    req.body.check();
    std::string name = checked_link_upload_name(query, req.body.size());
    // Comes after the checks of name and body, so an upload refused there uses up nothing of the
    // link.
    std::string folder = upload_links().take_folder(token, req.body.size());
    fs::path dir = resolve_user_path(files_root(state.data_dir), folder);
    std::string saved = run_file_job(msg::write_job_failed, [&] {
        std::error_code ec;
        // Creates the folder again if it was deleted after the link was made.
        fs::create_directories(dir, ec);
        if (ec) throw file_op_error(ec);
        return unique_file_name(name, dir, req.body);
    });
    files_log()->info(fmt::runtime(msg::phone_upload_log), folder, saved, req.body.size());
    return http::json_reply(nlohmann::json{{"ok", true}, {"savedName", saved}});
}

// ---- Opening on the server PC ----------------------------------------------------------------

http::Response open_on_server(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto body = req.json<DeleteBody>();
    require_files_perm(user, "view");
    // Whoever asks, the program starts on the office PC's screen: only someone sitting there may.
    if (!is_loopback_peer(req.peer.ip)) throw app_error_forbidden(msg::open_remote_refused);
    fs::path target = resolve_user_path(files_root(state.data_dir), body.path);
    auto st = stat_of(target, true);
    if (!st) throw app_error_not_found(msg::entry_missing);
    // Folders are exempt, since one may well be called "backup.com". The resolved name is tested,
    // so a link "a.txt" to "b.exe" is refused.
    if (!S_ISDIR(st->st_mode) && is_refused_extension(path_text(target.filename())))
        throw app_error_bad_request(msg::open_type_refused);
    files_log()->info(fmt::runtime(msg::open_log), path_text(target));
    if (auto err = platform::file_opener().open(target)) {
        // The cause goes to the log only; the user gets a general message with the advice to
        // download.
        files_log()->error(fmt::runtime(msg::open_failed_log), *err);
        throw app_error_bad_request(msg::open_failed);
    }
    return ok_reply();
}
