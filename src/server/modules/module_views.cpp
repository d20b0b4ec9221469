/*
 * Serves the list, create, change and delete routes of module views, together with the checks they
 * share. Each handler authenticates the request first and takes its database handle in an inner
 * block, so the handle is given back before the reply is built. Creation and change run
 * checked_view_name before asking for the write handle, so a bad body is refused without holding
 * it. Both then write in one immediate transaction, clearing the module's other default flags when
 * the new body claims the default, and read the row back before committing. That read and the list
 * share VIEW_COLUMNS and view_row_json, which depend on each other's column order.
 */
#include "server/modules/module_views.hpp"

#include <vector>

#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/audit.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/state.hpp"
#include "server/modules/modules.hpp"

namespace {

namespace msg {
// The leading space stays: check_json_text appends this directly to the label.
constexpr const char* not_json = " 不是合法 JSON";
constexpr const char* view_missing = "视图不存在";
constexpr const char* name_length = "视图名称长度需为 1-20 字";
constexpr const char* filters_label = "筛选条件";
constexpr const char* date_ranges_label = "日期范围";
constexpr const char* hidden_fields_label = "隐藏字段列表";
constexpr const char* audit_created = "新建模块视图";
constexpr const char* audit_deleted = "删除模块视图";
}  // namespace msg

// Stored settings may nest one level less than a request body may.
constexpr std::size_t max_settings_depth = 127;

// Accepts every well-formed value and refuses nesting beyond the limit.
class DepthLimitedSax : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // The level is counted before the comparison, so the 127th nested container passes and the
    // 128th returns false, which stops the parse at once. Arrays and objects share the counter.
    bool start_object(std::size_t) override { return ++depth_ <= max_settings_depth; }
    bool key(string_t&) override { return true; }
    bool end_object() override {
        // Closing gives the level back, so siblings do not add up: [[],[]] reaches depth 2, not 3.
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return ++depth_ <= max_settings_depth; }
    bool end_array() override {
        --depth_;
        return true;
    }
    // Returning false makes sax_parse report a syntax error through its result instead of an
    // exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Containers open at the moment. A parse stopped early leaves it above 0, so each text needs a
    // fresh object.
    std::size_t depth_ = 0;
};

}  // namespace

// view_row_json reads by position, from 0 for id to 10 for updated_at. A column inserted in the
// middle shifts every later index there.
const char* const VIEW_COLUMNS =
    "id, module_id, name, filters_json, date_ranges_json, hidden_field_ids, grouped_mode, is_default, sort_order, "
    "created_at, updated_at";

ModuleView view_row_json(sql::Statement& st) {
    ModuleView v = nlohmann::json::object();
    v["id"] = column_integer(st, 0);
    v["moduleId"] = column_integer(st, 1);
    v["name"] = column_text(st, 2);
    v["filtersJson"] = column_text(st, 3);
    v["dateRangesJson"] = column_text(st, 4);
    v["hiddenFieldIds"] = column_text(st, 5);
    // SQLite stores the flags as integers; any value but 0 is sent as true.
    v["groupedMode"] = column_integer(st, 6) != 0;
    v["isDefault"] = column_integer(st, 7) != 0;
    v["sortOrder"] = column_integer(st, 8);
    v["createdAt"] = column_text(st, 9);
    v["updatedAt"] = column_text(st, 10);
    return v;
}

