// The listening socket, bound by the program itself before the server starts.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "http/server.hpp"

namespace http {

// The source is left with -1, so its destructor closes nothing and the socket has one owner.
Listener::Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        // The socket held so far is closed before the new one is taken over; the self-check above
        // keeps an object from closing its own.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

// Asks the kernel for the bound port, so a listener bound to port 0 reports the one it was given.
// Without a socket the result is 0.
std::uint16_t Listener::port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::string Listener::address() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    else ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return buf;
}

// From here on the caller must close the descriptor; port() then returns 0 and address() an empty
// string.
int Listener::release() { return std::exchange(fd_, -1); }

Listener bind_listener(const std::string& address, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string where = address + ":" + std::to_string(port);
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "invalid listen address " + where);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    // Only the first result is used. SOCK_CLOEXEC keeps the socket from programs the process later
    // executes.
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket for " + where);
    // Lets a restarted server bind again while old connections of the port linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
        // The error is saved first because close may overwrite errno. fd is still a plain int
        // here, so each failing path must close it by hand.
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::system_category(), "bind " + where);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::system_category(), "listen on " + where);
    }
    return Listener(fd);
}

}  // namespace http
