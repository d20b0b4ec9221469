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

// -- Builders of statement text --

std::string_view live_condition() { return "deleted_at IS NULL"; }

std::string_view binned_condition() { return "deleted_at IS NOT NULL"; }

std::string_view records_by_module_index() { return "idx_records_module"; }

std::string all_records_of(std::int64_t module_id) { return "module_id = " + std::to_string(module_id); }

std::string live_records_of(std::int64_t module_id) {
    return all_records_of(module_id) + " AND " + std::string(live_condition());
}

std::vector<std::string> live_list_conditions() { return {"module_id = ?", std::string(live_condition())}; }

std::string live_records_in(std::string_view placeholders) {
    return std::string(live_condition()) + " AND module_id IN (" + std::string(placeholders) + ")";
}

std::string select_records_sql(std::string_view columns, std::string_view condition, std::string_view index) {
    std::string sql = "SELECT " + std::string(columns) + " FROM module_records";
    if (!index.empty()) sql += " INDEXED BY " + std::string(index);
    return sql + " WHERE " + std::string(condition);
}

std::string select_live_records_sql(std::string_view columns, std::string_view rest, std::string_view module_param) {
    return select_records_sql(columns, "module_id = " + std::string(module_param) + " AND " + std::string(live_condition())) +
           std::string(rest);
}

std::string text_match_condition(std::string_view placeholder) {
    return "id IN (SELECT rowid FROM module_records_fts WHERE module_records_fts MATCH " + std::string(placeholder) + ")";
}

std::string records_of_module_by_ids_sql(std::string_view placeholders) {
    return select_records_sql("id, data", "module_id = ?1 AND id IN (" + std::string(placeholders) + ")");
}

std::string module_record_ids_sql() { return select_records_sql("id", "module_id = ?1"); }

std::string live_record_exists_sql(std::string_view record_id) {
    return "EXISTS (SELECT 1 FROM module_records r WHERE r.id = " + std::string(record_id) + " AND r.deleted_at IS NULL)";
}

std::string join_live_record_sql(std::string_view record_id) {
    return "JOIN module_records r ON r.id = " + std::string(record_id) + " AND r.deleted_at IS NULL";
}

std::string record_array_holds_sql(std::string_view field_key) {
    const std::string path = "'$." + std::string(field_key) + "'";
    return "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(data) THEN CASE WHEN json_type(data, " + path +
           ") = 'array' THEN json_extract(data, " + path + ") END END) WHERE value = ?1)";
}

std::string record_data_without_sql(int first, std::size_t count) {
    if (count == 0) return "data";
    std::string column = "CASE WHEN json_valid(data) THEN json_remove(data";
    for (std::size_t i = 0; i < count; ++i) column += ", ?" + std::to_string(first + static_cast<int>(i));
    return column + ") ELSE data END";
}

std::string with_json_guards(std::string sql) {
    static constexpr std::string_view from[] = {"json_extract(data,", "json_remove(data,"};
    static constexpr std::string_view to[] = {"json_extract(CASE WHEN json_valid(data) THEN data END,",
                                              "json_remove(CASE WHEN json_valid(data) THEN data END,"};
    for (std::size_t k = 0; k < 2; ++k) {
        for (std::size_t pos = sql.find(from[k]); pos != std::string::npos; pos = sql.find(from[k], pos + to[k].size()))
            sql.replace(pos, from[k].size(), to[k]);
    }
    return sql;
}

bool is_malformed_json(const sql::Error& e) { return std::string_view(e.what()).find("malformed JSON") != std::string_view::npos; }

std::string counted_list_page_sql(const std::string& where, const std::vector<OrderTerm>& order) {
    std::string keys, inner_order, outer_order;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string k = "k" + std::to_string(i);
        const std::string dir = order[i].direction.empty() ? "" : " " + order[i].direction;
        keys += ", " + order[i].expr + " AS " + k;
        inner_order += (i ? ", " : "") + k + dir;
        outer_order += (i ? ", p." : "p.") + k + dir;
    }
    return "SELECT r.id, r.data, r.created_at, r.updated_at, r.folder_path, p.total FROM (SELECT *, COUNT(*) OVER () AS total "
           "FROM (SELECT id" + keys + " FROM module_records WHERE " + where + ") ORDER BY " + inner_order +
           " LIMIT ? OFFSET ?) AS p CROSS JOIN module_records AS r ON r.id = p.id ORDER BY " + outer_order;
}

