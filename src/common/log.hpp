#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Ahead of spdlog, so that its formatting uses the compiled copy of the library.
#include "common/format.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

// One spdlog logger per target name ("app_lib", "app_lib::server::db", ...), all sharing the
// same sinks: standard output, and once the log folder is known a rotating file.
namespace logging {

std::shared_ptr<spdlog::logger> get(std::string_view target);

// Adds the rotating log file (at most 5000000 bytes a file) in log_dir. Safe to call again.
void enable_file(const std::filesystem::path& log_dir);
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);
void flush_all();

struct Line {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

// Collects every line logged while it is attached (tests).
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Line> lines();
    bool contains(std::string_view target, std::string_view message_part) const;
    void clear();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    mutable std::mutex lines_mutex_;
    std::vector<Line> lines_;
};

// Attaches a CaptureSink for its lifetime.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Line> lines() const { return sink_->lines(); }
    bool contains(std::string_view target, std::string_view message_part) const {
        return sink_->contains(target, message_part);
    }
    // Number of lines of the target whose message contains the part.
    std::size_t count(std::string_view target, std::string_view message_part) const;
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace logging
