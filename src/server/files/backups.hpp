#pragma once
// Database backups: the backups folder of the data folder, manual and daily backups, the backup
// routes and restore. Also the one mapping of a file-system failure to the client's error.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "server/core/db_handles.hpp"
#include "http/request.hpp"
#include "server/core/error.hpp"

struct AppState;

// Logs "文件操作错误: {description}" at error level under app_lib::server::backups and gives
// AppError 500 "文件操作失败"; the client never sees the description. An ec that says no
// descriptor was free throws file_io::NoDescriptors instead (answered busy).
AppError file_op_error(const std::error_code& ec);
AppError file_op_error(std::string_view description);
// The upload routes' answer to a body the server could not store (its spool file could not be
// written, a full disk): file_op_error, as for every other write of the upload. A body the client
// broke is left to the route's own refusal.
void require_body_stored(const http::Body& body);

// data_dir/backups
std::filesystem::path backups_dir(const std::filesystem::path& data_dir);

// The temporary names write_backup writes under (".writing-<random>.tmp" and SQLite's files
// beside it): what a backup that was killed leaves in the folder.
bool is_backup_temp_name(std::string_view name);

// A connection of its own to data_dir/data.db for one backup (busy timeout 5000 ms); never the
// shared one. Failures: app_error_internal.
ReadDb open_backup_connection(const std::filesystem::path& data_dir);

// Writes a complete copy of the database on conn into folder (created when missing) under
// "{kind}-{local %Y%m%d-%H%M%S}.db", or "-{n}.db" from n = 2 when taken (a folder counts as
// taken; the stamp is taken once), and gives that name. The copy is written under a temporary
// name first and linked into place only when whole, so a failed backup leaves no file (neither
// the copy nor SQLite's journal beside it) and two backups in one second never collide.
// Failures: file_op_error, app_error_internal.
std::string write_backup(ReadDb& conn, const std::filesystem::path& folder, std::string_view kind);

// The manual backup: its own connection, kind "manual". Runs on a blocking worker.
std::string create_backup_job(AppState& state);

// The first maintenance step: one "auto" backup per local day (nothing at all when an entry
// named auto-<today> exists), then the automatic backups beyond the newest 30 are deleted.
// Every outcome goes to the log; never throws.
void daily_auto_backup(AppState& state);

// The entries of folder whose names start with "auto-" (files and folders), as full paths.
std::vector<std::filesystem::path> list_auto_backups(const std::filesystem::path& folder);

// ASCII letters, digits, '.', '_' and '-' only, ending with ".db", without "..": else AppError
// 400 "文件名不正确". Run on a name from a request before any path is built from it.
void validate_backup_name(std::string_view name);

// Replaces the live database by the backup at `backup` (file name `name`), holding the shared
// connection's lock throughout: a safety backup first, then the backup is checked (read-only,
// quick_check, a schema), copied page by page, migrated, and the audit row written in the
// restored database. Every id counter ends no lower than it stood before (noted on disk before
// the copy, raised around the schema upgrade: apply_id_counters_note). Gives the safety backup's
// name, or throws AppError.
std::string restore_from_backup(AppState& state, const std::filesystem::path& folder,
                                const std::filesystem::path& backup, const std::string& name,
                                const std::string& user_name);

// POST /api/backups
http::Response create_backup(AppState& state, http::Request& req);
// GET /api/backups
http::Response list_backups(AppState& state, http::Request& req);
// GET /api/backups/{name}/download
http::Response download_backup(AppState& state, http::Request& req);
// DELETE /api/backups/{name}
http::Response delete_backup(AppState& state, http::Request& req);
// POST /api/backups/{name}/restore
http::Response restore_backup(AppState& state, http::Request& req);
