#include "server/core/authentication.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <arpa/inet.h>
#include "common/format.hpp"
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/build_settings.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "server/accounts/audit.hpp"
#include "server/core/password.hpp"
#include "server/core/settings.hpp"
#include "server/core/state.hpp"

namespace {

auto& log() {
    static auto lg = logging::get("app_lib::server::auth");
    return lg;
}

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
constexpr const char* bad_username = "用户名需为 2-32 位字母、数字或下划线";
constexpr const char* stand_alone_suffix = "(单机)";
constexpr const char* enter_credentials = "请输入用户名和密码";
constexpr const char* wrong_credentials = "用户名或密码错误";
constexpr const char* account_disabled = "账号已停用，请联系管理员";
constexpr const char* login_failed_action = "登录失败";
constexpr const char* cooldown_suffix = "，已触发账号冷却";
constexpr const char* no_own_password =
    "当前是单机/无登录模式，没有「自己的密码」可改。要管理密码请先到「系统设置 → 登录方式」开启账号密码登录，再回个人中心改密";
constexpr const char* new_password_length = "新密码长度需为 6-64 位";
constexpr const char* wrong_old_password = "原密码不正确";
constexpr const char* display_name_empty = "名称不能为空";
constexpr const char* display_name_too_long = "名称最多 20 个字";
constexpr const char* username_taken = "该登录账号已被其他用户使用";
// The login page's notice: the system costs nothing, and whom to call when someone asks for money.
std::string free_of_charge_notice() {
    return fmt::format("本系统永久免费使用，如有任何人以任何名义向您收取费用，请拨打 {} 举报。",
                       build_settings::support_phone);
}
}  // namespace msg

// ---- base64url (RFC 4648 section 5, no padding) -------------------------------------------

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64url_encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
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
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = b64url_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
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
    return std::string(reinterpret_cast<const char*>(mac), len);
}

AppError token_expired_error() { return app_error_unauthorized(msg::token_expired); }

bool json_is_u64(const nlohmann::json& v) { return v.is_number_unsigned(); }  // non-negative integers parse unsigned

bool json_is_i64(const nlohmann::json& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return v.is_number_integer();
}

}  // namespace

// ---- Tokens -------------------------------------------------------------------------------

std::string issue_token(std::string_view secret, std::int64_t id, std::string_view username, std::string_view role,
                        std::uint64_t lifetime_seconds) {
    auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_unix_seconds()));
    nlohmann::ordered_json payload;
    payload["id"] = id;
    payload["username"] = std::string(username);
    payload["role"] = std::string(role);
    payload["exp"] = now + lifetime_seconds;
    payload["iat"] = now;
    std::string signing_input = b64url_encode(R"({"typ":"JWT","alg":"HS256"})") + "." + b64url_encode(dump_json(payload));
    std::string signature = hmac_sha256(secret, signing_input);
    return signing_input + "." + b64url_encode(signature);
}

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
    if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") throw token_expired_error();

    auto signature = b64url_decode(signature_part);
    std::string expected = hmac_sha256(secret, token.substr(0, second));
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
    if (auto iat = payload.find("iat"); iat != payload.end()) {
        if (!json_is_u64(*iat)) throw token_expired_error();
        c.iat = iat->get<std::uint64_t>();
    }
    return c;
}

std::vector<std::string> user_permissions(sql::Connection& conn, std::int64_t user_id) {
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
    Claims claims = decode_token(state.jwt_secret, token);

    auto db = state.read_db();
    CurrentUser user;
    std::string status;
    std::int64_t tokens_valid_after = 0;
    try {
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
        tokens_valid_after = st.i64(6);
    } catch (const sql::Error&) {
        throw app_error_unauthorized(msg::account_unusable);
    }
    if (status != "active") throw app_error_unauthorized(msg::account_unusable);
    if (claims.iat == 0) throw app_error_unauthorized(msg::token_without_iat);
    // Compared as signed numbers: an iat beyond the signed range reads as negative, i.e. revoked.
    if (static_cast<std::int64_t>(claims.iat) < tokens_valid_after) throw app_error_unauthorized(msg::token_revoked);
    if (!user.is_admin()) user.permissions = user_permissions(*db, user.id);
    return user;
}

// ---- Request authentication --------------------------------------------------------------

