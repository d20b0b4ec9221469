#pragma once
// Small pure helpers that handlers all over the system share, each with one exact contract.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "server/current_user.hpp"

// The first n characters (Unicode scalar values) of s.
std::string truncate_chars(std::string_view s, std::size_t n);
// The ASCII digits of s, in order.
std::string digits_only(std::string_view s);
// s without the eight full-text operator characters " ( ) * . : ^ ~; nothing else changes.
std::string sanitize_fts_query(std::string_view s);
// The MATCH text for a user's search words: sanitize_fts_query, then each blank-separated word
// quoted as an FTS5 string ("w1" "w2"*), the last one a prefix. Empty when no word is left, which
// callers treat like an empty search. Ordinary input (hyphen, apostrophe, AND, "**") never makes
// the statement fail.
std::string fts_match_expression(std::string_view s);
// Whether a field key may be spliced into SQL text (a JSON path, an index name): 1 to 32 ASCII
// letters, digits or underscores. Every subsystem wraps this one test with its own refusal text.
bool is_safe_field_key(std::string_view key);
// s without < > : " / \ | ? * and without control characters.
std::string sanitize_file_name(std::string_view s);
// "%" + s with \ % _ escaped by a backslash + "%", for LIKE ? ESCAPE '\'.
std::string escape_like(std::string_view s);
// 32 lower-case hexadecimal characters from 16 cryptographically random bytes.
std::string random_token();
// The string elements of a JSON array, in order; other kinds skipped.
std::vector<std::string> json_string_list(const nlohmann::json& array);

// Makes the rows of one owner in a two-column link table equal to values: delete_sql (?1 = owner)
// removes them, then insert_sql (?1 = owner, ?2 = value; INSERT OR IGNORE, so repeats collapse)
// runs once per value in order. Opens no transaction. Throws sql::Error.
template <class T>
void replace_owned_rows(sql::Connection& conn, std::string_view delete_sql, std::string_view insert_sql,
                        std::int64_t owner, const std::vector<T>& values) {
    conn.exec(delete_sql, owner);
    sql::Statement insert(conn, insert_sql);
    for (const T& value : values) {
        insert.reset();
        insert.bind_all(owner, value);
        while (insert.step()) {
        }
    }
}

struct IdTextRow {
    std::int64_t id;
    std::string text;
    bool operator==(const IdTextRow&) const = default;
};
struct IdTextTextRow {
    std::int64_t id;
    std::string text;
    std::string text2;
    bool operator==(const IdTextTextRow&) const = default;
};

// Whether the user may view module `id` (administrators may view all).
bool can_view_module(const CurrentUser& user, std::int64_t module_id);
// The module rows (id, name, icon) the user may view, in their order.
std::vector<IdTextTextRow> filter_viewable_modules(std::vector<IdTextTextRow> rows, const CurrentUser& user);

// Every row of the bound statement; a NULL or wrongly typed column fails the whole collection
// (sql::Error), never a partial list.
std::vector<IdTextRow> collect_id_text_rows(sql::Statement& st);
std::vector<IdTextTextRow> collect_id_text_text_rows(sql::Statement& st);

// File-area listing order: folders first, then names in byte order; for std::stable_sort.
bool file_entry_before(const nlohmann::json& a, const nlohmann::json& b);
void sort_file_entries(std::vector<nlohmann::json>& entries);

// Money to cents: round(x × 100) / 100 in binary doubles, halves away from zero.
double round_cents(double x);
// A number for a JSON reply: the value when finite, null otherwise.
nlohmann::json finite_json(double x);
// A plain decimal text: optional sign, digits with an optional decimal point, optional exponent;
// nothing else (no blanks, separators, units, "inf", "nan" or hexadecimal). Too large a value
// reads as infinity and too small a one as zero, as a decimal reader does.
std::optional<double> parse_plain_decimal(std::string_view s);
