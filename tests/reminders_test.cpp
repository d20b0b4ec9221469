#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/db.hpp"
#include "server/helpers.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::TempDir;

}  // namespace

// The value expression serves the module's own index where it has one and otherwise reads a
// malformed row as NULL instead of failing the statement.
TEST(RecordFieldValueSql, GuardedUnlessTheModuleHasThePlainIndex) {
    TempDir dir;
    sql::Connection db = open_database(dir.path());
    // A damaged database: the full-text trigger would refuse the malformed row.
    db.exec_script(
        "DROP TRIGGER trg_module_records_fts_ai;"
        "INSERT INTO modules (id, name, created_at, updated_at) VALUES (3, 'a', 't', 't'), (4, 'b', 't', 't');"
        "INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES"
        " (3, '{\"f1\":\"2025-01-02\"}', 't', 't'), (3, 'not json', 't', 't'), (4, '{\"f1\":\"x\"}', 't', 't');"
        "CREATE INDEX idx_m4_f1 ON module_records (json_extract(data,'$.f1')) WHERE module_id = 4;");

    std::string guarded = record_field_value_sql(db, 3, "f1");
    EXPECT_EQ(guarded, "CASE WHEN json_valid(data) THEN json_extract(data,'$.f1') END");
    std::vector<std::string> values;
    sql::Statement st = db.query("SELECT COALESCE(" + guarded + ", 'null') FROM module_records WHERE module_id = 3 ORDER BY id");
    while (st.step()) values.push_back(st.text(0));
    EXPECT_EQ(values, (std::vector<std::string>{"2025-01-02", "null"}));

    EXPECT_TRUE(has_field_index(db, 4, "f1"));
    EXPECT_FALSE(has_field_index(db, 3, "f1"));
    std::string plain = record_field_value_sql(db, 4, "f1");
    EXPECT_EQ(plain, "json_extract(data,'$.f1')");
    // The index of module 4 does not count for another key or another module.
    EXPECT_EQ(record_field_value_sql(db, 4, "f2"), "CASE WHEN json_valid(data) THEN json_extract(data,'$.f2') END");
    EXPECT_EQ(record_field_value_sql(db, 3, "f1"), guarded);

}
