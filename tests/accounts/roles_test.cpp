/*
 * Covers roles and the permission keys they hold, from the grammar of one key up to the HTTP
 * routes. The first tests call the validation, the tree builders and the storage functions
 * directly; the rest use a fixture with its own TestServer. Both halves meet in the tree: the
 * leaves it offers must be keys that validation accepts, while its headings must be refused.
 * Replies are compared with sorted key lists, and triggers placed in the database make requests
 * fail midway to show that nothing half-written remains.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/db.hpp"
#include "server/core/error.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace roles_test {

namespace {

// The message of the AppError that validate_role_req throws, or "" when it passes.
std::string validation_error(const RoleReq& req) {
    try {
        validate_role_req(req);
        return "";
    } catch (const AppError& e) {
        // Checked here for every refusal, so that the callers need to compare only the message.
        EXPECT_EQ(e.status, 400);
        return e.message;
    }
}

using testing_support::repeat;

std::vector<std::string> keys_of(const std::vector<PermissionNode>& nodes) {
    std::vector<std::string> keys;
    for (const auto& n : nodes) keys.push_back(n.key);
    return keys;
}

}  // namespace

TEST(PermissionKeys, Grammar) {
    struct Case {
        const char* key;
        bool valid;
    };
    // Only the form is judged; whether module 12 exists plays no part. The number may have one
    // sign and leading zeros but must fit in 64 bits, so 9223372036854775807 passes and the next
    // one up does not. Nothing is trimmed and letter case counts. The actions belong to their
    // area: tasks has manage, files has not. Headings of the tree such as "feature:files" and
    // "group:5" are no keys.
    const Case cases[] = {
        {"module:12:view", true},
        {"module:-3:fill", true},
        {"module:12:manage", true},
        {"module:+7:view", true},
        {"module:007:export", true},
        {"module:9223372036854775807:add", true},
        {"module:-9223372036854775808:add", true},
        {"files:upload", true},
        {"files:view", true},
        {"files:delete", true},
        {"tasks:manage", true},
        {"tasks:add", true},
        {"certs:generate", true},
        {"dashboard:view", true},
        {"module:12:View", false},
        {"module::view", false},
        {"module:12:view:", false},
        {"module:9223372036854775808:view", false},
        {"module:-9223372036854775809:view", false},
        {"module:+-1:view", false},
        {"module:+:view", false},
        {"module:1a:view", false},
        {"module: 1:view", false},
        {"module:１:view", false},
        {"module:12", false},
        {"module:12:admin", false},
        {"files:manage", false},
        {"dashboard:add", false},
        {"tasks", false},
        {"", false},
        {"files:view ", false},
        {"Files:view", false},
        {"certs:view:1", false},
        {"feature:files", false},
        {"group:5", false},
        {"*", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_permission_key(c.key), c.valid) << c.key;
}

TEST(PermissionKeys, RoleValidation) {
    const std::string twenty_han = "一二三四五六七八九十一二三四五六七八九十";
    const std::string hundred(100, 'x');
    struct Case {
        RoleReq req;
        std::string error;
    };
    // The name is trimmed before it is counted, the remark is not: 98 letters and three blanks
    // make 101 and are refused. Lengths are in characters, so 100 Chinese characters pass although
    // they take 300 bytes. Repeated keys are no error, and of several bad keys the first is named,
    // here "module:12:View" ahead of "tasks".
    const Case cases[] = {
        {{"录入员", "", {}}, ""},
        {{"  " + twenty_han + "\u3000 ", "", {}}, ""},
        {{twenty_han + "多", "", {}}, "角色名称长度需为 1-20 字"},
        {{"  ", "", {}}, "角色名称长度需为 1-20 字"},
        {{"", "", {}}, "角色名称长度需为 1-20 字"},
        {{"a", hundred, {}}, ""},
        {{"a", std::string(98, 'x') + "  " + " ", {}}, "备注不能超过 100 字"},
        {{"a", repeat("备", 100), {}}, ""},
        {{"a", repeat("备", 101), {}}, "备注不能超过 100 字"},
        // The name is checked before the remark, the remark before the keys.
        {{"", std::string(101, 'x'), {"bad"}}, "角色名称长度需为 1-20 字"},
        {{"a", std::string(101, 'x'), {"bad"}}, "备注不能超过 100 字"},
        {{"a", "", {"files:view", "files:view", "module:1:manage"}}, ""},
        {{"a", "", {"files:view", "module:12:View", "tasks"}}, "权限串格式不正确: module:12:View"},
        {{"a", "", {"files:view "}}, "权限串格式不正确: files:view "},
        {{"a", "", {"module:12:view:"}}, "权限串格式不正确: module:12:view:"},
    };
    for (const Case& c : cases) EXPECT_EQ(validation_error(c.req), c.error) << c.req.name << " / " << c.req.remark;
}

TEST(PermissionTree, FixedNodes) {
    const auto& nodes = fixed_permission_nodes();
    EXPECT_EQ(keys_of(nodes),
              (std::vector<std::string>{"feature:dashboard", "feature:tasks", "feature:certs", "feature:files"}));
    nlohmann::json j = permission_nodes_json(nodes);
    // Compared byte for byte, with the object keys in ascending order. The raw strings need the
    // delimiter j because labels such as "管理(改/删全部任务)" contain a closing parenthesis followed by a
    // quote, which would end a plain raw string.
    EXPECT_EQ(j.dump(),
              R"j([{"children":[{"key":"dashboard:view","label":"查看"}],"key":"feature:dashboard","label":"数据看板"},)j"
              R"j({"children":[{"key":"tasks:view","label":"查看"},{"key":"tasks:add","label":"创建任务"},)j"
              R"j({"key":"tasks:manage","label":"管理(改/删全部任务)"}],"key":"feature:tasks","label":"待办任务"},)j"
              R"j({"children":[{"key":"certs:view","label":"查看可用模板"},{"key":"certs:generate","label":"生成证明文件"},)j"
              R"j({"key":"certs:manage","label":"管理模板(扫描/新建/改/删)"}],"key":"feature:certs","label":"证明开具"},)j"
              R"j({"children":[{"key":"files:view","label":"查看与下载"},{"key":"files:upload","label":"上传与新建"},)j"
              R"j({"key":"files:delete","label":"删除"}],"key":"feature:files","label":"文件管理"}])j");
    // Every leaf the tree offers is a key a role may hold.
    for (const auto& section : nodes)
        for (const auto& l : *section.children) EXPECT_TRUE(is_valid_permission_key(l.key)) << l.key;
    // Both calls must give the same object, not an equal copy, so a reference to the list stays
    // usable across calls.
    EXPECT_EQ(&nodes, &fixed_permission_nodes());
}

TEST(PermissionTree, ModuleNodes) {
    EXPECT_TRUE(permission_module_nodes({}).empty());
    // The third value marks a built-in module, and anything but 0 counts, hence the 7. Built-in
    // modules offer three leaves, the others eight.
    auto nodes = permission_module_nodes({{12, "户籍", 0}, {3, "党员", 1}, {-4, "负", 7}});
    // The order of the input is kept, not sorted by id. ASSERT stops the test here if nodes are
    // missing, because the lines below index into the list.
    ASSERT_EQ(keys_of(nodes), (std::vector<std::string>{"module:12", "module:3", "module:-4"}));
    EXPECT_EQ(nodes[0].label, "户籍");
    // There is no manage leaf for an ordinary module, although the grammar accepts
    // "module:12:manage".
    EXPECT_EQ(keys_of(*nodes[0].children),
              (std::vector<std::string>{"module:12:view", "module:12:add", "module:12:edit", "module:12:delete",
                                        "module:12:import", "module:12:export", "module:12:print", "module:12:fill"}));
    EXPECT_EQ(keys_of(*nodes[1].children),
              (std::vector<std::string>{"module:3:view", "module:3:add", "module:3:manage"}));
    EXPECT_EQ(keys_of(*nodes[2].children).size(), 3u);
    EXPECT_EQ((*nodes[1].children)[1].label, "新增/录入");
    EXPECT_EQ((*nodes[1].children)[2].label, "管理(改/删/配置)");
    EXPECT_EQ((*nodes[0].children)[7].label, "扫码填写");
    for (const auto& n : nodes) {
        // The heading "module:12" only groups its leaves and cannot be granted itself.
        EXPECT_FALSE(is_valid_permission_key(n.key));
        for (const auto& l : *n.children) {
            EXPECT_TRUE(is_valid_permission_key(l.key)) << l.key;
            EXPECT_FALSE(l.children.has_value());
            // Leaves carry no children key at all, not an empty list.
            EXPECT_FALSE(permission_node_json(l).contains("children"));
        }
    }
}

TEST(RolePerms, ReplaceAndReadSorted) {
    testing_support::TempDir dir;
    WriteDb db = open_database(dir.path());
    db.exec("INSERT INTO roles (name, remark, created_at, updated_at) VALUES ('r', '', 't', 't')");
    std::int64_t role = db.last_insert_rowid();

    // Eight keys go in and seven are stored, because the repeated "files:view" collapses into one.
    replace_role_perms(db, role, {"tasks:add", "files:view", "files:view", "module:9:view", "module:10:view", "certs:view",
                                  "dashboard:view", "module:+7:view"});
    // Sorted as text, not by number: '+' comes before the digits, and '1' before '9', so module 10
    // precedes module 9. The "+7" is stored as written and not normalised to 7.
    EXPECT_EQ(role_perms(db, role),
              (std::vector<std::string>{"certs:view", "dashboard:view", "files:view", "module:+7:view", "module:10:view",
                                        "module:9:view", "tasks:add"}));
    // The new set takes the place of the old one; nothing is merged.
    replace_role_perms(db, role, {"tasks:add"});
    EXPECT_EQ(role_perms(db, role), (std::vector<std::string>{"tasks:add"}));
    replace_role_perms(db, role, {});
    EXPECT_TRUE(role_perms(db, role).empty());
    // An unknown role reads as one without keys, not as an error.
    EXPECT_TRUE(role_perms(db, 987654).empty());
}

// ---- Over HTTP -------------------------------------------------------------------------------

namespace {

using testing_support::HttpResponse;
using testing_support::TestServer;

using testing_support::body_of;
using testing_support::message_of;
using testing_support::add_user;

// A new fixture, and with it a new server, is made for each test. Requests without a header list
// act with administrator rights, which is why only the tests about rights use bearer.
class RoleRoutes : public ::testing::Test {
protected:
    TestServer server;

    // Signed with the server's own secret, so the server accepts it; it carries the role "user"
    // and lasts an hour. The id must belong to a stored user, as made by add_user.
    testing_support::HeaderList bearer(std::int64_t id, const std::string& name) {
        return {{"Authorization", "Bearer " + issue_token(server.state().jwt_secret, id, name, "user", 3600)}};
    }
    // Writes the binding straight into the table, so that role tests do not depend on the user
    // routes.
    void bind_role(std::int64_t user, std::int64_t role) {
        server.state().lock_db()->exec("INSERT INTO user_roles (user_id, role_id) VALUES (?1, ?2)", user, role);
    }
    void sql(const std::string& statement) { server.state().lock_db()->exec_script(statement); }
    // value() throws when the query gives no row, so this is meant for queries such as COUNT that
    // yield one.
    std::int64_t count(const std::string& query) { return server.state().lock_db()->one<std::int64_t>(query).value(); }

    std::int64_t create(const nlohmann::json& body) {
        HttpResponse r = server.call_json("POST", "/api/roles", body);
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r).at("id").get<std::int64_t>();
    }
    nlohmann::json roles() {
        HttpResponse r = server.call("GET", "/api/roles");
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r).at("roles");
    }
    // Reads the list again on each call. A JSON null stands for "no such role".
    nlohmann::json role(std::int64_t id) {
        for (const auto& r : roles())
            if (r.at("id") == id) return r;
        return nullptr;
    }
};

}  // namespace

TEST_F(RoleRoutes, CreateListUpdateDelete) {
    // A new database holds the seeded role.
    ASSERT_EQ(roles().size(), 1u);
    std::int64_t seeded = roles()[0].at("id").get<std::int64_t>();

    // Name and remark are stored trimmed, and the repeated key must come back once.
    std::int64_t a = create({{"name", "  网格员\u3000"}, {"remark", " 备注 "}, {"perms", {"tasks:add", "files:view", "files:view"}}});
    for (const char* again : {"网格员", " 网格员 "}) {
        HttpResponse r = server.call_json("POST", "/api/roles", {{"name", again}});
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(message_of(r), "角色名称已存在");
    }
    // Has neither remark nor keys: both are optional and read back as an empty text and an empty
    // array.
    std::int64_t b = create({{"name", "Clerk"}});
    create({{"name", "clerk"}});  // letter case makes another name
    create({{"name", "网格员2"}});

    nlohmann::json ra = role(a);
    EXPECT_EQ(ra.at("name"), "网格员");
    EXPECT_EQ(ra.at("remark"), "备注");
    EXPECT_EQ(ra.at("perms"), (nlohmann::json{"files:view", "tasks:add"}));
    EXPECT_EQ(ra.at("userCount"), 0);
    EXPECT_EQ(role(b).at("perms"), nlohmann::json::array());
    EXPECT_EQ(role(b).at("remark"), "");
    // Reply keys in ascending order; list in id order.
    HttpResponse listed = server.call("GET", "/api/roles");
    // Checked in the raw reply, since the order of the keys does not survive parsing.
    EXPECT_NE(listed.body.find(R"({"createdAt":")"), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find(R"(","id":)"), std::string::npos);
    std::vector<std::int64_t> ids;
    for (const auto& r : roles()) ids.push_back(r.at("id").get<std::int64_t>());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(ids.front(), seeded);

    // userCount counts every binding, disabled users too.
    bind_role(add_user(server.state(), "u1"), a);
    bind_role(add_user(server.state(), "u2", {.status = "disabled"}), a);
    EXPECT_EQ(role(a).at("userCount"), 2);

    // PATCH: own unchanged name passes; the body replaces keys and remark.
    HttpResponse r = server.call_json("PATCH", "/api/roles/" + std::to_string(a),
                                      {{"name", "网格员"}, {"perms", {"module:10:view", "module:9:view", "certs:view"}}});
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(role(a).at("perms"), (nlohmann::json{"certs:view", "module:10:view", "module:9:view"}));
    // The body had no remark, so the stored one is emptied, not kept. A client must send again
    // whatever it wants to keep; the next request shows the same for the keys.
    EXPECT_EQ(role(a).at("remark"), "");
    r = server.call_json("PATCH", "/api/roles/" + std::to_string(a), {{"name", "网格员"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(role(a).at("perms"), nlohmann::json::array());

    // The blanks are removed before the name is compared with the others, so padding does not make
    // it a new name.
    r = server.call_json("PATCH", "/api/roles/" + std::to_string(b), {{"name", " 网格员 "}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "角色名称已存在");
    r = server.call_json("PATCH", "/api/roles/999", {{"name", "新名字"}});
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message_of(r), "角色不存在");
    r = server.call_json("PATCH", "/api/roles/999", {{"name", "网格员"}});  // the name test comes first
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "角色名称已存在");
    // "group:5" has the form of a tree heading, so a client that sends back headings along with
    // the leaves is refused.
    r = server.call_json("PATCH", "/api/roles/" + std::to_string(b), {{"name", "x"}, {"perms", {"group:5"}}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "权限串格式不正确: group:5");

    // DELETE: refused while bound (even to a disabled user), 404 without role.
    r = server.call("DELETE", "/api/roles/" + std::to_string(a));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "仍有用户绑定该角色，请先在用户管理中解除");
    r = server.call("DELETE", "/api/roles/999");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message_of(r), "角色不存在");
    // Gives b a key first, so that the count of role_permissions after the delete has something to
    // prove.
    server.call_json("PATCH", "/api/roles/" + std::to_string(b), {{"name", "Clerk"}, {"perms", {"files:view"}}});
    r = server.call("DELETE", "/api/roles/" + std::to_string(b));
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(role(b).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM role_permissions WHERE role_id = " + std::to_string(b)), 0);
    // Unlike creating or deleting a menu group, work on roles leaves no audit rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action LIKE '%角色%'"), 0);
}

TEST_F(RoleRoutes, AdministratorsOnly) {
    std::int64_t clerk = add_user(server.state(), "clerk");
    auto h = bearer(clerk, "clerk");
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/api/roles"}, {"POST", "/api/roles"}, {"PATCH", "/api/roles/1"}, {"DELETE", "/api/roles/1"},
        {"GET", "/api/perm-tree"}};
    // The name is valid and the same body goes to each route, so the missing right is the only
    // reason to refuse.
    for (auto [method, path] : routes) {
        HttpResponse r = server.call_json(method, path, {{"name", "新角色"}}, h);
        EXPECT_EQ(r.status, 403u) << method << " " << path;
        EXPECT_EQ(message_of(r), "没有权限执行此操作");
    }
    // A body that does not decode is refused before the right is tested.
    HttpResponse r = server.call_json("POST", "/api/roles", {{"name", 5}}, h);
    EXPECT_EQ(r.status, 422u);
    r = server.call("PATCH", "/api/roles/1", h, R"({"name":"x"})");  // no Content-Type
    EXPECT_EQ(r.status, 415u);
    // The id in the path must be a number. This request goes out without the clerk's header, so
    // the 400 is not about rights.
    r = server.call_json("PATCH", "/api/roles/abc", {{"name", "x"}});
    EXPECT_EQ(r.status, 400u);
    // Only the seeded role is left; none of the requests above created or removed one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles"), 1);
}

TEST_F(RoleRoutes, FailureHalfWayLeavesNothingBehind) {
    std::int64_t a = create({{"name", "甲"}, {"remark", "旧"}, {"perms", {"files:view", "tasks:view"}}});
    // The store refuses one key, after others of the same request were written.
    sql("CREATE TRIGGER refuse_key BEFORE INSERT ON role_permissions WHEN NEW.perm = 'certs:manage' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    // "files:view" is accepted by the trigger and "certs:manage" is not, so the request fails
    // after the role row and possibly a key have been written.
    HttpResponse r = server.call_json("POST", "/api/roles", {{"name", "乙"}, {"perms", {"files:view", "certs:manage"}}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(message_of(r), "服务器内部错误");
    // The role row must vanish together with its keys. If it stayed, a second try with the same
    // name would be refused as a duplicate.
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE name = '乙'"), 0);

    r = server.call_json("PATCH", "/api/roles/" + std::to_string(a),
                         {{"name", "丙"}, {"perms", {"dashboard:view", "certs:manage"}}});
    EXPECT_EQ(r.status, 500u);
    // The request would have changed the name, emptied the remark and replaced the keys, so each
    // of the three is compared with its old value.
    nlohmann::json kept = role(a);
    EXPECT_EQ(kept.at("name"), "甲");
    EXPECT_EQ(kept.at("remark"), "旧");
    EXPECT_EQ(kept.at("perms"), (nlohmann::json{"files:view", "tasks:view"}));

    // A delete that fails at the role row keeps the keys.
    sql("CREATE TRIGGER keep_role BEFORE DELETE ON roles BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    r = server.call("DELETE", "/api/roles/" + std::to_string(a));
    EXPECT_EQ(r.status, 500u);
    // If the keys were deleted outside the transaction, the role would survive here with an empty
    // list.
    EXPECT_EQ(role(a).at("perms"), (nlohmann::json{"files:view", "tasks:view"}));

    // The shared connection is usable afterwards, outside any transaction.
    sql("DROP TRIGGER refuse_key; DROP TRIGGER keep_role;");
    EXPECT_FALSE(server.state().lock_db()->in_transaction());
    // With the triggers gone the same delete succeeds, so the earlier failures left no lock or
    // open transaction behind.
    EXPECT_EQ(server.call("DELETE", "/api/roles/" + std::to_string(a)).status, 200u);
}

TEST_F(RoleRoutes, PermissionTree) {
    auto tree = [&] {
        HttpResponse r = server.call("GET", "/api/perm-tree");
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r).at("tree");
    };
    auto keys = [](const nlohmann::json& nodes) {
        std::vector<std::string> k;
        for (const auto& n : nodes) k.push_back(n.at("key"));
        return k;
    };
    const std::vector<std::string> fixed{"feature:dashboard", "feature:tasks", "feature:certs", "feature:files"};

    // A new database has only the built-in dues module, without group.
    nlohmann::json t = tree();
    // Four fixed sections and one more for modules without a group. ASSERT guards the access to
    // t[4] below.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[4].at("key"), "group:none");
    EXPECT_EQ(t[4].at("label"), "未分组模块");
    ASSERT_EQ(t[4].at("children").size(), 1u);
    // Three leaves, because the module is a built-in one.
    EXPECT_EQ(t[4]["children"][0].at("children").size(), 3u);

    sql("UPDATE modules SET status = 'disabled'");
    // Disabled modules are left out, and a section without modules disappears, so "group:none"
    // goes too.
    EXPECT_EQ(keys(tree()), fixed);
    EXPECT_EQ(tree(), permission_nodes_json(fixed_permission_nodes()));

    // Groups 1 (sort 2) and 2 (sort 1, nested under 1); group 3 holds only a disabled module.
    sql("INSERT INTO menu_groups (id, name, sort_order, created_at, updated_at) VALUES (1, '甲组', 2, 't', 't');"
        "INSERT INTO menu_groups (id, name, sort_order, parent_id, created_at, updated_at) VALUES (2, '乙组', 1, 1, 't', 't');"
        "INSERT INTO menu_groups (id, name, sort_order, created_at, updated_at) VALUES (3, '丙组', 0, 't', 't');"
        "INSERT INTO modules (id, name, sort_order, group_id, is_builtin, created_at, updated_at) VALUES"
        " (10, '户籍', 2, 1, 0, 't', 't'), (11, '低保', 1, 1, 1, 't', 't'), (12, '党员', 0, 2, 0, 't', 't'),"
        " (13, '散户', 0, NULL, 0, 't', 't');"
        "INSERT INTO modules (id, name, status, group_id, created_at, updated_at) VALUES"
        " (14, '停用', 'disabled', 3, 't', 't'), (15, '停用2', 'disabled', NULL, 't', 't');");
    t = tree();
    std::vector<std::string> expected = fixed;
    // Sections follow sort_order: group 2 (1) before group 1 (2). Group 3 would come first with 0
    // but has no enabled module. The tree is flat here: group 2 is nested under group 1 in the
    // menu and still gets a section of its own. Modules without a group come last.
    expected.insert(expected.end(), {"group:2", "group:1", "group:none"});
    EXPECT_EQ(keys(t), expected);
    EXPECT_EQ(t[4].at("label"), "乙组");
    // Within a section the modules also follow sort_order, so 11 (1) stands before 10 (2).
    EXPECT_EQ(keys(t[5].at("children")), (std::vector<std::string>{"module:11", "module:10"}));
    EXPECT_EQ(keys(t[5]["children"][0].at("children")),
              (std::vector<std::string>{"module:11:view", "module:11:add", "module:11:manage"}));
    EXPECT_EQ(t[5]["children"][1].at("children").size(), 8u);
    EXPECT_EQ(t[5]["children"][1].at("label"), "户籍");
    // Module 15 has no group either but is disabled, and the module of the new database was
    // disabled above, so 13 is the only one left.
    EXPECT_EQ(keys(t[6].at("children")), (std::vector<std::string>{"module:13"}));
    EXPECT_FALSE(t[5]["children"][1]["children"][0].contains("children"));
}

}  // namespace roles_test
