#include "support/kill_points.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/file_io.hpp"
#include "common/sqlite.hpp"
#include "http/server.hpp"
#include "server/core/state.hpp"
#include "server/server.hpp"
#include "support/temp_dir.hpp"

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

void expect_starts_settle(const std::vector<fs::path>& states, const std::string& folder, const RowFiles& row_files) {
    ASSERT_FALSE(states.empty()) << "no step met";
    bool without_row = false, pending_of_a_row = false;
    for (const fs::path& state : states) {
        sql::Connection db = sql::Connection::open(state / "data.db", SQLITE_OPEN_READONLY);
        const auto named = row_files(db, state);
        std::error_code ec;
        for (fs::directory_iterator it(state / folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (named.count(it->path())) continue;
            bool pending = false;
            for (const auto& [file, contents] : named) pending = pending || file_io::pending_path(file) == it->path();
            (pending ? pending_of_a_row : without_row) = true;
        }
    }
    EXPECT_TRUE(without_row) << "no kill left a file without its row";
    EXPECT_TRUE(pending_of_a_row) << "no kill left a row whose file is pending";

    for (const fs::path& data : states) {
        SCOPED_TRACE(data.filename().string());
        const std::string name = data.filename().string();
        ServerPaths paths{data, data, data.parent_path() / (name + "-storage.json"),
                          data.parent_path() / (name + "-settings.json"), data.parent_path() / (name + "-web")};
        lan_mode_flag.store(false);
        auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
        running->wait_for_first_maintenance_pass();
        std::map<fs::path, std::vector<std::string>> named;
        {
            auto db = running->state().read_db();
            named = row_files(*db, data);
        }
        for (const auto& e : fs::directory_iterator(data / folder))
            EXPECT_TRUE(named.count(e.path())) << "no row names " << e.path().filename();
        for (const auto& [file, contents] : named) {
            std::error_code ec;
            const bool regular = fs::is_regular_file(fs::symlink_status(file, ec));
            const std::string bytes = regular ? read_file(file) : std::string();
            EXPECT_TRUE(regular && std::find(contents.begin(), contents.end(), bytes) != contents.end())
                << file.filename() << " is not there whole (" << bytes.size() << " bytes)";
        }
    }
}

}  // namespace testing_support
