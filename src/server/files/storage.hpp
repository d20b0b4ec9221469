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

// The move itself (a blocking job): checks that target can be created and written, copies the
// data there for the next start (move_data_into), then storage.json names target. Every file
// lands under its name only when whole, so a move that fails or is killed can simply be repeated.
// Gives the move reply {ok, needRestart: true, copiedBackups, copiedFiles} (what this run copied),
// or throws AppError.
nlohmann::json migrate_data_folder(AppState& state, const std::filesystem::path& target);

// GET /api/system/storage
http::Response get_storage_info(AppState& state, http::Request& req);
// POST /api/system/storage
http::Response move_data_folder(AppState& state, http::Request& req);
