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
#include "server/core/data_folder_parts.hpp"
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
#include "server/files/data_folder.hpp"
#include "server/files/storage.hpp"
#include "server/modules/fields.hpp"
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
// database failure even where the handler made do without its rows, the reads of the access
// check from the head included.
http::Response run_handler(AppState& state, StateHandler handler, http::Request& req) {
    return reply_or_error([&] {
        take_busy_read_failure();
        http::Response reply = handler(state, req);
        const auto* caller = std::any_cast<HeadCaller>(&req.context);
        if (take_busy_read_failure() || (caller && caller->busy_read))
            throw sql::Error(SQLITE_BUSY, "a read of this request found the database busy");
        return reply;
    });
}

// The access check of a binding, made from the request head: the caller is authenticated (and
// checked for an administrator where the binding gives a refusal, and for the route's own
// permission where it names one) and left in req.context for the handler; a refusal is the
// reply, as the handler's own check would have given it.
std::optional<http::Response> check_access(AppState& state, const Access& access, http::Request& req) {
    http::Response refusal = reply_or_error([&] {
        take_busy_read_failure();
        CurrentUser user = authenticate_request(state, req);
        if (access.who == Access::Who::admin && access.refusal) require_admin(user, access.refusal);
        if (access.permission) access.permission(state, user, req);
        const bool busy_read = take_busy_read_failure();
        // The account owns what the request takes, so that one account holds only a share of
        // each shared bound.
        req.owner = account_owner_key(user.id);
        req.signed_in = true;
        req.context = HeadCaller{std::move(user), busy_read};
        return http::Response{};
    });
    if (req.context.has_value()) return std::nullopt;
    return refusal;
}

// The check from the head of a route of a public link, which callers without an account use: a
// link that does not exist, is closed or has expired is refused as the route's handler refuses it
// (find_link throws that refusal), before any byte of the body is read, and after what the route
// refuses before it looks at its link (find_link makes those checks first, and gives false when it
// leaves the link to the handler); a live one owns what the request takes, so that one link holds
// only its share of each shared bound, from however many addresses its requests come.
template <class FindLink>
std::optional<http::Response> check_public_link(http::Request& req, std::string_view kind, FindLink find_link) {
    const auto token = req.path_param<std::string>("token");
    bool passed = false;
    http::Response refusal = reply_or_error([&] {
        if (find_link(token)) req.owner = std::string(kind) + ":" + token;
        passed = true;
        return http::Response{};
    });
    if (passed) return std::nullopt;
    return refusal;
}

http::RouteOptions fill_link_route(const AppStatePtr& state) {
    return {.body_limit_for = [state](const http::Request& req) { return fill_submission_limit(*state, req); },
            .head_check = [state](http::Request& req) {
                return check_public_link(req, "fill-link", [&state, &req](const std::string& token) {
                    check_fill_head(req);
                    auto db = state->read_db();
                    resolve_fill_token(*db, token);
                    return true;
                });
            }};
}

http::RouteOptions upload_link_route(const std::filesystem::path& spool_dir) {
    return {.body_limit = upload_link_body_limit,
            .blocking = true,
            .spool_dir = spool_dir,
            .head_check = [](http::Request& req) {
                return check_public_link(req, "upload-link", [&req](const std::string& token) {
                    if (!check_link_upload_head(req)) return false;
                    upload_links().lookup(token);
                    return true;
                });
            }};
}

// The access of the bindings below.
constexpr Access everyone{Access::Who::everyone};
constexpr Access signed_in{Access::Who::signed_in};
// Administrators only, refused from the head with the admin check's text, or with refusal.
constexpr Access admin{Access::Who::admin, admin_refusal};
constexpr Access admin_with(const char* refusal) { return {Access::Who::admin, refusal}; }
// Administrators only, refused by the handler once it has decoded what it decodes first; the
// head decides the sign-in.
constexpr Access admin_after_decoding{Access::Who::admin, nullptr};
// Signed in, with the route's own permission checked from the head as well.
constexpr Access signed_in_with(decltype(Access::permission) permission) { return {Access::Who::signed_in, nullptr, permission}; }

