/*
 * Runs the schema migrations on throwaway databases: a test brings one to a chosen version, plants
 * rows or columns that an older installation could hold, lets the walk finish, and then checks the
 * schema, the stored rows and the log. The walk does not go in numeric order, so expected runs are
 * taken from the walk itself or written out, while the recorded versions are read back sorted.
 * Planted data has to go in between the staged stop and the final run, and a log capture has to
 * exist before that run starts. Tests with a case table build a fresh database for each case.
 */
#include <set>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "server/core/db.hpp"
#include "server/core/db_testing.hpp"
#include "support/temp_dir.hpp"

namespace migrations_test {

using testing_support::TempDir;

namespace {

// Only the first column is read, so queries join several values into one with ||. Rows keep the
// query's order: callers expecting more than one row add ORDER BY or compare as a set.
std::vector<std::string> strings(sql::Connection& c, std::string_view q) {
    std::vector<std::string> out;
    for (auto st = c.query(q); st.step();) out.push_back(st.text(0));
    return out;
}

// Sorted by number, so this shows which versions have been applied but not in what order. The
// order is checked through the list that finish() returns.
std::vector<int> recorded_versions(sql::Connection& c) {
    std::vector<int> out;
    for (auto st = c.query("SELECT version FROM schema_migrations ORDER BY version"); st.step();)
        out.push_back(static_cast<int>(st.i64(0)));
    return out;
}

// Both ends are included: numbers(1, 4) gives 1, 2, 3, 4. A from above to gives an empty list.
std::vector<int> numbers(int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i) out.push_back(i);
    return out;
}

// A database left at an older schema: the walk is run up to and including stop_after.
struct Staged {
    // Declared before c because members are destroyed in reverse order: the connection goes away
    // first, and only then the directory holding its file.
    TempDir dir;
    WriteDb c;

    // With stop_after 0 no version is run, which leaves a database without tables for tests that
    // start from nothing.
    explicit Staged(int stop_after) {
        c = open_independent_connection(dir / "data.db");
        // Done before any version runs, so the registration is in place on this connection for the
        // staged part, for the test's own inserts and for finish().
        register_pinyin_index(c);
        if (stop_after > 0) test_run_migrations_through(c, stop_after);
    }
    // Returns the versions applied by this call in walk order, without those already recorded; the
    // list is empty when nothing was left to do.
    std::vector<int> finish() { return run_migrations(c); }
};

// Takes what follows version by position in the walk, not by number: walk_after(16) still contains
// 13 and 15. The version must occur in the walk, because the iterator is moved past the match
// without a check for end().
std::vector<int> walk_after(int version) {
    const auto& walk = migration_walk_order();
    auto it = std::find(walk.begin(), walk.end(), version);
    return std::vector<int>(it + 1, walk.end());
}

}  // namespace

TEST(Migrations, TestHookStopsAfterTheNamedVersionOfTheWalk) {
    Staged db(16);
    // 13 and 15 are absent because the walk reaches them only after 16. A hook that stopped by
    // comparing numbers would have recorded them here.
    EXPECT_EQ(recorded_versions(db.c), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16}));
    EXPECT_EQ(db.finish(), walk_after(16));
    EXPECT_EQ(recorded_versions(db.c), numbers(1, 43));
}

