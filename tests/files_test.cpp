/*
 * Checks how client-supplied paths and file names are cleaned, refused, encoded and resolved on
 * disk, and how a failed file operation is reported. The path and name tests are tables: a helper
 * folds the outcome into one string, either the accepted value or "!" plus the refusal message, so
 * a row can expect either. Those two tables do not touch the disk, while the symlink test builds a
 * real directory tree. The last test captures log output and compares it with the error meant for
 * the client.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.hpp"
#include "server/backups.hpp"
#include "server/error.hpp"
#include "server/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

const std::string forbidden_chars_text = "名称不能包含 < > : \" / \\ | ? * 这些字符";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The parts below the root that join_user_path appended, or "!" + the refusal.
std::string joined(std::string_view client_path) {
    const fs::path root = "/r";
    try {
        fs::path p = join_user_path(root, client_path);
        std::string parts;
        // A path equal to the root yields the single part ".", which is skipped so that "" and "/"
        // give an empty string. The brackets expose part boundaries and stray spaces: "a/ b"
        // becomes "[a][ b]".
        for (const auto& part : p.lexically_relative(root)) {
            if (part == ".") continue;
            parts += "[" + part.string() + "]";
        }
        return parts;
    } catch (const AppError& e) {
        EXPECT_EQ(e.status, 400) << client_path;
        return "!" + e.message;
    }
}

// Returns the trimmed name on success. The status check is non-fatal, so a wrong status is
// reported and the message is still compared by the caller.
std::string name_check(std::string_view name) {
    try {
        return validate_entry_name(name);
    } catch (const AppError& e) {
        EXPECT_EQ(e.status, 400) << name;
        return "!" + e.message;
    }
}

}  // namespace

TEST(FilePaths, JoinUserPath) {
    struct Case {
        std::string path;
        std::string expected;
    };
    // One letter before a colon at the start is refused as a path, but "ab:c.txt" and "a/x:y"
    // reach the name check and get its message. An exact "." part is dropped, whereas " . " is
    // refused. The NUL row passes its length, 5, because a plain literal would end at "a/b".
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
    // Counted in UTF-8 bytes: 18 for the first six characters, 19 for nine symbols and ten spaces,
    // 12 for the last four.
    EXPECT_EQ(forbidden_chars_text.size(), 49u);
}

TEST(FilePaths, PercentEncodeFilename) {
    // Each UTF-8 byte is escaped separately, and a space becomes %20 rather than "+".
    EXPECT_EQ(percent_encode_filename("报告 1.pdf"), "%E6%8A%A5%E5%91%8A%201.pdf");
    EXPECT_EQ(percent_encode_filename("a+b(1)~x.txt"), "a%2Bb%281%29~x.txt");
    EXPECT_EQ(percent_encode_filename("A-Z_09.~"), "A-Z_09.~");
    EXPECT_EQ(percent_encode_filename(""), "");
    EXPECT_EQ(percent_encode_filename("\"%\n"), "%22%25%0A");
}

TEST(FilePaths, ExtensionsAndRefusedTypes) {
    struct Case {
        const char* name;
        const char* extension;
        bool refused;
    };
    // Only the text after the last dot counts, and a leading dot starts no extension. Case is kept
    // in the extension but ignored for refusal.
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
    // Lowercasing has to handle non-ASCII letters too.
    EXPECT_EQ(lower_extension("x.ÄÖ"), "äö");
}

TEST(FilePaths, ResolvedPathsStayInTheRoot) {
    testing_support::TempDir dir;
    const fs::path root = dir / "files";
    fs::create_directories(root / "a");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", root / "out");
    fs::create_directory_symlink(root / "a", root / "in");
    // Expected values use the canonical root because the temporary directory may itself lie behind
    // a symlink.
    const fs::path real_root = fs::canonical(root);

    EXPECT_EQ(resolve_user_path(root, ""), real_root);
    // The last part need not exist yet.
    EXPECT_EQ(resolve_user_path(root, "a/new.txt"), real_root / "a" / "new.txt");
    EXPECT_EQ(resolve_user_path(root, "in/x"), real_root / "a" / "x");
    // A link leading outside is refused both as the target and as a parent.
    for (const char* path : {"out", "out/x.txt"}) {
        try {
            resolve_user_path(root, path);
            ADD_FAILURE() << path;
        } catch (const AppError& e) {
            EXPECT_EQ(e.message, "路径不正确") << path;
        }
    }
    // Acting on the link itself names the link.
    EXPECT_EQ(resolve_user_entry(root, "out"), real_root / "out");
    EXPECT_EQ(resolve_user_entry(root, "/"), real_root);
    // Only the final part is left unresolved; a parent link is still followed and refused.
    EXPECT_THROW(resolve_user_entry(root, "out/x.txt"), AppError);
}

TEST(FileErrors, FileOpErrorLogsOnceAndHidesTheCause) {
    // Must exist before the call below so that its log line is captured.
    logging::Capture cap;
    AppError e = file_op_error(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(e.status, 500);
    EXPECT_EQ(e.message, "文件操作失败");
    auto lines = cap.lines();
    std::size_t n = 0;
    for (const auto& l : lines) {
        if (l.target != "app_lib::server::backups") continue;
        ++n;
        EXPECT_EQ(l.level, spdlog::level::err);
        EXPECT_EQ(l.message, "文件操作错误: " + std::make_error_code(std::errc::permission_denied).message());
    }
    // Without this count the loop would pass even if nothing had been logged.
    EXPECT_EQ(n, 1u);
}
