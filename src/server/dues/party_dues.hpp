#pragma once
// Party dues: the income-bracket rule with its monthly cap, the binding of the dues to the
// fields of a party-member module, the yearly ledger of monthly payments and bulk entry.
// Every change needs the manage right on the built-in dues module.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/decode.hpp"
#include "server/core/current_user.hpp"

struct AppState;

// ---- Rule and configuration ----------------------------------------------------------------

struct PartyDuesBracket {
    double income_min = 0;
    std::optional<double> income_max;  // absent: open upwards
    double rate = 0;                   // 0.005 is 0.5 %
    bool operator==(const PartyDuesBracket&) const = default;
};

// One month's due: the whole income times the rate of the first bracket (in list order) that
// holds it, capped when cap > 0, rounded to cents. 0 for no income, no brackets or no match.
double monthly_party_due(double income, const std::vector<PartyDuesBracket>& brackets, double cap);

// The brackets in reading order (sort_order, then income_min). Throws the 500 AppError.
std::vector<PartyDuesBracket> load_party_dues_brackets(ReadDb& conn);
// The stored cap; 1000 when the row, the value or the read is missing. Never fails.
double load_monthly_cap(ReadDb& conn);
// 500 "党费缴纳模块未初始化" without the built-in dues module, else the manage right on it (403).
void require_party_dues_manage(ReadDb& conn, const CurrentUser& user);

struct BracketReq {
    double income_min = 0;
    std::optional<double> income_max;
    double rate = 0;
    static auto describe() {
        return http::record("BracketReq", http::req("incomeMin", &BracketReq::income_min),
                            http::opt("incomeMax", &BracketReq::income_max), http::req("rate", &BracketReq::rate));
    }
};

struct ConfigReq {
    std::vector<BracketReq> brackets;
    double monthly_cap = 0;
    static auto describe() {
        return http::record("ConfigReq", http::req("brackets", &ConfigReq::brackets),
                            http::req("monthlyCap", &ConfigReq::monthly_cap));
    }
};

// Throws AppError 400 with the first failing check's text; touches no database.
void validate_party_dues_config(const ConfigReq& req);

// GET /api/party-dues/config: {brackets, monthlyCap, fieldBindings}
http::Response get_party_dues_config(AppState& state, http::Request& req);
// POST /api/party-dues/config: replaces the rule; {"ok": true}
http::Response save_party_dues_config(AppState& state, http::Request& req);

// ---- Field bindings ------------------------------------------------------------------------

// Usable stored bindings: the member module and the keys of its four fields.
struct ResolvedPartyDuesBindings {
    std::int64_t module_id = 0;
    std::string name_key;
    std::string idcard_key;
    std::string branch_key;
    std::string income_key;
};

struct PartyDuesFieldKeys {
    std::string name;
    std::string idcard;
    std::string branch;
    std::string income;
};

// The stored bindings when they parse, have the right shape and name four live fields of the
// bound module; nothing otherwise (a text that is not JSON is logged as a warning).
std::optional<ResolvedPartyDuesBindings> party_dues_bindings(ReadDb& conn);
// The bound keys when usable bindings name this module, else the live fields named 姓名,
// 身份证号, 所属党支部 and 月收入(元); the first missing name is a 400 naming it.
PartyDuesFieldKeys party_dues_field_keys(ReadDb& conn, std::int64_t module_id);
// The same for the income field alone.
std::string party_dues_income_key(ReadDb& conn, std::int64_t module_id);
// field_key of the first live field of the module with that name; nothing on no row or error.
std::optional<std::string> field_key_by_name(ReadDb& conn, std::int64_t module_id, std::string_view name);
// Whether the field is a live field of the module. Throws sql::Error.
bool field_in_module(ReadDb& conn, std::int64_t field_id, std::int64_t module_id);

// One column value of a query, as SQLite typed it.
struct SqlBlob {
    std::string bytes;
};
using ColumnValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, SqlBlob>;
ColumnValue column_value(const sql::Statement& st, int col);

