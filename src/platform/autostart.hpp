#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.hpp"

// Starting the program when the user signs in. The outcomes are those of the Windows Run value
// written by reg, so the settings code maps them to its replies the same way on every platform:
//
//   Done        the entry is in place (enable) or gone (disable)
//   NotWritten  enabling could not write the entry (reg ran and refused: "check the permissions")
//   Failed      the back end could not do its work at all (reg could not be started)
//
// `error` carries the operating system's text for the log when there is one.
namespace platform {

enum class AutostartOutcome { Done, NotWritten, Failed };

struct AutostartResult {
    AutostartOutcome outcome = AutostartOutcome::Done;
    std::string error;

    bool ok() const { return outcome == AutostartOutcome::Done; }
};

class Autostart {
public:
    virtual ~Autostart() = default;
    // Makes the session start `program` at sign-in. Enabling again replaces the entry.
    virtual AutostartResult enable(const std::filesystem::path& program) = 0;
    // Removes the entry. A missing entry counts as removed.
    virtual AutostartResult disable() = 0;
};

// An XDG autostart entry, <config home>/autostart/velmora.desktop, where the config home is
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
//
// enable writes the entry through a temporary file and a rename, so a half-written entry is
// never left behind; a failure to create the folder or write the file is NotWritten.
// disable removes the file. Unlike reg's exit code on Windows, which says nothing useful when
// the value was missing, a failed removal here is real (the entry stays and the session would
// still start us), so it is reported as Failed rather than as Done.
class XdgAutostart final : public Autostart {
public:
    // The folder is looked up on every call from `env`.
    explicit XdgAutostart(EnvLookup env = process_env());
    AutostartResult enable(const std::filesystem::path& program) override;
    AutostartResult disable() override;

    // The entry's path; FolderError when neither XDG_CONFIG_HOME (absolute) nor HOME is set.
    std::filesystem::path entry_path() const;

private:
    EnvLookup env_;
};

// The desktop entry text for `program`.
std::string autostart_entry(const std::filesystem::path& program);

// The Exec value that runs `program` without arguments: the path as one quoted argument, with
// the characters that are special inside quotes ("`$\) escaped by a backslash, % doubled, and
// then the escapes of a desktop-entry string value applied (\\, \n, \t, \r).
std::string desktop_exec_value(const std::filesystem::path& program);

// Records the calls and answers with a settable result (Done by default). Thread-safe.
class FakeAutostart final : public Autostart {
public:
    struct Call {
        bool enable;
        std::filesystem::path program;  // empty for disable
    };
    void set_result(AutostartResult result);
    AutostartResult enable(const std::filesystem::path& program) override;
    AutostartResult disable() override;
    std::vector<Call> calls() const;

private:
    mutable std::mutex mutex_;
    AutostartResult result_;
    std::vector<Call> calls_;
};

// The back end in use: a process-wide XdgAutostart unless a UseAutostart replaced it.
Autostart& autostart();

// Makes autostart() answer `backend` for its lifetime (tests).
class UseAutostart {
public:
    explicit UseAutostart(Autostart& backend);
    ~UseAutostart();
    UseAutostart(const UseAutostart&) = delete;
    UseAutostart& operator=(const UseAutostart&) = delete;

private:
    Autostart* previous_;
};

}  // namespace platform
