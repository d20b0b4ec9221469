/*
 * Turns a token or a local connection into a CurrentUser, and checks what that user may do. A
 * token is first proved by its signature and time claims alone, then matched against the user's
 * row, which supplies the current role, status and revocation time. Without a token, the settings
 * decide between a refusal and the stand-alone administrator, who is granted to loopback peers
 * only. Failures leave as thrown AppErrors, so a returned user has passed the checks of the
 * function that returned it. The require functions work on that user alone and read no database.
 */
#include "server/core/authentication.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <arpa/inet.h>
#include "common/format.hpp"
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "server/core/settings.hpp"
#include "server/core/state.hpp"

namespace {

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* token_expired = "登录已过期，请重新登录";
constexpr const char* account_unusable = "账号不可用，请联系管理员";
constexpr const char* token_without_iat = "登录协议已升级，请重新登录";
constexpr const char* token_revoked = "登录态已过期，请重新登录";
constexpr const char* stand_alone_remote =
    "单机模式下只接受本机请求；要让局域网/其他电脑访问，请先在系统设置里开启账号密码登录";
constexpr const char* no_active_admin = "系统内没有可用的管理员账号，请联系运维";
constexpr const char* change_initial_password = "请先修改初始密码后再进行其他操作";
constexpr const char* missing_token = "缺少 token";
constexpr const char* no_module_perm = "没有权限执行此操作";
constexpr const char* no_files_perm = "没有文件管理的此项权限";
constexpr const char* stand_alone_suffix = "(单机)";
}  // namespace msg

// ---- base64url (RFC 4648 section 5, no padding) -------------------------------------------

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each three bytes into four characters of six bits. A tail of one byte gives two characters
// and a tail of two gives three, with the missing low bits zero: "Man" becomes "TWFu" and "M"
// becomes "TQ".
std::string b64url_encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Where char is signed, a byte from 0x80 up would sign-extend and its ones would spill over
    // the neighbouring bytes in the OR below.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += b64_alphabet[(v >> 18) & 63];
        out += b64_alphabet[(v >> 12) & 63];
        out += b64_alphabet[(v >> 6) & 63];
        out += b64_alphabet[v & 63];
    }
    if (in.size() - i == 1) {
        std::uint32_t v = byte(i) << 16;
        out += b64_alphabet[(v >> 18) & 63];
        out += b64_alphabet[(v >> 12) & 63];
    } else if (in.size() - i == 2) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += b64_alphabet[(v >> 18) & 63];
        out += b64_alphabet[(v >> 12) & 63];
        out += b64_alphabet[(v >> 6) & 63];
    }
    return out;
}

// The inverse of b64_alphabet, so the two must change together; -1 marks a character outside it,
// "=" included.
int b64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Strict decoding: no padding, no foreign characters, unused trailing bits must be zero, so that
// every byte string has exactly one accepted spelling.
std::optional<std::string> b64url_decode(std::string_view in) {
    // One leftover character holds six bits, less than a byte, so no encoding has this length.
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = b64url_value(c);
        if (v < 0) return std::nullopt;
        // Old bits run off the top of acc without loss, since at most 12 bits are pending at a
        // time and only those are read.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // "TQ" decodes to "M" with four zero bits left over; "TR" would give the same byte but leaves
    // 0001, so it is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A non-null pointer even for an empty key: OpenSSL reads a null key as "no key given".
    static const unsigned char empty_key = 0;
    const void* key_ptr = key.empty() ? static_cast<const void*>(&empty_key) : key.data();
    HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &len);
    // The MAC is raw bytes and may contain zeros, so the string is built from the length, not up
    // to a terminator.
    return std::string(reinterpret_cast<const char*>(mac), len);
}

// decode_token uses this one error for every refusal, so a caller cannot tell a bad signature from
// an expired token.
AppError token_expired_error() { return app_error_unauthorized(msg::token_expired); }

bool json_is_u64(const nlohmann::json& v) { return v.is_number_unsigned(); }  // non-negative integers parse unsigned

