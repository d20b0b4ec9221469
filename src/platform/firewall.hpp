#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.hpp"
#include "platform/process.hpp"

// Letting other machines of the local network reach our TCP port. The outcomes fall into the
// three kinds the firewall command answers with on every platform:
//
//   success   RuleAdded (the tool accepted the rule) or NoRuleNeeded (no host firewall is active,
//             so nothing blocks the port and nothing was changed)
//   start     StartFailed: the tool (or the elevation helper) could not be started
//   refusal   Refused: it ran and ended with a non-zero exit code, e.g. the user dismissed the
//             elevation prompt
//
// A rule is reported as added only when a tool accepted it.
namespace platform {

enum class FirewallOutcome { RuleAdded, NoRuleNeeded, StartFailed, Refused };

// The three kinds of reply of the firewall command.
enum class FirewallReplyKind { Success, StartError, Refusal };

struct FirewallResult {
    FirewallOutcome outcome = FirewallOutcome::RuleAdded;
    // StartFailed: the operating system's error text; Refused: which command ended with which
    // code; NoRuleNeeded: the Info line that was logged.
    std::string detail;

    bool ok() const { return outcome == FirewallOutcome::RuleAdded || outcome == FirewallOutcome::NoRuleNeeded; }
    FirewallReplyKind reply_kind() const {
        if (ok()) return FirewallReplyKind::Success;
        return outcome == FirewallOutcome::StartFailed ? FirewallReplyKind::StartError : FirewallReplyKind::Refusal;
    }
};

class Firewall {
public:
    virtual ~Firewall() = default;
    // Blocks until the tool has ended (that includes the time the user takes to answer an
    // elevation prompt). Running it again when the port is already open changes nothing.
    virtual FirewallResult allow_tcp_port(int port) = 0;
};

enum class FirewallTool { Ufw, Firewalld };

struct ActiveFirewall {
    FirewallTool tool;
    std::filesystem::path program;  // absolute path of ufw or firewall-cmd
};

// Which host firewall is installed and active, if any.
using FirewallProbe = std::function<std::optional<ActiveFirewall>()>;

// The Linux probe: firewall-cmd when `firewall-cmd --state` answers 0 (firewalld running), else
// ufw when its configuration says ENABLED=yes (readable without root, unlike `ufw status`).
// The tools are looked up on PATH and in the sbin folders. `runner` null: process_runner().
FirewallProbe linux_firewall_probe(ProcessRunner* runner = nullptr, EnvLookup env = process_env(),
                                   std::filesystem::path ufw_conf = "/etc/ufw/ufw.conf");

// The commands that open TCP `port` with the tool, in the order to run them, each through
// pkexec unless we run as root:
//   ufw          ufw allow <port>/tcp comment Velmora
//   firewalld    firewall-cmd --permanent --add-port=<port>/tcp, then
//                firewall-cmd --add-port=<port>/tcp (the running configuration, without a reload)
std::vector<Command> firewall_commands(const ActiveFirewall& firewall, int port, bool as_root);

// The Info line logged (target app_lib) when no host firewall is active.
std::string firewall_no_rule_needed_text(int port);

// Probes, then runs firewall_commands one after the other through the runner and stops at the
// first that fails. No active firewall: NoRuleNeeded, nothing run.
class LinuxFirewall final : public Firewall {
public:
    // `runner` null: process_runner() at each call. `as_root` unset: geteuid() == 0.
    explicit LinuxFirewall(FirewallProbe probe = linux_firewall_probe(), ProcessRunner* runner = nullptr,
                           std::optional<bool> as_root = std::nullopt);
    FirewallResult allow_tcp_port(int port) override;

private:
    FirewallProbe probe_;
    ProcessRunner* runner_;
    std::optional<bool> as_root_;
};

// Records the ports asked for and answers with a settable result (RuleAdded by default).
class FakeFirewall final : public Firewall {
public:
    void set_result(FirewallResult result);
    FirewallResult allow_tcp_port(int port) override;
    std::vector<int> calls() const;

private:
    mutable std::mutex mutex_;
    FirewallResult result_;
    std::vector<int> calls_;
};

// The back end in use: a process-wide LinuxFirewall unless a UseFirewall replaced it.
Firewall& firewall();

class UseFirewall {
public:
    explicit UseFirewall(Firewall& backend);
    ~UseFirewall();
    UseFirewall(const UseFirewall&) = delete;
    UseFirewall& operator=(const UseFirewall&) = delete;

private:
    Firewall* previous_;
};

}  // namespace platform
