// Figures of the two scanners on a village register of 100000 residents (ID-card and date fields
// indexed as the field definitions index them): a full alert scan with three rules, and a
// compliance scan of one benefit register against one death register.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "server/core/db.hpp"
#include "server/work/alert_engine.hpp"
#include "server/work/compliance_engine.hpp"
#include "support/loopback.hpp"
#include "support/village.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ScratchDir;

using bench::ms_since;
// Processor time of this process, which a loaded machine disturbs less than the wall clock.
double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

std::int64_t add_module(sql::Connection& conn, const char* name) {
    conn.exec("INSERT INTO modules (name, created_at, updated_at) VALUES (?1, 't', 't')", name);
    return conn.last_insert_rowid();
}

void index_field(sql::Connection& conn, std::int64_t module_id, int field_id) {
    conn.exec_script(fmt::format("CREATE INDEX idx_m{0}_f{1} ON module_records (json_extract(data,'$.f{1}')) "
                                 "WHERE module_id = {0}",
                                 module_id, field_id));
}

WriteDb scan_connection(const fs::path& data_dir) {
    WriteDb c = open_independent_connection(data_dir / "data.db");
    c.busy_timeout(30000);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    int residents = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (residents <= 0) residents = 100000;
    const int deaths = residents / 50;

    ScratchDir dir;
    sql::Connection conn = open_database(dir.path());
    // The full-text index is not what is measured here; filling it would only slow the set-up.
    conn.exec_script("DROP TRIGGER trg_module_records_fts_ai");

    village::Options opt;
    opt.seed = 20260101;
    opt.households = residents / 3 + 100;
    village::Generator gen(opt);
    std::vector<village::Resident> people;
    people.reserve(static_cast<std::size_t>(residents));
    while (static_cast<int>(people.size()) < residents)
        for (auto& r : gen.household().residents) {
            if (static_cast<int>(people.size()) == residents) break;
            people.push_back(std::move(r));
        }

    // Fields: f1 name, f3 ID card, f4 birth date, f8 education, f12 registration date.
    const std::int64_t register_id = add_module(conn, "村民花名册");
    const std::int64_t deaths_id = add_module(conn, "死亡登记");
    {
        sql::Transaction tx(conn);
        auto ins = conn.query("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, 't', 't')");
        for (const auto& p : people) {
            ins.reset();
            ins.bind_all(register_id, p.record_json());
            while (ins.step()) {
            }
        }
        // One in fifty residents is recorded as deceased, with a few ID cards from elsewhere.
        village::Random rnd(7);
        for (int i = 0; i < deaths; ++i) {
            std::string id = i % 4 == 3 ? fmt::format("11010119{:010}", i) : people[static_cast<std::size_t>(rnd.range(0, residents - 1))].id_card;
            nlohmann::json d{{"f1", id}, {"f2", fmt::format("2025-{:02}-{:02}", rnd.range(1, 12), rnd.range(1, 28))}};
            ins.reset();
            ins.bind_all(deaths_id, d.dump());
            while (ins.step()) {
            }
        }
        tx.commit();
    }
    index_field(conn, register_id, 3);
    index_field(conn, register_id, 4);
    index_field(conn, register_id, 12);
    index_field(conn, deaths_id, 1);
    index_field(conn, deaths_id, 2);

    conn.exec("INSERT INTO alert_rules (module_id, name, date_field_key, due_type, due_offset, warn_days, remind_days, "
              "done_field_key, done_values, name_field_key, enabled, created_at, updated_at) VALUES "
              "(?1, '生日慰问', 'f4', 'annual_upcoming', NULL, 7, 30, NULL, NULL, 'f1', 1, 't', 't'), "
              "(?1, '登记周年复核', 'f12', 'annual_upcoming', NULL, 7, 14, 'f8', '[\"大学\",\"研究生\"]', 'f1', 1, "
              "'t', 't'), "
              "(?1, '本周生日', 'f4', 'annual_upcoming', NULL, 0, 7, NULL, NULL, 'f1', 1, 't', 't')",
              register_id);
    conn.exec("INSERT INTO compliance_modules (module_id, role, idcard_field_key, death_date_field_key, "
              "active_field_key, enabled, created_at, updated_at) VALUES (?1, 'death_anchor', 'f1', 'f2', NULL, 1, 't', "
              "'t'), (?2, 'benefit', 'f3', NULL, 'f12', 1, 't', 't')",
              deaths_id, register_id);

    std::printf("village register: %d residents, death register: %d records (machine shared and loaded)\n", residents,
                deaths);
    // Runs 1 and 2: three rules of the kind a village keeps (a few per cent of the records due).
    // Run 3: the third rule replaced by one that grades every record (a date field in the past).
    for (int run = 1; run <= 3; ++run) {
        if (run == 3)
            conn.exec("UPDATE alert_rules SET date_field_key = 'f12', due_type = 'direct' WHERE name = '本周生日'");
        WriteDb c = scan_connection(dir.path());
        auto t = Clock::now();
        double cpu = cpu_ms();
        AlertScanSummary s = run_alert_scan(c);
        double ms = ms_since(t);
        cpu = cpu_ms() - cpu;
        std::printf("alert scan %d, three rules%s: %.0f ms wall, %.0f ms processor (inserted %llu, updated %llu, autoResolved %llu)\n", run,
                    run == 3 ? ", one of them grading every record" : "", ms, cpu,
                    static_cast<unsigned long long>(s.inserted), static_cast<unsigned long long>(s.updated),
                    static_cast<unsigned long long>(s.auto_resolved));
    }
    for (int run = 1; run <= 2; ++run) {
        WriteDb c = scan_connection(dir.path());
        auto t = Clock::now();
        double cpu = cpu_ms();
        ComplianceScanSummary s = scan_all(c);
        double ms = ms_since(t);
        cpu = cpu_ms() - cpu;
        std::printf("compliance scan %d, one benefit register against one death register: %.0f ms wall, %.0f ms "
                    "processor (detected %llu, "
                    "deactivatedSkipped %llu)\n",
                    run, ms, cpu, static_cast<unsigned long long>(s.detected),
                    static_cast<unsigned long long>(s.deactivated_skipped));
    }
    return 0;
}
