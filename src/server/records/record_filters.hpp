#pragma once
// The filters and the sort order of the record list, as SQL text with its bound values.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"

// One bound value of a dynamic statement.
using SqlParam = std::variant<std::int64_t, double, std::string>;

// Appends to conditions (joined with " AND " by the caller) and params (for the anonymous "?"
// placeholders, in order) what the filters object asks of the module's live fields; fields in
// field order. Never fails: what it cannot use adds nothing.
void build_record_filters(const std::vector<nlohmann::json>& fields, const nlohmann::json& filters,
                          std::vector<std::string>& conditions, std::vector<SqlParam>& params);
// One key of a list's order: an SQL expression over a module_records row and its direction
// ("ASC", "DESC" or "" for SQLite's ascending default).
struct OrderTerm {
    std::string expr;
    std::string direction;
};
// "ORDER BY " and the terms, comma-separated.
std::string order_by_clause(const std::vector<OrderTerm>& terms);

// The order for sorting by the field with that key, empty values last in both directions and the
// id as the last tie-break; nothing for a key that cannot be sorted.
std::optional<std::vector<OrderTerm>> record_order_terms(const std::vector<nlohmann::json>& fields, const std::string& key,
                                                         bool descending);
// The same order as an ORDER BY clause.
std::optional<std::string> build_record_order_by(const std::vector<nlohmann::json>& fields, const std::string& key,
                                                 bool descending);
// The id, ascending or descending from the module's default_sort; AppError 404
// "模块不存在或已被删除" when it cannot be read.
std::vector<OrderTerm> default_sort_terms(ReadDb& conn, std::int64_t module_id);
// The same order as an ORDER BY clause: "ORDER BY id ASC" or "ORDER BY id DESC".
std::string default_sort_order_by(ReadDb& conn, std::int64_t module_id);
// The page of a list (two placeholders after the condition's: LIMIT and OFFSET) with, as its
// sixth column, the number of rows that match: the sort keys are computed once per matching row
// beside its id, a window counts those rows, and only the page's rows are then read whole by id.
// The window has to hold every matching row before the first comes out, so it holds ids and keys
// rather than the records' data. A page past the end has no row, so no total.
std::string counted_list_page_sql(const std::string& where, const std::vector<OrderTerm>& order);
// Binds params to the statement's placeholders 1..n.
void bind_params(sql::Statement& st, const std::vector<SqlParam>& params, int first = 1);

// The items of a JSON array that are texts of at least one byte, in order.
std::vector<std::string> non_empty_texts(const nlohmann::json& array);
// n copies of "{expr} LIKE ? ESCAPE '\'".
std::vector<std::string> repeat_like_condition(const std::string& expr, std::size_t n);
// The first field whose id is a JSON integer equal to id.
const nlohmann::json* find_field_by_id(const std::vector<nlohmann::json>& fields, std::int64_t id);
