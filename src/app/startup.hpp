#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/texts.hpp"

// The start-up wait and the two start-up files in the application-data folder A, and the two
// small readers of A's JSON files that the setup step needs before the server exists.
namespace app {

struct WaitOptions {
    std::uint16_t port = server_port;  // polled on 127.0.0.1
    int tries = 600;
    std::chrono::milliseconds pause{50};  // after each failed try
    // Connect, send and read of one try together. The port listens before the server serves
    // (a long schema migration runs in between), so a try without a limit could block for the
    // whole migration and the wait would never give up; a try that runs out counts as failed.
    std::chrono::milliseconds try_limit{100};
};

// Polls the server with GET /api/system/info until any byte comes back (a 401 counts: the
// server is up). Writes the progress text into A/startup-status.txt after every 100 failed
// tries, the time-out text after the last one, and deletes the file once the server answered.
// Never fails; file-system errors are ignored.
void wait_for_server(const std::filesystem::path& app_data, const WaitOptions& options = {});

// One try: connects to 127.0.0.1:port, sends the request, reads once. True when a byte came.
bool server_answers(std::uint16_t port, std::chrono::milliseconds limit);

std::string wait_progress(int seconds);

// Writes A/启动错误.txt: the message, a blank line and the local time. Creates A when
// missing; every file-system error is ignored.
void startup_error_file(const std::filesystem::path& app_data, std::string_view message);


}  // namespace app
