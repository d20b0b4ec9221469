// The register as the rows of a bulk insert or an import meet it: the values they could clash with
// and the records they find, each looked up through the field's unique index where it has one.
#include "server/records/import_matches.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "common/json_values.hpp"
#include "common/text.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"

using nlohmann::json;

namespace {

constexpr double integer_bound = 9e15;

// The match text of one value: a non-empty text as it is, a number's JSON text.
std::optional<std::string> value_match_text(const json& v) {
    if (v.is_string()) {
        if (v.get_ref<const std::string&>().empty()) return std::nullopt;
        return v.get<std::string>();
    }
    if (v.is_number()) return v.dump();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> match_text(const json& data, const std::string& key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end()) return std::nullopt;
    return value_match_text(*it);
}

std::optional<std::string> row_match_text(const json& row, const json& match_field) {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find(json_text_member(match_field, "fieldKey"));
    if (it == row.end() || is_empty_value(&*it)) return std::nullopt;
    try {
        return value_match_text(coerce_field_value(match_field, *it));
    } catch (const AppError&) {
        return std::nullopt;
    }
}

bool same_value(const json& stored, const json& imported) {
    auto empty = [](const json& v) {
        return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty());
    };
    bool a_empty = empty(stored), b_empty = empty(imported);
    if (a_empty || b_empty) return a_empty && b_empty;
    if (stored.is_number() && imported.is_number()) return stored.get<double>() == imported.get<double>();
    if (stored.is_array() && imported.is_array()) {
        if (stored.size() != imported.size()) return false;
        auto sorted = [](const json& arr) {
            std::vector<std::pair<std::string, const json*>> items;
            for (const auto& e : arr) items.emplace_back(record_data_text(e), &e);
            std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            return items;
        };
        auto x = sorted(stored), y = sorted(imported);
        for (std::size_t i = 0; i < x.size(); ++i)
            if (*x[i].second != *y[i].second) return false;
        return true;
    }
    // nlohmann's equality compares integers and reals by value; numbers were handled above, so
    // what is left is equal only when of one type and equal in content.
    return stored.type() == imported.type() && stored == imported;
}

namespace {

// The columns of the module's live records whose value under key is ?1, found through the field's
// unique index.
std::string unique_value_lookup_sql(std::int64_t module_id, const std::string& key, const std::string& columns) {
    return select_records_sql(columns, live_records_of(module_id) + " AND " + record_value_sql(key, true) + " = ?1");
}

// Runs st (prepared, ?1 the value looked up) for the uniqueness text t and, when t reads whole as
// a number, for that number too, since a stored number is found by its value; collect takes the
// rows of each run.
void look_up_text(sql::Statement& st, const std::string& t, const std::function<void(sql::Statement&)>& collect) {
    auto run = [&](auto bound) {
        st.reset();
        st.bind(1, bound);
        collect(st);
    };
    run(t);
    const char* first = t.data();
    const char* last = t.data() + t.size();
    std::int64_t n = 0;
    double x = 0;
    if (auto [p, ec] = std::from_chars(first, last, n); ec == std::errc() && p == last) run(n);
    else if (auto [q, ec2] = std::from_chars(first, last, x); ec2 == std::errc() && q == last) run(x);
}

}  // namespace

std::string claimed_value_lookup_sql(std::int64_t module_id, const std::string& key) {
    return unique_value_lookup_sql(module_id, key, "id, " + record_value_sql(key, true));
}