// The bindings of the route table, each with who may call it.
class RouteTable {
public:
    RouteTable(http::Router& router, const AppStatePtr& state, std::vector<RouteAccess>* listing)
        : router_(router), state_(state), listing_(listing) {}

    // Binds one route to a handler.
    void bind(std::string_view method, std::string_view path, Access access, StateHandler handler,
              http::RouteOptions options = {}) {
        add(method, path, access, [state = state_, handler](http::Request& req) { return run_handler(*state, handler, req); },
            std::move(options));
    }

    // Binds a route whose requests may hold far more memory than others (the rows of a bulk load
    // or an import, a statistics sample): once a request is answered, the allocator is asked to
    // give its free memory back, so that the process does not stay at the size of its largest
    // request.
    void bind_large(std::string_view method, std::string_view path, Access access, StateHandler handler,
                    http::RouteOptions options = {}) {
        add(
            method, path, access,
            [state = state_, handler](http::Request& req) {
                http::Response res = run_handler(*state, handler, req);
                memory::release_soon();
                return res;
            },
            std::move(options));
    }

private:
    void add(std::string_view method, std::string_view path, Access access, http::Handler handler,
             http::RouteOptions options) {
        if (access.who != Access::Who::everyone)
            options.head_check = [state = state_, access](http::Request& req) { return check_access(*state, access, req); };
        router_.route(method, path, std::move(handler), std::move(options));
        if (listing_) listing_->push_back({std::string(method), std::string(path), access});
    }

    http::Router& router_;
    AppStatePtr state_;
    std::vector<RouteAccess>* listing_;
};

// Header values that hold anything but TAB and visible ASCII are treated as unreadable.
bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

}  // namespace

std::string account_owner_key(std::int64_t user_id) { return "user:" + std::to_string(user_id); }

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

