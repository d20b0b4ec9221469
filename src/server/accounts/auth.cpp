/*
 * Checks logins, slows down repeated wrong passwords and lets users read and change their own
 * account. login fetches the account row, asks the limiter whether the key is locked and verifies
 * the password; then it either goes through reject_login, which counts and records the failure, or
 * clears the counter and issues a token. The limiter is one process-wide object behind its own
 * mutex, and the database lock is taken in short scopes, so neither is held during a bcrypt run.
 * get_me, change_password and update_profile start with authenticate_request, while login and
 * get_auth_config work before sign-in.
 */
#include "server/accounts/auth.hpp"

#include <algorithm>

#include "common/build_settings.hpp"
#include "common/format.hpp"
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
constexpr const char* bad_username = "用户名需为 2-32 位字母、数字或下划线";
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

}  // namespace

void validate_username(std::string_view username) {
    // The ranges are spelled out instead of using isalnum, which depends on the locale. Since only
    // ASCII passes, bytes and characters are the same number for an accepted name.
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

// How many failures inside the window set a lock, and how long it lasts. Administrators get more
// tries and a shorter wait than other names.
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
        // duration_cast drops the fraction: 2.9 s left reads as 2, and 0.4 s would read as 0 while
        // the key is still locked, hence the minimum of 1.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(*it->second.locked_until - now).count();
        return std::max<std::int64_t>(1, secs);
    }
    // Dropping the entire entry lets the key start again from zero failures.
    entries_.erase(it);
    return std::nullopt;
}

// Drops failures that have left the window, adds the new one and compares the number with the
// threshold. For an ordinary key failing at seconds 0, 10 and so on, the tenth failure at 90 locks
// it until 270. Had the tenth come at 300, the one from second 0 would be gone and nine would
// remain.
bool LoginFailures::record_failure(const std::string& key, bool admin) {
    const LimiterClass& cls = admin ? admin_class : ordinary_class;
    auto now = clk::current().steady_now();
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() > prune_above) {
            std::erase_if(entries_, [&](const auto& kv) {
                const Entry& e = kv.second;
                // Setting a lock empties the failure list, so a freshly locked entry looks stale.
                // Without this separate test the sweep would lift its lock.
                bool lock_running = e.locked_until && *e.locked_until > now;
                bool stale = e.failures.empty() || now - e.failures.back() >= stale_entry_age;
                return !lock_running && stale;
            });
        }
        // Taken after the sweep, which would remove a new entry with its still empty list and
        // leave the reference dangling.
        Entry& entry = entries_[key];
        while (!entry.failures.empty() && now - entry.failures.front() >= failure_window) entry.failures.pop_front();
        entry.failures.push_back(now);
        if (entry.failures.size() < cls.threshold) return false;
        entry.locked_until = now + cls.lock_length;
        entry.failures.clear();
    }
    // Logged after the mutex is released, so other logins do not wait for the log output.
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
    // The name is cut the same way as in the audit row. With the IP in the key, failures from one
    // IP do not lock the name for another.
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
    // Adding 59 before the integer division rounds up: 60 s gives 1 minute, 61 s gives 2 and 180 s
    // gives 3.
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
    // The star replaces the list, so login does not load permissions for an administrator.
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
            // The cost has to match that of real account hashes, because it decides how long a
            // verification takes.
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

std::string load_password_hash(ReadDb& conn, std::int64_t user_id) {
    auto hash = conn.one<std::string>("SELECT password_hash FROM users WHERE id = ?1", user_id);
    if (!hash) throw sql::Error(SQLITE_NOTFOUND, fmt::format("users row {} not found", user_id));
    return *hash;
}

// ---- Login ----------------------------------------------------------------------------------

