/*
 * Exercises the loose date parser, the rule validator and the alert rule routes. Dates and rule
 * checks are tables of inputs and expected results passed straight to the functions, while route
 * tests send HTTP requests to a TestServer and then read the database behind it through its locked
 * state. Village writes rows with plain SQL over a connection it borrows, and both fixtures hand
 * it one. The scan fixture joins a temporary data folder with a fake clock and a fixed time zone,
 * so that results which depend on the current day don't change from run to run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/time.hpp"
#include "server/alert_engine.hpp"

namespace {

// The date as YYYY-MM-DD, or "none".
std::string parsed(const std::string& text) {
    std::optional<CivilDate> d = parse_loose_date(text);
    // A refused text and a date share one string type here, so a single table column can expect
    // either.
    return d ? format_civil(*d) : "none";
}

}  // namespace

// Pins down which spellings count as a date. A month or day that is left out becomes 1, so 2024年3月
// gives 2024-03-01, but a separator with nothing after it (2024-05-) is refused. Text after a
// third dash is dropped, as in 2024-03-05-备注, while a time after a space or a T refuses the whole
// text.
TEST(LooseDate, Forms) {
    struct Case {
        const char* text;
        const char* date;
    };
    // Slash dates are taken year first where that gives a real date: 5/3/20 is year 5, March 20.
    // Otherwise they are read as month/day/year: 3/15/2024 has no month 15, so it becomes
    // 2024-03-15. In that second form the years 1899 and 2201 are refused, and 13/5/2024 fails
    // both ways. U+3000 is trimmed like a blank, but full-width digits are not digits. Year 262142
    // still passes and 262143 does not.
    const Case cases[] = {
        {"", "none"},
        {" \t ", "none"},
        {"\u3000\u3000", "none"},
        {"\u30002024-03-05\u3000", "2024-03-05"},
        {"2024-03-05", "2024-03-05"},
        {"2024/3/5", "2024-03-05"},
        {"2024.3.5", "2024-03-05"},
        {"2024- 3- 5", "2024-03-05"},
        {"2024/03-05", "2024-03-05"},
        {"2024-003-05", "2024-03-05"},
        {"2024年3月5日", "2024-03-05"},
        {"2024年3月", "2024-03-01"},
        {"2024年05月", "2024-05-01"},
        {"2024年", "2024-01-01"},
        {"2024年3月5号", "none"},
        {"2024-05", "2024-05-01"},
        {"2024/5", "2024-05-01"},
        {"2024-05-", "none"},
        {"2024--05", "none"},
        {"2024", "2024-01-01"},
        {"0000", "0000-01-01"},
        {"\uff12\uff10\uff12\uff14", "none"},
        {"3/15/2024", "2024-03-15"},
        {"1/2/2024", "2024-01-02"},
        {"12/31/1899", "none"},
        {"1/1/2201", "none"},
        {"13/5/2024", "none"},
        {"5/3/20", "0005-03-20"},
        {"24-3-5", "0024-03-05"},
        {"12345-01-01", "12345-01-01"},
        {"-44-03-15", "-0044-03-15"},
        {"262142-12-31", "262142-12-31"},
        {"262143-01-01", "none"},
        {"2024-02-30", "none"},
        {"2023-02-29", "none"},
        {"2024-02-29", "2024-02-29"},
        {"2024-13-01", "none"},
        {"2024-00-10", "none"},
        {"2024-03-05 10:30", "none"},
        {"2024-03-05T10:30:00", "none"},
        {"2024年3月5日 10:30", "none"},
        {"2024-03-05-备注", "2024-03-05"},
        {"2024-+3-05", "2024-03-05"},
        {"2024--3-05", "none"},
        {"99999999999-01-01", "none"},
        {"abc", "none"},
    };
    // The input is printed on a failure because many rows expect the same result.
    for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.date) << c.text;
}

// ---- Shared fixtures ---------------------------------------------------------------------------

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "common/log.hpp"
#include "server/alerts.hpp"
#include "server/db.hpp"
#include "server/error.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::body_of;
using testing_support::message_of;
using nlohmann::json;

// The instant of a UTC date and hour.
clk::SystemTime utc(std::int64_t y, unsigned m, unsigned d, int hour = 12) {
    // Whole days since 1970-01-01 become seconds, then the hour is added: 2025-03-01 is day 20148,
    // so noon is 20148 * 86400 + 43200 = 1740830400.
    return std::chrono::system_clock::time_point(std::chrono::seconds(days_from_civil(y, m, d) * 86400 + hour * 3600));
}

// The shift is made on day numbers, so month and year ends carry over: from 2025-03-01, -1 gives
// 2025-02-28 and 31 gives 2025-04-01.
std::string day_text(std::int64_t days_from_today, const CivilDate& today) {
    return format_civil(civil_from_days(days_from_civil(today.year, today.month, today.day) + days_from_today));
}

// Sets TZ for its lifetime.
class TimeZone {
public:
    // TZ belongs to the whole process, so two of these may be nested but must not overlap in any
    // other order, or the wrong value is put back.
    explicit TimeZone(const char* tz) {
        // The value is copied into a string because setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // The C library keeps its own parsed copy of the zone; tzset makes it read the new value.
        tzset();
    }
    ~TimeZone() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at all. The destructor then removes the variable, since an empty
    // TZ is not the same as a missing one.
    std::optional<std::string> old_;
};

// Modules, records and rules written straight into a database.
struct Village {
    // Borrowed, not owned: the connection must outlive this object and, in the route tests, stay
    // locked while it is used.
    sql::Connection& db;

    std::int64_t module(const std::string& name = "花名册") {
        db.exec("INSERT INTO modules (name, created_at, updated_at) VALUES (?1, 't', 't')", name);
        // SQLite keeps the id of the connection's latest insert, so it has to be read before
        // another insert on the same connection.
        return db.last_insert_rowid();
    }
    std::int64_t record(std::int64_t module_id, const json& data) { return record_text(module_id, data.dump()); }
    // Stores the text as given, which also allows data that is not valid JSON; record() goes
    // through here after dumping its value.
    std::int64_t record_text(std::int64_t module_id, const std::string& data) {
        db.exec("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, 't', 't')",
                module_id, data);
        return db.last_insert_rowid();
    }
    // Replaces the whole data text and leaves updated_at as it was, so the change shows in the
    // data alone.
    void set_data(std::int64_t record_id, const json& data) {
        db.exec("UPDATE module_records SET data = ?1 WHERE id = ?2", data.dump(), record_id);
    }
    // A non-null deleted_at marks the record as binned; passing false sets it back to NULL and so
    // restores the record.
    void bin(std::int64_t record_id, bool binned = true) {
        if (binned) db.exec("UPDATE module_records SET deleted_at = 't' WHERE id = ?1", record_id);
        else db.exec("UPDATE module_records SET deleted_at = NULL WHERE id = ?1", record_id);
    }
    // The field keys are fixed: f1 holds the date, f2 the done mark and f3 the name. Record data
    // has to use these keys for the rule to find its values. The rule is stored enabled and
    // bypasses validate_alert_rule, so values the routes would refuse can be written too.
    std::int64_t rule(std::int64_t module_id, const std::string& due_type, std::int64_t warn, std::int64_t remind,
                      std::optional<std::int64_t> offset = std::nullopt,
                      std::optional<std::string> done_values = std::nullopt) {
        // The offset is bound before the warning and reminder days, unlike the order of the
        // parameters; a new argument has to follow the placeholder numbers.
        db.exec("INSERT INTO alert_rules (module_id, name, date_field_key, due_type, due_offset, warn_days, "
                "remind_days, done_field_key, done_values, name_field_key, enabled, created_at, updated_at) "
                "VALUES (?1, '规则', 'f1', ?2, ?3, ?4, ?5, 'f2', ?6, 'f3', 1, 't', 't')",
                module_id, due_type, offset, warn, remind, done_values);
        return db.last_insert_rowid();
    }
    std::string state_of(std::int64_t rule_id, std::int64_t record_id, const std::string& column = "status") {
        // A column name cannot be bound as a parameter, so it is pasted into the statement and has
        // to be a plain column name. A rule and record pair without a state row gives "(none)".
        return db.one<std::string>("SELECT " + column + " FROM alert_states WHERE rule_id = ?1 AND record_id = ?2",
                                   rule_id, record_id)
            .value_or("(none)");
    }
};

// A data folder with the full schema and no server: the scan runs on its own connection, as the
// maintenance pass and the scan route give it one.
class AlertScan : public ::testing::Test {
protected:
    // The members depend on their order: the folder must exist before db is opened in it, and v
    // refers to db. They are destroyed in reverse, so the connection closes before the folder
    // object goes.
    TempDir dir;
    TimeZone tz{"UTC"};
    // Noon on 2025-03-01 in UTC, which with the zone above is also the local date.
    clk::FakeClock clock{utc(2025, 3, 1)};
    sql::Connection db = open_database(dir.path());
    Village v{db};
    std::filesystem::path file = dir / "data.db";

    // The job gets the path and not db, so rows written through v must be committed before the
    // call for it to see them.
    AlertScanSummary scan() { return alert_scan_job(file); }
};

}  // namespace

// ---- Rule checks -------------------------------------------------------------------------------

TEST(AlertRuleChecks, FirstFailingCheckWins) {
    // A rule that passes every check, as the first case shows. Each case changes a fresh copy, so
    // an error comes from that case's change alone.
    auto base = [] {
        AlertRuleReq r;
        r.module_id = 1;
        r.name = "证件到期";
        r.date_field_key = "f1";
        r.due_type = "direct";
        r.warn_days = 30;
        r.remind_days = 60;
        return r;
    };
    // The three key fields share this ending and differ only in the label before it.
    const std::string key_text = " 不合法（只允许字母数字下划线，长度 1-32）";
    struct Case {
        std::function<void(AlertRuleReq&)> change;
        std::string error;
    };
    // Limits are inclusive: 0 and 3650 warning days pass, -1 and 3651 don't, and an offset may run
    // from -3650 to 3650. Keys are trimmed before the check, so " f12" followed by U+3000 passes,
    // and 32 characters fit where 33 do not. A blank done key is allowed but a blank date key is
    // not. The due type is compared untrimmed and by case, so " direct" and "Direct" both fail.
    // With 30 warning days, 29 reminder days are too few, while equal values pass.
    const Case cases[] = {
        {[](AlertRuleReq&) {}, ""},
        {[](AlertRuleReq& r) { r.name = " \u3000 "; }, "规则名不能为空"},
        {[](AlertRuleReq& r) { r.date_field_key = ""; }, "日期字段标识" + key_text},
        {[](AlertRuleReq& r) { r.date_field_key = " f12\u3000"; }, ""},
        {[](AlertRuleReq& r) { r.date_field_key = std::string(33, 'a'); }, "日期字段标识" + key_text},
        {[](AlertRuleReq& r) { r.date_field_key = std::string(32, 'a'); }, ""},
        {[](AlertRuleReq& r) { r.date_field_key = "f-1"; }, "日期字段标识" + key_text},
        {[](AlertRuleReq& r) { r.date_field_key = "字段"; }, "日期字段标识" + key_text},
        {[](AlertRuleReq& r) { r.done_field_key = "f-2"; }, "办结字段标识" + key_text},
        {[](AlertRuleReq& r) { r.done_field_key = "  "; }, ""},
        {[](AlertRuleReq& r) { r.name_field_key = "名字"; }, "对象名字段标识" + key_text},
        {[](AlertRuleReq& r) { r.name_field_key = " f3 "; }, ""},
        {[](AlertRuleReq& r) { r.due_type = "Direct"; }, "due_type 必须是 direct/year_end/annual_upcoming/offset_days 之一"},
        {[](AlertRuleReq& r) { r.due_type = " direct"; }, "due_type 必须是 direct/year_end/annual_upcoming/offset_days 之一"},
        {[](AlertRuleReq& r) { r.warn_days = -1; }, "warn_days 必须在 0-3650 之间"},
        {[](AlertRuleReq& r) { r.warn_days = 3651; r.remind_days = 4000; }, "warn_days 必须在 0-3650 之间"},
        {[](AlertRuleReq& r) { r.warn_days = 0; r.remind_days = 0; }, ""},
        {[](AlertRuleReq& r) { r.warn_days = 3650; r.remind_days = 3650; }, ""},
        {[](AlertRuleReq& r) { r.remind_days = 29; }, "remind_days 必须 ≥ warn_days"},
        {[](AlertRuleReq& r) { r.due_offset = -3650; }, ""},
        {[](AlertRuleReq& r) { r.due_offset = 3650; }, ""},
        {[](AlertRuleReq& r) { r.due_offset = -3651; }, "due_offset 必须在 -3650 到 3650 之间"},
        {[](AlertRuleReq& r) { r.due_offset = 3651; }, "due_offset 必须在 -3650 到 3650 之间"},
        // The order of the checks.
        {[](AlertRuleReq& r) { r.name = ""; r.due_type = "x"; }, "规则名不能为空"},
        {[](AlertRuleReq& r) { r.warn_days = 5000; r.remind_days = 10; }, "warn_days 必须在 0-3650 之间"},
        {[](AlertRuleReq& r) { r.date_field_key = "-"; r.done_field_key = "-"; }, "日期字段标识" + key_text},
        {[](AlertRuleReq& r) { r.remind_days = 1; r.due_offset = 9999; }, "remind_days 必须 ≥ warn_days"},
    };
    int n = 0;
    for (const Case& c : cases) {
        AlertRuleReq r = base();
        c.change(r);
        // Stays empty when nothing is thrown, which is what the accepted cases expect.
        std::string error;
        try {
            validate_alert_rule(r);
        } catch (const AppError& e) {
            EXPECT_EQ(e.status, 400);
            error = e.message;
        }
        // The cases carry no name, so a failure is found by its index, counted from 0.
        EXPECT_EQ(error, c.error) << "case " << n;
        ++n;
    }
}

// ---- Rule routes -------------------------------------------------------------------------------

namespace {

// Sends requests as a client would and looks at the stored rows through the server's own state.
// The helpers release the database lock before they return, so that a following request isn't left
// waiting for the test.
class AlertRoutes : public ::testing::Test {
protected:
    TestServer server;

    template <class T = std::int64_t>
    T one(const std::string& query) {
        // The lock is a temporary that ends with this statement. A query without a row makes
        // value() throw, which fails the test.
        return server.state().lock_db()->one<T>(query).value();
    }
    std::int64_t module(const std::string& name = "花名册") {
        // The lock is held in a named variable because Village keeps a reference to the connection
        // through both of its statements.
        auto db = server.state().lock_db();
        return Village{*db}.module(name);
    }
    // Carries no dueOffset, doneFieldKey, doneValues, nameFieldKey or enabled, so a test that
    // sends it unchanged also shows what their absence does.
    json rule_body(std::int64_t module_id) {
        return {{"moduleId", module_id}, {"name", "证件到期"}, {"dateFieldKey", "f1"}, {"dueType", "direct"},
                {"warnDays", 30},        {"remindDays", 60}};
    }
    json rules(const std::string& query = "") {
        HttpResponse r = server.call("GET", "/api/alert-rules" + query);
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r).at("rules");
    }
    std::string last_audit() {
        // A NULL operand would turn the whole joined text into NULL, hence the COALESCE around
        // record_id. The newest entry is chosen by id, so entries written within the same second
        // still have an order.
        return one<std::string>("SELECT action || '|' || module_name || '|' || COALESCE(record_id, '') || '|' || "
                                "detail FROM audit_logs ORDER BY id DESC LIMIT 1");
    }
};

}  // namespace

TEST_F(AlertRoutes, CreateStoresTrimmedValuesAndListsThem) {
    std::int64_t m = module();
    json body = rule_body(m);
    body["name"] = "\u3000 证件到期 ";
    body["dateFieldKey"] = " f12 ";
    body["doneFieldKey"] = "  ";
    body["nameFieldKey"] = " f3\t";
    body["doneValues"] = {"已办", "是"};
    body["dueType"] = "offset_days";
    HttpResponse r = server.call_json("POST", "/api/alert-rules", body);
    ASSERT_EQ(r.status, 200u) << r.body;
    std::int64_t id = body_of(r).at("id");

    json listed = rules();
    ASSERT_EQ(listed.size(), 1u);
    json rule = listed[0];
    // The times differ from run to run, so they are compared with each other and removed before
    // the exact comparison below.
    EXPECT_EQ(rule.at("createdAt"), rule.at("updatedAt"));
    rule.erase("createdAt");
    rule.erase("updatedAt");
    // The blank doneFieldKey comes back as an empty string, while dueOffset, which was never sent,
    // comes back as null. An offset_days rule is accepted without an offset, and enabled defaults
    // to true.
    EXPECT_EQ(rule, (json{{"id", id}, {"moduleId", m}, {"name", "证件到期"}, {"dateFieldKey", "f12"},
                          {"dueType", "offset_days"}, {"dueOffset", nullptr}, {"warnDays", 30}, {"remindDays", 60},
                          {"doneFieldKey", ""}, {"doneValues", {"已办", "是"}}, {"nameFieldKey", "f3"},
                          {"enabled", true}}));
    // The list is kept as compact JSON text in one column, not as separate rows.
    EXPECT_EQ(one<std::string>("SELECT done_values FROM alert_rules"), "[\"已办\",\"是\"]");
    EXPECT_EQ(last_audit(), "预警-新建规则|预警提醒|" + std::to_string(id) + "|证件到期 (module_id=" +
                                std::to_string(m) + ", due_type=offset_days, enabled=true)");
}

// A body of the wrong shape gives 422 even to a user who is not an admin, then the role gives 403,
// and only then are the values checked with 400. The clerk's blank name therefore gets 403, and
// the admin's gets 400.
TEST_F(AlertRoutes, RefusalsComeInTheirOrder) {
    std::int64_t m = module();
    HeaderList clerk = server.account("clerk", "user");
    json no_warn = rule_body(m);
    no_warn.erase("warnDays");
    json bad_name = rule_body(m);
    bad_name["name"] = " ";
    json null_enabled = rule_body(m);
    // An explicit null is refused, although leaving the key out is accepted.
    null_enabled["enabled"] = nullptr;

    struct Case {
        const char* method;
        std::string path;
        json body;
        bool admin;
        unsigned status;
        // An empty text means that only the status is compared.
        std::string message;
    };
    const Case cases[] = {
        {"POST", "/api/alert-rules", no_warn, false, 422, ""},
        {"POST", "/api/alert-rules", null_enabled, true, 422, ""},
        {"POST", "/api/alert-rules", bad_name, false, 403, "仅 admin 可配置预警规则"},
        {"PATCH", "/api/alert-rules/1", bad_name, false, 403, "仅 admin 可配置预警规则"},
        {"PATCH", "/api/alert-rules/x", rule_body(m), true, 400, ""},
        {"DELETE", "/api/alert-rules/1", nullptr, false, 403, "仅 admin 可配置预警规则"},
        {"POST", "/api/alert-rules", bad_name, true, 400, "规则名不能为空"},
    };
    for (const Case& c : cases) {
        HeaderList h = c.admin ? HeaderList{} : clerk;
        // A null body marks a request without any body, which is how the DELETE case is sent.
        HttpResponse r = c.body.is_null() ? server.call(c.method, c.path, h) : server.call_json(c.method, c.path, c.body, h);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
        if (!c.message.empty()) EXPECT_EQ(message_of(r), c.message);
    }
    HttpResponse list = server.call("GET", "/api/alert-rules", clerk);
    EXPECT_EQ(list.status, 403u);
    EXPECT_EQ(message_of(list), "仅管理员可操作预警");
    // None of the refused requests may leave a row behind.
    EXPECT_EQ(one("SELECT COUNT(*) FROM alert_rules"), 0);
}

// The rule itself passes validation, so the failure comes from storing it, and the reply carries a
// general text without the cause.
TEST_F(AlertRoutes, UnknownModuleIsADatabaseFailure) {
    HttpResponse r = server.call_json("POST", "/api/alert-rules", rule_body(999));
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(message_of(r), "服务器内部错误");
    EXPECT_EQ(one("SELECT COUNT(*) FROM alert_rules"), 0);
}

TEST_F(AlertRoutes, ListFilterPatchAndDelete) {
    std::int64_t m1 = module(), m2 = module();
    auto create = [&](std::int64_t m) {
        json b = rule_body(m);
        b["doneValues"] = {"是"};
        b["doneFieldKey"] = "f2";
        b["enabled"] = false;
        return body_of(server.call_json("POST", "/api/alert-rules", b)).at("id").get<std::int64_t>();
    };
    // Created across two modules so that the order of ids (a, b, c) differs from the expected list
    // b, a, c, which goes by module first and by id within it.
    std::int64_t a = create(m2), b = create(m1), c = create(m2);
    auto ids = [](const json& list) {
        std::vector<std::int64_t> out;
        for (const auto& r : list) out.push_back(r.at("id"));
        return out;
    };
    EXPECT_EQ(ids(rules()), (std::vector<std::int64_t>{b, a, c}));
    // A moduleId that is not a number, or is empty, filters nothing rather than failing.
    EXPECT_EQ(ids(rules("?moduleId=abc")), (std::vector<std::int64_t>{b, a, c}));
    EXPECT_EQ(ids(rules("?moduleId=")), (std::vector<std::int64_t>{b, a, c}));
    EXPECT_EQ(ids(rules("?moduleId=" + std::to_string(m2))), (std::vector<std::int64_t>{a, c}));
    // %2B is an encoded plus sign, and a number with a leading plus selects the same module. A
    // bare + in a query could be read as a space.
    EXPECT_EQ(ids(rules("?moduleId=%2B" + std::to_string(m2))), (std::vector<std::int64_t>{a, c}));
    EXPECT_FALSE(rules()[0].at("enabled").get<bool>());

    // A full replacement: moduleId is ignored, absent optional keys clear their columns.
    json patch = rule_body(m2);
    patch["name"] = " 新名 ";
    patch["dueType"] = "year_end";
    ASSERT_EQ(server.call_json("PATCH", "/api/alert-rules/" + std::to_string(b), patch).status, 200u);
    json changed = rules("?moduleId=" + std::to_string(m1)).at(0);
    EXPECT_EQ(changed.at("name"), "新名");
    EXPECT_EQ(changed.at("dueType"), "year_end");
    EXPECT_TRUE(changed.at("doneValues").is_null());
    EXPECT_TRUE(changed.at("doneFieldKey").is_null());
    // Rule b was created disabled. Without the key, enabled falls back to true, so a patch that
    // omits it switches the rule on.
    EXPECT_TRUE(changed.at("enabled").get<bool>());
    EXPECT_EQ(last_audit(), "预警-修改规则|预警提醒|" + std::to_string(b) + "|新名 (due_type=year_end, enabled=true)");

    // An id without a rule is still answered with ok and still leaves an audit entry.
    HttpResponse unknown = server.call_json("PATCH", "/api/alert-rules/777", patch);
    EXPECT_EQ(unknown.status, 200u);
    EXPECT_EQ(body_of(unknown), (json{{"ok", true}}));
    EXPECT_EQ(last_audit(), "预警-修改规则|预警提醒|777|新名 (due_type=year_end, enabled=true)");

    ASSERT_EQ(server.call("DELETE", "/api/alert-rules/" + std::to_string(a)).status, 200u);
    EXPECT_EQ(last_audit(), "预警-删除规则|预警提醒|" + std::to_string(a) + "|证件到期");
    ASSERT_EQ(server.call("DELETE", "/api/alert-rules/888").status, 200u);
    // With no row to take a name from, the entry falls back to the id.
    EXPECT_EQ(last_audit(), "预警-删除规则|预警提醒|888|规则#888");
    EXPECT_EQ(ids(rules()), (std::vector<std::int64_t>{b, c}));

    // A stored text that is not JSON lists as null.
    server.state().lock_db()->exec("UPDATE alert_rules SET done_values = '[oops' WHERE id = ?1", c);
    // Rule a is deleted by now, so c is the only rule left in this module and stands at index 0.
    EXPECT_TRUE(rules("?moduleId=" + std::to_string(m2)).at(0).at("doneValues").is_null());
}
