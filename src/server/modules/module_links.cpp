/*
 * Keeps the links that tie a field of one module to a field of another, shows the records such a
 * link finds, and carries changed values across it. The writing handlers check the user and the
 * body, then hold the database lock from validation to the audit entry. Synchronisation has two
 * stages: compute_diff only reads and lists the wanted changes, and sync_after_update regroups
 * them by record, checks each record's version and writes. Field ids are turned into field keys on
 * each use, so a link whose field has been deleted drops out instead of failing the request.
 */
#include "server/modules/module_links.hpp"

#include <map>

#include "common/format.hpp"
#include "common/json.hpp"
#include "common/json_values.hpp"
#include "common/log.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/audit.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/permissions.hpp"
#include "server/core/state.hpp"
#include "server/modules/field_types.hpp"
#include "server/modules/modules.hpp"

// Strict about types, lenient about missing keys: one element that is no object, or one member
// that is no integer, empties the whole result, while an object lacking either id is passed over.
// [{"primaryFieldId":1,"relatedFieldId":7},{"primaryFieldId":2}] gives the single pair (1, 7);
// with "note":"x" added to either object it gives none.
std::vector<std::pair<std::int64_t, std::int64_t>> read_sync_pairs(const std::optional<std::string>& text) {
    if (!text) return {};
    // With exceptions switched off, text that does not parse comes back as a discarded value,
    // tested on the next line.
    nlohmann::json arr = nlohmann::json::parse(*text, nullptr, false);
    if (arr.is_discarded() || !arr.is_array()) return {};
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (const nlohmann::json& obj : arr) {
        if (!obj.is_object()) return {};
        for (const auto& [k, v] : obj.items())
            if (!json_integer_i64(v)) return {};
        auto p = obj.find("primaryFieldId");
        auto r = obj.find("relatedFieldId");
        if (p == obj.end() || r == obj.end()) continue;
        // Both optionals hold a value here, because the loop over the members has already returned
        // for anything that is no integer.
        pairs.emplace_back(*json_integer_i64(*p), *json_integer_i64(*r));
    }
    return pairs;
}

// ---- Link definitions ----------------------------------------------------------------------

namespace {

namespace msg {
constexpr const char* bad_link_name = "关联名称长度需为 1-20 字";
constexpr const char* bad_display_ids = "展示字段列表不是合法 JSON";
constexpr const char* field_gone = "字段不存在或已删除";
constexpr const char* computed_key = "派生字段没有真实值，不能作为关联键";
constexpr const char* bad_sync_mode = "sync_mode 必须是 view 或 sync_on_update";
constexpr const char* pairs_not_json = "sync_field_pairs 不是合法 JSON";
constexpr const char* pairs_not_array = "sync_field_pairs 必须是数组";
constexpr const char* link_missing = "关联不存在";
constexpr const char* record_missing = "记录不存在";
constexpr const char* bad_field_key = "字段标识不合法";
constexpr const char* link_create_action = "新建模块关联";
constexpr const char* update_action = "修改模块关联";
constexpr const char* link_delete_action = "删除模块关联";
constexpr const char* sync_action = "联动修改";
}  // namespace msg

constexpr std::size_t max_link_name_chars = 20;
// The most records listed per link; the full number is counted separately and sent as the total.
constexpr std::int64_t related_page = 100;

auto& links_log() {
    static auto lg = logging::get("app_lib::server::module_links");
    return lg;
}


// Reads the link back through the joins, so that the reply to a create or update carries the
// module and field names as the list does.
ModuleLink read_link(ReadDb& conn, std::int64_t link_id) {
    sql::Statement st = conn.query(std::string(LINK_SELECT) + " WHERE l.id = ?1", link_id);
    if (!st.step()) throw sql::Error(SQLITE_ERROR, "module_links: the link just written is missing");
    return link_row_json(st);
}

}  // namespace

