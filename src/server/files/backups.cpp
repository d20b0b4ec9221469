#include "server/files/backups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/audit.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/data_folder_parts.hpp"
#include "server/core/db.hpp"
#include "server/core/settings.hpp"
#include "server/core/state.hpp"
#include "server/files/backups_testing.hpp"
#include "server/files/files.hpp"

namespace fs = std::filesystem;

namespace msg {
constexpr const char* file_op_failed = "文件操作失败";
constexpr const char* bad_name = "文件名不正确";
constexpr const char* backup_missing = "备份文件不存在";
constexpr const char* daily_done = "每日自动备份完成: {}";
constexpr const char* daily_failed = "自动备份失败: {}";
constexpr const char* backup_job_log = "备份任务异常: {}";
constexpr const char* backup_failed = "备份失败";
constexpr const char* download_job_log = "备份读取任务 join 失败: {}";
constexpr const char* download_job_failed = "下载失败:任务调度异常";
constexpr const char* download_read_log = "读取备份文件失败 ({}): {}";
constexpr const char* download_failed = "下载失败:{}";
constexpr const char* restore_job_log = "恢复任务异常: {}";
constexpr const char* restore_job_failed = "恢复失败";
constexpr const char* safety_backup_log = "恢复前已自动备份当前数据: {}";
constexpr const char* restore_copy_log = "恢复失败: {}";
constexpr const char* restore_damaged = "恢复失败：备份文件可能已损坏";
constexpr const char* restore_migrate_log = "恢复后补跑迁移失败: {}";
constexpr const char* restore_migrate_failed = "恢复完成但数据升级失败，请重启系统";
constexpr const char* restored_log = "已从备份恢复: {}";
constexpr const char* restore_action = "恢复备份";
}  // namespace msg

namespace {

auto& backups_log() {
    static auto lg = logging::get("app_lib::server::backups");
    return lg;
}

constexpr std::size_t kept_auto_backups = 30;
constexpr int restore_pages_per_step = 100;
constexpr auto restore_pause = std::chrono::milliseconds(5);

std::mutex hooks_mutex;
TestBackupWriterHook& writer_hook() {
    static TestBackupWriterHook hook;
    return hook;
}
std::function<void()>& restore_copied_hook() {
    static std::function<void()> hook;
    return hook;
}
void test_restore_copied() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hooks_mutex);
        hook = restore_copied_hook();
    }
    if (hook) hook();
}
std::optional<struct ::stat> lstat_of(const fs::path& p) {
    struct ::stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
}

std::string entry_name(const fs::path& p) { return text::to_valid_utf8(p.filename().native()); }

constexpr std::string_view temp_prefix = ".writing-";
constexpr std::string_view temp_suffix = ".tmp";

// A backup is a regular file in a real backups folder; a link (or anything else) planted there is
// not one, wherever it points.
void require_backup_file(const fs::path& folder, const fs::path& p) {
    if (!is_real_folder(folder) || !is_real_file(p)) throw app_error_not_found(msg::backup_missing);
}

}  // namespace

AppError file_op_error(std::string_view description) {
    backups_log()->error("文件操作错误: {}", description);
    return AppError{msg::file_op_failed, 500};
}

AppError file_op_error(const std::error_code& ec) {
    file_io::throw_if_out_of_descriptors(ec);
    return file_op_error(ec.message());
}

void require_body_stored(const http::Body& body) {
    if (body.state() == http::Body::State::unstored) throw file_op_error(body.failure());
}

fs::path backups_dir(const fs::path& data_dir) { return data_dir / backups_folder; }

bool is_backup_temp_name(std::string_view name) {
    if (!name.starts_with(temp_prefix)) return false;
    for (std::string_view end : {"", "-journal", "-wal", "-shm"}) {
        std::string tail = std::string(temp_suffix) + std::string(end);
        if (name.ends_with(tail) && name.size() > temp_prefix.size() + tail.size()) return true;
    }
    return false;
}

