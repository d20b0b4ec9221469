/*
 * Answers one query with the matches from each active module the caller may view. The trimmed
 * query becomes a full-text expression, the viewable modules are read once, and each module then
 * gets its own read handle for a count and its newest hits. Modules without a match are left out.
 * Rows are copied out first, so summaries are built after the handle is released.
 */
#include "server/records/search.hpp"

#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/fts.hpp"
#include "server/core/permissions.hpp"
#include "server/core/state.hpp"
#include "server/modules/field_types.hpp"
#include "server/modules/modules.hpp"
#include "server/records/record_list.hpp"
#include "server/records/records.hpp"

using nlohmann::json;

namespace {

constexpr std::size_t summary_fields = 3;
constexpr const char* summary_separator = " / ";
// The module's (?1) live records that the full-text match (?2) finds.
std::string live_matches_sql(const std::string& columns, const std::string& rest = {}) {
    // rest follows the match condition, so it can carry ORDER BY and LIMIT. Callers bind the
    // module id first and the match second.
    return select_live_records_sql(columns, " AND " + text_match_condition("?2") + rest);
}

// Joins the values in the order of keys and skips what is missing, empty or neither text nor
// number. Name "Li", age 40 and an empty note give "Li / 40".
std::string summary_of(const json& data, const std::vector<std::string>& keys) {
    std::string out;
    if (!data.is_object()) return out;
    for (const auto& key : keys) {
        auto it = data.find(key);
        if (it == data.end()) continue;
        std::string slice;
        if (it->is_number()) slice = it->dump();
        else if (it->is_string()) slice = it->get<std::string>();
        if (slice.empty()) continue;
        if (!out.empty()) out += summary_separator;
        out += slice;
    }
    return out;
}

}  // namespace

http::Response global_search(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    const auto query = req.query_map();
    json results = json::array();
    // Moves results out, so it may run only once; each use is a return.
    auto reply = [&] { return http::json_reply(json{{"results", std::move(results)}}); };

    auto q = query.find("q");
    if (q == query.end()) return reply();
    const std::string match = fts_match_expression(text::trim(q->second));
    if (match.empty()) return reply();

    std::vector<IdTextTextRow> modules;
    {
        auto db = state.read_db();
        sql::Statement st(*db, "SELECT id, name, icon FROM modules WHERE status = 'active' ORDER BY sort_order, id");
        modules = filter_viewable_modules(collect_id_text_text_rows(st), user);
    }

    for (const auto& module : modules) {
        std::int64_t count = 0;
        std::vector<std::string> keys;
        std::vector<std::pair<std::int64_t, std::string>> hits;
        {
            auto db = state.read_db();
            count = db->one<std::int64_t>(live_matches_sql("COUNT(*)"), module.id, match).value_or(0);
            // Leaves before the fields are loaded, so a module without matches costs one query.
            if (count == 0) continue;
            auto fields = load_module_fields(*db, module.id);
            std::vector<std::string> file_paths;
            for (const auto& f : fields) {
                auto key = f.value("fieldKey", json()).is_string() ? f["fieldKey"].get<std::string>() : std::string();
                // The limit counts fields shown in the list, not filled ones: a record with all
                // three empty gets an empty summary.
                if (keys.size() < summary_fields && f.value("showInList", false) == true) keys.push_back(key);
                // File contents stay in the database: only keys that may stand in SQL are cut, and
                // no other key can name a file field.
                if (field_kind_of(f) == FieldKind::file && is_safe_field_key(key))
                    file_paths.push_back("'$." + key + "'");
            }
            // With file fields a and b this becomes json_remove(data, '$.a', '$.b'); without file
            // fields the column is read as it is.
            std::string data_expr = "data";
            if (!file_paths.empty()) {
                data_expr = "json_remove(data, ";
                for (std::size_t i = 0; i < file_paths.size(); ++i) data_expr += (i ? ", " : "") + file_paths[i];
                data_expr += ")";
            }
            // At most five records, highest id first, while count still tells the full number of
            // matches.
            std::string sql_text = live_matches_sql("id, " + data_expr, " ORDER BY id DESC LIMIT 5");
            auto read = [&](const std::string& text) {
                // A first attempt can fail after some rows were read; without the clear, the
                // second would add them twice.
                hits.clear();
                sql::Statement st(*db, text);
                st.bind_all(module.id, match);
                while (st.step()) hits.emplace_back(column_integer(st, 0), st.text(1));
            };
            try {
                read(sql_text);
            } catch (const sql::Error& e) {
                // json_remove raises an error on stored text that is not valid JSON. Only that
                // error leads to a second run with guarded SQL; others go on to the caller.
                if (!is_malformed_json(e)) throw;
                read(with_json_guards(sql_text));
            }
        }
        json records = json::array();
        for (const auto& [id, data] : hits) records.push_back(json{{"id", id}, {"summary", summary_of(parse_record_data(data), keys)}});
        results.push_back(json{{"moduleId", module.id},
                               {"moduleName", module.text},
                               {"icon", module.text2},
                               {"count", count},
                               {"records", std::move(records)}});
    }
    return reply();
}
