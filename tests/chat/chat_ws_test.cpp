/*
 * Drives the chat WebSocket endpoint of a test server over real connections. Tests create groups
 * and post messages through the HTTP API, or broadcast straight through the hub, and then check
 * which frames each socket receives. A connection's first frame is its hello, so a test reads that
 * before it looks for anything else. Frames are handled on the server's side of the socket, so
 * tests wait for a pong, or poll the hub's senders under its mutex, before they check a result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "http/websocket.hpp"
#include "server/chat/chat.hpp"
#include "server/core/authentication.hpp"
#include "server/core/state.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace chat_ws_test {

namespace {

using nlohmann::json;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::TestServer;
using testing_support::WsClient;
using testing_support::body_of;
using testing_support::message_of;
using testing_support::add_user;

// The server is declared first because the initialisers of bob and carol add their rows through
// its state; the reverse order of destruction also keeps it alive longest.
class ChatSocket : public ::testing::Test {
protected:
    TestServer server;
    std::int64_t bob = add_user(server.state(), "bob");
    std::int64_t carol = add_user(server.state(), "carol");

    std::string token(std::int64_t id) { return issue_token(server.state().jwt_secret, id, "x", "user", 3600); }
    HeaderList bearer(std::int64_t id) { return {{"Authorization", "Bearer " + token(id)}}; }
    std::int64_t one(const std::string& query) { return server.state().lock_db()->one<std::int64_t>(query).value(); }
    std::unique_ptr<WsClient> connect(std::int64_t id) {
        return std::make_unique<WsClient>(server.port(), "/ws/chat?token=" + token(id));
    }
    // The owner is the user whose token makes the call, and the member is named in the body.
    // EXPECT is used because ASSERT cannot return from a function with a result, so after a bad
    // status the body is still parsed.
    std::int64_t group_of(std::int64_t owner, std::int64_t member) {
        HttpResponse r = server.call_json("POST", "/api/chat/groups",
                                          {{"kind", "group"}, {"name", "群"}, {"memberIds", {member}}}, bearer(owner));
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r)["id"].get<std::int64_t>();
    }
    std::int64_t send(std::int64_t from, std::int64_t group, const std::string& content) {
        HttpResponse r = server.call_json("POST", "/api/chat/groups/" + std::to_string(group) + "/messages",
                                          {{"kind", "text"}, {"content", content}}, bearer(from));
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r)["id"].get<std::int64_t>();
    }
    // Takes the hub's mutex because connections come and go while the test runs. It counts instead
    // of indexing, as senders[user] would insert an empty entry and make an absent user look
    // connected.
    bool registered(std::int64_t user) {
        std::lock_guard lock(chat_hub(server.state())->mutex);
        return chat_hub(server.state())->senders.count(user) > 0;
    }
    // Every frame sent before a ping has been handled once its pong arrives.
    static void round_trip(WsClient& ws) {
        ws.send_text(R"({"type":"ping"})");
        // The pong has to be the very next frame, so this also fails if the server answered
        // anything sent before the ping.
        EXPECT_EQ(ws.receive_text(), R"({"type":"pong"})");
    }
    // The next frame that is not a group change.
    static json next_message(WsClient& ws) {
        // Ten frames at most, so a run of group changes cannot keep the test here for good.
        for (int i = 0; i < 10; ++i) {
            std::optional<std::string> f = ws.receive_text();
            // A null json lets the caller's lookups yield null and fail their comparison, with no
            // exception thrown.
            if (!f) return nullptr;
            json j = json::parse(*f);
            if (j["type"] != "group.changed") return j;
        }
        return nullptr;
    }
    // Written out by hand so that a refused upgrade can be read as an ordinary HTTP response.
    static std::string handshake(std::string_view target, std::uint16_t port) {
        return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    }
};

}  // namespace

TEST_F(ChatSocket, GreetsAnswersPingsAndTakesReadMarks) {
    auto ws = connect(bob);
    EXPECT_EQ(ws->receive_text(), R"({"type":"hello","user":)" + std::to_string(bob) + "}");
    std::int64_t group = group_of(carol, bob);
    EXPECT_EQ(ws->receive_text(), R"({"groupId":)" + std::to_string(group) + R"(,"type":"group.changed"})");
    round_trip(*ws);

    // Needs no group filter as long as bob belongs to just the one conversation.
    auto mark = [&] {
        return one("SELECT last_read_msg_id FROM chat_members WHERE user_id = " + std::to_string(bob));
    };
    const std::string g = std::to_string(group);
    // The cases run in order against one row, so each expected value builds on those before. The
    // mark goes to 7 and stays there through a quoted group id, the lower marks 0, 3 and -9, the
    // fraction 9.0 and a number beyond 64 bits. It then rises to 12, which the wrongly cased type
    // and the malformed frames leave alone.
    struct Case {
        std::string frame;
        std::int64_t expected;
    } cases[] = {
        {R"({"type":"read","groupId":)" + g + R"(,"msgId":7})", 7},
        {R"({"type":"read","groupId":")" + g + R"(","msgId":9})", 7},
        {R"({"type":"read","groupId":)" + g + R"(,"msgId":0})", 7},
        {R"({"type":"read","groupId":)" + g + R"(,"msgId":3})", 7},
        {R"({"type":"read","groupId":)" + g + R"(,"msgId":9.0})", 7},
        {R"({"type":"read","groupId":)" + g + R"(,"msgId":-9})", 7},
        {R"({"type":"read","groupId":)" + g + R"(,"msgId":99999999999999999999})", 7},
        {R"({"type":"read","groupId":)" + g + R"(,"msgId":12})", 12},
        {R"({"type":"Read","groupId":)" + g + R"(,"msgId":50})", 12},
        {"not json", 12},
        {R"([1,2])", 12},
        {R"({"type":7})", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        ws->send_text(c.frame);
        // Without this wait the query could run before the frame was handled, and a case that
        // expects no change would pass for nothing.
        round_trip(*ws);
        EXPECT_EQ(mark(), c.expected);
    }
    // A conversation bob is not in: no row changes and nothing is answered.
    std::int64_t others = group_of(carol, carol);
    ws->send_text(R"({"type":"read","groupId":)" + std::to_string(others) + R"(,"msgId":50})");
    round_trip(*ws);
    // MAX looks at all rows of the group, so a row added for bob with mark 50 would show up too.
    EXPECT_EQ(one("SELECT MAX(last_read_msg_id) FROM chat_members WHERE group_id = " + std::to_string(others)), 0);
}

// The group is made before anyone connects, so its change notice does not get in among the frames
// read here.
TEST_F(ChatSocket, EveryConnectionOfAUserGetsEachMessage) {
    std::int64_t group = group_of(carol, bob);
    auto first = connect(bob), second = connect(bob), sender = connect(carol);
    // Takes the hello frames off first, since next_message skips group changes only and would
    // return a hello as the message.
    for (WsClient* ws : {first.get(), second.get(), sender.get()}) EXPECT_NE(ws->receive_text(), std::nullopt);

    std::int64_t id = send(carol, group, "你好");
    for (WsClient* ws : {first.get(), second.get(), sender.get()}) {
        json m = next_message(*ws);
        EXPECT_EQ(m["type"], "msg.new");
        EXPECT_EQ(m["message"]["id"], id);
        EXPECT_EQ(m["message"]["content"], "你好");
    }

    first->close();
    // The hub learns of the close on its own time, so the test waits for bob's two senders to
    // become one before it sends again.
    ASSERT_TRUE(testing_support::eventually([&] {
        std::lock_guard lock(chat_hub(server.state())->mutex);
        return chat_hub(server.state())->senders[bob].size() == 1;
    }));
    std::int64_t later = send(carol, group, "还在吗");
    EXPECT_EQ(next_message(*second)["message"]["id"], later);
    second->close();
    // The user's entry goes with the last connection, not with the first one closed.
    EXPECT_TRUE(testing_support::eventually([&] { return !registered(bob); }));
}

// The same bad token gives a plain text 400 without upgrade headers and a JSON 401 with them,
// which shows which check runs first.
TEST_F(ChatSocket, HandshakeIsCheckedBeforeTheToken) {
    HttpClient http(server.port());
    // Not a handshake: the upgrade layer's plain text, whatever the token.
    HttpResponse plain = http.get("/ws/chat?token=bad");
    EXPECT_EQ(plain.status, 400u);
    EXPECT_EQ(plain.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(plain.body, "Expected a WebSocket upgrade request");

    HttpResponse bad = HttpClient(server.port()).raw(handshake("/ws/chat?token=bad", server.port()));
    EXPECT_EQ(bad.status, 401u);
    EXPECT_EQ(bad.header("Content-Type").value_or(""), "application/json");
    EXPECT_FALSE(message_of(bad).empty());

    // Stand-alone from this machine: the first administrator, without a token.
    WsClient local(server.port(), "/ws/chat");
    std::int64_t admin = one("SELECT MIN(id) FROM users WHERE role = 'admin' AND status = 'active'");
    EXPECT_EQ(local.receive_text(), R"({"type":"hello","user":)" + std::to_string(admin) + "}");

    // Changes the setting on the running server: the request without a token that was just
    // accepted from this machine must now be refused.
    server.state().lock_db()->exec(
        "INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('loginRequired', 'true', 'x')");
    HttpResponse missing = HttpClient(server.port()).raw(handshake("/ws/chat", server.port()));
    EXPECT_EQ(missing.status, 401u);
    EXPECT_EQ(message_of(missing), "缺少 token");
    // The refusal comes before any switch of protocol, so it stays a normal HTTP response.
    EXPECT_EQ(missing.header("Upgrade"), std::nullopt);
    WsClient with_token(server.port(), "/ws/chat?token=" + token(bob));
    EXPECT_EQ(with_token.receive_text(), R"({"type":"hello","user":)" + std::to_string(bob) + "}");
}

TEST_F(ChatSocket, AClientThatStopsReadingIsCutWhileOthersReceive) {
    // The limit is not tied to one server object, so the former value is kept to be put back at
    // the end.
    const std::size_t previous = http::websocket_queue_limit();
    http::set_websocket_queue_limit(256 * 1024);
    auto stalled = connect(bob);
    auto reader = connect(carol);
    EXPECT_NE(stalled->receive_text(), std::nullopt);
    EXPECT_NE(reader->receive_text(), std::nullopt);

    // Each event is a little over 64 KiB, so the queue limit of 256 KiB is passed after a handful
    // once the socket takes no more.
    const json event = {{"type", "msg.new"}, {"message", {{"content", std::string(64 * 1024, 'x')}}}};
    int sent = 0;
    // The kernel's socket buffers take some megabytes first; then the stalled queue overflows.
    while (sent < 2000 && registered(bob)) {
        chat_broadcast(chat_hub(server.state()), {bob, carol}, event);
        ++sent;
        // Carol reads each event before the next is sent, so her queue stays short and only bob's
        // can grow past the limit.
        ASSERT_NE(reader->receive_text(), std::nullopt) << "after " << sent;
    }
    // Also covers a loop that stopped at 2000 frames just before the removal took effect.
    EXPECT_TRUE(testing_support::eventually([&] { return !registered(bob); })) << "after " << sent << " frames";
    EXPECT_TRUE(registered(carol));
    // Bob is still named as a recipient, and his absence must not keep the frame from carol.
    chat_broadcast(chat_hub(server.state()), {bob, carol}, json{{"type", "group.changed"}, {"groupId", 1}});
    EXPECT_EQ(reader->receive_text(), R"({"groupId":1,"type":"group.changed"})");

    // The stalled client finds its stream ended after what had reached it.
    int drained = 0;
    try {
        while (drained < 2000 && stalled->receive_text()) ++drained;
    } catch (const std::exception&) {
    }
    // What was still queued at the cut is lost, so fewer events arrive than were broadcast.
    EXPECT_LT(drained, sent);
    http::set_websocket_queue_limit(previous);
}

}  // namespace chat_ws_test
