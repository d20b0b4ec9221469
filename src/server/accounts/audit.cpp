/*
 * Appends rows to the audit_logs table, trims old ones and serves the filtered list to
 * administrators. write_audit_log inserts through the caller's connection and, when the new id is
 * a multiple of 500, hands a cut-off id to purge_old, which deletes up to it and notes how many
 * rows went. On the reading side list_audit_logs turns the request into a WHERE text and a vector
 * of values, and both its count and its page go through audit_query with that same filter.
 * Placeholders and values therefore have to be appended in the same order.
 */
#include "server/accounts/audit.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/state.hpp"

namespace {

auto& audit_log() {
    static auto lg = logging::get("app_lib::server::audit");
    return lg;
}

constexpr std::size_t detail_max_chars = 200;
constexpr std::int64_t purge_every = 500;
constexpr std::int64_t keep_ids = 100000;

constexpr std::string_view insert_sql =
    "INSERT INTO audit_logs (user_name, action, module_name, record_id, detail, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

std::int64_t count_purgeable_audit_logs(ReadDb& conn, std::int64_t purge_before) {
    return conn.one<std::int64_t>("SELECT COUNT(*) FROM audit_logs WHERE id <= ?1", purge_before).value_or(0);
}

// Keeps the table to about the last 100000 ids, trimmed in batches of 500.
void purge_old(WriteDb& conn, std::int64_t purge_before) {
    std::int64_t n = 0;
    try {
        n = count_purgeable_audit_logs(conn, purge_before);
    } catch (const sql::Error&) {
        n = 0;  // only suppresses the note
    }
    try {
        // With row 100500 just written, purge_before is 500 and ids 1 to 500 go. Ids are the
        // measure, so gaps in them leave fewer than 100000 rows.
        conn.exec("DELETE FROM audit_logs WHERE id <= ?1", purge_before);
    } catch (const std::exception& e) {
        audit_log()->warn("audit.purge_old 失败 (purge_before={}): {}", purge_before, e.what());
        return;
    }
    // Nothing was old enough, or the count failed. Up to id 100000 purge_before is zero or
    // negative, so early calls end here without leaving a note.
    if (n < 1) return;
    try {
        // Inserted directly and not through write_audit_log, so the note cannot start another
        // purge.
        conn.exec(insert_sql, "system", "system_auto_purge", "", nullptr, fmt::format("auto-purged {} old entries", n),
                  now_timestamp());
    } catch (const std::exception& e) {
        audit_log()->warn("audit.write_purge_note 失败: {}", e.what());
    }
}

}  // namespace

std::string submitted_user_name(std::string_view name) {
    std::string kept = text::first_chars(name, submitted_name_max_chars);
    // The kept text is a prefix, so fewer bytes means something was cut. The ellipsis comes on top
    // of the 64 characters.
    if (kept.size() < name.size()) kept += "…";
    return kept;
}

void write_audit_log(WriteDb& conn, std::string_view user_name, std::string_view action,
                     std::string_view module_name, std::optional<std::int64_t> record_id,
                     std::string_view detail) noexcept {
    std::int64_t id = 0;
    try {
        conn.exec(insert_sql, user_name, action, module_name, record_id, truncate_chars(detail, detail_max_chars),
                  now_timestamp());
        id = conn.last_insert_rowid();
    } catch (const std::exception& e) {
        audit_log()->warn("写操作日志失败: {}", e.what());
        return;
    } catch (...) {
        // The function is noexcept, so an exception of another type would end the process if it
        // got past here.
        audit_log()->warn("写操作日志失败: {}", "unknown error");
        return;
    }
    if (id % purge_every != 0) return;
    try {
        purge_old(conn, id - keep_ids);
    } catch (...) {
        // purge_old reports its own failures; nothing of it may reach the caller.
    }
}

