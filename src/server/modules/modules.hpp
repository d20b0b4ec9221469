#pragma once
// Registers (modules) and their typed fields: the stored definitions, the JSON forms in which
// they leave the server, and the one routine through which every part of the system learns a
// module's current fields. Field definitions are never cached: each request loads them again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "http/decode.hpp"
#include "http/request.hpp"

struct AppState;

// ---- Vocabulary ------------------------------------------------------------------------------

// The eleven field types, exactly as stored in module_fields.field_type.
namespace field_type {
inline constexpr std::string_view text = "text";
inline constexpr std::string_view number = "number";
inline constexpr std::string_view date = "date";
inline constexpr std::string_view idcard = "idcard";
inline constexpr std::string_view phone = "phone";
inline constexpr std::string_view select = "select";
inline constexpr std::string_view multiselect = "multiselect";
inline constexpr std::string_view boolean = "boolean";
inline constexpr std::string_view address = "address";
inline constexpr std::string_view file = "file";
inline constexpr std::string_view computed = "computed";
}  // namespace field_type

// Whether t is one of the eleven field types (case-sensitive).
bool is_field_type(std::string_view t);

// The type a computed field's source must have for the known derived kinds (age, partyAge,
// birthDate, genderFromIdcard); nothing for any other kind, which requires no source type.
std::optional<std::string_view> computed_source_type(std::string_view computed_kind);

// The key under which records store a field's value: "f" followed by the id.
std::string field_key_of(std::int64_t field_id);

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
extern const char* const MODULE_BY_ID_SQL;

// The ModuleField column list, in the order field_from_row reads them.
extern const char* const FIELD_COLUMNS;

// One row of either module query -> Module; one row selected with FIELD_COLUMNS -> ModuleField.
// Integers and texts are read strictly: a NULL or wrongly typed column throws sql::Error.
Module module_from_row(sql::Statement& st);
ModuleField field_from_row(sql::Statement& st);

// ---- Queries ---------------------------------------------------------------------------------

// The live fields of the module in display order (sort_order, then id); empty when it has none or
// does not exist (the module is not looked up). The caller holds the database lock; this opens
// no transaction. Any database failure is the 500 AppError, never a partial list.
std::vector<ModuleField> load_module_fields(sql::Connection& conn, std::int64_t module_id);

// Every module of the list query with the given filter clause, in list order. Throws sql::Error.
std::vector<Module> query_modules(sql::Connection& conn, std::string_view filter_clause = {});
// One module by id, nothing when there is no such row. Throws sql::Error.
std::optional<Module> query_module(sql::Connection& conn, std::int64_t module_id);
// One field by id, deleted fields included; nothing when there is no such row. Throws sql::Error.
std::optional<ModuleField> query_field(sql::Connection& conn, std::int64_t field_id);

// ---- Field validation and per-field indexes ----------------------------------------------------

// The body of field creation and change. A change carries the whole definition: left-out flags
// take these defaults.
struct FieldReq {
    std::string name;
    std::string field_type;
    bool required = false;
    bool is_unique = false;
    std::optional<std::vector<std::string>> options;
    bool show_in_list = true;
    bool searchable = false;
    std::optional<std::string> computed_kind;
    std::optional<std::int64_t> source_field_id;
    static auto describe() {
        return http::record("FieldReq", http::def("name", &FieldReq::name), http::def("fieldType", &FieldReq::field_type),
                            http::def("required", &FieldReq::required), http::def("isUnique", &FieldReq::is_unique),
                            http::opt("options", &FieldReq::options), http::def("showInList", &FieldReq::show_in_list),
                            http::def("searchable", &FieldReq::searchable),
                            http::opt("computedKind", &FieldReq::computed_kind),
                            http::opt("sourceFieldId", &FieldReq::source_field_id));
    }
};

// Each option trimmed of white space, empty ones dropped; order and repeats kept.
std::vector<std::string> clean_options(const std::vector<std::string>& options);

// The pure checks of a field body (400 with the first failing rule's text). Gives the option list
// to store as compact JSON text for select and multiselect, nothing for every other type.
std::optional<std::string> validate_field_req(const FieldReq& req);

// The label of a source type in messages: "日期", "身份证号", otherwise "对应类型".
std::string_view source_type_label(std::string_view type);

// A computed field's source: a known kind, a live field of the same module, of the type the kind
// needs. 400 with the first failing rule's text.
void check_computed_source(sql::Connection& conn, std::int64_t module_id, std::string_view computed_kind,
                           std::int64_t source_field_id);

// 400 "内置模块没有可配置字段" for the built-in module; a missing module or a failed read passes.
void ensure_not_builtin(sql::Connection& conn, std::int64_t module_id);

