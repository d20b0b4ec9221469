/*
 * Serves the account administration: it lists, creates, changes and deletes users and resets their
 * passwords. The changing routes authenticate the caller, require an administrator and check the
 * input before they take the database lock, then read and write under it. The loaders and counters
 * at the top throw on a missing row or a wrong column type, and the routes decide what the caller
 * gets to see of that. Role bindings live in user_roles and are written in one transaction with
 * the account. Changes that would leave no usable administrator are refused.
 */
#include "server/accounts/users.hpp"

#include <string_view>

#include "common/format.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/audit.hpp"
#include "server/accounts/auth.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/error.hpp"
#include "server/core/password.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/state.hpp"

namespace {

// Binds exactly the statement's parameters and steps to its first row; no row is a NoRowError.
template <class... A>
sql::Statement first_row(ReadDb& conn, std::string_view query, const A&... args) {
    // sqlite3_bind_parameter_count gives the highest parameter number, so a ?1 used twice counts
    // once. The check stops a call with too few arguments, for which SQLite would use NULL in the
    // missing places.
    sql::Statement st = conn.query(query);
    if (sqlite3_bind_parameter_count(st.handle()) != int(sizeof...(args)))
        throw sql::Error(SQLITE_RANGE, "parameter count does not match the statement");
    st.bind_all(args...);
    if (!st.step()) throw NoRowError();
    // Stands on its first row, so the caller can read columns at once, for as long as it keeps the
    // statement.
    return st;
}

std::string text_column(const sql::Statement& st, int col) {
    // The type is asked before the value is read, since SQLite leaves it undefined after a
    // conversion. NULL has a type of its own and fails here too.
    if (st.column_type(col) != SQLITE_TEXT) throw sql::Error(SQLITE_MISMATCH, "text column expected");
    return st.text(col);
}

std::int64_t integer_column(const sql::Statement& st, int col) {
    // The text "12" is refused as well, though SQLite would convert it to 12.
    if (st.column_type(col) != SQLITE_INTEGER) throw sql::Error(SQLITE_MISMATCH, "integer column expected");
    return st.i64(col);
}

template <class... A>
std::int64_t single_count(ReadDb& conn, std::string_view query, const A&... args) {
    // Failures pass through, so a caller can tell a count of 0 from a query that did not work;
    // delete_user depends on that.
    sql::Statement st = first_row(conn, query, args...);
    return integer_column(st, 0);
}

}  // namespace

UserRoleStatus load_user_role_status(ReadDb& conn, std::int64_t user_id) {
    // An unknown id ends in NoRowError, so a returned value belongs to an existing account.
    sql::Statement st = first_row(conn, "SELECT role, status FROM users WHERE id = ?1", user_id);
    return {text_column(st, 0), text_column(st, 1)};
}

std::int64_t count_active_admins(ReadDb& conn) {
    // Disabled administrators are left out: of two administrators with one disabled, the result is
    // 1.
    return single_count(conn, "SELECT COUNT(*) FROM users WHERE role = 'admin' AND status = 'active'");
}

UserIdentity load_user_identity(ReadDb& conn, std::int64_t user_id) {
    sql::Statement st = first_row(conn, "SELECT username, display_name, role FROM users WHERE id = ?1", user_id);
    return {text_column(st, 0), text_column(st, 1), text_column(st, 2)};
}

std::int64_t count_user_notes(ReadDb& conn, std::int64_t user_id) {
    // This count and the two below serve delete_user, where a result above 0 stops the deletion.
    return single_count(conn, "SELECT COUNT(*) FROM record_notes WHERE created_by = ?1", user_id);
}

std::int64_t count_owned_chat_groups(ReadDb& conn, std::int64_t user_id) {
    return single_count(conn, "SELECT COUNT(*) FROM chat_groups WHERE owner_id = ?1", user_id);
}

std::int64_t count_user_chat_messages(ReadDb& conn, std::int64_t user_id) {
    return single_count(conn, "SELECT COUNT(*) FROM chat_messages WHERE sender_id = ?1", user_id);
}

