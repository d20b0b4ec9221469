/*
 * Writes audit rows, keeps the table short and counts rows for a filter. A write inserts one row
 * and, when the new id is a multiple of 500, deletes the rows far behind it and records that in a
 * row of its own. Database failures on the write path are logged or dropped so that the caller's
 * work goes on, whereas the count throws them.
 */
#include "server/audit.hpp"

#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/time.hpp"
#include "server/helpers.hpp"

namespace {

auto& log() {
    static auto lg = logging::get("app_lib::server::audit");
    return lg;
}

constexpr std::size_t detail_max_chars = 200;
constexpr std::int64_t purge_every = 500;
constexpr std::int64_t keep_ids = 100000;

constexpr std::string_view insert_sql =
    "INSERT INTO audit_logs (user_name, action, module_name, record_id, detail, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

std::int64_t count_purgeable_audit_logs(sql::Connection& conn, std::int64_t purge_before) {
    return conn.one<std::int64_t>("SELECT COUNT(*) FROM audit_logs WHERE id <= ?1", purge_before).value_or(0);
}

// Keeps the table to about the last 100000 ids, trimmed in batches of 500.
void purge_old(sql::Connection& conn, std::int64_t purge_before) {
    std::int64_t n = 0;
    try {
        n = count_purgeable_audit_logs(conn, purge_before);
    } catch (const sql::Error&) {
        n = 0;  // only suppresses the note
    }
    try {
        conn.exec("DELETE FROM audit_logs WHERE id <= ?1", purge_before);
    } catch (const std::exception& e) {
        log()->warn("audit.purge_old 失败 (purge_before={}): {}", purge_before, e.what());
        return;
    }
    // Zero also stands for a failed count, so rows may have gone without a note.
    if (n < 1) return;
    try {
        // Inserted directly rather than through write_audit_log, so the note cannot start another
        // trim.
        conn.exec(insert_sql, "system", "system_auto_purge", "", nullptr, fmt::format("auto-purged {} old entries", n),
                  now_timestamp());
    } catch (const std::exception& e) {
        log()->warn("audit.write_purge_note 失败: {}", e.what());
    }
}

}  // namespace

void write_audit_log(sql::Connection& conn, std::string_view user_name, std::string_view action,
                     std::string_view module_name, std::optional<std::int64_t> record_id,
                     std::string_view detail) noexcept {
    std::int64_t id = 0;
    try {
        conn.exec(insert_sql, user_name, action, module_name, record_id, truncate_chars(detail, detail_max_chars),
                  now_timestamp());
        // Read before another insert on this connection can replace it.
        id = conn.last_insert_rowid();
    } catch (const std::exception& e) {
        log()->warn("写操作日志失败: {}", e.what());
        return;
    } catch (...) {
        log()->warn("写操作日志失败: {}", "unknown error");
        return;
    }
    if (id % purge_every != 0) return;
    try {
        // Id 100500 deletes ids up to 500; up to id 100000 the bound is zero or negative.
        purge_old(conn, id - keep_ids);
    } catch (...) {
        // purge_old reports its own failures; nothing of it may reach the caller.
    }
}

// where_clause goes into the SQL as it stands and must bring its own WHERE; values fill its
// placeholders in order.
std::int64_t count_audit_logs(sql::Connection& conn, std::string_view where_clause,
                              const std::vector<AuditFilterValue>& values) {
    std::string text = "SELECT COUNT(*) FROM audit_logs";
    if (!where_clause.empty()) {
        text += ' ';
        text += where_clause;
    }
    sql::Statement st(conn, text);
    int i = 0;
    for (const auto& v : values) {
        // SQLite numbers parameters from 1, while result columns start at 0.
        ++i;
        std::visit([&](const auto& x) { st.bind(i, x); }, v);
    }
    if (!st.step()) throw sql::Error(SQLITE_ERROR, "count query returned no row");
    return st.i64(0);
}
