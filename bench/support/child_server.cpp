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

#include "common/log.hpp"
#include "http/server.hpp"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

ServerPaths paths_under(const fs::path& root) {
    return {root / "data", root / "data", root / "storage.json", root / "settings.json", root / "web"};
}

int serve_child(const fs::path& root) {
    logging::get("app_lib")->set_level(spdlog::level::warn);
    logging::get("app_lib::server")->set_level(spdlog::level::warn);
    logging::get("app_lib::server::http")->set_level(spdlog::level::warn);
    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths_under(root));
    running->wait_for_first_maintenance_pass();
    std::printf("PORT %u\n", static_cast<unsigned>(running->port()));
    std::fflush(stdout);
    // The parent reads no further: later output goes nowhere instead of into a closed pipe.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}

SpawnedSelf spawn_self(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv{self.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    SpawnedSelf child;
    const int rc = posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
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
    FILE* from = ::fdopen(child.from, "r");
    char line[512];
    while (std::fgets(line, sizeof line, from))
        if (std::strncmp(line, "PORT ", 5) == 0) {
            port_ = static_cast<std::uint16_t>(std::atoi(line + 5));
            break;
        }
    std::fclose(from);
    if (!port_) throw std::runtime_error("the child server did not start");
}

ChildServer::~ChildServer() {
    ::close(to_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

namespace {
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
