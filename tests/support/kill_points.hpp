#pragma once
// The states in which a process killed in the middle of its work leaves its data folder, for
// tests of what the next start makes of them.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_io_testing.hpp"
#include "common/sqlite.hpp"

namespace testing_support {

// While one lives, every step of the file layer that gives or takes a name in one of the watched
// folders of data_dir is framed by two copies of the data folder, made just before the step and
// just after it, as a kill at that point would leave it: the database as committed then (what
// SQLite finds after a kill) with config.json, and the watched folders' files. The copies go
// into `into`, in order.
class KillPoints {
public:
    KillPoints(std::filesystem::path data_dir, std::vector<std::string> folders, std::filesystem::path into);
    KillPoints(const KillPoints&) = delete;
    KillPoints& operator=(const KillPoints&) = delete;

    // The copies so far, each a data folder.
    std::vector<std::filesystem::path> states() const;

private:
    void copy(const std::filesystem::path& name);

    std::filesystem::path data_dir_;
    std::vector<std::string> folders_;
    std::filesystem::path into_;
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> states_;
    file_io::testing::UseStepHook hook_;
};

// The files that the rows of a data folder name (read through a connection to its database), each
// with what it may hold whole (one content, or either of two where a replacement may or may not
// have happened yet).
using RowFiles = std::function<std::map<std::filesystem::path, std::vector<std::string>>(
    sql::Connection& db, const std::filesystem::path& data_dir)>;

// Expects of the states (data folders as KillPoints copies them) that, before any start, some hold
// a file in `folder` that no row names and some a row whose file is under its pending name (the
// kills met both windows); then starts the server on each, as the program starts after a kill,
// and expects, once its first maintenance pass is over, every file in `folder` to be named by a
// row and every row's file to be there, whole.
void expect_starts_settle(const std::vector<std::filesystem::path>& states, const std::string& folder,
                          const RowFiles& row_files);

}  // namespace testing_support
