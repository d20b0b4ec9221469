/*
 * Keeps the system settings as key and text rows in system_settings and serves them, with the
 * login picture, over HTTP. Reading copies the rows out, then builds a Settings value in which
 * absent keys take defaults; writing puts the whole set back in one transaction. A change that
 * builds on stored values holds the handle from lock_db across both the load and the store. Only
 * the picture's extension is stored, so an upload writes the file before the settings name it, and
 * a deletion clears the name before the file goes. An old settings file is taken over while the
 * table holds no row besides loginRequired.
 */
#include "server/core/settings.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/autostart.hpp"
#include "platform/folders.hpp"
#include "server/core/authentication.hpp"
#include "server/core/data_folder_parts.hpp"
#include "server/core/error.hpp"
#include "server/core/helpers.hpp"
#include "server/core/state.hpp"

namespace {

using Rows = std::map<std::string, std::string, std::less<>>;

auto& settings_log() {
    static auto lg = logging::get("app_lib::server::settings");
    return lg;
}

// The pointer leads into the map and lasts as long as the entry does. Null means the key is
// absent, which setting_bool must tell apart from a stored empty text.
const std::string* find(const Rows& rows, std::string_view key) {
    auto it = rows.find(key);
    return it == rows.end() ? nullptr : &it->second;
}

std::string text_or_empty(const Rows& rows, std::string_view key) {
    const std::string* v = find(rows, key);
    return v ? *v : std::string();
}

// Nothing becomes the empty text, so that storing it overwrites the number an earlier save left in
// the row.
template <class Opt>
std::string optional_int_text(const Opt& v) {
    return v ? std::to_string(*v) : std::string();
}

// A finite double as a JSON number, anything else as null.
nlohmann::json finite_or_null(const std::optional<double>& v) {
    // JSON has no notation for NaN or infinity, so these are answered like a missing value.
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}

// The replies of this file, kept together.
namespace msg {
constexpr const char* program_path_unknown = "设置失败:无法确定程序位置";
constexpr const char* autostart_failed = "设置开机自启动失败";
constexpr const char* autostart_not_written = "写入开机自启动失败,请检查系统权限";
constexpr const char* village_name_too_long = "村庄名称最多 20 个字";
constexpr const char* background_ext_refused = "仅支持 jpg / png / webp 格式的图片";
constexpr const char* background_empty = "图片内容为空";
constexpr const char* background_too_large = "图片不能超过 8MB,请压缩后再上传";
constexpr const char* background_not_set = "未设置背景图片";
constexpr const char* background_missing = "背景图片不存在";
}  // namespace msg

constexpr std::size_t max_village_name_chars = 20;

// The operating system's text of a file-system failure.
std::string os_error_text(const std::exception& e) {
    // The what() of a std::system_error can carry extra context such as paths, which the callers
    // already put in their message; the code's own message is the bare reason. Other exceptions
    // have only what().
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
    return e.what();
}

// An extension named by the old settings file becomes part of a file name; one that would
// leave the folder it is meant for names no picture.
bool plain_file_name_part(std::string_view ext) {
    // The length 3 is given because the set ends in a NUL character, which a view made from the
    // plain literal would lose.
    return ext.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Appends to the whole name instead of replacing the extension: "settings.json" with ".migrated"
// gives "settings.json.migrated".
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
    auto out = p;
    out += std::string(suffix);
    return out;
}

}  // namespace

// Without a precision, std::to_chars writes the shortest digits that read back as the same double,
// and the fixed format keeps exponents out: 116.25 gives "116.25", 1e21 a 1 with 21 zeros. The
// largest double needs 309 digits and the tiniest ones fewer than 350 characters, so 400 bytes are
// enough.
std::string stored_double_text(double v) {
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
    return std::string(buf, ptr);
}

