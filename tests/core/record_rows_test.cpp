#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/db.hpp"
#include "server/core/record_rows.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"

namespace record_rows_test {

namespace {

// Two modules; the first holds a live record, one in the recycle bin, one whose data is not JSON
// and one with an array value, the second a live record with the same value.
class RecordRowStatements : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    WriteDb db = open_database(dir.path());
    std::int64_t a = testing_support::add_module(db, "甲");
    std::int64_t b = testing_support::add_module(db, "乙");
    std::int64_t live = testing_support::add_record(db, a, {{"f1", "张"}});
    std::int64_t binned = testing_support::add_record(db, a, {{"f1", "张"}}, testing_support::in_recycle_bin);
    std::int64_t broken = store_malformed(testing_support::add_record(db, a, "{}"));
    std::int64_t listed = testing_support::add_record(db, a, {{"f1", {"张", "李"}}});
    std::int64_t other = testing_support::add_record(db, b, {{"f1", "张"}});

    // The full-text trigger refuses data that is not JSON, so it goes first.
    std::int64_t store_malformed(std::int64_t id) {
        db.exec_script("DROP TRIGGER IF EXISTS trg_module_records_fts_au");
        db.exec("UPDATE module_records SET data = '{not json' WHERE id = ?1", id);
        return id;
    }
    std::vector<std::int64_t> ids(const std::string& sql) {
        std::vector<std::int64_t> out;
        sql::Statement st = db.query(sql, a);
        while (st.step()) out.push_back(st.i64(0));
        return out;
    }
    std::string data_of(std::int64_t id) {
        return db.one<std::string>("SELECT data FROM module_records WHERE id = ?1", id).value_or("-");
    }
};

}  // namespace

TEST_F(RecordRowStatements, ComposedStatementsReachOnlyTheLiveRecordsOfTheModule) {
    EXPECT_EQ(ids(live_records_select_sql("id", " ORDER BY id")), (std::vector<std::int64_t>{live, broken, listed}));
    EXPECT_EQ(ids(live_records_select_sql("id", " AND " + record_type_sql("f1") + " = 'array'")),
              std::vector<std::int64_t>{listed});
    // The guarded value at a bound path: NULL for the malformed record instead of a failure.
    {
        sql::Statement st = db.query(live_records_select_sql("id", " AND " + record_value_at_param_sql(2) + " = ?3"), a,
                                     "$.f1", "张");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.i64(0), live);
        EXPECT_FALSE(st.step());
    }

    db.exec(update_live_records_sql("json_set(data,'$.f2', 1)", " AND json_valid(data)"), a);
    db.exec(update_record_sql("json_set(data,'$.f3', ?1)"), "x", other);
    struct Case {
        std::int64_t id;
        std::string data;
    };
    const Case cases[] = {
        {live, R"({"f1":"张","f2":1})"},
        {listed, R"({"f1":["张","李"],"f2":1})"},
        {binned, R"({"f1":"张"})"},
        {broken, "{not json"},
        {other, R"({"f1":"张","f3":"x"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(data_of(c.id), c.data) << c.id;
}

TEST_F(RecordRowStatements, ValueReadsOverMalformedData) {
    // Guarded: the malformed record reads as holding nothing.
    std::vector<IdTextTextRow> holding = live_records_holding(db, a, "f1", "张");
    ASSERT_EQ(holding.size(), 1u);
    EXPECT_EQ(holding[0].id, live);
    EXPECT_EQ(count_other_live_records_holding(db, a, "f1", "张", live), 0);
    EXPECT_EQ(count_other_live_records_holding(db, b, "f1", "张", live), 1);
    EXPECT_TRUE(any_live_record_holds_field(db, a, "f1"));
    EXPECT_FALSE(any_live_record_holds_field(db, a, "f9"));
    EXPECT_EQ(count_multi_valued_records(db, a, "f1"), 1);
    EXPECT_EQ(live_record_data_without(db, a, {"$.f1"}), (std::vector<std::string>{"{}", "", "{}"}));

    // Bare, as the unique index reads it: malformed data fails the statement.
    EXPECT_TRUE(other_live_record_holds(db, b, "f1", 0, std::string_view("张")));
    EXPECT_FALSE(other_live_record_holds(db, b, "f1", other, std::string_view("张")));
    EXPECT_THROW(other_live_record_holds(db, a, "f1", live, std::string_view("张")), sql::Error);
}

}  // namespace record_rows_test
