/*
 * Keeps reminder rules on date fields and turns them into a list of due dates for the signed-in
 * user. Three administrator handlers read, store and delete rows of reminder_rules; list_todos
 * reads the enabled ones through enabled_rules and queries the module's records for each. The
 * handlers meet only in the database, taking lock_db for writes and read_db for reads. Field keys
 * become part of the SQL text, so a key has to pass is_safe_field_key before a record query is
 * built from it.
 */
#include "server/work/reminders.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/sql_rows.hpp"
#include "common/time.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/permissions.hpp"
#include "server/core/state.hpp"
#include "server/modules/field_types.hpp"
#include "server/modules/modules.hpp"

namespace {

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* bad_days = "提前天数需在 0-365 之间";
constexpr const char* field_missing = "字段不存在";
constexpr const char* not_a_date = "只有日期类型的字段可以设置到期提醒";
constexpr const char* unsafe_key_log = "到期提醒跳过规则：字段 {} 的键 '{}' 不合法";
}  // namespace msg

auto& reminders_log() {
    static auto lg = logging::get("app_lib::server::reminders");
    return lg;
}

// Both ends are allowed: 0 looks no further than today, 365 a year ahead.
constexpr std::int64_t max_days_before = 365;

// One enabled rule on a live field of an active module.
struct TodoRule {
    std::int64_t module_id;
    std::string module_name;
    std::int64_t field_id;
    std::string field_name;
    std::string field_key;
    std::int64_t days_before;
};

// A rule whose field is deleted or whose module is not active is left out but keeps its row, so it
// works again once both are back. The order by id also settles the order of items due on the same
// day.
std::vector<TodoRule> enabled_rules(ReadDb& conn) {
    std::vector<TodoRule> rules;
    sql::Statement st = conn.query(
        "SELECT r.module_id, m.name, f.id, f.name, f.field_key, r.days_before FROM reminder_rules r "
        "JOIN module_fields f ON f.id = r.field_id AND f.deleted_at IS NULL "
        "JOIN modules m ON m.id = r.module_id AND m.status = 'active' "
        "WHERE r.enabled = 1 ORDER BY r.id");
    while (st.step())
        rules.push_back({column_integer(st, 0), column_text(st, 1), column_integer(st, 2),
                         column_text(st, 3), column_text(st, 4), column_integer(st, 5)});
    return rules;
}

struct TodoItem {
    // Kept outside the JSON so that sorting need not read it back.
    std::int64_t days_left;
    nlohmann::json json;
};

}  // namespace

// Lists disabled rules too, each with its flag. A module without rules gives an empty array, not
// an error.
http::Response list_module_reminders(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t module_id = req.path_param<std::int64_t>("id");
    require_admin(user);

    nlohmann::json rules = nlohmann::json::array();
    {
        auto db = state.read_db();
        sql::Statement st = db->query(
            "SELECT field_id, days_before, enabled FROM reminder_rules WHERE module_id = ?1 ORDER BY id", module_id);
        while (st.step())
            rules.push_back({{"fieldId", column_integer(st, 0)},
                             {"daysBefore", column_integer(st, 1)},
                             {"enabled", column_integer(st, 2) != 0}});
    }
    return http::json_reply(nlohmann::json{{"rules", std::move(rules)}});
}

