#include "server/server.hpp"

#include <thread>

#include "common/log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "server/admin_rescue.hpp"
#include "server/audit.hpp"
#include "server/auth.hpp"
#include "server/backups.hpp"
#include "server/db.hpp"
#include "server/error.hpp"
#include "server/files.hpp"
#include "server/maintenance.hpp"
#include "server/menu_groups.hpp"
#include "server/modules.hpp"
#include "server/records.hpp"
#include "server/roles.hpp"
#include "server/search.hpp"
#include "server/settings.hpp"
#include "server/storage.hpp"
#include "server/system.hpp"
#include "server/users.hpp"

namespace {

auto& log() {
    static auto lg = logging::get("app_lib::server");
    return lg;
}

constexpr std::uint16_t service_port = 8848;

using StateHandler = http::Response (*)(AppState&, http::Request&);

// Binds one route: the handler runs with the shared state, and whatever it throws becomes the
// reply (AppError as JSON, database failures as the logged 500).
void bind_route(http::Router& r, std::string_view method, std::string_view path, const AppStatePtr& state,
          StateHandler handler, http::RouteOptions options = {}) {
    r.route(
        method, path,
        [state, handler](http::Request& req) { return reply_or_error([&] { return handler(*state, req); }); },
        options);
}

// Header values that hold anything but TAB and visible ASCII are treated as unreadable.
bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    char delimiter = ':';
    if (!host.empty() && host.front() == '[') {
        host.remove_prefix(1);
        delimiter = ']';
    }
    std::string_view name = host.substr(0, host.find(delimiter));
    return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

std::optional<http::Response> host_guard(const http::Request& req) {
    if (lan_mode_flag.load(std::memory_order_relaxed)) return std::nullopt;
    std::string_view host = req.header("Host").value_or("");
    if (!visible_ascii(host)) host = {};
    if (!is_loopback_host(host)) {
        log()->warn("host_guard 拒绝非 loopback Host: '{}'", host);
        return http::text_reply(403, "Forbidden: invalid Host header");
    }
    auto origin = req.header("Origin");
    if (!origin || !visible_ascii(*origin)) return std::nullopt;
    std::string_view rest = *origin;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (rest.starts_with(scheme)) {
            if (is_loopback_host(rest.substr(scheme.size()))) return std::nullopt;
            break;
        }
    }
    log()->warn("host_guard 拒绝跨源 Origin: '{}'", *origin);
    return http::text_reply(403, "Forbidden: cross-origin not allowed");
}