TEST(Migrations, OlderReleaseAt38RunsOnlyTheColumnVersions) {
    Staged db(38);
    // Checked before the run as well as after it, so that the column is known to come from
    // versions 39 to 43 and not from an earlier one.
    EXPECT_FALSE(table_has_column(db.c, "modules", "stats_cards"));
    EXPECT_EQ(db.finish(), (std::vector<int>{39, 40, 41, 42, 43}));
    EXPECT_EQ(recorded_versions(db.c), numbers(1, 43));
    EXPECT_TRUE(table_has_column(db.c, "modules", "stats_cards"));
    EXPECT_TRUE(table_has_column(db.c, "menu_groups", "parent_id"));
    EXPECT_TRUE(table_has_column(db.c, "report_templates", "sheet_name"));
    EXPECT_TRUE(table_has_column(db.c, "home_stat_cards", "is_hero"));
    EXPECT_TRUE(table_has_column(db.c, "party_dues_config", "field_bindings"));
    EXPECT_EQ(db.c.one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_menu_groups_parent'"), 1);
}

TEST(Migrations, RowsOfUnknownNewerVersionsAreKept) {
    Staged db(0);
    db.finish();
    // 44 is one above the highest version the walk records, so it stands for a row left by a newer
    // release.
    db.c.exec("INSERT INTO schema_migrations (version, applied_at) VALUES (44, 'later')");
    EXPECT_TRUE(db.finish().empty());
    EXPECT_EQ(db.c.one<std::string>("SELECT applied_at FROM schema_migrations WHERE version = 44"), "later");
    // 43 rows from the full walk plus the planted one: the second run neither removed nor added
    // any.
    EXPECT_EQ(db.c.one<std::int64_t>("SELECT COUNT(*) FROM schema_migrations"), 44);
}

TEST(Migrations, FailingVersionIsRolledBackAndRetriedOnTheNextRun) {
    // The walk begins 1, 2, 3, 4, 5, so stopping at 4 makes version 5 the first one that finish()
    // tries.
    Staged db(4);
    // Version 5 creates fill_links and then adds submit_key; the column is already there.
    db.c.exec_script("ALTER TABLE module_records ADD COLUMN submit_key TEXT");
    try {
        db.finish();
        ADD_FAILURE() << "the run succeeded";
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("duplicate column name: submit_key"), std::string::npos) << e.what();
    }
    EXPECT_EQ(recorded_versions(db.c), numbers(1, 4));
    // The table was created before the failing ALTER in the same version, so its absence shows
    // that the whole version is undone, not just its last statement.
    EXPECT_EQ(db.c.one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'fill_links'"), 0);
    // A transaction left open by the failure would swallow the statements below and get in the way
    // of the retry.
    EXPECT_FALSE(db.c.in_transaction());

    // Removes the obstacle. The expected list then starts with 5 again, since a version that
    // failed was never recorded as applied.
    db.c.exec_script("ALTER TABLE module_records DROP COLUMN submit_key");
    EXPECT_EQ(db.finish(), walk_after(4));
    EXPECT_EQ(recorded_versions(db.c), numbers(1, 43));
}

TEST(Migrations, VersionOneRefusesAnExistingUsersTable) {
    Staged db(0);
    db.c.exec_script("CREATE TABLE users (id INTEGER PRIMARY KEY)");
    try {
        db.finish();
        ADD_FAILURE() << "the run succeeded";
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("table users already exists"), std::string::npos) << e.what();
    }
    // The query needs schema_migrations itself to exist, so that table has to outlast the failure
    // of version 1, while no row for the version may remain.
    EXPECT_TRUE(recorded_versions(db.c).empty());
}

TEST(Migrations, DataEntryRoleCoversExistingModulesAndOrdinaryUsers) {
    // Stops early so that the modules and users are already there when the role is created; the
    // role's rights and members are derived from those rows.
    Staged db(2);
    db.c.exec_script(R"(
INSERT INTO modules (id, name, created_at, updated_at, status) VALUES (1, '户籍', 't', 't', 'active');
INSERT INTO modules (id, name, created_at, updated_at, status) VALUES (2, '低保', 't', 't', 'disabled');
INSERT INTO users (id, username, password_hash, display_name, role, created_at, updated_at) VALUES (2, 'clerk', 'h', '文书', 'user', 't', 't');
INSERT INTO users (id, username, password_hash, display_name, role, created_at, updated_at) VALUES (3, 'boss', 'h', '主任', 'admin', 't', 't');
)");
    db.finish();
    auto role = db.c.one<std::int64_t>("SELECT id FROM roles WHERE name = '数据录入员'");
    // The lookup gives an optional that is dereferenced further down, so a missing role has to end
    // the test here.
    ASSERT_TRUE(role);
    std::set<std::string> expected = {"files:view",  "files:upload", "files:delete",  "dashboard:view",
                                      "tasks:view",  "tasks:add",    "certs:view",    "certs:generate"};
    // Module 2 is disabled and still gets its rights. Seven actions for each of two modules, with
    // the eight general rights above, make 22 entries.
    for (int m : {1, 2})
        for (const char* a : {"view", "add", "edit", "export", "import", "fill", "print"})
            expected.insert("module:" + std::to_string(m) + ":" + a);
    // Reads the rights of all roles, not only the new one, so a stray right given to another role
    // would show up too. The set makes row order irrelevant.
    auto perms = strings(db.c, "SELECT perm FROM role_permissions");
    EXPECT_EQ(std::set<std::string>(perms.begin(), perms.end()), expected);
    // Exactly one row: the clerk (id 2, role 'user') is given the role, the admin (id 3) is not.
    EXPECT_EQ(strings(db.c, "SELECT user_id || ':' || role_id FROM user_roles"),
              std::vector<std::string>{"2:" + std::to_string(*role)});
}

