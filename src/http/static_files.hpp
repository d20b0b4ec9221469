#pragma once
// Static delivery of the browser application from the web folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "http/request.hpp"

namespace http {

// Joins a decoded, "/"-separated relative path under root. Refuses (nullopt) a path with a ".."
// segment, a NUL byte or invalid UTF-8; empty and "." segments are dropped, so a leading "/"
// cannot make it absolute. Touches no file.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view relative);

// Content-Type by file extension (application/octet-stream when unknown).
std::string_view content_type_for(const std::filesystem::path& file);

class StaticFiles {
public:
    // nullptr when web_dir/index.html does not exist (a folder of that name counts).
    static std::shared_ptr<const StaticFiles> open(const std::filesystem::path& web_dir);

    // GET and HEAD only (else 405). The path (percent-decoded) names a file below the folder, a
    // folder serves its index.html, and anything else (unknown, refused, or outside the folder,
    // also through a symbolic link) gets the folder's index.html with 200. The reply streams the
    // file (Response::file); 404 when even index.html is gone.
    Response serve(const Request& req) const;

    // The file that a request path names, if it is a regular file inside the folder.
    std::optional<std::filesystem::path> resolve(std::string_view request_path) const;

    const std::filesystem::path& root() const { return root_; }

private:
    explicit StaticFiles(std::filesystem::path root, std::filesystem::path canonical_root);
    std::optional<std::filesystem::path> inside(const std::filesystem::path& candidate) const;

    std::filesystem::path root_;
    std::filesystem::path canonical_root_;
};

}  // namespace http
