#pragma once
// Single-row lookups and counts of user accounts that the user-administration routes rely on to
// keep a usable administrator and to refuse deleting an account that left traces.
#include <cstdint>
#include <string>

#include "common/sqlite.hpp"

// A single-row query that found no row.
class NoRowError : public sql::Error {
public:
    NoRowError() : sql::Error(SQLITE_DONE, "query returned no rows") {}
};

struct UserRoleStatus {
    std::string role;    // "admin" or "user"
    std::string status;  // "active" or "disabled"
};

struct UserIdentity {
    std::string username;
    std::string display_name;
    std::string role;
};

// Each runs one statement on the caller's (locked) connection and reads its first row. Failures
// are thrown as sql::Error: NoRowError for a missing row, a mismatch for a column of another type.
UserRoleStatus load_user_role_status(sql::Connection& conn, std::int64_t user_id);
std::int64_t count_active_admins(sql::Connection& conn);
UserIdentity load_user_identity(sql::Connection& conn, std::int64_t user_id);
// Records the user created or last edited, recycle bin included; each record counts once.
std::int64_t count_user_record_edits(sql::Connection& conn, std::int64_t user_id);
std::int64_t count_user_notes(sql::Connection& conn, std::int64_t user_id);
std::int64_t count_owned_chat_groups(sql::Connection& conn, std::int64_t user_id);
std::int64_t count_user_chat_messages(sql::Connection& conn, std::int64_t user_id);

// True only when the account is an active administrator and no other active administrator
// exists. An account that cannot be read is never the last one; a failing count throws the 500
// AppError. Ask it before demoting, disabling or deleting an administrator.
bool is_last_usable_admin(sql::Connection& conn, std::int64_t user_id);
