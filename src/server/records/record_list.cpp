// The record list, the value suggestions of a record form and the household view, with the row
// readers and small helpers the record routes share.
#include "server/records/record_list.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>
#include <variant>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/fts.hpp"
#include "server/core/permissions.hpp"
#include "server/core/settings.hpp"
#include "server/core/state.hpp"
#include "server/files/backups.hpp"
#include "server/files/files.hpp"
#include "server/modules/modules.hpp"
#include "server/records/record_filters.hpp"
#include "server/records/record_totals.hpp"
#include "server/records/records.hpp"

using nlohmann::json;

namespace {

namespace msg {
// Reasons build_family_view puts in the reply's "reason" member. The first goes with enabled
// false; the other three go with enabled true and an empty members list.
constexpr const char* family_fields_gone = "字段配置失效";
constexpr const char* family_no_idcard_field = "本模块没有身份证字段";
constexpr const char* family_no_idcard = "本记录身份证号为空";
constexpr const char* family_not_found = "未在家庭成员表里找到本人";
}  // namespace msg

constexpr std::int64_t max_page_size = 1000;
constexpr std::int64_t default_page_size = 20;
constexpr int max_suggestions = 12;

// Runs body(guarded) once plain and, when SQLite meets stored data that is not JSON, once more
// with json_valid guards, so one bad record fails nothing while the plain form keeps the
// per-field indexes usable.
template <class F>
void with_json_retry(F&& body) {
    // The body may run twice, so it must reset or overwrite whatever it gathers outside itself.
    // Errors other than malformed JSON pass straight through, and so does an error of the second,
    // guarded run.
    try {
        body(false);
    } catch (const sql::Error& e) {
        if (!is_malformed_json(e)) throw;
        body(true);
    }
}

std::string guard_if(bool guarded, std::string sql) { return guarded ? with_json_guards(std::move(sql)) : sql; }

// Only the expression is compared, so a single term on id counts as id order whatever its other
// member says.
bool is_id_order(const std::vector<OrderTerm>& order) { return order.size() == 1 && order[0].expr == "id"; }

// What tells one list's counts from another's: its condition, the values bound to it, and what
// it groups by.
std::string counts_cache_key(const std::string& where, const std::vector<SqlParam>& params,
                             const std::optional<std::string>& group) {
    std::string key = where;
    for (const auto& p : params) {
        // The unit separator and a type letter set each value apart, so the integer 5 and the text
        // "5" give different keys. For the condition W with the values 7 and "ab" and no group,
        // the key is W, separator, i7, separator, s2:ab, separator.
        key += '\x1f';
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                // The length in front keeps texts unambiguous: a value that itself holds the
                // separator cannot pass for two values, which would hand one list the counts of
                // another.
                if constexpr (std::is_same_v<V, std::string>) key += "s" + std::to_string(v.size()) + ":" + v;
                else if constexpr (std::is_same_v<V, double>) key += fmt::format("d{}", v);
                else key += "i" + std::to_string(v);
            },
            p);
    }
    key += '\x1f';
    if (group) key += "g" + *group;
    return key;
}

}  // namespace

// ---- Small helpers -------------------------------------------------------------------------------

PageWindow read_page_window(const std::map<std::string, std::string>& query) {
    // A parameter that is missing and one that does not read as an integer both take the fallback,
    // so a bad page number never refuses the request.
    auto integer_param = [&](const char* name, std::int64_t fallback) {
        auto it = query.find(name);
        return it == query.end() ? fallback : text::parse_i64(it->second).value_or(fallback);
    };
    PageWindow w;
    w.page = std::max<std::int64_t>(1, integer_param("page", 1));
    // For example, page=3 with pageSize=5000 gives a size of 1000 and an offset of 2000; page=0
    // counts as page 1.
    w.page_size = std::clamp<std::int64_t>(integer_param("pageSize", default_page_size), 1, max_page_size);
    // The page number has no upper limit, so the product can exceed 64 bits. The offset then
    // becomes the largest value, which lies past any record and gives an empty page, where a
    // wrapped product could be negative.
    if (__builtin_mul_overflow(w.page - 1, w.page_size, &w.offset)) w.offset = std::numeric_limits<std::int64_t>::max();
    return w;
}

