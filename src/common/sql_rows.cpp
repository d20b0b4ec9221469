/*
 * Turns SQLite rows into C++ values, checking each column's stored type before reading it. The
 * collecting functions step a statement to its end through these strict readers, so the first
 * unfit column throws and the rows gathered so far are discarded. The last two functions prepare
 * search texts.
 */
#include "common/sql_rows.hpp"

#include "common/text.hpp"

std::string column_text(sql::Statement& st, int col) {
    // Must come before sqlite3_column_text, which would convert a number to text and hide the
    // mismatch.
    if (st.column_type(col) != SQLITE_TEXT)
        throw sql::Error(SQLITE_MISMATCH, "column " + std::to_string(col) + " is not text");
    const unsigned char* p = sqlite3_column_text(st.handle(), col);
    // The byte count is asked for after the text, since fetching the text may convert the value.
    // Using it keeps any NUL inside the text.
    std::string_view v(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), col)));
    if (!text::is_valid_utf8(v)) throw sql::Error(SQLITE_MISMATCH, "column " + std::to_string(col) + " is not UTF-8");
    return std::string(v);
}

std::int64_t column_integer(sql::Statement& st, int col) {
    if (st.column_type(col) != SQLITE_INTEGER)
        throw sql::Error(SQLITE_MISMATCH, "column " + std::to_string(col) + " is not an integer");
    return st.i64(col);
}

std::optional<std::string> column_opt_text(sql::Statement& st, int col) {
    if (st.is_null(col)) return std::nullopt;
    return column_text(st, col);
}

std::optional<std::int64_t> column_opt_integer(sql::Statement& st, int col) {
    if (st.is_null(col)) return std::nullopt;
    return column_integer(st, col);
}

std::vector<IdTextRow> collect_id_text_rows(sql::Statement& st) {
    std::vector<IdTextRow> out;
    while (st.step()) out.push_back({column_integer(st, 0), column_text(st, 1)});
    return out;
}

std::vector<std::int64_t> collect_ids(sql::Connection& conn, const char* sql, std::int64_t param) {
    std::vector<std::int64_t> ids;
    sql::Statement st = conn.query(sql, param);
    while (st.step()) ids.push_back(column_integer(st, 0));
    return ids;
}

std::vector<IdTextTextRow> collect_id_text_text_rows(sql::Statement& st) {
    std::vector<IdTextTextRow> out;
    while (st.step())
        out.push_back({column_integer(st, 0), column_text(st, 1), column_text(st, 2)});
    return out;
}

// Without a NUL, find gives npos and substr keeps the whole text. The result views the caller's
// storage.
std::string_view text_before_nul(std::string_view s) { return s.substr(0, s.find('\0')); }

std::string escape_like(std::string_view s) {
    std::string out = "%";
    for (char c : text_before_nul(s)) {
        // The backslash is escaped as well, or one in the input would escape the character after
        // it. For example, 5%_a becomes %5\%\_a%, and an empty text gives %%, which matches any
        // text.
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}
