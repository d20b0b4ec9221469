// Saved views, fill links and public submissions, through the server's socket.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/build_settings.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "http/server_testing.hpp"
#include "server/core/state.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace fill_views_test {

using nlohmann::json;
using testing_support::body_of;
using testing_support::message_of;
using testing_support::TestServer;
using testing_support::add_field;
using testing_support::add_module;
using testing_support::field_key;
using testing_support::FieldRow;

namespace {

struct Module {
    std::int64_t id = 0;
    std::vector<std::string> keys;
    std::string path;  // "/api/modules/{id}"
};

// A module with fields (type, name, unique; a "computed" field derives from the one before it).
Module make_module(AppState& state, const std::vector<std::tuple<std::string, std::string, bool>>& fields = {},
                   const std::string& status = "active") {
    auto db = state.lock_db();
    Module m;
    m.id = add_module(*db, "登记", {.status = status});
    m.path = "/api/modules/" + std::to_string(m.id);
    std::int64_t previous = 0;
    int order = 0;
    for (const auto& [type, name, unique] : fields) {
        FieldRow row{.sort_order = ++order, .unique = unique};
        if (type == "computed") {
            row.computed_kind = "age";
            row.source_field_id = previous;
        }
        previous = add_field(*db, m.id, name, type, row);
        m.keys.push_back(field_key(previous));
    }
    return m;
}

std::int64_t count(AppState& state, const std::string& sql) {
    auto db = state.lock_db();
    return db->one<std::int64_t>(sql).value_or(-1);
}

using testing_support::repeat;

// A body of `length` bytes announced to target from the loopback address `from`, of which `sent`
// follow the server's 100 Continue; the status line of the server's first answer, and the client,
// which holds the body unfinished for as long as it lives.
std::pair<std::string, std::unique_ptr<testing_support::HttpClient>> unfinished_body(
    std::uint16_t port, const std::string& target, const testing_support::HeaderList& headers, const char* from,
    std::size_t length, std::size_t sent) {
    auto c = std::make_unique<testing_support::HttpClient>(port, std::chrono::seconds(60), from);
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    c->send_raw(head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    std::string status = c->read_head().substr(0, 12);
    if (status == "HTTP/1.1 100") c->send_raw(std::string(sent, ' '));
    return {status, std::move(c)};
}

}  // namespace

TEST(ViewRoutes, SortOrderDefaultsAndDeletion) {
    TestServer server;
    auto& state = server.state();
    Module m = make_module(state), other = make_module(state);
    const std::string views = m.path + "/views";
    auto create = [&](const json& body, const std::string& path) { return server.call_json("POST", path, body); };

    auto first = create({{"name", " 常用\u3000"}, {"isDefault", true}}, views);
    ASSERT_EQ(first.status, 200u) << first.body;
    json v1 = body_of(first)["view"];
    EXPECT_EQ(v1["name"], "常用");
    EXPECT_EQ(v1["sortOrder"], 1);
    EXPECT_EQ(v1["filtersJson"], "{}");
    EXPECT_EQ(v1["hiddenFieldIds"], "[]");
    EXPECT_EQ(v1["moduleId"], m.id);
    EXPECT_FALSE(v1.contains("createdBy"));
    ASSERT_EQ(create({{"name", "别的"}, {"isDefault", true}}, other.path + "/views").status, 200u);
    json v2 = body_of(create({{"name", "二"}, {"filtersJson", "null"}, {"dateRangesJson", " 5 "}}, views))["view"];
    EXPECT_EQ(v2["filtersJson"], "null");
    EXPECT_EQ(v2["dateRangesJson"], " 5 ");
    json v3 = body_of(create({{"name", "三"}, {"isDefault", true}}, views))["view"];
    EXPECT_EQ(v3["sortOrder"], 3);

    auto listed = [&](const std::string& path) { return body_of(server.call("GET", path))["views"]; };
    auto defaults = [&](const json& list) {
        std::vector<std::string> names;
        for (const auto& v : list)
            if (v["isDefault"] == true) names.push_back(v["name"]);
        return names;
    };
    json list = listed(views);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "常用");
    EXPECT_EQ(list[2]["name"], "三");
    EXPECT_EQ(defaults(list), std::vector<std::string>{"三"});
    EXPECT_EQ(defaults(listed(other.path + "/views")), std::vector<std::string>{"别的"});

