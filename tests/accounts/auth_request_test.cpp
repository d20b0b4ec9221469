/*
 * Checks how a request or a bare token is turned into a current user, or refused with a status and
 * message. AuthDb supplies accounts, roles, the login mode and signed tokens; request builds the
 * HTTP side; outcome flattens the result into one string so that tables of cases can be compared.
 * Tokens take their issue time from the clock at the moment they are made, so tests set the fake
 * clock before issuing and move it before verifying. Verification relies on the account row for
 * role, status and name, and the login mode decides what happens without a token.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/authentication.hpp"
#include "server/core/db.hpp"
#include "server/core/state.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"

namespace auth_request_test {

namespace {

constexpr std::int64_t T = 1767225600;  // the fake clock's start
const char* const placeholder_hash = "$2b$04$abcdefghijklmnopqrstuu5Bq7i6M0uUeLdXvtqQv0f5sV9nB1VJe";

// A migrated database (account 1 is the first administrator "admin", who must change the
// initial password) and the state around it.
struct AuthDb {
    // Declared before state so that it is destroyed after it: the database lives in this
    // directory.
    testing_support::TempDir dir;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();

    AuthDb() {
        state->jwt_secret = "request-test-secret";
        state->data_dir = dir.path();
        state->db = open_database(dir.path());
    }
    WriteDb& db() { return state->db; }

    // The defaults describe an account that passes: active, no password change pending, and no
    // cut-off for older tokens.
    std::int64_t add_user(const std::string& username, const std::string& role, const std::string& status = "active",
                          bool must_change = false, std::int64_t tokens_valid_after = 0) {
        return testing_support::add_user(db(), username,
                                         {.role = role,
                                          .status = status,
                                          .display_name = username + "名",
                                          .password_hash = placeholder_hash,
                                          .must_change_password = must_change,
                                          .tokens_valid_after = tokens_valid_after});
    }
    void grant(std::int64_t user_id, const std::string& role_name, const std::vector<std::string>& perms) {
        db().exec("INSERT INTO roles (name, created_at, updated_at) VALUES (?1, 'x', 'x')", role_name);
        // The role's id must be read before the permission inserts below, which can change
        // last_insert_rowid().
        std::int64_t role_id = db().last_insert_rowid();
        for (const auto& p : perms) db().exec("INSERT INTO role_permissions (role_id, perm) VALUES (?1, ?2)", role_id, p);
        db().exec("INSERT INTO user_roles (user_id, role_id) VALUES (?1, ?2)", user_id, role_id);
    }
    void set_login_required(bool on) {
        db().exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('loginRequired', ?1, 'x')",
                  on ? "true" : "false");
    }
    // Signs with the secret of this state. The username in the token is the fixed text "name", so
    // a real name in a result must come from the database. The role is whatever the caller claims,
    // which lets a test claim one the account does not have.
    std::string token(std::int64_t id, const std::string& role = "user", std::uint64_t lifetime = 3600) {
        return issue_token(state->jwt_secret, id, "name", role, lifetime);
    }
};

// "ok <id> <role> <stand_alone>" or "<status> <message>".
template <class F>
std::string outcome(F&& f) {
    // Only AppError becomes text. Another exception type passes through and fails the test, so an
    // unexpected error cannot look like a refusal.
    try {
        CurrentUser u = f();
        return "ok " + std::to_string(u.id) + " " + u.role + (u.stand_alone ? " stand-alone" : "");
    } catch (const AppError& e) {
        return std::to_string(e.status) + " " + e.message;
    }
}

// The Authorization value is used as given, scheme included, so cases can send a malformed one;
// nullopt sends no header at all, which differs from an empty token.
http::Request request(std::string path, std::string peer, std::optional<std::string> authorization = std::nullopt,
                      std::string method = "GET") {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    r.peer.ip = std::move(peer);
    if (authorization) r.headers.emplace_back("Authorization", *authorization);
    return r;
}

// These texts begin with the status because outcome writes it before the message; a case therefore
// checks both at once.
const std::string expired = "401 登录已过期，请重新登录";
const std::string unusable = "401 账号不可用，请联系管理员";
const std::string without_iat = "401 登录协议已升级，请重新登录";
const std::string revoked = "401 登录态已过期，请重新登录";
const std::string remote = "401 单机模式下只接受本机请求；要让局域网/其他电脑访问，请先在系统设置里开启账号密码登录";
const std::string no_admin = "401 系统内没有可用的管理员账号，请联系运维";
const std::string gate = "403 请先修改初始密码后再进行其他操作";

}  // namespace

TEST(VerifyToken, AccountRowDecides) {
    clk::testing::FakeClock clock;
    AuthDb t;
    // The cut-off for zhang is T itself, which lets tokens issued at T and at T - 1 test both
    // sides of the boundary.
    std::int64_t zhang = t.add_user("zhang", "user", "active", false, T);
    std::int64_t off = t.add_user("off", "user", "disabled", false, T + 100);
    std::int64_t bare = t.add_user("bare", "user");
    // Both roles grant "module:1:view"; the list expected further down holds it once, so
    // duplicates across roles must be merged.
    t.grant(zhang, "录入", {"module:1:view", "files:view"});
    t.grant(zhang, "查看", {"module:1:view", "dashboard:view"});

    std::string same_second = t.token(zhang);
    std::string claims_admin = t.token(zhang, "admin");
    std::string admin_token = t.token(1, "admin");
    // Issue times come from the clock, so it is set back for the older tokens: T - 1 is one second
    // before the cut-off of zhang.
    clock.set(std::chrono::system_clock::from_time_t(T - 1));
    std::string second_earlier = t.token(zhang);
    std::string disabled_and_old = t.token(off);
    clock.set(std::chrono::system_clock::from_time_t(0));
    // Issued at 0, the token needs a lifetime of T + 3600 to be still running at T. With the
    // default 3600 s it would be refused as expired, and the check on the issue time would not be
    // reached.
    std::string iat_zero = t.token(zhang, "user", T + 3600);
    std::string disabled_iat_zero = t.token(off, "user", T + 3600);
    // Back to T before anything is verified.
    clock.set(std::chrono::system_clock::from_time_t(T));

    struct Case {
        const char* name;
        std::string token;
        std::string expected;
    };
    // Besides single faults, some rows combine two to fix the order of checks: a disabled account
    // is reported as unusable even when its token has issue time 0 or predates the cut-off. A
    // deleted account gets the same text as a disabled one, and a foreign signature the same text
    // as an expired token.
    const Case cases[] = {
        {"issued in the second of tokens_valid_after", same_second, "ok " + std::to_string(zhang) + " user"},
        {"role in the token is not trusted", claims_admin, "ok " + std::to_string(zhang) + " user"},
        {"administrator", admin_token, "ok 1 admin"},
        {"user without roles", t.token(bare), "ok " + std::to_string(bare) + " user"},
        {"a second before tokens_valid_after", second_earlier, revoked},
        {"iat 0", iat_zero, without_iat},
        {"disabled account beats the iat checks", disabled_iat_zero, unusable},
        {"disabled and revoked", disabled_and_old, unusable},
        {"deleted account", t.token(999), unusable},
        {"other secret", issue_token("other", zhang, "zhang", "user", 3600), expired},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome([&] { return verify_token(*t.state, c.token); }), c.expected) << c.name;

    CurrentUser u = verify_token(*t.state, same_second);
    EXPECT_EQ(u.username, "zhang");
    EXPECT_EQ(u.display_name, "zhang名");
    EXPECT_FALSE(u.stand_alone);
    std::vector<std::string> perms = u.permissions;
    // Sorted because the order in which permissions are returned is not part of what is checked.
    std::sort(perms.begin(), perms.end());
    EXPECT_EQ(perms, (std::vector<std::string>{"dashboard:view", "files:view", "module:1:view"}));
    // An administrator's list is empty, as is that of a user without roles; callers have to go by
    // the role to tell them apart.
    EXPECT_TRUE(verify_token(*t.state, admin_token).permissions.empty());
    EXPECT_TRUE(verify_token(*t.state, admin_token).must_change_password);
    EXPECT_TRUE(verify_token(*t.state, t.token(bare)).permissions.empty());
}

TEST(UserPermissions, FailureGivesEmptyList) {
    AuthDb t;
    std::int64_t u = t.add_user("zhang", "user");
    t.grant(u, "r", {"files:view"});
    EXPECT_EQ(user_permissions(t.db(), u), std::vector<std::string>{"files:view"});
    // Removing the table makes the permission query fail. The result must then be an empty list,
    // so an error grants nothing, and no exception reaches the caller.
    t.db().exec_script("DROP TABLE user_roles");
    EXPECT_TRUE(user_permissions(t.db(), u).empty());
}

TEST(AuthenticateRequest, ModesPeersAndGate) {
    clk::testing::FakeClock clock;
    AuthDb t;
    std::int64_t zhang = t.add_user("zhang", "user");
    std::int64_t wang = t.add_user("wang", "user", "active", true);
    const std::string ok_zhang = "ok " + std::to_string(zhang) + " user";
    const std::string ok_wang = "ok " + std::to_string(wang) + " user";
    const std::string local_admin = "ok 1 admin stand-alone";
    std::string zhang_bearer = "Bearer " + t.token(zhang);
    std::string wang_bearer = "Bearer " + t.token(wang);
    std::string admin_bearer = "Bearer " + t.token(1, "admin");
    // Lives until T + 10, and the clock then moves to T + 71, 61 s past its end. The tokens with
    // the default 3600 s are still running.
    std::string expired_bearer = "Bearer " + t.token(zhang, "user", 10);
    clock.advance(std::chrono::seconds(71));

    // method stands last with a default, so rows that use GET can leave it out.
    struct Case {
        bool login_required;
        std::string path;
        std::string peer;
        std::optional<std::string> authorization;
        std::string expected;
        std::string method = "GET";
    };
    const Case cases[] = {
        // Stand-alone mode without a token: loopback peers only, as the first administrator,
        // whose pending password change does not gate the local machine.
        {false, "/api/records", "127.0.0.1", std::nullopt, local_admin},
        {false, "/api/records", "127.0.0.2", std::nullopt, local_admin},
        {false, "/api/records", "::1", std::nullopt, local_admin},
        {false, "/api/records", "::ffff:127.0.0.1", std::nullopt, remote},
        {false, "/api/records", "192.168.1.20", std::nullopt, remote},
        {false, "/api/records", "", std::nullopt, remote},
        {false, "/api/records", "127.0.0.1", "bearer " + t.token(zhang), local_admin},
        {false, "/api/records", "127.0.0.1", "Bearer 令牌", local_admin},
        // Stand-alone mode with a token: that token's account, wherever it comes from.
        {false, "/api/records", "192.168.1.20", zhang_bearer, ok_zhang},
        {false, "/api/records", "127.0.0.1", expired_bearer, expired},
        {false, "/api/records", "127.0.0.1", "Bearer ", expired},
        {false, "/api/records", "127.0.0.1", "Bearer  " + t.token(zhang), expired},
        {false, "/api/records", "127.0.0.1", admin_bearer, gate},
        {false, "/api/auth/me", "127.0.0.1", admin_bearer, "ok 1 admin"},
        // Network mode.
        {true, "/api/records", "127.0.0.1", std::nullopt, expired},
        {true, "/api/records", "127.0.0.1", "bearer " + t.token(zhang), expired},
        {true, "/api/records", "10.0.0.7", zhang_bearer, ok_zhang},
        {true, "/api/records", "10.0.0.7", expired_bearer, expired},
        // The initial-password gate.
        {true, "/api/auth/me", "10.0.0.7", wang_bearer, ok_wang},
        {true, "/api/modules", "10.0.0.7", wang_bearer, ok_wang},
        {true, "/api/auth/config", "10.0.0.7", wang_bearer, ok_wang},
        {true, "/api/system/branding", "10.0.0.7", wang_bearer, ok_wang},
        {true, "/api/auth/change-password", "10.0.0.7", wang_bearer, ok_wang, "POST"},
        {true, "/api/menu-groups", "10.0.0.7", wang_bearer, ok_wang, "POST"},
        {true, "/api/auth/me/", "10.0.0.7", wang_bearer, gate},
        {true, "/api/modules/3/fields", "10.0.0.7", wang_bearer, gate},
        {true, "/api/auth/profile", "10.0.0.7", wang_bearer, gate, "POST"},
        {true, "", "10.0.0.7", wang_bearer, gate},
    };
    for (const auto& c : cases) {
        // Written anew for each row, so rows of both modes can stand in any order.
        t.set_login_required(c.login_required);
        http::Request req = request(c.path, c.peer, c.authorization, c.method);
        EXPECT_EQ(outcome([&] { return authenticate_request(*t.state, req); }), c.expected)
            << (c.login_required ? "network " : "stand-alone ") << c.method << " " << c.path << " from '" << c.peer
            << "' with " << c.authorization.value_or("no header");
    }

    // The query string is not part of the gated path.
    t.set_login_required(true);
    http::Request with_query = request("/api/auth/me", "10.0.0.7", wang_bearer);
    with_query.target = "/api/auth/me?x=1";
    with_query.query = "x=1";
    EXPECT_EQ(outcome([&] { return authenticate_request(*t.state, with_query); }), ok_wang);
}

TEST(AuthenticateRequest, FirstActiveAdministrator) {
    AuthDb t;
    t.set_login_required(false);
    http::Request local = request("/api/records", "127.0.0.1");
    std::int64_t second = t.add_user("admin2", "admin");
    // With account 1 disabled, the next active administrator takes over the stand-alone role; it
    // is not tied to id 1.
    t.db().exec("UPDATE users SET status = 'disabled' WHERE id = 1");
    EXPECT_EQ(outcome([&] { return authenticate_request(*t.state, local); }),
              "ok " + std::to_string(second) + " admin stand-alone");
    // Called directly, this takes no request and so does no peer check; that belongs to
    // authenticate_request.
    CurrentUser u = local_mode_user(*t.state);
    EXPECT_EQ(u.username, "admin2");
    EXPECT_TRUE(u.permissions.empty());
    t.db().exec("UPDATE users SET status = 'disabled'");
    EXPECT_EQ(outcome([&] { return authenticate_request(*t.state, local); }), no_admin);
    // Now the accounts are active but none is an administrator. Both conditions are needed, and an
    // ordinary user is not used as a substitute.
    t.db().exec("UPDATE users SET status = 'active', role = 'user'");
    EXPECT_EQ(outcome([&] { return local_mode_user(*t.state); }), no_admin);
}

TEST(AuthenticateQueryToken, Modes) {
    AuthDb t;
    std::int64_t wang = t.add_user("wang", "user", "active", true);
    http::PeerAddr local{"127.0.0.1", 5000};
    http::PeerAddr lan{"192.168.1.20", 5000};
    t.set_login_required(false);
    // An empty string means that no token was sent, so the peer address decides, as it does for
    // requests without a header.
    EXPECT_EQ(outcome([&] { return authenticate_query_token(*t.state, local, ""); }), "ok 1 admin stand-alone");
    EXPECT_EQ(outcome([&] { return authenticate_query_token(*t.state, lan, ""); }), remote);
    EXPECT_EQ(outcome([&] { return authenticate_query_token(*t.state, lan, t.token(wang)); }),
              "ok " + std::to_string(wang) + " user");  // no initial-password gate here
    t.set_login_required(true);
    // A missing token has its own message here, while one that cannot be decoded gets the general
    // text for expired logins. Loopback gives no access once login is required.
    EXPECT_EQ(outcome([&] { return authenticate_query_token(*t.state, local, ""); }), "401 缺少 token");
    EXPECT_EQ(outcome([&] { return authenticate_query_token(*t.state, local, "x.y.z"); }), expired);
}

}  // namespace auth_request_test
