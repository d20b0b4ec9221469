/*
 * Hands a path to xdg-open through a process runner, and reports only a failure to start it.
 * file_opener() returns the replacement in the atomic slot, or else a shared XdgOpener.
 */
#include "platform/opener.hpp"

#include <atomic>

namespace platform {
namespace {

std::atomic<FileOpener*> installed_opener{nullptr};

}  // namespace

XdgOpener::XdgOpener(ProcessRunner* runner) : runner_(runner) {}

Command XdgOpener::command(const std::filesystem::path& path) {
    // "-v.txt" becomes "./-v.txt".
    auto arg = path.is_absolute() ? path : std::filesystem::path(".") / path;
    return Command{"xdg-open", {arg.string()}};
}

std::optional<std::string> XdgOpener::open(const std::filesystem::path& path) {
    auto& runner = runner_ != nullptr ? *runner_ : process_runner();
    if (auto err = runner.launch(command(path))) return "xdg-open: " + *err;
    return std::nullopt;
}

FileOpener& file_opener() {
    if (auto* o = installed_opener.load()) return *o;
    static XdgOpener xdg;
    return xdg;
}

// The caller keeps ownership, so the opener must outlive this guard.
UseFileOpener::UseFileOpener(FileOpener& opener) : previous_(installed_opener.exchange(&opener)) {}
UseFileOpener::~UseFileOpener() { installed_opener.store(previous_); }

}  // namespace platform
