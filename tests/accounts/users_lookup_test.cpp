/*
 * Checks the account lookups that read the database directly: how many administrators are active,
 * what role, status and names a user has, and how many records, notes, chat groups and messages
 * are tied to a user. Each test opens its own database in a temporary directory, seeds it with
 * support helpers or plain SQL, and calls the lookups on that same connection. A new database
 * already holds one active administrator, so the expected administrator counts start from one, not
 * zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/accounts/users.hpp"
#include "server/core/db.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"

namespace users_lookup_test {

namespace {

class UserLookups : public ::testing::Test {
protected:
    // Must stay above db: members are built in this order and destroyed in reverse, so the
    // directory exists before the database opens and outlives the connection.
    testing_support::TempDir dir;
    WriteDb db = open_database(dir.path());

    // Display names here are "显示" and the username.
    std::int64_t add_user(const std::string& name, const std::string& role, const std::string& status) {
        return testing_support::add_user(db, name, {.role = role, .status = status, .display_name = "显示" + name});
    }
    // Takes the lowest id, so administrators added later do not change the answer.
    std::int64_t first_admin() { return db.one<std::int64_t>("SELECT MIN(id) FROM users WHERE role = 'admin'").value(); }
};

}  // namespace

TEST_F(UserLookups, LastUsableAdmin) {
    std::int64_t admin = first_admin();
    std::int64_t clerk = add_user("clerk", "user", "active");
    std::int64_t retired = add_user("retired", "admin", "disabled");

    // A disabled administrator does not count: the active one is still the last usable one.
    EXPECT_EQ(count_active_admins(db), 1);
    EXPECT_TRUE(is_last_usable_admin(db, admin));
    EXPECT_FALSE(is_last_usable_admin(db, retired));
    EXPECT_FALSE(is_last_usable_admin(db, clerk));
    EXPECT_FALSE(is_last_usable_admin(db, 999999));  // no row

    // With two active administrators neither is the last one. Disabling the first below makes the
    // second the last again.
    std::int64_t second = add_user("second", "admin", "active");
    EXPECT_EQ(count_active_admins(db), 2);
    EXPECT_FALSE(is_last_usable_admin(db, admin));
    EXPECT_FALSE(is_last_usable_admin(db, second));

    db.exec("UPDATE users SET status = 'disabled' WHERE id = ?1", admin);
    EXPECT_TRUE(is_last_usable_admin(db, second));
}

TEST_F(UserLookups, RowsAndMissingRows) {
    std::int64_t clerk = add_user("clerk", "user", "disabled");
    UserRoleStatus rs = load_user_role_status(db, clerk);
    EXPECT_EQ(rs.role, "user");
    EXPECT_EQ(rs.status, "disabled");
    UserIdentity who = load_user_identity(db, clerk);
    EXPECT_EQ(who.username, "clerk");
    EXPECT_EQ(who.display_name, "显示clerk");
    EXPECT_EQ(who.role, "user");

    EXPECT_THROW(load_user_role_status(db, 424242), NoRowError);
    EXPECT_THROW(load_user_identity(db, 424242), NoRowError);
}

TEST_F(UserLookups, TraceCounts) {
    std::int64_t a = add_user("a", "user", "active");
    std::int64_t b = add_user("b", "user", "active");
    std::int64_t c = add_user("c", "user", "active");
    std::int64_t module = testing_support::add_module(db, "户籍");
    // An empty optional leaves that user unset. For deleted_at only set or unset matters here, so
    // a plain "t" stands in for a time.
    auto add_record = [&](std::optional<std::int64_t> by, std::optional<std::int64_t> edited_by, bool trashed) {
        return testing_support::add_record(db, module, "{}",
                                           {.deleted_at = trashed ? std::optional<std::string>("t") : std::nullopt,
                                            .created_by = by,
                                            .updated_by = edited_by});
    };
    add_record(a, a, false);  // created and last edited by a: counts once
    add_record(b, a, true);   // in the recycle bin, still a trace of both
    std::int64_t gone = add_record(b, std::nullopt, false);
    // User a has the first record, counted once, and the second as its editor: 2. User b created
    // the second and third: 2.
    EXPECT_EQ(count_records_touched_by_user(db, a), 2);
    EXPECT_EQ(count_records_touched_by_user(db, b), 2);
    EXPECT_EQ(count_records_touched_by_user(db, c), 0);

    // Notes count whatever became of their record.
    db.exec("INSERT INTO record_notes (record_id, visit_date, content, created_by, created_at) VALUES (?1, 'd', 'x', ?2, 't')",
            gone, c);
    db.exec("DELETE FROM module_records WHERE id = ?1", gone);
    EXPECT_EQ(count_user_notes(db, c), 1);
    EXPECT_EQ(count_user_notes(db, a), 0);

    // c owns a chat; a only sent messages in it.
    db.exec("INSERT INTO chat_groups (name, kind, owner_id, created_at) VALUES ('群', 'group', ?1, 't')", c);
    // Read before the messages are inserted, since each insert replaces the last row id.
    std::int64_t chat = db.last_insert_rowid();
    for (int i = 0; i < 3; ++i)
        db.exec("INSERT INTO chat_messages (group_id, sender_id, kind, content, created_at) VALUES (?1, ?2, 'text', 'hi', 't')",
                chat, a);
    EXPECT_EQ(count_owned_chat_groups(db, c), 1);
    EXPECT_EQ(count_owned_chat_groups(db, a), 0);
    EXPECT_EQ(count_user_chat_messages(db, a), 3);
    EXPECT_EQ(count_user_chat_messages(db, c), 0);
}

}  // namespace users_lookup_test
