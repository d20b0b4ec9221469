/*
 * Decides which permission keys a role may hold, stores roles with their keys, and builds the tree
 * in which those keys are offered. Two sets of constants have to agree: the action arrays of the
 * key grammar, which validate_role_req relies on, and the labelled catalogue, from which the tree
 * nodes are made. The changing routes authenticate, require an administrator and then work in one
 * immediate transaction under the database lock. The reading routes collect plain rows while they
 * hold a read handle and build the JSON after it is gone.
 */
#include "server/accounts/roles.hpp"

#include <array>
#include <limits>

#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/state.hpp"

namespace {

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* bad_role_name = "角色名称长度需为 1-20 字";
constexpr const char* remark_too_long = "备注不能超过 100 字";
constexpr const char* bad_perm_key = "权限串格式不正确: ";
}  // namespace msg

// The message texts above name the same limits, so a changed number needs its message changed too.
constexpr std::size_t max_role_name_chars = 20;
constexpr std::size_t max_role_remark_chars = 100;

// ---- Key grammar ----------------------------------------------------------------------------

constexpr std::array<std::string_view, 9> module_key_actions{"view",   "add",   "edit", "delete", "import",
                                                             "export", "print", "fill", "manage"};
// The words each prefix accepts as its last part. An action the catalogue below offers must stand
// here as well, or the editor would show a key that validate_role_req refuses. The grammar may be
// wider: it takes "manage" for any module id, while the tree offers it for built-in modules only.
constexpr std::array<std::string_view, 3> file_key_actions{"view", "upload", "delete"};
constexpr std::array<std::string_view, 3> task_key_actions{"view", "add", "manage"};
constexpr std::array<std::string_view, 3> cert_key_actions{"view", "generate", "manage"};
constexpr std::array<std::string_view, 1> dashboard_key_actions{"view"};

// N is deduced, so arrays of different lengths share this one search; the match is exact,
// including case.
template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    for (std::string_view w : words)
        if (w == word) return true;
    return false;
}

// Splits at every colon; empty texts between colons or at the ends are parts too.
std::vector<std::string_view> split_colons(std::string_view key) {
    // The parts are views into key, so its characters must outlive them.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        // For "module:7:view" the colons at 6 and 8 give "module", "7" and "view".
        std::size_t colon = key.find(':', start);
        if (colon == std::string_view::npos) {
            // Valid even when the key ends in a colon: for "files:" start is 6, the length of the
            // key, and the last part is empty. The result has one part more than the key has
            // colons, so an empty key gives one empty part.
            parts.push_back(key.substr(start));
            return parts;
        }
        parts.push_back(key.substr(start, colon - start));
        start = colon + 1;
    }
}

// ---- Tree catalogue -------------------------------------------------------------------------

constexpr PermissionAction dashboard_actions[] = {{"view", "查看"}};
constexpr PermissionAction task_actions[] = {
    {"view", "查看"}, {"add", "创建任务"}, {"manage", "管理(改/删全部任务)"}};
constexpr PermissionAction cert_actions[] = {
    {"view", "查看可用模板"}, {"generate", "生成证明文件"}, {"manage", "管理模板(扫描/新建/改/删)"}};
// The section names double as key prefixes: "tasks" and "add" become "tasks:add", which
// is_valid_permission_key has to know. A new section therefore needs its own branch there.
constexpr FeatureSection feature_sections[] = {
    {"dashboard", "数据看板", dashboard_actions},
    {"tasks", "待办任务", task_actions},
    {"certs", "证明开具", cert_actions},
};
constexpr PermissionAction file_actions[] = {{"view", "查看与下载"}, {"upload", "上传与新建"}, {"delete", "删除"}};
constexpr PermissionAction module_actions[] = {
    {"view", "查看"},   {"add", "新增"},    {"edit", "编辑"},  {"delete", "删除"},
    {"import", "导入"}, {"export", "导出"}, {"print", "打印"}, {"fill", "扫码填写"},
};
// Changing, deleting and configuring a built-in module share the one word manage, where an
// ordinary module has separate edit and delete keys.
constexpr PermissionAction builtin_module_actions[] = {
    {"view", "查看"}, {"add", "新增/录入"}, {"manage", "管理(改/删/配置)"}};

constexpr std::string_view files_node_key = "feature:files";
constexpr std::string_view files_node_label = "文件管理";

// The empty braces leave children without a value, which is what marks a leaf.
PermissionNode leaf(std::string key, std::string_view label) { return {std::move(key), std::string(label), {}}; }

}  // namespace

// ---- Permission keys and role validation ---------------------------------------------------

