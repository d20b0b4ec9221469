#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/build_settings.hpp"
#include "server/accounts/auth.hpp"
#include "support/process_limits.hpp"
#include "support/test_server.hpp"

namespace auth_http_test {

using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::TestServer;

namespace {

using testing_support::body_of;

void set_login_required(TestServer& s, bool on) {
    auto db = s.state().lock_db();
    db->exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('loginRequired', ?1, 'x')",
             on ? "true" : "false");
}

HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace

TEST(AuthHttp, SignInAndOwnAccountInNetworkMode) {
    TestServer s;
    set_login_required(s, true);

    // Public: the login page's configuration.
    HttpResponse cfg = s.call("GET", "/api/auth/config");
    ASSERT_EQ(cfg.status, 200u);
    EXPECT_EQ(body_of(cfg)["loginRequired"], true);

    HttpResponse me = s.call("GET", "/api/auth/me");
    EXPECT_EQ(me.status, 401u);
    EXPECT_EQ(body_of(me), nlohmann::json({{"message", "登录已过期，请重新登录"}}));

    HttpResponse in = s.call_json("POST", "/api/auth/login",
                                  {{"username", "admin"}, {"password", build_settings::initial_admin_password}});
    ASSERT_EQ(in.status, 200u) << in.body;
    EXPECT_EQ(in.header("Content-Type"), "application/json");
    std::string token = body_of(in)["token"].get<std::string>();
    EXPECT_EQ(body_of(in)["user"]["perms"], nlohmann::json::parse(R"(["*"])"));

    // The initial password must be changed first.
    me = s.call("GET", "/api/auth/me?x=1", bearer(token));
    ASSERT_EQ(me.status, 200u);
    EXPECT_EQ(body_of(me)["user"]["mustChangePassword"], true);
    HttpResponse profile = s.call_json("POST", "/api/auth/profile", {{"username", "admin"}, {"displayName", "管理员"}},
                                       bearer(token));
    EXPECT_EQ(profile.status, 403u);
    EXPECT_EQ(body_of(profile)["message"], "请先修改初始密码后再进行其他操作");

    HttpResponse changed = s.call_json(
        "POST", "/api/auth/change-password",
        {{"oldPassword", build_settings::initial_admin_password}, {"newPassword", "a-new-secret"}}, bearer(token));
    ASSERT_EQ(changed.status, 200u) << changed.body;
    // The token of this second still works; a fresh login with the new password is not gated.
    HttpResponse again = s.call_json("POST", "/api/auth/login", {{"username", "admin"}, {"password", "a-new-secret"}});
    ASSERT_EQ(again.status, 200u);
    EXPECT_EQ(body_of(again)["user"]["mustChangePassword"], false);
    profile = s.call_json("POST", "/api/auth/profile", {{"username", "admin"}, {"displayName", "管理员"}},
                          bearer(body_of(again)["token"].get<std::string>()));
    EXPECT_EQ(profile.status, 200u) << profile.body;
}

TEST(AuthHttp, FailedLoginsCarryThePeerAddress) {
    TestServer s;
    for (int i = 0; i < 10; ++i)
        s.call_json("POST", "/api/auth/login", {{"username", "nobody-http"}, {"password", "x"}});
    HttpResponse locked = s.call_json("POST", "/api/auth/login", {{"username", "nobody-http"}, {"password", "x"}});
    EXPECT_EQ(locked.status, 401u);
    EXPECT_EQ(body_of(locked)["message"], "密码错误次数过多，请 3 分钟后再试");
    auto db = s.state().lock_db();
    EXPECT_EQ(*db->one<std::int64_t>("SELECT COUNT(*) FROM audit_logs WHERE action = '登录失败'"), 10);
    EXPECT_EQ(*db->one<std::string>("SELECT detail FROM audit_logs ORDER BY id DESC LIMIT 1"),
              "IP 127.0.0.1，已触发账号冷却");
}

TEST(AuthHttp, StandAloneServesTheLocalAdministrator) {
    TestServer s;
    HttpResponse me = s.call("GET", "/api/auth/me");
    ASSERT_EQ(me.status, 200u) << me.body;
    EXPECT_EQ(body_of(me)["user"]["username"], "admin");
    HttpResponse change = s.call_json("POST", "/api/auth/change-password",
                                      {{"oldPassword", build_settings::initial_admin_password}, {"newPassword", "abcdefg"}});
    EXPECT_EQ(change.status, 400u);
    // A broken body after a refused authentication is never read: the 401 comes first.
    set_login_required(s, true);
    HttpResponse refused = s.call("POST", "/api/auth/change-password", {{"Content-Type", "application/json"}}, "{");
    EXPECT_EQ(refused.status, 401u);
}

TEST(AuthHttp, BrokenBearerOverTheSocketIsNeverTheLocalAdministrator) {
    TestServer s;
    struct Case {
        const char* authorization;
        unsigned stand_alone;  // the status from loopback in stand-alone mode
    };
    const Case cases[] = {
        {"Bearer ", 401},   {"Bearer    ", 401}, {"Bearer \t", 401},
        {"Bearer  abc", 401}, {"Bearer abc", 401}, {"bearer abc", 200},
        {"Basic YWRtaW4=", 200}, {"", 200},
    };
    for (bool network : {false, true}) {
        set_login_required(s, network);
        for (const auto& c : cases) {
            HttpResponse me = s.call("GET", "/api/auth/me", {{"Authorization", c.authorization}});
            unsigned expected = network ? 401u : c.stand_alone;
            EXPECT_EQ(me.status, expected) << c.authorization << (network ? " (network)" : "");
            if (me.status == 401u) EXPECT_EQ(body_of(me)["message"], "登录已过期，请重新登录") << c.authorization;
            else EXPECT_EQ(body_of(me)["user"]["username"], "admin") << c.authorization;
        }
    }
}

// The login is public: a body far larger than any real one (a name of at most 32 characters and a
// password) is refused with the HTTP layer's 413 before it is read, so that strangers cannot make
// the server hold it. The reply comes while almost all of a 10 MB body is still unsent, and the
// process's peak memory (the in-process server shares it) hardly moves.
TEST(LoginRoute, AHugeBodyIsRefusedBeforeItIsRead) {
    TestServer s;
    const std::string start = R"({"username":")";
    const std::string slice(64 * 1024, 'a');
    struct Case {
        const char* what;
        std::string head;
        std::string first;  // the body's first bytes as framed on the wire
    };
    const Case cases[] = {
        {"announced length", "Content-Length: 10485760\r\n", start + slice},
        {"chunked", "Transfer-Encoding: chunked\r\n", "10000\r\n" + (start + slice).substr(0, 0x10000) + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool measured = testing_support::reset_peak_resident();
        const std::uint64_t before = testing_support::resident_bytes().value_or(0);
        testing_support::HttpClient client(s.port());
        client.send_raw("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + c.head +
                        "\r\n" + c.first);
        HttpResponse r = client.read_response("POST");
        EXPECT_EQ(r.status, 413u);
        EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
        // The rest of the 10 MB, which the server swallows or refuses as it closes.
        for (std::size_t sent = slice.size(); sent < (10u << 20); sent += slice.size()) client.send_raw(slice);
        EXPECT_TRUE(client.server_closed(std::chrono::seconds(10)));
        const std::uint64_t peak = testing_support::peak_resident_bytes().value_or(0);
        if (measured) { EXPECT_LT(peak, before + (4u << 20)) << "peak " << peak << ", before " << before; }
    }
    // The largest real login still reaches the handler.
    HttpResponse real = s.call_json("POST", "/api/auth/login",
                                    {{"username", std::string(32, 'n')}, {"password", std::string(200, 'p')}, {"rememberMe", true}});
    EXPECT_EQ(real.status, 401u);
    EXPECT_EQ(body_of(real), nlohmann::json({{"message", "用户名或密码错误"}}));
}

// A failed login records the name as submitted, but at most its first 64 characters ("…" marking
// a cut): the audit row and the limiter key stay small whatever a stranger sends. Names cut to the
// same 64 characters are one limiter key.
TEST(LoginRoute, AFailedLoginKeepsAtMost64CharactersOfTheName) {
    TestServer s;
    std::string chinese;
    for (int i = 0; i < 1000; ++i) chinese += "名";
    const std::string sixty_four(64, 'x');
    struct Case {
        std::string name;
        std::string stored;
    };
    const Case cases[] = {
        {std::string(3900, 'a'), std::string(64, 'a') + "…"},
        {chinese, chinese.substr(0, 64 * 3) + "…"},
        {sixty_four, sixty_four},
        {sixty_four + "y", sixty_four + "…"},
    };
    for (const Case& c : cases) {
        HttpResponse r = s.call_json("POST", "/api/auth/login", {{"username", c.name}, {"password", "x"}});
        ASSERT_EQ(r.status, 401u) << r.body;
        auto db = s.state().lock_db();
        EXPECT_EQ(db->one<std::string>("SELECT user_name FROM audit_logs ORDER BY id DESC LIMIT 1").value_or(""),
                  c.stored);
    }
    // Ten more with names that differ only after their 64th character: one key, locked at the tenth.
    const std::string common(64, 'k');
    HttpResponse last;
    for (int i = 0; i < 10; ++i)
        last = s.call_json("POST", "/api/auth/login", {{"username", common + std::to_string(i)}, {"password", "x"}});
    EXPECT_EQ(body_of(last), nlohmann::json({{"message", "密码错误次数过多，请 3 分钟后再试"}}));
    EXPECT_EQ(login_limiter_key(std::string(100000, 'z'), "127.0.0.1"), std::string(64, 'z') + "…|127.0.0.1");
}

}  // namespace auth_http_test
