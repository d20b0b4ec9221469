// The bodies that all connections hold together: in memory within one budget, past it in spool
// files within another, past both refused.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "http/server_testing.hpp"
#include "support/http_client.hpp"
#include "support/process_limits.hpp"
#include "support/router_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace http_body_budget_test {

using testing_support::byte_pattern;
using testing_support::chunked_body;
using testing_support::eventually;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::RouterServer;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;

// /api/echo answers the body it read and whether it was spooled; /api/json decodes it;
// /api/throw reads it and fails; /api/small takes at most 100 bytes.
http::Router budget_router() {
    http::Router r;
    auto echo = [](http::Request& q) {
        auto res = http::text_reply(200, q.body.read_all());
        res.headers.emplace_back("X-Spooled", q.body.spooled() ? "yes" : "no");
        return res;
    };
    r.post("/api/echo", echo);
    r.post("/api/small", echo, {.body_limit = 100});
    r.post("/api/json", [](http::Request& q) { return http::json_reply(q.json_value()); });
    r.post("/api/throw", [](http::Request& q) -> http::Response {
        q.body.check();
        throw std::runtime_error("failed on purpose");
    });
    r.get("/api/ping", [](http::Request&) { return http::text_reply(200, "pong"); });
    return r;
}

// Spooling into spool, with these budgets, for one client that may fill them whole (the shares
// of them are tested on their own).
http::ServerOptions budgets(const TempDir& spool, std::uint64_t memory,
                            std::uint64_t spooled = http::ServerOptions{}.spool_budget) {
    http::ServerOptions options;
    options.share_per_peer = false;
    options.body_memory_budget = memory;
    options.spool_budget = spooled;
    options.spool_dir = spool.path();
    return options;
}

std::string post_head(std::string_view target, std::size_t length, std::string_view extra = {}) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Connections that each sent a head and the first part of a body, and stopped.
struct Stalled {
    std::vector<std::unique_ptr<HttpClient>> clients;
    std::vector<std::shared_ptr<const std::string>> bodies;  // shared, not copied
    std::vector<std::size_t> sent;

    void add(std::uint16_t port, std::string_view target, std::shared_ptr<const std::string> body, std::size_t send_now) {
        clients.push_back(std::make_unique<HttpClient>(port));
        // From the one body, not copied: the test's own memory stays out of the server's figures.
        clients.back()->send_raw(post_head(target, body->size()));
        clients.back()->send_raw(std::string_view(*body).substr(0, send_now));
        bodies.push_back(std::move(body));
        sent.push_back(send_now);
    }
    // Sends the rest of every body and reads the replies.
    std::vector<HttpResponse> finish() {
        std::vector<HttpResponse> replies;
        for (std::size_t i = 0; i < clients.size(); ++i) clients[i]->send_raw(std::string_view(*bodies[i]).substr(sent[i]));
        for (auto& c : clients) replies.push_back(c->read_response("POST"));
        return replies;
    }
};

// Whether a body as large as the whole memory budget is held in memory again (the budget is all
// given back), and the server then counts nothing held: polled, as a request gives its share back
// just after its reply is on the way, and so does this one, which the next request must not meet.
bool budget_is_free(const RouterServer& s, std::size_t budget) {
    const std::string body = byte_pattern(budget, 77);
    return eventually([&] {
               HttpClient c(s.port());
               HttpResponse r = c.request("POST", "/api/echo", {}, body);
               return r.status == 200 && r.body == body && r.header("x-spooled") == "no";
           }) &&
           eventually([&] { return http::testing::held(s.server, http::testing::Bound::body_memory, "", "").whole == 0; });
}

}  // namespace

