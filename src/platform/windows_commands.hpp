#pragma once
#include <string>
#include <string_view>

#include "platform/process.hpp"

// The command lines the Windows build hands to Windows programs, built by pure functions so
// that their exact text can be checked anywhere.
namespace platform::windows {

// One argument in the form that CommandLineToArgvW and the C runtime split back into the same
// text: a word that is empty or holds a blank, tab, line feed, vertical tab or double quote is
// enclosed in double quotes; every double quote inside is written \"; backslashes directly
// before a double quote, or before the closing quote, are doubled; other backslashes stay.
std::string quote_argument(std::string_view arg);

// The program and its arguments joined by blanks, each quoted as above.
std::string command_line(const Command& cmd);

// The current user's Run key and the name of our value in it.
inline constexpr std::string_view run_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view run_value_name = "Velmora";

// reg add <Run key> /v Velmora /t REG_SZ /d "<program path>" /f: the value's data is the
// program path with a double quote before and after it, so Windows starts the right file even
// when the path holds blanks. Started without a console window.
Command reg_autostart_enable(std::string_view program_path);
// reg delete <Run key> /v Velmora /f.
Command reg_autostart_disable();

// The name the firewall rule is created under.
inline constexpr std::string_view firewall_rule_name = "Velmora";

// The script the elevated PowerShell runs: leave an existing rule of that name alone, otherwise
// add an inbound rule allowing TCP on the port for the Private, Domain and Public profiles.
// Its three statements are joined by "; " so they stay separate statements on one line.
std::string firewall_script(std::string_view rule_name, int port);

// The text the outer PowerShell runs: Start-Process powershell -Verb RunAs -Wait -ArgumentList '...'
// where '...' is the elevated PowerShell's command line, -NoProfile -ExecutionPolicy Bypass
// -Command "<script>". Each level is quoted for the parser that reads it: the script as one
// command-line argument (quote_argument), then that whole command line as one PowerShell
// single-quoted string (every single quote doubled). So the quotes around the rule name stay
// inside the string instead of ending it, and the rule name reaches the elevated PowerShell intact.
std::string firewall_command_text(std::string_view rule_name, int port);

// powershell -Command <firewall_command_text>. Only this outer process's exit code is observable:
// 0 once the elevated PowerShell has ended, non-zero when, for example, elevation was refused.
Command open_firewall_command(std::string_view rule_name, int port);

}  // namespace platform::windows
