#pragma once
// Tokens and the authentication every protected route runs first: how a request becomes the
// current user. (Signing in and one's own account are the accounts' routes, accounts/auth.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "common/time.hpp"
#include "http/request.hpp"
#include "server/core/current_user.hpp"
#include "server/core/error.hpp"

struct AppState;

// ---- Tokens -------------------------------------------------------------------------------

// The payload of every token, written in this key order. username and role are informational:
// the account row decides on the way back.
struct Claims {
    std::int64_t id = 0;
    std::string username;
    std::string role;
    std::uint64_t exp = 0;
    std::uint64_t iat = 0;  // 0 when the payload has no iat
};

inline constexpr std::uint64_t token_lifetime_seconds = 43200;           // 12 hours
inline constexpr std::uint64_t remembered_token_lifetime_seconds = 2592000;  // 30 days

// Signs Claims{id, username, role, now + lifetime, now} with HS256; the secret text's bytes are
// the key.
std::string issue_token(std::string_view secret, std::int64_t id, std::string_view username, std::string_view role,
                        std::uint64_t lifetime_seconds);

// Checks the compact token (HS256 only, signature, exp with 60 s leeway, no aud) and decodes the
// payload. Throws AppError 401 "登录已过期，请重新登录" on any failure. No database access.
Claims decode_token(std::string_view secret, std::string_view token);

// decode_token, then the account row decides: status, iat against tokens_valid_after, and the
// permission keys of non-administrators, all read in one read scope (one snapshot).
CurrentUser verify_token(AppState& state, std::string_view token);

// The distinct permission keys of the user's roles, in the order the database returns them.
// Never fails: a database failure gives an empty list.
std::vector<std::string> user_permissions(ReadDb& conn, std::int64_t user_id);

// ---- Request authentication --------------------------------------------------------------

// The token of the first Authorization value when it is printable ASCII (TAB allowed) and starts
// with exactly "Bearer "; nothing otherwise. A value of exactly "Bearer" (the prefix after the
// parser trimmed its blank) carries the empty token.
std::optional<std::string_view> bearer_token(const http::Request& req);
// IPv4 127.0.0.0/8 or exactly ::1 (an IPv4-mapped address is not loopback).
bool is_loopback_peer(std::string_view ip);
// The paths an account that must still change its initial password may reach.
bool initial_password_gate_allows(std::string_view path);

// Yields the current user of a protected request or throws its AppError (401/403). When the
// route table's access check already authenticated the request from its head, the user it found
// (req.context) is returned without a second look.
CurrentUser authenticate_request(AppState& state, const http::Request& req);

// The caller as the route table's access check found it from the request head, left in
// Request::context for the handler. busy_read: a read of that check found the database busy
// (the request then fails as a handler's busy read makes it fail).
struct HeadCaller {
    CurrentUser user;
    bool busy_read = false;
};
// The first active administrator as the stand-alone user.
CurrentUser local_mode_user(AppState& state);
// For clients that pass the token in the query string; no initial-password gate.
CurrentUser authenticate_query_token(AppState& state, const http::PeerAddr& peer, std::string_view token);

// ---- Permission checks and actor label ----------------------------------------------------

// The refusal of the administrator check where a route names no text of its own.
inline constexpr const char* admin_refusal = "没有权限执行此操作";
// The one administrator check: administrators pass, anyone else gets 403 with refusal.
void require_admin(const CurrentUser& user, const char* refusal = admin_refusal);

// Administrators pass; others need the exact key "module:{id}:{action}" (403 otherwise).
void require_module_perm(const CurrentUser& user, std::int64_t module_id, std::string_view action);
// Administrators pass; others need the exact key "files:{action}" (403 otherwise).
void require_files_perm(const CurrentUser& user, std::string_view action);
// The user label of audit rows: the display name, with "(单机)" for stand-alone requests.
std::string actor_label(const CurrentUser& user);
