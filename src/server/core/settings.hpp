#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/request.hpp"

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

    // Every key may be left out and takes its default; the optional keys also take null. The old
    // settings file may hold the values as an array in this order.
    static auto describe() {
        return http::record("Settings",
                            http::def("closeToTray", &Settings::close_to_tray),
                            http::def("autoStart", &Settings::auto_start),
                            http::def("villageName", &Settings::village_name),
                            http::opt("bgExt", &Settings::bg_ext),
                            http::def("apihzId", &Settings::apihz_id),
                            http::def("apihzKey", &Settings::apihz_key),
                            http::opt("familyModuleId", &Settings::family_module_id),
                            http::opt("familyIdcardFieldId", &Settings::family_idcard_field_id),
                            http::opt("familyHouseholdFieldId", &Settings::family_household_field_id),
                            http::def("tiandituTk", &Settings::tianditu_tk),
                            http::opt("fieldMapLng", &Settings::field_map_lng),
                            http::opt("fieldMapLat", &Settings::field_map_lat),
                            http::opt("fieldMapZoom", &Settings::field_map_zoom),
                            http::def("loginRequired", &Settings::login_required))
            .also_positional();
    }
};

// Never fails: a failed query gives the default record.
Settings load_settings(ReadDb& conn);
// Locks the shared connection for the read; the caller must not hold it.
Settings current_settings(AppState& state);
// Writes all 14 keys in one transaction with one updated_at; throws sql::Error.
void settings_to_rows(WriteDb& conn, const Settings& s);
// Locks the shared connection; a failure is logged and answered as 500 "无法保存系统设置: ...".
void store_settings(AppState& state, const Settings& s);
// Same, on a connection the caller already holds (read-change-store under one hold of the lock).
void store_settings_locked(WriteDb& conn, const Settings& s);

// The 14 keys in ascending byte order; absent values as null, doubles with a fraction part.
nlohmann::json settings_to_json(const Settings& s);

std::filesystem::path login_background_path(const AppState& state, std::string_view extension);

// The stored text forms, exposed for the other readers of system_settings.
bool setting_bool(const std::map<std::string, std::string, std::less<>>& rows, std::string_view key, bool def);
std::optional<std::int64_t> setting_i64(const std::map<std::string, std::string, std::less<>>& rows,
                                        std::string_view key);
std::optional<double> setting_f64(const std::map<std::string, std::string, std::less<>>& rows, std::string_view key);
std::string stored_double_text(double v);

// ---- Family keys -----------------------------------------------------------------------------

// When the family key `key` (familyModuleId, familyIdcardFieldId or familyHouseholdFieldId)
// names `id`, empties all three family keys in one statement and gives true; otherwise changes
// nothing and gives false. Throws sql::Error.
bool clear_family_settings(WriteDb& conn, std::string_view key, std::int64_t id);

// ---- Autostart --------------------------------------------------------------------------------

// Adds (enable) or removes the entry that starts the program at sign-in, through
// platform::autostart(). Throws AppError 400 when the program path is unknown, when the back end
// could not do its work, or when enabling could not write the entry.
void set_autostart(bool enable);

// ---- The old settings file ------------------------------------------------------------------

// Takes the old settings.json over into system_settings while the table holds no settings
// (rows other than loginRequired): copies the old login background into branding_dir and renames
// the old files with ".migrated" appended. Every failure is logged; nothing reaches the caller.
// Runs on the server's connection before it is shared.
void migrate_legacy_settings(WriteDb& conn, const std::filesystem::path& legacy_settings,
                             const std::filesystem::path& branding_dir);

// closeToTray of the old settings file when it is a JSON object holding a boolean there.
std::optional<bool> read_close_to_tray(const std::filesystem::path& legacy_settings);

// ---- Branding -------------------------------------------------------------------------------

inline constexpr std::size_t max_background_bytes = 8388608;

// The lower-cased extension when it is one the upload takes (jpg, png, jpeg, webp).
std::optional<std::string> accepted_background_ext(std::string_view ext);
// image/png, image/webp, else image/jpeg.
std::string background_content_type(std::string_view ext);
// The background's modification time in whole seconds since 1970, when the file can be read
// and is not older than 1970.
std::optional<std::int64_t> background_version(const std::filesystem::path& file);

// {"lat", "lng", "tk", "zoom"}: non-finite coordinates as null.
nlohmann::json map_config_json(const Settings& s);

// ---- Routes -----------------------------------------------------------------------------------

// GET /api/system/settings (administrators)
http::Response get_settings(AppState& state, http::Request& req);
// POST /api/system/settings (administrators): body Settings; the body's bgExt is ignored.
http::Response update_settings(AppState& state, http::Request& req);
// GET /api/system/branding (public)
http::Response get_branding(AppState& state, http::Request& req);
// GET /api/system/branding/bg (public)
http::Response get_login_background(AppState& state, http::Request& req);
// POST /api/system/branding/bg?ext=png (administrators): the picture's bytes as the body.
http::Response upload_login_background(AppState& state, http::Request& req);
// DELETE /api/system/branding/bg (administrators)
http::Response delete_login_background(AppState& state, http::Request& req);
// GET /api/system/map-config (every signed-in user)
http::Response get_map_config(AppState& state, http::Request& req);
