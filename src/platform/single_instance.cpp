/*
 * Lets one process per data folder act as primary and turns later starts into short requests to
 * it. The constructor tries a file lock without waiting; the winner binds a UNIX socket and serves
 * it on its own thread, while a loser connects, sends a fixed text and waits for a fixed reply.
 * The lock alone decides who is primary, so a primary whose socket cannot be set up keeps its role
 * and records the reason. Shutdown runs in a strict order: stop the thread, remove the socket,
 * then give up the lock.
 */
#include "platform/single_instance.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/fd_wait.hpp"
#include "common/log.hpp"

namespace platform {
namespace {

// Both sides compare these texts byte for byte, newline included, so a change to either must reach
// client and server together.
constexpr std::string_view request_text = "show\n";
constexpr std::string_view reply_text = "ok\n";
// How long the primary waits for a connected client to send its request.
constexpr int request_timeout_ms = 1000;

std::string os_error(int err) { return std::system_category().message(err); }

// The socket address of A/velmora.sock. sun_path holds 108 bytes; a longer A is reached
// through a descriptor of the folder (/proc/self/fd/N/velmora.sock), which stays open as long
// as this object lives.
class SocketAddress {
public:
    explicit SocketAddress(const std::filesystem::path& dir) {
        std::string path = (dir / SingleInstance::socket_file_name).string();
        // Equality counts as too long because the terminating NUL needs a byte: a path of 107
        // bytes fills sun_path exactly, one of 108 goes through the folder descriptor.
        if (path.size() >= sizeof addr_.sun_path) {
            dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dir_fd_ < 0) throw std::system_error(errno, std::system_category(), dir.string());
            path = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + SingleInstance::socket_file_name;
        }
        addr_.sun_family = AF_UNIX;
        std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
        path_ = path;
    }
    ~SocketAddress() {
        if (dir_fd_ >= 0) ::close(dir_fd_);
    }
    // A copy would close the same descriptor twice.
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t size() const { return sizeof addr_; }
    const std::string& path() const { return path_; }

private:
    sockaddr_un addr_{};
    int dir_fd_ = -1;
    // The path as bound, possibly in its /proc/self/fd form, which resolves only while dir_fd_ is
    // open.
    std::string path_;
};

// Reads until `expected` has arrived whole, the peer closes, or the deadline passes.
bool read_exactly(int fd, std::string_view expected, std::chrono::steady_clock::time_point deadline) {
    std::string got;
    char buf[16];
    // Stream data may arrive in pieces: "sh" and then "ow\n" takes two rounds. Surplus bytes read
    // along with the text make the final comparison fail.
    while (got.size() < expected.size()) {
        // The same fixed deadline is passed in each round, so a peer that trickles single bytes
        // gains no extra time.
        if (!fdwait::wait_until(fd, POLLIN, deadline)) return false;
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got == expected;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE would by
        // default end the process.
        auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The kernel supplies these credentials, so the peer cannot choose them. If they cannot be read,
// the peer counts as foreign.
bool peer_is_our_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path app_data, std::function<void()> on_second_instance,
                               std::chrono::milliseconds hand_over_wait)
    : dir_(std::move(app_data)), callback_(std::move(on_second_instance)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) throw InstanceError(dir_.string() + ": " + ec.message());
    auto lock_path = dir_ / lock_file_name;
    // O_CLOEXEC matters for the lock itself: a flock belongs to the open file description, so a
    // child program that inherited it would keep the lock held after this process ends.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) throw InstanceError(lock_path.string() + ": " + os_error(errno));

    int r;
    do r = ::flock(lock_fd_, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r == 0) {
        role_ = InstanceRole::Primary;
        listen_socket();
        return;
    }
    // Saved at once, because close may overwrite errno before the message is built.
    int err = errno;
    // EWOULDBLOCK is the one error that means another start holds the lock; the rest are real
    // failures.
    if (err != EWOULDBLOCK) {
        ::close(lock_fd_);
        throw InstanceError(lock_path.string() + ": " + os_error(err));
    }
    hand_over(hand_over_wait);
    // A later start keeps nothing open.
    ::close(lock_fd_);
    // Keeps the destructor from closing a number that may by then belong to another file.
    lock_fd_ = -1;
}

SingleInstance::~SingleInstance() {
    if (server_.joinable()) {
        // An eventfd takes an 8-byte value; writing it makes stop_fd_ readable and wakes the poll
        // in serve(). The join then waits for a callback in progress, so what the callback uses
        // must outlive this object.
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
        server_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        // Removed while we still hold the lock, so it cannot be a newer primary's socket.
        std::error_code ec;
        std::filesystem::remove(dir_ / socket_file_name, ec);
    }
    // Closed only after the join, since the server thread polls it.
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::listen_socket() {
    // Failure here is not fatal: the role stays Primary and no thread is started. Resetting
    // listen_fd_ tells the destructor that there is no listening socket to clean up.
    auto fail = [this](std::string what) {
        problem_ = std::move(what);
        logging::get("app_lib")->warn("单实例通信套接字不可用，第二次启动将无法唤醒本窗口: {}", problem_);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
    };
    try {
        SocketAddress addr(dir_);
        ::unlink(addr.path().c_str());  // a stale socket of an earlier run; we hold the lock
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) return fail("socket: " + os_error(errno));
        if (::bind(listen_fd_, addr.get(), addr.size()) != 0) return fail("bind " + addr.path() + ": " + os_error(errno));
        // Only our own user may connect; the peer check in serve() is the real gate.
        ::chmod(addr.path().c_str(), 0600);
        if (::listen(listen_fd_, 8) != 0) return fail("listen: " + os_error(errno));
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return fail("eventfd: " + os_error(errno));
    // Started last, so that the thread finds both descriptors ready; they stay unchanged until it
    // has been joined.
    server_ = std::thread([this] { serve(); });
}

// Handles one connection at a time; further clients wait in the listen queue while a request is
// read or the callback runs.
void SingleInstance::serve() {
    while (true) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listening socket, so queued clients cannot delay shutdown.
        if (p[1].revents != 0) return;
        if ((p[0].revents & POLLIN) == 0) continue;
        int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request_timeout_ms);
        if (peer_is_our_user(conn) && read_exactly(conn, request_text, deadline)) {
            // Runs before the reply, so a client that reads the reply knows the callback has
            // returned. The callback must not throw: an exception leaving this thread would end
            // the process.
            if (callback_) callback_();
            write_all(conn, reply_text);
        }
        ::close(conn);
    }
}

