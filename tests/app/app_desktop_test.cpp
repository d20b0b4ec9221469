/*
 * Drives the desktop shell without a user: close requests, tray clicks and menu choices are
 * injected, and checks are posted between them as closures. Each closure sees the state left by
 * the events queued before it, so the order of the calls is part of each test. run_bounded then
 * works through the queue on the test's own thread until a quit or the closing of the last window
 * ends it. The close flag is global and is put back after each test that sets it, and the firewall
 * command runs against a fake.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/desktop.hpp"
#include "platform/firewall.hpp"
#include "platform/shell.hpp"
#include "server/core/state.hpp"

namespace app_desktop_test {

using namespace app;
using namespace platform;
using namespace std::chrono_literals;

namespace {

// The loop on this thread, ended by a watchdog after 10 s so that a hang fails the test.
int run_bounded(Shell& shell) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        // Waits in 1000 steps of 10 ms, so a loop that ends early doesn't hold the test for the
        // full time.
        for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
        // 99 can't be mistaken for the 0 that the tests expect.
        if (!done) shell.exit(99);
    });
    int code = shell.run();
    // Set before the join; otherwise the watchdog would wait out its full time and call exit on a
    // loop that has already ended.
    done = true;
    watchdog.join();
    return code;
}

ShellConfig main_window() { return ShellConfig{"cn.quorvant.admin", {{"main", "Velmora", 1280, 800}}, false}; }

struct FlagGuard {
    // Read at construction, so the guard has to be declared before the test changes the flag.
    bool saved = close_to_tray_flag.load();
    ~FlagGuard() { close_to_tray_flag.store(saved); }
};

}  // namespace

TEST(CloseHook, OnHidesTheWindowAndKeepsTheProgramRunning) {
    FlagGuard keep;
    close_to_tray_flag = true;
    Shell shell(main_window());
    shell.on_window_event(window_close_to_tray);
    shell.create_tray(main_tray_config());
    Window* w = shell.get_window("main");
    shell.inject_close_request("main");
    // Queued behind the close request, so it runs once the hook has dealt with it.
    shell.post([&] {
        EXPECT_FALSE(w->is_visible());
        EXPECT_FALSE(w->is_closed());
        EXPECT_EQ(shell.get_window("main"), w);
    });
    // The tray's show brings it back; quit then ends the program with 0.
    shell.inject_tray_menu_event("main-tray", "show");
    shell.post([&] { EXPECT_TRUE(w->is_visible() && w->is_focused()); });
    shell.inject_tray_menu_event("main-tray", "quit");
    EXPECT_EQ(run_bounded(shell), 0);
}

// With the flag off the hook lets the close go through. This was the only window, so the loop ends
// by itself with no quit.
TEST(CloseHook, OffClosesTheWindowAndEndsTheProgram) {
    FlagGuard keep;
    close_to_tray_flag = false;
    Shell shell(main_window());
    shell.on_window_event(window_close_to_tray);
    shell.inject_close_request("main");
    EXPECT_EQ(run_bounded(shell), 0);
    EXPECT_EQ(shell.get_window("main"), nullptr);
}

TEST(CloseHook, OtherEventsAreLeftAlone) {
    FlagGuard keep;
    close_to_tray_flag = true;
    // Built without a shell, as the hook is called directly. The flag is on, so a hook that
    // ignored the kind of event would hide this window.
    Window w({"main", "Velmora", 1280, 800});
    WindowEvent destroyed(WindowEventKind::Destroyed);
    window_close_to_tray(w, destroyed);
    EXPECT_TRUE(w.is_visible());
}

TEST(Tray, ItsMenuAndWhichIconEventsShowTheWindow) {
    Shell shell(main_window());
    Tray& tray = shell.create_tray(main_tray_config());
    EXPECT_EQ(tray.id(), "main-tray");
    EXPECT_EQ(tray.tooltip(), "Velmora（后台运行中，其他电脑和手机仍可访问）");
    EXPECT_FALSE(tray.menu_on_left_click());
    ASSERT_EQ(tray.menu().size(), 2u);
    EXPECT_EQ(tray.menu()[0].id, "show");
    EXPECT_EQ(tray.menu()[0].text, "打开主界面");
    EXPECT_EQ(tray.menu()[1].id, "quit");
    EXPECT_EQ(tray.menu()[1].text, "退出系统");

    Window* w = shell.get_window("main");
    using K = TrayIconEvent::Kind;
    // Only the release of the left button in a single click may show the window. The press is
    // ignored, so one click acts once.
    const TrayIconEvent ignored[] = {
        {K::Click, MouseButton::Left, MouseButtonState::Down},
        {K::Click, MouseButton::Right, MouseButtonState::Up},
        {K::Click, MouseButton::Middle, MouseButtonState::Up},
        {K::DoubleClick, MouseButton::Left, MouseButtonState::Up},
        {K::Enter, MouseButton::Left, MouseButtonState::Up},
        {K::Move, MouseButton::Left, MouseButtonState::Up},
        {K::Leave, MouseButton::Left, MouseButtonState::Up},
    };
    // Both minimised and hidden, so that the later click has to undo each of them.
    shell.post([&] {
        w->minimise();
        w->hide();
    });
    for (auto e : ignored) shell.inject_tray_icon_event("main-tray", e);
    shell.inject_tray_menu_event("main-tray", "unknown");
    // Runs after all the ignored events and the unknown menu id, and before the one click that
    // counts.
    shell.post([&] { EXPECT_FALSE(w->is_visible()); });
    shell.inject_tray_icon_event("main-tray", {K::Click, MouseButton::Left, MouseButtonState::Up});
    shell.post([&] {
        EXPECT_TRUE(w->is_visible());
        EXPECT_FALSE(w->is_minimised());
        EXPECT_TRUE(w->is_focused());
    });
    shell.inject_tray_menu_event("main-tray", "quit");
    EXPECT_EQ(run_bounded(shell), 0);
}

TEST(ShowMainWindow, AMissingWindowDoesNothing) {
    Shell shell(ShellConfig{"cn.quorvant.admin", {{"other", "x", 10, 10}}, false});
    // There is no window called "main" here; the call has to return without touching the other
    // one.
    show_main_window(shell);
    EXPECT_TRUE(shell.get_window("other")->is_visible());
}

TEST(OpenFirewall, RepliesByOutcome) {
    struct Case {
        FirewallResult result;
        CommandReply expected;
    };
    const Case cases[] = {
        {{FirewallOutcome::RuleAdded, ""}, {true, "防火墙已放行 8848 端口"}},
        // Nothing was added where no firewall is active: the reply must not claim a rule.
        {{FirewallOutcome::NoRuleNeeded, "logged line"}, {true, firewall_no_rule_needed_text(8848)}},
        {{FirewallOutcome::StartFailed, "pkexec: No such file or directory"},
         {false, "启动 PowerShell 失败: pkexec: No such file or directory"}},
        {{FirewallOutcome::Refused, "pkexec exited with 126"}, {false, "用户取消了管理员授权，防火墙未修改"}},
    };
    for (const auto& c : cases) {
        FakeFirewall fake;
        // Declared after the fake, so it is destroyed first and never refers to a fake that is
        // gone.
        UseFirewall use(fake);
        fake.set_result(c.result);
        EXPECT_EQ(invoke_command("open_firewall"), c.expected);
        // Exactly one call per command, with the port that the reply names.
        EXPECT_EQ(fake.calls(), std::vector<int>{8848});
    }
}

TEST(OpenFirewall, OtherCommandsAreNotHandled) {
    FakeFirewall fake;
    UseFirewall use(fake);
    // A near miss of the name gives no reply at all, which differs from a reply that reports a
    // failure.
    EXPECT_EQ(invoke_command("open_firewal"), std::nullopt);
    EXPECT_EQ(invoke_command(""), std::nullopt);
    EXPECT_TRUE(fake.calls().empty());
}

}  // namespace app_desktop_test