// -- Reads of one record --

std::optional<std::int64_t> live_record_module(ReadDb& conn, std::int64_t record_id) {
    return conn.one<std::int64_t>("SELECT module_id FROM module_records WHERE id = ?1 AND deleted_at IS NULL", record_id);
}

std::optional<std::string> record_data(ReadDb& conn, std::int64_t record_id) {
    return conn.one<std::string>("SELECT data FROM module_records WHERE id = ?1", record_id);
}

sql::Statement live_record_module_data(ReadDb& conn, std::int64_t record_id) {
    return conn.query("SELECT module_id, data FROM module_records WHERE id = ?1 AND deleted_at IS NULL", record_id);
}

sql::Statement live_record_version(ReadDb& conn, std::int64_t record_id) {
    return conn.query("SELECT module_id, data, updated_at FROM module_records WHERE id = ?1 AND deleted_at IS NULL", record_id);
}

sql::Statement live_record_row(ReadDb& conn, std::int64_t record_id) {
    sql::Statement st(conn, "SELECT module_id, data, created_at, updated_at, folder_path FROM module_records "
                            "WHERE id = ?1 AND deleted_at IS NULL");
    st.bind(1, record_id);
    return st;
}

sql::Statement live_record_folder(ReadDb& conn, std::int64_t record_id) {
    sql::Statement st(conn, "SELECT module_id, data, folder_path FROM module_records WHERE id = ?1 AND deleted_at IS NULL");
    st.bind(1, record_id);
    return st;
}

// -- Reads of many records --

sql::Statement live_record_summary(ReadDb& conn, std::int64_t module_id, const std::string& since) {
    return conn.query(
        "SELECT COUNT(*), SUM(CASE WHEN created_at >= ?2 THEN 1 ELSE 0 END), MAX(updated_at) "
        "FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL",
        module_id, since);
}

std::int64_t count_live_records(ReadDb& conn, std::int64_t module_id) {
    return conn.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL", module_id)
        .value_or(0);
}

sql::Statement malformed_live_records(ReadDb& conn, std::int64_t module_id) {
    return conn.query("SELECT id, data FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL AND NOT json_valid(data)",
                      module_id);
}

sql::Statement record_table_columns(ReadDb& conn) {
    return conn.query("SELECT cid, name FROM pragma_table_info('module_records')");
}

bool is_record_table(const char* table) { return std::string_view(table) == "module_records"; }

// -- The recycle bin --

std::int64_t count_binned_records(ReadDb& conn) {
    return conn.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE deleted_at IS NOT NULL").value_or(0);
}

std::int64_t count_binned_records(ReadDb& conn, std::int64_t module_id) {
    return conn.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE module_id = ?1 AND deleted_at IS NOT NULL",
                                  module_id)
        .value_or(0);
}

sql::Statement binned_records_page(ReadDb& conn, std::int64_t limit, std::int64_t offset,
                                   const std::string& module_gone) {
    return conn.query("SELECT r.id, r.module_id, r.data, r.deleted_at, COALESCE(u.display_name, ''), "
                      "COALESCE(m.name, ?3) FROM module_records r LEFT JOIN users u ON u.id = r.updated_by "
                      "LEFT JOIN modules m ON m.id = r.module_id WHERE r.deleted_at IS NOT NULL "
                      "ORDER BY r.deleted_at DESC, r.id DESC LIMIT ?1 OFFSET ?2",
                      limit, offset, module_gone);
}

sql::Statement module_bin_page(ReadDb& conn, std::int64_t module_id, std::int64_t limit, std::int64_t offset) {
    return conn.query("SELECT r.id, r.data, r.deleted_at, COALESCE(u.display_name, '') FROM module_records r "
                      "LEFT JOIN users u ON u.id = r.updated_by WHERE r.module_id = ?1 AND r.deleted_at IS NOT NULL "
                      "ORDER BY r.deleted_at DESC, r.id DESC LIMIT ?2 OFFSET ?3",
                      module_id, limit, offset);
}

