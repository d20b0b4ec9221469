/*
 * Runs the compliance scan on a real database in a temporary folder and checks which pairs of a
 * death record and a benefit record get an alert. The tests write modules, their roles and their
 * records with plain SQL, let the scan open the same data.db by its path, and read the alerts back
 * through the fixture's own connection. Time stands still unless a test advances the fake clock,
 * so an alert's updated_at tells whether the last scan touched it. The last test runs the scan as
 * one step of the maintenance pass and compares the log lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/time.hpp"
#include "server/alerts.hpp"
#include "server/compliance.hpp"
#include "server/db.hpp"
#include "server/error.hpp"
#include "server/state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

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
    sql::Connection& db;

    std::int64_t module(const std::string& name) {
        db.exec("INSERT INTO modules (name, created_at, updated_at) VALUES (?1, 't', 't')", name);
        return db.last_insert_rowid();
    }
    // `date_key` fills the death date column for a death register and the active date column for a
    // benefit one; the other stays NULL. OR REPLACE lets a test configure again a module that
    // SetUp has configured.
    void configure(std::int64_t module_id, const std::string& role, std::optional<std::string> date_key = "f2",
                   const std::string& id_key = "f1") {
        db.exec("INSERT OR REPLACE INTO compliance_modules (module_id, role, idcard_field_key, death_date_field_key, "
                "active_field_key, enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, 't', 't')",
                module_id, role, id_key, role == "death_anchor" ? date_key : std::nullopt,
                role == "benefit" ? date_key : std::nullopt);
    }
    std::int64_t record(std::int64_t module_id, const json& data) { return record_text(module_id, data.dump()); }
    // Takes raw text so that a test can store data that is not JSON.
    std::int64_t record_text(std::int64_t module_id, const std::string& data) {
        db.exec("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, 't', 't')",
                module_id, data);
        return db.last_insert_rowid();
    }
    void bin(std::int64_t record_id, bool binned = true) {
        // Only the mark changes: the row and its id stay, so its alerts can still be looked up
        // after binning and after restoring.
        db.exec(binned ? "UPDATE module_records SET deleted_at = 't' WHERE id = ?1"
                       : "UPDATE module_records SET deleted_at = NULL WHERE id = ?1",
                record_id);
    }
    // `column` is pasted in as SQL, so it may be an expression such as status || '|' ||
    // updated_at. "(none)" means there is no alert for the pair, "(null)" that the alert exists
    // but the value is NULL.
    std::string alert(std::int64_t death_record, std::int64_t benefit_record, const std::string& column = "status") {
        return db.one<std::string>("SELECT COALESCE(" + column +
                                       ", '(null)') FROM compliance_alerts WHERE death_record_id = ?1 AND "
                                       "benefit_record_id = ?2",
                                   death_record, benefit_record)
            .value_or("(none)");
    }
    std::int64_t count(const std::string& where = "1") {
        return db.one<std::int64_t>("SELECT COUNT(*) FROM compliance_alerts WHERE " + where).value();
    }
};

const std::string id_a = "33078219800101123X";
const std::string id_b = "330782195505051234";

class ComplianceScan : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the modules need `reg`, `reg`
    // needs `db`, and the connection closes before its folder goes.
    TempDir dir;
    clk::FakeClock clock;
    sql::Connection db = open_database(dir.path());
    Registers reg{db};
    std::int64_t deaths = reg.module("死亡登记");
    std::int64_t pensions = reg.module("养老金");

    void SetUp() override {
        reg.configure(deaths, "death_anchor");
        reg.configure(pensions, "benefit");
    }
    // Works on the file by path, not through `db`, so what a test inserts must be committed before
    // the call.
    ComplianceScanSummary scan() { return compliance_scan_job(dir / "data.db"); }
};

}  // namespace

TEST_F(ComplianceScan, MatchesByTheExactIdCardText) {
    // Blanks around a death record's number are trimmed, the ideographic space included, while a
    // benefit record's text must match as it stands.
    std::int64_t dead_a = reg.record(deaths, {{"f1", id_a + " "}, {"f2", "2025-01-10"}});
    std::int64_t dead_a_again = reg.record(deaths, {{"f1", "\u3000" + id_a}});
    std::int64_t dead_b = reg.record(deaths, {{"f1", id_b}, {"f2", "去年"}});
    reg.record(deaths, {{"f1", "  "}});
    reg.record(deaths, {{"f1", 330782}});
    std::int64_t paid_a = reg.record(pensions, {{"f1", id_a}});
    std::int64_t paid_b = reg.record(pensions, {{"f1", id_b}});
    // Never matches: blanks, another letter case, a number.
    for (const json& v : {json(id_a + " "), json("33078219800101123x"), json(330782195505051234LL)})
        reg.record(pensions, {{"f1", v}});

    // One death register, one benefit register and three alerts: both death records of `id_a` with
    // `paid_a`, and `dead_b` with `paid_b`. The blank and the numeric death entries raise none.
    EXPECT_EQ(scan(), (ComplianceScanSummary{1, 1, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(reg.count(), 3);
    EXPECT_EQ(reg.alert(dead_a, paid_a, "death_id_card"), id_a);
    EXPECT_EQ(reg.alert(dead_a, paid_a, "death_date"), "2025-01-10");
    EXPECT_EQ(reg.alert(dead_a_again, paid_a, "death_date"), "(null)");
    EXPECT_EQ(reg.alert(dead_b, paid_b, "death_date"), "去年");
    EXPECT_EQ(reg.alert(dead_b, paid_b, "status || detected_at || updated_at"), "open" + now_timestamp() + now_timestamp());
    EXPECT_EQ(reg.alert(dead_a, paid_a, "death_module_id || '/' || benefit_module_id"),
              std::to_string(deaths) + "/" + std::to_string(pensions));
}

TEST_F(ComplianceScan, ActiveDateBeforeTheDeathSkipsTheBenefit) {
    reg.configure(pensions, "benefit", "f2");
    struct Case {
        json death_date;  // null: none
        json active;      // null: none
        bool skipped;
    };
    // Only an active date that is readable and earlier than the death skips the pair. 2025/3/10 is
    // the day of death itself, so it still raises an alert; 2025年3月 has no day, yet 2025-02-28 is
    // before any day of that month; 20250309 is a number and not taken as a date.
    const Case cases[] = {
        {"2025-03-10", "2025-03-09", true},  {"2025-03-10", "2025/3/10", false}, {"2025-03-10", "2025-03-11", false},
        {"2025-03-10", "不详", false},       {"2025-03-10", nullptr, false},     {nullptr, "2025-03-09", false},
        {"去年", "2025-03-09", false},       {"2025年3月", "2025-02-28", true},  {"2025-03-10", 20250309, false},
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    int n = 0;
    for (const Case& c : cases) {
        // A number of its own for each case keeps the cases from matching one another.
        std::string id = fmt::format("ID{:03}", n++);
        json dead{{"f1", id}}, paid{{"f1", id}};
        if (!c.death_date.is_null()) dead["f2"] = c.death_date;
        if (!c.active.is_null()) paid["f2"] = c.active;
        pairs.emplace_back(reg.record(deaths, dead), reg.record(pensions, paid));
    }
    ComplianceScanSummary s = scan();
    EXPECT_EQ(s.deactivated_skipped, 2u);
    EXPECT_EQ(s.detected, std::size(cases) - 2);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(reg.alert(pairs[i].first, pairs[i].second), cases[i].skipped ? "(none)" : "open") << i;
}

TEST_F(ComplianceScan, RepeatedScansRefreshAndRespectDecisions) {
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

    clock.advance(std::chrono::minutes(5));
    // Nothing new is detected. The 2 are the confirmed and the ignored alert, left as decided; the
    // 1 is the binned record's open alert, now resolved. `open` is refreshed without showing in
    // the numbers, and the confirmed alert of a binned record keeps its status.
    EXPECT_EQ(scan(), (ComplianceScanSummary{1, 1, 0, 0, 0, 2, 1, 0}));
    const std::string later = now_timestamp();
    EXPECT_EQ(reg.alert(dead, open, "updated_at"), later);
    EXPECT_EQ(reg.alert(dead, binned, "status || '|' || action_reason || '|' || updated_at"),
              "auto_resolved|源记录已删除|" + later);
    EXPECT_EQ(reg.alert(dead, gone_confirmed), "confirmed");
    EXPECT_NE(reg.alert(dead, confirmed, "updated_at"), later);

    // Restored, the record's alert stays resolved and is only refreshed.
    reg.bin(binned, false);
    clock.advance(std::chrono::minutes(5));
    EXPECT_EQ(scan(), (ComplianceScanSummary{1, 1, 0, 0, 0, 2, 0, 0}));
    EXPECT_EQ(reg.alert(dead, binned, "status || '|' || updated_at"), "auto_resolved|" + now_timestamp());
}

TEST_F(ComplianceScan, WhitelistAndDisabledConfigurations) {
    std::int64_t dead = reg.record(deaths, {{"f1", id_a}});
    reg.record(deaths, {{"f1", id_a}});
    std::int64_t paid = reg.record(pensions, {{"f1", id_a}});
    reg.record(pensions, {{"f1", id_a}});
    ASSERT_EQ(scan().detected, 4u);
    db.exec("INSERT INTO compliance_whitelist (id_card, benefit_module_id, created_at) VALUES (?1, ?2, 't')", id_a,
            pensions);
    std::string before = reg.alert(dead, paid, "updated_at");
    clock.advance(std::chrono::minutes(1));
    // The whitelist entry covers this number in this module. The count is 2 although four pairs
    // are held back, and the alert from the first scan keeps its time.
    EXPECT_EQ(scan(), (ComplianceScanSummary{1, 1, 0, 2, 0, 0, 0, 0}));
    EXPECT_EQ(reg.alert(dead, paid, "updated_at"), before);

    // A disabled death register raises nothing and leaves its alerts; the orphan step still runs.
    std::int64_t other = reg.module("低保");
    reg.configure(other, "benefit");
    std::int64_t low_income = reg.record(other, {{"f1", id_a}});
    db.exec("UPDATE compliance_modules SET enabled = 0 WHERE module_id = ?1", deaths);
    reg.bin(dead);
    // `dead` had two alerts, one for each pension record, and both are resolved as orphans; the
    // other death record's two stay open although its register is disabled.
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
    // Pasted into an SQL string, this key would close the quote and make the condition true for
    // each row, so extra alerts would show that it got through.
    reg.configure(bad_key, "benefit", std::nullopt, "f1') OR 1=1 --");
    reg.record(bad_key, {{"f1", id_a}});
    // With the field's own index the match goes through it.
    std::int64_t indexed = reg.module("残补");
    db.exec_script(fmt::format("CREATE INDEX idx_m{0}_f1 ON module_records (json_extract(data,'$.f1')) "
                               "WHERE module_id = {0}",
                               indexed));
    reg.configure(indexed, "benefit");
    std::int64_t paid_indexed = reg.record(indexed, {{"f1", id_a}});

    logging::Capture log;
    // Three benefit registers are counted, the one with the bad key too, but the alerts come only
    // from the other two. The last number is the two records with broken data; the bad key is only
    // logged, once.
    EXPECT_EQ(scan(), (ComplianceScanSummary{1, 3, 2, 0, 0, 0, 0, 2}));
    EXPECT_EQ(reg.alert(dead, paid), "open");
    EXPECT_EQ(reg.alert(dead, paid_indexed), "open");
    const char* target = "app_lib::server::compliance_engine";
    EXPECT_TRUE(log.contains(target, fmt::format("compliance_engine.scan_all: 死亡记录 #{} data 损坏，跳过: ", broken_dead)));
    EXPECT_TRUE(log.contains(target, fmt::format("compliance_engine.scan_all: 在领记录 #{} data 损坏，跳过: ", broken_paid)));
    EXPECT_EQ(log.count(target, fmt::format("在领模块 #{}", bad_key)), 1u);
}

TEST_F(ComplianceScan, AFailingStatementLeavesNothingBehind) {
    std::int64_t dead = reg.record(deaths, {{"f1", id_a}});
    std::int64_t first = reg.record(pensions, {{"f1", id_a}});
    std::int64_t orphan = reg.record(pensions, {{"f1", id_a}});
    ASSERT_EQ(scan().detected, 2u);
    const std::string before = reg.alert(dead, first, "updated_at");
    reg.bin(orphan);
    std::int64_t refused = reg.record(pensions, {{"f1", id_a}});
    // Makes one insert fail while the scan also has an alert to refresh, one to resolve and
    // another to add.
    db.exec_script(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON compliance_alerts WHEN NEW.benefit_record_id = {} "
                               "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;",
                               refused));
    reg.record(pensions, {{"f1", id_a}});
    // Without this step a refresh that was kept would leave the same updated_at and go unseen.
    clock.advance(std::chrono::minutes(1));
    try {
        scan();
        ADD_FAILURE() << "the scan went through";
    } catch (const AppError& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(e.message, "服务器内部错误");
    }
    // The two old alerts are as they were: none added, none refreshed, and the orphan not
    // resolved, so the scan's writes stand or fall together.
    EXPECT_EQ(reg.count(), 2);
    EXPECT_EQ(reg.alert(dead, first, "updated_at"), before);
    EXPECT_EQ(reg.alert(dead, orphan), "open");
}

TEST_F(ComplianceScan, MaintenancePassRunsBothScansInOrder) {
    // This rule reads the f2 date of the death record, so one record feeds both the alert scan and
    // the compliance scan.
    db.exec("INSERT INTO alert_rules (module_id, name, date_field_key, due_type, warn_days, remind_days, enabled, "
            "created_at, updated_at) VALUES (?1, 'r', 'f2', 'direct', 30, 60, 1, 't', 't')",
            deaths);
    reg.record(deaths, {{"f1", id_a}, {"f2", "2026-01-02"}});
    reg.record(pensions, {{"f1", id_a}});
    auto state = std::make_shared<AppState>();
    state->data_dir = dir.path();
    state->db = open_database(dir.path());
    MaintenanceSteps steps;
    steps.purge_task_trash = [](sql::Connection&) { logging::get("app_lib::server")->info("purge"); };
    steps.run_alert_scan = alert_scan_maintenance_step;
    steps.scan_all = compliance_scan_maintenance_step;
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
    // Nothing has changed since the first pass, and scans with nothing new to report write no
    // line.
    maintenance_job(*state, steps, opener);
    EXPECT_EQ(log.count("app_lib::server", "后台"), 0u);
    // A text in the id column makes the next compliance scan fail; the pass logs that and does not
    // throw.
    db.exec("UPDATE compliance_alerts SET death_record_id = 'x'");
    maintenance_job(*state, steps, opener);
    EXPECT_TRUE(log.contains("app_lib::server", "后台合规扫描失败: 服务器内部错误"));
}
