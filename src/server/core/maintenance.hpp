#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/sqlite.hpp"
#include "server/core/state.hpp"

// The hourly maintenance of the server: a pass at server start, then one an hour after each
// pass has ended, so passes never overlap. A pass runs its steps in this fixed order:
//
//   1. daily_auto_backup     (shared state)
//   2. purge_expired_trash   (shared state)
//   3. chat_file_cleanup     (shared state)
//   4. purge_task_trash      (the shared connection, locked by the pass around the call)
//   5. run_alert_scan        (an independent connection to data.db, busy timeout 30000 ms)
//   6. scan_all              (the same independent connection)
//
// Steps 1 to 4 log their own outcome. When the independent connection cannot be opened the pass
// logs a warning and skips both scans; the scans' outcomes are logged by the pass.

// The counts of an alert scan that the pass reports.
struct AlertScanCounts {
    std::int64_t new_alerts = 0;
    std::int64_t resolved = 0;
    std::int64_t orphans_cleaned = 0;
};

// The counts of a compliance scan that the pass reports.
struct ComplianceScanCounts {
    std::int64_t hits = 0;
    std::int64_t orphans_cleaned = 0;
};

// The steps of a pass, one named slot each; an empty slot is skipped. A scan reports failure by
// throwing: the exception's what() is the error text of the pass's warning.
struct MaintenanceSteps {
    std::function<void(AppState&)> daily_auto_backup;
    std::function<void(AppState&)> purge_expired_trash;
    std::function<void(AppState&)> chat_file_cleanup;
    std::function<void(WriteDb& shared_locked)> purge_task_trash;
    std::function<AlertScanCounts(WriteDb& independent)> run_alert_scan;
    std::function<ComplianceScanCounts(WriteDb& independent)> scan_all;
};

// The process-wide list the server's passes run. The subsystem that owns a step fills its slot
// at server start, before start_maintenance_loop, e.g.
//   update_maintenance_steps([](MaintenanceSteps& s) { s.daily_auto_backup = daily_auto_backup; });
MaintenanceSteps maintenance_steps();
void update_maintenance_steps(const std::function<void(MaintenanceSteps&)>& fill);

// Opens the independent connection of the scans on a data.db file; throws on failure.
using IndependentOpener = std::function<WriteDb(const std::filesystem::path& db_file)>;

// One pass, on the calling thread.
void maintenance_job(AppState& state, const MaintenanceSteps& steps, const IndependentOpener& open_independent);

struct MaintenanceOptions {
    MaintenanceSteps steps;
    IndependentOpener open_independent;  // empty: open_independent_connection
    std::chrono::milliseconds pause = std::chrono::hours(1);
};

// Runs the passes on a thread of its own until destroyed. The first pass starts at once.
class MaintenanceLoop {
public:
    MaintenanceLoop(AppStatePtr state, MaintenanceOptions options);
    // Ends the loop: waits for a running pass to end, starts no further one.
    ~MaintenanceLoop();
    MaintenanceLoop(const MaintenanceLoop&) = delete;
    MaintenanceLoop& operator=(const MaintenanceLoop&) = delete;
    // Returns once the pass at start has ended (tests that must not race it).
    void wait_for_first_pass();

private:
    void run();

    AppStatePtr state_;
    MaintenanceOptions options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable passes_;
    std::uint64_t passes_done_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// The server's loop over the registered steps (maintenance_steps() as registered by now), with
// open_independent_connection and the one-hour pause. Keep it as long as the server runs.
[[nodiscard]] std::unique_ptr<MaintenanceLoop> start_maintenance_loop(AppStatePtr state);