http::Router build_router(const AppStatePtr& state, const std::filesystem::path& web_dir) {
    http::Router r;
    // Start-up and server core
    bind_route(r, "GET", "/api/system/version", state, get_version);
    bind_route(r, "GET", "/api/system/info", state, get_system_info);
    bind_route(r, "GET", "/api/system/stats", state, get_system_stats);
    bind_route(r, "GET", "/api/system/branding", state, get_branding);
    bind_route(r, "GET", "/api/system/branding/bg", state, get_login_background);
    bind_route(r, "POST", "/api/system/branding/bg", state, upload_login_background);
    bind_route(r, "DELETE", "/api/system/branding/bg", state, delete_login_background);
    bind_route(r, "GET", "/api/system/settings", state, get_settings);
    bind_route(r, "POST", "/api/system/settings", state, update_settings);
    bind_route(r, "GET", "/api/system/map-config", state, get_map_config);

    // Accounts and access control
    bind_route(r, "POST", "/api/auth/login", state, login);
    bind_route(r, "GET", "/api/auth/me", state, get_me);
    bind_route(r, "GET", "/api/auth/config", state, get_auth_config);
    bind_route(r, "POST", "/api/auth/change-password", state, change_password);
    bind_route(r, "POST", "/api/auth/profile", state, update_profile);
    bind_route(r, "GET", "/api/roles", state, list_roles);
    bind_route(r, "POST", "/api/roles", state, create_role);
    bind_route(r, "PATCH", "/api/roles/{id}", state, update_role);
    bind_route(r, "DELETE", "/api/roles/{id}", state, delete_role);
    bind_route(r, "GET", "/api/perm-tree", state, get_perm_tree);
    bind_route(r, "GET", "/api/menu-groups", state, list_menu_groups);
    bind_route(r, "POST", "/api/menu-groups", state, create_menu_group);
    bind_route(r, "PATCH", "/api/menu-groups/{id}", state, update_menu_group);
    bind_route(r, "DELETE", "/api/menu-groups/{id}", state, delete_menu_group);
    bind_route(r, "GET", "/api/users", state, list_users);
    bind_route(r, "POST", "/api/users", state, create_user);
    bind_route(r, "PATCH", "/api/users/{id}", state, update_user);
    bind_route(r, "DELETE", "/api/users/{id}", state, delete_user);
    bind_route(r, "POST", "/api/users/{id}/reset-password", state, reset_user_password);
    bind_route(r, "GET", "/api/audit-logs", state, list_audit_logs);

    // Modules, fields, links, views, fill links and lookups
    bind_route(r, "GET", "/api/modules/{id}/fields", state, list_module_fields);
    bind_route(r, "POST", "/api/modules/{id}/fields", state, create_field);
    bind_route(r, "POST", "/api/modules/{id}/fields/reorder", state, reorder_fields);
    bind_route(r, "PATCH", "/api/fields/{id}", state, update_field);
    bind_route(r, "DELETE", "/api/fields/{id}", state, delete_field);
    bind_route(r, "POST", "/api/fields/{id}/rename-option", state, rename_field_option);

    // Records, search, households and visit notes
    bind_route(r, "POST", "/api/modules/{id}/records", state, create_record);
    bind_route(r, "GET", "/api/records/{id}", state, get_record);
    bind_route(r, "GET", "/api/modules/{id}/records", state, list_records);
    bind_route(r, "GET", "/api/modules/{id}/field-suggest", state, suggest_field_values);
    bind_route(r, "GET", "/api/records/{id}/family", state, get_record_family);
    bind_route(r, "GET", "/api/search", state, global_search);
    bind_route(r, "POST", "/api/records/{id}/folder", state, create_record_folder);

    // File area, upload links, data folder and backups
    const std::filesystem::path upload_spool = prepare_upload_spool(state->data_dir);
    const http::RouteOptions file_job{.blocking = true};
    bind_route(r, "GET", "/api/files", state, list_files, file_job);
    bind_route(r, "GET", "/api/files/stats", state, file_stats, file_job);
    bind_route(r, "GET", "/api/files/search", state, search_files, file_job);
    bind_route(r, "POST", "/api/files/mkdir", state, make_folder, file_job);
    bind_route(r, "POST", "/api/files/rename", state, rename_entry, file_job);
    bind_route(r, "POST", "/api/files/delete", state, delete_entry, file_job);
    bind_route(r, "POST", "/api/files/upload", state, upload_file, {.blocking = true, .spool_dir = upload_spool});
    bind_route(r, "GET", "/api/files/download", state, download_file, file_job);
    bind_route(r, "GET", "/api/files/preview", state, preview_file, file_job);
    bind_route(r, "POST", "/api/files/upload-link", state, create_upload_link, file_job);
    bind_route(r, "GET", "/api/upload-link/{token}", state, get_upload_link);
    bind_route(r, "POST", "/api/upload-link/{token}/file", state, upload_via_link,
               {.body_limit = upload_link_body_limit, .blocking = true, .spool_dir = upload_spool});
    bind_route(r, "POST", "/api/files/open", state, open_on_server);
    bind_route(r, "GET", "/api/system/storage", state, get_storage_info);
    bind_route(r, "POST", "/api/system/storage", state, move_data_folder, file_job);
    bind_route(r, "POST", "/api/backups", state, create_backup, file_job);
    bind_route(r, "GET", "/api/backups", state, list_backups);
    bind_route(r, "GET", "/api/backups/{name}/download", state, download_backup, file_job);
    bind_route(r, "DELETE", "/api/backups/{name}", state, delete_backup);
    bind_route(r, "POST", "/api/backups/{name}/restore", state, restore_backup, file_job);

    // Certificate and report templates

    // Statistics, dashboard and home cards

    // Tasks and reminders

    // Alerts and compliance

    // Party dues, funds and field plots

    // Chat

    r.static_fallback(web_dir);
    return r;
}

RunningServer::RunningServer(AppStatePtr state, std::unique_ptr<MaintenanceLoop> maintenance,
                             std::unique_ptr<http::Server> server)
    : state_(std::move(state)), maintenance_(std::move(maintenance)), server_(std::move(server)) {}
RunningServer::~RunningServer() = default;
std::uint16_t RunningServer::port() const { return server_->port(); }

std::unique_ptr<RunningServer> launch_server(http::Listener listener, const ServerPaths& paths) {
    std::filesystem::create_directories(paths.data_dir);
    std::string secret = load_or_create_jwt_secret(paths.data_dir);
    sql::Connection conn = open_database(paths.data_dir);

    admin_rescue_check(conn, paths.data_dir);
    migrate_legacy_settings(conn, paths.legacy_settings_path, paths.data_dir / "branding");
    Settings settings = load_settings(conn);
    close_to_tray_flag.store(settings.close_to_tray, std::memory_order_relaxed);
    lan_mode_flag.store(settings.login_required, std::memory_order_relaxed);

    auto state = std::make_shared<AppState>();
    state->jwt_secret = std::move(secret);
    state->data_dir = paths.data_dir;
    state->default_data_dir = paths.default_data_dir;
    state->storage_config_path = paths.storage_config_path;
    state->chat_hub = new_chat_hub();
    state->db = std::move(conn);

    // A restored database leaves the connection's change counters as they were: the cached record
    // totals must go with it.
    on_database_restored([weak = std::weak_ptr<AppState>(state)] {
        if (auto s = weak.lock()) s->record_totals.clear();
    });
    update_maintenance_steps([](MaintenanceSteps& s) { s.daily_auto_backup = daily_auto_backup; });
    // The first maintenance pass runs at once, while the router is still being built.
    auto maintenance = start_maintenance_loop(state);

    http::ServerOptions options;
    auto server = std::make_unique<http::Server>(build_router(state, paths.web_dir), host_guard, options);
    log()->info("API 服务已启动，监听 0.0.0.0:{}", service_port);
    server->serve(std::move(listener));
    return std::make_unique<RunningServer>(std::move(state), std::move(maintenance), std::move(server));
}

void start_server(http::Listener listener, const ServerPaths& paths) {
    auto running = launch_server(std::move(listener), paths);
    // There is no graceful shutdown: the server serves until the process ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
