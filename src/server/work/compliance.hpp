#pragma once
// Compliance cross-checks between registers: which modules are death registers and which are
// benefit registers, the scan as a job and a route, the alerts it raises and the whitelist.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/request.hpp"
#include "server/core/maintenance.hpp"
#include "server/work/compliance_engine.hpp"

struct AppState;

// ---- Compliance modules ---------------------------------------------------------------------

// The body of configuring one module.
struct ModuleReq {
    std::int64_t module_id = 0;
    std::string role;
    std::string idcard_field_key;
    std::optional<std::string> death_date_field_key;
    std::optional<std::string> active_field_key;
    bool enabled = true;
    static auto describe() {
        return http::record("ModuleReq", http::req("moduleId", &ModuleReq::module_id), http::req("role", &ModuleReq::role),
                            http::req("idcardFieldKey", &ModuleReq::idcard_field_key),
                            http::opt("deathDateFieldKey", &ModuleReq::death_date_field_key),
                            http::opt("activeFieldKey", &ModuleReq::active_field_key),
                            http::def("enabled", &ModuleReq::enabled));
    }
};

// Checks role, ID card key, (death registers) death-date key, active key in this order; throws
// AppError 400 with the first failure.
void validate_compliance_module(const ModuleReq& req);

// The refusals to anyone but an administrator of the routes that show the configuration and
// the whitelist, and of the scan.
inline constexpr const char* compliance_view_refusal = "仅管理员可查看合规扫描配置";
inline constexpr const char* compliance_scan_refusal = "仅 admin 可触发合规扫描";

// GET /api/compliance/modules
http::Response list_compliance_modules(AppState& state, http::Request& req);
// POST /api/compliance/modules
http::Response configure_compliance_module(AppState& state, http::Request& req);
// DELETE /api/compliance/modules/{id}
http::Response remove_compliance_module(AppState& state, http::Request& req);

// ---- The scan -------------------------------------------------------------------------------

// Runs scan_all on a connection of its own to db_file (busy timeout 30000 ms). Throws AppError
// 500 "合规扫描无法打开数据库连接" when it cannot be opened, and the scan's own errors.
ComplianceScanSummary compliance_scan_job(const std::filesystem::path& db_file);

// The eight counters under their JSON keys.
nlohmann::json compliance_scan_summary_json(const ComplianceScanSummary& s);

// The compliance scan as the hourly maintenance pass runs it on its independent connection; a
// failure is thrown as std::runtime_error carrying the AppError message.
ComplianceScanCounts compliance_scan_maintenance_step(WriteDb& independent);

// POST /api/compliance/scan (bound as a blocking route)
http::Response scan_compliance(AppState& state, http::Request& req);

// ---- Compliance alerts ----------------------------------------------------------------------

// The body of confirm and ignore.
struct ComplianceActionReq {
    std::string reason;
    static auto describe() {
        return http::record("ComplianceActionReq", http::req("reason", &ComplianceActionReq::reason));
    }
};

// GET /api/compliance/alerts
http::Response list_compliance_alerts(AppState& state, http::Request& req);
// POST /api/compliance/alerts/{id}/confirm
http::Response confirm_compliance_alert(AppState& state, http::Request& req);
// POST /api/compliance/alerts/{id}/ignore
http::Response ignore_compliance_alert(AppState& state, http::Request& req);

// ---- Whitelist ------------------------------------------------------------------------------

// The body of adding one person to the whitelist of one benefit register.
struct WhitelistReq {
    std::string id_card;
    std::int64_t benefit_module_id = 0;
    std::optional<std::string> reason;
    static auto describe() {
        return http::record("WhitelistReq", http::req("idCard", &WhitelistReq::id_card),
                            http::req("benefitModuleId", &WhitelistReq::benefit_module_id),
                            http::opt("reason", &WhitelistReq::reason));
    }
};

// GET /api/compliance/whitelist
http::Response list_compliance_whitelist(AppState& state, http::Request& req);
// POST /api/compliance/whitelist
http::Response add_compliance_whitelist(AppState& state, http::Request& req);
// DELETE /api/compliance/whitelist/{id_card}/{module_id}
http::Response remove_compliance_whitelist(AppState& state, http::Request& req);
