/*
 * Tests the fund summary from the inside out: first the amount one record contributes to a period,
 * then the extraction of wanted values from stored JSON, and finally the HTTP report. In the
 * report, a payment record's ID number leads to a family member, the member's household selects
 * the group, and amounts add up per module and household. The route fixture sets up the family
 * module and the settings that point to its fields, which the report needs before it can group
 * anything. Expected totals depend on the server clock being past 2024, because open-ended monthly
 * payments run until today.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/time.hpp"
#include "server/dues/fund_summary.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"

namespace fund_summary_test {

namespace {

using testing_support::HttpResponse;
using testing_support::TestServer;
using testing_support::body_of;
using testing_support::message_of;
using testing_support::add_field;
using testing_support::add_module;
using testing_support::add_record;

// Turns a literal such as "2024-02-29" into {2024, 2, 29}, which keeps the case tables readable.
CivilDate day(const char* ymd) {
    int y, m, d;
    std::sscanf(ymd, "%d-%d-%d", &y, &m, &d);
    return {y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

// The key is derived from the id, so a rule naming field 1 reads the record value stored under f1.
ModuleField field(std::int64_t id, const char* type) {
    return {{"id", id}, {"fieldKey", "f" + std::to_string(id)}, {"fieldType", type}};
}

// amount f1, start / pay date f2, stop date f3
const std::vector<ModuleField> fields{field(1, "number"), field(2, "date"), field(3, "date")};
// The numbers are field ids, not amounts: amount in 1, start in 2, stop in 3.
const FundConfig monthly_with_stop = FundMonthly{1, 2, 3};
// Reuses field 2 as the pay date, so both rule kinds can share the same field list.
const FundConfig one_time = FundOneTime{1, 2};

}  // namespace

TEST(FundRecordAmount, MonthlyCountsEveryTouchedMonth) {
    struct Case {
        const char *start, *end, *paid_from, *stop, *today;
        double amount;
    };
    // The amount is multiplied by the calendar months touched by the overlap of the period and the
    // payment span. In the first row the span starts in 2023 but the period cuts it to January
    // through December, giving 12 x 100 = 1200. In the second, today cuts it to January through
    // June, giving 600. When the start falls after the stop or after today, the overlap is empty
    // and the result is 0. The last row reads a bare year and month as its start and counts March,
    // April and May.
    const Case cases[] = {
        {"2024-01-01", "2024-12-31", "2023-06-15", nullptr, "2025-03-01", 1200},
        {"2024-01-01", "2024-12-31", "2023-06-15", nullptr, "2024-06-10", 600},  // no stop date: until today
        {"2024-03-15", "2024-04-10", "2024-01-01", "2024-12-31", "2030-01-01", 200},
        {"2024-05-01", "2024-06-01", "2024-05-31", nullptr, "2024-07-01", 200},  // a day in each of two months
        {"2024-01-01", "2024-12-31", "2024-08-01", "2024-03-31", "2030-01-01", 0},
        {"2024-01-01", "2024-12-31", "2024-08-01", nullptr, "2024-07-15", 0},
        {"2024-02-29", "2024-02-29", "2020-01-01", nullptr, "2030-01-01", 100},  // a one-day period
        {"2024-01-01", "2024-12-31", "2024年3月", "not a date", "2024-05-20", 300},  // unreadable stop: today
    };
    for (const Case& c : cases) {
        nlohmann::json record{{"f1", 100}, {"f2", c.paid_from}};
        // Leaves the key out entirely when there is no stop date, as opposed to storing a null.
        if (c.stop) record["f3"] = c.stop;
        EXPECT_EQ(fund_record_amount(monthly_with_stop, fields, record, day(c.start), day(c.end), day(c.today)), c.amount)
            << c.start << ".." << c.end << " from " << c.paid_from;
    }
    // Without an amount or a start there is nothing; a text amount is read as a plain decimal.
    const CivilDate s = day("2024-01-01"), e = day("2024-12-31"), t = day("2025-01-01");
    EXPECT_EQ(fund_record_amount(monthly_with_stop, fields, {{"f2", "2024-01-01"}}, s, e, t), 0);
    EXPECT_EQ(fund_record_amount(monthly_with_stop, fields, {{"f1", 100}, {"f2", ""}}, s, e, t), 0);
    // The spaces around the number are trimmed, and a start in December leaves one month of the
    // year, so the result is 12.5. The comma in the next line makes the text unreadable as a
    // number, so that record counts as 0 instead of as 12 or 125.
    EXPECT_EQ(fund_record_amount(monthly_with_stop, fields, {{"f1", " 12.5 "}, {"f2", "2024-12-01"}}, s, e, t), 12.5);
    EXPECT_EQ(fund_record_amount(monthly_with_stop, fields, {{"f1", "12,5"}, {"f2", "2024-12-01"}}, s, e, t), 0);
    EXPECT_EQ(fund_record_amount(monthly_with_stop, fields, nullptr, s, e, t), 0);
}

TEST(FundRecordAmount, OneTimeCountsOnItsPayDay) {
    const CivilDate s = day("2024-03-01"), e = day("2024-03-31"), t = day("2030-01-01");
    struct Case {
        nlohmann::json paid;
        double amount;
    };
    // Both ends of the period are inclusive, while the day before and the day after count nothing.
    // Slashes, a month without a leading zero and surrounding spaces are accepted in stored dates.
    // The number 20240315 is not read as a date.
    const Case cases[] = {
        {"2024-03-01", 80}, {"2024-03-31", 80}, {" 2024/3/15 ", 80},
        {"2024-02-29", 0},  {"2024-04-01", 0},  {nullptr, 0}, {"", 0}, {20240315, 0},
    };
    for (const Case& c : cases) {
        nlohmann::json record{{"f1", 80}};
        // A null case stands for a record without the pay date key.
        if (!c.paid.is_null()) record["f2"] = c.paid;
        EXPECT_EQ(fund_record_amount(one_time, fields, record, s, e, t), c.amount) << c.paid;
    }
    // Without a pay-date field every record counts in every period, negative sums too.
    EXPECT_EQ(fund_record_amount(FundOneTime{1, std::nullopt}, fields, {{"f1", -30}}, s, e, t), -30);
    // A boolean is not converted to 1; it counts as no amount.
    EXPECT_EQ(fund_record_amount(FundOneTime{1, std::nullopt}, fields, {{"f1", true}}, s, e, t), 0);
    // A field the list does not hold reads nothing.
    EXPECT_EQ(fund_record_amount(FundOneTime{9, std::nullopt}, fields, {{"f9", 5}}, s, e, t), 0);
}

TEST(FundRecordValues, PickOnlyTheWantedTopLevelKeys) {
    const std::vector<std::string> keys{"f1", "f2"};
    // Covers three rules at once: a repeated key takes its last value, an f2 nested inside f3 is
    // ignored, and a wanted key whose value is an array yields an empty array, with the f1 inside
    // that array ignored as well.
    EXPECT_EQ(pick_record_values(R"({"f1":"a","f3":{"f2":"inner"},"f2":[1,{"f1":2}],"f1":"last"})", keys),
              (nlohmann::json{{"f1", "last"}, {"f2", nlohmann::json::array()}}));
    EXPECT_EQ(pick_record_values(R"({"f2":12.5,"x":null})", keys), (nlohmann::json{{"f2", 12.5}}));
    EXPECT_EQ(pick_record_values("{}", keys), nlohmann::json::object());
    // Null marks text that is not a single JSON object, which keeps it apart from the empty object
    // returned when no wanted key is present. Trailing text after a complete object also spoils
    // the whole result.
    for (const char* not_an_object : {"{not json", "", "[{\"f1\":1}]", "\"f1\"", "{\"f1\":1} x"})
        EXPECT_TRUE(pick_record_values(not_an_object, keys).is_null()) << not_an_object;
}

// ---- Over HTTP -------------------------------------------------------------------------------

namespace {

// Holds the server and the family module that the grouping relies on. The ids are zero until SetUp
// fills them in, so the helpers that use them work only after it has run.
class FundSummaryRoutes : public ::testing::Test {
protected:
    TestServer server;
    std::int64_t family = 0, family_idcard = 0, family_household = 0, family_photo = 0;

    template <class... A>
    void exec(const std::string& statement, const A&... args) {
        server.state().lock_db()->exec(statement, args...);
    }
    // Gives the record key for a field made by add_field; the last test in this file confirms that
    // the stored key has this form.
    std::string key(std::int64_t field_id) { return "f" + std::to_string(field_id); }
    // Writes the rule straight into the column as text, so a test can also store one that does not
    // parse.
    void set_rule(std::int64_t module_id, const std::string& rule) {
        exec("UPDATE modules SET fund_config = ?1 WHERE id = ?2", rule, module_id);
    }
    // Replacing on conflict lets a test change a setting that SetUp has already written.
    void setting(const std::string& k, const std::string& v) {
        exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES (?1, ?2, 't')", k, v);
    }
    // Each resident also carries a file value, which the summary must cope with and which the last
    // test expects to be left out of the loaded data.
    void resident(const char* idcard, const char* household) {
        add_record(server.state(), family,
                   {{key(family_idcard), idcard}, {key(family_household), household}, {key(family_photo), {"a.jpg"}}});
    }
    // The query is appended unchanged, so callers supply the question mark and any percent
    // encoding.
    HttpResponse summary(const std::string& query, const testing_support::HeaderList& h = {}) {
        return server.call("GET", "/api/fund-summary" + query, h);
    }

    // Sort order 0 puts the family module ahead of the fund modules, which matters once it becomes
    // a fund module itself. The settings store field ids as text.
    void SetUp() override {
        family = add_module(server.state(), "家庭成员", {.sort_order = 0});
        family_idcard = add_field(server.state(), family, "idcard", "idcard");
        family_household = add_field(server.state(), family, "text", "text");
        family_photo = add_field(server.state(), family, "file", "file");
        setting("familyModuleId", std::to_string(family));
        setting("familyIdcardFieldId", std::to_string(family_idcard));
        setting("familyHouseholdFieldId", std::to_string(family_household));
    }
};

}  // namespace

TEST_F(FundSummaryRoutes, TotalsPerHouseholdAndModule) {
    resident("A1", "H2");
    resident("A2", " H1 ");
    resident("A3", "");
    resident("A4", "H1");
    resident("A6", "一组");  // receives nothing: counted, not listed
    // This record's data is valid JSON but not an object, so it has no household. It is still
    // counted as an unassigned member, which together with A3 makes the 2 expected below.
    exec("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, '[1]', 't', 't')", family);

    // Monthly allowance: amount, start, stop, ID number, a file field.
    std::int64_t dibao = add_module(server.state(), "低保", {.sort_order = 1});
    std::int64_t amount = add_field(server.state(), dibao, "number", "number"),
                 from = add_field(server.state(), dibao, "date", "date"),
                 stop = add_field(server.state(), dibao, "date", "date");
    std::int64_t idc = add_field(server.state(), dibao, "idcard", "idcard"),
                 scan = add_field(server.state(), dibao, "file", "file");
    set_rule(dibao, R"({"kind":"monthly","amountFieldId":)" + std::to_string(amount) + R"(,"startDateFieldId":)" +
                        std::to_string(from) + R"(,"endDateFieldId":)" + std::to_string(stop) + "}");
    // Adds one allowance record, with the stop key present only when a stop date is given.
    auto monthly = [&](const char* idcard, const nlohmann::json& a, const char* f, const char* s) {
        nlohmann::json d{{key(idc), idcard}, {key(amount), a}, {key(from), f}, {key(scan), {"scan.pdf"}}};
        if (s) d[key(stop)] = s;
        add_record(server.state(), dibao, d);
    };
    monthly("A1", 100, "2024-01-01", nullptr);           // 12 months
    // Spaces around the ID number do not prevent the match with A2. June, July and August are
    // touched, so this adds 3 x 12.5 = 37.5 to H1.
    monthly(" A2 ", " 12.5 ", "2024-06-15", "2024-08-31");  // 3 months
    monthly("A3", 10, "2024-12-01", nullptr);             // 1 month, unassigned member
    monthly("A4", "12,5", "2024-01-01", nullptr);         // no amount
    monthly("a1", 100, "2024-01-01", nullptr);            // no such ID number (no case folding)
    monthly("", 100, "2024-01-01", nullptr);

    std::int64_t relief = add_module(server.state(), "临时救助", {.sort_order = 2});
    std::int64_t sum = add_field(server.state(), relief, "number", "number"),
                 paid = add_field(server.state(), relief, "date", "date"),
                 rid = add_field(server.state(), relief, "idcard", "idcard");
    set_rule(relief, R"({"kind":"one_time","amountFieldId":)" + std::to_string(sum) + R"(,"payDateFieldId":)" +
                         std::to_string(paid) + R"(,"note":"extra keys are ignored"})");
    add_record(server.state(), relief, {{key(rid), "A1"}, {key(sum), 500}, {key(paid), "2024-12-31"}});
    // Paid one day after the period ends, so H1 gets nothing from it. The relief total for H1
    // comes from A4 alone: 200 - 50 = 150.
    add_record(server.state(), relief, {{key(rid), "A2"}, {key(sum), 300}, {key(paid), "2025-01-01"}});
    add_record(server.state(), relief, {{key(rid), "A4"}, {key(sum), 200}, {key(paid), "2024-01-01"}});
    add_record(server.state(), relief, {{key(rid), "A4"}, {key(sum), -50}, {key(paid), "2024年6月"}});

    // The rule is valid, but without an ID number field its records cannot be tied to a member, so
    // the module is reported as skipped and gets no column.
    std::int64_t no_idcard = add_module(server.state(), "无身份证", {.sort_order = 3});
    set_rule(no_idcard, R"({"kind":"one_time","amountFieldId":)" +
                            std::to_string(add_field(server.state(), no_idcard, "number", "number")) + "}");
    std::int64_t broken = add_module(server.state(), "规则坏了", {.sort_order = 4});
    set_rule(broken, "{not json");
    // A disabled module leaves no trace: it appears neither among the columns nor among the
    // skipped ones.
    std::int64_t disabled = add_module(server.state(), "停用", {.status = "disabled", .sort_order = 5});
    set_rule(disabled, R"({"kind":"one_time","amountFieldId":1})");
    std::int64_t gifts = add_module(server.state(), "慰问金", {.sort_order = 6});
    std::int64_t g_sum = add_field(server.state(), gifts, "number", "number"),
                 g_id = add_field(server.state(), gifts, "idcard", "idcard");
    // No pay date field is named, so these records count whatever the period.
    set_rule(gifts, R"({"kind":"one_time","amountFieldId":)" + std::to_string(g_sum) + "}");
    add_record(server.state(), gifts, {{key(g_id), "A2"}, {key(g_sum), 5}});
    add_record(server.state(), gifts, {{key(g_id), "A4"}, {key(g_sum), -5}});  // cancels out: the key stays with 0

    HttpResponse r = summary("?start=%202024-01-01&end=2024-12-31");
    ASSERT_EQ(r.status, 200u) << r.body;
    nlohmann::json s = body_of(r);
    const std::string d = std::to_string(dibao), rl = std::to_string(relief), g = std::to_string(gifts);
    EXPECT_EQ(s.at("moduleColumns"),
              (nlohmann::json{{{"id", dibao}, {"name", "低保"}}, {{"id", relief}, {"name", "临时救助"}}, {{"id", gifts}, {"name", "慰问金"}}}));
    // H1 adds up to 37.5 + 150 + 0 = 187.5 and H2 to 1200 + 500 = 1700; with the 10 of the
    // unassigned group the grand total is 1897.5. A module key appears only where a record
    // matched, so H2 has none for the gifts while H1 keeps its 0.
    nlohmann::json expected_households = {
        {{"household", "(未上户)"}, {"memberCount", 2}, {"byModule", {{d, 10.0}}}, {"total", 10.0}},
        {{"household", "H1"}, {"memberCount", 2}, {"byModule", {{d, 37.5}, {rl, 150.0}, {g, 0.0}}}, {"total", 187.5}},
        {{"household", "H2"}, {"memberCount", 1}, {"byModule", {{d, 1200.0}, {rl, 500.0}}}, {"total", 1700.0}},
    };
    EXPECT_EQ(s.at("households"), expected_households);
    EXPECT_EQ(s.at("grandTotal"), 1897.5);
    ASSERT_EQ(s.at("skipped").size(), 3u);
    EXPECT_EQ(s.at("skipped")[0], (nlohmann::json{{"moduleId", no_idcard}, {"moduleName", "无身份证"},
                                                   {"reason", "本模块没有「身份证号」字段，无法按户聚合"}}));
    EXPECT_EQ(s.at("skipped")[1].at("moduleId"), broken);
    // Compares only the beginning of the reason, leaving the parser's own wording after it free to
    // change.
    EXPECT_EQ(s.at("skipped")[1].at("reason").get<std::string>().rfind("规则解析失败：", 0), 0u);
    EXPECT_EQ(s.at("skipped")[2],
              (nlohmann::json{{"moduleId", family},
                              {"moduleName", "家庭表（未上户成员）"},
                              {"reason", "2 名家庭成员的户号字段为空，已归入「(未上户)」分组；建议到家庭表里补全户号"}}));
    // The range echoes the query as received, including the leading space that was ignored when
    // the date was read.
    EXPECT_EQ(s.at("range"), (nlohmann::json{{"start", " 2024-01-01"}, {"end", "2024-12-31"}}));

    // The household filter totals one group and leaves the columns and counts alone.
    s = body_of(summary("?start=2024-01-01&end=2024-12-31&household=%20(%E6%9C%AA%E4%B8%8A%E6%88%B7)%20"));
    EXPECT_EQ(s.at("households"), nlohmann::json{expected_households[0]});
    EXPECT_EQ(s.at("moduleColumns").size(), 3u);
    EXPECT_EQ(s.at("grandTotal"), 10.0);

    // The family module may be a fund module itself: its records carry their own household, and
    // those without one count nowhere.
    std::int64_t allowance = add_field(server.state(), family, "number", "number");
    set_rule(family, R"({"kind":"one_time","amountFieldId":)" + std::to_string(allowance) + "}");
    // This record has no ID number, so its 1 can reach H2 only through its own household value. It
    // also counts as a family member, which raises H2 from 1 to 2. The blank household on the next
    // record keeps its 1000 out, so the grand total grows only to 1898.5.
    add_record(server.state(), family, {{key(family_household), "H2"}, {key(allowance), 1}});
    add_record(server.state(), family, {{key(family_household), " "}, {key(allowance), 1000}});
    s = body_of(summary("?start=2024-01-01&end=2024-12-31"));
    EXPECT_EQ(s.at("moduleColumns")[0], (nlohmann::json{{"id", family}, {"name", "家庭成员"}}));
    EXPECT_EQ(s.at("households")[2].at("byModule").at(std::to_string(family)), 1.0);
    EXPECT_EQ(s.at("households")[2].at("memberCount"), 2);
    EXPECT_EQ(s.at("grandTotal"), 1898.5);
}

TEST_F(FundSummaryRoutes, RefusalsAndTheEmptyReply) {
    struct Case {
        std::string query;
        std::string error;
    };
    // The third row has two bad dates, one of them a day that does not exist, and shows that the
    // start is checked first. The last row accepts an unpadded end date and compares real dates:
    // as text, "2024-03-02" would sort before "2024-3-1" and pass.
    const Case cases[] = {
        {"?start=2024/01/01&end=2024-12-31", "开始日期格式应为 YYYY-MM-DD"},
        {"?start=2024-01-01&end=2024-12-31x", "结束日期格式应为 YYYY-MM-DD"},
        {"?start=2024-02-30&end=x", "开始日期格式应为 YYYY-MM-DD"},
        {"?start=2024-03-02&end=2024-3-1", "开始日期不能晚于结束日期"},
    };
    for (const Case& c : cases) {
        HttpResponse r = summary(c.query);
        EXPECT_EQ(r.status, 400u) << c.query;
        EXPECT_EQ(message_of(r), c.error) << c.query;
    }
    HttpResponse r = summary("?start=2024-01-01");
    EXPECT_EQ(r.status, 400u);
    // A missing parameter is refused while the query is being read, so the reply body is plain
    // text and is checked directly.
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << r.body;
    // Both dates are bad here, yet the reply is 403, so the role is checked before the dates.
    r = summary("?start=bad&end=bad", server.account("clerk", "user", {"module:1:view"}));
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(message_of(r), "没有权限执行此操作");

    // Without family records the reply is the empty one, without range, whatever the fund rules.
    std::int64_t broken = add_module(server.state(), "规则坏了", {.sort_order = 1});
    set_rule(broken, "{not json");
    const std::string empty = R"({"grandTotal":0,"households":[],"moduleColumns":[],"skipped":[]})";
    EXPECT_EQ(summary("?start=2024-01-01&end=2024-01-01").decoded_body(), empty);
    resident("A1", "H1");
    // Marks the only resident as deleted, after which the family counts as empty again.
    exec("UPDATE module_records SET deleted_at = 'x'");
    EXPECT_EQ(summary("?start=2024-01-01&end=2024-01-01").decoded_body(), empty);

    // The family settings: a stale field and a missing key.
    exec("UPDATE module_fields SET deleted_at = 'x' WHERE id = ?1", family_household);
    EXPECT_EQ(message_of(summary("?start=2024-01-01&end=2024-01-01")), "家庭模块的户号字段配置失效");
    // Both settings now point to the deleted field, and the ID number one is reported first.
    setting("familyIdcardFieldId", std::to_string(family_household));
    EXPECT_EQ(message_of(summary("?start=2024-01-01&end=2024-01-01")), "家庭模块的身份证字段配置失效");
    // A missing setting takes precedence over the stale ID number field that is still configured.
    exec("DELETE FROM system_settings WHERE key = 'familyHouseholdFieldId'");
    r = summary("?start=2024-01-01&end=2024-01-01");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "请先在「系统设置 → 家庭模块」里配置家庭表、身份证、户号字段");
}

TEST_F(FundSummaryRoutes, RecordDataLeavesFileValuesInTheDatabase) {
    resident("A1", "H1");
    // The loader is called directly because the HTTP reply cannot show which values were read from
    // the database.
    auto db = server.state().lock_db();
    std::vector<std::string> texts = load_module_record_data(*db, family);
    ASSERT_EQ(texts.size(), 1u);
    nlohmann::json data = nlohmann::json::parse(texts[0]);
    EXPECT_FALSE(data.contains(key(family_photo)));
    EXPECT_EQ(data.at(key(family_idcard)), "A1");
    EXPECT_EQ(module_field_key(*db, family, family_idcard), key(family_idcard));
    // The field exists but belongs to another module, so the lookup must match both ids.
    EXPECT_EQ(module_field_key(*db, family + 1, family_idcard), std::nullopt);
}

}  // namespace fund_summary_test
