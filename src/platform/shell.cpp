/*
 * Runs an event loop on one eventfd and builds windows, trays and their events on top of it.
 * Posted tasks and exit requests write to the descriptor, which ends the poll in run(). The inject
 * functions post their work, so window and tray handlers run on the thread that is in run(), not
 * on the caller's. Termination signals only set a flag and wake the loop, which turns the flag
 * into an exit.
 */
#include "platform/shell.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/log.hpp"

namespace platform {
namespace {

// The loop that termination signals end: its wake descriptor, and whether a signal came.
std::atomic<int> signal_wake_fd{-1};
std::atomic<bool> termination_signalled{false};
// The dispositions found at installation, kept for the loop's destructor to put back.
struct sigaction previous_int;
struct sigaction previous_term;

// A signal handler may touch only lock-free atomics; one with a hidden lock could deadlock against
// the code it interrupted.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void on_termination_signal(int) {
    int saved = errno;
    // Set before the write, so a loop woken by the descriptor is sure to see the flag.
    termination_signalled.store(true);
    int fd = signal_wake_fd.load();
    if (fd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
    // The interrupted code may be about to read errno, which the write can change.
    errno = saved;
}

}  // namespace

EventLoop::EventLoop() {
    // Non-blocking, so the read in run() returns at once even when poll ended without a wake-up.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

EventLoop::~EventLoop() {
    if (signals_installed_) {
        ::sigaction(SIGINT, &previous_int, nullptr);
        ::sigaction(SIGTERM, &previous_term, nullptr);
        // Cleared after the old handlers are back and before the descriptor is closed, so that no
        // signal writes to a closed or reused number.
        signal_wake_fd.store(-1);
        termination_signalled.store(false);
    }
    ::close(wake_fd_);
}

void EventLoop::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void EventLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake();
}

void EventLoop::exit(int code) {
    bool expected = false;
    // Only the first call stores its code: after exit(3), a later exit(0) merely wakes the loop.
    if (exiting_.compare_exchange_strong(expected, true)) exit_code_.store(code);
    wake();
}

void EventLoop::handle_termination_signals() {
    if (signals_installed_) return;
    // The flag and the descriptor are set up before the handlers, so a signal arriving right after
    // installation finds both ready.
    termination_signalled.store(false);
    signal_wake_fd.store(wake_fd_);
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &previous_int);
    ::sigaction(SIGTERM, &sa, &previous_term);
    signals_installed_ = true;
}

int EventLoop::run() {
    // A destructor flushes the logs on each way out, including an exception thrown by a task.
    struct Flush {
        ~Flush() { logging::flush_all(); }
    } flush;
    while (true) {
        if (signals_installed_ && termination_signalled.load()) exit(0);
        if (exiting_.load()) return exit_code_.load();

        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            // Tasks run without the lock, so they may post more; those land in tasks_ and wait for
            // the next batch.
            batch.swap(tasks_);
        }
        for (auto& task : batch) {
            task();
            // Checked after each task, so an exit request drops the rest of the batch.
            if (exiting_.load()) return exit_code_.load();
        }
        if (!batch.empty()) continue;

        pollfd p{wake_fd_, POLLIN, 0};
        int n = ::poll(&p, 1, -1);
        if (n < 0 && errno != EINTR) throw std::system_error(errno, std::system_category(), "poll");
        std::uint64_t count = 0;
        // Reading resets the counter to zero, so several wake-ups merge into one pass. A wake-up
        // sent before poll starts stays in the counter and is not lost.
        [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
    }
}

Shell::Shell(ShellConfig config) : config_(std::move(config)) {
    for (auto& w : config_.windows) windows_.push_back(std::make_unique<Window>(w));
    if (config_.handle_termination_signals) loop_.handle_termination_signals();
}

Window* Shell::get_window(std::string_view label) {
    for (auto& w : windows_)
        if (w->label() == label && !w->is_closed()) return w.get();
    return nullptr;
}

void Shell::on_window_event(WindowEventHook hook) { window_hook_ = std::move(hook); }

void Shell::on_second_instance(std::function<void(Shell&)> handler) { second_instance_ = std::move(handler); }

Tray& Shell::create_tray(TrayConfig config) {
    // A known id updates the tray in place, so pointers to it stay valid.
    if (Tray* existing = tray(config.id)) {
        existing->config_ = std::move(config);
        return *existing;
    }
    trays_.push_back(std::make_unique<Tray>(std::move(config)));
    return *trays_.back();
}

Tray* Shell::tray(std::string_view id) {
    for (auto& t : trays_)
        if (t->id() == id) return t.get();
    return nullptr;
}

int Shell::run() { return loop_.run(); }

void Shell::inject_tray_menu_event(std::string tray_id, std::string item_id) {
    // The tray is looked up when the task runs, and an unknown id is ignored.
    post([this, tray_id = std::move(tray_id), item_id = std::move(item_id)] {
        Tray* t = tray(tray_id);
        if (t != nullptr && t->config_.on_menu_event) t->config_.on_menu_event(*this, item_id);
    });
}

void Shell::inject_tray_icon_event(std::string tray_id, TrayIconEvent event) {
    post([this, tray_id = std::move(tray_id), event] {
        Tray* t = tray(tray_id);
        if (t != nullptr && t->config_.on_icon_event) t->config_.on_icon_event(*this, event);
    });
}

void Shell::inject_close_request(std::string label) {
    post([this, label = std::move(label)] { handle_close_request(label); });
}

void Shell::inject_second_instance() {
    post([this] {
        if (second_instance_) second_instance_(*this);
    });
}

void Shell::handle_close_request(const std::string& label) {
    // A closed window is not found here, so a repeated request raises no second Destroyed event.
    Window* w = get_window(label);
    if (w == nullptr) return;
    WindowEvent request(WindowEventKind::CloseRequested);
    if (window_hook_) window_hook_(*w, request);
    if (request.close_prevented()) return;

    // Marked closed before the second hook call, so get_window no longer returns it there.
    w->closed_ = true;
    w->visible_ = false;
    w->focused_ = false;
    WindowEvent destroyed(WindowEventKind::Destroyed);
    if (window_hook_) window_hook_(*w, destroyed);
    for (auto& other : windows_)
        if (!other->is_closed()) return;
    exit(0);
}

}  // namespace platform
