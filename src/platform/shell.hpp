#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The desktop shell without a desktop. On Linux the program has no window and no web view:
// the main window and the tray icon are state objects that behave as the real ones do towards
// the program's code (hooks, handlers, show/hide), and everything a user would do to them is
// injected as an event. The same objects serve tests directly: there is no separate fake.
//
// Threading: the event loop runs on the thread that calls Shell::run (the main thread). Window
// and tray handlers, the window-event hook and the second-instance handler all run there.
// post, exit and the inject_* functions may be called from any thread.
namespace platform {

class Shell;

// Runs posted tasks, in order, on the thread that called run(), until exit() is called.
class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Queues a task (thread-safe). Tasks still queued when the loop ends are dropped.
    void post(std::function<void()> task);
    // Ends the loop with `code` once the task running now returns (thread-safe). The first
    // code given wins. Calling it before run() makes run() return at once.
    void exit(int code);
    // Runs until exit(); returns its code. Flushes every logger before returning. An exception
    // thrown by a task leaves run() unchanged.
    int run();

    // Makes SIGINT and SIGTERM end this loop with exit code 0, as the tray's quit does, until the
    // loop is destroyed (the previous dispositions are then restored). A signal that arrives
    // before run() ends the loop as soon as it runs. One loop at a time.
    void handle_termination_signals();

private:
    void wake();
    int wake_fd_ = -1;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    std::atomic<bool> exiting_{false};
    std::atomic<int> exit_code_{0};
    bool signals_installed_ = false;
};

enum class WindowEventKind { CloseRequested, Destroyed };

// What the window-event hook sees.
class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    // For a close request: keep the window open (the hook may then hide it).
    void prevent_close() { prevented_ = kind_ == WindowEventKind::CloseRequested; }
    bool close_prevented() const { return prevented_; }

private:
    WindowEventKind kind_;
    bool prevented_ = false;
};

struct WindowConfig {
    std::string label;
    std::string title;
    int width = 800;
    int height = 600;
};

// One window's state. Created visible, not minimised, focused. The requests never fail here.
class Window {
public:
    explicit Window(WindowConfig config) : config_(std::move(config)) {}
    const std::string& label() const { return config_.label; }
    const std::string& title() const { return config_.title; }
    int width() const { return config_.width; }
    int height() const { return config_.height; }

    bool is_visible() const { return visible_; }
    bool is_minimised() const { return minimised_; }
    bool is_focused() const { return focused_; }
    bool is_closed() const { return closed_; }

    void show() { visible_ = true; }
    void unminimise() { minimised_ = false; }
    void set_focus() { focused_ = true; }
    // Hiding also takes the focus away.
    void hide() {
        visible_ = false;
        focused_ = false;
    }
    // What the user's minimise button would do.
    void minimise() {
        minimised_ = true;
        focused_ = false;
    }

private:
    friend class Shell;
    WindowConfig config_;
    std::atomic<bool> visible_{true};
    std::atomic<bool> minimised_{false};
    std::atomic<bool> focused_{true};
    std::atomic<bool> closed_{false};
};

// Called for every event of every window, on the loop thread.
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    MouseButtonState button_state = MouseButtonState::Up;  // Up: the button was released
};

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayConfig {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = true;
    // A menu item was chosen: its id.
    std::function<void(Shell&, const std::string& item_id)> on_menu_event;
    // Something happened to the icon itself.
    std::function<void(Shell&, const TrayIconEvent&)> on_icon_event;
};

class Tray {
public:
    explicit Tray(TrayConfig config) : config_(std::move(config)) {}
    const std::string& id() const { return config_.id; }
    const std::string& tooltip() const { return config_.tooltip; }
    const std::vector<TrayMenuItem>& menu() const { return config_.menu; }
    bool menu_on_left_click() const { return config_.menu_on_left_click; }

private:
    friend class Shell;
    TrayConfig config_;
};

struct ShellConfig {
    std::string identifier;
    std::vector<WindowConfig> windows;  // created, visible, when the shell is built
    bool handle_termination_signals = true;
};

class Shell {
public:
    explicit Shell(ShellConfig config);
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    const std::string& identifier() const { return config_.identifier; }

    // The open window with that label, or null (none such, or it was closed). A pointer stays
    // valid for the shell's lifetime.
    Window* get_window(std::string_view label);

    // The hook for the events of every window. Set it before run().
    void on_window_event(WindowEventHook hook);
    // What a second start of the program asks for (see SingleInstance). Set it before run().
    void on_second_instance(std::function<void(Shell&)> handler);

    // Builds a tray icon; another with the same id replaces it. Never fails here.
    Tray& create_tray(TrayConfig config);
    Tray* tray(std::string_view id);

    // Runs the event loop on this thread until exit(), a termination signal, or the close of the
    // last window; gives the exit code.
    int run();
    void exit(int code) { loop_.exit(code); }
    void post(std::function<void()> task) { loop_.post(std::move(task)); }
    EventLoop& loop() { return loop_; }

    // What a user would do, handled on the loop thread (thread-safe):
    // a tray menu item chosen (passed to the tray's menu handler, whatever the id) ...
    void inject_tray_menu_event(std::string tray_id, std::string item_id);
    // ... a click or pointer event on the tray icon ...
    void inject_tray_icon_event(std::string tray_id, TrayIconEvent event);
    // ... the close button of a window: the hook sees CloseRequested; unless it prevents the
    // close, the window closes (the hook then sees Destroyed) and, when it was the last open
    // window, the loop ends with exit code 0 ...
    void inject_close_request(std::string label);
    // ... another start of the program handing over to this one.
    void inject_second_instance();

private:
    void handle_close_request(const std::string& label);

    ShellConfig config_;
    EventLoop loop_;
    std::vector<std::unique_ptr<Window>> windows_;
    std::vector<std::unique_ptr<Tray>> trays_;
    WindowEventHook window_hook_;
    std::function<void(Shell&)> second_instance_;
};

}  // namespace platform
