#pragma once
// Whole-file reads and replacements.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The whole content of a file; nothing when it cannot be opened or read (a folder included),
// with the operating system's text in error.
std::optional<std::string> read_file_bytes(const std::filesystem::path& file, std::string& error);
// Replaces the file with exactly these bytes: they go to a temporary file in the same folder,
// which is then renamed over the target, so a failed write leaves an old file as it was.
// Throws std::system_error (the temporary file is removed).
void replace_file_contents(const std::filesystem::path& file, std::string_view bytes);