// An unsigned value must also fit the signed range, or the later get as int64 would wrap to a
// negative id.
bool json_is_i64(const nlohmann::json& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return v.is_number_integer();
}

}  // namespace

// ---- Tokens -------------------------------------------------------------------------------

std::string issue_token(std::string_view secret, std::int64_t id, std::string_view username, std::string_view role,
                        std::uint64_t lifetime_seconds) {
    // A clock before 1970 counts as 0, as a negative time would become a huge unsigned one.
    auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_unix_seconds()));
    nlohmann::ordered_json payload;
    payload["id"] = id;
    payload["username"] = std::string(username);
    payload["role"] = std::string(role);
    payload["exp"] = now + lifetime_seconds;
    payload["iat"] = now;
    // The signature covers the encoded text, dot included, so decode_token can recompute it over
    // the received characters without rebuilding the JSON.
    std::string signing_input = b64url_encode(R"({"typ":"JWT","alg":"HS256"})") + "." + b64url_encode(dump_json(payload));
    std::string signature = hmac_sha256(secret, signing_input);
    return signing_input + "." + b64url_encode(signature);
}

// Checks run from the outside in: three parts, header, signature, then payload. The payload is not
// even decoded until the signature matches, so its claims are read only from text signed with this
// secret.
Claims decode_token(std::string_view secret, std::string_view token) {
    auto first = token.find('.');
    if (first == std::string_view::npos) throw token_expired_error();
    auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        throw token_expired_error();
    std::string_view header_part = token.substr(0, first);
    std::string_view payload_part = token.substr(first + 1, second - first - 1);
    std::string_view signature_part = token.substr(second + 1);

    auto header_text = b64url_decode(header_part);
    if (!header_text) throw token_expired_error();
    auto header = nlohmann::json::parse(*header_text, nullptr, false);
    if (!header.is_object()) throw token_expired_error();
    auto alg = header.find("alg");
    // The algorithm is fixed here and not taken from the token; a header naming "none" or another
    // algorithm is refused.
    if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") throw token_expired_error();

    auto signature = b64url_decode(signature_part);
    std::string expected = hmac_sha256(secret, token.substr(0, second));
    // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // sides. Its running time does not depend on where the bytes differ, which a plain comparison
    // would reveal.
    if (!signature || signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
        throw token_expired_error();

    auto payload_text = b64url_decode(payload_part);
    if (!payload_text) throw token_expired_error();
    auto payload = nlohmann::json::parse(*payload_text, nullptr, false);
    if (!payload.is_object()) throw token_expired_error();

    auto exp = payload.find("exp");
    if (exp == payload.end() || !json_is_u64(*exp)) throw token_expired_error();
    std::int64_t now = now_unix_seconds();
    // Allows 60 seconds of clock difference: a token with exp 1000 still passes at 1060 and fails
    // at 1061. The test on now keeps the subtraction positive before the cast to unsigned.
    if (now > 60 && exp->get<std::uint64_t>() < static_cast<std::uint64_t>(now - 60)) throw token_expired_error();
    // No audience is configured, so any token that names one is not meant for us.
    if (payload.contains("aud")) throw token_expired_error();

    Claims c;
    auto id = payload.find("id");
    auto username = payload.find("username");
    auto role = payload.find("role");
    if (id == payload.end() || !json_is_i64(*id)) throw token_expired_error();
    if (username == payload.end() || !username->is_string()) throw token_expired_error();
    if (role == payload.end() || !role->is_string()) throw token_expired_error();
    c.id = id->get<std::int64_t>();
    c.username = username->get<std::string>();
    c.role = role->get<std::string>();
    c.exp = exp->get<std::uint64_t>();
    // A token without iat gets through this function; verify_token is where an iat of 0 is
    // refused, with its own message.
    if (auto iat = payload.find("iat"); iat != payload.end()) {
        if (!json_is_u64(*iat)) throw token_expired_error();
        c.iat = iat->get<std::uint64_t>();
    }
    return c;
}

// A failing query gives an empty list, dropping rows already read, so an error can only take
// permissions away.
std::vector<std::string> user_permissions(ReadDb& conn, std::int64_t user_id) {
    std::vector<std::string> perms;
    try {
        auto st = conn.query(
            "SELECT DISTINCT rp.perm FROM role_permissions rp JOIN user_roles ur ON ur.role_id = rp.role_id "
            "WHERE ur.user_id = ?1",
            user_id);
        while (st.step()) perms.push_back(st.text(0));
    } catch (const sql::Error&) {
        return {};
    }
    return perms;
}

CurrentUser verify_token(AppState& state, std::string_view token) {
    // Throws before the database is touched, so a malformed or forged token costs no query.
    Claims claims = decode_token(state.jwt_secret, token);

    auto db = state.read_db();
    CurrentUser user;
    std::string status;
    std::int64_t tokens_valid_after = 0;
    try {
        // Only the id is taken from the claims to find the user. Name and role come from the row,
        // so a changed role or a disabled account takes effect with the next check, not when the
        // token expires.
        auto st = db->query(
            "SELECT id, username, display_name, role, status, must_change_password, tokens_valid_after "
            "FROM users WHERE id = ?1",
            claims.id);
        if (!st.step()) throw app_error_unauthorized(msg::account_unusable);
        user.id = st.i64(0);
        user.username = st.text(1);
        user.display_name = st.text(2);
        user.role = st.text(3);
        status = st.text(4);
        user.must_change_password = st.i64(5) != 0;
        // The earliest issue time still accepted: with 500 stored, an iat of 499 is refused below
        // and 500 passes.
        tokens_valid_after = st.i64(6);
    } catch (const sql::Error&) {
        throw app_error_unauthorized(msg::account_unusable);
    }
    if (status != "active") throw app_error_unauthorized(msg::account_unusable);
    // Needs its own test, because with tokens_valid_after at 0 an iat of 0 would pass the
    // comparison that follows.
    if (claims.iat == 0) throw app_error_unauthorized(msg::token_without_iat);
    // Compared as signed numbers: an iat beyond the signed range reads as negative, i.e. revoked.
    if (static_cast<std::int64_t>(claims.iat) < tokens_valid_after) throw app_error_unauthorized(msg::token_revoked);
    // The permission checks let administrators through before looking at the list, so theirs is
    // not loaded.
    if (!user.is_admin()) user.permissions = user_permissions(*db, user.id);
    return user;
}

// ---- Request authentication --------------------------------------------------------------

std::optional<std::string_view> bearer_token(const http::Request& req) {
    // For authenticate_request the difference between nullopt and an empty view matters: nullopt
    // means no token and may lead to stand-alone service, while an empty view goes to verify_token
    // and fails there.
    auto value = req.header("Authorization");
    if (!value || value->empty()) return std::nullopt;
    for (char ch : *value) {
        auto b = static_cast<unsigned char>(ch);
        // Tab and 0x20 to 0x7E are accepted; a single other byte makes the whole header count as
        // absent.
        if (b != 0x09 && (b < 0x20 || b > 0x7E)) return std::nullopt;
    }
    // The HTTP parser drops the blanks at the end of a header value, so a bare "Bearer " arrives
    // as "Bearer". It still carries a token, an empty one, which the verifier refuses: a broken
    // token must never be served as the stand-alone administrator.
    constexpr std::string_view prefix = "Bearer ";
    // Gives a view that is present but empty, placed at the end of the value.
    if (*value == prefix.substr(0, prefix.size() - 1)) return value->substr(value->size());
    // The scheme is matched by case and with one blank, so "bearer x" counts as no token.
    if (value->substr(0, prefix.size()) != prefix) return std::nullopt;
    return value->substr(prefix.size());
}

bool is_loopback_peer(std::string_view ip) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string text(ip);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// Paths match whole, so a trailing slash or a sub-path of an allowed entry is not let through. A
// new page needed before the password change must be added to the list, and its size adjusted.
bool initial_password_gate_allows(std::string_view path) {
    static constexpr std::array<std::string_view, 6> allowed = {
        "/api/auth/me",         "/api/modules",         "/api/auth/config",
        "/api/menu-groups",     "/api/system/branding", "/api/auth/change-password",
    };
    if (path.empty()) path = "/";
    return std::find(allowed.begin(), allowed.end(), path) != allowed.end();
}

CurrentUser local_mode_user(AppState& state) {
    auto db = state.read_db();
    try {
        // ORDER BY id makes the choice stable: the active administrator with the lowest id acts
        // for the local user until that account changes.
        auto st = db->query(
            "SELECT id, username, display_name, must_change_password FROM users "
            "WHERE role = 'admin' AND status = 'active' ORDER BY id LIMIT 1");
        if (!st.step()) throw app_error_unauthorized(msg::no_active_admin);
        CurrentUser user;
        user.id = st.i64(0);
        user.username = st.text(1);
        user.display_name = st.text(2);
        user.role = "admin";
        user.must_change_password = st.i64(3) != 0;
        // Sets this user apart from one who logged in: authenticate_request skips the
        // initial-password gate for it, and actor_label adds a suffix.
        user.stand_alone = true;
        return user;
    } catch (const sql::Error&) {
        throw app_error_unauthorized(msg::no_active_admin);
    }
}

namespace {

// Stand-alone service without a token: only for the local machine, as the first administrator.
CurrentUser stand_alone_user(AppState& state, const http::PeerAddr& peer) {
    // The peer is tested before the lookup, so a remote caller gets the same refusal whether or
    // not an administrator exists.
    if (!is_loopback_peer(peer.ip)) throw app_error_unauthorized(msg::stand_alone_remote);
    return local_mode_user(state);
}

}  // namespace

CurrentUser authenticate_request(AppState& state, const http::Request& req) {
    // A request whose context holds a HeadCaller already has its user, who is returned without a
    // token check or the gate below. The pointer form of any_cast gives null for another or an
    // empty context instead of throwing.
    if (const auto* caller = std::any_cast<HeadCaller>(&req.context)) return caller->user;
    CurrentUser user;
    // A token that is present decides alone: if it is refused, the error goes to the caller and
    // stand-alone service is not tried.
    if (auto token = bearer_token(req)) {
        user = verify_token(state, *token);
    } else {
        if (current_settings(state).login_required) throw app_error_unauthorized(msg::token_expired);
        user = stand_alone_user(state, req.peer);
    }
    if (!user.stand_alone && user.must_change_password && !initial_password_gate_allows(req.path))
        throw app_error_forbidden(msg::change_initial_password);
    return user;
}

CurrentUser authenticate_query_token(AppState& state, const http::PeerAddr& peer, std::string_view token) {
    // Here an empty token is the same as none, since chat_ws_upgrade passes "" when the query has
    // no token. An empty bearer token, by contrast, is refused.
    if (!token.empty()) return verify_token(state, token);
    if (current_settings(state).login_required) throw app_error_unauthorized(msg::missing_token);
    return stand_alone_user(state, peer);
}

// ---- Permission checks and actor label ----------------------------------------------------

void require_admin(const CurrentUser& user, const char* refusal) {
    if (!user.is_admin()) throw app_error_forbidden(refusal);
}

void require_module_perm(const CurrentUser& user, std::int64_t module_id, std::string_view action) {
    if (user.is_admin()) return;
    // Module 7 with action "edit" gives "module:7:edit", which must equal a perm string in
    // role_permissions exactly; there are no wildcards.
    std::string key = fmt::format("module:{}:{}", module_id, action);
    if (std::find(user.permissions.begin(), user.permissions.end(), key) == user.permissions.end())
        throw app_error_forbidden(msg::no_module_perm);
}

void require_files_perm(const CurrentUser& user, std::string_view action) {
    if (user.is_admin()) return;
    // These keys share the list with the module keys, and the prefix keeps the two kinds apart.
    std::string key = fmt::format("files:{}", action);
    if (std::find(user.permissions.begin(), user.permissions.end(), key) == user.permissions.end())
        throw app_error_forbidden(msg::no_files_perm);
}

std::string actor_label(const CurrentUser& user) {
    // The suffix tells actions taken without a login from those of the same administrator logged
    // in, as both carry the same display name.
    if (user.stand_alone) return user.display_name + msg::stand_alone_suffix;
    return user.display_name;
}
