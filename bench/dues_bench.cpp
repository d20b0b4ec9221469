// Figures of the party dues ledger and the fund summary over the in-process server on loopback:
// GET /api/party-dues for 2000 members with a year of entries, and GET /api/fund-summary for a
// village of 5000 households with a monthly and a one-time fund module.
//
//   dues_bench [runs]   (default 30 timed requests each, after 3 warm-up requests)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "http/server.hpp"
#include "server/core/state.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/village.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ScratchDir;

using Client = bench::LoopbackClient;

// Works on its own copy, so the caller's order stays as it was. For an even count it takes the
// upper of the two middle values, not their mean: of 30 timings, index 15, the 16th smallest. The
// vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::int64_t add_module(sql::Connection& db, const std::string& name) {
    db.exec("INSERT INTO modules (name, created_at, updated_at) VALUES (?1, 't', 't')", name);
    return db.last_insert_rowid();
}
// The field's key contains its own row id, so the row is inserted first and the key filled in
// afterwards: id 7 gets the key f7. The id is returned rather than the key because the settings
// and fund configurations below store bare ids.
std::int64_t add_field(sql::Connection& db, std::int64_t module_id, const std::string& name, const std::string& type) {
    db.exec("INSERT INTO module_fields (module_id, name, field_type) VALUES (?1, ?2, ?3)", module_id, name, type);
    std::int64_t id = db.last_insert_rowid();
    db.exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
    return id;
}
// Must build the same string as the UPDATE in add_field, since the records' JSON is keyed by it.
std::string key(std::int64_t id) { return "f" + std::to_string(id); }

