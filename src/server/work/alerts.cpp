/*
 * Serves the HTTP requests for alert rules and alert states and starts alert scans. Every handler
 * authenticates first; listing, counting and scanning ask for nothing more, while the changing
 * handlers also require an admin. Those check their input before they take the write handle, then
 * change the row and add an audit entry under the same handle. Rule bodies pass through
 * validate_alert_rule and then rule_columns, which must agree on trimming. A scan runs either on a
 * connection opened for the request or on one that the maintenance caller hands in.
 */
#include "server/work/alerts.hpp"

#include <charconv>
#include <exception>
#include <map>
#include <stdexcept>

#include "common/format.hpp"
#include "common/json_values.hpp"
#include "common/log.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/audit.hpp"
#include "server/core/authentication.hpp"
#include "server/core/db.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/state.hpp"

namespace {

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* alerts_admin_only = alerts_admin_refusal;
constexpr const char* rules_admin_only = "仅 admin 可配置预警规则";
constexpr const char* empty_rule_name = "规则名不能为空";
constexpr const char* date_key_label = "日期字段标识";
constexpr const char* done_key_label = "办结字段标识";
constexpr const char* name_key_label = "对象名字段标识";
constexpr const char* bad_due_type = "due_type 必须是 direct/year_end/annual_upcoming/offset_days 之一";
constexpr const char* bad_warn_days = "warn_days 必须在 0-3650 之间";
constexpr const char* bad_remind_days = "remind_days 必须 ≥ warn_days";
constexpr const char* bad_due_offset = "due_offset 必须在 -3650 到 3650 之间";
constexpr const char* scan_db_unavailable = "预警扫描无法打开数据库连接";
constexpr const char* scan_aborted = "预警扫描任务异常终止";
constexpr const char* snooze_needs_reason = "Snooze 必须填理由（合规留痕）";
constexpr const char* done_needs_reason = "Done 必须填办结说明";
}  // namespace msg

constexpr const char* audit_module = "预警提醒";
// Caps the rows of one list reply; the total sent along with them is not capped.
constexpr int alert_list_limit = 500;

// Opening the connection and an aborted job both log under this name, so the failures of one scan
// are found together.
constexpr const char* scan_log_target = "app_lib::server::alerts";

// An indent of -1 keeps the text on one line, and false for ASCII leaves Chinese characters
// readable. The replace handler substitutes invalid UTF-8, where the default would throw.
std::string compact_json(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

const char* bool_word(bool b) { return b ? "true" : "false"; }

// The values a rule body stores, trimmed where the table keeps them trimmed.
struct RuleColumns {
    std::string name;
    std::string date_field_key;
    std::optional<std::string> done_field_key;
    // JSON text as the scan's done_value_list parses it; nothing means the rule has no done
    // values.
    std::optional<std::string> done_values;
    std::optional<std::string> name_field_key;
};

// Meant to run after validate_alert_rule, which judges the same trimmed texts but does not hand
// them on.
RuleColumns rule_columns(const AlertRuleReq& req) {
    RuleColumns c{text::trim(req.name), text::trim(req.date_field_key), text::trim_optional(req.done_field_key), std::nullopt,
                  text::trim_optional(req.name_field_key)};
    // The done values are stored as given, without trimming. The scan compares them exactly, so a
    // stray space keeps a value from matching.
    if (req.done_values) c.done_values = compact_json(nlohmann::json(*req.done_values));
    return c;
}

}  // namespace

// ---- Alert rules ----------------------------------------------------------------------------

