#include "server/files/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <tuple>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/data_folder.hpp"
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
constexpr const char* taken_log = "已从原数据文件夹 {} 取回迁移后的数据";
constexpr const char* not_taken_log = "原数据文件夹 {} 无法读取，使用迁移时复制的数据: {}";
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

// Puts a fresh copy of the live database in place of target's data.db: written whole and flushed
// under a temporary name first, so that the target holds its old database or the whole copy at
// every moment (install_database_copy), never a cut-short one and never none.
void write_database_copy(AppState& state, const fs::path& target, const std::string& stamp) {
    const fs::path temp = target / copy_temp_name();
    try {
        {
            auto db = state.lock_db();
            db->exec("VACUUM INTO ?1", path_text(temp));
        }
        if (auto ec = file_io::flush_path(temp)) throw file_op_error(ec);
        if (auto ec = install_database_copy(target, temp, stamp)) throw file_op_error(ec);
    } catch (...) {
        remove_database_temp(temp);
        throw;
    }
}

// Whether a file of the source stands in the target under its name already, and is its own to
// keep: with `newer_wins`, a target's file older than the source's is not (it is an earlier copy
// of a file that was replaced since).
bool kept_in_target(const fs::path& source, const fs::path& dest, bool newer_wins) {
    struct ::stat kept {}, own {};
    if (::lstat(dest.c_str(), &kept) != 0) return false;
    if (!newer_wins || !S_ISREG(kept.st_mode) || ::lstat(source.c_str(), &own) != 0) return true;
    return std::tie(own.st_mtim.tv_sec, own.st_mtim.tv_nsec) <= std::tie(kept.st_mtim.tv_sec, kept.st_mtim.tv_nsec);
}

// Copies the regular file source to dest when the target does not keep a file of its own there
// (kept_in_target): what it keeps stays, whatever it is (a file of another size is named in the
// log). True when copied.
bool copy_unless_kept(const fs::path& source, const fs::path& dest, bool newer_wins) {
    if (!kept_in_target(source, dest, newer_wins)) {
        const bool replace = entry_exists(dest);
        std::error_code ec = file_io::copy_file_via(source, dest, dest.parent_path() / copy_temp_name(),
                                                    replace ? file_io::Place::replace : file_io::Place::only_if_free);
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

// copy_missing_files, where `newer_wins` also replaces a target's file older than the source's.
void copy_tree(const fs::path& source, const fs::path& target, int depth, std::uint64_t& copied, bool newer_wins) {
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
            copy_tree(entry, dest, depth + 1, copied, newer_wins);
            continue;
        }
        if (fs::is_symlink(fs::symlink_status(entry, ec))) {
            if (entry_exists(dest)) continue;
            fs::copy_symlink(entry, dest, ec);
            if (ec) throw file_op_error(ec);
        } else if (!copy_unless_kept(entry, dest, newer_wins)) {
            continue;
        }
        ++copied;
    }
}

struct CarriedCounts {
    std::uint64_t backups = 0;
    std::uint64_t files = 0;  // of the file area
};

// Copies into target what a data folder holds beside its database: config.json (replaced: the
// token secret moves with the data, so that every token issued stays valid), the backups (files
// ending in ".db"), the file area, and the folders whose files rows of the database name
// (templates, chat files, the login picture), so that the database never names a file its folder
// lacks. What the target holds under a name stays its own; with `rows_newer_wins`, a file of the
// row folders is replaced by a newer one of the source (a template replaced since an earlier
// copy). The spool folders stay behind.
CarriedCounts carry_folder_contents(const fs::path& from, const fs::path& target, bool rows_newer_wins) {
    std::error_code ec;
    if (is_real_file(from / "config.json"))
        copy_file_into_place(from / "config.json", target / "config.json", file_io::Place::replace);

    CarriedCounts counts;
    if (is_real_folder(backups_dir(from))) {
        const fs::path into = backups_dir(target);
        fs::create_directories(into, ec);
        if (ec) throw file_op_error(ec);
        remove_own_temp_files(into, is_copy_temp_name);
        auto entries = folder_entries(backups_dir(from), &ec);
        if (!entries) throw file_op_error(ec);
        for (const auto& entry : *entries) {
            std::string name = path_text(entry.filename());
            if (name.size() <= 2 || !name.ends_with(".db") || !is_real_file(entry)) continue;
            if (copy_unless_kept(entry, into / entry.filename(), false)) ++counts.backups;
        }
    }
    if (is_real_folder(files_root(from))) copy_missing_files(files_root(from), files_root(target), 0, counts.files);
    for (std::string_view folder : row_file_folders) {
        std::uint64_t uncounted = 0;
        if (is_real_folder(from / folder)) copy_tree(from / folder, target / folder, 0, uncounted, rows_newer_wins);
    }
    return counts;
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
    copy_tree(source, target, depth, copied, false);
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
    const fs::path& from = state.data_dir;
    // This server goes on with the current folder until it ends: the first start over the copy
    // takes the data (and the id counters) the current database holds by then. Noted before the
    // copy, so that a repeated move cut short still leaves the note for that start.
    if (auto ec = write_id_counters_note(target, {}, fs::absolute(from / "data.db"), target / copy_temp_name(),
                                         /*take_data=*/true))
        throw file_op_error(ec);
    write_database_copy(state, target, now_local("%Y%m%d-%H%M%S"));
    const CarriedCounts copied = carry_folder_contents(from, target, false);

    if (normalized_path(target) == normalized_path(state.default_data_dir)) remove_storage_config(state.storage_config_path);
    else write_storage_config(state.storage_config_path, target);

    log()->info(fmt::runtime(msg::moved_log), path_text(target));
    return nlohmann::json{{"ok", true}, {"needRestart", true}, {"copiedBackups", copied.backups}, {"copiedFiles", copied.files}};
}

void prepare_data_folder(const fs::path& data_dir) {
    settle_database_file(data_dir);
    const std::optional<fs::path> source = moved_data_source(data_dir);
    if (!source) return;
    const fs::path from = source->parent_path();
    std::string failure;
    std::error_code ec;
    if (fs::equivalent(from, data_dir, ec)) {
        failure = "the same folder";
    } else {
        const fs::path temp = data_dir / copy_temp_name();
        try {
            // The files first: the database that comes then never names one the folder lacks.
            carry_folder_contents(from, data_dir, true);
            copy_database_file(*source, temp);
            if ((ec = install_database_copy(data_dir, temp, now_local("%Y%m%d-%H%M%S")))) throw std::system_error(ec);
            log()->info(fmt::runtime(msg::taken_log), path_text(from));
        } catch (const AppError& e) {
            failure = e.message;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        remove_database_temp(temp);
    }
    if (!failure.empty()) {
        log()->warn(fmt::runtime(msg::not_taken_log), path_text(from), failure);
        // A swap the failure cut short is completed, or its old database put back.
        settle_database_file(data_dir);
    }
    if ((ec = keep_database_at_hand(data_dir, data_dir / copy_temp_name())))
        throw std::system_error(ec, "cannot write " + id_counters_note_path(data_dir).string());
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
