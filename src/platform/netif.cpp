/*
 * Lists the machine's IP addresses, either from getifaddrs or from a replacement provider kept in
 * one mutex-guarded slot. Callers go through interface_addresses(), which picks the source at each
 * call, so a replacement takes effect at once and ends with its guard object.
 */
#include "platform/netif.hpp"

#include <mutex>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace platform {
namespace {

std::mutex provider_mutex;
InterfaceProvider installed_provider;

}  // namespace

std::optional<std::vector<InterfaceAddress>> system_interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // getifaddrs gives a null address for an interface that has none, so this check must
        // precede the read of sa_family.
        if (it->ifa_addr == nullptr) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        InterfaceAddress a;
        if (it->ifa_addr->sa_family == AF_INET) {
            a.family = AddressFamily::IPv4;
            auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) == nullptr) continue;
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            a.family = AddressFamily::IPv6;
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            if (::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) == nullptr) continue;
        } else {
            continue;  // link-layer entries and the like
        }
        a.interface = it->ifa_name != nullptr ? it->ifa_name : "";
        a.address = buf;
        a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        a.up = (it->ifa_flags & IFF_UP) != 0;
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    // An empty list means the query worked and found no IP address; nullopt is kept for a failed
    // query.
    return out;
}

std::optional<std::vector<InterfaceAddress>> interface_addresses() {
    InterfaceProvider p;
    {
        std::lock_guard lock(provider_mutex);
        // Copied so that the provider runs without the lock held and may itself take time or
        // install another one.
        p = installed_provider;
    }
    return p ? p() : system_interface_addresses();
}

UseInterfaceProvider::UseInterfaceProvider(InterfaceProvider provider) {
    std::lock_guard lock(provider_mutex);
    // Nested guards must end in reverse order, since each puts back what it found.
    previous_ = std::exchange(installed_provider, std::move(provider));
}

UseInterfaceProvider::~UseInterfaceProvider() {
    std::lock_guard lock(provider_mutex);
    installed_provider = std::move(previous_);
}

}  // namespace platform
