/*
 * Serves the home page's statistic cards: it stores and edits their definitions, computes their
 * figures and proposes new cards. The write routes authenticate, require an administrator and work
 * on the handle from lock_db, while the reading routes use read_db. No figure is stored.
 * home_stat_values loads the cards the user may see, looks up the field types of their modules
 * once and runs the queries of each card through home_stat_metric_value, where a failing query
 * blanks that figure and not the whole reply. Suggestions are derived from module names, field
 * names and select options, then freed of duplicates and ranked by score.
 */
#include "server/stats/home_stats.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/permissions.hpp"
#include "server/core/state.hpp"
#include "server/modules/modules.hpp"
#include "server/stats/dashboard.hpp"

namespace {

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* bad_title = "标签长度需为 1-16 字";
constexpr const char* bad_metric = "不支持的统计类型";
constexpr const char* bad_color = "不支持的颜色主题";
constexpr const char* split_needs = "双数统计需提供字段和两个值";
constexpr const char* filtered_needs = "筛选类型需提供字段和值";
constexpr const char* field_needed = "该统计类型需提供字段";
constexpr const char* bad_field_key = "字段标识不合法";
constexpr const char* module_unusable = "模块不存在或已停用";
constexpr const char* card_missing = "卡片不存在";
constexpr const char* deleted_module = "已删除模块";
}  // namespace msg

// The same limit is written out in msg::bad_title, so the two change together.
constexpr std::size_t max_title_chars = 16;
// Each type listed here also has its branch in home_stat_metric_value. A type added only here
// would pass validation and then show no figure.
constexpr std::string_view metric_types[] = {"total", "filtered", "distinct", "sum", "split"};
constexpr std::string_view colors[] = {"red", "blue", "cyan", "pink", "teal", "green", "orange", "purple"};

template <class Range>
bool one_of(const Range& range, std::string_view v) {
    return std::find(std::begin(range), std::end(range), v) != std::end(range);
}

// An empty string counts as missing, so a form that sends "" for a required field is refused just
// like one that leaves it out.
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

// An absent value becomes JSON null, so the key stays in the reply; an empty string stays an empty
// string.
nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// card_from_row reads these columns by position, 0 to 10, so the order here and there must change
// together. The queries must name the table c, and a column appended after this list is number 11.
constexpr const char* card_columns =
    "c.id, c.title, c.icon, c.color, c.metric_type, c.module_id, c.field_key, c.filter_value, c.split_value_b, "
    "c.sort_order, c.is_hero";

// Fills HomeStatCard by member order, so reordering the struct's members breaks this just as
// reordering card_columns does.
HomeStatCard card_from_row(const sql::Statement& st) {
    return HomeStatCard{st.i64(0),       st.text(1),      st.text(2),      st.text(3),
                        st.text(4),      st.i64(5),       st.opt_text(6),  st.opt_text(7),
                        st.opt_text(8),  st.i64(9),       st.i64(10) != 0};
}

// A failing query reads as a missing card, so the update and hero routes then answer 404 instead
// of a server error.
bool card_exists(ReadDb& conn, std::int64_t id) {
    try {
        return conn.one<std::int64_t>("SELECT 1 FROM home_stat_cards WHERE id = ?1", id).has_value();
    } catch (const sql::Error&) {
        return false;
    }
}

}  // namespace

void validate_home_stat_field_key(const std::string& key) {
    if (!is_safe_field_key(key)) throw app_error_bad_request(msg::bad_field_key);
}

