#include "server/core/state.hpp"

#include "common/log.hpp"

std::atomic<bool> close_to_tray_flag{true};
std::atomic<bool> lan_mode_flag{false};

DbGuard::DbGuard(std::mutex& m, sql::Connection& conn) : lock_(m), conn_(&conn) {
    // A holder that left a transaction open (a bug, or an abort mid-way) must not let its
    // half-done work ride along with the next holder's statements.
    if (conn.in_transaction()) {
        logging::get("app_lib::server")->error("共享数据库连接仍处于事务中，已回滚");
        sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}
