/*
 * Answers the requests of the statistics page, the statistic cards and the dashboard by counting
 * live records in SQL and, for the page, drawing charts from a capped sample of them. Each handler
 * authenticates and checks permission before it queries, then reads through a read handle. The
 * page takes a summary first, compares it with a cached reply, and only on a miss loads the sample
 * and hands it to the chart engine. Cards are stored as JSON on the module row and their values
 * are computed on every read. Field keys are joined into SQL text, so they must be checked before
 * they reach the counting helpers.
 */
#include "server/stats/dashboard.hpp"

#include <algorithm>
#include <cmath>

#include "common/format.hpp"
#include "common/json_values.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/permissions.hpp"
#include "server/core/register_dates.hpp"
#include "server/core/state.hpp"
#include "server/modules/field_types.hpp"
#include "server/modules/modules.hpp"

namespace {

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* no_permission = "没有权限执行此操作";
constexpr const char* module_missing = "模块不存在";
}  // namespace msg

}  // namespace

// ---- Statistics page -------------------------------------------------------------------------

std::string today_start() { return format_timestamp(local_midnight(clk::current().now())); }

// One scan yields all three figures. start is compared with created_at as a plain value, so it has
// to be in the same time stamp format that the column stores.
RecordSummary module_record_summary(ReadDb& conn, std::int64_t module_id, const std::string& start) {
    auto st = conn.query(
        "SELECT COUNT(*), SUM(CASE WHEN created_at >= ?2 THEN 1 ELSE 0 END), MAX(updated_at) "
        "FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL",
        module_id, start);
    RecordSummary s;
    if (st.step()) {
        s.record_count = st.i64(0);
        // Over no rows COUNT gives 0 but SUM gives NULL, so a module without live records needs
        // this test to report 0. MAX is NULL there too, which leaves last_updated empty.
        s.today_new = st.is_null(1) ? 0 : st.i64(1);
        s.last_updated = st.opt_text(2);
    }
    return s;
}

// Works in three steps: the module row, its field definitions, then up to STATS_SAMPLE_LIMIT
// records reduced to the columns that the charts ask for. The fields must be loaded before the
// records, because they decide both which file values SQLite strips and which keys SampleValues
// keeps. The query has no ORDER BY, so which records land in a truncated sample is left to SQLite.
StatsSample load_stats_sample(ReadDb& conn, std::int64_t module_id, std::int64_t record_count) {
    StatsSample sample;
    try {
        auto st = conn.query("SELECT name, COALESCE(icon, '') FROM modules WHERE id = ?1", module_id);
        if (!st.step()) throw app_error_not_found(msg::module_missing);
        sample.module_name = st.text(0);
        sample.module_icon = st.text(1);
    } catch (const sql::Error&) {
        // A failed query is reported the same way as a missing row, so the caller sees a single
        // 404 for both.
        throw app_error_not_found(msg::module_missing);
    }
    sample.fields = load_module_fields(conn, module_id);

    std::vector<std::string> file_paths;
    for (const std::string& key : file_field_keys(sample.fields)) file_paths.push_back("$." + key);
    // File values never reach the server; a row whose data is not JSON is read as it is (and
    // becomes null below) instead of failing the statement.
    std::string column = "data";
    // Parameters 1 and 2 are the module id and the limit, so the paths start at 3. Two file fields
    // give "json_remove(data, ?3, ?4)"; the bind loop below must use the same offset.
    if (!file_paths.empty()) {
        column = "CASE WHEN json_valid(data) THEN json_remove(data";
        for (std::size_t i = 0; i < file_paths.size(); ++i) column += ", ?" + std::to_string(i + 3);
        column += ") ELSE data END";
    }
    sql::Statement st(conn, "SELECT " + column +
                                " FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL LIMIT ?2");
    st.bind(1, module_id);
    st.bind(2, STATS_SAMPLE_LIMIT);
    for (std::size_t i = 0; i < file_paths.size(); ++i) st.bind(static_cast<int>(i + 3), file_paths[i]);
    std::vector<std::string> keys;
    // A computed field reads its source field's key, so two fields can name the same column. Each
    // key is added once, in field order, and a field without charts adds none.
    for (const auto& f : sample.fields)
        if (auto key = chart_value_key(f, sample.fields); key && std::find(keys.begin(), keys.end(), *key) == keys.end())
            keys.push_back(std::move(*key));
    sample.values = SampleValues(std::move(keys));
    while (st.step()) {
        const unsigned char* text = sqlite3_column_text(st.handle(), 0);
        // The text pointer is fetched before the byte count, the order SQLite asks for, and it is
        // valid only until the next step. SampleValues therefore has to take what it needs within
        // this call. A NULL column gives length 0 and still counts as a record.
        sample.values.add_record({reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), 0))});
    }
    // Relies on the caller's count rather than on the rows read, so both should come from one
    // snapshot. Exactly 20000 records is a complete sample; 20001 is a truncated one.
    sample.truncated = record_count > STATS_SAMPLE_LIMIT;
    return sample;
}

