#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Where the program keeps its files on Linux. This is the one place that maps the desktop
// shell's folders onto the XDG layout:
//
//   application-data folder A   $XDG_DATA_HOME/cn.quorvant.admin, else $HOME/.local/share/cn.quorvant.admin
//   log folder                  A/logs
//   resource folder R (web/)    $VELMORA_RESOURCE_DIR when set, else the executable's folder
//   drive D:                    never exists, so the default data folder is A/data
//
// An environment variable that is set but empty counts as unset. A relative XDG_DATA_HOME
// is ignored, as the XDG base directory rules ask.
namespace platform {

inline constexpr std::string_view app_identifier = "cn.quorvant.admin";

// Answers the value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The real environment (getenv).
EnvLookup process_env();

// The value of an environment variable when it is set and not empty.
std::optional<std::string> env_value(const EnvLookup& env, std::string_view name);

// An XDG base folder: $<variable> when it is an absolute path, else $HOME/<home_relative>;
// nothing when neither is usable.
std::optional<std::filesystem::path> xdg_base_dir(const EnvLookup& env, std::string_view variable,
                                                  std::string_view home_relative);

// A folder the program cannot do without could not be determined.
class FolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Folders {
    std::filesystem::path app_data;   // A
    std::filesystem::path logs;       // A/logs
    std::filesystem::path resources;  // R
};

// A. Throws FolderError when neither XDG_DATA_HOME (absolute) nor HOME is set. Creates nothing.
std::filesystem::path app_data_dir(const EnvLookup& env = process_env());
// A/logs.
std::filesystem::path log_dir(const std::filesystem::path& app_data);
// R. Throws FolderError when VELMORA_RESOURCE_DIR is unset and the executable cannot be found.
std::filesystem::path resource_dir(const EnvLookup& env = process_env());
// All three at once (same errors).
Folders folders(const EnvLookup& env = process_env());

// The full path of the running program file (/proc/self/exe). Throws FolderError with the
// operating system's error text when it cannot be read.
std::filesystem::path current_executable();

// Whether a Windows drive letter exists. Linux has no drive letters: always false, so callers
// that prefer a folder on drive D: fall back to their default under A.
bool drive_exists(char letter);

}  // namespace platform
