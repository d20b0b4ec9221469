#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/db.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/state.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/time_zone.hpp"

namespace reminders_test {

namespace {

using testing_support::TempDir;

}  // namespace

// The value expression serves the module's own index where it has one and otherwise reads a
// malformed row as NULL instead of failing the statement.
TEST(RecordFieldValueSql, GuardedUnlessTheModuleHasThePlainIndex) {
    // Declared before the database so that it is destroyed after it: locals go away in reverse
    // order, and the database handle must not outlive its directory.
    TempDir dir;
    WriteDb db = open_database(dir.path());
    // A damaged database: the full-text trigger would refuse the malformed row.
    db.exec_script(
        "DROP TRIGGER trg_module_records_fts_ai;"
        "INSERT INTO modules (id, name, created_at, updated_at) VALUES (3, 'a', 't', 't'), (4, 'b', 't', 't');"
        "INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES"
        " (3, '{\"f1\":\"2025-01-02\"}', 't', 't'), (3, 'not json', 't', 't'), (4, '{\"f1\":\"x\"}', 't', 't');"
        "CREATE INDEX idx_m4_f1 ON module_records (json_extract(data,'$.f1')) WHERE module_id = 4;");

    // Module 3 has no index, so the CASE form is expected. json_extract runs only where json_valid
    // holds, and the missing ELSE yields NULL for the row holding 'not json'.
    std::string guarded = record_value_sql(db, 3, "f1");
    EXPECT_EQ(guarded, "CASE WHEN json_valid(data) THEN json_extract(data,'$.f1') END");
    std::vector<std::string> values;
    // COALESCE turns the NULL into the text 'null', so the malformed row stays visible in the
    // result, and ORDER BY id fixes which of the two values comes first.
    sql::Statement st = db.query("SELECT COALESCE(" + guarded + ", 'null') FROM module_records WHERE module_id = 3 ORDER BY id");
    while (st.step()) values.push_back(st.text(0));
    EXPECT_EQ(values, (std::vector<std::string>{"2025-01-02", "null"}));

    // The index is found by module and field together: idx_m4_f1 counts for module 4 and leaves
    // module 3 without one.
    EXPECT_TRUE(has_field_index(db, 4, "f1"));
    EXPECT_FALSE(has_field_index(db, 3, "f1"));
    // SQLite uses an index on an expression only when the query repeats that expression, so the
    // text must match the CREATE INDEX above. Wrapping it in the CASE guard would lose the index.
    std::string plain = record_value_sql(db, 4, "f1");
    EXPECT_EQ(plain, "json_extract(data,'$.f1')");
    // The index of module 4 does not count for another key or another module.
    EXPECT_EQ(record_value_sql(db, 4, "f2"), "CASE WHEN json_valid(data) THEN json_extract(data,'$.f2') END");
    EXPECT_EQ(record_value_sql(db, 3, "f1"), guarded);

}

// ---- Reminder rules and the todo list over the server --------------------------------------

namespace {

using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::TestServer;
using testing_support::body_of;
using testing_support::message_of;

using testing_support::FixedTimeZone;

// Member order matters here. The zone and the fake clock are set up before the server starts and
// are torn down after it has stopped, so the server does not run on real time.
class ReminderRoutes : public ::testing::Test {
protected:
    // Local time is UTC here, so "today" is the fake clock's UTC date: 2025-06-15.
    FixedTimeZone zone{"UTC"};
    // Days since the epoch times 86400 give midnight UTC, and 8 * 3600 moves that to 08:00. A test
    // can therefore advance the clock by a few hours without changing "today".
    clk::testing::FakeClock clock{
        std::chrono::system_clock::from_time_t(days_from_civil(2025, 6, 15) * 86400 + 8 * 3600)};
    TestServer server;

    // The handle from lock_db() is a temporary that ends with the statement, so it is not held
    // during a later HTTP call. value() insists on a result, which makes a query that finds
    // nothing end the test.
    std::int64_t one(const std::string& query) { return server.state().lock_db()->one<std::int64_t>(query).value(); }
    std::string text(const std::string& query) { return server.state().lock_db()->one<std::string>(query).value(); }
    void sql(const std::string& script) { server.state().lock_db()->exec_script(script); }
    std::int64_t insert(const std::string& statement) {
        auto db = server.state().lock_db();
        db->exec_script(statement);
        return db->last_insert_rowid();
    }

