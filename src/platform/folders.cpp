/*
 * Turns environment lookups into the folders the program works with. The lookup is passed in as a
 * function, so a caller can replace the real environment, and values go through env_value before
 * they count. folders() resolves the data folder once and derives the log folder from that result,
 * so the two cannot disagree. A folder that cannot be determined surfaces as a FolderError.
 */
#include "platform/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace platform {
EnvLookup process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        // A string_view need not end in a null byte, which getenv requires, hence the copy.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
}

std::optional<std::string> env_value(const EnvLookup& env, std::string_view name) {
    auto v = env(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

std::optional<std::filesystem::path> xdg_base_dir(const EnvLookup& env, std::string_view variable,
                                                  std::string_view home_relative) {
    if (auto v = env_value(env, variable)) {
        std::filesystem::path base(*v);
        // A relative value falls through to HOME: "data" with HOME=/home/u gives
        // /home/u/.local/share.
        if (base.is_absolute()) return base;
    }
    if (auto home = env_value(env, "HOME")) return std::filesystem::path(*home) / home_relative;
    return std::nullopt;
}

std::filesystem::path app_data_dir(const EnvLookup& env) {
    if (auto base = xdg_base_dir(env, "XDG_DATA_HOME", ".local/share")) return *base / app_identifier;
    throw FolderError("application-data folder unknown: neither XDG_DATA_HOME nor HOME is set");
}

std::filesystem::path log_dir(const std::filesystem::path& app_data) { return app_data / "logs"; }

std::filesystem::path resource_dir(const EnvLookup& env) {
    if (auto dir = env_value(env, "VELMORA_RESOURCE_DIR")) return std::filesystem::path(*dir);
    return current_executable().parent_path();
}

Folders folders(const EnvLookup& env) {
    auto a = app_data_dir(env);
    return Folders{a, log_dir(a), resource_dir(env)};
}

std::filesystem::path current_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw FolderError("cannot read /proc/self/exe: " + ec.message());
    return p;
}

bool drive_exists(char) { return false; }

}  // namespace platform