// Parses without exceptions, so one stored text that is not JSON becomes null and the rest of a
// list still goes out. Valid JSON can also be something other than an object, so callers test
// is_object() before they look up a key.
json parse_record_data(const std::string& data) {
    json v = json::parse(data, nullptr, false);
    return v.is_discarded() ? json(nullptr) : v;
}

std::vector<std::string> non_empty_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names)
        if (!n.empty()) out.push_back(n);
    return out;
}

std::vector<std::string> numbered_placeholders(const std::vector<std::int64_t>& ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    // Numbering starts at ?2 because ?1 is left to one other value of the statement: three ids
    // give ?2, ?3, ?4. Only the number of ids matters here; the caller must bind id i at position
    // i + 2.
    for (std::size_t i = 0; i < ids.size(); ++i) out.push_back("?" + std::to_string(i + 2));
    return out;
}

std::optional<std::string> load_module_name(ReadDb& conn, std::int64_t module_id) {
    try {
        // A database failure and a missing module both come back as no name, so callers need one
        // fallback for the two.
        return conn.one<std::string>("SELECT name FROM modules WHERE id = ?1", module_id);
    } catch (const sql::Error&) {
        return std::nullopt;
    }
}

std::optional<std::string> query_optional_text(ReadDb& conn, std::string_view sql_text, std::int64_t a,
                                               const std::string& b) {
    sql::Statement st(conn, sql_text);
    // Checked before binding, so that a statement text with more or fewer parameters fails at once
    // with a clear error.
    if (sqlite3_bind_parameter_count(st.handle()) != 2) throw sql::Error(SQLITE_RANGE, "expected two parameters");
    st.bind(1, a);
    st.bind(2, b);
    // Only the first row is looked at, and its first column must hold TEXT: NULL, a number or a
    // blob counts as no result.
    if (!st.step() || st.column_type(0) != SQLITE_TEXT) return std::nullopt;
    return st.text(0);
}

std::vector<std::int64_t> collect_row_ids(sql::Statement& st) {
    std::vector<std::int64_t> ids;
    while (true) {
        if (!st.step()) break;
        // Values of another type are passed over, while a failing step still throws, so a database
        // error cannot look like a shorter list.
        if (st.column_type(0) == SQLITE_INTEGER) ids.push_back(st.i64(0));
    }
    return ids;
}

