#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/db.hpp"
#include "server/core/db_testing.hpp"
#include "server/core/maintenance.hpp"
#include "server/core/state.hpp"
#include "server/files/backups.hpp"
#include "server/files/backups_testing.hpp"
#include "server/records/record_edit.hpp"
#include "support/process_limits.hpp"
#include "support/same_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/time_zone.hpp"

namespace backups_test {

namespace fs = std::filesystem;
using testing_support::body_of;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::message_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::write_file;

namespace {

constexpr const char* target = "app_lib::server::backups";

// Local time is UTC in these tests.
using testing_support::FixedTimeZone;

// 2025-03-14 02:30:05 UTC
clk::SystemTime march_14() { return std::chrono::system_clock::from_time_t(1741919405); }

// A state of its own (no server, no maintenance thread) over a fresh data folder.
struct OwnState {
    OwnState() {
        state.data_dir = dir / "data";
        fs::create_directories(state.data_dir);
        state.db = open_database(state.data_dir);
    }
    fs::path folder() const { return state.data_dir / "backups"; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    TempDir dir;
    AppState state;
};

TestBackupWriterHook failing_vacuum() {
    return [](sql::Connection&, const fs::path& temp) {
        write_file(temp, "half");
        throw sql::Error(SQLITE_FULL, "database or disk is full");
    };
}

}  // namespace

TEST(BackupNames, StampThenNumbersAndFoldersCountAsTaken) {
    FixedTimeZone utc{"UTC"};
    clk::testing::FakeClock clock(march_14());
    OwnState s;
    auto conn = open_backup_connection(s.state.data_dir);
    EXPECT_EQ(write_backup(conn, s.folder(), "manual"), "manual-20250314-023005.db");
    EXPECT_EQ(write_backup(conn, s.folder(), "manual"), "manual-20250314-023005-2.db");
    EXPECT_EQ(write_backup(conn, s.folder(), "manual"), "manual-20250314-023005-3.db");
    fs::create_directories(s.folder() / "auto-20250314-023005.db");
    EXPECT_EQ(write_backup(conn, s.folder(), "auto"), "auto-20250314-023005-2.db");
    auto copy = WriteDb(sql::Connection::open(s.folder() / "manual-20250314-023005-2.db", SQLITE_OPEN_READONLY));
    EXPECT_EQ(copy.one<std::string>("PRAGMA quick_check"), "ok");

    // Concurrent manual backups in one second all succeed, each under its own name.
    std::vector<std::future<std::string>> jobs;
    for (int i = 0; i < 6; ++i) jobs.push_back(std::async(std::launch::async, [&] { return create_backup_job(s.state); }));
    std::set<std::string> names;
    for (auto& j : jobs) names.insert(j.get());
    EXPECT_EQ(names.size(), 6u);
    EXPECT_EQ(s.names().size(), 5u + 6u);  // no temporary file stays
}

TEST(BackupNames, ValidateBackupName) {
    struct Case {
        std::string name;
        bool ok;
    };
    const Case cases[] = {
        {".db", true},          {"manual-20250314-023005.db", true}, {"auto-20250314-023005-12.db", true},
        {"copy_1.db", true},    {"x.DB", false},                      {"x.db ", false},
        {"a..db", false},       {"备份.db", false},                   {"a/b.db", false},
        {"a\\b.db", false},     {"x.txt", false},                     {"", false},
        {"db", false},
    };
    for (const auto& c : cases) {
        try {
            validate_backup_name(c.name);
            EXPECT_TRUE(c.ok) << c.name;
        } catch (const AppError& e) {
            EXPECT_FALSE(c.ok) << c.name;
            EXPECT_EQ(e.status, 400);
            EXPECT_EQ(e.message, "文件名不正确");
        }
    }
}

TEST(DailyBackup, NothingAtAllWhenTodaysBackupExists) {
    FixedTimeZone utc{"UTC"};
    clk::testing::FakeClock clock(march_14());
    for (bool as_folder : {false, true}) {
        OwnState s;
        for (int i = 0; i < 35; ++i) write_file(s.folder() / fmt::format("auto-202501{:02}-000000.db", i % 28 + 1) , "");
        if (as_folder) fs::create_directories(s.folder() / "auto-20250314-010101.db");
        else write_file(s.folder() / "auto-20250314-010101.db", "");
        auto before = s.names();
        logging::Capture cap;
        daily_auto_backup(s.state);
        EXPECT_EQ(s.names(), before) << as_folder;
        EXPECT_EQ(cap.count(target, ""), 0u) << as_folder;
    }
}

TEST(DailyBackup, KeepsTheNewest30AutomaticBackups) {
    FixedTimeZone utc{"UTC"};
    clk::testing::FakeClock clock(march_14());
    OwnState s;
    std::vector<std::string> old;
    for (int day = 1; day <= 17; ++day) {
        old.push_back(fmt::format("auto-202502{:02}-000000.db", day));
        old.push_back(fmt::format("auto-202502{:02}-000000-2.db", day));
    }
    old.push_back("auto-20250218-000000.db");  // 35 in all
    for (const auto& n : old) write_file(s.folder() / n, "");
    fs::create_directories(s.folder() / "auto-20250101-folder.db");  // sorts first; cannot be deleted
    write_file(s.folder() / "manual-20240101-000000.db", "");
    logging::Capture cap;
    daily_auto_backup(s.state);
    EXPECT_EQ(cap.count(target, "每日自动备份完成: auto-20250314-023005.db"), 1u);
    auto names = s.names();
    std::vector<std::string> autos;
    for (const auto& n : names)
        if (n.starts_with("auto-")) autos.push_back(n);
    // 37 automatic entries: the folder and the 6 lowest file names leave the list; the folder
    // cannot be deleted and stays without a word.
    EXPECT_EQ(autos.size(), 31u);
    EXPECT_TRUE(fs::is_directory(s.folder() / "auto-20250101-folder.db"));
    for (const char* gone : {"auto-20250201-000000-2.db", "auto-20250201-000000.db", "auto-20250202-000000-2.db",
                             "auto-20250202-000000.db", "auto-20250203-000000-2.db", "auto-20250203-000000.db"})
        EXPECT_FALSE(fs::exists(s.folder() / gone)) << gone;
    EXPECT_TRUE(fs::exists(s.folder() / "auto-20250204-000000-2.db"));
    EXPECT_TRUE(fs::exists(s.folder() / "manual-20240101-000000.db"));
}

TEST(DailyBackup, AFailedBackupLeavesNoFileAndIsRetriedByTheNextPass) {
    FixedTimeZone utc{"UTC"};
    clk::testing::FakeClock clock(march_14());
    OwnState s;
    bool later_step_ran = false;
    MaintenanceSteps steps;
    steps.daily_auto_backup = daily_auto_backup;
    steps.purge_expired_trash = [&](AppState&) { later_step_ran = true; };
    {
        UseTestBackupWriterHook fail(failing_vacuum());
        logging::Capture cap;
        maintenance_job(s.state, steps, [](const fs::path& f) { return WriteDb(sql::Connection::open(f)); });
        EXPECT_EQ(cap.count(target, "自动备份失败: 服务器内部错误"), 1u);
        EXPECT_TRUE(cap.contains("app_lib::server::error", "database or disk is full"));
    }
    EXPECT_TRUE(later_step_ran);
    EXPECT_EQ(s.names(), std::vector<std::string>{});
    daily_auto_backup(s.state);
    EXPECT_EQ(s.names(), std::vector<std::string>{"auto-20250314-023005.db"});
}

// A backup that fails because the disk is full leaves nothing behind: neither its copy nor the
// journal SQLite wrote beside it.
TEST(Backups, AFullDiskLeavesNothingInTheFolder) {
    OwnState s;
    {
        // A record or two so that the copy needs more than the limit.
        auto db = s.state.lock_db();
        db->exec("CREATE TABLE filler (x BLOB)");
        db->exec("INSERT INTO filler VALUES (zeroblob(200000))");
    }
    fs::create_directories(s.folder());
    ReadDb conn = open_backup_connection(s.state.data_dir);
    {
        testing_support::FileSizeLimit full_disk(64 * 1024);
        try {
            write_backup(conn, s.folder(), "manual");
            ADD_FAILURE() << "the backup succeeded";
        } catch (const AppError& e) {
            EXPECT_EQ(e.status, 500);
        }
    }
    EXPECT_EQ(s.names(), std::vector<std::string>{});
    EXPECT_TRUE(write_backup(conn, s.folder(), "manual").starts_with("manual-"));
}

TEST(Backups, AManualBackupDoesNotWaitForTheSharedConnection) {
    OwnState s;
    auto held = s.state.lock_db();
    auto job = std::async(std::launch::async, [&] { return create_backup_job(s.state); });
    ASSERT_EQ(job.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(job.get().starts_with("manual-"));
}

// ---------------------------------------------------------------- routes

namespace {

struct BackupRoutes : ::testing::Test {
    BackupRoutes() { testing_support::settle_first_daily_backup(s.state().data_dir); }
    fs::path folder() { return s.state().data_dir / "backups"; }
    HttpResponse call(std::string_view method, const std::string& path, const HeaderList& h = {}) {
        return s.call(method, path, h);
    }
    std::int64_t count(const std::string& sql) { return s.state().lock_db()->one<std::int64_t>(sql).value_or(-1); }
    // Sets the counter of every AUTOINCREMENT table of the live database to 1000 + its place in
    // name order, as if that many ids had been handed out, and gives the counters.
    IdCounters hand_out_ids_in_every_table() {
        auto db = s.state().lock_db();
        IdCounters counters;
        for (auto st = db->query("SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%AUTOINCREMENT%' "
                                 "ORDER BY name");
             st.step();)
            counters.emplace(st.text(0), 1000 + static_cast<std::int64_t>(counters.size()));
        db->exec("DELETE FROM sqlite_sequence");
        for (const auto& [table, seq] : counters)
            db->exec("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)", table, seq);
        return counters;
    }
    // A module with one text field, through the routes: its id and the field's key.
    std::pair<std::int64_t, std::string> new_module(const std::string& name) {
        auto m = s.call_json("POST", "/api/modules", {{"name", name}});
        EXPECT_EQ(m.status, 200) << m.body;
        const std::int64_t id = body_of(m)["module"]["id"];
        auto f = s.call_json("POST", "/api/modules/" + std::to_string(id) + "/fields",
                             {{"name", "名称"}, {"fieldType", "text"}});
        EXPECT_EQ(f.status, 200) << f.body;
        return {id, "f" + std::to_string(body_of(f)["field"]["id"].get<std::int64_t>())};
    }
    std::int64_t new_record(std::int64_t module, const nlohmann::json& data) {
        auto r = s.call_json("POST", "/api/modules/" + std::to_string(module) + "/records", {{"data", data}});
        EXPECT_EQ(r.status, 200) << r.body;
        return body_of(r).value("id", std::int64_t{0});
    }
    HttpResponse edit(std::int64_t record, const nlohmann::json& data) {
        return s.call_json("PATCH", "/api/records/" + std::to_string(record), {{"data", data}});
    }
    std::string new_backup() {
        auto r = call("POST", "/api/backups");
        EXPECT_EQ(r.status, 200) << r.body;
        return body_of(r).value("fileName", "");
    }
    TestServer s;
};

// Every row of every table but sqlite_sequence, as text in stored order; of the audit log only
// the rows up to `audit_upto` (a restore adds its own).
std::string rows_text(sql::Connection& db, std::int64_t audit_upto) {
    std::string out;
    std::vector<std::string> tables;
    for (auto st = db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
                            "ORDER BY name");
         st.step();)
        tables.push_back(st.text(0));
    for (const std::string& table : tables) {
        std::string sql = "SELECT * FROM \"" + table + "\"";
        if (table == "audit_logs") sql += " WHERE id <= " + std::to_string(audit_upto);
        out += table + ":\n";
        for (sql::Statement st(db, sql); st.step(); out += "\n")
            for (int c = 0; c < st.column_count(); ++c) out += (st.is_null(c) ? "NULL" : st.text(c)) + "|";
    }
    return out;
}

}  // namespace

TEST_F(BackupRoutes, ListOrderAndEntries) {
    EXPECT_EQ(body_of(call("GET", "/api/backups")), (nlohmann::json{{"backups", nlohmann::json::array()}}));
    FixedTimeZone utc{"UTC"};
    write_file(folder() / "manual-20250301-080000.db", "1");
    write_file(folder() / "auto-20250315-000000.db", "22");
    write_file(folder() / "manual-20250314-080000.db", "333");
    write_file(folder() / "manual-20250314-080000.db-old", "x");
    write_file(folder() / "notes.txt", "n");
    fs::create_directories(folder() / "x.db");
    struct ::timespec t[2] = {{1741919405, 0}, {1741919405, 0}};
    ::utimensat(AT_FDCWD, (folder() / "manual-20250314-080000.db").c_str(), t, 0);
    auto list = body_of(call("GET", "/api/backups"))["backups"];
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e["fileName"]);
    // The folder x.db is no backup: only regular files are.
    EXPECT_EQ(names, (std::vector<std::string>{"manual-20250314-080000.db", "manual-20250301-080000.db",
                                               "auto-20250315-000000.db"}));
    EXPECT_EQ(list[0], (nlohmann::json{{"fileName", "manual-20250314-080000.db"}, {"kind", "manual"}, {"size", 3},
                                       {"createdAt", "2025-03-14 02:30:05"}}));
    EXPECT_EQ(list[2]["kind"], "auto");
}

TEST_F(BackupRoutes, MakeDownloadAndDelete) {
    auto made = call("POST", "/api/backups");
    ASSERT_EQ(made.status, 200);
    std::string name = body_of(made)["fileName"];
    EXPECT_TRUE(name.starts_with("manual-"));
    auto d = call("GET", "/api/backups/" + name + "/download");
    ASSERT_EQ(d.status, 200);
    EXPECT_TRUE(testing_support::same_bytes(d.body, read_file(folder() / name)));
    EXPECT_EQ(d.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(d.header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
    EXPECT_EQ(d.header("Content-Length"), std::to_string(d.body.size()));

    // A folder of a backup's name is not one.
    fs::create_directories(folder() / "x.db");
    auto dir = call("GET", "/api/backups/x.db/download");
    EXPECT_EQ(dir.status, 404);
    EXPECT_EQ(message_of(dir), "备份文件不存在");
    EXPECT_EQ(message_of(call("DELETE", "/api/backups/x.db")), "备份文件不存在");
    EXPECT_TRUE(fs::is_directory(folder() / "x.db"));

    EXPECT_EQ(body_of(call("DELETE", "/api/backups/" + name)), (nlohmann::json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(folder() / name));
    EXPECT_EQ(message_of(call("DELETE", "/api/backups/" + name)), "备份文件不存在");
    EXPECT_EQ(message_of(call("GET", "/api/backups/" + name + "/download")), "备份文件不存在");
    EXPECT_EQ(message_of(call("POST", "/api/backups/" + name + "/restore")), "备份文件不存在");
}

// Links planted in the data folder lead nowhere: a link among the backups, or in place of the
// backups folder, is neither listed nor served, deleted or restored, and what it points to stays.
TEST_F(BackupRoutes, PlantedLinksAreNeitherListedNorServedNorRestored) {
    TempDir outside;
    auto made = call("POST", "/api/backups");
    ASSERT_EQ(made.status, 200);
    std::string real = body_of(made)["fileName"];
    fs::copy_file(folder() / real, outside / "secret.db");
    fs::create_symlink(outside / "secret.db", folder() / "manual-link.db");
    fs::create_directories(outside / "elsewhere");
    fs::copy_file(folder() / real, outside / "elsewhere" / "manual-20250101-000000.db");

    auto listed = [&] {
        std::vector<std::string> names;
        const nlohmann::json list = body_of(call("GET", "/api/backups"));
        for (const auto& e : list["backups"]) names.push_back(e["fileName"]);
        return names;
    };
    EXPECT_EQ(listed(), std::vector<std::string>{real});
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/backups/manual-link.db/download"},
             {"POST", "/api/backups/manual-link.db/restore"},
             {"DELETE", "/api/backups/manual-link.db"}}) {
        auto r = call(method, path);
        EXPECT_EQ(r.status, 404) << method << " " << path;
        EXPECT_EQ(message_of(r), "备份文件不存在") << method << " " << path;
    }
    EXPECT_TRUE(fs::is_symlink(folder() / "manual-link.db"));
    EXPECT_TRUE(fs::exists(outside / "secret.db"));

    // The backups folder itself replaced by a link to a folder of databases elsewhere.
    fs::rename(folder(), s.state().data_dir / "backups-real");
    fs::create_directory_symlink(outside / "elsewhere", folder());
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_EQ(call("GET", "/api/backups/manual-20250101-000000.db/download").status, 404);
    EXPECT_EQ(call("POST", "/api/backups/manual-20250101-000000.db/restore").status, 404);
    EXPECT_EQ(call("DELETE", "/api/backups/manual-20250101-000000.db").status, 404);
    EXPECT_TRUE(fs::exists(outside / "elsewhere" / "manual-20250101-000000.db"));
}

TEST_F(BackupRoutes, AdministratorsOnlyAndNamesCheckedFirst) {
    auto clerk = s.account("clerk", "user", {"files:view", "files:upload", "files:delete"});
    const std::pair<const char*, std::string> routes[] = {
        {"POST", "/api/backups"},
        {"GET", "/api/backups"},
        {"GET", "/api/backups/none.db/download"},
        {"DELETE", "/api/backups/none.db"},
        {"POST", "/api/backups/none.db/restore"},
    };
    for (const auto& [method, path] : routes) {
        auto r = call(method, path, clerk);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(message_of(r), "没有权限执行此操作") << path;
    }
    EXPECT_FALSE(fs::exists(folder()));
    for (const std::string bad : {"a..db", "x.DB", "%E5%A4%87.db", "a%5Cb.db", "x.txt"})
        for (const auto& [method, path] : {std::pair<const char*, std::string>{"GET", "/api/backups/" + bad + "/download"},
                                           {"DELETE", "/api/backups/" + bad},
                                           {"POST", "/api/backups/" + bad + "/restore"}})
            EXPECT_EQ(message_of(call(method, path)), "文件名不正确") << path;
}

TEST_F(BackupRoutes, RestoreRoundTrip) {
    auto made = body_of(call("POST", "/api/backups"));
    std::string first = made["fileName"];
    const std::int64_t users_then = count("SELECT COUNT(*) FROM users");
    s.account("later", "user");
    ASSERT_EQ(count("SELECT COUNT(*) FROM users"), users_then + 1);

    auto r = call("POST", "/api/backups/" + first + "/restore");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string safety = body_of(r)["safetyBackup"];
    EXPECT_TRUE(safety.starts_with("manual-"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), users_then);
    std::string admin_name = s.state().lock_db()->one<std::string>(
        "SELECT display_name FROM users WHERE role = 'admin' AND status = 'active' ORDER BY id LIMIT 1").value();
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = '恢复备份' AND detail = '" + first +
                    "' AND user_name = '" + admin_name + "'"),
              1);
    bool listed = false;
    const auto list = body_of(call("GET", "/api/backups"))["backups"];
    for (const auto& e : list)
        if (e["fileName"] == safety) listed = e["kind"] == "manual";
    EXPECT_TRUE(listed);

