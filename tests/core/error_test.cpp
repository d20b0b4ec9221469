/*
 * Covers how reply_or_error turns an exception thrown by a handler into an HTTP reply. Application
 * errors keep their own status and message, while database and hash failures become a 500 with
 * details going to the log. Rejections are not converted and leave the wrapper as exceptions.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "server/core/error.hpp"

namespace error_test {

TEST(AppErrorReply, CarriesMessageAndStatusAsJson) {
    // The quotes and backslash in the message show that the body is properly escaped JSON.
    auto r = reply_or_error([]() -> http::Response { throw app_error_not_found("记录\"a\\b\"不存在"); });
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, R"({"message":"记录\"a\\b\"不存在"})");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    for (auto [make, status] : {std::pair{&app_error_bad_request, 400}, std::pair{&app_error_unauthorized, 401},
                                std::pair{&app_error_forbidden, 403}})
        EXPECT_EQ(make("x").status, status);
}

TEST(AppErrorReply, DatabaseFailureBecomesLoggedInternalError) {
    logging::Capture logs;
    auto conn = sql::Connection::open(":memory:");
    auto r = reply_or_error([&]() -> http::Response {
        // The missing table makes exec throw, so the 200 reply below is never reached.
        conn.exec("SELECT * FROM no_such_table");
        return http::empty_reply(200);
    });
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"message":"服务器内部错误"})");
    EXPECT_EQ(logs.count("app_lib::server::error", "数据库错误: no such table: no_such_table"), 1u);
    // The database's own text never reaches the client.
    EXPECT_EQ(r.body.find("no_such_table"), std::string::npos);
}

TEST(AppErrorReply, HashFailureAndRejectionsKeepTheirForms) {
    logging::Capture logs;
    // The salt detail is expected in the log, under the same target as database errors.
    auto r = reply_or_error([]() -> http::Response { throw HashError("bad salt"); });
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(logs.contains("app_lib::server::error", "密码哈希错误: bad salt"));
    // The HTTP layer's own refusals pass through to become plain text there.
    EXPECT_THROW(reply_or_error([]() -> http::Response { throw http::Rejection{415, "x"}; }), http::Rejection);
}

}  // namespace error_test