http::Router build_router(const AppStatePtr& state, const std::filesystem::path& web_dir,
                          std::vector<RouteAccess>* listing) {
    http::Router r;
    RouteTable t(r, state, listing);
    // Routes whose replies hold what users store and may grow with it (rows of a list, records'
    // texts, a folder's entries, a template's bytes or mappings, saved views, the categories of
    // tasks, the brackets of the dues, the chat groups) look at the memory of unsent replies before
    // their work and are answered busy while it, or the share of their caller, is full; the
    // others answer a fixed shape, texts of a bounded length, or what administrators configure,
    // a few kilobytes at most.
    const http::RouteOptions large_reply{.large_reply = true};
    // Start-up and server core
    t.bind("GET", "/api/system/version", everyone, get_version);
    t.bind("GET", "/api/system/info", signed_in, get_system_info);
    t.bind("GET", "/api/system/stats", signed_in, get_system_stats);
    t.bind("GET", "/api/system/branding", everyone, get_branding);
    t.bind("GET", "/api/system/branding/bg", everyone, get_login_background);
    t.bind("POST", "/api/system/branding/bg", admin_after_decoding, upload_login_background);
    t.bind("DELETE", "/api/system/branding/bg", admin, delete_login_background);
    t.bind("GET", "/api/system/settings", admin, get_settings);
    t.bind("POST", "/api/system/settings", admin_after_decoding, update_settings);
    t.bind("GET", "/api/system/map-config", signed_in, get_map_config);

    // Accounts and access control
    t.bind("POST", "/api/auth/login", everyone, login, {.body_limit = login_body_limit, .signs_in = true});
    t.bind("GET", "/api/auth/me", signed_in, get_me);
    t.bind("GET", "/api/auth/config", everyone, get_auth_config);
    t.bind("POST", "/api/auth/change-password", signed_in, change_password);
    t.bind("POST", "/api/auth/profile", signed_in, update_profile);
    t.bind("GET", "/api/roles", admin, list_roles);
    t.bind("POST", "/api/roles", admin_after_decoding, create_role);
    t.bind("PATCH", "/api/roles/{id}", admin_after_decoding, update_role);
    t.bind("DELETE", "/api/roles/{id}", admin_after_decoding, delete_role);
    t.bind("GET", "/api/perm-tree", admin, get_perm_tree);
    t.bind("GET", "/api/menu-groups", signed_in, list_menu_groups);
    t.bind("POST", "/api/menu-groups", admin_after_decoding, create_menu_group);
    t.bind("PATCH", "/api/menu-groups/{id}", admin_after_decoding, update_menu_group);
    t.bind("DELETE", "/api/menu-groups/{id}", admin_after_decoding, delete_menu_group);
    t.bind("GET", "/api/users", admin, list_users);
    t.bind("POST", "/api/users", admin_after_decoding, create_user);
    t.bind("PATCH", "/api/users/{id}", admin_after_decoding, update_user);
    t.bind("DELETE", "/api/users/{id}", admin_after_decoding, delete_user);
    t.bind("POST", "/api/users/{id}/reset-password", admin_after_decoding, reset_user_password);
    t.bind("GET", "/api/audit-logs", admin_after_decoding, list_audit_logs, large_reply);

    // Modules, fields, links, views, fill links and lookups
    t.bind("GET", "/api/modules", signed_in, list_modules);
    t.bind("POST", "/api/modules", admin_after_decoding, create_module);
    t.bind("PATCH", "/api/modules/{id}", admin_after_decoding, update_module);
    t.bind("DELETE", "/api/modules/{id}", admin_after_decoding, delete_module);
    t.bind("GET", "/api/modules/{id}/fields", signed_in, list_module_fields);
    t.bind("POST", "/api/modules/{id}/fields", admin_after_decoding, create_field);
    t.bind("POST", "/api/modules/{id}/fields/reorder", admin_after_decoding, reorder_fields);
    t.bind("PATCH", "/api/fields/{id}", admin_after_decoding, update_field);
    t.bind("DELETE", "/api/fields/{id}", admin_after_decoding, delete_field);
    t.bind("POST", "/api/fields/{id}/rename-option", admin_after_decoding, rename_field_option);
    t.bind("GET", "/api/module-links", admin, list_module_links);
    t.bind("POST", "/api/module-links", admin_after_decoding, create_module_link);
    t.bind("PATCH", "/api/module-links/{id}", admin_after_decoding, update_module_link);
    t.bind("DELETE", "/api/module-links/{id}", admin_after_decoding, delete_module_link);
    t.bind("GET", "/api/records/{id}/related", signed_in, related_records, large_reply);
    t.bind("GET", "/api/fill/{token}", everyone, fill_form_info);
    t.bind("GET", "/api/modules/{id}/views", signed_in, list_module_views, large_reply);
    t.bind("POST", "/api/modules/{id}/views", signed_in, create_module_view, large_reply);
    t.bind("PATCH", "/api/module-views/{id}", signed_in, update_module_view, large_reply);
    t.bind("DELETE", "/api/module-views/{id}", signed_in, delete_module_view);
    t.bind("GET", "/api/modules/{id}/fill-link", signed_in, get_fill_link);
    t.bind("POST", "/api/modules/{id}/fill-link", signed_in, update_fill_link);
    t.bind("POST", "/api/fill/{token}", everyone, submit_fill, fill_link_route(state));
    t.bind("GET", "/api/quick-lookup", signed_in, quick_lookup, large_reply);
    t.bind("GET", "/api/region", everyone, region_lookup, {.blocking = true});

    // Records, search, households and visit notes
    t.bind("POST", "/api/modules/{id}/records", signed_in, create_record);
    t.bind("GET", "/api/records/{id}", signed_in, get_record, large_reply);
    t.bind("GET", "/api/modules/{id}/records", signed_in, list_records, large_reply);
    t.bind("GET", "/api/modules/{id}/field-suggest", signed_in, suggest_field_values, large_reply);
    t.bind("GET", "/api/records/{id}/family", signed_in, get_record_family, large_reply);
    t.bind("GET", "/api/search", signed_in, global_search, large_reply);
    t.bind("POST", "/api/records/{id}/folder", signed_in, create_record_folder);
    t.bind("PATCH", "/api/records/{id}", signed_in, update_record);
    t.bind("DELETE", "/api/records/{id}", signed_in, delete_record);
    t.bind("POST", "/api/modules/{id}/records/bulk-delete", signed_in, bulk_delete_records);
    t.bind("GET", "/api/trash", admin, list_all_trash, large_reply);
    t.bind("GET", "/api/modules/{id}/trash", signed_in, list_module_trash, large_reply);
    t.bind("POST", "/api/modules/{id}/trash/restore", signed_in, restore_records);
    t.bind("POST", "/api/modules/{id}/trash/purge", admin_after_decoding, purge_records);
    t.bind("GET", "/api/records/{id}/notes", signed_in, list_record_notes, large_reply);
    t.bind("POST", "/api/records/{id}/notes", signed_in, add_record_note);
    t.bind("DELETE", "/api/notes/{id}", admin_after_decoding, delete_record_note);
    t.bind("POST", "/api/records/{id}/preview-sync", signed_in, preview_record_sync, large_reply);
    t.bind_large("POST", "/api/modules/{id}/records/bulk", signed_in, bulk_create_records, large_reply);
    t.bind_large("POST", "/api/modules/{id}/records/bulk-update", signed_in, bulk_update_records);
    t.bind_large("POST", "/api/modules/{id}/records/import-preview", signed_in, preview_import, large_reply);
    t.bind_large("POST", "/api/modules/{id}/records/import-apply", signed_in, apply_import, large_reply);

    // File area, upload links, data folder and backups
    const std::filesystem::path upload_spool = prepare_upload_spool(state->data_dir);
    const http::RouteOptions file_job{.blocking = true};
    const http::RouteOptions file_list_job{.blocking = true, .large_reply = true};
    t.bind("GET", "/api/files", signed_in, list_files, file_list_job);
    t.bind("GET", "/api/files/stats", signed_in, file_stats, file_list_job);
    t.bind("GET", "/api/files/search", signed_in, search_files, file_list_job);
    t.bind("POST", "/api/files/mkdir", signed_in, make_folder, file_job);
    t.bind("POST", "/api/files/rename", signed_in, rename_entry, file_job);
    t.bind("POST", "/api/files/delete", signed_in, delete_entry, file_job);
    t.bind("POST", "/api/files/upload", signed_in, upload_file, {.blocking = true, .spool_dir = upload_spool});
    t.bind("GET", "/api/files/download", signed_in, download_file, file_job);
    t.bind("GET", "/api/files/preview", everyone, preview_file, file_job);
    t.bind("POST", "/api/files/upload-link", signed_in, create_upload_link, file_job);
    t.bind("GET", "/api/upload-link/{token}", everyone, get_upload_link);
    t.bind("POST", "/api/upload-link/{token}/file", everyone, upload_via_link, upload_link_route(upload_spool));
    t.bind("POST", "/api/files/open", signed_in, open_on_server);
    t.bind("GET", "/api/system/storage", admin, get_storage_info);
    t.bind("POST", "/api/system/storage", admin_after_decoding, move_data_folder, file_job);
    t.bind("POST", "/api/backups", admin, create_backup, file_job);
    t.bind("GET", "/api/backups", admin, list_backups);
    t.bind("GET", "/api/backups/{name}/download", admin_after_decoding, download_backup, file_job);
    t.bind("DELETE", "/api/backups/{name}", admin_after_decoding, delete_backup);
    t.bind("POST", "/api/backups/{name}/restore", admin_after_decoding, restore_backup, file_job);

    // Certificate and report templates
    t.bind("GET", "/api/cert-templates", signed_in, list_cert_templates, large_reply);
    t.bind("POST", "/api/cert-templates", signed_in, create_cert_template);
    t.bind("POST", "/api/cert-templates/scan", signed_in, scan_cert_placeholders, large_reply);
    t.bind("GET", "/api/cert-templates/{id}", signed_in, get_cert_template, large_reply);
    t.bind("PATCH", "/api/cert-templates/{id}", signed_in, update_cert_template);
    t.bind("DELETE", "/api/cert-templates/{id}", signed_in, delete_cert_template);
    // A template is sent from memory, up to 20 MiB of it.
    t.bind("GET", "/api/cert-templates/{id}/file", signed_in, download_cert_template, large_reply);
    // The fill runs in the handler, in a lane of its own: a long one holds no request worker, and
    // many of them hold none of the blocking pool's file routes, backups and restores. Its whole
    // access is checked from the head, before its place in the lane.
    t.bind("POST", "/api/cert-templates/{id}/generate", signed_in_with(generate_access), generate_certificate,
           {.lane = certificate_fill_lane});
    t.bind("GET", "/api/modules/{id}/report-templates", signed_in, list_report_templates);
    t.bind("POST", "/api/modules/{id}/report-templates", admin_after_decoding, create_report_template);
    t.bind("GET", "/api/report-templates", admin, list_all_report_templates);
    t.bind("GET", "/api/report-templates/{id}/file", signed_in, download_report_template, large_reply);
    t.bind("DELETE", "/api/report-templates/{id}", admin_after_decoding, delete_report_template);

    // Statistics, dashboard and home cards
    t.bind_large("GET", "/api/modules/{id}/stats", signed_in, module_stats, large_reply);
    t.bind("GET", "/api/modules/{id}/stats-cards", signed_in, get_stats_cards);
    t.bind("PUT", "/api/modules/{id}/stats-cards", admin_after_decoding, save_stats_cards);
    t.bind("GET", "/api/dashboard/overview", signed_in, dashboard_overview);
    t.bind("GET", "/api/home-stats", signed_in, home_stat_values);
    t.bind("POST", "/api/home-stats", admin_after_decoding, create_home_stat_card);
    t.bind("GET", "/api/home-stats/config", admin, list_home_stat_cards);
    t.bind("GET", "/api/home-stats/suggestions", admin, suggest_home_stat_cards);
    t.bind("POST", "/api/home-stats/reorder", admin_after_decoding, reorder_home_stat_cards);
    t.bind("PATCH", "/api/home-stats/{id}", admin_after_decoding, update_home_stat_card);
    t.bind("DELETE", "/api/home-stats/{id}", admin_after_decoding, delete_home_stat_card);
    t.bind("POST", "/api/home-stats/{id}/set-hero", admin_after_decoding, set_hero_home_stat_card);

    // Tasks and reminders
    t.bind("GET", "/api/tasks", signed_in, list_tasks, large_reply);
    t.bind("POST", "/api/tasks", signed_in, create_task);
    t.bind("GET", "/api/tasks/stats", signed_in, task_stats, large_reply);
    t.bind("GET", "/api/tasks/trash", signed_in, list_task_trash, large_reply);
    t.bind("PATCH", "/api/tasks/{id}", signed_in, update_task);
    t.bind("DELETE", "/api/tasks/{id}", signed_in, delete_task);
    t.bind("POST", "/api/tasks/{id}/restore", signed_in, restore_task);
    t.bind("DELETE", "/api/tasks/{id}/purge", signed_in, purge_task);
    t.bind("GET", "/api/modules/{id}/reminders", admin_after_decoding, list_module_reminders);
    t.bind("POST", "/api/reminders", admin_after_decoding, upsert_reminder_rule);
    t.bind("DELETE", "/api/reminders/{fieldId}", admin_after_decoding, delete_reminder_rule);
    t.bind("GET", "/api/todos", signed_in, list_todos, large_reply);

    // Alerts and compliance
    t.bind("GET", "/api/alert-rules", admin_with(alerts_admin_refusal), list_alert_rules);
    t.bind("POST", "/api/alert-rules", admin_after_decoding, create_alert_rule);
    t.bind("PATCH", "/api/alert-rules/{id}", admin_after_decoding, update_alert_rule);
    t.bind("DELETE", "/api/alert-rules/{id}", admin_after_decoding, delete_alert_rule);
    t.bind("POST", "/api/alerts/scan", admin_with(alerts_admin_refusal), scan_alerts, {.blocking = true});
    t.bind("GET", "/api/alerts", admin_with(alerts_admin_refusal), list_alerts, large_reply);
    t.bind("GET", "/api/alerts/counts", admin_with(alerts_admin_refusal), count_alerts);
    t.bind("POST", "/api/alerts/{id}/snooze", admin_after_decoding, snooze_alert);
    t.bind("POST", "/api/alerts/{id}/done", admin_after_decoding, finish_alert);
    t.bind("GET", "/api/compliance/modules", admin_with(compliance_view_refusal), list_compliance_modules);
    t.bind("POST", "/api/compliance/modules", admin_after_decoding, configure_compliance_module);
    t.bind("DELETE", "/api/compliance/modules/{id}", admin_after_decoding, remove_compliance_module);
    t.bind("POST", "/api/compliance/scan", admin_with(compliance_scan_refusal), scan_compliance, {.blocking = true});
    t.bind("GET", "/api/compliance/alerts", admin_with(compliance_view_refusal), list_compliance_alerts, large_reply);
    t.bind("POST", "/api/compliance/alerts/{id}/confirm", admin_after_decoding, confirm_compliance_alert);
    t.bind("POST", "/api/compliance/alerts/{id}/ignore", admin_after_decoding, ignore_compliance_alert);
    t.bind("GET", "/api/compliance/whitelist", admin_with(compliance_view_refusal), list_compliance_whitelist, large_reply);
    t.bind("POST", "/api/compliance/whitelist", admin_after_decoding, add_compliance_whitelist);
    t.bind("DELETE", "/api/compliance/whitelist/{id_card}/{module_id}", admin_after_decoding, remove_compliance_whitelist);

    // Party dues, funds and field plots
    t.bind("GET", "/api/party-dues/config", signed_in, get_party_dues_config, large_reply);
    t.bind("POST", "/api/party-dues/config", signed_in, save_party_dues_config);
    t.bind("POST", "/api/party-dues/field-bindings", signed_in, save_party_dues_bindings);
    t.bind("GET", "/api/party-dues", signed_in, list_party_dues, large_reply);
    t.bind("POST", "/api/party-dues", signed_in, upsert_party_due);
    t.bind("DELETE", "/api/party-dues/{id}", signed_in, delete_party_due);
    t.bind("POST", "/api/party-dues/bulk", signed_in, bulk_party_dues);
    t.bind("GET", "/api/fund-summary", admin_after_decoding, fund_summary, large_reply);
    t.bind("GET", "/api/field-plots", signed_in, list_field_plots, large_reply);
    t.bind("POST", "/api/field-plots", admin_after_decoding, create_field_plot);
    t.bind("PATCH", "/api/field-plots/{id}", admin_after_decoding, update_field_plot);
    t.bind("DELETE", "/api/field-plots/{id}", admin_after_decoding, delete_field_plot);

    // Chat
    t.bind("POST", "/api/chat/groups", signed_in, create_chat_group);
    t.bind("GET", "/api/chat/groups", signed_in, list_chat_groups, large_reply);
    t.bind("GET", "/api/chat/groups/{id}", signed_in, get_chat_group);
    t.bind("POST", "/api/chat/groups/{id}/members", signed_in, add_chat_members);
    t.bind("POST", "/api/chat/groups/{id}/leave", signed_in, leave_chat_group);
    t.bind("GET", "/api/chat/contacts", signed_in, list_chat_contacts);
    t.bind("GET", "/api/chat/groups/{id}/messages", signed_in, list_chat_messages, large_reply);
    t.bind("POST", "/api/chat/groups/{id}/messages", signed_in, send_chat_message);
    t.bind("POST", "/api/chat/groups/{id}/read", signed_in, mark_chat_read);
    t.bind("GET", "/api/chat/search", signed_in, search_chat_messages, large_reply);
    t.bind("PUT", "/api/chat/upload", signed_in, upload_chat_file,
           {.body_limit = chat_upload_limit(), .spool_dir = chat_upload_spool_dir(state->data_dir)});
    t.bind("GET", "/api/chat/files/{id}/download", everyone, download_chat_file);
    t.bind("POST", "/api/chat/files/{id}/save-to-storage", signed_in, save_chat_file_to_storage);
    t.bind("GET", "/ws/chat", everyone, chat_ws_upgrade);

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
    prepare_data_folder(paths.data_dir);
    std::string secret = load_or_create_jwt_secret(paths.data_dir);
    WriteDb conn = open_database(paths.data_dir);

    admin_rescue_check(conn, paths.data_dir);
    migrate_legacy_settings(conn, paths.legacy_settings_path, paths.data_dir / branding_folder);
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
    options.busy_reply = [] { return app_error_into_response(AppError{busy_text, 503}); };
    // In stand-alone mode every client is this machine: a share per address would only refuse its user.
    options.share_per_peer = settings.login_required;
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