    // Restoring the safety backup brings the state before the restore back.
    ASSERT_EQ(call("POST", "/api/backups/" + safety + "/restore").status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'later'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = '恢复备份'"), 1);  // the first one went with its data
}

TEST_F(BackupRoutes, DamagedBackupsAreRefusedBeforeAnythingIsCopied) {
    std::string good = body_of(call("POST", "/api/backups"))["fileName"];
    std::string bytes = read_file(folder() / good);
    write_file(folder() / "text.db", "this is not a database");
    write_file(folder() / "empty.db", "");
    write_file(folder() / "cut.db", bytes.substr(0, bytes.size() / 2));
    {
        // Whole, but of pages that the live database, in WAL mode, cannot take.
        write_file(folder() / "pages.db", bytes);
        auto other = sql::Connection::open(folder() / "pages.db");
        other.exec_script("PRAGMA page_size = 1024; VACUUM;");
    }
    s.account("marker", "user");
    for (const char* name : {"text.db", "empty.db", "cut.db", "pages.db"}) {
        std::size_t files_before = std::distance(fs::directory_iterator(folder()), fs::directory_iterator());
        logging::Capture cap;
        auto r = call("POST", std::string("/api/backups/") + name + "/restore");
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(message_of(r), "恢复失败：备份文件可能已损坏") << name;
        EXPECT_TRUE(cap.contains(target, "恢复失败: ")) << name;
        EXPECT_TRUE(cap.contains(target, "恢复前已自动备份当前数据: manual-")) << name;
        EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), files_before + 1) << name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'marker'"), 1) << name;
        EXPECT_FALSE(fs::exists(id_counters_note_path(s.state().data_dir))) << name;
    }
}

