#pragma once
// A server in a child process of the benchmark, so that its resident memory is the server's own
// and not the benchmark's data as well. The benchmark program serves as its own child: main
// hands `--serve DIR` over to serve_child().
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "server/server.hpp"

namespace bench {

class LoopbackClient;

// The server's folders under one root (data folder root/data).
ServerPaths paths_under(const std::filesystem::path& root);

// Before the server starts over root: network mode in its stored settings, and the first
// administrator's initial password taken as changed; the administrator's Authorization header.
std::string network_mode_admin(const std::filesystem::path& root);
// Before the server starts over root: an account without administrator rights named `name`, with
// the permission keys through a role of its own; its Authorization header.
std::string add_account(const std::filesystem::path& root, const std::string& name, const std::vector<std::string>& permissions);

// Through the administrator's client of a running server: the tokens of a public fill-in link of
// the module and of `uploads` upload links into a new folder 手机 (whose bodies the public may send
// without an account). Throws std::runtime_error when the server refuses one.
struct PublicLinks {
    std::string fill;
    std::vector<std::string> uploads;
};
PublicLinks public_links(LoopbackClient& admin, std::int64_t module_id, int uploads);
// The tokens of n more upload links into the folder 手机 that public_links() made.
std::vector<std::string> upload_links(LoopbackClient& admin, int n);

// The child's side: serves root's data folder, prints "PORT n" once ready and ends when its
// standard input closes. The return value is the child's exit code.
int serve_child(const std::filesystem::path& root);

// This program started again with args after its path, with its standard input and output
// piped to the caller. Throws std::runtime_error when it cannot start.
struct SpawnedSelf {
    pid_t pid = -1;
    int to = -1;    // the write end of the child's standard input
    int from = -1;  // the read end of its standard output
};
SpawnedSelf spawn_self(std::vector<std::string> args);

// The parent's side: this program started again with --serve root, once it answers.
class ChildServer {
public:
    explicit ChildServer(const std::filesystem::path& root);
    ~ChildServer();  // closes the child's input and waits for it
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // VmRSS, VmHWM (the peak) and RssAnon (what no file backs) of the child, in KiB;
    // -1 when unreadable.
    long resident_kib() const;
    long peak_resident_kib() const;
    long anonymous_resident_kib() const;

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace bench