ReadDb open_backup_connection(const fs::path& data_dir) {
    try {
        return ReadDb(open_independent_connection(data_dir / "data.db"));
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}

std::string write_backup(ReadDb& conn, const fs::path& folder, std::string_view kind) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw file_op_error(ec);
    const std::string stamp = now_local("%Y%m%d-%H%M%S");
    // Neither ".db" at the end nor "auto-" at the start: no listing, pruning or name check sees it.
    const fs::path temp = folder / (std::string(temp_prefix) + random_token() + std::string(temp_suffix));
    try {
        TestBackupWriterHook hook;
        {
            std::lock_guard lock(hooks_mutex);
            hook = writer_hook();
        }
        if (hook) hook(conn, temp);
        else conn.exec("VACUUM INTO ?1", text::to_valid_utf8(temp.native()));
    } catch (const sql::Error& e) {
        remove_database_temp(temp);
        throw app_error_internal(e);
    } catch (...) {
        remove_database_temp(temp);
        throw;
    }
    // On disk before it gets its name: a backup that is answered for survives a crash.
    if (std::error_code failure = file_io::flush_path(temp)) {
        remove_database_temp(temp);
        throw file_op_error(failure);
    }
    for (std::uint64_t n = 1;; ++n) {
        std::string name = n == 1 ? fmt::format("{}-{}.db", kind, stamp) : fmt::format("{}-{}-{}.db", kind, stamp, n);
        std::error_code failure = file_io::rename_new_name(temp, folder / name);
        if (failure == std::errc::file_exists) continue;
        remove_database_temp(temp);
        if (failure) throw file_op_error(failure);
        return name;
    }
}

std::string create_backup_job(AppState& state) {
    ReadDb conn = open_backup_connection(state.data_dir);
    return write_backup(conn, backups_dir(state.data_dir), "manual");
}

std::vector<fs::path> list_auto_backups(const fs::path& folder) {
    std::vector<fs::path> out;
    if (auto entries = folder_entries(folder))
        for (const auto& e : *entries)
            if (entry_name(e).starts_with("auto-")) out.push_back(e);
    return out;
}

void daily_auto_backup(AppState& state) {
    try {
        const fs::path folder = backups_dir(state.data_dir);
        const std::string prefix = "auto-" + now_local("%Y%m%d");
        if (auto entries = folder_entries(folder))
            for (const auto& e : *entries)
                if (entry_name(e).starts_with(prefix)) return;
        try {
            ReadDb conn = open_backup_connection(state.data_dir);
            std::string name = write_backup(conn, folder, "auto");
            backups_log()->info(fmt::runtime(msg::daily_done), name);
        } catch (const AppError& e) {
            backups_log()->error(fmt::runtime(msg::daily_failed), e.message);
        }
        auto autos = list_auto_backups(folder);
        std::sort(autos.begin(), autos.end(), [](const fs::path& a, const fs::path& b) {
            return a.filename().native() < b.filename().native();
        });
        for (std::size_t i = 0; i + kept_auto_backups < autos.size(); ++i) ::unlink(autos[i].c_str());
    } catch (const std::exception& e) {
        backups_log()->error(fmt::runtime(msg::daily_failed), e.what());
    } catch (const AppError& e) {
        backups_log()->error(fmt::runtime(msg::daily_failed), e.message);
    }
}

void validate_backup_name(std::string_view name) {
    bool ok = name.ends_with(".db") && name.find("..") == std::string_view::npos &&
              std::all_of(name.begin(), name.end(), [](char c) {
                  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
              });
    if (!ok) throw app_error_bad_request(msg::bad_name);
}

UseTestBackupWriterHook::UseTestBackupWriterHook(TestBackupWriterHook hook) {
    std::lock_guard lock(hooks_mutex);
    previous_ = std::exchange(writer_hook(), std::move(hook));
}
UseTestBackupWriterHook::~UseTestBackupWriterHook() {
    std::lock_guard lock(hooks_mutex);
    writer_hook() = std::move(previous_);
}

UseTestRestoreCopiedHook::UseTestRestoreCopiedHook(std::function<void()> hook) {
    std::lock_guard lock(hooks_mutex);
    previous_ = std::exchange(restore_copied_hook(), std::move(hook));
}
UseTestRestoreCopiedHook::~UseTestRestoreCopiedHook() {
    std::lock_guard lock(hooks_mutex);
    restore_copied_hook() = std::move(previous_);
}

// ---- Restore ---------------------------------------------------------------------------------

