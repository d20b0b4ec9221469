#pragma once
// The names of a data folder's parts, for every layer that keeps files there. What happens to the
// parts as a whole (a move, the first start over a moved folder, a database set aside) is the
// business of server/files/data_folder.
#include <array>
#include <string_view>

// The database, and the files SQLite keeps beside it, which belong to it and go where it goes.
inline constexpr std::string_view database_file_name = "data.db";
inline constexpr std::array<std::string_view, 3> database_companion_suffixes = {"-journal", "-wal", "-shm"};

// The folders whose files stand on their own: the file area and the backups.
inline constexpr std::string_view files_area_folder = "files";
inline constexpr std::string_view backups_folder = "backups";

// The folders whose files rows of the database name (a template by its id, a chat file or the
// login picture by its stored name): they belong to their database and go wherever it goes.
inline constexpr std::string_view cert_templates_folder = "cert_templates";
inline constexpr std::string_view report_templates_folder = "templates";
inline constexpr std::string_view chat_files_folder = "chat-files";
inline constexpr std::string_view branding_folder = "branding";

inline constexpr std::array<std::string_view, 4> row_file_folders = {cert_templates_folder, report_templates_folder,
                                                                     chat_files_folder, branding_folder};