// Unbounded, 32 stalled bodies of 4 MiB would hold 128 MiB; within an 8 MiB budget, two are held
// in memory, and the rest, with no room there for them nor for a block to spool them, are refused
// at once; the process's peak grows by little more than the budget. Meanwhile the server answers.
TEST(HttpBodyBudget, PeakMemoryStaysNearTheBudgetWhateverTheNumberOfBodies) {
    TempDir spool;
    RouterServer s(budget_router(), {}, budgets(spool, 8 * MiB));
    const auto body = std::make_shared<const std::string>(byte_pattern(4 * MiB, 5));
    const bool reset = testing_support::reset_peak_resident();
    const auto before = testing_support::peak_resident_bytes();
    ASSERT_TRUE(before.has_value());

    // Each asks before it sends its body: the refused ones send none of it.
    constexpr std::size_t n = 32;
    std::vector<std::unique_ptr<HttpClient>> held;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = std::make_unique<HttpClient>(s.port());
        c->send_raw(post_head("/api/echo", body->size(), "Expect: 100-continue\r\n"));
        const std::string status = c->read_head().substr(0, 12);
        if (status == "HTTP/1.1 503") {
            ++refused;
            continue;
        }
        EXPECT_EQ(status, "HTTP/1.1 100");
        c->send_raw(std::string_view(*body).substr(0, body->size() - 1));
        held.push_back(std::move(c));
    }
    HttpClient other(s.port());
    EXPECT_EQ(other.get("/api/ping").body, "pong");
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(refused, n - 2);
    const auto peak = testing_support::peak_resident_bytes();
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(*peak - *before, 8 * MiB + 40 * MiB) << "peak reset: " << reset;
    for (auto& c : held) {
        c->send_raw(std::string_view(*body).substr(body->size() - 1));
        HttpResponse r = c->read_response("POST");
        EXPECT_TRUE(r.body == *body);
        EXPECT_EQ(r.header("x-spooled"), "no");
    }
    EXPECT_TRUE(fs::is_empty(spool.path()));
}

// Every way a body held in memory can end gives its share of the budget back: answered,
// refused, failed in its handler, cut off by the client, over its limit.
TEST(HttpBodyBudget, EveryEndOfABodyGivesItsShareBack) {
    TempDir spool;
    RouterServer s(budget_router(), {}, budgets(spool, 1 * MiB));
    const std::uint16_t port = s.port();

    // Four stalled bodies of 256 KiB fill the budget; the twelve after them find no room, not even
    // for a block to spool them.
    Stalled stalled;
    for (std::size_t i = 0; i < 4; ++i)
        stalled.add(port, "/api/echo", std::make_shared<const std::string>(byte_pattern(256 * KiB, 10 + i)), 128 * KiB);
    EXPECT_TRUE(eventually([&] { return http::testing::held(s.server, http::testing::Bound::body_memory, "", "").whole == 1 * MiB; }));
    for (std::size_t i = 0; i < 12; ++i) {
        HttpClient c(port);
        c.send_raw(post_head("/api/echo", 256 * KiB, "Expect: 100-continue\r\n"));
        EXPECT_EQ(c.read_head().substr(0, 12), "HTTP/1.1 503") << i;
    }
    auto replies = stalled.finish();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_TRUE(replies[i].body == *stalled.bodies[i]) << i;
        EXPECT_EQ(replies[i].header("x-spooled"), "no") << i;
    }
    EXPECT_TRUE(budget_is_free(s, 1 * MiB));

    const auto quarter_body = std::make_shared<const std::string>(byte_pattern(256 * KiB, 3));
    const std::string& quarter = *quarter_body;
    struct Case {
        const char* what;
        std::function<void()> end;
    };
    const std::vector<Case> cases = {
        {"the handler failed", [&] {
             for (int i = 0; i < 4; ++i) {
                 HttpClient c(port);
                 EXPECT_EQ(c.request("POST", "/api/throw", {}, quarter).status, 500);
             }
         }},
        {"not JSON", [&] {
             for (int i = 0; i < 4; ++i) {
                 HttpClient c(port);
                 EXPECT_EQ(c.request("POST", "/api/json", {{"Content-Type", "application/json"}}, quarter).status, 400);
             }
         }},
        {"cut off by the client", [&] {
             // The server holds all four in memory before they are cut off. It places a body
             // before it asks for it (100 Continue); one placed while the room of the request
             // before was still held went to a spool file instead, and the four are cut and
             // sent again.
             EXPECT_TRUE(eventually([&] { return fs::is_empty(spool.path()); }));
             for (int attempt = 0;; ++attempt) {
                 ASSERT_LT(attempt, 20);
                 {
                     std::vector<std::unique_ptr<HttpClient>> cut;
                     for (int i = 0; i < 4; ++i) {
                         cut.push_back(std::make_unique<HttpClient>(port));
                         cut.back()->send_raw(post_head("/api/echo", quarter.size(), "Expect: 100-continue\r\n"));
                         ASSERT_EQ(cut.back()->read_head().substr(0, 12), "HTTP/1.1 100");
                         cut.back()->send_raw(std::string_view(quarter).substr(0, 1000));
                     }
                     if (fs::is_empty(spool.path())) return;
                 }
                 EXPECT_TRUE(budget_is_free(s, 1 * MiB));
                 EXPECT_TRUE(eventually([&] { return fs::is_empty(spool.path()); }));
             }
         }},
        {"chunked, over its limit", [&] {
             for (int i = 0; i < 4; ++i) {
                 HttpClient c(port);
                 HttpResponse r = c.raw("POST /api/small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                            chunked_body(std::string(101, 'x'), 7),
                                        "POST");
                 EXPECT_EQ(r.status, 413);
             }
         }},
        {"chunked, grown and spooled", [&] {
             HttpClient c(port);
             const std::string big = byte_pattern(1536 * KiB, 4);
             HttpResponse r = c.raw("POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                        chunked_body(big, 5000),
                                    "POST");
             EXPECT_TRUE(r.body == big);
             EXPECT_EQ(r.header("x-spooled"), "yes");
         }},
    };
    for (const Case& k : cases) {
        k.end();
        EXPECT_TRUE(budget_is_free(s, 1 * MiB)) << k.what;
    }
    EXPECT_TRUE(eventually([&] { return fs::is_empty(spool.path()); }));
}