// The default stands in for an absent row only. A row that is there counts as true for exactly
// "true" or "1"; any other text, the empty one and "TRUE" included, is false even where the
// default is true.
bool setting_bool(const Rows& rows, std::string_view key, bool def) {
    const std::string* v = find(rows, key);
    if (!v) return def;
    return *v == "true" || *v == "1";
}

std::optional<std::int64_t> setting_i64(const Rows& rows, std::string_view key) {
    const std::string* v = find(rows, key);
    return v ? text::parse_i64(*v) : std::nullopt;
}

std::optional<double> setting_f64(const Rows& rows, std::string_view key) {
    const std::string* v = find(rows, key);
    return v ? text::parse_decimal(*v, true) : std::nullopt;
}

namespace {

using StoredRows = std::vector<std::pair<std::string, std::string>>;

// The stored rows as they are: the only part of reading the settings that needs the connection.
StoredRows read_setting_rows(ReadDb& conn) {
    // The rows are copied out as plain text, so the result does not depend on the connection or
    // the statement once this returns.
    StoredRows rows;
    try {
        auto st = conn.query("SELECT key, value FROM system_settings");
        while (st.step()) rows.emplace_back(st.text(0), st.text(1));
    } catch (const sql::Error&) {
        // A failure partway may have left some rows behind. Dropping them gives the defaults
        // throughout instead of a mixture of stored and default values; the caller is not told of
        // the failure.
        rows.clear();
    }
    return rows;
}

Settings settings_from_rows(StoredRows stored) {
    Rows rows;
    // The vector was passed by value and belongs to this function, so its texts are moved into the
    // map, not copied.
    for (auto& [key, value] : stored) rows[std::move(key)] = std::move(value);
    Settings s;
    s.close_to_tray = setting_bool(rows, "closeToTray", true);
    s.auto_start = setting_bool(rows, "autoStart", false);
    s.village_name = text_or_empty(rows, "villageName");
    // settings_to_rows stores a missing background as the empty text, so empty has to read back as
    // no background and not as an extension of no characters.
    if (std::string bg = text_or_empty(rows, "bgExt"); !bg.empty()) s.bg_ext = bg;
    s.apihz_id = text_or_empty(rows, "apihzId");
    s.apihz_key = text_or_empty(rows, "apihzKey");
    s.family_module_id = setting_i64(rows, "familyModuleId");
    s.family_idcard_field_id = setting_i64(rows, "familyIdcardFieldId");
    s.family_household_field_id = setting_i64(rows, "familyHouseholdFieldId");
    s.tianditu_tk = text_or_empty(rows, "tiandituTk");
    s.field_map_lng = setting_f64(rows, "fieldMapLng");
    s.field_map_lat = setting_f64(rows, "fieldMapLat");
    // A number outside 32 bits is ignored and the zoom keeps its initial state. A bare cast would
    // turn 4294967297 into 1, a plausible but wrong zoom.
    if (auto z = setting_i64(rows, "fieldMapZoom");
        z && *z >= std::numeric_limits<std::int32_t>::min() && *z <= std::numeric_limits<std::int32_t>::max())
        s.field_map_zoom = static_cast<std::int32_t>(*z);
    s.login_required = setting_bool(rows, "loginRequired", false);
    return s;
}

}  // namespace

Settings load_settings(ReadDb& conn) { return settings_from_rows(read_setting_rows(conn)); }

Settings current_settings(AppState& state) {
    StoredRows rows;
    {
        // The inner block gives the read handle back before the texts are parsed, so it is held
        // for the query alone.
        auto db = state.read_db();
        rows = read_setting_rows(*db);
    }
    return settings_from_rows(std::move(rows));
}

