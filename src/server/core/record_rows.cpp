#include "server/core/record_rows.hpp"

#include <algorithm>

#include "server/core/error.hpp"

bool is_safe_field_key(std::string_view key) {
    if (key.empty() || key.size() > 32) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string field_index_name(std::int64_t module_id, std::string_view field_key) {
    return "idx_m" + std::to_string(module_id) + "_" + std::string(field_key);
}

namespace {
bool has_records_index(ReadDb& conn, const std::string& name) {
    return conn.one<std::int64_t>(
                   "SELECT 1 FROM sqlite_master WHERE type = 'index' AND tbl_name = 'module_records' AND name = ?1", name)
        .has_value();
}
}  // namespace

bool has_field_index(ReadDb& conn, std::int64_t module_id, std::string_view field_key) {
    return has_records_index(conn, field_index_name(module_id, field_key));
}

std::string unique_field_index_name(std::int64_t module_id, std::string_view field_key) {
    return "uniq_m" + std::to_string(module_id) + "_" + std::string(field_key);
}

bool has_unique_field_index(ReadDb& conn, std::int64_t module_id, std::string_view field_key) {
    return has_records_index(conn, unique_field_index_name(module_id, field_key));
}

std::string record_value_sql(std::string_view field_key, bool indexed) {
    std::string extract = "json_extract(data,'$." + std::string(field_key) + "')";
    if (indexed) return extract;
    return "CASE WHEN json_valid(data) THEN " + extract + " END";
}

std::string record_value_sql(ReadDb& db, std::int64_t module_id, std::string_view field_key) {
    return record_value_sql(field_key, has_field_index(db, module_id, field_key));
}

std::string record_type_sql(std::string_view field_key) {
    return "CASE WHEN json_valid(data) THEN json_type(data,'$." + std::string(field_key) + "') END";
}

std::string record_length_sql(std::string_view field_key) {
    return "CASE WHEN json_valid(data) THEN json_array_length(data,'$." + std::string(field_key) + "') END";
}

void validate_scan_field_key(std::string_view key, std::string_view label) {
    if (!is_safe_field_key(key))
        throw app_error_bad_request(std::string(label) + " 不合法（只允许字母数字下划线，长度 1-32）");
}

// ---- Record rows: the lower subsystems' reads and writes ----------------------------------------
// (rows-low: add below this line)



// ---- Record rows: lists, edits, imports, work and statistics ------------------------------------
// (rows-high: add below this line)
