/*
 * Builds the texts of commands that switch autostart on or off and open a firewall port; nothing
 * is run here. Quoting works from the inside out: each layer escapes the finished text of the
 * layer within, for the parser that will read it, so the order of the quoting calls must not
 * change.
 */
#include "platform/windows_commands.hpp"

#include "common/format.hpp"

namespace platform::windows {
namespace {

bool needs_quotes(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// A PowerShell single-quoted string: only the single quote characters (the ASCII one and the
// four typographic ones PowerShell also accepts) are special, and each is escaped by doubling.
std::string ps_single_quoted(std::string_view s) {
    static constexpr std::string_view typographic[] = {"\u2018", "\u2019", "\u201A", "\u201B"};
    std::string out = "'";
    // Scans by byte but matches a typographic quote as its whole byte sequence, so no character is
    // split. For example, O'Brien becomes 'O''Brien'.
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '\'') {
            out += "''";
            ++i;
            continue;
        }
        bool matched = false;
        for (auto q : typographic) {
            if (s.substr(i, q.size()) == q) {
                out += q;
                out += q;
                i += q.size();
                matched = true;
                break;
            }
        }
        if (!matched) out += s[i++];
    }
    out += '\'';
    return out;
}

}  // namespace

std::string quote_argument(std::string_view arg) {
    if (!needs_quotes(arg)) return std::string(arg);
    std::string out = "\"";
    // Backslashes are held back until the next character shows whether they need doubling.
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // One backslash before a quote gives three: two that read back as one, and one that
            // escapes the quote.
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string command_line(const Command& cmd) {
    std::string out = quote_argument(cmd.program);
    for (auto& a : cmd.args) {
        out += ' ';
        out += quote_argument(a);
    }
    return out;
}

Command reg_autostart_enable(std::string_view program_path) {
    // These quotes are part of the stored data, and command_line escapes them again: for C:\a
    // b.exe the argument reads "\"C:\a b.exe\"".
    std::string data = fmt::format("\"{}\"", program_path);
    return Command{"reg",
                   {"add", std::string(run_key), "/v", std::string(run_value_name), "/t", "REG_SZ", "/d", data, "/f"},
                   true};
}

Command reg_autostart_disable() {
    return Command{"reg", {"delete", std::string(run_key), "/v", std::string(run_value_name), "/f"}, true};
}

std::string firewall_script(std::string_view rule_name, int port) {
    auto name = ps_single_quoted(rule_name);
    // Doubled braces are format escapes for the script's own single braces. The name arrives
    // already quoted, so {0} must not be put in quotes.
    return fmt::format(
        "$rule = Get-NetFirewallRule -DisplayName {0} -ErrorAction SilentlyContinue; "
        "if ($rule) {{ exit 0 }}; "
        "New-NetFirewallRule -DisplayName {0} -Direction Inbound -LocalPort {1} -Protocol TCP -Action Allow "
        "-Profile Private,Domain,Public | Out-Null",
        name, port);
}

std::string firewall_command_text(std::string_view rule_name, int port) {
    std::string elevated_args =
        "-NoProfile -ExecutionPolicy Bypass -Command " + quote_argument(firewall_script(rule_name, port));
    // Doubles the quotes that the script put around the name: 'Velmora' appears here as
    // ''Velmora''.
    return "Start-Process powershell -Verb RunAs -Wait -ArgumentList " + ps_single_quoted(elevated_args);
}

Command open_firewall_command(std::string_view rule_name, int port) {
    return Command{"powershell", {"-Command", firewall_command_text(rule_name, port)}};
}

}  // namespace platform::windows
