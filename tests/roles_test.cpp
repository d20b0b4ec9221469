/*
 * Checks the rules for role permissions at three levels: the text of a single key, a whole role
 * request, and the rows stored for a role. Tables of cases drive the first two, with helpers that
 * turn a thrown error or a list of tree nodes into plain strings to compare. The tree tests tie
 * the levels together by passing the leaf keys offered to the user back through the key check.
 * Only the storage test opens a database, in a temporary directory of its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/db.hpp"
#include "server/error.hpp"
#include "server/roles.hpp"
#include "support/temp_dir.hpp"

namespace {

// The message of the AppError that validate_role_req throws, or "" when it passes.
std::string validation_error(const RoleReq& req) {
    try {
        validate_role_req(req);
        return "";
    } catch (const AppError& e) {
        // A wrong status is recorded without ending the helper, so the caller still compares the
        // message. An exception of another type is not caught here and fails the test.
        EXPECT_EQ(e.status, 400);
        return e.message;
    }
}

// Repeats a whole string, which the fill constructor of std::string cannot do for a character of
// several bytes such as "备". An n of zero or less gives "".
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Takes the keys of the given level only, in their order, without going down into children.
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
    // The module id may carry one sign and leading zeros but must fit a signed 64-bit integer:
    // 9223372036854775807 passes and one more fails, and likewise at the negative end. A
    // full-width digit is refused. The allowed actions depend on the area, so "manage" is valid
    // for tasks but not for files.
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
    // Twenty characters but 60 bytes in UTF-8, so a limit counted in bytes would refuse it.
    const std::string twenty_han = "一二三四五六七八九十一二三四五六七八九十";
    const std::string hundred(100, 'x');
    struct Case {
        RoleReq req;
        std::string error;
    };
    // Blanks around the name, the ideographic space U+3000 included, do not count towards its 20
    // characters. Blanks at the end of a remark do count: 98 + 2 + 1 makes 101, over the limit.
    // Repeated keys pass, and of several bad keys the first is the one named in the message.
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
    // nlohmann::json sorts object keys by default, hence "children" before "key" and "label";
    // arrays keep the order of the nodes.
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
    // Both calls must return the same object, not an equal copy.
    EXPECT_EQ(&nodes, &fixed_permission_nodes());
}

TEST(PermissionTree, ModuleNodes) {
    EXPECT_TRUE(permission_module_nodes({}).empty());
    // The third value decides the leaves: 0 gives module 12 eight of them, while 1 and 7 both give
    // three. Nodes come back in input order, not sorted by id.
    auto nodes = permission_module_nodes({{12, "户籍", 0}, {3, "党员", 1}, {-4, "负", 7}});
    // Fatal on mismatch, because the lines below index nodes[0] to nodes[2].
    ASSERT_EQ(keys_of(nodes), (std::vector<std::string>{"module:12", "module:3", "module:-4"}));
    EXPECT_EQ(nodes[0].label, "户籍");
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
        // A module node only groups its leaves: "module:12" names no action, so a role cannot hold
        // it.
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
    sql::Connection db = open_database(dir.path());
    db.exec("INSERT INTO roles (name, remark, created_at, updated_at) VALUES ('r', '', 't', 't')");
    // Read straight after the insert, before another insert on this connection can change it.
    std::int64_t role = db.last_insert_rowid();

    // Eight keys go in and seven come back, since the second "files:view" collapses into the
    // first. The order is that of the text, not of the numbers: "module:+7" precedes "module:10",
    // which precedes "module:9". The plus sign is kept as written.
    replace_role_perms(db, role, {"tasks:add", "files:view", "files:view", "module:9:view", "module:10:view", "certs:view",
                                  "dashboard:view", "module:+7:view"});
    EXPECT_EQ(role_perms(db, role),
              (std::vector<std::string>{"certs:view", "dashboard:view", "files:view", "module:+7:view", "module:10:view",
                                        "module:9:view", "tasks:add"}));
    // The new list takes the place of the old one instead of adding to it, so six of the seven
    // keys disappear.
    replace_role_perms(db, role, {"tasks:add"});
    EXPECT_EQ(role_perms(db, role), (std::vector<std::string>{"tasks:add"}));
    replace_role_perms(db, role, {});
    EXPECT_TRUE(role_perms(db, role).empty());
    // An id without a role reads as an empty list, not as an error.
    EXPECT_TRUE(role_perms(db, 987654).empty());
}
