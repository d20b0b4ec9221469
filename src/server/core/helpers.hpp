#pragma once
// Whole-file reads.
#include <filesystem>
#include <optional>
#include <string>

// The whole content of a file; nothing when it cannot be opened or read (a folder included),
// with the operating system's text in error.
std::optional<std::string> read_file_bytes(const std::filesystem::path& file, std::string& error);
