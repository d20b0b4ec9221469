#include "support/kill_points.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/file_io.hpp"
#include "common/sqlite.hpp"
#include "http/server.hpp"
#include "server/core/state.hpp"
#include "server/server.hpp"

namespace testing_support {

namespace fs = std::filesystem;

KillPoints::KillPoints(fs::path data_dir, std::vector<std::string> folders, fs::path into)
    : data_dir_(std::move(data_dir)),
      folders_(std::move(folders)),
      into_(std::move(into)),
      hook_([this](const fs::path& name) { copy(name); }) {}

std::vector<fs::path> KillPoints::states() const {
    std::lock_guard lock(mutex_);
    return states_;
}

void KillPoints::copy(const fs::path& name) {
    const fs::path folder = name.parent_path().lexically_normal();
    bool watched = false;
    for (const std::string& f : folders_) watched = watched || folder == (data_dir_ / f).lexically_normal();
    if (!watched) return;

    std::lock_guard lock(mutex_);
    const fs::path to = into_ / ("kill-" + std::to_string(states_.size()));
    fs::create_directories(to);
    {
        // A read transaction of its own: what was committed, without what the work holds open.
        sql::Connection db = sql::Connection::open(data_dir_ / "data.db", SQLITE_OPEN_READONLY);
        db.busy_timeout(30000);  // beside the log's restart
        db.exec("VACUUM INTO ?1", (to / "data.db").string());
    }
    if (fs::exists(data_dir_ / "config.json")) fs::copy_file(data_dir_ / "config.json", to / "config.json");
    for (const std::string& f : folders_)
        if (fs::exists(data_dir_ / f)) fs::copy(data_dir_ / f, to / f, fs::copy_options::recursive);
    states_.push_back(to);
}

UnnamedFiles unnamed_files(const fs::path& folder, const std::vector<fs::path>& named) {
    UnnamedFiles out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        if (std::find(named.begin(), named.end(), entry) != named.end()) continue;
        bool pending = false;
        for (const fs::path& file : named) pending = pending || file_io::pending_path(file) == entry;
        (pending ? out.pending_of_a_row : out.without_row) = true;
    }
    return out;
}

void start_on_each(const std::vector<fs::path>& data_dirs, const std::function<void(AppState&)>& check) {
    for (const fs::path& data : data_dirs) {
        SCOPED_TRACE(data.filename().string());
        const std::string name = data.filename().string();
        ServerPaths paths{data, data, data.parent_path() / (name + "-storage.json"),
                          data.parent_path() / (name + "-settings.json"), data.parent_path() / (name + "-web")};
        lan_mode_flag.store(false);
        auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
        running->wait_for_first_maintenance_pass();
        check(running->state());
    }
}

}  // namespace testing_support
