/*
 * Checks how Settings move between the text rows of system_settings, the struct and its JSON form,
 * without a server. The tests that need rows open a private in-memory database, fill it by hand or
 * through the store functions, and compare what load_settings makes of it. Reading is lenient, so
 * a missing table or an unreadable number raises no error, while a store either writes everything
 * or changes nothing.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include <cmath>
#include <functional>

#include "server/core/error.hpp"
#include "server/core/settings.hpp"

namespace settings_test {

namespace {

WriteDb settings_db() {
    // Each :memory: connection is a separate, empty database, so no test or case sees rows left by
    // another.
    auto conn = WriteDb(sql::Connection::open(":memory:"));
    conn.exec_script("CREATE TABLE system_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL)");
    return conn;
}

// Stamps the row with 'x' as its updated_at, which later tells rows left alone from rows written
// by the code under test.
void put(sql::Connection& c, const char* key, const char* value) {
    c.exec("INSERT OR REPLACE INTO system_settings VALUES (?1, ?2, 'x')", key, value);
}

}  // namespace

TEST(Settings, EmptyOrMissingTableGivesDefaults) {
    auto c = settings_db();
    EXPECT_EQ(load_settings(c), Settings{});
    EXPECT_TRUE(load_settings(c).close_to_tray);
    // This database has no table at all, and the load must still give defaults instead of passing
    // the SQL error on.
    auto bare = WriteDb(sql::Connection::open(":memory:"));
    EXPECT_EQ(load_settings(bare), Settings{});
}

// For booleans, 1 counts as true while TRUE, yes and empty text count as false, so an empty
// closeToTray reads as false although its default is true. Ids take an optional sign and digits,
// with no space, fraction or exponent. A number out of range is unset rather than clamped:
// 99999999999999999999 exceeds 64 bits, and the zoom 3000000000 exceeds the 32-bit limit of
// 2147483647.
TEST(Settings, StoredFormsReadBack) {
    struct Case { const char* key; const char* value; std::function<bool(const Settings&)> check; };
    // Coordinates are read more freely than ids: -1.5e2 gives -150, and Infinity loads as an
    // infinite double. Code that uses a loaded coordinate cannot assume that it is finite.
    const Case cases[] = {
        {"loginRequired", "1", [](auto& s) { return s.login_required; }},
        {"loginRequired", "TRUE", [](auto& s) { return !s.login_required; }},
        {"loginRequired", "yes", [](auto& s) { return !s.login_required; }},
        {"closeToTray", "", [](auto& s) { return !s.close_to_tray; }},
        {"familyModuleId", "+12", [](auto& s) { return s.family_module_id == 12; }},
        {"familyModuleId", "-9223372036854775808", [](auto& s) { return s.family_module_id == INT64_MIN; }},
        {"familyModuleId", " 12", [](auto& s) { return !s.family_module_id; }},
        {"familyModuleId", "12.0", [](auto& s) { return !s.family_module_id; }},
        {"familyModuleId", "1e3", [](auto& s) { return !s.family_module_id; }},
        {"familyModuleId", "+", [](auto& s) { return !s.family_module_id; }},
        {"familyModuleId", "99999999999999999999", [](auto& s) { return !s.family_module_id; }},
        {"fieldMapLat", "abc", [](auto& s) { return !s.field_map_lat; }},
        {"fieldMapLat", "39", [](auto& s) { return s.field_map_lat == 39.0; }},
        {"fieldMapLat", "39.91", [](auto& s) { return s.field_map_lat == 39.91; }},
        {"fieldMapLat", "-1.5e2", [](auto& s) { return s.field_map_lat == -150.0; }},
        {"fieldMapLat", "Infinity", [](auto& s) { return s.field_map_lat && std::isinf(*s.field_map_lat); }},
        {"fieldMapZoom", "3000000000", [](auto& s) { return !s.field_map_zoom; }},
        {"fieldMapZoom", "12", [](auto& s) { return s.field_map_zoom == 12; }},
        {"bgExt", "", [](auto& s) { return !s.bg_ext; }},
        {"bgExt", "png", [](auto& s) { return s.bg_ext == "png"; }},
    };
    for (const auto& c : cases) {
        auto db = settings_db();
        put(db, c.key, c.value);
        EXPECT_TRUE(c.check(load_settings(db))) << c.key << "=" << c.value;
    }
}

// Every key gets a row even when its field is unset: the absent latitude is stored as empty text,
// which reads back as unset. All 14 rows share one updated_at.
TEST(Settings, StoreWritesAllKeysInOneGo) {
    auto c = settings_db();
    Settings s;
    s.field_map_lng = 116.0;
    s.village_name = "青石村";
    s.bg_ext = "";
    s.family_household_field_id = -3;
    settings_to_rows(c, s);
    EXPECT_EQ(c.one<std::int64_t>("SELECT COUNT(*) FROM system_settings"), 14);
    EXPECT_EQ(c.one<std::int64_t>("SELECT COUNT(DISTINCT updated_at) FROM system_settings"), 1);
    // A whole double is stored without its fraction. That loses nothing, since the reader accepts
    // plain digits for a double.
    EXPECT_EQ(c.one<std::string>("SELECT value FROM system_settings WHERE key='fieldMapLng'"), "116");
    EXPECT_EQ(c.one<std::string>("SELECT value FROM system_settings WHERE key='fieldMapLat'"), "");
    EXPECT_EQ(c.one<std::string>("SELECT value FROM system_settings WHERE key='closeToTray'"), "true");
    Settings back = load_settings(c);
    s.bg_ext.reset();  // an empty extension reads back as none
    EXPECT_EQ(back, s);
}

// The rows of a store belong to one transaction. When the trigger aborts it, the rows already
// written are rolled back, one log entry is made and the caller gets an AppError with status 500.
TEST(Settings, FailedStoreChangesNothingAndReports) {
    auto c = settings_db();
    put(c, "villageName", "旧名");
    // Refuse the tenth key so the write fails part-way.
    c.exec_script(
        "CREATE TRIGGER refuse BEFORE INSERT ON system_settings WHEN NEW.key = 'tiandituTk' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    logging::Capture logs;
    Settings s;
    s.village_name = "新名";
    try {
        store_settings_locked(c, s);
        FAIL() << "store should fail";
    } catch (const AppError& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(e.message.rfind("无法保存系统设置: ", 0), 0u) << e.message;
    }
    EXPECT_EQ(logs.count("app_lib::server::settings", "写入 system_settings 失败: "), 1u);
    // The one row left is the old name put in above. Without the rollback, the keys written before
    // the refused one would raise this count.
    EXPECT_EQ(c.one<std::int64_t>("SELECT COUNT(*) FROM system_settings"), 1);
    EXPECT_EQ(load_settings(c).village_name, "旧名");
    // SQLite refuses a BEGIN inside an open transaction, so a connection left in one would make
    // later stores fail as well.
    EXPECT_FALSE(c.in_transaction());
}

TEST(Settings, JsonFormHasSortedKeysAndWholeDoublesWithFraction) {
    Settings s;
    s.field_map_lng = 116;
    s.field_map_zoom = 12;
    // JSON has no NaN, so this latitude must print as null, just like an unset one.
    s.field_map_lat = std::numeric_limits<double>::quiet_NaN();
    std::string text = settings_to_json(s).dump();
    EXPECT_EQ(text,
              R"({"apihzId":"","apihzKey":"","autoStart":false,"bgExt":null,"closeToTray":true,)"
              R"("familyHouseholdFieldId":null,"familyIdcardFieldId":null,"familyModuleId":null,)"
              R"("fieldMapLat":null,"fieldMapLng":116.0,"fieldMapZoom":12,"loginRequired":false,)"
              R"("tiandituTk":"","villageName":""})");
}

// The id is compared with the value stored under the named key only. On a match all three family
// settings are emptied together, whichever of them matched, and the result tells whether that
// happened.
TEST(Settings, ClearFamilySettingsOnlyForTheNamedId) {
    auto c = settings_db();
    put(c, "familyModuleId", "7");
    put(c, "familyIdcardFieldId", "70");
    put(c, "familyHouseholdFieldId", "71");
    put(c, "villageName", "青石村");

    EXPECT_FALSE(clear_family_settings(c, "familyModuleId", 70));  // another key's value
    EXPECT_FALSE(clear_family_settings(c, "familyIdcardFieldId", 7));
    EXPECT_EQ(load_settings(c).family_module_id, 7);

    EXPECT_TRUE(clear_family_settings(c, "familyHouseholdFieldId", 71));
    Settings s = load_settings(c);
    EXPECT_FALSE(s.family_module_id);
    EXPECT_FALSE(s.family_idcard_field_id);
    EXPECT_FALSE(s.family_household_field_id);
    EXPECT_EQ(s.village_name, "青石村");
    // The only 'x' stamp left is on villageName, so that row was not rewritten and no family row
    // kept its old stamp.
    EXPECT_EQ(c.one<std::int64_t>("SELECT COUNT(*) FROM system_settings WHERE updated_at = 'x'"), 1);
    EXPECT_FALSE(clear_family_settings(c, "familyModuleId", 7));  // already emptied
}

}  // namespace settings_test
