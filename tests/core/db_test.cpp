/*
 * Tests the SQLite layer of the server on real files in temporary folders: opening and upgrading a
 * database, the schema and rows a new one holds, the full-text index with its pinyin tokens, the
 * login setting, the signing secret in config.json and the id counters carried over by a restore
 * or move. Tests that only need a finished database use SharedDb, one connection whose changes are
 * rolled back after each test. Those about opening, upgrading or config files make their own
 * folder, since they depend on the state of the files. The expected schema stands here as literal
 * lists, so a new version, table, index or trigger has to be entered here as well.
 */
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/build_settings.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "server/core/db.hpp"
#include "server/core/db_testing.hpp"
#include "server/core/password.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"

namespace db_test {

using testing_support::TempDir;
using testing_support::add_module;
using testing_support::add_record;
namespace fs = std::filesystem;

namespace {

// Takes only the first column, in the order of the query, so callers join several columns with ||
// in SQL. One NULL operand makes the whole joined text NULL, which is why nullable columns are
// wrapped in COALESCE there.
std::vector<std::string> strings(sql::Connection& c, std::string_view q) {
    std::vector<std::string> out;
    for (auto st = c.query(q); st.step();) out.push_back(st.text(0));
    return out;
}

std::string fts_content(sql::Connection& c, std::int64_t id) {
    return c.one<std::string>("SELECT content FROM module_records_fts WHERE rowid = ?1", id).value_or("<none>");
}

// With the table name as the left side of MATCH, FTS5 searches the whole row. The ORDER BY makes
// the result comparable with a fixed list of ids.
std::vector<std::int64_t> fts_match(sql::Connection& c, std::string_view query) {
    std::vector<std::int64_t> ids;
    for (auto st = c.query("SELECT rowid FROM module_records_fts WHERE module_records_fts MATCH ?1 ORDER BY rowid",
                           query);
         st.step();)
        ids.push_back(st.i64(0));
    return ids;
}

// One database opened the way the server opens it, shared by the tests of a suite (the first
// administrator's bcrypt hash makes every fresh database cost a moment).
class SharedDb : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The folder has to exist before the database is
    // opened in it.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        conn_ = new WriteDb(open_database(dir_->path()));
    }
    // The connection goes first, so that SQLite has closed its files before the folder object is
    // destroyed.
    static void TearDownTestSuite() {
        delete conn_;
        delete dir_;
    }
    // Each test runs inside a transaction that is rolled back, so tests do not see each other.
    void SetUp() override { conn_->exec_script("SAVEPOINT test"); }
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow or
    // the savepoints would pile up from test to test. Savepoints nest, so a test may open its own
    // inside this one; a BEGIN there would fail.
    void TearDown() override { conn_->exec_script("ROLLBACK TO test; RELEASE test"); }
    WriteDb& db() { return *conn_; }

    // Static because googletest builds a new fixture object for each test, while folder and
    // connection have to outlive them all.
    static TempDir* dir_;
    static WriteDb* conn_;
};
TempDir* SharedDb::dir_ = nullptr;
WriteDb* SharedDb::conn_ = nullptr;

}  // namespace

// ---- opening and the walk -----------------------------------------------------------------

