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
// The value under field_key of a row's `data` as its JSON text (a text quoted and escaped as
// stored, a number as written), guarded by json_valid(data): for a reader that must see the value
// whole, as the stored JSON gives it, where json_extract ends a text at its first NUL.
std::string record_value_json_sql(std::string_view field_key);
// The JSON type and the array length under field_key of a row's `data`, guarded the same way.
std::string record_type_sql(std::string_view field_key);
std::string record_length_sql(std::string_view field_key);

// The field-key check of alert rules and compliance modules: is_safe_field_key, else AppError 400
// "{label} 不合法（只允许字母数字下划线，长度 1-32）".
void validate_scan_field_key(std::string_view key, std::string_view label);

// ---- Record rows: counts, single records, field values, fill links, indexes ---------------------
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
LiveRecordCounts count_live_records_of_modules(ReadDb& conn, const std::vector<std::int64_t>& module_ids,
                                               const std::string& created_since);
// Records the user created or last edited, recycle bin included; each record counts once.
std::int64_t count_records_touched_by_user(ReadDb& conn, std::int64_t user_id);
// Live records of any module that have a folder of their own.
std::int64_t count_live_records_with_folder(ReadDb& conn);

// One live record: its module and data text, or nothing. Strict columns.
struct LiveRecord {
    std::int64_t module_id = 0;
    std::string data;
};
std::optional<LiveRecord> find_live_record(ReadDb& conn, std::int64_t record_id);
// The data text of a live record of that module, or nothing.
std::optional<std::string> live_record_data(ReadDb& conn, std::int64_t module_id, std::int64_t record_id);
// A live record's data text and its version (updated_at), or nothing. Strict columns.
struct RecordVersion {
    std::string data;
    std::string updated_at;
};
std::optional<RecordVersion> live_record_version(ReadDb& conn, std::int64_t record_id);
// Writes data, updated_by and updated_at of a live record only while its version is still
// `version`; gives the rows written (0: changed meanwhile, or gone).  (writes)
std::int64_t update_record_data_if_unchanged(WriteDb& conn, std::int64_t record_id, const std::string& data,
                                             std::int64_t user_id, const std::string& now, const std::string& version);
// Writes a record's data and updated_at.  (writes)
void rewrite_record_data(WriteDb& conn, std::int64_t record_id, const std::string& data, const std::string& now);

// The live records of the module whose (guarded) value under field_key equals the text value:
// (id, data, updated_at), strict columns.
std::vector<IdTextTextRow> live_records_holding(ReadDb& conn, std::int64_t module_id, std::string_view field_key,
                                                const std::string& value);
// The same, leaving out the record except_id: how many, and a statement of the first `limit`
// of them by id with the columns (id, data), bound and ready to step.
std::int64_t count_other_live_records_holding(ReadDb& conn, std::int64_t module_id, std::string_view field_key,
                                              const std::string& value, std::int64_t except_id);
sql::Statement other_live_records_holding(ReadDb& conn, std::int64_t module_id, std::string_view field_key,
                                          const std::string& value, std::int64_t except_id, std::int64_t limit);
// Whether a live record of the module other than exclude_id holds exactly this value under
// field_key (the bare extraction: malformed data fails the statement).
bool other_live_record_holds(ReadDb& conn, std::int64_t module_id, std::string_view field_key,
                             std::int64_t exclude_id, double value);
bool other_live_record_holds(ReadDb& conn, std::int64_t module_id, std::string_view field_key,
                             std::int64_t exclude_id, std::string_view value);
// Whether any live record of the module has a value (not NULL) under field_key.
bool any_live_record_holds_field(ReadDb& conn, std::int64_t module_id, std::string_view field_key);
// Live records of the module whose value under field_key is an array of more than one element.
std::int64_t count_multi_valued_records(ReadDb& conn, std::int64_t module_id, std::string_view field_key);
// (id, data) of the live records of the module whose value under field_key is an array. Strict columns.
std::vector<IdTextRow> live_records_with_array_at(ReadDb& conn, std::int64_t module_id,
                                                 std::string_view field_key);
// Sets field_key to new_value (text) and stamps updated_at in every live record of the module
// whose value there is old_value; gives how many.  (writes)
std::int64_t replace_field_value(WriteDb& conn, std::int64_t module_id, std::string_view field_key,
                                 const std::string& old_value, const std::string& new_value, const std::string& now);
// The data texts of the module's live records with the values at the JSON paths removed (the
// data as stored when there are none; NULL, read as "", for malformed data).
std::vector<std::string> live_record_data_without(ReadDb& conn, std::int64_t module_id,
                                                  const std::vector<std::string>& json_paths);
// (id, data) of the live records of the module the full-text match expression finds, newest
// first, at most limit. Strict columns.
std::vector<IdTextRow> newest_live_records_matching(ReadDb& conn, std::int64_t module_id,
                                                    const std::string& fts_match, std::int64_t limit);

