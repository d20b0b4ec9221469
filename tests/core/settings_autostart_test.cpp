/*
 * Checks how set_autostart turns what the autostart back end reports into a normal return or an
 * AppError, and which log line goes with it. A scripted fake installed through UseAutostart covers
 * the table of replies; a real XdgAutostart pointed at a temporary folder then shows the desktop
 * entry being written, replaced and removed. Both tests call through outcome_of, so a thrown
 * AppError becomes a value to compare.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "common/log.hpp"
#include "platform/autostart.hpp"
#include "platform/folders.hpp"
#include "server/core/error.hpp"
#include "server/core/settings.hpp"
#include "support/temp_dir.hpp"

namespace settings_autostart_test {

namespace {

using platform::AutostartOutcome;
constexpr const char* target = "app_lib::server::settings";

// The AppError of set_autostart, or nothing when it succeeded.
std::optional<AppError> outcome_of(bool enable) {
    // Catches just AppError, so an exception of another type escapes and fails the test instead of
    // passing for a refusal.
    try {
        set_autostart(enable);
        return std::nullopt;
    } catch (const AppError& e) {
        return e;
    }
}

}  // namespace

TEST(Autostart, BackEndOutcomesMapToReplies) {
    struct Case {
        bool enable;
        AutostartOutcome outcome;
        const char* message;  // nullptr: success
        const char* log_part;
    };
    const Case cases[] = {
        {true, AutostartOutcome::Done, nullptr, "开机自启动已开启"},
        {true, AutostartOutcome::NotWritten, "写入开机自启动失败,请检查系统权限", nullptr},
        {true, AutostartOutcome::Failed, "设置开机自启动失败", "调用 reg.exe 失败: boom"},
        {false, AutostartOutcome::Done, nullptr, "开机自启动已关闭"},
        // Disabling does not depend on what the back end said about a value that was not there...
        {false, AutostartOutcome::NotWritten, nullptr, "开机自启动已关闭"},
        // ...but an entry that could not be removed is still in place.
        {false, AutostartOutcome::Failed, "设置开机自启动失败", "调用 reg.exe 失败: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "enable=" << c.enable << " outcome=" << static_cast<int>(c.outcome));
        // A new fake and a new log capture per case keep the counts below from adding up across
        // cases. The fake is declared before use, so it is destroyed after it.
        platform::FakeAutostart fake;
        fake.set_result({c.outcome, "boom"});
        platform::UseAutostart use(fake);
        logging::Capture logs;
        auto err = outcome_of(c.enable);
        if (c.message) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->status, 400);
            EXPECT_EQ(err->message, c.message);
        } else {
            EXPECT_FALSE(err) << err->message;
        }
        if (c.log_part) {
            EXPECT_EQ(logs.count(target, c.log_part), 1u);
        }
        // The enabled and disabled lines share this prefix, so a refused call must log neither and
        // a successful one exactly one of them.
        EXPECT_EQ(logs.count(target, "开机自启动已"), c.message ? 0u : 1u);
        ASSERT_EQ(fake.calls().size(), 1u);
        EXPECT_EQ(fake.calls()[0].enable, c.enable);
        if (c.enable) {
            EXPECT_EQ(fake.calls()[0].program, platform::current_executable());
        }
    }
}

TEST(Autostart, XdgEntryStartsThisProgramAndGoesAway) {
    testing_support::TempDir config;
    // Answers for XDG_CONFIG_HOME and reports other variables as unset, so the entry lands in the
    // temporary folder and not in the user's own autostart folder.
    platform::XdgAutostart xdg([&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME") return config.path().string();
        return std::nullopt;
    });
    platform::UseAutostart use(xdg);
    auto entry = config / "autostart" / "velmora.desktop";

    EXPECT_FALSE(outcome_of(true));
    EXPECT_FALSE(outcome_of(true));  // enabling again replaces the entry
    std::string text = testing_support::read_file(entry);
    // The newlines on both sides pin the whole Exec line, so extra text before or after the value
    // would fail.
    EXPECT_NE(text.find("\nExec=" + platform::desktop_exec_value(platform::current_executable()) + "\n"),
              std::string::npos)
        << text;

    EXPECT_FALSE(outcome_of(false));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(outcome_of(false));  // nothing to remove still succeeds
}

}  // namespace settings_autostart_test