// A restore with room for its safety backup but not for its copy, at every free space between
// the two, is answered as the server's failure, not the backup's: the live data stay as they were
// and serve, and the same backup restores once there is room. The backup holds more than the live
// database, so that the copy must grow the live log past the safety backup's size.
TEST_F(BackupRoutes, ARestoreWithoutRoomForItsCopyDoesNotCallTheBackupDamaged) {
    const auto [m, key] = new_module("甲");
    new_record(m, {{key, "一"}});
    const std::string backup = new_backup();
    {
        auto padded = sql::Connection::open(folder() / backup);
        padded.exec("CREATE TABLE padding (x BLOB)");
        for (int i = 0; i < 64; ++i) padded.exec("INSERT INTO padding VALUES (randomblob(32768))");
    }
    new_record(m, {{key, "二"}});
    const std::uint64_t safety_size = fs::file_size(folder() / new_backup());
    // What the copy writes to the live log: a frame header and a page for each page of the backup.
    const std::uint64_t page = count("PRAGMA page_size");
    const std::uint64_t copy_size = 32 + fs::file_size(folder() / backup) / page * (24 + page);
    ASSERT_LT(safety_size + 4 * page, copy_size);
    auto live_rows = [&] {
        auto db = s.state().lock_db();
        return rows_text(*db, db->one<std::int64_t>("SELECT MAX(id) FROM audit_logs").value_or(0));
    };
    const std::string before = live_rows();

    const std::uint64_t step = (copy_size - safety_size) / 4;
    for (std::uint64_t level : {safety_size, safety_size + step, safety_size + 2 * step, safety_size + 3 * step, copy_size - 1}) {
        logging::Capture cap;
        HttpResponse r;
        {
            testing_support::FileSizeLimit full_disk(level);
            r = call("POST", "/api/backups/" + backup + "/restore");
        }
        EXPECT_EQ(r.status, 500) << level << " " << r.body;
        EXPECT_EQ(message_of(r), "服务器内部错误") << level;
        EXPECT_TRUE(cap.contains(target, "恢复前已自动备份当前数据: manual-")) << level;
        EXPECT_TRUE(cap.contains("app_lib::server::error", "复制备份的数据页失败")) << level;
        EXPECT_TRUE(live_rows() == before) << level;
        EXPECT_FALSE(fs::exists(id_counters_note_path(s.state().data_dir))) << level;
    }
    const std::int64_t third = new_record(m, {{key, "三"}});
    EXPECT_EQ(body_of(call("GET", "/api/records/" + std::to_string(third)))["record"]["data"], (nlohmann::json{{key, "三"}}));

    ASSERT_EQ(call("POST", "/api/backups/" + backup + "/restore").status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM padding"), 64);
}

// The versions the older backup lacks run after the copy: the rows they insert (the role of
// version 3, the built-in module of version 16) and the tables they create start above the ids
// the live database had handed out.
TEST_F(BackupRoutes, AnOlderSchemaIsMigratedAfterTheCopy) {
    fs::create_directories(folder());
    {
        auto old = WriteDb(sql::Connection::open(folder() / "old.db"));
        register_pinyin_index(old);
        test_run_migrations_through(old, migration_walk_order().at(1));
    }
    const IdCounters handed_out = hand_out_ids_in_every_table();
    auto r = call("POST", "/api/backups/old.db/restore");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), static_cast<std::int64_t>(migration_walk_order().size()));
    EXPECT_EQ(count("SELECT id FROM roles WHERE name = '数据录入员'"), handed_out.at("roles") + 1);
    EXPECT_EQ(count("SELECT id FROM modules WHERE is_builtin = 1"), handed_out.at("modules") + 1);
    const IdCounters now = read_id_counters(*s.state().lock_db());
    for (const auto& [table, seq] : handed_out) EXPECT_GE(now.count(table) ? now.at(table) : 0, seq) << table;
    EXPECT_FALSE(fs::exists(id_counters_note_path(s.state().data_dir)));
}

