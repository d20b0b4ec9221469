/*
 * Adds up, per household and module, the money that fund rules yield for a date range, and
 * provides the field and record readers this needs. fund_summary checks the request, then loads
 * the settings, the family records and the fund modules through one read handle and does the rest
 * in memory. The family records map ID numbers to households; each fund record is assigned to a
 * household through that map, or directly when it belongs to the family module. fund_record_amount
 * then prices it. Records pass through pick_record_values, so a field must be among the requested
 * keys to be seen.
 */
#include "server/dues/fund_summary.hpp"

#include <map>
#include <string>
#include <unordered_map>

#include "common/format.hpp"
#include "common/json.hpp"
#include "common/json_values.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "http/decode.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/settings.hpp"
#include "server/core/state.hpp"
#include "server/modules/field_types.hpp"
#include "server/modules/modules.hpp"
#include "server/work/alert_engine.hpp"

// ---- Fund summary ------------------------------------------------------------------------------

namespace {

namespace summary_msg {
constexpr const char* bad_start = "开始日期格式应为 YYYY-MM-DD";
constexpr const char* bad_end = "结束日期格式应为 YYYY-MM-DD";
constexpr const char* start_after_end = "开始日期不能晚于结束日期";
constexpr const char* family_unset = "请先在「系统设置 → 家庭模块」里配置家庭表、身份证、户号字段";
constexpr const char* idcard_setting_stale = "家庭模块的身份证字段配置失效";
constexpr const char* household_setting_stale = "家庭模块的户号字段配置失效";
constexpr const char* rule_unreadable = "规则解析失败：";
constexpr const char* no_idcard_field = "本模块没有「身份证号」字段，无法按户聚合";
constexpr const char* unassigned_household = "(未上户)";
constexpr const char* unassigned_module_name = "家庭表（未上户成员）";
// The first placeholder takes the number of members and the second the group name; the format call
// must pass them in that order.
constexpr const char* unassigned_reason = "{} 名家庭成员的户号字段为空，已归入「{}」分组；建议到家庭表里补全户号";
}  // namespace summary_msg

// The value under key as a trimmed text, or "" when it is missing or no text.
std::string trimmed_text(const nlohmann::json& record, const std::string& key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return text::trim(it->get_ref<const std::string&>());
}

// Collects the top-level values of interest while the parser runs over the whole text.
class RecordPicker {
public:
    using json = nlohmann::json;
    // The keys are held by reference and current_ points into them, so the vector must outlive the
    // picker and stay unchanged during the parse.
    explicit RecordPicker(const std::vector<std::string>& keys) : keys_(keys) {}

