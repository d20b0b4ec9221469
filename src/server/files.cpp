/*
 * Turns client-sent relative paths and names into paths under a root folder, and derives
 * extensions and header-ready names from file names. A client path is first split and checked as
 * text, part by part, without touching the disk; the resolve functions then follow links on disk
 * and compare the outcome with the equally resolved root. Both stages are needed, since the text
 * check can't see where a link leads. Refusals are thrown as 400 errors, and no state is kept
 * between calls.
 */
#include "server/files.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "common/text.hpp"
#include "server/error.hpp"

namespace fs = std::filesystem;

namespace msg {
constexpr const char* bad_path = "路径不正确";
constexpr const char* name_empty = "名称不能为空";
constexpr const char* name_too_long = "名称太长";
constexpr const char* name_forbidden_chars = "名称不能包含 < > : \" / \\ | ? * 这些字符";
constexpr const char* name_trailing_dot = "名称不能以点结尾";
}  // namespace msg

namespace {

constexpr std::size_t max_name_bytes = 200;
// The explicit length 10 keeps the final NUL in the set; built from the bare literal, the view
// would end before it.
constexpr std::string_view forbidden_name_chars{"<>:\"/\\|?*\0", 10};
// Entries must be lower case and without a dot, because they are compared with the output of
// lower_extension.
constexpr std::array<std::string_view, 17> refused_extensions{
    "exe", "bat", "cmd", "ps1", "vbs", "vbe", "js", "jse", "wsf", "msi", "scr", "com", "pif", "jar", "hta", "lnk", "reg"};

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether `p` (resolved) is `root` (resolved) or lies below it, compared part by part.
bool lies_in(const fs::path& p, const fs::path& root) {
    // Comparing whole parts keeps a sibling out: for root /d/files, the path /d/files2 differs at
    // the last part, while a plain string prefix test would accept it.
    auto [root_end, p_it] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    if (root_end == root.end()) return true;
    // A root that ends with a separator has one empty last part.
    return std::next(root_end) == root.end() && root_end->empty() && p_it == p.end();
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    // The weakly canonical form also accepts a path whose tail doesn't exist yet, so a target
    // still to be created can be resolved.
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec) throw app_error_bad_request(msg::bad_path);
    return r;
}

}  // namespace

fs::path files_root(const fs::path& data_dir) { return data_dir / "files"; }

std::string validate_entry_name(std::string_view name) {
    std::string trimmed = text::trim(name);
    if (trimmed.empty()) throw app_error_bad_request(msg::name_empty);
    // Counts bytes, not characters: 66 Chinese characters of three UTF-8 bytes each (198) fit, 67
    // (201) don't.
    if (trimmed.size() > max_name_bytes) throw app_error_bad_request(msg::name_too_long);
    if (trimmed == "." || trimmed == ".." || trimmed.find_first_of(forbidden_name_chars) != std::string::npos)
        throw app_error_bad_request(msg::name_forbidden_chars);
    if (trimmed.back() == '.') throw app_error_bad_request(msg::name_trailing_dot);
    return trimmed;
}

fs::path join_user_path(const fs::path& root, std::string_view client_path) {
    std::string trimmed = text::trim(client_path);
    std::string_view rest = trimmed;
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
    fs::path out = root;
    if (rest.empty()) return out;
    // Tested after the leading separators are gone, so "/C:/x" is refused as well.
    if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') throw app_error_bad_request(msg::bad_path);
    std::size_t start = 0;
    // For "a/b" (size 3) start takes the values 0, 2 and 4, and 4 ends the loop.
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        std::string_view part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") throw app_error_bad_request(msg::bad_path);
        validate_entry_name(part);
        out /= std::string(part);
    }
    return out;
}

std::string percent_encode_filename(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() * 3);
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; 0xE5 becomes "%E5".
    for (unsigned char c : name) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

fs::path resolve_user_path(const fs::path& root, std::string_view client_path) {
    fs::path joined = join_user_path(root, client_path);
    fs::path real_root = resolved(root);
    fs::path real = resolved(joined);
    if (!lies_in(real, real_root)) throw app_error_bad_request(msg::bad_path);
    return real;
}

fs::path resolve_user_entry(const fs::path& root, std::string_view client_path) {
    fs::path joined = join_user_path(root, client_path);
    fs::path real_root = resolved(root);
    // The root must leave here: its parent folder lies outside the root, so the steps below don't
    // suit it.
    if (joined == root) return real_root;
    fs::path real = resolved(joined.parent_path()) / joined.filename();
    if (!lies_in(real, real_root)) throw app_error_bad_request(msg::bad_path);
    return real;
}

std::string file_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

std::string lower_extension(std::string_view name) { return text::unicode_lower(file_extension(name)); }

bool is_refused_extension(std::string_view name) {
    std::string ext = lower_extension(name);
    return !ext.empty() && std::find(refused_extensions.begin(), refused_extensions.end(), ext) != refused_extensions.end();
}

std::string path_text(const fs::path& p) { return text::to_valid_utf8(p.native()); }
