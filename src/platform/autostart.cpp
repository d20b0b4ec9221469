#include "platform/autostart.hpp"

#include <atomic>
#include <system_error>

#include "common/file_io.hpp"

namespace platform {
namespace {

std::atomic<Autostart*> installed_autostart{nullptr};

}  // namespace

std::string desktop_exec_value(const std::filesystem::path& program) {
    // First the quoting of the Exec key: one argument in double quotes.
    std::string quoted = "\"";
    for (char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Then the escapes of a string value, which the reader undoes before the quoting.
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string autostart_entry(const std::filesystem::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velmora\n"
           "Exec=" + desktop_exec_value(program) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostart::XdgAutostart(EnvLookup env) : env_(std::move(env)) {}

std::filesystem::path XdgAutostart::entry_path() const {
    auto config = xdg_base_dir(env_, "XDG_CONFIG_HOME", ".config");
    if (!config) throw FolderError("configuration folder unknown: neither XDG_CONFIG_HOME nor HOME is set");
    return *config / "autostart" / "velmora.desktop";
}

AutostartResult XdgAutostart::enable(const std::filesystem::path& program) {
    std::filesystem::path entry;
    try {
        entry = entry_path();
    } catch (const FolderError& e) {
        return {AutostartOutcome::NotWritten, e.what()};
    }
    std::error_code ec;
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return {AutostartOutcome::NotWritten, entry.parent_path().string() + ": " + ec.message()};

    // Replaced whole, so that a session starting meanwhile reads the old entry or the new one.
    if (auto failed = file_io::replace_file(entry, autostart_entry(program), 0666))
        return {AutostartOutcome::NotWritten, entry.string() + ": " + failed.message()};
    return {};
}

AutostartResult XdgAutostart::disable() {
    std::filesystem::path entry;
    try {
        entry = entry_path();
    } catch (const FolderError& e) {
        return {AutostartOutcome::Failed, e.what()};
    }
    std::error_code ec;
    std::filesystem::remove(entry, ec);  // false without error when it does not exist
    if (ec) return {AutostartOutcome::Failed, entry.string() + ": " + ec.message()};
    return {};
}

void FakeAutostart::set_result(AutostartResult result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
}

AutostartResult FakeAutostart::enable(const std::filesystem::path& program) {
    std::lock_guard lock(mutex_);
    calls_.push_back({true, program});
    return result_;
}

AutostartResult FakeAutostart::disable() {
    std::lock_guard lock(mutex_);
    calls_.push_back({false, {}});
    return result_;
}

std::vector<FakeAutostart::Call> FakeAutostart::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

Autostart& autostart() {
    if (auto* a = installed_autostart.load()) return *a;
    static XdgAutostart xdg;
    return xdg;
}

UseAutostart::UseAutostart(Autostart& backend) : previous_(installed_autostart.exchange(&backend)) {}
UseAutostart::~UseAutostart() { installed_autostart.store(previous_); }

}  // namespace platform
