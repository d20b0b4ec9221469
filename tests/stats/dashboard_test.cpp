/*
 * Checks the figures behind the dashboard: charts per field, module statistics, configurable cards
 * and the overview. The chart tests call the builders directly on rows made in memory and compare
 * the resulting JSON. The others start a server, write modules and records straight into its
 * database, and then read the figures back over HTTP or, for card metrics, also by a direct call.
 * Where "today" or an age matters, the time zone and a fake clock are set up first. Blocks that
 * hold the database lock end before the next request.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/stats/dashboard.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"
#include "support/time_zone.hpp"

namespace dashboard_test {

using nlohmann::json;
using testing_support::body_of;
using testing_support::TestServer;

namespace {

// Local time follows TZ; these tests pin it so "today" is the same everywhere.
using testing_support::FixedTimeZone;
using testing_support::add_record;
using testing_support::RecordRow;
using testing_support::add_field;
using testing_support::add_module;

// 2026-06-15 12:00 in Shanghai.
clk::SystemTime june_15() { return std::chrono::system_clock::from_time_t(1781496000); }

// The key is "f" plus the id, so the default id 1 gives "f1", the member that rows_of fills by
// default.
json field(const std::string& type, const std::string& name = "字段", std::int64_t id = 1) {
    return {{"id", id}, {"name", name}, {"fieldKey", "f" + std::to_string(id)}, {"fieldType", type}};
}

std::vector<json> rows_of(const std::vector<json>& values, std::int64_t id = 1) {
    std::vector<json> rows;
    for (const auto& v : values) rows.push_back(json{{"f" + std::to_string(id), v}});
    return rows;
}

// Builds the field's charts from the values and returns them as one JSON array, empty when the
// field gives none. The rows use rows_of's default id, so f must keep id 1 or its values are not
// found. Without all, the module is taken to consist of f alone.
json charts_of(const json& f, const std::vector<json>& values, const std::vector<json>& all = {}) {
    json out = json::array();
    for (const auto& c : build_field_charts(f, rows_of(values), all.empty() ? std::vector<json>{f} : all))
        out.push_back(chart_json(c));
    return out;
}

// Builds the data member of an expected chart. An array keeps its order, so a comparison with it
// checks the sorting of the points too.
json points(std::initializer_list<std::pair<const char*, std::int64_t>> ps) {
    json out = json::array();
    for (auto& [n, v] : ps) out.push_back({{"name", n}, {"value", v}});
    return out;
}

std::vector<std::string> labels(const json& chart) {
    std::vector<std::string> out;
    for (const auto& p : chart["data"]) out.push_back(p["name"]);
    return out;
}

// A register made directly in the database: module, fields (type, name) and records (data texts).
struct Register {
    std::int64_t id = 0;
    // Field ids in the order the caller listed the fields. Tests turn an id into the data key as
    // "f" plus the id.
    std::vector<std::int64_t> fields;
};

// Holds the database lock for the whole insertion, so callers take it themselves only after this
// returns. Fields get sort orders 1, 2, 3 and so on, in the order given.
Register make_register(AppState& state, const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::string& status = "active") {
    auto db = state.lock_db();
    Register r;
    r.id = add_module(*db, name, {.status = status, .append = true});
    int order = 0;
    for (const auto& [type, fname] : fields)
        r.fields.push_back(add_field(*db, r.id, fname, type, {.sort_order = ++order}));
    return r;
}

// A record row made at the given moment (the clock's now unless told), optionally already in the recycle bin.
RecordRow made_at(const std::string& at = now_timestamp(), bool trashed = false) {
    // A default argument is evaluated at each call, so under a fake clock the record gets the time
    // the clock shows then. The trashed row differs from a live one by deleted_at alone.
    return {.created_at = at, .updated_at = at, .deleted_at = trashed ? std::optional<std::string>(at) : std::nullopt};
}

}  // namespace

TEST(FieldCharts, ChartsPerFieldType) {
    FixedTimeZone tz{"Asia/Shanghai"};
    clk::testing::FakeClock clock(june_15());
    struct Case {
        const char* what;
        json field;
        std::vector<json> values;
        json expected;
    };
    // Select points come sorted by count, then by the bytes of the name, which puts B before a and
    // both before 男. In the phone row separators are dropped, leaving 13800138000 and 13800138001;
    // the +86 form, a number starting with 2 and a ten-digit one do not count. Four of the seven
    // boolean values count. The multiselect row counts texts inside arrays only, so the bare "A"
    // adds nothing. The numbers 1, 1.5 and 4 sum to 6.5, shown as 7; "1,000" is not read as a
    // number.
    const Case cases[] = {
        {"select counts, ties by bytes", field("select", "性别"), {"男", "女", " 女 ", 5, "B", "a"},
         json::array({{{"type", "pie"}, {"title", "性别 分布"}, {"fieldName", "性别"}, {"unit", "条"},
                       {"data", points({{"女", 2}, {"B", 1}, {"a", 1}, {"男", 1}})}, {"total", 5}}})},
        {"phone: mobile numbers only", field("phone", "电话"),
         {"138-0013-8000", "138 0013 8001", "+8613800138000", "23800138000", "1380013800"},
         json::array({{{"type", "indicator"}, {"title", "已登记 电话"}, {"fieldName", "电话"}, {"unit", "个"},
                       {"data", points({{"已登记 电话", 2}})}, {"total", 2}}})},
        {"phone without values still shows 0", field("phone", "电话"), {},
         json::array({{{"type", "indicator"}, {"title", "已登记 电话"}, {"fieldName", "电话"}, {"unit", "个"},
                       {"data", points({{"已登记 电话", 0}})}, {"total", 0}}})},
        {"boolean keeps both points", field("boolean", "党员"), {false, " TRUE ", "是", "yes", 1, nullptr, "0"},
         json::array({{{"type", "pie"}, {"title", "党员 分布"}, {"fieldName", "党员"}, {"unit", "条"},
                       {"data", points({{"是", 2}, {"否", 2}})}, {"total", 4}}})},
        {"multiselect counts array texts", field("multiselect", "技能"), {json{"A", " A ", ""}, "A", json{"B", 3}},
         json::array({{{"type", "bar"}, {"title", "技能 · 各项被选次数"}, {"fieldName", "技能"}, {"unit", "次"},
                       {"data", points({{"A", 2}, {"B", 1}})}, {"total", 3}}})},
        {"address by province", field("address", "住址"), {"浙江省/杭州市/西湖区", "浙江省", " /杭州市"},
         json::array({{{"type", "bar"}, {"title", "住址 · 按省份分布"}, {"fieldName", "住址"}, {"unit", "条"},
                       {"data", points({{"浙江省", 2}})}, {"total", 2}}})},
        {"number total and ranges", field("number", "人数"), {1, 1.5, "4", "1,000"},
         json::array({{{"type", "indicator"}, {"title", "人数 · 总计"}, {"fieldName", "人数"}, {"unit", ""},
                       {"data", points({{"人数 · 总计", 7}})}, {"total", 7}},
                      {{"type", "bar"}, {"title", "人数 · 区间分布"}, {"fieldName", "人数"}, {"unit", "条"},
                       {"data", points({{"1.0~1.5", 1}, {"1.5~2.0", 1}, {"2.0~2.5", 0}, {"2.5~3.0", 0}, {"3.0~3.5", 0},
                                        {"3.5~4.0", 1}})},
                       {"total", 3}}})},
        {"file fields and unnamed fields give nothing", field("file", "照片"), {"x"}, json::array()},
        {"a field without a name gives nothing", field("select", ""), {"x"}, json::array()},
    };
    for (const auto& c : cases) EXPECT_EQ(charts_of(c.field, c.values), c.expected) << c.what;

    // Half sums round away from zero.
    EXPECT_EQ(charts_of(field("number"), {0.5})[0]["total"], 1);
    EXPECT_EQ(charts_of(field("number"), {-0.5})[0]["total"], -1);
    // Without one readable number both charts are left out, unlike the phone indicator, which
    // stays with 0.
    EXPECT_EQ(charts_of(field("number"), {"abc"}), json::array());
}

TEST(FieldCharts, TextFoldingAndDistinctIndicator) {
    auto distinct = [](int n) {
        std::vector<json> v;
        for (int i = 0; i < n; ++i) v.push_back(std::string(1, char('a' + i)));
        return v;
    };
    struct Case {
        int distinct;
        std::size_t points;
        std::int64_t other;  // 0: no "其他"
    };
    // Ten different texts fit as they are. With eleven or twelve, nine keep their own point and
    // the rest are added up in 其他: 11 - 9 = 2 and 12 - 9 = 3.
    for (auto c : {Case{10, 10, 0}, Case{11, 10, 2}, Case{12, 10, 3}}) {
        json charts = charts_of(field("text", "名"), distinct(c.distinct));
        ASSERT_EQ(charts.size(), 1u) << c.distinct;
        EXPECT_EQ(charts[0]["data"].size(), c.points) << c.distinct;
        EXPECT_EQ(charts[0]["data"].back()["name"] == "其他", c.other != 0) << c.distinct;
        if (c.other) { EXPECT_EQ(charts[0]["data"].back()["value"], c.other); }
    }
    // 13 distinct texts: among 22 values an indicator (22 × 0.6 > 13), among 21 none.
    std::vector<json> values = distinct(13);
    for (int i = 0; i < 9; ++i) values.push_back("a");
    json charts = charts_of(field("text", "名"), values);
    ASSERT_EQ(charts.size(), 1u);
    EXPECT_EQ(charts[0]["title"], "名（去重）");
    EXPECT_EQ(charts[0]["total"], 13);
    values.pop_back();
    EXPECT_EQ(charts_of(field("text", "名"), values), json::array());
}

// Sex, age group and province are drawn from the number separately, so a value can count in one
// chart and be missing from another. The last digit but one of an 18-digit number tells the sex:
// odd is male, even female.
TEST(FieldCharts, IdCards) {
    FixedTimeZone tz{"Asia/Shanghai"};
    clk::testing::FakeClock clock(june_15());
    json charts = charts_of(field("idcard", "身份证"),
                            {"110101199003074537",  // 36 on 15 June 2026, male, 北京
                             "11010119900307452X",  // female
                             "330101202006160028",  // a birthday tomorrow: 5, female, 浙江
                             "330101199002304521",  // 30 February: no age
                             "110101900307453",     // 15 digits: province only
                             "990101199003074537"});  // no province
    // Sex counts five of the six values, because the 15-digit number gives none. The age chart
    // counts four, leaving out that number and 30 February. Province counts five, leaving out the
    // one that starts with 99.
    ASSERT_EQ(charts.size(), 3u);
    EXPECT_EQ(charts[0]["title"], "身份证 · 性别分布");
    EXPECT_EQ(charts[0]["data"], points({{"女", 3}, {"男", 2}}));
    EXPECT_EQ(charts[1]["title"], "身份证 · 年龄段分布");
    EXPECT_EQ(charts[1]["data"], points({{"少儿（0-17）", 1}, {"中年（36-59）", 3}}));
    EXPECT_EQ(charts[2]["data"], points({{"北京", 3}, {"浙江", 2}}));

    // Everyone born after today: no age chart, the others stay.
    json future = charts_of(field("idcard", "身份证"), {"110101203001014537"});
    ASSERT_EQ(future.size(), 2u);
    EXPECT_EQ(future[1]["title"], "身份证 · 户籍省份");
}

TEST(FieldCharts, RangesMonthsAndDerivedYears) {
    auto range = [](const std::vector<double>& v) {
        auto charts = range_distribution_chart("值", v);
        return charts.empty() ? json(nullptr) : chart_json(charts[0]);
    };
    struct Case {
        std::vector<double> numbers;
        std::vector<std::string> labels;
        std::vector<std::int64_t> counts;  // empty: not checked
    };
    // Whole numbers over a wide span get up to six bins of whole width: 0 to 100 covers 101
    // values, 101 / 6 rounded up is 17, so the first bin is 0~16. 0 to 13 needs width 3 and ends
    // after five bins, the last cut at the maximum. A short span such as 0 to 12 gets one bar per
    // number. Fractions get six equal bins: (4 - 1) / 6 = 0.5. A value on an inner edge goes to
    // the upper bin, so 1.5 counts in 1.5~2.0, while the maximum stays in the last.
    const Case cases[] = {
        {{0, 100}, {"0~16", "17~33", "34~50", "51~67", "68~84", "85~100"}, {}},
        {{1, 100}, {"1~17", "18~34", "35~51", "52~68", "69~85", "86~100"}, {}},
        {{0, 13}, {"0~2", "3~5", "6~8", "9~11", "12~13"}, {1, 0, 0, 0, 1}},
        {{0, 12}, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}, {}},
        {{-5, 10}, {"-5~-3", "-2~0", "1~3", "4~6", "7~9", "10"}, {1, 0, 0, 0, 0, 1}},
        {{1, 1.5, 4}, {"1.0~1.5", "1.5~2.0", "2.0~2.5", "2.5~3.0", "3.0~3.5", "3.5~4.0"}, {1, 1, 0, 0, 0, 1}},
        {{0, 1.25}, {"0.0~0.2", "0.2~0.4", "0.4~0.6", "0.6~0.8", "0.8~1.0", "1.0~1.2"}, {1, 0, 0, 0, 0, 1}},
        {{3, 3, 7}, {"3", "4", "5", "6", "7"}, {2, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        json chart = range(c.numbers);
        // Labels of fractional bins show one decimal, so for a maximum of 1.25 the last one reads
        // 1.0~1.2 although 1.25 is counted in it.
        EXPECT_EQ(labels(chart), c.labels) << chart.dump();
        if (!c.counts.empty()) {
            std::vector<std::int64_t> counts;
            for (const auto& p : chart["data"]) counts.push_back(p["value"]);
            EXPECT_EQ(counts, c.counts) << chart.dump();
        }
    }
    EXPECT_EQ(range({5, 5, 5})["title"], "值 · 所有值均为 5");
    EXPECT_EQ(range({5, 5, 5})["total"], 3);
    EXPECT_EQ(range({2.5, 2.5})["title"], "值 · 所有值均为 2.5");
    EXPECT_EQ(range({0, 12})["title"], "值 · 分布");
    EXPECT_TRUE(range({}).is_null());

    // Extreme values never fail (run under UBSan).
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // The results are not checked here; what matters is that conversions and bin arithmetic stay
    // defined. 9.3e18 is beyond a signed 64-bit integer's maximum of about 9.22e18, and so is the
    // span from -9e18 to 9e18, although both its ends fit.
    for (const auto& v : std::vector<std::vector<double>>{
             {inf, 1}, {-inf, inf}, {nan, 1, 2}, {nan}, {-9e18, 9e18}, {-9.3e18, 9.3e18, 0}, {1e300, -1e300}})
        range(v);
    EXPECT_TRUE(range({nan, nan}).is_null());

    auto months = [](const std::vector<std::string>& v) {
        auto charts = monthly_distribution_chart("日期", v);
        return charts.empty() ? json(nullptr) : chart_json(charts[0]);
    };
    // The two dates not written with hyphens are left out, and the months without a date between
    // the first and the last are filled in with 0.
    json m = months({"2024-01-15", "2024-01-20", "2024-04-02", "2024/05/01", "2024年5月"});
    EXPECT_EQ(m["title"], "日期 · 按月分布");
    EXPECT_EQ(m["data"], points({{"2024-01", 2}, {"2024-02", 0}, {"2024-03", 0}, {"2024-04", 1}}));
    // A gap this long is not filled: 2010-01 to 2024-12 would be 180 months.
    EXPECT_EQ(labels(months({"2010-01-01", "2024-12-01"})), (std::vector<std::string>{"2010-01", "2024-12"}));
    // The month is the first seven characters as they stand, so "2024-5-1" becomes "2024-5-". It
    // sorts after "2024-07" because the character 5 is greater than 0, and no months are filled in
    // between.
    EXPECT_EQ(labels(months({"2024-5-1", "2024-07-01"})), (std::vector<std::string>{"2024-07", "2024-5-"}));
    std::vector<std::string> thirty;
    // Runs from 2020-01 to 2022-06. Keeping the last 24 of 30 months drops six, so the chart
    // starts at 2020-07.
    for (int i = 0; i < 30; ++i) thirty.push_back(fmt::format("{:04}-{:02}-01", 2020 + i / 12, i % 12 + 1));
    json last = months(thirty);
    EXPECT_EQ(last["title"], "日期 · 按月分布（近 24 个月）");
    EXPECT_EQ(last["data"].size(), 24u);
    EXPECT_EQ(last["data"][0]["name"], "2020-07");

    FixedTimeZone tz{"Asia/Shanghai"};
    clk::testing::FakeClock clock(june_15());
    auto years = [](const char* kind, std::vector<json> values) {
        return derive_computed_values(rows_of(values), "f1", kind);
    };
    // On 15 June 2026 a birth date of that day gives 0, while one of the next day and one in 1880,
    // which would give 146, are dropped. For 1990 a birthday on 16 June is still to come, so it
    // gives 35, against 36 for 15 June. Too short or non-digit numbers give nothing.
    EXPECT_EQ(years("age", {"110101202606150011", "110101202606160011", "110101188001010011", "110101199006160011",
                            "110101199006150011", "1101011990", "11010119900a150011"}),
              (std::vector<double>{0, 35, 36}));
    // A year alone or with month 00 counts as full years: 2026 - 2020 = 6. December 2026 is still
    // ahead but in the current year and gives 0, while 2027 is dropped.
    EXPECT_EQ(years("partyAge", {"2020年5月", "2020", "2020-00-00", "2026-12-01", "2027-01-01", "abcd", "2020-13-01"}),
              (std::vector<double>{6, 6, 6, 0, 5}));
    EXPECT_TRUE(years("birthDate", {"110101199003074537"}).empty());
}

// Walks one reply through the cache: built, served again at 29 seconds, rebuilt at 30, and rebuilt
// sooner when records change. The steps rely on the entry left by the earlier ones, so their order
// matters.
TEST(ModuleStats, CacheSampleAndToday) {
    FixedTimeZone tz{"Asia/Shanghai"};
    clk::testing::FakeClock clock(june_15());
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, "村民", {{"select", "性别"}, {"file", "照片"}});
    const std::string sex = "f" + std::to_string(reg.fields[0]), photo = "f" + std::to_string(reg.fields[1]);
    // Local midnight of 15 June is 2026-06-14T16:00:00.000Z.
    add_record(state, reg.id, json{{sex, "男"}, {photo, json::array({{{"dataUrl", "x"}}})}}.dump(),
               made_at("2026-06-14T16:00:00.000Z"));
    // One millisecond before local midnight, so it counts in the total but not as new today.
    add_record(state, reg.id, json{{sex, "女"}}.dump(), made_at("2026-06-14T15:59:59.999Z"));
    add_record(state, reg.id, json{{sex, "女"}}.dump(), made_at("2026-06-14T16:00:00.000Z", /*trashed=*/true));
    const std::string path = "/api/modules/" + std::to_string(reg.id) + "/stats";

    auto first = server.call("GET", path);
    ASSERT_EQ(first.status, 200u) << first.body;
    json reply = body_of(first);
    EXPECT_EQ(reply["totalRecords"], 2);
    EXPECT_EQ(reply["todayNew"], 1);
    EXPECT_EQ(reply["sampleSize"], 2);
    EXPECT_EQ(reply["truncated"], false);
    EXPECT_EQ(reply["moduleName"], "村民");
    ASSERT_EQ(reply["charts"].size(), 1u);
    EXPECT_EQ(reply["charts"][0]["data"], points({{"女", 1}, {"男", 1}}));

    // A new field alone changes neither count nor newest update: the cached reply, also for a
    // user who may only view the module.
    {
        auto db = state.lock_db();
        db->exec("INSERT INTO module_fields (module_id, name, field_key, field_type, sort_order) VALUES (?1, '电话', 'f99', 'phone', 9)", reg.id);
    }
    clock.advance(std::chrono::seconds(29));
    auto viewer = server.account("viewer", "user", {"module:" + std::to_string(reg.id) + ":view"});
    EXPECT_EQ(body_of(server.call("GET", path, viewer)), reply);
    // The stranger gets 403 although a reply is cached, so the cache must not get ahead of the
    // permission check.
    EXPECT_EQ(server.call("GET", path, server.account("stranger", "user")).status, 403u);
    // At 30 s the entry has expired.
    clock.advance(std::chrono::seconds(1));
    json expired = body_of(server.call("GET", path));
    EXPECT_EQ(expired["charts"].size(), 2u);

    // An edit (newer updated_at) and a move to the bin (another count) are seen at once.
    {
        auto db = state.lock_db();
        // The count stays 2 here, so only the newer updated_at tells the cache that something
        // changed.
        db->exec("UPDATE module_records SET data = ?1, updated_at = '2026-06-15T01:00:00.000Z' WHERE id = 2",
                 json{{sex, "男"}}.dump());
    }
    EXPECT_EQ(body_of(server.call("GET", path))["charts"][0]["data"], points({{"男", 2}}));
    {
        auto db = state.lock_db();
        // Record 2 now has the newest updated_at, so binning record 1 leaves that time as it was;
        // the changed count is what makes the cached reply stale.
        db->exec("UPDATE module_records SET deleted_at = 'x' WHERE id = 1");
    }
    EXPECT_EQ(body_of(server.call("GET", path))["totalRecords"], 1);

    EXPECT_EQ(server.call("GET", "/api/modules/9999/stats").status, 404u);
}