// Entries and generation change under one lock, so a request that compares the generation while
// holding it sees either both changes or neither.
void StatsCache::clear() {
    std::lock_guard lock(mutex);
    entries.clear();
    ++generation;
}

StatsCache& stats_cache(AppState& state) { return state.services.get<StatsCache>(); }

// Serves from the cache where it can and otherwise computes in three phases: read within one
// database scope, build charts after that scope has ended, then store. The cache mutex is taken
// afresh for each short access, so slow chart work holds neither the mutex nor the database
// handle.
http::Response module_stats(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    require_module_perm(user, id, "view");
    const std::string start = today_start();

    RecordSummary summary;
    StatsSample sample;
    clk::SteadyTime expires_at;
    std::uint64_t generation = 0;
    {
        std::lock_guard cache_lock(stats_cache(state).mutex);
        // Must be read before the database handle is taken. Were it read afterwards, a clear()
        // falling in between would go unnoticed and a reply from the replaced database could be
        // stored.
        generation = stats_cache(state).generation;
    }
    {
        // One snapshot for the summary and the sample, so that the reply stored under the
        // summary is the one it describes.
        auto db = state.read_db();
        summary = module_record_summary(*db, id, start);
        {
            std::lock_guard cache_lock(stats_cache(state).mutex);
            // A hit needs an unexpired entry with the same live count and the same newest
            // updated_at. A change that moves neither, such as a new module name, shows at the
            // latest when the entry expires.
            auto it = stats_cache(state).entries.find(id);
            if (it != stats_cache(state).entries.end() && clk::current().steady_now() < it->second.expires_at &&
                it->second.record_count == summary.record_count && it->second.last_updated == summary.last_updated)
                return http::json_reply(it->second.reply);
        }
        sample = load_stats_sample(*db, id, summary.record_count);
        // The lifetime runs from the moment the data was read, so time spent drawing charts counts
        // against the 30 seconds. The steady clock keeps it independent of changes to the wall
        // clock.
        expires_at = clk::current().steady_now() + STATS_CACHE_TTL;
    }

    nlohmann::json charts = nlohmann::json::array();
    for (const auto& field : sample.fields)
        for (const auto& chart : build_field_charts(field, sample.values, sample.fields)) charts.push_back(chart_json(chart));
    nlohmann::json reply = {
        {"moduleId", id},
        {"moduleName", sample.module_name},
        {"icon", sample.module_icon},
        {"totalRecords", summary.record_count},
        {"todayNew", summary.today_new},
        {"truncated", sample.truncated},
        {"sampleSize", static_cast<std::uint64_t>(sample.values.record_count())},
        {"charts", std::move(charts)},
    };
    {
        std::lock_guard cache_lock(stats_cache(state).mutex);
        // If the generation was 4 at the start and clear() has since made it 5, the reply is still
        // sent to this caller but not kept for later ones.
        if (stats_cache(state).generation == generation)
            stats_cache(state).entries[id] = StatsCacheEntry{summary.record_count, summary.last_updated, reply, expires_at};
    }
    return http::json_reply(reply);
}

// ---- Module statistic cards ------------------------------------------------------------------

std::string live_records_of(std::int64_t module_id) {
    // Uses no bound parameter, so callers can number their own from ?1, as count_filtered_records
    // does for the filter value.
    return "module_id = " + std::to_string(module_id) + " AND deleted_at IS NULL";
}

