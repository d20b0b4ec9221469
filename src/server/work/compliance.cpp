/*
 * Serves the compliance routes over SQLite tables: the configuration of modules, the scan, its
 * alerts and the whitelist. Each route authenticates the caller first. Those that change
 * configuration, alerts or whitelist then require an administrator, take the write handle, run
 * their statements and add an audit row through that same handle, while the lists use the read
 * handle. Scanning is left to scan_all, reached either from the route through a job with its own
 * connection, or from hourly maintenance on a connection handed in. Here an alert leaves 'open'
 * through a decision or when its person is whitelisted.
 */
#include "server/work/compliance.hpp"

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
#include "server/work/alert_engine.hpp"

namespace {

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* view_admin_only = compliance_view_refusal;
constexpr const char* configure_admin_only = "仅 admin 可配置合规扫描";
constexpr const char* handle_admin_only = "仅 admin 可处理合规告警";
constexpr const char* whitelist_admin_only = "仅 admin 可管理白名单";
constexpr const char* bad_role = "role 必须是 death_anchor 或 benefit";
constexpr const char* idcard_key_label = "身份证字段标识";
constexpr const char* death_date_required = "死亡锚点必须指定死亡日期字段";
constexpr const char* death_date_key_label = "死亡日期字段标识";
constexpr const char* active_key_label = "在岗判定字段标识";
constexpr const char* compliance_db_unavailable = "合规扫描无法打开数据库连接";
constexpr const char* compliance_scan_aborted = "合规扫描任务异常终止";
constexpr const char* confirm_needs_reason = "确认冒领必须填处理说明（如：已通知停发）";
constexpr const char* ignore_needs_reason = "忽略告警必须填理由（合规留痕，纪委可查）";
constexpr const char* empty_id_card = "身份证号不能为空";
constexpr const char* whitelisted_reason = "已加入白名单";
}  // namespace msg

constexpr const char* compliance_audit_module = "合规扫描";
// Caps the rows a list returns, not the total reported beside them.
constexpr int compliance_alert_limit = 500;
constexpr int whitelist_limit = 1000;

// Shared by the opening of the scan connection and the running of the job, so both log under one
// target.
constexpr const char* compliance_log_target = "app_lib::server::compliance";

// confirm and ignore differ only in these values.
struct Decision {
    // Error text for a reason that is empty once trimmed.
    const char* blank_reason;
    // Stored in compliance_alerts.status, the column the alert list filters on, so a new value
    // here is also a new filter value there.
    const char* status;
    const char* audit_action;
};
constexpr Decision confirm_decision{msg::confirm_needs_reason, "confirmed", "合规-确认冒领"};
constexpr Decision ignore_decision{msg::ignore_needs_reason, "ignored", "合规-忽略告警"};

// Carries out both decisions. The update goes by id alone, whatever the current status, so a
// confirmed alert can later be ignored and the reverse; status and reason then hold the last
// decision, and the audit row written each time keeps the earlier one.
http::Response decide_alert(AppState& state, http::Request& req, const Decision& d) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    ComplianceActionReq body = req.json<ComplianceActionReq>();
    require_admin(user, msg::handle_admin_only);
    // A reason of blanks only counts as missing. The trimmed text is what both the alert and the
    // audit row receive.
    std::string reason = text::trim(body.reason);
    if (reason.empty()) throw app_error_bad_request(d.blank_reason);

    // Taken only after the checks, so a refused request does not wait for the write handle. It is
    // held to the end of the function and thus covers the update and its audit row.
    auto db = state.lock_db();
    db->exec("UPDATE compliance_alerts SET status = ?1, action_reason = ?2, updated_at = ?3 WHERE id = ?4", d.status,
             reason, now_timestamp(), id);
    write_audit_log(*db, actor_label(user), d.audit_action, compliance_audit_module, id, reason);
    return http::json_reply(nlohmann::json{{"ok", true}});
}

}  // namespace

// ---- Compliance modules ---------------------------------------------------------------------

