/*
 * Checks the task feature from the decoder up: how an update tells an absent field from null, how
 * week and month ranges are computed, and what the task routes answer for writes, lists,
 * statistics and the recycle bin. Tests either go through the routes, when validation, permissions
 * or audit rows matter, or write rows directly, when they need exact deadlines or statuses. They
 * then compare the reply with the tasks and audit_logs tables. The fake clock stands at 2025-12-31
 * 09:00 UTC, so "tomorrow" and the current week cross into the next year.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/maintenance.hpp"
#include "server/core/state.hpp"
#include "server/work/tasks.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"
#include "support/time_zone.hpp"

namespace tasks_test {

namespace {

using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::TestServer;
using testing_support::body_of;
using testing_support::message_of;

using testing_support::repeat;

// Midnight UTC of the given day plus the hour. The default of 9 is why the expected timestamps
// below start at 09:00:00.000Z.
clk::SystemTime utc(int y, unsigned m, unsigned d, int hour = 9) {
    return std::chrono::system_clock::from_time_t(days_from_civil(y, m, d) * 86400 + hour * 3600);
}

// Local time is UTC in these tests, so "today" is the fake clock's UTC date.
using testing_support::FixedTimeZone;

// The headers let requests act as this user; the id serves as an assignee and for comparing
// createdBy or updatedBy.
struct Actor {
    HeaderList headers;
    std::int64_t id;
};

// The zone and the clock come before the server, so they are in force when it starts and are still
// there when it stops.
class TaskRoutes : public ::testing::Test {
protected:
    FixedTimeZone zone{"UTC"};
    clk::testing::FakeClock clock{utc(2025, 12, 31)};  // a Wednesday
    TestServer server;

    // The id is looked up by username, so a test must give each actor a different name, and one
    // without a quote, since it is pasted into the query.
    Actor actor(const std::string& name, const std::string& role, const std::vector<std::string>& perms = {}) {
        HeaderList h = server.account(name, role, perms);
        return {h, one("SELECT id FROM users WHERE username = '" + name + "'")};
    }
    std::int64_t one(const std::string& query) { return server.state().lock_db()->one<std::int64_t>(query).value(); }
    // Falls back to "<null>" instead of throwing. Queries that expect a NULL column spell out the
    // same marker with COALESCE.
    std::string text(const std::string& query) { return server.state().lock_db()->one<std::string>(query).value_or("<null>"); }
    void sql(const std::string& script) { server.state().lock_db()->exec_script(script); }

    // Without headers the request acts as the server's first account, which the defaults test
    // confirms through createdBy.
    HttpResponse create(const nlohmann::json& body, const HeaderList& h = {}) {
        return server.call_json("POST", "/api/tasks", body, h);
    }
    std::int64_t create_ok(const nlohmann::json& body, const HeaderList& h = {}) {
        HttpResponse r = create(body, h);
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r)["task"]["id"].get<std::int64_t>();
    }
    HttpResponse patch(std::int64_t id, const nlohmann::json& body, const HeaderList& h = {}) {
        return server.call_json("PATCH", "/api/tasks/" + std::to_string(id), body, h);
    }
    HttpResponse get(const std::string& target, const HeaderList& h = {}) { return server.call("GET", target, h); }
    // The ids of a list reply, in order.
    std::vector<std::int64_t> ids(const HttpResponse& r) {
        EXPECT_EQ(r.status, 200u) << r.body;
        std::vector<std::int64_t> out;
        // The body needs a name of its own: looping directly over body_of(r)["tasks"] would leave
        // the loop with a reference into a destroyed temporary.
        nlohmann::json body = body_of(r);
        for (const auto& t : body["tasks"]) out.push_back(t["id"].get<std::int64_t>());
        return out;
    }
    // A task row written directly: (title, status, priority, deadline SQL literal).
    std::int64_t insert(const std::string& title, const std::string& status = "待办", const std::string& priority = "中",
                        const std::string& deadline = "NULL", const std::string& extra_cols = "",
                        const std::string& extra_vals = "") {
        // The deadline is pasted in as SQL, so callers write the quotes themselves or pass NULL,
        // and the extra columns and values must each begin with a comma. This bypasses the route,
        // so no check runs and no audit row appears.
        sql("INSERT INTO tasks (title, status, priority, deadline, created_at, updated_at" + extra_cols + ") VALUES ('" +
            title + "', '" + status + "', '" + priority + "', " + deadline + ", 't', 't'" + extra_vals + ")");
        return one("SELECT MAX(id) FROM tasks");
    }
};

void expect_refused(const HttpResponse& r, unsigned status, const std::string& message, const std::string& note = "") {
    EXPECT_EQ(r.status, status) << note << " " << r.body;
    EXPECT_EQ(message_of(r), message) << note << " " << r.body;
}

}  // namespace

// ---- The decoder's three-way field ---------------------------------------------------------

TEST(NullableField, TellsAbsentNullAndValueApart) {
    auto d = http::decode_json_text<TaskUpdateReq>(R"({})");
    EXPECT_TRUE(d.deadline.absent());
    EXPECT_TRUE(d.assignee_id.absent());
    // Null has to stay apart from absent because a change request uses null to clear a deadline or
    // assignee and absence to leave it alone.
    d = http::decode_json_text<TaskUpdateReq>(R"({"deadline":null,"assigneeId":7,"title":null})");
    EXPECT_TRUE(d.deadline.is_null());
    EXPECT_FALSE(d.deadline.absent());
    ASSERT_TRUE(d.assignee_id.value);
    EXPECT_EQ(*d.assignee_id.value, 7);
    EXPECT_FALSE(d.title);  // an ordinary optional field still reads null as absent
    d = http::decode_json_text<TaskUpdateReq>(R"({"deadline":"2025-01-01"})");
    EXPECT_EQ(d.deadline.value, "2025-01-01");

    // A wrong type or a repeated key is still refused as not fitting the record.
    for (const char* bad : {R"({"deadline":5})", R"({"assigneeId":"7"})", R"({"assigneeId":1.5})",
                            R"({"deadline":null,"deadline":"2025-01-01"})"}) {
        // ADD_FAILURE records a missing exception without throwing, so the loop still reaches the
        // remaining inputs.
        try {
            http::decode_json_text<TaskUpdateReq>(bad);
            ADD_FAILURE() << bad;
        } catch (const http::JsonTextError& e) {
            // These texts are well-formed JSON, so the error must not be reported as one of
            // syntax.
            EXPECT_FALSE(e.syntax()) << bad;
        }
    }
}

TEST(TaskDates, StrictDatesAndTheWeekAndMonthRanges) {
    EXPECT_EQ(parse_iso_date("2024-02-29"), (CivilDate{2024, 2, 29}));
    // Covers a day that does not exist, a wrong separator, missing zero padding, trailing text,
    // full-width digits, a leading space and the empty text. Neither trimming nor a lenient
    // reading is allowed.
    for (const char* bad : {"2025-02-30", "2025/03/01", "2025-3-1", "2025-01-15abc", "２025-01-01", " 2025-01-01", ""})
        EXPECT_FALSE(parse_iso_date(bad)) << bad;

    FixedTimeZone zone{"UTC"};
    // Weeks run from Monday to Sunday, and Sunday tells the two conventions apart: counting from
    // Sunday would start a new week on the 28th instead of ending the one from the 22nd.
    clk::testing::FakeClock clock(utc(2025, 12, 28));  // a Sunday
    EXPECT_EQ(this_week_range(), (std::pair<std::string, std::string>{"2025-12-22", "2025-12-28"}));
    clock.set(utc(2025, 12, 22));  // the Monday itself
    EXPECT_EQ(this_week_range(), (std::pair<std::string, std::string>{"2025-12-22", "2025-12-28"}));
    clock.set(utc(2025, 12, 31));
    EXPECT_EQ(this_month_range(), (std::pair<std::string, std::string>{"2025-12-01", "2025-12-31"}));
    // From December 31 one more day has to carry into both the month and the year.
    EXPECT_EQ(date_plus_days(1), "2026-01-01");
    clock.set(utc(2024, 2, 10));
    // The last day of the month comes from the calendar: February 2024 is a leap month and ends on
    // the 29th.
    EXPECT_EQ(this_month_range(), (std::pair<std::string, std::string>{"2024-02-01", "2024-02-29"}));
}

// ---- Writes --------------------------------------------------------------------------------

TEST_F(TaskRoutes, CreateFillsTheDefaultsAndTrimsTitle) {
    // The title is padded with ordinary spaces and with the full-width space U+3000, and both
    // kinds must be trimmed.
    HttpResponse r = create({{"title", "  会议纪要\u3000 "}});
    ASSERT_EQ(r.status, 200u) << r.body;
    nlohmann::json t = body_of(r)["task"];
    std::int64_t admin = one("SELECT MIN(id) FROM users");
    EXPECT_EQ(t["title"], "会议纪要");
    EXPECT_EQ(t["priority"], "中");
    EXPECT_EQ(t["status"], "待办");
    EXPECT_EQ(t["category"], "日常办公");
    EXPECT_EQ(t["content"], "");
    EXPECT_EQ(t["remark"], "");
    // A missing deadline or assignee is sent as null and not left out, while the name belonging to
    // a missing assignee is an empty text.
    EXPECT_TRUE(t["deadline"].is_null());
    EXPECT_TRUE(t["assigneeId"].is_null());
    EXPECT_EQ(t["assigneeName"], "");
    EXPECT_EQ(t["createdBy"], admin);
    EXPECT_EQ(t["updatedBy"], admin);
    EXPECT_EQ(t["createdAt"], "2025-12-31T09:00:00.000Z");
    EXPECT_EQ(t["createdAt"], t["updatedAt"]);
    EXPECT_EQ(t["creatorName"], text("SELECT display_name FROM users WHERE id = " + std::to_string(admin)));
    // Keys come in ascending byte order.
    EXPECT_EQ(r.body.substr(0, 24), R"({"task":{"assigneeId":nu)");
    // The audit row keeps the trimmed title and the task id. Its detail is empty on creation,
    // hence the expected text ends with a separator.
    EXPECT_EQ(text("SELECT action || '|' || module_name || '|' || record_id || '|' || detail FROM audit_logs "
                   "ORDER BY id DESC LIMIT 1"),
              "新建任务|会议纪要|" + std::to_string(t["id"].get<std::int64_t>()) + "|");
}

// Covers both sides of each length limit, then bodies with several faults to show which check
// comes first: title before remark, remark before priority, status before deadline.
TEST_F(TaskRoutes, CreateChecksTheFieldsInOrder) {
    const std::string bad_title = "标题长度需为 1-80 字";
    const std::string bad_deadline = "截止日期格式应为 YYYY-MM-DD";
    struct Case {
        nlohmann::json body;
        std::string message;  // empty: accepted
    };
    // The title limit counts characters, not bytes: 80 of these three-byte characters are accepted
    // and 81 are refused. A title of blanks is empty after trimming. Priority is not trimmed, so a
    // leading space makes it invalid, and an empty priority is refused, not replaced by the
    // default.
    const Case cases[] = {
        {{{"content", "x"}}, bad_title},
        {{{"title", " \u3000 "}}, bad_title},
        {{{"title", repeat("张", 81)}}, bad_title},
        {{{"title", repeat("张", 80)}}, ""},
        {{{"title", "a"}, {"content", repeat("x", 20480)}}, ""},
        {{{"title", "a"}, {"content", repeat("x", 20481)}}, "任务内容超出长度上限(20KB)"},
        {{{"title", "a"}, {"remark", repeat("x", 2048)}}, ""},
        {{{"title", "a"}, {"remark", repeat("x", 2049)}}, "备注超出长度上限(2KB)"},
        {{{"title", "a"}, {"priority", ""}}, "优先级只能是 高/中/低"},
        {{{"title", "a"}, {"priority", " 高"}}, "优先级只能是 高/中/低"},
        {{{"title", "a"}, {"status", "完成"}}, "状态只能是 待办/进行中/已完成"},
        {{{"title", "a"}, {"category", "  "}}, "分类长度需为 1-20 字"},
        {{{"title", "a"}, {"category", repeat("类", 21)}}, "分类长度需为 1-20 字"},
        {{{"title", "a"}, {"deadline", "2025-02-30"}}, bad_deadline},
        {{{"title", "a"}, {"deadline", "2025/03/01"}}, bad_deadline},
        {{{"title", "a"}, {"deadline", "2025-3-1"}}, bad_deadline},
        // The first failing check answers.
        {{{"title", ""}, {"remark", repeat("x", 2049)}, {"deadline", "x"}}, bad_title},
        {{{"title", "a"}, {"remark", repeat("x", 2049)}, {"priority", "急"}}, "备注超出长度上限(2KB)"},
        {{{"title", "a"}, {"status", "done"}, {"deadline", "x"}}, "状态只能是 待办/进行中/已完成"},
    };
    for (const Case& c : cases) {
        HttpResponse r = create(c.body);
        if (c.message.empty()) EXPECT_EQ(r.status, 200u) << c.body.dump().substr(0, 80) << r.body.substr(0, 200);
        else expect_refused(r, 400, c.message, c.body.dump().substr(0, 80));
    }
    // Only the three bodies at their exact limits were stored (80 characters of title, 20480 of
    // content, 2048 of remark), so the refused ones left no rows.
    EXPECT_EQ(one("SELECT COUNT(*) FROM tasks"), 3);

    // Deadlines: the strict form is stored as sent, an empty text and null as no deadline.
    EXPECT_EQ(body_of(create({{"title", "a"}, {"deadline", "2025-03-01"}}))["task"]["deadline"], "2025-03-01");
    for (const nlohmann::json& none : {nlohmann::json(""), nlohmann::json(nullptr)}) {
        std::int64_t id = create_ok({{"title", "a"}, {"deadline", none}});
        // COALESCE shows that the column holds NULL. An empty string in it would come back as
        // empty and fail.
        EXPECT_EQ(text("SELECT COALESCE(deadline, '<null>') FROM tasks WHERE id = " + std::to_string(id)), "<null>");
    }
    // A value of the wrong type is the decoder's 422.
    HttpResponse r = create({{"title", "a"}, {"assigneeId", "7"}});
    // The decoder refuses the type with 422 before the field checks run; their refusals use 400.
    EXPECT_EQ(r.status, 422u) << r.body;
    EXPECT_EQ(create({{"title", 5}}).status, 422u);
}

// Six kinds of user try to create, change and delete. The changed task belongs to "creator" and is
// assigned to "assignee", so the table separates rights that come from a key from rights that come
// from a person's relation to the task.
TEST_F(TaskRoutes, PermissionMatrixForCreateChangeAndDelete) {
    Actor admin = actor("boss", "admin");
    Actor adder = actor("adder", "user", {"tasks:add", "tasks:view"});
    Actor manager = actor("manager", "user", {"tasks:manage"});
    Actor creator = actor("creator", "user", {"tasks:add"});
    Actor assignee = actor("assignee", "user", {});
    Actor viewer = actor("viewer", "user", {"tasks:view"});
    struct Case {
        const Actor* who;
        const char* name;
        unsigned create, update, remove;
    };
    // The add key alone does not allow touching someone else's task, and the manage key does not
    // allow creating one. An assignee without keys may change the task but not delete it.
    const Case cases[] = {
        {&admin, "admin", 200, 200, 200},
        {&adder, "tasks:add", 200, 403, 403},
        {&manager, "tasks:manage", 403, 200, 200},
        {&creator, "creator", 200, 200, 200},
        {&assignee, "assignee", 403, 200, 403},
        {&viewer, "tasks:view", 403, 403, 403},
    };
    for (const Case& c : cases) {
        HttpResponse made = create({{"title", "新"}}, c.who->headers);
        EXPECT_EQ(made.status, c.create) << c.name;
        if (c.create == 403) {
            EXPECT_EQ(message_of(made), "没有权限执行此操作") << c.name;
        }

        // Each row gets a fresh task because an earlier row may have deleted the last one. The
        // change is tried before the delete, since a deleted task would answer 404 and hide the
        // permission result.
        std::int64_t id = create_ok({{"title", "任务"}, {"assigneeId", assignee.id}}, creator.headers);
        HttpResponse changed = patch(id, {{"status", "进行中"}}, c.who->headers);
        EXPECT_EQ(changed.status, c.update) << c.name;
        if (c.update == 403) {
            EXPECT_EQ(message_of(changed), "只有管理员、创建人或被分派人可改") << c.name;
        }
        HttpResponse removed = server.call("DELETE", "/api/tasks/" + std::to_string(id), c.who->headers);
        EXPECT_EQ(removed.status, c.remove) << c.name;
        if (c.remove == 403) {
            EXPECT_EQ(message_of(removed), "只有创建人或拥有「任务管理」权限的角色可删") << c.name;
        }
    }
    // The assignee may hand the task on.
    Actor other = actor("other", "user");
    // After the handover the task names the new person, while updatedBy still shows the former
    // assignee who made the change.
    std::int64_t id = create_ok({{"title", "任务"}, {"assigneeId", assignee.id}}, creator.headers);
    HttpResponse r = patch(id, {{"assigneeId", other.id}}, assignee.headers);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r)["task"]["assigneeName"], "other");
    EXPECT_EQ(body_of(r)["task"]["updatedBy"], assignee.id);
}

TEST_F(TaskRoutes, AnInactiveOrMissingAssigneeChangesNothing) {
    Actor disabled = actor("gone", "user");
    sql("UPDATE users SET status = 'disabled' WHERE username = 'gone'");
    // Both elements must have the same type for the list to be deduced, hence the explicit
    // std::int64_t for the id that does not exist.
    for (std::int64_t who : {disabled.id, std::int64_t{999}})
        expect_refused(create({{"title", "a"}, {"assigneeId", who}}), 400, "分派的用户不存在或已停用");
    EXPECT_EQ(one("SELECT COUNT(*) FROM tasks"), 0);

    std::int64_t id = create_ok({{"title", "a"}});
    // The title in this request is valid, yet it must not be saved either: a refused assignee
    // rejects the whole change, and no audit row is written.
    expect_refused(patch(id, {{"title", "b"}, {"assigneeId", disabled.id}}), 400, "分派的用户不存在或已停用");
    EXPECT_EQ(text("SELECT title FROM tasks"), "a");
    EXPECT_EQ(one("SELECT COUNT(*) FROM audit_logs WHERE action = '修改任务'"), 0);
}

// Follows one task through an empty change, a clearing change and a rename, checking each time
// that unnamed fields stay as they were and that the audit detail lists what was changed.
TEST_F(TaskRoutes, ChangeWritesOnlyWhatItNamesAndRecordsTheLabels) {
    Actor person = actor("person", "user");
    std::int64_t id = create_ok({{"title", "旧标题"}, {"deadline", "2026-01-05"}, {"assigneeId", person.id}});
    // Read before the clock moves five minutes, so any write by the empty changes would show in
    // updatedAt.
    std::string created = text("SELECT updated_at FROM tasks");
    clock.advance(std::chrono::minutes(5));
    std::int64_t audits = one("SELECT COUNT(*) FROM audit_logs");

    // Nothing named: no write, no audit row, updatedAt kept.
    for (const nlohmann::json& empty : {nlohmann::json::object(), nlohmann::json{{"title", nullptr}}}) {
        // A null title counts as not named, unlike a null deadline, so both bodies leave the task
        // untouched.
        HttpResponse r = patch(id, empty);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(body_of(r)["task"]["updatedAt"], created);
        EXPECT_EQ(body_of(r)["task"]["title"], "旧标题");
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM audit_logs"), audits);

    // null clears deadline and assignee, and both count as changes.
    HttpResponse r = patch(id, {{"deadline", nullptr}, {"assigneeId", nullptr}});
    ASSERT_EQ(r.status, 200u) << r.body;
    nlohmann::json t = body_of(r)["task"];
    EXPECT_TRUE(t["deadline"].is_null());
    EXPECT_TRUE(t["assigneeId"].is_null());
    EXPECT_EQ(t["updatedAt"], "2025-12-31T09:05:00.000Z");
    // The detail names the deadline and then the assignee. Clearing a value is recorded like
    // setting one.
    EXPECT_EQ(text("SELECT detail FROM audit_logs ORDER BY id DESC LIMIT 1"), "改动字段:截止日、分派人");

    // A rename: the audit row carries the old title; labels in their fixed order.
    r = patch(id, {{"remark", "r"}, {"title", " 新标题 "}, {"status", "已完成"}, {"deadline", "2026-02-01"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // The title is trimmed on change just as on creation, and the content that was not named keeps
    // its value.
    EXPECT_EQ(body_of(r)["task"]["title"], "新标题");
    EXPECT_EQ(body_of(r)["task"]["content"], "");
    // The labels read title, deadline, status, remark, although the request was written in another
    // order. The row is filed under the old title, so it can be matched with earlier entries for
    // the task.
    EXPECT_EQ(text("SELECT module_name || '|' || record_id || '|' || detail FROM audit_logs ORDER BY id DESC LIMIT 1"),
              "旧标题|" + std::to_string(id) + "|改动字段:标题、截止日、状态、备注");

    // An empty deadline also clears it.
    r = patch(id, {{"deadline", ""}});
    EXPECT_TRUE(body_of(r)["task"]["deadline"].is_null());
    EXPECT_EQ(text("SELECT COALESCE(deadline, '<null>') FROM tasks"), "<null>");
}

// Field checks need no task, so a bad value answers 400 even for an id that does not exist. Only a
// valid request gets as far as the 404.
TEST_F(TaskRoutes, ChangeReportsABadFieldBeforeAMissingTask) {
    expect_refused(patch(12345, {{"priority", "急"}}), 400, "优先级只能是 高/中/低");
    expect_refused(patch(12345, {{"deadline", "2025-3-1"}}), 400, "截止日期格式应为 YYYY-MM-DD");
    expect_refused(patch(12345, {{"priority", "高"}}), 404, "任务不存在");
    expect_refused(server.call("DELETE", "/api/tasks/12345"), 404, "任务不存在");

    // A binned task is no longer there for change and delete.
    std::int64_t id = create_ok({{"title", "a"}});
    ASSERT_EQ(server.call("DELETE", "/api/tasks/" + std::to_string(id)).status, 200u);
    expect_refused(patch(id, {{"title", "b"}}), 404, "任务不存在");
    expect_refused(server.call("DELETE", "/api/tasks/" + std::to_string(id)), 404, "任务不存在");
    // Deleting only stamps deleted_at; the row stays in the table for the recycle bin. The refused
    // second delete did not add an audit row, so the newest one is still that of the first.
    EXPECT_EQ(text("SELECT deleted_at FROM tasks"), "2025-12-31T09:00:00.000Z");
    EXPECT_EQ(text("SELECT action || '|' || module_name FROM audit_logs ORDER BY id DESC LIMIT 1"), "删除任务|a");
    EXPECT_EQ(server.call("PATCH", "/api/tasks/abc", {{"Content-Type", "application/json"}}, "{}").status, 400u);
}

// ---- List and statistics -------------------------------------------------------------------

TEST_F(TaskRoutes, ListSortsByStatusPriorityAndDeadline) {
    std::int64_t done = insert("d", "已完成", "高", "'2025-01-01'");
    std::int64_t low = insert("l", "待办", "低", "'2025-01-01'");
    std::int64_t undated = insert("u", "待办", "高");
    std::int64_t late = insert("late", "待办", "高", "'2026-03-01'");
    std::int64_t early = insert("early", "待办", "高", "'2026-01-01'");
    std::int64_t same_early = insert("early2", "待办", "高", "'2026-01-01'");
    std::int64_t doing = insert("p", "进行中", "高", "'2020-01-01'");
    std::int64_t mid = insert("m", "待办", "中", "'2030-01-01'");
    HttpResponse r = get("/api/tasks");
    // Status decides first, so the task in progress follows the open ones despite its 2020
    // deadline. Then comes priority from high to low, then the deadline with undated tasks last.
    // Of the two tasks due 2026-01-01, the one with the higher id leads.
    EXPECT_EQ(ids(r), (std::vector<std::int64_t>{same_early, early, late, undated, mid, low, doing, done}));
    EXPECT_EQ(body_of(r)["total"], 8);
    // None of the rows names a category, so this list is the fixed set of choices and not a
    // summary of the tasks found.
    EXPECT_EQ(body_of(r)["categories"], (nlohmann::json{"日常办公", "党建工作", "民生服务", "其他"}));
}

// Eight rows sit on or next to the edges of the date ranges, and their titles hold characters that
// are special in LIKE patterns. Each query is then compared with the exact set of ids it should
// return.
TEST_F(TaskRoutes, ListFilters) {
    Actor person = actor("person", "user");
    std::string who = std::to_string(person.id);
    // Today is 2025-12-31, a Wednesday.
    std::int64_t overdue = insert("过期 100% 完成", "待办", "中", "'2025-12-30'");
    // Past its deadline but finished, so it belongs to this month's tasks and not to the overdue
    // ones.
    std::int64_t overdue_done = insert("a_b", "已完成", "中", "'2025-12-01'");
    std::int64_t today = insert("axb", "进行中", "高", "'2025-12-31'", ", assignee_id", ", " + who);
    std::int64_t tomorrow = insert("1000 件", "待办", "低", "'2026-01-01'");
    std::int64_t week = insert("w", "待办", "中", "'2026-01-07'", ", category", ", '党建工作'");
    std::int64_t later = insert("l", "待办", "中", "'2026-01-08'");
    std::int64_t monday = insert("mon", "已完成", "中", "'2025-12-29'");
    std::int64_t undated = insert("u", "待办", "中");
    // The C++ escape stores a single backslash. It is put in the content, not the title, so the
    // keyword search has to look there as well.
    sql("UPDATE tasks SET content = 'back\\slash' WHERE id = " + std::to_string(undated));
    // Sorted by id because only membership matters here; the order of the list has its own test.
    auto listed = [&](const std::string& query) {
        std::vector<std::int64_t> got = ids(get("/api/tasks?" + query));
        std::sort(got.begin(), got.end());
        return got;
    };
    using V = std::vector<std::int64_t>;
    // The week runs from 2025-12-29 to 2026-01-04, so it takes in tomorrow but not January 7.
    // "upcoming" starts tomorrow and ends seven days ahead, on January 7 inclusive, which leaves
    // out today and January 8.
    struct Case {
        std::string query;
        V expected;
    };
    // An empty or unreadable filter value is ignored where the full set is expected: assignee=abc,
    // a blank keyword, an unknown dateRange. assignee=0 selects tasks without an assignee, while
    // -5 is a readable number that matches nobody. In keywords, %, _ and the backslash stand for
    // themselves, so 100% does not find "1000 件" and a_b does not find "axb". A plus sign in the
    // query is decoded as a space.
    const Case cases[] = {
        {"status=%E9%80%BE%E6%9C%9F", V{overdue}},                             // 逾期
        {"dateRange=overdue", V{overdue}},
        {"status=%E9%80%BE%E6%9C%9F&dateRange=overdue", V{overdue}},
        {"status=%E5%B7%B2%E5%AE%8C%E6%88%90", V{overdue_done, monday}},       // 已完成
        {"status=&priority=", V{overdue, overdue_done, today, tomorrow, week, later, monday, undated}},
        {"priority=%E9%AB%98", V{today}},                                       // 高
        {"category=%E5%85%9A%E5%BB%BA%E5%B7%A5%E4%BD%9C", V{week}},             // 党建工作
        {"assignee=0", V{overdue, overdue_done, tomorrow, week, later, monday, undated}},
        {"assignee=" + who, V{today}},
        {"assignee=%2B" + who, V{today}},
        {"assignee=-5", V{}},
        {"assignee=abc", V{overdue, overdue_done, today, tomorrow, week, later, monday, undated}},
        {"assignee=-", V{overdue, overdue_done, today, tomorrow, week, later, monday, undated}},
        {"keyword=100%25", V{overdue}},
        {"keyword=a_b", V{overdue_done}},
        {"keyword=%5C", V{undated}},
        {"keyword=+++", V{overdue, overdue_done, today, tomorrow, week, later, monday, undated}},
        {"keyword=1000", V{tomorrow}},
        {"keyword=+1000", V{}},  // the space stays in the pattern
        {"dateRange=today", V{today}},
        {"dateRange=tomorrow", V{tomorrow}},
        {"dateRange=upcoming", V{tomorrow, week}},
        {"dateRange=thisWeek", V{overdue, today, tomorrow, monday}},
        {"dateRange=thisMonth", V{overdue, overdue_done, today, monday}},
        {"dateRange=someday", V{overdue, overdue_done, today, tomorrow, week, later, monday, undated}},
        {"dateStart=2026-01-01&dateEnd=2026-01-07", V{tomorrow, week}},
        {"dateStart=2026-01-08&dateEnd=2026-01-01", V{}},
    };
    for (const Case& c : cases) EXPECT_EQ(listed(c.query), c.expected) << c.query;
    // A start after the end is an empty range with a total of zero, not an error.
    EXPECT_EQ(body_of(get("/api/tasks?dateStart=2026-01-08&dateEnd=2026-01-01"))["total"], 0);

    // The refusals, in the order the filters are read.
    const std::pair<const char*, const char*> refused[] = {
        {"status=done&priority=x&dateStart=x", "筛选状态不合法"},
        {"status=%E5%AE%8C%E6%88%90", "筛选状态不合法"},  // 完成
        {"priority=x&dateStart=x", "筛选优先级不合法"},
        {"dateEnd=x&dateStart=2025-02-30", "截止日期格式应为 YYYY-MM-DD"},
        {"dateEnd=2025-3-1", "截止日期格式应为 YYYY-MM-DD"},
    };
    // In the first row status, priority and start date are all wrong, and the status answers;
    // without the status fault the priority does. Unlike the lenient filters above, these refuse
    // an unknown value.
    for (auto [query, message] : refused) expect_refused(get(std::string("/api/tasks?") + query), 400, message, query);
}

TEST_F(TaskRoutes, ListPaging) {
    // 1001 rows are one more than the largest page, so the cap of 1000 can be seen, and one more
    // than twenty default pages of 50.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
        "INSERT INTO tasks (title, created_at, updated_at) SELECT 't' || i, 't', 't' FROM n");
    // The total must stay 1001 on each page, even on one past the end.
    auto count = [&](const std::string& query) {
        HttpResponse r = get("/api/tasks?" + query);
        EXPECT_EQ(body_of(r)["total"], 1001) << query;
        return body_of(r)["tasks"].size();
    };
    EXPECT_EQ(count(""), 50u);
    EXPECT_EQ(count("pageSize=abc"), 50u);
    // Zero is raised to one row and 5000 is lowered to 1000, while a value that is not a number or
    // does not fit 64 bits falls back to the default of 50.
    EXPECT_EQ(count("pageSize=0"), 1u);
    EXPECT_EQ(count("pageSize=5000"), 1000u);
    EXPECT_EQ(count("pageSize=99999999999999999999"), 50u);
    // 20 * 50 = 1000, so page 21 holds the one remaining row and page 22 is empty.
    EXPECT_EQ(count("page=21"), 1u);
    EXPECT_EQ(count("page=22"), 0u);
    // The page number is the largest signed 64-bit value; multiplied by 1000 it would not fit, and
    // the reply must still be an empty page.
    EXPECT_EQ(count("page=9223372036854775807&pageSize=1000"), 0u);
    // A negative page acts as the first, and the next line shows that page 2 really moves on.
    EXPECT_EQ(ids(get("/api/tasks?page=-3&pageSize=1")), ids(get("/api/tasks?pageSize=1")));
    EXPECT_NE(ids(get("/api/tasks?page=2&pageSize=1")), ids(get("/api/tasks?pageSize=1")));
}

TEST_F(TaskRoutes, ListAndStatsNeedTheViewKey) {
    for (const char* target : {"/api/tasks", "/api/tasks/stats", "/api/tasks/trash"}) {
        for (const char* key : {"tasks:add", "tasks:manage"}) {
            // Key and target are both part of the username, because the loops create a new account
            // for each combination. Neither adding nor managing tasks includes the right to view
            // them.
            Actor a = actor(std::string("u") + key + target, "user", {key});
            expect_refused(get(target, a.headers), 403, "没有权限执行此操作", target);
        }
        Actor viewer = actor(std::string("v") + target, "user", {"tasks:view"});
        EXPECT_EQ(get(target, viewer.headers).status, 200u) << target;
    }
}

TEST_F(TaskRoutes, StatsCountOpenTasksOnly) {
    HttpResponse r = get("/api/tasks/stats");
    ASSERT_EQ(r.status, 200u);
    // An empty table gives zeros and an empty category object, not nulls or missing members.
    EXPECT_EQ(body_of(r), (nlohmann::json{{"total", 0}, {"todo", 0}, {"todayDue", 0}, {"upcoming", 0}, {"overdue", 0},
                                          {"byCategory", nlohmann::json::object()}}));

    insert("overdue", "待办", "中", "'2025-12-30'");
    insert("today", "进行中", "中", "'2025-12-31'");
    insert("in seven days", "待办", "中", "'2026-01-07'", ", category", ", '党建工作'");
    insert("in eight days", "待办", "中", "'2026-01-08'");
    insert("undated", "待办");
    insert("finished", "已完成", "中", "'2025-12-30'", ", category", ", '其他'");
    std::int64_t binned = insert("binned", "待办", "中", "'2025-12-30'");
    sql("UPDATE tasks SET deleted_at = 'x' WHERE id = " + std::to_string(binned));
    r = get("/api/tasks/stats");
    EXPECT_EQ(body_of(r), (nlohmann::json{{"total", 6}, {"todo", 5}, {"todayDue", 1}, {"upcoming", 1}, {"overdue", 1},
                                          {"byCategory", {{"日常办公", 4}, {"党建工作", 1}}}}));
}

// ---- Recycle bin ---------------------------------------------------------------------------

TEST_F(TaskRoutes, TrashListsNewestDeletionFirstTwentyAPage) {
    HttpResponse r = get("/api/tasks/trash");
    EXPECT_EQ(body_of(r), (nlohmann::json{{"tasks", nlohmann::json::array()}, {"total", 0}}));
    std::vector<std::int64_t> deleted;
    // 22 deletions fill one page of 20 and leave 2. The clock moves a second before each one, so
    // the deletion times differ and the order is certain.
    for (int i = 0; i < 22; ++i) {
        std::int64_t id = create_ok({{"title", "t" + std::to_string(i)}});
        clock.advance(std::chrono::seconds(1));
        ASSERT_EQ(server.call("DELETE", "/api/tasks/" + std::to_string(id)).status, 200u);
        // Inserting at the front keeps this list in the expected order, with the newest deletion
        // first.
        deleted.insert(deleted.begin(), id);
    }
    create_ok({{"title", "live"}});
    r = get("/api/tasks/trash");
    EXPECT_EQ(body_of(r)["total"], 22);
    EXPECT_EQ(ids(r), std::vector<std::int64_t>(deleted.begin(), deleted.begin() + 20));
    EXPECT_EQ(body_of(r)["tasks"][0]["deletedAt"], "2025-12-31T09:00:22.000Z");
    EXPECT_EQ(ids(get("/api/tasks/trash?page=2")), std::vector<std::int64_t>(deleted.begin() + 20, deleted.end()));
    // Page size 0 becomes 1 and page -1 becomes the first page, so only the latest deletion is
    // returned.
    EXPECT_EQ(ids(get("/api/tasks/trash?pageSize=0&page=-1")), std::vector<std::int64_t>{deleted[0]});
}

// The two routes check in opposite order. Restore looks for the task first, since the right may
// depend on who created it; purge depends on a key and can refuse before any lookup.
TEST_F(TaskRoutes, RestoreAndPurgeCheckInTheirOwnOrder) {
    Actor creator = actor("creator", "user", {"tasks:add"});
    Actor stranger = actor("stranger", "user", {"tasks:view"});
    Actor manager = actor("manager", "user", {"tasks:manage"});
    std::int64_t live = create_ok({{"title", "live"}}, creator.headers);
    std::int64_t binned = create_ok({{"title", "binned"}}, creator.headers);
    ASSERT_EQ(server.call("DELETE", "/api/tasks/" + std::to_string(binned), creator.headers).status, 200u);
    auto restore = [&](std::int64_t id, const Actor& a) {
        return server.call("POST", "/api/tasks/" + std::to_string(id) + "/restore", a.headers);
    };
    auto purge = [&](std::int64_t id, const Actor& a) {
        return server.call("DELETE", "/api/tasks/" + std::to_string(id) + "/purge", a.headers);
    };

    // Restore: 404 before 403; the creator needs no key.
    expect_refused(restore(live, stranger), 404, "任务不在回收站或不存在");
    expect_refused(restore(999, stranger), 404, "任务不在回收站或不存在");
    expect_refused(restore(binned, stranger), 403, "只有创建人或管理员可恢复");
    // Takes away the creator's roles, so the restore below can succeed only because this user
    // created the task.
    sql("DELETE FROM user_roles WHERE user_id = " + std::to_string(creator.id));
    clock.advance(std::chrono::hours(1));
    HttpResponse r = restore(binned, creator);
    ASSERT_EQ(r.status, 200u) << r.body;
    // A restore counts as a change: it clears deleted_at and records the creator and the advanced
    // time of 10:00.
    EXPECT_EQ(text("SELECT COALESCE(deleted_at, 'live') || '|' || updated_by || '|' || updated_at FROM tasks WHERE id = " +
                   std::to_string(binned)),
              "live|" + std::to_string(creator.id) + "|2025-12-31T10:00:00.000Z");
    EXPECT_EQ(text("SELECT action || '|' || module_name || '|' || detail FROM audit_logs ORDER BY id DESC LIMIT 1"),
              "恢复任务|binned|从回收站恢复");
    EXPECT_EQ(ids(get("/api/tasks?keyword=binned")), std::vector<std::int64_t>{binned});

    // Purge: 403 before 404; the creator is not enough.
    ASSERT_EQ(server.call("DELETE", "/api/tasks/" + std::to_string(binned)).status, 200u);
    // Task 999 does not exist, yet the answer is 403, so an unauthorized caller does not learn
    // whether the id is in the bin.
    expect_refused(purge(999, stranger), 403, "没有权限执行此操作");
    expect_refused(purge(binned, creator), 403, "没有权限执行此操作");
    expect_refused(purge(live, manager), 404, "任务不在回收站或不存在");
    ASSERT_EQ(purge(binned, manager).status, 200u);
    // A purge removes the row itself, unlike the earlier delete, which only marked it.
    EXPECT_EQ(one("SELECT COUNT(*) FROM tasks WHERE id = " + std::to_string(binned)), 0);
    EXPECT_EQ(text("SELECT action || '|' || module_name || '|' || detail FROM audit_logs ORDER BY id DESC LIMIT 1"),
              "彻底删除任务|binned|物理删除");
}

TEST_F(TaskRoutes, HourlyPurgeRemovesTasksBinnedMoreThanSevenDaysAgo) {
    using namespace std::chrono;
    // Sets the deletion time directly, because a delete through the route would stamp the current
    // time and the ages could not be chosen.
    auto binned_at = [&](clk::SystemTime t) {
        std::int64_t id = insert("t");
        sql("UPDATE tasks SET deleted_at = '" + format_timestamp(t) + "' WHERE id = " + std::to_string(id));
        return id;
    };
    // The server's own first pass may run meanwhile; either way one line reports the purge.
    logging::Capture capture;
    clk::SystemTime now = clock.now();
    // One hour short of seven days stays, and one second over them goes. The live task shows that
    // a row without a deletion time is left alone.
    std::int64_t stays = binned_at(now - days(6) - hours(23));
    std::int64_t goes = binned_at(now - days(7) - seconds(1));
    std::int64_t live = insert("live");

    purge_task_trash(*server.state().lock_db());
    EXPECT_EQ(one("SELECT COUNT(*) FROM tasks WHERE id = " + std::to_string(goes)), 0);
    EXPECT_EQ(one("SELECT COUNT(*) FROM tasks WHERE id IN (" + std::to_string(stays) + ", " + std::to_string(live) + ")"), 2);
    EXPECT_EQ(capture.count("app_lib::server::tasks", "tasks 回收站：自动清理 1 条超 7 天的已删任务"), 1u);
    // Cleared so that the next count sees only the second run, which finds nothing to remove and
    // must not log a line.
    capture.clear();
    purge_task_trash(*server.state().lock_db());
    EXPECT_EQ(capture.count("app_lib::server::tasks", "tasks"), 0u);

    // A failing statement only warns.
    sql("ALTER TABLE tasks RENAME TO tasks_gone");
    // With the table renamed the statement fails. The call must still return normally, since an
    // exception here would end the test, and the failure shows up only in the log.
    purge_task_trash(*server.state().lock_db());
    EXPECT_EQ(capture.count("app_lib::server::tasks", "tasks 回收站自动清理失败: "), 1u);
    // Put back because the server is still running on this database and its own maintenance needs
    // the table.
    sql("ALTER TABLE tasks_gone RENAME TO tasks");

    // The server's maintenance pass runs it from slot 4.
    EXPECT_TRUE(static_cast<bool>(maintenance_steps().purge_task_trash));
}

}  // namespace tasks_test
