#pragma once
// Record values: the checks and normal forms that every road into a record shares (record
// saves, imports, the public fill form, and the conversion of stored values on a type change).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "http/request.hpp"

struct AppState;

// Every character is an ASCII digit or "-", with 7 to 12 digits in all.
bool is_valid_phone(std::string_view s);
// Exactly 18 characters: 17 ASCII digits, then an ASCII digit or X (x too). No checksum.
bool is_valid_idcard(std::string_view s);
// Trimmed, fullwidth Ｘ/ｘ turned into X, inner white space removed, upper-cased.
std::string normalize_idcard(std::string_view s);
// The calendar day of a "%Y-%m-%d" text: a year of 1 to 4 digits (or any length behind an
// explicit sign), "-", a month of 1 or 2 digits, "-", a day of 1 or 2 digits, nothing else, and
// the day must exist. The caller trims. Nothing when the text does not read.
std::optional<CivilDate> parse_ymd(std::string_view s);

// ---- Record values -----------------------------------------------------------------------------

// Unique values already taken in this request, per field key: value text -> record id
// (-1 for a value an earlier row of the same request claims).
using ClaimedValues = std::map<std::string, std::map<std::string, std::int64_t>>;

// Missing, null, a text of white space only, or an empty array.
bool is_empty_value(const nlohmann::json* v);
// The text form of uniqueness tables: a text as it is, a number's JSON text, else "".
std::string value_as_text(const nlohmann::json& v);
// The option texts of a select or multiselect field.
std::vector<std::string> field_options(const nlohmann::json& field);
// One non-empty submitted value in its stored form; AppError 400 framed with the field's name.
nlohmann::json coerce_field_value(const nlohmann::json& field, const nlohmann::json& value);
// The stored data text (compact, keys in byte order) of the submitted object: one normalised value
// per live, non-computed field whose value is not empty, unique fields tested against the other
// live records of the module (or against `claimed` when it covers the field). The first refusal
// is thrown (AppError 400). The caller holds the database lock until its write is done.
std::string validate_record_data(sql::Connection& conn, std::int64_t module_id, const std::vector<nlohmann::json>& fields,
                                 const nlohmann::json& data, std::int64_t exclude_record_id,
                                 const ClaimedValues* claimed = nullptr);

// ---- File values -------------------------------------------------------------------------------

struct DataUrlParts {
    enum class Fault { none, no_scheme, no_comma, not_base64 };
    Fault fault = Fault::none;
    std::string mime;  // lower-cased
    std::string_view content;
};
DataUrlParts split_data_url(std::string_view data_url);
// The keys of the file fields, in field order.
std::vector<std::string> file_field_keys(const std::vector<nlohmann::json>& fields);
// Removes dataUrl from the file items of one record's values (in place).
void strip_file_data(nlohmann::json& values, const std::vector<std::string>& file_keys);
// The submitted data with items sent back without content given the stored content again
// (matched by name and size).
nlohmann::json merge_file_values(const std::vector<nlohmann::json>& fields, const std::string& stored_data,
                                 nlohmann::json submitted);

// ---- Labels ------------------------------------------------------------------------------------

// The value text of a field in a record: a trimmed non-empty text or a number's JSON text.
std::optional<std::string> field_value_text(const nlohmann::json& values, const nlohmann::json& field);
// The label of a record: its name field (the first whose name contains 姓名) when it has a value
// text, else the first value text in field order, else "".
std::string record_display_name(const std::vector<nlohmann::json>& fields, const nlohmann::json& values);
// The module's name whatever its status; "" when there is none or the query fails.
std::string module_name_by_id(sql::Connection& conn, std::int64_t module_id);

// ---- Adding and reading ------------------------------------------------------------------------

struct RecordReq {
    nlohmann::json data;  // an object
    std::optional<std::string> updated_at;
    static auto describe() {
        return http::record("RecordReq", http::req("data", &RecordReq::data), http::opt("updatedAt", &RecordReq::updated_at))
            .also_positional();
    }
};
// The body as a RecordReq; a `data` that is not an object is refused like a wrong type (422).
RecordReq read_record_req(const http::Request& req);

// The stored text with the values of deleted fields (keys no live field has) put back into the
// new text; the new text unchanged when there are none.
std::string keep_orphan_values(const std::vector<nlohmann::json>& fields, const std::string& stored_data,
                               const std::string& new_data);

