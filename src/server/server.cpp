#include "server/server.hpp"

#include <thread>

#include "http/server.hpp"

#include "common/log.hpp"
#include "common/memory.hpp"
#include "http/router.hpp"
#include "server/accounts/account_events.hpp"
#include "server/accounts/admin_rescue.hpp"
#include "server/accounts/audit.hpp"
#include "server/accounts/auth.hpp"
#include "server/accounts/menu_groups.hpp"
#include "server/accounts/roles.hpp"
#include "server/accounts/users.hpp"
#include "server/chat/chat.hpp"
#include "server/chat/chat_events.hpp"
#include "server/chat/chat_ws.hpp"
#include "server/core/db.hpp"
#include "server/core/error.hpp"
#include "server/core/maintenance.hpp"
#include "server/core/settings.hpp"
#include "server/core/system.hpp"
#include "server/documents/cert_templates.hpp"
#include "server/documents/document_events.hpp"
#include "server/documents/reports.hpp"
#include "server/dues/dues_events.hpp"
#include "server/dues/field_plots.hpp"
#include "server/dues/fund_summary.hpp"
#include "server/dues/party_dues.hpp"
#include "server/files/backups.hpp"
#include "server/files/file_events.hpp"
#include "server/files/files.hpp"
#include "server/files/storage.hpp"
#include "server/modules/fill.hpp"
#include "server/modules/module_links.hpp"
#include "server/modules/module_views.hpp"
#include "server/modules/modules.hpp"
#include "server/modules/quick_lookup.hpp"
#include "server/modules/region.hpp"
#include "server/records/record_edit.hpp"
#include "server/records/record_events.hpp"
#include "server/records/record_import.hpp"
#include "server/records/record_list.hpp"
#include "server/records/records.hpp"
#include "server/records/search.hpp"
#include "server/stats/dashboard.hpp"
#include "server/stats/home_stats.hpp"
#include "server/stats/stats_events.hpp"
#include "server/work/alerts.hpp"
#include "server/work/compliance.hpp"
#include "server/work/reminders.hpp"
#include "server/work/tasks.hpp"
#include "server/work/work_events.hpp"

