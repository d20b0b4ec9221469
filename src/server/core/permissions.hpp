#pragma once
// What the current user may see, from the permission keys that authentication read.
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/sql_rows.hpp"
#include "server/core/current_user.hpp"

// Whether the user is an administrator or holds exactly the permission key.
bool holds_permission(const CurrentUser& user, std::string_view key);
// Whether the user may view module `id` (administrators may view all).
bool can_view_module(const CurrentUser& user, std::int64_t module_id);
// The module rows (id, name, icon) the user may view, in their order.
std::vector<IdTextTextRow> filter_viewable_modules(std::vector<IdTextTextRow> rows, const CurrentUser& user);
