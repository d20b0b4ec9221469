/*
 * Checks the small rules behind sign-in and permissions by calling them directly, with no server
 * or database. Requests and users are built by hand. Checks that refuse by throwing AppError go
 * through status_of, which turns the outcome into one string, so the status and the exact message
 * are compared together. The other functions return plain values that are compared as they are.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/accounts/auth.hpp"

namespace auth_checks_test {

namespace {

// Gives "ok" when nothing is thrown, else the status and message, such as "403 " followed by the
// text. Another kind of exception is not caught and fails the test.
std::string status_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const AppError& e) {
        return std::to_string(e.status) + " " + e.message;
    }
    return "ok";
}

CurrentUser user_with(std::vector<std::string> perms, std::string role = "user") {
    CurrentUser u;
    u.id = 3;
    u.username = "wang";
    u.display_name = "王五";
    u.role = std::move(role);
    u.permissions = std::move(perms);
    return u;
}

}  // namespace

TEST(BearerToken, HeaderVariants) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> token;
    };
    // A header without a usable bearer token gives no value, while a bearer prefix with nothing
    // after it gives an empty string. The two must stay distinct, because a request with an empty
    // token still tried to sign in by token.
    const Case cases[] = {
        {{{"Authorization", "Bearer abc.def.ghi"}}, "abc.def.ghi"},
        {{{"authorization", "Bearer abc"}}, "abc"},            // header names are case-insensitive
        {{{"Authorization", "Bearer "}}, ""},                  // reaches the verifier empty
        {{{"Authorization", "Bearer  abc"}}, " abc"},          // untrimmed
        {{{"Authorization", "Bearer a\tb"}}, "a\tb"},          // TAB is allowed
        {{{"Authorization", "bearer abc"}}, std::nullopt},     // the prefix is case-sensitive
        {{{"Authorization", "Bearer"}}, ""},                   // "Bearer " once the parser trimmed it
        {{{"Authorization", "Bearerabc"}}, std::nullopt},
        {{{"Authorization", "Basic abc"}}, std::nullopt},
        {{{"Authorization", ""}}, std::nullopt},
        {{{"Authorization", "Bearer 令牌"}}, std::nullopt},     // bytes above 0x7E
        {{{"Authorization", "Bearer a\x01"}}, std::nullopt},
        {{}, std::nullopt},
        {{{"Authorization", "Basic x"}, {"Authorization", "Bearer abc"}}, std::nullopt},  // only the first counts
    };
    for (const auto& c : cases) {
        http::Request req;
        req.headers = c.headers;
        auto got = bearer_token(req);
        if (c.token) {
            ASSERT_TRUE(got.has_value()) << *c.token;
            EXPECT_EQ(*got, *c.token);
        } else {
            // The last header list but one is empty, so the failure text must not index into it
            // blindly.
            EXPECT_FALSE(got.has_value()) << (c.headers.empty() ? "" : c.headers[0].second);
        }
    }
}

TEST(LoopbackPeer, Addresses) {
    // The whole 127 block counts, and so does ::1 in its short or long spelling.
    for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::1", "0:0:0:0:0:0:0:1"})
        EXPECT_TRUE(is_loopback_peer(ip)) << ip;
    // An IPv4 address mapped into IPv6 does not count, nor do host names, or addresses with a port
    // or a blank.
    for (const char* ip : {"::ffff:127.0.0.1", "192.168.1.20", "10.0.0.1", "128.0.0.1", "0.0.0.0", "::", "",
                           "localhost", "127.0.0.1:8848", " 127.0.0.1", "fe80::1"})
        EXPECT_FALSE(is_loopback_peer(ip)) << ip;
}

TEST(InitialPasswordGate, AllowedPaths) {
    // Paths are compared whole and with letter case. A trailing slash, a deeper path or a query
    // string no longer matches, so the caller has to pass the path without its query.
    for (const char* p : {"/api/auth/me", "/api/modules", "/api/auth/config", "/api/menu-groups",
                          "/api/system/branding", "/api/auth/change-password"})
        EXPECT_TRUE(initial_password_gate_allows(p)) << p;
    for (const char* p : {"/api/auth/me/", "/api/modules/3/fields", "/api/auth/profile", "/API/auth/me", "",
                          "/", "/api/system/branding/bg", "/api/auth/me?x=1"})
        EXPECT_FALSE(initial_password_gate_allows(p)) << p;
}

TEST(PermissionChecks, ExactKeysAndAdministrators) {
    // The administrator holds no keys at all and still passes, so the role alone decides.
    CurrentUser admin = user_with({}, "admin");
    EXPECT_EQ(status_of([&] { require_module_perm(admin, 12, "delete"); }), "ok");
    EXPECT_EQ(status_of([&] { require_files_perm(admin, "upload"); }), "ok");

    CurrentUser u = user_with({"module:12:view", "files:view", "module:-4:add"});
    const std::string no_module = "403 没有权限执行此操作";
    const std::string no_files = "403 没有文件管理的此项权限";
    EXPECT_EQ(status_of([&] { require_module_perm(u, 12, "view"); }), "ok");
    EXPECT_EQ(status_of([&] { require_module_perm(u, -4, "add"); }), "ok");
    EXPECT_EQ(status_of([&] { require_module_perm(u, 12, "edit"); }), no_module);
    // Ids 120 and 1 both resemble the granted 12; a comparison by prefix would let one of them
    // through.
    EXPECT_EQ(status_of([&] { require_module_perm(u, 120, "view"); }), no_module);
    EXPECT_EQ(status_of([&] { require_module_perm(u, 1, "view"); }), no_module);
    EXPECT_EQ(status_of([&] { require_files_perm(u, "view"); }), "ok");
    EXPECT_EQ(status_of([&] { require_files_perm(u, "upload"); }), no_files);
    // The role must be exactly "admin".
    CurrentUser shouting = user_with({}, "ADMIN");
    EXPECT_EQ(status_of([&] { require_module_perm(shouting, 1, "view"); }), no_module);
}

TEST(ActorLabel, StandAloneSuffix) {
    CurrentUser u = user_with({}, "admin");
    u.display_name = "管理员";
    EXPECT_EQ(actor_label(u), "管理员");
    // The suffix marks actions done in stand-alone mode, and the display name itself stays
    // unchanged.
    u.stand_alone = true;
    EXPECT_EQ(actor_label(u), "管理员(单机)");
}

TEST(ValidateUsername, Rule) {
    const std::string refused = "400 用户名需为 2-32 位字母、数字或下划线";
    for (const std::string& ok : std::vector<std::string>{"ab", "Zhang_3", std::string(32, 'x'), "__"})
        EXPECT_EQ(status_of([&] { validate_username(ok); }), "ok") << ok;
    // The last name is built with an explicit length to keep its NUL byte. A check that stopped at
    // the NUL would see the valid name "ab".
    for (const std::string& bad : std::vector<std::string>{"a", "", std::string(33, 'x'), "zhang-san", "张三", "ab c",
                                                          std::string("ab\0c", 4)})
        EXPECT_EQ(status_of([&] { validate_username(bad); }), refused) << bad;
}

TEST(LoginLockMessage, Rounding) {
    // Below 60 the seconds are shown as they are. From 60 on, minutes are rounded up, so that the
    // wait is not understated: 61 gives 2, 121 gives 3, and 180 is exactly 3.
    const std::pair<std::int64_t, const char*> cases[] = {
        {1, "密码错误次数过多，请 1 秒后再试"},      {59, "密码错误次数过多，请 59 秒后再试"},
        {60, "密码错误次数过多，请 1 分钟后再试"},   {61, "密码错误次数过多，请 2 分钟后再试"},
        {121, "密码错误次数过多，请 3 分钟后再试"},  {179, "密码错误次数过多，请 3 分钟后再试"},
        {180, "密码错误次数过多，请 3 分钟后再试"},
    };
    for (auto [s, text] : cases) EXPECT_EQ(login_lock_message(s), text) << s;
}

TEST(UserJson, ShapeAndPerms) {
    CurrentUser admin = user_with({"module:1:view"}, "admin");
    admin.must_change_password = true;
    // Comparing the dumped text fixes the order of the keys as well as their values. For an
    // administrator the stored keys are replaced by a single "*".
    EXPECT_EQ(user_json(admin).dump(),
              R"({"id":3,"username":"wang","displayName":"王五","role":"admin","mustChangePassword":true,"perms":["*"]})");
    CurrentUser u = user_with({"module:1:view", "files:view"});
    EXPECT_EQ(user_json(u)["perms"], nlohmann::ordered_json::parse(R"(["module:1:view","files:view"])"));
    // A user without permissions gets an empty array, not null.
    EXPECT_EQ(user_json(user_with({}))["perms"], nlohmann::ordered_json::array());
}

}  // namespace auth_checks_test
