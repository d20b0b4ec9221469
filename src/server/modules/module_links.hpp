#pragma once
// Links between modules: a record of the primary module shows the records of the related module
// whose field holds the same value, and synchronising links pass changed values on.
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

struct AppState;

// The (primaryFieldId, relatedFieldId) pairs of a link's stored sync_field_pairs text, in order.
// The text must be a JSON array of objects whose members are all integers; anything else (absent,
// not JSON, an element that is no object, a member that is no integer) gives no pairs at all.
// Objects lacking either id are skipped. Never fails.
std::vector<std::pair<std::int64_t, std::int64_t>> read_sync_pairs(const std::optional<std::string>& text);

// ---- Link definitions ----------------------------------------------------------------------

// The head of every read of whole links (link columns, then the two module and two field names).
extern const char* const LINK_SELECT;

// One link as the routes send it.
using ModuleLink = nlohmann::json;
// One row of LINK_SELECT -> ModuleLink. A column of another type throws sql::Error.
ModuleLink link_row_json(sql::Statement& st);

// The body of link creation and change; a change replaces every stored setting.
struct ModuleLinkReq {
    std::string name;
    std::int64_t primary_module_id = 0;
    std::int64_t primary_field_id = 0;
    std::int64_t related_module_id = 0;
    std::int64_t related_field_id = 0;
    std::string display_field_ids = "[]";
    bool enabled = true;
    std::string sync_mode = "view";
    std::string sync_field_pairs = "[]";
    static auto describe() {
        return http::record("ModuleLinkReq", http::def("name", &ModuleLinkReq::name),
                            http::req("primaryModuleId", &ModuleLinkReq::primary_module_id),
                            http::req("primaryFieldId", &ModuleLinkReq::primary_field_id),
                            http::req("relatedModuleId", &ModuleLinkReq::related_module_id),
                            http::req("relatedFieldId", &ModuleLinkReq::related_field_id),
                            http::def("displayFieldIds", &ModuleLinkReq::display_field_ids),
                            http::def("enabled", &ModuleLinkReq::enabled), http::def("syncMode", &ModuleLinkReq::sync_mode),
                            http::def("syncFieldPairs", &ModuleLinkReq::sync_field_pairs));
    }
};

// (field key, field type) of a live field of the module; 400 "字段不存在或已删除" otherwise (a
// failed read too).
std::pair<std::string, std::string> link_field_info(ReadDb& conn, std::int64_t field_id, std::int64_t module_id);

// The checks of a link body in order; 400 with the first failing check's text.
void validate_link_req(ReadDb& conn, const ModuleLinkReq& req);

// GET /api/module-links
http::Response list_module_links(AppState& state, http::Request& req);
// POST /api/module-links
http::Response create_module_link(AppState& state, http::Request& req);
// PATCH /api/module-links/{id}
http::Response update_module_link(AppState& state, http::Request& req);
// DELETE /api/module-links/{id}
http::Response delete_module_link(AppState& state, http::Request& req);

// ---- Related records and value synchronisation ------------------------------------------------

// 400 "字段标识不合法" unless key may be spliced into SQL (1-32 ASCII letters, digits, "_").
void validate_link_field_key(std::string_view key);

// Row readers of the link queries: integer and text columns are strict (NULL, another kind or
// text that is not UTF-8 throws sql::Error, which fails the whole query).

// Columns id, data of a related record -> {id, data}; data that is not JSON gives null.
nlohmann::json related_record_row(sql::Statement& st);

// One enabled synchronising link of the edited record's module.
struct SyncLinkRow {
    std::int64_t id = 0;
    std::string name;
    std::int64_t primary_field_id = 0;
    std::int64_t related_module_id = 0;
    std::int64_t related_field_id = 0;
    std::optional<std::string> pairs;
    std::optional<std::string> related_module_name;
};
// Columns l.id, l.name, l.primary_field_id, l.related_module_id, l.related_field_id,
// l.sync_field_pairs (or NULL), the related module's name (or NULL).
SyncLinkRow sync_link_row(sql::Statement& st);

// One value a synchronising link would write into a related record.
struct SyncDiffItem {
    std::string link_name;
    std::int64_t related_module_id = 0;
    std::optional<std::string> related_module_name;
    std::int64_t related_record_id = 0;
    std::string related_updated_at;  // the version compute_diff read; not sent
    std::string field_key;
    nlohmann::json old_value;
    nlohmann::json new_value;
};
struct SyncOutcome {
    std::int64_t synced = 0;
    std::int64_t conflicts = 0;
};

// The JSON form of each item (linkName, relatedModuleId, relatedModuleName, relatedRecordId,
// fieldKey, oldValue, newValue), in order.
nlohmann::json link_sync_change_json(const std::vector<SyncDiffItem>& items);

// The values of the related records that the module's enabled synchronising links would change
// when a primary record's data goes from old_data to new_data. Reads only; links in id order.
// A database failure is the 500 AppError.
std::vector<SyncDiffItem> compute_diff(ReadDb& conn, std::int64_t module_id, const nlohmann::json& old_data,
                                       const nlohmann::json& new_data);

// Writes the changes of compute_diff into the related records (one guarded UPDATE and one audit
// row per record), inside the caller's transaction. A record changed meanwhile is a conflict.
// A failing UPDATE is the 500 AppError; the caller rolls back.
SyncOutcome sync_after_update(WriteDb& conn, std::int64_t module_id, std::int64_t record_id, std::int64_t user_id,
                              std::string_view user_label, const nlohmann::json& old_data, const nlohmann::json& new_data);

// A JSON value in the tagged notation of the sync audit texts: Null, Bool(true), Number(12),
// String("甲"), Array [..], Object {"k": ..}.
std::string tagged_value(const nlohmann::json& v);

// GET /api/records/{id}/related
http::Response related_records(AppState& state, http::Request& req);
