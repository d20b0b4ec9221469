/*
 * Checks the commands, paths and files that the platform services produce and how they turn
 * results into outcomes. The environment enters through lookups made by env_of and child processes
 * through a scripted FakeProcessRunner, so tests using these do not depend on the machine's own
 * settings; the process runner, executable path and interface tests use the real system. For
 * quoting, small parsers here read the text back as the receiving program would, which tests the
 * round trip as well as the exact text. The Use... guards swap a process-wide provider for one
 * scope, and the tests check that the former one returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/autostart.hpp"
#include "platform/firewall.hpp"
#include "platform/folders.hpp"
#include "platform/netif.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "platform/windows_commands.hpp"
#include "support/temp_dir.hpp"

namespace platform_test {

using namespace platform;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The lookup owns its map, so it stays valid after the argument is gone. A missing name gives
// nullopt but a name mapped to "" gives an empty string, a difference the folder tests depend on.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        // A std::map with the default ordering cannot be searched by string_view, hence the
        // temporary string.
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// How a Windows program splits its command line (CommandLineToArgvW and the C runtime):
// 2n backslashes before a quote give n and the quote toggles quoting, 2n+1 give n and a
// literal quote, other backslashes are literal, "" inside quotes is one literal quote.
std::vector<std::string> split_windows_command_line(std::string_view s) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (true) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        // Checked after blanks are skipped, so trailing blanks do not produce an empty last
        // argument.
        if (i == s.size()) break;
        std::string arg;
        // Belongs to one argument: quoting may switch on and off within a word, and a blank ends
        // the word just while it is off.
        bool quoted = false;
        while (i < s.size()) {
            char c = s[i];
            if (c == '\\') {
                std::size_t k = 0;
                while (i < s.size() && s[i] == '\\') ++k, ++i;
                if (i < s.size() && s[i] == '"') {
                    // With k = 3, one backslash and a literal quote are added. With k = 2, one
                    // backslash is added and the quote is left for the next pass, which toggles
                    // quoting.
                    arg.append(k / 2, '\\');
                    if (k % 2 == 1) arg += '"', ++i;
                } else {
                    // No quote follows the run, so it is kept whole, as in C:\Apps.
                    arg.append(k, '\\');
                }
            } else if (c == '"') {
                // Needs quoting to be on: outside quotes, "" opens and closes at once and adds
                // nothing.
                if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else if ((c == ' ' || c == '\t') && !quoted) {
                // Leaves i on the blank; the outer loop skips it before the next argument.
                break;
            } else {
                arg += c;
                ++i;
            }
        }
        // Pushed even when empty, so a bare "" counts as an argument.
        args.push_back(arg);
    }
    return args;
}

// PowerShell also accepts the typographic single quotes as string delimiters, so a rule name
// holding one of them can end a string just as an apostrophe can.
bool is_ps_single_quote(char32_t c) {
    return c == U'\'' || c == U'\u2018' || c == U'\u2019' || c == U'\u201A' || c == U'\u201B';
}

// How PowerShell reads a single-quoted string starting at s[pos]: a quote followed by another
// quote is that second quote; a lone quote ends the string. Gives the value and advances pos
// past the closing quote; nothing when the string never ends.
std::optional<std::string> read_ps_single_quoted(std::string_view s, std::size_t& pos) {
    // Works on a copy, so pos is unchanged when nothing is returned.
    std::size_t i = pos;
    if (!is_ps_single_quote(text::next_char(s, i))) return std::nullopt;
    std::string out;
    while (i < s.size()) {
        char32_t c = text::next_char(s, i);
        if (is_ps_single_quote(c)) {
            // Looks one character ahead through j, leaving i in place in case the quote turns out
            // to be the closing one.
            std::size_t j = i;
            if (j < s.size() && is_ps_single_quote(text::next_char(s, j))) {
                // Adds the second quote of the pair and moves past it, so 'Vel''mora' reads as
                // Vel'mora. The pair may mix quote kinds; the second one is the value.
                text::append_utf8(out, text::next_char(s, i));
                continue;
            }
            // i already stands behind the closing quote here, so the caller can tell whether any
            // text is left over.
            pos = i;
            return out;
        }
        text::append_utf8(out, c);
    }
    // The text ran out without a lone quote.
    return std::nullopt;
}

// Every -DisplayName value of a PowerShell script.
std::vector<std::string> display_names(std::string_view script) {
    std::vector<std::string> names;
    constexpr std::string_view key = "-DisplayName ";
    // Searches on from the character after each match, so names come out in script order.
    for (auto at = script.find(key); at != std::string_view::npos; at = script.find(key, at + 1)) {
        std::size_t pos = at + key.size();
        auto name = read_ps_single_quoted(script, pos);
        // A visible marker keeps the count right and makes the comparison fail with a readable
        // value, where skipping the entry could hide the problem.
        names.push_back(name ? *name : "<unterminated>");
    }
    return names;
}

}  // namespace

// ---------------------------------------------------------------- folders

TEST(Folders, MapsTheShellFoldersOntoXdg) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* app_data;  // null: FolderError
    };
    // An empty or relative XDG_DATA_HOME is ignored in favour of HOME, while an absolute one works
    // without HOME. With neither usable there is no folder to name, and an empty HOME counts as
    // missing.
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/cn.quorvant.admin"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/cn.quorvant.admin"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/cn.quorvant.admin"},
        {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/cn.quorvant.admin"},
        {{{"XDG_DATA_HOME", "/only/xdg"}}, "/only/xdg/cn.quorvant.admin"},
        {{{"HOME", ""}}, nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        auto env = env_of(c.env);
        if (c.app_data == nullptr) {
            EXPECT_THROW(app_data_dir(env), FolderError);
            continue;
        }
        // The case is const, so the lambda extends a copy of its environment. Setting the resource
        // folder keeps the last check independent of where the test program lies.
        auto f = folders(env_of([&] {
            auto e = c.env;
            e["VELMORA_RESOURCE_DIR"] = "/opt/velmora";
            return e;
        }()));
        EXPECT_EQ(f.app_data, c.app_data);
        EXPECT_EQ(f.logs, std::filesystem::path(c.app_data) / "logs");
        EXPECT_EQ(f.resources, "/opt/velmora");
    }
}

TEST(Folders, ResourceFolderDefaultsToTheExecutablesFolder) {
    auto exe = current_executable();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_TRUE(std::filesystem::exists(exe));
    // Ties the test to the name of the built test program: renaming that target means changing
    // this line.
    EXPECT_EQ(exe.filename(), "velmora_tests");
    EXPECT_EQ(resource_dir(env_of({})), exe.parent_path());
    // An empty variable counts as unset and does not yield an empty path.
    EXPECT_EQ(resource_dir(env_of({{"VELMORA_RESOURCE_DIR", ""}})), exe.parent_path());
    EXPECT_FALSE(drive_exists('D'));
}

// ---------------------------------------------------------------- Windows command lines

TEST(WindowsCommandLine, QuotesArgumentsSoTheyAreSplitBackUnchanged) {
    struct Case {
        const char* arg;
        const char* quoted;
    };
    // An empty argument needs "" or it would vanish. Backslashes are doubled just where a quote
    // follows: a\"b has one before its quote, so 2 * 1 + 1 = 3 are written, and a trailing
    // backslash in a quoted argument is doubled so that it does not escape the closing quote. The
    // share path has blanks nowhere and stays as it is.
    const Case cases[] = {
        {"", "\"\""},
        {"add", "add"},
        {"C:\\Apps\\app.exe", "C:\\Apps\\app.exe"},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"C:\\Apps\\V\\app.exe\"", "\"\\\"C:\\Apps\\V\\app.exe\\\"\""},
        {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"\\\\server\\share", "\\\\server\\share"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows::quote_argument(c.arg), c.quoted) << c.arg;
        // The leading x takes the place of the program name, so the argument under test is split
        // as a real argument would be.
        auto back = split_windows_command_line(std::string("x ") + windows::quote_argument(c.arg));
        ASSERT_EQ(back.size(), 2u) << c.arg;
        EXPECT_EQ(back[1], c.arg);
    }
}

TEST(WindowsCommandLine, RegAddsAndDeletesTheRunValueWithTheQuotedProgramPath) {
    auto add = windows::reg_autostart_enable("C:\\Program Files\\Velmora\\velmora.exe");
    EXPECT_TRUE(add.hide_window);
    EXPECT_EQ(windows::command_line(add),
              "reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v Velmora /t REG_SZ "
              "/d \"\\\"C:\\Program Files\\Velmora\\velmora.exe\\\"\" /f");
    // reg receives the data with its quote characters, as one argument.
    auto argv = split_windows_command_line(windows::command_line(add));
    // reg, add, the key, /v, the name, /t, the type, /d, the data and /f make 10, which puts the
    // data at index 8.
    ASSERT_EQ(argv.size(), 10u);
    // The quotes are part of the stored value: Windows reads the Run value as a command line, and
    // without them the blank in "Program Files" would split the path.
    EXPECT_EQ(argv[8], "\"C:\\Program Files\\Velmora\\velmora.exe\"");

    // A path without blanks is stored with quotes too, so both kinds of path give the same form of
    // value.
    auto plain = split_windows_command_line(windows::command_line(windows::reg_autostart_enable("C:\\Apps\\V\\app.exe")));
    ASSERT_EQ(plain.size(), 10u);
    EXPECT_EQ(plain[8], "\"C:\\Apps\\V\\app.exe\"");

    auto del = windows::reg_autostart_disable();
    EXPECT_TRUE(del.hide_window);
    EXPECT_EQ(windows::command_line(del),
              "reg delete HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v Velmora /f");
}

TEST(WindowsCommandLine, FirewallCommandText) {
    // Pins the complete text, quoting included. The \" pairs are undone when the outer process
    // splits its command line, and the doubled '' when the outer PowerShell reads the argument
    // list. The script ends early with exit 0 if the rule is already there, so running it again
    // adds no duplicate.
    EXPECT_EQ(windows::command_line(windows::open_firewall_command("Velmora", 8848)),
              "powershell -Command \"Start-Process powershell -Verb RunAs -Wait -ArgumentList "
              "'-NoProfile -ExecutionPolicy Bypass -Command \\\"$rule = Get-NetFirewallRule -DisplayName ''Velmora'' "
              "-ErrorAction SilentlyContinue; if ($rule) { exit 0 }; New-NetFirewallRule -DisplayName ''Velmora'' "
              "-Direction Inbound -LocalPort 8848 -Protocol TCP -Action Allow -Profile Private,Domain,Public "
              "| Out-Null\\\"'\"");
}

// Follows the command through both PowerShell levels: the outer process's command line, the
// outer PowerShell's single-quoted -ArgumentList, the elevated process's command line. The rule
// name must come out whole at the end, also when it holds quotes of every kind.
TEST(WindowsCommandLine, FirewallRuleNameSurvivesBothPowerShellLevels) {
    // Chosen for the characters that matter to one of the levels: an apostrophe, double quotes
    // with a trailing backslash, a typographic quote and a blank.
    for (std::string name : {"Velmora", "Vel'mora", "a \"b\" c\\", "x\u2019y", "Velmora 8848"}) {
        for (int port : {8848, 9000}) {
            auto outer = split_windows_command_line(windows::command_line(windows::open_firewall_command(name, port)));
            // The whole script must arrive as one argument after -Command; a badly escaped double
            // quote or backslash would change the count.
            ASSERT_EQ(outer.size(), 3u) << name;
            EXPECT_EQ(outer[0], "powershell");
            EXPECT_EQ(outer[1], "-Command");
            const std::string& text = outer[2];

            const std::string prefix = "Start-Process powershell -Verb RunAs -Wait -ArgumentList ";
            ASSERT_EQ(text.substr(0, prefix.size()), prefix) << name;
            // Stands on the opening quote of the argument list, where the reader expects to begin.
            std::size_t pos = prefix.size();
            auto argument_list = read_ps_single_quoted(text, pos);
            ASSERT_TRUE(argument_list.has_value()) << name;
            // A quote in the name that was not doubled would close the string early and leave pos
            // short of the end.
            EXPECT_EQ(pos, text.size()) << "the argument list ended early: " << text.substr(pos);

            // Start-Process takes the program separately, so the list holds arguments alone:
            // -NoProfile, -ExecutionPolicy, Bypass, -Command and the script.
            auto inner = split_windows_command_line(*argument_list);
            ASSERT_EQ(inner.size(), 5u) << *argument_list;
            EXPECT_EQ(inner[0], "-NoProfile");
            EXPECT_EQ(inner[3], "-Command");
            const std::string& script = inner[4];
            EXPECT_EQ(script, windows::firewall_script(name, port));
            // The name occurs twice, once in the search for an existing rule and once in its
            // creation, and both must survive.
            EXPECT_EQ(display_names(script), (std::vector<std::string>{name, name}));
            EXPECT_NE(script.find("; if ($rule) { exit 0 }; New-NetFirewallRule"), std::string::npos);
            EXPECT_NE(script.find(" -LocalPort " + std::to_string(port) + " -Protocol TCP"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------- process runner

TEST(ProcessRunner, RunsProgramsWithoutAShellAndReportsHowTheyEnded) {
    PosixProcessRunner runner;
    struct Case {
        Command cmd;
        int exit_code;
    };
    // In sh -c the word after the script becomes $0 and the next one $1, hence the extra "sh". A
    // child killed by a signal is reported as 128 plus the signal number, as shells do: SIGTERM is
    // 15, so 143.
    const Case cases[] = {
        {{"true", {}}, 0},
        {{"sh", {"-c", "exit 7"}}, 7},
        // Each argument arrives as one word, blanks and shell characters included.
        {{"sh", {"-c", "test \"$1\" = 'a b; $(x)'", "sh", "a b; $(x)"}}, 0},
        {{"sh", {"-c", "kill -TERM $$"}}, 128 + SIGTERM},
        {{"sh", {"-c", "echo hidden; echo hidden >&2"}, true, true}, 0},
    };
    for (const auto& c : cases) {
        auto r = runner.run(c.cmd);
        ASSERT_TRUE(r.ran()) << display_command_line(c.cmd) << ": " << r.error.value_or("");
        EXPECT_EQ(r.exit_code, c.exit_code) << display_command_line(c.cmd);
    }

    // A name not found on PATH, an absolute path that does not exist and an empty name must all
    // fail the same way.
    for (auto program : {"velmora-no-such-program", "/nonexistent/velmora", ""}) {
        auto missing = runner.run({program, {"x"}});
        // A failed start is kept apart from an exit code, so callers can tell a missing program
        // from one that ran and failed.
        ASSERT_FALSE(missing.ran()) << program;
        EXPECT_EQ(*missing.error, "No such file or directory");
        // launch reports a failed start as well, although it does not wait for a started program
        // to end.
        EXPECT_EQ(runner.launch({program, {}}), "No such file or directory");
    }
}

TEST(ProcessRunner, ChildGetsNoDescriptorsBeyondTheStandardOnes) {
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // A number below 3 would be a standard descriptor, which the child is meant to have.
    ASSERT_GE(fd, 3);
    PosixProcessRunner runner;
    // $$ is the pid of the shell itself, so the test looks into the child's own descriptor table
    // and exits with 0 if the number is absent there.
    auto r = runner.run({"sh", {"-c", "test ! -e /proc/$$/fd/" + std::to_string(fd)}});
    ::close(fd);
    ASSERT_TRUE(r.ran());
    EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessRunner, LaunchDoesNotWait) {
    TempDir dir;
    auto marker = dir / "done";
    auto gate = dir / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // The child cannot end before the test opens the gate, which it does only once launch has
    // returned: a launch that waited for its child would never return.
    PosixProcessRunner runner;
    // Called on another thread so that a launch that blocks can be noticed by a timeout.
    auto launched = std::async(std::launch::async, [&] {
        // $1 is the gate and $2 the marker. Opening a FIFO for reading blocks until a writer opens
        // it, which holds the child before it can write the marker.
        return runner.launch({"sh", {"-c", "cat \"$1\" > /dev/null; echo ok > \"$2\"", "sh", gate.string(), marker.string()}});
    });
    // The answer is stored and not asserted yet: returning here would leave the gate shut, and the
    // destructor of a std::async future waits for its task, so a blocked launch would hang the
    // test.
    bool returned = launched.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Open the gate once the child reads it (ENXIO until then), and close it: the child reads EOF.
    int fd = -1;
    // 800 tries of 25 ms bound the wait to about 20 s.
    for (int i = 0; i < 800 && fd < 0; ++i) {
        // Without O_NONBLOCK this open would itself block for as long as no child reads the gate.
        fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The gate has been released by now, so a failure here can end the test without leaving the
    // child stuck.
    ASSERT_TRUE(returned);
    EXPECT_EQ(launched.get(), std::nullopt);
    // The child writes the marker some time after the gate closes, and nobody waits for its exit,
    // so its file is polled for.
    for (int i = 0; i < 800 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ProcessRunner, FakeRecordsCommandsAndAnswersFromItsScript) {
    FakeProcessRunner fake;
    // Scripted results are handed out in call order, to run and launch alike. The third call below
    // finds none left and gets a plain exit code 0.
    fake.push(RunResult::exited(3));
    fake.push(RunResult::failed("Permission denied"));
    EXPECT_EQ(fake.run({"reg", {"add", "a b"}}).exit_code, 3);
    EXPECT_EQ(fake.launch({"xdg-open", {"/it's here"}}), "Permission denied");
    auto third = fake.run({"tool", {"", "--x=1"}});
    EXPECT_TRUE(third.ran());
    EXPECT_EQ(third.exit_code, 0);
    // The recorded text uses POSIX shell quoting for display: an empty argument becomes '' and an
    // apostrophe becomes '\''. It does not follow the Windows rules tested above.
    EXPECT_EQ(fake.command_lines(),
              (std::vector<std::string>{"reg add 'a b'", "xdg-open '/it'\\''s here'", "tool '' --x=1"}));
    // One flag per call, true for launch and false for run.
    EXPECT_EQ(fake.launched(), (std::vector<bool>{false, true, false}));

    // Installed, it is the runner everyone gets.
    ProcessRunner* before = &process_runner();
    {
        UseProcessRunner use(fake);
        EXPECT_EQ(&process_runner(), &fake);
    }
    // The guard's scope has ended, so the same runner object as before must be in place again.
    EXPECT_EQ(&process_runner(), before);
}

TEST(ProcessRunner, FindsProgramsOnPathThenInExtraFolders) {
    TempDir dir;
    // The files differ just in their execute bit, the property the search has to look at.
    auto make = [](const std::filesystem::path& p, bool exec) {
        write_file(p, "#!/bin/sh\n");
        ::chmod(p.c_str(), exec ? 0755 : 0644);
    };
    make(dir / "bin" / "tool", true);
    make(dir / "bin" / "plain", false);
    make(dir / "sbin" / "admin", true);
    make(dir / "sbin" / "tool", true);
    // Holds a relative entry, an empty one between the two colons, and one absolute folder that
    // can really match.
    auto env = env_of({{"PATH", "relative/bin::" + (dir / "bin").string()}});
    std::vector<std::filesystem::path> extra{dir / "sbin"};

    // tool exists in both folders; PATH is searched before the extra ones.
    EXPECT_EQ(find_program("tool", extra, env), dir / "bin" / "tool");
    EXPECT_EQ(find_program("admin", extra, env), dir / "sbin" / "admin");
    EXPECT_EQ(find_program("admin", {}, env), std::nullopt);
    // The file lies on PATH but is not executable, so it does not count as a program.
    EXPECT_EQ(find_program("plain", extra, env), std::nullopt);
    // A name that is already a path is checked directly, which works even with an empty
    // environment.
    EXPECT_EQ(find_program((dir / "sbin" / "admin").string(), {}, env_of({})), dir / "sbin" / "admin");
    EXPECT_EQ(find_program("", extra, env), std::nullopt);

    // Relative PATH entries are never searched.
    auto cwd = std::filesystem::current_path();
    // From this folder the relative PATH entry would lead to an existing executable, so finding
    // nothing shows that the entry was skipped and not merely missing.
    std::filesystem::current_path(dir.path());
    write_file(dir / "relative" / "bin" / "here", "#!/bin/sh\n");
    ::chmod((dir / "relative" / "bin" / "here").c_str(), 0755);
    auto found = find_program("here", {}, env);
    // The current folder belongs to the whole process, so it is put back before the check and
    // before the temporary folder goes away.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(found, std::nullopt);
}

// ---------------------------------------------------------------- autostart

TEST(Autostart, ExecValueQuotesThePathForDesktopEntries) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // Two layers of escaping apply. Exec quoting puts a backslash before ", `, $ and \, and the
    // desktop file's string rules then double every backslash: a"b becomes a\"b and then a\\"b,
    // while a single backslash ends up as four. A percent sign is doubled because it would start a
    // field code, and a newline is written as \n.
    const Case cases[] = {
        {"/usr/bin/velmora", "\"/usr/bin/velmora\""},
        {"/opt/My Apps/velmora", "\"/opt/My Apps/velmora\""},
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
        {"/opt/$HOME/`x`", "\"/opt/\\\\$HOME/\\\\`x\\\\`\""},
        {"/opt/50%/v", "\"/opt/50%%/v\""},
        {"/opt/new\nline", "\"/opt/new\\nline\""},
        {"/opt/村委会/v", "\"/opt/村委会/v\""},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.path), c.exec) << c.path;
}

TEST(Autostart, XdgEntryIsWrittenReplacedAndRemoved) {
    TempDir dir;
    // Both variables are set, so the entry path below also shows that XDG_CONFIG_HOME takes
    // precedence over HOME.
    XdgAutostart xdg(env_of({{"XDG_CONFIG_HOME", (dir / "config").string()}, {"HOME", (dir / "home").string()}}));
    auto entry = dir / "config" / "autostart" / "velmora.desktop";
    EXPECT_EQ(xdg.entry_path(), entry);

    ASSERT_TRUE(xdg.enable("/opt/My Apps/velmora").ok());
    EXPECT_EQ(read_file(entry),
              "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"/opt/My Apps/velmora\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    // Enabling again with another program must replace the entry.
    ASSERT_TRUE(xdg.enable("/usr/bin/velmora").ok());
    EXPECT_NE(read_file(entry).find("Exec=\"/usr/bin/velmora\"\n"), std::string::npos);
    // Exactly one file in the folder: neither a second entry nor a leftover temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);

    EXPECT_TRUE(xdg.disable().ok());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(xdg.disable().ok());  // nothing to remove still counts as removed

    // A relative XDG_CONFIG_HOME is ignored, which leads to .config under HOME. Nothing has
    // created that folder yet, so enable has to.
    XdgAutostart home_only(env_of({{"XDG_CONFIG_HOME", "relative"}, {"HOME", (dir / "home").string()}}));
    EXPECT_EQ(home_only.entry_path(), dir / "home" / ".config" / "autostart" / "velmora.desktop");
    ASSERT_TRUE(home_only.enable("/usr/bin/velmora").ok());
    EXPECT_TRUE(std::filesystem::exists(home_only.entry_path()));
}

TEST(Autostart, FailuresMapOntoTheOutcomes) {
    TempDir dir;
    // A file where the autostart folder should be: the entry cannot be written.
    write_file(dir / "blocked" / "autostart", "not a folder");
    XdgAutostart blocked(env_of({{"XDG_CONFIG_HOME", (dir / "blocked").string()}}));
    auto r = blocked.enable("/usr/bin/velmora");
    // A failed write has its own outcome, apart from the Failed that disable reports below.
    EXPECT_EQ(r.outcome, AutostartOutcome::NotWritten);
    EXPECT_FALSE(r.error.empty());

    // An entry that exists but cannot be removed is not reported as removed.
    std::filesystem::create_directories(dir / "stuck" / "autostart" / "velmora.desktop" / "inside");
    // The entry's name is taken by a folder that is not empty, so removing it as a file fails.
    XdgAutostart stuck(env_of({{"XDG_CONFIG_HOME", (dir / "stuck").string()}}));
    auto d = stuck.disable();
    EXPECT_EQ(d.outcome, AutostartOutcome::Failed);
    EXPECT_NE(d.error.find("velmora.desktop"), std::string::npos);

    // With neither variable set there is no place for an entry. disable fails too, since it cannot
    // tell that there was nothing to remove.
    XdgAutostart nowhere(env_of({}));
    EXPECT_EQ(nowhere.enable("/usr/bin/velmora").outcome, AutostartOutcome::NotWritten);
    EXPECT_EQ(nowhere.disable().outcome, AutostartOutcome::Failed);
}

TEST(Autostart, FakeRecordsCallsAndCanBeInstalled) {
    FakeAutostart fake;
    // A fixed answer for the calls that follow, unlike the process runner's queue of results.
    fake.set_result({AutostartOutcome::NotWritten, "denied"});
    {
        UseAutostart use(fake);
        EXPECT_EQ(autostart().enable("/usr/bin/velmora").outcome, AutostartOutcome::NotWritten);
        autostart().disable();
    }
    // The guard has ended, so lookups no longer reach the fake. The cast makes both sides pointers
    // to the same base type.
    EXPECT_NE(&autostart(), static_cast<Autostart*>(&fake));
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].enable);
    // The program is recorded as given, which shows the call reached the fake through autostart().
    EXPECT_EQ(calls[0].program, "/usr/bin/velmora");
    EXPECT_FALSE(calls[1].enable);
}

// ---------------------------------------------------------------- firewall

TEST(Firewall, DecidesWhatToRunFromTheActiveToolAndMapsTheResults) {
    const ActiveFirewall ufw{FirewallTool::Ufw, "/usr/sbin/ufw"};
    const ActiveFirewall firewalld{FirewallTool::Firewalld, "/usr/bin/firewall-cmd"};
    // One request from start to end: what the probe reports, whether the process is root, the
    // results fed to the runner, and the outcome and commands expected from them.
    struct Case {
        const char* name;
        std::optional<ActiveFirewall> active;
        bool root;
        int port;
        std::vector<RunResult> script;
        FirewallOutcome outcome;
        std::vector<std::string> commands;
    };
    // Without root the command goes through pkexec; as root it runs directly. firewalld needs two
    // commands because --permanent changes the stored configuration and not the running one. A
    // first command that fails ends the sequence, so no second one is expected there, and any
    // non-zero exit code in the table, 1, 126 or 127, comes out as Refused.
    const Case cases[] = {
        {"no firewall", std::nullopt, false, 8848, {}, FirewallOutcome::NoRuleNeeded, {}},
        {"ufw as user", ufw, false, 8848, {RunResult::exited(0)}, FirewallOutcome::RuleAdded,
         {"pkexec /usr/sbin/ufw allow 8848/tcp comment Velmora"}},
        {"ufw as root", ufw, true, 9000, {RunResult::exited(0)}, FirewallOutcome::RuleAdded,
         {"/usr/sbin/ufw allow 9000/tcp comment Velmora"}},
        {"prompt dismissed", ufw, false, 8848, {RunResult::exited(126)}, FirewallOutcome::Refused,
         {"pkexec /usr/sbin/ufw allow 8848/tcp comment Velmora"}},
        {"pkexec missing", ufw, false, 8848, {RunResult::failed("No such file or directory")},
         FirewallOutcome::StartFailed, {"pkexec /usr/sbin/ufw allow 8848/tcp comment Velmora"}},
        {"firewalld", firewalld, false, 8848, {RunResult::exited(0), RunResult::exited(0)}, FirewallOutcome::RuleAdded,
         {"pkexec /usr/bin/firewall-cmd --permanent --add-port=8848/tcp",
          "pkexec /usr/bin/firewall-cmd --add-port=8848/tcp"}},
        {"firewalld refused first", firewalld, false, 8848, {RunResult::exited(127)}, FirewallOutcome::Refused,
         {"pkexec /usr/bin/firewall-cmd --permanent --add-port=8848/tcp"}},
        {"firewalld refused second", firewalld, true, 8848, {RunResult::exited(0), RunResult::exited(1)},
         FirewallOutcome::Refused,
         {"/usr/bin/firewall-cmd --permanent --add-port=8848/tcp", "/usr/bin/firewall-cmd --add-port=8848/tcp"}},
    };
    for (const auto& c : cases) {
        // A fresh runner per case, so results and recorded commands do not carry over.
        FakeProcessRunner runner;
        for (auto& r : c.script) runner.push(r);
        int probes = 0;
        // The probe, the runner and the root flag are all passed in, so the decision does not
        // depend on the user or the firewall of the machine running the test.
        LinuxFirewall fw([&] { ++probes; return c.active; }, &runner, c.root);
        // Has to be in place before the call, whose log output is checked below.
        logging::Capture log;
        auto r = fw.allow_tcp_port(c.port);
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        // Three reply kinds cover the four outcomes in the table: NoRuleNeeded and RuleAdded both
        // count as success, because the port is usable either way.
        auto kind = c.outcome == FirewallOutcome::StartFailed ? FirewallReplyKind::StartError
                    : c.outcome == FirewallOutcome::Refused   ? FirewallReplyKind::Refusal
                                                              : FirewallReplyKind::Success;
        EXPECT_EQ(r.reply_kind(), kind) << c.name;
        EXPECT_EQ(r.ok(), kind == FirewallReplyKind::Success);
        // Comparing the complete list also catches a command too many, such as a second firewalld
        // call after a refusal.
        EXPECT_EQ(runner.command_lines(), c.commands) << c.name;
        // The active firewall is looked up once per request, even when two commands follow.
        EXPECT_EQ(probes, 1);
        bool info = log.contains("app_lib", firewall_no_rule_needed_text(c.port));
        // Equality checks both directions: the message appears when no rule is needed and is
        // absent in the other cases.
        EXPECT_EQ(info, c.outcome == FirewallOutcome::NoRuleNeeded) << c.name;
        if (c.outcome == FirewallOutcome::StartFailed) {
            // The detail names the program that could not be started, here pkexec and not ufw.
            EXPECT_EQ(r.detail, "pkexec: No such file or directory");
        }
        if (c.outcome == FirewallOutcome::Refused) {
            EXPECT_NE(r.detail.find("exited with code"), std::string::npos);
        }
    }
}

TEST(Firewall, LinuxProbeFindsTheActiveTool) {
    TempDir dir;
    for (auto tool : {"firewall-cmd", "ufw"}) {
        write_file(dir / "bin" / tool, "#!/bin/sh\n");
        ::chmod((dir / "bin" / tool).c_str(), 0755);
    }
    auto env = env_of({{"PATH", (dir / "bin").string()}});
    // The exit code that firewall-cmd --state will give, the content of the ufw configuration, and
    // the tool the probe should pick from them.
    struct Case {
        int firewalld_state;
        const char* ufw_conf;  // null: no configuration file
        std::optional<FirewallTool> found;
    };
    // firewalld wins when both look active, since exit code 0 settles the matter before the ufw
    // file counts. In that file comments are skipped, quotes around the value are accepted, and
    // the last ENABLED line decides.
    const Case cases[] = {
        {0, "ENABLED=yes\n", FirewallTool::Firewalld},
        {252, "# comment\nENABLED=yes\nLOGLEVEL=low\n", FirewallTool::Ufw},
        {252, "ENABLED=\"yes\"\n", FirewallTool::Ufw},
        {252, "ENABLED=no\n", std::nullopt},
        {252, "ENABLED=yes\nENABLED=no\n", std::nullopt},
        {252, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        auto conf = dir / "ufw.conf";
        // Clears the previous case's file, so the null case really has none. Removing a file that
        // is not there is no error.
        std::filesystem::remove(conf);
        if (c.ufw_conf != nullptr) write_file(conf, c.ufw_conf);
        FakeProcessRunner runner;
        runner.push(RunResult::exited(c.firewalld_state));
        // The first call builds the probe and the second pair of parentheses runs it.
        auto found = linux_firewall_probe(&runner, env, conf)();
        ASSERT_EQ(found.has_value(), c.found.has_value()) << c.ufw_conf;
        if (found) {
            EXPECT_EQ(found->tool, *c.found);
            EXPECT_EQ(found->program, dir / "bin" / (*c.found == FirewallTool::Ufw ? "ufw" : "firewall-cmd"));
        }
        // One command in every case: the state of ufw is read from its file and not by running
        // ufw.
        ASSERT_EQ(runner.calls().size(), 1u);
        EXPECT_EQ(runner.command_lines()[0], (dir / "bin" / "firewall-cmd").string() + " --state");
        // The exit code is the answer; the printed state is not wanted.
        EXPECT_TRUE(runner.calls()[0].discard_output);
    }
}

// ---------------------------------------------------------------- network interfaces, opener

TEST(NetworkInterfaces, ListsTheSystemsAddressesOrTheInstalledProvider) {
    auto system = system_interface_addresses();
    ASSERT_TRUE(system.has_value());
    bool loopback_v4 = false;
    for (auto& a : *system)
        if (a.family == AddressFamily::IPv4 && a.address == "127.0.0.1") loopback_v4 = a.loopback && a.up;
    EXPECT_TRUE(loopback_v4);

    std::vector<InterfaceAddress> fake{{"lo", AddressFamily::IPv4, "127.0.0.1", true, true},
                                       {"eth0", AddressFamily::IPv4, "192.168.1.7", false, true},
                                       {"eth0", AddressFamily::IPv6, "fe80::1", false, false}};
    {
        // Returns a copy of the list on each call, so the provider can be asked repeatedly.
        UseInterfaceProvider use([&] { return std::optional(fake); });
        auto got = interface_addresses();
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), 3u);
        EXPECT_EQ((*got)[1].address, "192.168.1.7");
        EXPECT_EQ((*got)[2].family, AddressFamily::IPv6);
        {
            // nullopt means that the addresses could not be read, which is not the same as an
            // empty list.
            UseInterfaceProvider failing([] { return std::optional<std::vector<InterfaceAddress>>(); });
            EXPECT_FALSE(interface_addresses().has_value());
        }
        // The inner guard puts back the provider it found, the outer fake one, and not the
        // system's.
        EXPECT_EQ(interface_addresses()->size(), 3u);
    }
    // Back on the system's provider. Sizes are compared, which assumes that no interface changes
    // while the test runs.
    EXPECT_EQ(interface_addresses()->size(), system->size());
}

TEST(FileOpener, StartsXdgOpenWithThePathAsItsOnlyArgument) {
    FakeProcessRunner runner;
    // One result per open call, in order; the third makes the start itself fail.
    runner.push(RunResult::exited(0));
    runner.push(RunResult::exited(0));
    runner.push(RunResult::failed("No such file or directory"));
    XdgOpener opener(&runner);
    EXPECT_EQ(opener.open("/srv/village data/合同 报告.pdf"), std::nullopt);
    // A leading dash would be taken for an option, so the path is passed as ./-v.pdf, which names
    // the same file.
    EXPECT_EQ(opener.open("-v.pdf"), std::nullopt);
    EXPECT_EQ(opener.open("/srv/x"), "xdg-open: No such file or directory");
    // The quotes around the first path come from the display form; they show that the blanks stay
    // inside one argument.
    EXPECT_EQ(runner.command_lines(), (std::vector<std::string>{"xdg-open '/srv/village data/合同 报告.pdf'",
                                                                "xdg-open ./-v.pdf", "xdg-open /srv/x"}));
    // Started with launch and not run, so opening a file does not wait for the viewer to be
    // closed.
    EXPECT_EQ(runner.launched(), (std::vector<bool>{true, true, true}));
}

}  // namespace platform_test
