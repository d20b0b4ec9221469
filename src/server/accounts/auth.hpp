#pragma once
// Sign-in and the routes of one's own account: the login failure limiter, login, the user object
// the browser keeps, password change and profile.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "common/time.hpp"
#include "http/decode.hpp"
#include "http/request.hpp"
#include "server/core/authentication.hpp"

struct AppState;

// Accepts 2 to 32 ASCII letters, digits or underscores; throws AppError 400 otherwise.
void validate_username(std::string_view username);

// ---- Login failure limiter ------------------------------------------------------------------

// Failed logins per "username|ip" inside a sliding window; enough failures lock the key for a
// while. Memory only; its mutex is held for one operation and never with the database lock.
class LoginFailures {
public:
    // Seconds still to wait (at least 1) when the key is locked; an expired lock is removed.
    std::optional<std::int64_t> lock_remaining(const std::string& key);
    // Records one failure; true when this failure set a lock.
    bool record_failure(const std::string& key, bool admin);
    void clear(const std::string& key);
    std::size_t size() const;

private:
    struct Entry {
        std::deque<clk::SteadyTime> failures;  // oldest first
        std::optional<clk::SteadyTime> locked_until;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// LOGIN_FAILURES, the one process-wide limiter (emptied by a restart).
LoginFailures& login_failures();

// The submitted user name (submitted_user_name: at most 64 characters), '|', the client IP.
std::string login_limiter_key(std::string_view username, std::string_view ip);
std::optional<std::int64_t> login_lock_remaining(const std::string& key);
bool record_login_failure(const std::string& key, bool admin);
void clear_login_failures(const std::string& key);
// "密码错误次数过多，请 {s} 秒后再试" up to 59 s, else the minutes rounded up.
std::string login_lock_message(std::int64_t seconds);

// The bcrypt check of a password against a stored hash: false for a mismatch and for a stored
// text that is not a well-formed bcrypt hash.
bool password_matches(std::string_view password, const std::string& stored_hash);

// ---- Login and own-account routes ---------------------------------------------------------

struct LoginReq {
    std::string username;
    std::string password;
    bool remember_me = false;
    static auto describe() {
        return http::record("LoginReq", http::def("username", &LoginReq::username),
                            http::def("password", &LoginReq::password), http::def("rememberMe", &LoginReq::remember_me));
    }
};

struct ChangePasswordReq {
    std::string old_password;
    std::string new_password;
    static auto describe() {
        return http::record("ChangePasswordReq", http::def("oldPassword", &ChangePasswordReq::old_password),
                            http::def("newPassword", &ChangePasswordReq::new_password));
    }
};

struct UpdateProfileReq {
    std::string username;
    std::string display_name;
    static auto describe() {
        return http::record("UpdateProfileReq", http::def("username", &UpdateProfileReq::username),
                            http::def("displayName", &UpdateProfileReq::display_name));
    }
};

// The user object the browser keeps: id, username, displayName, role, mustChangePassword, perms
// (["*"] for administrators).
nlohmann::ordered_json user_json(const CurrentUser& user);

// The account row a login is checked against.
struct LoginUserRow {
    std::int64_t id = 0;
    std::string username;
    std::string password_hash;
    std::string display_name;
    std::string role;
    std::string status;
    std::int64_t must_change_password = 0;
};

// The row of exactly this user name (no trimming, case-sensitive); nothing when there is none or
// the lookup failed.
std::optional<LoginUserRow> load_login_user(ReadDb& conn, std::string_view username);

// SELECT password_hash of the account; throws sql::Error, also when there is no row.
std::string load_password_hash(ReadDb& conn, std::int64_t user_id);

// POST /api/auth/login (public). Its body limit: a login body is a name of at most 32
// characters, a password and a flag; anything far larger is refused (413) before it is read.
inline constexpr std::uint64_t login_body_limit = 4096;
http::Response login(AppState& state, http::Request& req);
// GET /api/auth/me
http::Response get_me(AppState& state, http::Request& req);
// GET /api/auth/config (public)
http::Response get_auth_config(AppState& state, http::Request& req);
// POST /api/auth/change-password
http::Response change_password(AppState& state, http::Request& req);
// POST /api/auth/profile
http::Response update_profile(AppState& state, http::Request& req);