bool is_valid_permission_key(std::string_view key) {
    // The number of parts picks the form: three can only be a module key, two one of the fixed
    // prefixes, and any other number is refused. "module:7:edit" passes, while "module:7" and
    // "feature:files" fail, so keys of inner tree nodes do not get through validation.
    std::vector<std::string_view> parts = split_colons(key);
    if (parts.size() == 3)
        return parts[0] == "module" && text::parse_i64(parts[1]).has_value() && one_of(parts[2], module_key_actions);
    if (parts.size() != 2) return false;
    if (parts[0] == "files") return one_of(parts[1], file_key_actions);
    if (parts[0] == "tasks") return one_of(parts[1], task_key_actions);
    if (parts[0] == "certs") return one_of(parts[1], cert_key_actions);
    if (parts[0] == "dashboard") return one_of(parts[1], dashboard_key_actions);
    return false;
}

void validate_role_req(const RoleReq& req) {
    // Blanks around the name do not count, which matches the trimmed form the routes store.
    std::size_t name_chars = text::char_count(text::trim(req.name));
    if (name_chars < 1 || name_chars > max_role_name_chars) throw app_error_bad_request(msg::bad_role_name);
    if (text::char_count(req.remark) > max_role_remark_chars) throw app_error_bad_request(msg::remark_too_long);
    // Runs before the caller opens its transaction, so one bad key refuses the whole request with
    // nothing written. The message ends with the key that failed.
    for (const std::string& key : req.perms)
        if (!is_valid_permission_key(key)) throw app_error_bad_request(msg::bad_perm_key + key);
}

