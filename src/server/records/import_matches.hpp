#pragma once
// What the rows of a bulk insert or an import find and clash with in the register: the stored values
// their unique fields could clash with, found through the fields' unique indexes, and the records
// that rows find by their match field.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "http/request.hpp"
#include "server/core/db_handles.hpp"
#include "server/modules/field_values.hpp"
#include "server/records/import_memory.hpp"

// The values of the module's live records that the rows' unique fields (isUnique true, non-empty
// key) could clash with: an entry per such field, also when it is empty, holding at least every
// stored value that one of the rows gives the field once validated. Found through the field's
// unique index, so a request costs at most as many index look-ups as it has rows, however large
// the register; a field without its index is read whole. What it keeps is charged to claim when
// there is one. Throws sql::Error; a stored key that may not stand in SQL is the 500 AppError.
ClaimedValues load_claimed_values(ReadDb& conn, std::int64_t module_id, const std::vector<nlohmann::json>& fields,
                                  const http::ObjectTexts& rows, ImportClaim* claim = nullptr);
// The look-up of one value (?1) of a unique field among the module's live records, written so
// that SQLite answers it from the field's unique index.
std::string claimed_value_lookup_sql(std::int64_t module_id, const std::string& key);
// Claims the values of data's unique fields for the rows that follow, for the record `holder`
// (-1: a row that inserts); what the claims it added take in memory.
std::size_t collect_unique_values(ClaimedValues& claimed, const std::vector<nlohmann::json>& fields,
                                  const nlohmann::json& data, std::int64_t holder = -1);
// The match text of validated or stored data: a non-empty text as it is, a number's JSON text.
std::optional<std::string> match_text(const nlohmann::json& data, const std::string& key);
// The lookup text of a submitted row: its value under the match field's key as the field stores
// it (coerce_field_value: an ID number normalised, a text trimmed, a number in its stored form),
// as match_text gives it; nothing when the value is empty or refused. It is the match text of the
// row once validated, so a row finds the record it will update.
std::optional<std::string> row_match_text(const nlohmann::json& row, const nlohmann::json& match_field);
// Whether an imported value changes nothing: empties alike, numbers by value, arrays in any order.
bool same_value(const nlohmann::json& stored, const nlohmann::json& imported);

// The live records of the module as rows find them by their match text: the record whose stored
// data is a JSON object with a match text (match_text) that its field's unique index holds equal
// to the row's (value_as_text), of two such the one with the higher id. Through the field's unique
// index each row is looked up as its turn comes, and only the records it finds are read. Without
// the index (a unique flag set outside the field editor) the register is read once, but only each
// record's id and match value, charged to the claim; a record's data is read when a row finds it.
class RegisterMatches {
public:
    struct Record {
        std::int64_t id = 0;
        nlohmann::json data;  // the stored data, an object
    };

    RegisterMatches(ReadDb& conn, std::int64_t module_id, const std::string& key, ImportClaim* claim);

    // The record that a row whose match text is `text` finds, or none.
    std::optional<Record> find(const std::string& text);

private:
    ReadDb& conn_;
    const std::int64_t module_id_;
    const std::string key_;
    std::optional<sql::Statement> lookup_;             // with the index
    std::unordered_map<std::string, std::int64_t> ids_;  // without it: id by uniqueness text
};
