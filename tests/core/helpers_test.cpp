/*
 * Tests small helpers that clean text, filter rows and build search expressions, mostly by
 * comparing literal inputs with exact results. The collector and full-text tests also run against
 * in-memory SQLite databases, because their rules depend on how real rows and MATCH queries
 * behave. Each test builds its own data, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/json_values.hpp"
#include "common/random.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/fts.hpp"
#include "server/core/permissions.hpp"
#include "server/files/file_order.hpp"

namespace helpers_test {

TEST(Helpers, TextCleaners) {
    // The limit counts characters, not bytes: 张三 is two characters but six bytes in UTF-8.
    EXPECT_EQ(truncate_chars("张三丰", 2), "张三");
    EXPECT_EQ(truncate_chars("abc", 5), "abc");
    EXPECT_EQ(truncate_chars("abc", 0), "");
    EXPECT_EQ(digits_only("电话: 138-0013 8000 "), "13800138000");
    // Full-width digits are not ASCII digits, so nothing is left.
    EXPECT_EQ(digits_only("１２３"), "");
    EXPECT_EQ(sanitize_fts_query("a:b"), "ab");
    // Operator characters vanish without leaving a space, so x-y stays joined to neither side but
    // keeps its hyphen, and the space before ^~. remains at the end.
    EXPECT_EQ(sanitize_fts_query("\"张三\" OR (李四)* x-y ^~."), "张三 OR 李四 x-y ");
    EXPECT_EQ(sanitize_file_name("a/b:c?.txt"), "abc.txt");
    // The literal is split after \x7f because a hex escape would otherwise swallow the following
    // c. Tab, DEL and the C1 control U+0085 are all removed.
    EXPECT_EQ(sanitize_file_name("a\tb\x7f" "c\u0085d"), "abcd");
    EXPECT_EQ(sanitize_file_name("<>|*"), "");
    // Wildcards and the backslash are escaped first, then the text is wrapped in % for a substring
    // match. Empty input gives %%, which matches any non-null text.
    EXPECT_EQ(escape_like("50%_a\\b"), "%50\\%\\_a\\\\b%");
    EXPECT_EQ(escape_like(""), "%%");
}

TEST(Helpers, RandomTokenIsHexAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string t = random_token();
        ASSERT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(Helpers, JsonStringList) {
    // Non-string items are skipped, and the nested array is not flattened, so "b" is lost.
    EXPECT_EQ(json_string_list(nlohmann::json::parse(R"([1,"a",null,["b"],"c"])")),
              (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(json_string_list(nlohmann::json::array()).empty());
}

TEST(Helpers, FilterViewableModules) {
    std::vector<IdTextTextRow> rows{{5, "户籍", "a"}, {7, "党员", "b"}};
    CurrentUser admin{.id = 1, .role = "admin"};
    EXPECT_EQ(filter_viewable_modules(rows, admin), rows);
    CurrentUser viewer{.id = 2, .role = "user", .permissions = {"module:7:view"}};
    EXPECT_EQ(filter_viewable_modules(rows, viewer), (std::vector<IdTextTextRow>{{7, "党员", "b"}}));
    // Edit permission does not imply view: module 7 stays hidden without its own view entry.
    CurrentUser editor{.id = 3, .role = "user", .permissions = {"module:7:edit"}};
    EXPECT_TRUE(filter_viewable_modules(rows, editor).empty());
}

TEST(Helpers, CollectorsAreAllOrNothing) {
    auto conn = sql::Connection::open(":memory:");
    conn.exec_script("CREATE TABLE t(id INTEGER, a TEXT, b TEXT); INSERT INTO t VALUES (1,'x','y'),(2,'z','w');");
    auto st = conn.query("SELECT id, a, b FROM t ORDER BY id");
    EXPECT_EQ(collect_id_text_text_rows(st), (std::vector<IdTextTextRow>{{1, "x", "y"}, {2, "z", "w"}}));
    conn.exec("INSERT INTO t VALUES (3, NULL, 'v')");
    // Row 2 reads well before row 3 meets the NULL, yet the call throws instead of returning the
    // one good row.
    auto st2 = conn.query("SELECT id, a FROM t WHERE id >= ?1 ORDER BY id", 2);
    EXPECT_THROW(collect_id_text_rows(st2), sql::Error);
}

TEST(Helpers, FileEntryOrder) {
    // Folders come first, then names in order within each group. The entry without isDir sorts as
    // a file.
    std::vector<nlohmann::json> e{{{"name", "b"}, {"isDir", false}},
                                  {{"name", "z"}, {"isDir", true}},
                                  {{"name", "A"}},
                                  {{"name", "a"}, {"isDir", true}}};
    sort_file_entries(e);
    std::vector<std::string> names;
    for (auto& x : e) names.push_back(x["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "z", "A", "b"}));
}

TEST(Helpers, FtsMatchExpressionQuotesEveryWord) {
    struct Case { const char* in; const char* out; };
    // Words are quoted so that AND is searched as text, and only the last gets the prefix star.
    // The ideographic space U+3000 also separates words, and input with punctuation alone gives an
    // empty expression.
    for (auto c : {Case{"张三", "\"张三\"*"}, Case{" zs  138\u3000x ", "\"zs\" \"138\" \"x\"*"},
                   Case{"a AND", "\"a\" \"AND\"*"}, Case{"O'Brien", "\"O'Brien\"*"}, Case{"**", ""},
                   Case{"()", ""}, Case{"\"", ""}, Case{"", ""}, Case{"a-b", "\"a-b\"*"}})
        EXPECT_EQ(fts_match_expression(c.in), c.out) << c.in;

    // Every expression is one SQLite accepts: none of these inputs may make the query fail.
    auto conn = sql::Connection::open(":memory:");
    conn.exec_script("CREATE VIRTUAL TABLE t USING fts5(content, tokenize = 'unicode61');"
                     "INSERT INTO t VALUES ('o brien 13800 1234 a b and');");
    for (const char* in : {"13800-1234", "O'Brien", "a-b", "OR", "a AND", "NOT x", "-x", "^a", "NEAR(a b)", "a,b"}) {
        std::string expr = fts_match_expression(in);
        ASSERT_FALSE(expr.empty()) << in;
        EXPECT_NO_THROW(conn.one<std::int64_t>("SELECT count(*) FROM t WHERE t MATCH ?1", expr)) << in;
    }
    // The tokenizer splits the quoted text at the hyphen, so it matches 13800 followed directly by
    // 1234.
    EXPECT_EQ(conn.one<std::int64_t>("SELECT count(*) FROM t WHERE t MATCH ?1", fts_match_expression("13800-1234")), 1);
}

TEST(Helpers, SafeFieldKey) {
    // The last good key has 32 characters (26 letters and 6 digits); the bad one below has 33,
    // just past the limit.
    for (const char* ok : {"f1", "F_12", "_", "abcdefghijklmnopqrstuvwxyz012345"}) EXPECT_TRUE(is_safe_field_key(ok)) << ok;
    for (const char* bad : {"", "f-1", "f.1", "f 1", "f'", "abcdefghijklmnopqrstuvwxyz0123456", "字段", "f1\n"})
        EXPECT_FALSE(is_safe_field_key(bad)) << bad;
}

}  // namespace helpers_test
