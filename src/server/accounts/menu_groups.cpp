/*
 * Lists, creates, changes and deletes the menu groups, which form a tree through parent_id. Rows
 * travel from group_select through read_group_row and group_json into the reply; create and update
 * read their row back this way, so the browser gets what was stored. Listing has no role check,
 * while the three writing routes require an administrator. Moving a group below another has to
 * pass menu_group_parent_check first, which refuses a move that would put the group beneath
 * itself.
 */
#include "server/accounts/menu_groups.hpp"

#include <limits>

#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/audit.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/state.hpp"

namespace {

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* bad_name = "分组名称长度需为 1-20 字";
constexpr const char* parent_missing = "父分组不存在";
constexpr const char* parent_is_self = "父分组不能是自己";
constexpr const char* parent_below = "不能把分组移到自己的子分组下";
constexpr const char* too_deep = "分组层级过深（>64）";
constexpr const char* group_missing = "分组不存在";
constexpr const char* audit_created = "新建菜单分组";
constexpr const char* audit_deleted = "删除菜单分组";
}  // namespace msg

// Both limits are also written out in the texts bad_name and too_deep, so a change here has to be
// made there too.
constexpr std::size_t max_name_chars = 20;
constexpr int max_parent_lookups = 64;

// read_group_row relies on this column order. The subselect counts modules attached directly to
// the group, not those of its child groups, and gives 0 when there are none.
constexpr const char* group_select =
    "SELECT g.id, g.name, g.icon, g.sort_order, (SELECT COUNT(*) FROM modules m WHERE m.group_id = g.id), "
    "g.parent_id FROM menu_groups g";

struct GroupRow {
    std::int64_t id;
    std::string name, icon;
    std::int64_t sort_order, module_count;
    std::optional<std::int64_t> parent_id;
};

GroupRow read_group_row(const sql::Statement& st) {
    return {st.i64(0), st.text(1), st.text(2), st.i64(3), st.i64(4), st.opt_i64(5)};
}

nlohmann::json group_json(GroupRow row) {
    nlohmann::json parent = row.parent_id ? nlohmann::json(*row.parent_id) : nlohmann::json(nullptr);
    return {{"id", row.id},
            {"name", std::move(row.name)},
            {"icon", std::move(row.icon)},
            {"sortOrder", row.sort_order},
            {"moduleCount", row.module_count},
            {"parentId", std::move(parent)}};
}

// An integral JSON number that fits a signed 64-bit value (5.0 and 1e3 do not count).
std::optional<std::int64_t> json_i64(const nlohmann::json& v) {
    // Tested first because nlohmann::json answers is_number_integer with true for unsigned values
    // too. 9223372036854775808 would then be converted to a negative number; here it gives
    // nothing.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

bool group_exists(ReadDb& conn, std::int64_t id) {
    return conn.one<std::int64_t>("SELECT 1 FROM menu_groups WHERE id = ?1", id).has_value();
}

}  // namespace

// A name or icon that is missing or not a string leaves its field empty, which the UPDATE takes as
// keeping the old value. A body that is not an object thus changes nothing but updated_at.
MenuGroupPatch read_menu_group_patch(const nlohmann::json& body) {
    MenuGroupPatch patch;
    if (!body.is_object()) return patch;
    if (auto it = body.find("name"); it != body.end() && it->is_string()) patch.name = it->get<std::string>();
    if (auto it = body.find("icon"); it != body.end() && it->is_string()) patch.icon = it->get<std::string>();
    if (auto it = body.find("sortOrder"); it != body.end()) patch.sort_order = json_i64(*it);
    if (auto it = body.find("parentId"); it != body.end()) {
        // Separates two cases that an empty parent_id could not: without parentId in the body the
        // parent stays, while parentId null makes the group top-level.
        patch.parent_given = true;
        patch.parent_id = json_i64(*it);
    }
    return patch;
}

std::string checked_menu_group_name(const std::string& name) {
    std::string trimmed = text::trim(name);
    // Counted in characters after trimming, so 20 Chinese characters pass, while a name of blanks
    // counts 0 and is refused.
    std::size_t n = text::char_count(trimmed);
    if (n < 1 || n > max_name_chars) throw app_error_bad_request(msg::bad_name);
    return trimmed;
}

// Climbs from the proposed parent towards the root, looking for the group being moved. With 3
// under 2 and 2 under 1, moving 1 under 3 reads parent 2, then 1, and is refused. Moving 3
// directly under 1 finds no parent above 1 and passes.
void menu_group_parent_check(ReadDb& conn, std::int64_t group_id, std::optional<std::int64_t> parent_id) {
    if (!parent_id) return;
    if (*parent_id == group_id) throw app_error_bad_request(msg::parent_is_self);
    std::int64_t current = *parent_id;
    // The bound ends the walk even when stored links form a cycle. A parent with 63 ancestors
    // still passes: 63 lookups climb and the 64th finds the top.
    for (int i = 0; i < max_parent_lookups; ++i) {
        std::optional<std::int64_t> up;
        try {
            sql::Statement st = conn.query("SELECT parent_id FROM menu_groups WHERE id = ?1", current);
            if (st.step() && !st.is_null(0)) up = st.i64(0);
        } catch (const sql::Error&) {
            up.reset();  // an unreadable link ends the chain like a top-level group
        }
        if (!up) return;
        if (*up == group_id) throw app_error_bad_request(msg::parent_below);
        current = *up;
    }
    // The new parent has 64 or more ancestors (or sits in a cycle among other groups).
    throw app_error_bad_request(msg::too_deep);
}

