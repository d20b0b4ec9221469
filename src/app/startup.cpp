/*
 * Finds out over a plain loopback TCP connection whether the server is up, and leaves texts for
 * the user in the application-data folder. wait_for_server repeats server_answers, each try on a
 * new socket, and keeps the status file in step with the outcome. startup_error_file is
 * independent of that wait and serves failures of the setup.
 */
#include "app/startup.hpp"

#include <cerrno>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fd_wait.hpp"
#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace app {
namespace fs = std::filesystem;
namespace {

using SteadyClock = std::chrono::steady_clock;

class Socket {
public:
    // Non-blocking, so that connect, send and recv return at once and the waiting is done under
    // the deadline of the try. A failed call leaves -1, which the destructor skips.
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The file is replaced whole, so that whoever reads it never sees half a text. Any file-system
// failure while writing it is ignored.
void write_text(const fs::path& file, std::string_view content) { (void)file_io::replace_file(file, content, 0666); }

}  // namespace

bool server_answers(std::uint16_t port, std::chrono::milliseconds limit) {
    // One deadline for all steps: with a limit of 100 ms, a connect that took 30 ms leaves 70 ms
    // for sending and reading.
    auto deadline = SteadyClock::now() + limit;
    Socket sock;
    if (sock.fd() < 0) return false;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return false;
        if (!fdwait::wait_until(sock.fd(), POLLOUT, deadline)) return false;
        // Becoming writable only means that the attempt has ended; SO_ERROR tells whether it
        // succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    }

    std::string_view rest = wait_request;
    while (!rest.empty()) {
        // May take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection closed
        // by the peer into an error instead of a SIGPIPE that could end the process.
        ssize_t n = ::send(sock.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!fdwait::wait_until(sock.fd(), POLLOUT, deadline)) return false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }

    // A small buffer is enough: only the arrival of a byte counts, the reply is not looked at.
    char buf[16];
    while (true) {
        if (!fdwait::wait_until(sock.fd(), POLLIN, deadline)) return false;
        ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
        if (n > 0) return true;
        if (n == 0) return false;  // closed without a byte: not ready
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
}

std::string wait_progress(int seconds) { return fmt::format(fmt::runtime(wait_progress_text), seconds); }

// With the default options, refused tries return almost at once and 600 pauses of 50 ms make about
// 30 s; if each try uses up its 100 ms, it is about 90 s.
void wait_for_server(const fs::path& app_data, const WaitOptions& options) {
    const fs::path status = app_data / startup_status_file;
    for (int i = 0; i < options.tries; ++i) {
        if (server_answers(options.port, options.try_limit)) {
            std::error_code ec;
            // Also removes a text left by an earlier run; a missing file is no error.
            fs::remove(status, ec);
            return;
        }
        // 20 pauses of 50 ms make a second, so i = 100 reports 5 and i = 500 reports 25. The
        // figure leaves out the time spent in the tries and assumes the default pause.
        if (i != 0 && i % 100 == 0) write_text(status, wait_progress(i / 20));
        if (options.pause.count() > 0) std::this_thread::sleep_for(options.pause);
    }
    logging::get("app_lib")->warn("{}", wait_timeout_log);
    write_text(status, wait_timeout_text);
}

void startup_error_file(const fs::path& app_data, std::string_view message) {
    std::error_code ec;
    fs::create_directories(app_data, ec);
    auto content =
        fmt::format(fmt::runtime(startup_error_template), message, now_local(startup_error_time_format));
    write_text(app_data / startup_error_file_name, content);
}

}  // namespace app
