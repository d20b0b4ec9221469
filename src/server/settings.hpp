#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"

struct AppState;

// The system settings users change: one row per key in system_settings, read fresh every time.
struct Settings {
    bool close_to_tray = true;
    bool auto_start = false;
    std::string village_name;
    std::optional<std::string> bg_ext;
    std::string apihz_id;
    std::string apihz_key;
    std::optional<std::int64_t> family_module_id;
    std::optional<std::int64_t> family_idcard_field_id;
    std::optional<std::int64_t> family_household_field_id;
    std::string tianditu_tk;
    std::optional<double> field_map_lng;
    std::optional<double> field_map_lat;
    std::optional<std::int32_t> field_map_zoom;
    bool login_required = false;

    bool operator==(const Settings&) const = default;
};

// Never fails: a failed query gives the default record.
Settings load_settings(sql::Connection& conn);
// Locks the shared connection for the read; the caller must not hold it.
Settings current_settings(AppState& state);
// Writes all 14 keys in one transaction with one updated_at; throws sql::Error.
void settings_to_rows(sql::Connection& conn, const Settings& s);
// Locks the shared connection; a failure is logged and answered as 500 "无法保存系统设置: ...".
void store_settings(AppState& state, const Settings& s);
// Same, on a connection the caller already holds (read-change-store under one hold of the lock).
void store_settings_locked(sql::Connection& conn, const Settings& s);

// The 14 keys in ascending byte order; absent values as null, doubles with a fraction part.
nlohmann::json settings_to_json(const Settings& s);

std::filesystem::path login_background_path(const AppState& state, std::string_view extension);

// The stored text forms, exposed for the other readers of system_settings.
bool setting_bool(const std::map<std::string, std::string, std::less<>>& rows, std::string_view key, bool def);
std::optional<std::int64_t> setting_i64(const std::map<std::string, std::string, std::less<>>& rows,
                                        std::string_view key);
std::optional<double> setting_f64(const std::map<std::string, std::string, std::less<>>& rows, std::string_view key);
std::optional<std::int64_t> parse_stored_integer(std::string_view text);
std::optional<double> parse_stored_double(std::string_view text);
std::string stored_double_text(double v);
