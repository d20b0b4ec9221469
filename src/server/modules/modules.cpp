/*
 * Turns rows of modules and module_fields into the JSON the routes send, and implements the list,
 * create, change and delete routes of modules. The list query and the by-id query count records
 * differently but select the same columns in the same order, because module_from_row reads both by
 * position. The writing routes require an administrator; creation and change check the plain
 * values of the body before taking the write handle, and whatever depends on stored rows while
 * holding it. Deletion announces the module through data_events inside its transaction, so other
 * subsystems remove their rows in the same commit, and runs their follow-up steps only afterwards.
 */
#include "server/modules/modules.hpp"

#include "common/json.hpp"
#include "common/json_values.hpp"
#include "common/log.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/audit.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/data_events.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/permissions.hpp"
#include "server/core/settings.hpp"
#include "server/core/state.hpp"
#include "server/modules/fields.hpp"
#include "server/modules/fund_config.hpp"

// ---- JSON forms ------------------------------------------------------------------------------

nlohmann::json parse_stored_json(std::string_view text) {
    // The last argument turns exceptions off, so a syntax error gives a discarded value, which
    // becomes null here. One damaged text therefore does not fail a whole list. A stored "null"
    // gives the same result and cannot be told apart.
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return nullptr;
    return v;
}

// A NULL column and a damaged text both come out as JSON null.
nlohmann::json parse_stored_json_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return parse_stored_json(std::string_view(*text));
}

namespace {

// The LEFT JOIN keeps modules that have no row among the counts, and COALESCE shows them with 0
// records. The trailing space lets a clause or the ORDER BY follow directly.
std::string module_select_head() {
    return "SELECT m.id, m.name, m.icon, m.sort_order, m.status, COALESCE(c.cnt, 0) AS record_count, "
           "m.group_field_id, m.group_id, m.route, m.is_builtin, m.notes_enabled, m.fund_config, m.default_sort "
           "FROM modules m LEFT JOIN " + live_record_counts_by_module_sql() + " c ON c.module_id = m.id ";
}


}  // namespace

// The clause is spliced in as it stands and brings its own WHERE keyword, so pass only fixed SQL
// text, never request input. It may use the aliases m and c of the select head. An empty clause
// lists every module.
std::string module_list_sql(std::string_view filter_clause) {
    std::string sql = module_select_head();
    if (!filter_clause.empty()) {
        sql += filter_clause;
        sql += ' ';
    }
    sql += "ORDER BY m.sort_order, m.id";
    return sql;
}

// Counts the records of the one module instead of joining the counts of all. The column order must
// stay that of module_select_head, since both feed module_from_row. The text is built on the first
// call and then reused.
const std::string& module_by_id_sql() {
    static const std::string sql = "SELECT m.id, m.name, m.icon, m.sort_order, m.status, " + live_record_count_sql("m.id") +
                                   " AS record_count, "
                                   "m.group_field_id, m.group_id, m.route, m.is_builtin, m.notes_enabled, m.fund_config, "
                                   "m.default_sort FROM modules m WHERE m.id = ?1";
    return sql;
}

// field_from_row reads these by position, 0 for id to 12 for source_field_id, so change both
// together.
const char* const FIELD_COLUMNS =
    "id, module_id, name, field_key, field_type, required, options, is_unique, show_in_list, searchable, "
    "sort_order, computed_kind, source_field_id";