// link_row_json reads these columns by position, so a column added or moved here must be changed
// there too. The left joins keep a link whose module or field row is gone, with a null name.
// Callers append their own WHERE and ORDER BY, which is why the text ends after the joins.
const char* const LINK_SELECT =
    "SELECT l.id, l.name, l.primary_module_id, l.primary_field_id, l.related_module_id, l.related_field_id, "
    "l.display_field_ids, l.enabled, l.sort_order, l.sync_mode, l.sync_field_pairs, pm.name AS primary_module_name, "
    "rm.name AS related_module_name, pf.name AS primary_field_name, rf.name AS related_field_name "
    "FROM module_links l LEFT JOIN modules pm ON pm.id = l.primary_module_id "
    "LEFT JOIN modules rm ON rm.id = l.related_module_id "
    "LEFT JOIN module_fields pf ON pf.id = l.primary_field_id "
    "LEFT JOIN module_fields rf ON rf.id = l.related_field_id";

ModuleLink link_row_json(sql::Statement& st) {
    ModuleLink l = nlohmann::json::object();
    l["id"] = column_integer(st, 0);
    l["name"] = column_text(st, 1);
    l["primaryModuleId"] = column_integer(st, 2);
    l["primaryFieldId"] = column_integer(st, 3);
    l["relatedModuleId"] = column_integer(st, 4);
    l["relatedFieldId"] = column_integer(st, 5);
    // Passed on as the stored JSON text, not as an array; the same holds for the sync pairs below.
    l["displayFieldIds"] = column_text(st, 6);
    l["enabled"] = column_integer(st, 7) != 0;
    l["sortOrder"] = column_integer(st, 8);
    l["syncMode"] = column_text(st, 9);
    l["syncFieldPairs"] = json_or_null(column_opt_text(st, 10));
    l["primaryModuleName"] = json_or_null(column_opt_text(st, 11));
    l["relatedModuleName"] = json_or_null(column_opt_text(st, 12));
    l["primaryFieldName"] = json_or_null(column_opt_text(st, 13));
    l["relatedFieldName"] = json_or_null(column_opt_text(st, 14));
    return l;
}

// Gives (field key, field type). The module id is part of the condition, so a field of another
// module counts as missing. A failed query ends in the same refusal as a missing field, which lets
// callers handle both by catching AppError.
std::pair<std::string, std::string> link_field_info(ReadDb& conn, std::int64_t field_id, std::int64_t module_id) {
    try {
        sql::Statement st = conn.query(
            "SELECT field_key, field_type FROM module_fields WHERE id = ?1 AND module_id = ?2 AND deleted_at IS NULL", field_id,
            module_id);
        if (st.step()) return {column_text(st, 0), column_text(st, 1)};
    } catch (const sql::Error&) {
    }
    throw app_error_bad_request(msg::field_gone);
}

// The checks run in a fixed order and the first failure is the one reported. The cheap tests of
// the name and display ids come before the field look-ups.
void validate_link_req(ReadDb& conn, const ModuleLinkReq& req) {
    std::size_t chars = text::char_count(text::trim(req.name));
    if (chars < 1 || chars > max_link_name_chars) throw app_error_bad_request(msg::bad_link_name);
    nlohmann::json ids = nlohmann::json::parse(req.display_field_ids, nullptr, false);
    bool ids_ok = !ids.is_discarded() && ids.is_array();
    // An empty array passes, and one element that is no integer fails the list.
    if (ids_ok)
        for (const nlohmann::json& e : ids) ids_ok = ids_ok && json_integer_i64(e).has_value();
    if (!ids_ok) throw app_error_bad_request(msg::bad_display_ids);
    auto primary = link_field_info(conn, req.primary_field_id, req.primary_module_id);
    auto related = link_field_info(conn, req.related_field_id, req.related_module_id);
    // A computed field has no stored value to match records by, so it is refused on either side of
    // the link.
    if (is_computed_type(primary.second) || is_computed_type(related.second)) throw app_error_bad_request(msg::computed_key);
    if (req.sync_mode != "view" && req.sync_mode != "sync_on_update") throw app_error_bad_request(msg::bad_sync_mode);
    // Only the outer array is tested here; the elements are judged by read_sync_pairs when a
    // synchronisation runs.
    nlohmann::json pairs = nlohmann::json::parse(req.sync_field_pairs, nullptr, false);
    if (pairs.is_discarded()) throw app_error_bad_request(msg::pairs_not_json);
    if (!pairs.is_array()) throw app_error_bad_request(msg::pairs_not_array);
}

