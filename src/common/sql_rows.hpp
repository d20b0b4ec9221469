#pragma once
// Reading the rows of a statement strictly, and the values statements bind.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"

// Strict column reads of the current row: an integer column must hold an SQLite INTEGER, a text
// column valid UTF-8 TEXT; the optional forms also take NULL (nothing). Anything else throws
// sql::Error, so one unfit row fails the whole statement instead of reading as "" or 0.
std::string column_text(sql::Statement& st, int col);
std::int64_t column_integer(sql::Statement& st, int col);
std::optional<std::string> column_opt_text(sql::Statement& st, int col);
std::optional<std::int64_t> column_opt_integer(sql::Statement& st, int col);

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

// Every row of the bound statement; a NULL or wrongly typed column fails the whole collection
// (sql::Error), never a partial list.
std::vector<IdTextRow> collect_id_text_rows(sql::Statement& st);
std::vector<IdTextTextRow> collect_id_text_text_rows(sql::Statement& st);
// The integer first column of every row of sql run with ?1 = param, in the order returned.
std::vector<std::int64_t> collect_ids(sql::Connection& conn, const char* sql, std::int64_t param);

// Makes the rows of one owner in a two-column link table equal to values: delete_sql (?1 = owner)
// removes them, then insert_sql (?1 = owner, ?2 = value; INSERT OR IGNORE, so repeats collapse)
// runs once per value in order. Opens no transaction. Throws sql::Error.
template <class T>
void replace_owned_rows(sql::Connection& conn, std::string_view delete_sql, std::string_view insert_sql,
                        std::int64_t owner, const std::vector<T>& values) {
    conn.exec(delete_sql, owner);
    sql::Statement insert(conn, insert_sql);
    for (const T& value : values) {
        insert.run(owner, value);
    }
}

// s up to its first NUL. SQLite's json functions, LIKE and the full-text query parser all end a
// text there, so this is the text a unique index over json_extract holds, and all that a search
// pattern can ask for (the full-text parser refuses the rest as an unterminated string).
std::string_view text_before_nul(std::string_view s);
// "%" + text_before_nul(s) with \ % _ escaped by a backslash + "%", for LIKE ? ESCAPE '\'.
std::string escape_like(std::string_view s);