Module module_from_row(sql::Statement& st) {
    Module m = nlohmann::json::object();
    m["id"] = column_integer(st, 0);
    m["name"] = column_text(st, 1);
    m["icon"] = column_text(st, 2);
    m["sortOrder"] = column_integer(st, 3);
    m["status"] = column_text(st, 4);
    m["recordCount"] = column_integer(st, 5);
    // This column and the others read with the opt readers may be NULL. They are sent as JSON
    // null, so the key is present in every module.
    m["groupFieldId"] = json_or_null(column_opt_integer(st, 6));
    m["groupId"] = json_or_null(column_opt_integer(st, 7));
    m["route"] = json_or_null(column_opt_text(st, 8));
    m["isBuiltin"] = column_integer(st, 9) != 0;
    m["notesEnabled"] = column_integer(st, 10) != 0;
    // Stored as text but sent as a JSON value, the reverse of the dump_json in update_module.
    m["fundConfig"] = parse_stored_json_or_null(column_opt_text(st, 11));
    m["defaultSort"] = column_text(st, 12);
    return m;
}

ModuleField field_from_row(sql::Statement& st) {
    ModuleField f = nlohmann::json::object();
    f["id"] = column_integer(st, 0);
    f["moduleId"] = column_integer(st, 1);
    f["name"] = column_text(st, 2);
    f["fieldKey"] = column_text(st, 3);
    f["fieldType"] = column_text(st, 4);
    f["required"] = column_integer(st, 5) != 0;
    // Options that are absent or cannot be parsed are sent as null; the field itself is still
    // listed.
    f["options"] = parse_stored_json_or_null(column_opt_text(st, 6));
    f["isUnique"] = column_integer(st, 7) != 0;
    f["showInList"] = column_integer(st, 8) != 0;
    f["searchable"] = column_integer(st, 9) != 0;
    f["sortOrder"] = column_integer(st, 10);
    f["computedKind"] = json_or_null(column_opt_text(st, 11));
    f["sourceFieldId"] = json_or_null(column_opt_integer(st, 12));
    return f;
}

// ---- Queries ---------------------------------------------------------------------------------