TEST_F(BackupRoutes, RequestsDuringARestoreSeeOneStateAndTheModeFollows) {
    for (int i = 0; i < 30; ++i) s.account("old" + std::to_string(i), "user");
    auto admin = s.account("boss", "admin");
    {
        auto db = s.state().lock_db();
        db->exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('loginRequired', 'true', 'x')");
    }
    std::string backup = body_of(call("POST", "/api/backups", admin))["fileName"];
    {
        auto db = s.state().lock_db();
        db->exec("UPDATE users SET username = 'new' || substr(username, 4) WHERE username LIKE 'old%'");
        db->exec("UPDATE system_settings SET value = 'false' WHERE key = 'loginRequired'");
    }
    // A bigger database makes the copy take many steps.
    {
        auto db = s.state().lock_db();
        db->exec("CREATE TABLE padding (x BLOB)");
        for (int i = 0; i < 200; ++i) db->exec("INSERT INTO padding VALUES (randomblob(8000))");
    }
    std::atomic<bool> done{false};
    std::vector<std::string> mixed;
    std::thread reader([&] {
        HttpClient c(s.port());
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            auto r = c.get("/api/users", admin);
            if (r.status != 200) continue;
            int olds = 0, news = 0;
            const auto users = body_of(r)["users"];
            for (const auto& u : users) {
                std::string n = u["username"];
                if (n.starts_with("old")) ++olds;
                if (n.starts_with("new")) ++news;
            }
            if (olds != 0 && news != 0) mixed.push_back(r.body);
        }
    });
    auto r = call("POST", "/api/backups/" + backup + "/restore", admin);
    done = true;
    reader.join();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(mixed.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username LIKE 'old%'"), 30);
    EXPECT_TRUE(lan_mode_flag.load());  // the restored settings say sign-in is required
    EXPECT_EQ(call("GET", "/api/backups").status, 401);
}

