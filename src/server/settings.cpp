/*
 * Turns the key/value text rows of system_settings into a Settings value and back, and builds JSON
 * from it for replies. load_settings gathers the rows into a map and reads each field with a
 * lenient parser that yields a default or no value for bad text; settings_to_rows writes the whole
 * set again in one transaction. Functions given an AppState take the database lock themselves,
 * while those given a connection leave locking to the caller. The remaining helpers deal with
 * starting at sign-in, the old settings file and the login background image.
 */
#include "server/settings.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/autostart.hpp"
#include "platform/folders.hpp"
#include "server/error.hpp"
#include "server/state.hpp"

namespace {

using Rows = std::map<std::string, std::string, std::less<>>;

auto& log() {
    static auto lg = logging::get("app_lib::server::settings");
    return lg;
}

// The pointer leads into the map, so it holds only while that row stays in place. The transparent
// comparator of Rows allows the lookup by string_view without building a string.
const std::string* find(const Rows& rows, std::string_view key) {
    auto it = rows.find(key);
    return it == rows.end() ? nullptr : &it->second;
}

std::string text_or_empty(const Rows& rows, std::string_view key) {
    const std::string* v = find(rows, key);
    return v ? *v : std::string();
}

// No value becomes empty text, which parse_stored_integer reads back as no value, so an unset id
// survives a save and a load.
template <class Opt>
std::string optional_int_text(const Opt& v) {
    return v ? std::to_string(*v) : std::string();
}

// A finite double as a JSON number, anything else as null.
nlohmann::json finite_or_null(const std::optional<double>& v) {
    // JSON has no infinity or NaN, yet parse_stored_double accepts both from a row, so they are
    // filtered out here.
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}

// The replies of this file, kept together.
namespace msg {
constexpr const char* program_path_unknown = "设置失败:无法确定程序位置";
constexpr const char* autostart_failed = "设置开机自启动失败";
constexpr const char* autostart_not_written = "写入开机自启动失败,请检查系统权限";
}  // namespace msg

}  // namespace

// Accepts one optional sign followed by decimal digits and nothing else: "+7" gives 7, while " 7",
// "7.0" and "" give no value. Numbers outside the signed 64-bit range also give no value instead
// of being clamped.
std::optional<std::int64_t> parse_stored_integer(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // Catches a lone "+" or "-" as well as empty text.
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse the magnitude as unsigned so that the most negative value is still accepted.
    std::uint64_t mag = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), mag);
    // With only digits left, this fails just for a magnitude above the unsigned 64-bit range.
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    if (negative) {
        // The negative side reaches one further than the positive: 9223372036854775808 passes here
        // but is refused below when there is no minus.
        if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
        // The subtraction is unsigned and wraps: a magnitude of 5 becomes 2^64 - 5, which converts
        // to -5. Converting first and negating afterwards would overflow for the most negative
        // value.
        return static_cast<std::int64_t>(0 - mag);
    }
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(mag);
}