// 404 "模块不存在或已停用" unless the module exists and is active (also when it cannot be read).
void require_active_module(sql::Connection& conn, std::int64_t module_id);

// POST /api/modules/{id}/records
http::Response create_record(AppState& state, http::Request& req);
// GET /api/records/{id}
http::Response get_record(AppState& state, http::Request& req);

// ---- Filters and sort order of the record list ---------------------------------------------------

// One bound value of a dynamic statement.
using SqlParam = std::variant<std::int64_t, double, std::string>;

// Appends to conditions (joined with " AND " by the caller) and params (for the anonymous "?"
// placeholders, in order) what the filters object asks of the module's live fields; fields in
// field order. Never fails: what it cannot use adds nothing.
void build_record_filters(const std::vector<nlohmann::json>& fields, const nlohmann::json& filters,
                          std::vector<std::string>& conditions, std::vector<SqlParam>& params);
// The ORDER BY clause for sorting by the field with that key, empty values last in both
// directions and the id as the last tie-break; nothing for a key that cannot be sorted.
std::optional<std::string> build_record_order_by(const std::vector<nlohmann::json>& fields, const std::string& key,
                                                 bool descending);
// "ORDER BY id ASC" or "ORDER BY id DESC" from the module's default_sort; AppError 404
// "模块不存在或已被删除" when it cannot be read.
std::string default_sort_order_by(sql::Connection& conn, std::int64_t module_id);
// Binds params to the statement's placeholders 1..n.
void bind_params(sql::Statement& st, const std::vector<SqlParam>& params, int first = 1);

// A field's value in SQL, the same text as the per-field indexes so SQLite can use them; the key
// has passed is_safe_field_key.
std::string record_value_sql(const std::string& key);
// The same statement with every read of `data` through json_extract/json_remove guarded by
// json_valid, for the rerun after SQLite met a record whose data is not JSON.
std::string with_json_guards(std::string sql);
// Whether a database failure is SQLite's "malformed JSON".
bool is_malformed_json(const sql::Error& e);

// ---- Request bodies of the record write routes -------------------------------------------------

struct BulkDeleteBody {
    std::vector<std::int64_t> ids;
    static auto describe() { return http::record("BulkDeleteBody", http::req("ids", &BulkDeleteBody::ids)).also_positional(); }
};

struct IdsBody {
    std::vector<std::int64_t> ids;
    static auto describe() { return http::record("IdsBody", http::req("ids", &IdsBody::ids)).also_positional(); }
};

struct NoteReq {
    std::string visit_date;
    std::string content;
    static auto describe() {
        return http::record("NoteReq", http::def("visitDate", &NoteReq::visit_date), http::def("content", &NoteReq::content))
            .also_positional();
    }
};

struct BulkUpdateBody {
    std::vector<std::int64_t> ids;
    std::string field_key;
    nlohmann::json value;  // null is a value of its own; the key must be present
    static auto describe() {
        return http::record("BulkUpdateBody", http::req("ids", &BulkUpdateBody::ids),
                            http::req("fieldKey", &BulkUpdateBody::field_key), http::req("value", &BulkUpdateBody::value))
            .also_positional();
    }
};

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

// The items of a JSON array that are texts of at least one byte, in order.
std::vector<std::string> non_empty_texts(const nlohmann::json& array);
// The texts of at least one byte, in order.
std::vector<std::string> non_empty_names(const std::vector<std::string>& names);
// "?2", "?3", ... one per id (?1 is the caller's module id).
std::vector<std::string> numbered_placeholders(const std::vector<std::int64_t>& ids);
// n copies of "{expr} LIKE ? ESCAPE '\'".
std::vector<std::string> repeat_like_condition(const std::string& expr, std::size_t n);
// The first field whose id is a JSON integer equal to id.
const nlohmann::json* find_field_by_id(const std::vector<nlohmann::json>& fields, std::int64_t id);
// The module's name; nothing when there is no such row or the query fails.
std::optional<std::string> load_module_name(sql::Connection& conn, std::int64_t module_id);
// The first column of the first row (?1 = a, ?2 = b) when it is a text; nothing for no row, NULL
// or another kind. Throws sql::Error.
std::optional<std::string> query_optional_text(sql::Connection& conn, std::string_view sql, std::int64_t a,
                                               const std::string& b);