namespace {

// The uniqueness text of a stored value as the column gives it (the text value_as_text gives
// the same value once validated); nothing for NULL and blobs.
std::optional<std::string> stored_claim_text(sql::Statement& st, int col) {
    switch (st.column_type(col)) {
        case SQLITE_INTEGER: return std::to_string(st.i64(col));
        case SQLITE_FLOAT: {
            double x = st.f64(col);
            return std::fabs(x) < integer_bound && x == std::trunc(x) ? std::to_string(static_cast<std::int64_t>(x))
                                                                      : json(x).dump();
        }
        case SQLITE_TEXT: return st.text(col);
        default: return std::nullopt;
    }
}

// The uniqueness texts the rows give each unique field (by the field), as validate_record_data
// will form them; a value that will be refused gives none. One pass over the rows, reading only the
// unique fields' members; the texts are charged to `held`.
using SubmittedTexts = std::map<const json*, std::set<std::string>>;
SubmittedTexts submitted_claim_texts(const std::vector<json>& fields, const http::ObjectTexts& rows, ImportClaim* claim,
                                     Charge& held) {
    std::vector<const json*> unique;
    RowKeys keys;
    for (const auto& f : fields)
        if (json_true_member(f, "isUnique") && !json_text_member(f, "fieldKey").empty()) {
            unique.push_back(&f);
            keys.insert(json_text_member(f, "fieldKey"));
        }
    SubmittedTexts texts;
    RowReader reader(rows, std::move(keys), claim);
    for (std::size_t i = 0; i < reader.size(); ++i) {
        const json row = reader.read(i);
        for (const json* field : unique) {
            auto it = row.find(json_text_member(*field, "fieldKey"));
            if (it == row.end() || is_empty_value(&*it)) continue;
            try {
                auto [text, added] = texts[field].insert(value_as_text(coerce_field_value(*field, *it)));
                if (added) held.add(text->size() + node_bytes);
            } catch (const AppError&) {
            }
        }
    }
    return texts;
}

// The stored values of a unique field that the rows could clash with, through the field's unique
// index (its expression, and its partial condition: the module id as a literal, live, not NULL).
// When the field holds fewer values than the request has rows, the index is read whole (from the
// index alone, no record is read); otherwise each value the rows give (`texts`, asked for only
// then) is looked up, a text that reads as a number also as that number, since a stored number is
// found by its value. Either way the claims are keyed by the stored value's own text, and of two
// records whose values give one text the later one counts, as when the records were read in order.
void claim_through_index(ReadDb& conn, std::int64_t module_id, const std::string& key, std::size_t row_count,
                         const std::function<const std::set<std::string>&()>& texts,
                         std::map<std::string, std::int64_t>& values, ImportClaim* claim) {
    const std::string value = record_value_sql(key, true);
    const std::string held = select_records_sql("id, " + value, live_records_of(module_id) + " AND " + value + " IS NOT NULL",
                                                unique_field_index_name(module_id, key));
    std::map<std::int64_t, std::string> found;  // by record id
    auto collect = [&](sql::Statement& st) {
        while (st.step())
            if (auto t = stored_claim_text(st, 1)) found.insert_or_assign(st.i64(0), std::move(*t));
    };
    const auto few = conn.one<std::int64_t>("SELECT COUNT(*) FROM (" + held + " LIMIT ?1)", static_cast<std::int64_t>(row_count));
    if (few.value_or(0) < static_cast<std::int64_t>(row_count)) {
        sql::Statement st(conn, held);
        collect(st);
    } else {
        sql::Statement st(conn, claimed_value_lookup_sql(module_id, key));
        for (const auto& t : texts()) look_up_text(st, t, collect);
    }
    for (auto& [id, t] : found) {
        const std::size_t size = t.size();
        if (values.insert_or_assign(std::move(t), id).second) hold_in_claim(claim, size + node_bytes);
    }
}

}  // namespace