    std::int64_t module(const std::string& name, const std::string& status = "active") {
        return testing_support::add_module(server.state(), name, {.status = status});
    }
    // A field whose key is "f<id>".
    std::int64_t field(std::int64_t module_id, const std::string& name, const std::string& type, int sort_order = 0) {
        return testing_support::add_field(server.state(), module_id, name, type, {.sort_order = sort_order});
    }
    std::int64_t record(std::int64_t module_id, const nlohmann::json& data) {
        return testing_support::add_record(server.state(), module_id, data);
    }
    // Goes through the route instead of the table, so the server's own checks apply, and a second
    // call for the same field replaces the first rule. A failed ASSERT here leaves only this
    // helper; the calling test carries on.
    void rule(std::int64_t field_id, std::int64_t days, bool enabled = true) {
        HttpResponse r = server.call_json("POST", "/api/reminders", {{"fieldId", field_id}, {"daysBefore", days}, {"enabled", enabled}});
        ASSERT_EQ(r.status, 200u) << r.body;
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Without
    // headers the list is the administrator's view.
    nlohmann::json todos(const HeaderList& h = {}) {
        HttpResponse r = server.call("GET", "/api/todos", h);
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r);
    }
    static std::string key(std::int64_t field_id) { return "f" + std::to_string(field_id); }
    // Shifts the day number, not the day of the month, so month ends need no care: day(-30) is
    // 2025-05-16 and day(10) is 2025-06-25.
    static std::string day(int offset) { return format_civil(civil_from_days(days_from_civil(2025, 6, 15) + offset)); }
};

// The note names the table row under test, and the body is printed as well, since one loop sends
// many requests through this check.
void expect_refused(const HttpResponse& r, unsigned status, const std::string& message, const std::string& note = "") {
    EXPECT_EQ(r.status, status) << note << " " << r.body;
    EXPECT_EQ(message_of(r), message) << note << " " << r.body;
}

}  // namespace

// Pins the order of the checks: body shape (422), role (403), range of days (400), existing field
// (404), date type (400). It then shows that a second post for a field updates its one rule.
TEST_F(ReminderRoutes, StoreChecksInOrderAndKeepsOneRulePerField) {
    std::int64_t m = module("户籍");
    std::int64_t date = field(m, "到期日", "date");
    std::int64_t name = field(m, "姓名", "text");
    std::int64_t gone = field(m, "旧日期", "date");
    sql("UPDATE module_fields SET deleted_at = 'x' WHERE id = " + std::to_string(gone));
    // Viewing and editing rights on the module are granted on purpose: the 403 replies below show
    // that they do not extend to reminder rules.
    HeaderList user = server.account("clerk", "user", {"module:" + std::to_string(m) + ":view", "module:" + std::to_string(m) + ":edit"});
    auto post = [&](const nlohmann::json& body, const HeaderList& h = {}) {
        return server.call_json("POST", "/api/reminders", body, h);
    };

    // The body is read before the role is checked.
    EXPECT_EQ(post({{"fieldId", date}, {"daysBefore", 3}}, user).status, 422u);
    // The number 1 is not taken for true, even from an administrator.
    EXPECT_EQ(post({{"fieldId", date}, {"daysBefore", 3}, {"enabled", 1}}).status, 422u);
    const std::string forbidden = "没有权限执行此操作";
    expect_refused(post({{"fieldId", date}, {"daysBefore", 3}, {"enabled", true}}, user), 403, forbidden);
    expect_refused(server.call("GET", "/api/modules/" + std::to_string(m) + "/reminders", user), 403, forbidden);
    expect_refused(server.call("DELETE", "/api/reminders/" + std::to_string(date), user), 403, forbidden);

    struct Case {
        std::int64_t field_id;
        std::int64_t days;
        unsigned status;
        const char* message;
    };
    // Rows with two faults show which check answers. Field 999 with -1 days gets the range
    // message, so the range comes before the lookup; with 0 days it reaches the lookup and gets
    // 404. The text field with 365 days passes the range and fails on its type, which also shows
    // that 0 and 365 are both allowed.
    const Case cases[] = {
        {999, -1, 400, "提前天数需在 0-365 之间"},
        {name, 366, 400, "提前天数需在 0-365 之间"},
        {999, 0, 404, "字段不存在"},
        {gone, 0, 404, "字段不存在"},
        {name, 365, 400, "只有日期类型的字段可以设置到期提醒"},
    };
    for (const Case& c : cases)
        expect_refused(post({{"fieldId", c.field_id}, {"daysBefore", c.days}, {"enabled", true}}), c.status, c.message,
                       std::to_string(c.days));
    EXPECT_EQ(one("SELECT COUNT(*) FROM reminder_rules"), 0);

    rule(date, 365);
    // Read before the clock moves, so a second post that rewrote created_at would show up as a
    // difference of two hours.
    std::string created = text("SELECT created_at FROM reminder_rules");
    clock.advance(std::chrono::hours(2));
    rule(date, 0, false);
    EXPECT_EQ(one("SELECT COUNT(*) FROM reminder_rules"), 1);
    EXPECT_EQ(text("SELECT created_at || '|' || module_id FROM reminder_rules"), created + "|" + std::to_string(m));
    HttpResponse r = server.call("GET", "/api/modules/" + std::to_string(m) + "/reminders");
    // Compares the whole body: the later post's 0 days and disabled state replaced 365 and
    // enabled, and there is still a single entry.
    EXPECT_EQ(body_of(r), (nlohmann::json{{"rules", {{{"fieldId", date}, {"daysBefore", 0}, {"enabled", false}}}}}));
    // An unknown module answers with an empty rule list, not with 404.
    EXPECT_EQ(body_of(server.call("GET", "/api/modules/777/reminders")), (nlohmann::json{{"rules", nlohmann::json::array()}}));

    for (int pass = 0; pass < 2; ++pass) {  // the second delete finds no rule and still answers ok
        r = server.call("DELETE", "/api/reminders/" + std::to_string(date));
        EXPECT_EQ(body_of(r), (nlohmann::json{{"ok", true}}));
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM reminder_rules"), 0);
    EXPECT_EQ(server.call("DELETE", "/api/reminders/x").status, 400u);
}

// The window includes both ends, from today minus 30 days to today plus the rule's days. Both
// rounds use the same data and expect the same result, with and without an index on the field.
TEST_F(ReminderRoutes, TodoWindowFromThirtyDaysAgoToTheRuleDaysAhead) {
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "with the field's index" : "without an index");
        std::int64_t m = module(indexed ? "有索引" : "无索引");
        std::int64_t label = field(m, "姓名", "text", 0);
        std::int64_t date = field(m, "到期日", "date", 1);
        if (indexed)
            sql("CREATE INDEX idx_m" + std::to_string(m) + "_" + key(date) + " ON module_records (json_extract(data,'$." +
                key(date) + "')) WHERE module_id = " + std::to_string(m));
        // The value is passed as JSON, not as a string, so that a record can also hold a number in
        // the date field.
        auto rec = [&](const nlohmann::json& value, const std::string& who = "") {
            return record(m, {{key(label), who}, {key(date), value}});
        };
        std::int64_t past = rec(day(-30), "甲");
        rec(day(-31));
        std::int64_t today = rec(day(0), "乙");
        std::int64_t last = rec(day(10), "丙");
        rec(day(11));
        rec(20250615);                // a number never matches
        // Compared as text, 2025-06-16abc lies between the window's bounds and enters the total,
        // but it does not parse as a date and so gets no item.
        rec(day(1) + "abc");          // counted, not listed
        std::int64_t binned = rec(day(2));
        // Its date is inside the window, so the deletion mark is the only thing that keeps it out
        // of the counts.
        sql("UPDATE module_records SET deleted_at = 'x' WHERE id = " + std::to_string(binned));
        rule(date, 10);

        nlohmann::json t = todos();
        EXPECT_EQ(t["activeRuleCount"], 1);
        // Four is day -30, today, day 10 and the unreadable date. Day -31 and day 11 fall just
        // outside, and the number and the deleted record do not count.
        EXPECT_EQ(t["total"], 4);
        ASSERT_EQ(t["items"].size(), 3u) << t.dump();
        EXPECT_EQ(t["items"][0], (nlohmann::json{{"recordId", past}, {"moduleId", m}, {"moduleName", indexed ? "有索引" : "无索引"},
                                                 {"fieldName", "到期日"}, {"date", day(-30)}, {"daysLeft", -30}, {"label", "甲"}}));
        EXPECT_EQ(t["items"][1]["recordId"], today);
        EXPECT_EQ(t["items"][1]["daysLeft"], 0);
        EXPECT_EQ(t["items"][2]["recordId"], last);
        EXPECT_EQ(t["items"][2]["daysLeft"], 10);

        rule(date, 0);  // the window now ends today
        t = todos();
        EXPECT_EQ(t["total"], 2);
        EXPECT_EQ(t["items"].size(), 2u);
        sql("DELETE FROM reminder_rules; DELETE FROM module_records");
    }
}

