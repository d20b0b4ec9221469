#include "app/app.hpp"

#include <cstdio>

#include "app/desktop.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "platform/single_instance.hpp"

namespace app {
namespace {

int fail(std::string_view message) {
    logging::flush_all();
    fmt::print(stderr, "Velmora: {}\n", message);
    return 1;
}

}  // namespace

int run(int, char**) { return run_program(ProgramContext{}); }

int run_program(ProgramContext context) {
    std::filesystem::path app_data;
    try {
        app_data = platform::app_data_dir(context.setup.env);
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    ServerThread server;
    platform::Shell shell(platform::ShellConfig{
        std::string(platform::app_identifier),
        {{std::string(main_window_label), std::string(product_name), main_window_width, main_window_height}},
        context.handle_termination_signals});

    std::optional<platform::SingleInstance> instance;
    try {
        instance.emplace(app_data, [&shell] { shell.inject_second_instance(); });
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (instance->role() == platform::InstanceRole::HandedOver) return 0;
    if (instance->role() == platform::InstanceRole::Unreachable)
        return fail("another start of the program holds " + app_data.string() +
                    " but did not answer: " + instance->problem());

    shell.on_second_instance(show_main_window);
    shell.on_window_event(window_close_to_tray);

    if (!context.setup.spawn_server)
        context.setup.spawn_server = [&server](http::Listener l, ServerPaths p) { server.spawn(std::move(l), std::move(p)); };
    if (auto error = setup_hook(shell, context.setup)) return fail(error->message);

    if (context.on_loop_started) shell.post([&] { context.on_loop_started(shell); });
    int code = shell.run();
    instance.reset();
    return code;
}

}  // namespace app