void validate_compliance_module(const ModuleReq& req) {
    // Compared exactly, without trimming, because configure_compliance_module stores the role as
    // it came: " benefit" with a leading blank is refused.
    if (req.role != "death_anchor" && req.role != "benefit") throw app_error_bad_request(msg::bad_role);
    // Checked in trimmed form since that is the form stored; validation and the insert must keep
    // trimming alike.
    validate_scan_field_key(text::trim(req.idcard_field_key), msg::idcard_key_label);
    if (req.role == "death_anchor") {
        // An absent key and a blank one both become empty here and get the same refusal, ahead of
        // the format check.
        std::string key = text::trim(req.death_date_field_key.value_or(""));
        if (key.empty()) throw app_error_bad_request(msg::death_date_required);
        validate_scan_field_key(key, msg::death_date_key_label);
    }
    // Optional for both roles: a blank key passes like an absent one, and only a key with content
    // is checked.
    if (req.active_field_key) {
        std::string key = text::trim(*req.active_field_key);
        if (!key.empty()) validate_scan_field_key(key, msg::active_key_label);
    }
}

http::Response list_compliance_modules(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    // Declared outside the block so that the read handle and statement are gone before the reply
    // is built.
    nlohmann::json modules = nlohmann::json::array();
    {
        auto db = state.read_db();
        // The LEFT JOIN keeps a configuration whose modules row no longer exists; its moduleName
        // is then null.
        sql::Statement st(*db,
                          "SELECT c.module_id, c.role, c.idcard_field_key, c.death_date_field_key, c.active_field_key, "
                          "c.enabled, c.created_at, c.updated_at, m.name FROM compliance_modules c "
                          "LEFT JOIN modules m ON m.id = c.module_id ORDER BY c.role, c.module_id");
        while (st.step()) {
            // The indices follow the SELECT list above, so a column added in the middle shifts
            // those after it.
            modules.push_back(nlohmann::json{
                {"moduleId", column_integer(st, 0)},
                {"role", column_text(st, 1)},
                {"idcardFieldKey", column_text(st, 2)},
                {"deathDateFieldKey", json_or_null(column_opt_text(st, 3))},
                {"activeFieldKey", json_or_null(column_opt_text(st, 4))},
                {"enabled", column_integer(st, 5) != 0},
                {"createdAt", column_text(st, 6)},
                {"updatedAt", column_text(st, 7)},
                {"moduleName", json_or_null(column_opt_text(st, 8))},
            });
        }
    }
    return http::json_reply(nlohmann::json{{"modules", std::move(modules)}});
}

