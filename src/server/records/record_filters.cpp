/*
 * Turns a module's field definitions, a JSON object of filters and a sort key into pieces of SQL.
 * Conditions and parameters grow in step, one parameter for each "?" in order, so a caller can
 * join the conditions and bind the list as it stands. Field keys are written into the SQL text
 * itself and must pass is_safe_field_key first, while filter values are only bound. A filter of
 * the wrong shape adds no condition instead of failing. Sort orders are kept as terms, so that the
 * page query can name each term as a column and sort by it twice.
 */
#include "server/records/record_filters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <unicode/uchar.h>

#include "common/json_values.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/modules/field_types.hpp"
#include "server/modules/modules.hpp"

namespace {
namespace msg {
constexpr const char* module_gone = "模块不存在或已被删除";
}  // namespace msg
}  // namespace


// Anything but an array gives an empty list. Elements that are not text are skipped, and
// duplicates stay.
std::vector<std::string> non_empty_texts(const nlohmann::json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& e : array)
        if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
    return out;
}

// Each copy holds one "?", so the caller binds n patterns. Backslash is the escape character the
// patterns must use.
std::vector<std::string> repeat_like_condition(const std::string& expr, std::size_t n) {
    return std::vector<std::string>(n, expr + " LIKE ? ESCAPE '\\'");
}

namespace {

// The value of a field in SQL; the key has passed is_safe_field_key.
std::string column_of(const std::string& key) { return record_value_sql(key, true); }

// Empty when the member is missing or not stored as an integer: 3 is read, 3.0 and "3" are not.
// Unsigned values above the int64 maximum are refused, since the conversion would turn them
// negative.
std::optional<std::int64_t> integer_member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return it->get<std::int64_t>();
}

// Takes integers and fractions alike; a number written as text, such as "18", counts as missing.
std::optional<double> number_member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// The live source field of a computed field, when its key may stand in SQL.
std::optional<std::string> computed_source_key(const std::vector<nlohmann::json>& fields, const nlohmann::json& field) {
    // A missing or negative id is looked up as 0.
    std::int64_t source_id = std::max<std::int64_t>(0, integer_member(field, "sourceFieldId").value_or(0));
    const nlohmann::json* source = find_field_by_id(fields, source_id);
    if (!source) return std::nullopt;
    std::string key = json_text_member(*source, "fieldKey");
    if (key.empty() || !is_safe_field_key(key)) return std::nullopt;
    return key;
}

// For example, 3 and "," give "?,?,?"; 0 gives an empty text.
std::string placeholders(std::size_t n, const char* joiner) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += joiner;
        out += '?';
    }
    return out;
}

// Casting a double outside the int64 range is undefined in C++, so the limits are tested first,
// and NaN before them because it fails every comparison. 9223372036854775808.0 is 2^63, which a
// double holds exactly, unlike the int64 maximum. Fractions are cut towards zero: 18.9 becomes 18.
std::int64_t truncate_saturating(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// On overflow the sign of b tells the side: taking away a positive number can only fall below the
// minimum, a negative one only rise above the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return r;
}

// Spaces do not separate terms, so "a b" stays one term.
bool splits_terms(char32_t c) { return c == '\n' || c == '\r' || c == ',' || c == ';' || c == U'、' || c == U'，' || c == U'；'; }

// The distinct search terms of a text, at most 500, in order of first occurrence.
std::vector<std::string> search_terms(const std::string& value) {
    std::vector<std::string> terms;
    std::set<std::string> seen;
    std::string slice;
    auto take = [&] {
        std::string t = text::trim(slice);
        slice.clear();
        if (!t.empty() && seen.insert(t).second) terms.push_back(std::move(t));
    };
    // next_char moves i past one whole UTF-8 character, and the bytes from start to i are copied
    // unchanged. "a, b；a" gives "a" and "b": the blanks are trimmed and the second "a" is already
    // in seen.
    for (std::size_t i = 0; i < value.size() && terms.size() < 500;) {
        std::size_t start = i;
        char32_t c = text::next_char(value, i);
        if (splits_terms(c)) take();
        else slice.append(value, start, i - start);
    }
    // The last term has no separator after it and is taken here.
    if (terms.size() < 500) take();
    return terms;
}