void replace_role_perms(WriteDb& conn, std::int64_t role_id, const std::vector<std::string>& perms) {
    try {
        // The old rows go and the new ones come in, so empty perms leave the role without keys. In
        // between it has none, which is why both callers run this inside their transaction.
        replace_owned_rows(conn, "DELETE FROM role_permissions WHERE role_id = ?1",
                           "INSERT OR IGNORE INTO role_permissions (role_id, perm) VALUES (?1, ?2)", role_id, perms);
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}

std::vector<std::string> role_perms(ReadDb& conn, std::int64_t role_id) {
    try {
        std::vector<std::string> perms;
        sql::Statement st = conn.query("SELECT perm FROM role_permissions WHERE role_id = ?1 ORDER BY perm", role_id);
        while (st.step()) perms.push_back(st.text(0));
        return perms;
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}

std::int64_t count_role_users(ReadDb& conn, std::int64_t role_id) {
    // Errors leave as sql::Error, and the callers differ in what they do with them: list_roles
    // shows 0 instead, while delete_role lets them stop the deletion.
    return conn.one<std::int64_t>("SELECT COUNT(*) FROM user_roles WHERE role_id = ?1", role_id).value_or(0);
}

// ---- Permission tree -----------------------------------------------------------------------

const std::span<const FeatureSection> FEATURE_SECTIONS{feature_sections};
// The extern declarations in the header give these spans external linkage; a const at namespace
// scope would otherwise be private to this source file.
const std::span<const PermissionAction> FILE_ACTIONS{file_actions};
const std::span<const PermissionAction> MODULE_ACTIONS{module_actions};
const std::span<const PermissionAction> BUILTIN_MODULE_ACTIONS{builtin_module_actions};

nlohmann::json permission_node_json(const PermissionNode& node) {
    nlohmann::json j{{"key", node.key}, {"label", node.label}};
    // permission_nodes_json calls back for each child, so the JSON nests as deep as the tree. The
    // test asks whether children exists, not whether it is empty: an inner node without children
    // still gets an empty list.
    if (node.children) j["children"] = permission_nodes_json(*node.children);
    return j;
}

nlohmann::json permission_nodes_json(const std::vector<PermissionNode>& nodes) {
    nlohmann::json list = nlohmann::json::array();
    for (const PermissionNode& n : nodes) list.push_back(permission_node_json(n));
    return list;
}

std::vector<PermissionNode> permission_feature_nodes(std::span<const FeatureSection> sections) {
    std::vector<PermissionNode> nodes;
    nodes.reserve(sections.size());
    for (const FeatureSection& s : sections) {
        std::vector<PermissionNode> leaves;
        leaves.reserve(s.actions.size());
        for (const PermissionAction& a : s.actions)
            leaves.push_back(leaf(std::string(s.section) + ":" + std::string(a.action), a.label));
        nodes.push_back({"feature:" + std::string(s.section), std::string(s.label), std::move(leaves)});
    }
    return nodes;
}

// Gives the leaves alone; fixed_permission_nodes puts the parent node around them.
std::vector<PermissionNode> permission_file_nodes(std::span<const PermissionAction> actions) {
    std::vector<PermissionNode> leaves;
    leaves.reserve(actions.size());
    for (const PermissionAction& a : actions) leaves.push_back(leaf("files:" + std::string(a.action), a.label));
    return leaves;
}

std::vector<PermissionNode> permission_module_nodes(const std::vector<PermModuleRow>& rows) {
    std::vector<PermissionNode> nodes;
    nodes.reserve(rows.size());
    for (const PermModuleRow& row : rows) {
        // The key holds the id and not the name, so renaming a module leaves stored rights valid.
        std::string key = "module:" + std::to_string(row.id);
        // With id 7 an ordinary module gets the leaves "module:7:view" to "module:7:fill", a
        // built-in one "module:7:view", "module:7:add" and "module:7:manage".
        std::span<const PermissionAction> actions = row.is_builtin != 0 ? BUILTIN_MODULE_ACTIONS : MODULE_ACTIONS;
        std::vector<PermissionNode> leaves;
        leaves.reserve(actions.size());
        for (const PermissionAction& a : actions) leaves.push_back(leaf(key + ":" + std::string(a.action), a.label));
        // key is given up only here, after the leaves have copied it as their prefix.
        nodes.push_back({std::move(key), row.name, std::move(leaves)});
    }
    return nodes;
}

const std::vector<PermissionNode>& fixed_permission_nodes() {
    // Filled by the first call; C++ makes concurrent first calls wait for it. Later calls share
    // the same vector, so a caller that wants to add nodes must copy it.
    static const std::vector<PermissionNode> nodes = [] {
        std::vector<PermissionNode> n = permission_feature_nodes(FEATURE_SECTIONS);
        n.push_back({std::string(files_node_key), std::string(files_node_label), permission_file_nodes(FILE_ACTIONS)});
        return n;
    }();
    return nodes;
}

// ---- Routes --------------------------------------------------------------------------------

namespace {

namespace msg {
// Joins the msg namespace opened further up: both lie in the unnamed namespace of this source
// file.
constexpr const char* role_name_taken = "角色名称已存在";
constexpr const char* role_missing = "角色不存在";
constexpr const char* role_in_use = "仍有用户绑定该角色，请先在用户管理中解除";
constexpr const char* ungrouped_label = "未分组模块";
}  // namespace msg

// Whether a role other than except_id already bears the name. A failing lookup counts as no row:
// the UNIQUE constraint of roles.name still refuses a real duplicate (as the 500).
bool role_name_taken(ReadDb& conn, const std::string& name, std::optional<std::int64_t> except_id) {
    try {
        // The second condition lets a role keep its name: saving role 5 under the name it already
        // has finds no other row.
        if (except_id) return conn.one<std::int64_t>("SELECT 1 FROM roles WHERE name = ?1 AND id != ?2", name, *except_id).has_value();
        return conn.one<std::int64_t>("SELECT 1 FROM roles WHERE name = ?1", name).has_value();
    } catch (const sql::Error&) {
        return false;
    }
}

// The active modules of one group (or, without a group id, those without group), in menu order.
std::vector<PermModuleRow> read_perm_module_rows(sql::Statement& st) {
    std::vector<PermModuleRow> rows;
    while (st.step()) {
        // SQLite would convert a value of another type silently; here it becomes an error that
        // ends the tree request. The queries wrap is_builtin in COALESCE, so a NULL there arrives
        // as the integer 0 and passes.
        if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT ||
            st.column_type(2) != SQLITE_INTEGER)
            throw sql::Error(SQLITE_MISMATCH, "modules: unexpected column type in the permission tree");
        rows.push_back({st.i64(0), st.text(1), st.i64(2)});
    }
    return rows;
}

}  // namespace

http::Response list_roles(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);

    struct RoleRow {
        std::int64_t id;
        std::string name, remark, created_at;
        std::int64_t users = 0;
        std::vector<std::string> perms;
    };
    std::vector<RoleRow> rows;
    {
        auto db = state.read_db();
        {
            // The statement ends with its block, before the loop below runs further queries on the
            // same handle.
            sql::Statement st = db->query("SELECT id, name, remark, created_at FROM roles ORDER BY id");
            while (st.step()) rows.push_back({st.i64(0), st.text(1), st.text(2), st.text(3)});
        }
        for (RoleRow& role : rows) {
            try {
                role.users = count_role_users(*db, role.id);
            } catch (const sql::Error&) {
                role.users = 0;  // the count is informative only
            }
            // Unlike the count, a failure here ends the request with the 500, since an empty list
            // would look like a role without rights.
            role.perms = role_perms(*db, role.id);
        }
    }
    nlohmann::json roles = nlohmann::json::array();
    for (RoleRow& role : rows)
        roles.push_back({{"id", role.id},
                         {"name", std::move(role.name)},
                         {"remark", std::move(role.remark)},
                         {"createdAt", std::move(role.created_at)},
                         {"userCount", role.users},
                         {"perms", std::move(role.perms)}});
    return http::json_reply(nlohmann::json{{"roles", std::move(roles)}});
}

