#pragma once
// Registers (modules): the stored definitions of modules and fields, the JSON forms in which they
// leave the server, the one routine through which every part of the system learns a module's
// current fields, and the module routes. Field definitions are never cached: each request loads
// them again. The field types' rules are in field_types.hpp, the field routes in fields.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/decode.hpp"
#include "http/request.hpp"
#include "server/modules/field_types.hpp"

struct AppState;

// Texts that several module routes give.
namespace module_texts {
inline constexpr const char* module_missing = "模块不存在";
inline constexpr const char* bad_status = "状态不正确";
}  // namespace module_texts

// ---- JSON forms ------------------------------------------------------------------------------

// A module and a field leave the server as plain JSON objects of thirteen keys each (written in
// ascending key order); consumers read them by key.
using Module = nlohmann::json;
using ModuleField = nlohmann::json;

// The parse of a stored JSON text (options, fund_config): the value, or null when the text is
// not one complete JSON value (surrounding white space allowed). Never fails.
nlohmann::json parse_stored_json(std::string_view text);
nlohmann::json parse_stored_json_or_null(const std::optional<std::string>& text);  // NULL gives null too

// The columns of a module row, in the order module_from_row reads them (record count sixth).
// The list query: grouped live-record counts joined in; filter_clause (fixed SQL such as
// "WHERE m.status = 'active'", or empty) goes before ORDER BY m.sort_order, m.id.
std::string module_list_sql(std::string_view filter_clause);
// The single-module query (?1 = module id), with a correlated live-record count.
const std::string& module_by_id_sql();

// The ModuleField column list, in the order field_from_row reads them.
extern const char* const FIELD_COLUMNS;

// One row of either module query -> Module; one row selected with FIELD_COLUMNS -> ModuleField.
// Integers and texts are read strictly: a NULL or wrongly typed column throws sql::Error.
Module module_from_row(sql::Statement& st);
ModuleField field_from_row(sql::Statement& st);

// ---- Queries ---------------------------------------------------------------------------------

// The live fields of the module in display order (sort_order, then id); empty when it has none or
// does not exist (the module is not looked up). Opens no transaction: on a read handle the
// scope's own read transaction holds the list steady. Any database failure is the 500 AppError, never a partial list.
std::vector<ModuleField> load_module_fields(ReadDb& conn, std::int64_t module_id);

// Every module of the list query with the given filter clause, in list order. Throws sql::Error.
std::vector<Module> query_modules(ReadDb& conn, std::string_view filter_clause = {});
// One module by id, nothing when there is no such row. Throws sql::Error.
std::optional<Module> query_module(ReadDb& conn, std::int64_t module_id);
// One field by id, deleted fields included; nothing when there is no such row. Throws sql::Error.
std::optional<ModuleField> query_field(ReadDb& conn, std::int64_t field_id);

// The module's name and built-in flag; 404 "模块不存在" when there is no row or the read fails.
std::pair<std::string, bool> module_name_and_builtin(ReadDb& conn, std::int64_t module_id);

// Whether the integer member key of a JSON object equals id (stored settings that name a module
// or a field).
bool member_equals(const nlohmann::json& obj, const char* key, std::int64_t id);

// ---- Module routes -------------------------------------------------------------------------

struct CreateModuleReq {
    std::string name;
    std::string icon = "Folder";
    std::optional<std::int64_t> group_id;
    static auto describe() {
        return http::record("CreateModuleReq", http::def("name", &CreateModuleReq::name),
                            http::def("icon", &CreateModuleReq::icon), http::opt("groupId", &CreateModuleReq::group_id));
    }
};

// A partial change. groupFieldId, groupId and fundConfig keep "absent" (a discarded value) apart
// from null (clear).
struct UpdateModuleReq {
    std::optional<std::string> name;
    std::optional<std::string> icon;
    std::optional<std::int64_t> sort_order;
    std::optional<std::string> status;
    nlohmann::json group_field_id = nlohmann::json(nlohmann::json::value_t::discarded);
    nlohmann::json group_id = nlohmann::json(nlohmann::json::value_t::discarded);
    std::optional<bool> notes_enabled;
    nlohmann::json fund_config = nlohmann::json(nlohmann::json::value_t::discarded);
    std::optional<std::string> default_sort;
    static auto describe() {
        return http::record("UpdateModuleReq", http::opt("name", &UpdateModuleReq::name),
                            http::opt("icon", &UpdateModuleReq::icon), http::opt("sortOrder", &UpdateModuleReq::sort_order),
                            http::opt("status", &UpdateModuleReq::status),
                            http::def("groupFieldId", &UpdateModuleReq::group_field_id),
                            http::def("groupId", &UpdateModuleReq::group_id),
                            http::opt("notesEnabled", &UpdateModuleReq::notes_enabled),
                            http::def("fundConfig", &UpdateModuleReq::fund_config),
                            http::opt("defaultSort", &UpdateModuleReq::default_sort));
    }
};

// The query of the module list: only `all` is read.
struct ModuleListQuery {
    std::string all;
    static auto describe() { return http::record("ModuleListQuery", http::def("all", &ModuleListQuery::all)); }
};

// GET /api/modules
http::Response list_modules(AppState& state, http::Request& req);
// POST /api/modules
http::Response create_module(AppState& state, http::Request& req);
// PATCH /api/modules/{id}
http::Response update_module(AppState& state, http::Request& req);
// The counts that the subsystems' module clean-ups report for the deletion's log line and audit
// text (DeletionOutcome::counts).
namespace module_deletion_count {
inline constexpr std::string_view records = "records";
inline constexpr std::string_view cert_templates = "cert_templates";
inline constexpr std::string_view report_templates = "report_templates";
}  // namespace module_deletion_count

// DELETE /api/modules/{id}: the module's field indexes, then every subsystem's clean-up
// (state.data_events), then its fields, fill link, family settings and row, in one transaction.
http::Response delete_module(AppState& state, http::Request& req);