http::Response list_module_links(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto db = state.read_db();
    nlohmann::json links = nlohmann::json::array();
    sql::Statement st = db->query(std::string(LINK_SELECT) + " ORDER BY l.sort_order, l.id");
    while (st.step()) links.push_back(link_row_json(st));
    return http::json_reply(nlohmann::json{{"links", std::move(links)}});
}

http::Response create_module_link(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    ModuleLinkReq body = req.json<ModuleLinkReq>();
    require_admin(user);
    // Held to the end of the handler, so the field checks, the choice of sort order, the insert
    // and the read-back see no other writer in between.
    auto db = state.lock_db();
    validate_link_req(*db, body);
    const std::string name = text::trim(body.name);
    const std::string now = now_timestamp();
    // A new link goes to the end of the list: an empty table gives 0 + 1 = 1, a highest value of 7
    // gives 8.
    std::int64_t sort_order = db->one<std::int64_t>("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM module_links").value_or(1);
    db->exec("INSERT INTO module_links (name, primary_module_id, primary_field_id, related_module_id, related_field_id, "
             "display_field_ids, enabled, sort_order, sync_mode, sync_field_pairs, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)",
             name, body.primary_module_id, body.primary_field_id, body.related_module_id, body.related_field_id,
             body.display_field_ids, body.enabled, sort_order, body.sync_mode, body.sync_field_pairs, now);
    // The row id has to be taken before anything else is inserted on this connection, hence before
    // the audit entry.
    ModuleLink link = read_link(*db, db->last_insert_rowid());
    write_audit_log(*db, actor_label(user), msg::link_create_action, name, std::nullopt, "");
    return http::json_reply(nlohmann::json{{"link", std::move(link)}});
}

http::Response update_module_link(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t link_id = req.path_param<std::int64_t>("id");
    ModuleLinkReq body = req.json<ModuleLinkReq>();
    require_admin(user);
    auto db = state.lock_db();
    validate_link_req(*db, body);
    const std::string name = text::trim(body.name);
    // Sort order and creation time are left out of the statement, so editing a link does not move
    // it in the list.
    std::int64_t changed = db->exec(
        "UPDATE module_links SET name = ?1, primary_module_id = ?2, primary_field_id = ?3, related_module_id = ?4, "
        "related_field_id = ?5, display_field_ids = ?6, enabled = ?7, sync_mode = ?8, sync_field_pairs = ?9, updated_at = ?10 "
        "WHERE id = ?11",
        name, body.primary_module_id, body.primary_field_id, body.related_module_id, body.related_field_id,
        body.display_field_ids, body.enabled, body.sync_mode, body.sync_field_pairs, now_timestamp(), link_id);
    // No row changed means that no link has this id. The throw comes before the read-back, which
    // would otherwise report the absence as a database error.
    if (changed == 0) throw app_error_not_found(msg::link_missing);
    ModuleLink link = read_link(*db, link_id);
    write_audit_log(*db, actor_label(user), msg::update_action, name, link_id,
                    "sync_mode=" + body.sync_mode + ", enabled=" + (body.enabled ? "true" : "false"));
    return http::json_reply(nlohmann::json{{"link", std::move(link)}});
}

