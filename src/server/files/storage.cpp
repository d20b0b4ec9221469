/*
 * Reports where the data folder lives and moves it to another place for the next start. A move
 * request passes through the checks in move_data_folder, then migrate_data_folder runs as a file
 * job: it tests the target, copies the data and only then changes storage.json. The running server
 * keeps using state.data_dir throughout, so a finished move shows up as a pending folder until the
 * restart. Folders are compared in the form of normalized_path and shown in the form of
 * display_path, and the two must not be mixed. The default folder is recorded by having no
 * storage.json at all.
 */
#include "server/files/storage.hpp"

#include <unistd.h>

#include <system_error>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/state.hpp"
#include "server/files/backups.hpp"
#include "server/files/data_folder.hpp"
#include "server/files/files.hpp"

namespace fs = std::filesystem;

namespace msg {
constexpr const char* dir_empty = "请填写目标文件夹路径";
constexpr const char* dir_not_absolute = "请填写完整路径，例如 D:\\Velmora数据";
constexpr const char* dir_inside = "目标文件夹不能在当前数据文件夹里面，请换一个位置";
// The {} receives the system's error text in migrate_data_folder.
constexpr const char* cannot_create = "无法创建目标文件夹：{}";
constexpr const char* not_writable = "该位置无法写入（C:\\Program Files 等系统目录受保护），请换一个文件夹，例如 D:\\Velmora数据";
constexpr const char* move_job_failed = "迁移任务失败: ";
constexpr const char* moved_log = "数据已复制到新位置 {}，重启后生效";
}  // namespace msg

namespace {

auto& storage_log() {
    static auto lg = logging::get("app_lib::server::storage");
    return lg;
}

struct MigrateBody {
    std::string dir;
    static auto describe() { return http::record("MigrateBody", http::req("dir", &MigrateBody::dir)); }
};

// Whether `inner`'s comparison form lies below `outer`'s.
bool lies_inside(const std::string& inner, const std::string& outer) {
    // The root is the one normalized path that keeps its trailing separator, so the general test
    // below would look for a second '/' and miss "/data".
    if (outer == "/") return inner.size() > 1;
    // The separator test stops a mere name prefix from matching. With outer "/srv/data" (9
    // characters), "/srv/data/x" has '/' at index 9 and lies inside, while "/srv/database" has 'b'
    // there and does not. Equal paths fail the size test.
    return inner.size() > outer.size() + 1 && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// Without the file, read_storage_data_dir gives nothing and the default folder applies. A file
// that is already missing is no error here.
void remove_storage_config(const fs::path& storage_json) {
    std::error_code ignored;
    fs::remove(storage_json, ignored);
}

}  // namespace

std::optional<std::string> read_storage_data_dir(const fs::path& storage_json) {
    std::error_code ec;
    auto bytes = file_io::read_file(storage_json, ec);
    if (!bytes) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value, which the next line turns
    // into "nothing recorded".
    auto j = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("dataDir");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    std::string dir = text::trim(it->get_ref<const std::string&>());
    if (dir.empty()) return std::nullopt;
    return dir;
}

void write_storage_config(const fs::path& storage_json, const fs::path& folder) {
    std::error_code ec;
    if (storage_json.has_parent_path()) {
        // Folders that already exist are not an error for create_directories, so this can run
        // before every write.
        fs::create_directories(storage_json.parent_path(), ec);
        if (ec) throw file_op_error(ec);
    }
    // With the replace handler, dump writes a substitution character for bytes that are not UTF-8
    // where it would otherwise throw.
    std::string content = nlohmann::json{{"dataDir", display_path(folder)}}.dump(2, ' ', false,
                                                                                  nlohmann::json::error_handler_t::replace);
    fs::path part = storage_json;
    // The temporary name extends the final one, so both lie in the same folder and the rename
    // stays within one file system. The random part keeps two writers from sharing a temporary
    // file.
    part += "." + random_token() + ".part";
    if ((ec = file_io::replace_file(storage_json, content, 0666, part))) throw file_op_error(ec);
}

std::string display_path(const fs::path& folder) {
    std::error_code ec;
    // fs::canonical fails for a folder that does not exist, and then the path is shown as given.
    fs::path canonical = fs::canonical(folder, ec);
    return path_text(ec ? folder : canonical);
}

std::string normalized_path(const fs::path& folder) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(folder, ec);
    // If resolving fails, "." and ".." are folded by text alone, without looking at the disk. The
    // loop below stops at one character so that "/" stays "/" and never becomes empty.
    std::string s = path_text(ec ? folder.lexically_normal() : resolved);
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}