    // A change replaces every setting: without isDefault the module is left with no default.
    const std::string v3_path = "/api/module-views/" + std::to_string(v3["id"].get<std::int64_t>());
    auto updated = server.call_json("PATCH", v3_path, {{"name", "三改"}, {"filtersJson", "{\"f1\":{\"value\":\"甲\"}}"}});
    ASSERT_EQ(updated.status, 200u) << updated.body;
    EXPECT_EQ(body_of(updated)["view"]["filtersJson"], "{\"f1\":{\"value\":\"甲\"}}");
    EXPECT_EQ(body_of(updated)["view"]["sortOrder"], 3);
    EXPECT_TRUE(defaults(listed(views)).empty());

    // The largest number freed by a deletion is given again.
    EXPECT_EQ(body_of(server.call("DELETE", v3_path)), json({{"ok", true}}));
    EXPECT_EQ(message_of(server.call("DELETE", v3_path)), "视图不存在");
    EXPECT_EQ(body_of(create({{"name", "四"}}, views))["view"]["sortOrder"], 3);
    {
        auto db = state.lock_db();
        EXPECT_EQ(db->one<std::string>("SELECT user_name || '|' || module_name FROM audit_logs WHERE action = '新建模块视图' "
                                       "ORDER BY id LIMIT 1"),
                  "系统管理员|常用");
        EXPECT_EQ(db->one<std::string>("SELECT module_name FROM audit_logs WHERE action = '删除模块视图'"), "三改");
        EXPECT_EQ(db->one<std::int64_t>("SELECT COUNT(*) FROM audit_logs WHERE action LIKE '%视图%'"), 6);
        db->exec("DELETE FROM modules WHERE id = ?1", m.id);
    }
    EXPECT_EQ(count(state, "SELECT COUNT(*) FROM module_views WHERE module_id = " + std::to_string(m.id)), 0);
    EXPECT_EQ(message_of(server.call("GET", views)), "模块不存在");
}

TEST(ViewRoutes, BodyChecks) {
    TestServer server;
    Module m = make_module(server.state());
    struct Case {
        json body;
        std::string message;  // "" = accepted
    };
    const Case cases[] = {
        {{{"name", repeat("字", 20)}}, ""},
        {{{"name", repeat("字", 21)}}, "视图名称长度需为 1-20 字"},
        {{{"name", " \u3000 "}}, "视图名称长度需为 1-20 字"},
        {json::object(), "视图名称长度需为 1-20 字"},
        {{{"name", "甲"}, {"filtersJson", ""}}, "筛选条件 不是合法 JSON"},
        {{{"name", "甲"}, {"filtersJson", "{"}, {"dateRangesJson", "["}}, "筛选条件 不是合法 JSON"},
        {{{"name", "甲"}, {"dateRangesJson", "{} x"}}, "日期范围 不是合法 JSON"},
        {{{"name", "甲"}, {"hiddenFieldIds", "[1,"}}, "隐藏字段列表 不是合法 JSON"},
    };
    for (const auto& c : cases) {
        auto r = server.call_json("POST", m.path + "/views", c.body);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 200u) << c.body;
        } else {
            EXPECT_EQ(message_of(r), c.message) << c.body;
        }
    }
    // Kinds are the decoder's: a settings text must be a string, a flag a boolean.
    EXPECT_EQ(server.call_json("POST", m.path + "/views", {{"name", "甲"}, {"filtersJson", json::object()}}).status, 422u);
    EXPECT_EQ(server.call_json("POST", m.path + "/views", {{"name", "甲"}, {"isDefault", 1}}).status, 422u);
}