namespace {

AppError refuse_as_damaged(const std::string& why) {
    backups_log()->error(fmt::runtime(msg::restore_copy_log), why);
    return app_error_bad_request(msg::restore_damaged);
}

// Checks that the open backup is a whole database of this system whose pages the live database
// can take one for one (a database in WAL mode keeps its page size), so that a damaged or foreign
// file never replaces the live data. Refuses it as damaged otherwise.
void check_backup_source(ReadDb& src, std::int64_t live_page_size) {
    try {
        std::string check = src.one<std::string>("PRAGMA quick_check").value_or("");
        if (check != "ok") throw refuse_as_damaged("quick_check: " + check);
        if (!src.one<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'"))
            throw refuse_as_damaged("schema_migrations missing");
        const std::int64_t page_size = src.one<std::int64_t>("PRAGMA page_size").value_or(0);
        if (page_size != live_page_size)
            throw refuse_as_damaged(fmt::format("page size {} (the live database has {})", page_size, live_page_size));
    } catch (const sql::Error& e) {
        throw refuse_as_damaged(e.what());
    }
}

// Opens the chosen backup read-only; one that cannot be opened is refused as damaged.
ReadDb open_backup_source(const fs::path& backup) {
    try {
        ReadDb src(sql::Connection::open(backup, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
        src.exec_script("PRAGMA foreign_keys=ON; PRAGMA recursive_triggers=OFF;");
        return src;
    } catch (const sql::Error& e) {
        throw refuse_as_damaged(e.what());
    }
}

// Copies src over the live database, 100 pages a step; busy and locked steps are retried. A step
// that fails throws its code (the live database is left as it was).
void copy_pages(WriteDb& live, ReadDb& src) {
    sqlite3_backup* b = sqlite3_backup_init(live.handle(), "main", src.handle(), "main");
    if (b == nullptr) throw sql::Error(sqlite3_errcode(live.handle()), sqlite3_errmsg(live.handle()));
    int rc = SQLITE_OK;
    for (;;) {
        rc = sqlite3_backup_step(b, restore_pages_per_step);
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            std::this_thread::sleep_for(restore_pause);
            continue;
        }
        break;
    }
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw sql::Error(rc, fmt::format("复制备份的数据页失败: {} ({})", sqlite3_errstr(rc), rc));
}

}  // namespace

std::string restore_from_backup(AppState& state, const fs::path& folder, const fs::path& backup, const std::string& name,
                                const std::string& user_name) {
    auto db = state.lock_db();
    std::string safety = write_backup(*db, folder, "manual");
    backups_log()->info(fmt::runtime(msg::safety_backup_log), safety);
    // The ids handed out so far are never handed out again: the counters the copy would take back
    // are noted on disk before it, so that a restore cut short after it still raises them (at the
    // next start).
    if (auto ec = write_id_counters_note(state.data_dir, read_id_counters(*db), std::nullopt,
                                         state.data_dir / copy_temp_name()))
        throw file_op_error(ec);
    // From the copy on, no read may see the file half old, half new: reads wait, those in flight
    // end first, and the pool's connections (and their statements of the old schema) are closed.
    ReadPool::Drain no_reads(state.read_pool);
    // The live database's mark stays its own: the restored content is a later state of it.
    const std::int32_t mark = database_mark(*db);
    try {
        const std::int64_t page_size = db->one<std::int64_t>("PRAGMA page_size").value_or(0);
        ReadDb src = open_backup_source(backup);
        check_backup_source(src, page_size);
        try {
            copy_pages(*db, src);
        } catch (const sql::Error& e) {
            // A failed step does not say which of the two files failed: both report through the
            // same code, and the source's handle holds none. The backup passed its checks before
            // the copy; if it still passes them, the live side failed (a full disk, an I/O error
            // of data.db), which is no reason to call the backup damaged.
            check_backup_source(src, page_size);
            throw app_error_internal(e);
        }
    } catch (...) {
        // Nothing was copied: the note asks for nothing new, but may hold what an earlier one did.
        apply_id_counters_note(*db, state.data_dir, [] {});
        throw;
    }
    test_restore_copied();
    // What was read from the old database goes before anyone sees the new one, also when the
    // schema upgrade below fails.
    state.data_events.data_replaced_forget(*db);
    state.db.clear_statement_cache();
    // What reads the schema (the totals cache reads module_records' columns by position) looks
    // again once the schema is the one the saves will write. A failure keeps the note: the
    // restart that the reply asks for raises the counters.
    bool raised = false;
    try {
        raised = apply_id_counters_note(*db, state.data_dir, [&] {
            set_database_mark(*db, mark);
            run_migrations(*db);
        });
    } catch (const sql::Error& e) {
        backups_log()->error(fmt::runtime(msg::restore_migrate_log), e.what());
        state.data_events.data_replaced_resume(*db);
        throw app_error_bad_request(msg::restore_migrate_failed);
    }
    state.data_events.data_replaced_resume(*db);
    if (!raised) throw app_error_bad_request(msg::restore_migrate_failed);
    backups_log()->info(fmt::runtime(msg::restored_log), name);
    write_audit_log(*db, user_name, msg::restore_action, "", std::nullopt, name);

    try {
        Settings settings = load_settings(*db);
        close_to_tray_flag.store(settings.close_to_tray, std::memory_order_relaxed);
        lan_mode_flag.store(settings.login_required, std::memory_order_relaxed);
    } catch (const sql::Error& e) {
        backups_log()->error("恢复后读取设置失败: {}", e.what());
    }
    return safety;
}

// ---- Routes ----------------------------------------------------------------------------------

http::Response create_backup(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::string name;
    try {
        name = create_backup_job(state);
    } catch (const file_io::NoDescriptors&) {
        throw;
    } catch (const sql::Error&) {
        throw;
    } catch (const std::exception& e) {
        backups_log()->error(fmt::runtime(msg::backup_job_log), e.what());
        throw AppError{msg::backup_failed, 500};
    }
    return http::json_reply(nlohmann::json{{"fileName", name}});
}

http::Response list_backups(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    struct Entry {
        std::string name;
        nlohmann::ordered_json json;
    };
    std::vector<Entry> entries;
    const fs::path folder = backups_dir(state.data_dir);
    std::optional<std::vector<fs::path>> listed;
    if (is_real_folder(folder)) listed = folder_entries(folder);
    if (listed) {
        for (const auto& p : *listed) {
            std::string name = entry_name(p);
            if (!name.ends_with(".db")) continue;
            auto st = lstat_of(p);
            if (!st || !S_ISREG(st->st_mode)) continue;
            nlohmann::ordered_json e;
            e["fileName"] = name;
            e["kind"] = name.starts_with("auto-") ? "auto" : "manual";
            e["size"] = static_cast<std::uint64_t>(st->st_size);
            e["createdAt"] = format_local(std::chrono::system_clock::from_time_t(st->st_mtim.tv_sec), "%Y-%m-%d %H:%M:%S");
            entries.push_back({std::move(name), std::move(e)});
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name > b.name; });
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& e : entries) list.push_back(std::move(e.json));
    nlohmann::ordered_json reply;
    reply["backups"] = std::move(list);
    return http::json_reply(reply);
}

http::Response download_backup(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto name = req.path_param<std::string>("name");
    require_admin(user);
    validate_backup_name(name);
    const fs::path path = backups_dir(state.data_dir) / name;
    require_backup_file(path.parent_path(), path);
    try {
        // Streamed from the file; it must open as a regular file first.
        std::string failure;
        file_io::Fd fd;
        if (auto ec = file_io::open_for_reading(path, fd)) {
            failure = ec.message();
        } else {
            struct ::stat st {};
            if (::fstat(fd.get(), &st) != 0) failure = std::system_category().message(errno);
            else if (!S_ISREG(st.st_mode)) failure = std::system_category().message(EISDIR);
        }
        if (!failure.empty()) {
            backups_log()->error(fmt::runtime(msg::download_read_log), text::to_valid_utf8(path.native()), failure);
            throw AppError{fmt::format(fmt::runtime(msg::download_failed), failure), 500};
        }
    } catch (const file_io::NoDescriptors&) {
        throw;
    } catch (const std::exception& e) {
        backups_log()->error(fmt::runtime(msg::download_job_log), e.what());
        throw AppError{msg::download_job_failed, 500};
    }
    http::Response r;
    r.file = path;
    r.set_header("Content-Type", "application/octet-stream");
    r.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    return r;
}

http::Response delete_backup(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto name = req.path_param<std::string>("name");
    require_admin(user);
    validate_backup_name(name);
    const fs::path path = backups_dir(state.data_dir) / name;
    require_backup_file(path.parent_path(), path);
    if (::unlink(path.c_str()) != 0) throw file_op_error(std::error_code(errno, std::system_category()));
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response restore_backup(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto name = req.path_param<std::string>("name");
    require_admin(user);
    validate_backup_name(name);
    const fs::path folder = backups_dir(state.data_dir);
    require_backup_file(folder, folder / name);
    std::string safety;
    try {
        safety = restore_from_backup(state, folder, folder / name, name, user.display_name);
    } catch (const file_io::NoDescriptors&) {
        throw;
    } catch (const sql::Error&) {
        throw;
    } catch (const std::exception& e) {
        backups_log()->error(fmt::runtime(msg::restore_job_log), e.what());
        throw AppError{msg::restore_job_failed, 500};
    }
    return http::json_reply(nlohmann::json{{"ok", true}, {"safetyBackup", safety}});
}