// One term is searched as a LIKE pattern, even when it is a complete number. With several terms, a
// record matches when any one of them does.
void text_filter(const std::string& c, FieldKind kind, const nlohmann::json& filter,
                 std::vector<std::string>& conditions, std::vector<SqlParam>& params) {
    if (!filter.is_object()) return;
    auto it = filter.find("value");
    if (it == filter.end() || !it->is_string() || text::trim(it->get_ref<const std::string&>()).empty()) return;
    auto terms = search_terms(it->get<std::string>());
    // A text of separators alone, such as ",", passes the blank test above but yields no term.
    if (terms.empty()) return;
    if (terms.size() == 1) {
        conditions.push_back(c + " LIKE ? ESCAPE '\\'");
        params.emplace_back(escape_like(terms[0]));
        return;
    }
    // Several whole phone or ID-card numbers are looked up as they are.
    std::size_t exact = kind == FieldKind::phone ? 11 : kind == FieldKind::idcard ? 18 : 0;
    // A single term of another length sends the whole list to the LIKE search below, so that
    // partial numbers still find something.
    if (exact && std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return text::char_count(t) == exact; })) {
        conditions.push_back(c + " IN (" + placeholders(terms.size(), ",") + ")");
        for (auto& t : terms) params.emplace_back(t);
        return;
    }
    std::string any;
    auto likes = repeat_like_condition(c, terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i) any += " OR ";
        any += likes[i];
        params.emplace_back(escape_like(terms[i]));
    }
    // The brackets keep the OR group whole when it is joined to other conditions with AND.
    conditions.push_back("(" + any + ")");
}

// A multiple choice is stored as a JSON array, which json_each opens into one row per element; a
// record matches when at least one element is among the chosen values. An empty list or text means
// no filter, not "match nothing".
void choice_filter(const std::string& c, bool multi, const nlohmann::json& filter, std::vector<std::string>& conditions,
                   std::vector<SqlParam>& params) {
    if (!filter.is_object()) return;
    auto it = filter.find("value");
    if (it == filter.end()) return;
    if (it->is_array()) {
        auto texts = non_empty_texts(*it);
        if (texts.empty()) return;
        std::string list = placeholders(texts.size(), ", ");
        conditions.push_back(multi ? "EXISTS (SELECT 1 FROM json_each(" + c + ") WHERE json_each.value IN (" + list + "))"
                                   : c + " IN (" + list + ")");
        for (auto& t : texts) params.emplace_back(t);
    } else if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
        conditions.push_back(multi ? "EXISTS (SELECT 1 FROM json_each(" + c + ") WHERE json_each.value = ?)" : c + " = ?");
        params.emplace_back(it->get<std::string>());
    }
}

}  // namespace

// The pointer leads into the given vector and holds only while that vector is unchanged. A field
// without an integer id never matches; nullptr means none was found.
const nlohmann::json* find_field_by_id(const std::vector<nlohmann::json>& fields, std::int64_t id) {
    for (const auto& f : fields)
        if (integer_member(f, "id") == id) return &f;
    return nullptr;
}

namespace {

// An age or party-age filter of a computed field: the whole years between its min and max, read
// from the source field's stored date.
void computed_filter(const std::vector<nlohmann::json>& fields, const nlohmann::json& field, const nlohmann::json& filter,
                     std::vector<std::string>& conditions, std::vector<SqlParam>& params) {
    std::string kind = json_text_member(field, "computedKind");
    auto source = computed_source_key(fields, field);
    if (!source) return;
    auto min = number_member(filter, "min"), max = number_member(filter, "max");
    if (!min && !max) return;
    std::string year;
    // Age reads characters 7 to 10 of the source, where an 18-character ID number holds the birth
    // year; partyAge reads the year at the start of a date.
    if (kind == "age") year = "CAST(SUBSTR(" + column_of(*source) + ", 7, 4) AS INTEGER)";
    else if (kind == "partyAge") year = "CAST(SUBSTR(" + column_of(*source) + ", 1, 4) AS INTEGER)";
    else return;
    // Ages count by calendar year, without regard to the birthday, so results shift on 1 January.
    // A higher age means an earlier year, which turns the comparisons round: in 2025, min 18 asks
    // for a year <= 2007 and max 60 for a year >= 1965.
    const std::int64_t y = today_local_date().year;
    if (min) {
        conditions.push_back(year + " <= ?");
        params.emplace_back(saturating_sub(y, truncate_saturating(*min)));
    }
    if (max) {
        conditions.push_back(year + " >= ?");
        params.emplace_back(saturating_sub(y, truncate_saturating(*max)));
    }
}

}  // namespace

