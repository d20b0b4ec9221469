/*
 * Checks the public fill form and the quick lookup, both through HTTP requests to a test server
 * and by direct calls to the functions and the rate limiter behind them. The HTTP tests share a
 * fixture that writes modules, fields, records and settings straight into the server's database,
 * then reads back what the routes reply. Order matters in them: a test often changes one status or
 * setting and repeats the same request, so each expectation rests on the statements before it. The
 * limiter test runs on a fake clock, and the row test needs no server at all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/time.hpp"
#include "server/fill.hpp"
#include "server/quick_lookup.hpp"
#include "server/state.hpp"
#include "support/test_server.hpp"

namespace {

using nlohmann::json;
using testing_support::body_of;
using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::message_of;
using testing_support::TestServer;

class Lookups : public ::testing::Test {
protected:
    TestServer srv;
    // Must stay below srv, because members are initialised in the order of declaration and this
    // one calls srv.
    HeaderList admin = srv.account("管理员甲", "admin");

    // The row id is read under the same lock as the statement. It means something only after an
    // INSERT; callers that run an UPDATE ignore it.
    template <class... A>
    std::int64_t exec(const std::string& sql, const A&... args) {
        auto db = srv.state().lock_db();
        db->exec(sql, args...);
        return db->last_insert_rowid();
    }
    std::int64_t add_module(const std::string& name, const std::string& status = "active") {
        return exec("INSERT INTO modules (name, status, created_at, updated_at) VALUES (?1, ?2, 't', 't')", name, status);
    }
    // The key is built from the row's own id, so it takes a second statement: a field with id 7
    // gets the key 'f7'. Tests rebuild the same key as "f" plus the returned id.
    std::int64_t add_field(std::int64_t module_id, const std::string& name, const std::string& type) {
        std::int64_t id = exec("INSERT INTO module_fields (module_id, name, field_type) VALUES (?1, ?2, ?3)", module_id, name, type);
        exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
        return id;
    }
    // A trashed record differs only in having deleted_at set; otherwise the column is NULL.
    std::int64_t add_record(std::int64_t module_id, const json& data, bool trashed = false) {
        return exec("INSERT INTO module_records (module_id, data, created_at, updated_at, deleted_at) VALUES (?1, ?2, 'c', 'u', ?3)",
                    module_id, data.dump(), trashed ? std::optional<std::string>("t") : std::nullopt);
    }
    // Replaces an earlier value, so one test can point the setting at several modules in turn.
    void set_family(const std::string& value) {
        exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('familyModuleId', ?1, 't')", value);
    }
    // q goes into the URL as it stands, so callers percent-encode blanks, quotes and Chinese text
    // themselves.
    json lookup(const std::string& q, const HeaderList& who) {
        HttpResponse r = srv.call("GET", "/api/quick-lookup?q=" + q, who);
        EXPECT_EQ(r.status, 200u) << q << " " << r.body;
        return body_of(r);
    }
    std::vector<std::string> names(const json& reply) {
        std::vector<std::string> out;
        for (const json& h : reply["results"]) out.push_back(h["name"]);
        return out;
    }
};

}  // namespace

// ---- Public fill form ------------------------------------------------------------------------

TEST_F(Lookups, FillFormTokenChecks) {
    std::int64_t m = add_module("入户登记");
    std::int64_t empty = add_module("空表");
    add_field(m, "姓名", "text");
    add_field(m, "附件", "file");
    exec("INSERT INTO fill_links (module_id, token, status, created_at, updated_at) VALUES (?1, 'tok1', 'active', 't', 't')", m);
    exec("INSERT INTO fill_links (module_id, token, status, created_at, updated_at) VALUES (?1, 'tok2', 'active', 't', 't')", empty);

    HttpResponse r = srv.call("GET", "/api/fill/tok1");  // no account
    ASSERT_EQ(r.status, 200u) << r.body;
    json reply = body_of(r);
    EXPECT_EQ(reply["moduleName"], "入户登记");
    EXPECT_EQ(reply["fields"].size(), 2u);
    // A module without fields must give an empty array, not null or a missing member.
    EXPECT_EQ(body_of(srv.call("GET", "/api/fill/tok2"))["fields"], json::array());

    r = srv.call("GET", "/api/fill/nope");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message_of(r), "链接不存在或已失效");
    // A known but closed link is told apart from an unknown one: 400 with its own message instead
    // of 404.
    exec("UPDATE fill_links SET status = 'closed' WHERE token = 'tok1'");
    r = srv.call("GET", "/api/fill/tok1");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "收集已停止，请联系村委会工作人员");
    exec("UPDATE fill_links SET status = 'active' WHERE token = 'tok1'");
    // The link itself is active again here, so the refusal comes from the module's status alone.
    exec("UPDATE modules SET status = 'disabled' WHERE id = ?1", m);
    EXPECT_EQ(message_of(srv.call("GET", "/api/fill/tok1")), "收集已停止，请联系村委会工作人员");
    exec("UPDATE modules SET status = 'active' WHERE id = ?1", m);
    EXPECT_EQ(srv.call("GET", "/api/fill/tok1").status, 200u);

    // Taken after the last request, since this lock is held until the test ends.
    auto db = srv.state().lock_db();
    EXPECT_EQ(fill_link_of_module(*db, m), std::make_pair(std::string("tok1"), std::string("active")));
    EXPECT_FALSE(fill_link_of_module(*db, 9999).has_value());
}

TEST(FillLimiter, WindowAndPruning) {
    clk::FakeClock clock;
    FillRateLimiter limiter;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(limiter.allow("a")) << i;
        clock.advance(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(limiter.allow("a"));  // the 11th inside the window
    EXPECT_TRUE(limiter.allow("b"));   // counted apart
    // The first call was at t=0; now is t=1.0 s. At exactly t=5.0 s it has left the window.
    clock.advance(std::chrono::milliseconds(3999));
    EXPECT_FALSE(limiter.allow("a"));
    clock.advance(std::chrono::milliseconds(1));
    // Only the call at t=0 has left the window, which frees one place. The nine calls from 0.1 s
    // to 0.9 s and this one make ten again, so the next is refused. It also shows that refused
    // calls are not counted: with those at 1.0 s and 4.999 s there would already be eleven.
    EXPECT_TRUE(limiter.allow("a"));
    EXPECT_FALSE(limiter.allow("a"));

    // Full map: a new key is refused while pruning frees nothing; keys with only old entries go.
    FillRateLimiter full;
    // The clock stands still while the map fills, so no entry is old enough to be pruned.
    for (std::size_t i = 0; i < FillRateLimiter::max_keys; ++i) ASSERT_TRUE(full.allow("k" + std::to_string(i)));
    EXPECT_FALSE(full.allow("new"));
    EXPECT_TRUE(full.allow("k1"));  // a known key still counts normally
    // The refused key has left no entry behind.
    EXPECT_EQ(full.size(), FillRateLimiter::max_keys);
    clock.advance(std::chrono::seconds(5));
    EXPECT_TRUE(full.allow("new"));
    // Every earlier key had only entries that are now five seconds old, so all were dropped and
    // just "new" remains.
    EXPECT_EQ(full.size(), 1u);
}

// ---- Quick lookup ------------------------------------------------------------------------------

TEST_F(Lookups, QuickLookupSetupReplies) {
    HeaderList user = srv.account("录入员", "user");
    json r = lookup("张", admin);
    EXPECT_EQ(r, json({{"results", json::array()}, {"needSetup", true},
                       {"message", "未配置居民信息源模块。请到「系统设置 → 家庭模块」选择居民/人口表"}}));
    // No module has this id. The user without the right still gets the message about rights, while
    // the admin gets as far as the missing module.
    set_family("9999");
    // The right is tested before the module is looked up.
    EXPECT_EQ(lookup("张", user), json({{"results", json::array()}, {"needSetup", false},
                                        {"message", "你的角色没有居民信息查看权限，无法用姓名带出。请联系管理员"}}));
    EXPECT_EQ(lookup("张", admin)["message"], "已配置的源模块不存在或被停用，请到系统设置里重新选择");
    std::int64_t off = add_module("停用", "disabled");
    set_family(std::to_string(off));
    EXPECT_EQ(lookup("张", admin)["needSetup"], true);

    std::int64_t m = add_module("人口");
    // Has the right name but is a select field, so it does not count as the name field.
    add_field(m, "姓名", "select");
    set_family(std::to_string(m));
    r = lookup("张", admin);
    EXPECT_EQ(r["message"], "源模块没有「姓名」字段，无法做姓名带出");
    EXPECT_EQ(r["needSetup"], true);
    // The same module that was just refused for lack of a name field answers a blank search
    // normally. Leaving out q altogether is a 400, as the last check shows.
    r = lookup("%20", admin);  // an empty search still gives the fields
    EXPECT_EQ(r["needSetup"], false);
    EXPECT_EQ(r["sourceModuleId"], m);
    EXPECT_EQ(r["sourceModuleName"], "人口");
    EXPECT_EQ(r["fields"].size(), 1u);
    EXPECT_FALSE(r.contains("message"));
    EXPECT_EQ(srv.call("GET", "/api/quick-lookup", admin).status, 400u);
}

TEST_F(Lookups, QuickLookupSearches) {
    std::int64_t m = add_module("人口");
    add_field(m, "姓名", "select");  // passed over: not a text field
    // Serves as the name field here, as no text field is called 姓名. That is why the people's names
    // below are stored under its key.
    std::int64_t addr = add_field(m, "住址", "text");
    std::int64_t phone = add_field(m, "电话", "phone");
    const std::string ka = "f" + std::to_string(addr), kp = "f" + std::to_string(phone);
    set_family(std::to_string(m));
    add_record(m, {{ka, "张三"}, {kp, "13800-1234"}});
    add_record(m, {{ka, "O'Brien"}});
    add_record(m, {{ka, "王小明"}});
    // Matches the search for 王小 as well, so that search shows that trashed records are left out.
    add_record(m, {{ka, "王小二"}}, true);  // in the recycle bin
    // "note" is not a declared field of the module, yet its text is found by the search and comes
    // back in the data.
    for (int i = 0; i < 13; ++i) add_record(m, {{ka, "李" + std::to_string(i)}, {"note", "同村"}});

    // Holds only the right to view this one module, which is enough for a lookup.
    HeaderList reader = srv.account("查看员", "user", {"module:" + std::to_string(m) + ":view"});
    // Chinese names are found by the initials of their pinyin (zs) and by a full syllable (zhang).
    EXPECT_EQ(names(lookup("zs", reader)), (std::vector<std::string>{"张三"}));
    EXPECT_EQ(names(lookup("zhang", admin)), (std::vector<std::string>{"张三"}));
    EXPECT_EQ(names(lookup("%E7%8E%8B%E5%B0%8F", admin)), (std::vector<std::string>{"王小明"}));  // 王小
    // The match is in the phone field, but the hit still carries the value of the name field.
    EXPECT_EQ(names(lookup("13800-1234", admin)), (std::vector<std::string>{"张三"}));
    EXPECT_EQ(names(lookup("O%27Brien", admin)), (std::vector<std::string>{"O'Brien"}));
    // These signs and words have a meaning in full-text query syntax; they must not turn a search
    // into an error. The status is checked inside lookup.
    for (const char* q : {"a-b", "OR", "(", "**", "%22", "AND%20NOT"}) lookup(q, admin);  // all answer 200
    EXPECT_TRUE(lookup("**", admin)["results"].empty());

    // 13 matches: the 12 newest; a record without a name drops out after the limit.
    json r = lookup("%E5%90%8C%E6%9D%91", admin);  // 同村
    std::vector<std::string> got = names(r);
    ASSERT_EQ(got.size(), 12u);
    // Newest first: 李12 down to 李1, and the oldest, 李0, falls past the limit.
    EXPECT_EQ(got.front(), "李12");
    EXPECT_EQ(got.back(), "李1");
    EXPECT_EQ(r["results"][0]["data"]["note"], "同村");
    // Empties the name of the newest record, 李12. It still takes one of the twelve places and is
    // dropped afterwards, so eleven hits remain and 李0 does not move up.
    exec("UPDATE module_records SET data = json_set(data, '$." + ka + "', '') WHERE id = (SELECT MAX(id) FROM module_records)");
    EXPECT_EQ(names(lookup("%E5%90%8C%E6%9D%91", admin)).size(), 11u);
}

TEST(QuickLookupRows, NameFieldAndHits) {
    std::vector<json> fields = {{{"name", "姓名"}, {"fieldType", "select"}, {"fieldKey", "f1"}},
                                {{"name", "住址"}, {"fieldType", "text"}, {"fieldKey", "f2"}},
                                {{"name", "姓名"}, {"fieldType", "text"}, {"fieldKey", "f3"}}};
    // Both name and type count: f1 is called 姓名 but is a select field, and f3 wins over the
    // earlier text field f2. Once f3 is removed, f2 is the fallback.
    EXPECT_EQ(quick_lookup_name_key(fields), "f3");
    fields.pop_back();
    EXPECT_EQ(quick_lookup_name_key(fields), "f2");
    EXPECT_EQ(quick_lookup_name_key({}), "");
    // Only row 1 has a non-empty string under f2. An empty name, a number, broken JSON, an array
    // and a missing key each drop their row without failing the others.
    json hits = quick_lookup_hit({{1, R"({"f2":"甲"})"}, {2, R"({"f2":""})"}, {3, R"({"f2":5})"}, {4, "{bad"}, {5, "[1]"},
                                  {6, R"({"f1":"乙"})"}},
                                 "f2");
    EXPECT_EQ(hits, json::parse(R"([{"data":{"f2":"甲"},"id":1,"name":"甲"}])"));
}
