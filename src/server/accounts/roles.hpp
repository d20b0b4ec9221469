#pragma once
// Roles: named sets of permission keys that give non-administrators their rights, the grammar
// of those keys, and the permission tree the role editor ticks them in.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/request.hpp"
#include "server/core/current_user.hpp"

struct AppState;

// ---- Permission keys and role validation ---------------------------------------------------

// The body of role creation and change. Every key may be left out.
struct RoleReq {
    std::string name;
    std::string remark;
    std::vector<std::string> perms;
    static auto describe() {
        return http::record("RoleReq", http::def("name", &RoleReq::name), http::def("remark", &RoleReq::remark),
                            http::def("perms", &RoleReq::perms));
    }
};

// Whether key is one of module:{id}:{action}, files:{action}, tasks:{action}, certs:{action} or
// dashboard:view, with {id} a signed 64-bit decimal ("+7" and "007" included).
bool is_valid_permission_key(std::string_view key);

// Checks the trimmed name (1 to 20 characters), the remark as sent (at most 100) and every key;
// throws AppError 400 at the first failure. Touches no database and rewrites nothing.
void validate_role_req(const RoleReq& req);

// Makes the stored keys of the role equal to perms (duplicates collapse). Opens no transaction:
// the caller's decides. Throws the 500 AppError on a database failure.
void replace_role_perms(WriteDb& conn, std::int64_t role_id, const std::vector<std::string>& perms);

// The role's keys in the database's byte-wise text order. Throws the 500 AppError.
std::vector<std::string> role_perms(ReadDb& conn, std::int64_t role_id);

// Number of user bindings of the role, whatever the users' status. Throws sql::Error.
std::int64_t count_role_users(ReadDb& conn, std::int64_t role_id);

// ---- Permission tree -----------------------------------------------------------------------

// One node of the permission tree; only leaves (no children) carry real permission keys.
struct PermissionNode {
    std::string key;
    std::string label;
    std::optional<std::vector<PermissionNode>> children;  // absent on leaves

    bool operator==(const PermissionNode&) const = default;
};

// {"key", "label"} plus "children" on inner nodes, keys in ascending order.
nlohmann::json permission_node_json(const PermissionNode& node);
nlohmann::json permission_nodes_json(const std::vector<PermissionNode>& nodes);

struct PermissionAction {
    std::string_view action;
    std::string_view label;
};

struct FeatureSection {
    std::string_view section;
    std::string_view label;
    std::span<const PermissionAction> actions;
};

// The fixed catalogue the tree offers.
extern const std::span<const FeatureSection> FEATURE_SECTIONS;
extern const std::span<const PermissionAction> FILE_ACTIONS;
extern const std::span<const PermissionAction> MODULE_ACTIONS;          // ordinary modules: eight
extern const std::span<const PermissionAction> BUILTIN_MODULE_ACTIONS;  // built-in modules: three

// One active module as the tree reads it.
struct PermModuleRow {
    std::int64_t id = 0;
    std::string name;
    std::int64_t is_builtin = 0;  // non-zero: built-in
};

// "feature:{section}" nodes with "{section}:{action}" leaves, in catalogue order.
std::vector<PermissionNode> permission_feature_nodes(std::span<const FeatureSection> sections);
// "files:{action}" leaves.
std::vector<PermissionNode> permission_file_nodes(std::span<const PermissionAction> actions);
// "module:{id}" nodes with "module:{id}:{action}" leaves (eight or, for built-in modules, three).
std::vector<PermissionNode> permission_module_nodes(const std::vector<PermModuleRow>& rows);

// The part of the tree that does not depend on the database: the feature sections and the
// file-area node. Built once.
const std::vector<PermissionNode>& fixed_permission_nodes();

// ---- Routes --------------------------------------------------------------------------------

// GET /api/roles
http::Response list_roles(AppState& state, http::Request& req);
// POST /api/roles
http::Response create_role(AppState& state, http::Request& req);
// PATCH /api/roles/{id}
http::Response update_role(AppState& state, http::Request& req);
// DELETE /api/roles/{id}
http::Response delete_role(AppState& state, http::Request& req);
// GET /api/perm-tree
http::Response get_perm_tree(AppState& state, http::Request& req);