std::vector<ModuleField> load_module_fields(ReadDb& conn, std::int64_t module_id) {
    // Leaves out soft-deleted fields and turns a database failure into the 500 AppError itself.
    // The query functions below let sql::Error through to their caller instead.
    try {
        std::vector<ModuleField> fields;
        sql::Statement st = conn.query(std::string("SELECT ") + FIELD_COLUMNS +
                                           " FROM module_fields WHERE module_id = ?1 AND deleted_at IS NULL "
                                           "ORDER BY sort_order, id",
                                       module_id);
        while (st.step()) fields.push_back(field_from_row(st));
        return fields;
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}

// The clause goes to module_list_sql unchanged and is bound by the same rule: fixed text only.
std::vector<Module> query_modules(ReadDb& conn, std::string_view filter_clause) {
    std::vector<Module> modules;
    sql::Statement st = conn.query(module_list_sql(filter_clause));
    while (st.step()) modules.push_back(module_from_row(st));
    return modules;
}

std::optional<Module> query_module(ReadDb& conn, std::int64_t module_id) {
    sql::Statement st = conn.query(module_by_id_sql(), module_id);
    if (!st.step()) return std::nullopt;
    return module_from_row(st);
}

// Does not look at deleted_at, so a soft-deleted field is returned too, and the selected columns
// do not show it. A caller that needs a live field must test for that itself.
std::optional<ModuleField> query_field(ReadDb& conn, std::int64_t field_id) {
    sql::Statement st = conn.query(std::string("SELECT ") + FIELD_COLUMNS + " FROM module_fields WHERE id = ?1", field_id);
    if (!st.step()) return std::nullopt;
    return field_from_row(st);
}

namespace {
namespace msg {
}  // namespace msg
}  // namespace

std::pair<std::string, bool> module_name_and_builtin(ReadDb& conn, std::int64_t module_id) {
    try {
        // COALESCE lets a NULL is_builtin count as not built in. A missing row and a failed read
        // both fall through to the 404 below.
        sql::Statement st = conn.query("SELECT name, COALESCE(is_builtin, 0) FROM modules WHERE id = ?1", module_id);
        if (st.step()) return {column_text(st, 0), column_integer(st, 1) != 0};
    } catch (const sql::Error&) {
    }
    throw app_error_not_found(module_texts::module_missing);
}

// json_integer_i64 gives an optional, and an empty one equals no id, so a value that is not an
// integer simply does not match. Neither does a missing key.
bool member_equals(const nlohmann::json& obj, const char* key, std::int64_t id) {
    auto it = obj.find(key);
    return it != obj.end() && json_integer_i64(*it) == id;
}

// ---- Module routes -------------------------------------------------------------------------

namespace {

namespace msg {
constexpr const char* bad_module_name = "模块名称长度需为 1-20 字";
constexpr const char* menu_group_missing = "所属菜单分组不存在";
constexpr const char* bad_default_sort = "默认排序值不正确（仅支持 id_desc / id_asc）";
constexpr const char* group_field_not_here = "分组字段必须是本模块的字段";
constexpr const char* group_field_computed = "派生字段（如年龄、党龄）不能作为分组字段";
constexpr const char* bad_group_field = "分组字段不正确";
constexpr const char* bad_group_id = "分组 ID 不正确";
constexpr const char* builtin_undeletable = "内置模块（如党费缴纳）不可删除";
constexpr const char* create_action = "新建模块";
constexpr const char* delete_action = "删除模块";
}  // namespace msg

constexpr std::size_t max_module_name_chars = 20;

auto& modules_log() {
    // Created on first use and shared by later calls.
    static auto lg = logging::get("app_lib::server::modules");
    return lg;
}

std::string checked_module_name(const std::string& name) {
    // The limit applies to the trimmed text, which is also what gets stored: 20 characters between
    // two blanks pass, while blanks alone count 0 and are refused.
    std::string trimmed = text::trim(name);
    std::size_t chars = text::char_count(trimmed);
    if (chars < 1 || chars > max_module_name_chars) throw app_error_bad_request(msg::bad_module_name);
    return trimmed;
}

void require_menu_group(ReadDb& conn, std::int64_t group_id) {
    try {
        // The selected 1 only shows that a row exists. No row and a failed read are answered with
        // the same 400.
        if (conn.one<std::int64_t>("SELECT 1 FROM menu_groups WHERE id = ?1", group_id)) return;
    } catch (const sql::Error&) {
    }
    throw app_error_bad_request(msg::menu_group_missing);
}

// The caller has just written or matched this row and still holds the write handle, so a missing
// row is a database error here and not a 404.
Module read_module_back(ReadDb& conn, std::int64_t module_id) {
    std::optional<Module> m = query_module(conn, module_id);
    if (!m) throw sql::Error(SQLITE_ERROR, "modules: the module just written is missing");
    return std::move(*m);
}

}  // namespace

http::Response list_modules(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    ModuleListQuery q = req.query_as<ModuleListQuery>();
    // Asking for all modules without being an administrator is not an error; the request just gets
    // the active ones.
    const bool everything = q.all == "1" && user.is_admin();
    std::vector<Module> modules;
    {
        auto db = state.read_db();
        // The handle is released at the end of this block, before the permission filter runs.
        modules = query_modules(*db, everything ? "" : "WHERE m.status = 'active'");
    }
    nlohmann::json list = nlohmann::json::array();
    for (Module& m : modules) {
        // The id is taken before m is moved into the list. module_from_row always stores an
        // integer, so the fallback 0 is only a formality.
        std::int64_t id = json_integer_i64(m["id"]).value_or(0);
        // Modules the user may not view are dropped silently, so the reply gives no hint of them.
        if (can_view_module(user, id)) list.push_back(std::move(m));
    }
    return http::json_reply(nlohmann::json{{"modules", std::move(list)}});
}

http::Response create_module(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    CreateModuleReq body = req.json<CreateModuleReq>();
    require_admin(user);
    const std::string name = checked_module_name(body.name);

    auto db = state.lock_db();
    const std::string now = now_timestamp();
    // The handle stays locked to the end of the function, which keeps this number and the insert
    // together. With no modules yet the first one gets 1.
    std::int64_t sort_order = db->one<std::int64_t>("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM modules").value_or(1);
    // Checked before the insert, so a refused group leaves nothing to undo.
    if (body.group_id) require_menu_group(*db, *body.group_id);
    // ?5 fills both timestamps. Columns not named here, such as status and default_sort, take the
    // defaults of the table.
    db->exec("INSERT INTO modules (name, icon, sort_order, group_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
             name, body.icon, sort_order, body.group_id, now);
    // Must come before the audit entry, as another insert on this connection would change the last
    // row id.
    Module module = read_module_back(*db, db->last_insert_rowid());
    write_audit_log(*db, actor_label(user), msg::create_action, name, std::nullopt, "");
    return http::json_reply(nlohmann::json{{"module", std::move(module)}});
}

http::Response update_module(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t module_id = req.path_param<std::int64_t>("id");
    UpdateModuleReq body = req.json<UpdateModuleReq>();
    require_admin(user);
    std::optional<std::string> name;
    // An empty optional means the name was not sent; a name that was sent must pass the same check
    // as on creation.
    if (body.name) name = checked_module_name(*body.name);
    if (body.status && *body.status != "active" && *body.status != "disabled") throw app_error_bad_request(module_texts::bad_status);
    if (body.default_sort && *body.default_sort != "id_desc" && *body.default_sort != "id_asc")
        throw app_error_bad_request(msg::bad_default_sort);

    auto db = state.lock_db();
    std::optional<std::int64_t> notes;
    // Stays an optional so that a flag left out differs from false: false binds 0 and is stored, a
    // missing one binds NULL and keeps the column.
    if (body.notes_enabled) notes = *body.notes_enabled ? 1 : 0;
    // A key left out binds NULL, and COALESCE then keeps the stored value: a body with only an
    // icon changes icon and updated_at. NULL therefore cannot clear a column here, which is why
    // the nullable settings have their own statements below. The row count doubles as the
    // existence check.
    std::int64_t changed = db->exec(
        "UPDATE modules SET name = COALESCE(?1, name), icon = COALESCE(?2, icon), sort_order = COALESCE(?3, sort_order), "
        "status = COALESCE(?4, status), notes_enabled = COALESCE(?5, notes_enabled), default_sort = COALESCE(?6, default_sort), "
        "updated_at = ?7 WHERE id = ?8",
        name, body.icon, body.sort_order, body.status, notes, body.default_sort, now_timestamp(), module_id);
    if (changed == 0) throw app_error_not_found(module_texts::module_missing);

    // A discarded value leaves the setting alone, null clears it, an integer sets it, and anything
    // else is a 400. The group id below follows the same pattern.
    if (!body.group_field_id.is_discarded()) {
        if (body.group_field_id.is_null()) {
            db->exec("UPDATE modules SET group_field_id = NULL WHERE id = ?1", module_id);
        } else if (std::optional<std::int64_t> g = json_integer_i64(body.group_field_id)) {
            std::string type;
            try {
                // The field must belong to this module and not be soft-deleted. Its type is
                // selected, rather than a mere 1, because the next check needs it.
                std::optional<std::string> t = db->one<std::string>(
                    "SELECT field_type FROM module_fields WHERE id = ?1 AND module_id = ?2 AND deleted_at IS NULL", *g, module_id);
                if (!t) throw app_error_bad_request(msg::group_field_not_here);
                type = *t;
            } catch (const sql::Error&) {
                // A failed read gets the same answer as a field of another module.
                throw app_error_bad_request(msg::group_field_not_here);
            }
            if (is_computed_type(type)) throw app_error_bad_request(msg::group_field_computed);
            db->exec("UPDATE modules SET group_field_id = ?1 WHERE id = ?2", *g, module_id);
        } else {
            throw app_error_bad_request(msg::bad_group_field);
        }
    }
    if (!body.group_id.is_discarded()) {
        if (body.group_id.is_null()) {
            db->exec("UPDATE modules SET group_id = NULL WHERE id = ?1", module_id);
        } else if (std::optional<std::int64_t> g = json_integer_i64(body.group_id)) {
            // Must pass before the UPDATE, so a module is not pointed at a group that does not
            // exist.
            require_menu_group(*db, *g);
            db->exec("UPDATE modules SET group_id = ?1 WHERE id = ?2", *g, module_id);
        } else {
            throw app_error_bad_request(msg::bad_group_id);
        }
    }
    if (!body.fund_config.is_discarded()) {
        if (body.fund_config.is_null()) {
            db->exec("UPDATE modules SET fund_config = NULL WHERE id = ?1", module_id);
        } else {
            // Validation takes the module id and the database handle as well as the value, and
            // must throw to keep a bad configuration from the UPDATE below.
            validate_fund_config(*db, module_id, body.fund_config);
            db->exec("UPDATE modules SET fund_config = ?1 WHERE id = ?2", dump_json(body.fund_config), module_id);
        }
    }
    // Read after all the updates, so the reply shows the stored state, including settings the body
    // did not mention.
    return http::json_reply(nlohmann::json{{"module", read_module_back(*db, module_id)}});
}

http::Response delete_module(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t module_id = req.path_param<std::int64_t>("id");
    require_admin(user);

    auto db = state.lock_db();
    // The name is fetched now because the audit entry at the end needs it when the row no longer
    // exists. An unknown module ends here with 404.
    auto [name, builtin] = module_name_and_builtin(*db, module_id);
    if (builtin) throw app_error_bad_request(msg::builtin_undeletable);

    DeletionOutcome outcome;
    // Declared outside the transaction block because the reply reports it.
    bool family = false;
    {
        sql::Transaction tx(*db);
        // Must run before module_fields is emptied, since the field ids come from there. The query
        // has no deleted_at test, so soft-deleted fields have their indexes dropped too.
        for (std::int64_t field_id : collect_ids(*db, "SELECT id FROM module_fields WHERE module_id = ?1", module_id))
            drop_field_indexes(*db, module_id, field_id);
        // Every subsystem deletes the module's rows of its own (the records and what refers to
        // them, templates, rules, permissions, ...) before the module's fields and row go, which
        // those rows refer to.
        state.data_events.module_deleted(*db, ModuleDeletion{module_id}, outcome);
        db->exec("DELETE FROM module_fields WHERE module_id = ?1", module_id);
        db->exec("DELETE FROM fill_links WHERE module_id = ?1", module_id);
        // Part of the same transaction, so the family settings change only if the module really
        // goes.
        family = clear_family_settings(*db, "familyModuleId", module_id);
        db->exec("DELETE FROM modules WHERE id = ?1", module_id);
        tx.commit();
    }
    // These steps cannot be rolled back with the transaction, so they wait for the commit. An
    // exception inside the block above leaves the function before they run.
    for (const std::function<void()>& step : outcome.after_commit) step();
    // The counts were filled in by the subsystems during module_deleted; this one serves the log,
    // the audit entry and the reply.
    const std::int64_t deleted_records = outcome.count(module_deletion_count::records);
    modules_log()->info("模块 {} 已删除（{} 条记录、{} 份证明模板、{} 份报表模板）", module_id, deleted_records,
                        outcome.count(module_deletion_count::cert_templates),
                        outcome.count(module_deletion_count::report_templates));
    write_audit_log(*db, actor_label(user), msg::delete_action, name, std::nullopt,
                    "连同 " + std::to_string(deleted_records) + " 条数据");
    // Starts from whatever keys the subsystems put into the reply. The keys below are set
    // afterwards and so win over an equal name.
    nlohmann::json reply = std::move(outcome.reply);
    reply["ok"] = true;
    reply["deletedRecords"] = deleted_records;
    reply["familyConfigCleared"] = family;
    return http::json_reply(reply);
}
