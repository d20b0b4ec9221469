// The file layer: a new name is created exclusively and never replaces what is there, every
// whole file is flushed with its folder, the link falls back to a copy where the file system
// gives no link, and a failure leaves neither a half file nor a temporary one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "common/file_io_testing.hpp"
#include "support/same_bytes.hpp"
#include "support/temp_dir.hpp"

namespace file_io_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct ::stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

// Each way to make a new name refuses a name that is taken, by a file or a folder, and leaves
// what has it as it was.
TEST(FileLayer, NewNamesNeverReplaceWhatIsThere) {
    TempDir dir;
    write_file(dir / "source", "source bytes");
    write_file(dir / "taken", "the old one");
    fs::create_directory(dir / "folder");
    using Make = std::function<std::error_code(const fs::path&)>;
    const std::vector<std::pair<std::string, Make>> ways = {
        {"create_exclusive", [](const fs::path& p) { file_io::Fd fd; return file_io::create_exclusive(p, 0644, fd); }},
        {"write_new_file", [](const fs::path& p) { return file_io::write_new_file(p, "new", 0644); }},
        {"copy_new_file", [&](const fs::path& p) { return file_io::copy_new_file(dir / "source", p, 0644); }},
        {"link_or_copy_new_file", [&](const fs::path& p) { return file_io::link_or_copy_new_file(dir / "source", p, 0644); }},
        {"link_or_copy_new_file without links",
         [&](const fs::path& p) {
             file_io::testing::FailLinks no_links(EMLINK);
             return file_io::link_or_copy_new_file(dir / "source", p, 0644);
         }},
        {"rename_new_name",
         [&](const fs::path& p) {
             write_file(dir / "moving", "moving");
             return file_io::rename_new_name(dir / "moving", p);
         }},
        {"copy_file_via only_if_free",
         [&](const fs::path& p) {
             return file_io::copy_file_via(dir / "source", p, dir / "temp.part", file_io::Place::only_if_free);
         }},
    };
    for (std::size_t i = 0; i < ways.size(); ++i) {
        const auto& [name, make] = ways[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(make(dir / "taken"), std::errc::file_exists);
        EXPECT_EQ(read_file(dir / "taken"), "the old one");
        EXPECT_EQ(make(dir / "folder"), std::errc::file_exists);
        EXPECT_TRUE(fs::is_directory(dir / "folder"));
        EXPECT_FALSE(fs::exists(dir / "temp.part"));
        // A free name is taken.
        const fs::path fresh = dir / ("fresh-" + std::to_string(i));
        EXPECT_FALSE(make(fresh)) << fresh;
        EXPECT_TRUE(fs::exists(fresh));
        fs::remove(fresh);
        fs::remove(dir / "moving");
    }
    EXPECT_EQ(read_file(dir / "source"), "source bytes");
}

// A hard link where one can be made, a copy of its own where the file system refuses the link
// for this file; any other refusal is the call's failure.
TEST(FileLayer, TheLinkFallsBackToACopy) {
    TempDir dir;
    write_file(dir / "spooled", std::string(3 << 20, 'z'));
    ::chmod((dir / "spooled").c_str(), 0600);
    {
        file_io::testing::RecordFlushes flushes;
        ASSERT_FALSE(file_io::link_or_copy_new_file(dir / "spooled", dir / "linked", 0644));
        EXPECT_EQ(fs::hard_link_count(dir / "linked"), 2u);
        EXPECT_EQ(mode_of(dir / "linked"), 0644u);
        EXPECT_TRUE(flushes.flushed(dir / "linked"));
        EXPECT_TRUE(flushes.flushed(dir.path()));
    }
    for (int refusal : {EMLINK, EXDEV, EPERM, ENOTSUP}) {
        SCOPED_TRACE(refusal);
        file_io::testing::FailLinks no_links(refusal);
        file_io::testing::RecordFlushes flushes;
        const fs::path copy = dir / ("copy-" + std::to_string(refusal));
        ASSERT_FALSE(file_io::link_or_copy_new_file(dir / "spooled", copy, 0644));
        EXPECT_EQ(no_links.refused(), 1u);
        EXPECT_EQ(fs::hard_link_count(copy), 1u);
        EXPECT_TRUE(testing_support::same_bytes(read_file(copy), read_file(dir / "spooled")));
        EXPECT_TRUE(flushes.flushed(copy));
        EXPECT_TRUE(flushes.flushed(dir.path()));
    }
    file_io::testing::FailLinks denied(EACCES);
    EXPECT_EQ(file_io::link_or_copy_new_file(dir / "spooled", dir / "denied", 0644), std::errc::permission_denied);
    EXPECT_FALSE(fs::exists(dir / "denied"));
}

// Replacing goes through a whole, flushed temporary file; what was there stays when that fails.
TEST(FileLayer, ReplacingIsWholeOrNothing) {
    TempDir dir;
    write_file(dir / "config.json", "old");
    {
        file_io::testing::RecordFlushes flushes;
        ASSERT_FALSE(file_io::replace_file(dir / "config.json", "new secret", 0600));
        EXPECT_EQ(read_file(dir / "config.json"), "new secret");
        EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
        EXPECT_TRUE(flushes.flushed(dir / "config.json"));
        EXPECT_TRUE(flushes.flushed(dir.path()));
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
    }
    // A temporary name that is taken is not written through.
    write_file(dir / "busy.part", "someone else's");
    EXPECT_EQ(file_io::replace_file(dir / "config.json", "newer", 0600, dir / "busy.part"), std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "busy.part"), "someone else's");
    EXPECT_EQ(read_file(dir / "config.json"), "new secret");
    // Into a folder that is gone: nothing is left behind.
    EXPECT_TRUE(file_io::replace_file(dir / "missing" / "x", "x", 0644));

    // A copy keeps the source's bits; a source that is a link or a folder is refused.
    write_file(dir / "backup.db", "backup");
    ::chmod((dir / "backup.db").c_str(), 0640);
    ASSERT_FALSE(file_io::copy_file_via(dir / "backup.db", dir / "config.json", dir / "t.part", file_io::Place::replace));
    EXPECT_EQ(read_file(dir / "config.json"), "backup");
    EXPECT_EQ(mode_of(dir / "config.json"), 0640u);
    fs::create_symlink("backup.db", dir / "link");
    EXPECT_TRUE(file_io::copy_file_via(dir / "link", dir / "via-link", dir / "t.part", file_io::Place::replace));
    EXPECT_EQ(file_io::copy_file_via(dir.path(), dir / "via-folder", dir / "t.part", file_io::Place::replace),
              std::errc::invalid_argument);
    EXPECT_FALSE(fs::exists(dir / "t.part"));
    EXPECT_FALSE(fs::exists(dir / "via-link"));
}

