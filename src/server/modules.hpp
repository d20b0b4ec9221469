#pragma once
// Registers (modules) and their typed fields: the stored definitions, the JSON forms in which
// they leave the server, and the one routine through which every part of the system learns a
// module's current fields. Field definitions are never cached: each request loads them again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"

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
