#pragma once
// The states in which a process killed in the middle of its work leaves its data folder, for
// tests of what the next start makes of them.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_io_testing.hpp"

struct AppState;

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

// The files of a folder that no row names, against the files that rows do name (`named`): whether
// there is one under the pending name of a named file (its row committed, its file not yet in
// place, or set aside for the row's deletion), and whether there is any other.
struct UnnamedFiles {
    bool pending_of_a_row = false;
    bool without_row = false;
};
UnnamedFiles unnamed_files(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& named);

// Starts the server on each data folder in turn, as the program starts after a kill, and calls
// check with the started server's state once its first maintenance pass is over.
void start_on_each(const std::vector<std::filesystem::path>& data_dirs, const std::function<void(AppState&)>& check);

}  // namespace testing_support