// The integer first column of every row; unreadable rows skipped. A failing step throws
// sql::Error rather than handing on a partial list.
std::vector<std::int64_t> collect_row_ids(sql::Statement& st);
// The first column as a suggestion: an integer in decimal, a real in its shortest decimal form
// without exponent (2.0 gives 2), a text as stored; nothing for NULL, a blob or an empty result.
std::optional<std::string> suggestion_text(sql::Statement& st);
// suggestion_text of every row, in order, skipping rows that give nothing or fail to read.
std::vector<std::string> collect_suggestions(sql::Statement& st);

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

// ---- Edits, deletes, recycle bin and visit notes ----------------------------------------------

// The labels of the listed records of the module, live or in the recycle bin, read in chunks of
// at most 500 ids. Ids of other modules or of no record have no entry; a failing read leaves out
// what it did not read. Never fails; takes no lock (the caller holds the connection).
std::map<std::int64_t, std::string> record_labels_by_ids(sql::Connection& conn, std::int64_t module_id,
                                                         const std::vector<std::int64_t>& ids);
// The audit detail of a change of several records: "{n} 条", "{n} 条：a、b" or, with more than
// eight non-empty labels, the first eight and " 等". Empty labels are left out.
std::string summarize_record_names(std::size_t count, const std::vector<std::string>& names);

// One page of a list: LIMIT page_size OFFSET offset, from the query values page (absent,
// unreadable or below 1: 1) and pageSize (absent or unreadable: 20, clamped to 1..1000). The
// offset saturates.
struct PageWindow {
    std::int64_t page = 1;
    std::int64_t page_size = 20;
    std::int64_t offset = 0;
};
PageWindow read_page_window(const std::map<std::string, std::string>& query);

// PATCH /api/records/{id}
http::Response update_record(AppState& state, http::Request& req);
// DELETE /api/records/{id}
http::Response delete_record(AppState& state, http::Request& req);
// POST /api/modules/{id}/records/bulk-delete
http::Response bulk_delete_records(AppState& state, http::Request& req);
// GET /api/trash
http::Response list_all_trash(AppState& state, http::Request& req);
// GET /api/modules/{id}/trash
http::Response list_module_trash(AppState& state, http::Request& req);
// POST /api/modules/{id}/trash/restore
http::Response restore_records(AppState& state, http::Request& req);
// POST /api/modules/{id}/trash/purge
http::Response purge_records(AppState& state, http::Request& req);
// One pass of the recycle bin's expiry: records deleted more than 7 days ago go for good with
// their notes, plots and alert states, at most 5000 a pass, in one transaction.
void purge_expired_trash(AppState& state);
// GET /api/records/{id}/notes
http::Response list_record_notes(AppState& state, http::Request& req);
// POST /api/records/{id}/notes
http::Response add_record_note(AppState& state, http::Request& req);
// DELETE /api/notes/{id}
http::Response delete_record_note(AppState& state, http::Request& req);

// ---- Link sync preview ---------------------------------------------------------------------------

// POST /api/records/{id}/preview-sync: what the module's synchronising links would change in
// linked records if the body's data were saved; writes nothing.
http::Response preview_record_sync(AppState& state, http::Request& req);

// ---- Bulk writes and import ----------------------------------------------------------------------

// Body of the one-step bulk insert: the rows of a spreadsheet, each an object keyed by field key.
struct BulkReq {
    std::vector<nlohmann::json> rows;
    static auto describe() { return http::record("BulkReq", http::req("rows", &BulkReq::rows)); }
};
// The body as a BulkReq; a row that is not an object is refused like a wrong type (422).
BulkReq read_bulk_req(const http::Request& req);

// Body of the import preview and the import apply (the same body is sent to both).
struct ImportReq {
    std::string strategy;                     // insert, update, replace or skip (checked by plan_import)
    std::optional<std::string> match_field;   // field key that finds a row's record
    std::vector<nlohmann::json> rows;         // objects keyed by field key, in file order
    std::optional<std::vector<std::uint64_t>> exclude_indexes;  // rows the user unticked
    static auto describe() {
        return http::record("ImportReq", http::req("strategy", &ImportReq::strategy),
                            http::opt("matchField", &ImportReq::match_field), http::req("rows", &ImportReq::rows),
                            http::opt("excludeIndexes", &ImportReq::exclude_indexes));
    }
};
// The body as an ImportReq; a row that is not an object is refused like a wrong type (422).
ImportReq read_import_req(const http::Request& req);