void check_module_exists(ReadDb& conn, std::int64_t module_id) {
    std::int64_t count = 0;
    try {
        // COUNT(*) gives a row with 0 even for an unknown id, so a missing module (404) stays
        // distinct from a failed query (500).
        count = conn.one<std::int64_t>("SELECT COUNT(*) FROM modules WHERE id = ?1", module_id).value_or(0);
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
    if (count == 0) throw app_error_not_found(module_texts::module_missing);
}

void check_json_text(std::string_view text, std::string_view label) {
    DepthLimitedSax sax;
    bool ok = false;
    try {
        // Only well-formedness matters, so the handler builds no document. sax_parse is strict by
        // default and wants the end of input after the value: empty text and "{} x" both fail.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (!ok) throw app_error_bad_request(std::string(label) + msg::not_json);
}

std::int64_t next_view_sort_order(ReadDb& conn, std::int64_t module_id) {
    // MAX over no rows is NULL, which COALESCE turns into 0. Gaps are not refilled: orders 1, 2
    // and 7 give 8. The number is only good while no one else inserts, so call this in the
    // transaction that does the insert.
    sql::Statement st = conn.query("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM module_views WHERE module_id = ?1", module_id);
    if (!st.step()) throw sql::Error(SQLITE_ERROR, "module_views: no sort order row");
    return column_integer(st, 0);
}

// Deletion needs the name as well, because its audit entry is written when the row is already
// gone.
std::optional<std::pair<std::int64_t, std::string>> view_owner_and_name(ReadDb& conn, std::int64_t view_id) {
    sql::Statement st = conn.query("SELECT module_id, name FROM module_views WHERE id = ?1", view_id);
    if (!st.step()) return std::nullopt;
    return std::make_pair(column_integer(st, 0), column_text(st, 1));
}

// The change route carries only a view id, while permission is granted per module; this lookup
// joins the two.
std::optional<std::int64_t> view_owner(ReadDb& conn, std::int64_t view_id) {
    sql::Statement st = conn.query("SELECT module_id FROM module_views WHERE id = ?1", view_id);
    if (!st.step()) return std::nullopt;
    return column_integer(st, 0);
}

std::string checked_view_name(const ModuleViewReq& body) {
    // Trimming comes before counting, so outer blanks neither count nor get stored, and a name of
    // blanks alone has length 0 and is refused.
    std::string name = text::trim(body.name);
    const std::size_t length = text::char_count(name);
    if (length < 1 || length > 20) throw app_error_bad_request(msg::name_length);
    check_json_text(body.filters_json, msg::filters_label);
    check_json_text(body.date_ranges_json, msg::date_ranges_label);
    check_json_text(body.hidden_field_ids, msg::hidden_fields_label);
    return name;
}

namespace {

// Called between the write and the commit. A missing row throws, so the commit is never reached.
ModuleView read_view(ReadDb& conn, std::int64_t view_id) {
    sql::Statement st = conn.query(std::string("SELECT ") + VIEW_COLUMNS + " FROM module_views WHERE id = ?1", view_id);
    if (!st.step()) throw sql::Error(SQLITE_ERROR, "module_views: the written view is gone");
    return view_row_json(st);
}

}  // namespace

http::Response list_module_views(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    require_module_perm(user, module_id, "view");
    nlohmann::json views = nlohmann::json::array();
    {
        auto db = state.read_db();
        // Without this check an unknown module would look like one that has no views.
        check_module_exists(*db, module_id);
        // The id breaks ties between equal sort_order values and keeps the order stable.
        sql::Statement st = db->query(
            std::string("SELECT ") + VIEW_COLUMNS + " FROM module_views WHERE module_id = ?1 ORDER BY sort_order, id", module_id);
        while (st.step()) views.push_back(view_row_json(st));
    }
    return http::json_reply(nlohmann::json{{"views", std::move(views)}});
}

http::Response create_module_view(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    ModuleViewReq body = req.json<ModuleViewReq>();
    require_module_perm(user, module_id, "edit");
    std::string name = checked_view_name(body);

    ModuleView view;
    {
        auto db = state.lock_db();
        check_module_exists(*db, module_id);
        // Clearing the other defaults and the insert stand or fall together, so a failed insert
        // never leaves the module without its default view.
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        const std::string now = now_timestamp();
        // Read inside the immediate transaction, which already holds SQLite's write lock, so no
        // other insert can take the same number.
        const std::int64_t sort = next_view_sort_order(*db, module_id);
        // Runs before the insert, so the new row needs no exception in the WHERE clause.
        if (body.is_default) db->exec("UPDATE module_views SET is_default = 0 WHERE module_id = ?1", module_id);
        // ?10 is used twice, so a new view starts with equal created_at and updated_at.
        db->exec("INSERT INTO module_views (module_id, name, filters_json, date_ranges_json, hidden_field_ids, grouped_mode, "
                 "is_default, sort_order, created_by, created_at, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10)",
                 module_id, name, body.filters_json, body.date_ranges_json, body.hidden_field_ids, body.grouped_mode,
                 body.is_default, sort, user.id, now);
        // The row id must be fetched before any other insert on this connection replaces it.
        view = read_view(*db, db->last_insert_rowid());
        tx.commit();
        // Written after the commit, so the view stands whatever becomes of the audit entry.
        write_audit_log(*db, user.display_name, msg::audit_created, name, std::nullopt, "");
    }
    return http::json_reply(nlohmann::json{{"view", std::move(view)}});
}

http::Response update_module_view(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto view_id = req.path_param<std::int64_t>("id");
    ModuleViewReq body = req.json<ModuleViewReq>();
    std::string name = checked_view_name(body);

    ModuleView view;
    {
        auto db = state.lock_db();
        std::optional<std::int64_t> module_id;
        try {
            // A failed read leaves module_id empty and ends in the same 404 as an unknown view.
            module_id = view_owner(*db, view_id);
        } catch (const sql::Error&) {
        }
        if (!module_id) throw app_error_not_found(msg::view_missing);
        // Can only be checked here, since the module is known from the stored row and not from the
        // path.
        require_module_perm(user, *module_id, "edit");
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        // Only views of the same module lose the flag. The view being changed is left out because
        // the next statement sets its flag anyway.
        if (body.is_default)
            db->exec("UPDATE module_views SET is_default = 0 WHERE module_id = ?1 AND id != ?2", *module_id, view_id);
        // The body replaces every setting: a key left out stores its default.
        db->exec("UPDATE module_views SET name = ?1, filters_json = ?2, date_ranges_json = ?3, hidden_field_ids = ?4, "
                 "grouped_mode = ?5, is_default = ?6, updated_at = ?7 WHERE id = ?8",
                 name, body.filters_json, body.date_ranges_json, body.hidden_field_ids, body.grouped_mode, body.is_default,
                 now_timestamp(), view_id);
        view = read_view(*db, view_id);
        tx.commit();
    }
    return http::json_reply(nlohmann::json{{"view", std::move(view)}});
}

http::Response delete_module_view(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto view_id = req.path_param<std::int64_t>("id");
    {
        auto db = state.lock_db();
        std::optional<std::pair<std::int64_t, std::string>> owner;
        try {
            // Reads the module for the permission check and the name for the audit entry in one
            // query, before the row is deleted. A failed read is answered like a missing view.
            owner = view_owner_and_name(*db, view_id);
        } catch (const sql::Error&) {
        }
        if (!owner) throw app_error_not_found(msg::view_missing);
        require_module_perm(user, owner->first, "edit");
        db->exec("DELETE FROM module_views WHERE id = ?1", view_id);
        write_audit_log(*db, user.display_name, msg::audit_deleted, owner->second, std::nullopt, "");
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}
