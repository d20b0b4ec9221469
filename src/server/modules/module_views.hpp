#pragma once
// Saved views: named list settings of one module (filters, date ranges, hidden columns, grouped
// mode, default flag). The server stores the settings as JSON texts, checks that each is
// well-formed, and hands them back unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/decode.hpp"
#include "http/request.hpp"

struct AppState;

// The columns every read of whole views selects, in the order view_row_json reads them.
extern const char* const VIEW_COLUMNS;

// One view as the view routes send it: eleven keys; the three settings texts stay strings.
using ModuleView = nlohmann::json;

// The body of view creation and change. Every key may be left out; a change replaces every
// stored setting.
struct ModuleViewReq {
    std::string name;
    std::string filters_json = "{}";
    std::string date_ranges_json = "{}";
    std::string hidden_field_ids = "[]";
    bool grouped_mode = false;
    bool is_default = false;
    static auto describe() {
        return http::record("ModuleViewReq", http::def("name", &ModuleViewReq::name),
                            http::def("filtersJson", &ModuleViewReq::filters_json),
                            http::def("dateRangesJson", &ModuleViewReq::date_ranges_json),
                            http::def("hiddenFieldIds", &ModuleViewReq::hidden_field_ids),
                            http::def("groupedMode", &ModuleViewReq::grouped_mode),
                            http::def("isDefault", &ModuleViewReq::is_default));
    }
};

// One row selected with VIEW_COLUMNS -> ModuleView. A column of another type throws sql::Error.
ModuleView view_row_json(sql::Statement& st);

// 404 "模块不存在" when no module has the id (a disabled module passes); a database failure is the
// 500 AppError.
void check_module_exists(ReadDb& conn, std::int64_t module_id);

// 400 "{label} 不是合法 JSON" unless text is exactly one JSON value of any kind, white space around
// it allowed, nested at most 127 levels deep. Needs no database.
void check_json_text(std::string_view text, std::string_view label);

// One more than the highest sort_order of the module's views (1 for the first). Throws sql::Error.
std::int64_t next_view_sort_order(ReadDb& conn, std::int64_t module_id);
// (module id, name) of the view; nothing when there is no such view. Throws sql::Error.
std::optional<std::pair<std::int64_t, std::string>> view_owner_and_name(ReadDb& conn, std::int64_t view_id);
// The module id of the view; nothing when there is no such view. Throws sql::Error.
std::optional<std::int64_t> view_owner(ReadDb& conn, std::int64_t view_id);

// The name stored for a view (trimmed), after the checks every view body passes in order: the
// name's length (1 to 20 characters), then the three settings texts as JSON. AppError 400.
std::string checked_view_name(const ModuleViewReq& body);

// GET /api/modules/{id}/views
http::Response list_module_views(AppState& state, http::Request& req);
// POST /api/modules/{id}/views
http::Response create_module_view(AppState& state, http::Request& req);
// PATCH /api/module-views/{id}
http::Response update_module_view(AppState& state, http::Request& req);
// DELETE /api/module-views/{id}
http::Response delete_module_view(AppState& state, http::Request& req);