// Goes through the defined fields, not the filters, so a filter key that belongs to no field has
// no effect. Both lists are appended to and keep what they already hold.
void build_record_filters(const std::vector<nlohmann::json>& fields, const nlohmann::json& filters,
                          std::vector<std::string>& conditions, std::vector<SqlParam>& params) {
    if (!filters.is_object()) return;
    for (const auto& field : fields) {
        const std::string key = json_text_member(field, "fieldKey");
        const std::optional<FieldKind> kind = field_kind(json_text_member(field, "fieldType"));
        auto entry = filters.find(key);
        // The key must be checked before column_of puts it into SQL.
        if (entry == filters.end() || !is_safe_field_key(key)) continue;
        const nlohmann::json& filter = *entry;
        const std::string c = column_of(key);
        if (!kind) continue;
        switch (*kind) {
            case FieldKind::text:
            case FieldKind::phone:
            case FieldKind::idcard:
            case FieldKind::address: text_filter(c, *kind, filter, conditions, params); break;
            case FieldKind::date:
                // Both bounds are inclusive and each may stand alone. They are bound as text, so
                // the range relies on dates written year first.
                for (auto [name, op] : {std::pair{"start", " >= ?"}, std::pair{"end", " <= ?"}}) {
                    std::string bound = json_text_member(filter, name);
                    if (bound.empty()) continue;
                    conditions.push_back(c + op);
                    params.emplace_back(bound);
                }
                break;
            case FieldKind::number:
                // Inclusive as well; a bound that is not a JSON number is skipped and the other
                // still applies.
                for (auto [name, op] : {std::pair{"min", " >= ?"}, std::pair{"max", " <= ?"}}) {
                    if (auto v = number_member(filter, name)) {
                        conditions.push_back(c + op);
                        params.emplace_back(*v);
                    }
                }
                break;
            case FieldKind::select:
            case FieldKind::multiselect:
                choice_filter(c, *kind == FieldKind::multiselect, filter, conditions, params);
                break;
            case FieldKind::boolean: {
                if (!filter.is_object()) break;
                auto it = filter.find("value");
                if (it == filter.end() || !it->is_boolean()) break;
                conditions.push_back(c + " = ?");
                // SQLite has no boolean type, so true and false are compared as 1 and 0. NULL
                // equals neither, so a filter for false does not find a missing value.
                params.emplace_back(std::int64_t(it->get<bool>() ? 1 : 0));
                break;
            }
            case FieldKind::computed: computed_filter(fields, field, filter, conditions, params); break;
            case FieldKind::file: break;  // attachments are not filtered
        }
    }
}

// The list must hold at least one term, or a bare "ORDER BY" remains. A term without a direction
// sorts ascending, SQLite's default.
std::string order_by_clause(const std::vector<OrderTerm>& terms) {
    std::string out = "ORDER BY ";
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i) out += ", ";
        out += terms[i].expr;
        if (!terms[i].direction.empty()) out += " " + terms[i].direction;
    }
    return out;
}

// Gives nothing when the key is unknown or unsafe, or the field cannot be sorted: multiple
// choices, files and computed kinds not handled below. The direction applies to the values, while
// the empty test and the closing id keep ascending order.
std::optional<std::vector<OrderTerm>> record_order_terms(const std::vector<nlohmann::json>& fields, const std::string& key,
                                                         bool descending) {
    const nlohmann::json* field = nullptr;
    for (const auto& f : fields)
        if (f.is_object() && f.contains("fieldKey") && f["fieldKey"].is_string() && f["fieldKey"] == key) {
            field = &f;
            break;
        }
    if (!field || !(*field)["fieldType"].is_string() || !is_safe_field_key(key)) return std::nullopt;
    const std::string type = json_text_member(*field, "fieldType");
    const std::string dir = descending ? "DESC" : "ASC";
    // The test is 0 for a filled value and 1 for an empty one, so empty values come last in both
    // directions.
    auto empty_test = [](const std::string& x) { return OrderTerm{"(" + x + " IS NULL OR " + x + " = '')", ""}; };
    // Past the empty test, a missing value and "" must compare equal on every key, so that the id
    // alone orders the empty values; the keys therefore read "" as NULL.
    auto blank_as_null = [](const std::string& x) { return "NULLIF(" + x + ", '')"; };
    auto short_order = [&](const std::string& x, const std::string& expr, const std::string& d) {
        // The id settles ties, so that rows with equal values keep their places from one page to
        // the next.
        return std::vector<OrderTerm>{empty_test(x), {expr, d}, {"id", ""}};
    };
    const std::string c = column_of(key);
    const std::string nc = blank_as_null(c);
    const std::optional<FieldKind> kind = field_kind(type);
    if (kind == FieldKind::multiselect || kind == FieldKind::file) return std::nullopt;
    if (kind == FieldKind::text) {
        // Text that starts like a number comes before other text in both directions and is ordered
        // by its leading number, then as text. Ascending gives "2", "10", "a", "b"; descending
        // gives "10", "2", "b", "a". Other text casts to 0, so there the text alone decides.
        std::string number_look = "CASE WHEN " + c + " GLOB '[0-9]*' OR " + c + " GLOB '-[0-9]*' OR " + c +
                                  " GLOB '+[0-9]*' OR " + c + " GLOB '.[0-9]*' THEN 0 ELSE 1 END";
        return std::vector<OrderTerm>{
            empty_test(c), {number_look, "ASC"}, {"CAST(" + nc + " AS REAL)", dir}, {nc, dir}, {"id", ""}};
    }
    if (kind == FieldKind::number) return short_order(c, "CAST(" + nc + " AS REAL)", dir);
    if (kind == FieldKind::computed) {
        auto source = computed_source_key(fields, *field);
        if (!source) return std::nullopt;
        const std::string s = column_of(*source);
        const std::string ns = blank_as_null(s);
        const std::string kind = json_text_member(*field, "computedKind");
        // Years run against ages: ascending age needs descending years, so 2000 comes before 1980.
        const std::string reversed = descending ? "ASC" : "DESC";
        if (kind == "age") return short_order(s, "CAST(SUBSTR(" + ns + ", 7, 4) AS INTEGER)", reversed);
        if (kind == "partyAge") return short_order(s, "CAST(SUBSTR(" + ns + ", 1, 4) AS INTEGER)", reversed);
        // Characters 7 to 14 of an ID number are the birth date as yyyymmdd, which sorts correctly
        // as text.
        if (kind == "birthDate") return short_order(s, "SUBSTR(" + ns + ", 7, 8)", dir);
        if (kind == "genderFromIdcard") return short_order(s, "SUBSTR(" + ns + ", 17, 1)", dir);
        return std::nullopt;
    }
    return short_order(c, nc, dir);
}

