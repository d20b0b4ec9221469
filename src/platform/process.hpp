#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.hpp"

// Starting other programs: always a program and a list of arguments, never a shell, so no
// argument is ever parsed as shell syntax.
namespace platform {

struct Command {
    std::string program;            // a name searched on PATH, or a path holding a slash
    std::vector<std::string> args;  // the arguments after the program name
    bool hide_window = false;       // Windows' "no console window" flag; Linux has none to hide: ignored
    bool discard_output = false;    // standard output and error go to /dev/null (probes); otherwise inherited
};

// The command as one line for logs and tests: program and arguments separated by blanks, each
// word that a POSIX shell would not take literally put in single quotes.
std::string display_command_line(const Command& cmd);

struct RunResult {
    // Set when the program could not be started or waited for: the operating system's error text.
    std::optional<std::string> error;
    // The exit status once it ran; 128 + the signal number when a signal ended it.
    int exit_code = 0;

    bool ran() const { return !error.has_value(); }
    static RunResult exited(int code) { return RunResult{std::nullopt, code}; }
    static RunResult failed(std::string error) { return RunResult{std::move(error), -1}; }
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Starts the program with inherited standard input and waits, without a time limit, until it ends.
    virtual RunResult run(const Command& cmd) = 0;
    // Starts the program and does not wait for it; it is reaped in the background. Gives the
    // error text when it could not be started, nothing once it runs.
    virtual std::optional<std::string> launch(const Command& cmd) = 0;
};

// posix_spawnp. The child gets the parent's environment, default signal dispositions and an
// empty signal mask, and no file descriptor above 2 (so a started program never holds on to
// our listening socket or the single-instance lock after we end).
class PosixProcessRunner final : public ProcessRunner {
public:
    RunResult run(const Command& cmd) override;
    std::optional<std::string> launch(const Command& cmd) override;
};

// Records every command and answers with scripted results, in call order (run and launch
// alike); once the script is used up every call answers exit code 0. Thread-safe.
class FakeProcessRunner final : public ProcessRunner {
public:
    void push(RunResult result);
    RunResult run(const Command& cmd) override;
    std::optional<std::string> launch(const Command& cmd) override;

    std::vector<Command> calls() const;
    // display_command_line of every call, in order.
    std::vector<std::string> command_lines() const;
    // Which calls were launches (not waited for).
    std::vector<bool> launched() const;

private:
    RunResult next(const Command& cmd, bool launched);
    mutable std::mutex mutex_;
    std::vector<RunResult> script_;
    std::size_t used_ = 0;
    std::vector<Command> calls_;
    std::vector<bool> launched_;
};

// The runner in use: a process-wide PosixProcessRunner unless a UseProcessRunner replaced it.
ProcessRunner& process_runner();

// Makes process_runner() answer `runner` for its lifetime (tests).
class UseProcessRunner {
public:
    explicit UseProcessRunner(ProcessRunner& runner);
    ~UseProcessRunner();
    UseProcessRunner(const UseProcessRunner&) = delete;
    UseProcessRunner& operator=(const UseProcessRunner&) = delete;

private:
    ProcessRunner* previous_;
};

// Finds an executable file. A name holding a slash is checked as it is; otherwise the folders
// of PATH are searched in order, then extra_dirs (system tools live in /usr/sbin, which an
// ordinary user's PATH often lacks).
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::vector<std::filesystem::path>& extra_dirs = {},
                                                  const EnvLookup& env = process_env());

}  // namespace platform
