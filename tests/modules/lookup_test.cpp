/*
 * Exercises the public fill form, its rate limiter, the quick name lookup and the division query,
 * partly over HTTP and partly by calling helper functions directly. The route tests seed rows
 * through SQL and seed helpers, send one request at a time and compare status, message and JSON.
 * For the division query a local socket stub takes the place of the outside service, so the
 * outgoing request line can be compared too. The region cache outlives a single server, so the
 * test that fills it clears it before its first request and again at its end.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/state.hpp"
#include "server/modules/fill.hpp"
#include "server/modules/quick_lookup.hpp"
#include "server/modules/region.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"

namespace lookup_test {

namespace {

using nlohmann::json;
using testing_support::body_of;
using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::message_of;
using testing_support::TestServer;
using testing_support::add_field;
using testing_support::add_module;
using testing_support::add_record;
using testing_support::in_recycle_bin;

class Lookups : public ::testing::Test {
protected:
    TestServer srv;
    // Built by calling srv, so it has to stay declared below it: members are initialised in
    // declaration order.
    HeaderList admin = srv.account("管理员甲", "admin");

    // The handle lives until the return, so the row id is read under the same lock as the
    // statement that produced it. The id only has a meaning after an INSERT; callers that run
    // UPDATE ignore it.
    template <class... A>
    std::int64_t exec(const std::string& sql, const A&... args) {
        auto db = srv.state().lock_db();
        db->exec(sql, args...);
        return db->last_insert_rowid();
    }
    // REPLACE lets a test call this several times and have the last value count. The value is
    // text, so a test can also point the setting at an id that no module has.
    void set_family(const std::string& value) {
        exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('familyModuleId', ?1, 't')", value);
    }
    // q goes into the URL as it stands, so a caller must percent-encode blanks, quotes and other
    // reserved characters itself. A wrong status is reported with the search text but does not
    // stop the test.
    json lookup(const std::string& q, const HeaderList& who) {
        HttpResponse r = srv.call("GET", "/api/quick-lookup?q=" + q, who);
        EXPECT_EQ(r.status, 200u) << q << " " << r.body;
        return body_of(r);
    }
    // Keeps the order of the reply, so comparing the vector also checks how the hits are sorted.
    std::vector<std::string> names(const json& reply) {
        std::vector<std::string> out;
        for (const json& h : reply["results"]) out.push_back(h["name"]);
        return out;
    }
};

}  // namespace

// ---- Public fill form ------------------------------------------------------------------------

TEST_F(Lookups, FillFormTokenChecks) {
    std::int64_t m = add_module(srv.state(), "入户登记");
    // This module gets a link but no fields, so its form must answer with an empty array rather
    // than null or a missing key.
    std::int64_t empty = add_module(srv.state(), "空表");
    add_field(srv.state(), m, "姓名", "text");
    add_field(srv.state(), m, "附件", "file");
    exec("INSERT INTO fill_links (module_id, token, status, created_at, updated_at) VALUES (?1, 'tok1', 'active', 't', 't')", m);
    exec("INSERT INTO fill_links (module_id, token, status, created_at, updated_at) VALUES (?1, 'tok2', 'active', 't', 't')", empty);

    HttpResponse r = srv.call("GET", "/api/fill/tok1");  // no account
    ASSERT_EQ(r.status, 200u) << r.body;
    json reply = body_of(r);
    EXPECT_EQ(reply["moduleName"], "入户登记");
    // The file field is counted as well, so the form does not hide fields of that type.
    EXPECT_EQ(reply["fields"].size(), 2u);
    EXPECT_EQ(body_of(srv.call("GET", "/api/fill/tok2"))["fields"], json::array());

    r = srv.call("GET", "/api/fill/nope");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message_of(r), "链接不存在或已失效");
    // From here one cause at a time is switched on and undone again. A stopped collection answers
    // 400, while an unknown token answers 404.
    exec("UPDATE fill_links SET status = 'closed' WHERE token = 'tok1'");
    r = srv.call("GET", "/api/fill/tok1");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "收集已停止，请联系村委会工作人员");
    exec("UPDATE fill_links SET status = 'active' WHERE token = 'tok1'");
    // The link is active again at this point, so the refusal can only come from the status of the
    // module.
    exec("UPDATE modules SET status = 'disabled' WHERE id = ?1", m);
    EXPECT_EQ(message_of(srv.call("GET", "/api/fill/tok1")), "收集已停止，请联系村委会工作人员");
    exec("UPDATE modules SET status = 'active' WHERE id = ?1", m);
    // With both rows active the same token works again, so a stop leaves nothing behind that would
    // outlast the status change.
    EXPECT_EQ(srv.call("GET", "/api/fill/tok1").status, 200u);

    auto db = srv.state().lock_db();
    // The pair holds the token first and the status second. A module without a link gives an empty
    // optional, as the next check shows.
    EXPECT_EQ(fill_link_of_module(*db, m), std::make_pair(std::string("tok1"), std::string("active")));
    EXPECT_FALSE(fill_link_of_module(*db, 9999).has_value());
}

// The fake clock makes the window edge testable to the millisecond. The ten accepted calls fall at
// t = 0, 0.1, ... 0.9 s, which uses up the allowance of key "a" by t = 1.0 s.
TEST(FillLimiter, WindowAndPruning) {
    clk::testing::FakeClock clock;
    FillRateLimiter limiter;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(limiter.allow("a")) << i;
        clock.advance(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(limiter.allow("a"));  // the 11th inside the window
    EXPECT_TRUE(limiter.allow("b"));   // counted apart
    // The first call was at t=0; now is t=1.0 s. At exactly t=5.0 s it has left the window.
    clock.advance(std::chrono::milliseconds(3999));
    // At t = 4.999 s the call from t = 0 still counts, so ten calls lie in the window and this one
    // is refused.
    EXPECT_FALSE(limiter.allow("a"));
    clock.advance(std::chrono::milliseconds(1));
    // Passes only because refused calls are not counted: at t = 5.0 s nine old calls remain, those
    // from 0.1 to 0.9 s. Had the two refusals been recorded, there would be eleven.
    EXPECT_TRUE(limiter.allow("a"));
    // The nine old calls and the one just accepted make ten again.
    EXPECT_FALSE(limiter.allow("a"));

    // Full map: a new key is refused while pruning frees nothing; keys with only old entries go.
    FillRateLimiter full;
    // One call for each distinct key fills the map exactly to max_keys. The ASSERT stops at the
    // first refusal, since the checks below need a full map.
    for (std::size_t i = 0; i < FillRateLimiter::max_keys; ++i) ASSERT_TRUE(full.allow("k" + std::to_string(i)));
    EXPECT_FALSE(full.allow("new"));
    EXPECT_TRUE(full.allow("k1"));  // a known key still counts normally
    EXPECT_EQ(full.size(), FillRateLimiter::max_keys);
    // After five seconds the calls of the first batch, and the second one of "k1", have left the
    // window. Pruning then empties the map and only "new" remains, hence size 1.
    clock.advance(std::chrono::seconds(5));
    EXPECT_TRUE(full.allow("new"));
    EXPECT_EQ(full.size(), 1u);
}

// ---- Quick lookup ------------------------------------------------------------------------------

TEST_F(Lookups, QuickLookupSetupReplies) {
    // Has no rights on any module, so the two accounts show which check answers first.
    HeaderList user = srv.account("录入员", "user");
    json r = lookup("张", admin);
    // The whole object is compared, so a setup reply may not carry further keys such as fields or
    // sourceModuleId.
    EXPECT_EQ(r, json({{"results", json::array()}, {"needSetup", true},
                       {"message", "未配置居民信息源模块。请到「系统设置 → 家庭模块」选择居民/人口表"}}));
    // No module has this id. The plain user is told about the missing right, with needSetup false
    // because configuring would not help; the administrator is told about the missing module.
    set_family("9999");
    // The right is tested before the module is looked up.
    EXPECT_EQ(lookup("张", user), json({{"results", json::array()}, {"needSetup", false},
                                        {"message", "你的角色没有居民信息查看权限，无法用姓名带出。请联系管理员"}}));
    EXPECT_EQ(lookup("张", admin)["message"], "已配置的源模块不存在或被停用，请到系统设置里重新选择");
    std::int64_t off = add_module(srv.state(), "停用", {.status = "disabled"});
    // A disabled module exists in the table but counts as unusable, so setup is asked for again.
    set_family(std::to_string(off));
    EXPECT_EQ(lookup("张", admin)["needSetup"], true);

    std::int64_t m = add_module(srv.state(), "人口");
    // The name fits but the type is select. With no text field in the module there is nothing to
    // search names in, hence the setup message below.
    add_field(srv.state(), m, "姓名", "select");
    set_family(std::to_string(m));
    r = lookup("张", admin);
    EXPECT_EQ(r["message"], "源模块没有「姓名」字段，无法做姓名带出");
    EXPECT_EQ(r["needSetup"], true);
    // The blank search succeeds even though the same module was just refused for a real search:
    // without a term no name field is needed.
    r = lookup("%20", admin);  // an empty search still gives the fields
    EXPECT_EQ(r["needSetup"], false);
    EXPECT_EQ(r["sourceModuleId"], m);
    EXPECT_EQ(r["sourceModuleName"], "人口");
    EXPECT_EQ(r["fields"].size(), 1u);
    EXPECT_FALSE(r.contains("message"));
    // Leaving q out altogether is a bad request, unlike sending it blank.
    EXPECT_EQ(srv.call("GET", "/api/quick-lookup", admin).status, 400u);
}

// The select field cannot serve as the name, so the address field, the only one of type text,
// takes its place. The names compared below are therefore values stored under ka.
TEST_F(Lookups, QuickLookupSearches) {
    std::int64_t m = add_module(srv.state(), "人口");
    add_field(srv.state(), m, "姓名", "select");  // passed over: not a text field
    std::int64_t addr = add_field(srv.state(), m, "住址", "text");
    std::int64_t phone = add_field(srv.state(), m, "电话", "phone");
    const std::string ka = "f" + std::to_string(addr), kp = "f" + std::to_string(phone);
    set_family(std::to_string(m));
    add_record(srv.state(), m, {{ka, "张三"}, {kp, "13800-1234"}});
    add_record(srv.state(), m, {{ka, "O'Brien"}});
    add_record(srv.state(), m, {{ka, "王小明"}});
    // Its text matches the search for 王小 below, so a search that ignored the bin would return two
    // names there.
    add_record(srv.state(), m, {{ka, "王小二"}}, in_recycle_bin);  // in the recycle bin
    // "note" is not the key of any field of the module. The later search for 同村 still finds these
    // records, so the search covers the stored data and not just declared fields.
    for (int i = 0; i < 13; ++i) add_record(srv.state(), m, {{ka, "李" + std::to_string(i)}, {"note", "同村"}});

    // The view right on the source module is enough for a lookup; this account holds no other
    // right.
    HeaderList reader = srv.account("查看员", "user", {"module:" + std::to_string(m) + ":view"});
    EXPECT_EQ(names(lookup("zs", reader)), (std::vector<std::string>{"张三"}));
    EXPECT_EQ(names(lookup("zhang", admin)), (std::vector<std::string>{"张三"}));
    EXPECT_EQ(names(lookup("%E7%8E%8B%E5%B0%8F", admin)), (std::vector<std::string>{"王小明"}));  // 王小
    EXPECT_EQ(names(lookup("13800-1234", admin)), (std::vector<std::string>{"张三"}));
    EXPECT_EQ(names(lookup("O%27Brien", admin)), (std::vector<std::string>{"O'Brien"}));
    // These words and signs have a meaning in full-text query syntax. They must be taken as plain
    // text, and lookup() itself checks that the status is 200.
    for (const char* q : {"a-b", "OR", "(", "**", "%22", "AND%20NOT"}) lookup(q, admin);  // all answer 200
    EXPECT_TRUE(lookup("**", admin)["results"].empty());

    // 13 matches: the 12 newest; a record without a name drops out after the limit.
    json r = lookup("%E5%90%8C%E6%9D%91", admin);  // 同村
    // The loop created 李0 to 李12. Newest first and cut at twelve, the list runs from 李12 down to
    // 李1, and 李0 is the one left out.
    std::vector<std::string> got = names(r);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got.front(), "李12");
    EXPECT_EQ(got.back(), "李1");
    EXPECT_EQ(r["results"][0]["data"]["note"], "同村");
    // Blanks the name of the newest record, 李12. The limit still picks that record first and drops
    // it afterwards, so eleven hits remain and 李0 does not move up to fill the gap.
    exec("UPDATE module_records SET data = json_set(data, '$." + ka + "', '') WHERE id = (SELECT MAX(id) FROM module_records)");
    EXPECT_EQ(names(lookup("%E5%90%8C%E6%9D%91", admin)).size(), 11u);
}

TEST(QuickLookupRows, NameFieldAndHits) {
    std::vector<json> fields = {{{"name", "姓名"}, {"fieldType", "select"}, {"fieldKey", "f1"}},
                                {{"name", "住址"}, {"fieldType", "text"}, {"fieldKey", "f2"}},
                                {{"name", "姓名"}, {"fieldType", "text"}, {"fieldKey", "f3"}}};
    // The text field called 姓名 wins although another text field and a select of the same name come
    // before it.
    EXPECT_EQ(quick_lookup_name_key(fields), "f3");
    fields.pop_back();
    // Without f3 the choice falls back to the remaining text field, whatever its name. With no
    // fields at all the key is empty.
    EXPECT_EQ(quick_lookup_name_key(fields), "f2");
    EXPECT_EQ(quick_lookup_name_key({}), "");
    // Rows are pairs of id and stored text. Only row 1 survives: the others have an empty name, a
    // number as the name, broken JSON, an array instead of an object, and no f2 key.
    json hits = quick_lookup_hit({{1, R"({"f2":"甲"})"}, {2, R"({"f2":""})"}, {3, R"({"f2":5})"}, {4, "{bad"}, {5, "[1]"},
                                  {6, R"({"f1":"乙"})"}},
                                 "f2");
    EXPECT_EQ(hits, json::parse(R"([{"data":{"f2":"甲"},"id":1,"name":"甲"}])"));
}

// ---- Administrative divisions --------------------------------------------------------------------

namespace {

// A one-thread HTTP stub on 127.0.0.1 that records each request line and answers with the set
// reply, or stays silent.
class RegionStub {
public:
    // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
    // reads it back. The socket is listening before the constructor returns, so a client that uses
    // base() afterwards can connect at once.
    RegionStub() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started in the body and as the last step, because run() uses fd_ and also members
        // declared after thread_, such as stop_ and mutex_, which must already exist.
        thread_ = std::thread([this] { run(); });
    }
    ~RegionStub() {
        // Set before the socket is shut down, so that a silent wait ends at its next 100 ms step
        // and the loop does not go back to accept. The shutdown is meant for a thread blocked in
        // accept; join needs run() to return.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    // The reply stays in force for later connections until it is replaced, and setting it ends a
    // silent phase. Content-Length counts bytes, and Connection: close fits run(), which serves
    // one request per connection.
    void reply(unsigned status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        silent_ = false;
        response_ = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
    }
    void silent() {
        std::lock_guard<std::mutex> lock(mutex_);
        silent_ = true;
    }
    // Returns a copy made under the lock, so a test can look through it while the stub thread goes
    // on recording.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Serves connections one after another: read the headers, record the request line, then answer
    // or stay silent, then close.
    void run() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // Two seconds without data end a read, so a client that connects and sends nothing
            // cannot hold up the thread and the join in the destructor.
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string in;
            char buf[4096];
            // The headers may arrive in several pieces, so reading goes on until the blank line. A
            // request body is not waited for, which is enough for the GET requests expected here.
            while (in.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            std::string out;
            bool silent = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Recorded before anything is sent, so a test that has its answer also finds the
                // request in requests(). If no line end arrived, find gives npos and the whole
                // input is kept.
                requests_.push_back(in.substr(0, in.find("\r\n")));
                // Copied out so that the lock is free during the send or the silent wait;
                // otherwise reply() and requests() would block for that time.
                out = response_;
                silent = silent_;
            }
            if (silent) {
                // Keeps the connection open without data for up to 30 x 100 ms = 3 s, well beyond
                // the 500 ms timeout the test sets. The short steps let the destructor end the
                // wait early.
                for (int i = 0; i < 30 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            } else {
                ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Atomic because run() reads it without taking mutex_.
    std::atomic<bool> stop_{false};
    // Guards response_, silent_ and requests_, which the test thread and the stub thread share.
    std::mutex mutex_;
    std::string response_;
    bool silent_ = false;
    std::vector<std::string> requests_;
};

}  // namespace

TEST_F(Lookups, RegionLookup) {
    region_cache().clear();
    RegionStub stub;
    // The base ends in a slash, yet the request line expected below begins with a single one, so
    // joining base and path must not double it.
    srv.state().region_base_url = stub.base() + "/";
    // Must stay shorter than the stub's silent wait of 3 s, or the silent case would see a closed
    // connection instead of a timeout.
    srv.state().region_timeout = std::chrono::milliseconds(500);
    auto region = [&](const std::string& q) { return srv.call("GET", "/api/region?" + q); };

    // Without an account nothing is sent.
    HttpResponse r = region("type=1");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "行政区划查询不可用");
    exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('apihzId', ' 1234 5678', 't')");
    // A key made only of blanks, the ideographic one included, counts as not set. The check does
    // not change what is sent: the leading blank of the id appears as "+" in the request line
    // below.
    exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('apihzKey', '\u3000 ', 't')");
    EXPECT_EQ(message_of(region("type=1")), "行政区划查询不可用");
    EXPECT_TRUE(stub.requests().empty());
    exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('apihzKey', 'k&y', 't')");

    // 0 and 6 are readable numbers but no valid level, so they get the specific message. For the
    // values in the next loop, and for a missing type, only the status is pinned.
    for (const char* q : {"type=0", "type=6"}) EXPECT_EQ(message_of(region(q)), "查询级别不正确") << q;
    for (const char* q : {"type=256", "type=abc", "sheng=x"}) EXPECT_EQ(region(q).status, 400u) << q;

    // Captures the log from here to the end of the test, so the checks further down also cover the
    // messages of earlier requests.
    logging::Capture cap;
    // The names arrive as one text split by "|". Blanks around them and empty pieces are there to
    // show that both are removed.
    stub.reply(200, R"({"code":200,"msg":" 浙江省 |北京市||上海市|"})");
    r = region("type=1");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r), json({{"names", {"浙江省", "北京市", "上海市"}}}));
    ASSERT_EQ(stub.requests().size(), 1u);
    // Pins the whole outgoing line: blanks become "+", the "&" inside the key becomes %26 so that
    // it cannot split the query, and parts that were not given are sent empty in a fixed order.
    EXPECT_EQ(stub.requests()[0], "GET /api/other/xzqh.php?id=+1234+5678&key=k%26y&type=1&sheng=&shi=&xian=&zhen= HTTP/1.1");
    r = region("type=1");  // from the cache: nothing sent
    EXPECT_EQ(body_of(r)["names"].size(), 3u);
    EXPECT_EQ(stub.requests().size(), 1u);

    // The "+" before the city is decoded to a blank and encoded again on the way out, so the value
    // is passed on untrimmed.
    r = region("type=3&sheng=%E6%B5%99%E6%B1%9F%E7%9C%81&shi=+%E6%9D%AD%E5%B7%9E%E5%B8%82");
    EXPECT_EQ(stub.requests().back(),
              "GET /api/other/xzqh.php?id=+1234+5678&key=k%26y&type=3&sheng=%E6%B5%99%E6%B1%9F%E7%9C%81&shi=+%E6%9D%AD%E5%B7%9E%E5%B8%82"
              "&xian=&zhen= HTTP/1.1");

    struct Case {
        unsigned status;
        std::string body;
        unsigned reply_status;
        std::string message;
    };
    // Far longer than 120 characters and not JSON, which serves both the message for an unusable
    // answer and the length limit of the logged excerpt.
    const std::string html = "<html><head><title>502 Bad Gateway</title></head><body>" + std::string(200, 'x') + "</body></html>";
    // Success depends on the code in the body being the integer 200: the text "200" and 200.0 are
    // failures, while a valid body is accepted even with HTTP status 500. A failure without msg
    // gets a default text, and a success without msg gives an empty list.
    const std::vector<Case> cases = {
        {200, R"({"code":"200","msg":"密钥错误"})", 400, "行政区划查询失败：密钥错误"},
        {200, R"({"code":200.0,"msg":"甲"})", 400, "行政区划查询失败：甲"},
        {200, R"({"code":400})", 400, "行政区划查询失败：查询失败"},
        {500, R"({"code":200,"msg":"西湖区"})", 200, ""},
        {200, R"({"code":200})", 200, ""},
        {502, html, 400, "行政区划接口返回异常，可手动输入地址"},
    };
    int n = 0;
    for (const Case& c : cases) {
        stub.reply(c.status, c.body);
        // A new number in xian gives each case its own cache key; otherwise the first stored
        // answer could be served for the later cases.
        r = region("type=4&xian=" + std::to_string(++n));
        EXPECT_EQ(r.status, c.reply_status) << c.body;
        EXPECT_EQ(message_of(r), c.message) << c.body;
    }
    EXPECT_TRUE(cap.contains("app_lib::server::region", "行政区划接口返回错误: 密钥错误"));
    EXPECT_TRUE(cap.contains("app_lib::server::region", "; 原文: " + html.substr(0, 120)));
    // Together with the line above this sets the limit: the first 120 characters of the answer are
    // logged, the 121st is not. The next check keeps the encoded key out of the log.
    EXPECT_FALSE(cap.contains("app_lib::server::region", html.substr(0, 121)));
    EXPECT_FALSE(cap.contains("app_lib::server::region", "k%26y"));
    // The fourth and fifth cases were the successful ones. The stub now answers with the HTML
    // page, so these names can only come from the cache.
    EXPECT_EQ(body_of(region("type=4&xian=4"))["names"], json({"西湖区"}));
    EXPECT_EQ(body_of(region("type=4&xian=5"))["names"], json::array());  // the empty answer is cached too

    stub.silent();
    // Level 5 has not been asked for successfully, so no cached answer can hide the timeout.
    r = region("type=5");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "查询失败：主机电脑可能没有联网，可手动输入地址");
    EXPECT_TRUE(cap.contains("app_lib::server::region", "行政区划接口请求失败: "));

    // A cached answer is still served without an account; a service address that is neither
    // https nor loopback is refused.
    exec("UPDATE system_settings SET value = '' WHERE key = 'apihzId'");
    EXPECT_EQ(region("type=1").status, 200u);
    // The account is complete again and type=2 has not been cached, so the refusal below is due to
    // the service address alone.
    exec("UPDATE system_settings SET value = 'id' WHERE key = 'apihzId'");
    srv.state().region_base_url = "http://example.invalid";
    EXPECT_EQ(message_of(region("type=2")), "行政区划查询不可用");
    region_cache().clear();
}

TEST(RegionParts, NamesKeysAndCache) {
    EXPECT_EQ(division_names(" 甲 |乙||\u3000丙|"), (std::vector<std::string>{"甲", "乙", "丙"}));
    // Repeated names are kept, so the result is a list and not a set.
    EXPECT_EQ(division_names("甲|甲"), (std::vector<std::string>{"甲", "甲"}));
    EXPECT_TRUE(division_names("").empty());
    EXPECT_TRUE(division_names(" | |").empty());
    RegionQuery q;
    q.type = 1;
    // The key joins the type and the four place names with "|", leaving unset ones empty. Names
    // are not trimmed, so " 杭州 " and "杭州" would be two entries.
    EXPECT_EQ(region_cache_key(q), "1||||");
    q.shi = " 杭州 ";
    EXPECT_EQ(region_cache_key(q), "1|| 杭州 ||");
    // A blank becomes "+" and "~-._" stay as they are, while "*" and "/" are encoded. The é is
    // encoded byte by byte from its UTF-8 form, giving two escapes.
    EXPECT_EQ(form_encode("a b~-._*/é"), "a+b~-._%2A%2F%C3%A9");

    RegionCache cache;
    // The bound is inclusive, so max_entries + 1 keys are stored. The cache is emptied only when
    // it already holds more than max_entries before a store, which is why it can reach 5001.
    for (std::size_t i = 0; i <= RegionCache::max_entries; ++i) cache.store(std::to_string(i), {});
    EXPECT_EQ(cache.size(), 5001u);
    cache.store("0", {"x"});  // replacing an entry of a full cache still empties it first
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find("0"), (std::vector<std::string>{"x"}));
}

}  // namespace lookup_test