// Statistics sample at most 20000 records: at the limit nothing is cut, and one more sets
// truncated while totalRecords still gives the full number.
TEST(ModuleStats, SampleLimit) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, "大表", {{"text", "名"}});
    // Inserts n empty records with one prepared statement in one transaction, which saves a commit
    // per row. Leaving the lambda releases the lock.
    auto fill = [&](int n) {
        auto db = state.lock_db();
        sql::Transaction tx(*db);
        sql::Statement st(*db, "INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, '{}', 'x', 'x')");
        for (int i = 0; i < n; ++i) {
            st.reset();
            st.bind(1, reg.id);
            while (st.step()) {
            }
        }
        tx.commit();
    };
    const std::string path = "/api/modules/" + std::to_string(reg.id) + "/stats";
    fill(20000);
    json exact = body_of(server.call("GET", path));
    EXPECT_EQ(exact["truncated"], false);
    EXPECT_EQ(exact["sampleSize"], 20000);
    fill(1);
    json over = body_of(server.call("GET", path));
    EXPECT_EQ(over["truncated"], true);
    EXPECT_EQ(over["sampleSize"], 20000);
    EXPECT_EQ(over["totalRecords"], 20001);
}

TEST(ModuleStats, DamagedRecordsAreSkippedEverywhere) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, "人口", {{"idcard", "身份证"}, {"multiselect", "标签"}, {"file", "附件"}});
    const std::string id = "f" + std::to_string(reg.fields[0]), tags = "f" + std::to_string(reg.fields[1]);
    // Braces around a single text make an array in nlohmann::json, so this record holds the tag as
    // a list and the next one as a bare text. Only the list matches the filter, so the filtered
    // cards expect 1.
    add_record(state, reg.id, json{{id, "110101199003074537"}, {tags, json{"低保"}}}.dump(), made_at());
    add_record(state, reg.id, json{{id, "110101199003074538"}, {tags, "低保"}}.dump(), made_at());
    {
        auto db = state.lock_db();
        // A damaged database: the full-text trigger would refuse the malformed row.
        db->exec_script("DROP TRIGGER trg_module_records_fts_ai");
        db->exec("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, '{not json', 'x', 'x')", reg.id);
        db->exec("UPDATE modules SET stats_cards = ?1 WHERE id = ?2",
                 json::array({{{"label", "人数"}, {"metric", "count"}, {"fieldKey", id}},
                              {{"label", "低保"}, {"metric", "filtered"}, {"fieldKey", tags}, {"filterValue", "低保"}}})
                     .dump(),
                 reg.id);
        db->exec("INSERT INTO home_stat_cards (title, metric_type, module_id, field_key, filter_value, created_at, updated_at) "
                 "VALUES ('低保', 'filtered', ?1, ?2, '低保', 'x', 'x')",
                 reg.id, tags);
    }
    const std::string m = std::to_string(reg.id);
    auto stats = server.call("GET", "/api/modules/" + m + "/stats");
    ASSERT_EQ(stats.status, 200u) << stats.body;
    // The malformed record still counts in the sample but adds nothing to the cards, whose values
    // come from the two readable ones.
    EXPECT_EQ(body_of(stats)["sampleSize"], 3);
    auto overview = server.call("GET", "/api/dashboard/overview");
    ASSERT_EQ(overview.status, 200u) << overview.body;
    EXPECT_EQ(body_of(overview)["populationModuleId"], reg.id);
    auto cards = server.call("GET", "/api/modules/" + m + "/stats-cards");
    ASSERT_EQ(cards.status, 200u) << cards.body;
    EXPECT_EQ(body_of(cards)["cards"][0]["value"], 2);
    EXPECT_EQ(body_of(cards)["cards"][1]["value"], 1);
    auto home = server.call("GET", "/api/home-stats");
    ASSERT_EQ(home.status, 200u) << home.body;
    EXPECT_EQ(body_of(home)["cards"][0]["value"], 1.0);
}

