/*
 * Hands the daily backup function to the maintenance steps at registration.
 */
#include "server/files/file_events.hpp"

#include "server/core/maintenance.hpp"
#include "server/files/backups.hpp"

void register_files(AppState&) {
    update_maintenance_steps([](MaintenanceSteps& s) { s.daily_auto_backup = daily_auto_backup; });
}
