#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "server/core/state.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace app_setup_test {

using namespace app;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

// Stands in for the server: takes the bound listener and answers every connection on it, so
// that the start-up wait ends at its first try.
class FakeServer {
public:
    // The thread is joined before the descriptor is closed; otherwise it could poll a number that
    // has already been given to another file.
    ~FakeServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    // May be called once per object: assigning to thread_ while the earlier thread still runs
    // would terminate the program.
    void start(http::Listener listener, ServerPaths paths) {
        paths_ = std::move(paths);
        port_ = listener.port();
        // release() hands over the descriptor, so from here on the destructor of this class has to
        // close it.
        fd_ = listener.release();
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The wait ends after 20 ms even without a client, so that stop_ is noticed soon.
                if (::poll(&p, 1, 20) <= 0) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                // Counted before the reply leaves, so a caller that has its answer sees the count.
                ++answered_;
                std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
                // MSG_NOSIGNAL keeps a client that has already hung up from killing the test with
                // SIGPIPE; the result doesn't matter.
                [[maybe_unused]] auto n = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    bool started() const { return paths_.has_value(); }
    // Valid only once started() is true, since the optional is empty before that.
    const ServerPaths& paths() const { return *paths_; }
    std::uint16_t port() const { return port_; }
    int answered() const { return answered_; }

private:
    std::optional<ServerPaths> paths_;
    std::uint16_t port_ = 0;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// A fresh XDG_DATA_HOME and resource folder; everything else of the environment unset.
struct Setup : ::testing::Test {
    TempDir root;
    // The folder is named after the identifier given in shell_config(). It doesn't exist until a
    // test or the start creates it.
    fs::path a = root / "xdg" / "cn.quorvant.admin";
    std::map<std::string, std::string> vars{{"XDG_DATA_HOME", (root / "xdg").string()},
                                            {"VELMORA_RESOURCE_DIR", (root / "res").string()}};
    FakeServer server;
    bool saved_flag = close_to_tray_flag.load();

    ~Setup() override { close_to_tray_flag.store(saved_flag); }

    // The context keeps references to this fixture and to the chosen server, so neither may go
    // before it. Port 0 lets the system pick a free port.
    SetupContext context(std::uint16_t port = 0, FakeServer* into = nullptr) {
        SetupContext c;
        // Looks the name up at each call, so a test can change vars after making the context.
        c.env = [this](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(std::string(name));
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
        c.port = port;
        // Three tries without a pause keep a start that never gets an answer short.
        c.wait.tries = 3;
        c.wait.pause = 0ms;
        FakeServer& to = into ? *into : server;
        c.spawn_server = [&to](http::Listener l, ServerPaths p) { to.start(std::move(l), std::move(p)); };
        return c;
    }
    platform::ShellConfig shell_config() {
        return platform::ShellConfig{"cn.quorvant.admin", {{"main", "Velmora", 1280, 800}}, false};
    }
    std::string error_file() { return read_file(a / "启动错误.txt"); }
};

// Listens on a loopback port, so that binding it again fails.
struct OccupiedPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    OccupiedPort() {
        // The zeroed port asks the system for a free one, and getsockname below tells which it
        // was.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // The address holds the port in network byte order.
        port = ntohs(addr.sin_port);
    }
    ~OccupiedPort() { ::close(fd); }
};

}  // namespace

TEST_F(Setup, WithoutStorageJsonUsesTheDefaultFolderAndStandAloneMode) {
    // Left over from an earlier run; a start that gets its answer in time has to remove it.
    write_file(a / "startup-status.txt", "from an earlier slow start");
    platform::Shell shell(shell_config());
    logging::Capture log;
    auto error = setup_hook(shell, context());
    ASSERT_FALSE(error) << error->message;

    ASSERT_TRUE(server.started());
    const ServerPaths& p = server.paths();
    EXPECT_EQ(p.data_dir, a / "data");
    EXPECT_EQ(p.default_data_dir, a / "data");
    EXPECT_EQ(p.storage_config_path, a / "storage.json");
    EXPECT_EQ(p.legacy_settings_path, a / "settings.json");
    EXPECT_EQ(p.web_dir, root / "res" / "web");
    EXPECT_FALSE(fs::exists(a / "data"));  // the server start creates it

    // The logged port is the configured one, here 0, not the number the system picked.
    EXPECT_TRUE(log.contains("app_lib", fmt::format("内置服务监听 127.0.0.1:{} (单机模式=true)", 0)));
    // The wait polled the bound port and stopped at an answer (a try may time out under load).
    EXPECT_GE(server.answered(), 1);
    EXPECT_FALSE(fs::exists(a / "startup-status.txt"));
    EXPECT_FALSE(fs::exists(a / "启动错误.txt"));

    platform::Tray* tray = shell.tray("main-tray");
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->menu().size(), 2u);
}

