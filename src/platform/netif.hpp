#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The machine's network addresses, for telling users under which URLs other machines reach us.
namespace platform {

enum class AddressFamily { IPv4, IPv6 };

struct InterfaceAddress {
    std::string interface;  // e.g. "eth0", "lo"
    AddressFamily family;
    std::string address;    // dotted IPv4 ("192.168.1.7") or IPv6 text without scope ("fe80::1")
    bool loopback = false;  // the interface's IFF_LOOPBACK
    bool up = false;        // the interface's IFF_UP
};

// Every IPv4 and IPv6 address of every interface, in the order the system lists them;
// interfaces are not filtered by their state. Nothing when the list cannot be obtained.
using InterfaceProvider = std::function<std::optional<std::vector<InterfaceAddress>>()>;

// The getifaddrs listing.
std::optional<std::vector<InterfaceAddress>> system_interface_addresses();

// The provider in use (system_interface_addresses unless a UseInterfaceProvider replaced it).
std::optional<std::vector<InterfaceAddress>> interface_addresses();

// Makes interface_addresses() answer from `provider` for its lifetime (tests).
class UseInterfaceProvider {
public:
    explicit UseInterfaceProvider(InterfaceProvider provider);
    ~UseInterfaceProvider();
    UseInterfaceProvider(const UseInterfaceProvider&) = delete;
    UseInterfaceProvider& operator=(const UseInterfaceProvider&) = delete;

private:
    InterfaceProvider previous_;
};

}  // namespace platform