    json take() { return std::move(out_); }

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
    bool string(json::string_t& v) { return put(std::move(v)); }
    bool binary(json::binary_t&) { return put(nullptr); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        // Depth 1 is the inside of the top-level object. Keys further down are ignored, so a
        // nested "name" cannot pass for the record's own. current_ is reset for each top-level
        // key, or the value of an unwanted key would be stored under the wanted one before it.
        if (depth_ == 1) {
            current_ = nullptr;
            for (const std::string& wanted : keys_)
                if (k == wanted) current_ = &wanted;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool put(json v) {
        // A value at depth 0 is the whole text, a lone scalar, and leaves out_ null. When a wanted
        // key occurs twice, the later value overwrites the earlier one.
        if (depth_ == 0) root_scalar_ = true;
        else if (depth_ == 1 && current_ && !root_array_) out_[*current_] = std::move(v);
        return true;
    }
    // A wanted key that holds an object or array gets an empty one in its place: {"a":[1,2],"b":3}
    // with both keys wanted gives {"a":[],"b":3}. The contents arrive at depth 2, where put drops
    // them.
    bool open(json empty) {
        if (depth_ == 0) {
            root_array_ = empty.is_array();
            if (!root_array_) out_ = json::object();
        } else if (depth_ == 1 && current_ && !root_array_) {
            out_[*current_] = std::move(empty);
        }
        // Raised only after the container has been stored, because the tests above need the depth
        // at which it stands.
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    const std::vector<std::string>& keys_;
    json out_;
    const std::string* current_ = nullptr;
    int depth_ = 0;
    bool root_array_ = false;
    bool root_scalar_ = false;
};

// Comparing day counts orders dates across months and years without comparing the parts one by
// one.
std::int64_t day_number(const CivilDate& d) { return days_from_civil(d.year, d.month, d.day); }
bool before(const CivilDate& a, const CivilDate& b) { return day_number(a) < day_number(b); }

struct FundModuleData {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> config_text;
    std::vector<ModuleField> fields;
    std::vector<std::string> records;
};

}  // namespace

nlohmann::json pick_record_values(std::string_view text, const std::vector<std::string>& keys) {
    RecordPicker picker(keys);
    // Malformed text stops the parse and gives null, so values picked before the error are
    // discarded too. Callers test is_object before looking anything up, which makes such a record
    // read as one with no values.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &picker)) return nullptr;
    return picker.take();  // null for a top-level array or scalar
}

// The first field with this id decides. If its key is missing or not a string the search ends with
// nothing, without trying later entries.
std::optional<std::string> field_key_by_id(const std::vector<ModuleField>& fields, std::int64_t field_id) {
    for (const ModuleField& f : fields) {
        auto id = f.find("id");
        if (id == f.end() || !id->is_number_integer() || id->get<std::int64_t>() != field_id) continue;
        auto key = f.find("fieldKey");
        if (key == f.end() || !key->is_string()) return std::nullopt;
        return key->get<std::string>();
    }
    return std::nullopt;
}

// Accepts a JSON number or a text holding a decimal number, trimmed first. An unknown field, a
// missing key or another type gives nothing, which fund_record_amount counts as 0.
std::optional<double> record_number_value(const std::vector<ModuleField>& fields, const nlohmann::json& record,
                                          std::int64_t field_id) {
    std::optional<std::string> key = field_key_by_id(fields, field_id);
    if (!key || !record.is_object()) return std::nullopt;
    auto it = record.find(*key);
    if (it == record.end()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return text::parse_decimal(text::trim(it->get_ref<const std::string&>()), false);
    return std::nullopt;
}

std::optional<CivilDate> record_date_value(const std::vector<ModuleField>& fields, const nlohmann::json& record,
                                           std::int64_t field_id) {
    std::optional<std::string> key = field_key_by_id(fields, field_id);
    if (!key) return std::nullopt;
    std::string value = trimmed_text(record, *key);
    if (value.empty()) return std::nullopt;
    return parse_loose_date(value);
}

// Returns the amount one record adds within start to end, both days included. A value that is
// missing or unreadable leads to 0 rather than an error, and the caller skips zero amounts.
double fund_record_amount(const FundConfig& config, const std::vector<ModuleField>& fields,
                          const nlohmann::json& record, const CivilDate& start, const CivilDate& end,
                          const CivilDate& today) {
    if (const auto* once = std::get_if<FundOneTime>(&config)) {
        // Without a pay date field the amount counts for whatever range is asked. With one, a
        // record whose date is missing, unreadable or outside the range counts as 0.
        if (once->pay_date_field_id) {
            std::optional<CivilDate> paid = record_date_value(fields, record, *once->pay_date_field_id);
            if (!paid || before(*paid, start) || before(end, *paid)) return 0;
        }
        return record_number_value(fields, record, once->amount_field_id).value_or(0);
    }
    const auto& monthly = std::get<FundMonthly>(config);
    double amount = record_number_value(fields, record, monthly.amount_field_id).value_or(0);
    if (amount == 0) return 0;
    std::optional<CivilDate> first = record_date_value(fields, record, monthly.start_date_field_id);
    if (!first) return 0;
    CivilDate last = today;  // without a readable stop date the payment runs until today
    if (monthly.end_date_field_id)
        if (auto stop = record_date_value(fields, record, *monthly.end_date_field_id)) last = *stop;
    // The payment span is cut to the requested range. For the range 2024-01-01 to 2024-12-31, a
    // first day of 2024-03-20, no stop date and today 2024-05-02, it runs from 2024-03-20 to
    // 2024-05-02, which touches three months.
    CivilDate from = before(*first, start) ? start : *first;
    CivilDate to = before(end, last) ? end : last;
    // Without this test a payment that ended before the range, or starts after it, could give a
    // zero or negative month count.
    if (before(to, from)) return 0;
    // Every calendar month the span touches counts whole.
    std::int64_t months = (to.year - from.year) * 12 + (static_cast<std::int64_t>(to.month) - from.month) + 1;
    // From November 2023 to February 2024 the count is 12 + (2 - 11) + 1 = 4, so a monthly 100
    // adds 400.
    return amount * static_cast<double>(months);
}

// Gives the key of a field that belongs to the module and is not deleted. A database error looks
// the same as a missing field, so fund_summary reports either one as a stale setting.
std::optional<std::string> module_field_key(ReadDb& conn, std::int64_t module_id, std::int64_t field_id) {
    try {
        sql::Statement st = conn.query(
            "SELECT field_key FROM module_fields WHERE id = ?1 AND module_id = ?2 AND deleted_at IS NULL", field_id,
            module_id);
        if (!st.step() || st.column_type(0) != SQLITE_TEXT) return std::nullopt;
        return st.text(0);
    } catch (const sql::Error&) {
        return std::nullopt;
    }
}

const ModuleField* first_idcard_field(const std::vector<ModuleField>& fields) {
    for (const ModuleField& f : fields) {
        if (field_kind_of(f) == FieldKind::idcard) return &f;
    }
    return nullptr;
}

// Returns the data text of the module's undeleted records with the values of its file fields
// removed. Unlike module_field_key it lets database errors through to the caller.
std::vector<std::string> load_module_record_data(ReadDb& conn, std::int64_t module_id) {
    std::vector<std::string> paths;
    {
        sql::Statement st = conn.query(
            "SELECT field_key FROM module_fields WHERE module_id = ?1 AND field_type = 'file' AND deleted_at IS NULL",
            module_id);
        while (st.step()) paths.push_back("$." + st.text(0));
    }
    // File values (upload lists) never leave the database. The paths are bound, never spliced.
    std::string expr = "data";
    if (!paths.empty()) {
        // json_remove raises an error on malformed JSON, which would end the whole query; the CASE
        // gives NULL for such a row instead.
        expr = "CASE WHEN json_valid(data) THEN json_remove(data";
        // ?1 is the module id, so paths start at ?2. Two file fields give json_remove(data, ?2,
        // ?3), and the bind loop below uses the same offset.
        for (std::size_t i = 0; i < paths.size(); ++i) expr += ", ?" + std::to_string(i + 2);
        expr += ") END";
    }
    sql::Statement st(conn, "SELECT " + expr + " FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL");
    st.bind(1, module_id);
    for (std::size_t i = 0; i < paths.size(); ++i) st.bind(static_cast<int>(i + 2), paths[i]);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

http::Response fund_summary(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    FundSummaryQuery query = req.query_as<FundSummaryQuery>();
    require_admin(user);
    std::optional<CivilDate> start = parse_fixed_date(text::trim(query.start), '-');
    if (!start) throw app_error_bad_request(summary_msg::bad_start);
    std::optional<CivilDate> end = parse_fixed_date(text::trim(query.end), '-');
    if (!end) throw app_error_bad_request(summary_msg::bad_end);
    // Equal dates pass and make a range of one day.
    if (before(*end, *start)) throw app_error_bad_request(summary_msg::start_after_end);
    std::string household_filter = query.household ? text::trim(*query.household) : std::string();
    // Taken once, so that open-ended payments in all records run to the same day even if midnight
    // passes meanwhile.
    const CivilDate today = today_local_date();

    std::int64_t family_module = 0;
    std::string idcard_key, household_key;
    std::vector<std::string> family_records;
    std::vector<FundModuleData> funds;
    {
        // Everything the calculation needs is copied out within this block, so the read handle is
        // not held while records are parsed and summed.
        auto db = state.read_db();
        Settings settings = load_settings(*db);
        if (!settings.family_module_id || !settings.family_idcard_field_id || !settings.family_household_field_id)
            throw app_error_bad_request(summary_msg::family_unset);
        family_module = *settings.family_module_id;
        std::optional<std::string> idk = module_field_key(*db, family_module, *settings.family_idcard_field_id);
        if (!idk) throw app_error_bad_request(summary_msg::idcard_setting_stale);
        std::optional<std::string> hhk = module_field_key(*db, family_module, *settings.family_household_field_id);
        if (!hhk) throw app_error_bad_request(summary_msg::household_setting_stale);
        idcard_key = *idk;
        household_key = *hhk;
        family_records = load_module_record_data(*db, family_module);
        {
            sql::Statement st = db->query(
                "SELECT id, name, fund_config FROM modules WHERE status = 'active' AND fund_config IS NOT NULL "
                "ORDER BY sort_order, id");
            while (st.step()) funds.push_back({st.i64(0), st.text(1), st.opt_text(2), {}, {}});
        }
        // The module list has been read to its end and its statement closed before the queries for
        // each module begin.
        for (FundModuleData& f : funds) {
            f.fields = load_module_fields(*db, f.id);
            f.records = load_module_record_data(*db, f.id);
        }
    }

    // With no family records there is no one to assign money to, so the reply is an empty summary
    // and not an error.
    if (family_records.empty())
        return http::json_reply(nlohmann::json{{"moduleColumns", nlohmann::json::array()},
                                               {"households", nlohmann::json::array()},
                                               {"grandTotal", 0},
                                               {"skipped", nlohmann::json::array()}});

    // Households of the family register, by ID number.
    std::unordered_map<std::string, std::string> member_household;
    std::map<std::string, std::int64_t> member_counts;
    std::int64_t unassigned = 0;
    const std::vector<std::string> family_keys{idcard_key, household_key};
    for (const std::string& text : family_records) {
        nlohmann::json record = pick_record_values(text, family_keys);
        std::string idcard = trimmed_text(record, idcard_key);
        std::string household = trimmed_text(record, household_key);
        // A member with a blank household joins a shared group, so money paid to that person in
        // another module still shows up in the summary.
        if (household.empty()) {
            household = summary_msg::unassigned_household;
            ++unassigned;
        }
        // Must come before the next line, which moves the household text away. Members without an
        // ID number are counted here but cannot be found by one later. If two records share an ID
        // number, the later one sets the household.
        ++member_counts[household];
        if (!idcard.empty()) member_household[std::move(idcard)] = std::move(household);
    }

    nlohmann::json columns = nlohmann::json::array();
    nlohmann::json skipped = nlohmann::json::array();
    // Household, then module id, then the unrounded sum. Ordered maps give the reply a stable
    // order, by household text.
    std::map<std::string, std::map<std::int64_t, double>> sums;
    for (const FundModuleData& f : funds) {
        FundConfig config;
        try {
            // A rule that cannot be parsed takes just its own module out of the summary and is
            // listed with the reason; the other modules are still added up.
            config = parse_fund_config(f.config_text.value_or(""));
        } catch (const FundConfigError& e) {
            skipped.push_back({{"moduleId", f.id},
                               {"moduleName", f.name},
                               {"reason", std::string(summary_msg::rule_unreadable) + e.what()}});
            continue;
        }
        const bool is_family = f.id == family_module;
        // The family module carries the household in its own records. Other modules are assigned
        // through the first ID number field they have.
        std::string attribution_key = household_key;
        if (!is_family) {
            const ModuleField* idcard_field = first_idcard_field(f.fields);
            std::optional<std::string> key;
            if (idcard_field) {
                auto k = idcard_field->find("fieldKey");
                if (k != idcard_field->end() && k->is_string()) key = k->get<std::string>();
            }
            if (!key) {
                skipped.push_back({{"moduleId", f.id}, {"moduleName", f.name}, {"reason", summary_msg::no_idcard_field}});
                continue;
            }
            attribution_key = *key;
        }
        // The column is added before any record is looked at, so a module with a readable rule
        // appears even when it contributes nothing.
        columns.push_back({{"id", f.id}, {"name", f.name}});

        // Only the values the rule and the attribution read are taken out of each record.
        std::vector<std::string> keys{attribution_key};
        // An id that no longer matches a field adds no key. fund_record_amount looks it up the
        // same way and also finds nothing, so the two agree. A new kind of rule must request its
        // fields here, or their values would read as missing.
        auto want = [&](std::optional<std::int64_t> field_id) {
            if (!field_id) return;
            if (auto k = field_key_by_id(f.fields, *field_id)) keys.push_back(*k);
        };
        if (const auto* m = std::get_if<FundMonthly>(&config)) {
            want(m->amount_field_id);
            want(m->start_date_field_id);
            want(m->end_date_field_id);
        } else {
            const auto& o = std::get<FundOneTime>(config);
            want(o.amount_field_id);
            want(o.pay_date_field_id);
        }
        for (const std::string& text : f.records) {
            nlohmann::json record = pick_record_values(text, keys);
            std::string value = trimmed_text(record, attribution_key);
            if (value.empty()) continue;
            std::string household;
            if (is_family) {
                household = std::move(value);
            } else {
                auto it = member_household.find(value);
                // An ID number that is not in the family records has no household, so the record
                // is left out of every sum, the grand total included.
                if (it == member_household.end()) continue;
                household = it->second;
            }
            // The filter is an exact match on the trimmed name, and a blank filter lets every
            // household through. Since it is applied before summing, grandTotal covers just the
            // chosen household.
            if (!household_filter.empty() && household != household_filter) continue;
            double amount = fund_record_amount(config, f.fields, record, *start, *end, today);
            if (amount == 0) continue;
            // The first amount creates the entry at 0, so a household is listed once a record
            // gives it an amount other than zero.
            sums[household][f.id] += amount;
        }
    }

    nlohmann::json households = nlohmann::json::array();
    double grand = 0;
    for (const auto& [household, by_module] : sums) {
        nlohmann::json modules = nlohmann::json::object();
        double total = 0;
        for (const auto& [module_id, amount] : by_module) {
            // Rounding touches only the value sent; the totals add the unrounded amounts. A
            // displayed total can therefore differ slightly from the sum of the displayed parts.
            modules[std::to_string(module_id)] = finite_json(round_cents(amount));
            total += amount;
        }
        grand += total;
        auto count = member_counts.find(household);
        households.push_back({{"household", household},
                              {"memberCount", count == member_counts.end() ? 0 : count->second},
                              {"byModule", std::move(modules)},
                              {"total", finite_json(round_cents(total))}});
    }
    // This entry is a notice about members without a household, sent in the same list as the
    // modules left out; the family module itself may still have a column.
    if (unassigned > 0)
        skipped.push_back({{"moduleId", family_module},
                           {"moduleName", summary_msg::unassigned_module_name},
                           {"reason", fmt::format(fmt::runtime(summary_msg::unassigned_reason), unassigned,
                                                  summary_msg::unassigned_household)}});
    return http::json_reply(nlohmann::json{{"moduleColumns", std::move(columns)},
                                           {"households", std::move(households)},
                                           {"grandTotal", finite_json(round_cents(grand))},
                                           {"skipped", std::move(skipped)},
                                           {"range", {{"start", query.start}, {"end", query.end}}}});
}
