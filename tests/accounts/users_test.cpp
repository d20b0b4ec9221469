/*
 * Sends requests to the user administration routes of a test server and checks the answers and the
 * rows they leave behind. Each test has its own server, whose database starts with one
 * administrator; bearer() signs a token when a request must come from somebody else. Seeding and
 * row checks go straight to the server's database, while listed() reads an account back through
 * the list route. Refusals are compared by exact status and message, so a new wording in the
 * server needs the same change here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/time.hpp"
#include "server/accounts/auth.hpp"
#include "server/core/password.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"

namespace users_test {

namespace {

using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::TestServer;

using testing_support::body_of;
using testing_support::message_of;

using testing_support::repeat;

// The server runs stand-alone: requests without a token act as the first administrator.
class UserRoutes : public ::testing::Test {
protected:
    // Must stay above local_admin, whose initializer already queries this server.
    TestServer server;
    std::int64_t local_admin = one("SELECT MIN(id) FROM users WHERE role = 'admin'");

    // In these three helpers the handle from lock_db() is a temporary that ends with the
    // statement. Keep it that way: a handle held in a test would still be held while the next
    // request needs the database.
    std::int64_t one(const std::string& query) { return server.state().lock_db()->one<std::int64_t>(query).value(); }
    std::string text(const std::string& query) { return server.state().lock_db()->one<std::string>(query).value(); }
    void sql(const std::string& script) { server.state().lock_db()->exec_script(script); }

    // Display names here are "名" and the username.
    std::int64_t add_user(const std::string& name, const std::string& role = "user", const std::string& status = "active") {
        return testing_support::add_user(server.state(), name,
                                         {.role = role, .status = status, .display_name = "名" + name});
    }
    // Uses one handle for both statements, because the last row id belongs to the connection that
    // made the insert.
    std::int64_t add_role(const std::string& name) {
        auto db = server.state().lock_db();
        db->exec("INSERT INTO roles (name, remark, created_at, updated_at) VALUES (?1, '', 't', 't')", name);
        return db->last_insert_rowid();
    }
    // Signs with the server's own secret, so the token is accepted as genuine. The role is written
    // into the token as given and is not compared with the users row here; a test that changes the
    // row's role has to pass the matching one.
    HeaderList bearer(std::int64_t id, const std::string& role = "user") {
        return {{"Authorization", "Bearer " + issue_token(server.state().jwt_secret, id, "n", role, 3600)}};
    }
    std::string user_path(std::int64_t id) { return "/api/users/" + std::to_string(id); }
    HttpResponse patch(std::int64_t id, const nlohmann::json& body) { return server.call_json("PATCH", user_path(id), body); }
    // Finds the account by scanning the whole list. An id that is not listed gives a JSON null, on
    // which at() throws, so a missing account fails the test instead of passing unnoticed.
    nlohmann::json listed(std::int64_t id) {
        HttpResponse r = server.call("GET", "/api/users");
        EXPECT_EQ(r.status, 200u) << r.body;
        nlohmann::json users = body_of(r).at("users");
        for (const auto& u : users)
            if (u.at("id") == id) return u;
        return nullptr;
    }
};

// Uses EXPECT, not ASSERT, so a loop over many cases goes on after a wrong one. The response body
// is printed because the message alone may not show what went wrong.
void expect_refused(const HttpResponse& r, unsigned status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(message_of(r), message) << r.body;
}

}  // namespace

TEST_F(UserRoutes, CreateChecksBodyInOrder) {
    const std::string bad_name = "用户名需为 2-32 位字母、数字或下划线";
    const std::string bad_display = "姓名长度需为 1-32 位";
    const std::string bad_password = "密码长度需为 6-64 位";
    const std::string bad_role = "角色不正确";
    const nlohmann::json good = {{"username", "clerk_1"}, {"displayName", "张三"}, {"password", "secret1"}, {"role", "user"}};
    // Works on a copy, so each case differs from the accepted body in a single key and good stays
    // unchanged for the next case.
    auto with = [&](const char* key, const nlohmann::json& value) {
        nlohmann::json b = good;
        b[key] = value;
        return b;
    };
    // Removes the key altogether. This is a different input from an empty text, yet must get the
    // same message.
    auto without = [&](const char* key) {
        nlohmann::json b = good;
        b.erase(key);
        return b;
    };
    struct Case {
        nlohmann::json body;
        std::string message;
    };
    // The lengths sit just outside the limits: 1 and 33 for the username, 33 for the display name,
    // 5 and 65 for the password. Display names are measured in characters: 32 wide ones, 96 bytes
    // in UTF-8, are accepted further down, while 33 are refused here.
    const Case cases[] = {
        {with("username", "a"), bad_name},
        {with("username", repeat("a", 33)), bad_name},
        {with("username", "a b"), bad_name},
        {with("username", "a-b"), bad_name},
        {with("username", "张三"), bad_name},
        {with("username", ""), bad_name},
        {without("username"), bad_name},
        {with("displayName", repeat("张", 33)), bad_display},
        {with("displayName", ""), bad_display},
        {with("password", "12345"), bad_password},
        {with("password", repeat("x", 65)), bad_password},
        {without("password"), bad_password},
        {with("role", "Admin"), bad_role},
        {without("role"), bad_role},
        // The first failing check answers.
        {{{"username", "a"}, {"password", "1"}}, bad_name},
        {{{"username", "ab"}, {"displayName", ""}, {"password", "1"}}, bad_display},
    };
    for (const Case& c : cases) expect_refused(server.call_json("POST", "/api/users", c.body), 400, c.message);
    // Only the administrator of the new database is there, so none of the refused bodies left a
    // row.
    EXPECT_EQ(one("SELECT COUNT(*) FROM users"), 1);

    // The limits themselves pass; texts are stored as sent.
    const nlohmann::json passing[] = {
        with("username", "ab"),
        with("username", repeat("aZ9_", 8)),
        {{"username", "wide"}, {"displayName", repeat("张", 32)}, {"password", "123456"}, {"role", "user"}},
        {{"username", "blank"}, {"displayName", "   "}, {"password", "123456"}, {"role", "user"}},
        {{"username", "longpw"}, {"displayName", "x"}, {"password", repeat("p", 64)}, {"role", "admin"}},
    };
    // The usernames all differ, otherwise a later body would be refused as a duplicate. The second
    // one is "aZ9_" eight times, which makes exactly 32 characters and uses each permitted kind.
    for (const nlohmann::json& body : passing) {
        HttpResponse r = server.call_json("POST", "/api/users", body);
        EXPECT_EQ(r.status, 200u) << body.dump() << " " << r.body;
        EXPECT_EQ(body_of(r)["user"].at("displayName"), body.at("displayName"));
    }
}

TEST_F(UserRoutes, CreateStoresANewAccount) {
    std::int64_t role = add_role("网格员");
    HttpResponse r = server.call_json(
        "POST", "/api/users", {{"username", "alice"}, {"displayName", "爱丽丝"}, {"password", "secret1"}, {"role", "user"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    nlohmann::json user = body_of(r).at("user");
    std::int64_t id = user.at("id").get<std::int64_t>();
    EXPECT_EQ(user.at("username"), "alice");
    EXPECT_EQ(user.at("role"), "user");
    EXPECT_EQ(user.at("status"), "active");
    EXPECT_EQ(user.at("mustChangePassword"), true);
    // The answer to a create has no roleIds, so bindings are checked through the list route, where
    // an account without roles shows an empty array.
    EXPECT_FALSE(user.contains("roleIds"));
    EXPECT_FALSE(user.contains("passwordHash"));
    // Compares the answer with the other time column: a new account must carry the same instant in
    // both.
    EXPECT_EQ(user.at("createdAt"), text("SELECT updated_at FROM users WHERE id = " + std::to_string(id)));
    EXPECT_EQ(listed(id).at("roleIds"), nlohmann::json::array());

    std::string hash = text("SELECT password_hash FROM users WHERE id = " + std::to_string(id));
    // A bcrypt hash begins with its variant and cost, here 2b and 10. The rest depends on a random
    // salt, so the password is checked by verifying it and not by comparing hashes.
    EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
    EXPECT_TRUE(verify_password("secret1", hash));

    // Names differ by letter case; the same name twice is refused.
    const nlohmann::json again = {{"username", "alice"}, {"displayName", "x"}, {"password", "secret1"}, {"role", "user"}};
    expect_refused(server.call_json("POST", "/api/users", again), 400, "用户名已存在");
    nlohmann::json upper = again;
    upper["username"] = "Alice";
    upper["roleIds"] = {role, role};
    r = server.call_json("POST", "/api/users", upper);
    ASSERT_EQ(r.status, 200u) << r.body;
    // The role was sent twice and must be bound once. The braces build a one-element array, not a
    // bare number.
    EXPECT_EQ(listed(body_of(r)["user"].at("id").get<std::int64_t>()).at("roleIds"), nlohmann::json{role});

    // An unknown role id creates nothing.
    upper["username"] = "bob";
    // The valid id stands first, so the request cannot be refused on its first id alone.
    upper["roleIds"] = {role, 9999};
    expect_refused(server.call_json("POST", "/api/users", upper), 500, "服务器内部错误");
    // The user row and its bindings stand or fall together. The failed request must also close its
    // transaction, or later statements on that connection would run inside it.
    EXPECT_EQ(one("SELECT COUNT(*) FROM users WHERE username = 'bob'"), 0);
    EXPECT_FALSE(server.state().lock_db()->in_transaction());
}

TEST_F(UserRoutes, KeepsAnActiveAdministrator) {
    const std::string keep = "系统至少需要保留一个可用的管理员账号";
    // Gives two active administrators, the local one and bee. The retired one is disabled and must
    // not count towards the minimum.
    std::int64_t b = add_user("bee", "admin");
    std::int64_t retired = add_user("retired", "admin", "disabled");
    std::int64_t clerk = add_user("clerk");

    // Allowed because bee is still active. After it bee is the last one, so both ways of losing an
    // administrator, a new role and a new status, have to be refused.
    EXPECT_EQ(patch(local_admin, {{"role", "user"}}).status, 200u);
    expect_refused(patch(b, {{"role", "user"}}), 400, keep);
    expect_refused(patch(b, {{"status", "disabled"}}), 400, keep);
    EXPECT_EQ(listed(b).at("role"), "admin");

    // Changes that take no administrator away pass without the count.
    EXPECT_EQ(patch(retired, {{"status", "disabled"}}).status, 200u);
    EXPECT_EQ(patch(retired, {{"role", "user"}}).status, 200u);
    EXPECT_EQ(patch(clerk, {{"status", "disabled"}}).status, 200u);
    // Bee is the only active administrator at this point, but the body leaves the account an
    // active administrator, so it passes.
    EXPECT_EQ(patch(b, {{"role", "admin"}, {"status", "active"}}).status, 200u);
    // With the local administrator back there are two again, and disabling bee, refused above, now
    // succeeds.
    EXPECT_EQ(patch(local_admin, {{"role", "admin"}}).status, 200u);
    EXPECT_EQ(patch(b, {{"status", "disabled"}}).status, 200u);
    nlohmann::json bee = listed(b);
    EXPECT_EQ(bee.at("status"), "disabled");
    EXPECT_EQ(bee.at("role"), "admin");
}

TEST_F(UserRoutes, UpdateChangesOnlyWhatIsSent) {
    std::int64_t r1 = add_role("甲");
    std::int64_t r2 = add_role("乙");
    std::int64_t u = add_user("clerk");
    sql("INSERT INTO user_roles (user_id, role_id) VALUES (" + std::to_string(u) + ", " + std::to_string(r1) + ")");
    const std::string where = " FROM users WHERE id = " + std::to_string(u);

    // An empty body is a valid update: it keeps the name and the bindings but still writes a new
    // updated_at.
    HttpResponse r = patch(u, nlohmann::json::object());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r).at("user").at("displayName"), "名clerk");
    EXPECT_NE(text("SELECT updated_at" + where), "t");
    EXPECT_EQ(listed(u).at("roleIds"), nlohmann::json{r1});

    // A null role counts as not sent, so the role stays "user". The display name keeps its outer
    // and inner spaces, and the repeated role id is bound once, replacing the earlier binding.
    r = patch(u, {{"displayName", " 新 名 "}, {"role", nullptr}, {"status", "disabled"}, {"roleIds", {r2, r2}}});
    ASSERT_EQ(r.status, 200u) << r.body;
    nlohmann::json got = listed(u);
    EXPECT_EQ(got.at("displayName"), " 新 名 ");
    EXPECT_EQ(got.at("role"), "user");
    EXPECT_EQ(got.at("status"), "disabled");
    EXPECT_EQ(got.at("roleIds"), nlohmann::json{r2});
    // An empty array removes every binding, whereas a missing roleIds, as in the first update,
    // leaves them alone.
    EXPECT_EQ(patch(u, {{"roleIds", nlohmann::json::array()}}).status, 200u);
    EXPECT_EQ(listed(u).at("roleIds"), nlohmann::json::array());

    // An unknown role changes nothing at all.
    patch(u, {{"roleIds", {r1}}});
    // The name, the status and the first role id are all acceptable; only 9999 fails. The three
    // checks below would catch an update that had saved the fields before the bindings failed.
    expect_refused(patch(u, {{"displayName", "别名"}, {"status", "active"}, {"roleIds", {r2, 9999}}}), 500, "服务器内部错误");
    got = listed(u);
    EXPECT_EQ(got.at("displayName"), " 新 名 ");
    EXPECT_EQ(got.at("status"), "disabled");
    EXPECT_EQ(got.at("roleIds"), nlohmann::json{r1});

    // Body checks answer before the account is looked up.
    const std::pair<nlohmann::json, std::string> refused[] = {
        {{{"displayName", ""}}, "姓名长度需为 1-32 位"},
        {{{"role", "root"}}, "角色不正确"},
        {{{"status", "Active"}}, "状态不正确"},
    };
    // Each body is sent to an existing and to an unknown id. Equal answers show that the lookup
    // has not happened yet.
    for (const auto& [body, message] : refused) {
        expect_refused(patch(u, body), 400, message);
        expect_refused(patch(424242, body), 400, message);
    }
    // With nothing wrong in the body the lookup is reached, and only now does the unknown id
    // matter.
    expect_refused(patch(424242, nlohmann::json::object()), 404, "用户不存在");
    // A role id sent as text has the wrong JSON type and gives 422, unlike the 400 for a wrong
    // value of the right type.
    EXPECT_EQ(patch(u, {{"roleIds", {"1"}}}).status, 422u);
}

TEST_F(UserRoutes, AdministratorsOnly) {
    std::int64_t clerk = add_user("clerk");
    HeaderList h = bearer(clerk);
    const std::pair<const char*, std::string> routes[] = {
        {"GET", "/api/users"},           {"POST", "/api/users"},
        {"PATCH", user_path(local_admin)}, {"DELETE", user_path(local_admin)},
        {"POST", user_path(local_admin) + "/reset-password"}, {"GET", "/api/audit-logs"}};
    for (const auto& [method, path] : routes) {
        // The body has no username, which would earn an administrator a 400 on create. The 403
        // shows that the right is tested before the values are checked.
        HttpResponse r = server.call_json(method, path, {{"password", "secret1"}, {"role", "user"}}, h);
        expect_refused(r, 403, "没有权限执行此操作");
    }
    // Path and body are read before the right is tested.
    EXPECT_EQ(server.call_json("PATCH", "/api/users/x", nlohmann::json::object(), h).status, 400u);
    // Here the type is wrong, so reading the body fails with 422 before the caller's right plays a
    // part.
    EXPECT_EQ(server.call_json("POST", "/api/users", {{"username", 5}}, h).status, 422u);
    EXPECT_EQ(server.call_json("GET", "/api/audit-logs?page=abc", nlohmann::json::object(), h).status, 400u);

    // An account that must still change its initial password is stopped by the gate.
    sql("UPDATE users SET must_change_password = 1, role = 'admin' WHERE id = " + std::to_string(clerk));
    // Both the row and the token now say admin, so the missing right cannot be the cause of this
    // 403; the message tells the two refusals apart.
    expect_refused(server.call("GET", "/api/users", bearer(clerk, "admin")), 403, "请先修改初始密码后再进行其他操作");
}

TEST_F(UserRoutes, ListShowsEveryAccountInIdOrder) {
    std::int64_t role = add_role("甲");
    // Accounts get rising ids as they are added, so the list must read local administrator, off,
    // bound. The index checks below depend on this order.
    std::int64_t off = add_user("off", "user", "disabled");
    std::int64_t bound = add_user("bound");
    sql("INSERT INTO user_roles (user_id, role_id) VALUES (" + std::to_string(bound) + ", " + std::to_string(role) + ")");
    HttpResponse r = server.call("GET", "/api/users");
    ASSERT_EQ(r.status, 200u);
    nlohmann::json users = body_of(r).at("users");
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0].at("id"), local_admin);
    EXPECT_EQ(users[1].at("id"), off);
    EXPECT_EQ(users[1].at("status"), "disabled");
    EXPECT_EQ(users[1].at("roleIds"), nlohmann::json::array());
    EXPECT_EQ(users[2].at("roleIds"), nlohmann::json{role});
    EXPECT_EQ(users[2].at("mustChangePassword"), false);
    // Searches the raw text, so a leak under any nested key is caught too. The search is
    // case-sensitive: "mustChangePassword" has a capital P and does not match.
    EXPECT_EQ(r.body.find("password"), std::string::npos);
    EXPECT_EQ(r.body.find("tokens"), std::string::npos);
}

TEST_F(UserRoutes, DeleteRefusesAccountsWithTraces) {
    // Without a token the caller is the local administrator, so this is an attempt to delete
    // oneself.
    expect_refused(server.call("DELETE", user_path(local_admin)), 400, "不能删除当前登录的账号");
    expect_refused(server.call("DELETE", "/api/users/424242"), 404, "用户不存在");

    std::int64_t writer = add_user("writer");
    std::string w = std::to_string(writer);
    // The writer only edited the record, which has no creator and is already in the recycle bin;
    // that still counts as 1. The same script adds a note, but the record check answers first.
    sql("INSERT INTO module_records (module_id, data, created_by, created_at, updated_by, updated_at, deleted_at) "
        "SELECT MIN(id), '{}', NULL, 't', " + w + ", 't', 't' FROM modules;"
        "INSERT INTO record_notes (record_id, visit_date, content, created_by, created_at) VALUES (1, 'd', 'c', " + w + ", 't');");
    expect_refused(server.call("DELETE", user_path(writer)), 400,
                   "该账号下有 1 条记录的创建/修改痕迹，无法删除。如果不再使用，请改用「停用」");
    // With the record gone the note is the only trace left, so the next refusal comes from the
    // note check.
    sql("DELETE FROM module_records;");
    expect_refused(server.call("DELETE", user_path(writer)), 400,
                   "该账号写过 1 条走访记录，无法删除。如果不再使用，请改用「停用」");

    std::int64_t talker = add_user("talker");
    std::string t = std::to_string(talker);
    std::string a = std::to_string(local_admin);
    // The group belongs to the local administrator, and the talker is only a member who sent three
    // messages, hence 0 groups and 3 messages in the refusal. The fixed group id lets the other
    // rows of the script refer to it.
    sql("INSERT INTO chat_groups (id, name, kind, owner_id, created_at) VALUES (1, 'g', 'group', " + a + ", 't');"
        "INSERT INTO chat_members (group_id, user_id, joined_at) VALUES (1, " + t + ", 't');"
        "INSERT INTO chat_messages (group_id, sender_id, kind, content, created_at) VALUES "
        "(1, " + t + ", 'text', 'a', 't'), (1, " + t + ", 'text', 'b', 't'), (1, " + t + ", 'text', 'c', 't');");
    expect_refused(server.call("DELETE", user_path(talker)), 400,
                   "该账号在聊天中有 0 个群组和 3 条消息记录，无法删除，请改用停用");
    EXPECT_EQ(one("SELECT COUNT(*) FROM users WHERE id IN (" + w + ", " + t + ")"), 2);

    // A count that cannot be made is an error, never "no traces".
    sql("DELETE FROM record_notes; DROP TABLE record_notes;");
    // The writer has no record or note left, so a failed count read as zero would let the deletion
    // through.
    expect_refused(server.call("DELETE", user_path(writer)), 500, "服务器内部错误");
    EXPECT_EQ(one("SELECT COUNT(*) FROM users WHERE id = " + w), 1);
}

TEST_F(UserRoutes, DeleteRemovesBindingsAndMemberships) {
    std::int64_t role = add_role("甲");
    std::int64_t member = add_user("member");
    std::int64_t retired = add_user("retired", "admin", "disabled");
    std::string m = std::to_string(member);
    // The member joined a group but neither owns it nor wrote in it. Membership and role bindings
    // are no traces: they do not block the deletion and have to go with the account.
    sql("INSERT INTO user_roles (user_id, role_id) VALUES (" + m + ", " + std::to_string(role) + ");"
        "INSERT INTO chat_groups (id, name, kind, owner_id, created_at) VALUES (1, 'g', 'group', " + std::to_string(local_admin) + ", 't');"
        "INSERT INTO chat_members (group_id, user_id, joined_at) VALUES (1, " + m + ", 't');");

    HttpResponse r = server.call("DELETE", user_path(member));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(one("SELECT COUNT(*) FROM users WHERE id = " + m), 0);
    EXPECT_EQ(one("SELECT COUNT(*) FROM user_roles WHERE user_id = " + m), 0);
    EXPECT_EQ(one("SELECT COUNT(*) FROM chat_members WHERE user_id = " + m), 0);

    // The audit row names the caller without the stand-alone mark.
    std::string caller = text("SELECT display_name FROM users WHERE id = " + std::to_string(local_admin));
    // Seeding by SQL writes no audit rows, so the one row here comes from the deletion.
    EXPECT_EQ(one("SELECT COUNT(*) FROM audit_logs"), 1);
    // The row keeps the display name and the username of the deleted account, so both have to be
    // known before the user row disappears. There is no record to point to, hence the NULL.
    EXPECT_EQ(one("SELECT COUNT(*) FROM audit_logs WHERE user_name = '" + caller + "' AND action = '删除用户' AND "
                  "module_name = '名member' AND record_id IS NULL AND detail = '账号 member'"),
              1);

    // A disabled administrator is never the last active one.
    EXPECT_EQ(server.call("DELETE", user_path(retired)).status, 200u);
    // A deleted account's token is refused.
    expect_refused(server.call("GET", "/api/auth/me", bearer(member)), 401, "账号不可用，请联系管理员");
}

TEST_F(UserRoutes, ResetPassword) {
    std::int64_t u = add_user("clerk");
    std::int64_t off = add_user("off", "user", "disabled");
    auto reset = [&](std::int64_t id, const nlohmann::json& body) {
        return server.call_json("POST", user_path(id) + "/reset-password", body);
    };
    expect_refused(reset(u, {{"password", "12345"}}), 400, "密码长度需为 6-64 位");
    expect_refused(reset(u, nlohmann::json::object()), 400, "密码长度需为 6-64 位");
    // The password is judged before the account is looked up: the same unknown id gives 404 only
    // once the password is acceptable.
    expect_refused(reset(424242, {{"password", "12345"}}), 400, "密码长度需为 6-64 位");
    expect_refused(reset(424242, {{"password", "123456"}}), 404, "用户不存在");

    // A token of an earlier second is revoked by the reset.
    HeaderList before = bearer(u);
    // Taken after the token was signed, so the token's second is not later than this one. The loop
    // waits for the clock to pass it: a token signed at second 1000 then meets a reset at 1001 or
    // later. Without the wait both could fall into the same second and the outcome would depend on
    // timing.
    std::int64_t issued = now_unix_seconds();
    while (now_unix_seconds() == issued) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Shows that the token still works just before the reset, so the refusal afterwards is due to
    // the reset and not to the wait.
    EXPECT_EQ(server.call("GET", "/api/auth/me", before).status, 200u);
    // Three wide characters and three digits make 6 characters, the lower limit.
    HttpResponse r = reset(u, {{"password", "新密码123"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    expect_refused(server.call("GET", "/api/auth/me", before), 401, "登录态已过期，请重新登录");

    const std::string where = " FROM users WHERE id = " + std::to_string(u);
    EXPECT_TRUE(verify_password("新密码123", text("SELECT password_hash" + where)));
    // A password set by an administrator is treated like an initial one and must be changed by its
    // owner.
    EXPECT_EQ(listed(u).at("mustChangePassword"), true);
    EXPECT_EQ(listed(u).at("status"), "active");
    // The cutoff stored by the reset must lie after the second in which the old token was signed.
    EXPECT_GT(one("SELECT tokens_valid_after" + where), issued);
    // The account's status is not the reset's business.
    EXPECT_EQ(reset(off, {{"password", "123456"}}).status, 200u);
    EXPECT_EQ(listed(off).at("status"), "disabled");
    // Both resets succeeded, yet unlike a deletion they leave no audit row.
    EXPECT_EQ(one("SELECT COUNT(*) FROM audit_logs"), 0);
}

}  // namespace users_test