std::optional<std::string> build_record_order_by(const std::vector<nlohmann::json>& fields, const std::string& key,
                                                 bool descending) {
    auto terms = record_order_terms(fields, key, descending);
    if (!terms) return std::nullopt;
    return order_by_clause(*terms);
}

// A failed read ends like a missing module, in the not-found error. Any stored value other than
// "id_asc" sorts by descending id; ids are unique, so no further term is needed.
std::vector<OrderTerm> default_sort_terms(ReadDb& conn, std::int64_t module_id) {
    std::optional<std::string> sort;
    try {
        sort = conn.one<std::string>("SELECT default_sort FROM modules WHERE id = ?1", module_id);
    } catch (const sql::Error&) {
    }
    if (!sort) throw app_error_not_found(msg::module_gone);
    return {{"id", *sort == "id_asc" ? "ASC" : "DESC"}};
}

std::string default_sort_order_by(ReadDb& conn, std::int64_t module_id) {
    return order_by_clause(default_sort_terms(conn, module_id));
}

// The innermost query finds the matching ids and computes the sort keys as k0, k1 and so on. The
// window count runs before LIMIT, so total covers every match, not just the page; a page past the
// end has no row and thus no total. Record data is then joined for the page's ids alone. CROSS
// JOIN makes SQLite start from the page, and the outer ORDER BY is repeated because a join
// promises no order. Bind the parameters of where first, then limit and offset; neither where nor
// order may be empty.
std::string counted_list_page_sql(const std::string& where, const std::vector<OrderTerm>& order) {
    std::string keys, inner_order, outer_order;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string k = "k" + std::to_string(i);
        const std::string dir = order[i].direction.empty() ? "" : " " + order[i].direction;
        keys += ", " + order[i].expr + " AS " + k;
        inner_order += (i ? ", " : "") + k + dir;
        outer_order += (i ? ", p." : "p.") + k + dir;
    }
    return "SELECT r.id, r.data, r.created_at, r.updated_at, r.folder_path, p.total FROM (SELECT *, COUNT(*) OVER () AS total "
           "FROM (SELECT id" + keys + " FROM module_records WHERE " + where + ") ORDER BY " + inner_order +
           " LIMIT ? OFFSET ?) AS p CROSS JOIN module_records AS r ON r.id = p.id ORDER BY " + outer_order;
}

// SQL parameters count from 1: three values with first = 2 fill places 2, 3 and 4. The visit binds
// each value as the type it holds.
void bind_params(sql::Statement& st, const std::vector<SqlParam>& params, int first) {
    for (std::size_t i = 0; i < params.size(); ++i)
        std::visit([&](const auto& v) { st.bind(first + static_cast<int>(i), v); }, params[i]);
}

