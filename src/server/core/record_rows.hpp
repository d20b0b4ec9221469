#pragma once
// The rows of module_records, the one place their SQL is written: the check before a field key is
// spliced into SQL, the per-field index names, the expressions that read a field's value from a
// row (guarded so that one malformed `data` text cannot fail a statement), and the reads, counts
// and writes of record rows that the subsystems call.
#include <cstdint>
#include <string>
#include <string_view>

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
// (rows-low: add below this line)



// ---- Record rows: lists, edits, imports, work and statistics ------------------------------------
// (rows-high: add below this line)