std::optional<LoginUserRow> load_login_user(ReadDb& conn, std::string_view username) {
    try {
        auto st = conn.query(
            "SELECT id, username, password_hash, display_name, role, status, must_change_password "
            "FROM users WHERE username = ?1",
            username);
        if (!st.step()) return std::nullopt;
        // The columns of the SELECT must follow the field order of LoginUserRow; a swap among the
        // five texts would still compile.
        return LoginUserRow{st.i64(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5), st.i64(6)};
    } catch (const sql::Error&) {
        // A failed lookup looks like an unknown name, so login counts it as a failed attempt
        // instead of reporting a server error.
        return std::nullopt;
    }
}

namespace {

// Counts the failure, records it in the audit log and gives the reply to send.
AppError reject_login(AppState& state, const std::string& key, bool admin, std::string_view ip,
                      std::string_view username) {
    // Counted first, because the audit detail and the reply both depend on whether this failure
    // set the lock.
    bool locked_now = record_login_failure(key, admin);
    std::string detail = fmt::format("IP {}{}", ip, locked_now ? msg::cooldown_suffix : "");
    {
        auto db = state.lock_db();
        write_audit_log(*db, submitted_user_name(username), msg::login_failed_action, "", std::nullopt, detail);
    }
    // 60 and 180 repeat the lock_length of admin_class and ordinary_class and have to change with
    // them. They are shown as 1 and 3 minutes.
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
    // A name without an account falls into the ordinary class.
    bool admin = row && row->role == "admin";
    const std::string& ip = req.peer.ip;
    std::string key = login_limiter_key(body.username, ip);

    // While the key is locked even the right password is refused. The attempt costs no bcrypt run
    // and does not count as a further failure.
    if (auto left = login_lock_remaining(key)) throw app_error_unauthorized(login_lock_message(*left));

    // bcrypt runs here, outside every lock.
    if (!row) {
        (void)password_matches(body.password, dummy_password_hash());
        throw reject_login(state, key, false, ip, body.username);
    }
    if (!password_matches(body.password, row->password_hash)) throw reject_login(state, key, admin, ip, body.username);
    // Tested after the password, so a wrong password does not reveal that the account is disabled.
    // Such a login neither adds a failure nor clears earlier ones.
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
    // Issued after the permission lookup, which can still fail. remember_me changes nothing but
    // the lifetime.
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
    // Counted in characters, not bytes, and without trimming, so blanks in the password count too.
    std::size_t length = text::char_count(body.new_password);
    if (length < 6 || length > 64) throw app_error_bad_request(msg::new_password_length);

    // Outlives the lock because it is needed twice: to check the old password and as the condition
    // of the UPDATE.
    std::string stored;
    {
        auto db = state.lock_db();
        stored = load_password_hash(*db, user.id);
    }
    // bcrypt runs outside the lock, so other requests do not wait for it.
    if (!password_matches(body.old_password, stored)) throw app_error_bad_request(msg::wrong_old_password);
    std::string new_hash = hash_password(body.new_password, account_password_cost);

    {
        // A single UPDATE stores the hash, drops the must-change flag and moves tokens_valid_after
        // to the current second, so the three cannot be saved apart.
        auto db = state.lock_db();
        // Only over the hash that was verified: a password changed meanwhile is not overwritten.
        std::int64_t changed = db->exec(
            "UPDATE users SET password_hash = ?1, must_change_password = 0, tokens_valid_after = ?2, "
            "updated_at = ?3 WHERE id = ?4 AND password_hash = ?5",
            new_hash, now_unix_seconds(), now_timestamp(), user.id, stored);
        // No row matched: the account is gone, or its hash is no longer the verified one, as when
        // two changes overlap and the other finishes first.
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
    // Trimmed before the checks, so the limits apply to what is stored and returned.
    std::string username = text::trim(body.username);
    std::string display_name = text::trim(body.display_name);
    validate_username(username);
    if (display_name.empty()) throw app_error_bad_request(msg::display_name_empty);
    if (text::char_count(display_name) > 20) throw app_error_bad_request(msg::display_name_too_long);

    {
        auto db = state.lock_db();
        bool taken = false;
        try {
            // The user's own row is excluded, so saving the profile with an unchanged name is not
            // reported as taken.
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
