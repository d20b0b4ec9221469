/*
 * Covers taking settings over from an old settings.json into the system_settings table.
 * read_close_to_tray is tried alone on a single file; the other tests build a Takeover, put old
 * files in its app folder, call run and then look at the rows, the files and the log. A completed
 * takeover stores a full set of rows and renames the old file with a .migrated suffix, so a later
 * start has nothing to repeat. Settings already stored, or a file that cannot be read, leave the
 * rows and the file as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "common/file_io_testing.hpp"
#include "common/log.hpp"
#include "server/core/db.hpp"
#include "server/core/settings.hpp"
#include "support/temp_dir.hpp"

namespace settings_legacy_test {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// Stricter than the settings decoder, which accepts [false] as an array read by position: here an
// array, a wrong type or broken text gives nullopt, so a caller can tell "not stated" from a
// stored false.
TEST(ReadCloseToTray, OnlyABooleanInAnObjectCounts) {
    struct Case {
        const char* content;  // nullptr: no file
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {R"({"closeToTray": false, "villageName": "青石村"})", false},
        {R"({"closeToTray": true})", true},
        {R"({"closeToTray": "false"})", std::nullopt},
        {R"({"closeToTray": null})", std::nullopt},
        {R"({"villageName": "x"})", std::nullopt},
        {R"([false])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.content) write_file(dir / "settings.json", c.content);
        EXPECT_EQ(read_close_to_tray(dir / "settings.json"), c.expected) << (c.content ? c.content : "(no file)");
    }
    TempDir dir;
    fs::create_directories(dir / "settings.json");  // there, but not readable as a file
    EXPECT_EQ(read_close_to_tray(dir / "settings.json"), std::nullopt);
}

namespace {

constexpr const char* target = "app_lib::server::settings";

// An application-data folder A with the old files and a data folder D with a real data.db.
struct Takeover {
    TempDir app;
    TempDir data;
    // Opened from data's path, so it has to be declared after data; it is also destroyed before
    // that folder object.
    WriteDb conn = open_database(data.path());

    fs::path legacy() const { return app / "settings.json"; }
    fs::path branding() const { return data / "branding"; }
    void run() { migrate_legacy_settings(conn, legacy(), branding()); }
    // COUNT(*) yields a row even for an empty table, so the result can be dereferenced without a
    // check.
    std::int64_t rows() { return *conn.one<std::int64_t>("SELECT COUNT(*) FROM system_settings"); }
};

}  // namespace

TEST(LegacySettings, TakesTheOldFileOverOnce) {
    Takeover t;
    ASSERT_EQ(t.rows(), 1);  // loginRequired, stored by the schema
    write_file(t.legacy(), R"({"villageName": "青石村", "closeToTray": false, "loginRequired": true, "extra": [1]})");
    logging::Capture logs;
    t.run();
    // The schema's loginRequired row is replaced, not doubled: 1 row becomes 14, including
    // settings the old file did not mention. The unknown "extra" adds none.
    EXPECT_EQ(t.rows(), 14);
    Settings s = load_settings(t.conn);
    EXPECT_EQ(s.village_name, "青石村");
    EXPECT_FALSE(s.close_to_tray);
    EXPECT_TRUE(s.login_required);
    EXPECT_FALSE(s.bg_ext);
    EXPECT_FALSE(fs::exists(t.legacy()));
    EXPECT_TRUE(fs::exists(t.app / "settings.json.migrated"));
    EXPECT_EQ(logs.count(target, "迁移完成:旧 settings.json 已重命名为 "), 1u);

    // A later start finds the rows and leaves a new file alone.
    write_file(t.legacy(), R"({"villageName": "别的村"})");
    t.run();
    EXPECT_EQ(load_settings(t.conn).village_name, "青石村");
    EXPECT_TRUE(fs::exists(t.legacy()));
}

TEST(LegacySettings, ExistingSettingsOrNoFileMeanNothingToDo) {
    Takeover t;
    t.run();  // no old file
    EXPECT_EQ(t.rows(), 1);

    fs::create_directories(t.legacy());  // unreadable: kept for the next start
    logging::Capture logs;
    t.run();
    EXPECT_EQ(logs.count(target, "迁移:读取旧 settings.json 失败 "), 1u);
    EXPECT_EQ(t.rows(), 1);
    EXPECT_TRUE(fs::exists(t.legacy()));
    // Clears the directory out of the way so that a real file can be written at the same path
    // below.
    fs::remove(t.legacy());

    // Together with loginRequired this makes 2 rows. The schema's row alone does not stop a
    // takeover, as the previous test shows, but one further setting does, and then neither the
    // rows nor the file are touched.
    t.conn.exec("INSERT INTO system_settings VALUES ('villageName', '旧村', 'x')");
    write_file(t.legacy(), R"({"villageName": "青石村"})");
    t.run();
    EXPECT_EQ(t.rows(), 2);
    EXPECT_EQ(load_settings(t.conn).village_name, "旧村");
    EXPECT_TRUE(fs::exists(t.legacy()));
}

TEST(LegacySettings, BrokenFileGivesDefaultsAndIsGivenUp) {
    Takeover t;
    // Well-formed JSON, but the repeated field makes the decoder refuse the whole text, so neither
    // villageName is kept. Defaults are stored and the file is renamed, unlike the unreadable one
    // above, which stays for another try.
    write_file(t.legacy(), R"({"villageName": "a", "villageName": "b"})");
    logging::Capture logs;
    t.run();
    EXPECT_EQ(logs.count(target, "迁移:旧 settings.json 解析失败("), 1u);
    EXPECT_EQ(t.rows(), 14);
    EXPECT_EQ(load_settings(t.conn), Settings{});
    EXPECT_TRUE(fs::exists(t.app / "settings.json.migrated"));

    Takeover u;
    write_file(u.legacy(), "not json");
    u.run();
    EXPECT_EQ(load_settings(u.conn), Settings{});
    // Spelled out because the comparison with Settings{} would still hold if the default itself
    // changed.
    EXPECT_TRUE(load_settings(u.conn).close_to_tray);
    EXPECT_TRUE(fs::exists(u.app / "settings.json.migrated"));
}

TEST(LegacySettings, BackgroundPictureMovesIntoTheDataFolder) {
    Takeover t;
    write_file(t.legacy(), R"({"bgExt": "png"})");
    write_file(t.app / "login-bg.png", "PNGDATA");
    logging::Capture logs;
    // Has to exist before run, since the flush it is asked about happens during that call.
    file_io::testing::RecordFlushes flushes;
    t.run();
    EXPECT_EQ(load_settings(t.conn).bg_ext, "png");
    EXPECT_EQ(testing_support::read_file(t.branding() / "login-bg.png"), "PNGDATA");
    EXPECT_TRUE(flushes.flushed(t.branding() / "login-bg.png"));  // on disk before the settings name it
    EXPECT_FALSE(fs::exists(t.app / "login-bg.png"));
    EXPECT_TRUE(fs::exists(t.app / "login-bg.png.migrated"));
    EXPECT_EQ(logs.count(target, "迁移:背景图已搬到 "), 1u);
}

// The old program may have kept its picture as a link to the file: the file's bytes are taken.
TEST(LegacySettings, APictureThatIsALinkIsCopiedFromItsFile) {
    Takeover t;
    write_file(t.legacy(), R"({"bgExt": "png"})");
    write_file(t.app / "picture-kept-elsewhere.png", "PNGDATA");
    fs::create_symlink(t.app / "picture-kept-elsewhere.png", t.app / "login-bg.png");
    t.run();
    EXPECT_EQ(load_settings(t.conn).bg_ext, "png");
    EXPECT_EQ(testing_support::read_file(t.branding() / "login-bg.png"), "PNGDATA");
    // Reading through a copied link would give PNGDATA as well, so the bytes alone do not show
    // that a regular file was made.
    EXPECT_FALSE(fs::is_symlink(t.branding() / "login-bg.png"));
}

TEST(LegacySettings, MissingOrMisplacedPictureLeavesNoBackground) {
    struct Case {
        const char* content;
        bool picture_beside;
    };
    const Case cases[] = {
        {R"({"bgExt": "png", "villageName": "青石村"})", false},
        // An extension that would lead out of the folders it is meant for names no picture.
        {R"({"bgExt": "x/../login-bg.png", "villageName": "青石村"})", true},
    };
    for (const auto& c : cases) {
        Takeover t;
        write_file(t.legacy(), c.content);
        // Gives the second case its point: "login-bg." plus that extension is
        // login-bg.x/../login-bg.png, which leads back to the existing picture once login-bg.x is
        // a directory. Without it the lookup could fail just because the path does not resolve,
        // and the test would pass even if the extension were accepted.
        fs::create_directories(t.app / "login-bg.x");
        if (c.picture_beside) write_file(t.app / "login-bg.png", "PNGDATA");
        t.run();
        Settings s = load_settings(t.conn);
        EXPECT_FALSE(s.bg_ext) << c.content;
        EXPECT_EQ(s.village_name, "青石村");
        EXPECT_EQ(*t.conn.one<std::string>("SELECT value FROM system_settings WHERE key = 'bgExt'"), "");
        // With no picture to take, the branding folder is not even created, while the rest of the
        // old settings still come over.
        EXPECT_FALSE(fs::exists(t.branding())) << c.content;
    }
}

}  // namespace settings_legacy_test
