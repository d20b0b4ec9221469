/*
 * Ties the work tables to module and field deletions and hands three jobs to maintenance; the
 * handlers run their SQL on the connection the event passes in.
 */
#include "server/work/work_events.hpp"

#include "server/core/maintenance.hpp"
#include "server/core/state.hpp"
#include "server/work/alerts.hpp"
#include "server/work/compliance.hpp"
#include "server/work/tasks.hpp"

void register_work(AppState& state) {
    state.data_events.on_module_deleted([](WriteDb& db, const ModuleDeletion& d, DeletionOutcome&) {
        db.exec("DELETE FROM reminder_rules WHERE module_id = ?1", d.module_id);
        // A hit names two modules, so the one id is tested against both columns.
        db.exec("DELETE FROM compliance_alerts WHERE death_module_id = ?1 OR benefit_module_id = ?1", d.module_id);
        db.exec("DELETE FROM compliance_whitelist WHERE benefit_module_id = ?1", d.module_id);
    });
    state.data_events.on_field_deleted([](WriteDb& db, const FieldDeletion& d, DeletionOutcome& out) {
        // Testing enabled = 1 keeps rules that were already off out of the result put in the
        // reply.
        out.reply["alertsDisabled"] = db.exec(
            "UPDATE alert_rules SET enabled = 0 WHERE module_id = ?1 AND enabled = 1 AND "
            "(date_field_key = ?2 OR done_field_key = ?2 OR name_field_key = ?2)",
            d.module_id, d.key);
        // The key counts only together with its module: the same key in another module disables
        // nothing there.
        out.reply["complianceDisabled"] = db.exec(
            "UPDATE compliance_modules SET enabled = 0 WHERE module_id = ?1 AND enabled = 1 AND "
            "(idcard_field_key = ?2 OR death_date_field_key = ?2 OR active_field_key = ?2)",
            d.module_id, d.key);
    });
    update_maintenance_steps([](MaintenanceSteps& s) {
        s.purge_task_trash = purge_task_trash;
        s.run_alert_scan = alert_scan_maintenance_step;
        s.scan_all = compliance_scan_maintenance_step;
    });
}