TEST_F(Setup, UnusableStorageJsonFallsBackToTheDefaultFolder) {
    // A blank path, a value of the wrong type, text that isn't JSON, and JSON that isn't an
    // object.
    for (const char* content : {R"({"dataDir": "  \t "})", R"({"dataDir": 7})", "{not json", R"(["x"])"}) {
        // Each round needs its own server, because a FakeServer can be started only once.
        FakeServer fresh;
        auto c = context();
        c.spawn_server = [&fresh](http::Listener l, ServerPaths p) { fresh.start(std::move(l), std::move(p)); };
        write_file(a / "storage.json", content);
        platform::Shell shell(shell_config());
        auto error = setup_hook(shell, c);
        ASSERT_FALSE(error) << content << ": " << error->message;
        EXPECT_EQ(fresh.paths().data_dir, a / "data") << content;
    }
    EXPECT_FALSE(fs::exists(a / "启动错误.txt"));
}

TEST_F(Setup, CustomFolderIsCreatedAndUsed) {
    // The parent folder "usb" is missing too, so the whole chain has to be created.
    fs::path custom = root / "usb" / "村委数据";
    // The blanks around the path are deliberate: the folder is expected without them.
    write_file(a / "storage.json", R"({"dataDir": " )" + custom.string() + R"( "})");
    platform::Shell shell(shell_config());
    auto error = setup_hook(shell, context());
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(server.paths().data_dir, custom);
    EXPECT_EQ(server.paths().default_data_dir, a / "data");
    EXPECT_TRUE(fs::is_directory(custom));
}

TEST_F(Setup, UncreatableCustomFolderEndsTheStartWithoutFallback) {
    write_file(root / "plain-file", "x");
    // A path below a plain file can't be created by any user, root included, so the failure
    // doesn't depend on permissions.
    fs::path custom = root / "plain-file" / "data";
    write_file(a / "storage.json", R"({"dataDir": ")" + custom.string() + R"("})");
    platform::Shell shell(shell_config());
    auto error = setup_hook(shell, context());
    ASSERT_TRUE(error);
    std::string expected = "自定义数据目录「" + custom.string() + "」无法访问：Not a directory\r\n" +
                           "如果该位置在移动硬盘/U盘上，请先接入后再打开程序；\r\n或删除配置文件 " +
                           (a / "storage.json").string() + " 恢复默认数据位置（注意：默认位置是迁移前的旧数据）。";
    EXPECT_EQ(error->message, expected);
    std::string file = error_file();
    // The 4 extra characters are the two line ends between the message and the time.
    EXPECT_EQ(file.substr(0, expected.size() + 4), expected + "\r\n\r\n");
    EXPECT_EQ(file.substr(expected.size() + 4, std::string("时间：").size()), "时间：");
    // After the label come 19 characters of date and time and a closing line end of 2.
    EXPECT_EQ(file.size(), expected.size() + 4 + std::string("时间：").size() + 19 + 2);  // "%Y-%m-%d %H:%M:%S\r\n"
    EXPECT_FALSE(server.started());
    // The default folder must not appear either, or the user would go on working with the old data
    // unawares.
    EXPECT_FALSE(fs::exists(a / "data"));
}

TEST_F(Setup, OccupiedPortIsReportedInTheErrorFileOnAFirstStart) {
    OccupiedPort taken;
    // The application folder is missing, so writing the error file has to create it first.
    ASSERT_FALSE(fs::exists(a));
    platform::Shell shell(shell_config());
    auto error = setup_hook(shell, context(taken.port));
    ASSERT_TRUE(error);
    std::string expected =
        fmt::format("端口 {} 绑定失败（程序可能已在运行，或端口被其他软件占用）：Address already in use", taken.port);
    EXPECT_EQ(error->message, expected);
    EXPECT_EQ(error_file().substr(0, expected.size() + 4), expected + "\r\n\r\n");
    EXPECT_FALSE(server.started());
}