TEST(ViewRoutes, RightsAndOrderOfChecks) {
    TestServer server;
    Module m = make_module(server.state());
    const std::string mid = std::to_string(m.id);
    std::int64_t id = body_of(server.call_json("POST", m.path + "/views", {{"name", "甲"}}))["view"]["id"];
    const std::string view_path = "/api/module-views/" + std::to_string(id);
    auto viewer = server.account("viewer", "user", {"module:" + mid + ":view"});
    auto editor = server.account("editor", "user", {"module:" + mid + ":view", "module:" + mid + ":edit"});

    EXPECT_EQ(server.call("GET", m.path + "/views", viewer).status, 200u);
    EXPECT_EQ(server.call_json("POST", m.path + "/views", {{"name", "乙"}}, viewer).status, 403u);
    EXPECT_EQ(server.call_json("PATCH", view_path, {{"name", "乙"}}, viewer).status, 403u);
    EXPECT_EQ(server.call("DELETE", view_path, viewer).status, 403u);
    // A change checks its body before the view and the right; a creation checks the right first.
    EXPECT_EQ(message_of(server.call_json("PATCH", view_path, {{"name", ""}}, viewer)), "视图名称长度需为 1-20 字");
    EXPECT_EQ(message_of(server.call_json("PATCH", "/api/module-views/99999", {{"name", "乙"}}, viewer)), "视图不存在");
    EXPECT_EQ(server.call_json("POST", m.path + "/views", {{"name", ""}}, viewer).status, 403u);
    EXPECT_EQ(server.call_json("POST", "/api/modules/99999/views", {{"name", "乙"}}, viewer).status, 403u);
    EXPECT_EQ(message_of(server.call_json("POST", "/api/modules/99999/views", {{"name", "乙"}})), "模块不存在");
    EXPECT_EQ(server.call_json("PATCH", view_path, {{"name", "乙"}}, editor).status, 200u);
    EXPECT_EQ(server.call("DELETE", view_path, editor).status, 200u);
}

TEST(ViewRoutes, FailedWriteKeepsTheDefault) {
    TestServer server;
    auto& state = server.state();
    Module m = make_module(state);
    ASSERT_EQ(server.call_json("POST", m.path + "/views", {{"name", "默认"}, {"isDefault", true}}).status, 200u);
    std::int64_t other = body_of(server.call_json("POST", m.path + "/views", {{"name", "其他"}}))["view"]["id"];
    {
        auto db = state.lock_db();
        db->exec_script(
            "CREATE TRIGGER refuse_view_insert BEFORE INSERT ON module_views BEGIN SELECT RAISE(ABORT, 'no'); END;"
            "CREATE TRIGGER refuse_view_rename BEFORE UPDATE ON module_views WHEN NEW.name = '坏' "
            "BEGIN SELECT RAISE(ABORT, 'no'); END;");
    }
    EXPECT_EQ(server.call_json("POST", m.path + "/views", {{"name", "新"}, {"isDefault", true}}).status, 500u);
    EXPECT_EQ(server.call_json("PATCH", "/api/module-views/" + std::to_string(other), {{"name", "坏"}, {"isDefault", true}})
                  .status,
              500u);
    EXPECT_EQ(count(state, "SELECT COUNT(*) FROM module_views WHERE is_default = 1 AND name = '默认'"), 1);
}

// A list of saved views holds what users stored in them: in network mode it looks at the memory of
// unsent replies before its work, as the other routes of large replies do. With that memory cut
// to 64 MiB, two unread lists of three views of 8 MiB each take the clerk past its share up to
// what leaves a share free for others: its next list, from another address, is answered busy,
// while a colleague's list of another module is served.
TEST(ViewRoutes, AListLooksAtTheMemoryOfUnsentRepliesFirst) {
    TestServer server;
    Module m = make_module(server.state()), other = make_module(server.state());
    ASSERT_EQ(server.call_json("POST", other.path + "/views", {{"name", "甲"}}).status, 200u);
    {
        auto db = server.state().lock_db();
        const std::string filters = "\"" + std::string(8 << 20, 'v') + "\"";
        for (int i = 0; i < 3; ++i)
            db->exec("INSERT INTO module_views (module_id, name, filters_json, date_ranges_json, hidden_field_ids, grouped_mode, "
                     "is_default, sort_order, created_by, created_at, updated_at) VALUES (?1, ?2, ?3, '[]', '[]', 0, 0, ?4, 1, 't', 't')",
                     m.id, "视图" + std::to_string(i), filters, i);
    }
    server.set_login_required(true);
    server.restart();  // network mode, with its shares
    http::testing::set_limit(server.http_server(), http::testing::Bound::unsent_replies, 64 << 20);
    const auto clerk = server.account("文书", "user", {"module:" + std::to_string(m.id) + ":view"});
    const auto colleague = server.account("同事", "user", {"module:" + std::to_string(other.id) + ":view"});
    auto get_views = [&](const testing_support::HeaderList& who) {
        std::string head = "GET " + m.path + "/views HTTP/1.1\r\nHost: x\r\n";
        for (const auto& [name, value] : who) head += name + ": " + value + "\r\n";
        return head + "\r\n";
    };
    std::vector<std::unique_ptr<testing_support::HttpClient>> unread;
    for (int i = 0; i < 2; ++i) {
        unread.push_back(std::make_unique<testing_support::HttpClient>(server.port(), std::chrono::seconds(60), "127.0.0.2"));
        unread.back()->send_raw(get_views(clerk));
        EXPECT_EQ(unread.back()->read_head().substr(0, 12), "HTTP/1.1 200");
    }
    testing_support::HttpClient elsewhere(server.port(), std::chrono::seconds(60), "127.0.0.3");
    const auto busy = elsewhere.get(m.path + "/views", clerk);
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(message_of(busy), "服务器繁忙，请稍后再试");
    const auto served = testing_support::HttpClient(server.port(), std::chrono::seconds(60), "127.0.0.4").get(other.path + "/views", colleague);
    EXPECT_EQ(served.status, 200u);
    EXPECT_EQ(body_of(served)["views"].size(), 1u);
}

