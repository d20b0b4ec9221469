#include "server/files/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/db.hpp"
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
constexpr const char* kept_target_file_log = "目标文件夹里已有同名文件 {}（{} 字节，源文件 {} 字节），保留目标的文件，未复制";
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
// so that no journal of an older database is ever taken for the new one's. The names set aside
// are new ones: a database set aside by a move in the same second gets a counter ("-2") rather
// than being replaced.
void set_old_database_aside(const fs::path& target, const std::string& stamp) {
    static constexpr const char* suffixes[] = {"", "-journal", "-wal", "-shm"};
    std::string aside;
    for (int n = 1;; ++n) {
        aside = n == 1 ? fmt::format("data.db.old-{}", stamp) : fmt::format("data.db.old-{}-{}", stamp, n);
        if (std::none_of(std::begin(suffixes), std::end(suffixes),
                         [&](const char* suffix) { return entry_exists(target / (aside + suffix)); }))
            break;
    }
    for (const char* suffix : suffixes) {
        fs::path from = target / (std::string("data.db") + suffix);
        if (!entry_exists(from)) continue;
        if (auto ec = file_io::rename_new_name(from, target / (aside + suffix))) throw file_op_error(ec);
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
        if (auto ec = file_io::flush_path(temp)) throw file_op_error(ec);
        if (auto ec = file_io::rename_new_name(temp, dest)) throw file_op_error(ec);
    } catch (...) {
        remove_temp();
        throw;
    }
}

// Copies the regular file source to dest when nothing has that name in the target: what the
// target holds already is its own and stays, whatever it is (a file of another size is named in
// the log). True when copied.
bool copy_if_missing(const fs::path& source, const fs::path& dest) {
    if (!entry_exists(dest)) {
        std::error_code ec =
            file_io::copy_file_via(source, dest, dest.parent_path() / copy_temp_name(), file_io::Place::only_if_free);
        if (!ec) return true;
        if (ec != std::errc::file_exists) throw file_op_error(ec);
    }
    struct ::stat kept {}, own {};
    if (::lstat(dest.c_str(), &kept) == 0 && S_ISREG(kept.st_mode) && ::lstat(source.c_str(), &own) == 0 &&
        kept.st_size != own.st_size)
        log()->warn(fmt::runtime(msg::kept_target_file_log), path_text(dest), static_cast<std::int64_t>(kept.st_size),
                    static_cast<std::int64_t>(own.st_size));
    return false;
}

}  // namespace

std::optional<std::string> read_storage_data_dir(const fs::path& storage_json) {
    std::error_code ec;
    auto bytes = file_io::read_file(storage_json, ec);
    if (!bytes) return std::nullopt;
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
        fs::create_directories(storage_json.parent_path(), ec);
        if (ec) throw file_op_error(ec);
    }
    std::string content = nlohmann::json{{"dataDir", display_path(folder)}}.dump(2, ' ', false,
                                                                                  nlohmann::json::error_handler_t::replace);
    fs::path part = storage_json;
    part += "." + random_token() + ".part";
    if ((ec = file_io::replace_file(storage_json, content, 0666, part))) throw file_op_error(ec);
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
        } else if (!copy_if_missing(entry, dest)) {
            continue;
        }
        ++copied;
    }
}

nlohmann::json migrate_data_folder(AppState& state, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) throw app_error_bad_request(fmt::format(fmt::runtime(msg::cannot_create), ec.message()));
    {
        // A name of its own, created exclusively: a file of the target is never touched.
        fs::path probe = target / (".velmora-write-test-" + random_token());
        file_io::Fd out;
        if (file_io::create_exclusive(probe, 0644, out) || file_io::write_all(out.get(), "ok") || out.close()) {
            ::unlink(probe.c_str());
            throw app_error_bad_request(msg::not_writable);
        }
        ::unlink(probe.c_str());
    }
    // What an interrupted move left here: temporary copies, never a file under a final name.
    remove_own_temp_files(target, is_copy_temp_name);
    set_old_database_aside(target, now_local("%Y%m%d-%H%M%S"));
    write_database_copy(state, target / "data.db");
    const fs::path& from = state.data_dir;
    // This server goes on handing ids out from the current folder until it ends; the first start
    // over the copy takes the counters the current database holds by then.
    if (auto ec = write_id_counters_note(target, {}, fs::absolute(from / "data.db"), target / copy_temp_name()))
        throw file_op_error(ec);
    // The token secret moves with the data, so that every token issued stays valid: the one file
    // of the target that is replaced.
    if (is_real_file(from / "config.json"))
        copy_file_into_place(from / "config.json", target / "config.json", file_io::Place::replace);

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
            if (copy_if_missing(entry, target / "backups" / entry.filename())) ++copied_backups;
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
