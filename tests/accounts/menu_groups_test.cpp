/*
 * Exercises menu groups on three levels: reading and checking request values, the parent check
 * against a database, and the HTTP routes. The first two call the functions directly, with
 * error_of turning an AppError into text. The route tests go through a fixture that owns a
 * TestServer; its helpers send requests and also reach into the server's database, to prepare
 * states or to look at columns and audit rows that the replies leave out. Each test builds its own
 * groups, so positions and row counts can be expected exactly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "server/accounts/menu_groups.hpp"
#include "server/core/authentication.hpp"
#include "server/core/db.hpp"
#include "server/core/error.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace menu_groups_test {

namespace {

// Gives "" when f returns normally, otherwise status and message in one string, such as "400
// 父分组不能是自己". Exceptions other than AppError pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
        return "";
    } catch (const AppError& e) {
        return std::to_string(e.status) + " " + e.message;
    }
}

}  // namespace

TEST(MenuGroupBodies, ChangeBodyReadsOnlyWellTypedValues) {
    auto p = read_menu_group_patch(nlohmann::json::parse(
        R"({"name":" 甲 ","icon":"Star","sortOrder":7,"parentId":3,"extra":1})"));
    // The reader hands the name on with its blanks; trimming belongs to checked_menu_group_name.
    // The unknown key "extra" is skipped without complaint.
    EXPECT_EQ(p.name, " 甲 ");
    EXPECT_EQ(p.icon, "Star");
    EXPECT_EQ(p.sort_order, 7);
    EXPECT_TRUE(p.parent_given);
    EXPECT_EQ(p.parent_id, 3);

    // Wrong types count as absent; a parentId of any other kind means "top level".
    p = read_menu_group_patch(nlohmann::json::parse(
        R"({"name":5,"icon":null,"sortOrder":5.0,"parentId":"3"})"));
    // 5.0 is a floating-point value in JSON terms, so it does not count as an integer although it
    // is whole.
    EXPECT_FALSE(p.name);
    EXPECT_FALSE(p.icon);
    EXPECT_FALSE(p.sort_order);
    // parent_given depends on the key alone, not on its value. That is what separates "leave the
    // parent as it is" from "move to the top level".
    EXPECT_TRUE(p.parent_given);
    EXPECT_FALSE(p.parent_id);

    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and 1e3 is read as
    // floating point. Both are dropped instead of being converted.
    for (const char* body : {R"({"sortOrder":9223372036854775808,"parentId":1e3})", R"({"parentId":null})"}) {
        p = read_menu_group_patch(nlohmann::json::parse(body));
        EXPECT_FALSE(p.sort_order) << body;
        EXPECT_TRUE(p.parent_given) << body;
        EXPECT_FALSE(p.parent_id) << body;
    }
    // -2^63 is the smallest value that still fits, so it must arrive unchanged.
    p = read_menu_group_patch(nlohmann::json::parse(R"({"sortOrder":-9223372036854775808})"));
    EXPECT_EQ(p.sort_order, std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(p.parent_given);

    // Anything but an object is an object without keys.
    for (const char* body : {"[1,2]", "\"name\"", "null", "3"}) {
        p = read_menu_group_patch(nlohmann::json::parse(body));
        EXPECT_FALSE(p.name || p.icon || p.sort_order || p.parent_given) << body;
    }
}

TEST(MenuGroupBodies, NameIsTrimmedAndLimited) {
    // Twenty characters but sixty bytes in UTF-8, so a limit that counted bytes would refuse this
    // name.
    const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
    // Trimming comes before counting: the input has 23 characters, and 20 remain. The ideographic
    // space U+3000 is trimmed like the ASCII blanks.
    EXPECT_EQ(checked_menu_group_name(" \u3000" + twenty + "\t"), twenty);
    EXPECT_EQ(error_of([&] { checked_menu_group_name(twenty + "一"); }), "400 分组名称长度需为 1-20 字");
    EXPECT_EQ(error_of([] { checked_menu_group_name(" \u3000 "); }), "400 分组名称长度需为 1-20 字");
    EXPECT_EQ(error_of([] { checked_menu_group_name(""); }), "400 分组名称长度需为 1-20 字");
}

TEST(MenuGroupParents, CycleAndDepthChecks) {
    // Declared before db, so at the end of the scope db is destroyed first, while dir still
    // exists.
    testing_support::TempDir dir;
    WriteDb db = open_database(dir.path());
    // A chain g[0] <- g[1] <- ... <- g[65]: g[k] has k ancestors.
    std::vector<std::int64_t> g;
    // 66 groups are just enough to have parents on both sides of the limit: g[63] with 63
    // ancestors and g[64] with 64.
    for (int i = 0; i < 66; ++i) {
        db.exec("INSERT INTO menu_groups (name, parent_id, created_at, updated_at) VALUES ('g', ?1, 't', 't')",
                g.empty() ? std::nullopt : std::optional<std::int64_t>(g.back()));
        // Must be read before the next insert, which uses this id as its parent and then replaces
        // the last row id.
        g.push_back(db.last_insert_rowid());
    }
    db.exec("INSERT INTO menu_groups (name, created_at, updated_at) VALUES ('free', 't', 't')");
    std::int64_t free_group = db.last_insert_rowid();

    auto check = [&](std::int64_t group, std::optional<std::int64_t> parent) {
        return error_of([&] { menu_group_parent_check(db, group, parent); });
    };
    EXPECT_EQ(check(g[0], std::nullopt), "");
    EXPECT_EQ(check(g[0], g[0]), "400 父分组不能是自己");
    // The walk goes upward from the new parent: g[2], g[1], g[0]. Meeting the group itself on the
    // way means the move would close a cycle.
    EXPECT_EQ(check(g[0], g[2]), "400 不能把分组移到自己的子分组下");
    EXPECT_EQ(check(g[3], g[4]), "400 不能把分组移到自己的子分组下");
    // The opposite direction is allowed: g[2] is already an ancestor of g[5], and g[5] does not
    // occur above it.
    EXPECT_EQ(check(g[5], g[2]), "");
    EXPECT_EQ(check(free_group, g[63]), "");  // 63 ancestors still pass
    // Counting the parent itself, g[63] makes a chain of 64 groups and g[64] one of 65, the first
    // that exceeds the limit.
    EXPECT_EQ(check(free_group, g[64]), "400 分组层级过深（>64）");
    // Over HTTP a missing parent is refused with 400, so its existence is tested apart from this
    // walk.
    EXPECT_EQ(check(free_group, 999999), "");  // no such row ends the walk

    // A cycle among other groups ends in the depth refusal instead of looping.
    db.exec("UPDATE menu_groups SET parent_id = ?1 WHERE id = ?2", g[1], g[0]);
    // g[0] and g[1] are now each other's parent. free_group is not part of that loop, so the
    // comparison with the group itself can never end the walk; only the depth limit does.
    EXPECT_EQ(check(free_group, g[1]), "400 分组层级过深（>64）");
}

// ---- Over HTTP -------------------------------------------------------------------------------

namespace {

using testing_support::HttpResponse;
using testing_support::TestServer;

using testing_support::body_of;
using testing_support::message_of;
using testing_support::add_module;
using testing_support::add_user;

// GoogleTest constructs the fixture anew for each test, so a group or trigger made in one test
// does not reach the next. Requests sent without a header list are allowed to change groups.
class MenuGroupRoutes : public ::testing::Test {
protected:
    TestServer server;

    // The status is checked with EXPECT because ASSERT needs a function returning void. If the
    // creation failed, at("group") throws and ends the test there.
    nlohmann::json create(const nlohmann::json& body) {
        HttpResponse r = server.call_json("POST", "/api/menu-groups", body);
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r).at("group");
    }
    // parentId is sent only when a parent is given, so the plain form also covers a body without
    // that key.
    std::int64_t create_id(const std::string& name, std::optional<std::int64_t> parent = std::nullopt) {
        nlohmann::json body{{"name", name}};
        if (parent) body["parentId"] = *parent;
        return create(body).at("id").get<std::int64_t>();
    }
    // Takes the body as raw text, so that tests can send arrays, wrong types and numbers at the
    // edge of the range exactly as written.
    HttpResponse patch(std::int64_t id, const std::string& body) {
        return server.call("PATCH", "/api/menu-groups/" + std::to_string(id), {{"Content-Type", "application/json"}},
                           body);
    }
    unsigned patch_sort(std::int64_t id, const std::string& value) {
        return server
            .call("PATCH", "/api/menu-groups/" + std::to_string(id), {{"Content-Type", "application/json"}},
                  R"({"sortOrder":)" + value + "}")
            .status;
    }
    nlohmann::json groups(const testing_support::HeaderList& h = {}) {
        HttpResponse r = server.call("GET", "/api/menu-groups", h);
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r).at("groups");
    }
    // Fetches the list anew on each call, so it shows the stored state and not an earlier reply.
    // An unknown id gives a JSON null, which tests use to see that a group is gone.
    nlohmann::json group(std::int64_t id) {
        for (const auto& g : groups())
            if (g.at("id") == id) return g;
        return nullptr;
    }
    void sql(const std::string& s) { server.state().lock_db()->exec_script(s); }
    std::int64_t count(const std::string& q) { return server.state().lock_db()->one<std::int64_t>(q).value(); }
};

}  // namespace

TEST_F(MenuGroupRoutes, CreateAndList) {
    nlohmann::json g = create({{"name", "  一二三四五六七八九十一二三四五六七八九十\u3000"}});
    EXPECT_EQ(g.at("name"), "一二三四五六七八九十一二三四五六七八九十");
    EXPECT_EQ(g.at("icon"), "Folder");
    // Positions start at 1 when there is no group yet.
    EXPECT_EQ(g.at("sortOrder"), 1);
    EXPECT_TRUE(g.at("parentId").is_null());
    EXPECT_EQ(g.at("moduleCount"), 0);

    std::int64_t top = g.at("id").get<std::int64_t>();
    nlohmann::json child = create({{"name", "子"}, {"icon", "Star"}, {"parentId", top}});
    EXPECT_EQ(child.at("parentId"), top);
    EXPECT_EQ(child.at("icon"), "Star");
    // The child is the first under its parent and still gets 2: positions are counted over the
    // whole table, not per parent.
    EXPECT_EQ(child.at("sortOrder"), 2);
    EXPECT_TRUE(create({{"name", "空父"}, {"parentId", nullptr}}).at("parentId").is_null());

    // A body without a name is treated like a blank name: 400 with the length message, not a
    // decoding error.
    for (const nlohmann::json& bad : {nlohmann::json{{"name", " \u3000 "}}, nlohmann::json::object(),
                                      nlohmann::json{{"name", "一二三四五六七八九十一二三四五六七八九十一"}}}) {
        HttpResponse r = server.call_json("POST", "/api/menu-groups", bad);
        EXPECT_EQ(r.status, 400u) << bad;
        EXPECT_EQ(message_of(r), "分组名称长度需为 1-20 字");
    }
    HttpResponse r = server.call_json("POST", "/api/menu-groups", {{"name", "孤"}, {"parentId", 999}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "父分组不存在");
    // Creating is stricter than changing: a text as parentId is refused here with 422, while PATCH
    // takes it as "top level".
    r = server.call_json("POST", "/api/menu-groups", {{"name", "孤"}, {"parentId", "1"}});
    EXPECT_EQ(r.status, 422u);

    // The next position follows the largest, whatever the parents; the list is in that order.
    sql("UPDATE menu_groups SET sort_order = 40 WHERE id = " + std::to_string(top));
    // The largest position is 40, so the next is 41, although the other groups stand at 2 and 3.
    EXPECT_EQ(create({{"name", "后"}}).at("sortOrder"), 41);
    add_module(server.state(), "模块", {.group_id = top});
    std::vector<std::string> names;
    for (const auto& x : groups()) names.push_back(x.at("name"));
    // In the order of their positions: 2, 3, 40, 41.
    EXPECT_EQ(names, (std::vector<std::string>{"子", "空父", "一二三四五六七八九十一二三四五六七八九十", "后"}));
    EXPECT_EQ(group(top).at("moduleCount"), 1);
    // Searched in the raw text, because key order is lost once the body is parsed.
    EXPECT_NE(server.call("GET", "/api/menu-groups").body.find(R"({"icon":"Star","id":)"), std::string::npos);

    // One row for each of the four successful creations; the refused requests left none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = '新建菜单分组'"), 4);

    // A position at the top of the range is shared rather than overflowed.
    EXPECT_EQ(patch_sort(top, "9223372036854775807"), 200u);
    // The largest position is already the int64 maximum, where adding 1 would overflow, so the new
    // group gets the same value.
    EXPECT_EQ(create({{"name", "末"}}).at("sortOrder"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = '新建菜单分组' AND module_name = '子' "
                    "AND record_id IS NULL AND detail = '' AND user_name LIKE '%(单机)'"),
              1);
}

TEST_F(MenuGroupRoutes, ChangeAndParents) {
    // Builds the chain a, b, c from the top down, with other standing outside it. The cycle case
    // further down depends on this shape.
    std::int64_t a = create_id("甲");
    std::int64_t b = create_id("乙", a);
    std::int64_t c = create_id("丙", b);
    std::int64_t other = create_id("丁");

    HttpResponse r = patch(a, R"({"name":" 新甲 ","icon":"Home","sortOrder":9})");
    EXPECT_EQ(r.status, 200u) << r.body;
    nlohmann::json g = body_of(r).at("group");
    EXPECT_EQ(g.at("name"), "新甲");
    EXPECT_EQ(g.at("icon"), "Home");
    EXPECT_EQ(g.at("sortOrder"), 9);
    EXPECT_TRUE(g.at("parentId").is_null());

    // Without the key the parent stays; null or a text moves the group to the top level.
    EXPECT_EQ(body_of(patch(c, R"({"name":"丙"})")).at("group").at("parentId"), b);
    EXPECT_EQ(body_of(patch(c, R"({"parentId":)" + std::to_string(other) + "}")).at("group").at("parentId"), other);
    EXPECT_TRUE(body_of(patch(c, R"({"parentId":null})")).at("group").at("parentId").is_null());
    patch(c, R"({"parentId":)" + std::to_string(b) + "}");
    // Even a text that spells the id of an existing group is not read as a parent.
    EXPECT_TRUE(body_of(patch(c, R"({"parentId":")" + std::to_string(b) + R"("})")).at("group").at("parentId").is_null());
    // Puts c back under b. Otherwise moving a under c would no longer be a cycle, and the refusal
    // expected below would not come.
    patch(c, R"({"parentId":)" + std::to_string(b) + "}");

    struct Case {
        std::int64_t id;
        std::string body;
        unsigned status;
        std::string message;
    };
    // The pairs with id 99999 fix the order of the tests: when both group and parent are missing,
    // the parent is reported with 400; only with a valid parent does the missing group give 404.
    const Case refused[] = {
        {a, R"({"parentId":)" + std::to_string(a) + "}", 400, "父分组不能是自己"},
        {a, R"({"parentId":)" + std::to_string(c) + "}", 400, "不能把分组移到自己的子分组下"},
        {a, R"({"parentId":99999})", 400, "父分组不存在"},
        {99999, R"({"parentId":99998})", 400, "父分组不存在"},
        {99999, R"({"parentId":)" + std::to_string(a) + "}", 404, "分组不存在"},
        {99999, R"({"name":"x"})", 404, "分组不存在"},
        {a, R"({"name":"  "})", 400, "分组名称长度需为 1-20 字"},
    };
    for (const Case& k : refused) {
        r = patch(k.id, k.body);
        EXPECT_EQ(r.status, k.status) << k.body;
        EXPECT_EQ(message_of(r), k.message) << k.body;
    }
    // None of the refused requests may have changed anything in a.
    EXPECT_EQ(group(a).at("name"), "新甲");
    EXPECT_TRUE(group(a).at("parentId").is_null());

    // A body that is not an object only refreshes updated_at.
    sql("UPDATE menu_groups SET updated_at = 'old' WHERE id = " + std::to_string(b));
    r = patch(b, "[1,2]");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(body_of(r).at("group"), group(b));
    EXPECT_EQ(group(b).at("name"), "乙");
    EXPECT_EQ(group(b).at("parentId"), a);
    // The marker 'old' shows the refresh even if creation and change fall on the same clock
    // reading.
    EXPECT_NE(server.state().lock_db()->one<std::string>("SELECT updated_at FROM menu_groups WHERE id = ?1", b), "old");
    // A change writes no audit row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action != '新建菜单分组'"), 0);
}

TEST_F(MenuGroupRoutes, ChangeFailingHalfWayKeepsTheGroup) {
    std::int64_t a = create_id("甲");
    std::int64_t b = create_id("乙");
    // The trigger fires only for updates that name parent_id, so writing the name can succeed
    // before the request fails. RAISE(ABORT) undoes just the failing statement and leaves an open
    // transaction open, so rolling back is up to the server.
    sql("CREATE TRIGGER refuse_parent BEFORE UPDATE OF parent_id ON menu_groups "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    HttpResponse r = patch(b, R"({"name":"新乙","parentId":)" + std::to_string(a) + "}");
    EXPECT_EQ(r.status, 500u);
    // The trigger's own text 'refused' must not reach the client.
    EXPECT_EQ(message_of(r), "服务器内部错误");
    EXPECT_EQ(group(b).at("name"), "乙");
    EXPECT_TRUE(group(b).at("parentId").is_null());
    // The connection is shared by later requests; a transaction left open here would take in their
    // writes as well.
    EXPECT_FALSE(server.state().lock_db()->in_transaction());
}

TEST_F(MenuGroupRoutes, DeleteDetachesModulesAndChildren) {
    std::int64_t a = create_id("甲");
    std::int64_t b = create_id("乙", a);
    std::int64_t c = create_id("丙", b);
    std::int64_t other = create_id("丁");
    std::int64_t m1 = add_module(server.state(), "模块", {.group_id = a});
    add_module(server.state(), "模块", {.group_id = a});
    add_module(server.state(), "模块", {.group_id = other});

    HttpResponse r = server.call("DELETE", "/api/menu-groups/" + std::to_string(a));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_TRUE(group(a).is_null());
    EXPECT_TRUE(group(b).at("parentId").is_null());
    EXPECT_EQ(group(c).at("parentId"), b);  // grandchildren keep their parent
    EXPECT_EQ(group(other).at("moduleCount"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM modules WHERE group_id IS NULL AND id = " + std::to_string(m1)), 1);
    // The audit row keeps the name of the group, which can no longer be looked up once the group
    // is deleted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = '删除菜单分组' AND module_name = '甲'"), 1);

    r = server.call("DELETE", "/api/menu-groups/" + std::to_string(a));
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message_of(r), "分组不存在");
}

TEST_F(MenuGroupRoutes, WhoMayDoWhat) {
    create_id("甲");
    std::int64_t clerk = add_user(server.state(), "clerk", {.must_change_password = true});
    testing_support::HeaderList h{
        {"Authorization", "Bearer " + issue_token(server.state().jwt_secret, clerk, "clerk", "user", 3600)}};
    // Still obliged to change the password, the list is open to him; changes are not.
    EXPECT_EQ(groups(h).size(), 1u);
    // With the obligation lifted, the 403 answers below can only stem from the missing right, not
    // from the pending password change.
    sql("UPDATE users SET must_change_password = 0 WHERE username = 'clerk'");
    // Added so that the JSON bodies are accepted as such and the requests get as far as the test
    // of the right.
    h.emplace_back("Content-Type", "application/json");
    for (auto [method, path] : {std::pair{"POST", "/api/menu-groups"}, std::pair{"PATCH", "/api/menu-groups/1"},
                                std::pair{"DELETE", "/api/menu-groups/1"}}) {
        HttpResponse r = server.call(method, path, h, R"({"name":"x"})");
        EXPECT_EQ(r.status, 403u) << method;
        EXPECT_EQ(message_of(r), "没有权限执行此操作") << method;
    }
    EXPECT_EQ(groups().size(), 1u);
}

}  // namespace menu_groups_test
