/*
 * Serves the routes that list, create, reorder, edit and delete a module's fields and rename their
 * options, and keeps what depends on a field in step. A changing route settles the user and the
 * body first, takes the write handle, reads the stored state under it, and makes its changes in
 * one transaction. For create and edit, validate_field_req gives the options text and
 * field_row_values the other columns, and the per-field indexes are rebuilt after the row is
 * written. Deletion marks the row and then clears the references other tables hold to it.
 */
#include "server/modules/fields.hpp"

#include <algorithm>
#include <set>

#include "common/json.hpp"
#include "common/json_values.hpp"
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
#include "server/modules/field_conversion.hpp"
#include "server/modules/field_types.hpp"
#include "server/modules/fund_config.hpp"
#include "server/modules/module_links.hpp"
#include "server/modules/modules.hpp"

// ---- Field validation and per-field indexes ----------------------------------------------------

namespace {

namespace msg {
constexpr const char* bad_field_name = "字段名称长度需为 1-20 字";
constexpr const char* bad_field_type = "字段类型不正确";
constexpr const char* bad_computed_kind_choice = "派生字段需选择「年龄」或「党龄」";
constexpr const char* computed_needs_source = "派生字段必须指定源字段";
constexpr const char* unique_not_supported = "该字段类型不支持唯一约束";
constexpr const char* options_needed = "下拉类型字段至少需要一个选项";
constexpr const char* too_many_options = "选项数量不能超过 100 个";
constexpr const char* repeated_option = "选项中存在重复值";
constexpr const char* bad_computed_kind = "派生字段类型不正确";
constexpr const char* source_missing = "源字段不存在或已删除";
constexpr const char* source_other_module = "源字段必须是同一模块内的字段";
// Joined around source_type_label: the label 日期 gives "源字段类型不匹配，需要「日期」类型字段".
constexpr const char* source_type_head = "源字段类型不匹配，需要「";
constexpr const char* source_type_tail = "」类型字段";
constexpr const char* builtin_no_fields = "内置模块没有可配置字段";
constexpr const char* unique_duplicates = "已有数据中该字段存在重复值，无法设为唯一";
}  // namespace msg

constexpr std::size_t max_field_name_chars = 20;
constexpr std::size_t max_options = 100;

}  // namespace