TEST(StatsCards, MetricsAndSaving) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, "补助", {{"number", "金额"}, {"boolean", "党员"}, {"multiselect", "类别"}, {"text", "名"}});
    auto key = [&](int i) { return "f" + std::to_string(reg.fields[i]); };
    add_record(state, reg.id, json{{key(0), 1}, {key(1), true}, {key(2), json{"甲", "乙"}}, {key(3), "x"}}.dump(),
               made_at());
    add_record(state, reg.id, json{{key(0), 1}, {key(1), false}, {key(2), json{"乙"}}, {key(3), ""}}.dump(), made_at());
    add_record(state, reg.id, json{{key(0), 2}, {key(1), true}}.dump(), made_at());
    add_record(state, reg.id, json{{key(0), 100}}.dump(), made_at(now_timestamp(), /*trashed=*/true));

    auto value = [&](const char* metric, const std::string& field, const std::string& filter = "") {
        auto db = state.lock_db();
        std::string type;
        for (int i = 0; i < 4; ++i)
            if (field == key(i)) type = i == 0 ? "number" : i == 1 ? "boolean" : i == 2 ? "multiselect" : "text";
        return card_metric_value(*db, reg.id, metric, field, filter, type);
    };
    // The trashed record is left out: 3 records, a sum of 1 + 1 + 2 = 4 and an average of 4 / 3,
    // shown as 1.3. The total ignores its field key, even an invalid one. Count takes only filled
    // values, so "x" counts but neither the empty text nor the missing one.
    EXPECT_EQ(value("total", "bad key!"), 3);
    EXPECT_EQ(value("count", key(3)), 1);
    EXPECT_EQ(value("sum", key(0)), 4);
    EXPECT_EQ(value("avg", key(0)), 1.3);
    EXPECT_EQ(value("filtered", key(1), "true"), 2);
    EXPECT_EQ(value("filtered", key(1), "是"), 1);
    EXPECT_EQ(value("filtered", key(2), "乙"), 2);
    EXPECT_EQ(value("filtered", key(0), "1"), 0);  // numbers compared with text
    // An empty key, one with a hyphen, one of 33 characters and one outside ASCII give 0 instead
    // of an error.
    for (const char* bad : {"", "f-1", "abcdefghijklmnopqrstuvwxyz0123456", "字段"}) EXPECT_EQ(value("count", bad), 0) << bad;
    EXPECT_EQ(value("max", key(0)), 0);
    {
        Register fractions = make_register(state, "分", {{"number", "值"}});
        std::string k = "f" + std::to_string(fractions.fields[0]);
        add_record(state, fractions.id, json{{k, 0.1}}.dump(), made_at());
        add_record(state, fractions.id, json{{k, 0.2}}.dump(), made_at());
        auto db = state.lock_db();
        // In doubles 0.1 + 0.2 is slightly more than 0.3, so the exact comparison holds only if
        // the sum is rounded. The average of 0.15 comes out as 0.2, with one decimal.
        EXPECT_EQ(card_metric_value(*db, fractions.id, "sum", k, "", "number"), 0.3);
        EXPECT_EQ(card_metric_value(*db, fractions.id, "avg", k, "", "number"), 0.2);
    }

    const std::string path = "/api/modules/" + std::to_string(reg.id) + "/stats-cards";
    // Five cards are sent and three come back: the one without a label and the one without a
    // metric are dropped. A metric that is not a text becomes count, which without a field gives
    // 0.
    json cards = json::array({{{"label", "总数"}, {"metric", "total"}, {"extra", 1}},
                              {{"label", "数"}, {"metric", 5}},
                              {{"metric", "total"}},
                              {{"label", "没有指标"}},
                              {{"label", "平均"}, {"metric", "avg"}, {"fieldKey", key(0)}}});
    // Edit permission on the module is not enough to change its cards, and the next line checks
    // that nothing was saved.
    EXPECT_EQ(server.call_json("PUT", path, {{"cards", cards}}, server.account("editor", "user", {"module:" + std::to_string(reg.id) + ":edit"})).status, 403u);
    EXPECT_EQ(body_of(server.call("GET", path))["cards"], json::array());
    ASSERT_EQ(server.call_json("PUT", path, {{"cards", cards}}).status, 200u);
    EXPECT_EQ(body_of(server.call("GET", path))["cards"],
              json::array({{{"label", "总数"}, {"metric", "total"}, {"fieldKey", ""}, {"filterValue", ""}, {"value", 3}},
                           {{"label", "数"}, {"metric", "count"}, {"fieldKey", ""}, {"filterValue", ""}, {"value", 0}},
                           {{"label", "平均"}, {"metric", "avg"}, {"fieldKey", key(0)}, {"filterValue", ""}, {"value", 1.3}}}));
    {
        auto db = state.lock_db();
        // The column keeps the sent list as it is, extra member and incomplete cards included; the
        // tidying happens when the cards are read.
        EXPECT_EQ(db->one<std::string>("SELECT stats_cards FROM modules WHERE id = ?1", reg.id).value_or(""), cards.dump());
    }
    // Without a cards member the list is emptied; a missing module still answers ok.
    ASSERT_EQ(server.call_json("PUT", path, json{{"other", 1}}).status, 200u);
    EXPECT_EQ(body_of(server.call("GET", path))["cards"], json::array());
    EXPECT_EQ(server.call_json("PUT", "/api/modules/9999/stats-cards", {{"cards", cards}}).status, 200u);
    EXPECT_EQ(body_of(server.call("GET", "/api/modules/9999/stats-cards"))["cards"], json::array());
}

