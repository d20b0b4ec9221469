/*
 * Prepares a data folder for a benchmark server, runs that server in a child process and reads the
 * child's memory figures from /proc. The accounts and settings are written straight into the
 * database before the server starts, while the public links are asked of a running server over
 * HTTP. Parent and child talk through two pipes: the child reports its port in a line on standard
 * output, and the closing of its standard input tells it to end. Both sides derive their paths
 * from the same root, so the child finds what the parent prepared.
 */
#include "support/child_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "http/server.hpp"
#include "server/core/authentication.hpp"
#include "server/core/db.hpp"
#include "server/core/settings.hpp"
#include "support/loopback.hpp"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

ServerPaths paths_under(const fs::path& root) {
    return {root / "data", root / "data", root / "storage.json", root / "settings.json", root / "web"};
}

// Edits the database directly and signs the token with the secret kept in the data folder. A
// server started over the same root later loads that secret, which is why the token holds there.
std::string network_mode_admin(const fs::path& root) {
    const ServerPaths paths = paths_under(root);
    WriteDb conn = open_database(paths.data_dir);
    Settings settings = load_settings(conn);
    settings.login_required = true;
    store_settings_locked(conn, settings);
    // The active administrator with the lowest id, or id 1 when the query finds none.
    const std::int64_t id =
        conn.one<std::int64_t>("SELECT id FROM users WHERE role = 'admin' AND status = 'active' ORDER BY id LIMIT 1").value_or(1);
    conn.exec("UPDATE users SET must_change_password = 0 WHERE id = ?1", id);
    return "Bearer " + issue_token(load_or_create_jwt_secret(paths.data_dir), id, "admin", "admin", 36000);
}

// Builds the chain user, role, permissions by hand: the role takes the account's name and carries
// just the given keys. The account is used through the returned token, so the password column only
// gets a filler.
std::string add_account(const fs::path& root, const std::string& name, const std::vector<std::string>& permissions) {
    const ServerPaths paths = paths_under(root);
    WriteDb conn = open_database(paths.data_dir);
    conn.exec("INSERT INTO users (username, password_hash, display_name, role, status, must_change_password, "
              "tokens_valid_after, created_at, updated_at) VALUES (?1, 'x', ?1, 'user', 'active', 0, 0, 't', 't')",
              name);
    // Read right after its insert, because the insert into roles replaces the connection's last
    // row id.
    const std::int64_t id = conn.last_insert_rowid();
    conn.exec("INSERT INTO roles (name, created_at, updated_at) VALUES (?1, 't', 't')", name);
    const std::int64_t role_id = conn.last_insert_rowid();
    for (const std::string& key : permissions) conn.exec("INSERT INTO role_permissions VALUES (?1, ?2)", role_id, key);
    conn.exec("INSERT INTO user_roles VALUES (?1, ?2)", id, role_id);
    return "Bearer " + issue_token(load_or_create_jwt_secret(paths.data_dir), id, name, "user", 36000);
}

PublicLinks public_links(LoopbackClient& admin, std::int64_t module_id, int uploads) {
    PublicLinks links;
    links.fill = nlohmann::json::parse(admin.get("/api/modules/" + std::to_string(module_id) + "/fill-link").body).value("token", "");
    // The folder has to exist before upload_links() asks for links into it.
    if (const Reply r = admin.request("POST", "/api/files/mkdir", R"({"path":"","name":"手机"})"); r.status != 200)
        throw std::runtime_error("no folder: " + r.body);
    links.uploads = upload_links(admin, uploads);
    return links;
}

std::vector<std::string> upload_links(LoopbackClient& admin, int n) {
    std::vector<std::string> tokens;
    for (int i = 0; i < n; ++i) {
        const Reply r = admin.request("POST", "/api/files/upload-link", R"({"path":"手机","label":"手机上传"})");
        if (r.status != 200) throw std::runtime_error("no upload link: " + r.body);
        tokens.push_back(nlohmann::json::parse(r.body).value("token", ""));
    }
    return tokens;
}

// Order matters here: the port is printed only after the first maintenance pass, so the parent's
// measurements start on a settled server.
int serve_child(const fs::path& root) {
    logging::get("app_lib")->set_level(spdlog::level::warn);
    logging::get("app_lib::server")->set_level(spdlog::level::warn);
    logging::get("app_lib::server::http")->set_level(spdlog::level::warn);
    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths_under(root));
    running->wait_for_first_maintenance_pass();
    std::printf("PORT %u\n", static_cast<unsigned>(running->port()));
    // Standard output is a pipe here and therefore fully buffered; without the flush the parent
    // would wait for a line still held in this process.
    std::fflush(stdout);
    // The parent reads no further: later output goes nowhere instead of into a closed pipe.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    char buf[256];
    // Blocks until the parent closes its end, which makes read return 0. Bytes that do arrive are
    // ignored. Returning then destroys the running server.
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}

// args is taken by value because argv needs writable char pointers; they point into args and self,
// which live until the spawn has returned.
SpawnedSelf spawn_self(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the write end of its own input, or its read would never meet the end
    // of file that tells it to stop.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv{self.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    SpawnedSelf child;
    const int rc = posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    // After the spawn the parent drops the child's two ends. With out[1] closed here, reading from
    // a child that died early ends instead of hanging.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // posix_spawn returns the error number itself, so rc is what tells success from failure.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("spawn failed");
    }
    child.to = in[1];
    child.from = out[0];
    return child;
}

ChildServer::ChildServer(const fs::path& root) {
    const SpawnedSelf child = spawn_self({"--serve", root.string()});
    pid_ = child.pid;
    to_child_ = child.to;
    // The stream takes over the descriptor, so the fclose below closes the pipe's read end too.
    FILE* from = ::fdopen(child.from, "r");
    char line[512];
    // Skips whatever else the child prints first. From "PORT 40123" the number is read at offset
    // 5. If the output ends without such a line, port_ stays 0 and the constructor throws.
    while (std::fgets(line, sizeof line, from))
        if (std::strncmp(line, "PORT ", 5) == 0) {
            port_ = static_cast<std::uint16_t>(std::atoi(line + 5));
            break;
        }
    std::fclose(from);
    if (!port_) throw std::runtime_error("the child server did not start");
}

// The input is closed before the wait: the child ends only on that end of file, so waiting first
// would block forever.
ChildServer::~ChildServer() {
    ::close(to_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

namespace {
// Finds the line that starts with name, colon included, and reads the number after it. "VmRSS:
// 5120 kB" gives 5120, as strtol skips the blanks and stops at the unit.
long status_kib(pid_t pid, const char* name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t n = std::strlen(name);
    while (std::getline(status, line))
        if (line.compare(0, n, name) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
    return -1;
}
}  // namespace

long ChildServer::resident_kib() const { return status_kib(pid_, "VmRSS:"); }
long ChildServer::peak_resident_kib() const { return status_kib(pid_, "VmHWM:"); }
long ChildServer::anonymous_resident_kib() const { return status_kib(pid_, "RssAnon:"); }

}  // namespace bench
