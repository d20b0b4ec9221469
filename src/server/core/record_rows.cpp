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
bool has_records_index(sql::Connection& conn, const std::string& name) {
    return conn.one<std::int64_t>(
                   "SELECT 1 FROM sqlite_master WHERE type = 'index' AND tbl_name = 'module_records' AND name = ?1", name)
        .has_value();
}
}  // namespace

bool has_field_index(sql::Connection& conn, std::int64_t module_id, std::string_view field_key) {
    return has_records_index(conn, field_index_name(module_id, field_key));
}

std::string unique_field_index_name(std::int64_t module_id, std::string_view field_key) {
    return "uniq_m" + std::to_string(module_id) + "_" + std::string(field_key);
}

bool has_unique_field_index(sql::Connection& conn, std::int64_t module_id, std::string_view field_key) {
    return has_records_index(conn, unique_field_index_name(module_id, field_key));
}

std::string record_value_sql(std::string_view field_key, bool indexed) {
    std::string extract = "json_extract(data,'$." + std::string(field_key) + "')";
    if (indexed) return extract;
    return "CASE WHEN json_valid(data) THEN " + extract + " END";
}

std::string record_value_sql(sql::Connection& db, std::int64_t module_id, std::string_view field_key) {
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

LiveRecordCounts count_live_records_of_modules(sql::Connection& conn, const std::vector<std::int64_t>& module_ids,
                                               const std::string& created_since) {
    LiveRecordCounts counts;
    if (module_ids.empty()) return counts;
    std::string placeholders;
    for (std::size_t i = 0; i < module_ids.size(); ++i) {
        if (i) placeholders += ',';
        placeholders += "?" + std::to_string(i + 2);
    }
    sql::Statement st = conn.query(
        "SELECT module_id, COUNT(*), SUM(CASE WHEN created_at >= ?1 THEN 1 ELSE 0 END) "
        "FROM module_records WHERE deleted_at IS NULL AND module_id IN (" + placeholders + ") "
        "GROUP BY module_id");
    st.bind(1, created_since);
    for (std::size_t i = 0; i < module_ids.size(); ++i) st.bind(static_cast<int>(i + 2), module_ids[i]);
    while (st.step()) {
        counts.total += st.i64(1);
        if (!st.is_null(2)) counts.created_since += st.i64(2);
    }
    return counts;
}

std::int64_t count_records_touched_by_user(sql::Connection& conn, std::int64_t user_id) {
    sql::Statement st = conn.query("SELECT COUNT(*) FROM module_records WHERE created_by = ?1 OR updated_by = ?1", user_id);
    if (!st.step()) throw sql::Error(SQLITE_NOTFOUND, "no count row");
    return column_integer(st, 0);
}

std::int64_t count_live_records_with_folder(sql::Connection& conn) {
    return conn
        .one<std::int64_t>(
            "SELECT COUNT(*) FROM module_records\n                 WHERE folder_path IS NOT NULL AND folder_path != '' AND deleted_at IS NULL")
        .value_or(0);
}




// ---- Record rows: lists, edits, imports, work and statistics ------------------------------------
// (rows-high: add below this line)
