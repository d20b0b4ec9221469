#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/router.hpp"
#include "server/core/state.hpp"

namespace http {
class Listener;
class Server;
}  // namespace http
class MaintenanceLoop;
struct CurrentUser;

// The folders and files the program start hands to the server.
struct ServerPaths {
    std::filesystem::path data_dir;
    std::filesystem::path default_data_dir;
    std::filesystem::path storage_config_path;
    std::filesystem::path legacy_settings_path;
    std::filesystem::path web_dir;
};

// A server that serves until it is destroyed (tests) or until the process ends (the program).
class RunningServer {
public:
    RunningServer(AppStatePtr state, std::unique_ptr<MaintenanceLoop> maintenance, std::unique_ptr<http::Server> server);
    ~RunningServer();
    AppState& state() { return *state_; }
    const AppStatePtr& state_ptr() const { return state_; }
    std::uint16_t port() const;
    // Returns once the maintenance pass at start has ended.
    void wait_for_first_maintenance_pass();
    const http::Server& test_http_server() const { return *server_; }

private:
    AppStatePtr state_;
    std::unique_ptr<MaintenanceLoop> maintenance_;
    std::unique_ptr<http::Server> server_;
};

// The lane of certificate fills: two at once, each keeping a processor busy while it runs, and
// sixteen waiting their turn (a few seconds of fills); one more is answered busy at once.
inline constexpr http::Lane certificate_fill_lane{.running = 2, .waiting = 16};

// Prepares the data folder, the token secret and the database, builds the shared state, starts
// the maintenance loop and serves on the listener. Throws on a failure of the folder, the
// secret or the database; returns once requests are being served.
std::unique_ptr<RunningServer> launch_server(http::Listener listener, const ServerPaths& paths);

// launch_server, then serves until the process ends; returns only by throwing.
[[noreturn]] void start_server(http::Listener listener, const ServerPaths& paths);

// Who may call a route, as its binding in the route table says. Decided from the request head,
// before a byte of the body is read: a request refused there gets its 401/403 at once, its body
// unread, and its connection is closed after the reply.
struct Access {
    enum class Who {
        everyone,   // public: the handler alone decides (query tokens, fill-in and upload links)
        signed_in,  // authenticate_request
        admin,      // signed in, and an administrator
    };
    Who who = Who::signed_in;
    // For administrators: the 403 text when the check is made from the head; none when the
    // handler makes it itself, after it has decoded its path, query or body (that order of checks
    // is part of the replies clients see), so that only the sign-in is decided from the head.
    const char* refusal = nullptr;
    // The route's own permission, checked from the head after the sign-in (it throws the 403
    // AppError). A lane's route has its whole access checked there, before it takes a place:
    // a request refused at its turn would have held the place while it waited.
    void (*permission)(AppState& state, const CurrentUser& user, const http::Request& req) = nullptr;
};

// The owner key (http::Request::owner) of the requests of an account, as the access check from the
// head sets it (with Request::signed_in): one account is sure of a share of each shared bound, and
// bound by it in place of its address's, from however many addresses.
std::string account_owner_key(std::int64_t user_id);

struct RouteAccess {
    std::string method;
    std::string pattern;
    Access access;
};

// The route table over the shared state, with the static fallback over web_dir. listing, when
// given, receives each binding's access in the table's order.
http::Router build_router(const AppStatePtr& state, const std::filesystem::path& web_dir,
                          std::vector<RouteAccess>* listing = nullptr);

// In stand-alone mode only loopback Host and Origin values pass; in network mode everything.
std::optional<http::Response> host_guard(const http::Request& req);
bool is_loopback_host(std::string_view host);
