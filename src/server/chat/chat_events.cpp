/*
 * Runs the settling pass at once; the clean-up function is stored, not called.
 */
#include "server/chat/chat_events.hpp"

#include "server/chat/chat.hpp"
#include "server/core/maintenance.hpp"

void register_chat(AppState& state) {
    settle_chat_files(state);
    update_maintenance_steps([](MaintenanceSteps& s) { s.chat_file_cleanup = chat_file_cleanup; });
}
