// A JSON body is the value and white space around it, nothing more: bytes after the value (a NUL
// and whatever follows it too) are refused by every JSON route with the parse error, and nothing
// of such a body is acted on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/build_settings.hpp"
#include "server/core/state.hpp"
#include "support/test_server.hpp"

namespace json_body_routes_test {

using testing_support::body_of;
using testing_support::TestServer;

TEST(JsonBodyRoutes, BytesAfterTheValueAreRefused) {
    TestServer server;
    std::int64_t module = 0;
    {
        auto db = server.state().lock_db();
        db->exec("INSERT INTO modules (name, created_at, updated_at) VALUES ('登记', 't', 't')");
        module = db->last_insert_rowid();
    }
    const std::string cards = "/api/modules/" + std::to_string(module) + "/stats-cards";
    const std::string value = R"({"cards":[{"metric":"total"}]})";
    struct Case {
        std::string tail;
        std::size_t refused_at;  // the offset of the refused byte in the tail
    };
    for (const Case& c : std::vector<Case>{{std::string("\0garbage", 8), 0},
                                           {std::string("\0", 1), 0},
                                           {std::string(" \0 ", 3), 1},
                                           {"\x01", 0},
                                           {"\n\x0b", 1},
                                           {"garbage", 0},
                                           {R"({"cards":[2]})", 0}}) {
        auto put = server.call("PUT", cards, {{"Content-Type", "application/json"}}, value + c.tail);
        EXPECT_EQ(put.status, 400u) << nlohmann::json(c.tail).dump();
        EXPECT_TRUE(put.body.starts_with("Failed to parse the request body as JSON: syntax error")) << put.body;
        // The column counts the bytes read, the refused one included.
        const std::size_t offset = value.size() + c.refused_at;
        const bool second_line = c.tail.starts_with("\n");
        const std::string at = second_line ? " at line 2 column 1" : " at line 1 column " + std::to_string(offset + 1);
        EXPECT_TRUE(put.body.ends_with("expected end of input" + at)) << put.body;
    }
    EXPECT_EQ(body_of(server.call("GET", cards))["cards"], nlohmann::json::array());
    {
        auto db = server.state().lock_db();
        EXPECT_EQ(db->one<std::string>("SELECT COALESCE(stats_cards, '') FROM modules WHERE id = ?1", module).value_or("?"),
                  "");
    }
    // The same body with white space after it is taken.
    ASSERT_EQ(server.call("PUT", cards, {{"Content-Type", "application/json"}}, "{\"cards\":[{\"metric\":\"total\"}]} \r\n\t")
                  .status,
              200u);
    {
        auto db = server.state().lock_db();
        EXPECT_EQ(db->one<std::string>("SELECT stats_cards FROM modules WHERE id = ?1", module).value_or("?"),
                  R"([{"metric":"total"}])");
    }

    // A login with a NUL and half a second object gives no token.
    const std::string login = nlohmann::json{{"username", "admin"}, {"password", build_settings::initial_admin_password}}.dump();
    auto refused = server.call("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                               login + std::string("\0{\"username\":\"x", 16));
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "Failed to parse the request body as JSON: syntax error while parsing value - invalid "
                            "literal; last read: '\"admin\"}<U+0000>'; expected end of input at line 1 column " +
                                std::to_string(login.size() + 1));
    EXPECT_EQ(refused.header("Content-Type").value_or("").substr(0, 10), "text/plain");
    auto taken = server.call("POST", "/api/auth/login", {{"Content-Type", "application/json"}}, login + "\n");
    EXPECT_EQ(taken.status, 200u) << taken.body;
}

}  // namespace json_body_routes_test
