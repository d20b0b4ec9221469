#pragma once
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/sqlite.hpp"
#include "server/chat/chat.hpp"
#include "server/records/record_totals.hpp"
#include "server/stats/dashboard.hpp"

// Exclusive use of the shared connection for one short stretch of SQL.
class DbGuard {
public:
    DbGuard(std::mutex& m, sql::Connection& conn);
    sql::Connection& operator*() { return *conn_; }
    sql::Connection* operator->() { return conn_; }

private:
    std::unique_lock<std::mutex> lock_;
    sql::Connection* conn_;
};

// The one state of the server, shared by every handler and the maintenance loop.
struct AppState {
    std::string jwt_secret;
    std::filesystem::path data_dir;
    std::filesystem::path default_data_dir;
    std::filesystem::path storage_config_path;
    ChatHub chat_hub;

    // Take it in one short scope, run the SQL, let it go. Never nest it with another lock.
    DbGuard lock_db() { return DbGuard(db_mutex, db); }

    std::mutex db_mutex;
    sql::Connection db;

    // Finished statistics pages per module (their own mutex, taken after db_mutex).
    StatsCache stats_cache;

    // The administrative-division service: its base address from VELMORA_REGION_URL, read once at
    // start (empty: the lookup is unavailable), and the time limit of one request.
    std::string region_base_url = [] {
        const char* v = std::getenv("VELMORA_REGION_URL");
        return std::string(v ? v : "");
    }();
    std::chrono::milliseconds region_timeout{10000};

    // Unfiltered live record totals of the record list; clear() after the database file changes
    // under the connection (backup restore).
    RecordTotalsCache record_totals;
    // Totals of filtered and grouped lists for their next pages; clear() with record_totals.
    FilteredTotalsCache filtered_totals;
};

using AppStatePtr = std::shared_ptr<AppState>;

// Process-wide copies of the settings closeToTray and loginRequired.
extern std::atomic<bool> close_to_tray_flag;
extern std::atomic<bool> lan_mode_flag;