namespace {

auto& log() {
    static auto lg = logging::get("app_lib::server");
    return lg;
}

constexpr std::uint16_t service_port = 8848;

using StateHandler = http::Response (*)(AppState&, http::Request&);

// Runs a handler with the shared state; whatever it throws becomes the reply (AppError as JSON,
// database failures as the logged 500). A read that stayed busy beyond the busy timeout is a
// database failure even where the handler made do without its rows.
http::Response run_handler(AppState& state, StateHandler handler, http::Request& req) {
    return reply_or_error([&] {
        take_busy_read_failure();
        http::Response reply = handler(state, req);
        if (take_busy_read_failure()) throw sql::Error(SQLITE_BUSY, "a read of this request found the database busy");
        return reply;
    });
}

// Binds one route to a handler.
void bind_route(http::Router& r, std::string_view method, std::string_view path, const AppStatePtr& state,
          StateHandler handler, http::RouteOptions options = {}) {
    r.route(
        method, path, [state, handler](http::Request& req) { return run_handler(*state, handler, req); }, options);
}

// Binds a route whose requests may hold far more memory than others (the rows of a bulk load or
// an import, a statistics sample): once a request is answered, the allocator is asked to give its
// free memory back, so that the process does not stay at the size of its largest request.
void bind_large_route(http::Router& r, std::string_view method, std::string_view path, const AppStatePtr& state,
                      StateHandler handler, http::RouteOptions options = {}) {
    r.route(
        method, path,
        [state, handler](http::Request& req) {
            http::Response res = run_handler(*state, handler, req);
            memory::release_soon();
            return res;
        },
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
    bind_route(r, "POST", "/api/auth/login", state, login, {.body_limit = login_body_limit});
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
    bind_route(r, "GET", "/api/modules", state, list_modules);
    bind_route(r, "POST", "/api/modules", state, create_module);
    bind_route(r, "PATCH", "/api/modules/{id}", state, update_module);
    bind_route(r, "DELETE", "/api/modules/{id}", state, delete_module);
    bind_route(r, "GET", "/api/modules/{id}/fields", state, list_module_fields);
    bind_route(r, "POST", "/api/modules/{id}/fields", state, create_field);
    bind_route(r, "POST", "/api/modules/{id}/fields/reorder", state, reorder_fields);
    bind_route(r, "PATCH", "/api/fields/{id}", state, update_field);
    bind_route(r, "DELETE", "/api/fields/{id}", state, delete_field);
    bind_route(r, "POST", "/api/fields/{id}/rename-option", state, rename_field_option);
    bind_route(r, "GET", "/api/module-links", state, list_module_links);
    bind_route(r, "POST", "/api/module-links", state, create_module_link);
    bind_route(r, "PATCH", "/api/module-links/{id}", state, update_module_link);
    bind_route(r, "DELETE", "/api/module-links/{id}", state, delete_module_link);
    bind_route(r, "GET", "/api/records/{id}/related", state, related_records);
    bind_route(r, "GET", "/api/fill/{token}", state, fill_form_info);
    bind_route(r, "GET", "/api/modules/{id}/views", state, list_module_views);
    bind_route(r, "POST", "/api/modules/{id}/views", state, create_module_view);
    bind_route(r, "PATCH", "/api/module-views/{id}", state, update_module_view);
    bind_route(r, "DELETE", "/api/module-views/{id}", state, delete_module_view);
    bind_route(r, "GET", "/api/modules/{id}/fill-link", state, get_fill_link);
    bind_route(r, "POST", "/api/modules/{id}/fill-link", state, update_fill_link);
    bind_route(r, "POST", "/api/fill/{token}", state, submit_fill,
               {.body_limit_for = [state](const http::Request& req) { return fill_submission_limit(*state, req); }});
    bind_route(r, "GET", "/api/quick-lookup", state, quick_lookup);
    bind_route(r, "GET", "/api/region", state, region_lookup, {.blocking = true});

    // Records, search, households and visit notes
    bind_route(r, "POST", "/api/modules/{id}/records", state, create_record);
    bind_route(r, "GET", "/api/records/{id}", state, get_record);
    bind_route(r, "GET", "/api/modules/{id}/records", state, list_records);
    bind_route(r, "GET", "/api/modules/{id}/field-suggest", state, suggest_field_values);
    bind_route(r, "GET", "/api/records/{id}/family", state, get_record_family);
    bind_route(r, "GET", "/api/search", state, global_search);
    bind_route(r, "POST", "/api/records/{id}/folder", state, create_record_folder);
    bind_route(r, "PATCH", "/api/records/{id}", state, update_record);
    bind_route(r, "DELETE", "/api/records/{id}", state, delete_record);
    bind_route(r, "POST", "/api/modules/{id}/records/bulk-delete", state, bulk_delete_records);
    bind_route(r, "GET", "/api/trash", state, list_all_trash);
    bind_route(r, "GET", "/api/modules/{id}/trash", state, list_module_trash);
    bind_route(r, "POST", "/api/modules/{id}/trash/restore", state, restore_records);
    bind_route(r, "POST", "/api/modules/{id}/trash/purge", state, purge_records);
    bind_route(r, "GET", "/api/records/{id}/notes", state, list_record_notes);
    bind_route(r, "POST", "/api/records/{id}/notes", state, add_record_note);
    bind_route(r, "DELETE", "/api/notes/{id}", state, delete_record_note);
    bind_route(r, "POST", "/api/records/{id}/preview-sync", state, preview_record_sync);
    bind_large_route(r, "POST", "/api/modules/{id}/records/bulk", state, bulk_create_records);
    bind_large_route(r, "POST", "/api/modules/{id}/records/bulk-update", state, bulk_update_records);
    bind_large_route(r, "POST", "/api/modules/{id}/records/import-preview", state, preview_import);
    bind_large_route(r, "POST", "/api/modules/{id}/records/import-apply", state, apply_import);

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
    bind_route(r, "GET", "/api/cert-templates", state, list_cert_templates);
    bind_route(r, "POST", "/api/cert-templates", state, create_cert_template);
    bind_route(r, "POST", "/api/cert-templates/scan", state, scan_cert_placeholders);
    bind_route(r, "GET", "/api/cert-templates/{id}", state, get_cert_template);
    bind_route(r, "PATCH", "/api/cert-templates/{id}", state, update_cert_template);
    bind_route(r, "DELETE", "/api/cert-templates/{id}", state, delete_cert_template);
    bind_route(r, "GET", "/api/cert-templates/{id}/file", state, download_cert_template);
    bind_route(r, "POST", "/api/cert-templates/{id}/generate", state, generate_certificate);
    bind_route(r, "GET", "/api/modules/{id}/report-templates", state, list_report_templates);
    bind_route(r, "POST", "/api/modules/{id}/report-templates", state, create_report_template);
    bind_route(r, "GET", "/api/report-templates", state, list_all_report_templates);
    bind_route(r, "GET", "/api/report-templates/{id}/file", state, download_report_template);
    bind_route(r, "DELETE", "/api/report-templates/{id}", state, delete_report_template);

    // Statistics, dashboard and home cards
    bind_large_route(r, "GET", "/api/modules/{id}/stats", state, module_stats);
    bind_route(r, "GET", "/api/modules/{id}/stats-cards", state, get_stats_cards);
    bind_route(r, "PUT", "/api/modules/{id}/stats-cards", state, save_stats_cards);
    bind_route(r, "GET", "/api/dashboard/overview", state, dashboard_overview);
    bind_route(r, "GET", "/api/home-stats", state, home_stat_values);
    bind_route(r, "POST", "/api/home-stats", state, create_home_stat_card);
    bind_route(r, "GET", "/api/home-stats/config", state, list_home_stat_cards);
    bind_route(r, "GET", "/api/home-stats/suggestions", state, suggest_home_stat_cards);
    bind_route(r, "POST", "/api/home-stats/reorder", state, reorder_home_stat_cards);
    bind_route(r, "PATCH", "/api/home-stats/{id}", state, update_home_stat_card);
    bind_route(r, "DELETE", "/api/home-stats/{id}", state, delete_home_stat_card);
    bind_route(r, "POST", "/api/home-stats/{id}/set-hero", state, set_hero_home_stat_card);

    // Tasks and reminders
    bind_route(r, "GET", "/api/tasks", state, list_tasks);
    bind_route(r, "POST", "/api/tasks", state, create_task);
    bind_route(r, "GET", "/api/tasks/stats", state, task_stats);
    bind_route(r, "GET", "/api/tasks/trash", state, list_task_trash);
    bind_route(r, "PATCH", "/api/tasks/{id}", state, update_task);
    bind_route(r, "DELETE", "/api/tasks/{id}", state, delete_task);
    bind_route(r, "POST", "/api/tasks/{id}/restore", state, restore_task);
    bind_route(r, "DELETE", "/api/tasks/{id}/purge", state, purge_task);
    bind_route(r, "GET", "/api/modules/{id}/reminders", state, list_module_reminders);
    bind_route(r, "POST", "/api/reminders", state, upsert_reminder_rule);
    bind_route(r, "DELETE", "/api/reminders/{fieldId}", state, delete_reminder_rule);
    bind_route(r, "GET", "/api/todos", state, list_todos);

    // Alerts and compliance
    bind_route(r, "GET", "/api/alert-rules", state, list_alert_rules);
    bind_route(r, "POST", "/api/alert-rules", state, create_alert_rule);
    bind_route(r, "PATCH", "/api/alert-rules/{id}", state, update_alert_rule);
    bind_route(r, "DELETE", "/api/alert-rules/{id}", state, delete_alert_rule);
    bind_route(r, "POST", "/api/alerts/scan", state, scan_alerts, {.blocking = true});
    bind_route(r, "GET", "/api/alerts", state, list_alerts);
    bind_route(r, "GET", "/api/alerts/counts", state, count_alerts);
    bind_route(r, "POST", "/api/alerts/{id}/snooze", state, snooze_alert);
    bind_route(r, "POST", "/api/alerts/{id}/done", state, finish_alert);
    bind_route(r, "GET", "/api/compliance/modules", state, list_compliance_modules);
    bind_route(r, "POST", "/api/compliance/modules", state, configure_compliance_module);
    bind_route(r, "DELETE", "/api/compliance/modules/{id}", state, remove_compliance_module);
    bind_route(r, "POST", "/api/compliance/scan", state, scan_compliance, {.blocking = true});
    bind_route(r, "GET", "/api/compliance/alerts", state, list_compliance_alerts);
    bind_route(r, "POST", "/api/compliance/alerts/{id}/confirm", state, confirm_compliance_alert);
    bind_route(r, "POST", "/api/compliance/alerts/{id}/ignore", state, ignore_compliance_alert);
    bind_route(r, "GET", "/api/compliance/whitelist", state, list_compliance_whitelist);
    bind_route(r, "POST", "/api/compliance/whitelist", state, add_compliance_whitelist);
    bind_route(r, "DELETE", "/api/compliance/whitelist/{id_card}/{module_id}", state, remove_compliance_whitelist);

    // Party dues, funds and field plots
    bind_route(r, "GET", "/api/party-dues/config", state, get_party_dues_config);
    bind_route(r, "POST", "/api/party-dues/config", state, save_party_dues_config);
    bind_route(r, "POST", "/api/party-dues/field-bindings", state, save_party_dues_bindings);
    bind_route(r, "GET", "/api/party-dues", state, list_party_dues);
    bind_route(r, "POST", "/api/party-dues", state, upsert_party_due);
    bind_route(r, "DELETE", "/api/party-dues/{id}", state, delete_party_due);
    bind_route(r, "POST", "/api/party-dues/bulk", state, bulk_party_dues);
    bind_route(r, "GET", "/api/fund-summary", state, fund_summary);
    bind_route(r, "GET", "/api/field-plots", state, list_field_plots);
    bind_route(r, "POST", "/api/field-plots", state, create_field_plot);
    bind_route(r, "PATCH", "/api/field-plots/{id}", state, update_field_plot);
    bind_route(r, "DELETE", "/api/field-plots/{id}", state, delete_field_plot);

    // Chat
    bind_route(r, "POST", "/api/chat/groups", state, create_chat_group);
    bind_route(r, "GET", "/api/chat/groups", state, list_chat_groups);
    bind_route(r, "GET", "/api/chat/groups/{id}", state, get_chat_group);
    bind_route(r, "POST", "/api/chat/groups/{id}/members", state, add_chat_members);
    bind_route(r, "POST", "/api/chat/groups/{id}/leave", state, leave_chat_group);
    bind_route(r, "GET", "/api/chat/contacts", state, list_chat_contacts);
    bind_route(r, "GET", "/api/chat/groups/{id}/messages", state, list_chat_messages);
    bind_route(r, "POST", "/api/chat/groups/{id}/messages", state, send_chat_message);
    bind_route(r, "POST", "/api/chat/groups/{id}/read", state, mark_chat_read);
    bind_route(r, "GET", "/api/chat/search", state, search_chat_messages);
    bind_route(r, "PUT", "/api/chat/upload", state, upload_chat_file,
               {.body_limit = chat_upload_limit(), .spool_dir = chat_upload_spool_dir(state->data_dir)});
    bind_route(r, "GET", "/api/chat/files/{id}/download", state, download_chat_file);
    bind_route(r, "POST", "/api/chat/files/{id}/save-to-storage", state, save_chat_file_to_storage);
    bind_route(r, "GET", "/ws/chat", state, chat_ws_upgrade);

    r.static_fallback(web_dir);
    return r;
}

RunningServer::RunningServer(AppStatePtr state, std::unique_ptr<MaintenanceLoop> maintenance,
                             std::unique_ptr<http::Server> server)
    : state_(std::move(state)), maintenance_(std::move(maintenance)), server_(std::move(server)) {}
RunningServer::~RunningServer() = default;
std::uint16_t RunningServer::port() const { return server_->port(); }
void RunningServer::wait_for_first_maintenance_pass() { maintenance_->wait_for_first_pass(); }

std::unique_ptr<RunningServer> launch_server(http::Listener listener, const ServerPaths& paths) {
    memory::keep_large_blocks_apart();
    std::filesystem::create_directories(paths.data_dir);
    std::string secret = load_or_create_jwt_secret(paths.data_dir);
    sql::Connection conn = open_database(paths.data_dir);

    admin_rescue_check(conn, paths.data_dir);
    migrate_legacy_settings(conn, paths.legacy_settings_path, paths.data_dir / "branding");
    Settings settings = load_settings(conn);
    close_to_tray_flag.store(settings.close_to_tray, std::memory_order_relaxed);
    lan_mode_flag.store(settings.login_required, std::memory_order_relaxed);

    // What a run that was killed left behind; only the names this program makes go, every other
    // file in these folders stays. Before the first maintenance pass, whose backup writes one.
    remove_own_temp_files(backups_dir(paths.data_dir), is_backup_temp_name);
    remove_own_temp_files(paths.data_dir, is_copy_temp_name);
    remove_own_temp_files(upload_spool_dir(paths.data_dir), http::is_spool_file_name);
    remove_own_temp_files(chat_upload_spool_dir(paths.data_dir), http::is_spool_file_name);

    auto state = std::make_shared<AppState>();
    state->jwt_secret = std::move(secret);
    state->data_dir = paths.data_dir;
    state->default_data_dir = paths.default_data_dir;
    state->storage_config_path = paths.storage_config_path;
    state->db = std::move(conn);

    // Each subsystem registers its steps for the data events and the maintenance pass, in the
    // order of the layers (module and field clean-ups then run from the top layer down).
    register_accounts(*state);
    register_files(*state);
    register_records(*state);
    register_documents(*state);
    register_work(*state);
    register_dues(*state);
    register_stats(*state);
    register_chat(*state);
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
