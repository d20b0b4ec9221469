#pragma once
// Alert rules on the date fields of a module, the alert scan as a job and a route, and the
// administrators' side of the alert states (list, counts, snooze, done).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/request.hpp"
#include "server/core/maintenance.hpp"
#include "server/work/alert_engine.hpp"

struct AppState;

// ---- Alert rules ----------------------------------------------------------------------------

// The body of rule creation and of the full replacement of a rule.
struct AlertRuleReq {
    std::int64_t module_id = 0;  // ignored by the replacement
    std::string name;
    std::string date_field_key;
    std::string due_type;
    std::optional<std::int64_t> due_offset;
    std::int64_t warn_days = 0;
    std::int64_t remind_days = 0;
    std::optional<std::string> done_field_key;
    std::optional<std::vector<std::string>> done_values;
    std::optional<std::string> name_field_key;
    bool enabled = true;
    static auto describe() {
        return http::record(
            "RuleReq", http::req("moduleId", &AlertRuleReq::module_id), http::req("name", &AlertRuleReq::name),
            http::req("dateFieldKey", &AlertRuleReq::date_field_key), http::req("dueType", &AlertRuleReq::due_type),
            http::opt("dueOffset", &AlertRuleReq::due_offset), http::req("warnDays", &AlertRuleReq::warn_days),
            http::req("remindDays", &AlertRuleReq::remind_days),
            http::opt("doneFieldKey", &AlertRuleReq::done_field_key),
            http::opt("doneValues", &AlertRuleReq::done_values),
            http::opt("nameFieldKey", &AlertRuleReq::name_field_key), http::def("enabled", &AlertRuleReq::enabled));
    }
};

// Checks a rule body in a fixed order and throws AppError 400 with the first failure: name,
// date key, done key, name key, due type, warnDays, remindDays, dueOffset. Does not look at
// moduleId nor at whether the fields exist.
void validate_alert_rule(const AlertRuleReq& req);

// The rule object of one alert_rules row read with all 14 columns in table order. A column of an
// unexpected type is a database error (sql::Error).
nlohmann::json alert_rule_row(sql::Statement& st);

// The refusal of the alert routes to anyone but an administrator (the rule changes have their
// own).
inline constexpr const char* alerts_admin_refusal = "仅管理员可操作预警";

// GET /api/alert-rules
http::Response list_alert_rules(AppState& state, http::Request& req);
// POST /api/alert-rules
http::Response create_alert_rule(AppState& state, http::Request& req);
// PATCH /api/alert-rules/{id}
http::Response update_alert_rule(AppState& state, http::Request& req);
// DELETE /api/alert-rules/{id}
http::Response delete_alert_rule(AppState& state, http::Request& req);

// ---- The scan -------------------------------------------------------------------------------

// Runs the alert scan on a connection of its own to db_file (busy timeout 30000 ms). Throws
// AppError 500 "预警扫描无法打开数据库连接" when it cannot be opened, and the scan's own errors.
AlertScanSummary alert_scan_job(const std::filesystem::path& db_file);

// {"autoResolved", "inserted", "orphansResolved", "rulesScanned", "skippedErrs", "updated"}
nlohmann::json alert_scan_summary_json(const AlertScanSummary& s);

// The alert scan as the hourly maintenance pass runs it on its independent connection; a failure
// is thrown as std::runtime_error carrying the AppError message.
AlertScanCounts alert_scan_maintenance_step(WriteDb& independent);

// POST /api/alerts/scan (bound as a blocking route)
http::Response scan_alerts(AppState& state, http::Request& req);

// ---- Alert states ---------------------------------------------------------------------------

// The body of snooze and done.
struct AlertActionReq {
    std::string reason;
    std::optional<std::string> snooze_until;
    static auto describe() {
        return http::record("AlertActionReq", http::def("reason", &AlertActionReq::reason),
                            http::opt("snoozeUntil", &AlertActionReq::snooze_until));
    }
};

// GET /api/alerts
http::Response list_alerts(AppState& state, http::Request& req);
// GET /api/alerts/counts
http::Response count_alerts(AppState& state, http::Request& req);
// POST /api/alerts/{id}/snooze
http::Response snooze_alert(AppState& state, http::Request& req);
// POST /api/alerts/{id}/done
http::Response finish_alert(AppState& state, http::Request& req);
