#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/sqlite.hpp"
#include "server/chat.hpp"
#include "server/record_totals.hpp"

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

    // Unfiltered live record totals of the record list; clear() after the database file changes
    // under the connection (backup restore).
    RecordTotalsCache record_totals;
};

using AppStatePtr = std::shared_ptr<AppState>;

// Process-wide copies of the settings closeToTray and loginRequired.
extern std::atomic<bool> close_to_tray_flag;
extern std::atomic<bool> lan_mode_flag;