TEST(Migrations, RightsRewritesReachEveryExistingRole) {
    Staged db(5);
    // Role 20 starts with some module rights and role 21 with none, to show that the general
    // rights do not depend on what a role already holds.
    db.c.exec_script(R"(
INSERT INTO roles (id, name, created_at, updated_at) VALUES (20, '会计', 't', 't'), (21, '访客', 't', 't');
INSERT INTO role_permissions (role_id, perm) VALUES (20, 'module:9:add'), (20, 'module:9:export'), (20, 'module:9:view'), (20, 'module:12:fill');
)");
    db.finish();
    // Module 9, which had add, export and view, gains fill and print; module 12, which had only
    // fill, gains nothing. Four old rights, two new ones and eight general ones make 14. The order
    // is textual, so module:12 sorts before module:9.
    EXPECT_EQ(strings(db.c, "SELECT perm FROM role_permissions WHERE role_id = 20 ORDER BY perm"),
              (std::vector<std::string>{"certs:generate", "certs:view", "dashboard:view", "files:delete",
                                        "files:upload", "files:view", "module:12:fill", "module:9:add",
                                        "module:9:export", "module:9:fill", "module:9:print", "module:9:view",
                                        "tasks:add", "tasks:view"}));
    EXPECT_EQ(strings(db.c, "SELECT perm FROM role_permissions WHERE role_id = 21 ORDER BY perm"),
              (std::vector<std::string>{"certs:generate", "certs:view", "dashboard:view", "files:delete",
                                        "files:upload", "files:view", "tasks:add", "tasks:view"}));
}

TEST(Migrations, BuiltInDuesModuleComesLastInTheMenu) {
    // Version 16, which seeds the module, comes right after 14 in the walk, so the three user
    // modules are in place when its position is worked out.
    Staged db(14);
    db.c.exec_script(R"(
INSERT INTO modules (name, sort_order, created_at, updated_at) VALUES ('a', 3, 't', 't'), ('b', 7, 't', 't'), ('c', 0, 't', 't');
)");
    db.finish();
    // The position is the highest sort_order plus one, 7 + 1 = 8, and not the number of modules
    // plus one, which would give 4.
    EXPECT_EQ(strings(db.c, "SELECT sort_order || route FROM modules WHERE is_builtin = 1"),
              std::vector<std::string>{"8/party-dues"});
    // The seeded row carries the moment of its version.
    EXPECT_EQ(db.c.one<std::string>("SELECT created_at FROM modules WHERE is_builtin = 1"),
              db.c.one<std::string>("SELECT applied_at FROM schema_migrations WHERE version = 16"));
    // Three user modules and the built-in one make 4: rows that existed before these columns were
    // added carry the defaults as well.
    EXPECT_EQ(db.c.one<std::int64_t>("SELECT COUNT(*) FROM modules WHERE notes_enabled = 1 AND default_sort = 'id_desc'"), 4);
}

