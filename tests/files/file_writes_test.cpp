// Every file the program answers success for is on disk before the reply, the same for the file
// area, the upload links, chat, the backups and the login background: the file and the folder
// holding its name were flushed when the reply comes. Where the file system gives no hard link for
// a spooled upload (too many links, another file system), it is copied instead, and the upload
// still succeeds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/file_io_testing.hpp"
#include "server/chat/chat.hpp"
#include "server/core/settings.hpp"
#include "server/files/backups.hpp"
#include "server/files/files.hpp"
#include "support/test_server.hpp"

namespace file_writes_test {

namespace fs = std::filesystem;
using testing_support::body_of;
using testing_support::read_file;
using testing_support::TestServer;

namespace {

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

// The uploads of the file area, an upload link and chat, each answered 200, with what they stored.
struct Stored {
    fs::path new_upload, replaced_upload, link_upload, chat_upload;
};

Stored upload_everywhere(TestServer& s, const std::string& tag) {
    const fs::path root = files_root(s.state().data_dir);
    fs::create_directories(root / "in");
    Stored out;
    EXPECT_EQ(s.call("POST", "/api/files/upload?path=in&name=" + tag + "-a.bin", {}, "area " + tag).status, 200u);
    out.new_upload = root / "in" / (tag + "-a.bin");
    EXPECT_EQ(s.call("POST", "/api/files/upload?path=in&name=" + tag + "-a.bin&overwrite=true", {}, "again " + tag).status,
              200u);
    out.replaced_upload = out.new_upload;
    std::string token = body_of(s.call_json("POST", "/api/files/upload-link", {{"path", "in"}}))["token"];
    EXPECT_EQ(s.call("POST", "/api/upload-link/" + token + "/file?name=" + tag + "-phone.jpg", {}, "phone " + tag).status,
              200u);
    out.link_upload = root / "in" / (tag + "-phone.jpg");
    auto chat = s.call("PUT", "/api/chat/upload?name=" + tag + ".txt", {}, "chat " + tag);
    EXPECT_EQ(chat.status, 200u) << chat.body;
    for (const auto& f : files_in(chat_files_dir(s.state().data_dir)))
        if (f.filename().native().ends_with("_" + tag + ".txt")) out.chat_upload = f;
    return out;
}

}  // namespace

TEST(FileWrites, UploadsAndBackupsAreOnDiskBeforeTheReply) {
    TestServer s;
    file_io::testing::RecordFlushes flushes;
    Stored stored = upload_everywhere(s, "flushed");
    EXPECT_EQ(read_file(stored.replaced_upload), "again flushed");
    EXPECT_EQ(read_file(stored.link_upload), "phone flushed");
    ASSERT_FALSE(stored.chat_upload.empty());
    EXPECT_EQ(read_file(stored.chat_upload), "chat flushed");
    for (const fs::path& f : {stored.replaced_upload, stored.link_upload, stored.chat_upload}) {
        EXPECT_TRUE(flushes.flushed(f)) << f;
        EXPECT_TRUE(flushes.flushed(f.parent_path())) << f.parent_path();
    }

    auto backup = s.call("POST", "/api/backups");
    ASSERT_EQ(backup.status, 200u) << backup.body;
    const fs::path file = backups_dir(s.state().data_dir) / body_of(backup)["fileName"].get<std::string>();
    EXPECT_TRUE(flushes.flushed(file));
    EXPECT_TRUE(flushes.flushed(file.parent_path()));
}

// A small picture arrives in memory, one past the spool threshold (4 MiB) through a spool file;
// either way it is readable by all, like an upload of the file area, and nothing else is left
// in its folder.
TEST(FileWrites, LoginBackgroundIsOnDiskBeforeTheReply) {
    const mode_t umask = ::umask(0);
    ::umask(umask);
    TestServer s;
    const fs::path picture = login_background_path(s.state(), "png");
    for (auto [size, mode] : {std::pair{std::size_t{64}, 0644 & ~umask}, std::pair{std::size_t{5} << 20, 0644u}}) {
        SCOPED_TRACE(size);
        file_io::testing::RecordFlushes flushes;
        const std::string bytes(size, 'p');
        ASSERT_EQ(s.call("POST", "/api/system/branding/bg?ext=png", {}, bytes).status, 200u);
        EXPECT_TRUE(read_file(picture) == bytes);
        EXPECT_TRUE(flushes.flushed(picture));
        EXPECT_TRUE(flushes.flushed(picture.parent_path()));
        EXPECT_EQ(fs::status(picture).permissions(), fs::perms(mode));
        EXPECT_EQ(files_in(picture.parent_path()), std::vector<fs::path>{picture});
    }
}

TEST(FileWrites, UploadsAreCopiedWhereNoLinkCanBeMade) {
    TestServer s;
    for (int refusal : {EMLINK, EXDEV, EPERM}) {
        file_io::testing::FailLinks no_links(refusal);
        file_io::testing::RecordFlushes flushes;
        const std::string tag = "refused" + std::to_string(refusal);
        Stored stored = upload_everywhere(s, tag);
        EXPECT_GE(no_links.refused(), 3u) << "the uploads did not try a link first";
        EXPECT_EQ(read_file(stored.replaced_upload), "again " + tag);
        EXPECT_EQ(read_file(stored.link_upload), "phone " + tag);
        ASSERT_FALSE(stored.chat_upload.empty());
        EXPECT_EQ(read_file(stored.chat_upload), "chat " + tag);
        for (const fs::path& f : {stored.link_upload, stored.chat_upload}) {
            EXPECT_TRUE(flushes.flushed(f)) << f;
            struct ::stat st {};
            ASSERT_EQ(::stat(f.c_str(), &st), 0);
            EXPECT_EQ(st.st_nlink, 1u) << "a copy of its own";
        }
    }
    // Any other failure of the link is the upload's failure, and nothing is left under the name.
    file_io::testing::FailLinks denied(EACCES);
    EXPECT_EQ(s.call("POST", "/api/files/upload?path=in&name=denied.bin", {}, "x").status, 500u);
    EXPECT_FALSE(fs::exists(files_root(s.state().data_dir) / "in" / "denied.bin"));
}

}  // namespace file_writes_test
