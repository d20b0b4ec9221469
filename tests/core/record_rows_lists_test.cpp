#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "server/core/db.hpp"
#include "server/core/record_rows.hpp"
#include "support/temp_dir.hpp"

namespace record_rows_lists_test {

namespace {

using testing_support::TempDir;

// Module 3 with five records: ids 1..5, f1 = "b", "a", "c", "a", NULL; record 2 in the bin and
// record 5's data not JSON (the full-text trigger, which would refuse it, is dropped).
struct Rows {
    TempDir dir;
    WriteDb db = open_database(dir.path());

    Rows() {
        db.exec_script(
            "DROP TRIGGER trg_module_records_fts_ai;"
            "INSERT INTO modules (id, name, created_at, updated_at) VALUES (3, 'a', 't', 't');"
            "INSERT INTO module_records (id, module_id, data, created_at, updated_at) VALUES"
            " (1, 3, '{\"f1\":\"b\",\"f2\":[\"x\",\"y\"]}', 't', 't'), (2, 3, '{\"f1\":\"a\"}', 't', 't'),"
            " (3, 3, '{\"f1\":\"c\",\"f2\":\"x\"}', 't', 't'), (4, 3, '{\"f1\":\"a\",\"f2\":[\"y\"]}', 't', 't'),"
            " (5, 3, 'not json', 't', 't');"
            "UPDATE module_records SET deleted_at = 'x' WHERE id = 2;");
    }

    std::vector<std::string> column(const std::string& sql, int col = 0) {
        std::vector<std::string> out;
        sql::Statement st(db, sql);
        while (st.step()) out.push_back(st.is_null(col) ? "NULL" : st.text(col));
        return out;
    }
};

}  // namespace

// The page with its total: the order's keys and directions decide the rows, the total counts
// every live match (not only the page), a page past the end has no row.
TEST(RecordListStatements, CountedPageOrdersByEveryKeyAndCountsAllMatches) {
    Rows r;
    const std::string where = live_records_of(3) + " AND id < 5";
    struct Case {
        std::vector<OrderTerm> order;
        std::int64_t limit, offset;
        std::vector<std::string> ids;
    } cases[] = {
        {{{"id", "DESC"}}, 2, 0, {"4", "3"}},
        {{{"id", ""}}, 10, 1, {"3", "4"}},
        {{{record_value_sql("f1", false), "ASC"}, {"id", "DESC"}}, 10, 0, {"4", "1", "3"}},
        {{{record_value_sql("f1", false), "DESC"}, {"id", ""}}, 1, 0, {"3"}},
        {{{"id", ""}}, 5, 3, {}},
    };
    for (const auto& c : cases) {
        sql::Statement st(r.db, counted_list_page_sql(where, c.order));
        st.bind(1, c.limit);
        st.bind(2, c.offset);
        std::vector<std::string> ids;
        while (st.step()) {
            ids.push_back(st.text(0));
            EXPECT_EQ(st.i64(5), 3) << c.order[0].expr;
        }
        EXPECT_EQ(ids, c.ids) << c.order[0].expr << " " << c.order[0].direction << " offset " << c.offset;
    }
}

// A statement that fails on the malformed record reads it as NULL once guarded, every read of
// data rewritten, and the guarded text still serves a well-formed module.
TEST(RecordListStatements, GuardsRewriteEveryReadOfData) {
    Rows r;
    const std::string sql = select_records_sql("id, json_extract(data,'$.f1'), json_remove(data,'$.f2')",
                                               live_records_of(3) + " ORDER BY id");
    EXPECT_THROW(r.column(sql), sql::Error);
    try {
        r.column(sql);
    } catch (const sql::Error& e) {
        EXPECT_TRUE(is_malformed_json(e)) << e.what();
    }
    const std::string guarded = with_json_guards(sql);
    EXPECT_EQ(guarded.find("(data,"), std::string::npos) << guarded;
    EXPECT_EQ(r.column(guarded, 0), (std::vector<std::string>{"1", "3", "4", "5"}));
    EXPECT_EQ(r.column(guarded, 1), (std::vector<std::string>{"b", "c", "a", "NULL"}));
    EXPECT_EQ(r.column(guarded, 2), (std::vector<std::string>{"{\"f1\":\"b\"}", "{\"f1\":\"c\"}", "{\"f1\":\"a\"}", "NULL"}));
    EXPECT_FALSE(is_malformed_json(sql::Error(SQLITE_CONSTRAINT, "UNIQUE constraint failed")));
}

// The expressions over a row's data never fail on the malformed record: the array test finds the
// value only in an array, and the data without paths keeps a malformed text as it is.
TEST(RecordListStatements, DataExpressionsPassOverMalformedRows) {
    Rows r;
    sql::Statement holds(r.db, select_records_sql("id", live_records_of(3) + " AND " + record_array_holds_sql("f2") + " ORDER BY id"));
    holds.bind(1, "y");
    std::vector<std::string> ids;
    while (holds.step()) ids.push_back(holds.text(0));
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "4"}));

    holds.reset();
    holds.bind(1, "x");  // record 3 holds "x" as a plain text, not in an array
    ids.clear();
    while (holds.step()) ids.push_back(holds.text(0));
    EXPECT_EQ(ids, (std::vector<std::string>{"1"}));

    EXPECT_EQ(record_data_without_sql(3, 0), "data");
    sql::Statement without(r.db, select_live_records_sql(record_data_without_sql(3, 2), " ORDER BY id LIMIT ?2"));
    without.bind(1, std::int64_t{3});
    without.bind(2, std::int64_t{10});
    without.bind(3, "$.f2");
    without.bind(4, "$.nothing");
    std::vector<std::string> data;
    while (without.step()) data.push_back(without.text(0));
    EXPECT_EQ(data, (std::vector<std::string>{"{\"f1\":\"b\"}", "{\"f1\":\"c\"}", "{\"f1\":\"a\"}", "not json"}));
}

// The index hints reach SQLite, and the literal module id lets it use a module's partial index:
// the count through the per-field index leaves the binned record out.
TEST(RecordListStatements, HintsAndLiteralModuleReachThePlan) {
    Rows r;
    r.db.exec_script("DELETE FROM module_records WHERE id = 5;"
                     "CREATE INDEX " + field_index_name(3, "f1") +
                     " ON module_records (json_extract(data,'$.f1')) WHERE module_id = 3;");
    auto plan = [&](const std::string& sql) {
        std::string steps;
        for (const auto& s : r.column("EXPLAIN QUERY PLAN " + sql, 3)) steps += "[" + s + "]";
        return steps;
    };
    const std::string by_value = select_records_sql("COUNT(*)", live_records_of(3) + " AND " + record_value_sql("f1", true) +
                                                                   " = 'a'", field_index_name(3, "f1"));
    EXPECT_NE(plan(by_value).find("USING INDEX " + field_index_name(3, "f1")), std::string::npos) << plan(by_value);
    EXPECT_EQ(r.column(by_value), (std::vector<std::string>{"1"}));  // record 2 holds "a" too, but is in the bin
    const std::string binned = select_records_sql("COUNT(*)", all_records_of(3) + " AND " + std::string(binned_condition()),
                                                  records_by_module_index());
    EXPECT_NE(plan(binned).find(std::string(records_by_module_index())), std::string::npos) << plan(binned);
    EXPECT_EQ(r.column(binned), (std::vector<std::string>{"1"}));
}

}  // namespace record_rows_lists_test
