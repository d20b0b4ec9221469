#pragma once
// The rows of module_records, the one place their SQL is written: the check before a field key is
// spliced into SQL, the per-field index names, the expressions that read a field's value from a
// row (guarded so that one malformed `data` text cannot fail a statement), and the reads, counts
// and writes of record rows that the subsystems call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sql_rows.hpp"
#include "server/core/db_handles.hpp"

// Whether a field key may be spliced into SQL text (a JSON path, an index name): 1 to 32 ASCII
// letters, digits or underscores. Every subsystem wraps this one test with its own refusal text.
bool is_safe_field_key(std::string_view key);
// Record values in SQL. A statement over the rows of one module writes the condition
// "module_id = <id>" with the id as a decimal literal: with a bound ?1 SQLite cannot use the
// module's partial indexes. field_key must have passed is_safe_field_key.
//
// The plain per-field index of a module: idx_m<module_id>_<field_key> (field keys are "f<id>").
std::string field_index_name(std::int64_t module_id, std::string_view field_key);
// Whether module_records has that index. Throws sql::Error when the schema lookup fails.
bool has_field_index(ReadDb& conn, std::int64_t module_id, std::string_view field_key);
// The unique index of a unique field: uniq_m<module_id>_<field_key>, on the bare extraction over
// the module's live records that hold a value.
std::string unique_field_index_name(std::int64_t module_id, std::string_view field_key);
// Whether module_records has that index. Throws sql::Error when the schema lookup fails.
bool has_unique_field_index(ReadDb& conn, std::int64_t module_id, std::string_view field_key);
// The expression that reads the value under field_key from a row's `data`. With the field's index
// it is the bare json_extract(data,'$.<key>') the index is built on (SQLite has refused malformed
// data in that module ever since the index exists); otherwise the extraction is guarded by
// json_valid(data), so one malformed row reads as NULL instead of failing the statement.
std::string record_value_sql(std::string_view field_key, bool indexed);
// The same, looking the index up. Throws sql::Error when the schema lookup fails.
std::string record_value_sql(ReadDb& db, std::int64_t module_id, std::string_view field_key);
// The JSON type and the array length under field_key of a row's `data`, guarded the same way.
std::string record_type_sql(std::string_view field_key);
std::string record_length_sql(std::string_view field_key);

// The field-key check of alert rules and compliance modules: is_safe_field_key, else AppError 400
// "{label} 不合法（只允许字母数字下划线，长度 1-32）".
void validate_scan_field_key(std::string_view key, std::string_view label);

// ---- Record rows: the lower subsystems' reads and writes ----------------------------------------
//
// Unless a comment says it writes, a function only reads. Every one throws sql::Error when its
// statement fails; none opens a transaction. A field key passed in must have passed
// is_safe_field_key. "Live" records are those outside the recycle bin (deleted_at IS NULL).

// Statement pieces over the live records of the module bound as ?1, for the callers that compose
// their own columns, conditions and orders (the rest is appended as it is, e.g. " AND … LIMIT 1"):
//   SELECT <columns> FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL<rest>
std::string live_records_select_sql(std::string_view columns, std::string_view rest);
//   UPDATE module_records SET data = <data_expr> WHERE module_id = ?1 AND deleted_at IS NULL<rest>
std::string update_live_records_sql(std::string_view data_expr, std::string_view rest);
//   UPDATE module_records SET data = <data_expr> WHERE id = ?2   (the expression binds ?1)
std::string update_record_sql(std::string_view data_expr);
// The guarded value of a row's `data` at the JSON path bound as ?<param> (NULL for malformed data).
std::string record_value_at_param_sql(int param);
// A subquery for other tables' statements: the ids of all records of the module bound as ?1,
// the recycle bin included.
std::string module_record_ids_sql();
// Subqueries for the module lists: per module_id its live record count `cnt`; the live record
// count of the module whose id is module_id_expr (e.g. "m.id").
std::string live_record_counts_by_module_sql();
std::string live_record_count_sql(std::string_view module_id_expr);

// The live records of the given modules: how many, and how many of them were created at or
// after created_since (a stored timestamp). No modules, no query.
struct LiveRecordCounts {
    std::int64_t total = 0;
    std::int64_t created_since = 0;
};
LiveRecordCounts count_live_records_of_modules(sql::Connection& conn, const std::vector<std::int64_t>& module_ids,
                                               const std::string& created_since);
// Records the user created or last edited, recycle bin included; each record counts once.
std::int64_t count_records_touched_by_user(sql::Connection& conn, std::int64_t user_id);
// Live records of any module that have a folder of their own.
std::int64_t count_live_records_with_folder(sql::Connection& conn);