// The fault as it was met: a record created after a backup is gone with the restore, and its id
// must not come back for a record of another module, or a form still open on the old record
// would save into the new one.
TEST_F(BackupRoutes, ARecordGoneWithARestoreKeepsItsIdToItself) {
    const auto [a, a_key] = new_module("甲");
    const auto [b, b_key] = new_module("乙");
    const std::int64_t first = new_record(a, {{a_key, "一"}});
    const std::string backup = new_backup();
    const std::int64_t second = new_record(a, {{a_key, "二"}});
    ASSERT_EQ(call("POST", "/api/backups/" + backup + "/restore").status, 200);

    const std::int64_t in_b = new_record(b, {{b_key, "乙一"}});
    EXPECT_GT(in_b, second);
    auto stale = edit(second, {{a_key, "二改"}});
    EXPECT_EQ(stale.status, 404);
    EXPECT_EQ(message_of(stale), "记录不存在");
    EXPECT_EQ(body_of(call("GET", "/api/records/" + std::to_string(in_b)))["record"]["data"],
              (nlohmann::json{{b_key, "乙一"}}));
    EXPECT_EQ(edit(first, {{a_key, "一改"}}).status, 200);  // restored with the backup
}

// Every counter ends at the larger of the two: the live one (also for the tables whose counter
// the backup does not hold, never having handed out an id) or the backup's where it stands
// higher. The rows stay exactly as they were backed up.
TEST_F(BackupRoutes, EveryIdCounterEndsAtTheLargerAndTheRowsStayAsBackedUp) {
    const auto [m, key] = new_module("甲");
    new_record(m, {{key, "一"}});
    s.state().lock_db()->exec("UPDATE sqlite_sequence SET seq = 5000 WHERE name = 'module_records'");
    const std::string backup = new_backup();
    IdCounters backed_up;
    std::string backed_up_rows;
    {
        ReadDb copy(sql::Connection::open(folder() / backup, SQLITE_OPEN_READONLY));
        backed_up = read_id_counters(copy);
        backed_up_rows = rows_text(copy, copy.one<std::int64_t>("SELECT MAX(id) FROM audit_logs").value_or(0));
    }
    ASSERT_EQ(backed_up.count("tasks"), 0u);
    hand_out_ids_in_every_table();
    new_record(m, {{key, "二"}});
    const IdCounters before = read_id_counters(*s.state().lock_db());
    ASSERT_LT(before.at("module_records"), 5000);

    ASSERT_EQ(call("POST", "/api/backups/" + backup + "/restore").status, 200);
    auto db = s.state().lock_db();
    const IdCounters now = read_id_counters(*db);
    for (const auto& [table, seq] : before) {
        const std::int64_t expected = std::max(seq, backed_up.count(table) ? backed_up.at(table) : 0);
        // The restore's own audit row comes after.
        EXPECT_EQ(now.at(table), expected + (table == "audit_logs" ? 1 : 0)) << table;
    }
    EXPECT_EQ(now.at("module_records"), 5000);
    const std::string rows = rows_text(*db, db->one<std::int64_t>("SELECT MAX(id) FROM audit_logs").value_or(0) - 1);
    EXPECT_EQ(rows.size(), backed_up_rows.size());
    const auto differs = std::mismatch(rows.begin(), rows.end(), backed_up_rows.begin(), backed_up_rows.end());
    EXPECT_TRUE(rows == backed_up_rows) << "first difference at " << differs.first - rows.begin();
    EXPECT_FALSE(fs::exists(id_counters_note_path(s.state().data_dir)));
}