// Past the memory budget and the spool budget together, a body is refused 503 and its connection
// closed, at once for a declared length (before 100 Continue), midway for a chunked one; a body
// that still fits in the spool is taken there. Once the room is given back, the same request
// succeeds.
TEST(HttpBodyBudget, NoRoomInMemoryNorSpoolIsRefused503) {
    TempDir spool;
    RouterServer s(budget_router(), {}, budgets(spool, 384 * KiB, 1 * MiB));
    const std::uint16_t port = s.port();
    const std::string refused = "Failed to buffer the request body: no room for it now, try again later";

    // 256 KiB in memory and 768 KiB in a spool file (its block of 64 KiB in memory), both stalled:
    // 256 KiB of spool room is left, and 64 KiB of memory.
    using http::testing::Bound;
    auto held = [&](Bound b) { return http::testing::held(s.server, b, "", "").whole; };
    Stalled stalled;
    stalled.add(port, "/api/echo", std::make_shared<const std::string>(byte_pattern(256 * KiB, 1)), 1000);
    ASSERT_TRUE(eventually([&] { return held(Bound::body_memory) == 256 * KiB; }));
    stalled.add(port, "/api/echo", std::make_shared<const std::string>(byte_pattern(768 * KiB, 2)), 1000);
    ASSERT_TRUE(eventually([&] { return held(Bound::spool) == 768 * KiB && held(Bound::body_memory) == 320 * KiB; }));

    const std::string half = byte_pattern(512 * KiB, 3);
    const std::string json_half = "\"" + std::string(512 * KiB - 2, 'j') + "\"";
    struct Case {
        const char* what;
        std::string sent;  // a declared length is refused on its head alone
    };
    const std::vector<Case> cases = {
        {"declared length", post_head("/api/echo", half.size())},
        {"declared length, JSON route", post_head("/api/json", json_half.size(), "Content-Type: application/json\r\n")},
        {"chunked", "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body(half, 3000)},
    };
    for (const Case& k : cases) {
        HttpClient c(port);
        c.send_raw(k.sent);
        HttpResponse r = c.read_response("POST");
        EXPECT_EQ(r.status, 503) << k.what;
        EXPECT_EQ(r.body, refused) << k.what;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << k.what;
        EXPECT_TRUE(c.server_closed(std::chrono::seconds(10))) << k.what;
    }
    // There is nothing to continue: the refusal comes at once.
    {
        HttpClient c(port);
        c.send_raw(post_head("/api/echo", half.size(), "Expect: 100-continue\r\n"));
        EXPECT_EQ(c.read_head().substr(0, 12), "HTTP/1.1 503");
    }
    // What fits in the spool's room left is taken there.
    {
        HttpClient c(port);
        const std::string fits = byte_pattern(200 * KiB, 4);
        HttpResponse r = c.request("POST", "/api/echo", {}, fits);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == fits);
        EXPECT_EQ(r.header("x-spooled"), "yes");
    }
    for (const HttpResponse& r : stalled.finish()) EXPECT_EQ(r.status, 200);
    // The room is back: the request refused before is taken.
    EXPECT_TRUE(eventually([&] {
        HttpClient c(port);
        HttpResponse r = c.request("POST", "/api/echo", {}, half);
        return r.status == 200 && r.body == half;
    }));
    EXPECT_TRUE(eventually([&] { return fs::is_empty(spool.path()); }));
}