// One live record: its module and data text, or nothing. Strict columns.
struct LiveRecord {
    std::int64_t module_id = 0;
    std::string data;
};
std::optional<LiveRecord> find_live_record(sql::Connection& conn, std::int64_t record_id);
// The data text of a live record of that module, or nothing.
std::optional<std::string> live_record_data(sql::Connection& conn, std::int64_t module_id, std::int64_t record_id);
// A live record's data text and its version (updated_at), or nothing. Strict columns.
struct RecordVersion {
    std::string data;
    std::string updated_at;
};
std::optional<RecordVersion> live_record_version(sql::Connection& conn, std::int64_t record_id);
// Writes data, updated_by and updated_at of a live record only while its version is still
// `version`; gives the rows written (0: changed meanwhile, or gone).  (writes)
std::int64_t update_record_data_if_unchanged(sql::Connection& conn, std::int64_t record_id, const std::string& data,
                                             std::int64_t user_id, const std::string& now, const std::string& version);
// Writes a record's data and updated_at.  (writes)
void rewrite_record_data(sql::Connection& conn, std::int64_t record_id, const std::string& data, const std::string& now);

// The live records of the module whose (guarded) value under field_key equals the text value:
// (id, data, updated_at), strict columns.
std::vector<IdTextTextRow> live_records_holding(sql::Connection& conn, std::int64_t module_id, std::string_view field_key,
                                                const std::string& value);
// The same, leaving out the record except_id: how many, and a statement of the first `limit`
// of them by id with the columns (id, data), bound and ready to step.
std::int64_t count_other_live_records_holding(sql::Connection& conn, std::int64_t module_id, std::string_view field_key,
                                              const std::string& value, std::int64_t except_id);
sql::Statement other_live_records_holding(sql::Connection& conn, std::int64_t module_id, std::string_view field_key,
                                          const std::string& value, std::int64_t except_id, std::int64_t limit);
// Whether a live record of the module other than exclude_id holds exactly this value under
// field_key (the bare extraction: malformed data fails the statement).
bool other_live_record_holds(sql::Connection& conn, std::int64_t module_id, std::string_view field_key,
                             std::int64_t exclude_id, double value);
bool other_live_record_holds(sql::Connection& conn, std::int64_t module_id, std::string_view field_key,
                             std::int64_t exclude_id, std::string_view value);
// Whether any live record of the module has a value (not NULL) under field_key.
bool any_live_record_holds_field(sql::Connection& conn, std::int64_t module_id, std::string_view field_key);
// Live records of the module whose value under field_key is an array of more than one element.
std::int64_t count_multi_valued_records(sql::Connection& conn, std::int64_t module_id, std::string_view field_key);
// (id, data) of the live records of the module whose value under field_key is an array. Strict columns.
std::vector<IdTextRow> live_records_with_array_at(sql::Connection& conn, std::int64_t module_id,
                                                 std::string_view field_key);
// Sets field_key to new_value (text) and stamps updated_at in every live record of the module
// whose value there is old_value; gives how many.  (writes)
std::int64_t replace_field_value(sql::Connection& conn, std::int64_t module_id, std::string_view field_key,
                                 const std::string& old_value, const std::string& new_value, const std::string& now);
// The data texts of the module's live records with the values at the JSON paths removed (the
// data as stored when there are none; NULL, read as "", for malformed data).
std::vector<std::string> live_record_data_without(sql::Connection& conn, std::int64_t module_id,
                                                  const std::vector<std::string>& json_paths);
// (id, data) of the live records of the module the full-text match expression finds, newest
// first, at most limit. Strict columns.
std::vector<IdTextRow> newest_live_records_matching(sql::Connection& conn, std::int64_t module_id,
                                                    const std::string& fts_match, std::int64_t limit);

// Whether a record (in the bin or not) was stored under this submit key.
bool submit_key_used(sql::Connection& conn, const std::string& submit_key);
// Stores a record submitted through a fill link: no author, created and updated now.  (writes)
void insert_submitted_record(sql::Connection& conn, std::int64_t module_id, const std::string& data,
                             const std::string& now, const std::optional<std::string>& submit_key);

// Creates the module's plain per-field index, and its unique index over the live records that
// hold a value (this fails while two of them hold the same value). The caller drops the old
// ones first.  (writes the schema)
void create_field_index(sql::Connection& conn, std::int64_t module_id, std::string_view field_key);
void create_unique_field_index(sql::Connection& conn, std::int64_t module_id, std::string_view field_key);



// ---- Record rows: lists, edits, imports, work and statistics ------------------------------------
// (rows-high: add below this line)