http::Response delete_module_link(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t link_id = req.path_param<std::int64_t>("id");
    require_admin(user);
    auto db = state.lock_db();
    // The name is fetched before the row is deleted, because the audit entry needs it afterwards.
    std::string name;
    try {
        std::optional<std::string> n = db->one<std::string>("SELECT name FROM module_links WHERE id = ?1", link_id);
        // This error leaves the try block untouched, as the handler below catches sql::Error
        // alone; a failed look-up is answered with the same 404.
        if (!n) throw app_error_not_found(msg::link_missing);
        name = *n;
    } catch (const sql::Error&) {
        throw app_error_not_found(msg::link_missing);
    }
    db->exec("DELETE FROM module_links WHERE id = ?1", link_id);
    write_audit_log(*db, actor_label(user), msg::link_delete_action, name, std::nullopt, "");
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// ---- Related records and value synchronisation ------------------------------------------------

void validate_link_field_key(std::string_view key) {
    // compute_diff and related_records call this inside the try block that skips a link, so there
    // an unacceptable key costs that link and not the whole request.
    if (!is_safe_field_key(key)) throw app_error_bad_request(msg::bad_field_key);
}

// The old value is what the related record held, not the primary record's former value. The
// version stored with each item is left out, as it serves the write check alone.
nlohmann::json link_sync_change_json(const std::vector<SyncDiffItem>& items) {
    nlohmann::json out = nlohmann::json::array();
    for (const SyncDiffItem& i : items)
        out.push_back({{"linkName", i.link_name},
                       {"relatedModuleId", i.related_module_id},
                       {"relatedModuleName", json_or_null(i.related_module_name)},
                       {"relatedRecordId", i.related_record_id},
                       {"fieldKey", i.field_key},
                       {"oldValue", i.old_value},
                       {"newValue", i.new_value}});
    return out;
}

namespace {

// Whether a JSON object holds the key; anything else holds none.
const nlohmann::json* member_of(const nlohmann::json& obj, const std::string& key) {
    // The pointer leads into the object passed in and lasts only while that object is neither
    // changed nor destroyed. A null pointer means the key is absent; a key holding JSON null gives
    // a pointer to that null, and compute_diff relies on the difference.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool printable_as_is(char32_t c) {
    // Control characters: below the space, DEL, and the block from 0x80 to 0x9F.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return false;
    // Invisible or direction-changing characters, line separators, the byte order mark and
    // surrogates are escaped so that they show in a log. The replacement character U+FFFD is
    // caught by the same condition but gives true, so it is printed as it is.
    if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
        c == 0xFEFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFD)
        return c == 0xFFFD;
    return true;
}

std::string tagged_string(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        // Moves i past the character read, so start and i enclose its bytes and the default case
        // can copy them unchanged.
        char32_t c = text::next_char(s, i);
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (printable_as_is(c)) out.append(s, start, i - start);
                else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    return out + "\"";
}

}  // namespace

// Writes a value with its JSON type, so that the audit text tells the number 5, Number(5), from
// the text 5, String("5"). Arrays and objects recurse: {"a":[1,null]} gives Object {"a": Array
// [Number(1), Null]}.
std::string tagged_value(const nlohmann::json& v) {
    if (v.is_null()) return "Null";
    if (v.is_boolean()) return v.get<bool>() ? "Bool(true)" : "Bool(false)";
    if (v.is_number()) return "Number(" + dump_json(v) + ")";
    if (v.is_string()) return "String(" + tagged_string(v.get<std::string>()) + ")";
    std::string out;
    bool first = true;
    if (v.is_array()) {
        out = "Array [";
        for (const nlohmann::json& e : v) {
            if (!first) out += ", ";
            out += tagged_value(e);
            first = false;
        }
        return out + "]";
    }
    // Null, booleans, numbers, strings and arrays have returned by now, so the rest is treated as
    // an object.
    out = "Object {";
    for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        out += tagged_string(k) + ": " + tagged_value(e);
        first = false;
    }
    return out + "}";
}

nlohmann::json related_record_row(sql::Statement& st) {
    std::int64_t id = column_integer(st, 0);
    return nlohmann::json{{"id", id}, {"data", parse_stored_json(column_text(st, 1))}};
}

// The positions follow the SELECT in compute_diff, not LINK_SELECT, whose column order differs.
SyncLinkRow sync_link_row(sql::Statement& st) {
    SyncLinkRow row;
    row.id = column_integer(st, 0);
    row.name = column_text(st, 1);
    row.primary_field_id = column_integer(st, 2);
    row.related_module_id = column_integer(st, 3);
    row.related_field_id = column_integer(st, 4);
    row.pairs = column_opt_text(st, 5);
    row.related_module_name = column_opt_text(st, 6);
    return row;
}

