/*
 * Runs the application's server inside the test process and gives tests a client, settings and
 * accounts to work with. Construction and restart() take the same path: launch over a set of
 * folders, connect a client to the port the system chose, then wait for the first maintenance
 * pass. Settings and accounts bypass the HTTP routes and are written through the server's own
 * locked database connection.
 */
#include "support/test_server.hpp"
#include "support/seed.hpp"
#include "support/wait.hpp"

#include <chrono>
#include <thread>

#include "http/server.hpp"
#include "server/core/authentication.hpp"
#include "server/core/state.hpp"

namespace testing_support {

namespace {
ServerPaths make_paths(const TempDir& dir, bool web_index) {
    ServerPaths p;
    p.data_dir = dir / "data";
    p.default_data_dir = dir / "data";
    p.storage_config_path = dir / "storage.json";
    p.legacy_settings_path = dir / "settings.json";
    p.web_dir = dir / "web";
    if (web_index) write_file(p.web_dir / "index.html", "<!doctype html><title>Velmora</title>");
    return p;
}

std::unique_ptr<RunningServer> launch(const ServerPaths& paths) {
    // Each server starts in stand-alone mode unless its database says otherwise.
    lan_mode_flag.store(false);
    // Both flags live outside the server object, so without these stores a value left by an
    // earlier test would carry over into the next launch.
    close_to_tray_flag.store(true);
    // Port 0 lets the system pick a free port, so the client must ask the running server for the
    // real one.
    return launch_server(http::bind_listener("127.0.0.1", 0), paths);
}
}  // namespace

// Members initialise in declaration order: the paths need the folder, the server needs the paths,
// and the client needs the server's port.
TestServer::TestServer(bool web_index)
    : paths_(make_paths(dir_, web_index)),
      running_(launch(paths_)),
      client_(std::make_unique<HttpClient>(running_->port())) {
    // The pass at start (backup, purges, scans, clean-ups) would otherwise race the test's own
    // fixtures.
    running_->wait_for_first_maintenance_pass();
}

TestServer::~TestServer() = default;

void TestServer::restart() {
    // The old server is destroyed before launch() runs. Assigning straight to running_ would start
    // the second server over the same folders while the first still held them.
    client_.reset();
    running_.reset();
    running_ = launch(paths_);
    client_ = std::make_unique<HttpClient>(running_->port());
    running_->wait_for_first_maintenance_pass();
}

HttpResponse TestServer::call(std::string_view method, std::string_view target, const HeaderList& headers,
                              std::string_view body) {
    return client_->request(method, target, headers, body);
}

HttpResponse TestServer::call_json(std::string_view method, std::string_view target, const nlohmann::json& body,
                                   const HeaderList& headers) {
    HeaderList h = headers;
    h.emplace_back("Content-Type", "application/json");
    return client_->request(method, target, h, body.dump());
}

void TestServer::set_login_required(bool on) {
    auto db = state().lock_db();
    db->exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('loginRequired', ?1, 'x')",
             on ? "true" : "false");
}

HeaderList TestServer::account(const std::string& name, const std::string& role, const std::vector<std::string>& perms,
                               bool must_change_password) {
    auto db = state().lock_db();
    std::int64_t id = add_user(*db, name, {.role = role, .must_change_password = must_change_password});
    if (!perms.empty()) {
        db->exec("INSERT INTO roles (name, created_at, updated_at) VALUES (?1, 'x', 'x')", name + "-role");
        std::int64_t role_id = db->last_insert_rowid();
        for (const auto& p : perms) db->exec("INSERT INTO role_permissions VALUES (?1, ?2)", role_id, p);
        db->exec("INSERT INTO user_roles VALUES (?1, ?2)", id, role_id);
    }
    // The token is signed directly with the server's own secret, so no sign-in request is needed.
    return {{"Authorization", "Bearer " + issue_token(state().jwt_secret, id, name, role, 3600)}};
}

void settle_first_daily_backup(const std::filesystem::path& data_dir) {
    namespace fs = std::filesystem;
    const fs::path folder = data_dir / "backups";
    // A ".writing-" entry means not settled, whatever else is there. A missing folder sets ec,
    // skips the loop and yields false, so polling goes on.
    auto settled = [&] {
        std::error_code ec;
        bool done = false;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.starts_with(".writing-")) return false;
            if (name.starts_with("auto-")) done = true;
        }
        return done;
    };
    // The result is ignored: after a timeout the folder is removed all the same.
    eventually(settled);
    std::error_code ec;
    fs::remove_all(folder, ec);
}

nlohmann::json body_of(const HttpResponse& r) { return nlohmann::json::parse(r.decoded_body()); }

std::string message_of(const HttpResponse& r) { return body_of(r).value("message", ""); }

}  // namespace testing_support