// The order matters: storage.json is touched only after move_data_into has returned, so an error
// before that leaves the next start on the folder recorded so far.
nlohmann::json migrate_data_folder(AppState& state, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) throw app_error_bad_request(fmt::format(fmt::runtime(msg::cannot_create), ec.message()));
    {
        // A name of its own, created exclusively: a file of the target is never touched.
        fs::path probe = target / (".velmora-write-test-" + random_token());
        file_io::Fd out;
        // Each step gives an error that ends the chain at the first failure. Closing is tested
        // too, because some file systems report a failed write only then.
        if (file_io::create_exclusive(probe, 0644, out) || file_io::write_all(out.get(), "ok") || out.close()) {
            ::unlink(probe.c_str());
            throw app_error_bad_request(msg::not_writable);
        }
        ::unlink(probe.c_str());
    }
    // What an interrupted move left here: temporary copies, never a file under a final name.
    remove_own_temp_files(target, is_copy_temp_name);
    CarriedCounts copied;
    try {
        // NoDescriptors has its own handler ahead of the general one, so it leaves unchanged and
        // is not reworded as a file_op_error.
        copied = move_data_into(state, target);
    } catch (const file_io::NoDescriptors&) {
        throw;  // busy, as every file that finds no descriptor free
    } catch (const std::system_error& e) {
        throw file_op_error(e.what());
    }

    // Both sides are normalized, so a link to the default folder or a trailing slash still counts
    // as the default.
    if (normalized_path(target) == normalized_path(state.default_data_dir)) remove_storage_config(state.storage_config_path);
    else write_storage_config(state.storage_config_path, target);

    storage_log()->info(fmt::runtime(msg::moved_log), path_text(target));
    return nlohmann::json{{"ok", true}, {"needRestart", true}, {"copiedBackups", copied.backups}, {"copiedFiles", copied.files}};
}

http::Response get_storage_info(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    const std::string current = normalized_path(state.data_dir);
    fs::path next = state.default_data_dir;
    // A recorded folder replaces the default as the next start's choice. When the server runs on
    // the default and storage.json names /mnt/data, pendingDir is /mnt/data; when it runs on a
    // custom folder and the file is gone, pendingDir is the default. It is null when nothing would
    // change.
    if (auto recorded = read_storage_data_dir(state.storage_config_path)) next = *recorded;
    nlohmann::json pending = nullptr;
    if (normalized_path(next) != current) pending = display_path(next);
    return http::json_reply(nlohmann::json{
        {"dataDir", display_path(state.data_dir)},
        {"defaultDir", display_path(state.default_data_dir)},
        {"isCustom", normalized_path(state.default_data_dir) != current},
        {"pendingDir", pending},
    });
}

http::Response move_data_folder(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    // The body is parsed before the role is checked, so when both would be refused the answer is
    // the one about the body.
    auto body = req.json<MigrateBody>();
    require_admin(user);
    std::string dir = text::trim(body.dir);
    if (dir.empty()) throw app_error_bad_request(msg::dir_empty);
    // A relative path would depend on the working directory of the process, so only paths from the
    // root are taken.
    if (dir.front() != '/') throw app_error_bad_request(msg::dir_not_absolute);
    const fs::path target = dir;
    const std::string wanted = normalized_path(target);
    const std::string current = normalized_path(state.data_dir);
    if (wanted == current) {
        // Choosing the current folder again cancels a move recorded earlier.
        if (wanted == normalized_path(state.default_data_dir)) remove_storage_config(state.storage_config_path);
        else write_storage_config(state.storage_config_path, target);
        return http::json_reply(nlohmann::json{{"ok", true}, {"needRestart", false}, {"copiedBackups", 0}});
    }
    // A target such as /srv/data/new under /srv/data would make the copy's destination part of its
    // own source. The comparison uses resolved paths, so a link leading back inside is caught as
    // well.
    if (lies_inside(wanted, current)) throw app_error_bad_request(msg::dir_inside);
    // The lambda holds state and target by reference, so the job has to end before this function
    // returns; its result is the reply.
    return http::json_reply(run_file_job(msg::move_job_failed, [&] { return migrate_data_folder(state, target); }));
}
