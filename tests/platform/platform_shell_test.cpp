/*
 * Exercises the event loop with its windows and tray, and the guard that lets one instance per
 * folder run. Input is injected from the test thread or a helper thread, waits in the shell's
 * queue and is handled inside run_bounded, which runs the loop on the calling thread until
 * something calls exit. Handlers capture test locals by reference, so results are read after the
 * loop has returned and helper threads are joined. The instance tests use a temporary folder as
 * the identity, and the two-process test joins both halves by forwarding a hand-over into the
 * loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace platform_shell_test {

using namespace platform;
using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Differs from the exit codes the tests expect (0, 3, 5 and 8), so a timeout shows up as a plain
// mismatch in the result.
constexpr int watchdog_code = 99;

// Runs the loop on this thread; a watchdog ends it with watchdog_code after 10 s, so a loop
// that fails to end fails the test instead of hanging it.
int run_bounded(Shell& shell) {
    // Atomic because the loop thread writes it while the watchdog polls it.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        // 1000 naps of 10 ms make the 10 s limit. Polling in short naps also means that a loop
        // that ends early holds up the join below by about one nap, not by the rest of the limit.
        for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
        if (!done) shell.exit(watchdog_code);
    });
    // The code is kept in a local because the watchdog still has to be released and joined before
    // returning: destroying a joinable std::thread terminates the process.
    int code = shell.run();
    done = true;
    watchdog.join();
    return code;
}

// Makes one window per label, all with the same title and size. Signal handling is off by default,
// so a test that does not ask for it leaves the process's signal dispositions alone.
ShellConfig config(std::vector<std::string> labels = {"main"}, bool signals = false) {
    ShellConfig c{"cn.quorvant.admin", {}, signals};
    for (auto& l : labels) c.windows.push_back({l, "Velmora", 1280, 800});
    return c;
}

// A copy of the event's fields, so the handler keeps no reference to the event after it returns.
// The defaulted equality lets a whole sequence be compared at once.
struct IconSeen {
    TrayIconEvent::Kind kind;
    MouseButton button;
    MouseButtonState state;
    bool operator==(const IconSeen&) const = default;
};

}  // namespace

// ---------------------------------------------------------------- event loop, window, tray

TEST(Shell, TrayEventsArriveOnTheLoopThreadAndQuitEndsWithZero) {
    Shell shell(config());
    auto loop_thread = std::this_thread::get_id();
    // Plain containers are enough here: the handlers run on this thread inside run_bounded, and
    // the user thread below touches nothing but the shell.
    std::vector<std::string> items;
    std::vector<IconSeen> icons;
    bool all_on_loop_thread = true;
    Tray& tray = shell.create_tray(TrayConfig{
        "main-tray",
        "Velmora（后台运行中，其他电脑和手机仍可访问）",
        {{"show", "打开主界面"}, {"quit", "退出系统"}},
        false,
        [&](Shell& s, const std::string& id) {
            // &= keeps a false once it is set, so one delivery on a wrong thread is not hidden by
            // later correct ones.
            all_on_loop_thread &= std::this_thread::get_id() == loop_thread;
            items.push_back(id);
            // Ends the loop from inside a handler, with another "show" possibly queued behind it
            // already.
            if (id == "quit") s.exit(0);
        },
        [&](Shell&, const TrayIconEvent& e) {
            all_on_loop_thread &= std::this_thread::get_id() == loop_thread;
            icons.push_back({e.kind, e.button, e.button_state});
        }});
    EXPECT_EQ(shell.tray("main-tray"), &tray);
    ASSERT_EQ(tray.menu().size(), 2u);
    EXPECT_EQ(tray.menu()[1].text, "退出系统");
    EXPECT_FALSE(tray.menu_on_left_click());

    // This thread may inject before the loop has started. Such events must wait in the queue and
    // not be lost, or the lists below would come up short.
    std::thread user([&] {
        shell.inject_tray_icon_event("main-tray", {TrayIconEvent::Kind::Click, MouseButton::Right, MouseButtonState::Up});
        shell.inject_tray_icon_event("main-tray", {TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Down});
        shell.inject_tray_icon_event("main-tray", {TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up});
        shell.inject_tray_menu_event("other-tray", "quit");  // no such tray: nothing happens
        shell.inject_tray_menu_event("main-tray", "show");
        shell.inject_tray_menu_event("main-tray", "quit");
        shell.inject_tray_menu_event("main-tray", "show");  // after quit: never delivered
    });
    int code = run_bounded(shell);
    // The loop can return while the last "show" is still being injected, so the shell has to
    // outlive this join.
    user.join();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(all_on_loop_thread);
    // Had the event for "other-tray" reached this tray, its "quit" would have ended the loop first
    // and the list would be just {"quit"}.
    EXPECT_EQ(items, (std::vector<std::string>{"show", "quit"}));
    EXPECT_EQ(icons, (std::vector<IconSeen>{{TrayIconEvent::Kind::Click, MouseButton::Right, MouseButtonState::Up},
                                            {TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Down},
                                            {TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up}}));
}

TEST(Shell, PreventedCloseKeepsTheWindowAndTheLoop) {
    Shell shell(config());
    std::vector<WindowEventKind> seen;
    shell.on_window_event([&](Window& w, WindowEvent& e) {
        seen.push_back(e.kind());
        if (e.kind() == WindowEventKind::CloseRequested) {
            // Without this the sole window would close and the loop would end with 0, as in the
            // last-window test below.
            e.prevent_close();
            w.hide();
        }
    });
    bool hidden_while_running = false;
    // Queued before the loop runs. The task posted next shares the queue, so it sees the state the
    // close handler left behind.
    shell.inject_close_request("main");
    shell.post([&] {
        Window* w = shell.get_window("main");
        hidden_while_running = w != nullptr && !w->is_visible() && !w->is_focused();
        // A code other than 0 tells this deliberate exit from the one that closing the last window
        // causes.
        shell.exit(5);
    });
    EXPECT_EQ(run_bounded(shell), 5);
    EXPECT_TRUE(hidden_while_running);
    // A single entry proves that no Destroyed followed the prevented close, and that hiding the
    // window raised no event of its own.
    EXPECT_EQ(seen, std::vector<WindowEventKind>{WindowEventKind::CloseRequested});
    ASSERT_NE(shell.get_window("main"), nullptr);

    // Brought back the way the tray's show does it.
    Window& w = *shell.get_window("main");
    // Minimising first gives unminimise something to undo.
    w.minimise();
    w.show();
    w.unminimise();
    w.set_focus();
    EXPECT_TRUE(w.is_visible() && !w.is_minimised() && w.is_focused());
}

TEST(Shell, CloseOfTheLastWindowEndsTheLoopWithZero) {
    Shell shell(config({"main", "other"}));
    std::vector<std::pair<std::string, WindowEventKind>> seen;
    shell.on_window_event([&](Window& w, WindowEvent& e) { seen.emplace_back(w.label(), e.kind()); });
    // Taken before the close, since the lookup by label gives null afterwards.
    Window* other = shell.get_window("other");
    bool still_running = false;
    shell.inject_close_request("other");
    shell.inject_close_request("other");  // already closed: nothing
    // Queued between the two closes, so it runs only if closing "other" left the loop alive.
    shell.post([&] { still_running = true; });
    shell.inject_close_request("main");

    EXPECT_EQ(run_bounded(shell), 0);
    EXPECT_TRUE(still_running);
    using K = WindowEventKind;
    // Each window yields CloseRequested and then Destroyed. The repeated request for "other" adds
    // nothing: four entries, not six.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, K>>{
                        {"other", K::CloseRequested}, {"other", K::Destroyed},
                        {"main", K::CloseRequested}, {"main", K::Destroyed}}));
    EXPECT_EQ(shell.get_window("main"), nullptr);
    EXPECT_EQ(shell.get_window("other"), nullptr);
    // The pointer is still read after the close, so a closed window must stay allocated while its
    // shell lives, although it can no longer be looked up.
    EXPECT_TRUE(other->is_closed());
}

TEST(Shell, SecondInstanceRunsItsHandlerOnTheLoopThread) {
    Shell shell(config());
    auto loop_thread = std::this_thread::get_id();
    // No atomics are needed: the other thread merely injects, and the handler that changes these
    // runs on this thread.
    int calls = 0;
    bool on_loop = false;
    shell.on_second_instance([&](Shell& s) {
        ++calls;
        on_loop = std::this_thread::get_id() == loop_thread;
        s.exit(0);
    });
    std::thread other([&] { shell.inject_second_instance(); });
    EXPECT_EQ(run_bounded(shell), 0);
    other.join();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(on_loop);
}

TEST(EventLoop, RunsEveryPostedTaskInOrderAndTheFirstExitCodeWins) {
    EventLoop loop;
    constexpr int threads = 4, per_thread = 250;
    // One list per poster, filled by tasks on the loop thread, so no lock is needed.
    std::vector<std::vector<int>> seen(threads);
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            // t and i are copied into the task because it may run after the poster's loop has
            // moved on. Posters interleave freely, so order is checked within each poster, not
            // across them.
            for (int i = 0; i < per_thread; ++i) loop.post([&, t, i] { seen[t].push_back(i); });
        });
    // Joins the posters before posting the exit, which puts all 4 * 250 = 1000 tasks ahead of it
    // in the queue. Doing so on its own thread lets the loop run while tasks still arrive.
    std::thread finisher([&] {
        for (auto& p : posters) p.join();
        loop.post([&] {
            // Both calls sit in one task, so the second comes before the loop can return; the
            // result must stay 3.
            loop.exit(3);
            loop.exit(4);
        });
    });
    std::atomic<bool> done{false};
    // The same guard as in run_bounded, repeated because that helper takes a Shell and not a bare
    // EventLoop.
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
        if (!done) loop.exit(watchdog_code);
    });
    int code = loop.run();
    done = true;
    finisher.join();
    watchdog.join();
    EXPECT_EQ(code, 3);
    for (auto& s : seen) {
        // The size together with s[i] == i rules out lost, repeated and reordered tasks.
        ASSERT_EQ(s.size(), static_cast<std::size_t>(per_thread));
        for (int i = 0; i < per_thread; ++i) ASSERT_EQ(s[i], i);
    }

    EventLoop early;
    // An exit before run is remembered: run returns 8 at once and drops the task posted after it.
    early.exit(8);
    early.post([] { FAIL() << "ran after exit"; });
    EXPECT_EQ(early.run(), 8);
}

TEST(EventLoop, TerminationSignalsEndTheLoopWithZero) {
    // Kept to show at the end that the shells put the earlier SIGTERM disposition back.
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    for (int sig : {SIGTERM, SIGINT}) {
        // While running, from another thread.
        {
            // The block destroys this shell before the next one is made, so two shells do not hold
            // the signal handlers together.
            Shell shell(config({"main"}, true));
            std::thread sender([&] {
                // Gives the loop time to start. The block below covers a signal that comes first.
                std::this_thread::sleep_for(20ms);
                ::kill(::getpid(), sig);
            });
            EXPECT_EQ(run_bounded(shell), 0) << sig;
            sender.join();
        }
        // Before the loop runs (during the setup step): the loop ends as soon as it starts.
        {
            // The constructor must already have taken over the signal: under its default action,
            // the raise below would end the whole test program.
            Shell shell(config({"main"}, true));
            ::raise(sig);
            EXPECT_EQ(run_bounded(shell), 0) << sig;
        }
    }
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);

    // A shell that was not asked to handle them leaves the dispositions alone.
    Shell quiet(config({"main"}, false));
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// ---------------------------------------------------------------- single instance

TEST(SingleInstance, LaterStartHandsOverToTheFirstOfTheSameFolder) {
    TempDir dir;
    auto a = dir / "A";
    // Atomic because the first instance's callback runs while this thread is still inside the
    // constructor of the later one.
    std::atomic<int> first_calls{0};
    std::atomic<int> later_calls{0};
    {
        SingleInstance first(a, [&] { ++first_calls; });
        ASSERT_EQ(first.role(), InstanceRole::Primary) << first.problem();
        EXPECT_TRUE(first.problem().empty());
        EXPECT_TRUE(std::filesystem::exists(a / SingleInstance::lock_file_name));
        EXPECT_TRUE(std::filesystem::exists(a / SingleInstance::socket_file_name));

        for (int i = 1; i <= 2; ++i) {
            // Destroyed at the end of each round, so the second round also shows that a finished
            // later instance leaves the primary able to answer again.
            SingleInstance later(a, [&] { ++later_calls; });
            EXPECT_EQ(later.role(), InstanceRole::HandedOver) << later.problem();
            EXPECT_EQ(first_calls.load(), i);  // run before the hand-over was confirmed
        }

        // Another application-data folder is another instance.
        SingleInstance elsewhere(dir / "B", [&] { ++later_calls; });
        EXPECT_EQ(elsewhere.role(), InstanceRole::Primary);
    }
    EXPECT_EQ(later_calls.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(a / SingleInstance::socket_file_name));
    // The lock file stays behind on purpose of this check: its mere existence must not count as a
    // running instance, as the next start shows.
    EXPECT_TRUE(std::filesystem::exists(a / SingleInstance::lock_file_name));

    // The first one ended: the next start is the primary, also over a stale socket file.
    write_file(a / SingleInstance::socket_file_name, "stale");
    SingleInstance next(a, [&] { ++first_calls; });
    ASSERT_EQ(next.role(), InstanceRole::Primary);
    SingleInstance after(a, [] {});
    EXPECT_EQ(after.role(), InstanceRole::HandedOver) << after.problem();
    // Two hand-overs from the loop above and one from the last start make 3; both primaries share
    // this counter.
    EXPECT_EQ(first_calls.load(), 3);
}

TEST(SingleInstance, WorksWithAFolderPathLongerThanASocketAddress) {
    TempDir dir;
    auto a = dir / std::string(60, 'x') / std::string(60, 'y') / "cn.quorvant.admin";
    // A Unix socket address on Linux has 108 bytes for its path, so this length rules out binding
    // to the full path directly.
    ASSERT_GT((a / SingleInstance::socket_file_name).string().size(), 108u);
    std::atomic<int> calls{0};
    SingleInstance first(a, [&] { ++calls; });
    ASSERT_EQ(first.role(), InstanceRole::Primary);
    EXPECT_TRUE(first.problem().empty()) << first.problem();
    SingleInstance later(a, [] {});
    EXPECT_EQ(later.role(), InstanceRole::HandedOver) << later.problem();
    EXPECT_EQ(calls.load(), 1);
}

TEST(SingleInstance, LockHolderThatDoesNotAnswerIsUnreachableWithinTheWait) {
    TempDir dir;
    std::filesystem::create_directories(dir.path());
    // flock belongs to the open file description, so this separate open conflicts with the guard's
    // own lock even though both are in one process.
    int fd = ::open((dir / SingleInstance::lock_file_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto started = std::chrono::steady_clock::now();
    // The lock is held but nothing listens on a socket, so the constructor has to give up after
    // the 200 ms passed here.
    SingleInstance later(dir.path(), [] {}, 200ms);
    auto took = std::chrono::steady_clock::now() - started;
    ::close(fd);
    EXPECT_EQ(later.role(), InstanceRole::Unreachable);
    EXPECT_FALSE(later.problem().empty());
    // Ten times the wait, which leaves room for a slow machine while still catching a wait that
    // ignores its limit.
    EXPECT_LT(took, 2s);
}

// A real second process: this test program run again with only the child test below selected.
TEST(SingleInstance, SecondProcessHandsOverAndTheFirstShowsItsWindow) {
    TempDir dir;
    Shell shell(config());
    Window* main = shell.get_window("main");
    // Hidden first, so that being visible at the end proves the handler ran.
    main->hide();
    shell.on_second_instance([](Shell& s) {
        if (Window* w = s.get_window("main")) {
            w->show();
            w->unminimise();
            w->set_focus();
        }
        s.exit(0);
    });
    // Declared after the shell and so destroyed before it, because its callback uses the shell.
    // The callback just injects; the window work then happens on the loop thread.
    SingleInstance guard(dir.path(), [&] { shell.inject_second_instance(); });
    ASSERT_EQ(guard.role(), InstanceRole::Primary);

    RunResult child;
    // run waits for the child to end, so on this thread it would keep the loop from starting until
    // then.
    std::thread second([&] {
        PosixProcessRunner runner;
        // env sets the folder variable for the child alone and then executes this same test
        // binary.
        child = runner.run({"env",
                            {"VELMORA_TEST_INSTANCE_DIR=" + dir.path().string(), current_executable().string(),
                             "--gtest_filter=SingleInstanceChild.*"},
                            false,
                            true});
    });
    int code = run_bounded(shell);
    // child is written by the helper thread and may be read only after this join.
    second.join();
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(child.ran()) << child.error.value_or("");
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_TRUE(main->is_visible() && main->is_focused());
}

// Runs only as the child of the test above.
TEST(SingleInstanceChild, HandsOverAndEnds) {
    // In an ordinary run of the whole program the variable is unset and the test is skipped. A
    // skip also exits with 0, so the parent relies on its own loop ending with 0 as proof of the
    // hand-over.
    const char* dir = std::getenv("VELMORA_TEST_INSTANCE_DIR");
    if (dir == nullptr) GTEST_SKIP() << "runs as the second process of SecondProcessHandsOverAndTheFirstShowsItsWindow";
    SingleInstance later(dir, [] {});
    EXPECT_EQ(later.role(), InstanceRole::HandedOver) << later.problem();
}

}  // namespace platform_shell_test