TEST(FillLinkRoutes, ReadChangeAndRenew) {
    TestServer server;
    auto& state = server.state();
    Module m = make_module(state, {}, "disabled");
    const std::string link = m.path + "/fill-link";

    auto first = server.call("GET", link);
    ASSERT_EQ(first.status, 200u) << first.body;
    const std::string token = body_of(first)["token"];
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(body_of(first)["status"], "active");
    EXPECT_EQ(body_of(server.call("GET", link)), body_of(first));

    EXPECT_EQ(body_of(server.call_json("POST", link, {{"status", "closed"}})), json({{"token", token}, {"status", "closed"}}));
    EXPECT_EQ(body_of(server.call_json("POST", link, {{"status", nullptr}})), json({{"token", token}, {"status", "closed"}}));
    for (const char* bad : {"Active", "open", ""})
        EXPECT_EQ(message_of(server.call_json("POST", link, {{"status", bad}})), "状态不正确") << bad;
    EXPECT_EQ(server.call_json("POST", link, {{"regenerate", "yes"}}).status, 422u);

    json renewed = body_of(server.call_json("POST", link, {{"regenerate", true}}));
    EXPECT_NE(renewed["token"], token);
    EXPECT_EQ(renewed["status"], "closed");
    EXPECT_EQ(message_of(server.call("GET", "/api/fill/" + token)), "链接不存在或已失效");
    EXPECT_EQ(message_of(server.call_json("POST", "/api/fill/" + token, {{"data", json::object()}})), "链接不存在或已失效");

    // A renewal and a status change hold together or not at all.
    {
        auto db = state.lock_db();
        db->exec_script("CREATE TRIGGER refuse_status BEFORE UPDATE OF status ON fill_links BEGIN SELECT RAISE(ABORT, 'no'); END;");
    }
    EXPECT_EQ(server.call_json("POST", link, {{"regenerate", true}, {"status", "active"}}).status, 500u);
    EXPECT_EQ(body_of(server.call("GET", link)), renewed);

    Module never_read = make_module(state);
    EXPECT_EQ(server.call_json("POST", never_read.path + "/fill-link", json::object()).status, 500u);
    EXPECT_EQ(count(state, "SELECT COUNT(*) FROM fill_links WHERE module_id = " + std::to_string(never_read.id)), 0);
    EXPECT_EQ(message_of(server.call("GET", "/api/modules/99999/fill-link")), "模块不存在");

    auto viewer = server.account("viewer", "user", {"module:" + std::to_string(m.id) + ":view"});
    auto filler = server.account("filler", "user", {"module:" + std::to_string(m.id) + ":fill"});
    EXPECT_EQ(server.call("GET", link, viewer).status, 403u);
    EXPECT_EQ(server.call_json("POST", link, {{"status", "bad"}}, viewer).status, 403u);
    EXPECT_EQ(server.call("GET", link, filler).status, 200u);
}