void validate_home_stat_card(const HomeStatCardReq& body) {
    // The trimmed title is measured, so a title of blanks alone counts 0 and is refused. Create
    // and update trim again when storing, which keeps the stored title within the checked length.
    std::size_t n = text::char_count(text::trim(body.title));
    if (n == 0 || n > max_title_chars) throw app_error_bad_request(msg::bad_title);
    if (!one_of(metric_types, body.metric_type)) throw app_error_bad_request(msg::bad_metric);
    if (!one_of(colors, body.color)) throw app_error_bad_request(msg::bad_color);
    const std::string& m = body.metric_type;
    // A total counts whole records, so its optional fields are neither required nor checked;
    // home_stat_metric_value doesn't read them for this type either.
    if (m == "total") return;
    if (m == "split") {
        if (!present(body.field_key) || !present(body.filter_value) || !present(body.split_value_b))
            throw app_error_bad_request(msg::split_needs);
    } else if (m == "filtered") {
        // What remains after this branch is distinct and sum, which need a field but no value to
        // compare with.
        if (!present(body.field_key) || !present(body.filter_value)) throw app_error_bad_request(msg::filtered_needs);
    } else if (!present(body.field_key)) {
        throw app_error_bad_request(msg::field_needed);
    }
    // Each path that gets here has passed a present() check on field_key, which makes the
    // dereference valid.
    validate_home_stat_field_key(*body.field_key);
}

http::Response list_home_stat_cards(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    nlohmann::json cards = nlohmann::json::array();
    auto db = state.read_db();
    // The left join keeps cards whose module row is gone and gives them the msg::deleted_module
    // text as name, so they can still be found and removed. home_stat_values uses an inner join
    // instead and leaves such cards out.
    auto st = db->query(std::string("SELECT ") + card_columns + ", COALESCE(m.name, ?1) FROM home_stat_cards c " +
                            "LEFT JOIN modules m ON m.id = c.module_id ORDER BY c.sort_order, c.id",
                        msg::deleted_module);
    while (st.step()) {
        HomeStatCard c = card_from_row(st);
        cards.push_back({{"id", c.id},
                         {"title", c.title},
                         {"icon", c.icon},
                         {"color", c.color},
                         {"metricType", c.metric_type},
                         {"moduleId", c.module_id},
                         {"moduleName", st.text(11)},
                         {"fieldKey", opt_json(c.field_key)},
                         {"filterValue", opt_json(c.filter_value)},
                         {"splitValueB", opt_json(c.split_value_b)},
                         {"sortOrder", c.sort_order},
                         {"isHero", c.is_hero}});
    }
    return http::json_reply(nlohmann::json{{"cards", std::move(cards)}});
}

http::Response create_home_stat_card(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto body = req.json<HomeStatCardReq>();
    require_admin(user);
    validate_home_stat_card(body);
    auto db = state.lock_db();
    // Stays false both when the module is missing or not active and when the lookup itself fails;
    // either way the client gets the same 400.
    bool usable = false;
    try {
        usable = db->one<std::int64_t>("SELECT 1 FROM modules WHERE id = ?1 AND status = 'active'", body.module_id)
                     .has_value();
    } catch (const sql::Error&) {
    }
    if (!usable) throw app_error_bad_request(msg::module_unusable);
    // New cards go to the end: with a highest sort_order of 4 the card gets 5, and in an empty
    // table it gets 1. After a reorder of three cards, numbered 0 to 2, the next one gets 3.
    std::int64_t position = db->one<std::int64_t>("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM home_stat_cards").value_or(1);
    std::string now = now_timestamp();
    // ?10 is used twice, so a new card starts with equal creation and update times. is_hero is not
    // listed and takes the column's default.
    db->exec(
        "INSERT INTO home_stat_cards (title, icon, color, metric_type, module_id, field_key, filter_value, "
        "split_value_b, sort_order, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10)",
        text::trim(body.title), body.icon, body.color, body.metric_type, body.module_id, body.field_key,
        body.filter_value, body.split_value_b, position, now);
    // SQLite keeps this id per connection, so it has to be read from the same handle before
    // another insert runs on it.
    std::int64_t id = sqlite3_last_insert_rowid(db->handle());
    return http::json_reply(nlohmann::json{{"id", id}});
}

