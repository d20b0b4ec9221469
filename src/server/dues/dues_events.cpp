/*
 * Ties dues data to the deletion of modules and fields. register_dues adds one handler for each of
 * the two events; each handler works through the database handle it is given and records the
 * outcome in the reply. The bindings in row 1 of party_dues_config are dropped as a whole, so a
 * second call finds none and returns false.
 */
#include "server/dues/dues_events.hpp"

#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/json_values.hpp"
#include "server/core/state.hpp"
#include "server/dues/fund_summary.hpp"
#include "server/modules/modules.hpp"

namespace {

// The stored field bindings as JSON; nothing when there are none or they cannot be read.
std::optional<nlohmann::json> stored_bindings(ReadDb& conn) {
    std::string text;
    try {
        sql::Statement st = conn.query("SELECT field_bindings FROM party_dues_config WHERE id = 1");
        if (!st.step() || st.column_type(0) != SQLITE_TEXT) return std::nullopt;
        text = st.text(0);
    } catch (const sql::Error&) {
        return std::nullopt;
    }
    return parse_stored_json(text);
}

// NULL is what stored_bindings reads as no bindings, since the column type is then not text.
void clear_bindings(WriteDb& conn) { conn.exec("UPDATE party_dues_config SET field_bindings = NULL WHERE id = 1"); }

}  // namespace

bool unbind_party_dues_module(WriteDb& conn, std::int64_t module_id) {
    std::optional<nlohmann::json> bindings = stored_bindings(conn);
    if (!bindings || !bindings->is_object() || !member_equals(*bindings, "moduleId", module_id)) return false;
    clear_bindings(conn);
    return true;
}

bool unbind_party_dues_field(WriteDb& conn, std::int64_t field_id) {
    std::optional<nlohmann::json> bindings = stored_bindings(conn);
    if (!bindings || !bindings->is_object()) return false;
    bool named = false;
    // One match among the four keys is enough, and the bindings under the other three then go as
    // well.
    for (const char* key : {"nameFieldId", "idcardFieldId", "branchFieldId", "incomeFieldId"})
        named = named || member_equals(*bindings, key, field_id);
    if (!named) return false;
    clear_bindings(conn);
    return true;
}

void register_dues(AppState& state) {
    state.data_events.on_module_deleted([](WriteDb& db, const ModuleDeletion& d, DeletionOutcome& out) {
        // The dues rows are found through module_records, so this statement matches nothing once
        // the module's records have been removed from that table.
        db.exec("DELETE FROM party_dues WHERE record_id IN (SELECT id FROM module_records WHERE module_id = ?1)",
                d.module_id);
        db.exec("DELETE FROM field_plots WHERE module_id = ?1", d.module_id);
        out.reply["partyDuesUnbound"] = unbind_party_dues_module(db, d.module_id);
    });
    state.data_events.on_field_deleted([](WriteDb& db, const FieldDeletion& d, DeletionOutcome& out) {
        out.reply["fundConfigCleared"] = clear_fund_config_for_field(db, d.module_id, d.field_id) > 0;
        out.reply["partyDuesUnbound"] = unbind_party_dues_field(db, d.field_id);
    });
}
