/*
 * Sends requests straight to the login and own-account handlers and checks the JSON replies, audit
 * rows, log lines and database changes that follow. LoginDb gives a test its own database and
 * application state, login_as and call build the request, and Reply holds the parsed answer. Tests
 * that depend on lock or token times create a FakeClock first and advance it in steps, so
 * remaining seconds and token ages are exact. Failed logins are counted per name and peer address,
 * so the order of attempts within a test matters: a success or a run-out lock starts a new series.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/build_settings.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/accounts/auth.hpp"
#include "server/core/db.hpp"
#include "server/core/password.hpp"
#include "server/core/state.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"

namespace auth_login_test {

using namespace std::chrono_literals;

namespace {

constexpr std::int64_t T = 1767225600;  // the fake clock's start

// A migrated database with the first administrator "admin" (initial password, must change it)
// and the state around it; handlers are called the way the router calls them.
struct LoginDb {
    // Members are destroyed in reverse order, so the directory object outlives this object's hold
    // on the state and on the database opened in that directory.
    testing_support::TempDir dir;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();

    // The secret has to be in place before a handler runs: login signs with it, and the tests
    // decode and issue tokens with the same value.
    LoginDb() {
        state->jwt_secret = "login-test-secret";
        state->data_dir = dir.path();
        state->db = open_database(dir.path());
    }
    WriteDb& db() { return state->db; }

    // Cost 4 keeps the many verifications of the limiter sequences quick.
    std::int64_t add_user(const std::string& username, const std::string& password, const std::string& role = "user",
                          const std::string& status = "active") {
        // The display name differs from the username ("zhang" gives "zhang名"), so a check on one
        // cannot pass by reading the other.
        return testing_support::add_user(db(), username,
                                         {.role = role,
                                          .status = status,
                                          .display_name = username + "名",
                                          .password_hash = hash_password(password, 4)});
    }
    // The setting is stored as the text "true" or "false". REPLACE overwrites an existing row, so
    // a test can switch modes several times, and the next handler call sees the new mode.
    void set_login_required(bool on) {
        db().exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('loginRequired', ?1, 'x')",
                  on ? "true" : "false");
    }
    // COUNT(*) yields a row even when nothing matches, so the dereferenced optional has a value
    // and "no entries" reads as 0.
    std::int64_t audit_rows(const std::string& action = "登录失败") {
        return *db().one<std::int64_t>("SELECT COUNT(*) FROM audit_logs WHERE action = ?1", action);
    }
    // The highest id is taken as the newest entry; an empty table gives "" instead of an empty
    // optional.
    std::string last_audit_detail() {
        return db().one<std::string>("SELECT detail FROM audit_logs ORDER BY id DESC LIMIT 1").value_or("");
    }
};

// message() gives "" when the body has no such key, so comparing a success reply with an error
// text fails as a plain mismatch. It needs a JSON object as body, since value() throws on other
// JSON types.
struct Reply {
    unsigned status;
    nlohmann::json body;
    std::string message() const { return body.value("message", ""); }
};

// Runs the handler inside reply_or_error, so refusals such as 400 and 401 come back as a Reply
// with a status. An http::Rejection from body decoding is not turned into a reply; it leaves this
// function, and tests that provoke one must catch it. The response body has to be JSON, otherwise
// parse throws.
Reply call(http::Response (*handler)(AppState&, http::Request&), AppState& state, std::string method,
           std::string path, const std::string& body, std::string peer = "127.0.0.1",
           std::optional<std::string> token = std::nullopt) {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.target = req.path;
    req.peer.ip = std::move(peer);
    // An empty body means neither content type nor body is set, which is how the GET calls are
    // made.
    if (!body.empty()) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = http::Body::from_bytes(body);
    }
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    http::Response resp = reply_or_error([&] { return handler(state, req); });
    return {resp.status, nlohmann::json::parse(resp.body)};
}

// The address becomes the peer address and thereby part of what failures are counted under;
// changing it gives the same name a separate count.
Reply login_as(LoginDb& t, const std::string& user, const std::string& password, const std::string& ip,
               bool remember = false) {
    nlohmann::json body{{"username", user}, {"password", password}, {"rememberMe", remember}};
    return call(login, *t.state, "POST", "/api/auth/login", body.dump(), ip);
}

// The same text is expected for a wrong password, an unknown name, an unusable stored hash and a
// disabled account tried with a wrong password, so the reply does not tell these cases apart.
const std::string wrong = "用户名或密码错误";

}  // namespace

TEST(Login, SuccessShapeAndLifetimes) {
    clk::testing::FakeClock clock;
    LoginDb t;
    std::int64_t zhang = t.add_user("zhang", "pass-zhang");
    t.db().exec("INSERT INTO roles (name, created_at, updated_at) VALUES ('r', 'x', 'x')");
    // last_insert_rowid() refers to the role inserted just above, so no other insert may come
    // between the two statements. The next statement finds the role by name, because this insert
    // may have changed that id.
    t.db().exec("INSERT INTO role_permissions (role_id, perm) VALUES (last_insert_rowid(), 'module:1:view')");
    t.db().exec("INSERT INTO user_roles (user_id, role_id) SELECT ?1, id FROM roles WHERE name = 'r'", zhang);

    Reply admin = login_as(t, "admin", build_settings::initial_admin_password, "10.1.0.1");
    ASSERT_EQ(admin.status, 200u) << admin.body;
    // The whole object is compared, so an added, missing or renamed field fails the test. The
    // administrator gets the single entry "*", while an ordinary user gets the permissions of the
    // assigned roles.
    EXPECT_EQ(admin.body["user"], nlohmann::json::parse(R"({"id":1,"username":"admin","displayName":"系统管理员",
        "role":"admin","mustChangePassword":true,"perms":["*"]})"));
    Claims c = decode_token(t.state->jwt_secret, admin.body["token"].get<std::string>());
    EXPECT_EQ(c.id, 1);
    // The fake clock stands still at T, so the issue time can be compared exactly.
    EXPECT_EQ(c.iat, static_cast<std::uint64_t>(T));
    // Without rememberMe a token lives 12 hours: 12 * 3600 = 43200 s.
    EXPECT_EQ(c.exp - c.iat, 43200u);

    Reply user = login_as(t, "zhang", "pass-zhang", "10.1.0.1", true);
    ASSERT_EQ(user.status, 200u) << user.body;
    EXPECT_EQ(user.body["user"]["perms"], nlohmann::json::parse(R"(["module:1:view"])"));
    EXPECT_EQ(user.body["user"]["mustChangePassword"], false);
    c = decode_token(t.state->jwt_secret, user.body["token"].get<std::string>());
    // With rememberMe it lives 30 days: 30 * 86400 = 2592000 s.
    EXPECT_EQ(c.exp - c.iat, 2592000u);
    EXPECT_EQ(verify_token(*t.state, user.body["token"].get<std::string>()).id, zhang);
    EXPECT_EQ(t.audit_rows(), 0);  // a successful login writes no audit row
}

TEST(Login, EmptyFieldsAndNamesAsSent) {
    LoginDb t;
    t.add_user("zhang", "pass-zhang");
    // Missing fields are handled like empty ones: "{}" still decodes, and the handler itself
    // answers 400. No audit row results, because these requests never count as failed logins.
    for (const char* body : {"{}", R"({"username":"zhang"})", R"({"username":"","password":"x"})"}) {
        Reply r = call(login, *t.state, "POST", "/api/auth/login", body, "10.2.0.1");
        EXPECT_EQ(r.status, 400u) << body;
        EXPECT_EQ(r.message(), "请输入用户名和密码") << body;
    }
    EXPECT_EQ(t.audit_rows(), 0);
    // A body that is not the record is the decoder's rejection.
    try {
        // Valid JSON of the wrong shape fails in decoding, before the handler's own checks, so it
        // surfaces as an exception and not as a Reply. ADD_FAILURE is reached only if nothing is
        // thrown.
        call(login, *t.state, "POST", "/api/auth/login", R"("admin")", "10.2.0.1");
        ADD_FAILURE() << "a JSON string was taken";
    } catch (const http::Rejection& r) {
        EXPECT_EQ(r.status, 422u);
        EXPECT_NE(r.body.find("struct LoginReq"), std::string::npos) << r.body;
    }
    EXPECT_THROW(call(login, *t.state, "POST", "/api/auth/login", R"({"username":"a","password":"b","rememberMe":"yes"})"),
                 http::Rejection);
    // The name is compared exactly: no case folding, no trimming.
    for (const char* name : {"Zhang", " zhang", "zhang "}) {
        Reply r = login_as(t, name, "pass-zhang", "10.2.0.1");
        EXPECT_EQ(r.status, 401u) << name;
        EXPECT_EQ(r.message(), wrong) << name;
    }
    // The exact name succeeds with the same password, which shows that the three refusals above
    // were due to the name alone.
    EXPECT_EQ(login_as(t, "zhang", "pass-zhang", "10.2.0.1").status, 200u);
}

TEST(Login, OrdinaryAccountLocksAtTheTenthFailure) {
    clk::testing::FakeClock clock;
    LoginDb t;
    t.add_user("zhang", "pass-zhang");
    const std::string ip = "10.3.0.1";
    // Nine failures stay below the ordinary threshold of ten, so the reply and the audit detail
    // carry no hint of a lock yet.
    for (int i = 1; i <= 9; ++i) {
        Reply r = login_as(t, "zhang", "nope", ip);
        EXPECT_EQ(r.status, 401u);
        EXPECT_EQ(r.message(), wrong) << i;
        EXPECT_EQ(t.last_audit_detail(), "IP 10.3.0.1");
    }
    // The attempt that sets the lock already gets the lock reply, and it is still audited, with a
    // longer detail. The full 180 s are shown as 3 minutes.
    Reply tenth = login_as(t, "zhang", "nope", ip);
    EXPECT_EQ(tenth.message(), "密码错误次数过多，请 3 分钟后再试");
    EXPECT_EQ(t.last_audit_detail(), "IP 10.3.0.1，已触发账号冷却");
    EXPECT_EQ(t.audit_rows(), 10);
    EXPECT_EQ(*t.db().one<std::string>("SELECT user_name FROM audit_logs ORDER BY id DESC LIMIT 1"), "zhang");

    // Locked: even the right password gets the lock reply, and nothing is recorded.
    EXPECT_EQ(login_as(t, "zhang", "pass-zhang", ip).message(), "密码错误次数过多，请 3 分钟后再试");
    clock.advance(121s);
    // 180 - 121 = 59 s remain; below a minute the reply changes from minutes to seconds. The audit
    // count stays at 10 because attempts during a lock write no row.
    EXPECT_EQ(login_as(t, "zhang", "pass-zhang", ip).message(), "密码错误次数过多，请 59 秒后再试");
    EXPECT_EQ(t.audit_rows(), 10);
    // Another address is counted apart.
    EXPECT_EQ(login_as(t, "zhang", "pass-zhang", "10.3.0.2").status, 200u);
    clock.advance(59s);
    // 121 + 59 = 180 s have passed, so the lock has just ended. The refused attempts in between
    // did not extend it.
    EXPECT_EQ(login_as(t, "zhang", "pass-zhang", ip).status, 200u);
}

TEST(Login, AdministratorLocksAtTheThirtiethFailureForAMinute) {
    clk::testing::FakeClock clock;
    LoginDb t;
    // Replaces the initial hash with one of cost 4, since this test verifies the administrator's
    // password about thirty times.
    t.db().exec("UPDATE users SET password_hash = ?1 WHERE id = 1", hash_password("right-one", 4));
    const std::string ip = "10.4.0.1";
    for (int i = 1; i <= 29; ++i) ASSERT_EQ(login_as(t, "admin", "nope", ip).message(), wrong) << i;
    // An administrator's lock lasts 60 s, shown as 1 minute; after 59 s the reply below counts the
    // one second left.
    EXPECT_EQ(login_as(t, "admin", "nope", ip).message(), "密码错误次数过多，请 1 分钟后再试");
    EXPECT_EQ(login_as(t, "admin", "right-one", ip).message(), "密码错误次数过多，请 1 分钟后再试");
    clock.advance(59s);
    EXPECT_EQ(login_as(t, "admin", "right-one", ip).message(), "密码错误次数过多，请 1 秒后再试");
    clock.advance(1s);
    // The run-out lock is removed before verifying: a wrong password starts a new series.
    EXPECT_EQ(login_as(t, "admin", "nope", ip).message(), wrong);
    EXPECT_EQ(login_as(t, "admin", "right-one", ip).status, 200u);
}

TEST(Login, NameWithoutAccountCountsAsOrdinary) {
    clk::testing::FakeClock clock;
    LoginDb t;
    const std::string ip = "10.5.0.1";
    // A name that matches no account gets the ordinary threshold of ten, not the administrator's
    // thirty, and the same replies as an existing user. Its failures are audited under the name as
    // sent.
    for (int i = 1; i <= 9; ++i) ASSERT_EQ(login_as(t, "Ghost", "x", ip).message(), wrong);
    EXPECT_EQ(login_as(t, "Ghost", "x", ip).message(), "密码错误次数过多，请 3 分钟后再试");
    EXPECT_EQ(*t.db().one<std::int64_t>("SELECT COUNT(*) FROM audit_logs WHERE user_name = 'Ghost'"), 10);
}

TEST(Login, DisabledAccountsInvalidHashesAndClearing) {
    clk::testing::FakeClock clock;
    LoginDb t;
    t.add_user("off", "pass-off", "user", "disabled");
    t.add_user("zhang", "pass-zhang");
    std::int64_t broken = t.add_user("broken", "x");
    t.db().exec("UPDATE users SET password_hash = 'abJ5a3ZDjrGlk' WHERE id = ?1", broken);  // DES, not bcrypt
    const std::string ip = "10.6.0.1";

    // With a wrong password the disabled state stays hidden, and the attempt is audited like
    // another failure.
    EXPECT_EQ(login_as(t, "off", "nope", ip).message(), wrong);
    EXPECT_EQ(t.audit_rows(), 1);
    // The status is reported only once the password has matched. This refusal adds no audit row,
    // so the count stays at 1.
    Reply r = login_as(t, "off", "pass-off", ip);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.message(), "账号已停用，请联系管理员");
    EXPECT_EQ(t.audit_rows(), 1);

    // A stored hash that bcrypt cannot check counts as a wrong password and does not become a
    // server error.
    EXPECT_EQ(login_as(t, "broken", "x", ip).message(), wrong);

    // A success after nine failures starts the count again.
    for (int i = 0; i < 9; ++i) login_as(t, "zhang", "nope", ip);
    EXPECT_EQ(login_as(t, "zhang", "pass-zhang", ip).status, 200u);
    // Had the success not cleared the count, the first of these nine would be the tenth failure
    // and would return the lock reply.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(login_as(t, "zhang", "nope", ip).message(), wrong);
}

TEST(Login, RescuedAdministratorMustChangePassword) {
    LoginDb t;
    t.db().exec("UPDATE users SET password_hash = ?1, must_change_password = 1 WHERE id = 1",
                hash_password(build_settings::rescue_password, 4));
    // The pending change does not block the login itself; it is reported in the reply, and a token
    // is still issued.
    Reply r = login_as(t, "admin", build_settings::rescue_password, "10.7.0.1");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body["user"]["mustChangePassword"], true);
}

TEST(OwnAccount, MeAndConfig) {
    LoginDb t;
    std::int64_t zhang = t.add_user("zhang", "pass-zhang");
    t.db().exec("INSERT INTO roles (name, created_at, updated_at) VALUES ('r', 'x', 'x')");
    t.db().exec("INSERT INTO role_permissions (role_id, perm) VALUES (last_insert_rowid(), 'files:view')");
    t.db().exec("INSERT INTO user_roles (user_id, role_id) SELECT ?1, id FROM roles WHERE name = 'r'", zhang);
    std::string token = issue_token(t.state->jwt_secret, zhang, "zhang", "user", 600);

    t.set_login_required(true);
    Reply me = call(get_me, *t.state, "GET", "/api/auth/me", "", "10.8.0.1", token);
    ASSERT_EQ(me.status, 200u);
    EXPECT_EQ(me.body["user"]["perms"], nlohmann::json::parse(R"(["files:view"])"));
    // With login required, the loopback or network address is no help: a request without a token
    // gets 401.
    EXPECT_EQ(call(get_me, *t.state, "GET", "/api/auth/me", "", "10.8.0.1").status, 401u);

    // The configuration is answered without a token, as a client needs it before anyone has logged
    // in.
    Reply cfg = call(get_auth_config, *t.state, "GET", "/api/auth/config", "", "10.8.0.1");
    EXPECT_EQ(cfg.body["loginRequired"], true);
    std::string notice = cfg.body["notice"].get<std::string>();
    // Substring checks leave the rest of the notice free to change.
    EXPECT_NE(notice.find(build_settings::support_phone), std::string::npos);
    EXPECT_NE(notice.find("免费"), std::string::npos);

    t.set_login_required(false);
    EXPECT_EQ(call(get_auth_config, *t.state, "GET", "/api/auth/config", "", "10.8.0.1").body["loginRequired"], false);
    // With login switched off, a loopback request without a token acts as the first administrator,
    // hence "admin" and "*" instead of the permissions of zhang.
    me = call(get_me, *t.state, "GET", "/api/auth/me", "", "127.0.0.1");
    EXPECT_EQ(me.body["user"]["perms"], nlohmann::json::parse(R"(["*"])"));
    EXPECT_EQ(me.body["user"]["username"], "admin");
}

TEST(OwnAccount, ChangePassword) {
    clk::testing::FakeClock clock;
    LoginDb t;
    std::int64_t zhang = t.add_user("zhang", "pass-zhang");
    t.db().exec("UPDATE users SET must_change_password = 1 WHERE id = ?1", zhang);
    // Two tokens one second apart: this one is issued at T, same_second at T + 1, the second in
    // which the password is later changed.
    std::string earlier = issue_token(t.state->jwt_secret, zhang, "zhang", "user", 3600);
    clock.advance(1s);
    std::string same_second = issue_token(t.state->jwt_secret, zhang, "zhang", "user", 3600);
    auto change = [&](const std::string& token, const std::string& old_pw, const std::string& new_pw) {
        nlohmann::json body{{"oldPassword", old_pw}, {"newPassword", new_pw}};
        return call(change_password, *t.state, "POST", "/api/auth/change-password", body.dump(), "10.9.0.1", token);
    };

    // Stand-alone mode has no own password, even with a valid token.
    t.set_login_required(false);
    Reply r = change(same_second, "pass-zhang", "new-secret");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.message(),
              "当前是单机/无登录模式，没有「自己的密码」可改。要管理密码请先到「系统设置 → 登录方式」开启账号密码登录，再回个人中心改密");

    t.set_login_required(true);
    const std::string length = "新密码长度需为 6-64 位";
    // Length is counted in characters: this text has five, one too few, although it takes 15 bytes
    // in UTF-8. The next line is one over the upper limit of 64.
    EXPECT_EQ(change(same_second, "pass-zhang", "五个字密码").message(), length);
    EXPECT_EQ(change(same_second, "pass-zhang", std::string(65, 'a')).message(), length);
    // An empty old password gets the same answer as a wrong one, so there is no separate message
    // for a missing field.
    EXPECT_EQ(change(same_second, "", "new-secret").message(), "原密码不正确");
    EXPECT_EQ(change(same_second, "pass-zhangX", "new-secret").message(), "原密码不正确");

    // Six Chinese characters are six characters; the initial-password gate lets this path through.
    r = change(same_second, "pass-zhang", "六个汉字密码");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, nlohmann::json::parse(R"({"ok":true})"));
    auto st = t.db().query("SELECT must_change_password, tokens_valid_after FROM users WHERE id = ?1", zhang);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.i64(0), 0);
    // The change stores its own second, T + 1, as the earliest valid issue time. The token from T
    // is older and is refused below; the one from T + 1 is equal and stays valid, so the current
    // session survives.
    EXPECT_EQ(st.i64(1), T + 1);

    EXPECT_EQ(call(get_me, *t.state, "GET", "/api/auth/me", "", "10.9.0.1", earlier).message(), "登录态已过期，请重新登录");
    EXPECT_EQ(call(get_me, *t.state, "GET", "/api/auth/me", "", "10.9.0.1", same_second).status, 200u);
    EXPECT_EQ(login_as(t, "zhang", "pass-zhang", "10.9.0.1").message(), wrong);
    EXPECT_EQ(login_as(t, "zhang", "六个汉字密码", "10.9.0.1").status, 200u);
    // The one row comes from the login with the old password just above; the two refused changes
    // with a wrong old password add none.
    EXPECT_EQ(t.audit_rows("登录失败"), 1);  // the change itself writes no audit row
}

TEST(OwnAccount, Profile) {
    LoginDb t;
    logging::Capture cap;
    std::int64_t zhang = t.add_user("zhang", "pass-zhang");
    t.add_user("li", "pass-li");
    t.set_login_required(true);
    std::string token = issue_token(t.state->jwt_secret, zhang, "zhang", "user", 3600);
    auto profile = [&](const std::string& username, const std::string& display) {
        nlohmann::json body{{"username", username}, {"displayName", display}};
        return call(update_profile, *t.state, "POST", "/api/auth/profile", body.dump(), "10.10.0.1", token);
    };
    const std::string bad_name = "用户名需为 2-32 位字母、数字或下划线";
    // Exactly twenty characters, the longest display name accepted; adding one more must be
    // refused.
    const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
    struct Case {
        std::string username, display, message;
    };
    // The names of 1 and 33 characters lie just outside the range 2 to 32. The blank display name
    // includes U+3000, the ideographic space, which must be trimmed too for the name to count as
    // empty. The last row collides with the second account added above.
    const Case refused[] = {
        {"z", "张三", bad_name},
        {"zhang-san", "张三", bad_name},
        {"张三", "张三", bad_name},
        {std::string(33, 'z'), "张三", bad_name},
        {"zhang", " \u3000 ", "名称不能为空"},
        {"zhang", twenty + "十", "名称最多 20 个字"},
        {"li", "张三", "该登录账号已被其他用户使用"},
    };
    for (const auto& c : refused) {
        Reply r = profile(c.username, c.display);
        EXPECT_EQ(r.status, 400u) << c.username;
        EXPECT_EQ(r.message(), c.message) << c.username;
    }

    // Same user name, new display name: accepted, no log line.
    Reply r = profile("zhang", "\u3000" + twenty + " ");
    // The display name sent has 22 characters, 20 once the spaces at both ends are gone, so
    // trimming has to come before the length check.
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, nlohmann::json({{"ok", true}, {"username", "zhang"}, {"displayName", twenty}}));
    EXPECT_EQ(cap.count("app_lib::server::auth", "将登录账号改为"), 0u);

    // The username is trimmed as well before its characters are checked; otherwise the spaces
    // would make it invalid.
    r = profile("  zhang_3 ", "张三");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body["username"], "zhang_3");
    EXPECT_EQ(cap.count("app_lib::server::auth", "用户 zhang 将登录账号改为 zhang_3"), 1u);
    EXPECT_EQ(*t.db().one<std::string>("SELECT username || '/' || display_name FROM users WHERE id = ?1", zhang),
              "zhang_3/张三");
    // The token keeps working and reads the new name.
    EXPECT_EQ(verify_token(*t.state, token).username, "zhang_3");
}

}  // namespace auth_login_test