// Each setup has one record due tomorrow and one rule that covers it. Apart from "ok", each has a
// single obstacle, so a count above one points to a condition that is not applied.
TEST_F(ReminderRoutes, OnlyUsableVisibleRulesCount) {
    struct Setup {
        const char* name;
        std::int64_t module_id = 0;
    };
    Setup setups[] = {{"ok"}, {"rule disabled"}, {"field deleted"}, {"module disabled"}, {"no view key"}};
    std::vector<std::string> keys;
    for (Setup& s : setups) {
        s.module_id = module(s.name);
        std::int64_t date = field(s.module_id, "日期", "date");
        record(s.module_id, {{key(date), day(1)}});
        // The rule is posted while the field is still live, because the route answers 404 for a
        // deleted field. The deletion or disabling comes afterwards.
        rule(date, 5, std::string(s.name) != "rule disabled");
        if (std::string(s.name) == "field deleted")
            sql("UPDATE module_fields SET deleted_at = 'x' WHERE id = " + std::to_string(date));
        if (std::string(s.name) == "module disabled")
            sql("UPDATE modules SET status = 'disabled' WHERE id = " + std::to_string(s.module_id));
        if (std::string(s.name) != "no view key") keys.push_back("module:" + std::to_string(s.module_id) + ":view");
    }
    // Created after the loop because the permission keys contain the module ids.
    HeaderList user = server.account("clerk", "user", keys);
    nlohmann::json t = todos(user);
    EXPECT_EQ(t["activeRuleCount"], 1);
    EXPECT_EQ(t["total"], 1);
    ASSERT_EQ(t["items"].size(), 1u);
    EXPECT_EQ(t["items"][0]["moduleId"], setups[0].module_id);
    // An administrator needs no key.
    EXPECT_EQ(todos()["activeRuleCount"], 2);
    // A user without any view key gets an ordinary empty reply, not a 403.
    HeaderList nobody = server.account("nobody", "user");
    EXPECT_EQ(todos(nobody), (nlohmann::json{{"items", nlohmann::json::array()}, {"total", 0}, {"activeRuleCount", 0}}));
}