// An integer or a real as a number, a text trimmed and read as a plain decimal; nothing else.
std::optional<double> income_from_value(const ColumnValue& v);
// A text as it is, an integer in decimal, a real in its shortest fixed form (3500.0 gives
// "3500"); nothing for NULL and blobs.
std::optional<std::string> value_to_text(const ColumnValue& v);

struct FieldBindingsReq {
    std::int64_t module_id = 0;
    std::int64_t name_field_id = 0;
    std::int64_t idcard_field_id = 0;
    std::int64_t branch_field_id = 0;
    std::int64_t income_field_id = 0;
    static auto describe() {
        return http::record("FieldBindingsReq", http::req("moduleId", &FieldBindingsReq::module_id),
                            http::req("nameFieldId", &FieldBindingsReq::name_field_id),
                            http::req("idcardFieldId", &FieldBindingsReq::idcard_field_id),
                            http::req("branchFieldId", &FieldBindingsReq::branch_field_id),
                            http::req("incomeFieldId", &FieldBindingsReq::income_field_id));
    }
};

// POST /api/party-dues/field-bindings: {"ok": true}
http::Response save_party_dues_bindings(AppState& state, http::Request& req);

// ---- Ledger --------------------------------------------------------------------------------

// The page of the yearly list: page 0 counts as 1, pageSize defaults to 200, at most 500, and 0
// gives an empty page. The skip saturates instead of overflowing.
struct LedgerPaging {
    std::uint64_t page = 1;
    std::uint64_t page_size = 200;
};
LedgerPaging ledger_paging(std::optional<std::uint64_t> page, std::optional<std::uint64_t> page_size);
// The [first, last) member positions of the page among total members.
std::pair<std::size_t, std::size_t> ledger_page_bounds(const LedgerPaging& paging, std::size_t total);

struct PartyDueUpsertReq {
    std::int64_t record_id = 0;
    std::int64_t year = 0;
    std::int64_t month = 0;
    double amount = 0;
    std::optional<std::string> paid_at;
    std::optional<std::string> note;
    static auto describe() {
        return http::record("PartyDueUpsertReq", http::req("recordId", &PartyDueUpsertReq::record_id),
                            http::req("year", &PartyDueUpsertReq::year), http::req("month", &PartyDueUpsertReq::month),
                            http::req("amount", &PartyDueUpsertReq::amount),
                            http::opt("paidAt", &PartyDueUpsertReq::paid_at), http::opt("note", &PartyDueUpsertReq::note));
    }
};

// GET /api/party-dues?moduleId=&year=&keyword=&branch=&status=&page=&pageSize=
http::Response list_party_dues(AppState& state, http::Request& req);
// POST /api/party-dues: writes one member's month; {"id": entry id}
http::Response upsert_party_due(AppState& state, http::Request& req);
// DELETE /api/party-dues/{id}: {"ok": true}
http::Response delete_party_due(AppState& state, http::Request& req);

// ---- Bulk entry ----------------------------------------------------------------------------

struct PartyDuesBulkReq {
    std::int64_t module_id = 0;
    std::int64_t year = 0;
    std::vector<std::int64_t> months;
    std::vector<std::int64_t> record_ids;
    std::string amount_strategy;  // "rule" or "fixed"
    std::optional<double> fixed_amount;
    std::optional<std::string> paid_at;
    std::optional<std::string> note;
    bool overwrite = false;
    static auto describe() {
        return http::record("PartyDuesBulkReq", http::req("moduleId", &PartyDuesBulkReq::module_id),
                            http::req("year", &PartyDuesBulkReq::year), http::req("months", &PartyDuesBulkReq::months),
                            http::def("recordIds", &PartyDuesBulkReq::record_ids),
                            http::req("amountStrategy", &PartyDuesBulkReq::amount_strategy),
                            http::opt("fixedAmount", &PartyDuesBulkReq::fixed_amount),
                            http::opt("paidAt", &PartyDuesBulkReq::paid_at), http::opt("note", &PartyDuesBulkReq::note),
                            http::def("overwrite", &PartyDuesBulkReq::overwrite));
    }
};

// POST /api/party-dues/bulk: {inserted, updated, skipped, zeroIncome, memberCount, monthCount}
http::Response bulk_party_dues(AppState& state, http::Request& req);
