/*
 * Checks the field plot rules twice: once by calling the validator directly, then through the HTTP
 * routes with the database behind them. The direct test reduces each result to one string, so
 * accepted and refused inputs share a table. The route tests create plots with raw JSON, read them
 * back through the list, and use SQL where the reply hides something or a timestamp must be fixed.
 * Calls without user headers act as an administrator; the role test passes a second account's
 * headers explicitly.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/core/error.hpp"
#include "server/dues/field_plots.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"

namespace field_plots_test {

namespace {

using testing_support::HttpResponse;
using testing_support::TestServer;
using testing_support::body_of;
using testing_support::message_of;

using testing_support::repeat;

// The message validate_field_plot refuses with, or the trimmed label it yields (prefixed "ok:").
std::string outcome(const std::string& label, const char* points_json) {
    // A null points_json becomes a JSON null, which stands for a request that carried no points.
    // An exception other than AppError is not caught here, so it fails the calling test.
    FieldPlotReq req;
    req.label = label;
    req.points = points_json ? nlohmann::json::parse(points_json) : nlohmann::json();
    try {
        return "ok:" + validate_field_plot(req);
    } catch (const AppError& e) {
        EXPECT_EQ(e.status, 400);
        return e.message;
    }
}

// Mixes decimals with the integer pair [120,31], so the label cases also rely on both number forms
// being accepted.
const char* triangle = "[[120.1,30.2],[120.2,30.2],[120,31]]";

}  // namespace

TEST(FieldPlotValidation, LabelAndPoints) {
    // Each of these characters takes three bytes in UTF-8, so 32 of them are 96 bytes. Accepting
    // this label and refusing one with 33 shows that the limit counts characters, not bytes.
    const std::string han32 = repeat("田", 32);
    struct Case {
        std::string label;
        const char* points;
        std::string expected;
    };
    // The first row is 35 characters as sent but 32 once the ideographic and plain spaces are
    // trimmed, so length is measured after trimming. The third row trims to nothing and fails the
    // lower bound. For points, a value that is no array fails on format, a short array fails on
    // count, and only then are the elements examined.
    const Case cases[] = {
        {" \u3000" + han32 + "\u3000 ", triangle, "ok:" + han32},
        {han32 + "田", triangle, "地块名长度需为 1-32 字"},
        {"\u3000 \t", triangle, "地块名长度需为 1-32 字"},
        {"", nullptr, "地块名长度需为 1-32 字"},  // the label is checked first
        {"东坡", nullptr, "地块边界数据格式不正确"},
        {"东坡", R"("[[1,2],[3,4],[5,6]]")", "地块边界数据格式不正确"},
        {"东坡", R"({"a":[1,2]})", "地块边界数据格式不正确"},
        {"东坡", "7", "地块边界数据格式不正确"},
        {"东坡", "[]", "地块至少需要 3 个边界点"},
        {"东坡", "[[1,2],[3,4]]", "地块至少需要 3 个边界点"},
        {"东坡", "[[1,2],[3,4],[5]]", "每个边界点必须是 [经度, 纬度] 数字数组"},
        {"东坡", "[[1,2],[3,4],[5,6,7]]", "每个边界点必须是 [经度, 纬度] 数字数组"},
        {"东坡", R"([[1,2],[3,4],[5,"6"]])", "每个边界点必须是 [经度, 纬度] 数字数组"},
        {"东坡", "[[1,2],[3,null],[5,6]]", "每个边界点必须是 [经度, 纬度] 数字数组"},
        {"东坡", R"([[1,2],{"lng":3,"lat":4},[5,6]])", "地块边界数据格式不正确"},
        // Elements are checked in order: the first bad one decides.
        {"东坡", R"([[1],{"x":1},[5,6]])", "每个边界点必须是 [经度, 纬度] 数字数组"},
        // No geometry: integers, far outside any real range, an open ring, many points.
        {"东坡", "[[500,-100],[0,0],[-999.5,1e3]]", "ok:东坡"},
        {"东坡", "[[1,2],[3,4],[5,6],[7,8],[9,10]]", "ok:东坡"},
    };
    // The label and points are printed on failure because many rows share the same expected
    // message.
    for (const Case& c : cases) EXPECT_EQ(outcome(c.label, c.points), c.expected) << c.label << " " << (c.points ? c.points : "null");
}

namespace {

// GoogleTest builds a new fixture object for each test, so every test has its own TestServer
// member and can count rows without allowing for those of another test.
class FieldPlotRoutes : public ::testing::Test {
protected:
    TestServer server;

    // Sends the body as raw text, so odd spacing, escapes and unknown keys reach the server
    // exactly as written. The status check is an EXPECT because ASSERT macros cannot be used in a
    // function that returns a value.
    std::int64_t create(const std::string& body) {
        HttpResponse r = server.call("POST", "/api/field-plots", {{"Content-Type", "application/json"}}, body);
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r).at("id").get<std::int64_t>();
    }
    nlohmann::json plots(const testing_support::HeaderList& h = {}) {
        HttpResponse r = server.call("GET", "/api/field-plots", h);
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r).at("plots");
    }
    // Reads the column itself, since the list returns points as parsed JSON and would hide the
    // spacing of the stored text.
    std::string stored_points(std::int64_t id) {
        return server.state().lock_db()->one<std::string>("SELECT points FROM field_plots WHERE id = ?1", id).value();
    }
};

}  // namespace

TEST_F(FieldPlotRoutes, CreateStoresCompactPointsAndListsThemAsJson) {
    std::int64_t id = create(R"({"label":"\u3000 东坡一号 ","points":[ [120.5 , 30],[121,30.25] ,[ 120 ,31 ] ],)"
                             R"("areaMu":3,"remark":"旱地","moduleId":77,"recordId":88,"extra":[1]})");
    // The spaces from the request are gone, while 30 stays an integer and 120.5 a decimal.
    EXPECT_EQ(stored_points(id), "[[120.5,30],[121,30.25],[120,31]]");
    nlohmann::json list = plots();
    ASSERT_EQ(list.size(), 1u);
    const nlohmann::json& p = list[0];
    EXPECT_EQ(p.at("id"), id);
    EXPECT_EQ(p.at("label"), "东坡一号");
    EXPECT_EQ(p.at("points"), nlohmann::json::parse("[[120.5,30],[121,30.25],[120,31]]"));
    // The request named no color, so this is the default.
    EXPECT_EQ(p.at("color"), "#2e7d52");
    EXPECT_EQ(p.at("areaMu"), 3.0);
    EXPECT_EQ(p.at("remark"), "旱地");
    // Links are stored as sent, whether or not such rows exist.
    EXPECT_EQ(p.at("moduleId"), 77);
    EXPECT_EQ(p.at("recordId"), 88);
    EXPECT_EQ(p.at("createdAt"), p.at("updatedAt"));
    EXPECT_FALSE(p.contains("createdBy"));
    // Pins the exact key set: the nine keys read above plus remark make ten, so a newly exposed
    // column fails here.
    EXPECT_EQ(p.size(), 10u);
    // A stored text that is no JSON lists as null instead of failing the list.
    server.state().lock_db()->exec("UPDATE field_plots SET points = 'not json' WHERE id = ?1", id);
    EXPECT_TRUE(plots()[0].at("points").is_null());
}

TEST_F(FieldPlotRoutes, PatchReplacesEveryValue) {
    std::int64_t id = create(R"({"label":"北洼","points":[[1,2],[3,4],[5,6]],"color":"#ff0000","areaMu":1.5,)"
                             R"("remark":"水田","moduleId":3,"recordId":4})");
    std::string created_at = plots()[0].at("createdAt");
    // Backdates the row so that the later comparison cannot tie when create and patch fall within
    // the same clock tick. Timestamps of this fixed-width form sort as text in time order.
    server.state().lock_db()->exec("UPDATE field_plots SET created_at = '2020-01-01T00:00:00.000Z', "
                                   "updated_at = '2020-01-01T00:00:00.000Z'");
    // Only label and points are sent. The keys left out are not preserved: color returns to its
    // default and the other four become null.
    HttpResponse r = server.call_json("PATCH", "/api/field-plots/" + std::to_string(id),
                                      {{"label", "北洼二"}, {"points", {{7, 8}, {9, 10}, {11, 12.5}}}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r), (nlohmann::json{{"ok", true}}));
    nlohmann::json p = plots()[0];
    EXPECT_EQ(p.at("label"), "北洼二");
    EXPECT_EQ(p.at("points"), nlohmann::json::parse("[[7,8],[9,10],[11,12.5]]"));
    EXPECT_EQ(p.at("color"), "#2e7d52");
    for (const char* cleared : {"areaMu", "remark", "moduleId", "recordId"}) EXPECT_TRUE(p.at(cleared).is_null()) << cleared;
    EXPECT_EQ(p.at("createdAt"), "2020-01-01T00:00:00.000Z");
    EXPECT_GT(p.at("updatedAt").get<std::string>(), "2020-01-01T00:00:00.000Z");
    // The creator is absent from the list reply, so it is read by SQL; it is still the first
    // administrator after the replacement.
    std::int64_t creator = server.state().lock_db()->one<std::int64_t>("SELECT created_by FROM field_plots").value();
    EXPECT_EQ(creator, server.state().lock_db()->one<std::int64_t>("SELECT id FROM users WHERE role = 'admin' ORDER BY id").value());

    // A refused replacement changes nothing.
    r = server.call_json("PATCH", "/api/field-plots/" + std::to_string(id), {{"label", "x"}, {"points", {{1, 2}}}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "地块至少需要 3 个边界点");
    EXPECT_EQ(plots()[0].at("label"), "北洼二");
}

TEST_F(FieldPlotRoutes, ListOrderMissingRowsAndRoles) {
    std::int64_t a = create(R"({"label":"甲","points":[[1,2],[3,4],[5,6]]})");
    std::int64_t b = create(R"({"label":"乙","points":[[1,2],[3,4],[5,6]]})");
    std::int64_t c = create(R"({"label":"丙","points":[[1,2],[3,4],[5,6]]})");
    // Reduces the list to its ids, as seen by the account whose headers are given.
    auto order = [&](const testing_support::HeaderList& h = {}) {
        std::vector<std::int64_t> ids;
        for (const auto& p : plots(h)) ids.push_back(p.at("id").get<std::int64_t>());
        return ids;
    };
    // Equal times list by ascending id; a newer change comes first.
    server.state().lock_db()->exec("UPDATE field_plots SET updated_at = '2025-01-01T00:00:00.000Z'");
    server.state().lock_db()->exec("UPDATE field_plots SET updated_at = '2025-06-01T00:00:00.000Z' WHERE id = ?1", b);
    EXPECT_EQ(order(), (std::vector<std::int64_t>{b, a, c}));
    // An unchanged replacement still moves the plot to the top.
    ASSERT_EQ(server.call_json("PATCH", "/api/field-plots/" + std::to_string(c), {{"label", "丙"}, {"points", {{1, 2}, {3, 4}, {5, 6}}}}).status, 200u);
    EXPECT_EQ(order(), (std::vector<std::int64_t>{c, b, a}));

    // Not an administrator: the list in full, every change refused after the body was read.
    auto user = server.account("clerk", "user", {"module:1:view", "module:1:manage"});
    EXPECT_EQ(order(user), (std::vector<std::int64_t>{c, b, a}));
    const nlohmann::json valid = {{"label", "丁"}, {"points", {{1, 2}, {3, 4}, {5, 6}}}};
    for (auto [method, path] : {std::pair{"POST", "/api/field-plots"}, std::pair{"PATCH", "/api/field-plots/1"}}) {
        HttpResponse r = server.call_json(method, path, valid, user);
        EXPECT_EQ(r.status, 403u) << method;
        EXPECT_EQ(message_of(r), "没有权限执行此操作");
        // The raw call needs its own content type. With a null label the same account gets 422
        // instead of 403, which proves the body is decoded before the role is checked.
        testing_support::HeaderList h = user;
        h.emplace_back("Content-Type", "application/json");
        EXPECT_EQ(server.call(method, path, h, R"({"label":null})").status, 422u) << method;
    }
    HttpResponse r = server.call("DELETE", "/api/field-plots/" + std::to_string(a), user);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(order().size(), 3u);

    // Delete, then the id is gone for both changes.
    EXPECT_EQ(body_of(server.call("DELETE", "/api/field-plots/" + std::to_string(a))), (nlohmann::json{{"ok", true}}));
    for (const char* method : {"DELETE", "PATCH"}) {
        // PATCH gets a valid body so that the missing row, not a validation error, decides the
        // reply.
        HttpResponse gone = method == std::string("DELETE")
                                ? server.call(method, "/api/field-plots/" + std::to_string(a))
                                : server.call_json(method, "/api/field-plots/" + std::to_string(a), valid);
        EXPECT_EQ(gone.status, 404u) << method;
        EXPECT_EQ(message_of(gone), "地块不存在");
    }
    EXPECT_EQ(server.call("DELETE", "/api/field-plots/abc").status, 400u);
    // An empty body object is read (every key has a default) and refused by the checks.
    r = server.call_json("POST", "/api/field-plots", nlohmann::json::object());
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "地块名长度需为 1-32 字");
    r = server.call_json("POST", "/api/field-plots", {{"label", "戊"}});
    EXPECT_EQ(message_of(r), "地块边界数据格式不正确");
    // The refused POST requests above left no rows behind.
    EXPECT_EQ(order(), (std::vector<std::int64_t>{c, b}));
}

}  // namespace field_plots_test
