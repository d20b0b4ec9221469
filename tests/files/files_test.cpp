/*
 * Checks the rules for client paths and file names, the error reported for a failed file
 * operation, the file routes, and the limits kept for upload links. The path and link tests call
 * the functions directly; most route tests send HTTP requests to a TestServer and then compare the
 * reply with what lies on disk below root(). Expected results sit mostly in tables, where a
 * refusal appears as its message, so a table fixes which check speaks first as well as what is
 * refused. The tests of one route often share one folder tree or one link, and later numbers and
 * counts depend on the requests made before them. Where time matters a fake clock replaces the
 * real one and moves only when a test advances it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/time_testing.hpp"
#include "platform/process.hpp"
#include "server/core/error.hpp"
#include "server/files/backups.hpp"
#include "server/files/files.hpp"
#include "support/process_limits.hpp"
#include "support/same_bytes.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/time_zone.hpp"
#include "support/wait.hpp"

namespace files_test {

namespace fs = std::filesystem;
using testing_support::body_of;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::message_of;
using testing_support::read_file;
using testing_support::TestServer;
using testing_support::write_file;

namespace {

// Compared in full by the tables below. ValidateEntryName also pins its size at 49 bytes: ten
// Chinese characters of 3 bytes and 19 ASCII ones, so a space or an escape lost here is noticed.
const std::string forbidden_chars_text = "名称不能包含 < > : \" / \\ | ? * 这些字符";

using testing_support::repeat;

// The parts below the root that join_user_path appended, or "!" + the refusal.
std::string joined(std::string_view client_path) {
    // Any absolute path will do, because lexically_relative compares the text of the two paths and
    // does not look at the disk.
    const fs::path root = "/r";
    try {
        fs::path p = join_user_path(root, client_path);
        std::string parts;
        for (const auto& part : p.lexically_relative(root)) {
            // The root relative to itself is ".", so skipping that part gives the empty string
            // that the table expects for "", "/" and "./".
            if (part == ".") continue;
            // The brackets show where one part ends and the next begins, and make a kept space
            // visible: "a/ b" gives "[a][ b]".
            parts += "[" + part.string() + "]";
        }
        return parts;
    } catch (const AppError& e) {
        // The status is checked here for each refusal, so the tables need to carry the message
        // alone.
        EXPECT_EQ(e.status, 400) << client_path;
        return "!" + e.message;
    }
}

// Gives the name as it would be stored, after trimming, or "!" and the refusal, in the same form
// as joined.
std::string name_check(std::string_view name) {
    try {
        return validate_entry_name(name);
    } catch (const AppError& e) {
        EXPECT_EQ(e.status, 400) << name;
        return "!" + e.message;
    }
}

}  // namespace

// Both kinds of slash separate parts, empty parts and "." drop out, and each part left must pass
// as an entry name. Two refusals come before that: "..", and a single letter with a colon at the
// very start, which is a Windows drive. So "x:报告.txt" is a wrong path, while "ab:c.txt" and
// "a/x:y" get as far as the name check and fail on the colon.
TEST(FilePaths, JoinUserPath) {
    struct Case {
        std::string path;
        std::string expected;
    };
    // "a/ . " shows that skipping looks at the untrimmed part: " ." is not ".", so it reaches the
    // name check, is trimmed to "." there and is refused. The last case gives its length because a
    // plain literal would end at the NUL byte.
    const Case cases[] = {
        {"", ""},
        {"/", ""},
        {"\\", ""},
        {"   ", ""},
        {"./", ""},
        {" /合同//2024/./报告.docx/ ", "[合同][2024][报告.docx]"},
        {"\\\\server\\share\\x", "[server][share][x]"},
        {"a\\b/c", "[a][b][c]"},
        {"a/ b", "[a][ b]"},  // the part itself is appended, untrimmed
        {"a/../b", "!路径不正确"},
        {"..", "!路径不正确"},
        {"../x", "!路径不正确"},
        {"a/..", "!路径不正确"},
        {"C:\\Windows", "!路径不正确"},
        {"c:x", "!路径不正确"},
        {"D:", "!路径不正确"},
        {"x:报告.txt", "!路径不正确"},
        {"ab:c.txt", "!" + forbidden_chars_text},
        {"a/ /b", "!名称不能为空"},
        {"a/b.", "!名称不能以点结尾"},
        {"a/...", "!名称不能以点结尾"},
        {"a/x:y", "!" + forbidden_chars_text},
        {"a/b?c", "!" + forbidden_chars_text},
        {"a/ . ", "!" + forbidden_chars_text},
        {std::string("a/b\0c", 5), "!" + forbidden_chars_text},
    };
    for (const auto& c : cases) EXPECT_EQ(joined(c.path), c.expected) << c.path;
}

// The messages fix the order of the checks: trim, empty, length in bytes, characters, final dot.
// "." and ".." end with a dot too, yet get the text about characters, so they must be caught
// before the final dot is tested.
TEST(FilePaths, ValidateEntryName) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::string too_long = "!名称太长";
    const Case cases[] = {
        {" 报告.docx ", "报告.docx"},
        {"\u3000a\t", "a"},
        {"", "!名称不能为空"},
        {" \u3000 ", "!名称不能为空"},
        {repeat("汉", 66), repeat("汉", 66)},  // 198 bytes
        {repeat("汉", 67), too_long},          // 201 bytes
        {repeat("a", 200), repeat("a", 200)},
        {repeat("a", 201), too_long},
        {repeat("a", 249) + "?", too_long},  // length is tested before characters
        {".", "!" + forbidden_chars_text},
        {"..", "!" + forbidden_chars_text},
        {"a|b", "!" + forbidden_chars_text},
        {"a<b", "!" + forbidden_chars_text},
        {"a\"b", "!" + forbidden_chars_text},
        {std::string("a\0b", 3), "!" + forbidden_chars_text},
        {"a.", "!名称不能以点结尾"},
        {".env", ".env"},
        {"tab\there", "tab\there"},  // control characters are allowed
    };
    for (const auto& c : cases) EXPECT_EQ(name_check(c.name), c.expected) << c.name;
    EXPECT_EQ(forbidden_chars_text.size(), 49u);
}

// Encoding works on the UTF-8 bytes and leaves only letters, digits and "-", ".", "_", "~" as they
// are. The plus sign has to be encoded because the same function builds query values in these
// tests, where a bare "+" is read as a space.
TEST(FilePaths, PercentEncodeFilename) {
    EXPECT_EQ(percent_encode_filename("报告 1.pdf"), "%E6%8A%A5%E5%91%8A%201.pdf");
    EXPECT_EQ(percent_encode_filename("a+b(1)~x.txt"), "a%2Bb%281%29~x.txt");
    EXPECT_EQ(percent_encode_filename("A-Z_09.~"), "A-Z_09.~");
    EXPECT_EQ(percent_encode_filename(""), "");
    EXPECT_EQ(percent_encode_filename("\"%\n"), "%22%25%0A");
}

// The extension is what follows the last dot, in its own case, and a dot at the start of the name
// begins none. So "report.exe.txt" counts as txt and ".exe" has no extension, while the refusal
// compares without regard to case: "setup.EXE" is refused.
TEST(FilePaths, ExtensionsAndRefusedTypes) {
    struct Case {
        const char* name;
        const char* extension;
        bool refused;
    };
    const Case cases[] = {
        {".png", "", false},        {"report.exe.txt", "txt", false}, {"setup.EXE", "EXE", true},
        {"run.Js", "Js", true},     {"x.lnk", "lnk", true},           {"exe", "", false},
        {"a.tar.gz", "gz", false},  {".exe", "", false},              {"a.reg", "reg", true},
        {"b.", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
        EXPECT_EQ(is_refused_extension(c.name), c.refused) << c.name;
    }
    EXPECT_EQ(lower_extension("照片.JPG"), "jpg");
    // Lowering is not limited to ASCII letters.
    EXPECT_EQ(lower_extension("x.ÄÖ"), "äö");
}

// Resolving follows symbolic links and then tests whether the result is still below the root. The
// link "in" points back inside and is accepted under its real name, "out" leaves the root and is
// refused, and the last part, such as new.txt, need not exist yet.
TEST(FilePaths, ResolvedPathsStayInTheRoot) {
    testing_support::TempDir dir;
    const fs::path root = dir / "files";
    fs::create_directories(root / "a");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", root / "out");
    fs::create_directory_symlink(root / "a", root / "in");
    // The resolved paths come back in canonical form, so the expected values must start from the
    // canonical root; the temporary folder may itself be reached through a link.
    const fs::path real_root = fs::canonical(root);

    EXPECT_EQ(resolve_user_path(root, ""), real_root);
    EXPECT_EQ(resolve_user_path(root, "a/new.txt"), real_root / "a" / "new.txt");
    EXPECT_EQ(resolve_user_path(root, "in/x"), real_root / "a" / "x");
    for (const char* path : {"out", "out/x.txt"}) {
        try {
            resolve_user_path(root, path);
            // The message is checked in the catch, so without this line a path that was wrongly
            // accepted would pass unnoticed.
            ADD_FAILURE() << path;
        } catch (const AppError& e) {
            EXPECT_EQ(e.message, "路径不正确") << path;
        }
    }
    // Acting on the link itself names the link.
    EXPECT_EQ(resolve_user_entry(root, "out"), real_root / "out");
    EXPECT_EQ(resolve_user_entry(root, "/"), real_root);
    // Only the last part is spared from following. A link further up is still resolved, so this
    // path leaves the root and is refused.
    EXPECT_THROW(resolve_user_entry(root, "out/x.txt"), AppError);
}

TEST(FileErrors, FileOpErrorLogsOnceAndHidesTheCause) {
    // Must exist before the next line, since file_op_error writes its log line while it makes the
    // error.
    logging::Capture cap;
    AppError e = file_op_error(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(e.status, 500);
    EXPECT_EQ(e.message, "文件操作失败");
    auto lines = cap.lines();
    std::size_t n = 0;
    for (const auto& l : lines) {
        // Counting only this target keeps lines logged by other parts of the program out of the
        // "exactly once" check.
        if (l.target != "app_lib::server::backups") continue;
        ++n;
        EXPECT_EQ(l.level, spdlog::level::err);
        EXPECT_EQ(l.message, "文件操作错误: " + std::make_error_code(std::errc::permission_denied).message());
    }
    EXPECT_EQ(n, 1u);
}

// ---------------------------------------------------------------- routes

namespace {

std::string q(std::string_view s) { return percent_encode_filename(s); }

// Writes the setting straight into the database, without a request. The handle from lock_db ends
// with this function, so it is no longer held when the test sends its next request.
void set_login_required(TestServer& s, bool on) {
    auto db = s.state().lock_db();
    db->exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('loginRequired', ?1, 'x')",
             on ? "true" : "false");
}

// Sets access and modification time to a whole second, on the link itself if the path is one. A
// failing ASSERT_EQ here leaves only this helper; the calling test goes on.
void set_mtime(const fs::path& p, std::time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> names(const nlohmann::json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["name"]);
    return out;
}

// GoogleTest builds the fixture anew for each test, so no test sees another's files, links or
// accounts. root() only names the folder and does not create it. Requests sent without headers
// carry no account, which the server accepts from this computer as long as loginRequired is off.
struct FileArea : ::testing::Test {
    TestServer s;
    fs::path root() { return s.state().data_dir / "files"; }
    HttpResponse get(const std::string& target, const HeaderList& h = {}) { return s.call("GET", target, h); }
    HttpResponse post(const std::string& target, const nlohmann::json& body, const HeaderList& h = {}) {
        return s.call_json("POST", target, body, h);
    }
    HttpResponse upload(const std::string& query, std::string_view body, const HeaderList& h = {}) {
        return s.call("POST", "/api/files/upload?" + query, h, body);
    }
};

}  // namespace

TEST_F(FileArea, ListingCreatesTheRootAndOrdersFoldersFirstThenBytes) {
    // The listing gives times in local time, so the zone must be fixed for the expected text to
    // hold on any machine.
    testing_support::FixedTimeZone tz("Asia/Shanghai");
    auto fresh = get("/api/files");
    ASSERT_EQ(fresh.status, 200);
    EXPECT_EQ(body_of(fresh)["entries"], nlohmann::json::array());
    EXPECT_TRUE(fs::is_directory(root()));

    for (const char* f : {"b.txt", "a.txt", "A.txt"}) write_file(root() / f, "xyz");
    write_file(root() / "empty", "");
    fs::create_directory(root() / "Z");
    fs::create_directory(root() / "zz");
    set_mtime(root() / "a.txt", 1767229679);  // 2026-01-01 09:07:59 in Shanghai
    for (const std::string target : {"/api/files", "/api/files?path=", "/api/files?path=.", "/api/files?path=%2F"}) {
        auto r = get(target);
        ASSERT_EQ(r.status, 200) << target;
        auto entries = body_of(r)["entries"];
        // Folders come first, and within each group names compare by byte value: capitals sort
        // before small letters, so "Z" precedes "zz" and "A.txt" precedes "a.txt". The checks by
        // index below rely on this order.
        EXPECT_EQ(names(entries), (std::vector<std::string>{"Z", "zz", "A.txt", "a.txt", "b.txt", "empty"})) << target;
        EXPECT_EQ(entries[0]["isDir"], true);
        EXPECT_TRUE(entries[0]["size"].is_null());
        EXPECT_EQ(entries[3]["size"], 3);
        // The seconds are cut off, not rounded: 09:07:59 appears as 09:07.
        EXPECT_EQ(entries[3]["modifiedAt"], "2026-01-01 09:07");
        EXPECT_EQ(entries[5]["size"], 0);
    }
    EXPECT_EQ(get("/api/files?path=a.txt").status, 404);
    EXPECT_EQ(message_of(get("/api/files?path=nope")), "文件夹不存在");
    EXPECT_EQ(message_of(get("/api/files?path=..%2Fx")), "路径不正确");
    auto twice = get("/api/files?path=a&path=b");
    // A repeated parameter is refused by the query reader, which answers in plain text instead of
    // JSON, so the body is compared by its beginning and not with message_of.
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body.rfind("Failed to deserialize query string", 0), 0u);
}

TEST_F(FileArea, StatsCountTopFoldersFilesAndDatabaseRows) {
    for (const char* d : {"户籍/2024", "户籍/2023", "户籍/归档", "空"}) fs::create_directories(root() / d);
    write_file(root() / "户籍/2024/a.pdf", "a");
    write_file(root() / "户籍/归档/深/b.pdf", "b");
    write_file(root() / "root.txt", "r");
    // Taken before the rows are inserted, so that the checks on database rows compare differences
    // and do not depend on what a new database already holds.
    const auto before = body_of(get("/api/files/stats"));
    {
        auto db = s.state().lock_db();
        db->exec("INSERT INTO modules (name, created_at, updated_at) VALUES ('m', 'x', 'x')");
        std::int64_t m = db->last_insert_rowid();
        db->exec("INSERT INTO module_fields (module_id, name, field_type) VALUES (?1, 'f', 'file')", m);
        db->exec("INSERT INTO module_fields (module_id, name, field_type, deleted_at) VALUES (?1, 'g', 'file', 'x')", m);
        // Folder path and deletion time of one record each, where a null time means not deleted.
        // Only "a" has both a path and no deletion, so the count of record folders rises by one.
        const char* rows[][2] = {{"a", nullptr}, {"b", "x"}, {"", nullptr}};
        for (auto& r : rows)
            db->exec("INSERT INTO module_records (module_id, data, created_at, updated_at, folder_path, deleted_at)"
                     " VALUES (?1, '{}', 'x', 'x', ?2, ?3)",
                     m, std::string(r[0]), r[1] ? std::optional<std::string>(r[1]) : std::nullopt);
    }
    auto r = get("/api/files/stats");
    ASSERT_EQ(r.status, 200);
    auto b = body_of(r);
    // Counts the folders directly below the root, 户籍 and 空. The file count next to it takes in all
    // depths and the root itself: a.pdf, b.pdf and root.txt.
    EXPECT_EQ(b["moduleFolders"], 2);
    EXPECT_EQ(b["actualFiles"], 3);
    // The record in the trash and the empty folder path do not count, nor the deleted field.
    EXPECT_EQ(b["recordFolders"], before["recordFolders"].get<int>() + 1);
    EXPECT_EQ(b["fieldAttachments"], before["fieldAttachments"].get<int>() + 1);
    ASSERT_EQ(b["topFolders"].size(), 2u);
    EXPECT_EQ(b["topFolders"][0]["name"], "户籍");
    // The three are the direct subfolders 2024, 2023 and 归档; 深 lies one level lower and is not
    // counted, though the file in it is. The first one named is the lowest by name, not the first
    // created, hence 2023.
    EXPECT_EQ(b["topFolders"][0]["recordFolders"], 3);
    EXPECT_EQ(b["topFolders"][0]["files"], 2);
    EXPECT_EQ(b["topFolders"][0]["firstRecordFolder"], "2023");
    EXPECT_TRUE(b["topFolders"][1]["firstRecordFolder"].is_null());
}

TEST_F(FileArea, SearchMatchesCaseFreeWithinDepthAndCap) {
    fs::create_directories(root() / "Reports" / "q1");
    write_file(root() / "REPORT.docx", "x");
    write_file(root() / "Reports/q1/annual_report.xlsx", "x");
    write_file(root() / "other.txt", "x");
    // A link back up never makes the walk go round.
    fs::create_directory_symlink(root(), root() / "Reports" / "loop");
    auto r = get("/api/files/search?q=" + q("  Report ") );
    ASSERT_EQ(r.status, 200);
    auto b = body_of(r);
    EXPECT_EQ(b["capped"], false);
    // Keyed by path, so the order of the results does not matter. A walk that followed the link
    // would add keys such as Reports/loop/REPORT.docx and fail the comparison.
    std::map<std::string, std::string> found;
    for (const auto& e : b["results"]) found[e["path"]] = e["parent"];
    EXPECT_EQ(found, (std::map<std::string, std::string>{
                         {"REPORT.docx", ""}, {"Reports", ""}, {"Reports/q1/annual_report.xlsx", "Reports/q1"}}));

    // The plus sign decodes to a space and the escapes to the ideographic space U+3000. Both are
    // trimmed, which leaves nothing to search for.
    EXPECT_EQ(message_of(get("/api/files/search?q=+%E3%80%80")), "请输入要搜索的文件名");
    EXPECT_EQ(get("/api/files/search").status, 400);

    // Depth: a match inside the folder 32 levels down is found, one 33 levels down is not.
    fs::path deep = root() / "deep";
    // The folder "deep" is itself level 1, so d31 is level 32 and d32 is level 33. At most 33
    // files can match, well below the cap of 200, so a missing hit is due to depth alone.
    for (int i = 1; i <= 33; ++i) {
        deep /= "d" + std::to_string(i);
        fs::create_directories(deep);
        write_file(deep / ("hit" + std::to_string(i) + ".txt"), "x");
    }
    auto depth = body_of(get("/api/files/search?q=hit"))["results"];
    std::set<std::string> hits;
    for (const auto& e : depth) hits.insert(e["name"]);
    EXPECT_TRUE(hits.count("hit31.txt"));  // in the folder at depth 32
    EXPECT_FALSE(hits.count("hit32.txt"));
    EXPECT_FALSE(hits.count("hit33.txt"));

    // The flag is already set at exactly 200 results, when nothing was left out, so it means that
    // there may be more and not that there are more. 199 and 250 check either side of the limit.
    for (int n : {199, 200, 250}) {
        fs::remove_all(root() / "many");
        for (int i = 0; i < n; ++i) write_file(root() / "many" / ("m" + std::to_string(i) + ".cap"), "");
        auto capped = body_of(get("/api/files/search?q=.cap"));
        EXPECT_EQ(capped["results"].size(), std::min(n, 200)) << n;
        EXPECT_EQ(capped["capped"], n >= 200) << n;
    }
}

TEST_F(FileArea, LinksOutOfTheAreaAreRefusedYetCanBeDeleted) {
    fs::create_directories(root());
    testing_support::TempDir outside;
    write_file(outside / "secret.txt", "secret");
    fs::create_directory_symlink(outside.path(), root() / "out");
    EXPECT_EQ(message_of(get("/api/files?path=out")), "路径不正确");
    EXPECT_EQ(message_of(get("/api/files/download?path=out%2Fsecret.txt")), "路径不正确");
    EXPECT_EQ(message_of(upload("path=out&name=x.txt", "x")), "路径不正确");
    EXPECT_EQ(post("/api/files/delete", {{"path", "out/secret.txt"}}).status, 400);
    // Rename and delete act on the link itself and do not resolve it, which is why they succeed
    // where listing the same path is refused.
    EXPECT_EQ(post("/api/files/rename", {{"path", "out"}, {"newName", "out2"}}).status, 200);
    EXPECT_EQ(post("/api/files/delete", {{"path", "out2"}}).status, 200);
    // symlink_status looks at the link and not at its target, so a link left behind would be found
    // whatever it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "out2")));
    // Deleting a folder removes its contents, so this checks that deleting the link did not reach
    // through it into the folder outside.
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
}

TEST_F(FileArea, FolderCreationRenameAndDeletion) {
    // mkdir creates the missing root and folders; names are trimmed.
    EXPECT_EQ(post("/api/files/mkdir", {{"path", "a/b"}, {"name", " 新 "}}).status, 200);
    EXPECT_TRUE(fs::is_directory(root() / "a/b/新"));
    write_file(root() / "a/f.txt", "f");
    struct Case {
        const char* route;
        nlohmann::json body;
        unsigned status;
        std::string message;
    };
    // Each of these requests is refused and must leave the tree alone, since later cases and the
    // checks after the loop need a/f.txt and a/b still in place. An empty path and "." name the
    // root, which is answered as not found and so can be neither renamed nor deleted. Renaming a
    // file to its own name counts as a conflict.
    const Case cases[] = {
        {"mkdir", {{"name", "a"}}, 400, "已存在同名文件或文件夹"},
        {"mkdir", {{"path", "a"}, {"name", "f.txt "}}, 400, "已存在同名文件或文件夹"},
        {"mkdir", {{"path", "a/f.txt"}, {"name", "x"}}, 500, "文件操作失败"},
        {"mkdir", {{"name", "x?"}}, 400, forbidden_chars_text},
        {"rename", {{"path", ""}, {"newName", "x"}}, 404, "文件或文件夹不存在"},
        {"rename", {{"path", "."}, {"newName", "x"}}, 404, "文件或文件夹不存在"},
        {"rename", {{"path", "nope"}, {"newName", "bad?"}}, 404, "文件或文件夹不存在"},  // existence first
        {"rename", {{"path", "a/f.txt"}, {"newName", "bad?"}}, 400, forbidden_chars_text},
        {"rename", {{"path", "a/f.txt"}, {"newName", "f.txt"}}, 400, "已存在同名文件或文件夹"},
        {"rename", {{"path", "a/f.txt"}, {"newName", "b"}}, 400, "已存在同名文件或文件夹"},
        {"delete", {{"path", ""}}, 404, "文件或文件夹不存在"},
        {"delete", {{"path", "a/../b"}}, 400, "路径不正确"},
        {"delete", {{"path", "nope"}}, 404, "文件或文件夹不存在"},
    };
    for (const auto& c : cases) {
        auto r = post(std::string("/api/files/") + c.route, c.body);
        EXPECT_EQ(r.status, c.status) << c.route << " " << c.body.dump();
        EXPECT_EQ(message_of(r), c.message) << c.route << " " << c.body.dump();
    }
    EXPECT_EQ(post("/api/files/rename", {{"path", "a/f.txt"}, {"newName", " g.txt "}}).status, 200);
    EXPECT_EQ(read_file(root() / "a/g.txt"), "f");
    // A folder goes with all it contains, while the root above it stays.
    EXPECT_EQ(post("/api/files/delete", {{"path", "a"}}).status, 200);
    EXPECT_FALSE(fs::exists(root() / "a"));
    EXPECT_TRUE(fs::is_directory(root()));

    // A user needs files:upload to change and files:delete to delete.
    auto viewer = s.account("viewer", "user", {"files:view", "files:upload"});
    EXPECT_EQ(post("/api/files/mkdir", {{"name", "v"}}, viewer).status, 200);
    EXPECT_EQ(message_of(post("/api/files/delete", {{"path", "v"}}, viewer)), "没有文件管理的此项权限");
    // The body reader answers before the permission check.
    EXPECT_EQ(post("/api/files/delete", {{"path", 5}}, viewer).status, 422);
}

TEST_F(FileArea, UploadsPlaceTheBodyAndNeverReplaceUnasked) {
    EXPECT_EQ(message_of(upload("name=a.txt", "x")), "文件夹不存在");  // the root is not created
    fs::create_directories(root() / "dir" / "taken");
    write_file(root() / "f", "");
    struct Case {
        std::string query;
        unsigned status;
        std::string message;
    };
    // The overwrite value must be spelled true or false; "1" and an empty value are refused.
    // "taken" is a folder: without overwrite it is a plain name conflict, and with overwrite the
    // attempt to put a file in its place fails as a file operation.
    const Case cases[] = {
        {"name=a.txt&overwrite=1", 400, ""},
        {"name=a.txt&overwrite=", 400, ""},
        {"path=dir", 400, ""},
        {"path=nope&name=a.txt", 404, "文件夹不存在"},
        {"path=f&name=a.txt", 404, "文件夹不存在"},
        {"path=dir&name=" + q("a/b"), 400, forbidden_chars_text},
        {"path=dir&name=taken", 409, "已存在同名文件"},
        {"path=dir&name=taken&overwrite=true", 500, "文件操作失败"},
    };
    for (const auto& c : cases) {
        auto r = upload(c.query, "body");
        EXPECT_EQ(r.status, c.status) << c.query;
        // An empty message in the table means that only the status is compared.
        if (!c.message.empty()) { EXPECT_EQ(message_of(r), c.message) << c.query; }
    }

    // The name is trimmed before it is used, and an .exe is accepted here, although the upload
    // links below refuse that type.
    auto first = upload("path=dir&name=" + q(" 报告.exe "), "v1");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(body_of(first), (nlohmann::json{{"ok", true}, {"size", 2}}));
    EXPECT_EQ(read_file(root() / "dir/报告.exe"), "v1");
    EXPECT_EQ(message_of(upload("path=dir&name=" + q("报告.exe"), "v2")), "已存在同名文件");
    EXPECT_EQ(message_of(upload("path=dir&name=" + q("报告.exe") + "&overwrite=false", "v2")), "已存在同名文件");
    EXPECT_EQ(read_file(root() / "dir/报告.exe"), "v1");
    std::string big(5 << 20, 'b');
    EXPECT_EQ(body_of(upload("path=dir&name=" + q("报告.exe") + "&overwrite=true", big))["size"], big.size());
    EXPECT_TRUE(testing_support::same_bytes(read_file(root() / "dir/报告.exe"), big));
    EXPECT_EQ(body_of(upload("path=dir&name=empty", ""))["size"], 0);
    EXPECT_EQ(fs::file_size(root() / "dir/empty"), 0u);

    // An upload broken in transfer changes nothing, also with overwrite.
    HttpClient broken(s.port());
    // The first chunk, "newX", is well formed, so data has already arrived when "zz" fails as a
    // chunk size. The old file may therefore be replaced only once the whole body is in.
    auto cut = broken.raw("POST /api/files/upload?path=dir&name=" + q("报告.exe") +
                              "&overwrite=true HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "4\r\nnewX\r\nzz\r\n",
                          "POST");
    EXPECT_EQ(cut.status, 400);
    EXPECT_TRUE(testing_support::same_bytes(read_file(root() / "dir/报告.exe"), big));

    // The spool folder keeps nothing once the uploads are answered.
    fs::path spool = upload_spool_dir(s.state().data_dir);
    // Polled instead of checked once, so the last spool file may disappear shortly after its
    // reply.
    EXPECT_TRUE(testing_support::eventually([&] { return fs::is_empty(spool); }));
}

// A disk that fills while an upload's body is stored is the server's failure, the 500 of every
// other file write; a body the client broke stays its 400. The limit on file sizes stands in for
// the full disk: the spool file cannot grow past it.
TEST_F(FileArea, AFullDiskDuringAnUploadIsTheServersFailure) {
    fs::create_directories(root() / "in");
    // Twice the 1 MiB limit set below, so storing the body must fail part of the way through.
    const std::string body(2 << 20, 'u');
    std::string link_token = body_of(post("/api/files/upload-link", {{"path", "in"}, {"label", "手机"}}))["token"];
    struct Case {
        const char* what;
        std::string method, target;
    };
    const Case cases[] = {
        {"file area", "POST", "/api/files/upload?path=in&name=big.bin"},
        {"upload link", "POST", "/api/upload-link/" + link_token + "/file?name=big.bin"},
        {"chat", "PUT", "/api/chat/upload?name=big.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpResponse r;
        {
            // The server runs in this process, so the limit applies to its writes. It lasts for
            // this block alone, and the checks and the next case run without it. The link token
            // was created earlier for the same reason.
            testing_support::FileSizeLimit full_disk(1 << 20);
            r = s.call(c.method, c.target, {}, body);
        }
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(message_of(r), "文件操作失败");
        // The server's failure comes as the usual JSON error, while the broken body further down
        // is answered in plain text.
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    EXPECT_FALSE(fs::exists(root() / "in" / "big.bin"));

    // A chunked body cut off by a malformed chunk is the client's.
    HttpClient c(s.port());
    auto broken = c.raw("POST /api/files/upload?path=in&name=b.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Transfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n", "POST");
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(broken.body.rfind("Failed to buffer the request body: ", 0), 0u) << broken.body;
}

TEST_F(FileArea, ConcurrentSameNameUploadsGiveOneFileAndOneConflict) {
    fs::create_directories(root());
    for (int round = 0; round < 5; ++round) {
        // Each round needs a new name; the one from the round before is taken and would give two
        // conflicts.
        std::string name = "same" + std::to_string(round);
        std::string a(300000, 'a'), b(300000, 'b');
        auto send = [&](const std::string& body) {
            HttpClient c(s.port());
            return c.request("POST", "/api/files/upload?name=" + name, {}, body).status;
        };
        // Without launch::async the call could be put off until get(), and the two uploads would
        // run one after the other. Each has a client, and so a connection, of its own.
        auto fa = std::async(std::launch::async, send, a);
        auto fb = std::async(std::launch::async, send, b);
        std::multiset<unsigned> statuses{fa.get(), fb.get()};
        EXPECT_EQ(statuses, (std::multiset<unsigned>{200, 409}));
        std::string stored = read_file(root() / name);
        // Either upload may win, but the file must hold one body whole and not a mixture of the
        // two.
        EXPECT_TRUE(stored == a || stored == b);
    }
}

TEST_F(FileArea, DownloadAndPreview) {
    write_file(root() / "合同/报告 1.pdf", "%PDF");
    write_file(root() / "empty.bin", "");
    write_file(root() / "照片/IMG_0001.JPG", "jpeg!");
    for (const char* f : {"a.jpeg", "a.svg", "README", ".png"}) write_file(root() / f, "img");

    auto d = get("/api/files/download?path=" + q("合同/报告 1.pdf"));
    ASSERT_EQ(d.status, 200);
    EXPECT_EQ(d.body, "%PDF");
    // A PDF too is sent as plain bytes with an attachment name, so that a browser saves it instead
    // of showing it.
    EXPECT_EQ(d.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(d.header("Content-Disposition"), "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf");
    EXPECT_EQ(get("/api/files/download?path=empty.bin").body, "");
    EXPECT_EQ(message_of(get("/api/files/download")), "文件不存在");
    EXPECT_EQ(message_of(get("/api/files/download?path=%E5%90%88%E5%90%8C")), "文件不存在");
    EXPECT_EQ(message_of(get("/api/files/download?path=..%2Fdata.db")), "路径不正确");
    EXPECT_EQ(message_of(get("/api/files/download?path=C%3A%5Cx.png")), "路径不正确");

    struct Case {
        std::string path;
        unsigned status;
        std::string type_or_message;
    };
    // Existence is tested before the type: missing.svg is not found, while a.svg exists and is
    // refused for its type. A folder counts as a missing file.
    const Case cases[] = {
        {"照片/IMG_0001.JPG", 200, "image/jpeg"},
        {"a.jpeg", 200, "image/jpeg"},
        {"a.svg", 400, "该类型文件不支持预览"},
        {"README", 400, "该类型文件不支持预览"},
        {".png", 400, "该类型文件不支持预览"},
        {"missing.svg", 404, "文件不存在"},
        {"照片", 404, "文件不存在"},
    };
    for (const auto& c : cases) {
        auto r = get("/api/files/preview?path=" + q(c.path));  // stand-alone, local: no token needed
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(c.status == 200 ? r.header("Content-Type").value_or("") : message_of(r), c.type_or_message) << c.path;
        if (c.status == 200) { EXPECT_EQ(r.header("Cache-Control"), "no-cache, must-revalidate"); }
    }

    auto viewer = s.account("viewer", "user", {"files:view"});
    auto uploader = s.account("uploader", "user", {"files:upload"});
    // The last argument makes an account that still has its initial password, which the refusal
    // below names.
    auto fresh = s.account("fresh", "user", {"files:view"}, true);
    // The preview reads its token from the query, so the 7 characters of "Bearer " are cut from
    // the account's header value.
    auto token = [](const HeaderList& h) { return h[0].second.substr(7); };
    // A token that is sent is checked even while login is not required. The same request without
    // one succeeded above, yet a forged token or one lacking the permission is refused.
    EXPECT_EQ(get("/api/files/preview?path=a.jpeg&token=" + token(viewer)).status, 200);
    EXPECT_EQ(message_of(get("/api/files/preview?path=a.jpeg&token=" + token(uploader))), "没有文件管理的此项权限");
    EXPECT_EQ(message_of(get("/api/files/preview?path=a.jpeg&token=" + token(fresh))), "请先修改初始密码后再进行其他操作");
    EXPECT_EQ(message_of(get("/api/files/preview?path=a.jpeg&token=forged")), "登录已过期，请重新登录");
    EXPECT_EQ(message_of(get("/api/files/download?path=a.jpeg", uploader)), "没有文件管理的此项权限");

    set_login_required(s, true);
    // With login required, an empty token counts as none.
    for (const std::string target : {"/api/files/preview?path=a.jpeg", "/api/files/preview?path=a.jpeg&token="}) {
        auto r = get(target, viewer);  // the Authorization header does not count here
        EXPECT_EQ(r.status, 401) << target;
        EXPECT_EQ(message_of(r), "登录已过期，请重新登录") << target;
    }
    EXPECT_EQ(get("/api/files/preview?path=a.jpeg&token=" + token(viewer)).status, 200);
}

TEST_F(FileArea, UploadLinksLetAPhoneSendFilesWithinLimits) {
    // The clock stands still between the advances, so for the rate limit the uploads before the
    // first advance all happen at one moment, however long the test takes.
    clk::testing::FakeClock clock;
    auto link = [&](const nlohmann::json& body) { return post("/api/files/upload-link", body); };
    EXPECT_EQ(message_of(link(nlohmann::json::object())), "文件夹不存在");  // no file area yet
    fs::create_directories(root() / "相册");
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "村";
    auto created = link({{"path", "相册"}, {"label", hundred}});
    ASSERT_EQ(created.status, 200);
    std::string token = body_of(created)["token"];
    EXPECT_EQ(token.size(), 32u);
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "村";
    // The label is cut to 60 characters, not bytes: 60 times 村 is 180 bytes, and no character is
    // split.
    EXPECT_EQ(body_of(get("/api/upload-link/" + token))["label"], sixty);

    auto phone = [&](const std::string& tok, const std::string& name, std::string_view body) {
        return s.call("POST", "/api/upload-link/" + tok + "/file?name=" + q(name), {}, body);
    };
    std::vector<std::string> saved;
    logging::Capture cap;
    // A taken name is not replaced but numbered from 2, with the number before the last extension.
    // That gives "archive.tar (2).gz", and ".env (2)" for a name that has no extension.
    for (const char* name : {"photo.jpg", "photo.jpg", "photo.jpg", "archive.tar.gz", "archive.tar.gz", ".env", ".env"}) {
        auto r = phone(token, name, "img");
        ASSERT_EQ(r.status, 200) << name;
        saved.push_back(body_of(r)["savedName"]);
    }
    EXPECT_EQ(saved, (std::vector<std::string>{"photo.jpg", "photo (2).jpg", "photo (3).jpg", "archive.tar.gz",
                                               "archive.tar (2).gz", ".env", ".env (2)"}));
    EXPECT_EQ(read_file(root() / "相册/photo (3).jpg"), "img");
    EXPECT_TRUE(cap.contains("app_lib::server::files", "手机扫码上传: 相册/photo (2).jpg（3 字节）"));

    // The request's own checks come before its link's, from the head as well: a link that exists
    // and one that does not get the same refusal, which counts nothing and stores nothing. A good
    // upload through a link that does not exist is refused for the link.
    const std::string unknown(32, 'f');
    // Compared again after the refused uploads, to show that none of them left a file.
    const std::size_t stored = std::distance(fs::directory_iterator(root() / "相册"), fs::directory_iterator());
    auto through = [&](const std::string& tok, const std::string& query, std::string_view body) {
        return s.call("POST", "/api/upload-link/" + tok + "/file" + query, {}, body);
    };
    const std::string query_refused = "Failed to deserialize query string";
    const struct {
        std::string query;
        std::string_view body;
        std::string refusal;  // the message, or how the plain text of the query reader begins
    } refused[] = {
        {"?name=" + q("a/b.jpg"), "x", forbidden_chars_text},
        {"?name=" + q("../x.jpg"), "x", forbidden_chars_text},
        {"?name=", "x", "名称不能为空"},
        {"?name=x.", "x", "名称不能以点结尾"},
        {"?name=setup.EXE", "x", "该类型文件不允许通过手机上传"},
        {"?name=run.Js", "x", "该类型文件不允许通过手机上传"},
        {"?name=x.lnk", "x", "该类型文件不允许通过手机上传"},
        {"?name=a.bat", "x", "该类型文件不允许通过手机上传"},
        {"?name=a.txt", "", "文件内容为空"},
        {"", "x", query_refused},
        {"?name=a.txt&name=b.txt", "x", query_refused},
    };
    // Eleven requests go through the real link here. If any of them counted towards its rate
    // limit, the 51 uploads further down could not all pass.
    for (const auto& c : refused)
        for (const std::string& tok : {token, unknown}) {
            SCOPED_TRACE(c.query + (tok == token ? " through the link" : " through no link"));
            const HttpResponse r = through(tok, c.query, c.body);
            EXPECT_EQ(r.status, 400);
            if (c.refusal == query_refused) EXPECT_TRUE(r.body.starts_with(query_refused)) << r.body;
            else EXPECT_EQ(message_of(r), c.refusal);
        }
    EXPECT_EQ(message_of(phone(unknown, "a.txt", "x")), "上传链接不存在或已失效，请在电脑上重新打开二维码");
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "相册"), fs::directory_iterator()), stored);
    // A refusal from the head comes in place of 100 Continue, the body unread.
    auto asking = [&](const std::string& tok, const std::string& name = "a.jpg") {
        // Announces a body of 1 MiB and does not send it. A server that waited for the body, or
        // answered 100 Continue first, would not give the refusal expected here.
        HttpClient c(s.port());
        c.send_raw("POST /api/upload-link/" + tok + "/file?name=" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Expect: 100-continue\r\nContent-Length: 1048576\r\n\r\n");
        return c.read_response("POST");
    };
    EXPECT_EQ(message_of(asking(unknown)), "上传链接不存在或已失效，请在电脑上重新打开二维码");
    EXPECT_EQ(message_of(asking(unknown, "x.lnk")), "该类型文件不允许通过手机上传");
    EXPECT_EQ(phone(token, "report.exe.txt", "x").status, 200);
    EXPECT_EQ(phone(token, "exe", "x").status, 200);

    // 60 uploads in any 60 seconds: 9 so far, 51 more pass, the 61st is refused and not counted.
    for (int i = 0; i < 51; ++i) ASSERT_EQ(phone(token, "r.txt", "r").status, 200) << i;
    auto too_fast = phone(token, "r.txt", "r");
    EXPECT_EQ(too_fast.status, 429);
    EXPECT_EQ(message_of(too_fast), "上传过于频繁，请稍后再试");
    // An upload exactly 60 seconds old no longer counts, so the whole window is free again.
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(phone(token, "r.txt", "r").status, 200);

    // The link's folder comes back when it was deleted meanwhile.
    fs::remove_all(root() / "相册");
    EXPECT_EQ(phone(token, "again.jpg", "x").status, 200);
    EXPECT_TRUE(fs::exists(root() / "相册/again.jpg"));

    // A body over the route's own limit is refused by the server before the handler, and before
    // the name and the link are looked at.
    for (const auto& [tok, name] : {std::pair{token, "a.bin"}, std::pair{unknown, "x.lnk"}}) {
        HttpClient big(s.port());
        // One byte over 100 MiB. Only the length is announced, so the refusal rests on the header.
        auto over = big.raw("POST /api/upload-link/" + tok + "/file?name=" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Length: 104857601\r\n\r\n", "POST");
        EXPECT_EQ(over.status, 413) << name;
    }

    // Expiry: reported once, then the link is gone; an upload through an expired link is refused
    // from its head.
    fs::create_directories(root() / "相册");
    // Made before the clock moves, because creating a link drops those that have expired and would
    // take the first link with it. The first link is 60 seconds older, still well within its time.
    const std::string second = body_of(link({{"path", "相册"}, {"label", "二"}}))["token"];
    // 43200 seconds are 12 hours. The second link is then exactly that old, which already counts
    // as expired.
    clock.advance(std::chrono::seconds(43200));
    EXPECT_EQ(message_of(asking(second)), "上传链接已过期，请在电脑上重新打开二维码");
    EXPECT_EQ(message_of(get("/api/upload-link/" + token)), "上传链接已过期，请在电脑上重新打开二维码");
    EXPECT_EQ(message_of(get("/api/upload-link/" + token)), "上传链接不存在或已失效，请在电脑上重新打开二维码");

    // Permission of the creation.
    auto viewer = s.account("viewer", "user", {"files:view"});
    EXPECT_EQ(message_of(post("/api/files/upload-link", nlohmann::json::object(), viewer)), "没有文件管理的此项权限");
}

TEST(UploadLinks, FileAndByteLimits) {
    clk::testing::FakeClock clock;
    UploadLinks links;
    links.insert("t", "f", "l");
    // Each admitted call also uses up part of the link's allowance, so the order of the calls
    // below matters.
    auto refusal = [&](std::uint64_t size) {
        try {
            links.take_folder("t", size);
            return std::string("admitted");
        } catch (const AppError& e) {
            return std::to_string(e.status) + " " + e.message;
        }
    };
    const std::string used_up = "400 此上传链接已达上限，请在电脑上重新生成二维码";
    EXPECT_EQ(refusal(1073741824 - 10), "admitted");
    // Ten bytes are left, so eleven are refused. The refusal must charge nothing, or the ten bytes
    // admitted two lines later would not fit.
    EXPECT_EQ(refusal(11), used_up);
    EXPECT_EQ(refusal(UINT64_MAX), used_up);  // saturates, never wraps
    EXPECT_EQ(refusal(10), "admitted");       // exactly 1 GiB in all
    EXPECT_EQ(refusal(1), used_up);

    links.insert("n", "f", "l");
    for (int i = 0; i < 500; ++i) {
        // Moving on a minute before every 60 uploads keeps the rate limit out of the way, so the
        // count reaches 500. The nine minutes this takes are far from the 12 hours of expiry.
        if (i % 60 == 0) clock.advance(std::chrono::seconds(60));
        ASSERT_EQ(links.take_folder("n", 1), "f") << i;
    }
    // With the rate window empty, the refusal that follows can only come from the limit of 500
    // files.
    clock.advance(std::chrono::seconds(60));
    try {
        links.take_folder("n", 1);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(e.message, "此上传链接已达上限，请在电脑上重新生成二维码");
    }
    // A creation drops the expired links.
    clock.advance(std::chrono::seconds(43200));
    links.insert("new", "", "");
    // Both "t" and "n" are past their 12 hours, which leaves the new link alone.
    EXPECT_EQ(links.size(), 1u);
}

TEST(UploadLinks, AThousandTakenNamesFailWithTheirOwnLogText) {
    testing_support::TempDir dir;
    write_file(dir / "a.jpg", "");
    // Together with a.jpg this takes 1000 names, the plain one and the numbers 2 to 1000, after
    // which the search for a free name gives up. The caller gets the general failure text, and
    // only the log tells the cause.
    for (int n = 2; n <= 1000; ++n) write_file(dir / ("a (" + std::to_string(n) + ").jpg"), "");
    logging::Capture cap;
    try {
        unique_file_name("a.jpg", dir.path(), http::Body::from_bytes("x"));
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(e.message, "文件操作失败");
    }
    EXPECT_TRUE(cap.contains("app_lib::server::backups", "文件操作错误: 同名文件过多"));
}

TEST_F(FileArea, OpenOnTheServerPc) {
    platform::FakeProcessRunner runner;
    // The fake runner records the calls and starts no program. It is declared first, so it is
    // destroyed after this object and outlives its use.
    platform::UseProcessRunner use(runner);
    EXPECT_EQ(message_of(post("/api/files/open", {{"path", ""}})), "文件或文件夹不存在");  // never creates the root
    write_file(root() / "合同/报告.pdf", "x");
    write_file(root() / "setup.EXE", "x");
    write_file(root() / "setup.exe.txt", "x");
    write_file(root() / ".exe", "x");
    fs::create_directories(root() / "tools.exe");
    struct Case {
        std::string path;
        unsigned status;
        std::string message;
    };
    // The refusal looks at the last extension of files only: a folder named tools.exe opens, and
    // so does a file named ".exe", which has no extension. Existence comes first, so missing.exe
    // is reported as not found.
    const Case cases[] = {
        {"合同/报告.pdf", 200, ""},
        {"/", 200, ""},
        {"tools.exe", 200, ""},
        {"setup.exe.txt", 200, ""},
        {".exe", 200, ""},
        {"setup.EXE", 400, "该类型文件出于安全考虑不允许直接打开，请下载后自行处理"},
        {"missing.exe", 404, "文件或文件夹不存在"},
        {"../x", 400, "路径不正确"},
    };
    logging::Capture cap;
    for (const auto& c : cases) {
        auto r = post("/api/files/open", {{"path", c.path}});
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(c.status == 200 ? "" : message_of(r), c.message) << c.path;
    }
    const fs::path real = fs::canonical(root());
    auto calls = runner.calls();
    // One call for each of the five accepted paths, so the refused ones started nothing.
    ASSERT_EQ(calls.size(), 5u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.program, "xdg-open");
        EXPECT_EQ(call.args.size(), 1u);
    }
    // The program is given the full resolved path, not the one the client sent, hence the
    // canonical root.
    EXPECT_EQ(calls[0].args[0], (real / "合同/报告.pdf").string());
    EXPECT_EQ(calls[1].args[0], real.string());
    EXPECT_TRUE(cap.contains("app_lib::server::files", "用系统默认程序打开: " + (real / "合同/报告.pdf").string()));
    EXPECT_EQ(runner.launched(), std::vector<bool>(5, true));

    // Makes the next launch fail. The user gets only a general text, while the log keeps the
    // cause.
    runner.push(platform::RunResult::failed("No such file or directory"));
    auto failed = post("/api/files/open", {{"path", "合同/报告.pdf"}});
    EXPECT_EQ(message_of(failed), "打开失败，请尝试下载");
    EXPECT_TRUE(cap.contains("app_lib::server::files", "打开文件失败: xdg-open: No such file or directory"));

    auto uploader = s.account("uploader", "user", {"files:upload"});
    EXPECT_EQ(message_of(post("/api/files/open", {{"path", "合同/报告.pdf"}}, uploader)), "没有文件管理的此项权限");

    // A request from another computer of the LAN (the peer is the only difference).
    http::Request lan;
    lan.method = "POST";
    lan.path = lan.target = "/api/files/open";
    lan.peer.ip = "192.168.1.20";
    // The account may view files, so the 403 must come from the address and not from a missing
    // permission.
    lan.headers = {{"Content-Type", "application/json"}, s.account("clerk", "user", {"files:view"})[0]};
    lan.body = http::Body::from_bytes(R"({"path": "合同/报告.pdf"})");
    auto r = reply_or_error([&] { return open_on_server(s.state(), lan); });
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("只能在服务器本机上直接打开文件，其他电脑请下载后查看"), std::string::npos);
    // Five successful launches and the failed one; neither the account without permission nor the
    // other computer started anything.
    EXPECT_EQ(runner.calls().size(), 6u);
}

}  // namespace files_test
