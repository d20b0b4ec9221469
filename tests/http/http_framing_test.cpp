// Where a request's body ends must never be in doubt: every head whose framing could be read two
// ways is answered 400 and its connection closed, so that nothing hidden in a body is ever taken
// for a request of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/router_server.hpp"

namespace http_framing_test {

using testing_support::chunked_body;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::RouterServer;

namespace {

// GET /api/hidden counts its calls; POST /api/echo answers the body it read.
http::Router framing_router(std::atomic<int>& hidden) {
    http::Router r;
    r.get("/api/hidden", [&hidden](http::Request&) {
        ++hidden;
        return http::text_reply(200, "hidden");
    });
    r.post("/api/echo", [](http::Request& q) { return http::text_reply(200, q.body.read_all()); });
    return r;
}

constexpr const char* hidden_request = "GET /api/hidden HTTP/1.1\r\nHost: x\r\n\r\n";

std::string post(std::string_view fields) {
    return "POST /api/echo HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n";
}

}  // namespace

TEST(HttpFraming, DoubtfulFramingIs400AndCloseAndNothingHiddenIsAnswered) {
    std::atomic<int> hidden{0};
    RouterServer s(framing_router(hidden));
    const std::string hide = hidden_request;
    const std::string chunked_hide = chunked_body(hide, 5);
    const std::string len = std::to_string(hide.size());
    struct Case {
        const char* what;
        std::string sent;  // head and what follows it
    };
    const std::vector<Case> cases = {
        // Transfer-Encoding that does not end in a lone "chunked".
        {"a coding that is not chunked", post("Transfer-Encoding: xchunked\r\n") + hide},
        {"identity", post("Transfer-Encoding: identity\r\n") + hide},
        {"empty", post("Transfer-Encoding:\r\n") + hide},
        {"chunked, then another coding", post("Transfer-Encoding: chunked, gzip\r\n") + hide},
        {"a coding, then chunked", post("Transfer-Encoding: gzip, chunked\r\n") + chunked_hide + hide},
        {"chunked twice in one field", post("Transfer-Encoding: chunked, chunked\r\n") + hide},
        {"chunked twice in two fields", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunked_hide + hide},
        {"chunked, then a field of another coding", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + hide},
        {"a coding with a parameter", post("Transfer-Encoding: chunked;q=1\r\n") + chunked_hide + hide},
        // Transfer-Encoding beside Content-Length, either way round.
        {"chunked, then a length", post("Transfer-Encoding: chunked\r\nContent-Length: " + len + "\r\n") + chunked_hide + hide},
        {"a length, then chunked", post("Content-Length: " + len + "\r\nTransfer-Encoding: chunked\r\n") + chunked_hide + hide},
        {"another coding, then a length", post("Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n") + "hello" + hide},
        {"a length, then another coding", post("Content-Length: 5\r\nTransfer-Encoding: xchunked\r\n") + "hello" + hide},
        // HTTP/1.0 has no transfer codings.
        {"HTTP/1.0 with chunked",
         "POST /api/echo HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hide + hide},
        // Obsolete line folding, which the parser would join into the field before.
        {"folded Transfer-Encoding", post("Transfer-Encoding:\r\n chunked\r\n") + chunked_hide + hide},
        {"folded into Transfer-Encoding", post("Transfer-Encoding: xchunked\r\n\tchunked\r\n") + chunked_hide + hide},
        {"another field folded", post("X-Note: one\r\n\ttwo\r\nContent-Length: 0\r\n") + hide},
        // Content-Length in doubt.
        {"two lengths", post("Content-Length: 5\r\nContent-Length: 6\r\n") + "hello!" + hide},
        {"a list of lengths", post("Content-Length: 5, 6\r\n") + "hello!" + hide},
        {"a signed length", post("Content-Length: +5\r\n") + "hello" + hide},
        {"a field name with a space", post("Transfer-Encoding : chunked\r\n") + chunked_hide + hide},
        // Chunked framing broken inside the body.
        {"a chunk size that is not hexadecimal", post("Transfer-Encoding: chunked\r\n") + "zz\r\n" + hide},
        {"a chunk size past 64 bits", post("Transfer-Encoding: chunked\r\n") + "10000000000000000\r\n" + hide},
        {"a chunk longer than its size", post("Transfer-Encoding: chunked\r\n") + "3\r\nabcdef\r\n0\r\n\r\n" + hide},
    };
    for (const Case& k : cases) {
        HttpClient c(s.port());
        HttpResponse r = c.raw(k.sent, "POST");
        EXPECT_EQ(r.status, 400) << k.what;
        EXPECT_TRUE(c.server_closed(std::chrono::seconds(10))) << k.what;  // and no second reply
    }
    EXPECT_EQ(hidden.load(), 0);

    // The same requests with sound framing: what follows the body is the next request, answered.
    const std::vector<Case> sound = {
        {"chunked", post("Transfer-Encoding: chunked\r\n") + chunked_hide + hide},
        {"Chunked in capitals, with blanks", post("Transfer-Encoding:  Chunked \r\n") + chunked_hide + hide},
        {"a length", post("Content-Length: " + len + "\r\n") + hide + hide},
        {"the same length twice", post("Content-Length: " + len + "\r\nContent-Length: " + len + "\r\n") + hide + hide},
        {"HTTP/1.0 with a length", "POST /api/echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: " + len + "\r\n\r\n" + hide + hide},
    };
    int answered = 0;
    for (const Case& k : sound) {
        HttpClient c(s.port());
        HttpResponse r = c.raw(k.sent, "POST");
        EXPECT_EQ(r.status, 200) << k.what;
        EXPECT_EQ(r.body, hide) << k.what;
        EXPECT_EQ(c.read_response().body, "hidden") << k.what;
        ++answered;
    }
    EXPECT_EQ(hidden.load(), answered);
}

}  // namespace http_framing_test
