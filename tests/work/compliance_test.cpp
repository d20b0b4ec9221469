/*
 * Tests how death records and benefit records are paired by ID card text, how each pair becomes an
 * alert, and how people then handle those alerts over HTTP. The scan tests write registers into a
 * temporary database, run the job on the same file, and compare both its summary figures and the
 * alert rows left behind. The route tests seed data through the server's shared connection and
 * give that lock back before sending a request, then check the status, the message and often the
 * newest audit row. Where timestamps are compared, a fake clock holds time still until the test
 * advances it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/db.hpp"
#include "server/core/error.hpp"
#include "server/core/state.hpp"
#include "server/work/alerts.hpp"
#include "server/work/compliance.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace compliance_test {

namespace {

using nlohmann::json;
using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::body_of;
using testing_support::message_of;

// Registers written straight into a database: f1 holds the ID card, f2 the death or active date.
struct Registers {
    // Only a reference: the connection, or the lock guarding it, has to outlive this helper.
    // Several route tests therefore build one inside the scope of their lock.
    WriteDb& db;

    std::int64_t module(const std::string& name) { return testing_support::add_module(db, name); }
    // One date_key argument serves both roles: it goes to the death date column for a
    // death_anchor, to the active column for a benefit, and the other column gets NULL. With the
    // default, a benefit module configured without a key still has "f2" as its active field.
    // REPLACE lets a test configure the same module twice, the last call winning.
    void configure(std::int64_t module_id, const std::string& role, std::optional<std::string> date_key = "f2",
                   const std::string& id_key = "f1") {
        db.exec("INSERT OR REPLACE INTO compliance_modules (module_id, role, idcard_field_key, death_date_field_key, "
                "active_field_key, enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, 't', 't')",
                module_id, role, id_key, role == "death_anchor" ? date_key : std::nullopt,
                role == "benefit" ? date_key : std::nullopt);
    }
    std::int64_t record(std::int64_t module_id, const json& data) {
        return testing_support::add_record(db, module_id, data);
    }
    // Passes the text on as the raw record data, so a test can store something that is not JSON.
    // It needs its own name because a string handed to record() would convert to a JSON string
    // value instead.
    std::int64_t record_text(std::int64_t module_id, const std::string& data) {
        return testing_support::add_record(db, module_id, data);
    }
    // Moves a record in or out of the bin by its deleted_at alone; the row itself stays, so the
    // same id can be restored later in a test.
    void bin(std::int64_t record_id, bool binned = true) {
        db.exec(binned ? "UPDATE module_records SET deleted_at = 't' WHERE id = ?1"
                       : "UPDATE module_records SET deleted_at = NULL WHERE id = ?1",
                record_id);
    }
    // Reads one alert by its pair of records. The column is pasted into the query, so it may be a
    // whole SQL expression such as "status || '|' || updated_at". "(none)" means no alert row
    // exists, while "(null)" means the row exists but the expression is NULL, which for a
    // concatenation happens as soon as one part is NULL.
    std::string alert(std::int64_t death_record, std::int64_t benefit_record, const std::string& column = "status") {
        return db.one<std::string>("SELECT COALESCE(" + column +
                                       ", '(null)') FROM compliance_alerts WHERE death_record_id = ?1 AND "
                                       "benefit_record_id = ?2",
                                   death_record, benefit_record)
            .value_or("(none)");
    }
    // The default condition "1" is true for each row. COUNT yields a row even on an empty table,
    // so value() has something to return.
    std::int64_t count(const std::string& where = "1") {
        return db.one<std::int64_t>("SELECT COUNT(*) FROM compliance_alerts WHERE " + where).value();
    }
};

// Ends in a letter, which lets a test show that a lower-case x does not match.
const std::string id_a = "33078219800101123X";
const std::string id_b = "330782195505051234";

// The order of the members matters: the directory has to exist before the database is opened in
// it, and reg needs db before it can create the two modules. Destruction runs backwards, so the
// connection closes before the directory goes.
class ComplianceScan : public ::testing::Test {
protected:
    TempDir dir;
    clk::testing::FakeClock clock;
    WriteDb db = open_database(dir.path());
    Registers reg{db};
    std::int64_t deaths = reg.module("死亡登记");
    std::int64_t pensions = reg.module("养老金");

    void SetUp() override {
        reg.configure(deaths, "death_anchor");
        reg.configure(pensions, "benefit");
    }
    // Works from the file path and not from db, so it sees what the test has committed. Summaries
    // written as a brace list begin with the death registers scanned, the benefit registers
    // scanned and the newly raised alerts.
    ComplianceScanSummary scan() { return compliance_scan_job(dir / "data.db"); }
};

}  // namespace

TEST_F(ComplianceScan, MatchesByTheExactIdCardText) {
    // Blanks around the card are trimmed on the death side: a trailing space here, a leading
    // full-width space in the next record. Both therefore pair with the same benefit record and
    // give two separate alerts.
    std::int64_t dead_a = reg.record(deaths, {{"f1", id_a + " "}, {"f2", "2025-01-10"}});
    std::int64_t dead_a_again = reg.record(deaths, {{"f1", "\u3000" + id_a}});
    std::int64_t dead_b = reg.record(deaths, {{"f1", id_b}, {"f2", "去年"}});
    // A blank card and a numeric one are passed over on the death side; neither raises an alert
    // nor fails the scan.
    reg.record(deaths, {{"f1", "  "}});
    reg.record(deaths, {{"f1", 330782}});
    std::int64_t paid_a = reg.record(pensions, {{"f1", id_a}});
    std::int64_t paid_b = reg.record(pensions, {{"f1", id_b}});
    // Never matches: blanks, another letter case, a number.
    for (const json& v : {json(id_a + " "), json("33078219800101123x"), json(330782195505051234LL)})
        reg.record(pensions, {{"f1", v}});

    // Three new alerts: dead_a and dead_a_again each with paid_a, and dead_b with paid_b.
    EXPECT_EQ(scan(), (ComplianceScanSummary{1, 1, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(reg.count(), 3);
    // The alert holds the trimmed card, not the text with the trailing space that the record has.
    EXPECT_EQ(reg.alert(dead_a, paid_a, "death_id_card"), id_a);
    EXPECT_EQ(reg.alert(dead_a, paid_a, "death_date"), "2025-01-10");
    EXPECT_EQ(reg.alert(dead_a_again, paid_a, "death_date"), "(null)");
    // The death date is copied as written, even when it is no date that could be compared.
    EXPECT_EQ(reg.alert(dead_b, paid_b, "death_date"), "去年");
    // Detection and update carry the same stamp on a new alert. The comparison is exact because
    // the fake clock has not moved since the scan.
    EXPECT_EQ(reg.alert(dead_b, paid_b, "status || detected_at || updated_at"), "open" + now_timestamp() + now_timestamp());
    EXPECT_EQ(reg.alert(dead_a, paid_a, "death_module_id || '/' || benefit_module_id"),
              std::to_string(deaths) + "/" + std::to_string(pensions));
}

TEST_F(ComplianceScan, ActiveDateBeforeTheDeathSkipsTheBenefit) {
    // Here f2 of the benefit record is the active date. A benefit is skipped only if both dates
    // can be read and the active one is earlier than the death.
    reg.configure(pensions, "benefit", "f2");
    struct Case {
        json death_date;  // null: none
        json active;      // null: none
        bool skipped;
    };
    // Two of the nine cases are skipped: the day before the death, and 28 February against a death
    // given only as March 2025. The same day does not count as before, even when written as
    // 2025/3/10. A missing date, an unreadable one or a number as the active date leaves the alert
    // in place.
    const Case cases[] = {
        {"2025-03-10", "2025-03-09", true},  {"2025-03-10", "2025/3/10", false}, {"2025-03-10", "2025-03-11", false},
        {"2025-03-10", "不详", false},       {"2025-03-10", nullptr, false},     {nullptr, "2025-03-09", false},
        {"去年", "2025-03-09", false},       {"2025年3月", "2025-02-28", true},  {"2025-03-10", 20250309, false},
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    int n = 0;
    for (const Case& c : cases) {
        // A card of its own for each case, ID000 to ID008, keeps one case from matching the
        // records of another; otherwise the totals below would count cross pairs too.
        std::string id = fmt::format("ID{:03}", n++);
        json dead{{"f1", id}}, paid{{"f1", id}};
        if (!c.death_date.is_null()) dead["f2"] = c.death_date;
        if (!c.active.is_null()) paid["f2"] = c.active;
        // The two inserts may run in either order, which does no harm: each id is kept by its
        // position in the pair, death first.
        pairs.emplace_back(reg.record(deaths, dead), reg.record(pensions, paid));
    }
    ComplianceScanSummary s = scan();
    EXPECT_EQ(s.deactivated_skipped, 2u);
    // Nine cases less the two skipped ones gives seven new alerts.
    EXPECT_EQ(s.detected, std::size(cases) - 2);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(reg.alert(pairs[i].first, pairs[i].second), cases[i].skipped ? "(none)" : "open") << i;
}

TEST_F(ComplianceScan, RepeatedScansRefreshAndRespectDecisions) {
    // One death against five benefit records gives five alerts, each then taken down a different
    // path: left open, confirmed, ignored, binned while open, and binned after being confirmed.
    std::int64_t dead = reg.record(deaths, {{"f1", id_a}});
    std::int64_t open = reg.record(pensions, {{"f1", id_a}});
    std::int64_t confirmed = reg.record(pensions, {{"f1", id_a}});
    std::int64_t ignored = reg.record(pensions, {{"f1", id_a}});
    std::int64_t binned = reg.record(pensions, {{"f1", id_a}});
    std::int64_t gone_confirmed = reg.record(pensions, {{"f1", id_a}});
    ASSERT_EQ(scan().detected, 5u);
    db.exec("UPDATE compliance_alerts SET status = 'confirmed' WHERE benefit_record_id IN (?1, ?2)", confirmed,
            gone_confirmed);
    db.exec("UPDATE compliance_alerts SET status = 'ignored' WHERE benefit_record_id = ?1", ignored);
    reg.bin(binned);
    reg.bin(gone_confirmed);

    // Time must move between the scans; with equal stamps a refreshed alert could not be told from
    // an untouched one.
    clock.advance(std::chrono::minutes(5));
    // Nothing is new. The 2 are the confirmed and the ignored alert whose records are still live;
    // the 1 is the open alert whose benefit record was binned. The alert left open is refreshed
    // but adds to no figure.
    EXPECT_EQ(scan(), (ComplianceScanSummary{1, 1, 0, 0, 0, 2, 1, 0}));
    const std::string later = now_timestamp();
    EXPECT_EQ(reg.alert(dead, open, "updated_at"), later);
    EXPECT_EQ(reg.alert(dead, binned, "status || '|' || action_reason || '|' || updated_at"),
              "auto_resolved|源记录已删除|" + later);
    // A person's decision outlives the record: binning the source resolves open alerts, not
    // confirmed ones.
    EXPECT_EQ(reg.alert(dead, gone_confirmed), "confirmed");
    // A handled alert is counted but not written to, so it keeps its old stamp.
    EXPECT_NE(reg.alert(dead, confirmed, "updated_at"), later);

    // Restored, the record's alert stays resolved and is only refreshed.
    reg.bin(binned, false);
    clock.advance(std::chrono::minutes(5));
    // The restored pair does not count as new, since its alert row still exists, nor as handled:
    // that figure stays at 2 for the confirmed and the ignored alert.
    EXPECT_EQ(scan(), (ComplianceScanSummary{1, 1, 0, 0, 0, 2, 0, 0}));
    EXPECT_EQ(reg.alert(dead, binned, "status || '|' || updated_at"), "auto_resolved|" + now_timestamp());
}

TEST_F(ComplianceScan, WhitelistAndDisabledConfigurations) {
    std::int64_t dead = reg.record(deaths, {{"f1", id_a}});
    reg.record(deaths, {{"f1", id_a}});
    std::int64_t paid = reg.record(pensions, {{"f1", id_a}});
    reg.record(pensions, {{"f1", id_a}});
    // Two deaths and two benefit records with the same card make four pairs, hence four alerts.
    ASSERT_EQ(scan().detected, 4u);
    db.exec("INSERT INTO compliance_whitelist (id_card, benefit_module_id, created_at) VALUES (?1, ?2, 't')", id_a,
            pensions);
    std::string before = reg.alert(dead, paid, "updated_at");
    clock.advance(std::chrono::minutes(1));
    // The whitelist figure is 2 although four pairs exist: it follows the two benefit records, not
    // the pairs.
    EXPECT_EQ(scan(), (ComplianceScanSummary{1, 1, 0, 2, 0, 0, 0, 0}));
    // An entry written straight into the table only stops the scan from touching the pair. The
    // open alert stays as it was; closing such alerts is the work of the whitelist route.
    EXPECT_EQ(reg.alert(dead, paid, "updated_at"), before);

    // A disabled death register raises nothing and leaves its alerts; the orphan step still runs.
    std::int64_t other = reg.module("低保");
    reg.configure(other, "benefit");
    std::int64_t low_income = reg.record(other, {{"f1", id_a}});
    db.exec("UPDATE compliance_modules SET enabled = 0 WHERE module_id = ?1", deaths);
    reg.bin(dead);
    // No death register is left to match from, so the second benefit register yields nothing. The
    // 2 are the alerts of the binned death record, one for each pension record; the two alerts of
    // the other death record stay open.
    EXPECT_EQ(scan(), (ComplianceScanSummary{0, 2, 0, 0, 0, 0, 2, 0}));
    EXPECT_EQ(reg.alert(dead, low_income), "(none)");
    EXPECT_EQ(reg.count("status = 'open'"), 2);
}

TEST_F(ComplianceScan, BrokenDataAndBadKeysDoNotFailTheScan) {
    db.exec_script("DROP TRIGGER trg_module_records_fts_ai");
    std::int64_t dead = reg.record(deaths, {{"f1", id_a}});
    std::int64_t broken_dead = reg.record_text(deaths, "{\"f1\":");
    std::int64_t paid = reg.record(pensions, {{"f1", id_a}});
    std::int64_t broken_paid = reg.record_text(pensions, "not json");
    std::int64_t bad_key = reg.module("错键");
    // The quote in this key would end an SQL string literal if it were pasted into the query, and
    // the rest would make the condition true for each row. The test expects the module to yield no
    // alert at all.
    reg.configure(bad_key, "benefit", std::nullopt, "f1') OR 1=1 --");
    reg.record(bad_key, {{"f1", id_a}});
    // With the field's own index the match goes through it.
    std::int64_t indexed = reg.module("残补");
    // The WHERE clause is needed here: it limits the index to this module's rows. Without it,
    // building the index would run json_extract over the malformed records stored above and fail.
    db.exec_script(fmt::format("CREATE INDEX idx_m{0}_f1 ON module_records (json_extract(data,'$.f1')) "
                               "WHERE module_id = {0}",
                               indexed));
    reg.configure(indexed, "benefit");
    std::int64_t paid_indexed = reg.record(indexed, {{"f1", id_a}});

    logging::Capture log;
    // All three benefit modules are counted, the one with the bad key included, but only two of
    // them yield an alert. The final 2 matches the two records with damaged data.
    EXPECT_EQ(scan(), (ComplianceScanSummary{1, 3, 2, 0, 0, 0, 0, 2}));
    EXPECT_EQ(reg.alert(dead, paid), "open");
    EXPECT_EQ(reg.alert(dead, paid_indexed), "open");
    const char* target = "app_lib::server::compliance_engine";
    // Only the start of the message is compared, up to the colon; the cause that follows is left
    // open.
    EXPECT_TRUE(log.contains(target, fmt::format("compliance_engine.scan_all: 死亡记录 #{} data 损坏，跳过: ", broken_dead)));
    EXPECT_TRUE(log.contains(target, fmt::format("compliance_engine.scan_all: 在领记录 #{} data 损坏，跳过: ", broken_paid)));
    // A bad key concerns the module, so it is logged once for the module and not once for each
    // record.
    EXPECT_EQ(log.count(target, fmt::format("在领模块 #{}", bad_key)), 1u);
}

// One scan has several kinds of writes to do here: refreshing an alert, adding new ones and
// resolving an orphan. A failure in one insert has to undo them all.
TEST_F(ComplianceScan, AFailingStatementLeavesNothingBehind) {
    std::int64_t dead = reg.record(deaths, {{"f1", id_a}});
    std::int64_t first = reg.record(pensions, {{"f1", id_a}});
    std::int64_t orphan = reg.record(pensions, {{"f1", id_a}});
    ASSERT_EQ(scan().detected, 2u);
    const std::string before = reg.alert(dead, first, "updated_at");
    reg.bin(orphan);
    std::int64_t refused = reg.record(pensions, {{"f1", id_a}});
    // RAISE(ABORT) undoes just the statement that failed and leaves the transaction open, so the
    // scan itself has to roll back for the checks below to hold.
    db.exec_script(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON compliance_alerts WHEN NEW.benefit_record_id = {} "
                               "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;",
                               refused));
    reg.record(pensions, {{"f1", id_a}});
    // Without this step a refresh that survived the failure would write the same stamp and go
    // unnoticed.
    clock.advance(std::chrono::minutes(1));
    try {
        scan();
        // Reached only if the scan did not throw. It records a failure without leaving the test,
        // so the checks after the catch still run.
        ADD_FAILURE() << "the scan went through";
    } catch (const AppError& e) {
        EXPECT_EQ(e.status, 500);
        // The caller gets the general message; the trigger's own text does not appear in it.
        EXPECT_EQ(e.message, "服务器内部错误");
    }
    // Still the two alerts of the first scan: neither the refused record nor the one added after
    // it has a row.
    EXPECT_EQ(reg.count(), 2);
    EXPECT_EQ(reg.alert(dead, first, "updated_at"), before);
    EXPECT_EQ(reg.alert(dead, orphan), "open");
}

TEST_F(ComplianceScan, MaintenancePassRunsBothScansInOrder) {
    // The rule reads the same field f2 that the death register uses as its death date, so a single
    // record gives both scans something to find.
    db.exec("INSERT INTO alert_rules (module_id, name, date_field_key, due_type, warn_days, remind_days, enabled, "
            "created_at, updated_at) VALUES (?1, 'r', 'f2', 'direct', 30, 60, 1, 't', 't')",
            deaths);
    reg.record(deaths, {{"f1", id_a}, {"f2", "2026-01-02"}});
    reg.record(pensions, {{"f1", id_a}});
    auto state = std::make_shared<AppState>();
    state->data_dir = dir.path();
    // A second connection to the same file, owned by the state, while the fixture goes on writing
    // through its own.
    state->db = open_database(dir.path());
    MaintenanceSteps steps;
    // This step only logs a line, which makes its place in the order visible among the messages of
    // the two scans.
    steps.purge_task_trash = [](sql::Connection&) { logging::get("app_lib::server")->info("purge"); };
    steps.run_alert_scan = alert_scan_maintenance_step;
    steps.scan_all = compliance_scan_maintenance_step;
    // The opener gives the pass a connection of its own for the file it is handed, apart from the
    // one held in the state.
    auto opener = [](const std::filesystem::path& f) { return open_independent_connection(f); };
    {
        logging::Capture log;
        maintenance_job(*state, steps, opener);
        std::vector<std::string> lines;
        for (const auto& l : log.lines())
            if (l.target == "app_lib::server") lines.push_back(l.message);
        EXPECT_EQ(lines, (std::vector<std::string>{"purge", "后台预警扫描：新增 1 消解 0 清理孤儿 0",
                                                   "后台合规扫描：命中 1 清理孤儿 0"}));
    }
    logging::Capture log;
    maintenance_job(*state, steps, opener);
    // The second pass finds nothing new to raise or clean up, and then neither scan writes its
    // summary line.
    EXPECT_EQ(log.count("app_lib::server", "后台"), 0u);
    // Text in a column of record ids makes the next compliance scan fail. The pass has to log that
    // failure and return normally, since an exception leaving maintenance_job would fail this
    // test.
    db.exec("UPDATE compliance_alerts SET death_record_id = 'x'");
    maintenance_job(*state, steps, opener);
    EXPECT_TRUE(log.contains("app_lib::server", "后台合规扫描失败: 服务器内部错误"));
}

// ---- Routes ------------------------------------------------------------------------------------

TEST(ComplianceModuleChecks, FirstFailingCheckWins) {
    const std::string key_text = " 不合法（只允许字母数字下划线，长度 1-32）";
    struct Case {
        ModuleReq req;
        std::string error;
    };
    // An empty error means the request is accepted. Some requests carry several faults to pin the
    // order of the checks: role, then card key, then a required death date, then the format of the
    // date key. Only the field belonging to the role is checked, so a benefit with "-" as its
    // death date key fails on its active key instead. The 33-letter key is one over the limit of
    // 32, and blanks around a key are trimmed before it is judged.
    const Case cases[] = {
        {{1, "death_anchor", " f12 ", " f13\u3000", {}, true}, ""},
        {{1, "benefit", "f12", {}, "  ", true}, ""},
        {{1, "benefit", "f12", " ", {}, true}, ""},
        {{1, "Benefit", "-", {}, {}, true}, "role 必须是 death_anchor 或 benefit"},
        {{1, "benefit", " ", {}, {}, true}, "身份证字段标识" + key_text},
        {{1, "benefit", "f-1", {}, {}, true}, "身份证字段标识" + key_text},
        {{1, "benefit", std::string(33, 'f'), {}, {}, true}, "身份证字段标识" + key_text},
        {{1, "death_anchor", "f1", {}, {}, true}, "死亡锚点必须指定死亡日期字段"},
        {{1, "death_anchor", "f1", " \u3000", {}, true}, "死亡锚点必须指定死亡日期字段"},
        {{1, "death_anchor", "f1", "f-2", "-", true}, "死亡日期字段标识" + key_text},
        {{1, "benefit", "f1", "-", "在岗", true}, "在岗判定字段标识" + key_text},
        {{1, "death_anchor", "-", {}, "-", true}, "身份证字段标识" + key_text},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Stays empty when validation does not throw, which is what the accepted cases expect.
        std::string error;
        try {
            validate_compliance_module(c.req);
        } catch (const AppError& e) {
            EXPECT_EQ(e.status, 400);
            error = e.message;
        }
        EXPECT_EQ(error, c.error) << "case " << n++;
    }
}

namespace {

// Runs requests against a live test server. A call given no headers passes the admin checks, while
// the clerk's headers stand for an ordinary account that must be refused. Helpers that reach the
// database directly take the shared lock for the length of one call.
class ComplianceRoutes : public ::testing::Test {
protected:
    TestServer server;
    HeaderList clerk = server.account("clerk", "user");

    template <class T = std::int64_t>
    T one(const std::string& query) {
        // The lock lasts until the end of this statement. A query that finds no row makes value()
        // throw, so use this only where a row must exist.
        return server.state().lock_db()->one<T>(query).value();
    }
    std::int64_t module(const std::string& name) {
        auto db = server.state().lock_db();
        return Registers{*db}.module(name);
    }
    // Takes the newest audit row by id, so call it straight after the request in question; a later
    // audited request would hide it.
    std::string last_audit() {
        return one<std::string>("SELECT action || '|' || module_name || '|' || COALESCE(record_id, '') || '|' || "
                                "detail FROM audit_logs ORDER BY id DESC LIMIT 1");
    }
    // An alert row as the scan writes it, between two live records (so that no scan of the
    // maintenance loop takes it for an orphan).
    std::int64_t alert(std::int64_t benefit_module, const std::string& id_card, const std::string& status,
                       const std::string& detected_at = "2026-01-01T00:00:00.000Z", std::int64_t death_module = 0) {
        auto db = server.state().lock_db();
        // Uses Registers on the lock already held; calling the fixture's own module() from here
        // would try to take the lock a second time.
        Registers reg{*db};
        if (death_module == 0) death_module = reg.module("死亡登记");
        // Both records are empty objects: the card lives only in the alert row, so the records
        // themselves give a scan nothing to match.
        std::int64_t dead = reg.record(death_module, json::object());
        std::int64_t paid = reg.record(benefit_module, json::object());
        db->exec("INSERT INTO compliance_alerts (death_module_id, death_record_id, death_id_card, benefit_module_id, "
                 "benefit_record_id, status, detected_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                 death_module, dead, id_card, benefit_module, paid, status, detected_at);
        // Read under the same lock as the insert, so no other insert on the shared connection can
        // come between them.
        return db->last_insert_rowid();
    }
    // With an empty message only the status is checked. The body is printed when the status
    // differs.
    void expect(const HttpResponse& r, unsigned status, const std::string& message = "") {
        EXPECT_EQ(r.status, status) << r.body;
        if (!message.empty()) {
            EXPECT_EQ(message_of(r), message);
        }
    }
};

}  // namespace

TEST_F(ComplianceRoutes, ConfigureListAndRemoveModules) {
    std::int64_t deaths = module("死亡登记"), pensions = module("养老金");
    // The role "x" is invalid as well, yet the clerk gets 403: permission is judged before the
    // content of the request.
    expect(server.call_json("POST", "/api/compliance/modules", {{"moduleId", deaths}, {"role", "x"}, {"idcardFieldKey", "f1"}},
                            clerk),
           403, "仅 admin 可配置合规扫描");
    // The request form comes earlier still: a body sent without a JSON content type gives 415 even
    // to the clerk.
    expect(server.call("POST", "/api/compliance/modules", clerk, "{"), 415);
    expect(server.call_json("POST", "/api/compliance/modules", {{"moduleId", deaths}, {"role", "benefit"}}), 422);
    // The request is well formed but names a module that does not exist, which ends in the general
    // 500 message and not in a 400.
    expect(server.call_json("POST", "/api/compliance/modules",
                            {{"moduleId", 999}, {"role", "benefit"}, {"idcardFieldKey", "f1"}}),
           500, "服务器内部错误");
    expect(server.call("GET", "/api/compliance/modules", clerk), 403, "仅管理员可查看合规扫描配置");
    expect(server.call("DELETE", "/api/compliance/modules/1", clerk), 403, "仅 admin 可配置合规扫描");

    clk::testing::FakeClock clock;
    // A blank death date key is accepted here because the role is benefit; for a death_anchor the
    // same value would be refused.
    expect(server.call_json("POST", "/api/compliance/modules",
                            {{"moduleId", deaths}, {"role", "benefit"}, {"idcardFieldKey", " f1 "}, {"deathDateFieldKey", " "}}),
           200);
    const std::string first = now_timestamp();
    clock.advance(std::chrono::seconds(5));
    // Posting the same module again updates its entry: the role, keys and enabled flag change, the
    // creation time stays, and the update time moves by the five seconds.
    expect(server.call_json("POST", "/api/compliance/modules",
                            {{"moduleId", deaths}, {"role", "death_anchor"}, {"idcardFieldKey", "f1"},
                             {"deathDateFieldKey", "f2 "}, {"enabled", false}}),
           200);
    EXPECT_EQ(last_audit(), "合规-配置模块|合规扫描|" + std::to_string(deaths) + "|role=death_anchor, enabled=false");
    expect(server.call_json("POST", "/api/compliance/modules",
                            {{"moduleId", pensions}, {"role", "benefit"}, {"idcardFieldKey", "f7"}, {"activeFieldKey", ""}}),
           200);

    json modules = body_of(server.call("GET", "/api/compliance/modules")).at("modules");
    ASSERT_EQ(modules.size(), 2u);
    // The active key sent as an empty text comes back as an empty text, while the key that was not
    // sent comes back as null.
    EXPECT_EQ(modules[0], (json{{"moduleId", pensions}, {"role", "benefit"}, {"idcardFieldKey", "f7"},
                                {"deathDateFieldKey", nullptr}, {"activeFieldKey", ""}, {"enabled", true},
                                {"createdAt", now_timestamp()}, {"updatedAt", now_timestamp()}, {"moduleName", "养老金"}}));
    EXPECT_EQ(modules[1].at("createdAt"), first);
    EXPECT_EQ(modules[1].at("updatedAt"), now_timestamp());
    EXPECT_EQ(modules[1].at("deathDateFieldKey"), "f2");
    EXPECT_FALSE(modules[1].at("enabled").get<bool>());

    expect(server.call("DELETE", "/api/compliance/modules/" + std::to_string(deaths)), 200);
    // Removing a module that has no configuration still answers 200 and still leaves an audit row.
    expect(server.call("DELETE", "/api/compliance/modules/4242"), 200);
    EXPECT_EQ(last_audit(), "合规-移除模块配置|合规扫描|4242|");
    EXPECT_EQ(one("SELECT COUNT(*) FROM compliance_modules"), 1);
}

TEST_F(ComplianceRoutes, ScanRoute) {
    std::int64_t deaths = module("死亡登记"), pensions = module("养老金");
    {
        auto db = server.state().lock_db();
        Registers reg{*db};
        reg.configure(deaths, "death_anchor");
        reg.configure(pensions, "benefit");
        reg.record(deaths, {{"f1", id_a}});
        reg.record(pensions, {{"f1", id_a}});
    }
    expect(server.call("POST", "/api/compliance/scan", clerk), 403, "仅 admin 可触发合规扫描");
    HttpResponse r = server.call("POST", "/api/compliance/scan");
    ASSERT_EQ(r.status, 200u) << r.body;
    json s = body_of(r);
    EXPECT_EQ(s.size(), 8u);
    EXPECT_EQ(s.at("anchors"), 1);
    // Checked on the raw text, because parsing would lose the order of the keys as sent.
    EXPECT_EQ(r.body.find("{\"alreadyHandled\":0,\"anchors\":1,\"autoResolvedOrphan\":0,\"benefits\":1,"), 0u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM compliance_alerts"), 1);
    // The scan runs on a connection of its own while a request holds the shared one.
    auto held = server.state().lock_db();
    // Zero, because the scan run by the route has already raised the alert for the only pair.
    EXPECT_EQ(compliance_scan_job(server.paths().data_dir / "data.db").detected, 0u);
}

TEST_F(ComplianceRoutes, ListConfirmAndIgnore) {
    std::int64_t pensions = module("养老金");
    std::int64_t old = alert(pensions, id_a, "open", "2026-01-01T00:00:00.000Z");
    std::int64_t gone_module = module("已删模块");
    std::int64_t newer = alert(pensions, id_a, "open", "2026-02-01T00:00:00.000Z", gone_module);
    // The death module is changed only afterwards, because alert() needs an existing module to put
    // its death record in. The list must still show the alert, with a null module name.
    server.state().lock_db()->exec("UPDATE compliance_alerts SET death_module_id = 4242 WHERE id = ?1", newer);
    std::int64_t handled = alert(pensions, id_b, "auto_resolved");

    json listed = body_of(server.call("GET", "/api/compliance/alerts"));
    // Without a status the list holds open alerts only, the latest detected first; the
    // auto-resolved one is left out.
    EXPECT_EQ(listed.at("total"), 2);
    ASSERT_EQ(listed.at("alerts").size(), 2u);
    EXPECT_EQ(listed.at("alerts")[0].at("id"), newer);
    EXPECT_TRUE(listed.at("alerts")[0].at("deathModuleName").is_null());
    EXPECT_EQ(listed.at("alerts")[0].at("benefitModuleName"), "养老金");
    EXPECT_TRUE(listed.at("alerts")[0].at("deathDate").is_null());
    // An empty status is taken as a filter that matches nothing, not as a missing one.
    EXPECT_EQ(body_of(server.call("GET", "/api/compliance/alerts?status=")).at("total"), 0);
    expect(server.call("GET", "/api/compliance/alerts", clerk), 403, "仅管理员可查看合规扫描配置");

    std::string path = "/api/compliance/alerts/" + std::to_string(handled);
    // The order of the checks shows in the clerk's two calls: a missing or null reason gives 422
    // before the role is looked at, while a blank one is judged only after it, so the clerk gets
    // 403 here.
    expect(server.call_json("POST", path + "/confirm", {{"reason", " "}}, clerk), 403, "仅 admin 可处理合规告警");
    expect(server.call_json("POST", path + "/confirm", {{"reason", nullptr}}, clerk), 422);
    expect(server.call_json("POST", path + "/confirm", json::object()), 422);
    expect(server.call_json("POST", path + "/confirm", {{"reason", "\u3000"}}), 400, "确认冒领必须填处理说明（如：已通知停发）");
    expect(server.call_json("POST", path + "/ignore", {{"reason", "\t"}}), 400, "忽略告警必须填理由（合规留痕，纪委可查）");

    clk::testing::FakeClock clock;
    // The alert was auto-resolved, not open: it can still be confirmed, and the call below turns
    // the same alert from confirmed to ignored. The reason is stored trimmed.
    expect(server.call_json("POST", path + "/confirm", {{"reason", " 已通知停发 "}}), 200);
    EXPECT_EQ(last_audit(), "合规-确认冒领|合规扫描|" + std::to_string(handled) + "|已通知停发");
    json confirmed = body_of(server.call("GET", "/api/compliance/alerts?status=confirmed")).at("alerts").at(0);
    EXPECT_EQ(confirmed.at("actionReason"), "已通知停发");
    EXPECT_EQ(confirmed.at("updatedAt"), now_timestamp());
    EXPECT_EQ(confirmed.at("detectedAt"), "2026-01-01T00:00:00.000Z");
    expect(server.call_json("POST", path + "/ignore", {{"reason", "误报"}}), 200);
    EXPECT_EQ(one<std::string>("SELECT status || action_reason FROM compliance_alerts WHERE id = " + std::to_string(handled)),
              "ignored误报");
    // An unknown alert id changes no row but answers 200 and is audited all the same.
    expect(server.call_json("POST", "/api/compliance/alerts/9999/ignore", {{"reason", "误报"}}), 200);
    EXPECT_EQ(last_audit(), "合规-忽略告警|合规扫描|9999|误报");

    {
        auto db = server.state().lock_db();
        Registers reg{*db};
        // One transaction for more than a thousand inserts avoids a commit for each. It has to be
        // committed before the lock is given back, so that the request below sees the rows.
        sql::Transaction tx(*db);
        std::int64_t dead = reg.record(pensions, json::object());
        for (int i = 0; i < 505; ++i)
            db->exec("INSERT INTO compliance_alerts (death_module_id, death_record_id, death_id_card, benefit_module_id, "
                     "benefit_record_id, status, detected_at, updated_at) VALUES (?1, ?2, 'x', ?1, ?3, 'open', '2025', "
                     "'2025')",
                     pensions, dead, reg.record(pensions, json::object()));
        tx.commit();
    }
    listed = body_of(server.call("GET", "/api/compliance/alerts"));
    // 505 new alerts and the two from the start, old and newer, make 507. The total counts them
    // all, while the list itself stops at 500.
    EXPECT_EQ(listed.at("total"), 507);
    EXPECT_EQ(listed.at("alerts").size(), 500u);
    // The added alerts carry '2025', which sorts as text before the 2026 stamps, so the two first
    // alerts stay at the top.
    EXPECT_EQ(listed.at("alerts")[1].at("id"), old);
}

TEST_F(ComplianceRoutes, Whitelist) {
    std::int64_t pensions = module("养老金");
    std::int64_t open1 = alert(pensions, id_a, "open");
    alert(pensions, id_a, "open");
    std::int64_t confirmed = alert(pensions, id_a, "confirmed");
    alert(pensions, id_a, "auto_resolved");
    // This alert in another module and the next one for another card lie outside the entry added
    // below. They are the two still open at the end.
    alert(pensions + 1, id_a, "open");
    alert(pensions, id_b, "open");

    // The card is blank too, but the clerk is refused for the role first.
    expect(server.call_json("POST", "/api/compliance/whitelist", {{"idCard", " "}, {"benefitModuleId", pensions}}, clerk),
           403, "仅 admin 可管理白名单");
    expect(server.call_json("POST", "/api/compliance/whitelist", {{"idCard", 5}, {"benefitModuleId", pensions}}), 422);
    expect(server.call_json("POST", "/api/compliance/whitelist", {{"idCard", "\u3000"}, {"benefitModuleId", pensions}}), 400,
           "身份证号不能为空");
    expect(server.call("GET", "/api/compliance/whitelist", clerk), 403, "仅管理员可查看合规扫描配置");
    expect(server.call("DELETE", "/api/compliance/whitelist/x/1", clerk), 403, "仅 admin 可管理白名单");

    clk::testing::FakeClock clock;
    HttpResponse r = server.call_json("POST", "/api/compliance/whitelist",
                                      {{"idCard", " " + id_a + " "}, {"benefitModuleId", pensions}, {"reason", " 户籍迁出 "}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // Only the two open alerts for this card and module are ignored; the confirmed and the
    // auto-resolved one keep their status.
    EXPECT_EQ(body_of(r), (json{{"ignored", 2}, {"ok", true}}));
    // The card is trimmed before it is stored, but the reason appears in the audit text with its
    // blanks, hence the doubled space after it.
    EXPECT_EQ(last_audit(), "合规-加入白名单|合规扫描|" + std::to_string(pensions) + "|id_card=" + id_a +
                                " reason= 户籍迁出  自动忽略告警 2 条");
    // The alert gets a fixed reason of its own, not the one sent with the whitelist entry.
    EXPECT_EQ(one<std::string>("SELECT status || action_reason FROM compliance_alerts WHERE id = " + std::to_string(open1)),
              "ignored已加入白名单");
    EXPECT_EQ(one<std::string>("SELECT status FROM compliance_alerts WHERE id = " + std::to_string(confirmed)), "confirmed");
    EXPECT_EQ(one("SELECT COUNT(*) FROM compliance_alerts WHERE status = 'open'"), 2);

    // Again: one row, the first createdAt, the reason replaced.
    const std::string first = now_timestamp();
    clock.advance(std::chrono::seconds(3));
    r = server.call_json("POST", "/api/compliance/whitelist", {{"idCard", id_a}, {"benefitModuleId", pensions}});
    EXPECT_EQ(body_of(r).at("ignored"), 0);
    EXPECT_EQ(last_audit(), "合规-加入白名单|合规扫描|" + std::to_string(pensions) + "|id_card=" + id_a +
                                " reason= 自动忽略告警 0 条");
    // Neither the form of the card nor the module is checked against anything: a text with a blank
    // inside and an unknown module id are both accepted, and the list then shows a null module
    // name.
    server.call_json("POST", "/api/compliance/whitelist", {{"idCard", "甲 乙"}, {"benefitModuleId", 31337}});
    json list = body_of(server.call("GET", "/api/compliance/whitelist"));
    EXPECT_EQ(list.at("total"), 2);
    EXPECT_EQ(list.at("whitelist"),
              (json{{{"idCard", "甲 乙"}, {"benefitModuleId", 31337}, {"reason", nullptr}, {"createdAt", now_timestamp()},
                     {"moduleName", nullptr}},
                    {{"idCard", id_a}, {"benefitModuleId", pensions}, {"reason", nullptr}, {"createdAt", first},
                     {"moduleName", "养老金"}}}));

    // Removal matches the stored text exactly and leaves the alerts.
    expect(server.call("DELETE", "/api/compliance/whitelist/" + id_a + "%20/" + std::to_string(pensions)), 200);
    // The audit row keeps the trailing blank as asked for, although the request removed no entry.
    EXPECT_EQ(last_audit(), "合规-移除白名单|合规扫描|" + std::to_string(pensions) + "|id_card=" + id_a + " ");
    EXPECT_EQ(one("SELECT COUNT(*) FROM compliance_whitelist"), 2);
    // The path carries the other entry's text percent-encoded, blank included; it must be decoded
    // before the comparison for the count to reach zero.
    expect(server.call("DELETE", "/api/compliance/whitelist/%E7%94%B2%20%E4%B9%99/31337"), 200);
    expect(server.call("DELETE", "/api/compliance/whitelist/" + id_a + "/" + std::to_string(pensions)), 200);
    EXPECT_EQ(one("SELECT COUNT(*) FROM compliance_whitelist"), 0);
    // The alerts ignored when the entry was added are not reopened by its removal.
    EXPECT_EQ(one("SELECT COUNT(*) FROM compliance_alerts WHERE status = 'ignored'"), 2);
}

}  // namespace compliance_test