TEST(Migrations, DuesModuleRepair) {
    struct Case {
        const char* name;
        const char* setup;
        const char* expected;  // name|route|is_builtin|status|sort_order of the modules named 党费缴纳
        const char* log_line;  // nullptr: no repair line
    };
    // The position again follows the highest one: with a module at 5 the restored row gets 6. When
    // a user's module is taken over, its id, status and sort_order stay as they were (7, disabled,
    // 0) and only route and flag change. The last case shows that the route decides: if it is
    // right, the cleared flag is neither set again nor logged.
    const Case cases[] = {
        {"deleted built-in is restored at the end of the menu",
         "DELETE FROM modules WHERE is_builtin = 1;"
         "INSERT INTO modules (id, name, sort_order, created_at, updated_at) VALUES (10, '户籍', 5, 't', 't');",
         "11|/party-dues|1|active|6", "v20 兜底：缺失的党费缴纳内置模块已补回"},
        {"user module of that name becomes the built-in one",
         "DELETE FROM modules WHERE is_builtin = 1;"
         "INSERT INTO modules (id, name, created_at, updated_at, status) VALUES (7, '党费缴纳', 't', 't', 'disabled');",
         "7|/party-dues|1|disabled|0",
         "v20 兜底：将既有党费缴纳模块（id=7）route 修正为 /party-dues + is_builtin=1"},
        {"another route is corrected", "UPDATE modules SET route = '/old' WHERE is_builtin = 1;",
         "1|/party-dues|1|active|1", "v20 兜底：将既有党费缴纳模块（id=1）route 修正为 /party-dues + is_builtin=1"},
        {"the right route is kept even without the flag", "UPDATE modules SET is_builtin = 0 WHERE is_builtin = 1;",
         "1|/party-dues|0|active|1", nullptr},
    };
    for (const auto& c : cases) {
        Staged db(24);  // the version just before 20 in the walk
        db.c.exec_script(c.setup);
        // Created after staging and setup, so that only lines from the remaining versions are
        // captured.
        logging::Capture capture;
        db.finish();
        EXPECT_EQ(strings(db.c, "SELECT id || '|' || route || '|' || is_builtin || '|' || status || '|' || sort_order "
                                "FROM modules WHERE name = '党费缴纳'"),
                  std::vector<std::string>{c.expected})
            << c.name;
        // Counts by prefix, so a second repair line with another wording would fail the test, as
        // would any such line in the case that needs no repair.
        EXPECT_EQ(capture.count("app_lib::server::db", "v20 兜底"), c.log_line ? 1u : 0u) << c.name;
        if (c.log_line) {
            EXPECT_TRUE(capture.contains("app_lib::server::db", c.log_line)) << c.name;
        }
    }
}

TEST(Migrations, PinyinRebuildIndexesEveryRecordAndTellsTheWaitingUser) {
    struct Case {
        int live;
        spdlog::level::level_enum level;
        std::string start_line;
    };
    // The live count decides the start line: none at 0, info at 3, and a warning with an estimated
    // duration at 12000. The zero case still holds one deleted record, which must be indexed
    // without a log line.
    const Case cases[] = {
        {0, spdlog::level::info, ""},
        {3, spdlog::level::info, "v28 拼音索引升级：3 条数据，正在重建 FTS5 索引…"},
        {12000, spdlog::level::warn, "v28 拼音索引升级：数据量 12000 条，重建 FTS5 索引可能耗时 2 秒，请耐心等待启动完成。"},
    };
    for (const auto& c : cases) {
        Staged db(20);  // the version just before 28 in the walk
        db.c.exec("INSERT INTO modules (id, name, created_at, updated_at) VALUES (50, 'm', 't', 't')");
        {
            // One transaction around all inserts; otherwise SQLite would commit each of the 12000
            // rows separately, which is far slower.
            sql::Transaction tx(db.c);
            auto ins = db.c.query(
                "INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (50, ?1, 't', 't')");
            for (int i = 0; i < c.live; ++i) {
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the reset has to come before bind_all in each round.
                ins.reset();
                ins.bind_all(R"({"f1":"村民)" + std::to_string(i) + R"(","f2":)" + std::to_string(i) + "}");
                while (ins.step()) {
                }
            }
            // Records in the recycle bin are rebuilt too but not counted.
            db.c.exec(
                "INSERT INTO module_records (module_id, data, created_at, updated_at, deleted_at) VALUES (50, ?1, 't', 't', 'x')",
                R"({"f1":"张三"})");
            tx.commit();
        }
        // The deleted record was the last insert, so this is its id. It has to be read before
        // anything else is inserted on the connection.
        std::int64_t trashed = db.c.last_insert_rowid();
        // Before the rebuild the index holds the bare text. This fixes the starting point, so the
        // pinyin found below must come from the run.
        EXPECT_EQ(db.c.one<std::string>("SELECT content FROM module_records_fts WHERE rowid = ?1", trashed), "张三");

        logging::Capture capture;
        db.finish();
        EXPECT_EQ(db.c.one<std::string>("SELECT content FROM module_records_fts WHERE rowid = ?1", trashed),
                  "张三 zs zhangsan");
        // One index row for each record, the deleted one included; a rebuild that added to the old
        // rows instead of replacing them would give more.
        EXPECT_EQ(db.c.one<std::int64_t>("SELECT COUNT(*) FROM module_records_fts"), c.live + 1);
        if (c.live > 0) {
            // Row 1 is the first record, with f1 "村民0" and f2 0. The digit appears in neither
            // pinyin form, and the trailing space is part of the stored content.
            EXPECT_EQ(db.c.one<std::string>("SELECT content FROM module_records_fts WHERE rowid = 1"),
                      "村民0 cm cunmin 0 ");
        }

        auto lines = capture.lines();
        std::vector<logging::Line> v28;
        // Other versions log under the same target, so the message prefix is needed to pick out
        // this version's lines.
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(v28), [](const logging::Line& l) {
            return l.target == "app_lib::server::db" && l.message.starts_with("v28");
        });
        if (c.live == 0) {
            EXPECT_TRUE(v28.empty());
            continue;
        }
        // Guards the indexing below: with fewer than two lines v28[0] or v28[1] would be out of
        // range.
        ASSERT_EQ(v28.size(), 2u) << c.live;
        EXPECT_EQ(v28[0].level, c.level);
        EXPECT_EQ(v28[0].message, c.start_line);
        EXPECT_EQ(v28[1].level, spdlog::level::info);
        // "... 耗时 <seconds with two decimals>s"
        const std::string head = "v28 拼音索引升级完成：" + std::to_string(c.live) + " 条数据耗时 ";
        const std::string& msg = v28[1].message;
        // The head ends in a space, so a message passing both checks is at least one character
        // longer than it, and the length computed for substr cannot wrap below zero.
        ASSERT_TRUE(msg.starts_with(head) && msg.ends_with("s")) << msg;
        std::string secs = msg.substr(head.size(), msg.size() - head.size() - 1);
        auto dot = secs.find('.');
        // For "0.12" the dot is at 1 and the size is 4, so 4 - 1 = 3: the dot and two decimals.
        // dot > 0 demands a digit in front of it.
        EXPECT_TRUE(dot != std::string::npos && dot > 0 && secs.size() - dot == 3 &&
                    secs.find_first_not_of("0123456789.") == std::string::npos)
            << msg;
    }
}

