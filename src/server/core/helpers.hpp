#pragma once
// Small pure helpers that handlers all over the system share, each with one exact contract.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "server/core/current_user.hpp"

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
// Record values in SQL. A statement over the rows of one module writes the condition
// "module_id = <id>" with the id as a decimal literal: with a bound ?1 SQLite cannot use the
// module's partial indexes. field_key must have passed is_safe_field_key.
//
// The plain per-field index of a module: idx_m<module_id>_<field_key> (field keys are "f<id>").
std::string field_index_name(std::int64_t module_id, std::string_view field_key);
// Whether module_records has that index. Throws sql::Error when the schema lookup fails.
bool has_field_index(sql::Connection& conn, std::int64_t module_id, std::string_view field_key);
// The unique index of a unique field: uniq_m<module_id>_<field_key>, on the bare extraction over
// the module's live records that hold a value.
std::string unique_field_index_name(std::int64_t module_id, std::string_view field_key);
// Whether module_records has that index. Throws sql::Error when the schema lookup fails.
bool has_unique_field_index(sql::Connection& conn, std::int64_t module_id, std::string_view field_key);
// The expression that reads the value under field_key from a row's `data`. With the field's index
// it is the bare json_extract(data,'$.<key>') the index is built on (SQLite has refused malformed
// data in that module ever since the index exists); otherwise the extraction is guarded by
// json_valid(data), so one malformed row reads as NULL instead of failing the statement.
std::string record_field_value_sql(std::string_view field_key, bool indexed);
// The same, looking the index up. Throws sql::Error when the schema lookup fails.
std::string record_field_value_sql(sql::Connection& conn, std::int64_t module_id, std::string_view field_key);

// The field-key check of alert rules and compliance modules: is_safe_field_key, else AppError 400
// "{label} 不合法（只允许字母数字下划线，长度 1-32）".
void validate_scan_field_key(std::string_view key, std::string_view label);
// s without < > : " / \ | ? * and without control characters.
std::string sanitize_file_name(std::string_view s);
// "%" + s with \ % _ escaped by a backslash + "%", for LIKE ? ESCAPE '\'.
std::string escape_like(std::string_view s);
// 32 lower-case hexadecimal characters from 16 cryptographically random bytes.
std::string random_token();
// The text under key when obj is an object holding a text there; "" otherwise.
const std::string& json_text_member(const nlohmann::json& obj, const char* key);
// Whether obj is an object holding true under key.
bool json_true_member(const nlohmann::json& obj, const char* key);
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

// Whether the user is an administrator or holds exactly the permission key.
bool holds_permission(const CurrentUser& user, std::string_view key);
// Whether the user may view module `id` (administrators may view all).
bool can_view_module(const CurrentUser& user, std::int64_t module_id);
// The module rows (id, name, icon) the user may view, in their order.
std::vector<IdTextTextRow> filter_viewable_modules(std::vector<IdTextTextRow> rows, const CurrentUser& user);

// Strict column reads of the current row: an integer column must hold an SQLite INTEGER, a text
// column valid UTF-8 TEXT; the optional forms also take NULL (nothing). Anything else throws
// sql::Error, so one unfit row fails the whole statement instead of reading as "" or 0.
std::string column_text(sql::Statement& st, int col);
std::int64_t column_integer(sql::Statement& st, int col);
std::optional<std::string> column_opt_text(sql::Statement& st, int col);
std::optional<std::int64_t> column_opt_integer(sql::Statement& st, int col);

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
// A JSON integer within the signed 64-bit range (a fraction, 5.0, a text or a larger number: nothing).
std::optional<std::int64_t> json_integer_i64(const nlohmann::json& v);

// ---- Dates read from register values (certificates and statistics share these) -------------

// Birth year, month and day of an ID-card number: bytes 7-10, 11-12 and 13-14 (counting from 1)
// of a text of at least 14 bytes, each group ASCII digits with one optional leading "+". Nothing
// when the text is shorter or a group is not such a number. No range test.
struct IdcardBirth {
    std::int64_t year;
    std::int64_t month;
    std::int64_t day;
};
std::optional<IdcardBirth> read_idcard_birth(std::string_view idcard);

// Whole years of age on `today` of the holder of an ID-card number: nothing when the number
// does not read, a part is 0, the birth year lies after today's, the birthday is still to come
// in the birth year itself, or the age would exceed 130.
std::optional<std::int64_t> idcard_age_years(std::string_view idcard, std::int64_t today_year,
                                             std::int64_t today_month, std::int64_t today_day);

// Whole years of party membership on `today` since a date written at the start of `text`
// ("2001-07-01", "2001/7/1", "2001年7月1日", "2001.07", "2001", ...; Unicode digits and blanks as
// the reading pattern says). A missing, non-ASCII or zero month or day counts as 1; no upper
// bound on either. Nothing when the text does not start with four ASCII digits of a year or the
// year lies after today's; a date later in the current year gives 0.
std::optional<std::int64_t> party_age_years(std::string_view text, std::int64_t today_year,
                                            std::int64_t today_month, std::int64_t today_day);

// ---- Files sent inside JSON bodies ------------------------------------------------------------

// Canonical standard Base64 (RFC 4648 alphabet with + and /, "=" padding present, nothing else,
// unused bits of the last character zero). The whole text is checked before anything is
// allocated, so an invalid text is reported as invalid whatever its length, and a valid one
// longer than max_bytes decoded is refused before decoding.
struct Base64Decoded {
    enum class Status { ok, invalid, too_large };
    Status status = Status::invalid;
    std::string bytes;  // the decoded bytes when ok
};
Base64Decoded decode_canonical_base64(std::string_view text, std::size_t max_bytes);

// ---- Whole files ------------------------------------------------------------------------------

// The whole content of a file; nothing when it cannot be opened or read (a folder included),
// with the operating system's text in error.
std::optional<std::string> read_file_bytes(const std::filesystem::path& file, std::string& error);
// Replaces the file with exactly these bytes: they go to a temporary file in the same folder,
// which is then renamed over the target, so a failed write leaves an old file as it was.
// Throws std::system_error (the temporary file is removed).
void replace_file_contents(const std::filesystem::path& file, std::string_view bytes);

// ---- Request bodies ---------------------------------------------------------------------------

// Refuses a body whose member `key` is not a JSON object the way the body decoder refuses a
// value of the wrong kind (http::Rejection 422 naming the key); the member exists already.
void require_object_member(const nlohmann::json& value, std::string_view key);