namespace {

// The scale is the power of ten for the decimals kept: 3.14159 with 100 becomes 314.159, then 314,
// then 3.14. Halves round away from zero.
double round_to(double v, double scale) { return std::round(v * scale) / scale; }

}  // namespace

std::int64_t count_filtered_records(ReadDb& conn, std::int64_t module_id, const std::string& key,
                                    const std::string& filter_value, std::string_view type) {
    const std::optional<FieldKind> kind = field_kind(type);
    std::string condition;
    // For a non-array the inner CASE yields NULL, and json_each over NULL gives no rows, so EXISTS
    // is false. The json_valid test comes first because json_type raises an error on malformed
    // text, which would fail the whole count.
    if (kind == FieldKind::multiselect) {
        // A value that is not an array (or data that is not JSON) contains no option.
        condition = "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(data) THEN CASE WHEN json_type(data, '$." +
                    key + "') = 'array' THEN json_extract(data, '$." + key + "') END END) WHERE value = ?1)";
    } else {
        condition = record_value_sql(conn, module_id, key) + " = ?1";
    }
    sql::Statement st(conn, "SELECT COUNT(*) FROM module_records WHERE " + live_records_of(module_id) + " AND " + condition);
    // Booleans are compared as the integers 1 and 0, since SQLite does not treat the text 'true'
    // as equal to 1. The match is exact: "TRUE" or an empty filter counts the false values.
    if (kind == FieldKind::boolean) st.bind(1, std::int64_t(filter_value == "true" ? 1 : 0));
    else st.bind(1, filter_value);
    return st.step() ? st.i64(0) : 0;
}

// SQLite's CAST reads a leading number and turns other text into 0, so "12 kg" adds 12 and "abc"
// adds nothing. COALESCE covers SUM being NULL when no record has a value.
double sum_field_values(ReadDb& conn, std::int64_t module_id, const std::string& key) {
    return conn
        .one<double>("SELECT COALESCE(SUM(CAST(" + record_value_sql(conn, module_id, key) +
                     " AS REAL)), 0) FROM module_records WHERE " + live_records_of(module_id))
        .value_or(0);
}

nlohmann::json card_metric_value(ReadDb& conn, std::int64_t module_id, std::string_view metric,
                                 const std::string& field_key, const std::string& filter_value,
                                 std::string_view type) {
    const std::string base = "SELECT COUNT(*) FROM module_records WHERE " + live_records_of(module_id);
    try {
        // Answered before the key is looked at, because a total card needs no field.
        if (metric == "total") return conn.one<std::int64_t>(base).value_or(0);
        if (metric != "count" && metric != "sum" && metric != "avg" && metric != "filtered") return 0;
        // Guards everything below: the key becomes part of the SQL text here and in the helpers,
        // which do not check it again.
        if (!is_safe_field_key(field_key)) return 0;
        const std::string x = record_value_sql(conn, module_id, field_key);
        // Matters most for the average, where an empty text would be cast to 0 and still counted:
        // 10, '' and 20 average 15 with this condition and 10 without it. A sum is unaffected by
        // such zeros, so sum_field_values leaves it out.
        const std::string present = " AND " + x + " IS NOT NULL AND " + x + " != ''";
        if (metric == "count") return conn.one<std::int64_t>(base + present).value_or(0);
        if (metric == "filtered") return count_filtered_records(conn, module_id, field_key, filter_value, type);
        const bool sum = metric == "sum";
        double v = sum ? sum_field_values(conn, module_id, field_key)
                       : conn.one<double>("SELECT COALESCE(AVG(CAST(" + x + " AS REAL)), 0) FROM module_records WHERE " +
                                          live_records_of(module_id) + present)
                             .value_or(0);
        // Whole results become JSON integers, so 12.0 is sent as 12. The bound stays below 2^53,
        // where doubles still hold whole numbers exactly, and it also keeps the cast within range;
        // NaN and infinity fail the first comparison.
        if (std::fabs(v) < 9e15 && v == std::trunc(v)) return static_cast<std::int64_t>(v);
        // Sums keep two decimals and averages one, so an average of 3.14159 is sent as 3.1.
        double rounded = sum ? round_to(v, 100) : round_to(v, 10);
        if (!std::isfinite(rounded)) return nullptr;
        return rounded;
    } catch (const sql::Error&) {
        return 0;
    }
}

