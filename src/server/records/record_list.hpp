#pragma once
// The record list, its rows, the value suggestions, the household view and record folders.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/request.hpp"
#include "server/records/records.hpp"

// ---- Record rows and small value helpers ---------------------------------------------------------
// Row readers take the columns of one row of the caller's query; a NULL or wrongly typed column
// where an integer or a text is needed throws sql::Error, which fails the whole query. Stored data
// that is not JSON reads as null.

// The stored data text as JSON; null when it is not JSON.
nlohmann::json parse_record_data(const std::string& data);

struct RecordListRow {
    std::int64_t id = 0;
    std::string data;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> folder_path;
};
// Columns id, data, created_at, updated_at, folder_path (text or NULL).
RecordListRow read_list_row(sql::Statement& st);
// {id, data, createdAt, updatedAt, folderPath}; the contents of the file fields with these keys
// are stripped unless strip_keys is null.
nlohmann::json list_row_to_json(const RecordListRow& row, const std::vector<std::string>* strip_keys);

// Columns id, data, deleted_at, deleter's display name -> {id, label, data, deletedAt, deletedBy}.
nlohmann::json module_trash_row_json(sql::Statement& st, const std::vector<nlohmann::json>& fields);

struct TrashRow {
    std::int64_t id = 0;
    std::int64_t module_id = 0;
    std::string data;
    std::string deleted_at;
    std::string deleted_by;
    std::string module_name;
};
// Columns id, module_id, data, deleted_at, deleter's display name, module name.
TrashRow read_trash_row(sql::Statement& st);

// Columns id, data -> {id, data, isSelf}: isSelf when data[idcard_key] is a text equal to idcard.
nlohmann::json household_member_json(sql::Statement& st, const std::string& idcard_key, const std::string& idcard);

// Columns id, visit_date, content, created_at, author's display name.
nlohmann::json note_row_json(sql::Statement& st);

// The texts of at least one byte, in order.
std::vector<std::string> non_empty_names(const std::vector<std::string>& names);
// "?2", "?3", ... one per id (?1 is the caller's module id).
std::vector<std::string> numbered_placeholders(const std::vector<std::int64_t>& ids);
// The module's name; nothing when there is no such row or the query fails.
std::optional<std::string> load_module_name(ReadDb& conn, std::int64_t module_id);
// The first column of the first row (?1 = a, ?2 = b) when it is a text; nothing for no row, NULL
// or another kind. Throws sql::Error.
std::optional<std::string> query_optional_text(ReadDb& conn, std::string_view sql, std::int64_t a,
                                               const std::string& b);
// The integer first column of every row; unreadable rows skipped. A failing step throws
// sql::Error rather than handing on a partial list.
std::vector<std::int64_t> collect_row_ids(sql::Statement& st);
// The first column as a suggestion: an integer in decimal, a real in its shortest decimal form
// without exponent (2.0 gives 2), a text as stored; nothing for NULL, a blob or an empty result.
std::optional<std::string> suggestion_text(sql::Statement& st);
// suggestion_text of every row, in order, skipping rows that give nothing or fail to read.
std::vector<std::string> collect_suggestions(sql::Statement& st);

// The same statement with every read of `data` through json_extract/json_remove guarded by
// json_valid, for the rerun after SQLite met a record whose data is not JSON.
std::string with_json_guards(std::string sql);
// Whether a database failure is SQLite's "malformed JSON".
bool is_malformed_json(const sql::Error& e);

// One page of a list: LIMIT page_size OFFSET offset, from the query values page (absent,
// unreadable or below 1: 1) and pageSize (absent or unreadable: 20, clamped to 1..1000). The
// offset saturates.
struct PageWindow {
    std::int64_t page = 1;
    std::int64_t page_size = 20;
    std::int64_t offset = 0;
};
PageWindow read_page_window(const std::map<std::string, std::string>& query);

// ---- Record list, suggestions and household view -------------------------------------------------

// GET /api/modules/{id}/records
http::Response list_records(AppState& state, http::Request& req);

struct FieldSuggestQuery {
    std::string key;
    std::string q;
    static auto describe() {
        return http::record("FieldSuggestQuery", http::req("key", &FieldSuggestQuery::key), http::def("q", &FieldSuggestQuery::q));
    }
};
// GET /api/modules/{id}/field-suggest
http::Response suggest_field_values(AppState& state, http::Request& req);

struct CurrentUser;
// The household of the person a record names, as the family register shows it.
nlohmann::json build_family_view(AppState& state, const CurrentUser& user, std::int64_t record_id);
// GET /api/records/{id}/family
http::Response get_record_family(AppState& state, http::Request& req);

// ---- Record folders ------------------------------------------------------------------------------

// One folder name from a label: file-name characters removed, trimmed, trailing dots removed,
// trimmed again, at most 50 characters; each step once. May be empty.
std::string clean_folder_segment(std::string_view s);
// POST /api/records/{id}/folder
http::Response create_record_folder(AppState& state, http::Request& req);
