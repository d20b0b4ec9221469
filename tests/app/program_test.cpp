/*
 * Runs the built program as a child process, from its start to SIGTERM, and talks to it over its
 * fixed loopback port. One test takes the steps in order: see that the port is free, start a copy,
 * poll until it answers, start a second copy that must hand over and leave, then stop the first.
 * Program starts and reaps a child, while get makes one request for each call. Both copies share a
 * data folder and an output file, which is quoted when the first copy fails a step.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace program_test {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t port = 8848;

// Whether something already listens on 127.0.0.1:8848 (another copy, another program).
bool port_taken() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without this option, old connections of an earlier run still in TIME_WAIT could make the
    // bind fail and skip the test. A live listener still blocks the bind.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
}

// One request on 127.0.0.1:8848; the whole reply (HTTP/1.0, the server closes), or nothing
// when the port does not answer within 2 s.
std::optional<std::string> get(const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The two seconds hold for each blocking call. On Linux the send limit also bounds connect.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:8848\r\n\r\n";
    // A short send counts as no answer. MSG_NOSIGNAL turns a closed peer into an error return,
    // where SIGPIPE would end the whole test process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string reply;
    char buf[4096];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the server closed the connection and a negative value an error or a timeout.
        // Both end the reply, and the bytes that came before are kept.
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (reply.empty()) return std::nullopt;
    return reply;
}

// The built program with XDG_DATA_HOME and VELMORA_RESOURCE_DIR replaced, output into a file.
class Program {
public:
    Program(const fs::path& xdg, const fs::path& resources, const fs::path& output) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view v(*e);
            // The inherited values are dropped before the new ones are added, since with two
            // entries of one name a lookup may find the old one.
            if (v.starts_with("XDG_DATA_HOME=") || v.starts_with("VELMORA_RESOURCE_DIR=")) continue;
            env.emplace_back(v);
        }
        env.push_back("XDG_DATA_HOME=" + xdg.string());
        env.push_back("VELMORA_RESOURCE_DIR=" + resources.string());
        // Pointers are taken only once env is complete: a later push_back could move the strings
        // and leave them dangling.
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);

        std::string program = VELMORA_BINARY;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Append mode keeps two programs that write to the same file from overwriting each other.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // After a failed spawn the pid has no defined value. Setting -1 makes started() false and
        // keeps the destructor from signalling some other process.
        if (rc != 0) pid_ = -1;
    }
    ~Program() {
        // A child whose status was collected is left alone, as its pid may by then belong to
        // another process. Otherwise it is killed and reaped, so a failed assertion leaves nothing
        // running on the port.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The exit status once the program has ended, polled for at most `limit`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            // The child is looked at before the deadline, so a limit of 0 ms still makes one
            // check. The stored status answers later calls, because a child can be reaped only
            // once.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
            else if (std::chrono::steady_clock::now() >= end) break;
            else std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Turns a raw wait status into text for comparisons and messages: a normal end with 0 gives "exit
// code 0", a SIGKILL gives "signal 9".
std::string describe(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

// One test on purpose: every step needs the one fixed port.
TEST(Program, ServesOnItsPortHandsASecondStartOverAndEndsWithZeroOnSigterm) {
    if (port_taken()) GTEST_SKIP() << "port 8848 is in use on this machine";
    TempDir tmp;
    const fs::path xdg = tmp / "xdg";
    const fs::path a = xdg / "cn.quorvant.admin";
    const fs::path output = tmp / "output.txt";

    Program first(xdg, tmp / "res", output);
    ASSERT_TRUE(first.started());

    std::optional<std::string> reply;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!reply && std::chrono::steady_clock::now() < deadline) {
        // Looked at before each request, so a program that ended early is reported at once with
        // its output and not after 30 s of silence.
        if (auto st = first.wait_for_exit(0ms)) {
            // Someone else took the port between our check and the program's bind.
            std::error_code ec;
            if (fs::exists(a / "启动错误.txt", ec) && read_file(a / "启动错误.txt").find("8848") != std::string::npos)
                GTEST_SKIP() << "port 8848 was taken meanwhile";
            FAIL() << "the program ended early with " << describe(*st) << ":\n" << read_file(output);
        }
        reply = get("/api/system/info");
        if (!reply) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(reply) << "no answer on 127.0.0.1:8848 within 30 s:\n" << read_file(output);
    EXPECT_TRUE(reply->starts_with("HTTP/1.")) << *reply;
    // A refusal also proves that the program serves, so the version is looked for only in a 200
    // reply.
    if (reply->find(" 200 ") != std::string::npos) {
        EXPECT_NE(reply->find("\"version\":\"1.7.2\""), std::string::npos) << *reply;
    }
    EXPECT_TRUE(fs::is_directory(a / "data"));
    EXPECT_FALSE(fs::exists(a / "startup-status.txt"));

    // A second start with the same folders hands over to the first and ends with 0.
    Program second(xdg, tmp / "res", output);
    ASSERT_TRUE(second.started());
    auto second_status = second.wait_for_exit(15s);
    ASSERT_TRUE(second_status) << "the second start did not end";
    EXPECT_EQ(describe(*second_status), "exit code 0");
    EXPECT_TRUE(get("/api/system/info")) << "the first program stopped serving";

    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    auto status = first.wait_for_exit(20s);
    ASSERT_TRUE(status) << "the program did not end on SIGTERM:\n" << read_file(output);
    // An exit code, where an unhandled SIGTERM would give "signal 15", shows that the program
    // caught the signal and ended by itself.
    EXPECT_EQ(describe(*status), "exit code 0") << read_file(output);
    EXPECT_FALSE(get("/api/system/info"));
}

}  // namespace program_test