// Inserts the rule of a field or updates the one it has; on a conflict only days_before and
// enabled change. The range is checked before the database lock is taken.
http::Response upsert_reminder_rule(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    ReminderRuleReq body = req.json<ReminderRuleReq>();
    require_admin(user);
    if (body.days_before < 0 || body.days_before > max_days_before) throw app_error_bad_request(msg::bad_days);

    {
        auto db = state.lock_db();
        std::int64_t module_id = 0;
        std::string field_type;
        // The module comes from the field's own row, not from the request, so a rule cannot name a
        // module its field does not belong to. A failed read answers the same 404 as a missing
        // field.
        try {
            sql::Statement st =
                db->query("SELECT module_id, field_type FROM module_fields WHERE id = ?1 AND deleted_at IS NULL", body.field_id);
            if (!st.step()) throw app_error_not_found(msg::field_missing);
            module_id = column_integer(st, 0);
            field_type = column_text(st, 1);
        } catch (const sql::Error&) {
            throw app_error_not_found(msg::field_missing);
        }
        if (field_kind(field_type) != FieldKind::date) throw app_error_bad_request(msg::not_a_date);
        // One statement, so that two stores for one field still leave one rule.
        db->exec(
            "INSERT INTO reminder_rules (module_id, field_id, days_before, enabled, created_at) VALUES (?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT (field_id) DO UPDATE SET days_before = excluded.days_before, enabled = excluded.enabled",
            module_id, body.field_id, body.days_before, body.enabled, now_timestamp());
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response delete_reminder_rule(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t field_id = req.path_param<std::int64_t>("fieldId");
    require_admin(user);
    {
        auto db = state.lock_db();
        // Deleting a rule that does not exist changes nothing and still answers ok.
        db->exec("DELETE FROM reminder_rules WHERE field_id = ?1", field_id);
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response list_todos(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    // Today is read once, so the window and daysLeft agree even when midnight passes during the
    // request. The bounds are ISO texts, which sort like dates: on 2025-03-10 a rule with 7 days
    // ahead covers 2025-02-08 to 2025-03-17, both included.
    CivilDate today = today_local_date();
    std::int64_t today_days = days_from_civil(today.year, today.month, today.day);
    std::string lower = format_civil(civil_from_days(today_days - TODO_DAYS_BACK));

    std::vector<TodoItem> items;
    std::int64_t total = 0;
    std::int64_t active_rules = 0;
    {
        // One read scope: every rule's count and rows come from one snapshot.
        auto db = state.read_db();
        for (const TodoRule& rule : enabled_rules(*db)) {
            // Rules of modules the user may not view are passed over before their records are
            // read, so they add nothing to items, total or activeRuleCount.
            if (!can_view_module(user, rule.module_id)) continue;
            // Keys come from our own tables, yet they are spliced into SQL: each is checked first.
            if (!is_safe_field_key(rule.field_key)) {
                reminders_log()->warn(msg::unsafe_key_log, rule.field_id, rule.field_key);
                continue;
            }
            // Rules stored around the API may hold any number; keep the day arithmetic in range.
            std::int64_t ahead = std::clamp<std::int64_t>(rule.days_before, -3650000, 3650000);
            std::string upper = format_civil(civil_from_days(today_days + ahead));

            std::vector<ModuleField> fields = load_module_fields(*db, rule.module_id);
            // The label is the value of the module's first field in load order. With no field or
            // an unsafe key the SQL keeps a constant, so the row still has its third column and
            // the rule still lists its dates.
            std::string label_sql = "''";
            if (!fields.empty()) {
                std::string label_key = fields.front().value("fieldKey", "");
                if (is_safe_field_key(label_key))
                    label_sql = "COALESCE(" + record_value_sql(*db, rule.module_id, label_key) + ", '')";
            }
            // Counted even when no record falls into the window.
            ++active_rules;

            // With the field's own index the statements name it: without statistics SQLite would
            // rather walk every record of the module.
            bool indexed = has_field_index(*db, rule.module_id, rule.field_key);
            std::string date_sql = record_value_sql(rule.field_key, indexed);
            const std::string index = indexed ? field_index_name(rule.module_id, rule.field_key) : std::string();

            // Through the field's index, the records in the window are counted from the index alone;
            // the few in the recycle bin are then taken off, found through the module's deleted_at
            // index. Reading deleted_at of every record in the window would cost a table row each.
            // BETWEEN reads the value once per row (>= and <= would read it twice).
            std::string in_window = all_records_of(rule.module_id) + " AND " + date_sql + " BETWEEN ?1 AND ?2";
            std::string where = in_window + " AND " + std::string(live_condition());
            // The subtraction gives the same number as counting with where: 12 records in the
            // window, 2 of them in the recycle bin, make 10. ?1 and ?2 stand in both subqueries,
            // so one binding of the bounds serves both.
            std::string count_sql =
                indexed ? "SELECT (" + select_records_sql("COUNT(*)", in_window, index) + ") - (" +
                              select_records_sql("COUNT(*)", in_window + " AND " + std::string(binned_condition())) + ")"
                        : select_records_sql("COUNT(*)", where);
            sql::Statement count = db->query(count_sql, lower, upper);
            if (!count.step()) throw sql::Error(SQLITE_ERROR, "count query returned no row");
            total += column_integer(count, 0);

            // Sorted by date before the limit, so a rule with more than 300 matches keeps its
            // earliest ones. The count above has no such limit.
            sql::Statement rows = db->query(select_records_sql(fmt::format("id, {}, {}", date_sql, label_sql),
                                                               fmt::format("{} ORDER BY {} LIMIT {}", where, date_sql,
                                                                           TODO_ROWS_PER_RULE),
                                                               index),
                                            lower, upper);
            while (rows.step()) {
                std::int64_t record_id = column_integer(rows, 0);
                std::string date = rows.column_type(1) == SQLITE_TEXT ? rows.text(1) : std::string();
                // Counted above, but only a date written exactly YYYY-MM-DD is listed.
                std::optional<CivilDate> parsed = parse_iso_date(date);
                if (!parsed) continue;
                std::string label = rows.column_type(2) == SQLITE_TEXT ? rows.text(2) : std::string();
                // Negative for a date already past: yesterday gives -1, today 0.
                std::int64_t days_left = days_from_civil(parsed->year, parsed->month, parsed->day) - today_days;
                items.push_back({days_left,
                                 {{"recordId", record_id},
                                  {"moduleId", rule.module_id},
                                  {"moduleName", rule.module_name},
                                  {"fieldName", rule.field_name},
                                  {"date", date},
                                  {"daysLeft", days_left},
                                  {"label", label}}});
            }
        }
    }
    // Rows are sorted only within their rule so far, so the merged list is sorted before it is
    // cut; cutting first could drop urgent items of later rules. Three full rules give 900 items,
    // of which the 200 with the earliest dates stay.
    std::stable_sort(items.begin(), items.end(), [](const TodoItem& a, const TodoItem& b) { return a.days_left < b.days_left; });
    if (items.size() > TODO_MAX_ITEMS) items.resize(TODO_MAX_ITEMS);

    nlohmann::json list = nlohmann::json::array();
    for (TodoItem& item : items) list.push_back(std::move(item.json));
    // total covers the whole window of the counted rules and can exceed the number of items sent.
    return http::json_reply(nlohmann::json{{"items", std::move(list)}, {"total", total}, {"activeRuleCount", active_rules}});
}
