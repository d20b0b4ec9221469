/*
 * Exercises the audit log writer and its counting function against a small SQLite table built
 * here. A purge depends on the id that an insert receives, so seed sets both the old rows and the
 * next id. The tests then follow a write through its three steps, the row, the purge of old ids
 * and the note about it, with a rollback and with a failure at each step. Captured log lines make
 * failures visible that the writer does not throw.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "server/audit.hpp"
#include "support/temp_dir.hpp"

namespace {

// AUTOINCREMENT matters here: it makes SQLite keep the last id in sqlite_sequence, which seed
// changes.
constexpr const char* audit_ddl =
    "CREATE TABLE audit_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, user_name TEXT NOT NULL, action TEXT NOT NULL, "
    "module_name TEXT NOT NULL DEFAULT '', record_id INTEGER, detail TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL);"
    "CREATE INDEX idx_audit_time ON audit_logs(created_at);";

// Every ":memory:" connection is a database of its own, so tests share no rows.
sql::Connection audit_db() {
    auto c = sql::Connection::open(":memory:");
    c.exec_script(audit_ddl);
    return c;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Rows 1..n present, and the next id written will be next_id.
void seed(sql::Connection& c, int n, std::int64_t next_id) {
    for (int i = 1; i <= n; ++i)
        c.exec("INSERT INTO audit_logs (id, user_name, action, created_at) VALUES (?1, 'u', 'a', 't')", i);
    // SQLite gives out the stored value plus one: for a next id of 100500 it has to hold 100499.
    c.exec("UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'audit_logs'", next_id - 1);
}

// The condition is pasted into the query as it stands; the default "1" is true for every row.
std::int64_t count(sql::Connection& c, const char* where = "1") {
    return *c.one<std::int64_t>(std::string("SELECT COUNT(*) FROM audit_logs WHERE ") + where);
}

}  // namespace

TEST(AuditLog, WritesOneRowWithCutDetail) {
    auto c = audit_db();
    // 200 characters take 600 bytes in UTF-8, so the test tells a cut by characters from a cut by
    // bytes. The first write adds four characters that must go, the second fits exactly.
    const std::string d200 = repeat("村", 200);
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
    // The form is 2026-01-01T00:00:00.000Z: 24 characters, with T at index 10, the point at 19 and
    // Z last.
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
    seed(early, 3, 100000);
    write_audit_log(early, "u", "a", "", std::nullopt, "");
    // 100000 is a multiple of 500, but 100000 less the 100000 ids kept leaves 0. The three seeded
    // rows and the new one remain.
    EXPECT_EQ(count(early), 4);

    // Id 100500 removes ids up to 500; the note counts the rows found just before the delete.
    auto c = audit_db();
    seed(c, 500, 100500);
    // Ten rows go beforehand so that the note must say 490, the rows really there, and not 500,
    // the id bound.
    c.exec("DELETE FROM audit_logs WHERE id <= 10");
    write_audit_log(c, "u", "a", "", std::nullopt, "");
    EXPECT_EQ(count(c, "id <= 500"), 0);
    auto st = c.query("SELECT id, user_name, action, module_name, record_id, detail FROM audit_logs ORDER BY id");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.i64(0), 100500);
    ASSERT_TRUE(st.step());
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
    EXPECT_EQ(count(later), 1001);
    write_audit_log(later, "u", "a", "", std::nullopt, "");  // 101000
    // The bound is 101000 - 100000 = 1000. All 1000 seeded rows go at once, since no earlier purge
    // had taken ids 1 to 500 here.
    EXPECT_EQ(count(later, "id <= 1000"), 0);
    EXPECT_EQ(count(later, "detail = 'auto-purged 1000 old entries'"), 1);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(AuditLog, RolledBackWithTheCallersTransaction) {
    auto c = audit_db();
    seed(c, 500, 100500);
    {
        // Leaving the block without commit rolls everything back, the purge included.
        sql::Transaction tx(c);
        write_audit_log(c, "u", "a", "", std::nullopt, "");
        EXPECT_EQ(count(c), 2);  // the row and the note, the 500 old rows gone
    }
    EXPECT_EQ(count(c), 500);
    EXPECT_EQ(count(c, "id > 500"), 0);
    // Committed, the row and the purge stay together.
    {
        sql::Transaction tx(c);
        // The rollback also restored sqlite_sequence, so this write gets id 100500 again and
        // purges again.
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
        std::int64_t rows_after;
    };
    // Each trigger breaks one step. A failed insert stops there with 500 rows, a failed purge
    // keeps the new row and writes no note (501), and a failed note leaves the purge done and the
    // new row alone (1).
    const Case cases[] = {
        {"insert", "CREATE TRIGGER t BEFORE INSERT ON audit_logs WHEN NEW.user_name = 'u' BEGIN SELECT RAISE(ABORT, 'boom'); END",
         "写操作日志失败: boom", 500},
        {"purge", "CREATE TRIGGER t BEFORE DELETE ON audit_logs BEGIN SELECT RAISE(ABORT, 'boom'); END",
         "audit.purge_old 失败 (purge_before=500): boom", 501},
        {"note", "CREATE TRIGGER t BEFORE INSERT ON audit_logs WHEN NEW.action = 'system_auto_purge' BEGIN SELECT RAISE(ABORT, 'boom'); END",
         "audit.write_purge_note 失败: boom", 1},
    };
    for (const auto& k : cases) {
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
        // This connection closes at the end of the block, before the file is opened again for
        // reading only.
        auto w = sql::Connection::open(dir / "a.db");
        w.exec_script(audit_ddl);
    }
    auto ro = sql::Connection::open(dir / "a.db", SQLITE_OPEN_READONLY);
    logging::Capture cap;
    EXPECT_NO_THROW(write_audit_log(ro, "u", "a", "", std::nullopt, "x"));
    EXPECT_EQ(cap.count("app_lib::server::audit", "写操作日志失败: "), 1u);
}

TEST(AuditLog, CountWithBoundFilters) {
    auto c = audit_db();
    write_audit_log(c, "张三", "登录失败", "", std::nullopt, "");
    write_audit_log(c, "张三", "新建", "户籍", 5, "");
    write_audit_log(c, "李四", "新建", "户籍", 6, "");
    EXPECT_EQ(count_audit_logs(c, "", {}), 3);
    // A null second value switches its condition off, so both rows of the first user count.
    EXPECT_EQ(count_audit_logs(c, "WHERE user_name = ?1 AND (?2 IS NULL OR record_id >= ?2)",
                               {std::string("张三"), nullptr}),
              2);
    // The row without a record id drops out, as a comparison with NULL is not true in SQL.
    EXPECT_EQ(count_audit_logs(c, "WHERE user_name = ?1 AND record_id >= ?2",
                               {std::string("张三"), std::int64_t{5}}),
              1);
    // Unlike the writer, the counting function lets a database error reach its caller.
    EXPECT_THROW(count_audit_logs(c, "WHERE no_such_column = 1", {}), sql::Error);
}