// Whether a record (in the bin or not) was stored under this submit key.
bool submit_key_used(ReadDb& conn, const std::string& submit_key);
// Stores a record submitted through a fill link: no author, created and updated now.  (writes)
void insert_submitted_record(WriteDb& conn, std::int64_t module_id, const std::string& data,
                             const std::string& now, const std::optional<std::string>& submit_key);

// Creates the module's plain per-field index, and its unique index over the live records that
// hold a value (this fails while two of them hold the same value). The caller drops the old
// ones first.  (writes the schema)
void create_field_index(WriteDb& conn, std::int64_t module_id, std::string_view field_key);
void create_unique_field_index(WriteDb& conn, std::int64_t module_id, std::string_view field_key);

// ---- Record rows: lists, edits, imports, work and statistics ------------------------------------

// Statement builders take the caller's own SQL (columns, field conditions, order) and write the
// table, the live-row condition and the guards around it; the caller binds the placeholders. The
// other functions run one fixed statement; those that change rows say "Writes" and take the write
// handle, the others read. Each throws sql::Error on a database failure.

// -- Builders of statement text (read only) --

// "module_id = <module_id> AND deleted_at IS NULL": the module's live records, the id as a literal
// so that SQLite can use the module's partial per-field indexes.
std::string live_records_of(std::int64_t module_id);
// "module_id = <module_id>": every record of the module, live or in the bin, for a count through
// an index that holds them all.
std::string all_records_of(std::int64_t module_id);
// The conditions that open the record list, joined with " AND " by the caller: the module (an
// anonymous "?" bound to its id) and live.
std::vector<std::string> live_list_conditions();
// "deleted_at IS NULL AND module_id IN (<placeholders>)": the live records of several modules.
std::string live_records_in(std::string_view placeholders);
// "deleted_at IS NULL" and "deleted_at IS NOT NULL": a live record and one in the recycle bin,
// appended to a caller's condition.
std::string_view live_condition();
std::string_view binned_condition();
// The index of the records by module and bin time, for an INDEXED BY that finds a module's binned
// records.
std::string_view records_by_module_index();
// "SELECT <columns> FROM module_records[ INDEXED BY <index>] WHERE <condition>".
std::string select_records_sql(std::string_view columns, std::string_view condition, std::string_view index = {});
// "SELECT <columns> FROM module_records WHERE module_id = <module_param> AND deleted_at IS NULL<rest>":
// the live records of the module bound to module_param (?1 unless said), rest (" AND …", " ORDER
// BY …", " LIMIT …") as the caller writes it.
std::string select_live_records_sql(std::string_view columns, std::string_view rest = {},
                                    std::string_view module_param = "?1");
// "id IN (SELECT rowid FROM module_records_fts WHERE module_records_fts MATCH <placeholder>)": the
// records the full-text index matches.
std::string text_match_condition(std::string_view placeholder);
// "SELECT id, data FROM module_records WHERE module_id = ?1 AND id IN (<placeholders>)": the
// listed records of the module, live or not (the caller binds ?1 and its placeholders).
std::string records_of_module_by_ids_sql(std::string_view placeholders);
// "SELECT id FROM module_records WHERE module_id = ?1": the ids of every record of the module, for
// the caller's statement over a table that holds record ids.
std::string module_record_ids_sql();
// "EXISTS (SELECT 1 FROM module_records r WHERE r.id = <record_id> AND r.deleted_at IS NULL)" and
// "JOIN module_records r ON r.id = <record_id> AND r.deleted_at IS NULL": for statements over
// other tables that hold record ids (record_id: that table's column).
std::string live_record_exists_sql(std::string_view record_id);
std::string join_live_record_sql(std::string_view record_id);
// Whether the array under field_key of a row's data holds the value bound to ?1; data that is not
// JSON, or a value that is not an array, holds nothing.
std::string record_array_holds_sql(std::string_view field_key);
// A row's data without the values under the JSON paths bound to ?first .. ?first+count-1; data
// that is not JSON is read as it is. "data" when count is 0.
std::string record_data_without_sql(int first, std::size_t count);
// The same statement with every read of `data` through json_extract/json_remove guarded by
// json_valid, for the rerun after SQLite met a record whose data is not JSON.
std::string with_json_guards(std::string sql);
// Whether a database failure is SQLite's "malformed JSON".
bool is_malformed_json(const sql::Error& e);

// One key of a list's order: an SQL expression over a record row and its direction ("ASC",
// "DESC" or "" for SQLite's ascending default).
struct OrderTerm {
    std::string expr;
    std::string direction;
};
// The page of a list (two placeholders after the condition's: LIMIT and OFFSET) with, as its
// sixth column, the number of rows that match: the sort keys are computed once per matching row
// beside its id, a window counts those rows, and only the page's rows are then read whole by id.
// The window has to hold every matching row before the first comes out, so it holds ids and keys
// rather than the records' data. A page past the end has no row, so no total.
std::string counted_list_page_sql(const std::string& where, const std::vector<OrderTerm>& order);

