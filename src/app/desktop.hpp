#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

// What the shell calls on the user's behalf: the main window's return, the close hook, the
// tray icon and the one command the page may invoke.
namespace app {

// Shows, un-minimises and focuses the window "main"; nothing when it is gone.
void show_main_window(platform::Shell& shell);

// The hook for every window's events: while closeToTray is on, a close request only hides the
// window, so the server keeps serving the other machines of the network.
void window_close_to_tray(platform::Window& window, platform::WindowEvent& event);

// The tray icon "main-tray": `show` and a released left click bring the main window back,
// `quit` ends the program with exit code 0; the menu does not open on a left click.
platform::TrayConfig main_tray_config();

// The reply of a shell command: the success text, or the error text the page's call rejects with.
struct CommandReply {
    bool ok = false;
    std::string text;
    bool operator==(const CommandReply&) const = default;
};

// Lets other machines of the network reach the server's port through the host firewall
// (platform::firewall()), blocking until the tool has ended.
CommandReply open_firewall();

// The shell's command handler: knows "open_firewall" only; nothing for any other name.
std::optional<CommandReply> invoke_command(std::string_view name);

}  // namespace app