// Every body counts in the memory of bodies, small ones too; but strangers, from however many
// addresses, leave the last share of it free for those who sign in and those signed in. With
// shares, three strangers' bodies fill what strangers may hold: a stranger's small body finds no
// room, nor a block to spool it, while a sign-in, a signed-in user's small record and a small file
// on a route that spools every byte are served. Without shares one client may fill the whole, and
// then nobody finds room.
TEST(HttpBodyBudget, ASignInAndTheSignedInFindRoomWhateverStrangersHold) {
    for (bool shares : {true, false}) {
        SCOPED_TRACE(shares ? "shares" : "no shares");
        TempDir spool, files;
        auto signed_in = [](http::Request& q) -> std::optional<http::Response> {
            if (q.header("X-Account")) {
                q.owner = std::string(*q.header("X-Account"));
                q.signed_in = true;
            }
            return std::nullopt;
        };
        auto echo = [](http::Request& q) {
            auto res = http::text_reply(200, q.body.read_all());
            res.headers.emplace_back("X-Spooled", q.body.spooled() ? "yes" : "no");
            return res;
        };
        http::Router router;
        router.post("/api/echo", echo, {.head_check = signed_in});
        router.post("/api/login", echo, {.body_limit = 4096, .signs_in = true});
        router.post("/api/file", [](http::Request& q) { return http::text_reply(200, std::to_string(q.body.read_all().size())); },
                    {.spool_dir = files.path(), .head_check = signed_in});
        http::ServerOptions options = budgets(spool, 1 * MiB, 1 * MiB);  // a share of 256 KiB each
        options.share_per_peer = shares;
        RouterServer s(std::move(router), {}, options);
        std::vector<std::unique_ptr<HttpClient>> held;
        std::vector<const char*> from = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        if (!shares) from.push_back("127.0.0.5");
        for (const char* f : from) {
            held.push_back(std::make_unique<HttpClient>(s.port(), std::chrono::seconds(60), f));
            held.back()->send_raw(post_head("/api/echo", 256 * KiB, "Expect: 100-continue\r\n"));
            EXPECT_EQ(held.back()->read_head().substr(0, 12), "HTTP/1.1 100") << f;
            held.back()->send_raw(std::string(128 * KiB, 'h'));  // well above a working pace
        }
        HttpClient sixth(s.port(), std::chrono::seconds(60), "127.0.0.6");
        const std::string login(300, 'l'), record = byte_pattern(64 * KiB, 8);
        EXPECT_EQ(sixth.request("POST", "/api/echo", {}, login).status, 503) << "a stranger";
        HttpResponse r = sixth.request("POST", "/api/login", {}, login);
        EXPECT_EQ(r.status, shares ? 200 : 503) << "a sign-in";
        if (shares) {
            EXPECT_EQ(r.header("x-spooled"), "no");
        }
        r = sixth.request("POST", "/api/echo", {{"X-Account", "clerk"}}, record);
        EXPECT_EQ(r.status, shares ? 200 : 503) << "a signed-in record";
        EXPECT_EQ(sixth.request("POST", "/api/file", {{"X-Account", "clerk"}}, record).status, shares ? 200 : 503)
            << "a signed-in file";
    }
}