// Separates three numbers: the total counts the rows in the window without a cap, each rule
// contributes at most its first 300 rows, and the merged list stops at 200 items.
TEST_F(ReminderRoutes, PerRuleRowCapListCapAndStableOrder) {
    std::int64_t m = module("大名册");
    std::int64_t f1 = field(m, "甲日期", "date", 0);
    std::int64_t f2 = field(m, "乙日期", "date", 1);
    std::int64_t f3 = field(m, "丙日期", "date", 2);
    std::string mid = std::to_string(m);
    auto many = [&](int n, const std::string& data_sql) {
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
            ") INSERT INTO module_records (module_id, data, created_at, updated_at) SELECT " + mid + ", " + data_sql +
            ", 't', 't' FROM n");
    };
    // Rule 1: its first 300 rows by date text are unreadable dates, so its 5 good dates are never reached.
    many(300, "json_object('" + key(f1) + "', '" + day(0) + "x')");
    // 2025-06-15x sorts before 2025-06-16, so the unreadable rows use up the rule's 300 places and
    // these five are counted in the total but not listed.
    many(5, "json_object('" + key(f1) + "', '" + day(1) + "')");
    // Rules 2 and 3 tie on tomorrow; three rows of rule 3 are due today.
    many(150, "json_object('" + key(f2) + "', '" + day(1) + "')");
    many(100, "json_object('" + key(f3) + "', '" + day(1) + "')");
    // Inserted last but due first, so a list in insertion order would fail the comparison below.
    many(3, "json_object('" + key(f3) + "', '" + day(0) + "')");
    rule(f1, 30);
    rule(f2, 30);
    rule(f3, 30);

    nlohmann::json t = todos();
    EXPECT_EQ(t["total"], 305 + 150 + 103);
    EXPECT_EQ(t["activeRuleCount"], 3);
    const nlohmann::json& items = t["items"];
    ASSERT_EQ(items.size(), 200u);
    std::vector<std::string> fields;
    for (const auto& item : items) fields.push_back(item["fieldName"].get<std::string>());
    // Due today come 3 items of the third field. Tomorrow's tie keeps the order of the rules: all
    // 150 of the second field, then 47 of the third, because 3 + 150 + 47 reaches the cap of 200.
    std::vector<std::string> expected(3, "丙日期");
    expected.insert(expected.end(), 150, "乙日期");
    expected.insert(expected.end(), 47, "丙日期");
    EXPECT_EQ(fields, expected);
    EXPECT_EQ(items[0]["daysLeft"], 0);
    EXPECT_EQ(items[3]["daysLeft"], 1);
}