std::optional<std::string_view> bearer_token(const http::Request& req) {
    auto value = req.header("Authorization");
    if (!value || value->empty()) return std::nullopt;
    for (char ch : *value) {
        auto b = static_cast<unsigned char>(ch);
        if (b != 0x09 && (b < 0x20 || b > 0x7E)) return std::nullopt;
    }
    // The HTTP parser drops the blanks at the end of a header value, so a bare "Bearer " arrives
    // as "Bearer". It still carries a token, an empty one, which the verifier refuses: a broken
    // token must never be served as the stand-alone administrator.
    constexpr std::string_view prefix = "Bearer ";
    if (*value == prefix.substr(0, prefix.size() - 1)) return value->substr(value->size());
    if (value->substr(0, prefix.size()) != prefix) return std::nullopt;
    return value->substr(prefix.size());
}

bool is_loopback_peer(std::string_view ip) {
    std::string text(ip);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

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
        user.stand_alone = true;
        return user;
    } catch (const sql::Error&) {
        throw app_error_unauthorized(msg::no_active_admin);
    }
}

namespace {

// Stand-alone service without a token: only for the local machine, as the first administrator.
CurrentUser stand_alone_user(AppState& state, const http::PeerAddr& peer) {
    if (!is_loopback_peer(peer.ip)) throw app_error_unauthorized(msg::stand_alone_remote);
    return local_mode_user(state);
}

}  // namespace

CurrentUser authenticate_request(AppState& state, const http::Request& req) {
    CurrentUser user;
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
    if (!token.empty()) return verify_token(state, token);
    if (current_settings(state).login_required) throw app_error_unauthorized(msg::missing_token);
    return stand_alone_user(state, peer);
}

// ---- Permission checks and actor label ----------------------------------------------------

void require_module_perm(const CurrentUser& user, std::int64_t module_id, std::string_view action) {
    if (user.is_admin()) return;
    std::string key = fmt::format("module:{}:{}", module_id, action);
    if (std::find(user.permissions.begin(), user.permissions.end(), key) == user.permissions.end())
        throw app_error_forbidden(msg::no_module_perm);
}

void require_files_perm(const CurrentUser& user, std::string_view action) {
    if (user.is_admin()) return;
    std::string key = fmt::format("files:{}", action);
    if (std::find(user.permissions.begin(), user.permissions.end(), key) == user.permissions.end())
        throw app_error_forbidden(msg::no_files_perm);
}

std::string actor_label(const CurrentUser& user) {
    if (user.stand_alone) return user.display_name + msg::stand_alone_suffix;
    return user.display_name;
}

void validate_username(std::string_view username) {
    bool ok = username.size() >= 2 && username.size() <= 32 &&
              std::all_of(username.begin(), username.end(), [](char c) {
                  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
              });
    if (!ok) throw app_error_bad_request(msg::bad_username);
}

// ---- Login failure limiter ------------------------------------------------------------------

namespace {

constexpr auto failure_window = std::chrono::seconds(300);
constexpr auto stale_entry_age = std::chrono::seconds(3600);
constexpr std::size_t prune_above = 1000;

struct LimiterClass {
    std::size_t threshold;
    std::chrono::seconds lock_length;
};
constexpr LimiterClass admin_class{30, std::chrono::seconds(60)};
constexpr LimiterClass ordinary_class{10, std::chrono::seconds(180)};

}  // namespace

std::optional<std::int64_t> LoginFailures::lock_remaining(const std::string& key) {
    auto now = clk::current().steady_now();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.locked_until) return std::nullopt;
    if (now < *it->second.locked_until) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(*it->second.locked_until - now).count();
        return std::max<std::int64_t>(1, secs);
    }
    entries_.erase(it);
    return std::nullopt;
}

bool LoginFailures::record_failure(const std::string& key, bool admin) {
    const LimiterClass& cls = admin ? admin_class : ordinary_class;
    auto now = clk::current().steady_now();
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() > prune_above) {
            std::erase_if(entries_, [&](const auto& kv) {
                const Entry& e = kv.second;
                bool lock_running = e.locked_until && *e.locked_until > now;
                bool stale = e.failures.empty() || now - e.failures.back() >= stale_entry_age;
                return !lock_running && stale;
            });
        }
        Entry& entry = entries_[key];
        while (!entry.failures.empty() && now - entry.failures.front() >= failure_window) entry.failures.pop_front();
        entry.failures.push_back(now);
        if (entry.failures.size() < cls.threshold) return false;
        entry.locked_until = now + cls.lock_length;
        entry.failures.clear();
    }
    log()->warn("{} 短时间内密码错误次数过多，已冷却 {} 秒", key, cls.lock_length.count());
    return true;
}

