/*
 * Checks which requests the loopback guard lets through and what starting the server does to its
 * data folder. The guard is tried three ways: its host test alone, the guard on hand-built
 * requests, and the whole path over a socket, where the HTTP parser acts first. The start-up tests
 * launch a server on a temporary folder and then look at files, logs and replies. Stand-alone or
 * network mode lives in the shared lan_mode_flag, which launch_server can turn on, so several
 * tests set it before they begin.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

#include "common/log.hpp"
#include "http/server.hpp"
#include "server/core/db.hpp"
#include "server/core/state.hpp"
#include "server/server.hpp"
#include "support/process_limits.hpp"
#include "support/test_server.hpp"

using testing_support::TestServer;

TEST(LoopbackHost, Table) {
    struct Case { const char* host; bool loopback; };
    for (auto c : {Case{"localhost", true}, Case{"localhost:8848", true}, Case{"127.0.0.1:80", true},
                   Case{"[::1]", true}, Case{"[::1]:8848", true}, Case{"::1", false}, Case{"LOCALHOST", false},
                   Case{"127.0.0.2", false}, Case{"localhost.", false}, Case{"0.0.0.0", false},
                   Case{"192.168.1.7:8848", false}, Case{"", false}})
        EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(HostGuard, StandAloneRefusesForeignHostAndOrigin) {
    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> origin;
        std::optional<std::string> refusal;  // the 403 body, or none when the request passes
    };
    const std::string bad_host = "Forbidden: invalid Host header";
    const std::string bad_origin = "Forbidden: cross-origin not allowed";
    // A present but empty Origin is refused, while a missing one passes. Unreadable bytes are
    // treated differently by header: in Origin they count as no Origin, in Host they lead to
    // refusal. The text "null" is what browsers send for an opaque origin, so it must not pass as
    // absent.
    const Case cases[] = {
        {"127.0.0.1:8848", std::nullopt, std::nullopt},
        {"localhost:8848", "http://localhost:5173", std::nullopt},
        {"[::1]:8848", "http://[::1]:8848", std::nullopt},
        {"localhost", "https://127.0.0.1", std::nullopt},
        {"localhost", "http://localhost\xE4", std::nullopt},  // unreadable Origin counts as none
        {"192.168.1.7:8848", std::nullopt, bad_host},
        {std::nullopt, std::nullopt, bad_host},
        {"::1", std::nullopt, bad_host},
        {"localhost\x01", std::nullopt, bad_host},
        {"localhost", "http://evil.example", bad_origin},
        {"localhost", "null", bad_origin},
        {"localhost", "", bad_origin},
        {"localhost", "HTTP://localhost", bad_origin},
    };
    lan_mode_flag.store(false);
    for (const auto& c : cases) {
        http::Request req;
        req.method = "GET";
        req.path = "/api/system/version";
        if (c.host) req.headers.emplace_back("Host", *c.host);
        if (c.origin) req.headers.emplace_back("Origin", *c.origin);
        // An empty result means the request may go on; otherwise it holds the finished 403 reply.
        auto reply = host_guard(req);
        std::string label = c.host.value_or("<none>") + " / " + c.origin.value_or("<none>");
        if (!c.refusal) {
            EXPECT_FALSE(reply) << label;
            continue;
        }
        ASSERT_TRUE(reply) << label;
        EXPECT_EQ(reply->status, 403u) << label;
        EXPECT_EQ(reply->body, *c.refusal) << label;
        EXPECT_EQ(reply->header("Content-Type").value_or(""), "text/plain; charset=utf-8");
        EXPECT_FALSE(reply->header("Cache-Control")) << label;
    }
    // In network mode the guard must let the same requests through, including the one without a
    // Host.
    lan_mode_flag.store(true);
    for (const auto& c : cases) {
        http::Request req;
        if (c.host) req.headers.emplace_back("Host", *c.host);
        if (c.origin) req.headers.emplace_back("Origin", *c.origin);
        EXPECT_FALSE(host_guard(req));
    }
    // The flag outlives this test, so it goes back to stand-alone for the ones that follow.
    lan_mode_flag.store(false);
}

TEST(HostGuard, LogsTheRefusedValue) {
    logging::Capture logs;
    lan_mode_flag.store(false);
    http::Request req;
    EXPECT_TRUE(host_guard(req));
    EXPECT_TRUE(logs.contains("app_lib::server", "host_guard 拒绝非 loopback Host: ''"));
    // Host is loopback here, so the Origin is the only reason left for a refusal.
    req.headers = {{"Host", "localhost"}, {"Origin", "http://10.0.0.2"}};
    EXPECT_TRUE(host_guard(req));
    EXPECT_TRUE(logs.contains("app_lib::server", "host_guard 拒绝跨源 Origin: 'http://10.0.0.2'"));
}

TEST(StartServer, FreshFolderGetsSecretAndDatabaseAndAnswers) {
    logging::Capture logs;
    TestServer server;
    auto data = server.paths().data_dir;
    EXPECT_TRUE(std::filesystem::exists(data / "data.db"));
    struct stat st{};
    ASSERT_EQ(stat((data / "config.json").c_str(), &st), 0);
    // st_mode also carries the file type, so only the permission bits are compared: the owner may
    // read and write, others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(server.state().jwt_secret.empty());
    EXPECT_TRUE(logs.contains("app_lib::server", "API 服务已启动，监听 0.0.0.0:8848"));

    auto reply = server.call("GET", "/no/such/path");
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("Cache-Control").value_or(""), "no-cache, must-revalidate");
    // A foreign Host is refused before any route.
    auto refused = server.call("GET", "/no/such/path", {{"Host", "192.168.1.7:8848"}});
    EXPECT_EQ(refused.status, 403u);
}

TEST(StartServer, LoginRequiredInDatabaseTurnsOnNetworkMode) {
    testing_support::TempDir dir;
    ServerPaths paths{dir / "data", dir / "data", dir / "storage.json", dir / "settings.json", dir / "web"};
    {
        std::filesystem::create_directories(paths.data_dir);
        // conn goes out of scope with this block, before the server opens the same database.
        auto conn = open_database(paths.data_dir);
        conn.exec("UPDATE system_settings SET value = 'true' WHERE key = 'loginRequired'");
    }
    // Starting from false shows that launch_server itself raises the flag from the stored setting.
    lan_mode_flag.store(false);
    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
    EXPECT_TRUE(lan_mode_flag.load());
    lan_mode_flag.store(false);
}

// In stand-alone mode every client is this machine, whose connections are limited by the
// descriptors alone: under a limit of 512, where a network-mode share of one address would be
// 128, one browser's 160 connections are all served.
TEST(StartServer, StandAloneModeKeepsNoShareOfTheLocalAddress) {
    // Set before the server starts, so the lowered limit is already in force then. Both ends of a
    // connection live in this process, so 160 connections take about 320 of the 512 descriptors.
    testing_support::DescriptorLimit limit(512);
    TestServer server;
    std::vector<std::unique_ptr<testing_support::HttpClient>> clients;
    for (int i = 0; i < 160; ++i) clients.push_back(std::make_unique<testing_support::HttpClient>(server.port()));
    for (auto& c : clients) EXPECT_EQ(c->get("/api/system/version").status, 200u);
}

// What the guard sees is what the HTTP parser hands over: leading and trailing blanks of a value
// are gone; folded lines and control bytes never get that far.
TEST(HostGuard, DecidesOnTheValuesAsReceivedOverTheSocket) {
    TestServer server;
    struct Case {
        const char* head_lines;  // the header lines after the request line
        unsigned status;
    };
    // 200 and 403 come after parsing and show the guard's decision; 400 means that the parser
    // refused the bytes. An Origin of blanks only arrives as empty and is refused like an empty
    // one. In the folded case the first line alone would pass as loopback, so the continuation
    // must not be dropped silently.
    const Case cases[] = {
        {"Host: localhost   \r\n", 200},
        {"Host:\t127.0.0.1:8848\t\r\n", 200},
        {"Host: localhost\r\nOrigin: http://localhost:5173  \r\n", 200},
        {"Host: localhost\r\nOrigin: http://localhost\xE4\r\n", 200},  // unreadable counts as none
        {"Host: localhost\xE4\r\n", 403},
        {"Host: localhost.\r\n", 403},
        {"Host:\r\n", 403},
        {"", 403},
        {"Host: localhost\r\nOrigin:\r\n", 403},
        {"Host: localhost\r\nOrigin:    \r\n", 403},
        {"Host: localhost\r\nOrigin: null\r\n", 403},
        {"Host: localhost\r\nOrigin: http://localhost\r\n .evil.example\r\n", 400},  // folding is refused
        {"Host: local\x01host\r\n", 400},  // refused by the parser before any guard
    };
    for (const auto& c : cases) {
        testing_support::HttpClient client(server.port());
        // The head is written out by hand so that blanks and control bytes go out as the table
        // gives them; the last blank line ends it.
        std::string bytes = std::string("GET /api/system/version HTTP/1.1\r\n") + c.head_lines + "\r\n";
        EXPECT_EQ(client.raw(bytes).status, c.status) << c.head_lines;
    }
}

// A run killed in the middle of a backup, an upload or a move leaves its temporary files; the next
// start removes exactly those (by the names the program gives them) and nothing else there.
TEST(StartServer, TemporaryFilesOfAKilledRunAreRemovedAndNothingElse) {
    testing_support::TempDir dir;
    ServerPaths paths{dir / "data", dir / "data", dir / "storage.json", dir / "settings.json", dir / "web"};
    const auto& data = paths.data_dir;
    // Covers temporary files and the journals that SQLite puts beside a database, in four places
    // of the data folder.
    const std::vector<std::filesystem::path> left_over = {
        data / "backups" / ".writing-0123456789abcdef0123456789abcdef.tmp",
        data / "backups" / ".writing-0123456789abcdef0123456789abcdef.tmp-journal",
        data / "chat-upload-spool" / "velmora-body-4242-7-99",
        data / "upload-spool" / "velmora-body-4242-8-100",
        data / ".velmora-copy-0123456789abcdef0123456789abcdef.part-journal",
    };
    // Several names are near misses: one lacks the leading dot, others have the right prefix but
    // nothing in the variable part, such as ".writing-.tmp" and "velmora-body-". A removal by
    // prefix or suffix alone would take them.
    const std::vector<std::filesystem::path> kept = {
        data / "backups" / "manual-20250314-023005.db",
        data / "backups" / "writing-notes.tmp",
        data / "backups" / ".writing-.tmp",
        data / "chat-upload-spool" / "velmora-body-",
        data / "chat-upload-spool" / "keep.txt",
        data / "upload-spool" / "other.bin",
        data / "data.db-journal-notes.txt",
    };
    for (const auto& p : left_over) testing_support::write_file(p, "left over");
    for (const auto& p : kept) testing_support::write_file(p, "kept");
    lan_mode_flag.store(false);
    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
    testing_support::HttpClient client(running->port());
    EXPECT_EQ(client.get("/api/system/info").status, 200u);
    for (const auto& p : left_over) EXPECT_FALSE(std::filesystem::exists(p)) << p;
    // Comparing the content also catches a file that was emptied or written anew.
    for (const auto& p : kept) EXPECT_EQ(testing_support::read_file(p), "kept") << p;
}
