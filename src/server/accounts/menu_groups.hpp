#pragma once
// Menu groups: the folders of the side menu. Modules belong to at most one group, groups nest
// through a parent link; the browser builds the tree from the flat list.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/request.hpp"

struct AppState;

// The body of group creation.
struct MenuGroupCreateReq {
    std::string name;
    std::string icon = "Folder";
    std::optional<std::int64_t> parent_id;
    static auto describe() {
        return http::record("CreateReq", http::def("name", &MenuGroupCreateReq::name),
                            http::def("icon", &MenuGroupCreateReq::icon),
                            http::opt("parentId", &MenuGroupCreateReq::parent_id));
    }
};

// What a change body says: only values of the right JSON type count. parent_given tells whether
// the body names a parent at all; parent_id is then the new parent or none (top level).
struct MenuGroupPatch {
    std::optional<std::string> name;
    std::optional<std::string> icon;
    std::optional<std::int64_t> sort_order;
    bool parent_given = false;
    std::optional<std::int64_t> parent_id;
};
MenuGroupPatch read_menu_group_patch(const nlohmann::json& body);

// Trims the name and checks its 1 to 20 characters; throws AppError 400 otherwise.
std::string checked_menu_group_name(const std::string& name);

// Refuses a parent that is the group itself, lies below it, or has 64 or more ancestors
// (AppError 400). Walks at most 64 steps up from the new parent.
void menu_group_parent_check(ReadDb& conn, std::int64_t group_id, std::optional<std::int64_t> parent_id);

// The group object of one row (with its module count), or nothing when no row has the id.
// Throws sql::Error.
std::optional<nlohmann::json> load_menu_group(ReadDb& conn, std::int64_t id);

// GET /api/menu-groups
http::Response list_menu_groups(AppState& state, http::Request& req);
// POST /api/menu-groups
http::Response create_menu_group(AppState& state, http::Request& req);
// PATCH /api/menu-groups/{id}
http::Response update_menu_group(AppState& state, http::Request& req);
// DELETE /api/menu-groups/{id}
http::Response delete_menu_group(AppState& state, http::Request& req);