void validate_alert_rule(const AlertRuleReq& req) {
    // Every check works on the trimmed text because that is what rule_columns stores. The first
    // failure throws, so the order of the checks decides which message the user sees.
    if (text::trim(req.name).empty()) throw app_error_bad_request(msg::empty_rule_name);
    validate_scan_field_key(text::trim(req.date_field_key), msg::date_key_label);
    if (req.done_field_key) {
        std::string key = text::trim(*req.done_field_key);
        // An optional key of nothing but white space counts as not given and skips the key check.
        if (!key.empty()) validate_scan_field_key(key, msg::done_key_label);
    }
    if (req.name_field_key) {
        std::string key = text::trim(*req.name_field_key);
        if (!key.empty()) validate_scan_field_key(key, msg::name_key_label);
    }
    const std::string& t = req.due_type;
    // The names must match those that due_date_of in the scan compares with. A type unknown there
    // gives no due date, so such a rule would never raise an alert.
    if (t != "direct" && t != "year_end" && t != "annual_upcoming" && t != "offset_days")
        throw app_error_bad_request(msg::bad_due_type);
    if (req.warn_days < 0 || req.warn_days > 3650) throw app_error_bad_request(msg::bad_warn_days);
    // The scan tests warn_days first, so a smaller remind_days could never grade anything blue.
    // Equal values are allowed and leave out the blue band: with 30 and 30, day 30 is yellow and
    // day 31 has no level.
    if (req.remind_days < req.warn_days) throw app_error_bad_request(msg::bad_remind_days);
    // The range is checked for every due_type, although only offset_days uses the number. A
    // missing offset is accepted and counts as 0 in the scan.
    if (req.due_offset && (*req.due_offset < -3650 || *req.due_offset > 3650))
        throw app_error_bad_request(msg::bad_due_offset);
}

// Reads by column position, so the statement must select the fourteen columns in the order that
// list_alert_rules does.
nlohmann::json alert_rule_row(sql::Statement& st) {
    nlohmann::json done_values = nullptr;
    if (auto stored = column_opt_text(st, 9)) {
        // Parsed without exceptions, so one damaged value does not spoil the whole list. The
        // discarded marker has to become null, since it would not be written out as valid JSON.
        done_values = nlohmann::json::parse(*stored, nullptr, false);
        if (done_values.is_discarded()) done_values = nullptr;
    }
    return nlohmann::json{
        {"id", column_integer(st, 0)},
        {"moduleId", column_integer(st, 1)},
        {"name", column_text(st, 2)},
        {"dateFieldKey", column_text(st, 3)},
        {"dueType", column_text(st, 4)},
        {"dueOffset", json_or_null(column_opt_integer(st, 5))},
        {"warnDays", column_integer(st, 6)},
        {"remindDays", column_integer(st, 7)},
        {"doneFieldKey", json_or_null(column_opt_text(st, 8))},
        {"doneValues", std::move(done_values)},
        {"nameFieldKey", json_or_null(column_opt_text(st, 10))},
        {"enabled", column_integer(st, 11) != 0},
        {"createdAt", column_text(st, 12)},
        {"updatedAt", column_text(st, 13)},
    };
}

http::Response list_alert_rules(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::map<std::string, std::string> query = req.query_map();
    std::optional<std::int64_t> module_id;
    if (auto it = query.find("moduleId"); it != query.end()) module_id = text::parse_i64(it->second);

    // Shared by both queries below, so that alert_rule_row finds the same columns with and without
    // the module filter.
    constexpr const char* columns =
        "SELECT id, module_id, name, date_field_key, due_type, due_offset, warn_days, remind_days, done_field_key, "
        "done_values, name_field_key, enabled, created_at, updated_at FROM alert_rules ";
    // Starts as an array, so the reply holds [] rather than null when there are no rules.
    nlohmann::json rules = nlohmann::json::array();
    {
        // The block gives the read handle and the statement back before the reply is written out.
        auto db = state.read_db();
        sql::Statement st = module_id ? db->query(std::string(columns) + "WHERE module_id = ?1 ORDER BY id", *module_id)
                                      : db->query(std::string(columns) + "ORDER BY module_id, id");
        while (st.step()) rules.push_back(alert_rule_row(st));
    }
    return http::json_reply(nlohmann::json{{"rules", std::move(rules)}});
}

