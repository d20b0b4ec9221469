/*
 * Tests the alert feature from loose date parsing and rule checks up to the scan, the HTTP routes
 * and the maintenance step. Scan tests write modules, records and rules by SQL under a fake clock,
 * run the scan on a connection of its own, and compare both its summary and the stored states.
 * Route tests start a real server, send requests, and then check the reply, the table rows and the
 * newest audit entry. Village supplies the database fixtures to both kinds, with fixed field keys
 * that the records must use.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/db.hpp"
#include "server/core/error.hpp"
#include "server/work/alert_engine.hpp"
#include "server/work/alerts.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/time_zone.hpp"

namespace alerts_test {

namespace {

// The date as YYYY-MM-DD, or "none".
std::string parsed(const std::string& text) {
    // A refused text becomes "none", so one table can hold both accepted and refused forms and
    // compare plain strings.
    std::optional<CivilDate> d = parse_loose_date(text);
    return d ? format_civil(*d) : "none";
}

}  // namespace

// Pins down which spellings parse_loose_date takes. Missing parts become 1, so "2024年" is
// 2024-01-01 and "2024-05" is 2024-05-01. Separators may be mixed, and blanks around the text or
// after a separator are allowed.
TEST(LooseDate, Forms) {
    struct Case {
        const char* text;
        const char* date;
    };
    // Some results are easy to break by accident. "3/15/2024" is read month first, but "5/3/20" is
    // read as year 5, month 3, day 20. The month-first form refuses 1899 and 2201, while the
    // year-first form takes years up to 262142. A time after the date is refused, yet
    // "2024-03-05-备注" keeps its date because the rest follows another hyphen.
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
    for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.date) << c.text;
}

// ---- Shared fixtures ---------------------------------------------------------------------------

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
    // Whole days since 1970 times 86400, plus the hour in seconds: 2 January 1970 at the default
    // hour 12 gives 86400 + 43200 = 129600.
    return std::chrono::system_clock::time_point(std::chrono::seconds(days_from_civil(y, m, d) * 86400 + hour * 3600));
}

// Goes through a day number so that month ends come out right: -1 from 2025-03-01 gives
// 2025-02-28, and 21 gives 2025-03-22.
std::string day_text(std::int64_t days_from_today, const CivilDate& today) {
    return format_civil(civil_from_days(days_from_civil(today.year, today.month, today.day) + days_from_today));
}

using testing_support::FixedTimeZone;

// Modules, records and rules written straight into a database.
struct Village {
    // Borrowed, not owned: the connection must outlive this object. The route tests build a
    // Village only while they hold the lock on the server's connection.
    WriteDb& db;

    std::int64_t module(const std::string& name = "花名册") { return testing_support::add_module(db, name); }
    std::int64_t record(std::int64_t module_id, const json& data) {
        return testing_support::add_record(db, module_id, data);
    }
    // Stores the text as given, without building JSON first, which is what lets broken_record()
    // pass malformed data.
    std::int64_t record_text(std::int64_t module_id, const std::string& data) {
        return testing_support::add_record(db, module_id, data);
    }
    // A record whose data is not JSON; only possible with the full-text triggers out of the way.
    std::int64_t broken_record(std::int64_t module_id, const std::string& data) {
        // The trigger is not put back, so later inserts into the same database go without it too.
        // IF EXISTS allows a second call.
        db.exec_script("DROP TRIGGER IF EXISTS trg_module_records_fts_ai");
        return record_text(module_id, data);
    }
    // Changes the data in place and keeps the record's id, so a state from an earlier scan still
    // belongs to it at the next one.
    void set_data(std::int64_t record_id, const json& data) {
        db.exec("UPDATE module_records SET data = ?1 WHERE id = ?2", data.dump(), record_id);
    }
    // Any text in deleted_at puts the record in the recycle bin, and NULL takes it out again. The
    // row itself stays.
    void bin(std::int64_t record_id, bool binned = true) {
        if (binned) db.exec("UPDATE module_records SET deleted_at = 't' WHERE id = ?1", record_id);
        else db.exec("UPDATE module_records SET deleted_at = NULL WHERE id = ?1", record_id);
    }
    // The field keys are fixed: f1 holds the date, f2 the done value and f3 the display name, so
    // test records must use these keys. An absent offset or done list is stored as NULL. The
    // offset comes after the two day counts here but before them in the SQL, so keep the bound
    // arguments in the order of the placeholders.
    std::int64_t rule(std::int64_t module_id, const std::string& due_type, std::int64_t warn, std::int64_t remind,
                      std::optional<std::int64_t> offset = std::nullopt,
                      std::optional<std::string> done_values = std::nullopt) {
        db.exec("INSERT INTO alert_rules (module_id, name, date_field_key, due_type, due_offset, warn_days, "
                "remind_days, done_field_key, done_values, name_field_key, enabled, created_at, updated_at) "
                "VALUES (?1, '规则', 'f1', ?2, ?3, ?4, ?5, 'f2', ?6, 'f3', 1, 't', 't')",
                module_id, due_type, offset, warn, remind, done_values);
        return db.last_insert_rowid();
    }
    // The column name is pasted into the SQL text, since a bound parameter cannot name a column.
    // When there is no row for this rule and record the result is "(none)", which lets a test
    // assert that a scan wrote nothing or removed a state.
    std::string state_of(std::int64_t rule_id, std::int64_t record_id, const std::string& column = "status") {
        return db.one<std::string>("SELECT " + column + " FROM alert_states WHERE rule_id = ?1 AND record_id = ?2",
                                   rule_id, record_id)
            .value_or("(none)");
    }
};

// A data folder with the full schema and no server: the scan runs on its own connection, as the
// maintenance pass and the scan route give it one.
class AlertScan : public ::testing::Test {
protected:
    // The order of the members matters. Destruction runs backwards, so the database connection
    // closes before the folder under it is removed, and the zone and clock are in place before the
    // database is opened.
    TempDir dir;
    FixedTimeZone tz{"UTC"};
    // Noon UTC on 1 March 2025 is "today" for the scans, unless a test moves the clock.
    clk::testing::FakeClock clock{utc(2025, 3, 1)};
    WriteDb db = open_database(dir.path());
    Village v{db};
    std::filesystem::path file = dir / "data.db";

    // Takes the file, not the db member, so it sees what the test has committed. In the summaries
    // compared below, the first three numbers are rules scanned, states inserted and states
    // updated; the fifth counts records that failed, and the last counts states resolved because
    // their record was binned or deleted.
    AlertScanSummary scan() { return alert_scan_job(file); }
};

}  // namespace

// ---- Rule checks -------------------------------------------------------------------------------

TEST(AlertRuleChecks, FirstFailingCheckWins) {
    // A request that passes every check. Each case changes a fresh copy, so an error can only come
    // from that case's own change.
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
    // The three key fields share this ending, and the label in front tells which of them was
    // refused.
    const std::string key_text = " 不合法（只允许字母数字下划线，长度 1-32）";
    struct Case {
        std::function<void(AlertRuleReq&)> change;
        std::string error;
    };
    // An empty error means the request must pass. The limits are tried on both sides: 32 letters
    // pass and 33 fail, 3650 passes and 3651 fails. The case with warn_days 3651 raises
    // remind_days to 4000 so that the comparison of the two cannot be what fails. Field keys may
    // have blanks around them, but due_type must match exactly, so " direct" is refused.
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
        std::string error;
        try {
            // When nothing is thrown, error stays empty and equals the "" of the passing cases.
            // The case number goes into the failure text because a change function cannot be
            // printed.
            validate_alert_rule(r);
        } catch (const AppError& e) {
            EXPECT_EQ(e.status, 400);
            error = e.message;
        }
        EXPECT_EQ(error, c.error) << "case " << n;
        ++n;
    }
}

// ---- Rule routes -------------------------------------------------------------------------------

namespace {

// Gives each test its own server and database. Requests without a token act as admin because the
// server starts in stand-alone mode, so a test needs an account only to show what others are
// refused.
class AlertRoutes : public ::testing::Test {
protected:
    TestServer server;

    template <class T = std::int64_t>
    T one(const std::string& query) {
        // The lock is a temporary that lasts until the end of this statement, so it is free again
        // before the next request. A query without a row makes value() throw, which fails the
        // test.
        return server.state().lock_db()->one<T>(query).value();
    }
    std::int64_t module(const std::string& name = "花名册") {
        auto db = server.state().lock_db();
        return Village{*db}.module(name);
    }
    json rule_body(std::int64_t module_id) {
        // A body with the required keys only. Tests add optional keys or spoil one, which shows
        // what the server does when the optional ones are absent.
        return {{"moduleId", module_id}, {"name", "证件到期"}, {"dateFieldKey", "f1"}, {"dueType", "direct"},
                {"warnDays", 30},        {"remindDays", 60}};
    }
    json rules(const std::string& query = "") {
        HttpResponse r = server.call("GET", "/api/alert-rules" + query);
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r).at("rules");
    }
    std::string last_audit() {
        // The highest id is the newest entry. COALESCE is needed because joining a NULL with ||
        // makes the whole SQL text NULL, which would lose the other parts.
        return one<std::string>("SELECT action || '|' || module_name || '|' || COALESCE(record_id, '') || '|' || "
                                "detail FROM audit_logs ORDER BY id DESC LIMIT 1");
    }
};

}  // namespace

TEST_F(AlertRoutes, CreateStoresTrimmedValuesAndListsThem) {
    std::int64_t m = module();
    // The blanks include the wide space U+3000 and a tab, and all of them must be gone from the
    // stored values. A done field key of blanks only is stored as an empty text, not as null.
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
    // The two times depend on the real clock, so they are only compared with each other and then
    // removed, which lets the rest of the rule be compared as a whole.
    EXPECT_EQ(rule.at("createdAt"), rule.at("updatedAt"));
    rule.erase("createdAt");
    rule.erase("updatedAt");
    EXPECT_EQ(rule, (json{{"id", id}, {"moduleId", m}, {"name", "证件到期"}, {"dateFieldKey", "f12"},
                          {"dueType", "offset_days"}, {"dueOffset", nullptr}, {"warnDays", 30}, {"remindDays", 60},
                          {"doneFieldKey", ""}, {"doneValues", {"已办", "是"}}, {"nameFieldKey", "f3"},
                          {"enabled", true}}));
    // The list is kept in the column as compact JSON text with the Chinese characters unescaped.
    EXPECT_EQ(one<std::string>("SELECT done_values FROM alert_rules"), "[\"已办\",\"是\"]");
    EXPECT_EQ(last_audit(), "预警-新建规则|预警提醒|" + std::to_string(id) + "|证件到期 (module_id=" +
                                std::to_string(m) + ", due_type=offset_days, enabled=true)");
}

TEST_F(AlertRoutes, RefusalsComeInTheirOrder) {
    std::int64_t m = module();
    // An ordinary user without permissions, used to tell the admin check apart from the checks on
    // the body.
    HeaderList clerk = server.account("clerk", "user");
    json no_warn = rule_body(m);
    no_warn.erase("warnDays");
    json bad_name = rule_body(m);
    bad_name["name"] = " ";
    json null_enabled = rule_body(m);
    // An explicit null is refused, although leaving the key out is fine and means enabled.
    null_enabled["enabled"] = nullptr;

    struct Case {
        const char* method;
        std::string path;
        json body;
        bool admin;
        unsigned status;
        std::string message;
    };
    // Each case has more than one possible refusal or isolates a single one, which fixes the
    // order: the shape of the body (422), then the admin check (403), then the values (400). The
    // clerk without warnDays therefore gets 422, and the clerk with a blank name gets 403. An
    // empty message means that only the status is compared.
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
        // A null body stands for a request without any body, as DELETE sends it.
        HttpResponse r = c.body.is_null() ? server.call(c.method, c.path, h) : server.call_json(c.method, c.path, c.body, h);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
        if (!c.message.empty()) {
            EXPECT_EQ(message_of(r), c.message);
        }
    }
    // Listing is refused with another message than changing rules.
    HttpResponse list = server.call("GET", "/api/alert-rules", clerk);
    EXPECT_EQ(list.status, 403u);
    EXPECT_EQ(message_of(list), "仅管理员可操作预警");
    // No refused request may leave a row behind.
    EXPECT_EQ(one("SELECT COUNT(*) FROM alert_rules"), 0);
}

TEST_F(AlertRoutes, UnknownModuleIsADatabaseFailure) {
    // The body is sound apart from module 999, which was never created. The reply is the general
    // 500 with no detail about the cause, not a 400 from the rule checks, and no rule is stored.
    HttpResponse r = server.call_json("POST", "/api/alert-rules", rule_body(999));
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(message_of(r), "服务器内部错误");
    EXPECT_EQ(one("SELECT COUNT(*) FROM alert_rules"), 0);
}

TEST_F(AlertRoutes, ListFilterPatchAndDelete) {
    std::int64_t m1 = module(), m2 = module();
    // Sets the done fields and enabled = false on purpose, so that the PATCH below has something
    // to clear and to switch back.
    auto create = [&](std::int64_t m) {
        json b = rule_body(m);
        b["doneValues"] = {"是"};
        b["doneFieldKey"] = "f2";
        b["enabled"] = false;
        return body_of(server.call_json("POST", "/api/alert-rules", b)).at("id").get<std::int64_t>();
    };
    // The ids rise in the order a, b, c, but b belongs to the module with the lower id. The
    // expected list b, a, c thus shows sorting by module first and by id within a module.
    std::int64_t a = create(m2), b = create(m1), c = create(m2);
    auto ids = [](const json& list) {
        std::vector<std::int64_t> out;
        for (const auto& r : list) out.push_back(r.at("id"));
        return out;
    };
    EXPECT_EQ(ids(rules()), (std::vector<std::int64_t>{b, a, c}));
    // A filter that is empty or not a number is ignored and does not fail. In the last filter
    // below, %2B is an encoded plus sign, and a number with a leading plus still counts as a
    // number.
    EXPECT_EQ(ids(rules("?moduleId=abc")), (std::vector<std::int64_t>{b, a, c}));
    EXPECT_EQ(ids(rules("?moduleId=")), (std::vector<std::int64_t>{b, a, c}));
    EXPECT_EQ(ids(rules("?moduleId=" + std::to_string(m2))), (std::vector<std::int64_t>{a, c}));
    EXPECT_EQ(ids(rules("?moduleId=%2B" + std::to_string(m2))), (std::vector<std::int64_t>{a, c}));
    EXPECT_FALSE(rules()[0].at("enabled").get<bool>());

    // A full replacement: moduleId is ignored, absent optional keys clear their columns.
    json patch = rule_body(m2);
    // The body names module m2 while rule b belongs to m1. Finding the rule under m1 afterwards
    // shows that a PATCH cannot move it.
    patch["name"] = " 新名 ";
    patch["dueType"] = "year_end";
    ASSERT_EQ(server.call_json("PATCH", "/api/alert-rules/" + std::to_string(b), patch).status, 200u);
    json changed = rules("?moduleId=" + std::to_string(m1)).at(0);
    EXPECT_EQ(changed.at("name"), "新名");
    EXPECT_EQ(changed.at("dueType"), "year_end");
    EXPECT_TRUE(changed.at("doneValues").is_null());
    EXPECT_TRUE(changed.at("doneFieldKey").is_null());
    // The rule was created disabled. Without the key in the body it falls back to enabled, so a
    // client must send false again to keep a rule off.
    EXPECT_TRUE(changed.at("enabled").get<bool>());
    EXPECT_EQ(last_audit(), "预警-修改规则|预警提醒|" + std::to_string(b) + "|新名 (due_type=year_end, enabled=true)");

    // An unknown id is not an error: the reply is the usual ok, and the audit entry is written
    // with the id that was asked for.
    HttpResponse unknown = server.call_json("PATCH", "/api/alert-rules/777", patch);
    EXPECT_EQ(unknown.status, 200u);
    EXPECT_EQ(body_of(unknown), (json{{"ok", true}}));
    EXPECT_EQ(last_audit(), "预警-修改规则|预警提醒|777|新名 (due_type=year_end, enabled=true)");

    ASSERT_EQ(server.call("DELETE", "/api/alert-rules/" + std::to_string(a)).status, 200u);
    // The audit entry of a deletion carries the rule's name. Where no such rule exists, as with
    // 888, the text "规则#" and the id take its place.
    EXPECT_EQ(last_audit(), "预警-删除规则|预警提醒|" + std::to_string(a) + "|证件到期");
    ASSERT_EQ(server.call("DELETE", "/api/alert-rules/888").status, 200u);
    EXPECT_EQ(last_audit(), "预警-删除规则|预警提醒|888|规则#888");
    EXPECT_EQ(ids(rules()), (std::vector<std::int64_t>{b, c}));

    // A stored text that is not JSON lists as null.
    server.state().lock_db()->exec("UPDATE alert_rules SET done_values = '[oops' WHERE id = ?1", c);
    EXPECT_TRUE(rules("?moduleId=" + std::to_string(m2)).at(0).at("doneValues").is_null());
}

// ---- The scan ----------------------------------------------------------------------------------

TEST_F(AlertScan, GradesByDaysLeft) {
    // Must agree with the fixture's clock, since the record dates are counted from this day and
    // the scan counts from the clock.
    const CivilDate today{2025, 3, 1};
    std::int64_t m = v.module();
    std::int64_t rule = v.rule(m, "direct", 10, 20);
    std::int64_t zero_warn_module = v.module();
    // With no warning days at all, a record due today must still come out yellow, not blue.
    std::int64_t zero_warn = v.rule(zero_warn_module, "direct", 0, 5);
    struct Case {
        int days;
        const char* level;
    };
    // With warn 10 and remind 20, a date already past is red, 0 to 10 days left is yellow, 11 to
    // 20 is blue, and 21 gets no state.
    const Case cases[] = {{-1, "red"}, {0, "yellow"}, {10, "yellow"}, {11, "blue"}, {20, "blue"}, {21, "(none)"}};
    std::vector<std::int64_t> ids;
    for (const Case& c : cases) ids.push_back(v.record(m, {{"f1", day_text(c.days, today)}}));
    std::int64_t today_zero_warn = v.record(zero_warn_module, {{"f1", "2025年3月1日"}});

    AlertScanSummary s = scan();
    // Two rules, and six new states: five of the six graded records, as the one 21 days away gets
    // none, plus the record of the zero-warn rule.
    EXPECT_EQ(s, (AlertScanSummary{2, 6, 0, 0, 0, 0}));
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(v.state_of(rule, ids[i], "level"), cases[i].level) << cases[i].days;
    EXPECT_EQ(v.state_of(zero_warn, today_zero_warn, "level"), "yellow");
    // These records have no f3, so the display name falls back to the record's number.
    EXPECT_EQ(v.state_of(rule, ids[0], "display_name"), "记录 #" + std::to_string(ids[0]));
    EXPECT_EQ(v.state_of(rule, ids[0], "due_date"), "2025-02-28");

    // One day beyond the reminder span: an open state goes, a snoozed one stays as it was.
    db.exec("UPDATE alert_states SET status = 'snoozed', snooze_until = '2099-01-01' WHERE record_id = ?1", ids[4]);
    v.set_data(ids[3], {{"f1", day_text(21, today)}});
    v.set_data(ids[4], {{"f1", day_text(21, today)}});
    s = scan();
    // The four updates are the records at -1, 0 and 10 days and the one of the zero-warn rule. The
    // open state that was removed and the snoozed one that was left alone appear in none of the
    // numbers.
    EXPECT_EQ(s, (AlertScanSummary{2, 0, 4, 0, 0, 0}));
    EXPECT_EQ(v.state_of(rule, ids[3]), "(none)");
    EXPECT_EQ(v.state_of(rule, ids[4]), "snoozed");
    EXPECT_EQ(v.state_of(rule, ids[4], "level"), "blue");
}

TEST_F(AlertScan, DueDatesByType) {
    std::int64_t m = v.module();
    // A reminder span this wide takes in every due date in the table, so a missing state can only
    // mean that no due date was found.
    const std::int64_t wide = 1000000;
    struct Case {
        const char* due_type;
        std::optional<std::int64_t> offset;
        const char* date;
        clk::SystemTime when;
        const char* due;
    };
    // year_end moves to 31 December of the date's own year. annual_upcoming takes the next
    // anniversary, counting today: on 1 March 2025 it is that day, and one day later it is
    // 2026-03-01. A 29 February waits for the next leap year, so it falls in 2028. A missing
    // offset counts as 0, and -30 from 2025-03-10 gives 2025-02-08. The unknown type "monthly"
    // produces no state and no failure of the test's scan.
    const Case cases[] = {
        {"direct", {}, "2024/3/5", utc(2025, 3, 1), "2024-03-05"},
        {"year_end", {}, "2020-05-01", utc(2025, 3, 1), "2020-12-31"},
        {"annual_upcoming", {}, "1990-03-01", utc(2025, 3, 1), "2025-03-01"},
        {"annual_upcoming", {}, "1990-03-01", utc(2025, 3, 2), "2026-03-01"},
        {"annual_upcoming", {}, "2000-02-29", utc(2025, 3, 1), "2028-02-29"},
        {"annual_upcoming", {}, "2000-02-29", utc(2024, 2, 29), "2024-02-29"},
        {"offset_days", {}, "2025-03-10", utc(2025, 3, 1), "2025-03-10"},
        {"offset_days", -30, "2025-03-10", utc(2025, 3, 1), "2025-02-08"},
        {"offset_days", 365, "2024-03-01", utc(2025, 3, 1), "2025-03-01"},
        {"monthly", {}, "2025-03-10", utc(2025, 3, 1), "(none)"},
    };
    for (const Case& c : cases) {
        // Leaves one rule and one record per scan, so no earlier case can add a state of its own.
        db.exec("DELETE FROM alert_rules");
        db.exec("DELETE FROM module_records");
        std::int64_t rule = v.rule(m, c.due_type, 0, wide, c.offset);
        std::int64_t record = v.record(m, {{"f1", c.date}});
        clock.set(c.when);
        scan();
        EXPECT_EQ(v.state_of(rule, record, "due_date"), c.due) << c.due_type << " " << c.date;
    }
}

TEST_F(AlertScan, RecordsWithoutAUsableDateAreLeftAlone) {
    std::int64_t m = v.module();
    std::int64_t rule = v.rule(m, "direct", 30, 60);
    std::int64_t kept = v.record(m, {{"f1", "2025-03-02"}});
    ASSERT_EQ(scan().inserted, 1u);
    // The marker shows whether a scan touches the row: a write would replace it with the scan's
    // own time.
    db.exec("UPDATE alert_states SET last_scanned_at = 'before'");
    // An open state stays exactly as it was when its date goes unreadable.
    for (const json& data : {json{{"f1", 20250302}}, json{{"f1", ""}}, json{{"f1", "不详"}}, json{{"f9", "2025-03-02"}},
                             json::array({1}), json{{"f1", "2025-03-02"}, {"f2", true}}}) {
        // The data in turn has a number for the date, an empty text, a text that is no date, no f1
        // at all, and an array in place of an object. None of them counts as an error. The last
        // one has a usable date again and leaves the loop unscanned, which prepares the record for
        // the scan below.
        v.set_data(kept, data);
        if (data.contains("f2")) break;  // the done check runs only after a date was found
        EXPECT_EQ(scan(), (AlertScanSummary{1, 0, 0, 0, 0, 0})) << data.dump();
        EXPECT_EQ(v.state_of(rule, kept, "last_scanned_at"), "before");
    }
    // The closing brace is missing, so this data cannot be parsed as JSON, unlike the readable
    // data without a date above.
    std::int64_t broken = v.broken_record(m, "{\"f1\": \"2025-03-02\"");
    logging::Capture log;
    // The kept record has its date back and counts as one update, while the broken one counts as
    // one failure. The failure does not stop the rule, and the log names both record and rule.
    EXPECT_EQ(scan(), (AlertScanSummary{1, 0, 1, 0, 1, 0}));
    EXPECT_TRUE(log.contains("app_lib::server::alert_engine", "alert_engine.scan_rule: 记录 #" + std::to_string(broken) +
                                                                   " (规则 #" + std::to_string(rule) + ") data 损坏，跳过: "));
}

TEST_F(AlertScan, DoneValuesMatchTheirCandidateTexts) {
    struct Case {
        json value;
        const char* done_value;
        bool done;
    };
    // A boolean matches either of two texts, "是" or "true" for true and "否" or "false" for false.
    // A number matches its JSON text, so 1.0 matches "1.0" and not "1". In a list, one matching
    // text is enough, but a number inside it does not match. Texts must be equal to the last
    // blank, and null and objects do not match even their own JSON text.
    const Case cases[] = {
        {true, "是", true},           {true, "true", true},        {true, "1", false},
        {false, "否", true},          {false, "false", true},      {1, "1", true},
        {2.5, "2.5", true},           {1.0, "1.0", true},          {1.0, "1", false},
        {{"甲", "已办"}, "已办", true}, {{1, "甲"}, "1", false},    {" 已办", "已办", false},
        {"已办", "已办", true},        {nullptr, "null", false},    {json::object(), "{}", false},
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (const Case& c : cases) {
        // A module per case, so that each rule sees its own record and no other.
        std::int64_t m = v.module();
        std::int64_t rule = v.rule(m, "direct", 30, 60);
        pairs.emplace_back(rule, v.record(m, {{"f1", "2025-03-05"}, {"f2", c.value}}));
    }
    // The rules have no done values yet, so each record first gets an open state. Without one
    // there would be nothing for the second scan to resolve.
    ASSERT_EQ(scan().inserted, std::size(cases));
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        db.exec("UPDATE alert_rules SET done_values = ?1 WHERE id = ?2", json::array({cases[i].done_value}).dump(),
                pairs[i].first);
        // Adds 1 for each case marked done, which makes nine of the fifteen.
        expected += cases[i].done;
    }
    EXPECT_EQ(scan().auto_resolved, expected);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(v.state_of(pairs[i].first, pairs[i].second), cases[i].done ? "auto_resolved" : "open")
            << cases[i].value.dump() << " / " << cases[i].done_value;

    // A done record without a state gets none; done values that are not a list of texts check nothing.
    std::int64_t m = v.module();
    std::int64_t rule = v.rule(m, "direct", 30, 60, {}, "[\"是\"]");
    std::int64_t fresh = v.record(m, {{"f1", "2025-03-05"}, {"f2", "是"}});
    // One entry that is not a text switches the whole done check off for this rule, even though
    // "是" is in the list and the record has it. Its state therefore opens as usual.
    std::int64_t odd = v.rule(m, "direct", 30, 60, {}, "[\"是\", 1]");
    AlertScanSummary s = scan();
    // The nine states resolved by the previous scan are not counted again, and the fresh record
    // never had a state to resolve.
    EXPECT_EQ(s.auto_resolved, 0u);
    EXPECT_EQ(v.state_of(rule, fresh), "(none)");
    EXPECT_EQ(v.state_of(odd, fresh), "open");
}

TEST_F(AlertScan, RepeatedScansKeepDoneAndResolvedStates) {
    std::int64_t m = v.module();
    std::int64_t rule = v.rule(m, "direct", 30, 60);
    // Fifty days away on 1 March, hence blue under warn 30 and remind 60. Its date is moved to
    // 2025-03-02 later, which would turn it yellow if the scan still graded it.
    std::int64_t handled = v.record(m, {{"f1", "2025-04-20"}, {"f3", "张三"}});
    std::int64_t binned = v.record(m, {{"f1", "2025-03-20"}});
    std::int64_t snoozed = v.record(m, {{"f1", "2025-03-20"}});
    // Lives in another module that has no rule, so the first scan makes no state for it and the
    // one below is written by hand.
    std::int64_t gone = v.record(v.module(), {});
    EXPECT_EQ(scan(), (AlertScanSummary{1, 3, 0, 0, 0, 0}));
    EXPECT_EQ(v.state_of(rule, handled, "display_name"), "张三");
    EXPECT_EQ(v.state_of(rule, handled, "level"), "blue");

    // Stands for a user's decision. The odd scan time reveals any later write by the scan.
    db.exec("UPDATE alert_states SET status = 'done', last_scanned_at = 'by hand' WHERE record_id = ?1", handled);
    db.exec("UPDATE alert_states SET status = 'snoozed' WHERE record_id = ?1", snoozed);
    // A state of a disabled rule whose record is gone is still resolved.
    std::int64_t other_rule = v.rule(m, "direct", 30, 60);
    db.exec("UPDATE alert_rules SET enabled = 0 WHERE id = ?1", other_rule);
    db.exec("INSERT INTO alert_states (rule_id, record_id, due_date, level, status, last_scanned_at, created_at, "
            "updated_at) VALUES (?1, ?2, 'd', 'red', 'open', 't', 't', 't')",
            other_rule, gone);
    db.exec("DELETE FROM module_records WHERE id = ?1", gone);
    v.set_data(handled, {{"f1", "2025-03-02"}});
    v.bin(binned);
    // Only the enabled rule is scanned. The one update is the snoozed record, which is still
    // graded but keeps its status. The 2 at the end are the binned record and the deleted one, the
    // latter under the disabled rule. The done state is left out altogether.
    EXPECT_EQ(scan(), (AlertScanSummary{1, 0, 1, 0, 0, 2}));
    EXPECT_EQ(v.state_of(rule, handled), "done");
    EXPECT_EQ(v.state_of(rule, handled, "last_scanned_at"), "by hand");
    EXPECT_EQ(v.state_of(rule, binned), "auto_resolved");
    EXPECT_EQ(v.state_of(other_rule, gone), "auto_resolved");
    EXPECT_EQ(v.state_of(rule, snoozed), "snoozed");

    // Restored from the recycle bin, the record's state stays resolved.
    v.bin(binned, false);
    // Again only the snoozed record is updated. Coming back from the bin does not reopen a
    // resolved state, although its date is still within the warning span.
    EXPECT_EQ(scan(), (AlertScanSummary{1, 0, 1, 0, 0, 0}));
    EXPECT_EQ(v.state_of(rule, binned), "auto_resolved");
}

TEST_F(AlertScan, ASnoozeLastsUntilTheUtcDateReachesIt) {
    // Replaces the fixture's UTC for this test only. Its destructor puts UTC back before the
    // fixture's own zone object restores the earlier value.
    FixedTimeZone shanghai{"Asia/Shanghai"};
    std::int64_t m = v.module();
    std::int64_t rule = v.rule(m, "direct", 30, 60);
    std::int64_t record = v.record(m, {{"f1", "2026-03-10"}});
    clock.set(utc(2026, 3, 1, 17));  // 2026-03-02 01:00 in Shanghai, still 1 March in UTC
    ASSERT_EQ(scan().inserted, 1u);
    db.exec("UPDATE alert_states SET status = 'snoozed', snooze_until = '2026-03-02'");
    // The local date has already reached snooze_until here, but the UTC date has not, so the state
    // must stay snoozed.
    scan();
    EXPECT_EQ(v.state_of(rule, record), "snoozed");
    // Midnight UTC makes the two dates equal, and equal is enough: the same scan reopens the state
    // and counts it as an update.
    clock.set(utc(2026, 3, 2, 0));
    EXPECT_EQ(scan().updated, 1u);
    EXPECT_EQ(v.state_of(rule, record), "open");
    // Without a date the snooze never ends by itself.
    db.exec("UPDATE alert_states SET status = 'snoozed', snooze_until = NULL");
    scan();
    EXPECT_EQ(v.state_of(rule, record), "snoozed");
}

TEST_F(AlertScan, ARefusedWriteCostsOnlyItsRecord) {
    std::int64_t m = v.module();
    std::int64_t rule = v.rule(m, "direct", 30, 60);
    std::int64_t refused = v.record(m, {{"f1", "2025-03-02"}});
    std::int64_t written = v.record(m, {{"f1", "2025-03-03"}});
    // Makes SQLite refuse the insert for exactly one record. The id is formatted into the text
    // because a trigger body cannot take bound parameters.
    db.exec_script(fmt::format("CREATE TRIGGER refuse_one BEFORE INSERT ON alert_states WHEN NEW.record_id = {} "
                               "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;",
                               refused));
    logging::Capture log;
    // One state inserted and one failure: the refused record comes first, and the scan still goes
    // on to the next.
    EXPECT_EQ(scan(), (AlertScanSummary{1, 1, 0, 0, 1, 0}));
    EXPECT_TRUE(log.contains("app_lib::server::alert_engine",
                             "alert_engine.scan_rule UPSERT #" + std::to_string(refused) + ": refused by test"));
    EXPECT_EQ(v.state_of(rule, written), "open");
    EXPECT_EQ(v.state_of(rule, refused), "(none)");
}

TEST_F(AlertScan, AWriterOnAnotherConnectionOnlyDelaysTheScan) {
    std::int64_t m = v.module();
    std::int64_t rule = v.rule(m, "direct", 30, 60);
    std::int64_t a = v.record(m, {{"f1", "2025-03-02"}});
    std::int64_t b = v.record(m, {{"f1", "2025-03-03"}});
    ASSERT_EQ(scan().inserted, 2u);

    // Another connection holds the write lock and closes a state while the scan starts.
    WriteDb other = open_independent_connection(file);
    // IMMEDIATE takes the write lock right away, before the UPDATE, so the scan cannot slip in a
    // write of its own.
    other.exec_script("BEGIN IMMEDIATE");
    other.exec("UPDATE alert_states SET status = 'done' WHERE record_id = ?1", a);
    // launch::async forces a separate thread. With the default policy the scan could be put off
    // until get(), after the lock was gone, and the test would show nothing.
    auto running = std::async(std::launch::async, [&] { return scan(); });
    // Gives the scan time to run into the lock. The COMMIT has to come before get(), since the
    // scan cannot finish its writes until the lock is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec_script("COMMIT");
    AlertScanSummary s = running.get();
    // Only b is updated. The scan respects the done status that the other connection committed
    // while it was waiting, and the wait itself counts as no failure.
    EXPECT_EQ(s, (AlertScanSummary{1, 0, 1, 0, 0, 0}));
    EXPECT_EQ(v.state_of(rule, a), "done");
    EXPECT_EQ(v.state_of(rule, b), "open");
}

TEST_F(AlertScan, BrokenRuleTableFailsTheWholeScan) {
    std::int64_t m = v.module();
    v.rule(m, "direct", 30, 60);
    v.record(m, {{"f1", "2025-03-02"}});
    // SQLite keeps a text that is no number even in an integer column, so the rule can be stored
    // but not read as a number.
    db.exec("UPDATE alert_rules SET warn_days = 'many'");
    logging::Capture log;
    try {
        scan();
        // Reached only when nothing was thrown. Without this line a scan that wrongly succeeds
        // would pass the test.
        ADD_FAILURE() << "the scan went through";
    } catch (const AppError& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(e.message, "服务器内部错误");
    }
    // The scan failed while reading the rules, so not even a sound record got a state.
    EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM alert_states"), 0);
    try {
        // SQLite can create a missing file but not a missing folder, so opening fails. This
        // failure has a message of its own, and the cause goes to the log.
        alert_scan_job(dir / "no-such-folder" / "data.db");
        ADD_FAILURE() << "opened a database in a missing folder";
    } catch (const AppError& e) {
        EXPECT_EQ(e.message, "预警扫描无法打开数据库连接");
    }
    EXPECT_TRUE(log.contains("app_lib::server::alerts", "预警扫描：打开独立连接失败: "));
}

// ---- Scan route and alert states -------------------------------------------------------------

namespace {

// States written by SQL on records without a date, so that no scan regrades them.
class AlertStates : public AlertRoutes {
protected:
    // The module must be declared before the rule, because add_rule() reads m while the members
    // are being initialised. The server is in the base class and so is ready before both.
    std::int64_t m = module("证照");
    std::int64_t rule = add_rule();
    std::int64_t add_rule() {
        auto db = server.state().lock_db();
        return Village{*db}.rule(m, "direct", 30, 60);
    }
    std::int64_t record() {
        auto db = server.state().lock_db();
        return Village{*db}.record(m, json::object());
    }
    // Writes a state for the shared rule. The single letters are markers that the list test finds
    // again in the reply, and the due date may be any text, as nothing here parses it.
    std::int64_t state(std::int64_t record_id, const std::string& level, const std::string& due,
                       const std::string& status = "open") {
        auto db = server.state().lock_db();
        db->exec("INSERT INTO alert_states (rule_id, record_id, due_date, level, display_name, status, "
                 "last_scanned_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'n', ?5, 's', 'c', 'u')",
                 rule, record_id, due, level, status);
        return db->last_insert_rowid();
    }
    // Keeps the order of the reply, so callers can check sorting. The total is reported apart from
    // the ids because it can be larger than the list.
    std::vector<std::int64_t> listed(const std::string& query, std::int64_t* total = nullptr) {
        HttpResponse r = server.call("GET", "/api/alerts" + query);
        EXPECT_EQ(r.status, 200u) << r.body;
        json b = body_of(r);
        if (total) *total = b.at("total");
        std::vector<std::int64_t> ids;
        for (const auto& a : b.at("alerts")) ids.push_back(a.at("id"));
        return ids;
    }
    json counts(const std::string& query = "") {
        HttpResponse r = server.call("GET", "/api/alerts/counts" + query);
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r);
    }
};

}  // namespace

TEST_F(AlertStates, ListOrderFiltersAndTotal) {
    // The states are created out of order and the levels disagree with the dates, so neither the
    // order of ids nor the due date alone could give the expected list.
    std::int64_t rec = record();
    std::int64_t blue = state(rec, "blue", "2025-01-01");
    std::int64_t red_late = state(record(), "red", "2025-02-02");
    std::int64_t other = state(record(), "grey", "2024-01-01");
    std::int64_t red_early = state(record(), "red", "2025-02-01");
    std::int64_t yellow = state(record(), "yellow", "2030-01-01");
    std::int64_t done_red = state(record(), "red", "2025-01-01", "done");

    std::int64_t total = 0;
    // Red, yellow, blue, then unknown levels, and by due date within a level. Grey comes last
    // although its date is the earliest. Without a status in the query only open alerts are
    // listed, so the done one is missing.
    EXPECT_EQ(listed("", &total), (std::vector<std::int64_t>{red_early, red_late, yellow, blue, other}));
    EXPECT_EQ(total, 5);
    // An empty status lifts the filter and brings in the done alert, but an empty level is taken
    // literally and matches nothing.
    EXPECT_EQ(listed("?status=", &total).size(), 6u);
    EXPECT_EQ(listed("?level=", &total), std::vector<std::int64_t>{});
    EXPECT_EQ(total, 0);
    EXPECT_EQ(listed("?status=done&level=red", &total), std::vector<std::int64_t>{done_red});
    EXPECT_EQ(listed("?status=&level=red", &total), (std::vector<std::int64_t>{done_red, red_early, red_late}));

    json item = body_of(server.call("GET", "/api/alerts?level=blue")).at("alerts").at(0);
    EXPECT_EQ(item, (json{{"id", blue}, {"ruleId", rule}, {"recordId", rec}, {"dueDate", "2025-01-01"},
                          {"level", "blue"}, {"displayName", "n"}, {"status", "open"}, {"snoozeUntil", nullptr},
                          {"actionReason", nullptr}, {"lastScannedAt", "s"}, {"updatedAt", "u"}, {"ruleName", "规则"},
                          {"moduleId", m}, {"moduleName", "证照"}}));

    // Beyond 500 rows the list stops and the total goes on.
    {
        auto db = server.state().lock_db();
        Village v{*db};
        // One transaction for the 510 records and their states, which spares a commit per insert.
        // The block ends before the next request so that the lock is released.
        sql::Transaction tx(*db);
        for (int i = 0; i < 510; ++i)
            db->exec("INSERT INTO alert_states (rule_id, record_id, due_date, level, status, last_scanned_at, "
                     "created_at, updated_at) VALUES (?1, ?2, '2031-01-01', 'yellow', 'open', 's', 'c', 'u')",
                     rule, v.record(m, json::object()));
        tx.commit();
    }
    std::vector<std::int64_t> first = listed("", &total);
    // 5 open alerts from above plus 510 make 515, of which 500 are sent. The yellow alert due in
    // 2030 still sorts third, ahead of the new ones due in 2031.
    EXPECT_EQ(first.size(), 500u);
    EXPECT_EQ(total, 515);
    EXPECT_EQ(first[2], yellow);
}

TEST_F(AlertStates, CountsTakeLiveRecordsOnly) {
    // Each of the three levels is present with 0 even when there are no alerts.
    EXPECT_EQ(counts(), (json{{"red", 0}, {"yellow", 0}, {"blue", 0}}));
    std::int64_t binned = record();
    state(record(), "red", "d");
    state(record(), "red", "d");
    state(binned, "yellow", "d");
    state(record(), "blue", "d", "snoozed");
    state(record(), "grey", "d");
    server.state().lock_db()->exec("UPDATE module_records SET deleted_at = 't' WHERE id = ?1", binned);
    // The yellow alert belongs to a binned record, the blue one is snoozed, and grey is not one of
    // the three levels, so only the two red ones count.
    EXPECT_EQ(counts(), (json{{"red", 2}, {"yellow", 0}, {"blue", 0}}));
    EXPECT_EQ(counts("?status=snoozed"), (json{{"red", 0}, {"yellow", 0}, {"blue", 1}}));
    // Unlike in the list, an empty status is taken literally here and matches no state.
    EXPECT_EQ(counts("?status="), (json{{"red", 0}, {"yellow", 0}, {"blue", 0}}));
    // Listed all the same.
    EXPECT_EQ(listed("?status=&level=yellow").size(), 1u);
}

TEST_F(AlertStates, SnoozeAndDone) {
    FixedTimeZone shanghai{"Asia/Shanghai"};
    clk::testing::FakeClock clock(utc(2026, 3, 1, 17));  // 2 March in Shanghai
    // Starts as done, so the check after the refusals can tell that none of them changed it, and
    // the first accepted snooze shows that a closed alert can be snoozed.
    std::int64_t id = state(record(), "red", "d", "done");
    std::string path = "/api/alerts/" + std::to_string(id);
    HeaderList clerk = server.account("clerk", "user");

    struct Refusal {
        std::string route;
        json body;
        HeaderList headers;
        unsigned status;
        std::string message;
    };
    // The order is the same as for rules: a reason of the wrong type is 422 even for the clerk,
    // then comes the admin check, then the blank reason. A missing reason is treated as a blank
    // one and gets 400, whereas an explicit null gets 422.
    const Refusal refusals[] = {
        {"/snooze", {{"reason", " "}}, clerk, 403, "仅管理员可操作预警"},
        {"/done", {{"reason", ""}}, clerk, 403, "仅管理员可操作预警"},
        {"/snooze", {{"reason", nullptr}}, clerk, 422, ""},
        {"/snooze", {{"reason", "x"}, {"snoozeUntil", 5}}, {}, 422, ""},
        {"/snooze", json::object(), {}, 400, "Snooze 必须填理由（合规留痕）"},
        {"/snooze", {{"reason", "\t\u3000 "}}, {}, 400, "Snooze 必须填理由（合规留痕）"},
        {"/done", {{"reason", " \u3000"}}, {}, 400, "Done 必须填办结说明"},
    };
    for (const Refusal& r : refusals) {
        HttpResponse res = server.call_json("POST", path + r.route, r.body, r.headers);
        EXPECT_EQ(res.status, r.status) << r.route << " " << r.body.dump() << " " << res.body;
        if (!r.message.empty()) {
            EXPECT_EQ(message_of(res), r.message);
        }
    }
    EXPECT_EQ(listed("?status=done").size(), 1u);
    EXPECT_EQ(server.call("GET", "/api/alerts", clerk).status, 403u);
    EXPECT_EQ(server.call("GET", "/api/alerts/counts", clerk).status, 403u);

    // Without a date the snooze runs to tomorrow, local time; a sent text is kept as sent.
    struct Snooze {
        json until;
        std::string stored;
    };
    // A null here means that the key is left out of the request. The date is not checked: an empty
    // text, a text that is no date and a day already past are all stored unchanged.
    const Snooze snoozes[] = {{nullptr, "2026-03-03"}, {"", ""}, {" 下周 ", " 下周 "}, {"2025-03-01", "2025-03-01"}};
    for (const Snooze& s : snoozes) {
        json body{{"reason", "  等待材料\u3000"}};
        if (!s.until.is_null()) body["snoozeUntil"] = s.until;
        HttpResponse res = server.call_json("POST", path + "/snooze", body);
        ASSERT_EQ(res.status, 200u) << res.body;
        EXPECT_EQ(body_of(res), (json{{"ok", true}, {"snoozeUntil", s.stored}}));
        EXPECT_EQ(one<std::string>("SELECT snooze_until FROM alert_states WHERE id = " + std::to_string(id)), s.stored);
    }
    // The last snooze of the loop set 2025-03-01. The reason has been trimmed of its blanks,
    // including the wide one.
    EXPECT_EQ(last_audit(), "预警-推后|预警提醒|" + std::to_string(id) + "|推到 2025-03-01：等待材料");
    // The default snooze date follows local time, but updated_at is written in UTC, so the fake
    // instant shows as 17:00 on 1 March.
    EXPECT_EQ(one<std::string>("SELECT status || '|' || action_reason || '|' || updated_at FROM alert_states"),
              "snoozed|等待材料|2026-03-01T17:00:00.000Z");

    HttpResponse done = server.call_json("POST", path + "/done", {{"reason", " 已换证 "}});
    EXPECT_EQ(body_of(done), (json{{"ok", true}}));
    // Closing the alert replaces status and reason but leaves the old snooze date in place.
    EXPECT_EQ(one<std::string>("SELECT status || '|' || action_reason || '|' || snooze_until FROM alert_states"),
              "done|已换证|2025-03-01");
    EXPECT_EQ(last_audit(), "预警-办结|预警提醒|" + std::to_string(id) + "|已换证");

    // As with rules, an unknown id gets the usual reply and an audit entry.
    EXPECT_EQ(server.call_json("POST", "/api/alerts/9999/done", {{"reason", "无"}}).status, 200u);
    EXPECT_EQ(last_audit(), "预警-办结|预警提醒|9999|无");
}

TEST_F(AlertRoutes, ScanRouteRunsBesideTheSharedLock) {
    std::int64_t m = module();
    {
        auto db = server.state().lock_db();
        Village v{*db};
        // This test runs on the real clock. A year_end rule on dates in 2020 falls due on
        // 2020-12-31, so both records are overdue on any day it runs and always have a state.
        v.rule(m, "year_end", 30, 60);
        v.record(m, {{"f1", "2020-05-01"}});
        v.record(m, {{"f1", "2020-06-01"}});
    }
    EXPECT_EQ(server.call("POST", "/api/alerts/scan", server.account("clerk", "user")).status, 403u);
    HttpResponse r = server.call("POST", "/api/alerts/scan");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Looks at the raw text, because parsing would lose the order of the keys: autoResolved comes
    // first and inserted second.
    EXPECT_EQ(r.body.find("{\"autoResolved\":0,\"inserted\":"), 0u) << r.body;
    json s = body_of(r);
    EXPECT_EQ(s.at("rulesScanned"), 1);
    // The start-up pass of the maintenance loop may have been first.
    EXPECT_EQ(s.at("inserted").get<int>() + s.at("updated").get<int>(), 2);

    // The scan works on a connection of its own while a request holds the shared one.
    auto held = server.state().lock_db();
    // Called directly and not by a request, while this thread keeps the shared connection locked.
    // Both states exist by now, so the scan updates 2 and inserts none.
    EXPECT_EQ(alert_scan_job(server.paths().data_dir / "data.db").updated, 2u);
}

TEST_F(AlertScan, MaintenancePassReportsOnlyChanges) {
    std::int64_t m = v.module();
    v.rule(m, "direct", 30, 60);
    std::int64_t r = v.record(m, {{"f1", "2025-03-02"}});
    // A bare state without a server. It has its own connection to the same database, so changes
    // made through the fixture's db are visible to the pass.
    auto state = std::make_shared<AppState>();
    state->data_dir = dir.path();
    state->db = open_database(dir.path());
    MaintenanceSteps steps;
    // Only the alert scan is set in the steps here, and the pass is called directly, so each call
    // below stands for one round of the maintenance loop.
    steps.run_alert_scan = alert_scan_maintenance_step;
    auto opener = [](const std::filesystem::path& f) { return open_independent_connection(f); };
    {
        logging::Capture log;
        maintenance_job(*state, steps, opener);
        EXPECT_TRUE(log.contains("app_lib::server", "后台预警扫描：新增 1 消解 0 清理孤儿 0"));
    }
    {
        logging::Capture log;
        maintenance_job(*state, steps, opener);
        // The second pass only updates the existing state, and updates alone are not worth a line
        // in the log.
        EXPECT_EQ(log.count("app_lib::server", "后台"), 0u);
        // Binning the record gives the next pass something to report: its state is resolved and
        // counted under the last of the three numbers.
        v.bin(r);
        maintenance_job(*state, steps, opener);
        EXPECT_TRUE(log.contains("app_lib::server", "后台预警扫描：新增 0 消解 0 清理孤儿 1"));
        // A rule that cannot be read makes the scan fail, but the pass logs the failure and
        // returns normally instead of throwing.
        db.exec("UPDATE alert_rules SET remind_days = 'x'");
        maintenance_job(*state, steps, opener);
        EXPECT_TRUE(log.contains("app_lib::server", "后台预警扫描失败: 服务器内部错误"));
    }
}

}  // namespace alerts_test
