/*
 * Starts programs with posix_spawnp and finds executables. Both run() and launch() go through
 * spawn(); run() then waits in the calling thread, while launch() leaves the waiting to a detached
 * thread. The fake runner records commands and plays back results instead, under its own mutex.
 * process_runner() picks between an installed replacement and the shared real runner at each call.
 */
#include "platform/process.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

std::string os_error_text(int err) { return std::system_category().message(err); }

// An empty word is not safe, because unquoted it would vanish from the line; it is shown as ''.
bool shell_safe(std::string_view w) {
    if (w.empty()) return false;
    for (char c : w) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

void append_word(std::string& out, std::string_view w) {
    if (shell_safe(w)) {
        out += w;
        return;
    }
    out += '\'';
    for (char c : w) {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
}

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;

    explicit SpawnSetup(bool discard_output) {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        sigset_t none;
        sigemptyset(&none);
        // A signal mask survives exec, so without this a signal blocked in the calling thread
        // would stay blocked in the child.
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        // Caught signals fall back to their defaults on exec, but ignored ones stay ignored;
        // naming them here resets both.
        for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, s);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (discard_output) {
            // File actions run in the order added: descriptor 1 must point to /dev/null before it
            // is duplicated onto 2, and the closing from 3 upwards comes last.
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts the command; gives the pid or the error number.
int spawn(const Command& cmd, pid_t& pid) {
    std::vector<std::string> words;
    words.reserve(cmd.args.size() + 1);
    words.push_back(cmd.program);
    words.insert(words.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not grow or change from here until the
    // spawn call returns.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (cmd.program.empty()) return ENOENT;
    SpawnSetup setup(cmd.discard_output);
    // The error number is the return value; errno is not the place to look. The parent's pid is
    // filled in only on success.
    return posix_spawnp(&pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
}

// Waits for the child; gives its exit code or the error number of waitpid (negative).
int wait_child(pid_t pid, int& exit_code) {
    int status = 0;
    // A signal caught by this thread can interrupt the wait while the child still runs, so EINTR
    // means wait again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    if (WIFEXITED(status)) exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exit_code = 128 + WTERMSIG(status);
    else exit_code = -1;
    return 0;
}

PosixProcessRunner& posix_runner() {
    static PosixProcessRunner r;
    return r;
}

// Null means no replacement is installed. The slot does not own the runner it points to.
std::atomic<ProcessRunner*> installed_runner{nullptr};

}  // namespace

std::string display_command_line(const Command& cmd) {
    std::string out;
    append_word(out, cmd.program);
    for (auto& a : cmd.args) {
        out += ' ';
        append_word(out, a);
    }
    return out;
}

RunResult PosixProcessRunner::run(const Command& cmd) {
    pid_t pid = 0;
    if (int err = spawn(cmd, pid); err != 0) return RunResult::failed(os_error_text(err));
    int code = 0;
    if (int err = wait_child(pid, code); err != 0) return RunResult::failed("waitpid: " + os_error_text(err));
    return RunResult::exited(code);
}

std::optional<std::string> PosixProcessRunner::launch(const Command& cmd) {
    pid_t pid = 0;
    if (int err = spawn(cmd, pid); err != 0) return os_error_text(err);
    // A child that is never waited for stays a zombie, so a thread reaps it. It captures the pid
    // by value because this function returns first; the exit code is dropped.
    std::thread([pid] {
        int code = 0;
        wait_child(pid, code);
    }).detach();
    return std::nullopt;
}

void FakeProcessRunner::push(RunResult result) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(result));
}

// calls_ and launched_ grow together under one lock, so the same index in both describes the same
// call. Script entries are not erased; used_ moves past them.
RunResult FakeProcessRunner::next(const Command& cmd, bool launched) {
    std::lock_guard lock(mutex_);
    calls_.push_back(cmd);
    launched_.push_back(launched);
    if (used_ < script_.size()) return script_[used_++];
    return RunResult::exited(0);
}

RunResult FakeProcessRunner::run(const Command& cmd) { return next(cmd, false); }

// Only a failed() result makes a launch report an error; a scripted exited(1) still counts as
// started.
std::optional<std::string> FakeProcessRunner::launch(const Command& cmd) { return next(cmd, true).error; }

std::vector<Command> FakeProcessRunner::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeProcessRunner::command_lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& c : calls_) out.push_back(display_command_line(c));
    return out;
}

std::vector<bool> FakeProcessRunner::launched() const {
    std::lock_guard lock(mutex_);
    return launched_;
}

ProcessRunner& process_runner() {
    if (auto* r = installed_runner.load()) return *r;
    return posix_runner();
}

// Guards nest if destroyed in reverse order, as each restores the runner it displaced.
UseProcessRunner::UseProcessRunner(ProcessRunner& runner) : previous_(installed_runner.exchange(&runner)) {}
UseProcessRunner::~UseProcessRunner() { installed_runner.store(previous_); }

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::vector<std::filesystem::path>& extra_dirs,
                                                  const EnvLookup& env) {
    auto executable = [](const std::filesystem::path& p) {
        // With the error code, a missing or unreadable path counts as not executable instead of
        // throwing.
        std::error_code ec;
        return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p(name);
        if (executable(p)) return p;
        return std::nullopt;
    }
    std::vector<std::filesystem::path> dirs;
    if (auto path = env("PATH")) {
        std::string_view rest(*path);
        while (true) {
            // For "/usr/bin::bin:/sbin" the loop keeps /usr/bin, skips the empty entry and bin,
            // and keeps /sbin. At the last entry colon is npos, so substr takes the whole rest and
            // the loop ends.
            auto colon = rest.find(':');
            auto part = rest.substr(0, colon);
            // An empty or relative entry names a folder relative to wherever we were started;
            // what we find here may be run as root, so only absolute folders are searched.
            if (!part.empty() && part.front() == '/') dirs.emplace_back(part);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // Appended after PATH, so a program found there wins. These folders are taken as given,
    // without the absolute-path filter.
    dirs.insert(dirs.end(), extra_dirs.begin(), extra_dirs.end());
    for (auto& d : dirs) {
        auto p = d / name;
        if (executable(p)) return p;
    }
    return std::nullopt;
}

}  // namespace platform