// Creates or replaces the configuration of one module. Nothing is merged with the stored row: a
// body without activeFieldKey drops the earlier key, and one without enabled falls back to the
// default true, which switches a disabled module on again.
http::Response configure_compliance_module(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    ModuleReq body = req.json<ModuleReq>();
    require_admin(user, msg::configure_admin_only);
    validate_compliance_module(body);
    // Read once and bound to both timestamps as ?7, so a new row starts with created_at equal to
    // updated_at.
    std::string now = now_timestamp();

    auto db = state.lock_db();
    // The conflict clause needs a unique module_id. It leaves created_at out, so reconfiguring
    // keeps the first creation time and moves only updated_at.
    db->exec("INSERT INTO compliance_modules (module_id, role, idcard_field_key, death_date_field_key, active_field_key, "
             "enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) "
             "ON CONFLICT(module_id) DO UPDATE SET role = excluded.role, idcard_field_key = excluded.idcard_field_key, "
             "death_date_field_key = excluded.death_date_field_key, active_field_key = excluded.active_field_key, "
             "enabled = excluded.enabled, updated_at = excluded.updated_at",
             body.module_id, body.role, text::trim(body.idcard_field_key), text::trim_optional(body.death_date_field_key),
             text::trim_optional(body.active_field_key), body.enabled, now);
    write_audit_log(*db, actor_label(user), "合规-配置模块", compliance_audit_module, body.module_id,
                    fmt::format("role={}, enabled={}", body.role, body.enabled ? "true" : "false"));
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response remove_compliance_module(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    require_admin(user, msg::configure_admin_only);

    auto db = state.lock_db();
    // An id without a configuration matches no row and the reply is still ok, so the call can be
    // repeated. Alerts and whitelist entries are not named in this statement.
    db->exec("DELETE FROM compliance_modules WHERE module_id = ?1", id);
    write_audit_log(*db, actor_label(user), "合规-移除模块配置", compliance_audit_module, id, "");
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// ---- The scan -------------------------------------------------------------------------------

ComplianceScanSummary compliance_scan_job(const std::filesystem::path& db_file) {
    // Separate from the handle the other routes lock, so a long scan does not hold them up there,
    // though its writes still share SQLite's single writer.
    WriteDb conn = open_scan_connection(db_file, compliance_log_target, "合规扫描", msg::compliance_db_unavailable);
    return scan_all(conn);
}

nlohmann::json compliance_scan_summary_json(const ComplianceScanSummary& s) {
    return nlohmann::json{{"anchors", s.anchors},
                          {"benefits", s.benefits},
                          {"detected", s.detected},
                          {"whitelistSkipped", s.whitelist_skipped},
                          {"deactivatedSkipped", s.deactivated_skipped},
                          {"alreadyHandled", s.already_handled},
                          {"autoResolvedOrphan", s.auto_resolved_orphan},
                          {"skippedErrs", s.skipped_errs}};
}

ComplianceScanCounts compliance_scan_maintenance_step(WriteDb& independent) {
    try {
        ComplianceScanSummary s = scan_all(independent);
        // Reduces the eight counters to the two that maintenance takes. The order matters: both
        // are integers, so swapping them would still compile.
        return {static_cast<std::int64_t>(s.detected), static_cast<std::int64_t>(s.auto_resolved_orphan)};
    } catch (const AppError& e) {
        // Only AppError is translated; any other exception passes through unchanged.
        throw std::runtime_error(e.message);
    }
}

http::Response scan_compliance(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    // The lambda refers to state by reference, so it must be finished when run_scan_job returns;
    // the summary handed back is the result of that finished job.
    ComplianceScanSummary summary = run_scan_job([&] { return compliance_scan_job(state.data_dir / "data.db"); },
                                 compliance_log_target, "合规扫描", msg::compliance_scan_aborted);
    return http::json_reply(compliance_scan_summary_json(summary));
}

// ---- Compliance alerts ----------------------------------------------------------------------

http::Response list_compliance_alerts(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::map<std::string, std::string> query = req.query_map();
    // Without a status parameter the open alerts are listed. A given value is bound as it stands,
    // so an unknown status yields an empty list and total 0 instead of an error.
    std::string status = "open";
    if (auto it = query.find("status"); it != query.end()) status = it->second;

    nlohmann::json alerts = nlohmann::json::array();
    std::int64_t total = 0;
    {
        auto db = state.read_db();
        // Counts with the same filter but no limit: with 620 open alerts the reply has total 620
        // and 500 entries.
        sql::Statement count = db->query("SELECT COUNT(*) FROM compliance_alerts WHERE status = ?1", status);
        if (count.step()) total = column_integer(count, 0);
        // An alert points to two registers, hence two joins to modules. Both are LEFT joins, so an
        // alert outlives either module in the list, with a null name. Newest first means the limit
        // cuts off the oldest.
        sql::Statement st = db->query(
            "SELECT a.id, a.death_module_id, a.death_record_id, a.death_id_card, a.death_date, a.benefit_module_id, "
            "a.benefit_record_id, a.status, a.action_reason, a.detected_at, a.updated_at, dm.name, bm.name "
            "FROM compliance_alerts a LEFT JOIN modules dm ON dm.id = a.death_module_id "
            "LEFT JOIN modules bm ON bm.id = a.benefit_module_id WHERE a.status = ?1 "
            "ORDER BY a.detected_at DESC LIMIT " +
                std::to_string(compliance_alert_limit),
            status);
        while (st.step()) {
            alerts.push_back(nlohmann::json{
                {"id", column_integer(st, 0)},
                {"deathModuleId", column_integer(st, 1)},
                {"deathRecordId", column_integer(st, 2)},
                {"deathIdCard", column_text(st, 3)},
                {"deathDate", json_or_null(column_opt_text(st, 4))},
                {"benefitModuleId", column_integer(st, 5)},
                {"benefitRecordId", column_integer(st, 6)},
                {"status", column_text(st, 7)},
                {"actionReason", json_or_null(column_opt_text(st, 8))},
                {"detectedAt", column_text(st, 9)},
                {"updatedAt", column_text(st, 10)},
                {"deathModuleName", json_or_null(column_opt_text(st, 11))},
                {"benefitModuleName", json_or_null(column_opt_text(st, 12))},
            });
        }
    }
    return http::json_reply(nlohmann::json{{"alerts", std::move(alerts)}, {"total", total}});
}

http::Response confirm_compliance_alert(AppState& state, http::Request& req) {
    return decide_alert(state, req, confirm_decision);
}

http::Response ignore_compliance_alert(AppState& state, http::Request& req) {
    return decide_alert(state, req, ignore_decision);
}

// ---- Whitelist ------------------------------------------------------------------------------

http::Response list_compliance_whitelist(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    nlohmann::json rows = nlohmann::json::array();
    std::int64_t total = 0;
    {
        auto db = state.read_db();
        // Counts the whole table, so it can exceed the 1000 newest entries returned below.
        total = db->one<std::int64_t>("SELECT COUNT(*) FROM compliance_whitelist").value_or(0);
        sql::Statement st(*db,
                          "SELECT w.id_card, w.benefit_module_id, w.reason, w.created_at, m.name "
                          "FROM compliance_whitelist w LEFT JOIN modules m ON m.id = w.benefit_module_id "
                          "ORDER BY w.created_at DESC LIMIT " +
                              std::to_string(whitelist_limit));
        while (st.step()) {
            rows.push_back(nlohmann::json{
                {"idCard", column_text(st, 0)},
                {"benefitModuleId", column_integer(st, 1)},
                {"reason", json_or_null(column_opt_text(st, 2))},
                {"createdAt", column_text(st, 3)},
                {"moduleName", json_or_null(column_opt_text(st, 4))},
            });
        }
    }
    return http::json_reply(nlohmann::json{{"whitelist", std::move(rows)}, {"total", total}});
}

// Whitelists one person for one benefit register and closes the matching open alerts. With open
// alerts in registers 4 and 9, an entry for 4 ignores the first and leaves the second open.
http::Response add_compliance_whitelist(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    WhitelistReq body = req.json<WhitelistReq>();
    require_admin(user, msg::whitelist_admin_only);
    // The same trimmed text is stored and then compared with death_id_card, so stray blanks in the
    // request do not prevent a match.
    std::string id_card = text::trim(body.id_card);
    if (id_card.empty()) throw app_error_bad_request(msg::empty_id_card);

    auto db = state.lock_db();
    // Needs a unique pair of id_card and benefit_module_id. Adding a pair again replaces only its
    // reason, even with null; created_at stays, and with it the place in the list.
    db->exec("INSERT INTO compliance_whitelist (id_card, benefit_module_id, reason, created_at) VALUES (?1, ?2, ?3, ?4) "
             "ON CONFLICT(id_card, benefit_module_id) DO UPDATE SET reason = excluded.reason",
             id_card, body.benefit_module_id, body.reason, now_timestamp());
    // Restricted to 'open' so that decisions already taken keep their status and reason. The
    // number of rows changed goes into the audit text and the reply.
    std::int64_t ignored = db->exec(
        "UPDATE compliance_alerts SET status = 'ignored', action_reason = ?1, updated_at = ?2 "
        "WHERE death_id_card = ?3 AND benefit_module_id = ?4 AND status = 'open'",
        msg::whitelisted_reason, now_timestamp(), id_card, body.benefit_module_id);
    write_audit_log(*db, actor_label(user), "合规-加入白名单", compliance_audit_module, body.benefit_module_id,
                    fmt::format("id_card={} reason={} 自动忽略告警 {} 条", id_card, body.reason.value_or(""), ignored));
    return http::json_reply(nlohmann::json{{"ok", true}, {"ignored", ignored}});
}

http::Response remove_compliance_whitelist(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    // Used untrimmed, so it has to equal the stored, trimmed number.
    std::string id_card = req.path_param<std::string>("id_card");
    std::int64_t module_id = req.path_param<std::int64_t>("module_id");
    require_admin(user, msg::whitelist_admin_only);

    auto db = state.lock_db();
    // Removes just the exemption: alerts set to 'ignored' when the pair was added are not reopened
    // here.
    db->exec("DELETE FROM compliance_whitelist WHERE id_card = ?1 AND benefit_module_id = ?2", id_card, module_id);
    write_audit_log(*db, actor_label(user), "合规-移除白名单", compliance_audit_module, module_id, "id_card=" + id_card);
    return http::json_reply(nlohmann::json{{"ok", true}});
}
