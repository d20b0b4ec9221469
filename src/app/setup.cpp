/*
 * Takes the desktop program from nothing to a serving server, one step feeding the next: the
 * application-data folder gives the file paths, the data folder gives the listening mode, and the
 * bound listener is moved to the server's starter. The first step that fails ends the sequence
 * with a SetupError. The server itself starts through server_task, which ServerThread runs on a
 * second thread while the setup step polls the port.
 */
#include "app/setup.hpp"

#include <system_error>

#include "app/desktop.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "platform/limits.hpp"
#include "server/core/db.hpp"
#include "server/core/settings.hpp"
#include "server/core/state.hpp"
#include "server/files/data_folder.hpp"
#include "server/files/storage.hpp"

namespace app {
namespace fs = std::filesystem;

fs::path default_data_dir(const fs::path& app_data) {
    if (platform::drive_exists(drive_d_root.front())) {
        std::error_code ec;
        // An existing folder is no error here, so later starts choose the same place again; a
        // failure falls through to the folder under app_data.
        fs::create_directories(fs::path(drive_d_data_dir), ec);
        if (!ec) return fs::path(drive_d_data_dir);
    }
    return app_data / "data";
}

std::optional<SetupError> setup_hook(platform::Shell& shell, const SetupContext& context) {
    // The log folder lives in A, so A comes first here.
    fs::path app_data;
    try {
        app_data = platform::app_data_dir(context.env);
        logging::enable_file(platform::log_dir(app_data));
    } catch (const std::exception& e) {
        // No startup error file here: the folder it would go into may be what failed.
        return SetupError{e.what()};
    }
    auto log = logging::get("app_lib");
    // Every connection holds a descriptor: take all the system allows before serving.
    const platform::OpenFileLimit files = platform::raise_open_file_limit();
    if (!files.error.empty())
        log->warn("open files limit stays at {}: {}", files.before, files.error);
    else
        log->info("open files limit {} (was {})", files.now, files.before);

    const fs::path default_dir = default_data_dir(app_data);
    const fs::path storage_path = app_data / storage_config_file;
    const fs::path settings_path = app_data / legacy_settings_file;

    // Without a stored value the flag keeps what it had.
    if (auto close_to_tray = read_close_to_tray(settings_path))
        close_to_tray_flag.store(*close_to_tray, std::memory_order_relaxed);

    shell.create_tray(main_tray_config());

    fs::path data_dir = default_dir;
    if (auto custom = read_storage_data_dir(storage_path)) {
        std::error_code ec;
        fs::create_directories(fs::path(*custom), ec);
        // Falling back on the default folder would show the user the data from before the move, so
        // the setup ends instead.
        if (ec) {
            auto message = fmt::format(fmt::runtime(custom_data_dir_error), *custom, ec.message(), storage_path.string());
            startup_error_file(app_data, message);
            return SetupError{message};
        }
        data_dir = *custom;
    }

    fs::path web_dir;
    try {
        web_dir = platform::resource_dir(context.env) / "web";
    } catch (const std::exception& e) {
        return SetupError{e.what()};
    }

    // The database the start will open is the one whose mode counts: a replacement of it cut
    // short is completed, and the data a move left to take taken, before it is looked at. A folder
    // that cannot be prepared is never served: older data, or none, would be.
    try {
        prepare_data_folder(data_dir);
    } catch (const std::exception& e) {
        auto message = fmt::format(fmt::runtime(data_dir_prepare_error), data_dir.string(), e.what());
        log->error("{}", message);
        startup_error_file(app_data, message);
        return SetupError{message};
    }
    const bool network_mode = peek_login_required(data_dir);
    const std::string address = network_mode ? "0.0.0.0" : "127.0.0.1";
    log->info(fmt::runtime(listen_log), address, context.port, network_mode ? "false" : "true");

    http::Listener listener;
    try {
        // Bound here and not on the server's thread, so that a taken port still ends the setup
        // with a message.
        listener = http::bind_listener(address, context.port);
    } catch (const std::system_error& e) {
        auto message = fmt::format(fmt::runtime(port_bind_error), context.port, e.code().message());
        startup_error_file(app_data, message);
        return SetupError{message};
    }
    // Calling an empty std::function would throw std::bad_function_call.
    if (!context.spawn_server) return SetupError{"no server to start"};

    WaitOptions wait = context.wait;
    // Must be read before the next call moves the listener away.
    wait.port = listener.port();
    context.spawn_server(std::move(listener),
                         ServerPaths{data_dir, default_dir, storage_path, settings_path, web_dir});
    // Returns after a time-out too, so a setup without error does not prove that the server
    // answers.
    wait_for_server(app_data, wait);
    return std::nullopt;
}

std::unique_ptr<RunningServer> server_task(http::Listener listener, const ServerPaths& paths) {
    try {
        return launch_server(std::move(listener), paths);
    } catch (const std::exception& e) {
        // This runs as a thread's body, where an escaping exception would end the process through
        // std::terminate.
        logging::get("app_lib")->error(fmt::runtime(server_task_error), e.what());
        return nullptr;
    }
}

ServerThread::~ServerThread() {
    // The thread writes server_, so it may be touched only after the join. The check covers an
    // object whose spawn() was never called.
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

// Call it once: assigning to a std::thread that is still joinable ends the process. The thread
// keeps a pointer to this object, which the join in the destructor and the deleted copying keep
// valid.
void ServerThread::spawn(http::Listener listener, ServerPaths paths) {
    thread_ = std::thread([this, listener = std::move(listener), paths = std::move(paths)]() mutable {
        server_ = server_task(std::move(listener), paths);
    });
}

}  // namespace app