namespace {

// SELECT ... FROM audit_logs, then where_clause, then tail, with the values bound as ?1, ?2, ...
sql::Statement audit_query(ReadDb& conn, std::string_view select, std::string_view where_clause,
                           const std::vector<AuditFilterValue>& values, std::string_view tail = {}) {
    std::string text = fmt::format("SELECT {} FROM audit_logs", select);
    for (std::string_view part : {where_clause, tail}) {
        if (part.empty()) continue;
        text += ' ';
        text += part;
    }
    // The filters give only a handful of different texts, so the cache serves them well.
    sql::Statement st = conn.query(text);
    // SQLite numbers bind positions from 1, and a bare ? takes the number after the highest used
    // so far. With both list filters set, the action is 1, the keyword pattern 2 to 4, the limit 5
    // and the offset 6.
    int i = 0;
    for (const auto& v : values) {
        ++i;
        std::visit([&](const auto& x) { st.bind(i, x); }, v);
    }
    return st;
}

constexpr std::int64_t default_page_size = 50;
constexpr std::int64_t max_page_size = 1000;

}  // namespace

std::int64_t count_audit_logs(ReadDb& conn, std::string_view where_clause,
                              const std::vector<AuditFilterValue>& values) {
    sql::Statement st = audit_query(conn, "COUNT(*)", where_clause, values);
    // COUNT(*) without GROUP BY yields a row even for an empty table, so a missing row is an error
    // and not a zero.
    if (!st.step()) throw sql::Error(SQLITE_ERROR, "count query returned no row");
    return st.i64(0);
}

http::Response list_audit_logs(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    AuditLogQuery q = req.query_as<AuditLogQuery>();
    require_admin(user);

    // The lower bound of 1 also keeps the division below from dividing by zero: page_size 0
    // becomes 1, and 5000 becomes 1000.
    std::int64_t limit = q.page_size ? std::clamp<std::int64_t>(*q.page_size, 1, max_page_size) : default_page_size;
    // A page far beyond the end saturates instead of overflowing; it reads as an empty page.
    std::int64_t pages_before = q.page ? std::max<std::int64_t>(*q.page, 1) - 1 : 0;
    // Dividing first detects the overflow without causing it. Page 3 at 20 per page gives 2 * 20 =
    // 40 skipped rows.
    std::int64_t offset = pages_before > std::numeric_limits<std::int64_t>::max() / limit
                              ? std::numeric_limits<std::int64_t>::max()
                              : pages_before * limit;

    // Only fixed SQL fragments go into the text; every request value is a parameter.
    std::string where = "WHERE 1=1";
    std::vector<AuditFilterValue> values;
    if (!q.action.empty()) {
        where += " AND action = ?";
        values.emplace_back(q.action);
    }
    std::string keyword = text::trim(q.keyword);
    if (!keyword.empty()) {
        where += " AND (user_name LIKE ? ESCAPE '\\' OR module_name LIKE ? ESCAPE '\\' OR detail LIKE ? ESCAPE '\\')";
        std::string pattern = escape_like(keyword);
        for (int i = 0; i < 3; ++i) values.emplace_back(pattern);
    }

    // Holds the values of a row after its statement is gone, so the JSON is built once the
    // database handle has been given back.
    struct LogRow {
        std::int64_t id;
        std::string user_name, action, module_name;
        std::optional<std::int64_t> record_id;
        std::string detail, created_at;
    };
    std::vector<LogRow> rows;
    std::int64_t total = 0;
    {
        auto db = state.read_db();  // the total and the page come from one snapshot
        total = count_audit_logs(*db, where, values);
        // The count takes the filter values alone. Limit and offset fill the last two placeholders
        // of the page query, so they go into a copy.
        std::vector<AuditFilterValue> paged = values;
        paged.emplace_back(limit);
        paged.emplace_back(offset);
        sql::Statement st = audit_query(*db, "id, user_name, action, module_name, record_id, detail, created_at", where,
                                        paged, "ORDER BY id DESC LIMIT ? OFFSET ?");
        while (st.step()) rows.push_back({st.i64(0), st.text(1), st.text(2), st.text(3), st.opt_i64(4), st.text(5), st.text(6)});
    }
    nlohmann::json logs = nlohmann::json::array();
    for (LogRow& r : rows)
        logs.push_back({{"id", r.id},
                        {"userName", std::move(r.user_name)},
                        {"action", std::move(r.action)},
                        {"moduleName", std::move(r.module_name)},
                        {"recordId", r.record_id ? nlohmann::json(*r.record_id) : nlohmann::json(nullptr)},
                        {"detail", std::move(r.detail)},
                        {"createdAt", std::move(r.created_at)}});
    return http::json_reply(nlohmann::json{{"logs", std::move(logs)}, {"total", total}});
}
