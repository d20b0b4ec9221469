#pragma once
// The way back into a system whose administrators forgot their passwords: a marker file named
// reset-admin-password (any extension, any letter case) in the data folder makes the next start
// give every administrator account the built-in temporary password.
#include <filesystem>
#include <optional>
#include <string_view>

#include "server/core/db_handles.hpp"

// Whether a file name is a marker: its stem (up to the last dot; a name without a dot, or whose
// only dot is the first character, is its own stem) equals reset-admin-password, ASCII case
// ignored.
bool is_rescue_marker_name(std::string_view file_name);

// The first marker file directly inside the folder, in listing order; nothing when the folder
// cannot be listed or holds none.
std::optional<std::filesystem::path> find_rescue_marker(const std::filesystem::path& data_dir);

// Runs once at server start on the fresh connection: when a marker is present, resets every
// administrator account (disabled ones too) to the temporary password at bcrypt cost 12, obliges
// a password change, voids earlier tokens, deletes the marker and records the event in the audit
// log and the program log. True when at least one account was reset. Never throws.
bool admin_rescue_check(WriteDb& conn, const std::filesystem::path& data_dir);