std::optional<std::string> suggestion_text(sql::Statement& st) {
    std::string out;
    switch (st.column_type(0)) {
        case SQLITE_INTEGER:
            out = std::to_string(st.i64(0));
            break;
        case SQLITE_FLOAT: {
            char buf[400];
            // Fixed notation gives the shortest digits that read back as the same number, without
            // an exponent: 2.0 becomes "2" and 1e21 becomes a 1 with 21 zeros. The largest double
            // needs 309 digits, so the buffer is far longer than usual for a number.
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, st.f64(0), std::chars_format::fixed);
            if (ec != std::errc{}) return std::nullopt;
            out.assign(buf, end);
            break;
        }
        case SQLITE_TEXT:
            out = st.text(0);
            break;
        default:
            // NULL and blobs have no text to suggest.
            return std::nullopt;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::vector<std::string> collect_suggestions(sql::Statement& st) {
    std::vector<std::string> out;
    // A failing step is the query's failure and reaches the caller; a value that does not read
    // is only left out.
    while (st.step()) {
        try {
            if (auto t = suggestion_text(st)) out.push_back(std::move(*t));
        } catch (const sql::Error&) {
        }
    }
    return out;
}

// ---- Row readers -----------------------------------------------------------------------------------

RecordListRow read_list_row(sql::Statement& st) {
    RecordListRow row;
    // The columns are read by position, so every statement used with this reader must select id,
    // data, created_at, updated_at and folder_path first and in this order. The counted page
    // statement of list_records adds its total after them, as column 5.
    row.id = column_integer(st, 0);
    row.data = column_text(st, 1);
    row.created_at = column_text(st, 2);
    row.updated_at = column_text(st, 3);
    row.folder_path = column_opt_text(st, 4);
    return row;
}

json list_row_to_json(const RecordListRow& row, const std::vector<std::string>* strip_keys) {
    json data = parse_record_data(row.data);
    // Works on the parsed copy, so the stored record keeps its file data; a null strip_keys leaves
    // the data whole.
    if (strip_keys) strip_file_data(data, *strip_keys);
    return json{{"id", row.id},
                {"data", std::move(data)},
                {"createdAt", row.created_at},
                {"updatedAt", row.updated_at},
                {"folderPath", row.folder_path ? json(*row.folder_path) : json(nullptr)}};
}

json module_trash_row_json(sql::Statement& st, const std::vector<json>& fields) {
    json data = parse_record_data(column_text(st, 1));
    std::int64_t id = column_integer(st, 0);
    // The label has to be made before data is moved into the reply object below, since it is read
    // from that data.
    std::string label = record_display_name(fields, data);
    return json{{"id", id},
                {"label", std::move(label)},
                {"data", std::move(data)},
                {"deletedAt", column_text(st, 2)},
                {"deletedBy", column_text(st, 3)}};
}

TrashRow read_trash_row(sql::Statement& st) {
    TrashRow row;
    row.id = column_integer(st, 0);
    row.module_id = column_integer(st, 1);
    // The data stays as stored text here, unlike in module_trash_row_json, which parses it.
    row.data = column_text(st, 2);
    row.deleted_at = column_text(st, 3);
    row.deleted_by = column_text(st, 4);
    row.module_name = column_text(st, 5);
    return row;
}

json household_member_json(sql::Statement& st, const std::string& idcard_key, const std::string& idcard) {
    std::int64_t id = column_integer(st, 0);
    json data = parse_record_data(column_text(st, 1));
    bool self = false;
    if (data.is_object()) {
        auto it = data.find(idcard_key);
        // Only a JSON string equal to idcard marks the person; a number with the same digits, a
        // missing key or data that is not an object leaves isSelf false.
        self = it != data.end() && it->is_string() && it->get_ref<const std::string&>() == idcard;
    }
    return json{{"id", id}, {"data", std::move(data)}, {"isSelf", self}};
}

json note_row_json(sql::Statement& st) {
    return json{{"id", column_integer(st, 0)},
                {"visitDate", column_text(st, 1)},
                {"content", column_text(st, 2)},
                {"createdAt", column_text(st, 3)},
                {"createdByName", column_text(st, 4)}};
}

// ---- The record list -------------------------------------------------------------------------------

http::Response list_records(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    const auto query = req.query_map();
    require_module_perm(user, module_id, "view");

    auto param = [&](const char* name) -> const std::string* {
        auto it = query.find(name);
        return it == query.end() ? nullptr : &it->second;
    };
    const auto [page, page_size, offset] = read_page_window(query);
    const std::string* with_files = param("withFiles");
    // File data is kept only for the exact value "1"; any other value strips it, as leaving the
    // parameter out does.
    const bool keep_files = with_files && *with_files == "1";

    std::vector<RecordListRow> rows;
    std::int64_t total = 0;
    json group_count = nullptr;
    std::vector<std::string> file_keys;
    {
        auto db = state.read_db();
        const RecordTotalsCache::Ticket totals_ticket = record_totals(state).ticket(*db, module_id);  // before the snapshot begins
        auto fields = load_module_fields(*db, module_id);
        std::vector<std::string> conditions = live_list_conditions();
        // Placeholders are bound by position, the module id first. Whatever adds a condition must
        // append its values to params in the same step and the same order, or later values land on
        // the wrong placeholder.
        std::vector<SqlParam> params{module_id};
        if (!query.empty()) {
            if (const std::string* f = param("filters")) {
                json filters = json::parse(*f, nullptr, false);
                // A filters parameter that is not a JSON object is passed over, so the list comes
                // without those filters instead of being refused.
                if (!filters.is_discarded() && filters.is_object()) build_record_filters(fields, filters, conditions, params);
            }
            if (const std::string* q = param("q")) {
                std::string match = fts_match_expression(text::trim(*q));
                // Search text that yields no match expression adds no condition, so the list stays
                // as wide as without it.
                if (!match.empty()) {
                    conditions.emplace_back(text_match_condition("?"));
                    params.emplace_back(std::move(match));
                }
            }
        }
        // Judged by the conditions really added, not by the parameters sent: a request whose
        // filter and search add nothing still counts as unfiltered and can use the module's plain
        // total.
        const bool narrowed = conditions.size() > live_list_conditions().size();
        const std::string where = text::join(conditions, " AND ");

        std::optional<std::string> group;
        if (const std::string* g = param("groupField")) {
            for (const auto& f : fields) {
                auto k = f.find("fieldKey");
                if (k == f.end() || !k->is_string() || *k != *g) continue;
                // The expression becomes part of the statement text, so the key must belong to a
                // field of this module and have the form of a field key. Otherwise the list goes
                // out ungrouped, with a null groupCount.
                if (is_safe_field_key(*g)) group = record_value_sql(*g, true);
                break;
            }
        }

        std::vector<OrderTerm> order;
        if (const std::string* s = param("sort"); s && !s->empty()) {
            const std::string* o = param("order");
            // Only the exact text "desc" turns the order round. A sort that gives no terms leaves
            // the order empty, and the default below takes over.
            order = record_order_terms(fields, *s, o && *o == "desc").value_or(std::vector<OrderTerm>{});
        }
        if (order.empty()) {
            // IS NULL is 0 for records with a value and 1 for those without, so the latter come
            // last: b, NULL, a lists as a, b, NULL. The id settles ties, so that records of one
            // group do not shift between pages. A valid sort parameter takes precedence over this
            // order.
            if (group) order = {{*group + " IS NULL", ""}, {*group, ""}, {"id", ""}};
            else order = default_sort_terms(*db, module_id);
        }
        // Worked out only when files are stripped, and here because the fields do not outlive this
        // block.
        if (!keep_files) file_keys = file_field_keys(fields);

        // The total and the group count, when an earlier request counted them on this state of
        // the database: the unfiltered total of the module, or the counts of an earlier page of
        // the same filter and grouping.
        std::optional<FilteredTotalsCache::Counts> counts;
        const bool plain_total = !narrowed && !group;
        // Sort, page and page size are left out of the key on purpose: they do not change the
        // counts, so every page and order of one filter and grouping shares an entry.
        const std::string counts_key = plain_total ? std::string() : counts_cache_key(where, params, group);
        if (plain_total) {
            if (auto cached = record_totals(state).get(totals_ticket, module_id)) counts = FilteredTotalsCache::Counts{*cached, {}};
        } else {
            counts = filtered_totals(state).get(totals_ticket, module_id, counts_key);
        }
        // Stores fresh counts in the cache that was asked above and in the local counts, which the
        // reply reads. Both cache calls must use the same ticket and key, or a later request would
        // not find the entry.
        auto keep_counts = [&](const FilteredTotalsCache::Counts& c) {
            if (plain_total) record_totals(state).put(totals_ticket, module_id, c.total);
            else filtered_totals(state).put(totals_ticket, module_id, counts_key, c);
            counts = c;
        };
        auto count_rows = [&] {
            with_json_retry([&](bool guarded) {
                // NULLIF turns an empty group value into NULL, and COUNT(DISTINCT ...) skips NULL,
                // so records without a value form no group: a, a, '' and NULL give a total of 4
                // and a group count of 1.
                const std::string what = group ? "COUNT(*), COUNT(DISTINCT NULLIF(" + *group + ", ''))" : "COUNT(*)";
                sql::Statement st(*db, guard_if(guarded, select_records_sql(what, where)));
                bind_params(st, params);
                // An aggregate without GROUP BY gives one row even when nothing matches, so there
                // is a row to read after this step.
                st.step();
                FilteredTotalsCache::Counts c{st.i64(0), {}};
                if (group) c.group_count = st.i64(1);
                keep_counts(c);
            });
        };

        // A copy, because the count statement binds params alone, while the page statements also
        // take the limit and the offset, in this order and after the condition's values.
        std::vector<SqlParam> page_params = params;
        page_params.emplace_back(page_size);
        page_params.emplace_back(offset);
        // A filtered list in an order of its own has to read every matching record for its page
        // as for its total, so one statement gives both. A group count cannot be a window, and a
        // list in id order finds its page without reading every record, so those count apart.
        if (!counts && narrowed && !group && !is_id_order(order)) {
            // Stays empty when the page has no row. At offset 0 that proves a total of 0, with no
            // further query. On a later page it proves nothing: with 45 matches at 20 a page, page
            // 3 has 5 rows that each carry 45, but page 4 starts at offset 60 and has none, so the
            // records are counted apart.
            std::optional<std::int64_t> windowed;
            with_json_retry([&](bool guarded) {
                // The plain run may have read some rows before it met the malformed record;
                // without this reset the guarded run would list them twice.
                rows.clear();
                windowed.reset();
                sql::Statement st(*db, guard_if(guarded, counted_list_page_sql(where, order)));
                bind_params(st, page_params);
                while (st.step()) {
                    rows.push_back(read_list_row(st));
                    windowed = st.i64(5);
                }
            });
            // A page past the end has no row to carry the total.
            if (windowed) keep_counts({*windowed, {}});
            else if (offset == 0) keep_counts({0, {}});
            else count_rows();
        } else {
            if (!counts) count_rows();
            with_json_retry([&](bool guarded) {
                rows.clear();
                sql::Statement st(*db, guard_if(guarded, select_records_sql("id, data, created_at, updated_at, folder_path",
                                                                            where + " " + order_by_clause(order) + " LIMIT ? OFFSET ?")));
                bind_params(st, page_params);
                while (st.step()) rows.push_back(read_list_row(st));
            });
        }
        // Counts is set on each path to this point: found in a cache, or filled by keep_counts.
        total = counts->total;
        if (counts->group_count) group_count = *counts->group_count;
    }

    // The read handle has gone out of scope by now, so parsing and stripping up to 1000 records
    // does not hold it.
    json records = json::array();
    for (const auto& row : rows) records.push_back(list_row_to_json(row, keep_files ? nullptr : &file_keys));
    return http::json_reply(json{{"records", std::move(records)}, {"total", total}, {"page", page}, {"groupCount", group_count}});
}

// ---- Value suggestions -----------------------------------------------------------------------------

http::Response suggest_field_values(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    auto query = req.query_as<FieldSuggestQuery>();
    require_module_perm(user, module_id, "view");
    const std::string& key = query.key;
    // A field key is an f followed by at least one digit: f12 passes, while f, fx and 12 are
    // refused before the database is asked.
    if (key.size() < 2 || key[0] != 'f' || !std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw app_error_bad_request(record_texts::bad_key);
    const std::string q = text::trim(query.q);
    // Blank input ends here, as a prefix match on nothing would match every value.
    if (q.empty()) return http::json_reply(json{{"suggestions", json::array()}});

    std::vector<std::string> suggestions;
    {
        auto db = state.read_db();
        bool live = false;
        // A failing query leaves live false, so it is answered like a field that does not exist.
        try {
            live = db->one<std::int64_t>("SELECT 1 FROM module_fields WHERE module_id = ?1 AND field_key = ?2 AND deleted_at IS NULL LIMIT 1",
                                         module_id, key)
                       .has_value();
        } catch (const sql::Error&) {
        }
        // Only keys of live fields reach the statement text, and only in the form every field key has.
        if (!live || !is_safe_field_key(key)) throw app_error_bad_request(record_texts::no_field);
        const std::string v = record_value_sql(key, true);
        // Cutting one character relies on escape_like putting a single "%" in front: for the input
        // ab, the pattern left is ab%.
        const std::string pattern = escape_like(q).substr(1);  // a prefix match: no "%" in front
        with_json_retry([&](bool guarded) {
            sql::Statement st(*db, guard_if(guarded, select_live_records_sql("DISTINCT " + v + " AS v",
                                                                             " AND " + v + " IS NOT NULL AND " + v +
                                                                                 " LIKE ?2 ESCAPE '\\' ORDER BY v LIMIT " +
                                                                                 std::to_string(max_suggestions))));
            // ?1 is the module and ?2 the pattern. The result is assigned whole, so a second run
            // replaces that of the first.
            st.bind_all(module_id, pattern);
            suggestions = collect_suggestions(st);
        });
    }
    return http::json_reply(json{{"suggestions", suggestions}});
}

// ---- Household view --------------------------------------------------------------------------------

json build_family_view(AppState& state, const CurrentUser& user, std::int64_t record_id) {
    Settings settings;
    {
        // This handle is given back before the next one is taken, so the function never holds two
        // at a time.
        auto db = state.read_db();
        settings = load_settings(*db);
    }
    // The view needs all three settings. This is decided before the record is looked up, so while
    // one is unset a missing record also gets enabled false and not a 404.
    if (!settings.family_module_id || !settings.family_idcard_field_id || !settings.family_household_field_id)
        return json{{"enabled", false}};
    const std::int64_t family_module = *settings.family_module_id;

    auto db = state.read_db();
    std::int64_t module_id = 0;
    std::string stored;
    {
        bool found = false;
        try {
            sql::Statement st = live_record_module_data(*db, record_id);
            if (st.step()) {
                module_id = column_integer(st, 0);
                stored = st.text(1);
                found = true;
            }
        } catch (const sql::Error&) {
        }
        // A failed query and a record that is not there are answered alike.
        if (!found) throw app_error_not_found(record_texts::record_missing);
    }
    // The module comes from the record's own row, so its permission can only be checked after that
    // row is read.
    require_module_perm(user, module_id, "view");
    // The register's records are shown whole, so the register itself must be viewable too.
    if (!can_view_module(user, family_module)) return json{{"enabled", false}};
    json data = parse_record_data(stored);

    // Gives the key of a configured field only while the field is live and belongs to the register
    // module. The key goes into statement text below, hence the test of its form; a failing query
    // counts as no field.
    auto register_key = [&](std::int64_t field_id) -> std::optional<std::string> {
        try {
            auto key = db->one<std::string>(
                "SELECT field_key FROM module_fields WHERE id = ?1 AND module_id = ?2 AND deleted_at IS NULL", field_id, family_module);
            if (key && is_safe_field_key(*key)) return key;
        } catch (const sql::Error&) {
        }
        return std::nullopt;
    };
    auto idcard_key = register_key(*settings.family_idcard_field_id);
    auto household_key = register_key(*settings.family_household_field_id);
    if (!idcard_key || !household_key) return json{{"enabled", false}, {"reason", msg::family_fields_gone}};

    std::optional<std::string> own_key;
    try {
        // With several fields of this type the first in form order decides, the id settling ties.
        // This key is only looked up in parsed JSON and never put into a statement, so its form is
        // not tested as the register's keys are.
        own_key = db->one<std::string>("SELECT field_key FROM module_fields WHERE module_id = ?1 AND field_type = 'idcard' AND "
                                       "deleted_at IS NULL ORDER BY sort_order, id LIMIT 1",
                                       module_id);
    } catch (const sql::Error&) {
    }
    auto empty_view = [](const char* reason) {
        return json{{"enabled", true}, {"members", json::array()}, {"reason", reason}};
    };
    if (!own_key) return empty_view(msg::family_no_idcard_field);
    std::string idcard;
    if (data.is_object()) {
        auto it = data.find(*own_key);
        // An identity number stored as anything but a string counts as empty.
        if (it != data.end() && it->is_string()) idcard = it->get<std::string>();
    }
    if (idcard.empty()) return empty_view(msg::family_no_idcard);

    std::vector<json> fields;
    // The fields only describe the members for display, so failing to load them gives an empty
    // list and the view still goes out.
    try {
        fields = load_module_fields(*db, family_module);
    } catch (const AppError&) {
    }
    json view = {{"enabled", true},
                 {"module", {{"id", family_module}, {"name", load_module_name(*db, family_module).value_or("")}}},
                 {"fields", fields}};

    std::optional<std::string> household;
    try {
        with_json_retry([&](bool guarded) {
            // First step of two: find the register record with this identity number and take its
            // household value. LIMIT 1 without an order means that, if several records share the
            // number, which one decides is left to SQLite.
            household = query_optional_text(*db, guard_if(guarded, select_live_records_sql(record_value_sql(*household_key, true),
                                                                                           " AND " + record_value_sql(*idcard_key, true) +
                                                                                               " = ?2 LIMIT 1")),
                                            family_module, idcard);
        });
    } catch (const sql::Error&) {
        // A failure here is reported as a person not found, unlike in the members query below,
        // whose errors reach the caller.
        household.reset();
    }
    if (!household) {
        view["members"] = json::array();
        view["reason"] = msg::family_not_found;
        return view;
    }

    json members = json::array();
    with_json_retry([&](bool guarded) {
        // Emptied on each run, so a guarded retry does not repeat members already read.
        members = json::array();
        sql::Statement st(*db, guard_if(guarded, select_live_records_sql("id, data", " AND " + record_value_sql(*household_key, true) +
                                                                                         " = ?2 ORDER BY id")));
        // Second step: every live register record with that household value, in id order. The
        // person's own record is among them, marked by isSelf.
        st.bind_all(family_module, *household);
        while (st.step()) members.push_back(household_member_json(st, *idcard_key, idcard));
    });
    view["members"] = std::move(members);
    view["household"] = *household;
    view["householdFieldKey"] = *household_key;
    return view;
}

http::Response get_record_family(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    // No permission check is needed before the call, as build_family_view makes it once it knows
    // the record's module.
    return http::json_reply(build_family_view(state, user, id));
}

// ---- Record folders --------------------------------------------------------------------------------

std::string clean_folder_segment(std::string_view s) {
    // The order matters: removing final dots can uncover a space, so the text is trimmed again
    // ("abc ." becomes "abc " and then "abc"), and the cut to 50 characters comes last. The result
    // can be empty, for which callers need a fallback.
    std::string out = text::trim(sanitize_file_name(s));
    while (!out.empty() && out.back() == '.') out.pop_back();
    return truncate_chars(text::trim(out), 50);
}

namespace {

// A segment the file area accepts as a name, else the fallback.
std::string usable_segment(std::string segment, const std::string& fallback) {
    // The fallback is returned without being checked, so callers must pass one that is a valid
    // name itself; both build it from a fixed word and an id.
    if (segment.empty()) return fallback;
    try {
        validate_entry_name(segment);
    } catch (const AppError&) {
        return fallback;
    }
    return segment;
}

}  // namespace

http::Response create_record_folder(AppState& state, http::Request& req) {
    static auto lg = logging::get("app_lib::server::records");
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    // One handle serves the whole function, from reading the stored folder to saving the new one.
    auto db = state.lock_db();
    std::int64_t module_id = 0;
    std::string stored;
    std::optional<std::string> folder;
    {
        bool found = false;
        try {
            sql::Statement st = live_record_folder(*db, id);
            if (st.step()) {
                module_id = column_integer(st, 0);
                stored = st.text(1);
                folder = st.opt_text(2);
                found = true;
            }
        } catch (const sql::Error&) {
        }
        if (!found) throw app_error_not_found(record_texts::record_missing);
    }
    require_module_perm(user, module_id, "view");
    require_files_perm(user, "view");
    const auto root = files_root(state.data_dir);

    auto make_dirs = [](const std::filesystem::path& dir) {
        std::error_code ec;
        // Directories that already exist are no error, so a repeated call succeeds.
        std::filesystem::create_directories(dir, ec);
        if (ec) throw file_op_error(ec);
    };
    if (folder && !folder->empty()) {
        // A stored path is used as it is and never worked out anew, so later changes to the
        // module's name or the record's label do not move the folder.
        auto dir = join_user_path(root, *folder);
        std::error_code ec;
        // With the error code form, a failed check reads as no directory; make_dirs then tries to
        // create it and reports the actual error. Recreating a lost folder needs the upload
        // permission, though opening one needs only view, and the reply still says created false.
        if (!std::filesystem::is_directory(dir, ec)) {
            require_files_perm(user, "upload");
            make_dirs(dir);
        }
        return http::json_reply(json{{"path", *folder}, {"created", false}});
    }

    require_files_perm(user, "upload");
    auto module_name = db->one<std::string>("SELECT name FROM modules WHERE id = ?1", module_id);
    // The record was just found, so a missing module row means inconsistent data and is an
    // internal error, not a 404.
    if (!module_name) throw app_error_internal(sql::Error(SQLITE_NOTFOUND, "module row of record " + std::to_string(id) + " missing"));
    auto fields = load_module_fields(*db, module_id);
    std::string label = clean_folder_segment(record_display_name(fields, parse_record_data(stored)));
    // The id keeps records with equal labels apart, and it is added after the cut to 50
    // characters, so it is never cut off. Label Invoice with id 12 gives Invoice_12; an empty
    // label gives the fallback with the same id.
    std::string record_segment = usable_segment(label.empty() ? "" : label + "_" + std::to_string(id), "记录_" + std::to_string(id));
    // A name of dots only, or one ending in a dot, would leave the file area or be refused on
    // every later use; such a module gets a neutral folder name.
    std::string module_segment = usable_segment(clean_folder_segment(*module_name), "模块_" + std::to_string(module_id));
    // The module's part normally carries no id, so modules with the same cleaned name share a
    // parent folder; the record id in the second part still separates their records.
    std::string relative = module_segment + "/" + record_segment;
    // The directory is made before its path is saved, so a failure here leaves the record without
    // a folder rather than with a path to nothing. If saving fails instead, the next call with the
    // same names finds the directory and carries on.
    make_dirs(join_user_path(root, relative));
    set_record_folder(*db, id, relative);
    lg->info("记录 {} 关联资料文件夹: {}", id, relative);
    return http::json_reply(json{{"path", relative}, {"created", true}});
}
