// Who may call a route is decided from the request head: a request refused there is answered at
// once, before a byte of its body is read, and its connection is closed after the reply.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "http/router.hpp"
#include "server/files/files.hpp"
#include "server/server.hpp"
#include "support/process_limits.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace access_from_head_test {

using testing_support::body_of;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::TestServer;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t declared_body = 400ull << 20;  // 400 MiB, of which nothing is sent

// The spool files of this process in the system's temporary folder and in the upload spool.
std::size_t own_spool_files(const TestServer& s) {
    const std::string own = std::string(http::spool_file_prefix) + std::to_string(::getpid()) + "-";
    std::size_t n = 0;
    for (const fs::path& dir : {fs::temp_directory_path(), upload_spool_dir(s.paths().data_dir)}) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with(own)) ++n;
    }
    return n;
}

// The head of a request that announces a body of `length` bytes.
std::string head_with_body(std::string_view method, std::string_view target, const HeaderList& headers,
                           std::uint64_t length) {
    std::string head = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    return head + "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string json_message(const HttpResponse& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>() : "";
}

}  // namespace

// Strangers and callers without the right announce 400 MiB bodies and send only the heads: each
// is answered at once with the reply its handler gives today (status, JSON text, headers), the
// connection is closed after it, nothing was spooled and the peak memory hardly moved.
TEST(AccessFromHead, ARefusedRequestIsAnsweredBeforeItsBodyAndClosed) {
    TestServer s;
    const HeaderList user = s.account("head-user", "user", {"files:upload"});
    const HeaderList gated = s.account("head-gated", "user", {}, true);
    s.set_login_required(true);

    struct Case {
        const char* what;
        const char* method;
        const char* target;
        HeaderList headers;
        unsigned status;
        const char* message;
    };
    const Case cases[] = {
        {"no token, a spooled upload", "POST", "/api/files/upload?path=&name=a.bin", {}, 401, "登录已过期，请重新登录"},
        {"no token, a JSON route", "POST", "/api/roles", {}, 401, "登录已过期，请重新登录"},
        {"a broken token", "PATCH", "/api/records/1", {{"Authorization", "Bearer x.y.z"}}, 401, "登录已过期，请重新登录"},
        {"the initial password first", "POST", "/api/auth/profile", gated, 403, "请先修改初始密码后再进行其他操作"},
        {"not an administrator", "POST", "/api/backups", user, 403, "没有权限执行此操作"},
        {"not an administrator, own text", "POST", "/api/alerts/scan", user, 403, "仅管理员可操作预警"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t spooled_before = own_spool_files(s);
        const bool measured = testing_support::reset_peak_resident();
        const std::uint64_t before = testing_support::resident_bytes().value_or(0);

        HttpClient client(s.port(), std::chrono::seconds(20));
        client.send_raw(head_with_body(c.method, c.target, c.headers, declared_body));
        HttpResponse r = client.read_response(c.method);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(json_message(r), c.message) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Cache-Control"), "no-cache, must-revalidate");
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_TRUE(client.server_closed(std::chrono::seconds(10)));

        EXPECT_EQ(own_spool_files(s), spooled_before);
        const std::uint64_t peak = testing_support::peak_resident_bytes().value_or(0);
        if (measured) { EXPECT_LT(peak, before + (8u << 20)) << "peak " << peak << ", before " << before; }
    }
}

// Requests that pass the head go on as before: signed-in routes read their bodies (in memory or
// spooled) and keep the connection; a public route reads its body and decides alone; body errors
// come only after the sign-in passed; and a handler that decodes before its administrator check
// still answers a broken body first.
TEST(AccessFromHead, AcceptedRequestsReadTheirBodiesAndKeepTheirOrderOfChecks) {
    TestServer s;
    const HeaderList admin = s.account("head-admin", "admin");
    const HeaderList user = s.account("head-user", "user");
    s.set_login_required(true);
    auto with = [](HeaderList h, std::string k, std::string v) {
        h.emplace_back(std::move(k), std::move(v));
        return h;
    };
    const HeaderList admin_json = with(admin, "Content-Type", "application/json");
    const HeaderList user_json = with(user, "Content-Type", "application/json");

    HttpClient& client = s.client();
    // A spooled upload of 6 MiB reaches its handler and lands whole; the connection stays.
    const std::string file = testing_support::byte_pattern(6u << 20, 7);
    fs::create_directories(files_root(s.paths().data_dir));
    HttpResponse up = client.request("POST", "/api/files/upload?path=&name=big.bin", admin, file);
    ASSERT_EQ(up.status, 200u) << up.body;
    EXPECT_EQ(testing_support::read_file(files_root(s.paths().data_dir) / "big.bin"), file);
    EXPECT_FALSE(up.header("Connection").has_value());

    struct Case {
        const char* what;
        const char* method;
        const char* target;
        HeaderList headers;
        std::string body;
        unsigned status;
        std::string reply;  // the message of a JSON reply, else the start of the plain text
    };
    const std::string broken_json = "Failed to parse the request body as JSON: ";
    const Case cases[] = {
        {"a JSON route with its body", "POST", "/api/roles", admin_json, R"({"name":"头部角色","perms":[]})", 200, ""},
        {"a broken body after the sign-in", "POST", "/api/roles", admin_json, "{", 400,
         broken_json},
        {"decoded before the admin check", "POST", "/api/roles", user_json, "{", 400,
         broken_json},
        {"a whole body, then the admin check", "POST", "/api/roles", user_json, R"({"name":"x","perms":[]})", 403,
         "没有权限执行此操作"},
        {"a public route reads its body", "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
         R"({"username":"head-admin","password":"wrong"})", 401, "用户名或密码错误"},
        {"a public route's body errors", "POST", "/api/auth/login", {{"Content-Type", "application/json"}}, "{", 400,
         broken_json},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpResponse r = client.request(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (r.header("Content-Type") == "application/json") {
            EXPECT_EQ(json_message(r), c.reply) << r.body;
        } else {
            EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
        }
        EXPECT_FALSE(r.header("Connection").has_value());
    }
}

// Every binding but the public ones refuses a stranger from the head, whatever body it announces;
// the public set is exactly the routes that need no sign-in.
TEST(RouteAccessTable, EveryBindingButThePublicOnesRefusesAStrangerFromTheHead) {
    TestServer s;
    s.set_login_required(true);
    std::vector<RouteAccess> table;
    build_router(s.state_ptr(), s.paths().web_dir, &table);

    const std::set<std::string> expected_public = {
        "GET /api/system/version",
        "GET /api/system/branding",
        "GET /api/system/branding/bg",
        "POST /api/auth/login",
        "GET /api/auth/config",
        "GET /api/fill/{token}",
        "POST /api/fill/{token}",
        "GET /api/region",
        "GET /api/upload-link/{token}",
        "POST /api/upload-link/{token}/file",
        // Their token comes in the query string (an <img>, a link, a WebSocket).
        "GET /api/files/preview",
        "GET /api/chat/files/{id}/download",
        "GET /ws/chat",
    };
    std::set<std::string> open;
    std::size_t refused = 0;
    const std::regex param(R"(\{[^}]+\})");
    for (const RouteAccess& route : table) {
        const std::string name = route.method + " " + route.pattern;
        if (route.access.who == Access::Who::everyone) {
            open.insert(name);
            continue;
        }
        SCOPED_TRACE(name);
        const std::string target = std::regex_replace(route.pattern, param, "1");
        HttpClient client(s.port(), std::chrono::seconds(20));
        client.send_raw(head_with_body(route.method, target, {}, 1u << 20));
        HttpResponse r = client.read_response(route.method);
        EXPECT_EQ(r.status, 401u);
        EXPECT_EQ(json_message(r), "登录已过期，请重新登录");
        EXPECT_TRUE(client.server_closed(std::chrono::seconds(10)));
        ++refused;
    }
    EXPECT_EQ(open, expected_public);
    EXPECT_GT(refused, 150u);
}

}  // namespace access_from_head_test