// Also where a replacement of the database file was cut short and the database stands under the
// name of a whole copy waiting for its place, or of one set aside: the mode is read from the
// database the start will serve.
TEST_F(Setup, LoginRequiredInTheDatabaseListensOnAllAddresses) {
    for (const char* name : {"data.db", "data.db.incoming", "data.db.old-20250314-023005"}) {
        SCOPED_TRACE(name);
        // Clears the database of the round before, so that only the name under test is present.
        fs::remove_all(a / "data");
        fs::create_directories(a / "data");
        {
            // The enclosing block closes this connection before the start, which has to bring the
            // file to the name data.db.
            auto db = sql::Connection::open(a / "data" / name);
            db.exec_script("CREATE TABLE system_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT);"
                           "INSERT INTO system_settings (key, value) VALUES ('loginRequired', 'true');");
        }
        platform::Shell shell(shell_config());
        logging::Capture log;
        FakeServer own;
        auto error = setup_hook(shell, context(0, &own));
        ASSERT_FALSE(error) << error->message;
        // The stored loginRequired opens the listener to all addresses; the first test, which has
        // no database, stays on 127.0.0.1.
        EXPECT_TRUE(log.contains("app_lib", "内置服务监听 0.0.0.0:0 (单机模式=false)"));
        EXPECT_TRUE(fs::exists(a / "data" / "data.db"));
    }
}

TEST_F(Setup, OldSettingsFileSetsTheCloseFlagEarly) {
    // Set to the opposite of what the file says, so the check can't pass by chance.
    close_to_tray_flag = true;
    write_file(a / "settings.json", R"({"closeToTray": false})");
    platform::Shell shell(shell_config());
    ASSERT_FALSE(setup_hook(shell, context()));
    EXPECT_FALSE(close_to_tray_flag.load());
}

TEST_F(Setup, WithoutAnyDataFolderTheSetupFails) {
    // Without any variable there is nothing to derive a data folder from.
    vars.clear();
    platform::Shell shell(shell_config());
    auto error = setup_hook(shell, context());
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->message.empty());
    EXPECT_FALSE(server.started());
}

// ---------------------------------------------------------------- the whole program

TEST_F(Setup, SecondStartShowsTheFirstWindowAndEndsWithZero) {
    std::atomic<platform::Shell*> first_shell{nullptr};
    ProgramContext first;
    first.setup = context();
    first.handle_termination_signals = false;
    first.on_loop_started = [&](platform::Shell& shell) {
        // Hidden before the pointer is published, so the test thread that sees the pointer also
        // finds the window hidden.
        shell.get_window("main")->hide();  // closed to the tray
        first_shell = &shell;
    };
    std::atomic<int> first_code{-1};
    std::thread first_run([&] { first_code = run_program(first); });
    ASSERT_TRUE(eventually([&] { return first_shell.load() != nullptr; }));
    platform::Window* window = first_shell.load()->get_window("main");
    EXPECT_FALSE(window->is_visible());

    bool second_started_a_server = false;
    ProgramContext second;
    second.setup = context();
    second.setup.spawn_server = [&](http::Listener, ServerPaths) { second_started_a_server = true; };
    second.handle_termination_signals = false;
    // Runs on this thread and has to return by itself: the second instance finds the first, asks
    // it to show its window and ends with 0.
    EXPECT_EQ(run_program(second), 0);
    EXPECT_FALSE(second_started_a_server);

    // The first program handles the request on its own thread, so the window may appear a moment
    // after the second has ended.
    EXPECT_TRUE(eventually([&] { return window->is_visible() && window->is_focused(); }));
    first_shell.load()->inject_tray_menu_event("main-tray", "quit");
    // If quit has no effect, the forced exit lets the join below return, and 99 then fails the
    // check.
    if (!eventually([&] { return first_code.load() != -1; })) first_shell.load()->exit(99);
    first_run.join();
    EXPECT_EQ(first_code.load(), 0);
}

TEST_F(Setup, FailedSetupEndsTheProgramWithANonZeroCode) {
    OccupiedPort taken;
    ProgramContext program;
    program.setup = context(taken.port);
    program.handle_termination_signals = false;
    // Only a code other than 0 is required, not a particular one.
    EXPECT_NE(run_program(program), 0);
    EXPECT_TRUE(fs::exists(a / "启动错误.txt"));
}

}  // namespace app_setup_test
