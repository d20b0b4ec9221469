#include "platform/firewall.hpp"

#include <atomic>
#include <fstream>

#include "common/format.hpp"
#include <unistd.h>

#include "common/log.hpp"
#include "common/text.hpp"

namespace platform {
namespace {

std::atomic<Firewall*> installed_firewall{nullptr};

const std::vector<std::filesystem::path>& sbin_dirs() {
    static const std::vector<std::filesystem::path> dirs{"/usr/local/sbin", "/usr/sbin", "/sbin"};
    return dirs;
}

bool ufw_enabled(const std::filesystem::path& conf) {
    std::ifstream in(conf);
    std::string line;
    bool enabled = false;
    while (std::getline(in, line)) {
        auto t = text::trim(line);
        if (t.rfind("ENABLED=", 0) != 0) continue;
        auto value = t.substr(8);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        enabled = text::ascii_lower(value) == "yes";  // the last assignment wins, as when sourced
    }
    return enabled;
}

Command elevated(Command cmd, bool as_root) {
    if (as_root) return cmd;
    std::vector<std::string> args{cmd.program};
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    return Command{"pkexec", std::move(args)};
}

}  // namespace

FirewallProbe linux_firewall_probe(ProcessRunner* runner, EnvLookup env, std::filesystem::path ufw_conf) {
    return [runner, env = std::move(env), ufw_conf = std::move(ufw_conf)]() -> std::optional<ActiveFirewall> {
        if (auto fw = find_program("firewall-cmd", sbin_dirs(), env)) {
            auto& r = runner != nullptr ? *runner : process_runner();
            auto state = r.run(Command{fw->string(), {"--state"}, false, true});
            if (state.ran() && state.exit_code == 0) return ActiveFirewall{FirewallTool::Firewalld, *fw};
        }
        if (auto ufw = find_program("ufw", sbin_dirs(), env)) {
            if (ufw_enabled(ufw_conf)) return ActiveFirewall{FirewallTool::Ufw, *ufw};
        }
        return std::nullopt;
    };
}

std::vector<Command> firewall_commands(const ActiveFirewall& firewall, int port, bool as_root) {
    auto program = firewall.program.string();
    auto port_proto = fmt::format("{}/tcp", port);
    std::vector<Command> cmds;
    switch (firewall.tool) {
        case FirewallTool::Ufw:
            cmds.push_back(Command{program, {"allow", port_proto, "comment", "Velmora"}});
            break;
        case FirewallTool::Firewalld:
            cmds.push_back(Command{program, {"--permanent", "--add-port=" + port_proto}});
            cmds.push_back(Command{program, {"--add-port=" + port_proto}});
            break;
    }
    for (auto& c : cmds) c = elevated(std::move(c), as_root);
    return cmds;
}

std::string firewall_no_rule_needed_text(int port) {
    return fmt::format("未发现已启用的主机防火墙（ufw 或 firewalld），{} 端口无需添加放行规则", port);
}

LinuxFirewall::LinuxFirewall(FirewallProbe probe, ProcessRunner* runner, std::optional<bool> as_root)
    : probe_(std::move(probe)), runner_(runner), as_root_(as_root) {}

FirewallResult LinuxFirewall::allow_tcp_port(int port) {
    auto active = probe_();
    if (!active) {
        auto line = firewall_no_rule_needed_text(port);
        logging::get("app_lib")->info("{}", line);
        return {FirewallOutcome::NoRuleNeeded, line};
    }
    bool root = as_root_.value_or(::geteuid() == 0);
    auto& runner = runner_ != nullptr ? *runner_ : process_runner();
    for (auto& cmd : firewall_commands(*active, port, root)) {
        auto r = runner.run(cmd);
        if (!r.ran()) return {FirewallOutcome::StartFailed, cmd.program + ": " + *r.error};
        if (r.exit_code != 0)
            return {FirewallOutcome::Refused,
                    fmt::format("{} exited with code {}", display_command_line(cmd), r.exit_code)};
    }
    return {FirewallOutcome::RuleAdded, {}};
}

void FakeFirewall::set_result(FirewallResult result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
}

FirewallResult FakeFirewall::allow_tcp_port(int port) {
    std::lock_guard lock(mutex_);
    calls_.push_back(port);
    return result_;
}

std::vector<int> FakeFirewall::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

Firewall& firewall() {
    if (auto* f = installed_firewall.load()) return *f;
    static LinuxFirewall linux_firewall;
    return linux_firewall;
}

UseFirewall::UseFirewall(Firewall& backend) : previous_(installed_firewall.exchange(&backend)) {}
UseFirewall::~UseFirewall() { installed_firewall.store(previous_); }

}  // namespace platform