// A restore stopped right after its copy (as a kill would stop it) has taken the backup's
// counters back; its note, on disk before the copy, has the next start raise them again.
TEST_F(BackupRoutes, ARestoreCutShortAfterItsCopyHandsOutNoIdAgainAfterTheRestart) {
    const auto [m, key] = new_module("甲");
    new_record(m, {{key, "一"}});
    const std::string backup = new_backup();
    const std::int64_t gone = new_record(m, {{key, "二"}});
    {
        UseTestRestoreCopiedHook stop([] { throw std::runtime_error("killed"); });
        auto r = call("POST", "/api/backups/" + backup + "/restore");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(message_of(r), "恢复失败");
    }
    EXPECT_LT(count("SELECT seq FROM sqlite_sequence WHERE name = 'module_records'"), gone);
    EXPECT_TRUE(fs::exists(id_counters_note_path(s.state().data_dir)));

    s.restart();
    EXPECT_FALSE(fs::exists(id_counters_note_path(s.state().data_dir)));
    EXPECT_GT(new_record(m, {{key, "三"}}), gone);
    EXPECT_EQ(edit(gone, {{key, "二改"}}).status, 404);
}

// Records created in several modules, new modules, backups, restores of any of them, and edits
// sent by forms opened at any earlier moment, in a fixed pseudo-random order: no record, module
// or field id is ever handed out twice, and every edit reaches its own record or gets 404.
TEST_F(BackupRoutes, EditsFromFormsOpenedBeforeRestoresReachTheirOwnRecordOrNone) {
    struct Module {
        std::int64_t id;
        std::string key;
    };
    struct Snapshot {
        std::string backup;
        std::vector<Module> modules;
        std::set<std::int64_t> records;
    };
    std::vector<Module> modules;  // as they are now
    std::set<std::int64_t> records;
    std::map<std::int64_t, Module> record_module;  // every record id handed out, with its module
    std::set<std::int64_t> module_ids;
    std::set<std::string> field_keys;
    std::vector<Snapshot> backups;
    auto add_module = [&] {
        const auto [id, key] = new_module("登记" + std::to_string(module_ids.size()));
        EXPECT_TRUE(module_ids.insert(id).second) << "module id handed out again: " << id;
        EXPECT_TRUE(field_keys.insert(key).second) << "field id handed out again: " << key;
        modules.push_back({id, key});
    };
    add_module();
    add_module();

    std::mt19937 random(20250314);
    int restores = 0, reached = 0, refused = 0;
    for (int step = 0; step < 150 && !HasFatalFailure(); ++step) {
        const std::string value = "值" + std::to_string(step);
        switch (random() % 8) {
        case 0:
            if (modules.size() < 5) {
                add_module();
                break;
            }
            [[fallthrough]];
        case 1:
        case 2: {
            const Module m = modules[random() % modules.size()];
            const std::int64_t id = new_record(m.id, {{m.key, value}});
            ASSERT_TRUE(record_module.emplace(id, m).second)
                << "record id handed out again: " << id << " at step " << step;
            records.insert(id);
            break;
        }
        case 3:
            backups.push_back({new_backup(), modules, records});
            break;
        case 4:
            if (backups.empty()) break;
            {
                const Snapshot& back = backups[random() % backups.size()];
                ASSERT_EQ(call("POST", "/api/backups/" + back.backup + "/restore").status, 200) << "step " << step;
                modules = back.modules;
                records = back.records;
                ++restores;
            }
            break;
        default: {
            if (record_module.empty()) break;
            auto it = record_module.begin();
            std::advance(it, random() % record_module.size());
            const auto& [id, m] = *it;
            auto r = edit(id, {{m.key, value}});
            if (records.count(id)) {
                EXPECT_EQ(r.status, 200) << "record " << id << " at step " << step << ": " << r.body;
                const auto got = body_of(call("GET", "/api/records/" + std::to_string(id)))["record"];
                EXPECT_EQ(got["moduleId"], m.id) << "record " << id;
                EXPECT_EQ(got["data"], (nlohmann::json{{m.key, value}})) << "record " << id;
                ++reached;
            } else {
                EXPECT_EQ(r.status, 404) << "record " << id << " at step " << step << ": " << r.body;
                EXPECT_EQ(message_of(r), "记录不存在");
                ++refused;
            }
        }
        }
    }
    // The walk met every case.
    EXPECT_GT(restores, 3);
    EXPECT_GT(reached, 3);
    EXPECT_GT(refused, 3);
}

