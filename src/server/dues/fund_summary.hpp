#pragma once
// The fund summary: how much each household received from the fund modules (the rule of a fund
// module is in modules/fund_config.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "common/time.hpp"
#include "http/decode.hpp"
#include "server/modules/fund_config.hpp"
#include "server/modules/modules.hpp"

// ---- Fund summary ------------------------------------------------------------------------------
// How much each household of the family register received from each active fund module within a
// period. Fund records reach a household through the resident's ID number.

struct AppState;

struct FundSummaryQuery {
    std::string start;  // "%Y-%m-%d" after trimming
    std::string end;
    std::optional<std::string> household;
    static auto describe() {
        return http::record("FundSummaryQuery", http::req("start", &FundSummaryQuery::start),
                            http::req("end", &FundSummaryQuery::end),
                            http::opt("household", &FundSummaryQuery::household));
    }
};

// The fieldKey of the field with that id in the list, when it is a text.
std::optional<std::string> field_key_by_id(const std::vector<ModuleField>& fields, std::int64_t field_id);
// The record's value of the field as a number: a JSON number, or a text trimmed and read as a plain
// decimal; nothing for anything else, a missing key, a record that is no object or an unknown field.
std::optional<double> record_number_value(const std::vector<ModuleField>& fields, const nlohmann::json& record,
                                          std::int64_t field_id);
// The record's value of the field as a date: a text, trimmed, not empty, read by parse_loose_date.
std::optional<CivilDate> record_date_value(const std::vector<ModuleField>& fields, const nlohmann::json& record,
                                           std::int64_t field_id);
// What one fund record contributes to the period [start, end]: a one-time sum when its pay date
// lies in the period (always, without a pay-date field); a monthly amount once for every calendar
// month the paid span [start date, stop date or today] shares with the period. 0 for nothing.
double fund_record_amount(const FundConfig& config, const std::vector<ModuleField>& fields,
                          const nlohmann::json& record, const CivilDate& start, const CivilDate& end,
                          const CivilDate& today);
// field_key of a live field of the module; nothing on no row or any error.
std::optional<std::string> module_field_key(ReadDb& conn, std::int64_t module_id, std::int64_t field_id);
// The first field of type idcard in list order, or nullptr.
const ModuleField* first_idcard_field(const std::vector<ModuleField>& fields);
// The data texts of the module's live records, without the values of its live file fields (left
// out inside the database). A record whose data is not JSON gives a text that is not JSON either,
// never a failing statement. Throws sql::Error.
std::vector<std::string> load_module_record_data(ReadDb& conn, std::int64_t module_id);

// The top-level values of a record text under the given keys, as an object holding only those of
// them that the record has (a nested object or array is kept as an empty one of its kind); null
// when the text is not one JSON object. The last of repeated keys wins, as in a full parse.
nlohmann::json pick_record_values(std::string_view text, const std::vector<std::string>& keys);

// GET /api/fund-summary?start=&end=&household= (administrators only)
http::Response fund_summary(AppState& state, http::Request& req);
