/*
 * Resets the password of every user with the admin role when a marker file lies in the data
 * folder. The order carries the guarantee: hash first, then a single UPDATE, then removal of the
 * marker, then the audit entry. A failure up to and including the UPDATE leaves the marker in
 * place, so a later call can try again.
 */
#include "server/accounts/admin_rescue.hpp"

#include <system_error>

#include "common/build_settings.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/audit.hpp"
#include "server/core/error.hpp"
#include "server/core/password.hpp"

namespace {

auto& admin_rescue_log() {
    static auto lg = logging::get("app_lib::server::admin_rescue");
    return lg;
}

constexpr std::string_view marker_stem = "reset-admin-password";
constexpr int rescue_hash_cost = 12;

// Folds only A to Z, independent of locale; other bytes must be equal as they are.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// Only the last extension is cut off: Reset-Admin-Password.TXT matches,
// reset-admin-password.txt.bak does not. A leading dot does not start an extension.
bool is_rescue_marker_name(std::string_view name) {
    auto dot = name.rfind('.');
    std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    // The stem is compared with an ASCII word, so a stem holding any non-ASCII byte (and thus any
    // stem that is not valid UTF-8) never matches.
    return ascii_iequal(stem, marker_stem);
}

std::optional<std::filesystem::path> find_rescue_marker(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(data_dir, ec);
    // A folder that cannot be read counts as holding no marker.
    if (ec) return std::nullopt;
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        // Kept apart from ec so that an entry whose type cannot be read is skipped without ending
        // the scan.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || type_ec) continue;
        if (is_rescue_marker_name(it->path().filename().native())) return it->path();
    }
    return std::nullopt;
}

bool admin_rescue_check(WriteDb& conn, const std::filesystem::path& data_dir) {
    try {
        auto marker = find_rescue_marker(data_dir);
        if (!marker) return false;

        std::string hash;
        try {
            // Done before the database is touched, so a hashing failure changes no account.
            hash = hash_password(build_settings::rescue_password, rescue_hash_cost);
        } catch (const std::exception& e) {
            admin_rescue_log()->error("admin_rescue：bcrypt 失败，忘密重置中止：{}", e.what());
            return false;
        }

        std::int64_t now_secs = now_unix_seconds();
        std::string now_text = now_timestamp();
        std::int64_t n = 0;
        try {
            n = conn.exec(
                "UPDATE users SET password_hash = ?1, must_change_password = 1, tokens_valid_after = ?2, "
                "updated_at = ?3 WHERE role = 'admin'",
                hash, now_secs, now_text);
        } catch (const sql::Error& e) {
            // Keep the marker: deleting it now would lose the rescue without a trace.
            admin_rescue_log()->error("admin_rescue：重置管理员密码失败，标记文件保留，下次启动时重试：{}", e.what());
            return false;
        }

        std::error_code rm_ec;
        std::filesystem::remove(*marker, rm_ec);
        // Only a warning, since the passwords are already reset; a marker left behind would
        // trigger another reset at the next check.
        if (rm_ec)
            admin_rescue_log()->warn("admin_rescue：标记文件删除失败（{}）：{} —— 请手动删除", marker->string(), rm_ec.message());

        std::string file_name = marker->filename().string();
        // The stem is known to be ASCII here, but the extension may hold any bytes, and the name
        // goes into the audit text.
        if (!text::is_valid_utf8(file_name)) file_name = "?";
        write_audit_log(conn, "system", "admin 密码逃生口触发", "auth", std::nullopt,
                        fmt::format("标记文件 {} 触发，{} 个管理员账号已重置为临时密码（详见登录页的「忘记密码」指引）",
                                    file_name, n));
        admin_rescue_log()->warn("[admin 密码逃生口] {} 个管理员账号已重置；详见登录页「忘记密码」指引获取临时密码。", n);
        // False also covers a marker that was handled while no admin row existed.
        return n > 0;
    } catch (const std::exception& e) {
        // Nothing this step meets may stop the server from starting.
        admin_rescue_log()->error("admin_rescue：{}", e.what());
        return false;
    }
}