std::optional<nlohmann::json> load_menu_group(ReadDb& conn, std::int64_t id) {
    static const std::string by_id = std::string(group_select) + " WHERE g.id = ?1";
    sql::Statement st = conn.query(by_id, id);
    if (!st.step()) return std::nullopt;
    return group_json(read_group_row(st));
}

http::Response list_menu_groups(AppState& state, http::Request& req) {
    authenticate_request(state, req);
    // The id decides between equal sort_order values, so the order does not vary between calls.
    static const std::string in_order = std::string(group_select) + " ORDER BY g.sort_order, g.id";
    std::vector<GroupRow> rows;
    {
        auto db = state.read_db();
        sql::Statement st = db->query(in_order);
        while (st.step()) rows.push_back(read_group_row(st));
    }
    nlohmann::json groups = nlohmann::json::array();
    for (GroupRow& row : rows) groups.push_back(group_json(std::move(row)));
    return http::json_reply(nlohmann::json{{"groups", std::move(groups)}});
}

http::Response create_menu_group(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    MenuGroupCreateReq body = req.json<MenuGroupCreateReq>();
    require_admin(user);
    std::string name = checked_menu_group_name(body.name);

    nlohmann::json group;
    {
        auto db = state.lock_db();
        // A new group has no children and cannot close a cycle, so the parent merely has to exist.
        if (body.parent_id && !group_exists(*db, *body.parent_id)) throw app_error_bad_request(msg::parent_missing);
        std::string now = now_timestamp();
        // Next position after every group; a largest value at the top of the range stays there
        // instead of overflowing.
        std::int64_t last = db->one<std::int64_t>("SELECT COALESCE(MAX(sort_order), 0) FROM menu_groups").value_or(0);
        std::int64_t sort_order = last == std::numeric_limits<std::int64_t>::max() ? last : last + 1;
        db->exec(
            "INSERT INTO menu_groups (name, icon, sort_order, parent_id, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
            name, body.icon, sort_order, body.parent_id, now);
        // Has to come before write_audit_log, whose own insert on this connection changes the last
        // row id.
        std::int64_t id = db->last_insert_rowid();
        group = load_menu_group(*db, id).value();
        write_audit_log(*db, actor_label(user), msg::audit_created, name, std::nullopt, "");
    }
    return http::json_reply(nlohmann::json{{"group", std::move(group)}});
}

http::Response update_menu_group(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    nlohmann::json body = req.json_value();
    require_admin(user);
    MenuGroupPatch patch = read_menu_group_patch(body);
    if (patch.name) patch.name = checked_menu_group_name(*patch.name);

    nlohmann::json group;
    {
        auto db = state.lock_db();
        // The field update and the parent update stand or fall together.
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        if (patch.parent_given && patch.parent_id) {
            if (!group_exists(*db, *patch.parent_id)) throw app_error_bad_request(msg::parent_missing);
            menu_group_parent_check(*db, id, patch.parent_id);
        }
        // An omitted field arrives as NULL and COALESCE keeps the stored value, so a patch with
        // just an icon leaves name and sort_order alone.
        std::int64_t changed = db->exec(
            "UPDATE menu_groups SET name = COALESCE(?1, name), icon = COALESCE(?2, icon), "
            "sort_order = COALESCE(?3, sort_order), updated_at = ?4 WHERE id = ?5",
            patch.name, patch.icon, patch.sort_order, now_timestamp(), id);
        if (changed == 0) throw app_error_not_found(msg::group_missing);
        // Kept apart from the UPDATE above because NULL is a real value here. COALESCE would take
        // it as not given, and a group could not become top-level.
        if (patch.parent_given) db->exec("UPDATE menu_groups SET parent_id = ?1 WHERE id = ?2", patch.parent_id, id);
        // Read on the same connection before the commit, so it already shows the new values; if it
        // fails, the commit is not reached.
        auto row = load_menu_group(*db, id);
        if (!row) throw app_error_not_found(msg::group_missing);
        group = std::move(*row);
        tx.commit();
    }
    return http::json_reply(nlohmann::json{{"group", std::move(group)}});
}

http::Response delete_menu_group(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    require_admin(user);

    {
        auto db = state.lock_db();
        std::optional<std::string> name;
        try {
            // Fetched before the delete, because the audit row still needs the name afterwards.
            name = db->one<std::string>("SELECT name FROM menu_groups WHERE id = ?1", id);
        } catch (const sql::Error&) {
            // A failed read is answered like a missing group, and nothing is deleted.
            name.reset();
        }
        if (!name) throw app_error_not_found(msg::group_missing);
        // The foreign keys detach the group's modules and make its child groups top-level.
        db->exec("DELETE FROM menu_groups WHERE id = ?1", id);
        write_audit_log(*db, actor_label(user), msg::audit_deleted, *name, std::nullopt, "");
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}