// Writes the whole set, not just what changed, and stamps every row with the same time. The caller
// supplies the write handle, and sql::Error passes through: store_settings_locked turns it into a
// reply, the takeover of the old file logs it.
void settings_to_rows(WriteDb& conn, const Settings& s) {
    const std::string now = now_timestamp();
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    auto d = [](const std::optional<double>& v) { return v ? stored_double_text(*v) : std::string(); };
    // Keys and text forms must match what settings_from_rows reads. A new setting needs its line
    // here, there and in settings_to_json, or it is lost on the next save or missing from the
    // reply. Absent values are listed as empty text, since a row left out would keep its old
    // value.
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
    // One transaction for all rows: commit is reached only after the last one, so a failure in
    // between does not leave half of a new set beside half of the old.
    sql::Transaction tx(conn);
    auto st = conn.query(
        "INSERT INTO system_settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
    for (const auto& [key, value] : rows) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come before the next row is bound.
        st.reset();
        st.bind_all(key, value, now);
        st.step();
    }
    tx.commit();
}

// For callers that already hold the write handle, because they load, change and store under one
// hold. A database failure is logged and becomes an AppError 500 that carries the database's text.
void store_settings_locked(WriteDb& conn, const Settings& s) {
    try {
        settings_to_rows(conn, s);
    } catch (const sql::Error& e) {
        settings_log()->error("写入 system_settings 失败: {}", e.what());
        throw AppError{std::string("无法保存系统设置: ") + e.what(), 500};
    }
}

// Takes the write handle itself, so it suits a complete Settings value that does not depend on
// what is stored at that moment.
void store_settings(AppState& state, const Settings& s) {
    auto db = state.lock_db();
    store_settings_locked(*db, s);
}

