/*
 * On a module's deletion, removes role_permissions rows whose key is module:, its id, a colon and
 * anything after.
 */
#include "server/accounts/account_events.hpp"

#include "server/core/state.hpp"

void register_accounts(AppState& state) {
    state.data_events.on_module_deleted([](WriteDb& db, const ModuleDeletion& d, DeletionOutcome&) {
        db.exec("DELETE FROM role_permissions WHERE perm LIKE 'module:' || ?1 || ':%'", d.module_id);
    });
}