http::Response create_role(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    RoleReq body = req.json<RoleReq>();
    require_admin(user);
    validate_role_req(body);
    std::string name = text::trim(body.name);
    std::string remark = text::trim(body.remark);

    std::int64_t id = 0;
    {
        // tx is declared after db and so destroyed before it: the transaction is over before the
        // lock is released, also when an exception leaves the block.
        auto db = state.lock_db();
        // One transaction: a failure half-way must not leave a role without its keys.
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        // An immediate transaction holds SQLite's write lock from its start, so no other writer
        // can insert the name between this lookup and the INSERT.
        if (role_name_taken(*db, name, std::nullopt)) throw app_error_bad_request(msg::role_name_taken);
        std::string now = now_timestamp();
        db->exec("INSERT INTO roles (name, remark, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", name, remark, now);
        // Must be read before replace_role_perms, whose own inserts would change the last rowid.
        id = db->last_insert_rowid();
        replace_role_perms(*db, id, body.perms);
        tx.commit();
    }
    return http::json_reply(nlohmann::json{{"id", id}});
}

http::Response update_role(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    RoleReq body = req.json<RoleReq>();
    require_admin(user);
    validate_role_req(body);
    std::string name = text::trim(body.name);
    std::string remark = text::trim(body.remark);

    {
        auto db = state.lock_db();
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        // A taken name is reported before a missing role, because only the UPDATE below shows
        // whether the id exists.
        if (role_name_taken(*db, name, id)) throw app_error_bad_request(msg::role_name_taken);
        // The body replaces the whole role: a missing remark empties it, missing perms remove every key.
        std::int64_t changed = db->exec("UPDATE roles SET name = ?1, remark = ?2, updated_at = ?3 WHERE id = ?4", name,
                                        remark, now_timestamp(), id);
        // SQLite counts the rows the WHERE clause matched, even if their values stay the same, so
        // 0 means there is no such id. The exception leaves before any key is written.
        if (changed == 0) throw app_error_not_found(msg::role_missing);
        replace_role_perms(*db, id, body.perms);
        tx.commit();
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response delete_role(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    require_admin(user);

    {
        auto db = state.lock_db();
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        // Count and deletion share one transaction, so no binding can be added in between.
        if (count_role_users(*db, id) > 0) throw app_error_bad_request(msg::role_in_use);
        // role_permissions does not cascade: its rows go first.
        db->exec("DELETE FROM role_permissions WHERE role_id = ?1", id);
        // For an unknown id the exception skips the commit, so the deletion above is not kept
        // either.
        if (db->exec("DELETE FROM roles WHERE id = ?1", id) == 0) throw app_error_not_found(msg::role_missing);
        tx.commit();
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response get_perm_tree(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);

    struct GroupModules {
        std::int64_t id;
        std::string name;
        std::vector<PermModuleRow> modules;
    };
    std::vector<GroupModules> groups;
    std::vector<PermModuleRow> ungrouped;
    {
        auto db = state.read_db();
        {
            sql::Statement st = db->query("SELECT id, name FROM menu_groups ORDER BY sort_order, id");
            for (IdTextRow& row : collect_id_text_rows(st)) groups.push_back({row.id, std::move(row.text), {}});
        }
        // Prepared once and run again for each group with a new ?1.
        sql::Statement in_group = db->query(
            "SELECT id, name, COALESCE(is_builtin, 0) FROM modules WHERE status = 'active' AND group_id = ?1 "
            "ORDER BY sort_order, id");
        for (GroupModules& g : groups) {
            // SQLite refuses to bind to a statement that has been stepped and not reset, so the
            // reset comes first. On the first pass it has nothing to undo.
            in_group.reset();
            in_group.bind(1, g.id);
            g.modules = read_perm_module_rows(in_group);
        }
        // Needs its own query, because group_id = ?1 does not hold for a NULL group_id, whatever
        // is bound.
        sql::Statement without_group = db->query(
            "SELECT id, name, COALESCE(is_builtin, 0) FROM modules WHERE status = 'active' AND group_id IS NULL "
            "ORDER BY sort_order, id");
        ungrouped = read_perm_module_rows(without_group);
    }

    // A copy, because the group nodes are appended and the shared vector must stay as it is.
    std::vector<PermissionNode> tree = fixed_permission_nodes();
    for (GroupModules& g : groups) {
        // A group without active modules would be a node with nothing to tick.
        if (g.modules.empty()) continue;
        tree.push_back({"group:" + std::to_string(g.id), std::move(g.name), permission_module_nodes(g.modules)});
    }
    // Comes last. "group:none" cannot clash with a real group, whose key ends in a number.
    if (!ungrouped.empty()) tree.push_back({"group:none", msg::ungrouped_label, permission_module_nodes(ungrouped)});
    return http::json_reply(nlohmann::json{{"tree", permission_nodes_json(tree)}});
}
