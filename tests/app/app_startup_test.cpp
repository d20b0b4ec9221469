/*
 * Checks how the program waits for its built-in server at start, how it records a start failure,
 * and how it reads two optional settings from JSON files. The waiting tests run a real listener on
 * a loopback port, with the pause mostly cut to zero so that hundreds of tries finish quickly.
 * What the wait did is then read from two places: the number of connections accepted and the
 * startup-status.txt file in the folder passed in. Temporary folders keep the tests apart, so no
 * file passes from one to the next.
 */
#include <gtest/gtest.h>

#include "server/core/settings.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/startup.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/files/storage.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace app_startup_test {

using namespace app;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

// A loopback listener whose connections are handled by `serve` (given the connection's index
// and descriptor) on a thread of its own; with no `serve` it never accepts at all.
class TestServer {
public:
    // The address leaves the port at 0, so the kernel picks a free one and tests can run side by
    // side. Connections queue in the backlog from listen on, before the thread first accepts.
    explicit TestServer(std::function<void(int index, int fd)> serve = {}) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 64), 0);
        // Asks the socket for the port that the bind to port 0 was given.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (serve_) thread_ = std::thread([this] { accept_loop(); });
    }
    // The flag is set first, then the thread is joined, and only then is the descriptor closed.
    // Closing it earlier would let the loop poll a closed number, or one already reused for
    // another file.
    ~TestServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void accept_loop() {
        while (!stop_) {
            // The 20 ms limit brings the loop back to stop_ even when no client comes, so the
            // destructor's join cannot hang on an idle listener.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            // The post-increment hands serve_ the index from 0 and raises the count before serve_
            // runs. Once a client has its answer, accepted() already includes that connection.
            serve_(accepted_++, c);
            ::close(c);
        }
    }

    std::function<void(int, int)> serve_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Reads the request before replying, because closing a socket with unread input can reset the
// connection and lose the reply on its way.
void answer(int fd) {
    char buf[256];
    [[maybe_unused]] auto n = ::recv(fd, buf, sizeof buf, 0);
    std::string_view reply = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    [[maybe_unused]] auto m = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// A port nothing listens on: bound once, then released.
std::uint16_t closed_port() {
    TestServer s;
    return s.port();
}

// With no pause the number of tries alone ends a wait whose connections fail at once, so a test
// need not spend real seconds.
WaitOptions fast(std::uint16_t port, int tries = 600) {
    WaitOptions o;
    o.port = port;
    o.tries = tries;
    o.pause = 0ms;
    o.try_limit = 100ms;
    return o;
}

}  // namespace

// ---------------------------------------------------------------- wait_for_server

