/*
 * Rewrites the values that live records hold for a field when its type changes.
 * convert_stored_values picks a branch from the old and new type; a pair without a branch leaves
 * the data untouched. Text moving to a stricter type goes through convert_text_values, which tests
 * every candidate with fit_text_value before writing anything. The remaining changes run as SQL
 * updates, except multiselect to text, which is joined in C++. type_change_allowed is a separate
 * question that the conversion does not ask itself.
 */
#include "server/modules/field_conversion.hpp"

#include <charconv>
#include <cmath>

#include "common/json.hpp"
#include "common/json_values.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/modules/field_types.hpp"
#include "server/modules/field_values.hpp"
#include "server/modules/fields.hpp"
#include "server/modules/modules.hpp"

// ---- Converting stored values on a type change -------------------------------------------------

namespace {

namespace msg {
constexpr const char* misfit_head = "有 ";
constexpr const char* misfit_tail = " 条记录的现有值不符合目标类型，无法转换；请先用筛选/批量编辑修正这些数据，或保持文本类型";
constexpr const char* multiselect_joiner = "、";
}  // namespace msg

// The decimal number grammar of number fields: an optional sign, digits with an optional decimal
// point (".5" and "5." too), an optional exponent. Infinite, not-a-number and out-of-range
// values do not read.
std::optional<double> read_decimal(std::string_view s) {
    std::optional<double> x = text::parse_decimal(s, false);
    // Infinity and not-a-number have no JSON number form, so they are refused before they can
    // reach a rewrite.
    if (!x || !std::isfinite(*x)) return std::nullopt;
    return x;
}

// The kind decides which one member is filled; the others keep their defaults. Readers must look
// at kind first, since an integer of 0 may simply be unset.
StoredValue read_stored_value(sql::Statement& st, int col) {
    StoredValue v;
    v.kind = st.column_type(col);
    if (v.kind == SQLITE_INTEGER) v.integer = st.i64(col);
    else if (v.kind == SQLITE_FLOAT) v.real = st.f64(col);
    else if (v.kind == SQLITE_TEXT) v.text = column_text(st, col);
    return v;
}

// An element of a multi-choice value as one text: a text as it is, anything else as compact JSON.
std::string element_text(const nlohmann::json& e) { return e.is_string() ? e.get<std::string>() : dump_json(e); }

}  // namespace

// Conversions between two strict types are refused: number to text is allowed and text to date is
// allowed, but number to date directly is not.
bool type_change_allowed(std::string_view old_type, std::string_view new_type) {
    if (old_type == new_type) return true;
    // Anything but a file can be shown as text, so this case is settled before the narrower pairs
    // below.
    if (is_text_like_type(new_type)) return !is_file_type(old_type);
    if (old_type == field_type::select && new_type == field_type::multiselect) return true;
    if (old_type == field_type::multiselect && new_type == field_type::select) return true;
    return is_text_like_type(old_type) && converts_from_text(new_type);
}

std::optional<std::string> stored_value_text(const StoredValue& v) {
    if (v.kind == SQLITE_INTEGER) return std::to_string(v.integer);
    if (v.kind == SQLITE_FLOAT) {
        // Fixed notation of the largest double takes 309 digits and the tiniest values stay under
        // 400 characters, so the buffer suffices. Fixed form also keeps 1e21 as plain digits
        // instead of an exponent.
        char buf[512];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.real, std::chars_format::fixed);
        if (ec != std::errc()) return std::nullopt;
        return std::string(buf, end);
    }
    if (v.kind == SQLITE_TEXT) return text::trim(v.text);
    // Having no text is a failure for convert_text_values, which counts such a record as a misfit.
    return std::nullopt;
}

TextFit fit_text_value(std::string_view text, std::string_view new_type, const std::vector<std::string>& options) {
    // The default is not fitting, so a type without a branch below rejects every text.
    TextFit fit;
    if (new_type == field_type::date) {
        fit.fits = parse_ymd(text).has_value();
    } else if (new_type == field_type::phone) {
        fit.fits = is_valid_phone(text);
    } else if (new_type == field_type::number) {
        if (std::optional<double> x = read_decimal(text)) {
            fit.fits = true;
            // Even a clean "12" is rewritten, because the record holds a string and a number field
            // must hold a JSON number.
            fit.rewrite = stored_number(*x);
        }
    } else if (new_type == field_type::idcard) {
        // Normalising comes before validation, so a value is judged in the form it will be stored
        // in. A rewrite is queued only when that form differs from the tested text.
        std::string n = normalize_idcard(text);
        fit.fits = is_valid_idcard(n);
        if (fit.fits && n != text) fit.rewrite = n;
    } else if (new_type == field_type::select) {
        // The match is exact, and an empty option list fits nothing.
        for (const std::string& o : options)
            if (o == text) fit.fits = true;
    }
    return fit;
}

std::pair<std::int64_t, StoredValue> source_value_row(sql::Statement& st) {
    std::int64_t id = column_integer(st, 0);
    return {id, read_stored_value(st, 1)};
}