// An entry needs a text label and some metric member to be shown. A metric that is not text is
// read as "count", while an unknown metric name is kept in the reply and gets the value 0.
std::optional<nlohmann::json> compute_stats_card(const nlohmann::json& entry,
                                                 const std::map<std::string, std::string>& field_types,
                                                 ReadDb& conn, std::int64_t module_id) {
    if (!entry.is_object()) return std::nullopt;
    auto label = entry.find("label");
    auto metric_it = entry.find("metric");
    if (label == entry.end() || !label->is_string() || metric_it == entry.end()) return std::nullopt;
    std::string metric = metric_it->is_string() ? metric_it->get<std::string>() : "count";
    std::string key = json_text_member(entry, "fieldKey");
    std::string filter = json_text_member(entry, "filterValue");
    auto type = field_types.find(key);
    // A key that matches no live field gets an empty type. Only the "filtered" metric looks at the
    // type.
    std::string field_type = type == field_types.end() ? std::string() : type->second;
    return nlohmann::json{{"label", *label},
                          {"metric", metric},
                          {"fieldKey", key},
                          {"filterValue", filter},
                          {"value", card_metric_value(conn, module_id, metric, key, filter, field_type)}};
}

// The load finishes before the first insertion, so an AppError from it leaves the map empty.
// Definitions without a text key and a text type are skipped.
std::map<std::string, std::string> live_field_types(ReadDb& conn, std::int64_t module_id) {
    std::map<std::string, std::string> types;
    try {
        for (const auto& f : load_module_fields(conn, module_id)) {
            auto k = f.find("fieldKey");
            auto t = f.find("fieldType");
            if (k != f.end() && k->is_string() && t != f.end() && t->is_string()) types[k->get<std::string>()] = t->get<std::string>();
        }
    } catch (const AppError&) {
    }
    return types;
}

http::Response get_stats_cards(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    require_module_perm(user, id, "view");
    nlohmann::json cards = nlohmann::json::array();
    {
        auto db = state.read_db();
        nlohmann::json stored;
        try {
            // The outer optional is empty when there is no such row, the inner one when the column
            // is NULL. Parsing runs without exceptions, so malformed text gives a discarded value
            // that fails the array test below. All these cases end in an empty card list.
            if (auto text = db->one<std::optional<std::string>>("SELECT stats_cards FROM modules WHERE id = ?1", id); text && *text)
                stored = nlohmann::json::parse(**text, nullptr, false);
        } catch (const sql::Error&) {
        }
        if (stored.is_array() && !stored.empty()) {
            // Loaded once for all cards, and only when there are cards to compute.
            auto types = live_field_types(*db, id);
            for (const auto& entry : stored)
                if (auto card = compute_stats_card(entry, types, *db, id)) cards.push_back(std::move(*card));
        }
    }
    return http::json_reply(nlohmann::json{{"cards", std::move(cards)}});
}

http::Response save_stats_cards(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    nlohmann::json body = req.json_value();
    require_admin(user);
    // A body without a "cards" member saves an empty array and so removes the stored cards.
    // Whatever is under "cards" is stored without a check of its shape; get_stats_cards does the
    // filtering when it reads.
    nlohmann::json cards = nlohmann::json::array();
    if (body.is_object())
        if (auto it = body.find("cards"); it != body.end()) cards = *it;
    // Invalid UTF-8 is replaced by the Unicode replacement character; with the default handler
    // dump would throw.
    std::string text = cards.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
        auto db = state.lock_db();
        db->exec("UPDATE modules SET stats_cards = ?1 WHERE id = ?2", text, id);
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// ---- Dashboard overview ----------------------------------------------------------------------

namespace {

// A count of 3 starting at 2 gives "?2, ?3, ?4". Callers must bind their values from the same
// first number.
std::string numbered_placeholders(std::size_t count, int first) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += "?" + std::to_string(first + static_cast<int>(i));
    }
    return out;
}

}  // namespace