TEST(OpenDatabase, FreshFolderGetsEveryVersionOnceAndASecondOpenChangesNothing) {
    TempDir dir;
    std::vector<std::string> applied_before;
    std::string hash_before;
    {
        // Closed at the end of this block, so the second open has to find everything in the file.
        auto conn = open_database(dir.path());
        EXPECT_TRUE(fs::exists(dir / "data.db"));
        EXPECT_EQ(conn.one<std::int64_t>("SELECT COUNT(*) FROM schema_migrations"), 43);
        EXPECT_EQ(conn.one<std::int64_t>("SELECT MIN(version) FROM schema_migrations"), 1);
        EXPECT_EQ(conn.one<std::int64_t>("SELECT MAX(version) FROM schema_migrations"), 43);
        applied_before = strings(conn, "SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version");
        // bcrypt salts each hash afresh, so an administrator created again with the same password
        // would still show up as a different hash.
        hash_before = *conn.one<std::string>("SELECT password_hash FROM users");
        for (const auto& row : applied_before)
            EXPECT_TRUE(row.ends_with("Z") && row.find('T') != std::string::npos) << row;
    }
    auto again = open_database(dir.path());
    EXPECT_EQ(strings(again, "SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version"),
              applied_before);
    EXPECT_EQ(again.one<std::string>("SELECT password_hash FROM users"), hash_before);
    EXPECT_EQ(again.one<std::int64_t>("SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(again.one<std::string>("PRAGMA journal_mode"), "wal");

    // Run on an up-to-date database: no version runs and no row changes.
    auto before = sqlite3_total_changes64(again.handle());
    EXPECT_TRUE(run_migrations(again).empty());
    // SQLite counts the rows changed since the connection was opened. An equal count therefore
    // also rules out a row rewritten with the value it already had, which a comparison of contents
    // would miss.
    EXPECT_EQ(sqlite3_total_changes64(again.handle()), before);
}

TEST(OpenDatabase, AppliesTheVersionsInTheFixedWalkOrder) {
    // Holds each number from 1 to 43 once, but not in ascending order: 13 runs after 17, and 20
    // after 24. The column orders checked further down depend on this sequence, so the list must
    // not be sorted.
    const std::vector<int> expected = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 14, 16, 15,
                                       17, 13, 19, 18, 21, 22, 23, 27, 26, 25, 24, 20, 28, 29, 30,
                                       33, 32, 31, 35, 36, 34, 37, 38, 39, 40, 41, 42, 43};
    EXPECT_EQ(migration_walk_order(), expected);
    TempDir dir;
    auto conn = open_independent_connection(dir / "data.db");
    // Opening this way runs no versions, which leaves them to the call below, whose result lists
    // what ran and in what order. The connection comes without pinyin_index, and the record
    // triggers call it, so it is registered by hand first.
    register_pinyin_index(conn);
    EXPECT_EQ(run_migrations(conn), expected);
    // Columns added later stand in the order the adding versions ran.
    EXPECT_EQ(strings(conn, "SELECT name FROM pragma_table_info('modules')"),
              (std::vector<std::string>{"id", "name", "icon", "sort_order", "status", "created_at", "updated_at",
                                        "group_field_id", "route", "is_builtin", "group_id", "notes_enabled",
                                        "fund_config", "default_sort", "stats_cards"}));
    // Only the last column is compared, so this line fails as soon as a version appends another
    // column to users.
    EXPECT_EQ(strings(conn, "SELECT name FROM pragma_table_info('users')").back(), "tokens_valid_after");
    EXPECT_EQ(strings(conn, "SELECT name FROM pragma_table_info('module_records')"),
              (std::vector<std::string>{"id", "module_id", "data", "created_by", "created_at", "updated_by",
                                        "updated_at", "deleted_at", "submit_key", "folder_path"}));
    EXPECT_EQ(strings(conn, "SELECT name FROM pragma_table_info('module_links')"),
              (std::vector<std::string>{"id", "name", "primary_module_id", "primary_field_id", "related_module_id",
                                        "related_field_id", "display_field_ids", "enabled", "sort_order",
                                        "created_at", "updated_at", "sync_mode", "sync_field_pairs"}));
}

TEST(OpenDatabase, SharedAndIndependentConnectionsHaveTheirSettings) {
    TempDir dir;
    // Opened first because this call builds the schema and switches the file to WAL; the
    // independent connection then finds both in place.
    auto shared = open_database(dir.path());
    struct Case {
        const char* pragma;
        std::int64_t shared;
        std::int64_t independent;
    };
    auto independent = open_independent_connection(dir / "data.db");
    // These settings belong to a connection, not to the file, so the two may differ. For
    // synchronous, 1 is NORMAL and 2 is FULL; temp_store 2 keeps temporary tables in memory. A
    // negative cache_size counts KiB, so -16000 is about 16 MB against 2 MB. A journal_size_limit
    // of -1 means no limit.
    for (auto c : {Case{"foreign_keys", 1, 1}, Case{"recursive_triggers", 0, 0}, Case{"synchronous", 1, 2},
                   Case{"busy_timeout", 5000, 5000}, Case{"cache_size", -16000, -2000}, Case{"temp_store", 2, 0},
                   Case{"journal_size_limit", 64 * 1024 * 1024, -1}}) {
        EXPECT_EQ(shared.one<std::int64_t>(std::string("PRAGMA ") + c.pragma), c.shared) << c.pragma;
        EXPECT_EQ(independent.one<std::int64_t>(std::string("PRAGMA ") + c.pragma), c.independent) << c.pragma;
    }
    EXPECT_EQ(shared.one<std::string>("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(independent.one<std::string>("PRAGMA journal_mode"), "wal");  // kept by the file

    // The independent connection lacks pinyin_index: it can delete records but not write them.
    std::int64_t module = add_module(shared, "村民信息");
    std::int64_t record = add_record(shared, module, R"({"f1":"张三"})");
    // Written as try and catch because the message matters: it shows that the insert failed for
    // want of the function and not on some constraint.
    try {
        add_record(independent, module, R"({"f1":"李四"})");
        ADD_FAILURE() << "insert without pinyin_index succeeded";
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("no such function: pinyin_index"), std::string::npos) << e.what();
    }
    EXPECT_THROW(independent.exec("UPDATE module_records SET data = '{}' WHERE id = ?1", record), sql::Error);
    // The delete trigger does not call pinyin_index, so deleting works here and takes the index
    // row along. Both counts are read through the other connection, which sees the change only
    // once it is committed.
    EXPECT_EQ(independent.exec("DELETE FROM module_records WHERE id = ?1", record), 1);
    EXPECT_EQ(shared.one<std::int64_t>("SELECT COUNT(*) FROM module_records_fts"), 0);
    EXPECT_EQ(shared.one<std::int64_t>("SELECT COUNT(*) FROM module_records"), 0);
}

TEST(OpenDatabase, RefusesPathsSqliteCannotNameAndMissingFolders) {
    TempDir dir;
    // SQLite takes file names as UTF-8, and the byte 0xff cannot occur in UTF-8.
    EXPECT_THROW(open_database(dir / "bad\xff"), sql::Error);
    // The explicit length 3 keeps the zero byte in the path. Passed on as a C string, the name
    // would end there and a file called "a" would be opened instead.
    EXPECT_THROW(open_database(fs::path(std::string("a\0b", 3))), sql::Error);
    // Neither the folder nor its parent exists, and opening does not create them.
    EXPECT_THROW(open_database(dir / "missing" / "deeper"), sql::Error);
    EXPECT_THROW(open_independent_connection(dir / "bad\xff.db"), sql::Error);
    // A refused path must leave nothing behind, neither a file under a mangled name nor one of the
    // missing folders.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- the schema of a new database ---------------------------------------------------------

TEST_F(SharedDb, NewDatabaseHasExactlyTheExpectedObjects) {
    std::set<std::string> tables, indexes, triggers;
    // Names that start with sqlite_ are SQLite's own, such as sqlite_sequence and the automatic
    // indexes behind UNIQUE constraints. A uniqueness rule without a named index is thus not
    // visible in these lists; SchemaRefusesInvalidRows covers such rules by trying to break them.
    for (auto st = db().query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"); st.step();) {
        std::string type = st.text(0), name = st.text(1);
        if (type == "table") tables.insert(name);
        else if (type == "index") indexes.insert(name);
        else if (type == "trigger") triggers.insert(name);
    }
    // FTS5 keeps its own shadow tables next to each virtual table.
    std::erase_if(tables, [](const std::string& t) { return t.find("_fts_") != std::string::npos; });
    // The filter above drops names such as module_records_fts_data but keeps module_records_fts,
    // which has no underscore after "fts". The sets are compared as a whole, so an unexpected
    // extra table fails the test just as a lacking one does.
    EXPECT_EQ(tables, (std::set<std::string>{
                          "schema_migrations", "users", "roles", "role_permissions", "user_roles", "menu_groups",
                          "audit_logs", "system_settings", "modules", "module_fields", "module_records",
                          "fill_links", "module_views", "module_links", "record_notes", "module_records_fts",
                          "report_templates", "cert_templates", "tasks", "reminder_rules", "alert_rules",
                          "alert_states", "compliance_modules", "compliance_alerts", "compliance_whitelist",
                          "party_dues_brackets", "party_dues_config", "party_dues", "field_plots",
                          "home_stat_cards", "dashboards", "chat_groups", "chat_members", "chat_messages",
                          "chat_messages_fts", "chat_files"}));
    EXPECT_EQ(indexes, (std::set<std::string>{
                           "idx_records_module", "uniq_records_submit_key", "idx_notes_record", "idx_reminder_field",
                           "idx_report_tpl_module", "idx_audit_time", "idx_party_dues_year",
                           "idx_party_dues_record", "idx_cert_module", "idx_modules_group", "idx_field_plots_module",
                           "idx_home_stat_sort", "idx_module_views_module", "idx_module_links_primary",
                           "idx_tasks_status_deadline", "idx_tasks_assignee", "idx_tasks_deadline",
                           "idx_dashboards_sort", "idx_compliance_alerts_status", "idx_compliance_alerts_idcard",
                           "idx_alert_rules_module", "idx_alert_states_status_level", "idx_alert_states_rule",
                           "idx_chat_groups_last", "idx_chat_members_user", "idx_chat_messages_group_id",
                           "idx_menu_groups_parent"}));
    EXPECT_EQ(triggers, (std::set<std::string>{"trg_module_records_fts_ai", "trg_module_records_fts_au",
                                               "trg_module_records_fts_ad", "chat_messages_ai", "chat_messages_ad",
                                               "chat_messages_au"}));
    // The record triggers are the pinyin ones.
    for (const auto& sql : strings(db(), "SELECT sql FROM sqlite_master WHERE name IN "
                                         "('trg_module_records_fts_ai', 'trg_module_records_fts_au')"))
        EXPECT_NE(sql.find("pinyin_index"), std::string::npos) << sql;
}

TEST_F(SharedDb, NewDatabaseHoldsTheSeededRows) {
    // The first administrator.
    auto st = db().query(
        "SELECT username, display_name, role, status, must_change_password, tokens_valid_after, password_hash, "
        "created_at, updated_at FROM users");
    // ASSERT ends the test here when there is no user, since the column reads below need a current
    // row.
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "admin");
    EXPECT_EQ(st.text(1), "系统管理员");
    EXPECT_EQ(st.text(2), "admin");
    EXPECT_EQ(st.text(3), "active");
    EXPECT_EQ(st.i64(4), 1);
    EXPECT_EQ(st.i64(5), 0);
    std::string hash = st.text(6);
    EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
    EXPECT_TRUE(verify_password(build_settings::initial_admin_password, hash));
    EXPECT_FALSE(verify_password("wrong", hash));
    EXPECT_EQ(st.text(7), st.text(8));
    // The administrator carries exactly the time recorded for version 1, so the row and the
    // version have to be stamped with one shared value, not with two readings of the clock.
    EXPECT_EQ(st.text(7), db().one<std::string>("SELECT applied_at FROM schema_migrations WHERE version = 1"));
    // A second step without a row proves that the administrator is the only user.
    EXPECT_FALSE(st.step());

    // One role with the eight general keys, no module keys and no members.
    EXPECT_EQ(strings(db(), "SELECT name || '|' || remark FROM roles"),
              std::vector<std::string>{"数据录入员|系统升级自动创建：可查看和录入全部模块"});
    EXPECT_EQ(strings(db(), "SELECT perm FROM role_permissions ORDER BY perm"),
              (std::vector<std::string>{"certs:generate", "certs:view", "dashboard:view", "files:delete",
                                        "files:upload", "files:view", "tasks:add", "tasks:view"}));
    EXPECT_EQ(db().one<std::int64_t>("SELECT COUNT(*) FROM user_roles"), 0);
    EXPECT_EQ(db().one<std::int64_t>("SELECT COUNT(*) FROM audit_logs"), 0);
    EXPECT_EQ(strings(db(), "SELECT key || '=' || value FROM system_settings"),
              std::vector<std::string>{"loginRequired=false"});

    // The one built-in module.
    EXPECT_EQ(strings(db(), "SELECT name || '|' || icon || '|' || sort_order || '|' || route || '|' || is_builtin "
                            "|| '|' || status || '|' || notes_enabled || '|' || default_sort || '|' || "
                            "COALESCE(group_id, 'none') || '|' || COALESCE(fund_config, 'none') FROM modules"),
              std::vector<std::string>{"党费缴纳|Wallet|1|/party-dues|1|active|1|id_desc|none|none"});
    for (const char* table : {"module_fields", "module_views", "module_links", "fill_links", "module_records",
                              "module_records_fts", "tasks", "reminder_rules", "alert_rules", "alert_states",
                              "compliance_modules", "compliance_alerts", "compliance_whitelist", "report_templates",
                              "cert_templates", "party_dues", "field_plots", "home_stat_cards", "dashboards",
                              "chat_groups", "chat_members", "chat_messages", "chat_messages_fts", "chat_files",
                              "menu_groups", "record_notes"})
        EXPECT_EQ(db().one<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;

    // Dues brackets and configuration.
    EXPECT_EQ(strings(db(), "SELECT income_min || '-' || COALESCE(income_max, 'inf') || ':' || rate || '#' || "
                            "sort_order FROM party_dues_brackets ORDER BY id"),
              (std::vector<std::string>{"0.0-3000.0:0.005#1", "3000.0-5000.0:0.01#2", "5000.0-10000.0:0.015#3",
                                        "10000.0-inf:0.02#4"}));
    EXPECT_EQ(strings(db(), "SELECT id || ':' || monthly_cap || ':' || COALESCE(field_bindings, 'none') FROM "
                            "party_dues_config"),
              std::vector<std::string>{"1:1000.0:none"});
}

// Inserting rows the schema must refuse; each statement runs on a database with one user, one
// module and a few rows to collide with.
TEST_F(SharedDb, SchemaRefusesInvalidRows) {
    // The group's owner_id 1 is the seeded administrator. The ids 100, 500, 7 and 3 are fixed by
    // hand so that the statements below can refer to them or collide with them.
    db().exec_script(R"(
INSERT INTO modules (id, name, created_at, updated_at) VALUES (100, 'm', 't', 't');
INSERT INTO module_records (id, module_id, data, created_at, updated_at, submit_key) VALUES (500, 100, '{}', 't', 't', 'k1');
INSERT INTO fill_links (module_id, token, created_at, updated_at) VALUES (100, 'tok1', 't', 't');
INSERT INTO alert_rules (id, module_id, name, date_field_key, due_type, created_at, updated_at) VALUES (7, 100, 'r', 'f1', 'fixed', 't', 't');
INSERT INTO alert_states (rule_id, record_id, due_date, level, last_scanned_at, created_at, updated_at) VALUES (7, 500, 'd', 'warn', 't', 't', 't');
INSERT INTO compliance_alerts (death_module_id, death_record_id, death_id_card, benefit_module_id, benefit_record_id, detected_at, updated_at) VALUES (1, 10, 'x', 2, 20, 't', 't');
INSERT INTO compliance_whitelist (id_card, benefit_module_id, created_at) VALUES ('x', 2, 't');
INSERT INTO reminder_rules (module_id, field_id, created_at) VALUES (100, 9, 't');
INSERT INTO party_dues (record_id, year, month, amount, created_at, updated_at) VALUES (500, 2025, 3, 1.5, 't', 't');
INSERT INTO chat_groups (id, name, kind, owner_id, created_at) VALUES (3, 'g', 'group', 1, 't');
)");
    // Some clashes are narrower than they look. The alert_states row differs from the stored one
    // in its level, yet rule, record and due date are the same. The compliance_alerts row has
    // other modules and another id card, and still collides through the records 10 and 20. The
    // fill link with the status 'open' uses module 1, because module 100 already has its one link
    // and would be refused for that reason.
    const char* refused[] = {
        "INSERT INTO module_records (module_id, data, created_at, updated_at, submit_key) VALUES (100, '{}', 't', 't', 'k1')",
        "INSERT INTO fill_links (module_id, token, created_at, updated_at) VALUES (100, 'tok2', 't', 't')",
        "INSERT INTO alert_states (rule_id, record_id, due_date, level, last_scanned_at, created_at, updated_at) VALUES (7, 500, 'd', 'due', 't', 't', 't')",
        "INSERT INTO compliance_alerts (death_module_id, death_record_id, death_id_card, benefit_module_id, benefit_record_id, detected_at, updated_at) VALUES (5, 10, 'y', 6, 20, 't', 't')",
        "INSERT INTO compliance_whitelist (id_card, benefit_module_id, created_at) VALUES ('x', 2, 't2')",
        "INSERT INTO reminder_rules (module_id, field_id, created_at) VALUES (100, 9, 't')",
        "INSERT INTO party_dues (record_id, year, month, amount, created_at, updated_at) VALUES (500, 2025, 3, 2, 't', 't')",
        "INSERT INTO party_dues (record_id, year, month, amount, created_at, updated_at) VALUES (500, 2025, 13, 2, 't', 't')",
        "INSERT INTO party_dues_config (id, monthly_cap, updated_at) VALUES (2, 1, 't')",
        "INSERT INTO users (username, password_hash, display_name, role, created_at, updated_at) VALUES ('admin', 'h', 'd', 'user', 't', 't')",
        "INSERT INTO users (username, password_hash, display_name, role, created_at, updated_at) VALUES ('u', 'h', 'd', 'root', 't', 't')",
        "INSERT INTO users (username, password_hash, display_name, role, status, created_at, updated_at) VALUES ('u', 'h', 'd', 'user', 'gone', 't', 't')",
        "INSERT INTO modules (name, status, created_at, updated_at) VALUES ('m', 'hidden', 't', 't')",
        "INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (999, '{}', 't', 't')",
        "INSERT INTO home_stat_cards (title, metric_type, module_id, created_at, updated_at) VALUES ('c', 'avg', 100, 't', 't')",
        "INSERT INTO compliance_modules (module_id, role, idcard_field_key, created_at, updated_at) VALUES (100, 'other', 'f1', 't', 't')",
        "INSERT INTO chat_members (group_id, user_id, joined_at, notify) VALUES (3, 1, 't', 'off')",
        "INSERT INTO chat_members (group_id, user_id, joined_at, role) VALUES (3, 1, 't', 'guest')",
        "INSERT INTO chat_messages (group_id, sender_id, kind, content, created_at) VALUES (3, 1, 'video', 'x', 't')",
        "INSERT INTO chat_groups (name, kind, owner_id, created_at) VALUES ('g', 'group', 999, 't')",
        "INSERT INTO fill_links (module_id, token, created_at, updated_at, status) VALUES (1, 'tok3', 't', 't', 'open')",
        "DELETE FROM modules WHERE id = 100",  // records and fill links refer to it without ON DELETE
    };
    for (const char* stmt : refused) {
        // Each statement gets a savepoint of its own, so one that is accepted by mistake is undone
        // and cannot make a later one collide with it.
        db().exec_script("SAVEPOINT one");
        EXPECT_THROW(db().exec_script(stmt), sql::Error) << stmt;
        db().exec_script("ROLLBACK TO one; RELEASE one");
    }
}

TEST_F(SharedDb, ReferencesCascadeSetNullOrRefuseAsDeclared) {
    db().exec_script(R"(
INSERT INTO roles (id, name, created_at, updated_at) VALUES (50, 'r', 't', 't');
INSERT INTO role_permissions (role_id, perm) VALUES (50, 'files:view');
INSERT INTO menu_groups (id, name, created_at, updated_at) VALUES (1, 'top', 't', 't');
INSERT INTO menu_groups (id, name, created_at, updated_at, parent_id) VALUES (2, 'child', 't', 't', 1);
INSERT INTO modules (id, name, created_at, updated_at, group_id) VALUES (100, 'm', 't', 't', 1);
INSERT INTO modules (id, name, created_at, updated_at) VALUES (101, 'other', 't', 't');
INSERT INTO module_views (module_id, name, created_at, updated_at) VALUES (100, 'v', 't', 't');
INSERT INTO module_links (name, primary_module_id, primary_field_id, related_module_id, related_field_id, created_at, updated_at) VALUES ('l', 101, 1, 100, 2, 't', 't');
INSERT INTO home_stat_cards (title, metric_type, module_id, created_at, updated_at) VALUES ('c', 'total', 100, 't', 't');
INSERT INTO alert_rules (id, module_id, name, date_field_key, due_type, created_at, updated_at) VALUES (7, 100, 'r', 'f1', 'fixed', 't', 't');
INSERT INTO alert_states (rule_id, record_id, due_date, level, last_scanned_at, created_at, updated_at) VALUES (7, 1, 'd', 'warn', 't', 't', 't');
INSERT INTO compliance_modules (module_id, role, idcard_field_key, created_at, updated_at) VALUES (100, 'benefit', 'f1', 't', 't');
INSERT INTO compliance_alerts (death_module_id, death_record_id, death_id_card, benefit_module_id, benefit_record_id, detected_at, updated_at) VALUES (101, 1, 'x', 100, 2, 't', 't');
INSERT INTO reminder_rules (module_id, field_id, created_at) VALUES (100, 9, 't');
)");
    // Permissions refer to their role without a cascade, so they have to be deleted before the
    // role itself.
    EXPECT_THROW(db().exec("DELETE FROM roles WHERE id = 50"), sql::Error);
    db().exec("DELETE FROM role_permissions WHERE role_id = 50");
    EXPECT_EQ(db().exec("DELETE FROM roles WHERE id = 50"), 1);

    db().exec("DELETE FROM menu_groups WHERE id = 1");
    // The outer optional says whether there was a row, the inner one whether the column was NULL.
    // value() throws if the row is gone, so this checks that group 2 survived its parent and
    // merely lost the reference.
    EXPECT_EQ(db().one<std::optional<std::int64_t>>("SELECT parent_id FROM menu_groups WHERE id = 2").value(), std::nullopt);
    EXPECT_EQ(db().one<std::optional<std::int64_t>>("SELECT group_id FROM modules WHERE id = 100").value(), std::nullopt);

    // Works because this module has no records and no fill links, which would refuse it as in the
    // test above. The link goes although module 100 is only its related side, and the alert state
    // goes with rule 7, one step further down the cascade.
    db().exec("DELETE FROM modules WHERE id = 100");
    for (const char* table : {"module_views", "module_links", "home_stat_cards", "alert_rules", "alert_states",
                              "compliance_modules"})
        EXPECT_EQ(db().one<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    // Compliance alerts and reminder rules do not cascade: their rows stay behind and hold the id
    // of a module that no longer exists. The schema alone does not clear them.
    EXPECT_EQ(db().one<std::int64_t>("SELECT COUNT(*) FROM compliance_alerts"), 1);
    EXPECT_EQ(db().one<std::int64_t>("SELECT COUNT(*) FROM reminder_rules"), 1);
}

// A table whose ids come from the largest one + 1 gives the id of its newest row again once that
// row is deleted; a client holding the old id would then reach the new row.
TEST_F(SharedDb, EveryTableWithAnIdHandsItOutThroughAutoincrement) {
    // Collects the tables whose primary key is id but whose CREATE text lacks AUTOINCREMENT, so a
    // new table declared without it turns up in this list.
    std::vector<std::string> plain;
    // pragma_table_list tells the full-text indexes' own tables ('shadow') apart.
    for (auto st = db().query("SELECT m.name, m.sql FROM pragma_table_list t JOIN sqlite_master m ON m.name = t.name "
                              "JOIN pragma_table_info(m.name) p ON p.name = 'id' AND p.pk = 1 "
                              "WHERE t.schema = 'main' AND t.type = 'table' ORDER BY m.name");
         st.step();)
        if (st.text(1).find("AUTOINCREMENT") == std::string::npos) plain.push_back(st.text(0));
    // chat_files keeps plain row ids as its schema is given; party_dues_config has the one row 1.
    EXPECT_EQ(plain, (std::vector<std::string>{"chat_files", "party_dues_config"}));
}

TEST_F(SharedDb, ChatIndexFollowsMessagesAndSendersCannotBeDeleted) {
    db().exec_script(R"(
INSERT INTO users (id, username, password_hash, display_name, role, created_at, updated_at) VALUES (9, 'u', 'h', 'd', 'user', 't', 't');
INSERT INTO chat_groups (id, name, kind, owner_id, created_at) VALUES (3, 'g', 'group', 1, 't');
INSERT INTO chat_members (group_id, user_id, joined_at) VALUES (3, 9, 't');
INSERT INTO chat_messages (id, group_id, sender_id, kind, content, created_at) VALUES (1, 3, 9, 'text', 'hello village', 't');
INSERT INTO chat_messages (id, group_id, sender_id, kind, content, created_at, reply_to) VALUES (2, 3, 1, 'text', 'reply here', 't', 1);
)");
    // Does for the chat index what fts_match does for the index of records.
    auto match = [&](const char* q) {
        std::vector<std::int64_t> ids;
        for (auto st = db().query("SELECT rowid FROM chat_messages_fts WHERE chat_messages_fts MATCH ?1 ORDER BY rowid", q);
             st.step();)
            ids.push_back(st.i64(0));
        return ids;
    };
    EXPECT_EQ(match("village"), std::vector<std::int64_t>{1});
    db().exec("UPDATE chat_messages SET content = 'goodbye town' WHERE id = 1");
    // The old word has to disappear as well. A trigger that only added the new text would leave
    // message 1 findable under "village".
    EXPECT_TRUE(match("village").empty());
    EXPECT_EQ(match("town"), std::vector<std::int64_t>{1});
    // User 9 is still the sender of message 1 and a member of group 3 at this point.
    EXPECT_THROW(db().exec("DELETE FROM users WHERE id = 9"), sql::Error);
    db().exec("DELETE FROM chat_messages WHERE id = 1");
    EXPECT_TRUE(match("town").empty());
    EXPECT_EQ(match("reply"), std::vector<std::int64_t>{2});
    // Message 2 outlives the message it replied to; only its reference becomes NULL.
    EXPECT_EQ(db().one<std::optional<std::int64_t>>("SELECT reply_to FROM chat_messages WHERE id = 2").value(), std::nullopt);
    // Members and messages go with their group. Rows deleted by a cascade fire the delete trigger
    // too, which is why "reply" is no longer found afterwards.
    db().exec("DELETE FROM chat_groups WHERE id = 3");
    EXPECT_EQ(db().one<std::int64_t>("SELECT COUNT(*) FROM chat_members"), 0);
    EXPECT_EQ(db().one<std::int64_t>("SELECT COUNT(*) FROM chat_messages"), 0);
    EXPECT_TRUE(match("reply").empty());
    // chat_files ids are plain rowids: the newest id is given again after its row is deleted.
    db().exec("INSERT INTO chat_files (stored_name, original_name, uploader_id, created_at) VALUES ('a', 'a', 1, 't')");
    auto first = db().last_insert_rowid();
    db().exec("DELETE FROM chat_files WHERE id = ?1", first);
    db().exec("INSERT INTO chat_files (stored_name, original_name, uploader_id, created_at) VALUES ('b', 'b', 1, 't')");
    EXPECT_EQ(db().last_insert_rowid(), first);
}

// ---- the full-text index of records -------------------------------------------------------

TEST_F(SharedDb, RecordIndexFollowsInsertEditTrashAndDelete) {
    auto module = add_module(db(), "村民信息");
    auto id = add_record(db(), module, R"({"f1":"张三","f2":30})");
    // Each value is followed by a space and its pinyin tokens, and the values are joined with a
    // space. "张三" gives "张三 zs zhangsan", while 30 has no tokens and gives "30 ", hence the space
    // at the end.
    EXPECT_EQ(fts_content(db(), id), "张三 zs zhangsan 30 ");
    EXPECT_EQ(fts_match(db(), "zhangsan"), std::vector<std::int64_t>{id});
    EXPECT_EQ(fts_match(db(), "zs"), std::vector<std::int64_t>{id});
    EXPECT_EQ(fts_match(db(), "zhang*"), std::vector<std::int64_t>{id});

    // Moving to the recycle bin and back, or changing the folder, leaves the row alone.
    db().exec("UPDATE module_records SET deleted_at = 'x', folder_path = 'a/b' WHERE id = ?1", id);
    // A record in the recycle bin keeps its index row, so a full-text match still finds it. A
    // search for live records only has to check deleted_at itself.
    EXPECT_EQ(fts_content(db(), id), "张三 zs zhangsan 30 ");
    db().exec("UPDATE module_records SET deleted_at = NULL WHERE id = ?1", id);
    EXPECT_EQ(fts_content(db(), id), "张三 zs zhangsan 30 ");

    db().exec("UPDATE module_records SET data = ?1 WHERE id = ?2",
              R"({"f1":"李四","f2":null,"f3":true,"f4":["党员","低保"],"f5":"13800001111","f6":2.5})", id);
    // By the same pattern f2, a JSON null, adds nothing at all, true becomes 1, and the array is
    // indexed as its JSON text with tokens for both elements. The double spaces come from a value
    // without tokens: its own trailing space, then the separator before the next value.
    EXPECT_EQ(fts_content(db(), id), R"(李四 ls lisi 1  ["党员","低保"] dy dangyuan db dibao 13800001111  2.5 )");
    EXPECT_TRUE(fts_match(db(), "zhangsan").empty());
    EXPECT_EQ(fts_match(db(), "lisi"), std::vector<std::int64_t>{id});
    EXPECT_EQ(fts_match(db(), "dibao"), std::vector<std::int64_t>{id});
    // The edit has replaced the index row and not added a second one beside the old.
    EXPECT_EQ(db().one<std::int64_t>("SELECT COUNT(*) FROM module_records_fts"), 1);

    auto empty = add_record(db(), module, "{}");
    EXPECT_EQ(fts_content(db(), empty), "");
    auto nulls = add_record(db(), module, R"({"a":null})");
    EXPECT_EQ(fts_content(db(), nulls), "");

    db().exec("DELETE FROM module_records WHERE id = ?1", id);
    EXPECT_EQ(fts_content(db(), id), "<none>");
    EXPECT_TRUE(fts_match(db(), "lisi").empty());
    // The rows left are those of the two records without text, so deleting one record did not
    // touch the others.
    EXPECT_EQ(db().one<std::int64_t>("SELECT COUNT(*) FROM module_records_fts"), 2);
}

// ---- pinyin -------------------------------------------------------------------------------

TEST(Pinyin, TokensOfRunsOfChineseCharacters) {
    struct Case {
        const char* text;
        const char* tokens;
    };
    for (auto c : {Case{"张三", "zs zhangsan"}, Case{"张三12李四", "zs zhangsan ls lisi"},
                   Case{"张三 李四", "zs zhangsan ls lisi"}, Case{" 张三,", "zs zhangsan"},
                   Case{"abc", ""}, Case{"123", ""}, Case{"", ""}, Case{"a-b, c!", ""},
                   Case{"绿化", "lh lühua"}, Case{"吕", "l lü"}, Case{"女", "n nü"}, Case{"〇", "l ling"},
                   Case{"村委会", "cwh cunweihui"}, Case{"张\u3000三", "z zhang s san"},
                   Case{"𠀀", "h he"},          // an extension-B character
                   Case{"Ω한あ々", ""},          // other scripts, and a Han mark without reading
                   Case{"张\xff三", "z zhang s san"}})
        EXPECT_EQ(pinyin_tokens(c.text), c.tokens) << c.text;
    EXPECT_EQ(pinyin_tokens("略"), "l lüe");
    // A reading that starts with ê keeps it in the initials too.
    std::string e = pinyin_tokens("欸");
    EXPECT_FALSE(e.empty());
    // The search works on bytes. In UTF-8, ê is C3 AA and ü is C3 BC, so these three bytes besides
    // a to z and the space admit both letters.
    EXPECT_EQ(e.find_first_not_of("abcdefghijklmnopqrstuvwxyz \xC3\xAA\xBC"), std::string::npos) << e;
}

TEST(Pinyin, ConcurrentCallersGetTheSameTokens) {
    // Characters not converted yet, so that the threads race on filling the cache.
    std::string text;
    for (char32_t c = 0x6C00; c < 0x6D00; ++c) text::append_utf8(text, c);
    // Sized before the threads start: each thread writes only the element with its own index, so
    // the vector is never resized under them and needs no lock.
    std::vector<std::string> results(4);
    {
        // A jthread joins when it is destroyed, so at the end of this block all results are
        // complete and can be read without further synchronisation.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < results.size(); ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20; ++i) results[t] = pinyin_tokens(text);
            });
    }
    for (const auto& r : results) EXPECT_EQ(r, pinyin_tokens(text));
    // Guards against results that agree only because they are empty. The text is one run of 256
    // characters, whose initials alone come to about that length before the syllables are added.
    EXPECT_GT(results[0].size(), 256u);
}

TEST_F(SharedDb, PinyinIndexGivesTextForEveryArgumentType) {
    struct Case {
        const char* expr;
        const char* result;
    };
    // Numbers, blobs, NULL and broken UTF-8 give empty text, not NULL and not an error. An empty
    // text can be joined with || while a NULL would wipe out the whole joined value.
    for (auto c : {Case{"pinyin_index(NULL)", ""}, Case{"pinyin_index(42)", ""}, Case{"pinyin_index(3.5)", ""},
                   Case{"pinyin_index(x'e5bca0')", ""}, Case{"pinyin_index('张三')", "zs zhangsan"},
                   Case{"pinyin_index(CAST(x'ff' AS TEXT))", ""}, Case{"pinyin_index('abc')", ""}}) {
        auto st = db().query(std::string("SELECT typeof(") + c.expr + "), " + c.expr);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "text") << c.expr;
        EXPECT_EQ(st.text(1), c.result) << c.expr;
    }
    // The function is registered for exactly one argument, so SQLite already refuses the statement
    // when it prepares it.
    EXPECT_THROW(db().exec("SELECT pinyin_index('a', 'b')"), sql::Error);
}

// ---- peek_login_required ------------------------------------------------------------------

TEST(PeekLoginRequired, TrueOnlyForTheTextsTrueAndOne) {
    TempDir missing;
    // A folder without a database counts as not requiring a login, and looking must not create
    // data.db on the way.
    EXPECT_FALSE(peek_login_required(missing.path()));
    EXPECT_FALSE(fs::exists(missing / "data.db"));

    struct Case {
        const char* setup;
        bool expected;
    };
    // The value column has no declared type, so the integer 1 stays an integer. In a TEXT column
    // it would be stored as '1' and count as true. The comparison is exact, so 'TRUE' does not
    // count either, and a database without the settings table gives false instead of an error.
    for (auto c : {Case{"CREATE TABLE system_settings (key TEXT PRIMARY KEY, value);"
                        "INSERT INTO system_settings VALUES ('loginRequired', 'true')", true},
                   Case{"CREATE TABLE system_settings (key TEXT PRIMARY KEY, value);"
                        "INSERT INTO system_settings VALUES ('loginRequired', '1')", true},
                   Case{"CREATE TABLE system_settings (key TEXT PRIMARY KEY, value);"
                        "INSERT INTO system_settings VALUES ('loginRequired', 'TRUE')", false},
                   Case{"CREATE TABLE system_settings (key TEXT PRIMARY KEY, value);"
                        "INSERT INTO system_settings VALUES ('loginRequired', 1)", false},
                   Case{"CREATE TABLE system_settings (key TEXT PRIMARY KEY, value);"
                        "INSERT INTO system_settings VALUES ('loginRequired', 'false')", false},
                   Case{"CREATE TABLE system_settings (key TEXT PRIMARY KEY, value);"
                        "INSERT INTO system_settings VALUES ('other', 'true')", false},
                   Case{"CREATE TABLE unrelated (x)", false}}) {
        TempDir dir;
        {
            // A bare connection without the server's schema, so the file holds nothing but the
            // table of the case. It is closed before the file is looked at.
            auto conn = WriteDb(sql::Connection::open(dir / "data.db"));
            conn.exec_script(c.setup);
        }
        EXPECT_EQ(peek_login_required(dir.path()), c.expected) << c.setup;
    }
    TempDir garbage;
    testing_support::write_file(garbage / "data.db", "this is not a database file at all, just some text....");
    // A file that SQLite cannot read is answered with false as well; no exception reaches the
    // caller.
    EXPECT_FALSE(peek_login_required(garbage.path()));

    // A database from open_database is in stand-alone mode until the setting is changed.
    TempDir real;
    {
        auto conn = open_database(real.path());
        EXPECT_FALSE(peek_login_required(real.path()));
        conn.exec("UPDATE system_settings SET value = 'true' WHERE key = 'loginRequired'");
        EXPECT_TRUE(peek_login_required(real.path()));  // seen while the server holds the file open
    }
}

// ---- config.json ----------------------------------------------------------------------------

namespace {

// Checks only the form of a generated secret, 32 bytes written as 64 lower-case hex digits. The
// stored secrets in the tests below do not have this form, so one that was kept by mistake cannot
// pass as new.
bool is_fresh_secret(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST(JwtSecret, CreatesAFilePrivateToTheOwnerAndReusesIt) {
    TempDir dir;
    std::string secret = load_or_create_jwt_secret(dir.path());
    EXPECT_TRUE(is_fresh_secret(secret)) << secret;
    std::string content = testing_support::read_file(dir / "config.json");
    // Compared byte for byte: indented by two spaces and without a newline at the end.
    EXPECT_EQ(content, "{\n  \"jwtSecret\": \"" + secret + "\"\n}");
    struct stat st{};
    ASSERT_EQ(stat((dir / "config.json").c_str(), &st), 0);
    // The mask removes the file type bits from st_mode, leaving the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto mtime = fs::last_write_time(dir / "config.json");

    EXPECT_EQ(load_or_create_jwt_secret(dir.path()), secret);
    EXPECT_EQ(testing_support::read_file(dir / "config.json"), content);
    // The same content could also come from rewriting the file; the unchanged time shows that the
    // second call only read it.
    EXPECT_EQ(fs::last_write_time(dir / "config.json"), mtime);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no stray files

    TempDir other;
    EXPECT_NE(load_or_create_jwt_secret(other.path()), secret);
}

TEST(JwtSecret, KeepsAUsableStoredSecretAndTheOtherKeysByteForByte) {
    TempDir dir;
    // A stored secret need not look like a generated one. The uneven spacing and the extra keys
    // would not survive parsing and writing the file again, so a rewrite would show.
    const std::string stored = "{ \"port\": 1,\n\"jwtSecret\" : \"Any Text, even UPPER\", \"x\": [1,2] }\n";
    testing_support::write_file(dir / "config.json", stored);
    EXPECT_EQ(load_or_create_jwt_secret(dir.path()), "Any Text, even UPPER");
    EXPECT_EQ(testing_support::read_file(dir / "config.json"), stored);
}

TEST(JwtSecret, ReplacesUnusableFilesWithAFreshSecret) {
    // A secret counts only as a non-empty string under the exact key "jwtSecret", at the top level
    // of an object. The last three cases do contain one, but a byte order mark, trailing text or
    // an unclosed brace makes the file as a whole invalid, and then nothing is salvaged from it.
    for (const char* content : {R"({"jwtSecret": 12345})", R"(["jwtSecret", "abc"])", "not json", "",
                                R"({"jwtSecret": ""})", R"({"JWTSECRET": "abc"})", R"({"jwtSecret": null})",
                                "\xEF\xBB\xBF{\"jwtSecret\": \"abc\"}", R"({"jwtSecret": "abc"} trailing)",
                                R"({"jwtSecret": "abc", "other": 1)"}) {
        TempDir dir;
        testing_support::write_file(dir / "config.json", content);
        std::string secret = load_or_create_jwt_secret(dir.path());
        EXPECT_TRUE(is_fresh_secret(secret)) << content;
        // The file is replaced as a whole, so keys such as "other" are not carried over.
        EXPECT_EQ(testing_support::read_file(dir / "config.json"), "{\n  \"jwtSecret\": \"" + secret + "\"\n}")
            << content;
        struct stat st{};
        ASSERT_EQ(stat((dir / "config.json").c_str(), &st), 0);
        // The owner-only mode also has to hold when an existing file is replaced, not just for a
        // newly created one.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << content;
    }
}

TEST(JwtSecret, FailsOnUnreadableOrUnwritableFiles) {
    TempDir dir;
    // Unlike text that is merely not JSON, a file that is not valid UTF-8 is reported as an error
    // and left untouched; no fresh secret takes its place.
    testing_support::write_file(dir / "config.json", "{\"jwtSecret\": \"a\xff\"}");
    EXPECT_THROW(load_or_create_jwt_secret(dir.path()), std::system_error);
    EXPECT_EQ(testing_support::read_file(dir / "config.json"), "{\"jwtSecret\": \"a\xff\"}");

    TempDir missing;
    EXPECT_THROW(load_or_create_jwt_secret(missing / "no" / "such"), std::system_error);

    TempDir folder;
    // A folder bears the name of the file, so reading it fails with an error other than "not
    // found" and must not lead to a new secret.
    fs::create_directory(folder / "config.json");
    EXPECT_THROW(load_or_create_jwt_secret(folder.path()), std::system_error);

    // Root is not held back by permission bits, so the call would succeed there and the check
    // would fail.
    if (geteuid() != 0) {
        TempDir readonly;
        // Read and execute allow the folder to be listed and entered, but without write permission
        // no file can be created in it.
        fs::permissions(readonly.path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(load_or_create_jwt_secret(readonly.path()), std::system_error);
        fs::permissions(readonly.path(), fs::perms::owner_all);
        EXPECT_TRUE(fs::is_empty(readonly.path()));
    }
}

// ---- id counters --------------------------------------------------------------------------

TEST(IdCounters, RaisedToTheLargerOfTheTwoAndMissingRowsAdded) {
    TempDir dir;
    auto conn = open_database(dir.path());
    const std::int64_t module = add_module(conn, "甲");  // after the built-in module
    conn.exec("UPDATE sqlite_sequence SET seq = 90 WHERE name = 'users'");
    // sqlite_sequence has no uniqueness rule, so a table can have two rows. read_id_counters has
    // to report the larger value, here 70.
    conn.exec("INSERT INTO sqlite_sequence (name, seq) VALUES ('roles', 70)");  // a name standing twice
    const IdCounters before = read_id_counters(conn);
    EXPECT_EQ(before.at("modules"), module);
    EXPECT_EQ(before.at("roles"), 70);
    // SQLite adds a table's row only with its first insert, so a table that has not been used yet
    // has no counter.
    EXPECT_EQ(before.count("module_records"), 0u);

    // Covers the four cases: modules rises to 40, users stays at 90 because 5 is smaller,
    // module_records has no row yet and gets one with 7, and "later" is noted although no such
    // table exists. The inserts that follow take the next ids: 41, 8 and 4.
    raise_id_counters(conn, {{"modules", 40}, {"users", 5}, {"module_records", 7}, {"later", 3}});
    const IdCounters after = read_id_counters(conn);
    EXPECT_EQ(after.at("modules"), 40);
    EXPECT_EQ(after.at("users"), 90);
    EXPECT_EQ(after.at("module_records"), 7);
    EXPECT_EQ(add_module(conn, "乙"), 41);
    EXPECT_EQ(add_record(conn, module, "{}"), 8);
    // A table created afterwards takes its row over.
    conn.exec_script("CREATE TABLE later (id INTEGER PRIMARY KEY AUTOINCREMENT, x TEXT)");
    conn.exec("INSERT INTO later (x) VALUES ('x')");
    EXPECT_EQ(conn.last_insert_rowid(), 4);

    // A database without any AUTOINCREMENT table has no counters to raise.
    WriteDb bare(sql::Connection::open(dir / "bare.db"));
    // sqlite_sequence exists only once a table with AUTOINCREMENT has been created. Raising and
    // reading both have to cope without it, one doing nothing and the other giving an empty map.
    raise_id_counters(bare, {{"users", 5}});
    EXPECT_TRUE(read_id_counters(bare).empty());
}

// The note a restore or a move leaves is applied as the database is opened: before the schema
// upgrade (the role of version 3 and the built-in module of version 16 get ids above the noted
// ones) and after it (chat_messages, created by version 37, starts above its counter), with the
// counters of its `from` file. A `from` that cannot be read keeps the note for the next start.
TEST(IdCounters, ANoteIsAppliedAroundTheUpgradeWhenTheDatabaseIsOpened) {
    TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    {
        WriteDb old(sql::Connection::open(data / "data.db"));
        register_pinyin_index(old);
        // Stops after version 2, so that version 3 and the later ones run inside open_database
        // below, with the note already in place.
        test_run_migrations_through(old, 2);
    }
    const fs::path from = dir / "from.db";
    {
        WriteDb other(sql::Connection::open(from));
        // Inserting an explicit id into an AUTOINCREMENT table moves its counter to that id, so
        // this file ends up with 60 for modules and 30 for chat_messages.
        other.exec_script(
            "CREATE TABLE modules (id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO modules VALUES (60);"
            "CREATE TABLE chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO chat_messages VALUES (30);");
    }
    ASSERT_FALSE(write_id_counters_note(data, {{"roles", 40}, {"users", 3}}, from, data / "note.part"));
    {
        auto conn = open_database(data);
        // The role takes 41 from the 40 in the note itself, the built-in module 61 from the 60 in
        // the `from` file. Both sources thus have to be applied before the upgrade inserts its
        // rows.
        EXPECT_EQ(conn.one<std::int64_t>("SELECT id FROM roles WHERE name = '数据录入员'"), 41);
        EXPECT_EQ(conn.one<std::int64_t>("SELECT id FROM modules WHERE is_builtin = 1"), 61);
        const IdCounters counters = read_id_counters(conn);
        // chat_messages did not exist when the upgrade began, so its counter can only be right if
        // it also holds once version 37 has created the table.
        EXPECT_EQ(counters.at("chat_messages"), 30);
        EXPECT_EQ(counters.at("users"), 3);
    }
    // With everything applied the note is removed, so the next start does not repeat it.
    EXPECT_FALSE(fs::exists(id_counters_note_path(data)));
    EXPECT_FALSE(fs::exists(data / "note.part"));

    const fs::path missing = dir / "gone" / "data.db";
    ASSERT_FALSE(write_id_counters_note(data, {{"module_records", 9}}, missing, data / "note.part"));
    {
        logging::Capture cap;
        auto conn = open_database(data);
        // The counters written in the note itself are applied even though its `from` cannot be
        // read; only a warning is logged for the latter.
        EXPECT_EQ(read_id_counters(conn).at("module_records"), 9);
        EXPECT_TRUE(cap.contains("app_lib::server::db", "无法读取数据库 " + missing.string()));
    }
    EXPECT_TRUE(fs::exists(id_counters_note_path(data)));
    EXPECT_FALSE(fs::exists(missing));  // looked for, never created
    // A note written meanwhile (a restore's) adds to the one kept.
    ASSERT_FALSE(write_id_counters_note(data, {{"tasks", 4}}, std::nullopt, data / "note.part"));
    // Now a database appears at the path the first note named. The newer note had no `from`, so
    // reading it depends on the older path having been kept in the merged note.
    fs::create_directories(missing.parent_path());
    {
        WriteDb other(sql::Connection::open(missing));
        other.exec_script(
            "CREATE TABLE field_plots (id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO field_plots VALUES (77);");
    }
    {
        auto conn = open_database(data);
        const IdCounters counters = read_id_counters(conn);
        // 77 comes through the path of the older note and 4 from the newer one, so neither has
        // overwritten the other.
        EXPECT_EQ(counters.at("field_plots"), 77);
        EXPECT_EQ(counters.at("tasks"), 4);
    }
    EXPECT_FALSE(fs::exists(id_counters_note_path(data)));
}

}  // namespace db_test
