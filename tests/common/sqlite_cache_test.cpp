#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace sqlite_cache_test {

using testing_support::TempDir;

namespace {

sql::Connection open_with_rows(const std::filesystem::path& file) {
    sql::Connection c = sql::Connection::open(file);
    c.exec_script(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
        "INSERT INTO t (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c');");
    return c;
}

std::vector<std::string> names(sql::Statement& st) {
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

}  // namespace

TEST(StatementCache, SameTextComesBackResetAndUnbound) {
    TempDir dir;
    sql::Connection c = open_with_rows(dir / "a.db");
    const char* by_range = "SELECT name FROM t WHERE id >= ?1 AND (?2 IS NULL OR id <= ?2) ORDER BY id";
    sqlite3_stmt* first = nullptr;
    {
        auto st = c.query(by_range, 1, 3);
        first = st.handle();
        ASSERT_TRUE(st.step());  // left in the middle of its rows
        EXPECT_EQ(st.text(0), "a");
    }
    {
        // The same statement, from its first row; ?2 of the last use is gone.
        auto st = c.query(by_range, 2);
        EXPECT_EQ(st.handle(), first);
        EXPECT_EQ(names(st), (std::vector<std::string>{"b", "c"}));
    }
    EXPECT_EQ(c.one<std::string>("SELECT name FROM t WHERE id = ?1", 3), "c");
    EXPECT_EQ(c.exec("UPDATE t SET name = ?1 WHERE id = ?2", "z", 3), 1);
    EXPECT_EQ(c.one<std::string>("SELECT name FROM t WHERE id = ?1", 3), "z");
    EXPECT_EQ(c.cached_statements(), 3u);
    // A statement left unfinished does not hold the database: another connection can write.
    auto reader = c.query("SELECT name FROM t ORDER BY id");
    ASSERT_TRUE(reader.step());
    { auto done = std::move(reader); }
    sql::Connection other = sql::Connection::open(dir / "a.db");
    EXPECT_NO_THROW(other.exec_script("BEGIN IMMEDIATE; DELETE FROM t WHERE id = 1; COMMIT;"));
    EXPECT_EQ(c.one<std::int64_t>("SELECT COUNT(*) FROM t"), 2);
}

// A statement run again starts over with only the new values bound, and counts only its own
// changes.
TEST(StatementRun, EachRunHasOnlyItsOwnValues) {
    TempDir dir;
    sql::Connection c = open_with_rows(dir / "a.db");
    sql::Statement st(c, "UPDATE t SET name = ?1 WHERE id >= ?2 AND (?3 IS NULL OR id <= ?3)");
    EXPECT_EQ(st.run("x", 1, 2), 2);
    EXPECT_EQ(st.run("y", 2), 2);  // ?3 of the run before is gone
    EXPECT_EQ(st.run("z", 9), 0);
    auto all = c.query("SELECT name FROM t ORDER BY id");
    EXPECT_EQ(names(all), (std::vector<std::string>{"x", "y", "y"}));
}

TEST(StatementCache, NestedUseOfTheSameTextGetsItsOwnStatement) {
    TempDir dir;
    sql::Connection c = open_with_rows(dir / "a.db");
    const char* sql_text = "SELECT id, name FROM t WHERE id >= ?1 ORDER BY id";
    std::vector<std::string> pairs;
    auto outer = c.query(sql_text, 1);
    while (outer.step()) {
        auto inner = c.query(sql_text, outer.i64(0));
        EXPECT_NE(inner.handle(), outer.handle());
        while (inner.step()) pairs.push_back(outer.text(1) + inner.text(1));
    }
    EXPECT_EQ(pairs, (std::vector<std::string>{"aa", "ab", "ac", "bb", "bc", "cc"}));
}

TEST(StatementCache, SchemaChangesAreServed) {
    TempDir dir;
    sql::Connection c = open_with_rows(dir / "a.db");
    auto columns = [&] {
        auto st = c.query("SELECT * FROM t ORDER BY id");
        std::vector<std::string> out;
        if (st.step())
            for (int i = 0; i < st.column_count(); ++i) out.push_back(st.column_name(i) + "=" + st.text(i));
        return out;
    };
    EXPECT_EQ(columns(), (std::vector<std::string>{"id=1", "name=a"}));
    c.exec("ALTER TABLE t ADD COLUMN note TEXT NOT NULL DEFAULT 'n'");
    EXPECT_EQ(columns(), (std::vector<std::string>{"id=1", "name=a", "note=n"}));
    c.exec_script("DROP TABLE t; CREATE TABLE t (code TEXT, id INTEGER); INSERT INTO t VALUES ('x', 7);");
    EXPECT_EQ(columns(), (std::vector<std::string>{"code=x", "id=7"}));
    // While the table is gone the cached statement fails, and works again once it is back.
    c.exec_script("DROP TABLE t;");
    EXPECT_THROW(columns(), sql::Error);
    c.exec_script("CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (9);");
    EXPECT_EQ(columns(), (std::vector<std::string>{"id=9"}));
}

TEST(StatementCache, KeepsItsBoundLeastRecentlyUsedOut) {
    TempDir dir;
    sql::Connection c = open_with_rows(dir / "a.db");
    c.set_statement_cache_size(3);
    auto handle_of = [&](int n) {
        auto st = c.query("SELECT " + std::to_string(n) + " FROM t WHERE id = ?1", 1);
        EXPECT_TRUE(st.step());
        EXPECT_EQ(st.i64(0), n);
        return st.handle();
    };
    for (int n = 0; n < 10; ++n) handle_of(n);
    EXPECT_EQ(c.cached_statements(), 3u);
    sqlite3_stmt* seven = handle_of(7);  // touched: now the most recent
    handle_of(10);
    handle_of(11);
    EXPECT_EQ(handle_of(7), seven);
    EXPECT_EQ(c.cached_statements(), 3u);
    // Statements in use hold the bound up until they come back.
    {
        std::vector<sql::Statement> held;
        for (int n = 20; n < 25; ++n) held.push_back(c.query("SELECT " + std::to_string(n)));
        EXPECT_EQ(c.cached_statements(), 5u);
    }
    EXPECT_EQ(c.cached_statements(), 3u);
    c.set_statement_cache_size(0);
    EXPECT_EQ(c.cached_statements(), 0u);
    EXPECT_EQ(c.one<std::int64_t>("SELECT 5"), 5);
    EXPECT_EQ(c.cached_statements(), 0u);
}

TEST(StatementCache, NoStatementOutlivesItsDatabase) {
    TempDir dir;
    sql::Connection c = open_with_rows(dir / "a.db");
    {
        sql::Connection b = sql::Connection::open(dir / "b.db");
        b.exec_script("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES (1, 'from b');");
    }
    const char* by_id = "SELECT name FROM t WHERE id = ?1";
    EXPECT_EQ(c.one<std::string>(by_id, 1), "a");
    // A statement still in use when the connection is replaced finishes on the old database and
    // is then finalised; the replacement prepares its own.
    std::optional<sql::Statement> in_use;
    in_use.emplace(c.query("SELECT name FROM t ORDER BY id"));
    ASSERT_TRUE(in_use->step());
    c = sql::Connection::open(dir / "b.db");
    EXPECT_EQ(c.cached_statements(), 0u);
    EXPECT_EQ(c.one<std::string>(by_id, 1), "from b");
    EXPECT_TRUE(in_use->step());
    EXPECT_EQ(in_use->text(0), "b");
    in_use.reset();

    // The file replaced underneath a connection: clearing the cache prepares everything anew.
    EXPECT_EQ(c.one<std::string>(by_id, 1), "from b");
    in_use.emplace(c.query(by_id, 1));
    c.clear_statement_cache();
    EXPECT_EQ(c.cached_statements(), 1u);  // the one in use, finalised when it comes back
    in_use.reset();
    EXPECT_EQ(c.cached_statements(), 0u);
    EXPECT_EQ(c.one<std::string>(by_id, 1), "from b");

    // And a connection that goes away while one of its statements is still out.
    in_use.emplace(c.query(by_id, 1));
    c = sql::Connection();
    ASSERT_TRUE(in_use->step());
    EXPECT_EQ(in_use->text(0), "from b");
    in_use.reset();
}

}  // namespace sqlite_cache_test