void SingleInstance::hand_over(std::chrono::milliseconds wait) {
    // One deadline covers the connection attempts, the pauses between them and the wait for the
    // reply.
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::string last_error = "no answer";
    try {
        SocketAddress addr(dir_);
        // At least one attempt is made, even with a wait of zero. With 120 ms and connections
        // refused at once, attempts fall at about 0, 50 and 100 ms; a further pause would end at
        // 150, so the loop stops.
        while (true) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                last_error = "socket: " + os_error(errno);
                break;
            }
            if (::connect(fd, addr.get(), addr.size()) == 0) {
                bool ok = write_all(fd, request_text) && read_exactly(fd, reply_text, deadline);
                ::close(fd);
                if (ok) {
                    role_ = InstanceRole::HandedOver;
                    return;
                }
                last_error = "the running instance did not confirm";
            } else {
                last_error = "connect " + addr.path() + ": " + os_error(errno);
                ::close(fd);
            }
            // The first start may not be listening yet: try again shortly, within the bound.
            if (std::chrono::steady_clock::now() + std::chrono::milliseconds(50) > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (const std::system_error& e) {
        last_error = e.what();
    }
    // Reached when time runs out, no socket can be created or the address cannot be built;
    // problem_ keeps only the latest error.
    role_ = InstanceRole::Unreachable;
    problem_ = last_error;
}

}  // namespace platform
