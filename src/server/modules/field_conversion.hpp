#pragma once
// Converting the stored values of a field when its type changes: which changes are allowed while
// records hold values, and the rewrite of those values into the new type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"

// Whether the type may change from old_type to new_type while live records hold values.
bool type_change_allowed(std::string_view old_type, std::string_view new_type);
// Live records of the module whose value under key is an array of more than one element.
// Throws sql::Error.
std::int64_t count_multi_valued_records(ReadDb& conn, std::int64_t module_id, const std::string& key);
// Rewrites the live records' values under key from old_type into new_type (inside the caller's
// transaction). 400 when text values do not fit; database failures are thrown as sql::Error.
void convert_stored_values(WriteDb& conn, std::int64_t module_id, const std::string& key,
                           std::string_view old_type, std::string_view new_type,
                           const std::optional<std::string>& options_text);
// Tests every live text value under key against new_type (number, date, idcard, phone, select)
// before anything is written; 400 "有 {n} 条记录的现有值不符合目标类型..." when any does not fit,
// otherwise rewrites the numbers and normalised ID-card numbers.
void convert_text_values(WriteDb& conn, std::int64_t module_id, const std::string& key,
                         std::string_view new_type, const std::optional<std::string>& options_text);

// The text a stored value is tested as when text values move to a stricter type: an integer in
// decimal, a real in shortest fixed notation, a text trimmed; nothing for other kinds. Exposed for
// tests.
struct StoredValue {
    int kind = SQLITE_NULL;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, ...
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
};
std::optional<std::string> stored_value_text(const StoredValue& v);
// The outcome of testing one value text against a stricter type: whether it fits, and the JSON
// value to write when it must be rewritten (numbers always, ID-card numbers when normalising
// changed them).
struct TextFit {
    bool fits = false;
    std::optional<nlohmann::json> rewrite;
};
TextFit fit_text_value(std::string_view text, std::string_view new_type, const std::vector<std::string>& options);

// Columns id, the stored value (any kind) -> the record id and the value with its kind. Integer and
// text columns are strict (NULL, another kind or text that is not UTF-8 throws sql::Error).
std::pair<std::int64_t, StoredValue> source_value_row(sql::Statement& st);
