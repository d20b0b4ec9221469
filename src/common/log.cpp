/*
 * Hands out one logger per target from a process-wide registry and keeps the sinks of all of them
 * equal to the registry's list. A new logger starts with a copy of that list, and each later
 * change to it is pushed to the existing loggers under the registry's mutex. Capture uses the same
 * path: it adds an in-memory sink when built and removes it when destroyed.
 */
#include "common/log.hpp"

#include <map>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace logging {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    // The transparent comparator lets get look up a string_view without building a string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    bool file_enabled = false;

    Registry() {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        out->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %n: %v");
        sinks.push_back(out);
    }

    // The caller holds mutex. Loggers own copies of the sink list, so a change to sinks reaches
    // existing loggers only through this call.
    void refresh_locked() {
        for (auto& [name, lg] : loggers) lg->sinks() = sinks;
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return it->second;
    auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
    lg->set_level(spdlog::level::info);
    // Lines below warn may sit in a sink's buffer until a warning, or a call of flush_all, pushes
    // them out.
    lg->flush_on(spdlog::level::warn);
    r.loggers.emplace(std::string(target), lg);
    return lg;
}

void enable_file(const std::filesystem::path& log_dir) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The first folder stays in use, whatever a later call names. The flag is set only once the
    // sink exists, so a call that threw can be repeated.
    if (r.file_enabled) return;
    std::filesystem::create_directories(log_dir);
    // Three rotated files are kept beside the current one, so the logs take up about 20 MB at
    // most.
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((log_dir / "velmora.log").string(), 5000000, 3);
    file->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
    r.sinks.push_back(file);
    r.file_enabled = true;
    r.refresh_locked();
}

void add_sink(spdlog::sink_ptr sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks.push_back(std::move(sink));
    r.refresh_locked();
}

void remove_sink(const spdlog::sink_ptr& sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.sinks, sink);
    r.refresh_locked();
}

void flush_all() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [name, lg] : r.loggers) lg->flush();
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<Line> CaptureSink::lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
}

bool CaptureSink::contains(std::string_view target, std::string_view part) const {
    std::lock_guard lock(lines_mutex_);
    for (auto& l : lines_)
        if (l.target == target && l.message.find(part) != std::string::npos) return true;
    return false;
}

void CaptureSink::clear() {
    std::lock_guard lock(lines_mutex_);
    lines_.clear();
}

// base_sink calls this holding its own mutex, but the readers above take only lines_mutex_, so it
// is needed here too. The message holds views that may not outlast the call, hence the string
// copies.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::lock_guard lock(lines_mutex_);
    lines_.push_back(Line{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(msg.payload.data(), msg.payload.size())});
}

Capture::Capture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
Capture::~Capture() { remove_sink(sink_); }

std::size_t Capture::count(std::string_view target, std::string_view part) const {
    std::size_t n = 0;
    for (auto& l : sink_->lines())
        if (l.target == target && l.message.find(part) != std::string::npos) ++n;
    return n;
}

}  // namespace logging