void LoginFailures::clear(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

std::size_t LoginFailures::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

LoginFailures& login_failures() {
    static LoginFailures instance;
    return instance;
}

std::string login_limiter_key(std::string_view username, std::string_view ip) {
    std::string key = submitted_user_name(username);
    key += '|';
    key += ip;
    return key;
}

std::optional<std::int64_t> login_lock_remaining(const std::string& key) { return login_failures().lock_remaining(key); }
bool record_login_failure(const std::string& key, bool admin) { return login_failures().record_failure(key, admin); }
void clear_login_failures(const std::string& key) { login_failures().clear(key); }

std::string login_lock_message(std::int64_t seconds) {
    if (seconds <= 59) return fmt::format("密码错误次数过多，请 {} 秒后再试", seconds);
    return fmt::format("密码错误次数过多，请 {} 分钟后再试", (seconds + 59) / 60);
}

// ---- User object ----------------------------------------------------------------------------

nlohmann::ordered_json user_json(const CurrentUser& user) {
    nlohmann::ordered_json j;
    j["id"] = user.id;
    j["username"] = user.username;
    j["displayName"] = user.display_name;
    j["role"] = user.role;
    j["mustChangePassword"] = user.must_change_password;
    j["perms"] = user.is_admin() ? std::vector<std::string>{"*"} : user.permissions;
    return j;
}

// ---- Passwords ------------------------------------------------------------------------------

namespace {

// The hash a login for a name without an account is verified against, so that such a name
// costs one bcrypt verification like a real one. Computed once; empty when hashing failed.
const std::string& dummy_password_hash() {
    static const std::string hash = [] {
        try {
            return hash_password("velmora-no-account-has-this-password", account_password_cost);
        } catch (const std::exception&) {
            return std::string();
        }
    }();
    return hash;
}

}  // namespace

bool password_matches(std::string_view password, const std::string& stored_hash) {
    try {
        return verify_password(password, stored_hash);
    } catch (const HashError&) {
        return false;
    }
}

std::string load_password_hash(sql::Connection& conn, std::int64_t user_id) {
    auto hash = conn.one<std::string>("SELECT password_hash FROM users WHERE id = ?1", user_id);
    if (!hash) throw sql::Error(SQLITE_NOTFOUND, fmt::format("users row {} not found", user_id));
    return *hash;
}

// ---- Login ----------------------------------------------------------------------------------

std::optional<LoginUserRow> load_login_user(sql::Connection& conn, std::string_view username) {
    try {
        auto st = conn.query(
            "SELECT id, username, password_hash, display_name, role, status, must_change_password "
            "FROM users WHERE username = ?1",
            username);
        if (!st.step()) return std::nullopt;
        return LoginUserRow{st.i64(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5), st.i64(6)};
    } catch (const sql::Error&) {
        return std::nullopt;
    }
}

namespace {

// Counts the failure, records it in the audit log and gives the reply to send.
AppError reject_login(AppState& state, const std::string& key, bool admin, std::string_view ip,
                      std::string_view username) {
    bool locked_now = record_login_failure(key, admin);
    std::string detail = fmt::format("IP {}{}", ip, locked_now ? msg::cooldown_suffix : "");
    {
        auto db = state.lock_db();
        write_audit_log(*db, submitted_user_name(username), msg::login_failed_action, "", std::nullopt, detail);
    }
    if (locked_now) return app_error_unauthorized(login_lock_message(admin ? 60 : 180));
    return app_error_unauthorized(msg::wrong_credentials);
}

}  // namespace

// POST /api/auth/login
http::Response login(AppState& state, http::Request& req) {
    LoginReq body = req.json<LoginReq>();
    if (body.username.empty() || body.password.empty()) throw app_error_bad_request(msg::enter_credentials);

    std::optional<LoginUserRow> row;
    {
        auto db = state.lock_db();
        row = load_login_user(*db, body.username);
    }
    bool admin = row && row->role == "admin";
    const std::string& ip = req.peer.ip;
    std::string key = login_limiter_key(body.username, ip);

    if (auto left = login_lock_remaining(key)) throw app_error_unauthorized(login_lock_message(*left));

    // bcrypt runs here, outside every lock.
    if (!row) {
        (void)password_matches(body.password, dummy_password_hash());
        throw reject_login(state, key, false, ip, body.username);
    }
    if (!password_matches(body.password, row->password_hash)) throw reject_login(state, key, admin, ip, body.username);
    if (row->status != "active") throw app_error_unauthorized(msg::account_disabled);

    clear_login_failures(key);
    CurrentUser user;
    user.id = row->id;
    user.username = row->username;
    user.display_name = row->display_name;
    user.role = row->role;
    user.must_change_password = row->must_change_password != 0;
    if (!admin) {
        auto db = state.lock_db();
        user.permissions = user_permissions(*db, row->id);
    }
    std::string token = issue_token(state.jwt_secret, row->id, row->username, row->role,
                                    body.remember_me ? remembered_token_lifetime_seconds : token_lifetime_seconds);
    nlohmann::ordered_json reply;
    reply["token"] = token;
    reply["user"] = user_json(user);
    return http::json_reply(reply);
}

// ---- Own-account routes ---------------------------------------------------------------------

// GET /api/auth/me
http::Response get_me(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    nlohmann::ordered_json reply;
    reply["user"] = user_json(user);
    return http::json_reply(reply);
}

// GET /api/auth/config
http::Response get_auth_config(AppState& state, http::Request& req) {
    Settings settings = current_settings(state);
    nlohmann::ordered_json reply;
    reply["loginRequired"] = settings.login_required;
    reply["notice"] = msg::free_of_charge_notice();
    return http::json_reply(reply);
}

// POST /api/auth/change-password
http::Response change_password(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    ChangePasswordReq body = req.json<ChangePasswordReq>();
    // The test is on the setting, not on how this request was authenticated.
    if (!current_settings(state).login_required) throw app_error_bad_request(msg::no_own_password);
    std::size_t length = text::char_count(body.new_password);
    if (length < 6 || length > 64) throw app_error_bad_request(msg::new_password_length);

    std::string stored;
    {
        auto db = state.lock_db();
        stored = load_password_hash(*db, user.id);
    }
    // bcrypt runs outside the lock, so other requests do not wait for it.
    if (!password_matches(body.old_password, stored)) throw app_error_bad_request(msg::wrong_old_password);
    std::string new_hash = hash_password(body.new_password, account_password_cost);

    {
        auto db = state.lock_db();
        // Only over the hash that was verified: a password changed meanwhile is not overwritten.
        std::int64_t changed = db->exec(
            "UPDATE users SET password_hash = ?1, must_change_password = 0, tokens_valid_after = ?2, "
            "updated_at = ?3 WHERE id = ?4 AND password_hash = ?5",
            new_hash, now_unix_seconds(), now_timestamp(), user.id, stored);
        if (changed == 0)
            throw app_error_internal(
                sql::Error(SQLITE_NOTFOUND, fmt::format("users row {} vanished or changed during the password change", user.id)));
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// POST /api/auth/profile
http::Response update_profile(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    UpdateProfileReq body = req.json<UpdateProfileReq>();
    std::string username = text::trim(body.username);
    std::string display_name = text::trim(body.display_name);
    validate_username(username);
    if (display_name.empty()) throw app_error_bad_request(msg::display_name_empty);
    if (text::char_count(display_name) > 20) throw app_error_bad_request(msg::display_name_too_long);

    {
        auto db = state.lock_db();
        bool taken = false;
        try {
            taken = db->one<std::int64_t>("SELECT 1 FROM users WHERE username = ?1 AND id != ?2", username, user.id)
                        .has_value();
        } catch (const sql::Error&) {
            // The UNIQUE column still refuses a taken name below.
        }
        if (taken) throw app_error_bad_request(msg::username_taken);
        db->exec("UPDATE users SET username = ?1, display_name = ?2, updated_at = ?3 WHERE id = ?4", username,
                 display_name, now_timestamp(), user.id);
        if (username != user.username) log()->info("用户 {} 将登录账号改为 {}", user.username, username);
    }
    return http::json_reply(nlohmann::json{{"ok", true}, {"username", username}, {"displayName", display_name}});
}