// Throws if a warm-up reply is not 200, so an error page is not timed as if it were the real
// answer. The size printed is that of the last warm-up reply. target_ms is only printed beside the
// result; missing it does not fail the run.
void time_route(Client& client, const std::string& label, const std::string& target, int runs, double target_ms) {
    std::size_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
        bench::Reply r = client.get(target);
        if (r.status != 200) throw std::runtime_error(label + ": status " + std::to_string(r.status));
        bytes = r.body.size();
    }
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        client.get(target);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::printf("%s: median %.1f ms, best %.1f ms of %d (reply %zu bytes; target <= %.0f ms)\n", label.c_str(),
                median(ms), *std::min_element(ms.begin(), ms.end()), runs, bytes, target_ms);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    // atoi returns 0 for text that is not a number, so such an argument also falls back to 30.
    // time_route needs at least one timing for its median and minimum.
    if (runs <= 0) runs = 30;
    spdlog::set_level(spdlog::level::warn);

    // Declared before the server and so destroyed after it: the directory outlives the server
    // working in it.
    ScratchDir dir;
    ServerPaths paths{dir.path() / "data", dir.path() / "data", dir.path() / "storage.json",
                      dir.path() / "settings.json", dir.path() / "web"};
    // Port 0 lets the system pick a free port; the client asks the server for it further down.
    auto server = launch_server(http::bind_listener("127.0.0.1", 0), paths);

    village::Options opt;
    // This seed and the fixed one of rnd keep the data alike from run to run. Adding, removing or
    // reordering draws from rnd changes the values drawn after them.
    opt.seed = 20260315;
    opt.households = 5000;
    std::vector<village::Household> households = village::generate_village(opt);
    std::vector<village::Resident> residents = village::all_residents(households);
    village::Random rnd(7);

    std::int64_t members_module = 0;
    std::size_t fund_records = 0;
    {
        // The database lock is held until this block closes, which is before the first request is
        // sent.
        auto db = server->state().lock_db();
        // One transaction spans the whole fill; without it SQLite would commit each of the many
        // thousands of inserts separately.
        sql::Transaction tx(*db);
        auto insert = db->query("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, 't', 't')");
        // Reuses the one prepared insert for records of every module. The reset has to come before
        // the binding, because SQLite refuses new values on a statement that has been stepped and
        // not reset.
        auto put = [&](std::int64_t module_id, const std::string& data) {
            insert.reset();
            insert.bind_all(module_id, data);
            while (insert.step()) {
            }
        };

        // 2000 party members with a year of monthly entries each.
        members_module = add_module(*db, "党员管理");
        std::int64_t name = add_field(*db, members_module, "姓名", "text");
        std::int64_t idcard = add_field(*db, members_module, "身份证号", "idcard");
        std::int64_t branch = add_field(*db, members_module, "所属党支部", "text");
        std::int64_t income = add_field(*db, members_module, "月收入(元)", "number");
        for (int i = 0; i < 2000; ++i) {
            // The index is not checked, so the village must yield at least 2000 residents.
            const village::Resident& r = residents[static_cast<std::size_t>(i)];
            nlohmann::json d{{key(name), r.name},
                             {key(idcard), r.id_card},
                             {key(branch), "第" + std::to_string(rnd.range(1, 6)) + "党支部"},
                             {key(income), rnd.range(0, 15000)}};
            put(members_module, d.dump());
            // Read before the dues are inserted, as each of those inserts changes the last row id.
            std::int64_t record = db->last_insert_rowid();
            for (int month = 1; month <= 12; ++month)
                db->exec("INSERT INTO party_dues (record_id, year, month, amount, paid_at, operator, created_at, updated_at) "
                         "VALUES (?1, 2025, ?2, ?3, '2025-01-05', 'admin', 't', 't')",
                         record, month, static_cast<double>(rnd.range(0, 200)));
        }

        // The family register: every resident of 5000 households, with the register's twelve fields.
        std::int64_t family = add_module(*db, "家庭成员");
        // Zero means no field yet; SQLite's automatic row ids start at 1.
        std::int64_t first = 0;
        for (const std::string& label : village::Resident::field_labels()) {
            std::int64_t id = add_field(*db, family, label, label == "身份证号" ? "idcard" : "text");
            if (first == 0) first = id;
        }
        for (const village::Resident& r : residents) put(family, r.record_json(static_cast<int>(first)));
        auto setting = [&](const char* k, std::int64_t v) {
            db->exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES (?1, ?2, 't')", k,
                     std::to_string(v));
        };
        setting("familyModuleId", family);
        // Counts on the register's fields having consecutive ids in label order: if first is 5,
        // the third label has id 7 and the ninth id 13. Inserting other fields within the loop
        // above, or reordering the labels, would make these two settings point at the wrong
        // fields.
        setting("familyIdcardFieldId", first + 2);
        setting("familyHouseholdFieldId", first + 8);

        // A monthly allowance and a one-time payment, each for about every third resident.
        std::int64_t monthly = add_module(*db, "低保金");
        std::int64_t m_id = add_field(*db, monthly, "身份证号", "idcard");
        std::int64_t m_amount = add_field(*db, monthly, "月金额", "number");
        std::int64_t m_start = add_field(*db, monthly, "开始日期", "date");
        std::int64_t m_end = add_field(*db, monthly, "停发日期", "date");
        // Written after the fields exist because the configuration refers to them by numeric id,
        // while the records use the f-prefixed keys.
        db->exec("UPDATE modules SET fund_config = ?1 WHERE id = ?2",
                 nlohmann::json{{"kind", "monthly"}, {"amountFieldId", m_amount}, {"startDateFieldId", m_start},
                                {"endDateFieldId", m_end}}
                     .dump(),
                 monthly);
        std::int64_t once = add_module(*db, "临时救助");
        std::int64_t o_id = add_field(*db, once, "身份证号", "idcard");
        std::int64_t o_amount = add_field(*db, once, "金额", "number");
        std::int64_t o_date = add_field(*db, once, "发放日期", "date");
        db->exec("UPDATE modules SET fund_config = ?1 WHERE id = ?2",
                 nlohmann::json{{"kind", "one_time"}, {"amountFieldId", o_amount}, {"payDateFieldId", o_date}}.dump(),
                 once);
        for (const village::Resident& r : residents) {
            // The two draws are independent, so a resident may have both kinds of record, one or
            // neither; about 11 in 100 get both (0.33 x 0.33).
            if (rnd.chance(0.33)) {
                // The month carries no leading zero: a draw of 3 gives 2023-3-01. One-time
                // payments use slashes instead, as in 2025/3/15, so the summary meets both
                // spellings.
                nlohmann::json d{{key(m_id), r.id_card},
                                 {key(m_amount), rnd.range(100, 800)},
                                 {key(m_start), "2023-" + std::to_string(rnd.range(1, 12)) + "-01"}};
                // About three in ten allowances get an end date, in 2025 and so after any start;
                // the others lack the key altogether.
                if (rnd.chance(0.3)) d[key(m_end)] = "2025-" + std::to_string(rnd.range(1, 12)) + "-28";
                put(monthly, d.dump());
                ++fund_records;
            }
            if (rnd.chance(0.33)) {
                put(once, nlohmann::json{{key(o_id), r.id_card},
                                         {key(o_amount), rnd.range(50, 3000)},
                                         {key(o_date), "2025/" + std::to_string(rnd.range(1, 12)) + "/15"}}
                              .dump());
                ++fund_records;
            }
        }
        tx.commit();
    }
    // The 2000 and 24000 are fixed text, to be kept in step with the loops above (2000 members x
    // 12 months).
    std::printf("village: %zu households, %zu residents, %zu fund records; 2000 party members with 24000 entries\n",
                households.size(), residents.size(), fund_records);

    Client client(server->port());
    time_route(client, "GET /api/party-dues (2000 members, a year of entries, page of 200)",
               "/api/party-dues?moduleId=" + std::to_string(members_module) + "&year=2025", runs, 20);
    // The period takes in every one-time payment and every end date, as all of them are drawn
    // within 2025, while the allowances began in 2023.
    time_route(client, "GET /api/fund-summary (5000 households, monthly and one-time module, one year)",
               "/api/fund-summary?start=2025-01-01&end=2025-12-31", runs, 100);
    return 0;
}