TEST(FileLayer, WholeFilesAreRead) {
    TempDir dir;
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
    write_file(dir / "f", bytes);
    std::error_code ec;
    EXPECT_TRUE(testing_support::same_bytes(file_io::read_file(dir / "f", ec).value_or(""), bytes));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(file_io::read_file(dir / "missing", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(file_io::read_file(dir.path(), ec));  // a folder opens, but does not read
    EXPECT_EQ(ec, std::errc::is_a_directory);
}

// While a copy is held, the same file read again gives that copy; a file put in its place, or
// the file read once nobody holds its copy, gives a fresh one with what is on disk now.
TEST(FileLayer, ASharedReadGivesTheCopyInHandWhileTheFileIsUnchanged) {
    TempDir dir;
    write_file(dir / "f", "first");
    std::error_code ec;
    auto held = file_io::read_file_shared(dir / "f", ec);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, "first");
    EXPECT_EQ(file_io::read_file_shared(dir / "f", ec), held);

    write_file(dir / "g", "second");
    fs::rename(dir / "g", dir / "f");
    auto replaced = file_io::read_file_shared(dir / "f", ec);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, "second");
    EXPECT_EQ(*held, "first");  // what was handed out stays as it was

    replaced.reset();
    held.reset();
    EXPECT_EQ(*file_io::read_file_shared(dir / "f", ec), "second");
    EXPECT_FALSE(file_io::read_file_shared(dir / "missing", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// At start, a pending file gets its name when its row is committed and the name is free, and
// goes otherwise; nothing under any other name is touched, nor a pending name that is not a file.
TEST(FileLayer, PendingFilesAreSettledByTheirRows) {
    TempDir dir;
    auto pending = [&](const std::string& name) { return file_io::pending_path(dir / name); };
    write_file(pending("committed"), "whole");             // its row is in: it gets its name
    write_file(pending("uncommitted"), "orphan");          // no row names it: it goes
    write_file(pending("taken"), "second name");           // the name has its file already
    write_file(dir / "taken", "kept");
    write_file(dir / "no-row", "kept too");                // no row, but not pending: stays
    fs::create_directory(pending("folder"));
    write_file(dir / ".velmora-pending-", "not a pending name");
    std::vector<std::string> asked;
    file_io::settle_pending_files(dir.path(), [&](std::string_view name) {
        asked.emplace_back(name);
        return name != "uncommitted";
    });
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"committed", "taken", "uncommitted"}));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".velmora-pending-", ".velmora-pending-folder", "committed",
                                                              "no-row", "taken"}));
    EXPECT_EQ(read_file(dir / "committed"), "whole");
    EXPECT_EQ(read_file(dir / "taken"), "kept");
    file_io::settle_pending_files(dir / "missing", [](std::string_view) { return true; });
}

// A file set aside gets its name back unless it is removed; a name without a file sets nothing
// aside.
TEST(FileLayer, ASetAsideFileComesBackUnlessRemoved) {
    TempDir dir;
    write_file(dir / "a", "A");
    write_file(dir / "b", "B");
    {
        file_io::SetAside a(dir / "a");
        file_io::SetAside b(dir / "b", /*flush_folder=*/false);
        file_io::SetAside none(dir / "none");
        EXPECT_FALSE(a.error());
        EXPECT_EQ(none.error(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".velmora-pending-a", ".velmora-pending-b"}));
        b.remove();
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a"});
    EXPECT_EQ(read_file(dir / "a"), "A");
}

}  // namespace file_io_test
