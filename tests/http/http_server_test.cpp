/*
 * Drives the HTTP server over real loopback connections and checks what comes back on the wire.
 * Each server test builds a router, hands it to a server, sometimes with a guard or shortened
 * options, and then talks to it through plain or WebSocket clients. Handlers run on the server's
 * threads, so state they share with a test body sits behind a mutex, an atomic or a promise.
 * Locals that handlers capture by reference, and temporary folders, are declared before the server
 * so that they outlive it. A new client means a new connection, which matters wherever a reply is
 * expected to end the old one.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/router_server.hpp"
#include "support/same_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace http_server_test {

using testing_support::byte_pattern;
using testing_support::chunked_body;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::TempDir;
using testing_support::WsClient;
namespace fs = std::filesystem;

namespace {

// Expected on replies that passed through the router, errors and WebSocket handshakes included.
// Replies a guard gives by itself must not carry it.
constexpr const char* no_cache = "no-cache, must-revalidate";

using TestServer = testing_support::RouterServer;

// The 200 text reply that handlers use. The string is moved into the response, so passing a
// temporary costs no copy.
http::Response text(std::string body) { return http::text_reply(200, std::move(body)); }

// Routes shared by most tests.
http::Router base_router() {
    // The literal routes stats and trash share a position with {id}, so the table itself makes the
    // matcher choose between a fixed segment and a parameter.
    http::Router r;
    r.get("/api/tasks/stats", [](http::Request&) { return text("stats"); });
    r.get("/api/tasks/trash", [](http::Request&) { return text("trash"); });
    // Asking for an int64 makes the conversion part of the request: 42 gives "task 42", while abc
    // never gets as far as the reply text and ends as a 400 naming the parameter and the value.
    r.get("/api/tasks/{id}", [](http::Request& q) { return text("task " + std::to_string(q.path_param<std::int64_t>("id"))); });
    // Takes the same segment as a string, so any text is accepted here. That is what lets "stats"
    // and the decoded "a b" come back in the reply.
    r.post("/api/tasks/{id}/restore", [](http::Request& q) { return text("restore " + q.path_param<std::string>("id")); });
    r.patch("/api/tasks/{id}", [](http::Request&) { return text("patched"); });
    r.post("/api/auth/login", [](http::Request&) { return text("login"); });
    // Reports the client's address and port as the server sees them. The port stays the same for
    // as long as a connection lives, so tests use this reply as the connection's identity.
    r.get("/api/peer", [](http::Request& q) { return text(q.peer.ip + " " + std::to_string(q.peer.port)); });
    // Sets its own Cache-Control so that a test can see the router's value replace it rather than
    // join it as a second header.
    r.get("/api/own-cache", [](http::Request&) {
        auto res = text("cached?");
        res.set_header("Cache-Control", "max-age=3600");
        return res;
    });
    r.get("/api/fail", [](http::Request&) -> http::Response { throw std::runtime_error("broken on purpose"); });
    // Fails like /api/fail but carries its token in the path, for checking that the log names the
    // route pattern and not the path that was asked for.
    r.get("/api/fill/{token}", [](http::Request&) -> http::Response { throw std::runtime_error("broken on purpose"); });
    r.get("/api/bad-header", [](http::Request&) {
        auto res = text("header");
        // Added to the header list directly. The CR LF inside the value would start a new header
        // line if it were written out as it stands; the next entry has a space in its name, and
        // the last one is valid and has to survive.
        res.headers.emplace_back("Content-Disposition", "attachment\r\nX-Injected: 1");
        res.headers.emplace_back("Bad Name", "x");
        res.headers.emplace_back("X-Fine", "ok");
        return res;
    });
    r.get("/api/not-found", [](http::Request&) { return http::json_reply(nlohmann::json{{"message", "没有"}}, 404); });
    // Exactly 31 and 32 bytes of JSON.
    r.get("/api/json31", [](http::Request&) { return http::json_reply(nlohmann::json{{"k", std::string(23, 'a')}}); });
    // The frame {"k":""} takes 8 bytes, so 23 letters give 31 and 24 give 32. The pair sits on
    // both sides of the size at which replies start to be compressed; changing the key or the
    // lengths would move it off that edge.
    r.get("/api/json32", [](http::Request&) { return http::json_reply(nlohmann::json{{"k", std::string(24, 'a')}}); });
    return r;
}

}  // namespace

// Checks the matching order: a literal segment is tried before a parameter, and a literal branch
// that ends without a route is abandoned for the parameter branch. For /api/tasks/stats/restore
// the literal stats has no child, so the matcher goes back and takes {id} = "stats".
TEST(HttpRouting, LiteralsBeforeParametersAndBacktracking) {
    TestServer s(base_router());
    HttpClient c(s.port());
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* body;
    };
    // Percent escapes are decoded before the parameter is read, so %34%32 becomes 42 and a%20b
    // becomes "a b". An empty segment is no parameter value: /api/tasks/ is a 404, not a task with
    // an empty id. A known path with a method it doesn't have is a 405, and the query takes no
    // part in matching.
    for (auto k : {Case{"GET", "/api/tasks/stats", 200, "stats"}, Case{"GET", "/api/tasks/trash", 200, "trash"},
                   Case{"GET", "/api/tasks/42", 200, "task 42"}, Case{"GET", "/api/tasks/%34%32", 200, "task 42"},
                   // a literal that does not lead anywhere gives way to the parameter
                   Case{"POST", "/api/tasks/stats/restore", 200, "restore stats"},
                   Case{"POST", "/api/tasks/a%20b/restore", 200, "restore a b"},
                   Case{"GET", "/api/tasks/abc", 400, "Invalid URL: Cannot parse `id` with value `abc` to a `i64`"},
                   Case{"GET", "/api/tasks/", 404, ""}, Case{"GET", "/api/tasks", 404, ""},
                   Case{"GET", "/api/tasks/1/x", 404, ""}, Case{"GET", "/nothing", 404, ""},
                   Case{"DELETE", "/api/auth/login", 405, ""}, Case{"PUT", "/api/tasks/1", 405, ""},
                   Case{"GET", "/api/tasks/1?x=1", 200, "task 1"}}) {
        HttpResponse r = c.request(k.method, k.target);
        EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
        EXPECT_EQ(r.body, k.body) << k.method << " " << k.target;
        EXPECT_EQ(r.header("cache-control"), no_cache) << k.target;
    }
    // A 405 has to list the methods the path does have. HEAD appears beside GET although no route
    // registers it, because the GET route answers it too.
    HttpResponse r = c.request("DELETE", "/api/auth/login");
    EXPECT_EQ(r.header("allow"), "POST");
    EXPECT_EQ(c.request("PUT", "/api/tasks/1").header("allow"), "GET,HEAD,PATCH");
    EXPECT_EQ(c.get("/api/tasks/abc").header("content-type"), "text/plain; charset=utf-8");
}

TEST(HttpRouting, HeadAnswersLikeGetWithoutBody) {
    TestServer s(base_router());
    HttpClient c(s.port());
    // The GET serves as the yardstick: HEAD must announce the length of a body that it doesn't
    // send.
    HttpResponse get = c.get("/api/json32");
    HttpResponse head = c.request("HEAD", "/api/json32");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("content-type"), "application/json");
    // The connection stays usable: no stray body bytes follow the head.
    EXPECT_EQ(c.get("/api/tasks/7").body, "task 7");
    // With compression asked for, the head still names the encoding but no compressed bytes may
    // follow. Any that did would be taken for the start of the next reply, which is why another
    // request comes right after.
    HttpResponse zipped = c.request("HEAD", "/api/json32", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(zipped.header("content-encoding"), "gzip");
    EXPECT_EQ(c.get("/api/tasks/8").body, "task 8");
}

TEST(HttpLayers, CacheControlOnEveryRouterReply) {
    TestServer s(base_router());
    HttpClient c(s.port());
    // One target for each way a reply can arise: a handler with its own caching header, a handler
    // that throws, a handler that returns a 404, no matching route, and a parameter that doesn't
    // parse.
    for (const char* t : {"/api/own-cache", "/api/fail", "/api/not-found", "/nothing", "/api/tasks/x"}) {
        HttpResponse r = c.get(t);
        EXPECT_EQ(r.header("cache-control"), no_cache) << t;
        // Comparing the value alone could miss a second header of the same name, so the count is
        // checked as well. /api/own-cache would have two if the router appended instead of
        // replacing.
        EXPECT_EQ(r.count("cache-control"), 1u) << t;
    }
    HttpResponse fail = c.get("/api/fail");
    EXPECT_EQ(fail.status, 500);
    HttpResponse nf = c.get("/api/not-found");
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, R"({"message":"没有"})");
    EXPECT_EQ(nf.header("content-type"), "application/json");
}

TEST(HttpLayers, HandlerFailureIsLoggedWithoutQuery) {
    // Capturing starts before the server exists, so nothing it logs while handling these requests
    // is missed.
    logging::Capture capture;
    TestServer s(base_router());
    HttpClient c(s.port());
    EXPECT_EQ(c.get("/api/fail?token=SECRET-TOKEN").status, 500);
    EXPECT_EQ(c.get("/api/fill/PATH-TOKEN").status, 500);
    EXPECT_TRUE(capture.contains("app_lib::server::http", "GET /api/fail"));
    // The pattern with {token} is expected, not the path. A handler's exception is logged under
    // its route, so values from the URL stay out of the log.
    EXPECT_TRUE(capture.contains("app_lib::server::http", "GET /api/fill/{token}"));
    // Goes through each captured line and not just the two matched above, since a secret could
    // also turn up in an entry from another part of the server.
    for (auto& line : capture.lines()) {
        EXPECT_EQ(line.message.find("SECRET-TOKEN"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("PATH-TOKEN"), std::string::npos) << line.message;
    }
    // Header values that would split the reply are dropped, the rest stays.
    HttpResponse r = c.get("/api/bad-header");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header("x-injected"));
    EXPECT_FALSE(r.header("content-disposition"));
    EXPECT_EQ(r.header("x-fine"), "ok");
    // A further request on the same client shows that the dropped headers left the reply well
    // framed: leftover bytes would spoil this answer.
    EXPECT_EQ(c.get("/api/tasks/1").body, "task 1");
}

// Compression depends on three things at once: the body's size, its content type and what the
// client accepts. Each route or file here varies one of them while the others would allow
// compression, so a failing row points at the rule that broke.
TEST(HttpLayers, CompressionBySizeTypeAndEncoding) {
    TempDir dir;
    // The 200 filler bytes put the image far above the size threshold and would compress very
    // well, so its content type is the one reason left for sending it unchanged.
    std::string png = "\x89PNG\r\n\x1a\n" + std::string(200, 'p');
    // Also an image type, but made of text, so unlike the PNG it is expected to be compressed.
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\">" + std::string(200, ' ') + "</svg>";
    testing_support::write_file(dir / "web/index.html", "<html>" + std::string(100, 'i') + "</html>");
    testing_support::write_file(dir / "web/logo.png", png);
    testing_support::write_file(dir / "web/icon.svg", svg);
    http::Router router = base_router();
    // The handler has already settled the encoding, even if only as identity, and the compression
    // layer must leave such a reply alone.
    router.get("/api/encoded", [](http::Request&) {
        auto res = text(std::string(100, 'e'));
        res.set_header("Content-Encoding", "identity");
        return res;
    });
    // An event stream has to reach the client as it is produced, so its type is exempt whatever
    // its size.
    router.get("/api/stream", [](http::Request&) {
        auto res = text(std::string(100, 's'));
        res.set_header("Content-Type", "text/event-stream");
        return res;
    });
    // The next route's type is a prefix of this one. Together they show that the exemption for
    // application/grpc doesn't spread to grpc-web, which is compressed.
    router.get("/api/grpc-web", [](http::Request&) {
        auto res = text(std::string(100, 'g'));
        res.set_header("Content-Type", "application/grpc-web+proto");
        return res;
    });
    router.get("/api/grpc", [](http::Request&) {
        auto res = text(std::string(100, 'g'));
        res.set_header("Content-Type", "application/grpc");
        return res;
    });
    ASSERT_TRUE(router.static_fallback(dir / "web"));
    TestServer s(std::move(router));
    HttpClient c(s.port());

    // Guards the fixtures: if the JSON serializer began to add spaces, the threshold rows below
    // would test something else without saying so.
    EXPECT_EQ(c.get("/api/json31").body.size(), 31u);
    EXPECT_EQ(c.get("/api/json32").body.size(), 32u);

    struct Case {
        const char* target;
        const char* accept;
        const char* encoding;  // nullptr: sent as it is
    };
    // Among equal weights gzip wins whatever the order. In "gzip;q=0.5, deflate" the second has
    // the default weight 1 and wins 1 to 0.5. A weight of 0 forbids an encoding, unsupported names
    // lead to an unchanged body, and names compare without regard to case.
    for (auto k : {Case{"/api/json31", "gzip", nullptr}, Case{"/api/json32", "gzip", "gzip"},
                   Case{"/api/json32", "deflate", "deflate"}, Case{"/api/json32", "deflate, gzip", "gzip"},
                   Case{"/api/json32", "gzip;q=0.5, deflate", "deflate"}, Case{"/api/json32", "gzip;q=0", nullptr},
                   Case{"/api/json32", "br, zstd", nullptr}, Case{"/api/json32", "GZIP", "gzip"},
                   Case{"/logo.png", "gzip", nullptr}, Case{"/icon.svg", "gzip", "gzip"},
                   Case{"/icon.svg", "deflate", "deflate"}, Case{"/", "gzip", "gzip"},
                   Case{"/api/encoded", "gzip", nullptr}, Case{"/api/stream", "gzip", nullptr},
                   Case{"/api/grpc", "gzip", nullptr}, Case{"/api/grpc-web", "gzip", "gzip"}}) {
        // The same target without the header gives the body that the decompressed reply must
        // match, so the rows need no expected text of their own.
        HttpResponse plain = c.get(k.target);
        HttpResponse r = c.get(k.target, {{"Accept-Encoding", k.accept}});
        ASSERT_EQ(r.status, 200) << k.target;
        if (k.encoding) {
            EXPECT_EQ(r.header("content-encoding"), k.encoding) << k.target << " " << k.accept;
            EXPECT_EQ(testing_support::inflate_body(r.body, k.encoding), plain.body) << k.target;
        } else {
            EXPECT_EQ(r.body, plain.body) << k.target << " " << k.accept;
            // Compared with gzip and not with absence, because /api/encoded rightly keeps its own
            // identity value.
            EXPECT_NE(r.header("content-encoding"), "gzip") << k.target;
        }
        EXPECT_EQ(r.header("cache-control"), no_cache) << k.target;
    }
    EXPECT_EQ(c.get("/logo.png").body, png);
}

// A response that names a file instead of holding a body takes two paths: sent as it is, its
// length is known from the file; compressed on the way, the final length is unknown when the head
// goes out, so the reply is chunked.
TEST(HttpLayers, LargeFileIsStreamedAndCompressedOnTheWay) {
    TempDir dir;
    std::string big;
    // Numbered lines make each part of the file different, so a lost, repeated or swapped block
    // shows in the comparison. The loop stops at the first size not below 300000: the last line is
    // number 28282 and the file has 300003 bytes.
    for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + "\n";
    testing_support::write_file(dir / "big.txt", big);
    http::Router router;
    router.get("/api/download", [&](http::Request&) {
        http::Response res;
        res.headers.emplace_back("Content-Type", "text/plain");
        res.file = dir / "big.txt";
        return res;
    });
    router.get("/api/missing", [&](http::Request&) {
        http::Response res;
        res.file = dir / "nope.txt";
        return res;
    });
    TestServer s(std::move(router));
    HttpClient c(s.port());
    HttpResponse plain = c.get("/api/download");
    EXPECT_EQ(plain.header("content-length"), std::to_string(big.size()));
    // Compared through a helper that yields a bool, so a mismatch doesn't print two bodies of 300
    // KB as an EXPECT_EQ would.
    EXPECT_TRUE(testing_support::same_bytes(plain.body, big));
    HttpResponse gz = c.get("/api/download", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(gz.header("transfer-encoding"), "chunked");
    EXPECT_LT(gz.body.size(), big.size());
    EXPECT_TRUE(testing_support::same_bytes(testing_support::inflate_body(gz.body, "gzip"), big));
    HttpResponse head = c.request("HEAD", "/api/download");
    EXPECT_EQ(head.header("content-length"), std::to_string(big.size()));
    EXPECT_EQ(head.body, "");
    // The file is missing when the reply is to be built, early enough for a proper 500. The
    // download that follows shows that the connection survived it.
    EXPECT_EQ(c.get("/api/missing").status, 500);
    EXPECT_TRUE(testing_support::same_bytes(c.get("/api/download").body, big));  // still on one connection
}

// The fallback answers what no route matched: with a file from the folder, with a directory's own
// index, or else with the top index so that client-side routes load. Whatever resolves to a place
// outside the folder is treated like an unknown path.
TEST(HttpStatic, FallbackServesFilesAndIndexAndRefusesEscapes) {
    TempDir dir;
    const std::string index = "<html>app</html>";
    testing_support::write_file(dir / "web/index.html", index);
    testing_support::write_file(dir / "web/assets/app.js", "console.log(1)");
    testing_support::write_file(dir / "web/sub/index.html", "sub page");
    testing_support::write_file(dir / "web/sub/inner.txt", "inner");
    testing_support::write_file(dir / "secret.txt", "TOP SECRET");
    // Three links separate the cases: a file link and a directory link that lead outside and must
    // not be followed, and a link whose target lies inside and is served. The rule is about where
    // a path ends up, not about links as such.
    fs::create_symlink(dir / "secret.txt", dir / "web/link.txt");
    fs::create_directory_symlink(dir.path(), dir / "web/up");
    fs::create_symlink(dir / "web/sub/inner.txt", dir / "web/inner-link.txt");
    http::Router router = base_router();
    ASSERT_TRUE(router.static_fallback(dir / "web"));
    TestServer s(std::move(router));
    HttpClient c(s.port());

    struct Case {
        const char* target;
        std::string body;
        const char* type;
    };
    // Unknown paths get the index with 200, even under /api and even for a missing .js file. The
    // type then is text/html, taken from what is sent and not from the extension that was asked
    // for.
    for (auto& k : {Case{"/", index, "text/html"}, Case{"/index.html", index, "text/html"},
                    Case{"/assets/app.js", "console.log(1)", "text/javascript"},
                    Case{"/sub", "sub page", "text/html"}, Case{"/sub/", "sub page", "text/html"},
                    Case{"/sub/inner.txt", "inner", "text/plain"}, Case{"/inner-link.txt", "inner", "text/plain"},
                    Case{"/client/route/42", index, "text/html"}, Case{"/api/unbound", index, "text/html"},
                    Case{"/assets/missing.js", index, "text/html"}}) {
        HttpResponse r = c.get(k.target);
        EXPECT_EQ(r.status, 200) << k.target;
        EXPECT_EQ(r.body, k.body) << k.target;
        EXPECT_EQ(r.header("content-type"), k.type) << k.target;
        EXPECT_EQ(r.header("cache-control"), no_cache) << k.target;
    }
    // Nothing outside the folder, however the path is spelt.
    for (const char* t : {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/sub/..%2f..%2fsecret.txt",
                          "/link.txt", "/up/secret.txt", "//etc/passwd", "/%2fetc%2fpasswd", "/index.html%00.js",
                          "/sub/%2e%2e/%2e%2e/secret.txt", "/%ff%fe"}) {
        HttpResponse r = c.get(t);
        // An escape is answered exactly like an unknown client route, with 200 and the index, so
        // the reply doesn't reveal whether the outside file exists.
        EXPECT_EQ(r.status, 200) << t;
        EXPECT_EQ(r.body, index) << t;
        EXPECT_EQ(r.body.find("TOP SECRET"), std::string::npos) << t;
    }
    // The fallback serves GET and HEAD. Other methods on a path without a route get a 405 from it,
    // where a router without a fallback says 404.
    EXPECT_EQ(c.request("POST", "/api/unbound").status, 405);
    EXPECT_EQ(c.request("DELETE", "/").status, 405);
    HttpResponse head = c.request("HEAD", "/assets/app.js");
    EXPECT_EQ(head.header("content-length"), "14");
    EXPECT_EQ(head.body, "");
    // Routes keep their precedence over files.
    EXPECT_EQ(c.get("/api/tasks/stats").body, "stats");
    // A route that matched keeps the request even when its parameter doesn't parse. The 400 isn't
    // turned into an index page by the fallback.
    EXPECT_EQ(c.get("/api/tasks/x").status, 400);
}

TEST(HttpStatic, NoFallbackWithoutIndex) {
    TempDir dir;
    testing_support::write_file(dir / "web/app.js", "x");
    http::Router router = base_router();
    EXPECT_FALSE(router.static_fallback(dir / "web"));
    TestServer s(std::move(router));
    HttpClient c(s.port());
    for (const char* t : {"/", "/app.js", "/api/unbound", "/client/route"}) {
        HttpResponse r = c.get(t);
        EXPECT_EQ(r.status, 404) << t;
        EXPECT_EQ(r.body, "") << t;
        EXPECT_EQ(r.header("cache-control"), no_cache) << t;
    }
}

// The index is looked up for each request and not kept from setup. It is deleted after
// static_fallback has accepted the folder, and requests then get a 404 instead of a remembered
// copy.
TEST(HttpStatic, IndexRemovedAfterStartGives404) {
    TempDir dir;
    testing_support::write_file(dir / "web/index.html", "x");
    http::Router router;
    ASSERT_TRUE(router.static_fallback(dir / "web"));
    fs::remove(dir / "web/index.html");
    TestServer s(std::move(router));
    HttpClient c(s.port());
    EXPECT_EQ(c.get("/anything").status, 404);
}

TEST(HttpGuard, AnswersFirstWithoutCacheControl) {
    TempDir dir;
    testing_support::write_file(dir / "web/index.html", "index");
    http::Router router = base_router();
    // Counts handler runs. Atomic, because the handler runs on a server thread while the test
    // reads it from its own.
    std::atomic<int> reached{0};
    router.post("/api/count", [&](http::Request&) {
        ++reached;
        return text("ok");
    });
    router.static_fallback(dir / "web");
    http::Guard guard = [](const http::Request& req) -> std::optional<http::Response> {
        auto host = req.header("host");
        if (!host || host->substr(0, 9) != "127.0.0.1")
            return http::text_reply(403, "Forbidden: invalid Host header, and long enough to compress");
        return std::nullopt;
    };
    TestServer s(std::move(router), guard);
    HttpClient c(s.port());
    // A route, a static file and an unknown path all get the same 403, so the guard runs before
    // the router has a say.
    for (const char* t : {"/api/tasks/stats", "/", "/nothing-here"}) {
        HttpResponse r = c.get(t, {{"Host", "192.168.1.5:8848"}});
        EXPECT_EQ(r.status, 403) << t;
        EXPECT_EQ(r.body, "Forbidden: invalid Host header, and long enough to compress") << t;
        EXPECT_FALSE(r.header("cache-control")) << t;
    }
    // Shows how the layers nest: compression wraps the guard and applies to its 59-byte reply,
    // while Cache-Control is added further in and is therefore absent.
    HttpResponse gz = c.get("/api/tasks/stats", {{"Host", "evil"}, {"Accept-Encoding", "gzip"}});
    EXPECT_EQ(gz.header("content-encoding"), "gzip");
    EXPECT_FALSE(gz.header("cache-control"));
    // A refused request's handler never runs, and its unread body ends the connection.
    HttpResponse refused = c.request("POST", "/api/count", {{"Host", "evil"}}, std::string(5000, 'x'));
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(c.server_closed());
    EXPECT_EQ(reached.load(), 0);
    // The refusal ended the first connection, so the accepted requests need a new one. They also
    // show that the counter can move, without which the zero above would prove little.
    HttpClient c2(s.port());
    EXPECT_EQ(c2.get("/api/tasks/stats").header("cache-control"), no_cache);
    EXPECT_EQ(c2.request("POST", "/api/count", {}, "x").body, "ok");
    EXPECT_EQ(reached.load(), 1);
    // Without any Host header at all.
    HttpResponse bare = c2.raw("GET /api/tasks/stats HTTP/1.1\r\n\r\n");
    // HTTP/1.1 requires a Host header, yet this request isn't turned away by the parser. It
    // reaches the guard, which sees no value and refuses it like a wrong host.
    EXPECT_EQ(bare.status, 403);
}

TEST(HttpServer, PeerAddressKeepAliveAndClose) {
    TestServer s(base_router());
    HttpClient c(s.port());
    HttpResponse a = c.get("/api/peer");
    HttpResponse b = c.get("/api/peer");
    EXPECT_EQ(a.body.substr(0, 10), "127.0.0.1 ");
    // A port of 0 would mean that the address was never filled in from the socket.
    EXPECT_NE(a.body, "127.0.0.1 0");
    EXPECT_EQ(a.body, b.body);  // the same kept-alive connection
    HttpClient other(s.port());
    // The first connection is still open, so the system must give the second one a different port.
    // That is what makes the port usable as an identity.
    EXPECT_NE(other.get("/api/peer").body, a.body);
    HttpResponse closing = c.get("/api/peer", {{"Connection", "close"}});
    EXPECT_EQ(closing.status, 200);
    EXPECT_TRUE(c.server_closed());
    // Malformed request heads get 400 and the connection ends.
    HttpClient bad(s.port());
    // The second line has no colon and so is no header field. After such a head the server can't
    // tell where the next request would begin, hence the close.
    HttpResponse r = bad.raw("GET /x HTTP/1.1\r\nBad Header\r\n\r\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(bad.server_closed());
    // HTTP/1.0 without keep-alive: closed after the reply.
    HttpClient old(s.port());
    HttpResponse o = old.raw("GET /api/tasks/stats HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(o.body, "stats");
    EXPECT_TRUE(old.server_closed());
}

TEST(HttpBody, LimitsPerRouteCountBytesRead) {
    http::Router router;
    // Holds for routes that name no limit of their own; a route's body_limit replaces it.
    router.set_default_body_limit(4096);
    // The two handlers reach the body by different ways, as raw bytes and through the JSON
    // decoder, so that both can be held to the same limit and the same error text.
    auto report = [](http::Request& q) { return text(std::to_string(q.body.read_all().size())); };
    auto decode = [](http::Request& q) { return http::json_reply(q.json_value()); };
    router.post("/api/small", decode, {.body_limit = 100});
    router.post("/api/default", decode);
    router.post("/api/size", report);
    router.post("/api/size-small", report, {.body_limit = 100, .blocking = false});
    // Authentication comes first and wins over a broken or oversized body.
    router.post("/api/auth-first", [](http::Request&) { return http::text_reply(401, "no token"); });
    TestServer s(std::move(router));
    const http::Headers json = {{"Content-Type", "application/json"}};
    // Builds a JSON string of exactly n bytes, quotes included: 100 gives 98 letters and two
    // quotes. n must be at least 2, or the unsigned subtraction wraps round to a huge length.
    auto body_of = [](std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };

    struct Case {
        const char* target;
        std::size_t size;
        unsigned status;
    };
    // The limit is inclusive: a body of exactly 100 or 4096 bytes passes and one byte more is
    // refused, for the route's own limit as for the default.
    for (auto k : {Case{"/api/small", 100, 200}, Case{"/api/small", 101, 413}, Case{"/api/default", 4096, 200},
                   Case{"/api/default", 4097, 413}}) {
        // A new connection for each row, since a 413 closes the one it was sent on.
        HttpClient c(s.port());
        HttpResponse r = c.request("POST", k.target, {{"Content-Type", "application/json"}}, body_of(k.size));
        EXPECT_EQ(r.status, k.status) << k.target << " " << k.size;
        if (k.status == 413) {
            EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_TRUE(c.server_closed());
        }
    }
    // Raw bodies are refused the same way when the handler reads them.
    {
        HttpClient c(s.port());
        EXPECT_EQ(c.request("POST", "/api/size-small", {}, std::string(100, 'r')).body, "100");
        HttpResponse r = c.request("POST", "/api/size-small", {}, std::string(101, 'r'));
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    }
    // Chunked bodies have no length up front: the bytes read count.
    {
        HttpClient c(s.port());
        // 60 bytes is 3c in hexadecimal, the size line of each chunk. Two chunks make 120 bytes,
        // so neither breaks the limit of 100 alone but their sum does, and the same body fits the
        // default of 4096 on /api/size.
        std::string chunk(60, 'x');
        std::string req = "POST /api/small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n3c\r\n" + chunk + "\r\n3c\r\n" + chunk + "\r\n0\r\n\r\n";
        HttpResponse r = c.raw(req, "POST");
        EXPECT_EQ(r.status, 413);
        HttpClient c2(s.port());
        std::string ok = "POST /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3c\r\n" + chunk + "\r\n3c\r\n" + chunk + "\r\n0\r\n\r\n";
        EXPECT_EQ(c2.raw(ok, "POST").body, "120");
        EXPECT_EQ(c2.get("/nothing").status, 404);  // the connection goes on
    }
    // A handler that refuses first answers with its own reply, whatever the body.
    {
        HttpClient c(s.port());
        // 10000 bytes exceed the default limit, but this handler never touches the body, so the
        // limit isn't what answers. The unread rest is the reason the connection closes.
        HttpResponse r = c.request("POST", "/api/auth-first", json, std::string(10000, 'x'));
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "no token");
        EXPECT_TRUE(c.server_closed());
        HttpClient c2(s.port());
        // "zz" is no hexadecimal chunk size. Because the body is parsed when it is read and not
        // before, the handler's 401 still comes out; the same bytes sent to a handler that decodes
        // the body give a 400.
        std::string broken = "POST /api/auth-first HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "zz\r\nxx\r\n";
        EXPECT_EQ(c2.raw(broken, "POST").status, 401);
        HttpClient c3(s.port());
        std::string broken_json = "POST /api/small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n";
        HttpResponse b = c3.raw(broken_json, "POST");
        EXPECT_EQ(b.status, 400);
        // rfind with position 0 can match at the very start or nowhere, so this tests for a
        // prefix. The words after it come from the parser and are left open.
        EXPECT_EQ(b.body.rfind("Failed to buffer the request body: ", 0), 0u) << b.body;
    }
    // Expect: 100-continue is answered before the body is read.
    {
        HttpClient c(s.port());
        // The interim 100 must not be mistaken for the answer: the final status is 200, and the
        // handler has counted all 50 bytes.
        HttpResponse r = c.request("POST", "/api/size", {{"Expect", "100-continue"}}, std::string(50, 'y'));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "50");
    }
}

// A route may decide its limit from the request head (here from a path parameter), before any
// byte of the body is read; when the decision fails, the route's own limit holds.
TEST(HttpBody, ALimitDecidedFromTheRequestHead) {
    http::Router router;
    auto size = [](http::Request& q) { return text(std::to_string(q.body.read_all().size())); };
    // The callback's result takes precedence over body_limit, upwards too: /5000 admits 5000 bytes
    // although the fixed limit is 10. For "broken" the callback throws, and the 10 and 11 byte
    // rows show the fixed limit in force again.
    router.post("/api/up-to/{n}", size, {.body_limit = 10, .body_limit_for = [](const http::Request& q) {
        for (const auto& [k, v] : q.params)
            if (k == "n" && v != "broken") return static_cast<std::uint64_t>(std::stoull(v));
        throw std::runtime_error("no limit");
    }});
    TestServer s(std::move(router));
    struct Case {
        const char* target;
        std::size_t size;
        unsigned status;
    };
    for (auto k : {Case{"/api/up-to/50", 50, 200}, Case{"/api/up-to/50", 51, 413}, Case{"/api/up-to/5000", 5000, 200},
                   Case{"/api/up-to/broken", 10, 200}, Case{"/api/up-to/broken", 11, 413}}) {
        HttpClient c(s.port());
        HttpResponse r = c.request("POST", k.target, {}, std::string(k.size, 'b'));
        EXPECT_EQ(r.status, k.status) << k.target << " " << k.size;
        if (k.status == 200) { EXPECT_EQ(r.body, std::to_string(k.size)); }
    }
    // Refused on the announced length while the body is still unsent.
    HttpClient c(s.port());
    // Sends 4 of the 1000000 announced bytes. The reply has to come from the length alone, because
    // a server that waited for the body would leave the read below without an answer.
    c.send_raw("POST /api/up-to/50 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nbbbb");
    EXPECT_EQ(c.read_response("POST").status, 413u);
}

// A binding's head check decides before any byte of the body is read: a refusal is answered at
// once with the layers' headers and the connection closes (its body unread); a request without a
// body keeps its connection; what the check found reaches the handler; a throw is a 500.
TEST(HttpBody, AHeadCheckDecidesBeforeTheBody) {
    std::atomic<int> handled{0};
    http::Router router;
    auto check = [](http::Request& q) -> std::optional<http::Response> {
        if (q.header("X-Key") == "throw") throw std::runtime_error("check broken on purpose");
        if (q.header("X-Key") != "ok") return http::text_reply(401, "no key");
        // Wrapped in std::string because any_cast needs the exact type: a bare literal would be
        // stored as const char* and the handler's cast would find nothing.
        q.context = std::string("key ok");
        return std::nullopt;
    };
    auto handler = [&handled](http::Request& q) {
        ++handled;
        // The pointer form of any_cast gives null instead of throwing when the type doesn't match,
        // so a context that failed to arrive shows as "nothing" in the reply.
        const auto* found = std::any_cast<std::string>(&q.context);
        return text((found ? *found : "nothing") + " " + std::to_string(q.body.read_all().size()));
    };
    router.post("/api/checked", handler, {.head_check = check});
    router.get("/api/checked", handler, {.head_check = check});
    TestServer s(std::move(router));

    struct Case {
        const char* method;
        const char* key;
        std::size_t body;
        unsigned status;
        const char* reply;
        // Whether the connection is to end: true just for rows that are refused and have a body,
        // since those bytes remain unread. It is checked by the presence of a Connection header,
        // which a kept connection doesn't carry.
        bool closes;
    };
    const Case cases[] = {
        {"POST", "ok", 10, 200, "key ok 10", false},    {"GET", "ok", 0, 200, "key ok 0", false},
        {"GET", "none", 0, 401, "no key", false},        {"POST", "none", 10, 401, "no key", true},
        {"POST", "throw", 10, 500, "", true},            {"GET", "throw", 0, 500, "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.key);
        HttpClient c(s.port());
        HttpResponse r = c.request(k.method, "/api/checked", {{"X-Key", k.key}}, std::string(k.body, 'b'));
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.body, k.reply);
        EXPECT_EQ(r.header("Cache-Control"), no_cache);
        EXPECT_EQ(r.header("Connection").has_value(), k.closes);
    }
    // Two of the six rows have the right key, so two handler runs. A check that answered but still
    // let the handler run would raise the count.
    EXPECT_EQ(handled.load(), 2);

    // Refused while a megabyte is announced and none of it sent.
    HttpClient c(s.port());
    c.send_raw("POST /api/checked HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: none\r\nContent-Length: 1000000\r\n\r\n");
    HttpResponse r = c.read_response("POST");
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.server_closed(std::chrono::seconds(10)));
    EXPECT_EQ(handled.load(), 2);
}

// Bodies above the spool threshold go to a file in the spool folder and smaller ones stay in
// memory. The handler records which it was, and reading, saving and cleaning up are checked for
// both, with the limit still holding for a body whose length isn't announced.
TEST(HttpBody, LargeBodiesAreSpooledToAFile) {
    TempDir spool;
    http::Router router;
    std::mutex m;
    std::vector<std::string> seen;
    router.post("/api/upload", [&](http::Request& q) {
        std::lock_guard lock(m);
        seen.push_back(q.body.spooled() ? q.body.spool_path().string() : "");
        // A sibling of the spool folder and not a file inside it, because the test ends by waiting
        // for that folder to become empty. No TempDir owns this path, so it is removed by hand at
        // the end.
        auto target = spool.path().parent_path() / (spool.path().filename().string() + "-saved");
        if (q.query == "save") {
            q.body.save_to(target, 0644);
            return text(testing_support::read_file(target) == std::string(20000, 'u') ? "saved" : "bad");
        }
        // "bad" just means other than 20000 times the letter u. The short body is expected to
        // report "5 bad", which confirms its size and that it was readable from memory.
        return text(std::to_string(q.body.size()) + " " + (q.body.read_all() == std::string(20000, 'u') ? "same" : "bad"));
    });
    TempDir out;
    router.post("/api/upload-capped", [&](http::Request& q) {
        q.body.save_to(out / "capped.bin", 0644);
        return text("saved");
    }, {.body_limit = 5000, .blocking = false});
    http::ServerOptions options;
    // With 1024 as the threshold, the 20000-byte bodies are spooled and the 5-byte one isn't.
    options.spool_threshold = 1024;
    options.spool_dir = spool.path();
    TestServer s(std::move(router), {}, options);
    HttpClient c(s.port());
    EXPECT_EQ(c.request("POST", "/api/upload", {}, std::string(20000, 'u')).body, "20000 same");
    EXPECT_EQ(c.request("POST", "/api/upload?save", {}, std::string(20000, 'u')).body, "saved");
    EXPECT_EQ(c.request("POST", "/api/upload", {}, "small").body, "5 bad");
    // Over the limit (known only while reading: chunked), nothing is saved.
    HttpClient chunked(s.port());
    std::string slice(4000, 'c');
    HttpResponse capped = chunked.raw("POST /api/upload-capped HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "fa0\r\n" + slice + "\r\nfa0\r\n" + slice + "\r\n0\r\n\r\n", "POST");
    // fa0 is 4000, so the first chunk is within the limit of 5000 and the second takes the total
    // to 8000. By then a part has been received, and save_to must still leave no file under the
    // target name.
    EXPECT_EQ(capped.status, 413);
    EXPECT_FALSE(fs::exists(out / "capped.bin"));
    // The capped route doesn't record anything, so these are the three uploads. They ran one after
    // another, each answered before the next was sent, so their order is fixed.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(fs::path(seen[0]).parent_path(), spool.path());
    EXPECT_EQ(seen[2], "");
    // The spool files go away with their requests.
    EXPECT_TRUE(testing_support::eventually([&] { return fs::is_empty(spool.path()); }));
    std::error_code ec;
    // The error_code overload keeps the cleanup from throwing if the file isn't there.
    fs::remove(spool.path().parent_path() / (spool.path().filename().string() + "-saved"), ec);
}

// A route with its own spool folder writes even a 3-byte body to disk, whatever its size, and the
// folder need not exist beforehand. An empty body is the exception and creates no file.
TEST(HttpBody, RouteSpoolFolderTakesEveryByte) {
    TempDir dir;
    const fs::path own = dir / "incoming";  // created by the first spooled body
    http::Router router;
    std::mutex m;
    std::vector<std::string> seen;
    router.post("/api/own-spool", [&](http::Request& q) {
        std::lock_guard lock(m);
        seen.push_back(q.body.spooled() ? q.body.spool_path().parent_path().string() : "memory");
        return text(q.body.read_all());
    }, {.body_limit = 100, .spool_dir = own});
    TestServer s(std::move(router));
    HttpClient c(s.port());
    EXPECT_EQ(c.request("POST", "/api/own-spool", {}, "abc").body, "abc");
    EXPECT_EQ(c.request("POST", "/api/own-spool", {}, "").body, "");
    EXPECT_EQ(c.request("POST", "/api/own-spool", {}, std::string(101, 'x')).status, 413);
    // Three entries, the refused request included: its handler was entered and recorded the body,
    // and the 413 arose when read_all went past the limit of 100.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], own.string());
    EXPECT_EQ(seen[1], "memory");  // an empty body has no file
    EXPECT_TRUE(testing_support::eventually([&] { return fs::is_empty(own); }));
}

// Follows a WebSocket from handshake to close, first ended by the client and then by the server,
// and checks that the guard and the other layers still apply to the request that opens it.
TEST(HttpWebSocket, EchoThroughTheLayers) {
    http::Router router = base_router();
    std::mutex m;
    std::condition_variable cv;
    // Hands the server's end of the session over to the test. The upgrade callback stores it on a
    // server thread, so it is accessed under m, and cv announces it.
    std::shared_ptr<http::WebSocket> open_ws;
    int closes = 0;
    router.get("/ws/echo", [&](http::Request& q) {
        // Decided before any upgrade is promised, so a bad token gets an ordinary HTTP reply.
        if (q.query_map()["token"] != "good") return http::text_reply(401, "no token");
        return http::upgrade_reply([&](std::shared_ptr<http::WebSocket> ws) {
            // The callbacks are registered before the socket is published through open_ws, so the
            // test never holds one whose handlers are missing.
            ws->on_text([ws](std::string t) { ws->send_text("echo: " + t); });
            ws->on_close([&] {
                std::lock_guard lock(m);
                ++closes;
                cv.notify_all();
            });
            std::lock_guard lock(m);
            open_ws = ws;
            cv.notify_all();
        });
    });
    http::Guard guard = [](const http::Request& q) -> std::optional<http::Response> {
        if (q.header("origin") == "http://evil") return http::text_reply(403, "Forbidden: cross-origin not allowed");
        return std::nullopt;
    };
    TestServer s(std::move(router), guard);
    {
        WsClient ws(s.port(), "/ws/echo?token=good");
        EXPECT_EQ(ws.handshake().header("cache-control"), no_cache);
        ws.send_text("hi");
        EXPECT_EQ(ws.receive_text(), "echo: hi");
        ws.send_text("村委会");
        EXPECT_EQ(ws.receive_text(), "echo: 村委会");
        std::shared_ptr<http::WebSocket> server_side;
        {
            std::unique_lock lock(m);
            // The client may finish its handshake before the callback has stored the socket. The
            // predicate covers both orders, and the time limit turns a lost session into a failure
            // instead of a hang.
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return open_ws != nullptr; }));
            // Copied under the lock so that the socket can be used afterwards without holding m,
            // which on_close needs as well.
            server_side = open_ws;
        }
        EXPECT_EQ(server_side->peer().ip, "127.0.0.1");
        // Pushed from another thread, in order.
        std::thread pusher([server_side] {
            for (int i = 0; i < 50; ++i) server_side->send_text("push " + std::to_string(i));
        });
        pusher.join();
        // Read after the sender has finished, so the 50 messages had to be queued somewhere
        // without loss or reordering.
        for (int i = 0; i < 50; ++i) EXPECT_EQ(ws.receive_text(), "push " + std::to_string(i));
        ws.close();
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return closes == 1; }));
        EXPECT_FALSE(server_side->is_open());
        // The handle is still valid because the test shares ownership, but the session is over.
        // Sending must neither throw nor crash.
        server_side->send_text("after close");  // ignored
        // Needed for the next session: with the old socket left in place, its wait for a non-null
        // open_ws would succeed at once and return the closed one. The lock taken for the wait
        // above is still held here.
        open_ws.reset();
    }
    {
        // The server closes.
        WsClient ws(s.port(), "/ws/echo?token=good");
        std::shared_ptr<http::WebSocket> server_side;
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return open_ws != nullptr; }));
            server_side = open_ws;
            open_ws.reset();
        }
        server_side->send_text("bye");
        // Called directly after send_text, so close has to let the queued "bye" out first. The
        // client then gets nullopt, which marks the end of the session.
        server_side->close();
        EXPECT_EQ(ws.receive_text(), "bye");
        EXPECT_EQ(ws.receive_text(), std::nullopt);
        std::unique_lock lock(m);
        // The count runs on from the first session, so 2 means exactly one more close.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return closes == 2; }));
    }
    // Refusals travel as plain replies: the handler's 401, the guard's 403, a non-upgrade request.
    EXPECT_THROW(WsClient(s.port(), "/ws/echo?token=bad"), std::runtime_error);
    EXPECT_THROW(WsClient(s.port(), "/ws/echo?token=good", {{"Origin", "http://evil"}}), std::runtime_error);
    HttpClient c(s.port());
    // With a good token the handler offers an upgrade that this plain GET never asked for, which
    // gives a 400. With a bad token the handler's 401 comes first, so the missing upgrade is
    // noticed only after the handler has run.
    HttpResponse plain = c.get("/ws/echo?token=good");
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(c.get("/ws/echo?token=bad").status, 401);
}

// Combines slow jobs, few workers and a shared mutex. Were the slow handlers to occupy the
// workers, the short requests would have to wait for them; were two handlers to get past the mutex
// together, the final count would be too low.
TEST(HttpConcurrency, SharedMutexResourceNeverDeadlocks) {
    http::Router router;
    std::mutex db;
    long counter = 0;
    std::atomic<int> blocking_running{0};
    router.post("/api/counter", [&](http::Request&) {
        std::lock_guard lock(db);
        long v = counter;
        // Widens the gap between reading and writing the counter. Without mutual exclusion two
        // handlers could read the same value, and one increment would be lost.
        std::this_thread::yield();
        counter = v + 1;
        return text(std::to_string(counter));
    });
    router.post("/api/long", [&](http::Request&) {
        ++blocking_running;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        --blocking_running;
        return text("long done");
    }, {.body_limit = std::nullopt, .blocking = true});
    // Answers "overlap" if a slow job is still running at that moment, so the reply itself shows
    // whether this request had to wait.
    router.get("/api/while-long", [&](http::Request&) { return text(blocking_running.load() > 0 ? "overlap" : "alone"); });
    http::ServerOptions options;
    // Fewer workers than the four slow jobs, which would fill both if they ran there.
    options.worker_threads = 2;
    options.io_threads = 2;
    TestServer s(std::move(router), {}, options);

    // Long jobs on the blocking pool leave the two workers free.
    std::vector<std::future<std::string>> longs;
    for (int i = 0; i < 4; ++i)
        longs.push_back(std::async(std::launch::async, [&] { return HttpClient(s.port()).request("POST", "/api/long").body; }));
    // Without this wait the next request could arrive before any slow job has begun and report
    // "alone".
    ASSERT_TRUE(testing_support::eventually([&] { return blocking_running.load() > 0; }));
    EXPECT_EQ(HttpClient(s.port()).get("/api/while-long").body, "overlap");

    constexpr int clients = 24, per_client = 25;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&] {
            HttpClient c(s.port());
            for (int i = 0; i < per_client; ++i)
                if (c.request("POST", "/api/counter").status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    for (auto& f : longs) EXPECT_EQ(f.get(), "long done");
    // 24 clients with 25 requests each make 600. This counts the replies and the check after it
    // the increments, so a lost answer and a lost update show up separately.
    EXPECT_EQ(ok.load(), clients * per_client);
    std::lock_guard lock(db);
    EXPECT_EQ(counter, clients * per_client);
}

TEST(HttpServer, BindErrorsAndRunBlocking) {
    // Port 0 lets the system pick a free one, and port() tells which. The listener stays alive
    // through the next check, because its hold on the port is what makes the second bind fail.
    http::Listener first = http::bind_listener("127.0.0.1", 0);
    EXPECT_EQ(first.address(), "127.0.0.1");
    EXPECT_THROW(http::bind_listener("127.0.0.1", first.port()), std::system_error);
    EXPECT_THROW(http::bind_listener("not-an-address", 0), std::system_error);
    auto f = http::run_blocking([] { return 6 * 7; });
    // A bounded wait first, as get() alone would block for ever if the job never ran.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);
    // The exception is thrown on the pool's thread, kept in the future and rethrown by get() on
    // this one.
    auto g = http::run_blocking([]() -> int { throw std::runtime_error("x"); });
    EXPECT_THROW(g.get(), std::runtime_error);
}

// The limits are long beside the pauses the test takes on purpose, and every "not before" is
// counted from an instant before the server's own clock starts, so that a loaded machine that
// delays the test's threads can neither make a limit look broken nor cut a peer that keeps sending.
TEST(HttpTimeouts, ConnectionsThatStopSendingAreDroppedWithoutReply) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    http::Router router = base_router();
    router.post("/api/size", [](http::Request& q) { return text(std::to_string(q.body.read_all().size())); });
    // A promise can be fulfilled just once, a second set_value throws. That fits here because a
    // single WebSocket is opened in this test.
    std::promise<void> ws_closed;
    router.get("/ws/echo", [&ws_closed](http::Request&) {
        return http::upgrade_reply([&ws_closed](std::shared_ptr<http::WebSocket> ws) {
            ws->on_text([ws](std::string t) { ws->send_text("echo: " + t); });
            ws->on_close([&ws_closed] { ws_closed.set_value(); });
        });
    });
    http::ServerOptions options;
    options.head_timeout = 1500ms;
    options.idle_timeout = 2000ms;
    options.body_stall_timeout = 1500ms;
    TestServer s(std::move(router), {}, options);
    // Closed without a byte of reply, and not before `limit` after `since`.
    auto closed_after = [](HttpClient& c, std::chrono::milliseconds limit, Clock::time_point since) {
        // 30 seconds is an upper bound for a slow machine and far above the limits. The call
        // returns as soon as the connection ends.
        EXPECT_TRUE(c.server_closed(30s));
        EXPECT_GE(Clock::now() - since, limit);
    };

    // Half a request head, and a head that trickles in past its limit.
    const auto t0 = Clock::now();
    HttpClient half(s.port());
    // The blank line that ends a head is missing, so the server keeps waiting for more.
    half.send_raw("GET /api/tasks/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    HttpClient trickle(s.port());
    trickle.send_raw("GET /api/tasks/stats HTTP/1.1\r\n");
    bool trickle_closed = false;
    // Each round sends a byte and then waits up to 50 ms for the close, so 600 rounds last about
    // 30 seconds at most. Since bytes keep arriving, the connection can only be dropped if the
    // limit covers the head as a whole and not the pause between bytes.
    for (int i = 0; i < 600 && !trickle_closed; ++i) {
        trickle.send_raw("X");
        trickle_closed = trickle.server_closed(50ms);
    }
    EXPECT_TRUE(trickle_closed);
    // Meanwhile a fresh connection is served.
    HttpClient fresh(s.port());
    EXPECT_EQ(fresh.get("/api/tasks/stats").body, "stats");
    closed_after(half, options.head_timeout, t0);

    // A kept-alive connection is kept within its idle limit and dropped after it; so is one that
    // never sends anything.
    const auto t1 = Clock::now();
    HttpClient silent(s.port());
    HttpClient idle(s.port());
    std::string peer = idle.get("/api/peer").body;
    std::this_thread::sleep_for(200ms);
    // Taken before the request goes out. The idle period starts after its reply, so the measured
    // time can't come out shorter than the limit.
    const auto asked_again = Clock::now();
    EXPECT_EQ(idle.get("/api/peer").body, peer);  // still the same connection
    closed_after(idle, options.idle_timeout, asked_again);
    closed_after(silent, options.idle_timeout, t1);

    // A body that keeps sending completes, however slowly; one that stalls is dropped.
    HttpClient slow(s.port());
    slow.send_raw("POST /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12\r\n\r\n");
    // Twelve pauses of 100 ms, each far below the 1500 ms stall limit.
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(100ms);
        slow.send_raw("x");
    }
    HttpResponse done = slow.read_response("POST");
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "12");
    const auto t2 = Clock::now();
    HttpClient stalled(s.port());
    // 4 of 12 announced bytes and then silence. The head is complete, so it is the body's limit
    // that applies here and not the head's.
    stalled.send_raw("POST /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12\r\n\r\nxxxx");
    closed_after(stalled, options.body_stall_timeout, t2);

    // A WebSocket session is not an idle HTTP connection.
    WsClient ws(s.port(), "/ws/echo");
    // 2300 ms of silence, past the idle limit of 2000 ms. The echo that follows shows that the
    // session wasn't counted as idle.
    std::this_thread::sleep_for(options.idle_timeout + 300ms);
    ws.send_text("still here");
    EXPECT_EQ(ws.receive_text(), "echo: still here");
    ws.close();
    EXPECT_EQ(ws_closed.get_future().wait_for(10s), std::future_status::ready);
}

// The counterpart to the dropped connections: with all three limits at one second, a connection
// that is in use has to outlive them several times over, whether it is busy with quick requests, a
// pipeline or one slow handler.
TEST(HttpTimeouts, BusyConnectionIsNeverCutByALimitForIdleOnes) {
    using namespace std::chrono_literals;
    constexpr auto limit = 1000ms;
    http::Router router = base_router();
    router.get("/api/slow", [&](http::Request&) {
        // For three seconds no byte moves in either direction, and no limit may count that time
        // against the client, who is waiting for the answer.
        std::this_thread::sleep_for(3 * limit);
        return text("slow");
    });
    http::ServerOptions options;
    options.head_timeout = limit;
    options.idle_timeout = limit;
    options.body_stall_timeout = limit;
    TestServer s(std::move(router), {}, options);
    HttpClient c(s.port());
    const std::string peer = c.get("/api/peer").body;
    // Quick requests one after another for several times every limit: the same connection throughout.
    auto until = std::chrono::steady_clock::now() + 3 * limit;
    int served = 0;
    while (std::chrono::steady_clock::now() < until) {
        // A changed port would mean that the connection had been replaced. This asserts instead of
        // expecting, so that a failure stops the loop and doesn't repeat for the rest of the three
        // seconds.
        ASSERT_EQ(c.get("/api/peer").body, peer) << "after " << served << " requests";
        ++served;
    }
    // Pipelined requests, and a handler that takes three times the limits.
    std::string many;
    // All 50 requests leave in one write, before any reply is read. Each names its own number, so
    // the loop that reads the replies also checks that they come back in the order of the
    // requests.
    for (int i = 0; i < 50; ++i) many += "GET /api/tasks/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    c.send_raw(many);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(c.read_response().body, "task " + std::to_string(i));
    EXPECT_EQ(c.get("/api/slow").body, "slow");
    EXPECT_EQ(c.get("/api/peer").body, peer);
    // Still, once it falls silent, the idle limit applies.
    EXPECT_TRUE(c.server_closed(30s));
}

}  // namespace http_server_test