http::Response create_alert_rule(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    AlertRuleReq body = req.json<AlertRuleReq>();
    require_admin(user, msg::rules_admin_only);
    validate_alert_rule(body);
    RuleColumns c = rule_columns(body);
    std::string now = now_timestamp();

    // Held until the function returns, so the insert, its row id and the audit entry stay together
    // on one connection.
    auto db = state.lock_db();
    // ?12 appears twice in the values, which gives a new rule the same creation and update time.
    db->exec("INSERT INTO alert_rules (module_id, name, date_field_key, due_type, due_offset, warn_days, remind_days, "
             "done_field_key, done_values, name_field_key, enabled, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
             body.module_id, c.name, c.date_field_key, body.due_type, body.due_offset, body.warn_days,
             body.remind_days, c.done_field_key, c.done_values, c.name_field_key, body.enabled, now);
    // Read before the audit call, which works on the same connection and could change the last row
    // id with an insert of its own.
    std::int64_t id = db->last_insert_rowid();
    write_audit_log(*db, actor_label(user), "预警-新建规则", audit_module, id,
                    fmt::format("{} (module_id={}, due_type={}, enabled={})", c.name, body.module_id, body.due_type,
                                bool_word(body.enabled)));
    return http::json_reply(nlohmann::json{{"id", id}});
}

