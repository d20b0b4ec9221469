/*
 * Ties the statistics to the data events: replaced data empties the statistics cache, and a
 * deleted field takes its cards along, their number going into the reply.
 */
#include "server/stats/stats_events.hpp"

#include "server/core/state.hpp"
#include "server/stats/dashboard.hpp"

void register_stats(AppState& state) {
    state.data_events.on_data_replaced([&state](WriteDb&) { stats_cache(state).clear(); });
    state.data_events.on_field_deleted([](WriteDb& db, const FieldDeletion& d, DeletionOutcome& out) {
        out.reply["statCardsRemoved"] =
            db.exec("DELETE FROM home_stat_cards WHERE module_id = ?1 AND field_key = ?2", d.module_id, d.key);
    });
}
