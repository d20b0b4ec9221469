/*
 * Turns the text of a fund rule into a typed variant, checks that its field ids fit the module,
 * and clears a stored rule that names a given field. Submitted and stored rules go through the
 * same parser, so both are held to one format. Parsing takes two passes over the same text, first
 * the tag and then the variant's own keys. Nothing is kept between calls; the database steps run
 * on the caller's handle.
 */
#include "server/modules/fund_config.hpp"

#include <string>

#include "common/json.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "http/decode.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/modules/modules.hpp"

namespace {

namespace msg {
constexpr const char* bad_rule = "规则格式不正确：";
constexpr const char* field_not_of_module = "字段不属于本模块或已删除";
constexpr const char* type_head = "必须是「";
constexpr const char* type_middle = "」类型字段，当前是「";
constexpr const char* type_tail = "」";
constexpr const char* number_type_name = "数字";
constexpr const char* date_type_name = "日期";
// The labels name a field's role at the head of either refusal: a pay date that is gone reads
// "发放日期字段不属于本模块或已删除".
constexpr const char* monthly_amount = "月金额";
constexpr const char* monthly_start = "开始日期";
constexpr const char* monthly_end = "停发日期";
constexpr const char* one_time_amount = "金额";
constexpr const char* one_time_pay_date = "发放日期";
}  // namespace msg

// These values also stand in stored rules, so a changed spelling would make parse_fund_config
// refuse rules written with the old one.
constexpr std::string_view kind_monthly = "monthly";
constexpr std::string_view kind_one_time = "one_time";

// The tag alone; the variant's keys are read by a second pass so that keys of the other variant
// are ignored whatever they hold.
struct FundKindRec {
    std::string kind;
    static auto describe() { return http::record("FundConfig", http::req("kind", &FundKindRec::kind)); }
};
struct FundMonthlyRec {
    std::int64_t amount_field_id = 0;
    std::int64_t start_date_field_id = 0;
    std::optional<std::int64_t> end_date_field_id;
    static auto describe() {
        return http::record("Monthly", http::req("amountFieldId", &FundMonthlyRec::amount_field_id),
                            http::req("startDateFieldId", &FundMonthlyRec::start_date_field_id),
                            http::opt("endDateFieldId", &FundMonthlyRec::end_date_field_id));
    }
};
struct FundOneTimeRec {
    std::int64_t amount_field_id = 0;
    std::optional<std::int64_t> pay_date_field_id;
    static auto describe() {
        return http::record("OneTime", http::req("amountFieldId", &FundOneTimeRec::amount_field_id),
                            http::opt("payDateFieldId", &FundOneTimeRec::pay_date_field_id));
    }
};

// Translates the decoder's exception, so that callers of parse_fund_config have one type to catch
// for both passes and for an unknown kind.
template <class T>
T decode_rule(std::string_view text) {
    try {
        return http::decode_json_text<T>(text);
    } catch (const http::JsonTextError& e) {
        throw FundConfigError(e.what());
    }
}

// One named field: a live field of the module, of the expected type.
void check_fund_field(const std::vector<ModuleField>& fields, std::int64_t field_id, std::string_view expected_type,
                      const char* label) {
    // The first row with the id settles the outcome: it returns on the right type and throws on a
    // wrong one, so the throw below the loop means that no row has the id.
    for (const ModuleField& f : fields) {
        const auto& id = f["id"];
        if (!id.is_number_integer() || id.get<std::int64_t>() != field_id) continue;
        std::string type = f["fieldType"].is_string() ? f["fieldType"].get<std::string>() : std::string();
        if (type == expected_type) return;
        // Any expected type but number is named as a date, which holds while the callers pass just
        // these two; a third type needs its own name here.
        const char* type_name = expected_type == field_type::number ? msg::number_type_name : msg::date_type_name;
        throw app_error_bad_request(std::string(label) + msg::type_head + type_name + msg::type_middle + type +
                                    msg::type_tail);
    }
    throw app_error_bad_request(std::string(label) + msg::field_not_of_module);
}

}  // namespace

FundConfig parse_fund_config(std::string_view text) {
    FundKindRec tag = decode_rule<FundKindRec>(text);
    if (tag.kind == kind_monthly) {
        FundMonthlyRec r = decode_rule<FundMonthlyRec>(text);
        // The values are positional, and the amount and start ids have the same type, so swapping
        // them would still compile.
        return FundMonthly{r.amount_field_id, r.start_date_field_id, r.end_date_field_id};
    }
    if (tag.kind == kind_one_time) {
        FundOneTimeRec r = decode_rule<FundOneTimeRec>(text);
        return FundOneTime{r.amount_field_id, r.pay_date_field_id};
    }
    throw FundConfigError("kind: unknown variant `" + tag.kind + "`, expected `monthly` or `one_time`");
}

bool fund_config_names_field(const FundConfig& config, std::int64_t field_id) {
    // An empty optional compares unequal to any id, so a rule without an end or pay date needs no
    // test of its own.
    if (const auto* m = std::get_if<FundMonthly>(&config))
        return m->amount_field_id == field_id || m->start_date_field_id == field_id || m->end_date_field_id == field_id;
    const auto& o = std::get<FundOneTime>(config);
    return o.amount_field_id == field_id || o.pay_date_field_id == field_id;
}

void validate_fund_config(WriteDb& conn, std::int64_t module_id, const nlohmann::json& value) {
    FundConfig config;
    try {
        // Written back to text so that a submitted rule meets exactly the parser that will later
        // read it from the table.
        config = parse_fund_config(dump_json(value));
    } catch (const FundConfigError& e) {
        throw app_error_bad_request(std::string(msg::bad_rule) + e.what());
    }
    std::vector<ModuleField> fields = load_module_fields(conn, module_id);
    if (const auto* o = std::get_if<FundOneTime>(&config)) {
        check_fund_field(fields, o->amount_field_id, field_type::number, msg::one_time_amount);
        if (o->pay_date_field_id) check_fund_field(fields, *o->pay_date_field_id, field_type::date, msg::one_time_pay_date);
        return;
    }
    const auto& m = std::get<FundMonthly>(config);
    check_fund_field(fields, m.amount_field_id, field_type::number, msg::monthly_amount);
    check_fund_field(fields, m.start_date_field_id, field_type::date, msg::monthly_start);
    if (m.end_date_field_id) check_fund_field(fields, *m.end_date_field_id, field_type::date, msg::monthly_end);
}

std::int64_t clear_fund_config_for_field(WriteDb& conn, std::int64_t module_id, std::int64_t field_id) {
    // The text is copied out of the row, so the SELECT is finished before the UPDATE of the same
    // table runs.
    std::optional<std::string> stored;
    try {
        sql::Statement st = conn.query("SELECT fund_config FROM modules WHERE id = ?1", module_id);
        if (!st.step() || st.column_type(0) != SQLITE_TEXT) return 0;
        stored = st.text(0);
    } catch (const sql::Error&) {
        return 0;
    }
    try {
        if (!fund_config_names_field(parse_fund_config(*stored), field_id)) return 0;
    } catch (const FundConfigError&) {
        return 0;  // an unreadable rule stays as it is
    }
    return conn.exec("UPDATE modules SET fund_config = NULL WHERE id = ?1", module_id);
}
