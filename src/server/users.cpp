/*
 * Reads single rows and counts about user accounts. The public functions go through first_row,
 * directly or by way of single_count, so a missing row, a wrong parameter count or an unexpected
 * column type surfaces as sql::Error instead of a default value. is_last_usable_admin combines two
 * of these reads and treats their failures differently.
 */
#include "server/users.hpp"

#include <string_view>

#include "server/error.hpp"

namespace {

// Binds exactly the statement's parameters and steps to its first row; no row is a NoRowError.
template <class... A>
sql::Statement first_row(sql::Connection& conn, std::string_view query, const A&... args) {
    sql::Statement st(conn, query);
    // SQLite treats unbound parameters as NULL, so a missing argument would quietly match nothing.
    // A repeated ?1 counts once, which is why count_user_record_edits passes a single id.
    if (sqlite3_bind_parameter_count(st.handle()) != int(sizeof...(args)))
        throw sql::Error(SQLITE_RANGE, "parameter count does not match the statement");
    st.bind_all(args...);
    if (!st.step()) throw NoRowError();
    return st;
}

// SQLite converts values on reading, so the stored type is checked before the text is fetched.
std::string text_column(const sql::Statement& st, int col) {
    if (st.column_type(col) != SQLITE_TEXT) throw sql::Error(SQLITE_MISMATCH, "text column expected");
    return st.text(col);
}

std::int64_t integer_column(const sql::Statement& st, int col) {
    if (st.column_type(col) != SQLITE_INTEGER) throw sql::Error(SQLITE_MISMATCH, "integer column expected");
    return st.i64(col);
}

template <class... A>
std::int64_t single_count(sql::Connection& conn, std::string_view query, const A&... args) {
    sql::Statement st = first_row(conn, query, args...);
    return integer_column(st, 0);
}

}  // namespace

UserRoleStatus load_user_role_status(sql::Connection& conn, std::int64_t user_id) {
    sql::Statement st = first_row(conn, "SELECT role, status FROM users WHERE id = ?1", user_id);
    return {text_column(st, 0), text_column(st, 1)};
}

std::int64_t count_active_admins(sql::Connection& conn) {
    return single_count(conn, "SELECT COUNT(*) FROM users WHERE role = 'admin' AND status = 'active'");
}

UserIdentity load_user_identity(sql::Connection& conn, std::int64_t user_id) {
    sql::Statement st = first_row(conn, "SELECT username, display_name, role FROM users WHERE id = ?1", user_id);
    return {text_column(st, 0), text_column(st, 1), text_column(st, 2)};
}

std::int64_t count_user_record_edits(sql::Connection& conn, std::int64_t user_id) {
    return single_count(conn, "SELECT COUNT(*) FROM module_records WHERE created_by = ?1 OR updated_by = ?1", user_id);
}

std::int64_t count_user_notes(sql::Connection& conn, std::int64_t user_id) {
    return single_count(conn, "SELECT COUNT(*) FROM record_notes WHERE created_by = ?1", user_id);
}

std::int64_t count_owned_chat_groups(sql::Connection& conn, std::int64_t user_id) {
    return single_count(conn, "SELECT COUNT(*) FROM chat_groups WHERE owner_id = ?1", user_id);
}

std::int64_t count_user_chat_messages(sql::Connection& conn, std::int64_t user_id) {
    return single_count(conn, "SELECT COUNT(*) FROM chat_messages WHERE sender_id = ?1", user_id);
}

bool is_last_usable_admin(sql::Connection& conn, std::int64_t user_id) {
    UserRoleStatus account;
    // NoRowError derives from sql::Error, so an unknown id ends here too.
    try {
        account = load_user_role_status(conn, user_id);
    } catch (const sql::Error&) {
        return false;
    }
    if (account.role != "admin" || account.status != "active") return false;
    try {
        // The account itself is among those counted: 1 means it stands alone, 2 means another
        // active administrator remains.
        return count_active_admins(conn) < 2;
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}
