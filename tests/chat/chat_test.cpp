/*
 * Drives the chat routes over HTTP against a test server: conversations and members, messages and
 * read marks, search, and files from upload to clean-up. Helpers send requests as seeded users,
 * and the effect is checked in the reply, in the tables and in the frames pushed through the hub.
 * Where the routes would be slow or could not produce old dates, rows are written straight into
 * the database. The file tests extend the same fixture and also compare what lies on disk with the
 * rows that name it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/chat/chat.hpp"
#include "server/core/error.hpp"
#include "server/core/state.hpp"
#include "server/files/files.hpp"
#include "support/kill_points.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace chat_test {

namespace {

using nlohmann::json;
using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::TestServer;
using testing_support::body_of;
using testing_support::message_of;

using testing_support::repeat;

// A stand-in for the open pages of one user: a sender registered in the server's hub that keeps
// every frame it is given.
class FakePage {
public:
    // The registered sender captures this, so the object must stay where it is until the
    // destructor has unregistered it. A fresh connection id lets one user have several pages at
    // once.
    FakePage(const ChatHub& hub, std::int64_t user) : hub_(hub), user_(user), id_(next_chat_connection_id()) {
        chat_hub_register(hub_, user_, id_, [this](std::string frame) {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(frame));
        });
    }
    ~FakePage() { chat_hub_unregister(hub_, user_, id_); }
    // Hands out a copy made under the lock, so a test can walk the frames while the server may
    // still push more.
    std::vector<std::string> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        frames_.clear();
    }

private:
    ChatHub hub_;
    std::int64_t user_;
    std::uint64_t id_;
    // Guards frames_, which the server's threads fill while the test thread reads and clears it.
    std::mutex mutex_;
    std::vector<std::string> frames_;
};

struct Who {
    std::int64_t id = 0;
    // The first entry is the Authorization header; a later test cuts the bare token out of it.
    HeaderList auth;
};

class ChatRoutes : public ::testing::Test {
protected:
    // Must stay above the users: members are initialised in order of declaration, and user()
    // already calls the server.
    TestServer server;
    Who alice = user("alice");
    Who bob = user("bob");
    Who carol = user("carol");

    // Makes the account first, then looks its id up by name. The name is pasted into the query, so
    // it must not contain a quote.
    Who user(const std::string& name, const std::string& role = "user", const std::vector<std::string>& perms = {}) {
        Who w;
        w.auth = server.account(name, role, perms);
        w.id = one("SELECT id FROM users WHERE username = '" + name + "'");
        return w;
    }
    // The lock lives only until the end of this statement, so the next request finds the database
    // free. value() throws when the query gives no row.
    std::int64_t one(const std::string& query) { return server.state().lock_db()->one<std::int64_t>(query).value(); }
    std::string text(const std::string& query) { return server.state().lock_db()->one<std::string>(query).value(); }
    void sql(const std::string& script) { server.state().lock_db()->exec_script(script); }

    HttpResponse post(const Who& w, const std::string& path, const json& body) {
        return server.call_json("POST", path, body, w.auth);
    }
    HttpResponse get(const Who& w, const std::string& path) { return server.call("GET", path, w.auth); }

    // Uses EXPECT because ASSERT cannot leave a function that returns a value. After a refusal,
    // at("id") throws and ends the test anyway.
    std::int64_t group(const Who& owner, const std::vector<std::int64_t>& members, const std::string& name = "村务群") {
        HttpResponse r = post(owner, "/api/chat/groups", {{"kind", "group"}, {"name", name}, {"memberIds", members}});
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r).at("id").get<std::int64_t>();
    }
    std::int64_t direct(const Who& from, const Who& to) {
        HttpResponse r = post(from, "/api/chat/groups", {{"kind", "direct"}, {"memberIds", {to.id}}});
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r).at("id").get<std::int64_t>();
    }
    static std::string g(std::int64_t id, const std::string& rest = "") {
        return "/api/chat/groups/" + std::to_string(id) + rest;
    }
    HttpResponse send(const Who& w, std::int64_t group_id, const std::string& content, const std::string& kind = "text",
                      const json& reply_to = nullptr) {
        json body = {{"content", content}, {"kind", kind}};
        // Without a reply the key is left out of the body altogether, not sent as null.
        if (!reply_to.is_null()) body["replyTo"] = reply_to;
        return post(w, g(group_id, "/messages"), body);
    }
    std::int64_t sent(const Who& w, std::int64_t group_id, const std::string& content, const std::string& kind = "text") {
        HttpResponse r = send(w, group_id, content, kind);
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r).at("id").get<std::int64_t>();
    }
    // A conversation that is not listed comes back as JSON null, so a test can compare the result
    // with nullptr to show its absence.
    json group_in_list(const Who& w, std::int64_t id) {
        json list = body_of(get(w, "/api/chat/groups"));
        for (const json& row : list.at("groups"))
            if (row.at("id") == id) return row;
        return nullptr;
    }
    // Writes only the row, with no file on disk, which is enough for sending and for the access
    // rule. The id is read under the same lock as the insert, so no other insert can come between.
    std::int64_t chat_file(const Who& uploader, const std::string& name = "a.png") {
        auto db = server.state().lock_db();
        db->exec("INSERT INTO chat_files (stored_name, original_name, size, uploader_id, created_at) "
                 "VALUES (?1, ?1, 1, ?2, '2026-01-01T00:00:00.000Z')",
                 name, uploader.id);
        return db->last_insert_rowid();
    }
    // Packs three counts into one number for a single before-and-after comparison: 2 groups, 4
    // members and 3 messages give 2004003. The parts stay apart while members and messages number
    // below 1000 each.
    std::int64_t rows() {
        return one("SELECT (SELECT COUNT(*) FROM chat_groups) * 1000000 + (SELECT COUNT(*) FROM chat_members) * 1000 + "
                   "(SELECT COUNT(*) FROM chat_messages)");
    }
};

void expect_refused(const HttpResponse& r, unsigned status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(message_of(r), message) << r.body;
}

// The events of a page, as JSON.
std::vector<json> events(FakePage& page) {
    std::vector<json> out;
    for (const std::string& f : page.frames()) out.push_back(json::parse(f));
    return out;
}

json group_changed(std::int64_t id) { return {{"type", "group.changed"}, {"groupId", id}}; }

}  // namespace

// ---- Groups and members ---------------------------------------------------------------------

TEST_F(ChatRoutes, CreateValidatesBodyInOrder) {
    const std::string kind = "kind 必须是 group 或 direct", one_other = "1v1 需且仅需 1 个对方用户",
                      name = "群名长度需为 1-30 字", none = "至少拉 1 个成员", many = "一次最多拉 100 个成员";
    // The same id 101 times: the limit of 100 has to apply to the list as sent, before duplicates
    // are dropped.
    std::vector<std::int64_t> many_ids(101, bob.id);
    // Kind is compared exactly, so "Group" fails. In a direct chat the caller's own id does not
    // count as the other person, and a name of blanks, ideographic space included, is trimmed to
    // nothing before its length is tested.
    struct Case {
        json body;
        std::string message;
    } cases[] = {
        {{{"kind", "Group"}, {"name", "x"}, {"memberIds", {bob.id}}}, kind},
        {{{"kind", ""}, {"memberIds", json::array()}}, kind},
        {{{"kind", "direct"}, {"memberIds", {alice.id}}}, one_other},
        {{{"kind", "direct"}, {"memberIds", json::array()}}, one_other},
        {{{"kind", "direct"}, {"memberIds", {bob.id, carol.id}}}, one_other},
        {{{"kind", "group"}, {"name", " \u3000 "}, {"memberIds", {bob.id}}}, name},
        {{{"kind", "group"}, {"name", repeat("村", 31)}, {"memberIds", {bob.id}}}, name},
        {{{"kind", "group"}, {"name", "x"}, {"memberIds", json::array()}}, none},
        {{{"kind", "group"}, {"name", "x"}, {"memberIds", many_ids}}, many},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        expect_refused(post(alice, "/api/chat/groups", c.body), 400, c.message);
    }
    // None of the refused bodies may leave a conversation behind.
    EXPECT_EQ(one("SELECT COUNT(*) FROM chat_groups"), 0);
    // The body reader refuses a missing kind or memberIds before these checks.
    EXPECT_EQ(post(alice, "/api/chat/groups", {{"name", "x"}, {"memberIds", {bob.id}}}).status, 422u);
    EXPECT_EQ(post(alice, "/api/chat/groups", {{"kind", "group"}, {"name", "x"}}).status, 422u);

    // 30 characters pass, trimmed; the caller's own id alone makes a group of one.
    std::int64_t id = group(alice, {alice.id}, "  " + repeat("村", 30) + "\u3000");
    // The name sent was longer than 30 characters with its blanks, so the trim must come before
    // the length test.
    EXPECT_EQ(text("SELECT name FROM chat_groups WHERE id = " + std::to_string(id)), repeat("村", 30));
    EXPECT_EQ(one("SELECT COUNT(*) FROM chat_members WHERE group_id = " + std::to_string(id)), 1);
}

TEST_F(ChatRoutes, DirectChatIsNamedAfterTheOtherAndReusedFromEitherSide) {
    FakePage alice_page(chat_hub(server.state()), alice.id), bob_page(chat_hub(server.state()), bob.id);
    std::int64_t id = direct(alice, bob);
    // The frames are read right after the reply, without waiting, so the pushes have to be
    // finished before the reply goes out.
    EXPECT_EQ(events(alice_page), std::vector<json>{group_changed(id)});
    EXPECT_EQ(events(bob_page), std::vector<json>{group_changed(id)});
    alice_page.clear();
    bob_page.clear();

    // Asks once from each side. The same id comes back marked as reused and nobody is told, since
    // nothing changed.
    for (const auto& [from, to] : {std::pair{alice, bob}, std::pair{bob, alice}}) {
        HttpResponse again = post(from, "/api/chat/groups", {{"kind", "direct"}, {"memberIds", {to.id}}});
        ASSERT_EQ(again.status, 200u) << again.body;
        EXPECT_EQ(body_of(again), (json{{"id", id}, {"reused", true}}));
    }
    EXPECT_TRUE(alice_page.frames().empty());
    EXPECT_TRUE(bob_page.frames().empty());
    EXPECT_EQ(one("SELECT COUNT(*) FROM chat_groups"), 1);

    json detail = body_of(get(alice, g(id)));
    // The title depends on who asks: alice is shown bob's name and its first letter.
    EXPECT_EQ(detail["group"]["name"], "bob");
    EXPECT_EQ(detail["group"]["avatarText"], "b");
    EXPECT_EQ(detail["group"]["kind"], "direct");
    // Unlike a group, a new direct chat gets no system line about its creation.
    EXPECT_EQ(one("SELECT COUNT(*) FROM chat_messages"), 0);

    // Once bob has left, the pair gets a new chat; the owner can never leave.
    EXPECT_EQ(post(bob, g(id, "/leave"), json::object()).status, 200u);
    expect_refused(post(alice, g(id, "/leave"), json::object()), 400, "群主不能退群，请先转让群主或解散群聊");
    EXPECT_NE(direct(bob, alice), id);
}

TEST_F(ChatRoutes, GroupLifecycleWritesSystemLinesAndPushesToTheMembersAfterTheChange) {
    FakePage a(chat_hub(server.state()), alice.id), b(chat_hub(server.state()), bob.id), c(chat_hub(server.state()), carol.id);
    // Bob is listed twice and the owner names herself, yet each becomes a member once and gets one
    // event.
    std::int64_t id = group(alice, {bob.id, bob.id, alice.id});
    EXPECT_EQ(events(a), std::vector<json>{group_changed(id)});
    EXPECT_EQ(events(b), std::vector<json>{group_changed(id)});
    EXPECT_TRUE(c.frames().empty());

    Who dave = user("dave");
    // Bob is a plain member, so inviting is not kept for the owner. Alice is already in and carol
    // is named twice, which leaves carol and dave, hence 2 added.
    HttpResponse added = post(bob, g(id, "/members"), {{"userIds", {carol.id, alice.id, dave.id, carol.id}}});
    ASSERT_EQ(added.status, 200u) << added.body;
    EXPECT_EQ(body_of(added), (json{{"added", 2}}));
    EXPECT_EQ(events(c), std::vector<json>{group_changed(id)});

    // Nothing new to add: no line, but the members are still told.
    HttpResponse none = post(carol, g(id, "/members"), {{"userIds", {alice.id}}});
    EXPECT_EQ(body_of(none), (json{{"added", 0}}));
    EXPECT_EQ(events(c).size(), 2u);

    ASSERT_EQ(post(carol, g(id, "/leave"), json::object()).status, 200u);
    EXPECT_EQ(events(c).size(), 2u) << "the leaver is not told";
    // Alice has seen four changes: the creation, the two calls that add members, and carol's
    // leaving.
    EXPECT_EQ(events(a).size(), 4u);
    expect_refused(post(carol, g(id, "/leave"), json::object()), 403, "不是该会话成员");
    expect_refused(post(alice, g(id, "/leave"), json::object()), 400, "群主不能退群，请先转让群主或解散群聊");

    json history = body_of(get(alice, g(id, "/messages")));
    std::vector<std::string> lines;
    for (const json& m : history["messages"]) {
        EXPECT_EQ(m["kind"], "system");
        lines.push_back(m["content"]);
    }
    // One line for each real change. The call that added nobody left none, and the invitation
    // names only the two people who were new.
    EXPECT_EQ(lines, (std::vector<std::string>{"alice 创建了群聊", "bob 邀请 carol、dave 进群", "carol 退出了群聊"}));

    json detail = body_of(get(bob, g(id)));
    EXPECT_EQ(detail["group"]["unread"], 0);
    // The detail reply carries 0 here although three members follow. The size of the members array
    // gives the real number, while the conversation list fills this field in.
    EXPECT_EQ(detail["group"]["memberCount"], 0);
    EXPECT_EQ(detail["group"]["lastMsgAt"], nullptr);
    ASSERT_EQ(detail["members"].size(), 3u);
    EXPECT_EQ(detail["members"][0]["userId"], alice.id);
    EXPECT_EQ(detail["members"][0]["role"], "owner");
    EXPECT_EQ(detail["members"][1]["role"], "member");
    EXPECT_EQ(detail["members"][1]["lastReadMsgId"], 0);
    EXPECT_EQ(detail["members"][1]["status"], "active");
    expect_refused(get(carol, g(id)), 403, "不是该会话成员");
    // A conversation that does not exist gives the same refusal as one the caller is not in, so
    // the reply does not reveal which ids exist.
    expect_refused(get(carol, g(999)), 403, "不是该会话成员");
}

TEST_F(ChatRoutes, MemberRefusalsAndUnknownIdsLeaveNothing) {
    // The empty list is refused before the lock and the membership test.
    expect_refused(post(carol, g(999, "/members"), {{"userIds", json::array()}}), 400, "没有选择要拉的人");
    expect_refused(post(carol, g(999, "/members"), {{"userIds", {bob.id}}}), 403, "不是该会话成员");
    std::int64_t dm = direct(alice, bob);
    expect_refused(post(alice, g(dm, "/members"), {{"userIds", {carol.id}}}), 400, "私聊不能拉人，请新建群聊");

    std::int64_t id = group(alice, {bob.id});
    std::int64_t before = rows();
    // Registered after the setup, so a frame seen here could only come from one of the failing
    // calls below.
    FakePage page(chat_hub(server.state()), alice.id);
    EXPECT_EQ(post(alice, "/api/chat/groups", {{"kind", "group"}, {"name", "x"}, {"memberIds", {bob.id, 4242}}}).status, 500u);
    // Carol is a real user and comes first in the list, yet she must not stay a member when the
    // unknown id fails. The whole change has to be rolled back.
    EXPECT_EQ(post(alice, g(id, "/members"), {{"userIds", {carol.id, 4242}}}).status, 500u);
    EXPECT_EQ(post(alice, "/api/chat/groups", {{"kind", "direct"}, {"memberIds", {4242}}}).status, 500u);
    EXPECT_EQ(rows(), before);
    EXPECT_TRUE(page.frames().empty());
}

// ---- Conversation list and contacts ---------------------------------------------------------

TEST_F(ChatRoutes, ListCountsUnreadWithoutSystemLinesAndSortsByActivity) {
    EXPECT_EQ(body_of(get(alice, "/api/chat/groups")), (json{{"groups", json::array()}}));
    std::int64_t first = group(alice, {bob.id}, "一");
    std::int64_t second = group(alice, {bob.id, carol.id}, "二");
    // Builds the date from the id, so the second conversation is clearly newer even if both were
    // made in the same millisecond. It gives a proper date only while ids have one digit.
    sql("UPDATE chat_groups SET created_at = '2020-01-0' || id || 'T00:00:00.000Z'");
    // Only system lines so far: newest creation first, nothing unread.
    json list = body_of(get(bob, "/api/chat/groups"))["groups"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], second);
    EXPECT_EQ(list[0]["unread"], 0);
    EXPECT_EQ(list[0]["memberCount"], 3);
    // The creation line is a system line and sets no preview.
    EXPECT_EQ(list[0]["lastMsgPreview"], nullptr);

    sent(alice, first, "早上好");
    sent(bob, first, "好");
    list = body_of(get(bob, "/api/chat/groups"))["groups"];
    // The older conversation now comes first, because a message counts as activity and outranks a
    // later creation date.
    EXPECT_EQ(list[0]["id"], first);
    EXPECT_EQ(list[0]["unread"], 0) << "sending moves the sender's mark";
    // Only bob's message is unread for alice. Her own moved her mark past itself, just as bob's
    // later one moved his past hers.
    EXPECT_EQ(group_in_list(alice, first)["unread"], 1);
    EXPECT_EQ(group_in_list(alice, first)["lastMsgPreview"], "好");

    // carol leaves and is added again: she starts at mark 0, her own old message included.
    sent(carol, second, "我的");
    sent(alice, second, "你的");
    ASSERT_EQ(post(carol, g(second, "/leave"), json::object()).status, 200u);
    EXPECT_EQ(group_in_list(carol, second), nullptr);
    ASSERT_EQ(post(alice, g(second, "/members"), {{"userIds", {carol.id}}}).status, 200u);
    // The two text messages count, carol's own included, but none of the system lines about
    // joining and leaving do.
    EXPECT_EQ(group_in_list(carol, second)["unread"], 2);
    EXPECT_EQ(group_in_list(carol, second)["memberCount"], 3);
}

TEST_F(ChatRoutes, ContactsAreTheOtherActiveUsersByName) {
    // A disabled account must vanish from the list, as must bob himself, who asks.
    sql("UPDATE users SET status = 'disabled' WHERE username = 'carol'");
    json contacts = body_of(get(bob, "/api/chat/contacts"))["contacts"];
    std::vector<std::string> names;
    for (const json& c : contacts) {
        EXPECT_EQ(c.size(), 3u);
        names.push_back(c["displayName"]);
    }
    // The administrator's display name comes from the server's seed data, so it is read from the
    // table, and the expected names are sorted after it is known.
    std::string admin = text("SELECT display_name FROM users WHERE role = 'admin' ORDER BY id LIMIT 1");
    std::vector<std::string> expected{admin, "alice"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

// ---- Messages -------------------------------------------------------------------------------

TEST_F(ChatRoutes, SendChecksBodyBeforeMembership) {
    std::int64_t id = group(alice, {bob.id});
    const std::string kind = "kind 必须是 text/image/file 之一";
    // Carol is not a member, yet her bad bodies get 400: the body is judged first. Her one valid
    // body then meets the membership test. "system" is refused as a kind, so no user can forge a
    // system line.
    struct Case {
        const Who* who;
        std::string content;
        std::string kind;
        unsigned status;
        std::string message;
    } cases[] = {
        {&carol, "hi", "Text", 400, kind},
        {&carol, "", "system", 400, kind},
        {&carol, " \u3000\n", "text", 400, "消息内容不能为空"},
        {&alice, repeat("字", 5001), "text", 400, "单条消息最多 5000 字"},
        {&carol, "hi", "text", 403, "不是该会话成员"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + std::to_string(c.content.size()));
        expect_refused(send(*c.who, id, c.content, c.kind), c.status, c.message);
    }
    // The blanks around the text bring it over 5000 characters as sent. It passes because the trim
    // comes before the length test, and the stored text has no blanks left.
    std::int64_t long_one = sent(alice, id, "\n " + repeat("字", 5000) + " \u3000");
    EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = " + std::to_string(long_one)), repeat("字", 5000));
}

TEST_F(ChatRoutes, SendStoresPreviewMarkAndPushesTheExactRowToEveryConnection) {
    std::int64_t id = group(alice, {bob.id});
    std::int64_t other = group(bob, {carol.id});
    // A real message from another conversation. Quoting it must fail with the same text as an id
    // that does not exist.
    std::int64_t foreign = sent(bob, other, "别处");
    FakePage a1(chat_hub(server.state()), alice.id), a2(chat_hub(server.state()), alice.id),
        b(chat_hub(server.state()), bob.id), c(chat_hub(server.state()), carol.id);

    expect_refused(send(alice, id, "x", "text", foreign), 400, "引用的消息不属于本会话");
    expect_refused(send(alice, id, "x", "text", 999999), 400, "引用的消息不属于本会话");

    std::int64_t first = sent(bob, id, repeat("长", 100));
    // The list shows the first 40 of the 100 characters, counted as characters and not as bytes.
    EXPECT_EQ(group_in_list(alice, id)["lastMsgPreview"], repeat("长", 40));
    std::int64_t reply = body_of(send(alice, id, "回复", "text", first))["id"];
    // The content holds no fileId, so no file is looked up. The list shows a fixed word for the
    // kind and never the raw content.
    sent(alice, id, "{}", "image");
    EXPECT_EQ(group_in_list(alice, id)["lastMsgPreview"], "[图片]");
    sent(alice, id, "文件说明", "file");
    EXPECT_EQ(group_in_list(alice, id)["lastMsgPreview"], "[文件]");
    EXPECT_EQ(one("SELECT last_read_msg_id FROM chat_members WHERE user_id = " + std::to_string(alice.id) +
                  " AND group_id = " + std::to_string(id)),
              reply + 2);
    EXPECT_EQ(group_in_list(alice, id)["unread"], 0);

    json history = body_of(get(alice, g(id, "/messages")))["messages"];
    std::vector<json> rows(history.begin() + 1, history.end());  // after the creation line
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1]["replyTo"], first);
    EXPECT_EQ(rows[0]["replyTo"], nullptr);
    EXPECT_EQ(rows[0]["editedAt"], nullptr);
    EXPECT_EQ(rows[0]["senderName"], "bob");
    // Alice's two pages and bob's page each get all four messages, so the sender is told as well
    // and each open connection has its own copy.
    for (FakePage* page : {&a1, &a2, &b}) {
        std::vector<std::string> frames = page->frames();
        ASSERT_EQ(frames.size(), 4u);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // The pushed message must equal the history row field by field, so a client can treat
            // both sources alike.
            json expected = {{"type", "msg.new"}, {"message", rows[i]}};
            EXPECT_EQ(frames[i], dump_json(expected));  // compact, keys in byte order
        }
    }
    EXPECT_TRUE(c.frames().empty());
    // Shows the key order in the text itself: "message" stands before "type", and "content" comes
    // first inside it.
    EXPECT_EQ(a1.frames()[0].rfind("{\"message\":{\"content\":", 0), 0u);
}

TEST_F(ChatRoutes, FileMessagesNeedAFileTheSenderMayRead) {
    std::int64_t id = group(alice, {bob.id});
    std::int64_t elsewhere = group(carol, {carol.id});
    // Three cases for the access rule: a file of alice's own, one that carol never sent, and one
    // that carol sends below in a conversation without alice.
    std::int64_t own = chat_file(alice), carols = chat_file(carol), shared = chat_file(carol);
    sent(carol, elsewhere, "{\"fileId\":" + std::to_string(shared) + "}", "image");
    auto content = [](std::int64_t f) { return "{\"fileId\":" + std::to_string(f) + "}"; };

    // Only a numeric fileId in a JSON object refers to a file. A string, an array or plain text is
    // sent unchecked as ordinary content, while a number that cannot be an id, such as 1.5 or
    // 1e300, is answered as an unknown file.
    struct Case {
        std::string content;
        unsigned status;
        std::string message;
    } cases[] = {
        {content(own), 200, ""},
        {" " + content(own) + " ", 200, ""},
        {content(carols), 403, "无权访问该文件"},
        {content(shared), 403, "无权访问该文件"},
        {content(987654), 404, "文件不存在"},
        {"{\"fileId\":1.5}", 404, "文件不存在"},
        {"{\"fileId\":1e300}", 404, "文件不存在"},
        // The first of two fileId keys is the one the access rule later reads.
        {"{\"fileId\":" + std::to_string(carols) + ",\"fileId\":" + std::to_string(own) + "}", 403, "无权访问该文件"},
        {"{\"fileId\":" + std::to_string(own) + ",\"fileId\":" + std::to_string(carols) + "}", 200, ""},
        {"{\"fileId\":\"" + std::to_string(carols) + "\"}", 200, ""},
        {"[" + std::to_string(carols) + "]", 200, ""},
        {"不是 JSON", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        HttpResponse r = send(alice, id, c.content, "file");
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) { EXPECT_EQ(message_of(r), c.message); }
    }
    // Once carol is in the conversation with her shared file, alice may send it.
    ASSERT_EQ(post(carol, g(elsewhere, "/members"), {{"userIds", {alice.id}}}).status, 200u);
    // Sending it into the other conversation also gives bob access, which the check below relies
    // on.
    EXPECT_EQ(send(alice, id, content(shared), "image").status, 200u);
    // Bob can read alice's file through the conversation; carol's only through the duplicate key
    // that the rule does not read.
    {
        auto db = server.state().lock_db();
        EXPECT_NO_THROW(load_accessible_chat_file(*db, bob.id, own));
        EXPECT_NO_THROW(load_accessible_chat_file(*db, bob.id, shared));
        EXPECT_THROW(load_accessible_chat_file(*db, bob.id, carols), AppError);
    }
}

TEST_F(ChatRoutes, HistoryPagesAndNewerWindow) {
    std::int64_t id = group(alice, {bob.id});
    std::int64_t empty = group(alice, {bob.id}, "空");
    // Removes the creation lines, so one conversation is truly empty and ids 1 to 601 are free for
    // the rows below.
    sql("DELETE FROM chat_messages");
    EXPECT_EQ(body_of(get(alice, g(empty, "/messages"))), (json{{"messages", json::array()}, {"hasMore", false}}));
    EXPECT_EQ(body_of(get(alice, g(empty, "/messages?since_id=1"))), (json{{"messages", json::array()}, {"hasMore", false}}));
    {
        // One transaction for all the rows saves a commit for each. The lock ends with the block,
        // before the requests that need it.
        auto db = server.state().lock_db();
        sql::Transaction tx(*db);
        for (int i = 1; i <= 601; ++i)
            db->exec("INSERT INTO chat_messages (id, group_id, sender_id, kind, content, created_at) VALUES (?1, ?2, ?3, "
                     "'text', 'm', 't')",
                     i, id, alice.id);
        tx.commit();
    }
    // The default page is the newest 50, here 552 to 601, oldest first; limit is held between 1
    // and 200. A since_id above 0 switches to the 500 rows after it and ignores before and limit.
    // Zero, negative or unreadable values fall back to pages. The edges test hasMore: 50 rows lie
    // before 51, so nothing is left, while 51 lie before 52. After id 100 there are 501 rows,
    // after 101 exactly 500.
    struct Case {
        std::string query;
        std::size_t count;
        std::int64_t first, last;
        bool more;
    } cases[] = {
        {"", 50, 552, 601, true},
        {"?limit=0", 1, 601, 601, true},
        {"?limit=-5", 1, 601, 601, true},
        {"?limit=1000", 200, 402, 601, true},
        {"?limit=abc&before=abc", 50, 552, 601, true},
        {"?before=51", 50, 1, 50, false},
        {"?before=52&limit=50", 50, 2, 51, true},
        {"?before=1", 0, 0, 0, false},
        {"?since_id=0&before=11&limit=3", 3, 8, 10, true},
        {"?since_id=-3&limit=2", 2, 600, 601, true},
        {"?since_id=abc", 50, 552, 601, true},
        {"?since_id=1&before=5&limit=2", 500, 2, 501, true},
        {"?since_id=100", 500, 101, 600, true},
        {"?since_id=101", 500, 102, 601, false},
        {"?since_id=601", 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        HttpResponse r = get(bob, g(id, "/messages" + c.query));
        ASSERT_EQ(r.status, 200u) << r.body;
        json b = body_of(r);
        ASSERT_EQ(b["messages"].size(), c.count);
        EXPECT_EQ(b["hasMore"], c.more);
        // An empty array has no first or last element to read, so the ids are compared only when
        // rows are expected.
        if (c.count) {
            EXPECT_EQ(b["messages"].front()["id"], c.first);
            EXPECT_EQ(b["messages"].back()["id"], c.last);
        }
    }
    expect_refused(get(carol, g(id, "/messages")), 403, "不是该会话成员");
}

TEST_F(ChatRoutes, ReadMarkNeverMovesBack) {
    std::int64_t id = group(alice, {bob.id});
    // Filtering by user alone is enough, because bob is in a single conversation here.
    auto mark = [&] {
        return one("SELECT last_read_msg_id FROM chat_members WHERE user_id = " + std::to_string(bob.id));
    };
    // The steps build on each other: 3 and -1 come after 10 and must leave it. 99999 is accepted
    // although no such message exists, so the mark is not checked against the messages.
    for (auto [msg_id, expected] : std::vector<std::pair<int, int>>{{10, 10}, {3, 10}, {-1, 10}, {99999, 99999}}) {
        HttpResponse r = post(bob, g(id, "/read"), {{"msgId", msg_id}});
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(body_of(r), (json{{"ok", true}}));
        EXPECT_EQ(mark(), expected);
    }
    expect_refused(post(carol, g(id, "/read"), {{"msgId", 5}}), 403, "不是该会话成员");
    // A number sent as a string is refused by the body reader, before the route compares anything.
    EXPECT_EQ(post(bob, g(id, "/read"), {{"msgId", "5"}}).status, 422u);
}

// ---- Search ---------------------------------------------------------------------------------

TEST_F(ChatRoutes, SearchFindsLiteralSubstringsAndPhrasesInCurrentConversations) {
    std::int64_t id = group(alice, {bob.id}, "搜索群");
    // Bob leaves this conversation before the search, so its matching message must no longer be
    // found. He was never in the next one.
    std::int64_t left = group(carol, {bob.id}, "旧群");
    std::int64_t never = group(carol, {carol.id}, "别人的群");
    std::int64_t in_run = sent(alice, id, "关键词很多");
    std::int64_t percent = sent(alice, id, "完成了50%");
    // A decoy: if the percent sign in "50%" worked as a wildcard, this text would match too. "acb"
    // below does the same for the underscore.
    sent(alice, id, "完成了500");
    std::int64_t underscore = sent(alice, id, "a_b");
    sent(alice, id, "acb");
    std::int64_t quoted = sent(alice, id, "他说\"好\"");
    std::int64_t backslash = sent(alice, id, "C:\\路径");
    std::int64_t cased = sent(alice, id, "Hello, World");
    sent(carol, left, "关键在旧群");
    sent(carol, never, "关键别人");
    ASSERT_EQ(post(bob, g(left, "/leave"), json::object()).status, 200u);

    // Searches as bob and returns the ids in the order of the reply. The word goes into the URL as
    // it is, so callers must percent-encode it themselves.
    auto hits = [&](const std::string& q) {
        HttpResponse r = get(bob, "/api/chat/search?q=" + q);
        EXPECT_EQ(r.status, 200u) << r.body;
        std::vector<std::int64_t> ids;
        json b = body_of(r);
        for (const json& m : b["messages"]) ids.push_back(m["id"]);
        return ids;
    };
    EXPECT_EQ(hits("%E5%85%B3%E9%94%AE"), std::vector<std::int64_t>{in_run});   // 关键
    EXPECT_EQ(hits("50%25"), std::vector<std::int64_t>{percent});
    EXPECT_EQ(hits("a_b"), std::vector<std::int64_t>{underscore});
    EXPECT_EQ(hits("%22%E5%A5%BD%22"), std::vector<std::int64_t>{quoted});      // "好"
    // A lone quotation mark has to be taken as text; in a full-text query it would open a phrase
    // that never closes.
    EXPECT_EQ(hits("%22"), std::vector<std::int64_t>{quoted});
    EXPECT_EQ(hits("C%3A%5C"), std::vector<std::int64_t>{backslash});
    EXPECT_EQ(hits("hello%20world"), std::vector<std::int64_t>{cased});         // the index, past the comma

    json row = body_of(get(bob, "/api/chat/search?q=a_b"))["messages"][0];
    EXPECT_EQ(row["groupName"], "搜索群");
    EXPECT_EQ(row["senderName"], "alice");

    // A missing word, an empty one and one made only of blanks all give an empty list, not an
    // error and not every message.
    for (const char* empty : {"", "?q=", "?q=%20%E3%80%80"})
        EXPECT_EQ(body_of(get(bob, std::string("/api/chat/search") + empty)), (json{{"messages", json::array()}}));
    // 60 characters pass although there are 62 with the spaces, so the trim comes before the
    // limit. One more character is refused.
    EXPECT_EQ(get(bob, "/api/chat/search?q=%20" + repeat("%E5%AD%97", 60) + "%20").status, 200u);
    expect_refused(get(bob, "/api/chat/search?q=" + repeat("%E5%AD%97", 61)), 400, "关键词最多 60 字");
}

TEST_F(ChatRoutes, SearchReturnsTheNewestHundred) {
    std::int64_t id = group(alice, {bob.id});
    {
        auto db = server.state().lock_db();
        sql::Transaction tx(*db);
        // 150 matches, more than one reply holds, numbered in order of insertion so that the
        // content shows which ones came back.
        for (int i = 0; i < 150; ++i)
            db->exec("INSERT INTO chat_messages (group_id, sender_id, kind, content, created_at) VALUES (?1, ?2, 'text', "
                     "?3, 't')",
                     id, alice.id, "通知" + std::to_string(i));
        tx.commit();
    }
    json b = body_of(get(bob, "/api/chat/search?q=%E9%80%9A%E7%9F%A5"));
    ASSERT_EQ(b["messages"].size(), 100u);
    EXPECT_EQ(b["hasMore"], true);
    EXPECT_EQ(b["messages"][0]["content"], "通知149");
    // The newest come first: the hundred runs from 149 down to 50.
    EXPECT_EQ(b["messages"][99]["content"], "通知50");
    // substr starts at the third character, past the two-character word, and reads the number.
    // Deleting those below 50 leaves exactly 100, the edge where hasMore must turn false.
    sql("DELETE FROM chat_messages WHERE kind = 'text' AND CAST(substr(content, 3) AS INTEGER) < 50");
    b = body_of(get(bob, "/api/chat/search?q=%E9%80%9A%E7%9F%A5"));
    EXPECT_EQ(b["messages"].size(), 100u);
    EXPECT_EQ(b["hasMore"], false);
}

TEST_F(ChatRoutes, NoPushRunsWhileTheDatabaseIsHeld) {
    AppState& st = server.state();
    // Atomic because the sender runs on server threads while the test thread reads the counts.
    std::atomic<int> pushes{0}, under_lock{0};
    std::uint64_t connection = next_chat_connection_id();
    chat_hub_register(chat_hub(st), alice.id, connection, [&](std::string) {
        ++pushes;
        // try_lock tells without waiting whether the mutex is held at the moment of the push. A
        // lock() here could block the very request that is pushing.
        if (st.db_mutex.try_lock()) st.db_mutex.unlock();
        else ++under_lock;
    });
    std::int64_t id = group(alice, {bob.id});
    sent(bob, id, "x");
    EXPECT_EQ(post(bob, g(id, "/members"), {{"userIds", {carol.id}}}).status, 200u);
    EXPECT_EQ(post(carol, g(id, "/leave"), json::object()).status, 200u);
    // The sender refers to local variables, so it is taken out before they go away.
    chat_hub_unregister(chat_hub(st), alice.id, connection);
    // One push to alice for each of four changes: the new group, the message, the added member and
    // the leaving one. Without this count a push that never ran would pass as one outside the
    // lock.
    EXPECT_EQ(pushes.load(), 4);
    EXPECT_EQ(under_lock.load(), 0);
}

// ---- Chat files -----------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// The spooled bodies go away with their requests, just after the reply.
bool spool_emptied(TestServer& server) {
    const fs::path spool = chat_upload_spool_dir(server.state().data_dir);
    // Waits for the folder to empty, as a single look right after the reply could still find the
    // body there.
    return testing_support::eventually([&] { return fs::is_empty(spool); });
}

class ChatFiles : public ChatRoutes {
protected:
    fs::path dir() { return chat_files_dir(server.state().data_dir); }
    // Sorted, because a directory is listed in no fixed order. With the error code a folder that
    // does not exist yet counts as empty.
    std::vector<std::string> stored() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir(), ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    HttpResponse upload(const Who& w, const std::string& encoded_name, const std::string& bytes) {
        return server.call("PUT", "/api/chat/upload?name=" + encoded_name, w.auth, bytes);
    }
    std::int64_t uploaded(const Who& w, const std::string& encoded_name, const std::string& bytes = "data") {
        HttpResponse r = upload(w, encoded_name, bytes);
        EXPECT_EQ(r.status, 200u) << r.body;
        // Gives 0 when the reply has no id, so a failed upload shows up as a failed expectation
        // and not as an exception.
        return body_of(r).value("id", std::int64_t(0));
    }
    static std::string file_path(std::int64_t id, const std::string& rest = "/download") {
        return "/api/chat/files/" + std::to_string(id) + rest;
    }
    // Makes the server demand a login. Without this setting it also serves requests that carry no
    // token, as the upload limit test relies on.
    void network_mode() {
        server.state().lock_db()->exec(
            "INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('loginRequired', 'true', 'x')");
    }
};

}  // namespace

TEST_F(ChatFiles, NamesExtensionsAndPresentation) {
    // The extension is what follows the last dot, in lower case. A name without a dot counts as a
    // whole, so a file called just "sh" cannot slip past the list of refused types, while a dot at
    // the end gives an empty one.
    struct Ext {
        const char* name;
        const char* ext;
    } exts[] = {{"x.JPG", "jpg"}, {"README", "readme"}, {"sh", "sh"},       {".svg", "svg"},
                {"photo.", ""},   {"archive.tar.gz", "gz"}, {"pdf", "pdf"}, {"报告.PDF", "pdf"}};
    for (const Ext& e : exts) EXPECT_EQ(chat_file_extension(e.name), e.ext) << e.name;

    // Only these images and PDF open in the browser. SVG can carry script, so it goes out as an
    // attachment of a neutral type, as unknown and empty extensions do.
    struct Kind {
        const char* ext;
        const char* disposition;
        const char* type;
    } kinds[] = {{"jpg", "inline", "image/jpeg"},  {"jpeg", "inline", "image/jpeg"}, {"png", "inline", "image/png"},
                 {"gif", "inline", "image/gif"},   {"webp", "inline", "image/webp"}, {"bmp", "inline", "image/bmp"},
                 {"pdf", "inline", "application/pdf"}, {"svg", "attachment", "application/octet-stream"},
                 {"readme", "attachment", "application/octet-stream"}, {"", "attachment", "application/octet-stream"}};
    for (const Kind& k : kinds) {
        ChatFilePresentation p = chat_file_content_type(k.ext);
        EXPECT_STREQ(p.disposition, k.disposition) << k.ext;
        EXPECT_STREQ(p.content_type, k.type) << k.ext;
    }

    // 2025-03-14 15:30:12.123 in the zone of the test run.
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 125 and 2 mean March 2025. The -1 lets
    // mktime find out about daylight saving. As the time is built in local time, the expected
    // stamp holds in any zone.
    tm.tm_year = 125, tm.tm_mon = 2, tm.tm_mday = 14, tm.tm_hour = 15, tm.tm_min = 30, tm.tm_sec = 12, tm.tm_isdst = -1;
    auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(123);
    EXPECT_EQ(chat_stored_name("报告:草稿|<>\"?/\\*.pdf", t), "20250314153012123_报告_草稿________.pdf");
}

TEST_F(ChatFiles, UploadStoresTheBodyUnderAStampedNameAndDownloadsIt) {
    HttpResponse r = upload(bob, "%20%20a.png%20%20", "PNG-BYTES");
    ASSERT_EQ(r.status, 200u) << r.body;
    json b = body_of(r);
    std::int64_t id = b["id"];
    // The name comes back without its blanks, and 9 is the number of bytes in the body.
    EXPECT_EQ(b, (json{{"id", id}, {"name", "a.png"}, {"size", 9}, {"url", file_path(id)}}));
    ASSERT_EQ(stored().size(), 1u);
    const std::string name = stored()[0];
    // 17 digits of the stamp and the 6 characters of "_a.png".
    EXPECT_EQ(name.size(), 17u + 6u) << name;
    EXPECT_EQ(name.substr(17), "_a.png");
    EXPECT_EQ(name.find_first_not_of("0123456789"), 17u);
    EXPECT_EQ(text("SELECT stored_name FROM chat_files WHERE id = " + std::to_string(id)), name);
    EXPECT_EQ(one("SELECT uploader_id FROM chat_files WHERE id = " + std::to_string(id)), bob.id);
    EXPECT_TRUE(spool_emptied(server));

    HttpResponse d = get(bob, file_path(id));
    ASSERT_EQ(d.status, 200u) << d.body;
    EXPECT_EQ(d.decoded_body(), "PNG-BYTES");
    EXPECT_EQ(d.header("Content-Type"), "image/png");
    EXPECT_EQ(d.header("Content-Disposition"), "inline; filename*=UTF-8''a.png");

    // The header carries the name percent-encoded by bytes, so Chinese characters, a slash and a
    // colon all come through. The bare name "pdf" counts as its own extension and is shown inline.
    struct Case {
        std::string encoded;
        std::string disposition;
    } cases[] = {
        {"%E6%8A%A5%E5%91%8A.pdf", "inline; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf"},
        {"a%2Fb%3Ac.txt", "attachment; filename*=UTF-8''a%2Fb%3Ac.txt"},
        {"README", "attachment; filename*=UTF-8''README"},
        {"pdf", "inline; filename*=UTF-8''pdf"},
    };
    for (const Case& c : cases) {
        std::int64_t f = uploaded(bob, c.encoded);
        EXPECT_EQ(get(bob, file_path(f)).header("Content-Disposition"), c.disposition) << c.encoded;
    }
    // The slash and the colon survive in original_name and are replaced only in the name used on
    // disk. In LIKE an underscore matches any one character, so the pattern also covers the one
    // after the stamp.
    EXPECT_EQ(text("SELECT original_name FROM chat_files WHERE stored_name LIKE '%_a_b_c.txt'"), "a/b:c.txt");
}

TEST_F(ChatFiles, UploadRefusalsLeaveNoFileAndNoRow) {
    const std::string bad_name = "文件名不合法", bad_type = "不允许上传该类型文件（安全限制：svg/html/js/exe 等）";
    // The length limit is 200 bytes: 197 letters and ".txt" make 201. Extensions are compared
    // without case, and an empty body is refused even under a good name.
    struct Case {
        std::string encoded;
        std::string body;
        std::string message;
    } cases[] = {
        {"%20%E3%80%80", "x", bad_name},
        {std::string(197, 'n') + ".txt", "x", bad_name},  // 201 bytes
        {"a%00.png", "x", bad_name},
        {"a.js", "x", bad_type},   {"a.SVG", "x", bad_type},  {".svg", "x", bad_type},
        {"sh", "x", bad_type},     {"x.html", "x", bad_type}, {"x.xhtml", "x", bad_type},
        {"x.ps1", "x", bad_type},  {"a.png", "", "文件内容为空"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        expect_refused(upload(bob, c.encoded, c.body), 400, c.message);
    }
    expect_refused(upload(bob, "", "x"), 400, bad_name);
    // Without the parameter the query reader refuses the request with its own text. An empty value
    // gets past it and fails as a bad name.
    HttpResponse no_name = server.call("PUT", "/api/chat/upload", bob.auth, "x");
    EXPECT_EQ(no_name.status, 400u);
    EXPECT_EQ(no_name.body.rfind("Failed to deserialize query string", 0), 0u) << no_name.body;
    // Looked at after all the refusals together: none of them may leave a file or a row.
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(one("SELECT COUNT(*) FROM chat_files"), 0);

    // "a.jsx" passes although "a.js" does not, so the extension has to match a listed one in full
    // and not just begin like it.
    for (const char* ok : {"archive.tar.gz", "README", "photo.", "a.jsx"}) uploaded(bob, ok);
    uploaded(bob, std::string(196, 'n') + ".txt");  // 200 bytes
    // Four names from the loop and the one of exactly 200 bytes.
    EXPECT_EQ(stored().size(), 5u);
}

TEST(ChatUploadLimit, OverTheLimitIs413WithNothingLeft) {
    // The limit belongs to the whole process, so the old value is kept and put back for later
    // tests, after the server has shut down at the end of the block.
    const std::uint64_t previous = chat_upload_limit();
    set_chat_upload_limit(16);
    {
        TestServer server;
        // A body of exactly the limit passes and one byte more is refused. No headers are needed,
        // since login is not required here.
        HttpResponse fits = server.call("PUT", "/api/chat/upload?name=a.bin", {}, std::string(16, 'x'));
        EXPECT_EQ(fits.status, 200u) << fits.body;
        HttpResponse over = server.call("PUT", "/api/chat/upload?name=b.bin", {}, std::string(17, 'x'));
        EXPECT_EQ(over.status, 413u) << over.body;
        // The text names the normal limit and does not follow the lowered one.
        EXPECT_EQ(message_of(over), "文件不能超过 100MB");
        EXPECT_EQ(over.header("Content-Type"), "application/json");
        EXPECT_EQ(server.state().lock_db()->one<std::int64_t>("SELECT COUNT(*) FROM chat_files"), 1);
        std::size_t files = 0;
        // Adds 1 for each entry that is not a directory, so a folder beside the stored files does
        // not disturb the count.
        for (const auto& e : fs::directory_iterator(chat_files_dir(server.state().data_dir))) files += !e.is_directory();
        EXPECT_EQ(files, 1u);
        EXPECT_TRUE(spool_emptied(server));
    }
    set_chat_upload_limit(previous);
}

TEST_F(ChatFiles, TwoUploadsInOneMillisecondKeepTwoFiles) {
    // With the clock faked both uploads ask for the same stamped name. The second has to find
    // another one and must not overwrite the first.
    clk::testing::FakeClock clock;
    std::int64_t first = uploaded(alice, "same.txt", "one");
    std::int64_t second = uploaded(alice, "same.txt", "two");
    ASSERT_EQ(stored().size(), 2u);
    EXPECT_EQ(get(alice, file_path(first)).decoded_body(), "one");
    EXPECT_EQ(get(alice, file_path(second)).decoded_body(), "two");
}

TEST_F(ChatFiles, DownloadFollowsTheAccessRuleAndTakesTheQueryToken) {
    std::int64_t id = uploaded(bob, "notes.txt", "secret");
    std::int64_t group_id = group(bob, {alice.id});
    // Sharing a conversation with the uploader is not enough. The file opens to alice only once a
    // message there names it, and closes again when she leaves.
    expect_refused(get(alice, file_path(id)), 403, "无权访问该文件");
    sent(bob, group_id, "{\"fileId\":" + std::to_string(id) + "}", "file");
    EXPECT_EQ(get(alice, file_path(id)).decoded_body(), "secret");
    ASSERT_EQ(post(alice, g(group_id, "/leave"), json::object()).status, 200u);
    expect_refused(get(alice, file_path(id)), 403, "无权访问该文件");
    expect_refused(get(bob, file_path(id + 100)), 404, "文件不存在");

    // The header wins over a wrong query token; without the header the query token serves.
    network_mode();
    // Cuts off the 7 characters of "Bearer " and keeps the bare token.
    std::string bob_token = bob.auth[0].second.substr(7);
    EXPECT_EQ(server.call("GET", file_path(id) + "?token=wrong", bob.auth).status, 200u);
    EXPECT_EQ(server.call("GET", file_path(id) + "?token=" + bob_token).decoded_body(), "secret");
    expect_refused(server.call("GET", file_path(id)), 401, "缺少 token");
    // An id that is not a number is refused as a malformed path, not as an unknown file.
    EXPECT_EQ(server.call("GET", "/api/chat/files/x/download?token=" + bob_token).status, 400u);

    // The row stays while the file is gone. That gets a message of its own, different from the one
    // for an id that was never there.
    fs::remove(dir() / text("SELECT stored_name FROM chat_files WHERE id = " + std::to_string(id)));
    expect_refused(get(bob, file_path(id)), 404, "文件已被清理");
}

TEST_F(ChatFiles, SaveCopiesIntoTheFileAreaWithoutReplacing) {
    Who clerk = user("clerk", "user", {"files:upload"});
    std::int64_t id = uploaded(clerk, "%E6%8A%A5%E5%91%8A.pdf", "PDF");
    std::int64_t bobs = uploaded(bob, "b.txt", "B");
    auto save = [&](const Who& w, std::int64_t f, const json& body) { return post(w, file_path(f, "/save-to-storage"), body); };
    const fs::path root = files_root(server.state().data_dir);

    // Bob may read this file, as it is his own, so only the missing file permission can refuse
    // him. The clerk below has the permission but no access to bob's file.
    expect_refused(save(bob, bobs, json::object()), 403, "没有文件管理的此项权限");
    expect_refused(save(clerk, bobs, json::object()), 403, "无权访问该文件");
    expect_refused(save(clerk, 999, json::object()), 404, "文件不存在");

    HttpResponse r = save(clerk, id, json::object());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r), (json{{"ok", true}, {"savedTo", "/报告.pdf"}}));
    EXPECT_EQ(testing_support::read_file(root / "报告.pdf"), "PDF");
    expect_refused(save(clerk, id, json::object()), 409, "文件管理中已存在同名文件「报告.pdf」");
    // An empty name is not replaced by the original one. It is taken as given and refused as
    // already there, whereas null below means the original name.
    expect_refused(save(clerk, id, {{"name", ""}}), 409, "文件管理中已存在同名文件「」");
    // savedTo is the path as sent, a slash and the name, without tidying, so a path of "/" gives
    // two slashes.
    EXPECT_EQ(body_of(save(clerk, id, {{"path", "/"}, {"name", "b.pdf"}}))["savedTo"], "//b.pdf");
    EXPECT_EQ(body_of(save(clerk, id, {{"path", "docs/2024"}, {"name", nullptr}}))["savedTo"], "docs/2024/报告.pdf");
    // The folders on the way did not exist and were made by the save.
    EXPECT_TRUE(fs::is_regular_file(root / "docs" / "2024" / "报告.pdf"));

    const std::string bad = "文件名不合法（不能包含路径分隔符或 ..）";
    for (const char* name : {"a/b.txt", "a\\b.txt", ".."}) expect_refused(save(clerk, id, {{"name", name}}), 400, bad);
    // The explicit length of 3 keeps the zero byte; a plain literal would end at "a" and test
    // nothing.
    expect_refused(save(clerk, id, {{"name", std::string("a\0b", 3)}}), 400, bad);
    // Two dots are refused only when they are the whole name, not as part of a longer one.
    for (const char* name : {"..a", "a..b"}) EXPECT_EQ(save(clerk, id, {{"name", name}}).status, 200u) << name;
    expect_refused(save(clerk, id, {{"path", "../x"}}), 400, "路径不正确");
    fs::create_directories(root / "out");
    // A link inside the file area that leads out of it. Its path looks harmless as text, so the
    // refusal depends on resolving where it really ends.
    fs::create_symlink(server.state().data_dir, root / "out" / "link");
    expect_refused(save(clerk, id, {{"path", "out/link"}, {"name", "x.pdf"}}), 400, "路径不正确");
    EXPECT_FALSE(fs::exists(server.state().data_dir / "x.pdf"));

    fs::remove(dir() / text("SELECT stored_name FROM chat_files WHERE id = " + std::to_string(id)));
    expect_refused(save(clerk, id, {{"name", "gone.pdf"}}), 404, "文件已被清理");
    // Administrators need no key; the copy has no tie to the chat file.
    Who admin = user("boss", "admin");
    std::int64_t own = uploaded(admin, "own.txt", "O");
    EXPECT_EQ(save(admin, own, json::object()).status, 200u);
}

TEST_F(ChatFiles, CleanupRemovesOldUnreferencedFilesInBatches) {
    std::int64_t group_id = group(alice, {bob.id});
    // Adds a row with a chosen date, which an upload could not have. on_disk decides whether a
    // file goes with it, so a row whose file is already missing can be tested too.
    auto add = [&](const std::string& name, const std::string& created, bool on_disk) {
        if (on_disk) testing_support::write_file(dir() / name, "x");
        auto db = server.state().lock_db();
        db->exec("INSERT INTO chat_files (stored_name, original_name, size, uploader_id, created_at) VALUES (?1, ?1, 1, "
                 "?2, ?3)",
                 name, alice.id, created);
        return db->last_insert_rowid();
    };
    // 91 and 89 days lie on either side of the 90-day limit.
    const std::string old = format_timestamp(clk::current().now() - std::chrono::hours(24 * 91));
    const std::string young = format_timestamp(clk::current().now() - std::chrono::hours(24 * 89));
    std::int64_t kept = add("kept.png", old, true);
    add("young.png", young, true);
    add("gone.png", old, true);
    add("by-hand.png", old, false);
    {
        auto db = server.state().lock_db();
        sql::Transaction tx(*db);
        // With gone.png and by-hand.png these make 6000 removable rows, more than one run takes.
        // None of them has a file, so a missing file must not stop the clean-up.
        for (int i = 0; i < 5998; ++i)
            db->exec("INSERT INTO chat_files (stored_name, original_name, size, uploader_id, created_at) VALUES (?1, ?1, "
                     "1, ?2, ?3)",
                     "bulk-" + std::to_string(i), alice.id, old);
        tx.commit();
    }
    // The message is what saves kept.png: it is as old as the removed ones but still referred to.
    sent(alice, group_id, "{\"fileId\":" + std::to_string(kept) + "}", "image");
    // A file message whose content is not JSON must not upset the search for references.
    sent(alice, group_id, "不是 JSON", "file");

    logging::Capture log;
    chat_file_cleanup(server.state());
    EXPECT_EQ(log.count("app_lib::server::chat", "聊天文件自动清理：删除 5000 条超 90 天且无引用的记录"), 1u);
    // Of 6002 rows one run takes at most 5000, which leaves 1002. The second run takes the other
    // 1000, and the kept and the young one stay.
    EXPECT_EQ(one("SELECT COUNT(*) FROM chat_files"), 1002);
    chat_file_cleanup(server.state());
    EXPECT_EQ(log.count("app_lib::server::chat", "聊天文件自动清理：删除 1000 条超 90 天且无引用的记录"), 1u);
    EXPECT_EQ(stored(), (std::vector<std::string>{"kept.png", "young.png"}));
    EXPECT_EQ(one("SELECT COUNT(*) FROM chat_files"), 2);
    log.clear();
    chat_file_cleanup(server.state());
    // A run that finds nothing to remove writes no log line.
    EXPECT_TRUE(log.lines().empty());
}

// What a kill leaves at each step of an upload and of the clean-up (a copy of the data folder
// just before and just after each step that gives or takes a name in chat-files), then a start
// on each: every file in chat-files is named by a row, and every row's file is there, whole.
TEST_F(ChatFiles, AKillAtAnyStepOfUploadOrCleanupLeavesWhatTheNextStartMakesWhole) {
    std::string big(300000, '\0');
    // The bytes vary along the file, so a shortened or partly written copy cannot pass for the
    // whole.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    // Keyed by the original name, since the stored name carries a time stamp that is not known
    // beforehand.
    const std::map<std::string, std::string> contents = {{"old.bin", "old bytes"}, {"big.bin", big}};
    uploaded(bob, "old.bin", contents.at("old.bin"));
    testing_support::TempDir kills;
    std::vector<fs::path> states;
    {
        testing_support::KillPoints points(server.state().data_dir, {"chat-files"}, kills.path());
        std::int64_t id = uploaded(bob, "big.bin", big);
        // The message refers to big.bin, so the clean-up under the later clock removes only
        // old.bin.
        sent(bob, group(bob, {alice.id}), "{\"fileId\":" + std::to_string(id) + "}", "file");
        // 91 days on, old.bin is old and unreferenced; the starts below see both files as young.
        clk::testing::FakeClock later(std::chrono::system_clock::now() + std::chrono::hours(24 * 91));
        chat_file_cleanup(server.state());
        // Collected while the recorder is still alive. The copies themselves lie in kills, which
        // outlives the block.
        states = points.states();
    }
    testing_support::expect_starts_settle(states, "chat-files", [&](sql::Connection& db, const fs::path& data) {
        std::map<fs::path, std::vector<std::string>> files;
        for (sql::Statement st = db.query("SELECT stored_name, original_name FROM chat_files"); st.step();)
            files[chat_files_dir(data) / st.text(0)] = {contents.at(st.text(1))};
        return files;
    });
}

TEST_F(ChatRoutes, RouteTableHoldsEveryChatBinding) {
    const std::pair<const char*, const char*> bindings[] = {
        {"POST", "/api/chat/groups"},          {"GET", "/api/chat/groups"},
        {"GET", "/api/chat/groups/1"},         {"POST", "/api/chat/groups/1/members"},
        {"POST", "/api/chat/groups/1/leave"},  {"GET", "/api/chat/contacts"},
        {"GET", "/api/chat/groups/1/messages"}, {"POST", "/api/chat/groups/1/messages"},
        {"POST", "/api/chat/groups/1/read"},   {"GET", "/api/chat/search"},
        {"PUT", "/api/chat/upload"},           {"GET", "/api/chat/files/1/download"},
        {"POST", "/api/chat/files/1/save-to-storage"}, {"GET", "/ws/chat"},
    };
    for (const auto& [method, path] : bindings) {
        // An unbound path or method gets the router's empty 404 or 405.
        HttpResponse r = server.call(method, path, bob.auth);
        // A 404 with a body comes from a handler that did not find its object, so the route
        // exists. The calls carry no body and may be refused in other ways, which is fine here.
        EXPECT_FALSE(r.status == 404 && r.body.empty()) << method << " " << path;
        EXPECT_NE(r.status, 405u) << method << " " << path;
    }
}

}  // namespace chat_test
