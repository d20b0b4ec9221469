#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "server/server.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

// The real server, started in-process on 127.0.0.1 port 0 over a fresh data folder.
class TestServer {
public:
    // web_index: write web/index.html so the static fallback exists.
    explicit TestServer(bool web_index = false);
    ~TestServer();

    AppState& state() { return running_->state(); }
    const AppStatePtr& state_ptr() const { return running_->state_ptr(); }
    std::uint16_t port() const { return running_->port(); }
    const TempDir& dir() const { return dir_; }
    const ServerPaths& paths() const { return paths_; }
    HttpClient& client() { return *client_; }
    // The HTTP server (for http/server_testing.hpp).
    const http::Server& http_server() const { return running_->test_http_server(); }

    // Ends the server and starts another over the same folders, as a restart of the program
    // does (a new port, a new client).
    void restart();

    // One request with a JSON body (Content-Type application/json) or none.
    HttpResponse call(std::string_view method, std::string_view target, const HeaderList& headers = {},
                      std::string_view body = {});
    HttpResponse call_json(std::string_view method, std::string_view target, const nlohmann::json& body,
                           const HeaderList& headers = {});

    // Network mode (sign-in required) or stand-alone mode, as the stored setting says.
    void set_login_required(bool on);

    // A new account (display name = name) with a bearer token for it: role "admin" or "user",
    // with the permission keys through one role of its own.
    HeaderList account(const std::string& name, const std::string& role, const std::vector<std::string>& perms = {},
                       bool must_change_password = false);

private:
    TempDir dir_;
    ServerPaths paths_;
    std::unique_ptr<RunningServer> running_;
    std::unique_ptr<HttpClient> client_;
};

// Every server start makes the day's automatic backup on the maintenance thread. Waits (at most
// 30 s) until that backup is in data_dir/backups, then removes the folder, for tests that count
// or list backups or copy the data folder.
void settle_first_daily_backup(const std::filesystem::path& data_dir);

// The reply body as JSON, and the "message" of an error reply ("" without one).
nlohmann::json body_of(const HttpResponse& r);
std::string message_of(const HttpResponse& r);

}  // namespace testing_support