TEST(WaitForServer, FirstAnswerEndsTheWaitAndRemovesAnOldStatusFile) {
    TempDir a;
    write_file(a / "startup-status.txt", "old");
    // Declared before the server, whose destructor joins the thread that writes here.
    std::string request;
    TestServer server([&](int, int fd) {
        char buf[256];
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) request.assign(buf, static_cast<std::size_t>(n));
        std::string_view reply = "HTTP/1.1 401 Unauthorized\r\n\r\n";  // network mode's refusal counts too
        [[maybe_unused]] auto m = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    wait_for_server(a.path(), fast(server.port()));
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(request, "GET /api/system/info HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_FALSE(fs::exists(a / "startup-status.txt"));
}

TEST(WaitForServer, SlowStartWritesProgressThenDeletesIt) {
    TempDir a;
    std::string status_while_waiting;
    // The first 150 connections are closed without a byte; the 151st is answered.
    TestServer server([&](int i, int fd) {
        // Returning without a byte makes accept_loop close the connection, which the waiting side
        // must count as a failed try.
        if (i < 150) return;
        // Read before the answer goes out: the wait deletes the file once it has an answer, so a
        // later read would come too late.
        status_while_waiting = read_file(a / "startup-status.txt");
        answer(fd);
    });
    wait_for_server(a.path(), fast(server.port()));
    EXPECT_EQ(server.accepted(), 151);
    // 600 tries stand for 30 s in the time-out text, so one try counts as 50 ms. 150 failed tries
    // make 7.5 s, and the text is expected to still show the 5 s step.
    EXPECT_EQ(status_while_waiting, wait_progress(5));
    EXPECT_EQ(status_while_waiting.substr(0, status_while_waiting.find('\n')), "正在启动内置服务（已等待 5 秒）。");
    // Two line breaks and none at the end make three lines.
    EXPECT_EQ(std::count(status_while_waiting.begin(), status_while_waiting.end(), '\n'), 2);
    EXPECT_NE(status_while_waiting.back(), '\n');
    EXPECT_FALSE(fs::exists(a / "startup-status.txt"));
}

TEST(WaitForServer, AcceptAndCloseIsNeverReadyAndEndsWithTheTimeOutText) {
    TempDir a;
    logging::Capture log;
    TestServer server([](int, int) {});  // accepts and closes at once
    wait_for_server(a.path(), fast(server.port(), 600));
    EXPECT_EQ(server.accepted(), 600);
    EXPECT_EQ(read_file(a / "startup-status.txt"), wait_timeout_text);
    EXPECT_EQ(log.count("app_lib", "等待内置服务就绪超时（30 秒），窗口可能需要手动刷新"), 1u);
}

TEST(WaitForServer, EachTryHasItsOwnTimeLimit) {
    TempDir a;
    TestServer never_serves;  // listens, never accepts: connect and send succeed, nothing comes back
    auto start = std::chrono::steady_clock::now();
    WaitOptions o = fast(never_serves.port(), 5);
    o.try_limit = 50ms;
    wait_for_server(a.path(), o);
    auto took = std::chrono::steady_clock::now() - start;
    // Five tries of 50 ms give at least 250 ms. The upper bound is loose so that a busy machine
    // does not fail the test.
    EXPECT_GE(took, 5 * 50ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(read_file(a / "startup-status.txt"), wait_timeout_text);
}

TEST(WaitForServer, NothingListeningRetriesWithThePauseAndFolderErrorsAreIgnored) {
    TempDir a;
    auto port = closed_port();
    WaitOptions o = fast(port, 4);
    o.pause = 30ms;
    auto start = std::chrono::steady_clock::now();
    wait_for_server(a / "missing" / "folder", o);  // the status file cannot be written: no matter
    // A refused connection returns almost at once, so the 120 ms can only come from four pauses,
    // one after each try, the last included.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * 30ms);
    EXPECT_FALSE(fs::exists(a / "missing"));
}

// ---------------------------------------------------------------- startup_error_file

TEST(StartupErrorFile, CreatesTheFolderAndKeepsOnlyTheLatestMessageWithItsLocalTime) {
    TempDir tmp;
    testing_support::FixedTimeZone tz("Asia/Shanghai");
    {
        clk::testing::FakeClock clock(std::chrono::system_clock::from_time_t(1769817909));  // 2026-01-31 00:05:09Z
        fs::path a = tmp / "not" / "yet";
        startup_error_file(a, "first");
        startup_error_file(a, "端口 8848 绑定失败");
        // The second call replaced the first message. The zone is eight hours ahead, so 00:05:09Z
        // is written as 08:05:09, and the lines end in CR LF.
        EXPECT_EQ(read_file(a / "启动错误.txt"), "端口 8848 绑定失败\r\n\r\n时间：2026-01-31 08:05:09\r\n");
    }
}

TEST(StartupErrorFile, AnUnwritableFolderIsIgnored) {
    TempDir tmp;
    write_file(tmp / "file", "x");
    startup_error_file(tmp / "file" / "a", "message");  // must neither throw nor create anything
    EXPECT_FALSE(fs::exists(tmp / "file" / "a"));
}

// ---------------------------------------------------------------- the two JSON readers

TEST(StorageDataDir, OnlyANonBlankStringUnderDataDirCounts) {
    struct Case {
        const char* content;
        std::optional<std::string> expected;
    };
    // Blanks are trimmed at both ends, tabs and the ideographic space included. The key is
    // case-sensitive, and text after the closing brace makes the whole document invalid.
    const Case cases[] = {
        {R"({"dataDir": "  /mnt/usb/velmora\t"})", "/mnt/usb/velmora"},
        {"{\"dataDir\": \"\u3000/srv/村委\u3000\", \"other\": 1}", "/srv/村委"},
        {R"({"dataDir": "   "})", std::nullopt},
        {R"({"dataDir": ""})", std::nullopt},
        {R"({"dataDir": 42})", std::nullopt},
        {R"({"dataDir": null})", std::nullopt},
        {R"({"dataDir": ["/a"]})", std::nullopt},
        {R"({"datadir": "/a"})", std::nullopt},
        {R"(["dataDir", "/a"])", std::nullopt},
        {R"("/a")", std::nullopt},
        {"dataDir=/a", std::nullopt},
        {"", std::nullopt},
        {R"({"dataDir": "/a"} trailing)", std::nullopt},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        write_file(tmp / "storage.json", c.content);
        EXPECT_EQ(read_storage_data_dir(tmp / "storage.json"), c.expected) << c.content;
    }
    EXPECT_EQ(read_storage_data_dir(tmp / "missing.json"), std::nullopt);
    EXPECT_EQ(read_storage_data_dir(tmp.path()), std::nullopt);  // a folder, not a file
}

TEST(CloseToTray, OnlyAJsonBooleanCounts) {
    struct Case {
        const char* content;
        std::optional<bool> expected;
    };
    // Neither the string "false" nor the number 0 is converted. An absent value stays distinct
    // from false, so the caller can apply its own default.
    const Case cases[] = {
        {R"({"closeToTray": false, "villageName": "x"})", false},
        {R"({"closeToTray": true})", true},
        {R"({"closeToTray": "false"})", std::nullopt},
        {R"({"closeToTray": 0})", std::nullopt},
        {R"([false])", std::nullopt},
        {R"({"villageName": "x"})", std::nullopt},
        {"not json", std::nullopt},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        write_file(tmp / "settings.json", c.content);
        EXPECT_EQ(read_close_to_tray(tmp / "settings.json"), c.expected) << c.content;
    }
    EXPECT_EQ(read_close_to_tray(tmp / "missing.json"), std::nullopt);
}

}  // namespace app_startup_test