http::Response update_alert_rule(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    AlertRuleReq body = req.json<AlertRuleReq>();
    require_admin(user, msg::rules_admin_only);
    validate_alert_rule(body);
    RuleColumns c = rule_columns(body);
    std::string now = now_timestamp();

    auto db = state.lock_db();
    // Replaces every listed column, so an optional value left out of the body clears the stored
    // one. module_id and created_at are not listed: the rule stays in its module whatever the body
    // says.
    db->exec("UPDATE alert_rules SET name = ?1, date_field_key = ?2, due_type = ?3, due_offset = ?4, warn_days = ?5, "
             "remind_days = ?6, done_field_key = ?7, done_values = ?8, name_field_key = ?9, enabled = ?10, "
             "updated_at = ?11 WHERE id = ?12",
             c.name, c.date_field_key, body.due_type, body.due_offset, body.warn_days, body.remind_days,
             c.done_field_key, c.done_values, c.name_field_key, body.enabled, now, id);
    write_audit_log(*db, actor_label(user), "预警-修改规则", audit_module, id,
                    fmt::format("{} (due_type={}, enabled={})", c.name, body.due_type, bool_word(body.enabled)));
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response delete_alert_rule(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    require_admin(user, msg::rules_admin_only);

    auto db = state.lock_db();
    std::optional<std::string> name;
    // The name must be fetched before the delete removes it. The statement lives inside the try
    // block, so it is finished by the time the delete runs.
    try {
        sql::Statement st = db->query("SELECT name FROM alert_rules WHERE id = ?1", id);
        if (st.step()) name = column_text(st, 0);
    } catch (const sql::Error&) {
        // Without the name the audit row names the rule by its id.
    }
    db->exec("DELETE FROM alert_rules WHERE id = ?1", id);
    // Without a name, rule 12 is recorded as "规则#12".
    write_audit_log(*db, actor_label(user), "预警-删除规则", audit_module, id,
                    name ? *name : fmt::format("规则#{}", id));
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// ---- The scan -------------------------------------------------------------------------------

AlertScanSummary alert_scan_job(const std::filesystem::path& db_file) {
    // A separate connection keeps the scan, with its wait for the lock and its long transaction,
    // off the handle that lock_db gives to other requests. It closes when the job returns.
    WriteDb conn = open_scan_connection(db_file, scan_log_target, "预警扫描", msg::scan_db_unavailable);
    return run_alert_scan(conn);
}

nlohmann::json alert_scan_summary_json(const AlertScanSummary& s) {
    return nlohmann::json{{"rulesScanned", s.rules_scanned}, {"inserted", s.inserted},
                          {"updated", s.updated},            {"autoResolved", s.auto_resolved},
                          {"skippedErrs", s.skipped_errs},   {"orphansResolved", s.orphans_resolved}};
}

// Runs on the caller's connection and opens none, so waiting for a lock follows whatever busy
// timeout that connection has.
AlertScanCounts alert_scan_maintenance_step(WriteDb& independent) {
    try {
        AlertScanSummary s = run_alert_scan(independent);
        // Filled by position: inserted, auto-resolved, orphans. The other counters of the summary
        // are dropped.
        return {static_cast<std::int64_t>(s.inserted), static_cast<std::int64_t>(s.auto_resolved),
                static_cast<std::int64_t>(s.orphans_resolved)};
    } catch (const AppError& e) {
        // Passes on the message alone as a standard exception; the HTTP status of the AppError is
        // left behind.
        throw std::runtime_error(e.message);
    }
}

http::Response scan_alerts(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    // run_scan_job calls the job at once, so capturing state by reference is fine. It lets
    // application and database errors through and turns other standard exceptions into the aborted
    // message.
    AlertScanSummary summary = run_scan_job([&] { return alert_scan_job(state.data_dir / "data.db"); },
                                 scan_log_target, "预警扫描", msg::scan_aborted);
    return http::json_reply(alert_scan_summary_json(summary));
}

// ---- Alert states ---------------------------------------------------------------------------

http::Response list_alerts(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::map<std::string, std::string> query = req.query_map();
    // Without the parameter only open alerts are listed. A parameter that is present but empty
    // drops the status filter and lists every status.
    std::string status = "open";
    if (auto it = query.find("status"); it != query.end()) status = it->second;
    std::optional<std::string> level;
    // Unlike status, a level that is present but empty still filters, for rows whose level is the
    // empty text.
    if (auto it = query.find("level"); it != query.end()) level = it->second;

    // Both values are bound; the filter text is made only of fixed fragments.
    std::string filter = " WHERE 1=1";
    // Each value is added before its placeholder is written, so the placeholder number equals the
    // value's position. With both filters level becomes ?2; with an empty status it becomes ?1.
    std::vector<std::string> values;
    if (!status.empty()) {
        values.push_back(status);
        filter += " AND s.status = ?" + std::to_string(values.size());
    }
    if (level) {
        values.push_back(*level);
        filter += " AND s.level = ?" + std::to_string(values.size());
    }
    // Both statements below use the same filter and need the same values. SQLite numbers
    // parameters from 1, hence i + 1.
    auto bind_values = [&](sql::Statement& st) {
        for (std::size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i + 1), values[i]);
    };

    nlohmann::json alerts = nlohmann::json::array();
    std::int64_t total = 0;
    {
        auto db = state.read_db();
        // Uses the same rule join and filter as the list but no LIMIT. With 730 matching states
        // total is 730 while the reply carries 500 alerts.
        sql::Statement count(*db, "SELECT COUNT(*) FROM alert_states s JOIN alert_rules r ON r.id = s.rule_id" + filter);
        bind_values(count);
        if (count.step()) total = column_integer(count, 0);

        // The left join keeps an alert whose module row is missing and gives it a null moduleName.
        // Sorting by level and then due date means that the limit cuts off the least urgent rows.
        sql::Statement st(*db,
                          "SELECT s.id, s.rule_id, s.record_id, s.due_date, s.level, s.display_name, s.status, "
                          "s.snooze_until, s.action_reason, s.last_scanned_at, s.updated_at, r.name, r.module_id, "
                          "m.name FROM alert_states s JOIN alert_rules r ON r.id = s.rule_id "
                          "LEFT JOIN modules m ON m.id = r.module_id" +
                              filter +
                              " ORDER BY CASE s.level WHEN 'red' THEN 0 WHEN 'yellow' THEN 1 WHEN 'blue' THEN 2 "
                              "ELSE 3 END, s.due_date LIMIT " +
                              std::to_string(alert_list_limit));
        bind_values(st);
        while (st.step()) {
            alerts.push_back(nlohmann::json{
                {"id", column_integer(st, 0)},
                {"ruleId", column_integer(st, 1)},
                {"recordId", column_integer(st, 2)},
                {"dueDate", column_text(st, 3)},
                {"level", column_text(st, 4)},
                {"displayName", json_or_null(column_opt_text(st, 5))},
                {"status", column_text(st, 6)},
                {"snoozeUntil", json_or_null(column_opt_text(st, 7))},
                {"actionReason", json_or_null(column_opt_text(st, 8))},
                {"lastScannedAt", column_text(st, 9)},
                {"updatedAt", column_text(st, 10)},
                {"ruleName", column_text(st, 11)},
                {"moduleId", column_integer(st, 12)},
                {"moduleName", json_or_null(column_opt_text(st, 13))},
            });
        }
    }
    return http::json_reply(nlohmann::json{{"alerts", std::move(alerts)}, {"total", total}});
}

// Counts only states whose record is live, a condition that list_alerts does not have. Until a
// scan closes the orphaned states, these numbers can add up to less than the list's total.
http::Response count_alerts(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::map<std::string, std::string> query = req.query_map();
    // An empty parameter is compared as it stands here; it does not widen the count to every
    // status as it does in list_alerts.
    std::string status = "open";
    if (auto it = query.find("status"); it != query.end()) status = it->second;

    // The zeros make sure that all three levels appear in the reply, since GROUP BY returns no row
    // for a level without alerts.
    nlohmann::json counts{{"red", 0}, {"yellow", 0}, {"blue", 0}};
    {
        auto db = state.read_db();
        sql::Statement st = db->query(
            "SELECT s.level, COUNT(*) FROM alert_states s " + join_live_record_sql("s.record_id") +
                " WHERE s.status = ?1 GROUP BY s.level",
            status);
        while (st.step()) {
            std::string level = column_text(st, 0);
            // Looking the key up first keeps a level outside these three from adding a new key to
            // the reply.
            if (counts.contains(level)) counts[level] = column_integer(st, 1);
        }
    }
    return http::json_reply(counts);
}

http::Response snooze_alert(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    AlertActionReq body = req.json<AlertActionReq>();
    require_admin(user, msg::alerts_admin_only);
    // Trimmed before the test, so a reason made only of white space is refused, and this happens
    // before the write handle is taken.
    std::string reason = text::trim(body.reason);
    if (reason.empty()) throw app_error_bad_request(msg::snooze_needs_reason);

    auto db = state.lock_db();
    // Without a date in the body the snooze runs to the date one day ahead. The value chosen is
    // stored, written to the audit text and returned, so the browser learns the default too.
    std::string until = body.snooze_until ? *body.snooze_until : date_plus_days(1);
    // Later scans still refresh the level and due date of a snoozed alert, and the first one that
    // finds snooze_until reached sets it back to open.
    db->exec("UPDATE alert_states SET status = 'snoozed', snooze_until = ?1, action_reason = ?2, updated_at = ?3 "
             "WHERE id = ?4",
             until, reason, now_timestamp(), id);
    write_audit_log(*db, actor_label(user), "预警-推后", audit_module, id, "推到 " + until + "：" + reason);
    return http::json_reply(nlohmann::json{{"ok", true}, {"snoozeUntil", until}});
}

http::Response finish_alert(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    AlertActionReq body = req.json<AlertActionReq>();
    require_admin(user, msg::alerts_admin_only);
    std::string reason = text::trim(body.reason);
    if (reason.empty()) throw app_error_bad_request(msg::done_needs_reason);

    auto db = state.lock_db();
    // Scans leave a done state alone: they neither refresh, reopen nor delete it, and the orphan
    // update passes over it as well. The row therefore keeps this reason and blocks a new alert
    // for the same rule and record.
    db->exec("UPDATE alert_states SET status = 'done', action_reason = ?1, updated_at = ?2 WHERE id = ?3", reason,
             now_timestamp(), id);
    write_audit_log(*db, actor_label(user), "预警-办结", audit_module, id, reason);
    return http::json_reply(nlohmann::json{{"ok", true}});
}