// The live records of the module whose value under key (already checked) is not blank. An ID-card
// field normally has an index whose entries hold the value, so the count reads that index instead
// of every record: the unique index holds exactly the live records with a value; the plain index
// holds every record of the module, so the records in the bin (found through the module's index
// by bin time, which the planner's statistics cannot tell is narrow) are taken off again. Without
// either, every live record is read. One statement, so both counts see one state of the database.
std::int64_t count_filled_values(ReadDb& conn, std::int64_t module_id, const std::string& key) {
    const std::string m = std::to_string(module_id);
    // NULL and text made only of spaces both count as blank. The indexed flag picks the form of
    // the value expression, because SQLite can use an index on an expression only where the query
    // repeats that expression.
    auto filled = [&](bool indexed) { return "TRIM(COALESCE(" + record_value_sql(key, indexed) + ", '')) != ''"; };
    std::string sql;
    // The index must be known to exist before it is named, since INDEXED BY makes the statement
    // fail when that index cannot be used.
    if (has_unique_field_index(conn, module_id, key)) {
        sql = "SELECT COUNT(*) FROM module_records INDEXED BY " + unique_field_index_name(module_id, key) + " WHERE " +
              live_records_of(module_id) + " AND " + record_value_sql(key, true) + " IS NOT NULL AND " + filled(true);
    } else if (has_field_index(conn, module_id, key)) {
        // With 120 filled values in the index and 5 of them on records in the bin, the result is
        // 115.
        sql = "SELECT (SELECT COUNT(*) FROM module_records INDEXED BY " + field_index_name(module_id, key) +
              " WHERE module_id = " + m + " AND " + filled(true) +
              ") - (SELECT COUNT(*) FROM module_records INDEXED BY idx_records_module WHERE module_id = " + m +
              " AND deleted_at IS NOT NULL AND " + filled(true) + ")";
    } else {
        sql = "SELECT COUNT(*) FROM module_records WHERE " + live_records_of(module_id) + " AND " + filled(false);
    }
    return conn.one<std::int64_t>(sql).value_or(0);
}

// Looks at one ID-card field per module, the first by sort_order. A module whose key lookup fails
// is passed over, but an error from the count itself reaches the caller.
std::optional<std::int64_t> population_field(ReadDb& conn, const std::vector<std::int64_t>& module_ids) {
    std::optional<std::int64_t> best;
    std::int64_t best_count = 0;
    for (std::int64_t id : module_ids) {
        std::optional<std::string> key;
        try {
            key = conn.one<std::string>(
                "SELECT field_key FROM module_fields WHERE module_id = ?1 AND field_type = 'idcard' "
                "AND deleted_at IS NULL ORDER BY sort_order LIMIT 1",
                id);
        } catch (const sql::Error&) {
            continue;
        }
        if (!key || !is_safe_field_key(*key)) continue;
        std::int64_t count = count_filled_values(conn, id, *key);
        // Counts of 40, 55 and 55 choose the third module. The test against 0 is needed because
        // best_count starts at 0 and the comparison accepts equal counts.
        if (count > 0 && count >= best_count) {
            best = id;
            best_count = count;
        }
    }
    return best;
}

// Grouping gives no row for a module without live records, so it is absent from the map and the
// caller has to supply zeros.
std::map<std::int64_t, ModuleRecordStats> module_record_stats(ReadDb& conn,
                                                              const std::vector<std::int64_t>& module_ids,
                                                              const std::string& start) {
    std::map<std::int64_t, ModuleRecordStats> out;
    if (module_ids.empty()) return out;
    sql::Statement st(conn,
                      "SELECT module_id, COUNT(*), SUM(CASE WHEN created_at >= ?1 THEN 1 ELSE 0 END), MAX(updated_at) "
                      "FROM module_records WHERE deleted_at IS NULL AND module_id IN (" +
                          numbered_placeholders(module_ids.size(), 2) + ") GROUP BY module_id");
    // The time stamp takes ?1, which moves the module ids to ?2 onwards, matching the first number
    // given to numbered_placeholders.
    st.bind(1, start);
    for (std::size_t i = 0; i < module_ids.size(); ++i) st.bind(static_cast<int>(i + 2), module_ids[i]);
    while (st.step())
        out[st.i64(0)] = ModuleRecordStats{st.i64(1), st.is_null(2) ? 0 : st.i64(2), st.opt_text(3)};
    return out;
}

