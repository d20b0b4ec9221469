#include "server/files/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/state.hpp"
#include "server/files/backups.hpp"
#include "server/files/files.hpp"

namespace fs = std::filesystem;

namespace msg {
constexpr const char* dir_empty = "请填写目标文件夹路径";
constexpr const char* dir_not_absolute = "请填写完整路径，例如 D:\\Velmora数据";
constexpr const char* dir_inside = "目标文件夹不能在当前数据文件夹里面，请换一个位置";
constexpr const char* cannot_create = "无法创建目标文件夹：{}";
constexpr const char* not_writable = "该位置无法写入（C:\\Program Files 等系统目录受保护），请换一个文件夹，例如 D:\\Velmora数据";
constexpr const char* job_failed = "迁移任务失败: ";
constexpr const char* moved_log = "数据已复制到新位置 {}，重启后生效";
}  // namespace msg

namespace {

auto& log() {
    static auto lg = logging::get("app_lib::server::storage");
    return lg;
}

constexpr int max_copy_depth = 33;

struct MigrateBody {
    std::string dir;
    static auto describe() { return http::record("MigrateBody", http::req("dir", &MigrateBody::dir)); }
};

// Whether `inner`'s comparison form lies below `outer`'s.
bool lies_inside(const std::string& inner, const std::string& outer) {
    if (outer == "/") return inner.size() > 1;
    return inner.size() > outer.size() + 1 && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

void remove_storage_config(const fs::path& storage_json) {
    std::error_code ignored;
    fs::remove(storage_json, ignored);
}

// Puts data.db (with its -journal, -wal and -shm files) that already lies in the target aside,
// so that no journal of an older database is ever taken for the new one's.
void set_old_database_aside(const fs::path& target, const std::string& stamp) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        fs::path from = target / (std::string("data.db") + suffix);
        if (!entry_exists(from)) continue;
        std::error_code ec;
        fs::rename(from, target / fmt::format("data.db.old-{}{}", stamp, suffix), ec);
        if (ec) throw file_op_error(ec);
    }
}

// A fresh copy of the live database at dest, written under a temporary name beside it and
// renamed into place only when whole and on disk, so that dest never names a cut-short copy.
void write_database_copy(AppState& state, const fs::path& dest) {
    const fs::path temp = dest.parent_path() / copy_temp_name();
    auto remove_temp = [&] {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((temp.native() + suffix).c_str());
    };
    try {
        {
            auto db = state.lock_db();
            db->exec("VACUUM INTO ?1", path_text(temp));
        }
        int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            std::error_code ec(errno, std::system_category());
            if (fd >= 0) ::close(fd);
            throw file_op_error(ec);
        }
        ::close(fd);
        if (::rename(temp.c_str(), dest.c_str()) != 0) throw file_op_error(std::error_code(errno, std::system_category()));
    } catch (...) {
        remove_temp();
        throw;
    }
}

}  // namespace

std::optional<std::string> read_storage_data_dir(const fs::path& storage_json) {
    std::ifstream in(storage_json, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto j = nlohmann::json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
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
        fs::create_directories(storage_json.parent_path(), ec);
        if (ec) throw file_op_error(ec);
    }
    std::string content = nlohmann::json{{"dataDir", display_path(folder)}}.dump(2, ' ', false,
                                                                                  nlohmann::json::error_handler_t::replace);
    fs::path part = storage_json;
    part += "." + random_token() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out) {
            fs::remove(part, ec);
            throw file_op_error(std::make_error_code(std::errc::io_error));
        }
    }
    fs::rename(part, storage_json, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(part, ignored);
        throw file_op_error(ec);
    }
}

std::string display_path(const fs::path& folder) {
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    return path_text(ec ? folder : canonical);
}

std::string normalized_path(const fs::path& folder) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(folder, ec);
    std::string s = path_text(ec ? folder.lexically_normal() : resolved);
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}

void copy_missing_files(const fs::path& source, const fs::path& target, int depth, std::uint64_t& copied) {
    if (depth >= max_copy_depth) return;
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) throw file_op_error(ec);
    remove_own_temp_files(target, is_copy_temp_name);
    auto entries = folder_entries(source, &ec);
    if (!entries) throw file_op_error(ec);
    for (const auto& entry : *entries) {
        fs::path dest = target / entry.filename();
        if (is_real_folder(entry)) {
            copy_missing_files(entry, dest, depth + 1, copied);
            continue;
        }
        if (fs::is_symlink(fs::symlink_status(entry, ec))) {
            if (entry_exists(dest)) continue;
            fs::copy_symlink(entry, dest, ec);
            if (ec) throw file_op_error(ec);
        } else {
            // A file of another size there (a copy an older version cut short) is copied again;
            // a folder or link of that name is the target's own and stays.
            if (holds_copy_of(dest, entry) || (entry_exists(dest) && !is_real_file(dest))) continue;
            copy_whole_file(entry, dest);
        }
        ++copied;
    }
}

nlohmann::json migrate_data_folder(AppState& state, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) throw app_error_bad_request(fmt::format(fmt::runtime(msg::cannot_create), ec.message()));
    {
        fs::path probe = target / ".write-test";
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        out << "ok";
        out.close();
        if (!out) throw app_error_bad_request(msg::not_writable);
        fs::remove(probe, ec);
    }
    // What an interrupted move left here: temporary copies, never a file under a final name.
    remove_own_temp_files(target, is_copy_temp_name);
    set_old_database_aside(target, now_local("%Y%m%d-%H%M%S"));
    write_database_copy(state, target / "data.db");
    const fs::path& from = state.data_dir;
    if (is_real_file(from / "config.json")) copy_whole_file(from / "config.json", target / "config.json");

    std::uint64_t copied_backups = 0;
    if (is_real_folder(from / "backups")) {
        fs::create_directories(target / "backups", ec);
        if (ec) throw file_op_error(ec);
        remove_own_temp_files(target / "backups", is_copy_temp_name);
        auto entries = folder_entries(from / "backups", &ec);
        if (!entries) throw file_op_error(ec);
        for (const auto& entry : *entries) {
            std::string name = path_text(entry.filename());
            if (name.size() <= 2 || !name.ends_with(".db") || !is_real_file(entry)) continue;
            fs::path dest = target / "backups" / entry.filename();
            if (holds_copy_of(dest, entry) || (entry_exists(dest) && !is_real_file(dest))) continue;
            copy_whole_file(entry, dest);
            ++copied_backups;
        }
    }

    std::uint64_t copied_files = 0;
    if (is_real_folder(from / "files")) copy_missing_files(from / "files", target / "files", 0, copied_files);

    if (normalized_path(target) == normalized_path(state.default_data_dir)) remove_storage_config(state.storage_config_path);
    else write_storage_config(state.storage_config_path, target);

    log()->info(fmt::runtime(msg::moved_log), path_text(target));
    return nlohmann::json{{"ok", true}, {"needRestart", true}, {"copiedBackups", copied_backups}, {"copiedFiles", copied_files}};
}

http::Response get_storage_info(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    require_admin(user);
    const std::string current = normalized_path(state.data_dir);
    fs::path next = state.default_data_dir;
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
    auto body = req.json<MigrateBody>();
    require_admin(user);
    std::string dir = text::trim(body.dir);
    if (dir.empty()) throw app_error_bad_request(msg::dir_empty);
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
    if (lies_inside(wanted, current)) throw app_error_bad_request(msg::dir_inside);
    return http::json_reply(run_file_job(msg::job_failed, [&] { return migrate_data_folder(state, target); }));
}