// Whether this process holds a POSIX lock on the file (as SQLite does on a database it has open
// in WAL mode), as /proc/locks tells.
bool holds_a_lock_on(const fs::path& file) {
    struct ::stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    std::istringstream locks(read_file("/proc/locks"));
    const std::string own = std::to_string(::getpid());
    const std::string inode = ":" + std::to_string(st.st_ino);
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, pid, device;
        fields >> id >> kind >> mode >> access >> pid >> device;
        if (kind == "POSIX" && pid == own && device.ends_with(inode)) return true;
    }
    return false;
}

// An office looks at its data with the sqlite3 shell, beside the running program, after a
// restore and after a start that found the note a restore cut short left: the program still
// holds its lock on the database, so the shell's close leaves the log the program uses in place,
// and every save and list after it is served.
TEST_F(BackupRoutes, AnOutsideLookAtTheDatabaseAfterARestoreBreaksNothing) {
    const auto [m, key] = new_module("甲");
    new_record(m, {{key, "一"}});
    const std::string backup = new_backup();
    auto look_from_outside = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const fs::path db = s.state().data_dir / "data.db";
        EXPECT_TRUE(holds_a_lock_on(db));
        const std::string shell = "sqlite3 '" + db.string() + "' 'SELECT COUNT(*) FROM module_records' >/dev/null";
        ASSERT_EQ(std::system(shell.c_str()), 0);
        EXPECT_TRUE(fs::exists(db.string() + "-wal"));
        for (int i = 0; i < 40; ++i) {
            auto created = s.call_json("POST", "/api/modules/" + std::to_string(m) + "/records", {{"data", {{key, "新"}}}});
            ASSERT_EQ(created.status, 200) << created.body;
            auto listed = call("GET", "/api/modules/" + std::to_string(m) + "/records");
            ASSERT_EQ(listed.status, 200) << listed.body;
        }
    };
    ASSERT_EQ(call("POST", "/api/backups/" + backup + "/restore").status, 200);
    look_from_outside("after a restore");
    {
        UseTestRestoreCopiedHook stop([] { throw std::runtime_error("killed"); });
        ASSERT_EQ(call("POST", "/api/backups/" + backup + "/restore").status, 500);
    }
    ASSERT_TRUE(fs::exists(id_counters_note_path(s.state().data_dir)));
    s.restart();
    ASSERT_FALSE(fs::exists(id_counters_note_path(s.state().data_dir)));
    look_from_outside("after a start that found the note");
}

}  // namespace backups_test