// When the memory of bodies is full, a body that finds no room is refused, and the bodies that give
// least for what they hold are let go so that those after it find room: those that arrive below a
// working pace, the longest waiting first, never one that arrives at a working pace. The test asks
// once the server counts the memory full and three of its bodies below a working pace. The body
// it asks with is past the spool threshold: its only room is its block in the memory of bodies,
// looked at before the bodies are let go. (A smaller one would look for room in memory first,
// and the bodies its miss lets go on the other I/O threads may free room in time for its block.)
// On one I/O thread the four bodies wait side by side, and the round lets go the longest waiting
// of the three; on four each waits on a thread of its own, and the one at a working pace is the
// only body its thread could let go.
TEST(HttpBodyBudget, AFullMemoryOfBodiesLetsGoTheBodiesThatGiveLeast) {
    using http::testing::BodyPaces;
    for (std::size_t threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " I/O threads");
        TempDir spool;
        http::ServerOptions options = budgets(spool, 1 * MiB);
        options.spool_threshold = 256 * KiB;
        options.io_threads = threads;
        RouterServer s(budget_router(), {}, options);
        auto paces = [&] { return http::testing::bodies_by_pace(s.server); };
        // Three that stop after 100 bytes, then one sent whole but for its last byte, each read by
        // the server before the next comes, so that they wait in that order.
        Stalled stalled;
        for (std::size_t i = 0; i < 4; ++i) {
            stalled.add(s.port(), "/api/echo", std::make_shared<std::string>(byte_pattern(256 * KiB, static_cast<std::uint32_t>(i))),
                        i < 3 ? 100 : 256 * KiB - 1);
            ASSERT_TRUE(eventually([&] {
                const BodyPaces p = paces();
                return p.below + p.others == i + 1;
            })) << i;
        }
        ASSERT_TRUE(eventually([&] { return http::testing::held(s.server, http::testing::Bound::body_memory, "", "").whole == 1 * MiB; }));
        ASSERT_TRUE(eventually([&] { return paces() == BodyPaces{.below = 3, .others = 1}; }));

        EXPECT_EQ(HttpClient(s.port()).request("POST", "/api/echo", {}, byte_pattern(256 * KiB + 1, 9)).status, 503u);
        EXPECT_TRUE(stalled.clients[0]->server_closed(std::chrono::seconds(10))) << "the longest waiting below a working pace";
        if (threads == 1) {
            // One of the three is an eighth of them, and at least one: the two after it wait on.
            EXPECT_TRUE(eventually([&] {
                const BodyPaces p = paces();
                return p.below + p.others == 3;
            }));
            EXPECT_EQ(paces(), (BodyPaces{.below = 2, .others = 1}));
        }
        const std::string body = byte_pattern(64 * KiB, 9);
        EXPECT_TRUE(eventually([&] {
            HttpResponse r = HttpClient(s.port()).request("POST", "/api/echo", {}, body);
            return r.status == 200 && r.body == body;
        }));
        stalled.clients[3]->send_raw(std::string_view(*stalled.bodies[3]).substr(stalled.sent[3]));
        const HttpResponse paced = stalled.clients[3]->read_response("POST");
        EXPECT_EQ(paced.status, 200u) << "the body at a working pace";
        EXPECT_EQ(paced.body, *stalled.bodies[3]);
    }
}

}  // namespace http_body_budget_test