bool is_last_usable_admin(ReadDb& conn, std::int64_t user_id) {
    UserRoleStatus account;
    // An account that fails to load with sql::Error is answered with false, while a failing count
    // further down becomes a 500. Both callers have read the same account just before, under the
    // same lock.
    try {
        account = load_user_role_status(conn, user_id);
    } catch (const sql::Error&) {
        return false;
    }
    // A disabled administrator is not in the count, so taking it away cannot lower the number of
    // usable ones.
    if (account.role != "admin" || account.status != "active") return false;
    try {
        // The account itself is among those counted: 1 means it stands alone, 2 means another one
        // remains.
        return count_active_admins(conn) < 2;
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}

// ---- Account objects and bindings ----------------------------------------------------------

namespace {

// One account row of USER_COLUMNS, read while the connection is held and turned into JSON after.
struct UserRow {
    // role_ids is no column of users: read_user_row leaves it empty and list_users fills it.
    std::int64_t id;
    std::string username, display_name, role, status;
    bool must_change_password;
    std::string created_at;
    std::vector<std::int64_t> role_ids;
};

UserRow read_user_row(const sql::Statement& row) {
    // The numbers follow the order of USER_COLUMNS, so a change there needs the same change here.
    // The type checks catch only part of a mix-up: username and display_name are both text and
    // could swap places unnoticed.
    return {integer_column(row, 0), text_column(row, 1), text_column(row, 2), text_column(row, 3),
            text_column(row, 4),    integer_column(row, 5) != 0, text_column(row, 6), {}};
}

// Takes the row by value so that its texts can be moved into the object. The role ids are not put
// in; list_users adds them itself.
nlohmann::json user_json(UserRow row) {
    return {{"id", row.id},
            {"username", std::move(row.username)},
            {"displayName", std::move(row.display_name)},
            {"role", std::move(row.role)},
            {"status", std::move(row.status)},
            {"mustChangePassword", row.must_change_password},
            {"createdAt", std::move(row.created_at)}};
}

// Both queries use the same column list, so read_user_row fits the rows of either.
const std::string user_by_id_sql = fmt::format("SELECT {} FROM users WHERE id = ?1", USER_COLUMNS);
const std::string all_users_sql = fmt::format("SELECT {} FROM users ORDER BY id", USER_COLUMNS);

}  // namespace

nlohmann::json user_row_json(const sql::Statement& row) { return user_json(read_user_row(row)); }

std::optional<nlohmann::json> load_user_json(ReadDb& conn, std::int64_t user_id) {
    try {
        sql::Statement st = conn.query(user_by_id_sql, user_id);
        // No row is left to the caller to judge: update_user answers 404, loaded_user makes it an
        // internal fault.
        if (!st.step()) return std::nullopt;
        return user_row_json(st);
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}

std::vector<std::int64_t> user_role_ids(ReadDb& conn, std::int64_t user_id) {
    std::vector<std::int64_t> ids;
    try {
        sql::Statement st = conn.query("SELECT role_id FROM user_roles WHERE user_id = ?1", user_id);
        while (st.step()) ids.push_back(integer_column(st, 0));
    } catch (const sql::Error&) {
        // Ids read before the failure are dropped too, so the result is either the full list or an
        // empty one. The query sets no order.
        return {};
    }
    return ids;
}

void set_user_roles(WriteDb& conn, std::int64_t user_id, const std::vector<std::int64_t>& role_ids) {
    try {
        // OR IGNORE passes over rows that break a uniqueness rule, but SQLite does not extend it
        // to foreign keys: such a violation still raises an error, and the caller's transaction is
        // not committed. An empty role_ids only deletes.
        replace_owned_rows(conn, "DELETE FROM user_roles WHERE user_id = ?1",
                           "INSERT OR IGNORE INTO user_roles (user_id, role_id) VALUES (?1, ?2)", user_id, role_ids);
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}

// ---- Routes --------------------------------------------------------------------------------

namespace {

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* bad_display_name = "姓名长度需为 1-32 位";
constexpr const char* bad_password = "密码长度需为 6-64 位";
constexpr const char* bad_role = "角色不正确";
constexpr const char* bad_status = "状态不正确";
constexpr const char* username_exists = "用户名已存在";
constexpr const char* user_missing = "用户不存在";
constexpr const char* keep_one_admin = "系统至少需要保留一个可用的管理员账号";
constexpr const char* delete_self = "不能删除当前登录的账号";
constexpr const char* delete_last_admin = "不能删除唯一的活跃管理员账号";
// refuse_if fills the {} places in the order of its arguments, so this text and its call in
// delete_user must change together.
constexpr const char* has_records = "该账号下有 {} 条记录的创建/修改痕迹，无法删除。如果不再使用，请改用「停用」";
constexpr const char* has_notes = "该账号写过 {} 条走访记录，无法删除。如果不再使用，请改用「停用」";
constexpr const char* has_chat = "该账号在聊天中有 {} 个群组和 {} 条消息记录，无法删除，请改用停用";
constexpr const char* audit_delete_action = "删除用户";
constexpr const char* audit_delete_detail = "账号 {}";
}  // namespace msg

bool between_chars(const std::string& s, std::size_t lo, std::size_t hi) {
    // Both bounds belong to the range: a display name of 32 characters passes, one of 33 does not.
    // Nothing is trimmed first.
    std::size_t n = text::char_count(s);
    return n >= lo && n <= hi;
}

void check_display_name(const std::string& name) {
    if (!between_chars(name, 1, 32)) throw app_error_bad_request(msg::bad_display_name);
}

void check_password(const std::string& password) {
    if (!between_chars(password, 6, 64)) throw app_error_bad_request(msg::bad_password);
}

void check_role(const std::string& role) {
    // This is the account's own role column with its two values. The named roles bound through
    // user_roles are separate and not checked here.
    if (role != "user" && role != "admin") throw app_error_bad_request(msg::bad_role);
}

// The reply object of one account; a row that vanished under the lock is an internal fault.
nlohmann::json loaded_user(ReadDb& conn, std::int64_t user_id) {
    std::optional<nlohmann::json> user = load_user_json(conn, user_id);
    // The sql::Error is made by hand because app_error_internal is given one. In create_user it is
    // thrown before the commit, so the new account is not kept.
    if (!user) throw app_error_internal(sql::Error(SQLITE_NOTFOUND, fmt::format("users row {} not found after writing it", user_id)));
    return *user;
}

template <class... A>
void refuse_if(bool refused, fmt::format_string<A...> text, A&&... args) {
    // The arguments are evaluated at the call in any case, but the text is formatted only on
    // refusal.
    if (refused) throw app_error_bad_request(fmt::format(text, std::forward<A>(args)...));
}

}  // namespace

http::Response list_users(AppState& state, http::Request& req) {
    CurrentUser caller = authenticate_request(state, req);

    std::vector<UserRow> rows;
    {
        auto db = state.read_db();
        {
            sql::Statement st = db->query(all_users_sql);
            while (st.step()) rows.push_back(read_user_row(st));
        }
        // One query per account, run after the statement above has ended with its block.
        for (UserRow& row : rows) row.role_ids = user_role_ids(*db, row.id);
    }
    nlohmann::json users = nlohmann::json::array();
    for (UserRow& row : rows) {
        // Taken out first, because the next line moves the whole row away.
        std::vector<std::int64_t> role_ids = std::move(row.role_ids);
        nlohmann::json user = user_json(std::move(row));
        user["roleIds"] = std::move(role_ids);
        users.push_back(std::move(user));
    }
    return http::json_reply(nlohmann::json{{"users", std::move(users)}});
}

http::Response create_user(AppState& state, http::Request& req) {
    CurrentUser caller = authenticate_request(state, req);
    CreateUserReq body = req.json<CreateUserReq>();
    require_admin(caller);
    // The cheap checks come before the costly hash, so a bad field is refused without that work.
    validate_username(body.username);
    check_display_name(body.display_name);
    check_password(body.password);
    check_role(body.role);
    // bcrypt runs before the lock is taken, so other requests do not wait for it.
    std::string hash = hash_password(body.password, account_password_cost);

    nlohmann::json user;
    {
        auto db = state.lock_db();
        bool taken = false;
        try {
            // This lookup gives the readable message. It can stand before the transaction because
            // the lock is held until the end of the block.
            taken = db->one<std::int64_t>("SELECT 1 FROM users WHERE username = ?1", body.username).has_value();
        } catch (const sql::Error&) {
            // The UNIQUE column still refuses a taken name below.
        }
        if (taken) throw app_error_bad_request(msg::username_exists);

        // The account and its bindings stand or fall together: an unknown role id adds no account.
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        std::string now = now_timestamp();
        // The literal 1 makes the new user change the password, and ?5 serves both times. The
        // status is not named, so the column's default applies.
        db->exec(
            "INSERT INTO users (username, password_hash, display_name, role, must_change_password, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?5)",
            body.username, hash, body.display_name, body.role, now);
        // Read before set_user_roles, whose own inserts would change the last rowid.
        std::int64_t id = db->last_insert_rowid();
        set_user_roles(*db, id, body.role_ids);
        // Read back before the commit, so a failure here undoes the account as well.
        user = loaded_user(*db, id);
        tx.commit();
    }
    return http::json_reply(nlohmann::json{{"user", std::move(user)}});
}

http::Response update_user(AppState& state, http::Request& req) {
    CurrentUser caller = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    UpdateUserReq body = req.json<UpdateUserReq>();
    require_admin(caller);
    // A field left out of the body is not checked and keeps its stored value.
    if (body.display_name) check_display_name(*body.display_name);
    if (body.role) check_role(*body.role);
    if (body.status && *body.status != "active" && *body.status != "disabled") throw app_error_bad_request(msg::bad_status);

    nlohmann::json user;
    {
        auto db = state.lock_db();
        UserRoleStatus stored;
        try {
            // Yields the stored state against which the change is judged; an unknown id ends here.
            stored = load_user_role_status(*db, id);
        } catch (const sql::Error&) {
            throw app_error_not_found(msg::user_missing);
        }
        // An empty optional equals no text, so a field left out makes its flag false, and so does
        // a value that changes nothing, such as disabling a disabled account.
        bool demotes = body.role == "user" && stored.role == "admin";
        bool disables = body.status == "disabled" && stored.status == "active";
        // The flags only say that something is taken away; is_last_usable_admin then looks at the
        // account. Disabling an ordinary user sets disables but gets false there and goes through,
        // as does demoting a disabled administrator.
        if ((demotes || disables) && is_last_usable_admin(*db, id)) throw app_error_bad_request(msg::keep_one_admin);

        // The change and the new bindings stand or fall together: an unknown role id changes nothing.
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        // A field left out is bound as NULL, and COALESCE then keeps the stored value. updated_at
        // moves on in any case.
        db->exec(
            "UPDATE users SET display_name = COALESCE(?1, display_name), role = COALESCE(?2, role), "
            "status = COALESCE(?3, status), updated_at = ?4 WHERE id = ?5",
            body.display_name, body.role, body.status, now_timestamp(), id);
        // A missing list leaves the bindings alone, while an empty one removes them all.
        if (body.role_ids) set_user_roles(*db, id, *body.role_ids);
        std::optional<nlohmann::json> changed = load_user_json(*db, id);
        if (!changed) throw app_error_not_found(msg::user_missing);
        tx.commit();
        user = std::move(*changed);
    }
    return http::json_reply(nlohmann::json{{"user", std::move(user)}});
}

http::Response delete_user(AppState& state, http::Request& req) {
    CurrentUser caller = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    require_admin(caller);
    // Compared before the lock is taken, as it needs no stored data.
    if (id == caller.id) throw app_error_bad_request(msg::delete_self);

    {
        auto db = state.lock_db();
        UserIdentity account;
        try {
            // Loaded before the deletion, because the audit entry needs both names after the row
            // is gone.
            account = load_user_identity(*db, id);
        } catch (const sql::Error&) {
            throw app_error_not_found(msg::user_missing);
        }
        if (account.role == "admin" && is_last_usable_admin(*db, id)) throw app_error_bad_request(msg::delete_last_admin);

        // A failing count is a 500 (thrown as sql::Error), never "no traces".
        std::int64_t records = count_records_touched_by_user(*db, id);
        // The first hit ends the request, so the message names one kind of trace at a time:
        // records, then notes, then chat.
        refuse_if(records > 0, msg::has_records, records);
        std::int64_t notes = count_user_notes(*db, id);
        refuse_if(notes > 0, msg::has_notes, notes);
        std::int64_t groups = count_owned_chat_groups(*db, id);
        std::int64_t messages = count_user_chat_messages(*db, id);
        // Either kind is enough, and the text gives both numbers: 0 groups and 3 messages still
        // refuse.
        refuse_if(groups > 0 || messages > 0, msg::has_chat, groups, messages);

        {
            // Chat memberships go with the account through their cascade.
            sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
            // The bindings refer to the account, so they go before it.
            db->exec("DELETE FROM user_roles WHERE user_id = ?1", id);
            db->exec("DELETE FROM users WHERE id = ?1", id);
            tx.commit();
        }
        // Runs after the inner block has committed, so a failure here does not bring the account
        // back. The caller is named as the one who acted, the account as the one deleted.
        write_audit_log(*db, caller.display_name, msg::audit_delete_action, account.display_name, std::nullopt,
                        fmt::format(msg::audit_delete_detail, account.username));
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response reset_user_password(AppState& state, http::Request& req) {
    CurrentUser caller = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    ResetPasswordReq body = req.json<ResetPasswordReq>();
    require_admin(caller);
    check_password(body.password);
    // bcrypt runs before the lock is taken, so other requests do not wait for it.
    std::string hash = hash_password(body.password, account_password_cost);

    {
        auto db = state.lock_db();
        bool exists = false;
        try {
            // A failing lookup is answered like a missing account.
            exists = db->one<std::int64_t>("SELECT 1 FROM users WHERE id = ?1", id).has_value();
        } catch (const sql::Error&) {
            exists = false;
        }
        // Without this check an unknown id would update no row and still get the ok reply. The
        // single UPDATE needs no transaction of its own, since SQLite applies its four columns
        // together or not at all.
        if (!exists) throw app_error_not_found(msg::user_missing);
        // Tokens issued before this second are refused from now on.
        db->exec(
            "UPDATE users SET password_hash = ?1, must_change_password = 1, tokens_valid_after = ?2, updated_at = ?3 "
            "WHERE id = ?4",
            hash, now_unix_seconds(), now_timestamp(), id);
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}