// Lists what an update of a primary record would change in related records, without writing. For
// each enabled link it resolves the field keys, finds the related records by the new key value,
// and makes one item per changed pair that the related record already has a key for. Items follow
// the link order, then the records, then the pairs.
std::vector<SyncDiffItem> compute_diff(ReadDb& conn, std::int64_t module_id, const nlohmann::json& old_data,
                                       const nlohmann::json& new_data) {
    try {
        std::vector<SyncLinkRow> links;
        {
            // The rows are gathered first and the statement closed with its block, before the loop
            // runs further queries. The test on rm.status also drops links whose related module no
            // longer exists, since a null status does not equal 'active'.
            sql::Statement st = conn.query(
                "SELECT l.id, l.name, l.primary_field_id, l.related_module_id, l.related_field_id, l.sync_field_pairs, "
                "rm.name AS related_module_name FROM module_links l LEFT JOIN modules rm ON rm.id = l.related_module_id "
                "WHERE l.primary_module_id = ?1 AND l.sync_mode = 'sync_on_update' AND l.enabled = 1 AND rm.status = 'active' "
                "ORDER BY l.id",
                module_id);
            while (st.step()) links.push_back(sync_link_row(st));
        }
        std::vector<SyncDiffItem> items;
        for (const SyncLinkRow& link : links) {
            std::vector<std::pair<std::int64_t, std::int64_t>> pairs = read_sync_pairs(link.pairs);
            if (pairs.empty()) continue;
            // Two caches, because primary and related ids are looked up in different modules. They
            // live for one link, as the next link may lead to another module.
            std::map<std::int64_t, std::string> primary_keys, related_keys;
            std::string link_primary_key, link_related_key;
            std::vector<std::pair<std::string, std::string>> pair_keys;
            // All keys are resolved before any record is read, so one deleted field among the
            // pairs skips the whole link and no part of its pairs is synchronised.
            try {
                auto key_in = [&](std::map<std::int64_t, std::string>& cache, std::int64_t field, std::int64_t module) {
                    auto it = cache.find(field);
                    if (it == cache.end()) it = cache.emplace(field, link_field_info(conn, field, module).first).first;
                    return it->second;
                };
                link_primary_key = key_in(primary_keys, link.primary_field_id, module_id);
                link_related_key = key_in(related_keys, link.related_field_id, link.related_module_id);
                for (const auto& [p, r] : pairs)
                    pair_keys.emplace_back(key_in(primary_keys, p, module_id), key_in(related_keys, r, link.related_module_id));
                // The related key is spliced into the query below.
                validate_link_field_key(link_primary_key);
                validate_link_field_key(link_related_key);
            } catch (const AppError&) {
                links_log()->warn("module_links.compute_diff: 关联 '{}' 引用了已删字段，本次跳过整条联动同步", link.name);
                continue;
            }
            // Related records are matched by the key value after the update. A missing, empty or
            // non-string value matches nothing here, whereas related_records also accepts a
            // number.
            const nlohmann::json* match = member_of(new_data, link_primary_key);
            if (!match || !match->is_string() || match->get<std::string>().empty()) continue;

            for (const IdTextTextRow& related :
                 live_records_holding(conn, link.related_module_id, link_related_key, match->get<std::string>())) {
                const std::int64_t rid = related.id;
                nlohmann::json rdata = parse_stored_json(related.text);
                // The time of the related record's last change as seen by this read;
                // sync_after_update compares it later to notice an edit in between.
                const std::string& version = related.text2;
                for (const auto& [pk, rk] : pair_keys) {
                    const nlohmann::json* before = member_of(old_data, pk);
                    const nlohmann::json* after = member_of(new_data, pk);
                    // A key present on one side only counts as changed, and so do two unequal
                    // values. Old {"a":1} and new {} differ, and the item then carries null as its
                    // new value.
                    bool changed = (before == nullptr) != (after == nullptr) || (before && after && *before != *after);
                    if (!changed) continue;
                    // A related record without the key is left alone, so synchronisation
                    // overwrites values but adds no keys.
                    const nlohmann::json* current = member_of(rdata, rk);
                    if (!current) continue;
                    items.push_back({link.name, link.related_module_id, link.related_module_name, rid, version, rk, *current,
                                     after ? *after : nlohmann::json(nullptr)});
                }
            }
        }
        return items;
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}

// Applies the differences in one write per related record and reports how many records were synced
// and how many met a conflict. The old and new data must be the primary record's before and after
// its update. No transaction is opened here, so the fate of records already written when a later
// one throws rests with the caller.
SyncOutcome sync_after_update(WriteDb& conn, std::int64_t module_id, std::int64_t record_id, std::int64_t user_id,
                              std::string_view user_label, const nlohmann::json& old_data, const nlohmann::json& new_data) {
    std::vector<SyncDiffItem> items = compute_diff(conn, module_id, old_data, new_data);
    SyncOutcome outcome;
    if (items.empty()) return outcome;
    const std::string now = now_timestamp();

    // Groups per related record, in the order of their first item.
    std::vector<std::vector<const SyncDiffItem*>> groups;
    // Maps a record id to its place in groups. Items for records 7, 9 and 7 give two groups, the
    // first with both items of 7. The groups hold pointers into items, which therefore must not
    // change from here on.
    std::map<std::int64_t, std::size_t> group_of;
    for (const SyncDiffItem& item : items) {
        auto [it, fresh] = group_of.emplace(item.related_record_id, groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(&item);
    }
    for (const auto& group : groups) {
        const SyncDiffItem& first = *group.front();
        std::string data_text, version;
        // The record is read again, so the new values go into its present data. A record that is
        // gone or cannot be read is passed over and not counted as a conflict.
        try {
            std::optional<RecordVersion> current = live_record_version(conn, first.related_record_id);
            if (!current) continue;
            data_text = std::move(current->data);
            version = std::move(current->updated_at);
        } catch (const sql::Error&) {
            continue;
        }
        // A different version means that someone changed the record after compute_diff read it;
        // skipping it keeps that edit.
        if (version != first.related_updated_at) {
            ++outcome.conflicts;
            links_log()->warn("sync_after_update 乐观锁冲突：关联记录 #{} 在主记录 #{} 改前后被另外的 UPDATE 改过，本次跳过（避免无声覆盖并发编辑）",
                              first.related_record_id, record_id);
            continue;
        }
        nlohmann::json data = parse_stored_json(data_text);
        std::vector<std::string> changes;
        if (data.is_object())
            for (const SyncDiffItem* item : group) {
                auto it = data.find(item->field_key);
                if (it == data.end()) continue;
                // Makes an entry such as "amount Number(5)→Number(6)". When two links aim at the
                // same key, both entries are listed and the later value stays.
                changes.push_back(item->field_key + " " + tagged_value(item->old_value) + "→" + tagged_value(item->new_value));
                *it = item->new_value;
            }
        // Without a change there is no write, no audit entry and no count in either total.
        if (changes.empty()) continue;
        std::int64_t written = 0;
        try {
            // The version goes along as a condition of the write, which covers a change made after
            // the comparison above; such a change shows as zero rows written.
            written = update_record_data_if_unchanged(conn, first.related_record_id, dump_json(data), user_id, now, version);
        } catch (const sql::Error& e) {
            throw app_error_internal(e);
        }
        if (written == 0) {
            ++outcome.conflicts;
            links_log()->warn("sync_after_update UPDATE affected=0 for record_id={}（窗口竞争）", first.related_record_id);
            continue;
        }
        std::string module_name;
        try {
            module_name = conn.one<std::string>("SELECT name FROM modules WHERE id = ?1", first.related_module_id)
                              .value_or("模块#" + std::to_string(first.related_module_id));
        } catch (const sql::Error&) {
            module_name = "模块#" + std::to_string(first.related_module_id);
        }
        std::string joined;
        for (std::size_t i = 0; i < changes.size(); ++i) joined += (i ? "; " : "") + changes[i];
        // One entry per record. If its changes came through several links, the entry names the
        // link of the first item.
        write_audit_log(conn, user_label, msg::sync_action, module_name, first.related_record_id,
                        "联动同步 来自 主记录#" + std::to_string(record_id) + "（链接: " + first.link_name + "）：" + joined);
        // Counts records, not fields: three changed keys in one record add one.
        ++outcome.synced;
    }
    return outcome;
}

http::Response related_records(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t record_id = req.path_param<std::int64_t>("id");
    auto db = state.read_db();
    std::int64_t module_id = 0;
    std::string data_text;
    // An unknown record and a failed read both answer 404. The permission check has to wait until
    // after this step, because the module to check is known only from the record.
    try {
        std::optional<LiveRecord> record = find_live_record(*db, record_id);
        if (!record) throw app_error_not_found(msg::record_missing);
        module_id = record->module_id;
        data_text = std::move(record->data);
    } catch (const sql::Error&) {
        throw app_error_not_found(msg::record_missing);
    }
    require_module_perm(user, module_id, "view");
    nlohmann::json data = parse_stored_json(data_text);

    // Gathered before the loop, so this statement is closed when the queries for each link begin.
    std::vector<ModuleLink> links;
    {
        sql::Statement st = db->query(std::string(LINK_SELECT) +
                                          " WHERE l.primary_module_id = ?1 AND l.enabled = 1 ORDER BY l.sort_order, l.id",
                                      module_id);
        while (st.step()) links.push_back(link_row_json(st));
    }
    nlohmann::json groups = nlohmann::json::array();
    for (ModuleLink& link : links) {
        std::int64_t related_module = link["relatedModuleId"].get<std::int64_t>();
        // A related module that the user may not view, or that is not active, is left out without
        // a sign in the reply, so one hidden module does not block the other groups.
        if (!can_view_module(user, related_module)) continue;
        try {
            if (!db->one<std::int64_t>("SELECT 1 FROM modules WHERE id = ?1 AND status = 'active'", related_module)) continue;
        } catch (const sql::Error&) {
            continue;
        }
        std::string primary_key, related_key;
        try {
            primary_key = link_field_info(*db, link["primaryFieldId"].get<std::int64_t>(), module_id).first;
            related_key = link_field_info(*db, link["relatedFieldId"].get<std::int64_t>(), related_module).first;
            validate_link_field_key(primary_key);
            validate_link_field_key(related_key);
        } catch (const AppError&) {
            continue;
        }
        // A number is matched by its JSON text, so 42 looks for "42". Null, booleans, arrays,
        // objects and empty strings give the link no group.
        const nlohmann::json* value = member_of(data, primary_key);
        std::string match;
        if (value && value->is_number()) match = dump_json(*value);
        else if (value && value->is_string() && !value->get<std::string>().empty()) match = value->get<std::string>();
        else continue;

        nlohmann::json fields = nlohmann::json::array();
        // If the field list cannot be loaded, the group is still sent with its records and an
        // empty list.
        try {
            for (ModuleField& f : load_module_fields(*db, related_module)) fields.push_back(std::move(f));
        } catch (const AppError&) {
            fields = nlohmann::json::array();
        }
        // Counted without the page limit and without the record itself, which a link from a module
        // to itself could otherwise find.
        std::int64_t total = count_other_live_records_holding(*db, related_module, related_key, match, record_id);
        nlohmann::json records = nlohmann::json::array();
        sql::Statement st = other_live_records_holding(*db, related_module, related_key, match, record_id, related_page);
        while (st.step()) records.push_back(related_record_row(st));
        // The link is moved away only here, after its last use. With a page of 100, a total of 100
        // gives hasMore false and 101 gives true.
        groups.push_back({{"link", std::move(link)},
                          {"fields", std::move(fields)},
                          {"records", std::move(records)},
                          {"total", total},
                          {"hasMore", total > related_page}});
    }
    return http::json_reply(nlohmann::json{{"groups", std::move(groups)}});
}
