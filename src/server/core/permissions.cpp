/*
 * Answers permission questions by exact lookup in the user's key list, which the role "admin"
 * bypasses; the row filter asks the module check once per row.
 */
#include "server/core/permissions.hpp"

#include <algorithm>

bool holds_permission(const CurrentUser& user, std::string_view key) {
    if (user.role == "admin") return true;
    return std::find(user.permissions.begin(), user.permissions.end(), key) != user.permissions.end();
}

bool can_view_module(const CurrentUser& user, std::int64_t module_id) {
    if (user.role == "admin") return true;
    // Module 7 needs the key "module:7:view".
    std::string key = "module:" + std::to_string(module_id) + ":view";
    return std::find(user.permissions.begin(), user.permissions.end(), key) != user.permissions.end();
}

std::vector<IdTextTextRow> filter_viewable_modules(std::vector<IdTextTextRow> rows, const CurrentUser& user) {
    std::erase_if(rows, [&](const IdTextTextRow& r) { return !can_view_module(user, r.id); });
    return rows;
}