void convert_text_values(WriteDb& conn, std::int64_t module_id, const std::string& key,
                         std::string_view new_type, const std::optional<std::string>& options_text) {
    const std::string e = record_value_sql(key, false);
    // All candidates are read into memory, and the inner block ends the select before any update
    // touches the same records. Missing and empty values are filtered out in SQL, so they neither
    // block the change nor get rewritten.
    std::vector<std::pair<std::int64_t, StoredValue>> rows;
    {
        sql::Statement st =
            conn.query(live_records_select_sql("id, " + e, " AND " + e + " IS NOT NULL AND " + e + " != ''"), module_id);
        while (st.step()) rows.push_back(source_value_row(st));
    }
    std::vector<std::string> options;
    if (options_text) options = json_string_list(parse_stored_json(*options_text));

    // Counting continues past the first misfit so that the message can give the total.
    std::int64_t misfits = 0;
    std::vector<std::pair<std::int64_t, nlohmann::json>> queue;
    for (const auto& [id, value] : rows) {
        std::optional<std::string> t = stored_value_text(value);
        TextFit fit = t ? fit_text_value(*t, new_type, options) : TextFit{};
        if (!fit.fits) ++misfits;
        else if (fit.rewrite) queue.emplace_back(id, std::move(*fit.rewrite));
    }
    // This must stay ahead of the first update: with 3 misfits among 100 records, none of the 100
    // is changed.
    if (misfits > 0) throw app_error_bad_request(msg::misfit_head + std::to_string(misfits) + msg::misfit_tail);
    // json(?1) makes SQLite read the bound text as JSON, so 12 is stored as a number; without it
    // the record would receive the string "12".
    sql::Statement update(conn, update_record_sql("json_set(data,'$." + key + "', json(?1))"));
    for (const auto& [id, value] : queue) update.run(dump_json(value), id);
}

void convert_stored_values(WriteDb& conn, std::int64_t module_id, const std::string& key,
                           std::string_view old_type, std::string_view new_type,
                           const std::optional<std::string>& options_text) {
    // The key becomes part of the SQL text, so it must be a plain key such as f42, without quotes
    // or path characters.
    const std::string path = "'$." + key + "'";
    // Each update below adds its own expected JSON types to this condition, so values of another
    // type under the same key are left alone.
    const std::string type_of = " AND " + record_type_sql(key);
    if (is_text_like_type(old_type) && converts_from_text(new_type)) {
        convert_text_values(conn, module_id, key, new_type, options_text);
    } else if (old_type == field_type::number && is_text_like_type(new_type)) {
        // The cast is what makes json_set write a string: 12 becomes "12".
        conn.exec(update_live_records_sql("json_set(data," + path + ", CAST(" + record_value_sql(key, true) + " AS TEXT))",
                                          type_of + " IN ('integer', 'real')"),
                  module_id);
    } else if (old_type == field_type::boolean && is_text_like_type(new_type)) {
        conn.exec(update_live_records_sql("json_set(data," + path + ", CASE WHEN " + record_value_sql(key, true) +
                                              " THEN '是' ELSE '否' END)",
                                          type_of + " IN ('true', 'false')"),
                  module_id);
    } else if (old_type == field_type::multiselect && is_text_like_type(new_type)) {
        std::vector<std::pair<std::int64_t, std::string>> rows;
        {
            sql::Statement st =
                conn.query(live_records_select_sql("id, " + record_value_sql(key, true), type_of + " = 'array'"), module_id);
            while (st.step()) rows.emplace_back(column_integer(st, 0), column_text(st, 1));
        }
        // The text is bound without json(), so it is stored as a JSON string even when it looks
        // like a number or an array.
        sql::Statement update(conn, update_record_sql("json_set(data," + path + ", ?1)"));
        for (const auto& [id, array_text] : rows) {
            std::string joined;
            nlohmann::json arr = parse_stored_json(array_text);
            bool first = true;
            // Text that does not parse as an array is treated as an empty one, and an empty array
            // yields an empty string. ["a","b"] becomes "a、b".
            for (const nlohmann::json& e : arr.is_array() ? arr : nlohmann::json::array()) {
                if (!first) joined += msg::multiselect_joiner;
                joined += element_text(e);
                first = false;
            }
            update.run(joined, id);
        }
    } else if (old_type == field_type::select && new_type == field_type::multiselect) {
        // A single choice "a" becomes the one-element array ["a"]; records without a text value
        // keep what they have.
        conn.exec(update_live_records_sql("json_set(data," + path + ", json_array(" + record_value_sql(key, true) + "))",
                                          type_of + " = 'text'"),
                  module_id);
    } else if (old_type == field_type::multiselect && new_type == field_type::select) {
        // ["a"] is unwrapped to "a". Arrays of two or more elements match neither this update nor
        // the next and stay arrays, so count_multi_valued_records should be consulted beforehand.
        conn.exec(update_live_records_sql("json_set(data," + path + ", json_extract(data,'$." + key + "[0]'))",
                                          type_of + " = 'array' AND " + record_length_sql(key) + " = 1"),
                  module_id);
        // An empty array means nothing was chosen, so the key is removed rather than set to an
        // empty value.
        conn.exec(update_live_records_sql("json_remove(data," + path + ")",
                                          type_of + " = 'array' AND " + record_length_sql(key) + " = 0"),
                  module_id);
    }
}
