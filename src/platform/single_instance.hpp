#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

// One running program per application-data folder A. The first start holds an exclusive lock
// on A/velmora.lock and listens on the UNIX socket A/velmora.sock; a later start with the same
// A finds the lock taken, asks the first one through the socket to run its callback (the
// program passes one that shows the main window) and then ends. Two starts with different A
// (different XDG_DATA_HOME) run side by side.
//
// The lock is never removed from disk: removing it would let a third start lock a fresh file
// while the first still holds the old one. The socket is replaced at every primary start (a
// stale one from a crashed run is harmless) and removed when the primary ends. Only processes
// of our own user are answered.
namespace platform {

class InstanceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class InstanceRole {
    Primary,      // we hold the lock: go on starting
    HandedOver,   // another start holds it and has run its callback: end with exit code 0
    Unreachable,  // another start holds it but did not answer in time
};

class SingleInstance {
public:
    // Creates A when missing. As primary, `on_second_instance` is called on the guard's own
    // thread once for every later start that hands over; post to the event loop from there
    // (Shell::inject_second_instance). `hand_over_wait` bounds how long a later start tries to
    // reach the first (which may still be setting up its socket) and waits for its answer.
    // Throws InstanceError when A or the lock file cannot be created or locked.
    SingleInstance(std::filesystem::path app_data, std::function<void()> on_second_instance,
                   std::chrono::milliseconds hand_over_wait = std::chrono::seconds(5));
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    InstanceRole role() const { return role_; }
    // Why a hand-over failed, or why the primary could not listen (it still runs alone then).
    const std::string& problem() const { return problem_; }

    static constexpr const char* lock_file_name = "velmora.lock";
    static constexpr const char* socket_file_name = "velmora.sock";

private:
    void listen_socket();
    void hand_over(std::chrono::milliseconds wait);
    void serve();

    std::filesystem::path dir_;
    std::function<void()> callback_;
    InstanceRole role_ = InstanceRole::Primary;
    std::string problem_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::thread server_;
};

}  // namespace platform
