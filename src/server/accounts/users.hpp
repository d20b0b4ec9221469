#pragma once
// User administration: administrators list, create, change, remove and reset accounts. The
// lookups and counts below keep a usable administrator and refuse deleting an account that left
// traces.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/decode.hpp"

struct AppState;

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
UserRoleStatus load_user_role_status(ReadDb& conn, std::int64_t user_id);
std::int64_t count_active_admins(ReadDb& conn);
UserIdentity load_user_identity(ReadDb& conn, std::int64_t user_id);
// Records the user created or last edited, recycle bin included; each record counts once.
std::int64_t count_user_record_edits(ReadDb& conn, std::int64_t user_id);
std::int64_t count_user_notes(ReadDb& conn, std::int64_t user_id);
std::int64_t count_owned_chat_groups(ReadDb& conn, std::int64_t user_id);
std::int64_t count_user_chat_messages(ReadDb& conn, std::int64_t user_id);

// True only when the account is an active administrator and no other active administrator
// exists. An account that cannot be read is never the last one; a failing count throws the 500
// AppError. Ask it before demoting, disabling or deleting an administrator.
bool is_last_usable_admin(ReadDb& conn, std::int64_t user_id);

// ---- Account objects and bindings ----------------------------------------------------------

// The columns every account read selects, in the order user_row_json maps them.
inline constexpr const char* USER_COLUMNS = "id, username, display_name, role, status, must_change_password, created_at";

// {id, username, displayName, role, status, mustChangePassword, createdAt} from a row read with
// USER_COLUMNS. A column of an unexpected type throws sql::Error.
nlohmann::json user_row_json(const sql::Statement& row);

// The account object, or nothing without such a row. Throws the 500 AppError.
std::optional<nlohmann::json> load_user_json(ReadDb& conn, std::int64_t user_id);

// The account's role ids; any failure gives the empty list.
std::vector<std::int64_t> user_role_ids(ReadDb& conn, std::int64_t user_id);

// Replaces the account's bindings by role_ids (a repeated id binds once). Opens no transaction:
// a role id without role fails half-way with the 500 AppError, so callers run it in theirs.
void set_user_roles(WriteDb& conn, std::int64_t user_id, const std::vector<std::int64_t>& role_ids);

// ---- Request bodies ------------------------------------------------------------------------

struct CreateUserReq {
    std::string username;
    std::string display_name;
    std::string password;
    std::string role;
    std::vector<std::int64_t> role_ids;
    static auto describe() {
        return http::record("CreateUserReq", http::def("username", &CreateUserReq::username),
                            http::def("displayName", &CreateUserReq::display_name),
                            http::def("password", &CreateUserReq::password), http::def("role", &CreateUserReq::role),
                            http::def("roleIds", &CreateUserReq::role_ids));
    }
};

// Absent and null both keep the stored value.
struct UpdateUserReq {
    std::optional<std::string> display_name;
    std::optional<std::string> role;
    std::optional<std::string> status;
    std::optional<std::vector<std::int64_t>> role_ids;
    static auto describe() {
        return http::record("UpdateUserReq", http::opt("displayName", &UpdateUserReq::display_name),
                            http::opt("role", &UpdateUserReq::role), http::opt("status", &UpdateUserReq::status),
                            http::opt("roleIds", &UpdateUserReq::role_ids));
    }
};

struct ResetPasswordReq {
    std::string password;
    static auto describe() {
        return http::record("ResetPasswordReq", http::def("password", &ResetPasswordReq::password));
    }
};

// ---- Routes (administrators only) ----------------------------------------------------------

// GET /api/users
http::Response list_users(AppState& state, http::Request& req);
// POST /api/users
http::Response create_user(AppState& state, http::Request& req);
// PATCH /api/users/{id}
http::Response update_user(AppState& state, http::Request& req);
// DELETE /api/users/{id}
http::Response delete_user(AppState& state, http::Request& req);
// POST /api/users/{id}/reset-password
http::Response reset_user_password(AppState& state, http::Request& req);
