/*
 * Answers a resident search typed into a form with live records of the configured source module.
 * Sign-in, configured module, view right and active module row are checked in that order, and a
 * setup or permission failure ends in a JSON reply with a message, not a thrown error. The
 * module's fields then give the key that names are stored under, the typed text becomes a
 * full-text expression, and matching rows without a name are dropped.
 */
#include "server/modules/quick_lookup.hpp"

#include "common/json_values.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "server/core/authentication.hpp"
#include "server/core/fts.hpp"
#include "server/core/permissions.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/settings.hpp"
#include "server/core/state.hpp"
#include "server/modules/field_types.hpp"
#include "server/modules/modules.hpp"

namespace {

namespace msg {
constexpr const char* no_source = "未配置居民信息源模块。请到「系统设置 → 家庭模块」选择居民/人口表";
constexpr const char* no_right = "你的角色没有居民信息查看权限，无法用姓名带出。请联系管理员";
constexpr const char* source_gone = "已配置的源模块不存在或被停用，请到系统设置里重新选择";
constexpr const char* no_name_field = "源模块没有「姓名」字段，无法做姓名带出";
}  // namespace msg

// Caps the rows fetched, before those without a name are dropped: if 3 of 12 fetched rows have
// none, 9 hits go out even when more records match.
constexpr std::int64_t max_hits = 12;

http::Response refusal(bool need_setup, const char* message) {
    return http::json_reply(nlohmann::json{{"results", nlohmann::json::array()}, {"needSetup", need_setup}, {"message", message}});
}

}  // namespace

std::string quick_lookup_name_key(const std::vector<nlohmann::json>& fields) {
    for (const nlohmann::json& f : fields)
        if (json_text_member(f, "name") == "姓名" && field_kind_of(f) == FieldKind::text) return json_text_member(f, "fieldKey");
    for (const nlohmann::json& f : fields)
        if (field_kind_of(f) == FieldKind::text) return json_text_member(f, "fieldKey");
    return {};
}

nlohmann::json quick_lookup_hit(const std::vector<IdTextRow>& rows, const std::string& name_key) {
    nlohmann::json hits = nlohmann::json::array();
    for (const auto& [id, text] : rows) {
        // Text that does not parse comes back as null, so a damaged row is skipped and the other
        // hits still go out.
        nlohmann::json data = parse_stored_json(text);
        if (!data.is_object()) continue;
        auto it = data.find(name_key);
        if (it == data.end() || !it->is_string() || it->get<std::string>().empty()) continue;
        // Copied, because the iterator points into data, which is moved into the hit below.
        std::string name = it->get<std::string>();
        hits.push_back({{"id", id}, {"name", std::move(name)}, {"data", std::move(data)}});
    }
    return hits;
}

http::Response quick_lookup(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    KeywordQuery query = req.query_as<KeywordQuery>();
    const std::string search = text::trim(query.q);
    std::optional<std::int64_t> source = current_settings(state).family_module_id;
    if (!source) return refusal(true, msg::no_source);
    if (!can_view_module(user, *source)) return refusal(false, msg::no_right);

    auto db = state.read_db();
    std::string module_name;
    try {
        std::optional<std::string> name = db->one<std::string>("SELECT name FROM modules WHERE id = ?1 AND status = 'active'", *source);
        if (!name) return refusal(true, msg::source_gone);
        module_name = *name;
    } catch (const sql::Error&) {
        // A failed read gets the same reply as a missing or inactive module, while a failure in
        // load_module_fields below surfaces as a 500.
        return refusal(true, msg::source_gone);
    }
    std::vector<ModuleField> fields = load_module_fields(*db, *source);
    auto reply = [&](nlohmann::json results) {
        return http::json_reply(nlohmann::json{{"results", std::move(results)},
                                               {"needSetup", false},
                                               {"sourceModuleId", *source},
                                               {"sourceModuleName", module_name},
                                               {"fields", fields}});
    };
    // Comes before the name key check, so a blank search still returns the source module and its
    // fields when that module has no text field.
    if (search.empty()) return reply(nlohmann::json::array());
    const std::string name_key = quick_lookup_name_key(fields);
    if (name_key.empty()) return refusal(true, msg::no_name_field);
    const std::string match = fts_match_expression(search);
    if (match.empty()) return reply(nlohmann::json::array());

    return reply(quick_lookup_hit(newest_live_records_matching(*db, *source, match, max_hits), name_key));
}