// Fields of type text and file count toward the total but not as visualizable. A module without
// live fields is absent from the result.
std::map<std::int64_t, ModuleFieldStats> module_field_stats(ReadDb& conn,
                                                            const std::vector<std::int64_t>& module_ids) {
    std::map<std::int64_t, ModuleFieldStats> out;
    if (module_ids.empty()) return out;
    sql::Statement st(conn,
                      "SELECT module_id, COUNT(*), SUM(CASE WHEN field_type NOT IN ('text', 'file') THEN 1 ELSE 0 END) "
                      "FROM module_fields WHERE deleted_at IS NULL AND module_id IN (" +
                          numbered_placeholders(module_ids.size(), 1) + ") GROUP BY module_id");
    for (std::size_t i = 0; i < module_ids.size(); ++i) st.bind(static_cast<int>(i + 1), module_ids[i]);
    while (st.step()) out[st.i64(0)] = ModuleFieldStats{st.i64(1), st.is_null(2) ? 0 : st.i64(2)};
    return out;
}

std::int64_t active_user_count(ReadDb& conn) {
    return conn.one<std::int64_t>("SELECT COUNT(*) FROM users WHERE status = 'active'").value_or(0);
}

// Runs one grouped query each for records and fields over all listed modules, then joins the
// results by module id while adding up the totals.
http::Response dashboard_overview(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    if (!user.is_admin() &&
        std::find(user.permissions.begin(), user.permissions.end(), "dashboard:view") == user.permissions.end())
        throw app_error_forbidden(msg::no_permission);
    const std::string start = today_start();

    auto db = state.read_db();
    auto st = db->query(
        "SELECT id, name, COALESCE(icon, '') FROM modules WHERE status = 'active' AND COALESCE(is_builtin, 0) = 0 "
        "ORDER BY sort_order, id");
    // Filtering comes before the ids are collected, so the totals, the module counts and the
    // choice of population module cover only what this user may view.
    std::vector<IdTextTextRow> modules = filter_viewable_modules(collect_id_text_text_rows(st), user);
    std::vector<std::int64_t> ids;
    for (const auto& m : modules) ids.push_back(m.id);

    std::optional<std::int64_t> population = population_field(*db, ids);
    auto records = module_record_stats(*db, ids, start);
    auto fields = module_field_stats(*db, ids);
    nlohmann::json entries = nlohmann::json::array();
    std::int64_t total = 0, today_new = 0, empty = 0;
    for (const auto& m : modules) {
        // Starts from zeros, which stand when the grouped query returned no row for the module;
        // such a module also counts as empty below.
        ModuleRecordStats r;
        if (auto it = records.find(m.id); it != records.end()) r = it->second;
        ModuleFieldStats f;
        if (auto it = fields.find(m.id); it != fields.end()) f = it->second;
        total += r.record_count;
        today_new += r.today_new;
        if (r.record_count == 0) ++empty;
        entries.push_back({{"moduleId", m.id},
                           {"moduleName", m.text},
                           {"icon", m.text2},
                           {"totalRecords", r.record_count},
                           {"todayNew", r.today_new},
                           {"lastUpdated", r.last_updated ? nlohmann::json(*r.last_updated) : nlohmann::json(nullptr)},
                           {"totalFieldCount", f.field_count},
                           {"visualizableFieldCount", f.visualizable_count}});
    }
    // Other users get null instead of a number, and for them the count is not queried at all.
    nlohmann::json users = user.is_admin() ? nlohmann::json(active_user_count(*db)) : nlohmann::json(nullptr);
    return http::json_reply(nlohmann::json{
        {"moduleCount", static_cast<std::uint64_t>(modules.size())},
        {"totalRecords", total},
        {"todayNew", today_new},
        {"userCount", std::move(users)},
        {"emptyModuleCount", empty},
        {"populationModuleId", population ? nlohmann::json(*population) : nlohmann::json(nullptr)},
        {"modules", std::move(entries)},
    });
}