// The live records of a module by the match text of their match field: (record id, stored data).
// Of records with equal texts the one read last wins.
using ExistingMatches = std::unordered_map<std::string, std::pair<std::int64_t, nlohmann::json>>;

struct PlannedInsert {
    std::string data;  // the text validate_record_data gave
    std::size_t index = 0;
};
struct PlannedUpdate {
    std::size_t index = 0;
    std::int64_t record_id = 0;
    nlohmann::json merged;  // the stored data with the row's values written over it
    std::vector<std::string> changed_names;  // field names, in field order
};
struct ImportPlan {
    std::vector<nlohmann::json> items;  // one per row (error items stop at 200, then one notice)
    std::vector<PlannedInsert> inserts;
    std::vector<PlannedUpdate> updates;
    std::vector<std::size_t> error_rows;  // every row in error, unticked rows included
};

// The index of the closing notice item of a plan with too many errors: 2^64 - 1.
inline constexpr std::uint64_t import_notice_index = 18446744073709551615ULL;

// Plans an import without writing: the caller holds the lock and an open transaction, so the
// apply that follows writes into exactly the state that was planned against. AppError 400 for a
// refused strategy or match field, 500 for a database failure.
ImportPlan plan_import(sql::Connection& conn, std::int64_t module_id, const std::vector<nlohmann::json>& fields,
                       const ImportReq& req);
// The values every unique field (isUnique true, non-empty key) already holds among the module's
// live records; an entry per such field, also when it is empty. Throws sql::Error; a stored key
// that may not stand in SQL is the 500 AppError.
ClaimedValues load_claimed_values(sql::Connection& conn, std::int64_t module_id, const std::vector<nlohmann::json>& fields);
// Claims (-1) the values of data's unique fields for the rows that follow.
void collect_unique_values(ClaimedValues& claimed, const std::vector<nlohmann::json>& fields, const nlohmann::json& data);
// The match text of validated or stored data: a non-empty text as it is, a number's JSON text.
std::optional<std::string> match_text(const nlohmann::json& data, const std::string& key);
// The lookup text of a submitted row: a text trimmed, a number in plain decimal digits (5.0 gives
// 5); upper-cased for an ID-card field; nothing when empty or of another kind.
std::optional<std::string> row_match_text(const nlohmann::json& row, const std::string& key, const std::string& field_type);
// Whether an imported value changes nothing: empties alike, numbers by value, arrays in any order.
bool same_value(const nlohmann::json& stored, const nlohmann::json& imported);

std::size_t count_skip_items(const std::vector<nlohmann::json>& items);
std::size_t count_error_items(const std::vector<nlohmann::json>& items);
// Copies of the error items (the closing notice included), in order.
std::vector<nlohmann::json> collect_error_items(const std::vector<nlohmann::json>& items);

// How often each field changed in the written updates, in the order the names first came.
class ChangeTally {
public:
    void add(const std::string& name);
    std::vector<std::pair<std::string, std::int64_t>>& pairs() { return pairs_; }

private:
    std::vector<std::pair<std::string, std::int64_t>> pairs_;
    std::unordered_map<std::string, std::size_t> at_;
};
// The tally's (name, count) pairs, in its order.
std::vector<std::pair<std::string, std::int64_t>> change_tally_pairs(ChangeTally&& tally);
// Largest count first; equal counts keep their order.
void sort_tallies_by_count(std::vector<std::pair<std::string, std::int64_t>>& pairs);
// "name(count)" for the first limit pairs.
std::vector<std::string> format_top_changed_fields(const std::vector<std::pair<std::string, std::int64_t>>& pairs,
                                                   std::size_t limit);

// POST /api/modules/{id}/records/bulk
http::Response bulk_create_records(AppState& state, http::Request& req);
// POST /api/modules/{id}/records/bulk-update
http::Response bulk_update_records(AppState& state, http::Request& req);
// POST /api/modules/{id}/records/import-preview
http::Response preview_import(AppState& state, http::Request& req);
// POST /api/modules/{id}/records/import-apply
http::Response apply_import(AppState& state, http::Request& req);