TEST(Migrations, MalformedStoredDataDoesNotStopTheIndexBuilds) {
    Staged db(23);  // before the full-text index exists
    // Record 1 lacks its closing brace and so is not valid JSON; record 2 is valid but holds a
    // null.
    db.c.exec_script(R"(
INSERT INTO modules (id, name, created_at, updated_at) VALUES (50, 'm', 't', 't');
INSERT INTO module_records (id, module_id, data, created_at, updated_at) VALUES (1, 50, '{"f1":"王五"', 't', 't');
INSERT INTO module_records (id, module_id, data, created_at, updated_at) VALUES (2, 50, '{"f1":"王五","f2":null}', 't', 't');
)");
    EXPECT_EQ(db.finish(), walk_after(23));
    // The unreadable record keeps an index row with empty content instead of being left out, and
    // the null adds nothing to the other record's text.
    EXPECT_EQ(strings(db.c, "SELECT rowid || ':' || content FROM module_records_fts ORDER BY rowid"),
              (std::vector<std::string>{"1:", "2:王五 ww wangwu"}));
}

TEST(Migrations, LoginRequiredIsTurnedOffOnUpgrade) {
    Staged db(25);
    db.c.exec("INSERT INTO system_settings (key, value, updated_at) VALUES ('loginRequired', 'true', 'old')");
    db.finish();
    // A single row is expected, so the existing setting is overwritten and not joined by a second
    // one.
    EXPECT_EQ(strings(db.c, "SELECT value FROM system_settings WHERE key = 'loginRequired'"),
              std::vector<std::string>{"false"});
    EXPECT_NE(db.c.one<std::string>("SELECT updated_at FROM system_settings WHERE key = 'loginRequired'"), "old");
}

