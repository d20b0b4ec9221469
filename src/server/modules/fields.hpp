#pragma once
// Fields of a module: the checks of a field definition, the per-field indexes, the SQL that reads
// a field's value from a record, and the field routes.
#include <cstdint>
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


// A computed field's source: a known kind, a live field of the same module, of the type the kind
// needs. 400 with the first failing rule's text.
void check_computed_source(ReadDb& conn, std::int64_t module_id, std::string_view computed_kind,
                           std::int64_t source_field_id);

// 400 "内置模块没有可配置字段" for the built-in module; a missing module or a failed read passes.
void ensure_not_builtin(ReadDb& conn, std::int64_t module_id);

// Index names of a field: idx_m{M}_f{F} (plain) and uniq_m{M}_f{F} (unique among live records).
std::string plain_index_name(std::int64_t module_id, std::int64_t field_id);
std::string unique_index_name(std::int64_t module_id, std::int64_t field_id);

// Drops both indexes of the field (absent ones are no error). 500 AppError on failure.
void drop_field_indexes(WriteDb& conn, std::int64_t module_id, std::int64_t field_id);
// Drops, then creates the indexes the flags ask for. A failure of the unique index (duplicate
// live values) is 400 "已有数据中该字段存在重复值，无法设为唯一" and not logged; others the 500.
void rebuild_field_indexes(WriteDb& conn, std::int64_t module_id, std::int64_t field_id, bool plain,
                           bool unique);

// ---- A field's value in SQL -------------------------------------------------------------------

// ---- Field routes --------------------------------------------------------------------------

// Row readers of the field routes' queries: integer and text columns are strict (NULL, another
// kind or text that is not UTF-8 throws sql::Error, which fails the whole query).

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
std::int64_t clean_views_after_field_delete(WriteDb& conn, std::int64_t module_id, std::int64_t field_id,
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
