#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "app/texts.hpp"
#include "http/server.hpp"
#include "platform/folders.hpp"
#include "platform/shell.hpp"
#include "server/server.hpp"

// The setup step of the desktop program: runs once on the main thread before the event loop.
namespace app {

struct SetupContext {
    platform::EnvLookup env = platform::process_env();  // where the folders come from
    std::uint16_t port = server_port;
    WaitOptions wait;  // its port is replaced by the port actually bound
    // Starts the server on the bound listener and returns at once (the start-up wait runs
    // meanwhile). Empty: setup_hook fails, there is nothing to serve with.
    std::function<void(http::Listener, ServerPaths)> spawn_server;
};

struct SetupError {
    std::string message;
};

// The default data folder: "D:\Velmora\data" when drive D: exists and that folder can be
// created, otherwise A/data (not created here). On Linux always A/data.
std::filesystem::path default_data_dir(const std::filesystem::path& app_data);

// Turns on file logging, decides the data folder (storage.json's dataDir, else the default),
// builds the tray icon, picks the listening address from loginRequired in the data folder's
// data.db (0.0.0.0 in network mode, 127.0.0.1 otherwise), binds the port, starts the server and
// waits until it answers or the wait gives up. An unusable custom data folder, a data folder that
// cannot be prepared (prepare_data_folder) or a failed bind is written to A/启动错误.txt and ends
// the setup with that message.
std::optional<SetupError> setup_hook(platform::Shell& shell, const SetupContext& context);

// Starts the server; once it serves, gives it. A failed start is logged ("内置服务运行出错: ...")
// and gives null: the process goes on without a server.
std::unique_ptr<RunningServer> server_task(http::Listener listener, const ServerPaths& paths);

// server_task on a thread of its own, so that the setup step can wait for the server meanwhile.
// Destroying it waits for the start to finish, then stops the server.
class ServerThread {
public:
    ServerThread() = default;
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    void spawn(http::Listener listener, ServerPaths paths);

private:
    std::thread thread_;
    std::unique_ptr<RunningServer> server_;
};

}  // namespace app