// Reads plain and exponent forms and, in any letter case, "inf", "infinity" and "nan". The sign is
// taken off first because from_chars does not accept a leading plus.
std::optional<double> parse_stored_double(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    std::string lower = text::ascii_lower(t);
    double v = 0;
    if (lower == "inf" || lower == "infinity") {
        v = std::numeric_limits<double>::infinity();
    } else if (lower == "nan") {
        v = std::numeric_limits<double>::quiet_NaN();
    } else {
        // Digits with an optional fraction and exponent; from_chars alone would also take
        // "nan(...)" and hexadecimal-looking forms, so check the characters first.
        bool digit = false;
        for (char c : t) {
            if (c >= '0' && c <= '9') digit = true;
            else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return std::nullopt;
        }
        // Text made only of permitted signs, such as "." or "e", holds no number.
        if (!digit) return std::nullopt;
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
        // Everything must be consumed: "1.2.3" stops at the second dot and is refused.
        if (ptr != t.data() + t.size()) return std::nullopt;
        if (ec == std::errc::result_out_of_range) {
            // Overflow reads as infinity and underflow as zero, as a decimal reader does.
            std::size_t e = t.find_first_of("eE");
            // "1e999" therefore reads as infinity and "1e-999" as zero.
            bool negative_exponent = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
            v = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (ec != std::errc()) {
            return std::nullopt;
        }
    }
    // Applied last so that it also covers infinity and zero: "-inf" gives negative infinity and
    // "-0" a negative zero.
    return negative ? -v : v;
}

// Writes the shortest fixed-notation digits that read back as the same double, so 113.25 is stored
// as "113.25" and 1e21 is written out without an exponent. The longest finite double needs fewer
// than 340 characters in this form, which the buffer holds.
std::string stored_double_text(double v) {
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
    return std::string(buf, ptr);
}

// The default applies only when the row is missing. A row with other text, even "" or "TRUE",
// reads as false although the default may be true.
bool setting_bool(const Rows& rows, std::string_view key, bool def) {
    const std::string* v = find(rows, key);
    if (!v) return def;
    return *v == "true" || *v == "1";
}

std::optional<std::int64_t> setting_i64(const Rows& rows, std::string_view key) {
    const std::string* v = find(rows, key);
    return v ? parse_stored_integer(*v) : std::nullopt;
}

std::optional<double> setting_f64(const Rows& rows, std::string_view key) {
    const std::string* v = find(rows, key);
    return v ? parse_stored_double(*v) : std::nullopt;
}

Settings load_settings(sql::Connection& conn) {
    Rows rows;
    try {
        auto st = conn.query("SELECT key, value FROM system_settings");
        while (st.step()) rows[st.text(0)] = st.text(1);
    } catch (const sql::Error&) {
        // Rows read before the error are dropped too, so a failed query gives the same result as
        // an empty table and not a mix of stored and default values.
        rows.clear();
    }
    Settings s;
    s.close_to_tray = setting_bool(rows, "closeToTray", true);
    s.auto_start = setting_bool(rows, "autoStart", false);
    s.village_name = text_or_empty(rows, "villageName");
    // Empty text is how settings_to_rows stores a missing extension, so it must not come back as a
    // present but empty one.
    if (std::string bg = text_or_empty(rows, "bgExt"); !bg.empty()) s.bg_ext = bg;
    s.apihz_id = text_or_empty(rows, "apihzId");
    s.apihz_key = text_or_empty(rows, "apihzKey");
    s.family_module_id = setting_i64(rows, "familyModuleId");
    s.family_idcard_field_id = setting_i64(rows, "familyIdcardFieldId");
    s.family_household_field_id = setting_i64(rows, "familyHouseholdFieldId");
    s.tianditu_tk = text_or_empty(rows, "tiandituTk");
    s.field_map_lng = setting_f64(rows, "fieldMapLng");
    s.field_map_lat = setting_f64(rows, "fieldMapLat");
    // A zoom beyond 32 bits is ignored, since the cast would otherwise turn 4294967301 into 5.
    if (auto z = setting_i64(rows, "fieldMapZoom");
        z && *z >= std::numeric_limits<std::int32_t>::min() && *z <= std::numeric_limits<std::int32_t>::max())
        s.field_map_zoom = static_cast<std::int32_t>(*z);
    s.login_required = setting_bool(rows, "loginRequired", false);
    return s;
}

Settings current_settings(AppState& state) {
    auto db = state.lock_db();
    return load_settings(*db);
}

// Replaces every key, so the caller must pass a complete Settings, usually a loaded one with some
// fields changed; a field left at its default overwrites the stored value.
void settings_to_rows(sql::Connection& conn, const Settings& s) {
    const std::string now = now_timestamp();
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    auto d = [](const std::optional<double>& v) { return v ? stored_double_text(*v) : std::string(); };
    const std::pair<const char*, std::string> rows[] = {
        {"closeToTray", b(s.close_to_tray)},
        {"autoStart", b(s.auto_start)},
        {"villageName", s.village_name},
        {"bgExt", s.bg_ext.value_or("")},
        {"apihzId", s.apihz_id},
        {"apihzKey", s.apihz_key},
        {"familyModuleId", optional_int_text(s.family_module_id)},
        {"familyIdcardFieldId", optional_int_text(s.family_idcard_field_id)},
        {"familyHouseholdFieldId", optional_int_text(s.family_household_field_id)},
        {"tiandituTk", s.tianditu_tk},
        {"fieldMapLng", d(s.field_map_lng)},
        {"fieldMapLat", d(s.field_map_lat)},
        {"fieldMapZoom", optional_int_text(s.field_map_zoom)},
        {"loginRequired", b(s.login_required)},
    };
    // The commit comes after the last row, so an exception midway leaves the function before any
    // of the new values are committed.
    sql::Transaction tx(conn);
    auto st = conn.query(
        "INSERT INTO system_settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
    for (const auto& [key, value] : rows) {
        // A statement that has been stepped must be reset before it can be bound and run again.
        st.reset();
        st.bind_all(key, value, now);
        st.step();
    }
    tx.commit();
}

// For a caller that already holds the database lock, for example to load, change and store without
// another writer in between. A database error is logged and becomes an AppError with status 500.
void store_settings_locked(sql::Connection& conn, const Settings& s) {
    try {
        settings_to_rows(conn, s);
    } catch (const sql::Error& e) {
        log()->error("写入 system_settings 失败: {}", e.what());
        throw AppError{std::string("无法保存系统设置: ") + e.what(), 500};
    }
}

void store_settings(AppState& state, const Settings& s) {
    auto db = state.lock_db();
    store_settings_locked(*db, s);
}

// Missing values appear as null here, unlike the empty text used in the rows. The coordinates take
// finite_or_null instead of opt because a present double may still be unfit for JSON.
nlohmann::json settings_to_json(const Settings& s) {
    auto opt = [](const auto& v) -> nlohmann::json {
        if (!v) return nullptr;
        return *v;
    };
    auto dbl = finite_or_null;
    return nlohmann::json{
        {"closeToTray", s.close_to_tray},
        {"autoStart", s.auto_start},
        {"villageName", s.village_name},
        {"bgExt", opt(s.bg_ext)},
        {"apihzId", s.apihz_id},
        {"apihzKey", s.apihz_key},
        {"familyModuleId", opt(s.family_module_id)},
        {"familyIdcardFieldId", opt(s.family_idcard_field_id)},
        {"familyHouseholdFieldId", opt(s.family_household_field_id)},
        {"tiandituTk", s.tianditu_tk},
        {"fieldMapLng", dbl(s.field_map_lng)},
        {"fieldMapLat", dbl(s.field_map_lat)},
        {"fieldMapZoom", opt(s.field_map_zoom)},
        {"loginRequired", s.login_required},
    };
}

// The extension comes without its dot: "png" gives branding/login-bg.png under the data folder.
std::filesystem::path login_background_path(const AppState& state, std::string_view extension) {
    return state.data_dir / "branding" / ("login-bg." + std::string(extension));
}

// Clears all three family keys together when the row named by key holds id, and returns whether
// that happened. With "familyModuleId" and 7, a stored "7" empties the three, while a stored "8"
// leaves them alone. The comparison is on text, which works because settings_to_rows writes ids
// with std::to_string too.
bool clear_family_settings(sql::Connection& conn, std::string_view key, std::int64_t id) {
    // One statement: the check and the clearing cannot be separated by another writer.
    conn.exec(
        "UPDATE system_settings SET value = '', updated_at = ?3 "
        "WHERE key IN ('familyModuleId', 'familyIdcardFieldId', 'familyHouseholdFieldId') "
        "AND EXISTS (SELECT 1 FROM system_settings WHERE key = ?1 AND value = ?2)",
        key, std::to_string(id), now_timestamp());
    return conn.changes() > 0;
}

// Changes only the system's start entry; auto_start in the stored settings is left to the caller.
// Returning normally means the change counts as done, and failures arrive as an AppError with
// status 400.
void set_autostart(bool enable) {
    std::filesystem::path program;
    try {
        program = platform::current_executable();
    } catch (const std::exception& e) {
        log()->error("获取程序路径失败: {}", e.what());
        throw AppError{msg::program_path_unknown, 400};
    }
    auto& backend = platform::autostart();
    platform::AutostartResult result = enable ? backend.enable(program) : backend.disable();
    switch (result.outcome) {
        case platform::AutostartOutcome::Done:
            break;
        case platform::AutostartOutcome::Failed:
            // For disabling too: the entry is still in place, so the program would keep starting
            // at sign-in while the settings said it does not.
            log()->error("调用 reg.exe 失败: {}", result.error);
            throw AppError{msg::autostart_failed, 400};
        case platform::AutostartOutcome::NotWritten:
            // Removing counts as done whatever the back end said about a value that was not there.
            if (enable) throw AppError{msg::autostart_not_written, 400};
            break;
    }
    log()->info("开机自启动已{}", enable ? "开启" : "关闭");
}

// No value means the old file gives no answer, whether it is missing, malformed or lacks the key,
// so a caller can tell that apart from a stored false.
std::optional<bool> read_close_to_tray(const std::filesystem::path& legacy_settings) {
    std::ifstream in(legacy_settings, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto j = nlohmann::json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;  // a parse failure is "discarded", not an object
    auto it = j.find("closeToTray");
    // The type is checked first because get<bool> throws on other types; a quoted "true" counts as
    // absent.
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Expects no leading dot and returns lower case: "PNG" becomes "png", ".png" is refused. "jpeg" is
// not folded into "jpg", so the two lead to different file names in login_background_path.
std::optional<std::string> accepted_background_ext(std::string_view ext) {
    std::string lower = text::ascii_lower(ext);
    if (lower == "jpg" || lower == "png" || lower == "jpeg" || lower == "webp") return lower;
    return std::nullopt;
}

// The comparison is case-sensitive and relies on the lower-case form from accepted_background_ext;
// whatever is neither "png" nor "webp" is served as JPEG.
std::string background_content_type(std::string_view ext) {
    if (ext == "png") return "image/png";
    if (ext == "webp") return "image/webp";
    return "image/jpeg";
}

// The file's last write time in whole seconds since 1970, so two writes within the same second
// share a version. A missing or unreadable file gives no value instead of an exception.
std::optional<std::int64_t> background_version(const std::filesystem::path& file) {
    std::error_code ec;
    auto written = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    // The epoch of file_clock differs between standard libraries, so the time is moved to the
    // system clock before it is counted.
    auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    if (since_epoch.count() < 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// Carries just the map fields of Settings; an unset or non-finite coordinate and an unset zoom
// become null.
nlohmann::json map_config_json(const Settings& s) {
    return nlohmann::json{
        {"tk", s.tianditu_tk},
        {"lng", finite_or_null(s.field_map_lng)},
        {"lat", finite_or_null(s.field_map_lat)},
        {"zoom", s.field_map_zoom ? nlohmann::json(*s.field_map_zoom) : nlohmann::json(nullptr)},
    };
}
