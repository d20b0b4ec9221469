#pragma once
// Record values: the checks and normal forms that every road into a record shares (record
// saves, imports, the public fill form, and the conversion of stored values on a type change).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "http/request.hpp"

struct AppState;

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
// The text form of uniqueness tables: a text as it is, a number's JSON text, else "".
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
// is thrown (AppError 400). The caller holds the database lock until its write is done.
std::string validate_record_data(sql::Connection& conn, std::int64_t module_id, const std::vector<nlohmann::json>& fields,
                                 const nlohmann::json& data, std::int64_t exclude_record_id,
                                 const ClaimedValues* claimed = nullptr);

// ---- File values -------------------------------------------------------------------------------

struct DataUrlParts {
    enum class Fault { none, no_scheme, no_comma, not_base64 };
    Fault fault = Fault::none;
    std::string mime;  // lower-cased
    std::string_view content;
};
DataUrlParts split_data_url(std::string_view data_url);
// The keys of the file fields, in field order.
std::vector<std::string> file_field_keys(const std::vector<nlohmann::json>& fields);
// Removes dataUrl from the file items of one record's values (in place).
void strip_file_data(nlohmann::json& values, const std::vector<std::string>& file_keys);
// The submitted data with items sent back without content given the stored content again
// (matched by name and size).
nlohmann::json merge_file_values(const std::vector<nlohmann::json>& fields, const std::string& stored_data,
                                 nlohmann::json submitted);

// ---- Labels ------------------------------------------------------------------------------------

// The value text of a field in a record: a trimmed non-empty text or a number's JSON text.
std::optional<std::string> field_value_text(const nlohmann::json& values, const nlohmann::json& field);
// The label of a record: its name field (the first whose name contains 姓名) when it has a value
// text, else the first value text in field order, else "".
std::string record_display_name(const std::vector<nlohmann::json>& fields, const nlohmann::json& values);
// The module's name whatever its status; "" when there is none or the query fails.
std::string module_name_by_id(sql::Connection& conn, std::int64_t module_id);

// ---- Adding and reading ------------------------------------------------------------------------

struct RecordReq {
    nlohmann::json data;  // an object
    std::optional<std::string> updated_at;
    static auto describe() {
        return http::record("RecordReq", http::req("data", &RecordReq::data), http::opt("updatedAt", &RecordReq::updated_at))
            .also_positional();
    }
};
// The body as a RecordReq; a `data` that is not an object is refused like a wrong type (422).
RecordReq read_record_req(const http::Request& req);

// The stored text with the values of deleted fields (keys no live field has) put back into the
// new text; the new text unchanged when there are none.
std::string keep_orphan_values(const std::vector<nlohmann::json>& fields, const std::string& stored_data,
                               const std::string& new_data);

// 404 "模块不存在或已停用" unless the module exists and is active (also when it cannot be read).
void require_active_module(sql::Connection& conn, std::int64_t module_id);

// POST /api/modules/{id}/records
http::Response create_record(AppState& state, http::Request& req);
// GET /api/records/{id}
http::Response get_record(AppState& state, http::Request& req);

// ---- Link sync preview ---------------------------------------------------------------------------

// POST /api/records/{id}/preview-sync: what the module's synchronising links would change in
// linked records if the body's data were saved; writes nothing.
http::Response preview_record_sync(AppState& state, http::Request& req);
