#pragma once
// Fund modules: the rule (FundConfig, stored in modules.fund_config) that marks a module as a
// register of payments to residents, naming which field holds the amount and which the dates.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"

// Paid every month from the start date, until the end date when there is one.
struct FundMonthly {
    std::int64_t amount_field_id = 0;
    std::int64_t start_date_field_id = 0;
    std::optional<std::int64_t> end_date_field_id;
    bool operator==(const FundMonthly&) const = default;
};
// Paid once, on the pay date when there is one.
struct FundOneTime {
    std::int64_t amount_field_id = 0;
    std::optional<std::int64_t> pay_date_field_id;
    bool operator==(const FundOneTime&) const = default;
};
// Stored in modules.fund_config as a JSON object tagged by "kind" ("monthly" or "one_time").
using FundConfig = std::variant<FundMonthly, FundOneTime>;

// A rule text that does not read; what() describes the fault.
class FundConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a stored or submitted rule text: one JSON object, "kind" required, the variant's field ids
// as JSON integers within 64 bits (5.0 is no integer), a variant key given twice refused, other
// keys ignored. Throws FundConfigError.
FundConfig parse_fund_config(std::string_view text);

// Whether the rule names the field among its field ids (optional dates included).
bool fund_config_names_field(const FundConfig& config, std::int64_t field_id);

// Checks a submitted rule against the module's live fields: 400 "规则格式不正确：..." when it does
// not read, then each named field must be a live field of the module ("{label}字段不属于本模块或已删除")
// of the type its role needs ("{label}必须是「数字|日期」类型字段，当前是「{type}」"), in the order
// amount, start/pay date, end date. The failure of load_module_fields passes unchanged. Writes
// nothing, but decides the write that stores the rule, hence the write handle.
void validate_fund_config(WriteDb& conn, std::int64_t module_id, const nlohmann::json& value);

// Removes the module's rule when it names the field: the number of modules rows changed (0 or 1).
// A failed read, no row, NULL or a rule that does not read gives 0 and changes nothing; only the
// failure of the UPDATE is thrown (sql::Error). Runs on the caller's connection or transaction.
std::int64_t clear_fund_config_for_field(WriteDb& conn, std::int64_t module_id, std::int64_t field_id);