TEST(Migrations, ColumnVersionsLeaveExistingColumnsAlone) {
    Staged db(28);
    // An older build added some of the columns already, with its own defaults.
    db.c.exec_script(R"(
ALTER TABLE modules ADD COLUMN notes_enabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE module_links ADD COLUMN sync_mode TEXT NOT NULL DEFAULT 'legacy';
)");
    db.finish();
    EXPECT_EQ(db.c.one<std::string>("SELECT dflt_value FROM pragma_table_info('modules') WHERE name = 'notes_enabled'"), "0");
    // SQLite reports a default as its SQL text, so a string default comes back with its quotes.
    EXPECT_EQ(db.c.one<std::string>("SELECT dflt_value FROM pragma_table_info('module_links') WHERE name = 'sync_mode'"),
              "'legacy'");
    // Columns that were missing are still added, so finding one in place does not end the work on
    // the rest.
    EXPECT_TRUE(table_has_column(db.c, "module_links", "sync_field_pairs"));
    EXPECT_TRUE(table_has_column(db.c, "modules", "fund_config"));
    EXPECT_EQ(recorded_versions(db.c), numbers(1, 43));
}

TEST(Migrations, LateVersionsWithTheirColumnsPresentAddNothingButStillBind) {
    Staged db(38);
    db.c.exec_script(R"(
ALTER TABLE modules ADD COLUMN stats_cards TEXT;
ALTER TABLE menu_groups ADD COLUMN parent_id INTEGER;
ALTER TABLE report_templates ADD COLUMN sheet_name TEXT;
ALTER TABLE home_stat_cards ADD COLUMN is_hero INTEGER NOT NULL DEFAULT 0;
ALTER TABLE party_dues_config ADD COLUMN field_bindings TEXT;
INSERT INTO modules (id, name, created_at, updated_at) VALUES (10, '党员', 't', 't');
INSERT INTO module_fields (id, module_id, name, field_type) VALUES (1, 10, '姓名', 'text'), (2, 10, '身份证号', 'idcard'), (3, 10, '所属党支部', 'text'), (4, 10, '月收入(元)', 'number');
INSERT INTO home_stat_cards (title, metric_type, module_id, created_at, updated_at) VALUES ('c', 'total', 10, 't', 't');
)");
    logging::Capture capture;
    EXPECT_EQ(db.finish(), (std::vector<int>{39, 40, 41, 42, 43}));
    // The index is made only together with the column; with parent_id already there it is not
    // created.
    EXPECT_EQ(db.c.one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_menu_groups_parent'"), 0);
    // The one card stays unmarked: choosing a hero also belongs to adding the column, unlike the
    // dues binding below, which runs either way.
    EXPECT_EQ(db.c.one<std::int64_t>("SELECT SUM(is_hero) FROM home_stat_cards"), 0);
    EXPECT_EQ(db.c.one<std::string>("SELECT field_bindings FROM party_dues_config"),
              R"({"moduleId":10,"nameFieldId":1,"idcardFieldId":2,"branchFieldId":3,"incomeFieldId":4})");
    EXPECT_TRUE(capture.contains("app_lib::server::db", "v43:已自动绑定既有党员管理模块到党费缴纳"));
}

TEST(Migrations, FirstCardBySortOrderThenIdBecomesTheHero) {
    Staged db(41);
    // Cards 2 and 3 tie at sort_order 1 ahead of card 1 at 3, and the lower id settles it, so only
    // card 2 is marked.
    db.c.exec_script(R"(
INSERT INTO modules (id, name, created_at, updated_at) VALUES (10, 'm', 't', 't');
INSERT INTO home_stat_cards (id, title, metric_type, module_id, sort_order, created_at, updated_at) VALUES
  (1, 'a', 'total', 10, 3, 't', 't'), (2, 'b', 'total', 10, 1, 't', 't'), (3, 'c', 'total', 10, 1, 't', 't');
)");
    db.finish();
    EXPECT_EQ(strings(db.c, "SELECT id || ':' || is_hero FROM home_stat_cards ORDER BY id"),
              (std::vector<std::string>{"1:0", "2:1", "3:0"}));
}

TEST(Migrations, DuesBindingPicksTheFirstActiveModuleWithAllFourFields) {
    struct Case {
        const char* name;
        const char* setup;
        const char* expected;  // nullptr: no binding
        bool logged;           // a module was found, whether or not the row changed
    };
    // A module qualifies only if it is active and has all four fields, undeleted and with exactly
    // these names. With two candidates module 10 wins although the fields of 11 have lower ids,
    // and of its two 姓名 fields, 5 and 9, the later one is bound.
    const Case cases[] = {
        {"one matching module",
         "INSERT INTO modules (id, name, created_at, updated_at) VALUES (10, '党员', 't', 't');"
         "INSERT INTO module_fields (id, module_id, name, field_type) VALUES (1, 10, '姓名', 'text'), (2, 10, '身份证号', 'idcard'),"
         " (3, 10, '所属党支部', 'text'), (4, 10, '月收入(元)', 'number');",
         R"({"moduleId":10,"nameFieldId":1,"idcardFieldId":2,"branchFieldId":3,"incomeFieldId":4})", true},
        {"full-width parentheses do not match",
         "INSERT INTO modules (id, name, created_at, updated_at) VALUES (10, '党员', 't', 't');"
         "INSERT INTO module_fields (id, module_id, name, field_type) VALUES (1, 10, '姓名', 'text'), (2, 10, '身份证号', 'idcard'),"
         " (3, 10, '所属党支部', 'text'), (4, 10, '月收入（元）', 'number');",
         nullptr, false},
        {"disabled module",
         "INSERT INTO modules (id, name, created_at, updated_at, status) VALUES (10, '党员', 't', 't', 'disabled');"
         "INSERT INTO module_fields (id, module_id, name, field_type) VALUES (1, 10, '姓名', 'text'), (2, 10, '身份证号', 'idcard'),"
         " (3, 10, '所属党支部', 'text'), (4, 10, '月收入(元)', 'number');",
         nullptr, false},
        {"a deleted field does not count",
         "INSERT INTO modules (id, name, created_at, updated_at) VALUES (10, '党员', 't', 't');"
         "INSERT INTO module_fields (id, module_id, name, field_type, deleted_at) VALUES (1, 10, '姓名', 'text', NULL),"
         " (2, 10, '身份证号', 'idcard', NULL), (3, 10, '所属党支部', 'text', 'x'), (4, 10, '月收入(元)', 'number', NULL);",
         nullptr, false},
        {"the first of two modules, the later of two equal names",
         "INSERT INTO modules (id, name, created_at, updated_at) VALUES (10, '党员A', 't', 't'), (11, '党员B', 't', 't');"
         "INSERT INTO module_fields (id, module_id, name, field_type) VALUES (1, 11, '姓名', 'text'), (2, 11, '身份证号', 'idcard'),"
         " (3, 11, '所属党支部', 'text'), (4, 11, '月收入(元)', 'number'), (5, 10, '姓名', 'text'), (6, 10, '身份证号', 'idcard'),"
         " (7, 10, '所属党支部', 'text'), (8, 10, '月收入(元)', 'number'), (9, 10, '姓名', 'text');",
         R"({"moduleId":10,"nameFieldId":9,"idcardFieldId":6,"branchFieldId":7,"incomeFieldId":8})", true},
        {"an existing binding is kept",
         "ALTER TABLE party_dues_config ADD COLUMN field_bindings TEXT;"
         "UPDATE party_dues_config SET field_bindings = '{\"moduleId\":99}';"
         "INSERT INTO modules (id, name, created_at, updated_at) VALUES (10, '党员', 't', 't');"
         "INSERT INTO module_fields (id, module_id, name, field_type) VALUES (1, 10, '姓名', 'text'), (2, 10, '身份证号', 'idcard'),"
         " (3, 10, '所属党支部', 'text'), (4, 10, '月收入(元)', 'number');",
         R"({"moduleId":99})", true},
    };
    for (const auto& c : cases) {
        // Only version 43 is left after 42, so the binding is the one step that runs on the
        // planted rows.
        Staged db(42);
        db.c.exec_script(c.setup);
        logging::Capture capture;
        db.finish();
        // Two layers of optional: the outer one says whether the config row exists, the inner one
        // whether its column is NULL. An unbound config is therefore a row with an empty inner
        // value, not a missing row.
        auto bound = db.c.one<std::optional<std::string>>("SELECT field_bindings FROM party_dues_config");
        ASSERT_TRUE(bound.has_value()) << c.name;
        EXPECT_EQ(*bound, c.expected ? std::optional<std::string>(c.expected) : std::nullopt) << c.name;
        // The message follows from finding a module, not from writing the row, so it also appears
        // when an existing binding is left in place.
        EXPECT_EQ(capture.contains("app_lib::server::db", "v43:已自动绑定既有党员管理模块到党费缴纳"), c.logged)
            << c.name;
    }
}

}  // namespace migrations_test
