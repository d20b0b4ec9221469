#pragma once
// Record values: the checks and normal forms of each field type's values that every road into a
// record shares (record saves, imports, the public fill form, and the conversion of stored values
// on a type change).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "common/time.hpp"

// Every character is an ASCII digit or "-", with 7 to 12 digits in all.
bool is_valid_phone(std::string_view s);
// Exactly 18 characters: 17 ASCII digits, then an ASCII digit or X (x too). No checksum.
bool is_valid_idcard(std::string_view s);
// Trimmed, fullwidth Ｘ/ｘ turned into X, inner white space removed, upper-cased.
std::string normalize_idcard(std::string_view s);
// The calendar day of a "%Y-%m-%d" text: a year of 1 to 4 digits (or any length behind an
// explicit sign), "-", a month of 1 or 2 digits, "-", a day of 1 or 2 digits, nothing else, and
// the day must exist. The caller trims. Nothing when the text does not read.
std::optional<CivilDate> parse_ymd(std::string_view s);

// ---- Record values -----------------------------------------------------------------------------

// Unique values already taken in this request, per field key: value text -> record id
// (-1 for a value an earlier row of the same request claims).
using ClaimedValues = std::map<std::string, std::map<std::string, std::int64_t>>;

// Missing, null, a text of white space only, or an empty array.
bool is_empty_value(const nlohmann::json* v);
// The text form of uniqueness tables. Two values get one text whenever a field's unique index
// holds them equal, since a table that calls them different lets through what the index then
// refuses: a text up to its first NUL (where SQLite's json_extract ends it), a number's JSON text
// (stored numbers are whole below 9e15 or doubles, so equal values give equal texts), true and
// false as 1 and 0 (the integers the index holds them as), an array or an object as its compact
// JSON text (as the index holds it); null gives "".
std::string value_as_text(const nlohmann::json& v);
// The option texts of a select or multiselect field.
std::vector<std::string> field_options(const nlohmann::json& field);
// The largest values coerce_field_value accepts: a text or address of 500 characters; a file
// field of 20 files, each of 5 MiB with a name of 200 characters, 20 MiB in all.
inline constexpr std::size_t record_text_max_chars = 500;
inline constexpr std::size_t record_field_max_files = 20;
inline constexpr std::uint64_t record_file_max_bytes = 5242880;
inline constexpr std::uint64_t record_field_max_file_bytes = 20971520;
inline constexpr std::size_t record_file_name_max_chars = 200;
// One non-empty submitted value in its stored form; AppError 400 framed with the field's name.
nlohmann::json coerce_field_value(const nlohmann::json& field, const nlohmann::json& value);
// The stored data text (compact, keys in byte order) of the submitted object: one normalised value
// per live, non-computed field whose value is not empty, unique fields tested against the other
// live records of the module (or against `claimed` when it covers the field). The first refusal
// is thrown (AppError 400). A caller that stores the result runs it on the write handle and keeps
// it until the write is done, so that no other save can take a unique value in between.
std::string validate_record_data(ReadDb& conn, std::int64_t module_id, const std::vector<nlohmann::json>& fields,
                                 const nlohmann::json& data, std::int64_t exclude_record_id,
                                 const ClaimedValues* claimed = nullptr);

// A number as a record stores it: a whole value below 9e15 in magnitude as a JSON integer, any
// other finite value as a double.
nlohmann::json stored_number(double x);
// The stored form of a record's data: compact JSON, keys in byte order, invalid UTF-8 replaced.
std::string record_data_text(const nlohmann::json& data);

// ---- File values -------------------------------------------------------------------------------

// A data URL split into its lower-cased media type and its Base64 content, or the first fault.
struct DataUrlParts {
    enum class Fault { none, no_scheme, no_comma, not_base64 };
    Fault fault = Fault::none;
    std::string mime;  // lower-cased
    std::string_view content;
};
DataUrlParts split_data_url(std::string_view data_url);
