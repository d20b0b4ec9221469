/*
 * Checks that the close-to-tray choice is read from a settings file only when the file holds a
 * JSON object with a real boolean there, and comes back as no value otherwise.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "server/settings.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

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
        // A fresh folder per case keeps the file of one case from standing in for the missing file
        // of the last.
        TempDir dir;
        if (c.content) write_file(dir / "settings.json", c.content);
        EXPECT_EQ(read_close_to_tray(dir / "settings.json"), c.expected) << (c.content ? c.content : "(no file)");
    }
}