// -- Reads of one record --

// The module of the live record; nothing when there is none.
std::optional<std::int64_t> live_record_module(ReadDb& conn, std::int64_t record_id);
// The data of the record, live or not; nothing when there is none.
std::optional<std::string> record_data(ReadDb& conn, std::int64_t record_id);
// The live record as a bound statement for the caller to step (no row when there is none):
// module_id, data.
sql::Statement live_record_module_data(ReadDb& conn, std::int64_t record_id);
// module_id, data, updated_at (the version an edit is checked against).
sql::Statement live_record_for_edit(ReadDb& conn, std::int64_t record_id);
// module_id, data, created_at, updated_at, folder_path.
sql::Statement live_record_row(ReadDb& conn, std::int64_t record_id);
// module_id, data, folder_path.
sql::Statement live_record_folder(ReadDb& conn, std::int64_t record_id);

// -- Reads of many records --

// Live records of the module (?1): count, created since ?2, newest updated_at, in one row.
sql::Statement live_record_summary(ReadDb& conn, std::int64_t module_id, const std::string& since);
// The number of the module's live records.
std::int64_t count_live_records(ReadDb& conn, std::int64_t module_id);
// The module's live records (id, data) whose data is not JSON.
sql::Statement malformed_live_records(ReadDb& conn, std::int64_t module_id);
// The columns of the record table as (cid, name) rows, for a reader of rows by position.
sql::Statement record_table_columns(ReadDb& conn);
// Whether a table name of SQLite's change hooks names the record table.
bool is_record_table(const char* table);

// -- The recycle bin --

// The records in the bin: all of them, and those of one module.
std::int64_t count_binned_records(ReadDb& conn);
std::int64_t count_binned_records(ReadDb& conn, std::int64_t module_id);
// A page of the whole bin, newest first: id, module_id, data, deleted_at, the name of who binned
// it ("" when gone), the module's name (module_gone when gone).
sql::Statement binned_records_page(ReadDb& conn, std::int64_t limit, std::int64_t offset,
                                   const std::string& module_gone);
// A page of the module's bin, newest first: id, data, deleted_at, the name of who binned it.
sql::Statement module_bin_page(ReadDb& conn, std::int64_t module_id, std::int64_t limit, std::int64_t offset);
// Prepared, bound by the caller: the ids of records binned before ?1, at most ?2 (reads).
sql::Statement expired_binned_ids_statement(ReadDb& conn);

// -- Writes --

// Writes: a new record of the module; its id.
std::int64_t insert_record(WriteDb& conn, std::int64_t module_id, const std::string& data, std::int64_t user_id,
                           const std::string& now);
// Writes: the record's data; the rows changed.
std::int64_t update_record_data(WriteDb& conn, std::int64_t record_id, const std::string& data,
                                std::int64_t user_id, const std::string& now);
// Writes: the live record's data when it belongs to the module; the rows changed.
std::int64_t update_live_module_record(WriteDb& conn, std::int64_t record_id, std::int64_t module_id,
                                       const std::string& data, std::int64_t user_id, const std::string& now);
// Writes, prepared for a loop over records: the value under field_key (a checked key) of a live
// record of the module whose data is JSON, set to json(?1) with ?2 user, ?3 now, ?4 record,
// ?5 module; or, clearing, removed with ?1 user, ?2 now, ?3 record, ?4 module.
sql::Statement set_record_field_statement(WriteDb& conn, std::string_view field_key, bool clearing);
// Writes: the record's folder path.
void set_record_folder(WriteDb& conn, std::int64_t record_id, const std::string& folder);
// Writes: the live record into the bin; the rows changed.
std::int64_t bin_record(WriteDb& conn, std::int64_t record_id, std::int64_t user_id, const std::string& now);
// Writes, prepared for a loop (the caller binds): the live record ?3 of module ?4 into the bin at
// ?1 by user ?2.
sql::Statement bin_module_record_statement(WriteDb& conn);
// Writes, prepared: the binned record ?3 of module ?4 back, by user ?1 at ?2.
sql::Statement restore_module_record_statement(WriteDb& conn);
// Writes, prepared: the binned record ?1 of module ?2 deleted for good.
sql::Statement purge_module_record_statement(WriteDb& conn);
// Writes, prepared: the record ?1 deleted for good when it was binned before ?2.
sql::Statement purge_expired_record_statement(WriteDb& conn);
// Writes: every record of the module deleted for good (a module deletion); the records deleted.
std::int64_t delete_records_of_module(WriteDb& conn, std::int64_t module_id);