// Keeps order and repeats, so [" A ", "", "A"] becomes ["A", "A"]. Trimming comes first so that
// validate_field_req can see such near-duplicates as repeats.
std::vector<std::string> clean_options(const std::vector<std::string>& options) {
    std::vector<std::string> out;
    for (const std::string& o : options) {
        std::string t = text::trim(o);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// Checks the body alone, without the database, so it can run before the write handle is taken.
// Returns the JSON text for the options column, or nothing for a field stored without options.
// Whether a computed field's source exists and fits is left to check_computed_source.
std::optional<std::string> validate_field_req(const FieldReq& req) {
    std::size_t chars = text::char_count(text::trim(req.name));
    if (chars < 1 || chars > max_field_name_chars) throw app_error_bad_request(msg::bad_field_name);
    if (!is_field_type(req.field_type)) throw app_error_bad_request(msg::bad_field_type);
    // Computed fields leave here before the unique and option checks. A unique flag sent with one
    // is not refused; field_row_values clears it.
    if (is_computed_type(req.field_type)) {
        if (!computed_source_type(req.computed_kind.value_or(""))) throw app_error_bad_request(msg::bad_computed_kind_choice);
        if (!req.source_field_id) throw app_error_bad_request(msg::computed_needs_source);
        return std::nullopt;
    }
    // A unique field returns before the option list is looked at and is stored without options.
    if (req.is_unique) {
        if (!supports_unique(req.field_type)) throw app_error_bad_request(msg::unique_not_supported);
        return std::nullopt;
    }
    if (!is_choice_type(req.field_type)) return std::nullopt;
    std::vector<std::string> options = clean_options(req.options.value_or(std::vector<std::string>{}));
    if (options.empty()) throw app_error_bad_request(msg::options_needed);
    // The limit counts cleaned options, so blank entries in the body do not use it up.
    if (options.size() > max_options) throw app_error_bad_request(msg::too_many_options);
    // Holds views into options, which must not change while the set is in use.
    std::set<std::string_view> seen;
    for (const std::string& o : options)
        if (!seen.insert(o).second) throw app_error_bad_request(msg::repeated_option);
    return dump_json(nlohmann::json(options));
}

// Run under the write handle the caller keeps, so the source cannot be deleted or change its type
// between this test and the caller's write. The tests go from existence to module to type, and the
// first to fail names the reason.
void check_computed_source(ReadDb& conn, std::int64_t module_id, std::string_view computed_kind,
                           std::int64_t source_field_id) {
    std::optional<std::string_view> needed = computed_source_type(computed_kind);
    if (!needed) throw app_error_bad_request(msg::bad_computed_kind);
    std::int64_t source_module = 0;
    std::string source_type;
    try {
        sql::Statement st = conn.query("SELECT module_id, field_type FROM module_fields WHERE id = ?1 AND deleted_at IS NULL",
                                       source_field_id);
        // A deleted source gives no row and counts as missing, as does a read that fails.
        if (!st.step()) throw app_error_bad_request(msg::source_missing);
        source_module = column_integer(st, 0);
        source_type = column_text(st, 1);
    } catch (const sql::Error&) {
        throw app_error_bad_request(msg::source_missing);
    }
    if (source_module != module_id) throw app_error_bad_request(msg::source_other_module);
    if (source_type != *needed)
        throw app_error_bad_request(std::string(msg::source_type_head) + std::string(source_type_label(*needed)) +
                                    msg::source_type_tail);
}

// Only a module row marked built-in is refused. An unknown module or a failed read passes, so this
// does not prove that the module exists; create_field tests that separately beforehand.
void ensure_not_builtin(ReadDb& conn, std::int64_t module_id) {
    std::int64_t builtin = 0;
    try {
        builtin = conn.one<std::int64_t>("SELECT COALESCE(is_builtin, 0) FROM modules WHERE id = ?1", module_id).value_or(0);
    } catch (const sql::Error&) {
        return;
    }
    if (builtin != 0) throw app_error_bad_request(msg::builtin_no_fields);
}

// Both index names follow from the two ids alone, so indexes can be dropped without looking up
// which of them exist.
std::string plain_index_name(std::int64_t module_id, std::int64_t field_id) {
    return field_index_name(module_id, field_key_of(field_id));
}
std::string unique_index_name(std::int64_t module_id, std::int64_t field_id) {
    return unique_field_index_name(module_id, field_key_of(field_id));
}

// Drops both kinds at once. IF EXISTS makes it fit for a field that has one index, both or none,
// and for repeated calls.
void drop_field_indexes(WriteDb& conn, std::int64_t module_id, std::int64_t field_id) {
    try {
        conn.exec_script("DROP INDEX IF EXISTS " + plain_index_name(module_id, field_id) + ";\nDROP INDEX IF EXISTS " +
                         unique_index_name(module_id, field_id) + ";");
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}

// Starts by dropping both indexes, so the field ends with exactly the ones asked for, whatever it
// had before. Call it inside a transaction: a throw after the drop then leaves nothing committed.
void rebuild_field_indexes(WriteDb& conn, std::int64_t module_id, std::int64_t field_id, bool plain,
                           bool unique) {
    drop_field_indexes(conn, module_id, field_id);
    const std::string key = field_key_of(field_id);
    if (plain) {
        try {
            create_field_index(conn, module_id, key);
        } catch (const sql::Error& e) {
            throw app_error_internal(e);
        }
    }
    // Building the unique index is itself the test for duplicates in existing records; there is no
    // query beforehand. Whatever database error occurs here is reported as duplicate values.
    if (unique) {
        try {
            create_unique_field_index(conn, module_id, key);
        } catch (const sql::Error&) {
            throw app_error_bad_request(msg::unique_duplicates);
        }
    }
}

// ---- Field routes ----------------------------------------------------------------------------

namespace {

namespace msg {
constexpr const char* field_missing = "字段不存在";
constexpr const char* field_name_taken = "字段名称已存在";
constexpr const char* change_not_allowed =
    "该字段已有数据，仅支持：改为文本/住址、单选↔多选、或从文本转为数字/日期/身份证/电话/单选（要求现有值全部符合目标格式）";
constexpr const char* multi_valued_head = "有 ";
constexpr const char* multi_valued_tail = " 条记录在该字段选了多个值，无法改为单选；请先把这些记录改成单个值";
constexpr const char* dependant_head = "派生字段「";
constexpr const char* dependant_middle = "」依赖此字段，类型必须保持「";
constexpr const char* dependant_tail = "」；如要改类型请先删除该派生字段";
constexpr const char* rename_empty = "旧值和新值都不能为空";
constexpr const char* rename_same = "新值与旧值相同，无需改";
constexpr const char* rename_not_choice = "只有下拉单选/下拉多选字段才支持重命名选项";
constexpr const char* rename_new_head = "新值「";
constexpr const char* rename_new_tail = "」不在当前选项列表里，请先去字段编辑里把它加进选项再来重命名";
constexpr const char* rename_action = "选项重命名";
}  // namespace msg

// The field row's values as both routes store them from a validated body.
struct FieldRowValues {
    std::string name;
    bool required;
    bool is_unique;
    bool searchable;
    // Filled for computed fields only. Left empty for the others, they overwrite the old kind and
    // source when update_field turns a computed field into an ordinary one.
    std::optional<std::string> computed_kind;
    std::optional<std::int64_t> source_field_id;
};

// Flags the type cannot carry are cleared without a refusal: a computed field is never required or
// unique, a file field never unique, and searchable holds only where supports_searchable agrees.
// Expects a body that has passed validate_field_req.
FieldRowValues field_row_values(const FieldReq& body) {
    const bool computed = is_computed_type(body.field_type);
    FieldRowValues v;
    v.name = text::trim(body.name);
    v.required = computed ? false : body.required;
    v.is_unique = (computed || is_file_type(body.field_type)) ? false : body.is_unique;
    v.searchable = supports_searchable(body.field_type) ? body.searchable : false;
    if (computed) {
        v.computed_kind = body.computed_kind;
        v.source_field_id = body.source_field_id;
    }
    return v;
}

// Called after the commit with the write handle still held, so a missing row means something
// failed and is raised as a database error, not as "not found".
ModuleField read_field_back(ReadDb& conn, std::int64_t field_id) {
    std::optional<ModuleField> f = query_field(conn, field_id);
    if (!f) throw sql::Error(SQLITE_ERROR, "module_fields: the field just written is missing");
    return std::move(*f);
}

// Whether a live field of the module other than except_id bears the name. A failed read counts as
// no clash.
bool live_field_name_taken(ReadDb& conn, std::int64_t module_id, const std::string& name,
                           std::optional<std::int64_t> except_id) {
    // Expects the trimmed name from field_row_values, the form in which names are stored. Names of
    // deleted fields are free again. An edit passes its own id, or saving a field under its
    // present name would clash with itself.
    try {
        if (except_id)
            return conn.one<std::int64_t>("SELECT 1 FROM module_fields WHERE module_id = ?1 AND name = ?2 AND deleted_at IS NULL "
                                          "AND id != ?3",
                                          module_id, name, *except_id)
                .has_value();
        return conn.one<std::int64_t>("SELECT 1 FROM module_fields WHERE module_id = ?1 AND name = ?2 AND deleted_at IS NULL",
                                      module_id, name)
            .has_value();
    } catch (const sql::Error&) {
        return false;
    }
}

// Synchronising links that name the field anywhere go back to showing only; their number.
std::int64_t demote_links_of_field(WriteDb& conn, std::int64_t field_id) {
    std::vector<SyncLinkRef> links;
    {
        // The query is read to its end and closed with this block before the loop below updates
        // the same table. SQLite does not define whether a running SELECT sees rows changed under
        // it.
        sql::Statement st = conn.query(
            "SELECT id, primary_field_id, related_field_id, sync_field_pairs FROM module_links WHERE sync_mode = 'sync_on_update'");
        while (st.step()) links.push_back(sync_link_refs_row(st));
    }
    std::int64_t demoted = 0;
    for (const SyncLinkRef& link : links) {
        // A link can name the field as its primary field, its related field, or on either side of
        // a synchronised pair. It is updated and counted once, however many of these match.
        bool named = link.primary_field_id == field_id || link.related_field_id == field_id;
        for (const auto& [p, r] : read_sync_pairs(link.pairs)) named = named || p == field_id || r == field_id;
        if (named) demoted += conn.exec("UPDATE module_links SET sync_mode = 'view' WHERE id = ?1", link.id);
    }
    return demoted;
}

}  // namespace

// Reads by position: the caller's SELECT must give the name first and the computed kind second, as
// update_field does.
std::pair<std::string, std::string> derived_field_row(sql::Statement& st) {
    std::string name = column_text(st, 0);
    return {std::move(name), column_text(st, 1)};
}

// Bound to the column order of the SELECT in demote_links_of_field. The pairs stay as raw text,
// which may be absent; read_sync_pairs reads them later.
SyncLinkRef sync_link_refs_row(sql::Statement& st) {
    SyncLinkRef row;
    row.id = column_integer(st, 0);
    row.primary_field_id = column_integer(st, 1);
    row.related_field_id = column_integer(st, 2);
    row.pairs = column_opt_text(st, 3);
    return row;
}

// Views refer to a field in two ways: filters and date ranges are objects under its key, hidden
// fields are an array of ids. For field 12, {"f12": "x", "f13": "y"} becomes {"f13": "y"} and [12,
// 13] becomes [13]. Returns the number of views changed.
std::int64_t clean_views_after_field_delete(WriteDb& conn, std::int64_t module_id, std::int64_t field_id,
                                            const std::string& key) {
    struct ViewTexts {
        std::int64_t id;
        std::string filters, ranges, hidden;
    };
    // Collected in full first, so that no SELECT on module_views is open while its rows are
    // updated.
    std::vector<ViewTexts> views;
    {
        sql::Statement st = conn.query(
            "SELECT id, filters_json, date_ranges_json, hidden_field_ids FROM module_views WHERE module_id = ?1", module_id);
        while (st.step())
            views.push_back({column_integer(st, 0), column_text(st, 1), column_text(st, 2),
                             column_text(st, 3)});
    }
    // Returns whether the text changed. A text that is not an object, or lacks the key, is left
    // exactly as stored.
    auto drop_key = [&](std::string& text) {
        nlohmann::json obj = parse_stored_json(text);
        if (!obj.is_object() || !obj.contains(key)) return false;
        obj.erase(key);
        text = dump_json(obj);
        return true;
    };
    auto drop_id = [&](std::string& text) {
        nlohmann::json arr = parse_stored_json(text);
        if (!arr.is_array()) return false;
        nlohmann::json kept = nlohmann::json::array();
        bool found = false;
        for (const nlohmann::json& e : arr) {
            std::optional<std::int64_t> id = json_integer_i64(e);
            // One element that is not an integer leaves the whole list as it was, even if the
            // field's id stands elsewhere in it.
            if (!id) return false;
            bool is_field = *id == field_id;
            if (is_field) found = true;
            else kept.push_back(e);
        }
        if (!found) return false;
        text = dump_json(kept);
        return true;
    };
    std::int64_t cleaned = 0;
    for (ViewTexts& v : views) {
        bool changed = drop_key(v.filters);
        // The call stands left of || on purpose. Written as changed || drop_key(...), it would be
        // skipped once the filters had changed, and the key would stay in the ranges.
        changed = drop_key(v.ranges) || changed;
        changed = drop_id(v.hidden) || changed;
        // A view that never named the field is not written, so its updated_at stays the same.
        if (!changed) continue;
        conn.exec("UPDATE module_views SET filters_json = ?1, date_ranges_json = ?2, hidden_field_ids = ?3, updated_at = ?4 "
                  "WHERE id = ?5",
                  v.filters, v.ranges, v.hidden, now_timestamp(), v.id);
        ++cleaned;
    }
    return cleaned;
}

http::Response list_module_fields(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t module_id = req.path_param<std::int64_t>("id");
    std::string module_name;
    {
        auto db = state.read_db();
        bool builtin = false;
        std::tie(module_name, builtin) = module_name_and_builtin(*db, module_id);
        // A built-in module answers with an empty list and isBuiltin, to administrators only; the
        // ordinary reply has no isBuiltin member. Other users get the refusal of require_admin.
        if (builtin) {
            require_admin(user);
            return http::json_reply(
                nlohmann::json{{"moduleName", module_name}, {"fields", nlohmann::json::array()}, {"isBuiltin", true}});
        }
    }
    // The first read handle has gone out of scope by now, and a second is taken only once the user
    // has passed, so fields are not loaded for someone who may not view the module.
    require_module_perm(user, module_id, "view");
    auto db = state.read_db();
    std::vector<ModuleField> fields = load_module_fields(*db, module_id);
    return http::json_reply(nlohmann::json{{"moduleName", module_name}, {"fields", std::move(fields)}});
}

http::Response create_field(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t module_id = req.path_param<std::int64_t>("id");
    FieldReq body = req.json<FieldReq>();
    require_admin(user);
    std::optional<std::string> options = validate_field_req(body);
    FieldRowValues v = field_row_values(body);

    // Kept until the function returns. The name test, the source test and the new sort order stay
    // true up to the insert only because no other holder of this handle can write in between.
    auto db = state.lock_db();
    try {
        // A failed read is answered like an absent module, with "not found".
        if (!db->one<std::int64_t>("SELECT 1 FROM modules WHERE id = ?1", module_id)) throw app_error_not_found(module_texts::module_missing);
    } catch (const sql::Error&) {
        throw app_error_not_found(module_texts::module_missing);
    }
    ensure_not_builtin(*db, module_id);
    if (live_field_name_taken(*db, module_id, v.name, std::nullopt)) throw app_error_bad_request(msg::field_name_taken);
    if (is_computed_type(body.field_type))
        check_computed_source(*db, module_id, body.computed_kind.value_or(""), body.source_field_id.value_or(0));
    // The new field goes last. Deleted fields count towards the maximum, so with a highest order
    // of 4, deleted or not, it gets 5; in a module without fields it gets 1.
    std::int64_t sort_order =
        db->one<std::int64_t>("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM module_fields WHERE module_id = ?1", module_id)
            .value_or(1);

    sql::Transaction tx(*db);
    db->exec("INSERT INTO module_fields (module_id, name, field_type, required, is_unique, options, show_in_list, "
             "searchable, sort_order, computed_kind, source_field_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
             module_id, v.name, body.field_type, v.required, v.is_unique, options, body.show_in_list, v.searchable,
             sort_order, v.computed_kind, v.source_field_id);
    // The key contains the id, which exists only after the insert, hence a second statement in the
    // same transaction. Field 12 gets "f12", and the SQL must build the same text as field_key_of,
    // from which index names and record keys are derived.
    std::int64_t field_id = db->last_insert_rowid();
    db->exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", field_id);
    // Records hold no value of their own for a computed field, so there is nothing to index.
    if (!is_computed_type(body.field_type))
        rebuild_field_indexes(*db, module_id, field_id, v.searchable, v.is_unique);
    tx.commit();
    return http::json_reply(nlohmann::json{{"field", read_field_back(*db, field_id)}});
}

// Numbers the given ids 1, 2, 3 in the order sent. Fields left out keep their old number, and an
// id sent twice ends with its later position.
http::Response reorder_fields(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t module_id = req.path_param<std::int64_t>("id");
    ReorderReq body = req.json<ReorderReq>();
    require_admin(user);

    auto db = state.lock_db();
    ensure_not_builtin(*db, module_id);
    sql::Transaction tx(*db);
    sql::Statement update(*db, "UPDATE module_fields SET sort_order = ?1 WHERE id = ?2 AND module_id = ?3");
    std::int64_t position = 0;
    // The module_id condition keeps ids of other modules from being touched, but they still use up
    // a position: for [7, 99, 8] with 99 foreign, 7 gets 1 and 8 gets 3.
    for (std::int64_t id : body.ids) update.run(++position, id, module_id);
    tx.commit();
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// Marks the row as deleted instead of removing it, then works through what refers to it: indexes,
// computed fields, grouping, links, views, family settings and the subscribers of data_events. All
// of it shares one transaction, so a failure part way commits none of it.
http::Response delete_field(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t field_id = req.path_param<std::int64_t>("id");
    require_admin(user);

    auto db = state.lock_db();
    std::int64_t module_id = 0;
    try {
        std::optional<std::int64_t> m =
            db->one<std::int64_t>("SELECT module_id FROM module_fields WHERE id = ?1 AND deleted_at IS NULL", field_id);
        if (!m) throw app_error_not_found(msg::field_missing);
        module_id = *m;
    } catch (const sql::Error&) {
        throw app_error_not_found(msg::field_missing);
    }
    ensure_not_builtin(*db, module_id);

    const std::string now = now_timestamp();
    const std::string key = field_key_of(field_id);
    sql::Transaction tx(*db);
    db->exec("UPDATE module_fields SET deleted_at = ?1 WHERE id = ?2", now, field_id);
    drop_field_indexes(*db, module_id, field_id);
    // Computed fields reading from this one have lost their source and go with it, under the same
    // time. They own no indexes, so marking the rows is enough.
    std::int64_t computed = db->exec(
        "UPDATE module_fields SET deleted_at = ?1 WHERE source_field_id = ?2 AND deleted_at IS NULL", now, field_id);
    // The second condition spares a module that groups its records by another field.
    db->exec("UPDATE modules SET group_field_id = NULL WHERE id = ?1 AND group_field_id = ?2", module_id, field_id);
    std::int64_t links = demote_links_of_field(*db, field_id);
    std::int64_t views = clean_views_after_field_delete(*db, module_id, field_id, key);
    bool family = clear_family_settings(*db, "familyIdcardFieldId", field_id);
    if (!family) family = clear_family_settings(*db, "familyHouseholdFieldId", field_id);
    // The subsystems above disable or clean up what names the field, and report it in the reply
    // (fundConfigCleared, alertsDisabled, complianceDisabled, partyDuesUnbound, statCardsRemoved).
    DeletionOutcome outcome;
    // Runs before the commit, on the same handle, so what the subsystems change is kept or lost
    // together with the deletion.
    state.data_events.field_deleted(*db, FieldDeletion{module_id, field_id, key, now}, outcome);
    tx.commit();

    // The subsystems' reply is the base and the members below are set on top, so a subsystem using
    // one of these names would have its value overwritten.
    nlohmann::json reply = std::move(outcome.reply);
    reply["ok"] = true;
    reply["cascadedComputedFields"] = computed;
    reply["linksDemoted"] = links;
    reply["viewsCleaned"] = views;
    reply["familyConfigCleared"] = family;
    return http::json_reply(reply);
}

// All refusals that need only a look at the data come before the transaction. Inside it the order
// is fixed: convert the stored values, write the row, then rebuild the indexes over the converted
// values. A unique flag can still be refused at that last step, when the index finds duplicates.
http::Response update_field(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t field_id = req.path_param<std::int64_t>("id");
    FieldReq body = req.json<FieldReq>();
    require_admin(user);
    std::optional<std::string> options = validate_field_req(body);
    FieldRowValues v = field_row_values(body);
    const std::string& new_type = body.field_type;
    const std::string key = field_key_of(field_id);

    auto db = state.lock_db();
    std::int64_t module_id = 0;
    std::string old_type;
    try {
        sql::Statement st =
            db->query("SELECT module_id, field_type FROM module_fields WHERE id = ?1 AND deleted_at IS NULL", field_id);
        if (!st.step()) throw app_error_not_found(msg::field_missing);
        module_id = column_integer(st, 0);
        old_type = column_text(st, 1);
    } catch (const sql::Error&) {
        throw app_error_not_found(msg::field_missing);
    }
    ensure_not_builtin(*db, module_id);

    // A failing data test is a failure, not "no data": letting it pass would let a refused type
    // change through with the values left unconverted.
    const bool has_data = any_live_record_holds_field(*db, module_id, key);
    const bool type_changed = old_type != new_type;
    // Applies only while a live record holds a value; with none, there is nothing to convert and
    // any type may follow any other.
    if (has_data && !type_change_allowed(old_type, new_type)) throw app_error_bad_request(msg::change_not_allowed);
    if (live_field_name_taken(*db, module_id, v.name, field_id)) throw app_error_bad_request(msg::field_name_taken);
    // A select holds one text, so records with several choices have none that could be picked for
    // the user. The change is refused with their number, and the user reduces them first.
    if (has_data && old_type == field_type::multiselect && new_type == field_type::select) {
        std::int64_t n = count_multi_valued_records(*db, module_id, key);
        if (n > 0) throw app_error_bad_request(msg::multi_valued_head + std::to_string(n) + msg::multi_valued_tail);
    }
    if (is_computed_type(new_type)) {
        // Tests the source as it is stored now, under the handle that the update below still uses.
        check_computed_source(*db, module_id, body.computed_kind.value_or(""), body.source_field_id.value_or(0));
    } else if (type_changed) {
        // Computed fields that read from this one fix its type. Each is looked at, whether or not
        // the module has data, and the first whose needed type differs from the new one refuses
        // the change. One whose kind is unknown refuses as well, with the general label.
        sql::Statement st = db->query(
            "SELECT name, COALESCE(computed_kind, '') FROM module_fields WHERE source_field_id = ?1 AND deleted_at IS NULL",
            field_id);
        while (st.step()) {
            auto [name, kind] = derived_field_row(st);
            std::optional<std::string_view> needed = computed_source_type(kind);
            if (!needed || *needed != new_type)
                throw app_error_bad_request(msg::dependant_head + name + msg::dependant_middle +
                                            std::string(source_type_label(needed.value_or(""))) + msg::dependant_tail);
        }
    }

    sql::Transaction tx(*db);
    // Needs both the old and the new type, and the new options text, which for a choice field is
    // the one about to be stored.
    if (has_data && type_changed) convert_stored_values(*db, module_id, key, old_type, new_type, options);
    // Writes every editable column from the body, so this is a full replacement: a type without
    // options also clears the old option list.
    db->exec("UPDATE module_fields SET name = ?1, field_type = ?2, required = ?3, is_unique = ?4, options = ?5, "
             "show_in_list = ?6, searchable = ?7, computed_kind = ?8, source_field_id = ?9 WHERE id = ?10",
             v.name, new_type, v.required, v.is_unique, options, body.show_in_list, v.searchable, v.computed_kind,
             v.source_field_id, field_id);
    // From here on the value is derived when shown, so indexes on the field serve nothing and the
    // module can no longer group by it.
    if (is_computed_type(new_type)) {
        drop_field_indexes(*db, module_id, field_id);
        db->exec("UPDATE modules SET group_field_id = NULL WHERE id = ?1 AND group_field_id = ?2", module_id, field_id);
    } else {
        // Done on each save, even a mere change of name, so the indexes follow the new flags
        // without comparing them with the old.
        rebuild_field_indexes(*db, module_id, field_id, v.searchable, v.is_unique);
    }
    // The fund configuration is touched only on a change of type; a new name or new flags leave it
    // alone.
    bool fund_cleared = type_changed && clear_fund_config_for_field(*db, module_id, field_id) > 0;
    tx.commit();
    return http::json_reply(nlohmann::json{{"field", read_field_back(*db, field_id)}, {"fundConfigCleared", fund_cleared}});
}

// Moves stored values from one option to another and leaves the option list alone. The new value
// must already be in the list, while the old one need not be, since it may have been edited out
// before. The reply gives the number of records changed.
http::Response rename_field_option(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t field_id = req.path_param<std::int64_t>("id");
    RenameOptionReq body = req.json<RenameOptionReq>();
    require_admin(user);
    // Stored options and choices are trimmed, so both values are trimmed before they are compared
    // with anything.
    const std::string old_value = text::trim(body.old_value);
    const std::string new_value = text::trim(body.new_value);
    if (old_value.empty() || new_value.empty()) throw app_error_bad_request(msg::rename_empty);
    if (old_value == new_value) throw app_error_bad_request(msg::rename_same);

    auto db = state.lock_db();
    std::int64_t module_id = 0;
    std::string type, field_name;
    std::optional<std::string> options_text;
    try {
        sql::Statement st = db->query(
            "SELECT module_id, field_type, options, name FROM module_fields WHERE id = ?1 AND deleted_at IS NULL", field_id);
        if (!st.step()) throw app_error_not_found(msg::field_missing);
        module_id = column_integer(st, 0);
        type = column_text(st, 1);
        options_text = column_opt_text(st, 2);
        field_name = column_text(st, 3);
    } catch (const sql::Error&) {
        throw app_error_not_found(msg::field_missing);
    }
    if (!is_choice_type(type)) throw app_error_bad_request(msg::rename_not_choice);
    std::vector<std::string> options = json_string_list(parse_stored_json_or_null(options_text));
    if (std::find(options.begin(), options.end(), new_value) == options.end())
        throw app_error_bad_request(msg::rename_new_head + new_value + msg::rename_new_tail);

    const std::string key = field_key_of(field_id);
    const std::string now = now_timestamp();
    std::int64_t affected = 0;
    sql::Transaction tx(*db);
    if (type == field_type::select) {
        affected = replace_field_value(*db, module_id, key, old_value, new_value, now);
    } else {
        for (const auto& [id, data_text] : live_records_with_array_at(*db, module_id, key)) {
            nlohmann::json data = parse_stored_json(data_text);
            // Skips a record whose text no longer gives an array under the key; data[key] on a
            // missing key would otherwise insert a null.
            if (!data.is_object() || !data.contains(key) || !data[key].is_array()) continue;
            bool replaced = false;
            for (nlohmann::json& e : data[key])
                if (e.is_string() && e.get<std::string>() == old_value) {
                    e = new_value;
                    replaced = true;
                }
            if (!replaced) continue;
            // The record may already have held the new value. Renaming A to B turns ["A", "B",
            // "C"] into ["B", "B", "C"], and this pass keeps the first of each text, giving ["B",
            // "C"]. Elements that are not texts are kept as they are.
            nlohmann::json kept = nlohmann::json::array();
            std::set<std::string> seen;
            for (nlohmann::json& e : data[key])
                if (!e.is_string() || seen.insert(e.get<std::string>()).second) kept.push_back(std::move(e));
            data[key] = std::move(kept);
            rewrite_record_data(*db, id, dump_json(data), now);
            ++affected;
        }
    }
    tx.commit();

    // The rename is already committed, so the name is wanted only for the audit entry. If it
    // cannot be read, a label such as "模块#12" stands in and the request goes on.
    std::string module_name;
    try {
        module_name = db->one<std::string>("SELECT name FROM modules WHERE id = ?1", module_id)
                          .value_or("模块#" + std::to_string(module_id));
    } catch (const sql::Error&) {
        module_name = "模块#" + std::to_string(module_id);
    }
    // Written even when no record was affected, with a count of 0.
    write_audit_log(*db, actor_label(user), msg::rename_action, module_name, field_id,
                    "字段「" + field_name + "」: 「" + old_value + "」→「" + new_value + "」, 影响 " +
                        std::to_string(affected) + " 条");
    return http::json_reply(nlohmann::json{{"affected", affected}});
}
