#pragma once

namespace app {
// The program: builds the shell, runs the setup step and the event loop; gives the exit code.
int run(int argc, char** argv);
}  // namespace app
