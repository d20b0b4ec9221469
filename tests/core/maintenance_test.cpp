/*
 * Tests one maintenance pass and the background loop that repeats it. Steps are replaced by
 * lambdas that write to a shared Recorder, so a test can compare the exact order of calls. File
 * and task cleanup use the shared state, after which a separate connection is opened for the two
 * scans. The loop runs passes on another thread, so its tests poll with eventually and guard
 * shared data with a mutex or atomics.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "server/core/maintenance.hpp"
#include "server/records/record_edit.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace maintenance_test {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::TempDir;

namespace {

// Records which step ran, in which pass, and when.
struct Recorder {
    // Guards the lists below, since loop tests write them from the background thread while the
    // test thread reads.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::chrono::steady_clock::time_point> pass_starts, pass_ends;
    bool task_purge_held_lock = false;

    void add(std::string name) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(name));
    }
    // Returns a copy, so the caller can compare it after the lock is released.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// The database is a real file named data.db in the data folder, because the pass later opens it a
// second time by path.
AppStatePtr make_state(const TempDir& dir) {
    auto state = std::make_shared<AppState>();
    state->data_dir = dir.path();
    state->db = WriteDb(sql::Connection::open(dir / "data.db"));
    return state;
}

// Builds a full set of steps that only record their names. The scans return the given counts,
// which default to zero changes. The recorder and state are captured by reference and must outlive
// the returned steps.
MaintenanceSteps recording_steps(Recorder& r, AppState& state, AlertScanCounts alerts = {},
                                 ComplianceScanCounts compliance = {}) {
    MaintenanceSteps s;
    s.daily_auto_backup = [&r](AppState&) { r.add("daily_auto_backup"); };
    s.purge_expired_trash = [&r](AppState&) { r.add("purge_expired_trash"); };
    s.chat_file_cleanup = [&r](AppState&) { r.add("chat_file_cleanup"); };
    s.purge_task_trash = [&r, &state](sql::Connection& c) {
        r.add("purge_task_trash");
        // Given the shared connection, with its lock held by the pass.
        bool held = false;
        // The lock is tried from a second thread because trying a std::mutex already owned by the
        // calling thread is undefined. If the attempt succeeds, the lock is released at once; join
        // makes the result ready to read.
        std::thread([&] {
            held = !state.db_mutex.try_lock();
            if (!held) state.db_mutex.unlock();
        }).join();
        // Comparing addresses proves that the step got the state's own connection, not another one
        // to the same file.
        r.task_purge_held_lock = &c == &state.db && held;
    };
    s.run_alert_scan = [&r, alerts](sql::Connection& c) {
        r.add("run_alert_scan");
        // The scan connection must wait up to 30 seconds for a locked database before giving up.
        EXPECT_EQ(c.one<std::int64_t>("PRAGMA busy_timeout"), 30000);
        return alerts;
    };
    s.scan_all = [&r, compliance](sql::Connection&) {
        r.add("scan_all");
        return compliance;
    };
    return s;
}

// Records the opening itself as a call, so its place between the cleanup steps and the scans is
// checked too.
IndependentOpener plain_opener(Recorder& r) {
    return [&r](const std::filesystem::path& file) {
        r.add("open:" + file.filename().string());
        return WriteDb(sql::Connection::open(file));
    };
}

const std::vector<std::string> full_pass = {"daily_auto_backup", "purge_expired_trash", "chat_file_cleanup",
                                            "purge_task_trash",  "open:data.db",        "run_alert_scan",
                                            "scan_all"};

}  // namespace

TEST(MaintenanceJob, RunsTheStepsInTheirFixedOrder) {
    TempDir dir;
    auto state = make_state(dir);
    Recorder r;
    maintenance_job(*state, recording_steps(r, *state), plain_opener(r));
    EXPECT_EQ(r.snapshot(), full_pass);
    // Set inside the task step, while the pass was still running.
    EXPECT_TRUE(r.task_purge_held_lock);
    // The lock is free again after the pass.
    EXPECT_TRUE(state->db_mutex.try_lock());
    state->db_mutex.unlock();
}

TEST(MaintenanceJob, ScanLogLinesOnlyWhenSomethingChangedOrFailed) {
    TempDir dir;
    auto state = make_state(dir);
    Recorder r;
    {
        // Each block has its own capture, so lines from one pass cannot satisfy the checks of
        // another.
        logging::Capture log;
        maintenance_job(*state, recording_steps(r, *state), plain_opener(r));
        EXPECT_EQ(log.count("app_lib::server", "后台"), 0u);
    }
    {
        logging::Capture log;
        // The counts fill the messages in order: {2, 1, 0} gives 新增 2, 消解 1, 清理孤儿 0. One nonzero
        // count is enough for a line, as {0, 3} shows.
        maintenance_job(*state, recording_steps(r, *state, {2, 1, 0}, {0, 3}), plain_opener(r));
        EXPECT_TRUE(log.contains("app_lib::server", "后台预警扫描：新增 2 消解 1 清理孤儿 0"));
        EXPECT_TRUE(log.contains("app_lib::server", "后台合规扫描：命中 0 清理孤儿 3"));
    }
    {
        logging::Capture log;
        auto steps = recording_steps(r, *state);
        // Both scans throw in the same pass. Two warnings prove that the first failure does not
        // stop the second scan.
        steps.run_alert_scan = [](sql::Connection&) -> AlertScanCounts { throw std::runtime_error("no such table: alert_rules"); };
        steps.scan_all = [](sql::Connection&) -> ComplianceScanCounts { throw std::runtime_error("database is locked"); };
        maintenance_job(*state, steps, plain_opener(r));
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        EXPECT_EQ(lines[0].message, "后台预警扫描失败: no such table: alert_rules");
        EXPECT_EQ(lines[1].level, spdlog::level::warn);
        EXPECT_EQ(lines[1].message, "后台合规扫描失败: database is locked");
    }
}

TEST(MaintenanceJob, AFailedIndependentConnectionWarnsAndSkipsBothScans) {
    TempDir dir;
    auto state = make_state(dir);
    Recorder r;
    logging::Capture log;
    // Replaces the opener, so even the "open:" entry is absent from the recorded calls.
    IndependentOpener failing = [](const std::filesystem::path&) -> WriteDb {
        throw sql::Error(SQLITE_CANTOPEN, "unable to open database file");
    };
    maintenance_job(*state, recording_steps(r, *state), failing);
    EXPECT_EQ(r.snapshot(), (std::vector<std::string>{"daily_auto_backup", "purge_expired_trash",
                                                      "chat_file_cleanup", "purge_task_trash"}));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].target, "app_lib::server");
    EXPECT_EQ(lines[0].message, "后台扫描打开独立连接失败: unable to open database file");
}

TEST(MaintenanceLoop, TheServerOpenerFailingOnAMissingDataFolderSkipsTheScans) {
    TempDir dir;
    auto state = make_state(dir);
    // Only the path changes. state->db is already open on the original file, so the four cleanup
    // steps still run.
    state->data_dir = dir / "gone";  // no data.db can be opened there
    Recorder r;
    logging::Capture log;
    {
        // The empty opener slot makes the loop use the server's own opener, which then fails on
        // the missing folder.
        MaintenanceLoop loop(state, {recording_steps(r, *state), {}, std::chrono::hours(1)});
        ASSERT_TRUE(eventually([&] { return log.count("app_lib::server", "后台扫描打开独立连接失败: ") == 1; }));
    }
    EXPECT_EQ(r.snapshot(), (std::vector<std::string>{"daily_auto_backup", "purge_expired_trash",
                                                      "chat_file_cleanup", "purge_task_trash"}));
}

TEST(MaintenanceJob, EmptySlotsAreSkipped) {
    TempDir dir;
    auto state = make_state(dir);
    Recorder r;
    // All slots start empty, and only scan_all is filled. The connection is still opened for that
    // single scan.
    MaintenanceSteps steps;
    steps.scan_all = [&r](sql::Connection&) {
        r.add("scan_all");
        return ComplianceScanCounts{};
    };
    maintenance_job(*state, steps, plain_opener(r));
    EXPECT_EQ(r.snapshot(), (std::vector<std::string>{"open:data.db", "scan_all"}));
}

TEST(MaintenanceLoop, FirstPassRunsAtOnceAndTheNextOnlyAfterThePause) {
    TempDir dir;
    auto state = make_state(dir);
    Recorder r;
    {
        MaintenanceLoop loop(state, {recording_steps(r, *state), plain_opener(r), std::chrono::hours(1)});
        // Waits for all seven entries of the first pass; the hour-long pause means they cannot
        // come from two passes.
        ASSERT_TRUE(eventually([&] { return r.snapshot().size() == full_pass.size(); }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(r.snapshot(), full_pass);  // no second pass within the hour
    }  // destroying the loop does not wait for the hour
    EXPECT_EQ(r.snapshot(), full_pass);
}

TEST(MaintenanceLoop, PassesNeverOverlapAndThePauseCountsFromTheEndOfAPass) {
    TempDir dir;
    auto state = make_state(dir);
    Recorder r;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    MaintenanceSteps steps;
    steps.daily_auto_backup = [&](AppState&) {
        // fetch_add returns the old value, so anything but 0 means that another pass has started
        // and not finished.
        if (running.fetch_add(1) != 0) overlapped = true;
        std::lock_guard lock(r.mutex);
        r.pass_starts.push_back(std::chrono::steady_clock::now());
    };
    steps.scan_all = [&](sql::Connection&) {
        std::this_thread::sleep_for(60ms);  // a pass longer than the pause
        {
            std::lock_guard lock(r.mutex);
            r.pass_ends.push_back(std::chrono::steady_clock::now());
        }
        // Lowered after the end time is stored, so the whole recorded pass counts as running.
        running.fetch_sub(1);
        return ComplianceScanCounts{};
    };
    const auto pause = 30ms;
    {
        MaintenanceLoop loop(state, {steps, plain_opener(r), pause});
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(r.mutex);
            return r.pass_ends.size() >= 3;
        }));
    }
    EXPECT_FALSE(overlapped);
    std::lock_guard lock(r.mutex);
    // Compares each start with the end of the pass before it. With passes of at least 60 ms and a
    // 30 ms pause, starts lie at least 90 ms apart; a pause counted from the start would leave no
    // such gap.
    for (std::size_t i = 1; i < r.pass_starts.size(); ++i) EXPECT_GE(r.pass_starts[i] - r.pass_ends[i - 1], pause);
}

TEST(MaintenanceLoop, AFaultEndsOnlyThatPass) {
    TempDir dir;
    auto state = make_state(dir);
    Recorder r;
    std::atomic<int> passes{0};
    MaintenanceSteps steps;
    steps.daily_auto_backup = [&](AppState&) {
        // The first pass throws in its first step, so it never reaches the purge step.
        if (passes.fetch_add(1) == 0) throw std::runtime_error("boom");
    };
    steps.purge_expired_trash = [&](AppState&) { r.add("purge_expired_trash"); };
    // Declared last, so the loop is destroyed before the counter, steps and recorder its thread
    // refers to.
    MaintenanceLoop loop(state, {steps, plain_opener(r), 10ms});
    ASSERT_TRUE(eventually([&] { return !r.snapshot().empty(); }));
    // A recorded purge can only come from a later pass, so at least two must have begun.
    EXPECT_GE(passes.load(), 2);
}

TEST(MaintenanceSteps, TheRegisteredListFeedsTheServerLoop) {
    // Keeps a copy of the registered steps, since the list is shared beyond this test.
    MaintenanceSteps before = maintenance_steps();
    std::atomic<int> ran{0};
    update_maintenance_steps([&](MaintenanceSteps& s) { s.chat_file_cleanup = [&ran](AppState&) { ++ran; }; });
    TempDir dir;
    auto state = make_state(dir);
    {
        // No steps are passed here, so the loop has to take them from the registered list.
        auto loop = start_maintenance_loop(state);
        // EXPECT rather than ASSERT lets a failure continue to the restore below. Otherwise the
        // list would keep a lambda referring to the dead local ran.
        EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
    }
    update_maintenance_steps([&](MaintenanceSteps& s) { s = before; });
}

}  // namespace maintenance_test