TEST(FillSubmission, StoresAndRecognisesRepeats) {
    clk::testing::FakeClock clock;  // the limiter's window stays put while the test runs
    TestServer server;
    auto& state = server.state();
    Module m = make_module(state, {{"date", "出生日期", false}, {"computed", "年龄", false}, {"idcard", "身份证号", true}});
    Module other = make_module(state, {{"text", "名", false}});
    const std::string token = body_of(server.call("GET", m.path + "/fill-link"))["token"];
    const std::string other_token = body_of(server.call("GET", other.path + "/fill-link"))["token"];
    const std::string fill = "/api/fill/" + token;
    const std::string idcard = "11010119900307453X";

    json data = {{m.keys[0], " 1990-3-7 "}, {m.keys[1], 35}, {m.keys[2], idcard}};
    auto first = server.call_json("POST", fill, {{"data", data}, {"submitKey", "k1"}});
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(body_of(first), json({{"ok", true}}));
    {
        auto db = state.lock_db();
        sql::Statement st = db->query("SELECT data, created_by IS NULL AND updated_by IS NULL, submit_key FROM module_records");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), json({{m.keys[0], "1990-3-7"}, {m.keys[2], idcard}}).dump());
        EXPECT_EQ(st.i64(1), 1);
        EXPECT_EQ(st.text(2), "k1");
        EXPECT_EQ(db->one<std::int64_t>("SELECT COUNT(*) FROM audit_logs WHERE action = '新增'"), 0);
    }
    const json duplicated = {{"ok", true}, {"duplicated", true}};
    EXPECT_EQ(body_of(server.call_json("POST", fill, {{"data", data}, {"submitKey", "k1"}})), duplicated);
    // A key is one across every module and the recycle bin.
    EXPECT_EQ(body_of(server.call_json("POST", "/api/fill/" + other_token, {{"data", json::object()}, {"submitKey", "k1"}})),
              duplicated);
    {
        auto db = state.lock_db();
        db->exec("UPDATE module_records SET deleted_at = 'x'");
    }
    EXPECT_EQ(body_of(server.call_json("POST", fill, {{"data", data}, {"submitKey", "k1"}})), duplicated);
    EXPECT_EQ(count(state, "SELECT COUNT(*) FROM module_records"), 1);

    // Without a key nothing is compared: two equal forms are two records.
    json plain = {{"data", {{m.keys[0], "2000-01-01"}}}};
    EXPECT_EQ(server.call_json("POST", fill, plain).status, 200u);
    EXPECT_EQ(server.call_json("POST", fill, {{"data", plain["data"]}, {"submitKey", ""}}).status, 200u);
    EXPECT_EQ(count(state, "SELECT COUNT(*) FROM module_records WHERE submit_key IS NULL"), 2);

    // The values are checked as in any other addition, the unique one against live records only.
    EXPECT_EQ(server.call_json("POST", fill, {{"data", {{m.keys[2], idcard}}}}).status, 200u);
    EXPECT_EQ(message_of(server.call_json("POST", fill, {{"data", {{m.keys[2], idcard}}}})), "「身份证号」已存在相同的值，不能重复");
    EXPECT_EQ(message_of(server.call_json("POST", fill, {{"data", {{m.keys[0], "2000-13-01"}}}})),
              "「出生日期」日期格式应为 YYYY-MM-DD");

    struct Refused {
        json body;
        unsigned status;
    };
    const Refused refused[] = {
        {json::object(), 422u},
        {{{"data", json::array()}}, 422u},
        {{{"data", "x"}}, 422u},
        {{{"data", json::object()}, {"submitKey", nullptr}}, 422u},
        {{{"data", json::object()}, {"submitKey", 5}}, 422u},
    };
    for (const auto& r : refused) EXPECT_EQ(server.call_json("POST", fill, r.body).status, r.status) << r.body;

    ASSERT_EQ(server.call_json("POST", m.path + "/fill-link", {{"status", "closed"}}).status, 200u);
    EXPECT_EQ(message_of(server.call_json("POST", fill, plain)), "收集已停止，请联系村委会工作人员");
    {
        auto db = state.lock_db();
        db->exec("UPDATE modules SET status = 'disabled' WHERE id = ?1", other.id);
    }
    EXPECT_EQ(message_of(server.call_json("POST", "/api/fill/" + other_token, plain)), "收集已停止，请联系村委会工作人员");
}

