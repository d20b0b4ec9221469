/*
 * Exercises the home page statistic cards from request validation through the HTTP routes to the
 * computed figures and the suggested cards. The validation test calls the decoder and validator
 * directly; the others each start a TestServer, seed it through the support helpers and compare
 * JSON replies. Where requests cannot produce the state needed, a test takes the database lock and
 * runs SQL itself. Requests sent without an account argument get through the administrators-only
 * routes. Steps within a test build on each other, so cards, marks and positions left by one step
 * are the input of the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/error.hpp"
#include "server/stats/home_stats.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"

namespace home_stats_test {

using nlohmann::json;
using testing_support::body_of;
using testing_support::message_of;
using testing_support::TestServer;
using testing_support::add_field;
using testing_support::add_module;
using testing_support::add_record;
using testing_support::field_key;
using testing_support::in_recycle_bin;

namespace {

// Dumps the body to text and decodes it into the typed request, as the validator takes no raw
// JSON. An empty result means accepted. Only AppError is caught, so an exception of another type
// escapes and fails the calling test.
std::string validation_error(const json& body) {
    try {
        validate_home_stat_card(http::decode_json_text<HomeStatCardReq>(body.dump()));
        return "";
    } catch (const AppError& e) {
        // A non-fatal check: a wrong status is reported and the message is still returned for
        // comparison.
        EXPECT_EQ(e.status, 400);
        return e.message;
    }
}

}  // namespace

// Bodies with two faults show which check runs first: title before metric type, metric type before
// colour. The key "a b" passes for total, which uses no field, and fails for sum.
TEST(HomeStatCards, ValidationInCheckOrder) {
    // Sixteen characters but 48 bytes in UTF-8, so a limit counted in bytes would refuse the first
    // case. One more character makes 17 and crosses the limit.
    const std::string sixteen = "一二三四五六七八九十一二三四五六";
    struct Case {
        json body;
        const char* error;
    };
    // An empty error means the body is accepted. Blanks are treated differently by member: a title
    // made of blanks fails and an empty filterValue counts as missing, yet a filterValue of one
    // space passes. Keys of 32 and 33 characters stand on both sides of the length limit.
    const Case cases[] = {
        {{{"title", sixteen}, {"metricType", "total"}}, ""},
        {{{"title", sixteen + "七"}, {"metricType", "total"}}, "标签长度需为 1-16 字"},
        {{{"title", "\u3000 "}, {"metricType", "bogus"}}, "标签长度需为 1-16 字"},
        {{{"title", "卡"}, {"metricType", "max"}, {"color", "Red"}}, "不支持的统计类型"},
        {{{"title", "卡"}, {"metricType", "total"}, {"color", "Red"}}, "不支持的颜色主题"},
        {{{"title", "卡"}, {"metricType", "total"}, {"fieldKey", "a b"}}, ""},
        {{{"title", "卡"}, {"metricType", "sum"}, {"fieldKey", "a b"}}, "字段标识不合法"},
        {{{"title", "卡"}, {"metricType", "sum"}}, "该统计类型需提供字段"},
        {{{"title", "卡"}, {"metricType", "distinct"}, {"fieldKey", ""}}, "该统计类型需提供字段"},
        {{{"title", "卡"}, {"metricType", "filtered"}, {"fieldKey", "f1"}, {"filterValue", ""}}, "筛选类型需提供字段和值"},
        {{{"title", "卡"}, {"metricType", "filtered"}, {"fieldKey", "f1"}, {"filterValue", " "}}, ""},
        {{{"title", "卡"}, {"metricType", "split"}, {"fieldKey", "f1"}, {"filterValue", "男"}}, "双数统计需提供字段和两个值"},
        {{{"title", "卡"}, {"metricType", "split"}, {"fieldKey", "f-1"}, {"filterValue", "男"}, {"splitValueB", "女"}},
         "字段标识不合法"},
        {{{"title", "卡"}, {"metricType", "sum"}, {"fieldKey", std::string(32, 'k')}}, ""},
        {{{"title", "卡"}, {"metricType", "sum"}, {"fieldKey", std::string(33, 'k')}}, "字段标识不合法"},
    };
    for (const auto& c : cases) EXPECT_EQ(validation_error(c.body), c.error) << c.body.dump();
}

// Takes two cards, a and b, through their whole life. The order matters: the list is empty near
// the end only because b was deleted by request and a went with its module.
TEST(HomeStatCards, AdministrationRoutes) {
    TestServer server;
    auto& state = server.state();
    std::int64_t active = add_module(state, "村民", {.append = true});
    std::int64_t disabled = add_module(state, "旧表", {.status = "disabled", .append = true});
    auto create = [&](const json& body) { return server.call_json("POST", "/api/home-stats", body); };
    // The listing below expects this title without its outer blanks and the icon text exactly as
    // sent.
    json card = {{"title", " 总数 "}, {"metricType", "total"}, {"moduleId", active}, {"icon", "无此图标"}};

    auto first = create(card);
    // Stops on failure, because converting a missing id to an integer would throw and hide the
    // reply.
    ASSERT_EQ(first.status, 200u) << first.body;
    std::int64_t a = body_of(first)["id"];
    // The same card again: duplicates are accepted and get their own id and the next position.
    std::int64_t b = body_of(create(card))["id"];
    EXPECT_EQ(message_of(create({{"title", "x"}, {"metricType", "total"}, {"moduleId", disabled}})), "模块不存在或已停用");
    EXPECT_EQ(message_of(create({{"title", "x"}, {"metricType", "total"}})), "模块不存在或已停用");

    json list = body_of(server.call("GET", "/api/home-stats/config"))["cards"];
    ASSERT_EQ(list.size(), 2u);
    // Compares the whole object, so an extra or missing member fails too. Optional members that
    // were not sent come back as null, and the colour falls back to blue.
    EXPECT_EQ(list[0], (json{{"id", a}, {"title", "总数"}, {"icon", "无此图标"}, {"color", "blue"}, {"metricType", "total"},
                             {"moduleId", active}, {"moduleName", "村民"}, {"fieldKey", nullptr}, {"filterValue", nullptr},
                             {"splitValueB", nullptr}, {"sortOrder", 1}, {"isHero", false}}));
    EXPECT_EQ(list[1]["sortOrder"], 2);

    // Update keeps position and hero mark; it may move a card to a disabled module.
    EXPECT_EQ(server.call_json("PATCH", "/api/home-stats/" + std::to_string(b),
                               {{"title", "改"}, {"metricType", "total"}, {"moduleId", disabled}})
                  .status,
              200u);
    EXPECT_EQ(server.call_json("PATCH", "/api/home-stats/" + std::to_string(b), {{"title", "改"}, {"metricType", "total"}}).status,
              500u);
    // The body is a valid card, so only the lookup of the id can refuse it.
    EXPECT_EQ(message_of(server.call_json("PATCH", "/api/home-stats/999", card)), "卡片不存在");

    // Reorder: repeats keep their last position, unknown ids are ignored.
    EXPECT_EQ(server.call_json("POST", "/api/home-stats/reorder", {{"ids", {b, a, 999, b}}}).status, 200u);
    list = body_of(server.call("GET", "/api/home-stats/config"))["cards"];
    // Positions count from 0 over the ids sent: b at 0, a at 1, 999 at 2, b again at 3. The
    // unknown id still uses up its position, so b ends at 3 and not at 2.
    EXPECT_EQ(list[0]["id"], a);
    EXPECT_EQ(list[0]["sortOrder"], 1);
    EXPECT_EQ(list[1]["sortOrder"], 3);
    EXPECT_EQ(server.call_json("POST", "/api/home-stats/reorder", json::object()).status, 422u);

    // One hero at a time.
    for (auto id : {a, b, b}) EXPECT_EQ(server.call("POST", "/api/home-stats/" + std::to_string(id) + "/set-hero").status, 200u);
    EXPECT_EQ(message_of(server.call("POST", "/api/home-stats/999/set-hero")), "卡片不存在");
    list = body_of(server.call("GET", "/api/home-stats/config"))["cards"];
    EXPECT_EQ(list[0]["isHero"], false);
    EXPECT_EQ(list[1]["isHero"], true);

    // A failing statement rolls back and leaves the connection outside any transaction.
    {
        auto db = state.lock_db();
        // RAISE(ABORT) undoes only the failing statement and leaves an open transaction open, so
        // the handler has to roll back itself. refuse_hero lets a mark be cleared but not set.
        // refuse_order lets position 0 be written but not 1, so the order a, b fails at b.
        db->exec_script(
            "CREATE TRIGGER refuse_hero BEFORE UPDATE OF is_hero ON home_stat_cards WHEN NEW.is_hero = 1 "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
            "CREATE TRIGGER refuse_order BEFORE UPDATE OF sort_order ON home_stat_cards WHEN NEW.sort_order = 1 "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    EXPECT_EQ(server.call("POST", "/api/home-stats/" + std::to_string(a) + "/set-hero").status, 500u);
    EXPECT_EQ(server.call_json("POST", "/api/home-stats/reorder", {{"ids", {a, b}}}).status, 500u);
    {
        auto db = state.lock_db();
        // Nonzero means autocommit mode, that is, no transaction is open on the connection.
        EXPECT_NE(sqlite3_get_autocommit(db->handle()), 0);
        // Both values date from before the failed requests: b keeps the mark, and a is still at 1,
        // not at the 0 that the refused order gave it.
        EXPECT_EQ(db->one<std::int64_t>("SELECT id FROM home_stat_cards WHERE is_hero = 1"), b);
        EXPECT_EQ(db->one<std::int64_t>("SELECT sort_order FROM home_stat_cards WHERE id = ?1", a), 1);
        db->exec_script("DROP TRIGGER refuse_hero; DROP TRIGGER refuse_order;");
    }

    EXPECT_EQ(server.call("DELETE", "/api/home-stats/" + std::to_string(b)).status, 200u);
    // A repeated delete finds no card and is reported, not taken as success.
    EXPECT_EQ(message_of(server.call("DELETE", "/api/home-stats/" + std::to_string(b))), "卡片不存在");
    {
        auto db = state.lock_db();
        db->exec("DELETE FROM modules WHERE id = ?1", active);  // the card goes with its module
    }
    EXPECT_EQ(body_of(server.call("GET", "/api/home-stats/config"))["cards"], json::array());

    // Administrators only, after the body is read.
    auto user = server.account("clerk", "user", {"module:1:view", "dashboard:view"});
    // Both cards are gone by now, so a 403 for card 1 shows that the role is checked before the
    // card is looked up. The account's view permissions do not help it.
    for (auto [method, path] : std::vector<std::pair<const char*, std::string>>{
             {"GET", "/api/home-stats/config"}, {"POST", "/api/home-stats/1/set-hero"},
             {"DELETE", "/api/home-stats/1"}, {"GET", "/api/home-stats/suggestions"}})
        EXPECT_EQ(server.call(method, path, user).status, 403u) << path;
    EXPECT_EQ(server.call_json("POST", "/api/home-stats", card, user).status, 403u);
    // A title of the wrong type gives 422 to the same user who gets 403 for a well-formed card, so
    // decoding comes before the role check.
    EXPECT_EQ(server.call_json("POST", "/api/home-stats", {{"title", 5}}, user).status, 422u);
}

TEST(HomeStatValues, FiguresVisibilityAndOrder) {
    TestServer server;
    auto& state = server.state();
    std::int64_t people = add_module(state, "村民", {.append = true});
    std::int64_t hidden = add_module(state, "其他", {.append = true});
    std::int64_t off = add_module(state, "停用", {.status = "disabled", .append = true});
    std::string sex = field_key(add_field(state, people, "性别", "select", {.append = true}));
    std::string money = field_key(add_field(state, people, "补助", "number", {.append = true}));
    std::string tags = field_key(add_field(state, people, "标签", "multiselect", {.append = true}));
    std::string party = field_key(add_field(state, people, "党员", "boolean", {.append = true}));
    add_record(state, people, {{sex, "男"}, {money, 0.1}, {tags, {"低保"}}, {party, true}});
    add_record(state, people, {{sex, "女"}, {money, 0.2}, {tags, {"五保", "低保"}}, {party, false}});
    // The empty amount adds nothing and does not turn the sum into null, while the record still
    // counts as the second 女.
    add_record(state, people, {{sex, "女"}, {money, ""}});
    // If the bin were counted, the sum would be about 100.3 and the split card would show two 男.
    add_record(state, people, {{sex, "男"}, {money, 100}}, in_recycle_bin);
    for (int i = 0; i < 12; ++i) add_record(state, hidden, json::object());

    struct CardRow {
        std::int64_t module;
        const char* metric;
        std::optional<std::string> key, filter, b;
        int order;
    };
    // Written by SQL because validation refuses a sum over "f-1" and a filtered card without a
    // field, and create refuses a disabled module. Two cards share position 1 and are expected in
    // insertion order. The disabled module's card has position 0, so it would come first if it
    // were listed.
    const CardRow rows[] = {
        {hidden, "total", {}, {}, {}, 2},
        {people, "sum", money, {}, {}, 1},
        {people, "distinct", sex, {}, {}, 1},
        {people, "split", sex, "男", "女", 3},
        {people, "filtered", tags, "低保", {}, 4},
        {people, "filtered", party, "true", {}, 5},
        {people, "sum", "f-1", {}, {}, 6},
        {people, "filtered", {}, {}, {}, 7},
        {off, "total", {}, {}, {}, 0},
    };
    {
        auto db = state.lock_db();
        for (const auto& r : rows)
            db->exec("INSERT INTO home_stat_cards (title, metric_type, module_id, field_key, filter_value, split_value_b, "
                     "sort_order, created_at, updated_at) VALUES ('卡', ?1, ?2, ?3, ?4, ?5, ?6, 'x', 'x')",
                     r.metric, r.module, r.key, r.filter, r.b, r.order);
    }
    auto r = server.call("GET", "/api/home-stats");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Figures are written as floating-point numbers.
    EXPECT_NE(r.body.find("\"value\":12.0"), std::string::npos) << r.body;
    // Checked on the raw text, since parsed JSON treats 12 and 12.0 as equal. These digits are
    // what 0.1 + 0.2 gives in doubles, so the sum is sent unrounded.
    EXPECT_NE(r.body.find("0.30000000000000004"), std::string::npos) << r.body;
    json cards = body_of(r)["cards"];
    std::vector<std::pair<json, json>> figures;
    for (const auto& c : cards) figures.emplace_back(c["value"], c["valueB"]);
    // In order: the sum, two distinct values, 12 records of the other module, one 男 and two 女, two
    // records whose tags include 低保, and one 党员. Cards that cannot be computed stay in the list
    // with null figures. Only the disabled module's card is dropped, so nine rows give eight
    // figures.
    EXPECT_EQ(figures, (std::vector<std::pair<json, json>>{{0.30000000000000004, nullptr},
                                                          {2.0, nullptr},
                                                          {12.0, nullptr},
                                                          {1.0, 2.0},
                                                          {2.0, nullptr},
                                                          {1.0, nullptr},
                                                          {nullptr, nullptr},
                                                          {nullptr, nullptr}}));
    EXPECT_EQ(cards[0].size(), 9u);
    EXPECT_EQ(cards[0]["isHero"], false);

    // This account may view only 村民, so the card over the other module drops out and seven of
    // eight remain, the null ones included. An account without permissions gets an empty array.
    auto viewer = server.account("viewer", "user", {"module:" + std::to_string(people) + ":view"});
    EXPECT_EQ(body_of(server.call("GET", "/api/home-stats", viewer))["cards"].size(), 7u);
    EXPECT_EQ(body_of(server.call("GET", "/api/home-stats", server.account("none", "user")))["cards"], json::array());
}

TEST(HomeStatSuggestions, OneFixtureGivesTheWholeList) {
    TestServer server;
    auto& state = server.state();
    std::int64_t poor = add_module(state, "低保家庭", {.append = true});
    add_field(state, poor, "户编号", "text", {.append = true});
    std::string status = field_key(
        add_field(state, poor, "状态", "select", {.append = true, .options = R"(["正常党员","群众","已脱贫"])"}));
    std::string money = field_key(add_field(state, poor, "补助金额", "number", {.append = true}));
    add_field(state, poor, "补助金额", "text", {.append = true});
    // Options that cannot be parsed must not break the request; this field simply yields no entry
    // in the expected list.
    add_field(state, poor, "坏选项", "select", {.append = true, .options = "not json"});
    std::int64_t special = add_module(state, "特困户", {.append = true});
    std::string hh = field_key(add_field(state, special, "户号", "number", {.append = true}));
    // Shares its name with the number field before it; the check on list[4] requires the
    // suggestion to use the number field.
    add_field(state, special, "户号", "date", {.append = true});
    add_module(state, "停用党员", {.status = "disabled", .append = true});

    json list = body_of(server.call("GET", "/api/home-stats/suggestions"))["suggestions"];
    std::vector<std::string> titles;
    for (const auto& s : list) titles.push_back(s["title"]);
    // The exact list also proves absences: nothing comes from the disabled module or from the
    // option 群众. It does not go module by module, since 已脱贫人数 from the first module follows 特困户数
    // from the second.
    EXPECT_EQ(titles, (std::vector<std::string>{"总人口", "总户数", "特困户总数", "正常党员人数", "特困户数",
                                                "补助金额合计", "已脱贫人数"}));
    EXPECT_EQ(list[0], (json{{"title", "总人口"}, {"icon", "User"}, {"color", "blue"}, {"moduleId", poor},
                             {"moduleName", "低保家庭"}, {"metricType", "total"}, {"fieldKey", nullptr},
                             {"filterValue", nullptr}, {"reason", "「低保家庭」模块的记录总数"}}));
    EXPECT_EQ(list[3]["filterValue"], "正常党员");
    EXPECT_EQ(list[3]["reason"], "「低保家庭.状态」选「正常党员」的人数");
    EXPECT_EQ(list[3]["fieldKey"], status);
    EXPECT_EQ(list[4]["fieldKey"], hh);
    EXPECT_EQ(list[4]["reason"], "按「特困户.户号」去重计户数");
    // This is the key of the number field; the text field of the same name is passed over.
    EXPECT_EQ(list[5]["fieldKey"], money);
    EXPECT_EQ(list[5]["icon"], "Wallet");
}

}  // namespace home_stats_test
