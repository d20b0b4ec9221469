#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

// Opening a file or folder on the server PC's own desktop, with the program the desktop
// associates with it (a folder opens in the file manager).
namespace platform {

class FileOpener {
public:
    virtual ~FileOpener() = default;
    // Starts the opener and does not wait for it, nor look at how it ends. Gives the error text
    // when it could not be started, nothing once it runs.
    virtual std::optional<std::string> open(const std::filesystem::path& path) = 0;
};

// xdg-open <path> through the process runner (`runner` null: process_runner() at each call).
// A relative path is given as ./path, so the one argument can never read as an option.
class XdgOpener final : public FileOpener {
public:
    explicit XdgOpener(ProcessRunner* runner = nullptr);
    std::optional<std::string> open(const std::filesystem::path& path) override;

    // The command that opens `path`.
    static Command command(const std::filesystem::path& path);

private:
    ProcessRunner* runner_;
};

// The opener in use: a process-wide XdgOpener unless a UseFileOpener replaced it.
FileOpener& file_opener();

class UseFileOpener {
public:
    explicit UseFileOpener(FileOpener& opener);
    ~UseFileOpener();
    UseFileOpener(const UseFileOpener&) = delete;
    UseFileOpener& operator=(const UseFileOpener&) = delete;

private:
    FileOpener* previous_;
};

}  // namespace platform
