/*
 * Ties the records to data events and maintenance. The two restore callbacks split the work: the
 * first empties both totals caches, the second makes the totals cache watch the restored database.
 */
#include "server/records/record_events.hpp"

#include "server/core/maintenance.hpp"
#include "server/core/state.hpp"
#include "server/modules/modules.hpp"
#include "server/records/record_edit.hpp"
#include "server/records/record_totals.hpp"

void register_records(AppState& state) {
    record_totals(state).watch(state.db);
    state.data_events.on_data_replaced(
        [&state](WriteDb&) {
            record_totals(state).clear();
            filtered_totals(state).clear();
        },
        // The totals cache reads module_records' columns by position: it looks at the schema again.
        [&state](WriteDb& db) { record_totals(state).watch(db); });
    // Notes go before records, because their subquery finds them through module_records; the other
    // way round it would match nothing. Only the record count is reported.
    state.data_events.on_module_deleted([](WriteDb& db, const ModuleDeletion& d, DeletionOutcome& out) {
        db.exec("DELETE FROM record_notes WHERE record_id IN (SELECT id FROM module_records WHERE module_id = ?1)",
                d.module_id);
        out.counts[std::string(module_deletion_count::records)] =
            db.exec("DELETE FROM module_records WHERE module_id = ?1", d.module_id);
    });
    update_maintenance_steps([](MaintenanceSteps& s) { s.purge_expired_trash = purge_expired_trash; });
}