nlohmann::json settings_to_json(const Settings& s) {
    // Absent values become null in the reply, where the rows hold an empty text.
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

// The extension is the only variable part: "png" gives login-bg.png in the branding folder.
// Pictures of different extensions are therefore separate files, and replacing one by another
// leaves the first to be removed.
std::filesystem::path login_background_path(const AppState& state, std::string_view extension) {
    return state.data_dir / branding_folder / ("login-bg." + std::string(extension));
}

// Blanks the module setting and both field settings together when the row named by key holds
// exactly this id as decimal text. With key familyModuleId and id 7, a stored "7" clears all three
// and gives true; a stored "8" changes no row and gives false.
bool clear_family_settings(WriteDb& conn, std::string_view key, std::int64_t id) {
    // One statement: the check and the clearing cannot be separated by another writer.
    conn.exec(
        "UPDATE system_settings SET value = '', updated_at = ?3 "
        "WHERE key IN ('familyModuleId', 'familyIdcardFieldId', 'familyHouseholdFieldId') "
        "AND EXISTS (SELECT 1 FROM system_settings WHERE key = ?1 AND value = ?2)",
        key, std::to_string(id), now_timestamp());
    return conn.changes() > 0;
}

void set_autostart(bool enable) {
    std::filesystem::path program;
    try {
        program = platform::current_executable();
    } catch (const std::exception& e) {
        settings_log()->error("获取程序路径失败: {}", e.what());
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
            settings_log()->error("调用 reg.exe 失败: {}", result.error);
            throw AppError{msg::autostart_failed, 400};
        case platform::AutostartOutcome::NotWritten:
            // Removing counts as done whatever the back end said about a value that was not there.
            if (enable) throw AppError{msg::autostart_not_written, 400};
            break;
    }
    settings_log()->info("开机自启动已{}", enable ? "开启" : "关闭");
}

// Reads this one flag straight from the old settings file, without the database. An unreadable
// file, text that is not a JSON object, a missing key and a value that is not a boolean (1 or
// "true") all give nothing, so the caller can choose its own default.
std::optional<bool> read_close_to_tray(const std::filesystem::path& legacy_settings) {
    std::string ignored;
    auto bytes = read_file_bytes(legacy_settings, ignored);
    if (!bytes) return std::nullopt;
    auto j = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;  // a parse failure is "discarded", not an object
    auto it = j.find("closeToTray");
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Gives back the lowered form, which becomes both the file name and the stored bgExt: "PNG" is
// kept as "png". "jpg" and "jpeg" stay distinct and so name two different files.
std::optional<std::string> accepted_background_ext(std::string_view ext) {
    std::string lower = text::ascii_lower(ext);
    if (lower == "jpg" || lower == "png" || lower == "jpeg" || lower == "webp") return lower;
    return std::nullopt;
}

// Expects the lower-case form. Everything but png and webp is sent as JPEG, which covers jpg and
// jpeg and also any other extension taken over from the old settings file.
std::string background_content_type(std::string_view ext) {
    if (ext == "png") return "image/png";
    if (ext == "webp") return "image/webp";
    return "image/jpeg";
}

// The version is the file's last write time in whole seconds, so it moves when a later upload
// replaces the picture. A file that is missing gives nothing, which get_branding uses as its test
// for whether there is a picture.
std::optional<std::int64_t> background_version(const std::filesystem::path& file) {
    std::error_code ec;
    auto written = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    // The epoch of the file clock differs between standard libraries, so the time is converted to
    // the system clock, which counts from 1970, before the seconds are taken.
    auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    if (since_epoch.count() < 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

nlohmann::json map_config_json(const Settings& s) {
    return nlohmann::json{
        {"tk", s.tianditu_tk},
        {"lng", finite_or_null(s.field_map_lng)},
        {"lat", finite_or_null(s.field_map_lat)},
        {"zoom", s.field_map_zoom ? nlohmann::json(*s.field_map_zoom) : nlohmann::json(nullptr)},
    };
}

// ---- The old settings file --------------------------------------------------------------------

void migrate_legacy_settings(WriteDb& conn, const std::filesystem::path& legacy_settings,
                             const std::filesystem::path& branding_dir) {
    namespace fs = std::filesystem;
    try {
        // The loginRequired row is left out of the count because it may exist before the takeover;
        // any other row means the settings already live in the database, and the old file must not
        // overwrite them.
        auto count = conn.one<std::int64_t>("SELECT COUNT(*) FROM system_settings WHERE key <> 'loginRequired'");
        if (count && *count >= 1) return;
    } catch (const sql::Error&) {
        // Unknown whether settings exist: try the takeover; its write fails the same way if broken.
    }
    std::error_code ec;
    // A missing old file and one whose state cannot be looked up both end the takeover here,
    // without a log line.
    if (!fs::exists(fs::status(legacy_settings, ec)) || ec) return;

    std::string read_error;
    auto bytes = read_file_bytes(legacy_settings, read_error);
    if (!bytes) {
        settings_log()->error("迁移:读取旧 settings.json 失败 {}: {}", legacy_settings.string(), read_error);
        // Nothing has been stored or renamed yet, so a later call finds the same situation and
        // tries again.
        return;
    }

    Settings s;
    try {
        s = http::decode_json_text<Settings>(*bytes);
    } catch (const http::JsonTextError& e) {
        settings_log()->error("迁移:旧 settings.json 解析失败({}),按默认值迁", e.what());
        // The takeover goes on with defaults: they are stored and the file is renamed below, so
        // its text remains only in the ".migrated" file.
        s = Settings{};
    }

    // The old picture lies beside the old settings file. Each branch that cannot bring it over
    // resets bg_ext, so the stored settings do not name a picture that never arrived, while the
    // other settings are still taken over.
    if (s.bg_ext) {
        const std::string name = "login-bg." + *s.bg_ext;
        const fs::path old_image = legacy_settings.parent_path() / name;
        const fs::path new_image = branding_dir / name;
        // The old picture may be a link to the file the old program showed: the copy takes that file.
        auto linked_file = [](const fs::path& p) {
            std::error_code failed;
            fs::path target = fs::canonical(p, failed);
            return failed ? p : target;
        };
        // The name is tested before the path is used, since an extension with a separator in it
        // would point to another folder.
        if (!plain_file_name_part(*s.bg_ext) || !fs::exists(old_image, ec)) {
            s.bg_ext.reset();
        } else if (fs::create_directories(branding_dir, ec); ec) {
            settings_log()->error("迁移:创建 branding 目录失败 {}: {}", branding_dir.string(), ec.message());
            s.bg_ext.reset();
        } else if ((ec = file_io::copy_file_via(linked_file(old_image), new_image,
                                                with_suffix(new_image, "." + random_token() + ".part"),
                                                file_io::Place::replace))) {
            settings_log()->error("迁移:拷贝旧背景图失败 {} -> {}: {}", old_image.string(), new_image.string(), ec.message());
            s.bg_ext.reset();
        } else {
            // A failure only leaves the copy.
            (void)file_io::rename_into_place(old_image, with_suffix(old_image, ".migrated"));
            settings_log()->info("迁移:背景图已搬到 {}", new_image.string());
        }
    }

    try {
        settings_to_rows(conn, s);
    } catch (const sql::Error& e) {
        settings_log()->error("迁移:写 system_settings 失败: {}", e.what());
        return;
    }

    // The rename waits until the rows are committed. In the other order, a failed write would
    // leave the settings neither in the table nor under the file name this function looks for.
    const fs::path migrated = with_suffix(legacy_settings, ".migrated");
    ec = file_io::rename_into_place(legacy_settings, migrated);
    if (ec)
        settings_log()->error("迁移:重命名旧 settings.json 为 .migrated 失败({}),下次启动会再次跳过(DB 已有数据)", ec.message());
    else
        settings_log()->info("迁移完成:旧 settings.json 已重命名为 {}", migrated.string());
}

// ---- Routes -----------------------------------------------------------------------------------

http::Response get_settings(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    return http::json_reply(settings_to_json(current_settings(state)));
}

http::Response update_settings(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    // The body stands for the whole set: apart from bgExt, what it decodes to replaces the stored
    // values.
    Settings next = req.json<Settings>();
    require_admin(user);

    // Trimmed before counting, so blanks around the name do not use up the 20 characters.
    next.village_name = text::trim(next.village_name);
    if (text::char_count(next.village_name) > max_village_name_chars)
        throw AppError{msg::village_name_too_long, 400};
    next.apihz_id = text::trim(next.apihz_id);
    next.apihz_key = text::trim(next.apihz_key);
    next.tianditu_tk = text::trim(next.tianditu_tk);

    // Comes before the store because it throws when the system refuses: the request then ends with
    // the stored settings untouched, and they do not claim an autostart that was never set up.
    set_autostart(next.auto_start);

    {
        // The stored bgExt is read and written back under one hold, so that a background upload
        // stored meanwhile is not undone.
        auto db = state.lock_db();
        // Whatever bgExt the request carried is replaced by the stored one. The extension changes
        // only together with its file, through the upload and the deletion.
        next.bg_ext = load_settings(*db).bg_ext;
        store_settings_locked(*db, next);
    }
    // The running program's flags follow only after the store has succeeded; a failed one has
    // thrown by now, so flags and rows keep agreeing.
    close_to_tray_flag.store(next.close_to_tray);
    lan_mode_flag.store(next.login_required);
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response get_map_config(AppState& state, http::Request& req) {
    authenticate_request(state, req);
    return http::json_reply(map_config_json(current_settings(state)));
}

http::Response get_branding(AppState& state, http::Request&) {
    Settings s = current_settings(state);
    std::optional<std::int64_t> version;
    // The picture counts as present only if its file can be found. When the settings name one that
    // is gone, the reply has bg false and bgVersion 0.
    if (s.bg_ext) version = background_version(login_background_path(state, *s.bg_ext));
    return http::json_reply(nlohmann::json{
        {"villageName", s.village_name},
        {"bg", version.has_value()},
        {"bgVersion", version.value_or(0)},
    });
}

http::Response get_login_background(AppState& state, http::Request&) {
    Settings s = current_settings(state);
    if (!s.bg_ext) throw AppError{msg::background_not_set, 404};
    // Everyone's login page asks for the same picture: the replies in flight share one copy.
    std::error_code ignored;
    auto bytes = file_io::read_file_shared(login_background_path(state, *s.bg_ext), ignored);
    // A different 404 from the one above: here the settings name a picture, but its file could not
    // be read.
    if (!bytes) throw AppError{msg::background_missing, 404};
    http::Response r;
    r.shared_body = std::move(bytes);
    r.set_header("Content-Type", background_content_type(*s.bg_ext));
    return r;
}

namespace {

// The request body is the picture itself, so its extension has to travel in the query.
struct BackgroundQuery {
    std::string ext;
    static auto describe() { return http::record("BackgroundQuery", http::req("ext", &BackgroundQuery::ext)); }
};

}  // namespace

http::Response upload_login_background(AppState& state, http::Request& req) {
    namespace fs = std::filesystem;
    CurrentUser user = authenticate_request(state, req);
    BackgroundQuery query = req.query_as<BackgroundQuery>();
    const http::Body& body = req.body;
    body.check();
    require_admin(user);

    std::optional<std::string> ext = accepted_background_ext(query.ext);
    if (!ext) throw AppError{msg::background_ext_refused, 400};
    if (body.size() == 0) throw AppError{msg::background_empty, 400};
    if (body.size() > max_background_bytes) throw AppError{msg::background_too_large, 400};

    const fs::path target = login_background_path(state, *ext);
    const fs::path dir = target.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    // create_directories also returns false for a folder that already exists, so only the error
    // code tells a failure.
    if (ec) {
        settings_log()->error("创建背景图目录失败 {}: {}", dir.string(), ec.message());
        throw AppError{fmt::format("无法创建图片目录「{}」: {}", dir.string(), ec.message()), 500};
    }

    // The new picture goes into place first, whole and on disk (a failed write leaves the
    // current picture whole); only then do the settings name it and the picture of an earlier
    // extension goes.
    try {
        body.save_to(target, 0644);
    } catch (const file_io::NoDescriptors&) {
        // Passed on unchanged instead of becoming the 500 below. Handlers are tried in order, so
        // this one has to stand before the general one.
        throw;
    } catch (const std::exception& e) {
        std::string err = os_error_text(e);
        settings_log()->error("写入登录背景图失败 {}: {}", target.string(), err);
        throw AppError{fmt::format("无法保存背景图「{}」: {}", target.string(), err), 500};
    }

    std::optional<std::string> previous;
    {
        auto db = state.lock_db();
        // The whole set is loaded again under the write handle, since storing rewrites every row:
        // values read earlier could undo a settings change saved in the meantime.
        Settings s = load_settings(*db);
        previous = s.bg_ext;
        s.bg_ext = *ext;
        store_settings_locked(*db, s);
    }
    // Only a picture of another extension is removed. After "jpg" is followed by "png",
    // login-bg.jpg goes; after "png" is followed by "png", the path is that of the new picture,
    // which must stay. A failed removal is ignored, as the settings no longer name that file.
    if (previous && *previous != *ext) fs::remove(login_background_path(state, *previous), ec);

    settings_log()->info("登录背景图已更新({} 字节)", body.size());
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response delete_login_background(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::optional<std::string> previous;
    {
        auto db = state.lock_db();
        Settings s = load_settings(*db);
        // The old extension is kept aside before the reset, because the path of the file to remove
        // is built from it once the handle has been released.
        previous = s.bg_ext;
        s.bg_ext.reset();
        // Stored before the file is removed: if this throws, the picture and the setting that
        // names it are both still there.
        store_settings_locked(*db, s);
    }
    if (previous) {
        std::error_code ignored;  // already gone, or not removable: the settings no longer name it
        std::filesystem::remove(login_background_path(state, *previous), ignored);
    }
    // With no background set the reply is the same, so repeating the request does no harm.
    return http::json_reply(nlohmann::json{{"ok", true}});
}