TEST(FillSubmission, TenPerTokenWithinFiveSeconds) {
    clk::testing::FakeClock clock;
    TestServer server;
    auto& state = server.state();
    Module m = make_module(state, {{"number", "数量", false}});
    Module other = make_module(state, {{"number", "数量", false}});
    const std::string fill = "/api/fill/" + body_of(server.call("GET", m.path + "/fill-link"))["token"].get<std::string>();
    const std::string other_fill =
        "/api/fill/" + body_of(server.call("GET", other.path + "/fill-link"))["token"].get<std::string>();
    const json good = {{"data", {{m.keys[0], 1}}}};

    // Malformed bodies are refused before the token is looked at and are not counted.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(server.call_json("POST", fill, json::object()).status, 422u);
    // A submission the validation refuses still counts.
    EXPECT_EQ(message_of(server.call_json("POST", fill, {{"data", {{m.keys[0], "many"}}}})), "「数量」必须是数字");
    for (int i = 0; i < 9; ++i) EXPECT_EQ(server.call_json("POST", fill, good).status, 200u) << i;
    clock.advance(std::chrono::milliseconds(4999));
    auto eleventh = server.call_json("POST", fill, good);
    EXPECT_EQ(eleventh.status, 429u);
    EXPECT_EQ(message_of(eleventh), "提交过于频繁，请稍后再试");
    EXPECT_EQ(server.call_json("POST", other_fill, {{"data", {{other.keys[0], 1}}}}).status, 200u);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(server.call_json("POST", fill, good).status, 200u);
    EXPECT_EQ(count(state, "SELECT COUNT(*) FROM module_records WHERE module_id = " + std::to_string(m.id)), 10);
}

// Anyone with a link may submit, so the body is bounded by what the form's fields can hold:
// refused (413, before it is read) past that, accepted up to it, however the form is made up.
TEST(FillSubmission, TheBodyIsBoundedByWhatTheFormCanHold) {
    clk::testing::FakeClock clock;
    TestServer server;
    auto& state = server.state();
    Module texts = make_module(state, {{"text", "姓名", false}, {"address", "住址", false}});
    Module files = make_module(state, {{"file", "附件", false}});
    auto token_of = [&](const Module& m) {
        return body_of(server.call("GET", m.path + "/fill-link"))["token"].get<std::string>();
    };
    const std::string text_fill = "/api/fill/" + token_of(texts);
    const std::string file_fill = "/api/fill/" + token_of(files);

    // The fullest values each form takes: 500 characters of text, escaped as JSON can escape
    // them, and 20 files of about a MiB each.
    std::string escaped;
    for (int i = 0; i < 500; ++i) escaped += "\\u4e2d";
    const std::string full_texts = R"({"data":{")" + texts.keys[0] + R"(":")" + escaped + R"(",")" + texts.keys[1] +
                                   R"(":")" + escaped + R"("}})";
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 20; ++i)
        items.push_back({{"name", "扫描件" + std::to_string(i) + ".png"},
                         {"mime", "image/png"},
                         {"dataUrl", "data:image/png;base64," + std::string(1398100, 'A')}});
    const std::string full_files = nlohmann::json{{"data", {{files.keys[0], items}}}}.dump();
    ASSERT_GT(full_files.size(), 20u << 20);

    const testing_support::HeaderList json_type = {{"Content-Type", "application/json"}};
    for (const auto& [what, target, body] : {std::tuple{"texts at their fullest", text_fill, full_texts},
                                             std::tuple{"twenty files", file_fill, full_files}}) {
        SCOPED_TRACE(what);
        // Tens of megabytes take long under the sanitizers on a loaded machine.
        testing_support::HttpClient client(server.port(), std::chrono::seconds(180));
        auto r = client.request("POST", target, json_type, body);
        EXPECT_EQ(r.status, 200u) << r.body;
    }
    // Larger bodies are refused on their announced length: the reply comes before they are sent.
    struct Refused {
        const char* what;
        std::string target;
        std::size_t length;
    };
    const Refused refused[] = {
        {"a megabyte to a form of two texts", text_fill, 1 << 20},
        {"past what twenty files hold", file_fill, 30 << 20},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.what);
        testing_support::HttpClient client(server.port());
        client.send_raw("POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + std::to_string(c.length) + "\r\n\r\n{\"data\":{");
        auto r = client.read_response("POST");
        EXPECT_EQ(r.status, 413u);
        EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    }
    EXPECT_EQ(message_of(server.call_json("POST", "/api/fill/nope", {{"data", json::object()}})), "链接不存在或已失效");
}

