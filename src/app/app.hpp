#pragma once
#include <functional>

#include "app/setup.hpp"
#include "platform/shell.hpp"

namespace app {

// The program: one instance per application-data folder, the setup step, then the event loop
// until the tray's quit, SIGINT/SIGTERM or the close of the main window (when closeToTray is
// off). Gives the exit code: 0 for those ends and for a second start that handed over to the
// running one, non-zero when the setup step failed.
int run(int argc, char** argv);

struct ProgramContext {
    SetupContext setup;  // spawn_server empty: the real server, on a thread of its own
    bool handle_termination_signals = true;
    // Runs on the loop thread once the event loop has started (tests look at the shell there).
    std::function<void(platform::Shell&)> on_loop_started;
};

int run_program(ProgramContext context);

}  // namespace app
