/*
 * Turns a request path into a file below the web folder and a reply that names it. serve() checks
 * the method, then resolve() decodes the path and joins it under root_ by text alone, and inside()
 * checks on disk what text cannot show: folders, links, missing files. The two folder paths are
 * set once in open(), and no lookup is cached, so each request looks at the disk afresh.
 */
#include "http/static_files.hpp"

#include <algorithm>
#include <map>

#include "common/text.hpp"
#include "http/decode.hpp"

namespace fs = std::filesystem;

namespace http {

std::optional<fs::path> safe_join(const fs::path& root, std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos || !text::is_valid_utf8(relative)) return std::nullopt;
    fs::path out = root;
    std::size_t pos = 0;
    // The bound is <= so that the last segment, ended by the end of the text, sets pos to size + 1
    // and stops the loop; "/a//b" yields "", "a", "", "b" and so root/a/b.
    while (pos <= relative.size()) {
        std::size_t slash = relative.find('/', pos);
        if (slash == std::string_view::npos) slash = relative.size();
        std::string_view seg = relative.substr(pos, slash - pos);
        pos = slash + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") return std::nullopt;
        // operator/= drops the left side when the right one is absolute; a segment holds no "/",
        // so on POSIX it cannot replace root.
        out /= fs::path(std::string(seg));
    }
    return out;
}

std::string_view content_type_for(const fs::path& file) {
    static const std::map<std::string, std::string_view, std::less<>> types = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"xml", "text/xml"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"apng", "image/apng"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"eot", "application/vnd.ms-fontobject"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    };
    // Only the last extension counts, with its dot: "app.min.JS" gives ".JS", looked up as "js".
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    auto it = types.find(text::ascii_lower(ext));
    return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

StaticFiles::StaticFiles(fs::path root, fs::path canonical_root)
    : root_(std::move(root)), canonical_root_(std::move(canonical_root)) {}

std::shared_ptr<const StaticFiles> StaticFiles::open(const fs::path& web_dir) {
    std::error_code ec;
    (void)fs::status(web_dir / "index.html", ec);
    if (ec) return nullptr;
    // inside() compares resolved paths, so the folder must be resolved too; otherwise a web folder
    // that is itself a link would refuse all its files.
    fs::path canonical = fs::canonical(web_dir, ec);
    if (ec) return nullptr;
    return std::shared_ptr<const StaticFiles>(new StaticFiles(web_dir, canonical));
}

// The regular file at candidate (a folder: its index.html), if it really lies inside the folder.
std::optional<fs::path> StaticFiles::inside(const fs::path& candidate) const {
    std::error_code ec;
    fs::path file = candidate;
    if (fs::is_directory(file, ec)) file /= "index.html";
    fs::path real = fs::canonical(file, ec);
    if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
    // Symbolic links may point anywhere; what they lead to must stay below the folder.
    auto [root_end, real_it] = std::mismatch(canonical_root_.begin(), canonical_root_.end(), real.begin(), real.end());
    // Whole components are compared, not characters: for /srv/web, the file /srv/web2/a stops at
    // "web" against "web2" and is refused.
    if (root_end != canonical_root_.end()) return std::nullopt;
    return real;
}

std::optional<fs::path> StaticFiles::resolve(std::string_view request_path) const {
    // Decoding comes before the split, so "%2e%2e%2fx" is seen as "../x" and refused.
    auto joined = safe_join(root_, percent_decode(request_path));
    if (!joined) return std::nullopt;
    return inside(*joined);
}

Response StaticFiles::serve(const Request& req) const {
    if (req.method != "GET" && req.method != "HEAD") {
        Response r = empty_reply(405);
        r.headers.emplace_back("Allow", "GET,HEAD");
        return r;
    }
    auto file = resolve(req.path);
    // The fallback passes the same check, so an index.html that links outside the folder ends in
    // 404.
    if (!file) file = inside(root_ / "index.html");
    if (!file) return empty_reply(404);
    Response r;
    r.status = 200;
    // The type follows the resolved name: a link a.js to b.txt is sent as text/plain.
    r.headers.emplace_back("Content-Type", std::string(content_type_for(*file)));
    r.file = *file;
    return r;
}

}  // namespace http