// A link that cannot take submissions (unknown, closed, or of a disabled module) is refused from
// the request's head, with the answer its submission gets, before any byte of the body is read:
// the reply comes in place of 100 Continue, whatever the body would have been, and the
// connection is closed after it.
TEST(FillSubmission, ALinkThatTakesNoSubmissionsIsRefusedFromTheHead) {
    TestServer server;
    auto& state = server.state();
    Module closed = make_module(state, {{"text", "姓名", false}}), disabled = make_module(state, {{"text", "姓名", false}}, "disabled");
    auto token_of = [&](const Module& m) { return body_of(server.call("GET", m.path + "/fill-link"))["token"].get<std::string>(); };
    const std::string closed_token = token_of(closed), disabled_token = token_of(disabled);
    ASSERT_EQ(server.call_json("POST", closed.path + "/fill-link", {{"status", "closed"}}).status, 200u);
    const struct {
        std::string token;
        unsigned status;
        const char* message;
    } cases[] = {
        {"nope", 404, "链接不存在或已失效"},
        {closed_token, 400, "收集已停止，请联系村委会工作人员"},
        {disabled_token, 400, "收集已停止，请联系村委会工作人员"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testing_support::HttpClient client(server.port());
        client.send_raw("POST /api/fill/" + c.token + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Expect: 100-continue\r\nContent-Length: 65536\r\n\r\n");
        auto r = client.read_response("POST");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(message_of(r), c.message);
        EXPECT_TRUE(client.server_closed(std::chrono::seconds(10)));
    }

    // What the body's reader refuses from the head comes before the token, for a live link as for
    // one that does not exist, and stores nothing: a content type that is not JSON (in place of
    // 100 Continue) and an empty body.
    Module open = make_module(state, {{"text", "姓名", false}});
    const std::string open_token = token_of(open);
    for (const std::string& token : {open_token, std::string("nope")}) {
        SCOPED_TRACE(token);
        testing_support::HttpClient client(server.port());
        client.send_raw("POST /api/fill/" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                        "Expect: 100-continue\r\nContent-Length: 65536\r\n\r\n");
        auto r = client.read_response("POST");
        EXPECT_EQ(r.status, 415u);
        EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
        r = server.call("POST", "/api/fill/" + token, {{"Content-Type", "application/json"}}, "");
        EXPECT_EQ(r.status, 400u);
        EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON")) << r.body;
    }
    EXPECT_EQ(count(state, "SELECT COUNT(*) FROM module_records"), 0);
}

// A stranger's submissions through one fill-in link count for that link from however many
// addresses they come: with the memory of bodies cut to 1 MiB (a share of 256 KiB), the link's
// unfinished bodies from two addresses take it to what a stranger past its share may hold, and
// one from a third address finds no room; another link's submission and a signed-in colleague's
// record are served.
TEST(FillSubmission, OneLinkHoldsItsShareFromHoweverManyAddresses) {
    TestServer server;
    auto& state = server.state();
    Module form = make_module(state, {{"file", "附件", false}}), other = make_module(state, {{"text", "姓名", false}});
    auto token_of = [&](const Module& m) { return body_of(server.call("GET", m.path + "/fill-link"))["token"].get<std::string>(); };
    const std::string fill = "/api/fill/" + token_of(form), other_fill = "/api/fill/" + token_of(other);
    server.set_login_required(true);
    server.restart();  // network mode, with its shares
    http::testing::set_limit(server.http_server(), http::testing::Bound::body_memory, 1 << 20);
    const auto colleague = server.account("同事", "user", {"module:" + std::to_string(other.id) + ":view",
                                                          "module:" + std::to_string(other.id) + ":add"});
    // 128 KiB of each sent at once: well above a working pace.
    auto unfinished = [&](const char* from) { return unfinished_body(server.port(), fill, {}, from, 256 << 10, 128 << 10); };
    std::vector<std::unique_ptr<testing_support::HttpClient>> held;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        auto [status, c] = unfinished(from);
        EXPECT_EQ(status, "HTTP/1.1 100") << from;
        held.push_back(std::move(c));
    }
    EXPECT_EQ(unfinished("127.0.0.4").first, "HTTP/1.1 503");
    testing_support::HttpClient elsewhere(server.port(), std::chrono::seconds(60), "127.0.0.5");
    EXPECT_EQ(elsewhere.request("POST", other_fill, {{"Content-Type", "application/json"}}, R"({"data":{}})").status, 200u);
    auto headers = colleague;
    headers.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(elsewhere.request("POST", other.path + "/records", headers, R"({"data":{}})").status, 200u);
}

// A stranger who fills the public form from one address, past that address's share, and a clerk
// signed in elsewhere hold three quarters of the memory of bodies: the administrator signs in from
// the stranger's address ten times in a row, and a colleague there adds a record, since a sign-in
// is held by the sign-ins together, not by its address. Sign-ins that a stranger leaves unfinished
// below a working pace are let go as other bodies are: with the memory cut to 64 KiB, they hold
// what the sign-ins may hold, and a record that needs more than is left is served once some of
// them are let go.
TEST(FillSubmission, TheOfficeSignsInFromTheAddressOfAStrangerWhoFillsTheForm) {
    using http::testing::Bound;
    TestServer server;
    auto& state = server.state();
    Module form = make_module(state, {{"file", "附件", false}}), other = make_module(state, {{"text", "姓名", false}});
    const std::string fill = "/api/fill/" + body_of(server.call("GET", form.path + "/fill-link"))["token"].get<std::string>();
    const std::string records = other.path + "/records";
    server.set_login_required(true);
    server.restart();  // network mode, with its shares
    http::testing::set_limit(server.http_server(), Bound::body_memory, 1 << 20);  // a share of 256 KiB
    const std::vector<std::string> rights = {"module:" + std::to_string(other.id) + ":view",
                                             "module:" + std::to_string(other.id) + ":add"};
    const auto clerk = server.account("文书", "user", rights), colleague = server.account("同事", "user", rights);
    std::vector<std::unique_ptr<testing_support::HttpClient>> held;
    auto hold = [&](const std::string& target, const testing_support::HeaderList& headers, const char* from,
                    std::size_t length, std::size_t sent) {
        auto [status, c] = unfinished_body(server.port(), target, headers, from, length, sent);
        held.push_back(std::move(c));
        return status;
    };
    for (int i = 0; i < 2; ++i) EXPECT_EQ(hold(fill, {}, "127.0.0.2", 256 << 10, 128 << 10), "HTTP/1.1 100");
    EXPECT_EQ(hold(records, clerk, "127.0.0.5", 256 << 10, 128 << 10), "HTTP/1.1 100");
    EXPECT_EQ(http::testing::held(server.http_server(), Bound::body_memory, "", "").whole, 768u << 10);

    const testing_support::HeaderList json_type = {{"Content-Type", "application/json"}};
    const std::string login = json{{"username", "admin"}, {"password", build_settings::initial_admin_password}}.dump();
    testing_support::HttpClient office(server.port(), std::chrono::seconds(60), "127.0.0.2");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(office.request("POST", "/api/auth/login", json_type, login).status, 200u) << i;
    auto with_json = colleague;
    with_json.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(office.request("POST", records, with_json, R"({"data":{}})").status, 200u);

    held.clear();
    ASSERT_TRUE(testing_support::eventually(
        [&] { return http::testing::held(server.http_server(), Bound::body_memory, "", "").whole == 0; }));
    http::testing::set_limit(server.http_server(), Bound::body_memory, 64 << 10);  // a share of 16 KiB
    // All but the last 96 bytes of each: below a working pace in about four seconds.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(hold("/api/auth/login", {}, "127.0.0.3", 4096, 4000), "HTTP/1.1 100") << i;
    const std::string record = R"({"data":{}})" + std::string(24 << 10, ' ');
    EXPECT_TRUE(testing_support::eventually([&] {
        return testing_support::HttpClient(server.port(), std::chrono::seconds(60), "127.0.0.6")
                   .request("POST", records, with_json, record).status == 200u;
    }));
}

}  // namespace fill_views_test
