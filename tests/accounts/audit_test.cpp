/*
 * Checks how audit rows are written, purged and counted, and how they are listed over HTTP. The
 * AuditLog tests call write_audit_log on a bare in-memory table whose next id is set by hand,
 * because the purge depends on the id a new row receives. The AuditList tests insert rows straight
 * into a running test server's database, which avoids the writer, and then read pages through
 * /api/audit-logs. Their expected ids rely on a fresh server per test, where numbering starts at 1
 * and the newest row comes first.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "server/accounts/audit.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace audit_test {

namespace {

// AUTOINCREMENT is essential here: it makes SQLite keep the last id in sqlite_sequence, which seed
// changes.
constexpr const char* audit_ddl =
    "CREATE TABLE audit_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, user_name TEXT NOT NULL, action TEXT NOT NULL, "
    "module_name TEXT NOT NULL DEFAULT '', record_id INTEGER, detail TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL);"
    "CREATE INDEX idx_audit_time ON audit_logs(created_at);";

WriteDb audit_db() {
    auto c = WriteDb(sql::Connection::open(":memory:"));
    c.exec_script(audit_ddl);
    return c;
}

using testing_support::repeat;

// Rows 1..n present, and the next id written will be next_id.
void seed(sql::Connection& c, int n, std::int64_t next_id) {
    // At least one insert is needed, since the table's row in sqlite_sequence appears with the
    // first one and the update below would otherwise match nothing.
    for (int i = 1; i <= n; ++i)
        c.exec("INSERT INTO audit_logs (id, user_name, action, created_at) VALUES (?1, 'u', 'a', 't')", i);
    // SQLite gives the next row seq + 1, so a next_id of 100500 is stored as 100499.
    c.exec("UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'audit_logs'", next_id - 1);
}

// The condition is pasted into the SQL as it stands, so it must be literal text from the tests.
// The default of 1 is true for all rows.
std::int64_t count(sql::Connection& c, const char* where = "1") {
    return *c.one<std::int64_t>(std::string("SELECT COUNT(*) FROM audit_logs WHERE ") + where);
}

}  // namespace

TEST(AuditLog, WritesOneRowWithCutDetail) {
    auto c = audit_db();
    // 200 characters but 600 bytes in UTF-8, so the test tells a limit in characters from one in
    // bytes.
    const std::string d200 = repeat("村", 200);
    // The four extra characters are dropped with no mark of the cut; the next call, with exactly
    // 200, is stored whole.
    write_audit_log(c, "张三(单机)", "新建模块", "户籍", 42, d200 + "超出的字");
    write_audit_log(c, "system", "登录失败", "", std::nullopt, d200);
    write_audit_log(c, "李四", "删除", "", std::nullopt, "");
    auto st = c.query("SELECT user_name, action, module_name, record_id, detail, created_at FROM audit_logs ORDER BY id");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "张三(单机)");
    EXPECT_EQ(st.text(1), "新建模块");
    EXPECT_EQ(st.text(2), "户籍");
    EXPECT_EQ(st.opt_i64(3), 42);
    EXPECT_EQ(st.text(4), d200);
    std::string ts = st.text(5);
    // The form is 2026-01-01T00:00:00.000Z: 24 characters, with T at index 10 and the dot at index
    // 19.
    ASSERT_EQ(ts.size(), 24u) << ts;
    EXPECT_EQ(ts[10], 'T');
    EXPECT_EQ(ts[19], '.');
    EXPECT_EQ(ts.back(), 'Z');
    ASSERT_TRUE(st.step());
    EXPECT_TRUE(st.is_null(3));
    EXPECT_EQ(st.text(4), d200);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(4), "");
    EXPECT_FALSE(st.step());
}

TEST(AuditLog, PurgeAtMultiplesOf500) {
    logging::Capture cap;
    // Ids 500 .. 100000 purge nothing and leave no note.
    auto early = audit_db();
    // The new row gets id 100000, a multiple of 500, but 100000 - 100000 leaves 0 as the highest
    // id to purge. The three old rows and the new one remain.
    seed(early, 3, 100000);
    write_audit_log(early, "u", "a", "", std::nullopt, "");
    EXPECT_EQ(count(early), 4);

    // Id 100500 removes ids up to 500; the note counts the rows found just before the delete.
    auto c = audit_db();
    seed(c, 500, 100500);
    // Leaves 490 rows under the limit of 500, so the note's number can be told apart from the
    // limit itself.
    c.exec("DELETE FROM audit_logs WHERE id <= 10");
    write_audit_log(c, "u", "a", "", std::nullopt, "");
    EXPECT_EQ(count(c, "id <= 500"), 0);
    auto st = c.query("SELECT id, user_name, action, module_name, record_id, detail FROM audit_logs ORDER BY id");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.i64(0), 100500);
    ASSERT_TRUE(st.step());
    // The note is an ordinary row written after the purge and takes the next id.
    EXPECT_EQ(st.i64(0), 100501);
    EXPECT_EQ(st.text(1), "system");
    EXPECT_EQ(st.text(2), "system_auto_purge");
    EXPECT_EQ(st.text(3), "");
    EXPECT_TRUE(st.is_null(4));
    EXPECT_EQ(st.text(5), "auto-purged 490 old entries");
    EXPECT_FALSE(st.step());

    // The note is not itself tested for the multiple: id 100999 then 101000 purges 501..1000.
    auto later = audit_db();
    seed(later, 1000, 100999);
    write_audit_log(later, "u", "a", "", std::nullopt, "");  // 100999
    // 100999 is not a multiple of 500, so the 1000 seeded rows and the new one all stay.
    EXPECT_EQ(count(later), 1001);
    write_audit_log(later, "u", "a", "", std::nullopt, "");  // 101000
    EXPECT_EQ(count(later, "id <= 1000"), 0);
    // The delete has only an upper bound. Nothing was purged at 100500 in this database, so ids 1
    // to 500 go as well and the note says 1000.
    EXPECT_EQ(count(later, "detail = 'auto-purged 1000 old entries'"), 1);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(AuditLog, RolledBackWithTheCallersTransaction) {
    auto c = audit_db();
    seed(c, 500, 100500);
    {
        // Leaving the block without a commit rolls everything back: the new row, the purge and the
        // note.
        sql::Transaction tx(c);
        write_audit_log(c, "u", "a", "", std::nullopt, "");
        EXPECT_EQ(count(c), 2);  // the row and the note, the 500 old rows gone
    }
    EXPECT_EQ(count(c), 500);
    EXPECT_EQ(count(c, "id > 500"), 0);
    // Committed, the row and the purge stay together.
    {
        // The rollback also restored sqlite_sequence, so this write gets id 100500 again and
        // triggers the same purge.
        sql::Transaction tx(c);
        write_audit_log(c, "u", "a", "", std::nullopt, "");
        tx.commit();
    }
    EXPECT_EQ(count(c), 2);
}

TEST(AuditLog, FailuresAreLoggedNeverThrown) {
    struct Case {
        const char* name;
        const char* trigger;
        const char* log_text;
        // Tells which steps still took effect. A refused insert stops before the purge and leaves
        // 500 rows; a refused purge keeps the new row and adds no note, giving 501; a refused note
        // undoes neither the new row nor the purge, giving 1.
        std::int64_t rows_after;
    };
    const Case cases[] = {
        {"insert", "CREATE TRIGGER t BEFORE INSERT ON audit_logs WHEN NEW.user_name = 'u' BEGIN SELECT RAISE(ABORT, 'boom'); END",
         "写操作日志失败: boom", 500},
        {"purge", "CREATE TRIGGER t BEFORE DELETE ON audit_logs BEGIN SELECT RAISE(ABORT, 'boom'); END",
         "audit.purge_old 失败 (purge_before=500): boom", 501},
        {"note", "CREATE TRIGGER t BEFORE INSERT ON audit_logs WHEN NEW.action = 'system_auto_purge' BEGIN SELECT RAISE(ABORT, 'boom'); END",
         "audit.write_purge_note 失败: boom", 1},
    };
    for (const auto& k : cases) {
        // A fresh capture and database per case keep one failure's log lines and rows out of the
        // next.
        logging::Capture cap;
        auto c = audit_db();
        seed(c, 500, 100500);
        c.exec_script(k.trigger);
        EXPECT_NO_THROW(write_audit_log(c, "u", "a", "", std::nullopt, "")) << k.name;
        EXPECT_EQ(cap.count("app_lib::server::audit", k.log_text), 1u) << k.name;
        EXPECT_EQ(count(c), k.rows_after) << k.name;
    }

    // A read-only database.
    testing_support::TempDir dir;
    {
        // This connection closes at the end of the block, so the table is on disk before the file
        // is opened read-only.
        auto w = WriteDb(sql::Connection::open(dir / "a.db"));
        w.exec_script(audit_ddl);
    }
    auto ro = WriteDb(sql::Connection::open(dir / "a.db", SQLITE_OPEN_READONLY));
    logging::Capture cap;
    EXPECT_NO_THROW(write_audit_log(ro, "u", "a", "", std::nullopt, "x"));
    // Only the prefix is compared, which leaves SQLite's own wording open.
    EXPECT_EQ(cap.count("app_lib::server::audit", "写操作日志失败: "), 1u);
}

TEST(AuditLog, CountWithBoundFilters) {
    auto c = audit_db();
    write_audit_log(c, "张三", "登录失败", "", std::nullopt, "");
    write_audit_log(c, "张三", "新建", "户籍", 5, "");
    write_audit_log(c, "李四", "新建", "户籍", 6, "");
    EXPECT_EQ(count_audit_logs(c, "", {}), 3);
    // The numbered parameter ?2 is used twice but bound once. A null makes its half of the
    // condition true, so both rows of this user count, including the one without a record.
    EXPECT_EQ(count_audit_logs(c, "WHERE user_name = ?1 AND (?2 IS NULL OR record_id >= ?2)",
                               {std::string("张三"), nullptr}),
              2);
    // A missing record_id compared with 5 gives NULL, which WHERE treats as no match, so one row
    // is left.
    EXPECT_EQ(count_audit_logs(c, "WHERE user_name = ?1 AND record_id >= ?2",
                               {std::string("张三"), std::int64_t{5}}),
              1);
    // Unlike the writer, the count passes a database error on to its caller.
    EXPECT_THROW(count_audit_logs(c, "WHERE no_such_column = 1", {}), sql::Error);
}

// ---- The audit list over HTTP ----------------------------------------------------------------

namespace {

using testing_support::HttpResponse;

// GoogleTest builds a new fixture object for each test, so each gets its own server and database.
class AuditList : public ::testing::Test {
protected:
    testing_support::TestServer server;

    // Rows 1..n: user "u{i}", action "登录失败" for even ids, else "新建"; no record for multiples of 3.
    void seed_rows(int n) {
        // The lock is held until the function returns, so requests should be sent only after that.
        // One transaction spares a commit per row.
        auto db = server.state().lock_db();
        sql::Transaction tx(*db);
        for (int i = 1; i <= n; ++i)
            db->exec("INSERT INTO audit_logs (user_name, action, module_name, record_id, detail, created_at) "
                     "VALUES (?1, ?2, '', ?3, '', 't')",
                     "u" + std::to_string(i), i % 2 == 0 ? "登录失败" : "新建",
                     i % 3 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(i));
        tx.commit();
    }
    void add(const std::string& user, const std::string& module, const std::string& detail) {
        server.state().lock_db()->exec(
            "INSERT INTO audit_logs (user_name, action, module_name, detail, created_at) VALUES (?1, 'x', ?2, ?3, 't')",
            user, module, detail);
    }
    nlohmann::json list(const std::string& query) {
        HttpResponse r = server.call("GET", "/api/audit-logs" + query);
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns one.
        EXPECT_EQ(r.status, 200u) << query << " " << r.body;
        return nlohmann::json::parse(r.body);
    }
    // The ids of the page, and total.
    std::pair<std::vector<std::int64_t>, std::int64_t> page(const std::string& query) {
        nlohmann::json j = list(query);
        std::vector<std::int64_t> ids;
        for (const auto& row : j.at("logs")) ids.push_back(row.at("id").get<std::int64_t>());
        return {ids, j.at("total").get<std::int64_t>()};
    }
};

// Both ends are included; descending(3, 1) gives 3, 2, 1.
std::vector<std::int64_t> descending(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = from; i >= to; --i) ids.push_back(i);
    return ids;
}

}  // namespace

TEST_F(AuditList, Paging) {
    seed_rows(1200);
    struct Case {
        const char* query;
        std::int64_t first, last;  // newest and oldest id of the page; 0, 0 for an empty page
    };
    // The default is page 1 with 50 rows. A page below 1 counts as 1, and the size is held between
    // 1 and 1000, so 5000 gives ids 1200 to 201. Page 25 would start after 24 * 50 = 1200 rows and
    // is empty, though the total stays 1200. In the last case the product of page and size exceeds
    // 64 bits and must still give an empty page.
    const Case cases[] = {
        {"", 1200, 1151},
        {"?page=2", 1150, 1101},
        {"?page_size=10", 1200, 1191},
        {"?page=0", 1200, 1151},
        {"?page=-4&page_size=3", 1200, 1198},
        {"?page_size=0", 1200, 1200},
        {"?page_size=0&page=3", 1198, 1198},
        {"?page_size=5000", 1200, 201},
        {"?pageSize=10", 1200, 1151},
        {"?page=25", 0, 0},
        {"?page=9223372036854775807&page_size=1000", 0, 0},
    };
    for (const Case& c : cases) {
        auto [ids, total] = page(c.query);
        EXPECT_EQ(total, 1200) << c.query;
        EXPECT_EQ(ids, c.first ? descending(c.first, c.last) : std::vector<std::int64_t>{}) << c.query;
    }
    EXPECT_EQ(page("?page=%2B2&page_size=3").first, descending(1197, 1195));  // "%2B" is a sign; "+" a blank

    // Values that are not whole 64-bit numbers, and repeated keys, are refused instead of falling
    // back to the defaults. In the last one the plus decodes to a blank before the 7.
    for (const char* bad : {"?page=abc", "?page=1.5", "?page=", "?page_size=", "?page=1&page=2",
                            "?page_size=9223372036854775808", "?page_size=+7"}) {
        HttpResponse r = server.call("GET", std::string("/api/audit-logs") + bad);
        EXPECT_EQ(r.status, 400u) << bad;
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << bad << " " << r.body;
        EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    }
}

TEST_F(AuditList, Filters) {
    seed_rows(6);
    // The four added rows get ids 7 to 10.
    add("张三", "户籍", "增长 50%");
    add("李四", "5000", "a_b");
    add("Wang Wu", "", "axb");
    add("王五", "低保\\审核", "ABC");

    nlohmann::json all = list("?page_size=1");
    EXPECT_EQ(all.at("total"), 10);
    const nlohmann::json& newest = all.at("logs").at(0);
    EXPECT_EQ(newest.at("userName"), "王五");
    EXPECT_EQ(newest.at("moduleName"), "低保\\审核");
    EXPECT_EQ(newest.at("recordId"), nullptr);
    EXPECT_EQ(newest.at("createdAt"), "t");
    // With one row per page, page 10 is the oldest row, id 1, whose record is also 1.
    EXPECT_EQ(list("?page=10&page_size=1").at("logs").at(0).at("recordId"), 1);

    struct Case {
        const char* query;
        std::vector<std::int64_t> ids;
    };
    const Case cases[] = {
        {"?keyword=50%25", {7}},
        {"?keyword=a_b", {8}},
        {"?keyword=%5C", {10}},
        {"?keyword=wang", {9}},
        {"?keyword=abc", {10}},
        {"?keyword=%E5%BC%A0", {7}},          // 张
        {"?keyword=+%E3%80%80+", descending(10, 1)},  // blanks and an ideographic space only
        {"?keyword=u1", {1}},
        {"?action=%E7%99%BB%E5%BD%95%E5%A4%B1%E8%B4%A5", {6, 4, 2}},  // 登录失败
        {"?action=+%E7%99%BB%E5%BD%95%E5%A4%B1%E8%B4%A5", {}},        // not trimmed
        {"?action=X", {}},                                            // exact letter case
        {"?action=x&keyword=%E6%9D%8E", {8}},                          // 李
        {"?action=x&keyword=%27%20OR%201%3D1%20--", {}},
    };
    for (const Case& c : cases) {
        auto [ids, total] = page(c.query);
        EXPECT_EQ(ids, c.ids) << c.query;
        // The total counts the rows that pass the filters, not the whole table.
        EXPECT_EQ(total, std::int64_t(c.ids.size())) << c.query;
    }
}

}  // namespace audit_test