sql::Statement expired_binned_ids_statement(ReadDb& conn) {
    return sql::Statement(conn, "SELECT id FROM module_records WHERE deleted_at IS NOT NULL AND deleted_at < ?1 LIMIT ?2");
}

// -- Writes --

std::int64_t insert_record(WriteDb& conn, std::int64_t module_id, const std::string& data, std::int64_t user_id,
                           const std::string& now) {
    conn.exec("INSERT INTO module_records (module_id, data, created_by, created_at, updated_by, updated_at) "
              "VALUES (?1, ?2, ?3, ?4, ?3, ?4)",
              module_id, data, user_id, now);
    return conn.last_insert_rowid();
}

std::int64_t update_record_data(WriteDb& conn, std::int64_t record_id, const std::string& data,
                                std::int64_t user_id, const std::string& now) {
    return conn.exec("UPDATE module_records SET data = ?1, updated_by = ?2, updated_at = ?3 WHERE id = ?4", data, user_id,
                     now, record_id);
}

std::int64_t update_live_module_record(WriteDb& conn, std::int64_t record_id, std::int64_t module_id,
                                       const std::string& data, std::int64_t user_id, const std::string& now) {
    return conn.exec("UPDATE module_records SET data = ?1, updated_by = ?2, updated_at = ?3 "
                     "WHERE id = ?4 AND module_id = ?5 AND deleted_at IS NULL",
                     data, user_id, now, record_id, module_id);
}

sql::Statement set_record_field_statement(WriteDb& conn, std::string_view field_key, bool clearing) {
    const std::string path = "'$." + std::string(field_key) + "'";
    return sql::Statement(conn, clearing ? "UPDATE module_records SET data = json_remove(data, " + path +
                                               "), updated_by = ?1, updated_at = ?2 "
                                               "WHERE id = ?3 AND module_id = ?4 AND deleted_at IS NULL AND json_valid(data)"
                                         : "UPDATE module_records SET data = json_set(data, " + path +
                                               ", json(?1)), updated_by = ?2, updated_at = ?3 "
                                               "WHERE id = ?4 AND module_id = ?5 AND deleted_at IS NULL AND json_valid(data)");
}

void set_record_folder(WriteDb& conn, std::int64_t record_id, const std::string& folder) {
    conn.exec("UPDATE module_records SET folder_path = ?2 WHERE id = ?1", record_id, folder);
}

std::int64_t bin_record(WriteDb& conn, std::int64_t record_id, std::int64_t user_id, const std::string& now) {
    return conn.exec("UPDATE module_records SET deleted_at = ?1, updated_by = ?2 WHERE id = ?3 AND deleted_at IS NULL", now,
                     user_id, record_id);
}

sql::Statement bin_module_record_statement(WriteDb& conn) {
    return sql::Statement(conn, "UPDATE module_records SET deleted_at = ?1, updated_by = ?2 "
                                "WHERE id = ?3 AND module_id = ?4 AND deleted_at IS NULL");
}

sql::Statement restore_module_record_statement(WriteDb& conn) {
    return sql::Statement(conn, "UPDATE module_records SET deleted_at = NULL, updated_by = ?1, updated_at = ?2 "
                                "WHERE id = ?3 AND module_id = ?4 AND deleted_at IS NOT NULL");
}

sql::Statement purge_module_record_statement(WriteDb& conn) {
    return sql::Statement(conn, "DELETE FROM module_records WHERE id = ?1 AND module_id = ?2 AND deleted_at IS NOT NULL");
}

sql::Statement purge_expired_record_statement(WriteDb& conn) {
    return sql::Statement(conn, "DELETE FROM module_records WHERE id = ?1 AND deleted_at IS NOT NULL AND deleted_at < ?2");
}

std::int64_t delete_records_of_module(WriteDb& conn, std::int64_t module_id) {
    return conn.exec("DELETE FROM module_records WHERE module_id = ?1", module_id);
}
