/*
 * Adds, reads and previews single records over HTTP, and holds the JSON helpers that work on a
 * record's values. Each handler authenticates the caller and decodes the path and body before it
 * takes a database handle, then builds its reply once that handle's block has ended. Creating
 * checks the permission first, since the module id is in the path, while reading and previewing
 * learn the module from the record's row and check it after. Stored data is JSON text, so the
 * helpers parse it without exceptions and fall back to a plain result when it is unreadable or not
 * an object.
 */
#include "server/records/records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "common/json_values.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "http/decode.hpp"
#include "server/accounts/audit.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/state.hpp"
#include "server/modules/field_values.hpp"
#include "server/modules/module_links.hpp"
#include "server/modules/modules.hpp"
#include "server/records/record_list.hpp"

namespace {

namespace msg {
constexpr const char* module_unusable = "模块不存在或已停用";
constexpr const char* audit_added = "新增";
}  // namespace msg

}  // namespace

// ---- File values -------------------------------------------------------------------------------

void strip_file_data(nlohmann::json& values, const std::vector<std::string>& file_keys) {
    if (!values.is_object() || file_keys.empty()) return;
    // Only dataUrl goes; name and size stay, and those are what merge_file_values later matches on
    // to find the content again.
    for (const auto& key : file_keys) {
        auto it = values.find(key);
        if (it == values.end() || !it->is_array()) continue;
        for (auto& item : *it)
            if (item.is_object()) item.erase("dataUrl");
    }
}

// Works on its own copy of the submitted data and returns it. For example, a stored item a.pdf of
// size 1024 with a dataUrl gives that dataUrl to a submitted a.pdf of size 1024 that came without
// one. Stored items missing from the submission are not added back, so removing a file still
// works.
nlohmann::json merge_file_values(const std::vector<nlohmann::json>& fields, const std::string& stored_data,
                                 nlohmann::json submitted) {
    auto keys = file_field_keys(fields);
    if (keys.empty()) return submitted;
    // With exceptions turned off, bad text gives a discarded value, and the submission is then
    // returned as it came.
    nlohmann::json stored = nlohmann::json::parse(stored_data, nullptr, false);
    if (stored.is_discarded() || !stored.is_object() || !submitted.is_object()) return submitted;
    for (const auto& key : keys) {
        auto old = stored.find(key);
        auto now = submitted.find(key);
        if (old == stored.end() || !old->is_array() || old->empty() || now == submitted.end() || !now->is_array()) continue;
        for (auto& item : *now) {
            if (item.is_object()) {
                auto url = item.find("dataUrl");
                // An item that brings its own content keeps it, even if a stored item has the same
                // name and size.
                if (url != item.end() && url->is_string() && !url->get_ref<const std::string&>().empty()) continue;
            }
            std::string item_name = json_text_member(item, "name");
            // The end iterator only fills the place for an item that is no object; the next test
            // checks is_object first.
            auto size_it = item.is_object() ? item.find("size") : item.end();
            if (!item.is_object() || size_it == item.end() || !size_it->is_number_integer()) continue;
            for (const auto& kept : *old) {
                if (!kept.is_object()) continue;
                auto kept_name = kept.find("name");
                auto kept_size = kept.find("size");
                if (kept_name == kept.end() || !kept_name->is_string() || *kept_name != item_name) continue;
                // Both sizes must be JSON integers, so a size written as 1024.0 matches nothing.
                if (kept_size == kept.end() || !kept_size->is_number_integer() || *kept_size != *size_it) continue;
                if (auto url = kept.find("dataUrl"); url != kept.end()) item["dataUrl"] = *url;
                // The first stored item with this name and size ends the search, whether or not it
                // has content.
                break;
            }
        }
    }
    return submitted;
}

// ---- Labels ------------------------------------------------------------------------------------

