#pragma once
// Where the data folder lives: storage.json (the folder the next start uses), the two forms in
// which folders are shown and compared, and moving the data to another folder for the next start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "http/request.hpp"

struct AppState;

// The data folder that storage.json names: the trimmed string under "dataDir" when the file is
// a JSON object holding a non-blank one; nothing in every other case (missing, unreadable, not
// UTF-8 or not JSON). Never fails. Also read at start to choose the data folder.
std::optional<std::string> read_storage_data_dir(const std::filesystem::path& storage_json);

// Writes {"dataDir": display_path(folder)} indented by two blanks, without a final line break,
// through a temporary file and a rename (a failure leaves the old file as it was). Creates the
// parent folder. Failures: file_op_error.
void write_storage_config(const std::filesystem::path& storage_json, const std::filesystem::path& folder);

// The folder as shown: its canonical path (links resolved) when it exists, else as given.
std::string display_path(const std::filesystem::path& folder);
// The folder as compared: resolved as far as it exists (links and ".." too), trailing
// separators removed. Letter case counts, as it does for the file system.
std::string normalized_path(const std::filesystem::path& folder);

// Copies the tree under source into target, folders down to 32 levels below the top; links are
// copied as links, never entered. A file goes in whole or not at all (copy_file_into_place), and
// only under a name that target does not hold yet: whatever target holds is its own and is never
// replaced or deleted (a file there of another size than the source's is named in a warning in
// the log). Temporary copies left in target by an interrupted move are removed. Adds the files
// copied to `copied`. Failures: file_op_error (what was copied stays).
void copy_missing_files(const std::filesystem::path& source, const std::filesystem::path& target, int depth,
                        std::uint64_t& copied);

// The move itself (a blocking job): a fresh copy of the database, config.json, the backups, the
// file area and the folders whose files rows name (templates, chat files, the login picture)
// into target, then storage.json names target. The target's database is replaced only by a
// whole copy (install_database_copy), the one it held set aside. The copy gets a note naming the
// current database, whose data and id counters the first start over it takes
// (prepare_data_folder). Every file lands under its name only when whole, so a move that fails or
// is killed can simply be repeated. Gives the move reply
// {ok, needRestart: true, copiedBackups, copiedFiles} (what this run copied), or throws AppError.
nlohmann::json migrate_data_folder(AppState& state, const std::filesystem::path& target);

// At start, before anything opens data_dir's database: completes a replacement of the database
// file cut short (settle_database_file), then, on the first start over a folder that data was
// moved to, takes the data as the server of the old folder left it (it went on serving after the
// move's copy): the old folder's database, copied afresh, and its files that the copy lacks or
// that are newer there (what rows name; the backups and the file area only where the target
// lacks them). When the old folder cannot be read, the copy made at the move stays (logged).
// Either way the note asks this of no later start. Throws std::system_error when the folder
// cannot be settled or the note not rewritten.
void prepare_data_folder(const std::filesystem::path& data_dir);

// GET /api/system/storage
http::Response get_storage_info(AppState& state, http::Request& req);
// POST /api/system/storage
http::Response move_data_folder(AppState& state, http::Request& req);
