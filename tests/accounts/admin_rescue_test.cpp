/*
 * Checks the rescue that resets administrator passwords when a specially named marker file lies in
 * a folder. The first tests cover the name rule and the folder search alone. The others build a
 * RescueDb, usually drop a marker into its temporary folder, call admin_rescue_check, and compare
 * its return value with the users and audit_logs tables, the captured log lines and the marker's
 * presence. A log capture has to exist before the check runs, or the lines it should count are
 * lost.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/build_settings.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/accounts/admin_rescue.hpp"
#include "server/core/db.hpp"
#include "server/core/password.hpp"
#include "support/temp_dir.hpp"

namespace admin_rescue_test {

namespace fs = std::filesystem;
using testing_support::write_file;

namespace {

// 2026-01-01T00:00:00Z in Unix seconds. A FakeClock left at its starting time stands here, so a
// reset is expected to store T in tokens_valid_after and the same instant as text in updated_at.
constexpr std::int64_t T = 1767225600;
const char* const target = "app_lib::server::admin_rescue";

struct RescueDb {
    testing_support::TempDir dir;
    // Opened inside dir, so dir must be declared first. Members are destroyed in reverse order,
    // which ends the connection before the folder's own destructor runs.
    WriteDb db = open_database(dir.path());

    // Starts the accounts from values that a reset must visibly change: a flag of 0 and, for the
    // two added here, a token time of 5. The flag of the admin row, which open_database has
    // already created, is cleared too, since a flag already at 1 would hide a reset that forgot to
    // set it.
    RescueDb() {
        // A second administrator, disabled, and an ordinary user with an old hash and tokens.
        db.exec_script(
            "INSERT INTO users (username, password_hash, display_name, role, status, must_change_password, created_at, "
            "updated_at, tokens_valid_after) VALUES "
            "('boss', 'old-boss', '书记', 'admin', 'disabled', 0, 'x', 'x', 5),"
            "('zhang', 'old-zhang', '张三', 'user', 'active', 0, 'x', 'x', 5);"
            "UPDATE users SET must_change_password = 0 WHERE username = 'admin'");
    }
    std::int64_t audit_rows() { return *db.one<std::int64_t>("SELECT COUNT(*) FROM audit_logs"); }
};

// Makes a file undeletable for its lifetime: the immutable flag when allowed, else a read-only
// parent folder.
struct Undeletable {
    fs::path file;
    bool immutable = false;
    bool active = false;
    explicit Undeletable(fs::path f) : file(std::move(f)) {
        int fd = ::open(file.c_str(), O_RDONLY);
        int flags = 0;
        // The current flags are read first and the immutable bit is added to them, so the file's
        // other attributes survive. Either call fails on a file system without such flags, and
        // setting the bit also needs a privilege; immutable then stays false and the folder is
        // tried instead.
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            int with = flags | FS_IMMUTABLE_FL;
            immutable = ioctl(fd, FS_IOC_SETFLAGS, &with) == 0;
        }
        if (fd >= 0) ::close(fd);
        if (immutable) {
            active = true;
        } else if (geteuid() != 0) {
            // Removing a directory entry needs write permission on the folder. Read and execute
            // alone block the deletion but still let the file be found.
            fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
            active = true;
        }
    }
    ~Undeletable() {
        if (immutable) {
            // An immutable file can still be opened for reading. The bit has to be cleared here,
            // or the temporary folder could not be removed afterwards.
            int fd = ::open(file.c_str(), O_RDONLY);
            int flags = 0;
            if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        } else {
            // The error_code overload reports a failure without throwing, which matters in a
            // destructor.
            std::error_code ec;
            fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
        }
    }
};

}  // namespace

TEST(AdminRescue, MarkerNames) {
    // Letter case is ignored, and one extension is accepted, even the empty one after a final dot.
    for (const char* name : {"reset-admin-password", "reset-admin-password.txt", "RESET-ADMIN-PASSWORD.TXT",
                             "Reset-Admin-Password.", "reset-admin-password.doc"})
        EXPECT_TRUE(is_rescue_marker_name(name)) << name;
    // Two dots after the name, a leading dot, a trailing blank and non-ASCII or invalid UTF-8
    // bytes each make the name an ordinary one.
    for (const char* name : {"reset-admin-password.txt.bak", ".reset-admin-password", "reset-admin-passwords",
                             "reset_admin_password", "reset-admin-password ", "x.reset-admin-password", "",
                             "reset-admin-pässword", "reset-admin-password\xff.txt", "reset-admin-password.x."})
        EXPECT_FALSE(is_rescue_marker_name(name)) << name;
}

TEST(AdminRescue, FindsOnlyFilesDirectlyInTheFolder) {
    testing_support::TempDir dir;
    EXPECT_FALSE(find_rescue_marker(dir / "missing"));
    fs::create_directories(dir / "reset-admin-password");       // a folder does not count
    write_file(dir / "sub" / "reset-admin-password.txt", "");   // nor a file further down
    write_file(dir / "notes.txt", "");
    EXPECT_FALSE(find_rescue_marker(dir.path()));
    write_file(dir / "Reset-Admin-Password.TXT", "");
    // The path comes back with the spelling found on disk, which the audit detail later repeats.
    EXPECT_EQ(find_rescue_marker(dir.path()), dir / "Reset-Admin-Password.TXT");
}

TEST(AdminRescue, ResetsEveryAdministrator) {
    clk::testing::FakeClock clock;
    RescueDb t;
    logging::Capture cap;
    write_file(t.dir / "Reset-Admin-Password.TXT", "contents are not read");

    EXPECT_TRUE(admin_rescue_check(t.db, t.dir.path()));
    EXPECT_FALSE(fs::exists(t.dir / "Reset-Admin-Password.TXT"));

    auto st = t.db.query(
        "SELECT username, password_hash, must_change_password, tokens_valid_after, updated_at FROM users ORDER BY id");
    // Rows come in id order. The first administrator's hash is kept and the later ones are
    // compared with it; bcrypt salts each hashing, so equal strings mean the password was hashed
    // once and the result shared.
    std::string first_hash;
    while (st.step()) {
        std::string name = st.text(0);
        if (name == "zhang") {
            EXPECT_EQ(st.text(1), "old-zhang");
            EXPECT_EQ(st.i64(2), 0);
            EXPECT_EQ(st.i64(3), 5);
            continue;
        }
        std::string hash = st.text(1);
        // The first seven characters name the bcrypt variant and its cost of 12.
        EXPECT_EQ(hash.substr(0, 7), "$2b$12$") << name;
        if (first_hash.empty()) first_hash = hash;
        EXPECT_EQ(hash, first_hash) << "one hash for every administrator";
        EXPECT_EQ(st.i64(2), 1) << name;
        EXPECT_EQ(st.i64(3), T) << name;
        EXPECT_EQ(st.text(4), "2026-01-01T00:00:00.000Z") << name;
    }
    EXPECT_TRUE(verify_password(build_settings::rescue_password, first_hash));

    auto audit = t.db.query("SELECT user_name, action, module_name, record_id, detail FROM audit_logs");
    ASSERT_TRUE(audit.step());
    EXPECT_EQ(audit.text(0), "system");
    EXPECT_EQ(audit.text(1), "admin 密码逃生口触发");
    EXPECT_EQ(audit.text(2), "auth");
    EXPECT_TRUE(audit.is_null(3));
    EXPECT_EQ(audit.text(4),
              "标记文件 Reset-Admin-Password.TXT 触发，2 个管理员账号已重置为临时密码（详见登录页的「忘记密码」指引）");
    // One run leaves a single audit row, however many accounts it reset.
    EXPECT_FALSE(audit.step());
    EXPECT_EQ(cap.count(target, "[admin 密码逃生口] 2 个管理员账号已重置；详见登录页「忘记密码」指引获取临时密码。"), 1u);
    // The log sends the reader to the login page and must not contain the temporary password
    // itself.
    for (const auto& line : cap.lines()) EXPECT_EQ(line.message.find(build_settings::rescue_password), std::string::npos);
}

TEST(AdminRescue, NoMarkerChangesNothing) {
    RescueDb t;
    logging::Capture cap;
    fs::create_directories(t.dir / "reset-admin-password");
    // Joins all the hashes into one string, so a change to any account shows up in a single
    // comparison.
    std::string before = *t.db.one<std::string>("SELECT group_concat(password_hash) FROM users");
    EXPECT_FALSE(admin_rescue_check(t.db, t.dir.path()));
    EXPECT_FALSE(admin_rescue_check(t.db, t.dir / "missing"));
    EXPECT_EQ(*t.db.one<std::string>("SELECT group_concat(password_hash) FROM users"), before);
    EXPECT_EQ(t.audit_rows(), 0);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(AdminRescue, TwoMarkersOneRunEach) {
    RescueDb t;
    write_file(t.dir / "reset-admin-password", "");
    write_file(t.dir / "reset-admin-password.txt", "");
    // A run consumes one marker, so two files mean two resets and two audit rows. Which file goes
    // first is left open.
    EXPECT_TRUE(admin_rescue_check(t.db, t.dir.path()));
    EXPECT_TRUE(find_rescue_marker(t.dir.path()));  // the other one waits for the next start
    EXPECT_TRUE(admin_rescue_check(t.db, t.dir.path()));
    EXPECT_FALSE(find_rescue_marker(t.dir.path()));
    EXPECT_EQ(t.audit_rows(), 2);
}

TEST(AdminRescue, NoAdministratorAccounts) {
    RescueDb t;
    logging::Capture cap;
    t.db.exec("UPDATE users SET role = 'user'");
    write_file(t.dir / "reset-admin-password", "");
    // False here means that no account was reset, not that nothing happened: the marker is still
    // removed, and the audit row and the log line both report 0.
    EXPECT_FALSE(admin_rescue_check(t.db, t.dir.path()));
    EXPECT_FALSE(fs::exists(t.dir / "reset-admin-password"));
    EXPECT_EQ(*t.db.one<std::string>("SELECT detail FROM audit_logs"),
              "标记文件 reset-admin-password 触发，0 个管理员账号已重置为临时密码（详见登录页的「忘记密码」指引）");
    EXPECT_EQ(cap.count(target, "[admin 密码逃生口] 0 个管理员账号已重置"), 1u);
}

TEST(AdminRescue, FailedResetKeepsTheMarker) {
    RescueDb t;
    logging::Capture cap;
    // Makes SQLite abort each update of users, which stands in for a database that cannot be
    // written.
    t.db.exec_script("CREATE TRIGGER no_reset BEFORE UPDATE ON users BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    write_file(t.dir / "reset-admin-password", "");
    EXPECT_FALSE(admin_rescue_check(t.db, t.dir.path()));
    // The marker has to outlive a failed reset, or the request would be lost. No audit row may
    // claim a reset that did not happen.
    EXPECT_TRUE(fs::exists(t.dir / "reset-admin-password"));
    EXPECT_EQ(t.audit_rows(), 0);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_NE(lines[0].message.find("disk says no"), std::string::npos);
    // Once the database works again, the next start does the reset.
    t.db.exec_script("DROP TRIGGER no_reset");
    EXPECT_TRUE(admin_rescue_check(t.db, t.dir.path()));
    EXPECT_FALSE(fs::exists(t.dir / "reset-admin-password"));
}

TEST(AdminRescue, UndeletableMarkerIsReported) {
    RescueDb t;
    logging::Capture cap;
    // The marker gets a folder of its own, because the fallback makes the parent read-only and the
    // database in t.dir must stay writable. The guard is created after t and so is undone before
    // the temporary folder goes.
    fs::path inner = t.dir / "inner";
    fs::path marker = inner / "reset-admin-password.txt";
    write_file(marker, "");
    // Root ignores folder permissions but not the immutable flag; others cannot set that flag.
    Undeletable guard(marker);
    if (!guard.active) GTEST_SKIP() << "cannot make a file undeletable here";
    // The reset counts as done although the marker stays; the operator is asked in the log to
    // delete it by hand.
    EXPECT_TRUE(admin_rescue_check(t.db, inner));
    EXPECT_TRUE(fs::exists(marker));
    // Checked in two pieces, so the test does not depend on the text that follows the colon.
    EXPECT_EQ(cap.count(target, "admin_rescue：标记文件删除失败（" + marker.string() + "）："), 1u);
    EXPECT_EQ(cap.count(target, "—— 请手动删除"), 1u);
    EXPECT_EQ(t.audit_rows(), 1);
}

}  // namespace admin_rescue_test