http::Response update_home_stat_card(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    auto body = req.json<HomeStatCardReq>();
    require_admin(user);
    validate_home_stat_card(body);
    auto db = state.lock_db();
    if (!card_exists(*db, id)) throw app_error_not_found(msg::card_missing);
    // sort_order and is_hero are not in the SET list, so editing a card keeps its position and its
    // hero mark.
    db->exec(
        "UPDATE home_stat_cards SET title = ?1, icon = ?2, color = ?3, metric_type = ?4, module_id = ?5, "
        "field_key = ?6, filter_value = ?7, split_value_b = ?8, updated_at = ?9 WHERE id = ?10",
        text::trim(body.title), body.icon, body.color, body.metric_type, body.module_id, body.field_key,
        body.filter_value, body.split_value_b, now_timestamp(), id);
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response delete_home_stat_card(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    require_admin(user);
    auto db = state.lock_db();
    // The number of deleted rows doubles as the existence check, so no separate lookup is needed.
    if (db->exec("DELETE FROM home_stat_cards WHERE id = ?1", id) == 0) throw app_error_not_found(msg::card_missing);
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response reorder_home_stat_cards(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto body = req.json<HomeStatReorderReq>();
    require_admin(user);
    auto db = state.lock_db();
    // The new positions take effect together at the commit, so a reader doesn't meet a
    // half-renumbered list.
    sql::Transaction tx(*db);
    sql::Statement st(*db, "UPDATE home_stat_cards SET sort_order = ?1 WHERE id = ?2");
    // The position in the request becomes the sort order: ids [7, 3, 9] give card 7 the value 0,
    // card 3 the value 1 and card 9 the value 2. An id sent twice ends with its later position, an
    // id without a row changes nothing, and cards left out keep their old number. The reading
    // queries break ties by id.
    for (std::size_t i = 0; i < body.ids.size(); ++i) {
        st.run(static_cast<std::int64_t>(i), body.ids[i]);
    }
    tx.commit();
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response set_hero_home_stat_card(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    require_admin(user);
    auto db = state.lock_db();
    // Must come before the updates: with an unknown id the first would clear the current hero and
    // the second would set none.
    if (!card_exists(*db, id)) throw app_error_not_found(msg::card_missing);
    // Clearing all cards and marking one belong in one transaction, so that no commit leaves the
    // page without its hero or with two.
    sql::Transaction tx(*db);
    db->exec("UPDATE home_stat_cards SET is_hero = 0");
    db->exec("UPDATE home_stat_cards SET is_hero = 1 WHERE id = ?1", id);
    tx.commit();
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// ---- Values ----------------------------------------------------------------------------------

std::int64_t home_stat_filtered_count(ReadDb& conn, std::int64_t module_id, const std::string& field_key,
                                      const std::string& filter_value, const std::string& field_type) {
    // Checked before the key reaches the query. Inside figure() the AppError thrown here turns
    // into an empty figure.
    validate_home_stat_field_key(field_key);
    return count_filtered_records(conn, module_id, field_key, filter_value, field_type);
}

namespace {

// One figure: nothing when its query fails (logged as a database failure) or its key is unusable.
template <class F>
std::optional<double> figure(F&& compute) {
    try {
        return compute();
    } catch (const AppError&) {
        return std::nullopt;
    } catch (const sql::Error& e) {
        // Called for its logging alone; the error it returns is dropped, so the other cards still
        // get their figures.
        app_error_internal(e);
        return std::nullopt;
    }
}

}  // namespace

std::pair<std::optional<double>, std::optional<double>> home_stat_metric_value(
    ReadDb& conn, const HomeStatCard& card, const std::map<std::string, std::string>& field_types) {
    const std::int64_t m = card.module_id;
    const std::string& t = card.metric_type;
    if (t == "total")
        return {figure([&] {
                    return double(count_live_records(conn, m));
                }),
                std::nullopt};
    // From here on the card needs a field. A stored row without one yields two empty figures
    // rather than an error.
    if (!card.field_key) return {};
    const std::string& key = *card.field_key;
    if (t == "sum" || t == "distinct") {
        // The key becomes part of the SQL text below, so it is checked first, even though create
        // and update already validated it.
        if (!is_safe_field_key(key)) return {};
        if (t == "sum") return {figure([&] { return sum_field_values(conn, m, key); }), std::nullopt};
        return {figure([&] {
                    // x is an SQL expression for the field's value, used three times in the query.
                    // Null and empty values are left out: the values A, A, B, "" and null count as
                    // 2.
                    std::string x = record_value_sql(conn, m, key);
                    return double(conn.one<std::int64_t>(select_records_sql("COUNT(DISTINCT " + x + ")",
                                                                            live_records_of(m) + " AND " + x +
                                                                                " IS NOT NULL AND " + x + " != ''"))
                                      .value_or(0));
                }),
                std::nullopt};
    }
    // A field that is not in the map, such as a deleted one, is counted with an empty type instead
    // of being refused.
    auto type_it = field_types.find(key);
    const std::string type = type_it == field_types.end() ? std::string() : type_it->second;
    auto count_of = [&](const std::string& value) {
        return figure([&] { return double(home_stat_filtered_count(conn, m, key, value, type)); });
    };
    if (t == "filtered") {
        if (!card.filter_value) return {};
        return {count_of(*card.filter_value), std::nullopt};
    }
    if (t == "split") {
        if (!card.filter_value || !card.split_value_b) return {};
        // The two counts run separately, so one may be empty while the other still shows a number.
        return {count_of(*card.filter_value), count_of(*card.split_value_b)};
    }
    // Reached only by a stored metric type that none of the branches above knows.
    return {};
}

http::Response home_stat_values(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    nlohmann::json cards = nlohmann::json::array();
    auto db = state.read_db();
    // The cards are collected first and the statement's block ends before the counting queries
    // start on the same connection.
    std::vector<HomeStatCard> visible;
    {
        auto st = db->query(std::string("SELECT ") + card_columns +
                            " FROM home_stat_cards c JOIN modules m ON m.id = c.module_id AND m.status = 'active' "
                            "ORDER BY c.sort_order, c.id");
        while (st.step()) {
            HomeStatCard c = card_from_row(st);
            // The join already dropped cards of missing or inactive modules; this drops those the
            // user may not view, before any figure is computed for them.
            if (can_view_module(user, c.module_id)) visible.push_back(std::move(c));
        }
    }
    std::map<std::int64_t, std::map<std::string, std::string>> types;
    // One lookup per module, however many cards share it. It runs outside figure(), so an
    // exception here ends the request instead of blanking one card.
    for (const auto& c : visible)
        if (!types.count(c.module_id)) types[c.module_id] = live_field_types(*db, c.module_id);
    // JSON has no infinity or NaN, so such a result, for example from an overflowing sum, is sent
    // as null like a missing figure.
    auto number = [](const std::optional<double>& v) {
        return v && std::isfinite(*v) ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    for (const auto& c : visible) {
        auto [value, value_b] = home_stat_metric_value(*db, c, types[c.module_id]);
        cards.push_back({{"id", c.id},
                         {"title", c.title},
                         {"icon", c.icon},
                         {"color", c.color},
                         {"metricType", c.metric_type},
                         {"moduleId", c.module_id},
                         {"value", number(value)},
                         {"valueB", number(value_b)},
                         {"isHero", c.is_hero}});
    }
    return http::json_reply(nlohmann::json{{"cards", std::move(cards)}});
}

// ---- Suggestions -----------------------------------------------------------------------------

namespace {

// Compares bytes. In UTF-8 text a match still falls on whole characters, since no character's
// encoding occurs inside another's.
bool contains_any(const std::string& s, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != std::string::npos; });
}

bool ends_with(const std::string& s, std::string_view tail) { return std::string_view(s).ends_with(tail); }

// Has to stay an aggregate: brace initialization then lets the word lists live as long as the
// static table. With a constructor taking the list, words would point to an array that is already
// gone.
struct ModuleRule {
    std::initializer_list<std::string_view> words;
    const char* icon;
    const char* color;
    std::int32_t score;
};

void module_proposal(std::vector<HomeCardSuggestion>& out, std::int64_t id, const std::string& name) {
    static const ModuleRule rules[] = {
        {{"低保"}, "Star", "orange", 90},       {{"特困"}, "Bell", "red", 88},
        {{"残疾"}, "FirstAidKit", "purple", 86}, {{"脱贫", "监测"}, "DataAnalysis", "cyan", 84},
        {{"党员"}, "Medal", "red", 80},
    };
    // The fallback proposal, blue with score 50, which the matches below adjust. Each module gets
    // exactly one total proposal.
    HomeCardSuggestion s{name + "总数", name, "「" + name + "」模块的记录总数", std::nullopt, std::nullopt,
                         "DataAnalysis", "blue", "total", id, 50};
    // Population words win over the rule table, so a name holding both 人口 and 低保 becomes 总人口 with
    // score 100.
    if (contains_any(name, {"居住", "家庭", "人口", "户籍"})) {
        s.title = "总人口";
        s.icon = "User";
        s.score = 100;
    } else {
        // The first match wins, so table order matters: a name holding both 残疾 and 党员 takes the
        // purple 残疾 entry with score 86.
        for (const auto& r : rules)
            if (contains_any(name, r.words)) {
                s.icon = r.icon;
                s.color = r.color;
                s.score = r.score;
                break;
            }
    }
    out.push_back(std::move(s));
}

// The checks are independent and one field can yield several proposals: a number field whose name
// holds both 户号 and 金额 gives a distinct card and a sum card.
void field_proposals(std::vector<HomeCardSuggestion>& out, std::int64_t module_id, const std::string& module_name,
                     const std::string& key, const std::string& name, const std::string& type,
                     const std::optional<std::string>& options) {
    if ((type == "text" || type == "number") && contains_any(name, {"户号", "户编号"})) {
        HomeCardSuggestion s{"", module_name, "按「" + module_name + "." + name + "」去重计户数", key, std::nullopt,
                             "House", "cyan", "distinct", module_id, 70};
        if (contains_any(module_name, {"居住", "家庭", "人口", "户籍", "村民"})) {
            s.title = "总户数";
            s.color = "green";
            s.score = 95;
        } else {
            // Avoids doubling the character 户: 低保户 becomes 低保户数, while 低保 becomes 低保户数 as well.
            s.title = ends_with(module_name, "户") ? module_name + "数" : module_name + "户数";
        }
        out.push_back(std::move(s));
    }
    if ((type == "select" || type == "multiselect") && options) {
        // Parsing without exceptions turns malformed text into a discarded value, which is_array()
        // rejects, so the field just gets no option proposals.
        nlohmann::json parsed = nlohmann::json::parse(*options, nullptr, false);
        bool texts = parsed.is_array() &&
                     std::all_of(parsed.begin(), parsed.end(), [](const nlohmann::json& o) { return o.is_string(); });
        // A single option that is not a string rules out the whole list, which also keeps
        // get<std::string>() below from throwing.
        if (texts) {
            for (const auto& o : parsed) {
                const std::string option = o.get<std::string>();
                const std::string reason = "「" + module_name + "." + name + "」选「" + option + "」的人数";
                if (contains_any(option, {"党员", "中共党员"})) {
                    // The two plain spellings share the title 党员人数. Otherwise an option ending in
                    // 人 or 数 is its own title, and others get 人数 added: 预备党员 becomes 预备党员人数.
                    std::string title = option == "中共党员" || option == "党员"            ? "党员人数"
                                        : ends_with(option, "人") || ends_with(option, "数") ? option
                                                                                           : option + "人数";
                    out.push_back({title, module_name, reason, key, option, "Medal", "red", "filtered", module_id, 75});
                }
                // Not an else branch: 在册党员 passes both tests and yields two proposals titled
                // 在册党员人数. They differ only in look and score, and home_card_suggestions keeps the
                // first, with the medal.
                if (contains_any(option, {"正常", "在册", "在职", "已脱贫"}))
                    out.push_back({option + "人数", module_name, reason, key, option, "Flag", "green", "filtered",
                                   module_id, 55});
            }
        }
    }
    if (type == "number" && contains_any(name, {"金额", "补助", "收入", "费用", "合计"}))
        out.push_back({name + "合计", module_name, "「" + module_name + "." + name + "」全部记录求和", key, std::nullopt,
                       "Wallet", "orange", "sum", module_id, 60});
}

}  // namespace

std::vector<HomeCardSuggestion> home_card_suggestions(ReadDb& conn) {
    std::vector<HomeCardSuggestion> all;
    auto modules = conn.query(
        "SELECT id, name FROM modules WHERE status = 'active' AND COALESCE(is_builtin, 0) = 0 ORDER BY sort_order, id");
    auto rows = collect_id_text_rows(modules);
    sql::Statement fields(conn,
                          "SELECT field_key, name, field_type, options FROM module_fields "
                          "WHERE module_id = ?1 AND deleted_at IS NULL ORDER BY sort_order, id");
    for (const auto& m : rows) {
        module_proposal(all, m.id, m.text);
        // One prepared statement serves all modules, so it must be reset before the next id is
        // bound.
        fields.reset();
        fields.bind(1, m.id);
        while (fields.step()) {
            // A null or number in the key, name or type column aborts the whole list with a
            // mismatch error. options is left out of the check because it may be null.
            for (int col : {0, 1, 2})
                if (fields.column_type(col) != SQLITE_TEXT) throw sql::Error(SQLITE_MISMATCH, "field column is not text");
            field_proposals(all, m.id, m.text, fields.text(0), fields.text(1), fields.text(2), fields.opt_text(3));
        }
    }
    std::vector<HomeCardSuggestion> kept;
    std::set<std::string> seen;
    for (auto& s : all) {
        // Two proposals are the same when module, metric, field, value and title agree; icon,
        // color, reason and score don't count. The key is built before s is moved from.
        std::string key = std::to_string(s.module_id) + "|" + s.metric_type + "|" + s.field_key.value_or("") + "|" +
                          s.filter_value.value_or("") + "|" + s.title;
        if (seen.insert(key).second) kept.push_back(std::move(s));
    }
    // Highest score first, then title in byte order; full ties keep the order of modules and
    // fields. Sorting after the duplicates are gone means the first one produced survives,
    // whatever its score.
    std::stable_sort(kept.begin(), kept.end(), [](const HomeCardSuggestion& a, const HomeCardSuggestion& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.title < b.title;
    });
    return kept;
}

http::Response suggest_home_stat_cards(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::vector<HomeCardSuggestion> list;
    {
        auto db = state.read_db();
        list = home_card_suggestions(*db);
    }
    nlohmann::json out = nlohmann::json::array();
    // The score is not sent; the order of the array carries the ranking.
    for (const auto& s : list)
        out.push_back({{"title", s.title},
                       {"icon", s.icon},
                       {"color", s.color},
                       {"moduleId", s.module_id},
                       {"moduleName", s.module_name},
                       {"metricType", s.metric_type},
                       {"fieldKey", opt_json(s.field_key)},
                       {"filterValue", opt_json(s.filter_value)},
                       {"reason", s.reason}});
    return http::json_reply(nlohmann::json{{"suggestions", std::move(out)}});
}
