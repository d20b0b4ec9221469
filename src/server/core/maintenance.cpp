/*
 * Runs background maintenance on its own thread, one pass at once and another after each pause,
 * until the loop is destroyed. A pass calls the steps that are set in a fixed order: backup and
 * cleanup on the shared state, then two scans on a connection opened for that pass. Steps are
 * collected in a process-wide table, and start_maintenance_loop takes a copy, so they must be
 * filled in before it is called.
 */
#include "server/core/maintenance.hpp"

#include <exception>

#include "common/log.hpp"
#include "server/core/db.hpp"

namespace {

constexpr int scan_busy_timeout_ms = 30000;

std::mutex registry_mutex;
MaintenanceSteps& registry() {
    static MaintenanceSteps steps;
    return steps;
}

auto logger() { return logging::get("app_lib::server"); }

}  // namespace

MaintenanceSteps maintenance_steps() {
    std::lock_guard lock(registry_mutex);
    return registry();
}

void update_maintenance_steps(const std::function<void(MaintenanceSteps&)>& fill) {
    // fill runs with this non-recursive mutex held, so it must not call back into either registry
    // function.
    std::lock_guard lock(registry_mutex);
    fill(registry());
}

void maintenance_job(AppState& state, const MaintenanceSteps& steps, const IndependentOpener& open_independent) {
    // An exception from these first four steps ends the whole pass, scans included, and is
    // swallowed in run.
    if (steps.daily_auto_backup) steps.daily_auto_backup(state);
    if (steps.purge_expired_trash) steps.purge_expired_trash(state);
    if (steps.chat_file_cleanup) steps.chat_file_cleanup(state);
    if (steps.purge_task_trash) {
        auto db = state.lock_db();
        steps.purge_task_trash(*db);
    }

    WriteDb conn;
    try {
        conn = open_independent(state.data_dir / "data.db");
    } catch (const std::exception& e) {
        logger()->warn("后台扫描打开独立连接失败: {}", e.what());
        return;
    }
    try {
        conn.busy_timeout(scan_busy_timeout_ms);
    } catch (const std::exception&) {
    }

    // Each scan has its own catch, so a failed alert scan does not keep the compliance scan from
    // running.
    if (steps.run_alert_scan) {
        try {
            AlertScanCounts c = steps.run_alert_scan(conn);
            if (c.new_alerts + c.resolved + c.orphans_cleaned != 0)
                logger()->info("后台预警扫描：新增 {} 消解 {} 清理孤儿 {}", c.new_alerts, c.resolved, c.orphans_cleaned);
        } catch (const std::exception& e) {
            logger()->warn("后台预警扫描失败: {}", e.what());
        }
    }
    if (steps.scan_all) {
        try {
            ComplianceScanCounts c = steps.scan_all(conn);
            if (c.hits + c.orphans_cleaned != 0)
                logger()->info("后台合规扫描：命中 {} 清理孤儿 {}", c.hits, c.orphans_cleaned);
        } catch (const std::exception& e) {
            logger()->warn("后台合规扫描失败: {}", e.what());
        }
    }
}

MaintenanceLoop::MaintenanceLoop(AppStatePtr state, MaintenanceOptions options)
    : state_(std::move(state)), options_(std::move(options)) {
    if (!options_.open_independent)
        options_.open_independent = [](const std::filesystem::path& file) { return open_independent_connection(file); };
    // Started last because run uses state_ and options_ at once.
    thread_ = std::thread([this] { run(); });
}

MaintenanceLoop::~MaintenanceLoop() {
    {
        // Changed under the mutex so that run cannot miss it between testing the flag and going to
        // sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A pass already under way is finished first, so destruction can take that long.
    thread_.join();
}

void MaintenanceLoop::run() {
    while (true) {
        {
            AppStatePtr ref = state_;
            try {
                maintenance_job(*ref, options_.steps, options_.open_independent);
            } catch (...) {
                // A fault inside a pass ends only that pass; the next one comes after the pause.
            }
        }
        std::unique_lock lock(mutex_);
        ++passes_done_;
        passes_.notify_all();
        // Returns the flag's value: true ends the thread, false means the pause ran out. The pause
        // counts from the end of a pass.
        if (wake_.wait_for(lock, options_.pause, [this] { return stopping_; })) return;
    }
}

void MaintenanceLoop::wait_for_first_pass() {
    std::unique_lock lock(mutex_);
    // Testing the counter lets a caller that arrives after the first pass return at once; a failed
    // pass counts too.
    passes_.wait(lock, [this] { return passes_done_ > 0; });
}

std::unique_ptr<MaintenanceLoop> start_maintenance_loop(AppStatePtr state) {
    // The empty opener makes the constructor fall back to open_independent_connection.
    return std::make_unique<MaintenanceLoop>(std::move(state), MaintenanceOptions{maintenance_steps(), {}, std::chrono::hours(1)});
}
