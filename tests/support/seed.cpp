#include "support/seed.hpp"

#include "server/core/state.hpp"

namespace testing_support {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string field_key(std::int64_t field_id) { return "f" + std::to_string(field_id); }

std::int64_t add_module(sql::Connection& db, const std::string& name, const ModuleRow& row) {
    db.exec(
        "INSERT INTO modules (name, icon, status, sort_order, group_id, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, CASE WHEN ?4 THEN (SELECT COALESCE(MAX(sort_order), 0) + 1 FROM modules) ELSE ?5 END, "
        "?6, ?7, ?7)",
        name, row.icon, row.status, row.append, row.sort_order, row.group_id, row.stamp);
    return db.last_insert_rowid();
}

std::int64_t add_field(sql::Connection& db, std::int64_t module_id, const std::string& name, const std::string& type,
                       const FieldRow& row) {
    db.exec(
        "INSERT INTO module_fields (module_id, name, field_type, options, required, is_unique, show_in_list, "
        "sort_order, computed_kind, source_field_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
        "CASE WHEN ?8 THEN (SELECT COUNT(*) FROM module_fields WHERE module_id = ?1) ELSE ?9 END, ?10, ?11)",
        module_id, name, type, row.options, row.required, row.unique, row.show_in_list, row.append, row.sort_order,
        row.computed_kind, row.source_field_id);
    std::int64_t id = db.last_insert_rowid();
    db.exec("UPDATE module_fields SET field_key = ?1 WHERE id = ?2", field_key(id), id);
    return id;
}

std::int64_t add_record(sql::Connection& db, std::int64_t module_id, const nlohmann::json& data, const RecordRow& row) {
    db.exec(
        "INSERT INTO module_records (module_id, data, created_by, created_at, updated_by, updated_at, deleted_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        module_id, data.is_string() ? data.get<std::string>() : data.dump(), row.created_by, row.created_at,
        row.updated_by, row.updated_at, row.deleted_at);
    return db.last_insert_rowid();
}

std::int64_t add_user(sql::Connection& db, const std::string& username, const UserRow& row) {
    db.exec(
        "INSERT INTO users (username, password_hash, display_name, role, status, must_change_password, "
        "tokens_valid_after, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
        username, row.password_hash, row.display_name.value_or(username), row.role, row.status,
        row.must_change_password, row.tokens_valid_after, row.stamp);
    return db.last_insert_rowid();
}

std::int64_t add_module(AppState& state, const std::string& name, const ModuleRow& row) {
    return add_module(*state.lock_db(), name, row);
}

std::int64_t add_field(AppState& state, std::int64_t module_id, const std::string& name, const std::string& type,
                       const FieldRow& row) {
    return add_field(*state.lock_db(), module_id, name, type, row);
}

std::int64_t add_record(AppState& state, std::int64_t module_id, const nlohmann::json& data, const RecordRow& row) {
    return add_record(*state.lock_db(), module_id, data, row);
}

std::int64_t add_user(AppState& state, const std::string& username, const UserRow& row) {
    return add_user(*state.lock_db(), username, row);
}

}  // namespace testing_support
