#pragma once
// The file area: the folder `files` of the data folder, the rules that turn a client's relative
// path or new name into a place on disk, and the file-area routes.
#include <filesystem>
#include <string>
#include <string_view>

#include "http/request.hpp"

struct AppState;

// ---- Paths and names ---------------------------------------------------------------------

// data_dir/files. Touches no disk.
std::filesystem::path files_root(const std::filesystem::path& data_dir);

// Joins a client path ("合同/2024/报告.docx"; '/' and '\' both separate parts; surrounding white
// space and separators mean nothing; "" and "." name the root) under root. Throws AppError 400
// "路径不正确" for a drive ("C:...") or a ".." part, and validate_entry_name's 400 for a bad part.
// Each part is appended as sent (only its check uses the trimmed form). Touches no disk.
std::filesystem::path join_user_path(const std::filesystem::path& root, std::string_view client_path);

// The name with white space trimmed when it is 1 to 200 bytes, not "." or "..", holds none of
// < > : " / \ | ? * (nor NUL) and does not end with '.'; AppError 400 otherwise. Length is
// tested before characters.
std::string validate_entry_name(std::string_view name);

// Every byte but ASCII letters, digits and - . _ ~ as %XX (upper-case hex): the name of an
// RFC 5987 filename* parameter ("attachment; filename*=UTF-8''" + this).
std::string percent_encode_filename(std::string_view name);

// join_user_path, then the path with links and ".." resolved must still lie in the resolved
// root (the root itself included), else AppError 400 "路径不正确". Gives the resolved path.
// Every route that touches a client path goes through this (or resolve_user_entry).
std::filesystem::path resolve_user_path(const std::filesystem::path& root, std::string_view client_path);
// The same for acting on an entry itself (rename, delete): only its holding folder is resolved,
// so a link is named, not followed. The root itself gives the resolved root.
std::filesystem::path resolve_user_entry(const std::filesystem::path& root, std::string_view client_path);

// The text after the last '.' of a file name; "" when there is none or the only '.' is the
// first character (".png" has no extension).
std::string file_extension(std::string_view name);
// The extension lower-cased by Unicode rules.
std::string lower_extension(std::string_view name);
// Whether the lower-cased extension names a program, script, installer, shortcut or registry
// file (exe, bat, cmd, ps1, vbs, vbe, js, jse, wsf, msi, scr, com, pif, jar, hta, lnk, reg).
bool is_refused_extension(std::string_view name);

// A file-system name as UTF-8 text (invalid sequences become U+FFFD).
std::string path_text(const std::filesystem::path& p);