// Index names of a field: idx_m{M}_f{F} (plain) and uniq_m{M}_f{F} (unique among live records).
std::string plain_index_name(std::int64_t module_id, std::int64_t field_id);
std::string unique_index_name(std::int64_t module_id, std::int64_t field_id);

// Drops both indexes of the field (absent ones are no error). 500 AppError on failure.
void drop_field_indexes(sql::Connection& conn, std::int64_t module_id, std::int64_t field_id);
// Drops, then creates the indexes the flags ask for. A failure of the unique index (duplicate
// live values) is 400 "已有数据中该字段存在重复值，无法设为唯一" and not logged; others the 500.
void rebuild_field_indexes(sql::Connection& conn, std::int64_t module_id, std::int64_t field_id, bool plain,
                           bool unique);

// ---- Converting stored values on a type change -------------------------------------------------

// Whether the type may change from old_type to new_type while live records hold values.
bool type_change_allowed(std::string_view old_type, std::string_view new_type);
// Live records of the module whose value under key is an array of more than one element.
// Throws sql::Error.
std::int64_t count_multi_valued_records(sql::Connection& conn, std::int64_t module_id, const std::string& key);
// Rewrites the live records' values under key from old_type into new_type (inside the caller's
// transaction). 400 when text values do not fit; database failures are thrown as sql::Error.
void convert_stored_values(sql::Connection& conn, std::int64_t module_id, const std::string& key,
                           std::string_view old_type, std::string_view new_type,
                           const std::optional<std::string>& options_text);
// Tests every live text value under key against new_type (number, date, idcard, phone, select)
// before anything is written; 400 "有 {n} 条记录的现有值不符合目标类型..." when any does not fit,
// otherwise rewrites the numbers and normalised ID-card numbers.
void convert_text_values(sql::Connection& conn, std::int64_t module_id, const std::string& key,
                         std::string_view new_type, const std::optional<std::string>& options_text);

// The text a stored value is tested as when text values move to a stricter type: an integer in
// decimal, a real in shortest fixed notation, a text trimmed; nothing for other kinds. Exposed for
// tests.
struct StoredValue {
    int kind = SQLITE_NULL;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, ...
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
};
std::optional<std::string> stored_value_text(const StoredValue& v);
// The outcome of testing one value text against a stricter type: whether it fits, and the JSON
// value to write when it must be rewritten (numbers always, ID-card numbers when normalising
// changed them).
struct TextFit {
    bool fits = false;
    std::optional<nlohmann::json> rewrite;
};
TextFit fit_text_value(std::string_view text, std::string_view new_type, const std::vector<std::string>& options);

// Row readers of the field editor's queries: integer and text columns are strict (NULL, another
// kind or text that is not UTF-8 throws sql::Error, which fails the whole query).

// Columns id, the stored value (any kind) -> the record id and the value with its kind.
std::pair<std::int64_t, StoredValue> source_value_row(sql::Statement& st);
// Columns name, computed kind ("" when none) of a derived field.
std::pair<std::string, std::string> derived_field_row(sql::Statement& st);
// A synchronising link as the field deletion reads it.
struct SyncLinkRef {
    std::int64_t id = 0;
    std::int64_t primary_field_id = 0;
    std::int64_t related_field_id = 0;
    std::optional<std::string> pairs;
};
// Columns id, primary_field_id, related_field_id, sync_field_pairs (or NULL).
SyncLinkRef sync_link_refs_row(sql::Statement& st);

// ---- Routes --------------------------------------------------------------------------------

struct ReorderReq {
    std::vector<std::int64_t> ids;
    static auto describe() { return http::record("ReorderReq", http::req("ids", &ReorderReq::ids)); }
};

struct RenameOptionReq {
    std::string old_value;
    std::string new_value;
    static auto describe() {
        return http::record("RenameOptionReq", http::req("oldValue", &RenameOptionReq::old_value),
                            http::req("newValue", &RenameOptionReq::new_value));
    }
};

// Part of the field-delete cascade: removes the field from the module's saved views (filter and
// date-range keys, hidden ids); the number of views rewritten. Throws sql::Error.
std::int64_t clean_views_after_field_delete(sql::Connection& conn, std::int64_t module_id, std::int64_t field_id,
                                            const std::string& key);

// GET /api/modules/{id}/fields
http::Response list_module_fields(AppState& state, http::Request& req);
// POST /api/modules/{id}/fields
http::Response create_field(AppState& state, http::Request& req);
// POST /api/modules/{id}/fields/reorder
http::Response reorder_fields(AppState& state, http::Request& req);
// DELETE /api/fields/{id}
http::Response delete_field(AppState& state, http::Request& req);
// PATCH /api/fields/{id}
http::Response update_field(AppState& state, http::Request& req);
// POST /api/fields/{id}/rename-option
http::Response rename_field_option(AppState& state, http::Request& req);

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
