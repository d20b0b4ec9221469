// Figures of the database foundation: how long a new data folder takes to reach the newest schema,
// and how fast records go in through the full-text triggers with their pinyin tokens.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "server/core/db.hpp"
#include "support/loopback.hpp"
#include "support/village.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ScratchDir;

using bench::ms_since;
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Records per second for inserting data into a fresh database in one transaction. Without
// with_pinyin the record triggers are replaced by ones that index the values alone.
double insert_rate(const std::vector<std::string>& data, bool with_pinyin) {
    ScratchDir dir;
    auto conn = open_database(dir.path());
    if (!with_pinyin)
        conn.exec_script(R"(
DROP TRIGGER trg_module_records_fts_ai;
CREATE TRIGGER trg_module_records_fts_ai AFTER INSERT ON module_records BEGIN
  INSERT INTO module_records_fts (rowid, content) VALUES (NEW.id,
    COALESCE((SELECT group_concat(value, ' ') FROM json_each(NEW.data) WHERE type != 'null'), ''));
END;)");
    conn.exec("INSERT INTO modules (name, created_at, updated_at) VALUES ('村民花名册', 't', 't')");
    auto module_id = conn.last_insert_rowid();
    auto t = Clock::now();
    sql::Transaction tx(conn);
    auto ins = conn.query("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
    for (const auto& d : data) {
        ins.reset();
        ins.bind_all(module_id, d, "2026-01-01T00:00:00.000Z");
        while (ins.step()) {
        }
    }
    tx.commit();
    return static_cast<double>(data.size()) / (ms_since(t) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    int records = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (records <= 0) records = 100000;

    // 1. A fresh data folder through open_database (pragmas, pinyin_index, all 43 versions; the
    //    first administrator's bcrypt hash at cost 10 is part of it).
    std::vector<double> open_ms, walk_ms;
    for (int i = 0; i < 5; ++i) {
        ScratchDir dir;
        auto t = Clock::now();
        auto conn = open_database(dir.path());
        open_ms.push_back(ms_since(t));
    }
    // The walk alone on an in-memory database, to separate SQL from the file system.
    for (int i = 0; i < 5; ++i) {
        WriteDb conn(sql::Connection::open(":memory:"));
        register_pinyin_index(conn);
        auto t = Clock::now();
        run_migrations(conn);
        walk_ms.push_back(ms_since(t));
    }
    std::printf("migrate empty database (open_database, new data.db): median %.1f ms of 5\n", median(open_ms));
    std::printf("migrate empty database (run_migrations, in memory):  median %.1f ms of 5\n", median(walk_ms));

    // 2. Records of a synthetic village through the full-text triggers, one transaction.
    village::Options opt;
    opt.seed = 20260101;
    opt.households = records / 3 + 100;
    village::Generator gen(opt);
    std::vector<std::string> data;
    data.reserve(static_cast<std::size_t>(records));
    while (static_cast<int>(data.size()) < records)
        for (const auto& r : gen.household().residents) {
            if (static_cast<int>(data.size()) == records) break;
            data.push_back(r.record_json());
        }

    double with_pinyin = insert_rate(data, true);
    std::printf("insert %d village records through the full-text triggers with pinyin_index, one transaction: "
                "%.0f records/s\n",
                records, with_pinyin);
    double without = insert_rate(data, false);
    std::printf("the same records with triggers that index the values alone (no pinyin), for comparison: "
                "%.0f records/s\n",
                without);
    return 0;
}