std::optional<std::string> field_value_text(const nlohmann::json& values, const nlohmann::json& field) {
    if (!values.is_object()) return std::nullopt;
    auto key = field.find("fieldKey");
    if (key == field.end() || !key->is_string()) return std::nullopt;
    auto it = values.find(key->get_ref<const std::string&>());
    if (it == values.end()) return std::nullopt;
    // Strings and numbers alone give a text; booleans, null, arrays (file lists among them) and
    // objects count as no value.
    if (it->is_string()) {
        std::string t = text::trim(it->get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return t;
    }
    if (it->is_number()) return it->dump();
    return std::nullopt;
}

// Two passes over the fields. With a first field holding 17 and a 姓名 field holding only spaces,
// the first pass finds no text and the second returns "17".
std::string record_display_name(const std::vector<nlohmann::json>& fields, const nlohmann::json& values) {
    for (const auto& f : fields) {
        if (json_text_member(f, "name").find("姓名") == std::string::npos) continue;
        if (auto t = field_value_text(values, f)) return *t;
        // Only the first field whose name contains 姓名 is tried; later ones compete in plain field
        // order below.
        break;
    }
    for (const auto& f : fields)
        if (auto t = field_value_text(values, f)) return *t;
    return {};
}

// A failed query is swallowed because the name only labels something else: create_record still
// writes its audit row, with an empty module name.
std::string module_name_by_id(ReadDb& conn, std::int64_t module_id) {
    try {
        return conn.one<std::string>("SELECT name FROM modules WHERE id = ?1", module_id).value_or("");
    } catch (const sql::Error&) {
        return {};
    }
}

// ---- Adding and reading ------------------------------------------------------------------------

RecordReq read_record_req(const http::Request& req) {
    RecordReq body = req.json<RecordReq>();
    // The struct takes data as raw JSON of whatever shape, so the object check has to be made
    // separately here.
    http::require_object_member(body.data, "data");
    return body;
}

// Finds the stored keys that no field in the list claims and copies them over the new text. With
// one live field a, stored {"a":1,"old":2} and new {"a":3} give a = 3 and old = 2.
std::string keep_orphan_values(const std::vector<nlohmann::json>& fields, const std::string& stored_data,
                               const std::string& new_data) {
    nlohmann::json stored = nlohmann::json::parse(stored_data, nullptr, false);
    if (stored.is_discarded() || !stored.is_object()) return new_data;
    std::vector<std::string> live;
    for (const auto& f : fields) {
        auto k = f.find("fieldKey");
        if (k != f.end() && k->is_string()) live.push_back(k->get<std::string>());
    }
    nlohmann::json orphans = nlohmann::json::object();
    // Keys of live fields are left out on purpose: restoring them would undo a value that the edit
    // has cleared.
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (std::find(live.begin(), live.end(), it.key()) == live.end()) orphans[it.key()] = it.value();
    // Nothing to restore, so the new text goes back exactly as given, without being parsed and
    // written again.
    if (orphans.empty()) return new_data;
    nlohmann::json result = nlohmann::json::parse(new_data, nullptr, false);
    if (result.is_discarded() || !result.is_object()) return new_data;
    // Where the new text holds the same orphan key, the stored value wins.
    for (auto it = orphans.begin(); it != orphans.end(); ++it) result[it.key()] = it.value();
    return record_data_text(result);
}

void require_active_module(ReadDb& conn, std::int64_t module_id) {
    bool active = false;
    try {
        active = conn.one<std::int64_t>("SELECT 1 FROM modules WHERE id = ?1 AND status = 'active'", module_id).has_value();
    } catch (const sql::Error&) {
    }
    // A failed query leaves active false, so it ends in the same refusal as a missing or inactive
    // module.
    if (!active) throw app_error_not_found(msg::module_unusable);
}

http::Response create_record(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    RecordReq body = read_record_req(req);
    require_module_perm(user, module_id, "add");

    std::int64_t id = 0;
    {
        auto db = state.lock_db();
        // One write: the row, the full-text rows its triggers make and the audit row.
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        // Checked inside the immediate transaction, which already holds the write lock, so the
        // module cannot be deactivated between this check and the insert.
        require_active_module(*db, module_id);
        auto fields = load_module_fields(*db, module_id);
        std::string data = validate_record_data(*db, module_id, fields, body.data, 0);
        std::string now = now_timestamp();
        id = insert_record(*db, module_id, data, user.id, now);
        // The label is taken from the validated text, not from the body, so the audit row names
        // the record by the values that were stored.
        write_audit_log(*db, actor_label(user), msg::audit_added, module_name_by_id(*db, module_id), id,
                        record_display_name(fields, nlohmann::json::parse(data, nullptr, false)));
        tx.commit();
    }
    return http::json_reply(nlohmann::json{{"id", id}});
}

http::Response get_record(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    nlohmann::json record;
    std::string data;
    {
        auto db = state.read_db();
        // Optional because the statement is created inside the try block but its columns are read
        // after it.
        std::optional<sql::Statement> st;
        bool found = false;
        try {
            st.emplace(live_record_row(*db, id));
            found = st->step();
        } catch (const sql::Error&) {
        }
        // A failed query and a missing row give the same reply, and both come before the
        // permission check, which needs the module id from the row.
        if (!found) throw app_error_not_found(record_texts::record_missing);
        std::int64_t module_id = st->i64(0);
        require_module_perm(user, module_id, "view");
        data = st->text(1);
        record["id"] = id;
        record["moduleId"] = module_id;
        // Stays null in the reply when the stored text turns out not to be valid JSON.
        record["data"] = nullptr;
        record["createdAt"] = st->text(2);
        record["updatedAt"] = st->text(3);
        record["folderPath"] = st->is_null(4) ? nlohmann::json(nullptr) : nlohmann::json(st->text(4));
    }
    nlohmann::json parsed = nlohmann::json::parse(data, nullptr, false);
    if (!parsed.is_discarded()) record["data"] = parsed;
    return http::json_reply(nlohmann::json{{"record", std::move(record)}});
}

// ---- Link sync preview ---------------------------------------------------------------------------

http::Response preview_record_sync(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    RecordReq body = read_record_req(req);
    std::vector<SyncDiffItem> diff;
    {
        auto db = state.read_db();
        std::optional<LiveRecord> row;
        try {
            row = find_live_record(*db, id);
        } catch (const sql::Error&) {
        }
        if (!row) throw app_error_not_found(record_texts::record_missing);
        require_module_perm(user, row->module_id, "edit");
        // The edit is compared as the client wrote it, before the normalisation of a save.
        diff = compute_diff(*db, row->module_id, parse_record_data(row->data), body.data);
    }
    nlohmann::json changes = link_sync_change_json(diff);
    // Taken before the reply is built, because the move on the next line empties changes.
    const std::size_t count = changes.size();
    return http::json_reply(nlohmann::json{{"diff", std::move(changes)}, {"count", count}});
}
