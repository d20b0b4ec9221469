#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/router_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace http_body_arrival_test {

// Request bodies as handlers see them: byte exact however they arrive, in memory or spooled, after
// 100 Continue, and never handled when cut off.

using testing_support::byte_pattern;
using testing_support::chunked_body;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

using TestServer = testing_support::RouterServer;

http::Response text(std::string body) { return http::text_reply(200, std::move(body)); }

}  // namespace

namespace {

// Echoes the body it read, and says whether it was spooled.
http::Router echo_router(std::atomic<int>* calls = nullptr) {
    http::Router r;
    auto echo = [calls](http::Request& q) {
        if (calls) ++*calls;
        auto res = text(q.body.read_all());
        res.headers.emplace_back("X-Spooled", q.body.spooled() ? "yes" : "no");
        return res;
    };
    r.post("/api/echo", echo);
    r.post("/api/echo-100", echo, {.body_limit = 100});
    return r;
}

// Bodies past 256 KiB go to files in spool.
http::ServerOptions spooling_past_256k(const TempDir& spool) {
    http::ServerOptions options;
    options.spool_threshold = 256 * 1024;
    options.spool_dir = spool.path();
    return options;
}

}  // namespace

TEST(HttpBody, KnownLengthBodiesArriveByteExactHoweverTheySplit) {
    TempDir spool;
    TestServer s(echo_router(), {}, spooling_past_256k(spool));
    const std::string head = "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ";
    std::uint32_t seed = 0;
    for (std::size_t size : {std::size_t(1), std::size_t(65535), std::size_t(65537), std::size_t(256 * 1024),
                             std::size_t(256 * 1024 + 1), std::size_t(3 * 1024 * 1024 + 5)}) {
        const std::string body = byte_pattern(size, ++seed);
        const char* spooled = size > 256 * 1024 ? "yes" : "no";
        // With the head in one write; then the head alone and the body in uneven writes.
        HttpClient c(s.port());
        HttpResponse whole = c.raw(head + std::to_string(size) + "\r\n\r\n" + body, "POST");
        EXPECT_EQ(whole.status, 200) << size;
        EXPECT_TRUE(whole.body == body) << size;
        EXPECT_EQ(whole.header("x-spooled"), spooled) << size;
        c.send_raw(head + std::to_string(size) + "\r\n\r\n" + body.substr(0, 3));
        for (std::size_t at = 3, step = 1; at < size; at += step, step = step * 7 + 3) {
            c.send_raw(body.substr(at, step));
            if (step < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        HttpResponse trickled = c.read_response("POST");
        EXPECT_TRUE(trickled.body == body) << size;
        EXPECT_EQ(trickled.header("x-spooled"), spooled) << size;
    }
    // A body followed at once by the next request on the connection: neither takes from the other.
    HttpClient c(s.port());
    const std::string a = byte_pattern(70000, 7), b = byte_pattern(300000, 8);
    c.send_raw(head + "70000\r\n\r\n" + a + head + "300000\r\n\r\n" + b + "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.read_response("POST").body == a);
    EXPECT_TRUE(c.read_response("POST").body == b);
    EXPECT_EQ(c.read_response().status, 404);
    EXPECT_TRUE(testing_support::eventually([&] { return fs::is_empty(spool.path()); }));
}

// Bodies held in memory past the size the allocator reuses are given a mapping of their own; by
// length and chunked (the last growth copies what came so far into one), they stay byte-exact.
TEST(HttpBody, LargeBodiesHeldInMemoryArriveByteExact) {
    http::ServerOptions options;
    options.spool_threshold = 40u << 20;
    options.share_per_peer = false;  // one client, with the whole memory of bodies
    TestServer s(echo_router(), {}, options);
    const std::string body = byte_pattern((32u << 20) + 12345, 9);
    HttpClient c(s.port());
    for (bool chunked : {false, true}) {
        HttpResponse r = chunked ? c.raw("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                             chunked_body(body, 4096),
                                         "POST")
                                 : c.request("POST", "/api/echo", {}, body);
        EXPECT_EQ(r.status, 200) << chunked;
        EXPECT_TRUE(r.body == body) << chunked;
        EXPECT_EQ(r.header("x-spooled"), "no") << chunked;
    }
}

TEST(HttpBody, ChunkedBodiesGrowAndSpoolByteExactWithinTheLimit) {
    TempDir spool;
    TestServer s(echo_router(), {}, spooling_past_256k(spool));
    const std::string head = "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::uint32_t seed = 100;
    for (std::size_t size : {std::size_t(0), std::size_t(10), std::size_t(70000), std::size_t(256 * 1024),
                             std::size_t(256 * 1024 + 1), std::size_t(1536 * 1024)}) {
        const std::string body = byte_pattern(size, ++seed);
        // In uneven chunks, and in one chunk whose end comes with the last byte of the room.
        for (std::size_t first_chunk : {1 + size % 5000, std::max<std::size_t>(size, 1)}) {
            HttpClient c(s.port());
            HttpResponse r = c.raw(head + chunked_body(body, first_chunk, "X-Checked: 1\r\n"), "POST");
            EXPECT_EQ(r.status, 200) << size << " " << first_chunk;
            EXPECT_TRUE(r.body == body) << size << " " << first_chunk;
            EXPECT_EQ(r.header("x-spooled"), size > 256 * 1024 ? "yes" : "no") << size << " " << first_chunk;
            EXPECT_EQ(c.get("/nothing").status, 404);  // the connection goes on after the trailer
        }
    }
    // The limit counts the bytes of the chunks: exactly at it is fine, one more is refused.
    const std::string small = "POST /api/echo-100 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    HttpClient at(s.port());
    EXPECT_EQ(at.raw(small + chunked_body(byte_pattern(100, 1), 30), "POST").body, byte_pattern(100, 1));
    HttpClient over(s.port());
    HttpResponse refused = over.raw(small + chunked_body(byte_pattern(101, 1), 30), "POST");
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(over.server_closed());
    HttpClient exact(s.port());
    EXPECT_EQ(exact.request("POST", "/api/echo-100", {}, byte_pattern(100, 2)).body, byte_pattern(100, 2));
    EXPECT_EQ(exact.request("POST", "/api/echo-100", {}, byte_pattern(101, 2)).status, 413);
}

TEST(HttpBody, ExpectContinueComesBeforeTheBodyIsSent) {
    TestServer s(echo_router());
    const std::string body = byte_pattern(70000, 3);
    HttpClient c(s.port());
    c.send_raw("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 70000\r\n\r\n");
    EXPECT_EQ(c.read_head(), "HTTP/1.1 100 Continue\r\n");
    c.send_raw(body);
    HttpResponse r = c.read_response("POST");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == body);
    // Over the limit there is nothing to continue: the refusal comes at once.
    HttpClient big(s.port());
    big.send_raw("POST /api/echo-100 HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 101\r\n\r\n");
    EXPECT_EQ(big.read_head().substr(0, 12), "HTTP/1.1 413");
}

TEST(HttpBody, BodyCutOffMidwayIsNeverHandled) {
    TempDir own;
    std::atomic<int> calls{0};
    http::Router router = echo_router(&calls);
    router.post("/api/own-spool", [&](http::Request&) {
        ++calls;
        return text("kept");
    }, {.spool_dir = own.path()});
    http::ServerOptions options;
    options.spool_threshold = 1024;
    options.spool_dir = own.path();
    TestServer s(std::move(router), {}, options);
    const std::string half = byte_pattern(50000, 4);
    for (const std::string& sent :
         {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + half,
          "POST /api/own-spool HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + half,
          "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body(half, 999).substr(0, 30000)}) {
        HttpClient c(s.port());
        c.send_raw(sent);
        c.shutdown_send();
        EXPECT_TRUE(c.server_closed(std::chrono::seconds(10))) << sent.substr(0, 40);  // no reply, just the end
    }
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(testing_support::eventually([&] { return fs::is_empty(own.path()); }));
}

}  // namespace http_body_arrival_test