ClaimedValues load_claimed_values(ReadDb& conn, std::int64_t module_id, const std::vector<json>& fields,
                                  const http::ObjectTexts& rows, ImportClaim* claim) {
    ClaimedValues claimed;
    Charge held(claim);
    std::optional<SubmittedTexts> submitted;  // read when a field first needs them
    for (const auto& field : fields) {
        if (!json_true_member(field, "isUnique")) continue;
        const std::string key = json_text_member(field, "fieldKey");
        if (key.empty()) continue;
        if (!is_safe_field_key(key)) throw app_error_internal(sql::Error(SQLITE_ERROR, "stored field key refused: " + key));
        auto& values = claimed[key];
        if (has_unique_field_index(conn, module_id, key)) {
            auto texts = [&]() -> const std::set<std::string>& {
                if (!submitted) submitted = submitted_claim_texts(fields, rows, claim, held);
                return (*submitted)[&field];
            };
            claim_through_index(conn, module_id, key, rows.size(), texts, values, claim);
            continue;
        }
        // Without its index (a flag set outside the field editor) the field's values are read
        // whole, guarded against malformed data.
        const std::string value = record_value_sql(key, false);
        sql::Statement st(conn, select_live_records_sql("id, " + value, " AND " + value + " IS NOT NULL"));
        st.bind(1, module_id);
        while (st.step())
            if (auto t = stored_claim_text(st, 1)) {
                const std::size_t size = t->size();
                if (values.insert_or_assign(std::move(*t), st.i64(0)).second) hold_in_claim(claim, size + node_bytes);
            }
    }
    return claimed;
}

std::size_t collect_unique_values(ClaimedValues& claimed, const std::vector<json>& fields, const json& data,
                                  std::int64_t holder) {
    if (!data.is_object()) return 0;
    std::size_t bytes = 0;
    for (const auto& field : fields) {
        if (!json_true_member(field, "isUnique")) continue;
        auto key = field.find("fieldKey");
        if (key == field.end() || !key->is_string()) continue;
        auto it = data.find(key->get_ref<const std::string&>());
        if (it == data.end()) continue;
        std::string text = value_as_text(*it);
        const std::size_t size = text.size();
        if (claimed[key->get<std::string>()].insert_or_assign(std::move(text), holder).second) bytes += size + node_bytes;
    }
    return bytes;
}

RegisterMatches::RegisterMatches(ReadDb& conn, std::int64_t module_id, const std::string& key, ImportClaim* claim)
    : conn_(conn), module_id_(module_id), key_(key) {
    try {
        if (has_unique_field_index(conn, module_id, key)) {
            lookup_.emplace(conn, unique_value_lookup_sql(module_id, key, "id, data"));
            return;
        }
        const std::string value = record_value_json_sql(key);
        sql::Statement st(conn, select_live_records_sql("id, " + value, " AND " + record_value_sql(key, false) + " IS NOT NULL"));
        st.bind(1, module_id);
        while (st.step()) {
            json v = json::parse(st.text(1), nullptr, false);
            if (v.is_discarded() || !value_match_text(v)) continue;
            std::string text = value_as_text(v);
            const std::size_t size = text.size();
            if (ids_.insert_or_assign(std::move(text), st.i64(0)).second) hold_in_claim(claim, size + node_bytes);
        }
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}

std::optional<RegisterMatches::Record> RegisterMatches::find(const std::string& text) {
    const std::string wanted(text_before_nul(text));
    try {
        if (!lookup_) {
            auto it = ids_.find(wanted);
            if (it == ids_.end()) return std::nullopt;
            auto data = live_record_data(conn_, module_id_, it->second);
            if (!data) return std::nullopt;
            json parsed = json::parse(*data, nullptr, false);
            if (!parsed.is_object()) return std::nullopt;
            return Record{it->second, std::move(parsed)};
        }
        std::optional<Record> found;
        look_up_text(*lookup_, wanted, [&](sql::Statement& st) {
            while (st.step()) {
                const std::int64_t id = st.i64(0);
                if (found && found->id >= id) continue;
                json data = json::parse(st.text(1), nullptr, false);
                if (!data.is_object()) continue;
                auto it = data.find(key_);
                if (it == data.end() || !value_match_text(*it) || value_as_text(*it) != wanted) continue;
                found = Record{id, std::move(data)};
            }
        });
        return found;
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}