TEST(DashboardOverview, ListsCountsAndPopulation) {
    FixedTimeZone tz{"Asia/Shanghai"};
    clk::testing::FakeClock clock(june_15());
    TestServer server;
    auto& state = server.state();
    Register a = make_register(state, "人口甲", {{"idcard", "身份证"}, {"text", "名"}, {"file", "照片"}});
    Register b = make_register(state, "人口乙", {{"idcard", "身份证"}});
    Register empty = make_register(state, "空", {{"number", "数"}});
    make_register(state, "停用", {{"idcard", "身份证"}}, "disabled");
    auto card = [](const Register& r) { return "f" + std::to_string(r.fields[0]); };
    add_record(state, a.id, json{{card(a), "1"}}.dump(), made_at("2026-06-14T16:00:00.000Z"));
    // A blank card number still makes a record but does not count as filled, so both registers
    // have one filled number, which makes the tie checked below.
    add_record(state, a.id, json{{card(a), " "}}.dump(), made_at("2026-06-14T15:00:00.000Z"));
    add_record(state, b.id, json{{card(b), "2"}}.dump(), made_at("2026-06-14T15:00:00.000Z"));
    // Made today but already in the bin, so its module still counts as empty and todayNew stays 1.
    add_record(state, empty.id, "{}", made_at("2026-06-14T16:00:00.000Z", /*trashed=*/true));

    json all = body_of(server.call("GET", "/api/dashboard/overview"));
    EXPECT_EQ(all["moduleCount"], 3);
    EXPECT_EQ(all["totalRecords"], 3);
    EXPECT_EQ(all["todayNew"], 1);
    EXPECT_EQ(all["emptyModuleCount"], 1);
    EXPECT_EQ(all["populationModuleId"], b.id);  // a tie goes to the later module
    EXPECT_TRUE(all["userCount"].is_number());
    EXPECT_EQ(all["modules"][0],
              (json{{"moduleId", a.id}, {"moduleName", "人口甲"}, {"icon", "Folder"}, {"totalRecords", 2}, {"todayNew", 1},
                    {"lastUpdated", "2026-06-14T16:00:00.000Z"}, {"totalFieldCount", 3}, {"visualizableFieldCount", 1}}));
    EXPECT_TRUE(all["modules"][2]["lastUpdated"].is_null());

    // dashboard:view opens the overview but no module, so the figures are zeros; userCount is null
    // for this account, which is different from 0.
    json none = body_of(server.call("GET", "/api/dashboard/overview", server.account("board", "user", {"dashboard:view"})));
    EXPECT_EQ(none, (json{{"moduleCount", 0}, {"totalRecords", 0}, {"todayNew", 0}, {"userCount", nullptr},
                          {"emptyModuleCount", 0}, {"populationModuleId", nullptr}, {"modules", json::array()}}));
    json one = body_of(server.call("GET", "/api/dashboard/overview",
                                   server.account("one", "user", {"dashboard:view", "module:" + std::to_string(a.id) + ":view"})));
    EXPECT_EQ(one["populationModuleId"], a.id);
    EXPECT_EQ(server.call("GET", "/api/dashboard/overview", server.account("nobody", "user")).status, 403u);
}

}  // namespace dashboard_test