TEST_F(ReminderRoutes, LabelsAndDamagedDataDoNotFailTheList) {
    // Labels come from the first live field by sort order, then id.
    struct Case {
        const char* first_type;
        nlohmann::json first_value;  // null: the first field is the date field itself
        std::string label;
    };
    // Text is used as it is and a multiselect as its JSON text, while a number or boolean gives an
    // empty label. In the last row the date field itself comes first, so its date becomes the
    // label.
    const Case cases[] = {
        {"text", "张三", "张三"},
        {"number", 42, ""},
        {"boolean", true, ""},
        {"multiselect", nlohmann::json{"甲", "乙"}, R"(["甲","乙"])"},
        {"text", nullptr, day(3)},
    };
    for (const Case& c : cases) {
        std::int64_t m = module("标签");
        std::int64_t first = c.first_value.is_null() ? 0 : field(m, "首", c.first_type, -1);
        std::int64_t date = field(m, "日期", "date", 5);
        // Sort order -9 puts this field ahead of the others, so its text would become the label if
        // deleted fields were not skipped.
        std::int64_t deleted = field(m, "已删", "text", -9);
        sql("UPDATE module_fields SET deleted_at = 'x' WHERE id = " + std::to_string(deleted));
        nlohmann::json data = {{key(date), day(3)}, {key(deleted), "不该出现"}};
        if (first) data[key(first)] = c.first_value;
        record(m, data);
        rule(date, 5);
        nlohmann::json t = todos();
        ASSERT_EQ(t["items"].size(), 1u) << c.first_type;
        EXPECT_EQ(t["items"][0]["label"], c.label) << c.first_type;
        sql("DELETE FROM reminder_rules; DELETE FROM module_records");
    }

    // A malformed record and a stored key that fails the key check.
    std::int64_t m = module("损坏");
    std::int64_t name = field(m, "姓名", "text", 0);
    std::int64_t date = field(m, "日期", "date", 1);
    std::int64_t good = record(m, {{key(name), "李四"}, {key(date), day(2)}});
    sql("DROP TRIGGER trg_module_records_fts_ai;"
        "INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (" + std::to_string(m) +
        ", '{\"broken\": ', 't', 't')");
    rule(date, 5);
    std::int64_t other_module = module("坏键");
    std::int64_t bad_date = field(other_module, "日期", "date");
    rule(bad_date, 5);
    // The doubled quote is SQL's escape for one quote, so the stored key is f1')--. The rule is
    // posted first, while the key still has its normal form.
    sql("UPDATE module_fields SET field_key = 'f1'')--' WHERE id = " + std::to_string(bad_date));
    // Spoils the key of the label field as well. The record keeps its date and stays listed, but
    // its label becomes empty.
    sql("UPDATE module_fields SET field_key = 'x y' WHERE id = " + std::to_string(name));

    logging::Capture capture;
    nlohmann::json t = todos();
    // The rule with the unusable key is left out of the count and logged once, and the malformed
    // record adds nothing to the total. Neither keeps the good record from being listed.
    EXPECT_EQ(t["activeRuleCount"], 1);
    EXPECT_EQ(t["total"], 1);
    ASSERT_EQ(t["items"].size(), 1u);
    EXPECT_EQ(t["items"][0]["recordId"], good);
    EXPECT_EQ(t["items"][0]["label"], "");
    EXPECT_EQ(capture.count("app_lib::server::reminders", "f1')--"), 1u);
}

}  // namespace reminders_test
