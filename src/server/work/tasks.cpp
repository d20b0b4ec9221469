/*
 * Serves the shared task list: create, change, delete, list, count, and a recycle bin with restore
 * and purge. A task is live while tasks.deleted_at is NULL; deleting only sets that column, and
 * purge_task and purge_task_trash later remove binned rows for good. A handler authenticates,
 * checks rights and input, works inside one database scope and replies after it. Where rights
 * depend on the creator or assignee, find_task reads the stored row first, under the same lock as
 * the write and its audit entry. Task JSON has one shape, built by task_row_json.
 */
#include "server/work/tasks.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <variant>
#include <vector>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/audit.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/permissions.hpp"
#include "server/core/state.hpp"
#include "server/records/record_filters.hpp"

namespace {

// The texts the browser shows, in one place.
namespace msg {
// The limits in these texts are typed out, so they must be changed together with title_max_chars,
// category_max_chars, content_max_bytes and remark_max_bytes.
constexpr const char* bad_title = "标题长度需为 1-80 字";
constexpr const char* bad_content = "任务内容超出长度上限(20KB)";
constexpr const char* bad_remark = "备注超出长度上限(2KB)";
constexpr const char* bad_priority = "优先级只能是 高/中/低";
constexpr const char* bad_status = "状态只能是 待办/进行中/已完成";
constexpr const char* bad_category = "分类长度需为 1-20 字";
constexpr const char* bad_deadline = "截止日期格式应为 YYYY-MM-DD";
constexpr const char* bad_assignee = "分派的用户不存在或已停用";
constexpr const char* no_permission = "没有权限执行此操作";
constexpr const char* update_refused = "只有管理员、创建人或被分派人可改";
constexpr const char* delete_refused = "只有创建人或拥有「任务管理」权限的角色可删";
constexpr const char* task_missing = "任务不存在";
constexpr const char* bad_status_filter = "筛选状态不合法";
constexpr const char* bad_priority_filter = "筛选优先级不合法";
constexpr const char* not_in_trash = "任务不在回收站或不存在";
constexpr const char* restore_refused = "只有创建人或管理员可恢复";
constexpr const char* audit_create = "新建任务";
constexpr const char* audit_update = "修改任务";
constexpr const char* audit_delete = "删除任务";
constexpr const char* audit_restore = "恢复任务";
constexpr const char* audit_purge = "彻底删除任务";
constexpr const char* detail_changed = "改动字段:";
constexpr const char* detail_restore = "从回收站恢复";
constexpr const char* detail_purge = "物理删除";
// The 7 days are fixed text here, while the cutoff comes from TASK_TRASH_RETENTION; a change to
// one needs a change to the other.
constexpr const char* purged_log = "tasks 回收站：自动清理 {} 条超 7 天的已删任务";
constexpr const char* purge_failed_log = "tasks 回收站自动清理失败: {}";
}  // namespace msg

auto& log() {
    static auto lg = logging::get("app_lib::server::tasks");
    return lg;
}

// tasks:view opens the list, the statistics and the recycle bin, tasks:add the creation.
// tasks:manage lets its holder change, delete and restore tasks of others, and purge_task accepts
// nothing else.
constexpr const char* key_view = "tasks:view";
constexpr const char* key_add = "tasks:add";
constexpr const char* key_manage = "tasks:manage";

// Title and category are measured in characters, content and remark in bytes. 20480 is 20 * 1024,
// so content made of three-byte UTF-8 Chinese characters ends at 6826 of them.
constexpr std::size_t title_max_chars = 80;
constexpr std::size_t category_max_chars = 20;
constexpr std::size_t content_max_bytes = 20480;
constexpr std::size_t remark_max_bytes = 2048;
constexpr std::int64_t list_page_size = 50;
constexpr std::int64_t trash_page_size = 20;
constexpr std::int64_t max_page_size = 1000;

// The open statuses, as the SQL of every "open task" test writes them.
constexpr const char* open_condition = "t.status IN ('待办', '进行中')";

nlohmann::json nullable_text_col(sql::Statement& st, int col) {
    if (auto v = column_opt_text(st, col)) return *v;
    return nullptr;
}
nlohmann::json nullable_int_col(sql::Statement& st, int col) {
    if (auto v = column_opt_integer(st, col)) return *v;
    return nullptr;
}

// ---- Field checks ----------------------------------------------------------------------

// The fields one write sends, trimmed where they are stored trimmed; nullptr = not sent.
struct SentFields {
    // create_task and update_task fill this struct by position, and its members share one type, so
    // reordering them would compile and swap the checks. The pointers borrow strings that must
    // live until check_fields returns.
    const std::string* title = nullptr;
    const std::string* content = nullptr;
    const std::string* remark = nullptr;
    const std::string* priority = nullptr;
    const std::string* status = nullptr;
    const std::string* category = nullptr;
    const std::string* deadline = nullptr;
};

bool chars_between(const std::string& s, std::size_t lo, std::size_t hi) {
    std::size_t n = text::char_count(s);
    return n >= lo && n <= hi;
}

// The checks in their fixed order; the first failure answers.
void check_fields(const SentFields& f) {
    // A field not sent is not checked, which lets a partial update share these rules with a
    // creation. Title and category arrive trimmed, so one made of blanks has 0 characters and is
    // refused.
    if (f.title && !chars_between(*f.title, 1, title_max_chars)) throw app_error_bad_request(msg::bad_title);
    if (f.content && f.content->size() > content_max_bytes) throw app_error_bad_request(msg::bad_content);
    if (f.remark && f.remark->size() > remark_max_bytes) throw app_error_bad_request(msg::bad_remark);
    if (f.priority && *f.priority != "高" && *f.priority != "中" && *f.priority != "低")
        throw app_error_bad_request(msg::bad_priority);
    if (f.status && *f.status != "待办" && *f.status != "进行中" && *f.status != "已完成")
        throw app_error_bad_request(msg::bad_status);
    if (f.category && !chars_between(*f.category, 1, category_max_chars)) throw app_error_bad_request(msg::bad_category);
    // Only the strict form is taken: a date like 2025-3-1 would sort after 2025-12-01 as text.
    if (f.deadline && !f.deadline->empty() && !parse_iso_date(*f.deadline)) throw app_error_bad_request(msg::bad_deadline);
}

// An empty deadline means no deadline: kept as '' it would sort before every date and count
// as overdue.
std::optional<std::string> stored_deadline(const std::optional<std::string>& sent) {
    if (!sent || sent->empty()) return std::nullopt;
    return sent;
}

// ---- Query map -------------------------------------------------------------------------

// The value of a query key; an empty value counts as absent.
std::optional<std::string> query_value(const std::map<std::string, std::string>& q, const char* key) {
    // So a bare status= in the URL filters nothing instead of being refused as an unknown status.
    auto it = q.find(key);
    if (it == q.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

struct Paging {
    std::int64_t limit;
    std::int64_t offset;
};

// page from 1, pageSize clamped to 1..1000; what is not an integer takes the default. A page far
// beyond the end saturates instead of overflowing and reads as an empty page.
Paging read_paging(const std::map<std::string, std::string>& q, std::int64_t default_size) {
    std::optional<std::int64_t> page, size;
    if (auto v = query_value(q, "page")) page = text::parse_i64(*v);
    if (auto v = query_value(q, "pageSize")) size = text::parse_i64(*v);
    // The limit is at least 1 whatever was sent, which the division below relies on: pageSize 0
    // gives 1, 5000 gives 1000.
    std::int64_t limit = size ? std::clamp<std::int64_t>(*size, 1, max_page_size) : default_size;
    // Page 3 at size 20 skips 2 * 20 = 40 rows; page 0 or a negative one reads as page 1. Dividing
    // the maximum by the limit detects an overflow before the multiplication could cause it.
    std::int64_t before = page ? std::max<std::int64_t>(*page, 1) - 1 : 0;
    std::int64_t offset =
        before > std::numeric_limits<std::int64_t>::max() / limit ? std::numeric_limits<std::int64_t>::max() : before * limit;
    return {limit, offset};
}

using Param = std::variant<std::int64_t, std::string>;

// SQLite numbers bindings from 1 and plain ? marks from left to right, so params must follow the
// order of the marks in the SQL.
void bind_params(sql::Statement& st, const std::vector<Param>& params) {
    int i = 0;
    for (const Param& p : params) std::visit([&](const auto& v) { st.bind(++i, v); }, p);
}

// Collects SQL conditions and their values side by side; both grow in the same order, which keeps
// each value on its own ?. The first condition is preset, so the list shows no binned task and
// where() is never empty.
struct Filter {
    std::vector<std::string> conditions{"t.deleted_at IS NULL"};
    std::vector<Param> params;

    // condition must hold as many ? as there are values, and its own parentheses if it contains
    // OR, since where() joins with AND. Request values belong in values, not in the SQL text.
    void add(std::string condition, std::vector<Param> values = {}) {
        conditions.push_back(std::move(condition));
        for (Param& v : values) params.push_back(std::move(v));
    }
    std::string where() const {
        std::string out;
        for (const std::string& c : conditions) out += (out.empty() ? "" : " AND ") + c;
        return out;
    }
};

// The list's conditions, in their fixed order; a refused status, priority or date answers 400
// before the database is touched.
Filter task_filter(const std::map<std::string, std::string>& q) {
    Filter f;
    std::string today = today_local();
    // Overdue means still open with a deadline before today: a task due today is not overdue, nor
    // is a finished one. The status value 逾期 is not among the stored ones and maps to this
    // condition.
    std::string overdue = std::string(open_condition) + " AND t.deadline IS NOT NULL AND t.deadline < ?";
    if (auto status = query_value(q, "status")) {
        if (*status == "逾期") f.add(overdue, {today});
        else if (*status == "待办" || *status == "进行中" || *status == "已完成") f.add("t.status = ?", {*status});
        else throw app_error_bad_request(msg::bad_status_filter);
    }
    if (auto priority = query_value(q, "priority")) {
        if (*priority != "高" && *priority != "中" && *priority != "低") throw app_error_bad_request(msg::bad_priority_filter);
        f.add("t.priority = ?", {*priority});
    }
    if (auto category = query_value(q, "category")) f.add("t.category = ?", {*category});
    if (auto assignee = query_value(q, "assignee")) {
        // 0 asks for tasks without an assignee. Text that is not an integer adds no condition, so
        // the list stays unfiltered by assignee.
        if (auto id = text::parse_i64(*assignee)) {
            if (*id == 0) f.add("t.assignee_id IS NULL");
            else f.add("t.assignee_id = ?", {*id});
        }
    }
    if (auto keyword = query_value(q, "keyword"); keyword && !text::trim(*keyword).empty()) {
        // The pattern keeps the keyword as typed, surrounding blanks included.
        std::string pattern = escape_like(*keyword);
        // The pattern is bound twice because each ? takes its own value. Without the parentheses
        // the OR would split the chain of AND conditions and let binned tasks in.
        f.add("(t.title LIKE ? ESCAPE '\\' OR t.content LIKE ? ESCAPE '\\')", {pattern, pattern});
    }
    // An unknown range is ignored, unlike an unknown status. On 2025-03-10 upcoming means open
    // tasks due 2025-03-11 to 2025-03-17; the today, tomorrow, week and month ranges take finished
    // tasks as well. Deadlines are ISO texts, so comparing them as text compares the dates.
    if (auto range = query_value(q, "dateRange")) {
        if (*range == "today") f.add("t.deadline = ?", {today});
        else if (*range == "tomorrow") f.add("t.deadline = ?", {date_plus_days(1)});
        else if (*range == "overdue") f.add(overdue, {today});
        else if (*range == "upcoming")
            f.add(std::string(open_condition) + " AND t.deadline > ? AND t.deadline <= ?", {today, date_plus_days(7)});
        else if (*range == "thisWeek") {
            auto [monday, sunday] = this_week_range();
            f.add("t.deadline >= ? AND t.deadline <= ?", {monday, sunday});
        } else if (*range == "thisMonth") {
            auto [first, last] = this_month_range();
            f.add("t.deadline >= ? AND t.deadline <= ?", {first, last});
        }
    }
    // Both ends are included and add to a dateRange, so the two narrow each other. The operator
    // comes from this fixed table, the date is bound. A task without a deadline fails either
    // comparison, as NULL does in SQL.
    for (auto [key, op] : {std::pair{"dateStart", ">="}, std::pair{"dateEnd", "<="}}) {
        if (auto date = query_value(q, key)) {
            if (!parse_iso_date(*date)) throw app_error_bad_request(msg::bad_deadline);
            f.add(fmt::format("t.deadline {} ?", op), {*date});
        }
    }
    return f;
}

// The ranks replace the text order of the Chinese words. Status counts before priority, so a 待办
// task of priority 低 stands above a 进行中 one of priority 高. Within equal ranks tasks without a
// deadline come last, and the unique id settles ties, so pages of an unchanged list do not
// overlap.
constexpr const char* list_order =
    " ORDER BY CASE t.status WHEN '待办' THEN 0 WHEN '进行中' THEN 1 ELSE 2 END,"
    " CASE t.priority WHEN '高' THEN 0 WHEN '中' THEN 1 ELSE 2 END,"
    " CASE WHEN t.deadline IS NULL THEN 1 ELSE 0 END, t.deadline ASC, t.id DESC";

std::string task_by_id_query() { return fmt::format("SELECT {} {} WHERE t.id = ?1", TASK_COLUMNS, TASK_SOURCE); }

std::int64_t count_of(sql::Statement& st) {
    if (!st.step()) throw sql::Error(SQLITE_ERROR, "count query returned no row");
    return column_integer(st, 0);
}

// A task without a stored creator gives false for every user, so only the other rights can open
// it.
bool is_creator(const std::optional<std::int64_t>& created_by, const CurrentUser& user) {
    return created_by && *created_by == user.id;
}

struct StoredTask {
    std::optional<std::int64_t> created_by;
    std::optional<std::int64_t> assignee_id;
    std::string title;
};

// The task with this id, live or (binned) in the recycle bin. No such row, and any failure of
// the read, answers 404 with the given text.
StoredTask find_task(ReadDb& conn, std::int64_t id, bool binned, const char* missing) {
    try {
        // The flag keeps the two sides apart: changing or deleting a binned task, and restoring or
        // purging a live one, all end in 404.
        sql::Statement st = conn.query(std::string("SELECT created_by, assignee_id, title FROM tasks WHERE id = ?1 AND ") +
                                           (binned ? "deleted_at IS NOT NULL" : "deleted_at IS NULL"),
                                       id);
        if (st.step())
            return {column_opt_integer(st, 0), column_opt_integer(st, 1), column_text(st, 2)};
    } catch (const sql::Error&) {
    }
    throw app_error_not_found(missing);
}

}  // namespace

// ---- Task objects ----------------------------------------------------------------------

nlohmann::json task_row_json(sql::Statement& row) {
    // The numbers are positions in TASK_COLUMNS. A column added there must be matched here, and it
    // shifts the deleted_at that list_task_trash reads at position 15.
    return {{"id", column_integer(row, 0)},
            {"title", column_text(row, 1)},
            {"content", column_text(row, 2)},
            {"priority", column_text(row, 3)},
            {"deadline", nullable_text_col(row, 4)},
            {"assigneeId", nullable_int_col(row, 5)},
            {"status", column_text(row, 6)},
            {"category", column_text(row, 7)},
            {"remark", column_text(row, 8)},
            {"createdBy", nullable_int_col(row, 9)},
            {"createdAt", column_text(row, 10)},
            {"updatedBy", nullable_int_col(row, 11)},
            {"updatedAt", column_text(row, 12)},
            {"assigneeName", column_text(row, 13)},
            {"creatorName", column_text(row, 14)}};
}

// query takes the id as its single parameter and selects TASK_COLUMNS in order. A missing row is
// an sql::Error rather than a 404, because the callers here have just written or found the task
// under the same lock.
nlohmann::json load_task_json(ReadDb& conn, std::string_view query, std::int64_t task_id) {
    sql::Statement st = conn.query(query, task_id);
    if (!st.step()) throw sql::Error(SQLITE_NOTFOUND, fmt::format("task {} not found after writing it", task_id));
    return task_row_json(st);
}

// Refuses an unknown user, one who is not active and a failed read alike with a 400.
void require_active_assignee(ReadDb& conn, std::int64_t user_id) {
    bool active = false;
    try {
        active = conn.one<std::int64_t>("SELECT 1 FROM users WHERE id = ?1 AND status = 'active'", user_id).has_value();
    } catch (const sql::Error&) {
        active = false;
    }
    if (!active) throw app_error_bad_request(msg::bad_assignee);
}

// ---- Writes ----------------------------------------------------------------------------

http::Response create_task(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    TaskReq body = req.json<TaskReq>();
    if (!holds_permission(user, key_add)) throw app_error_forbidden(msg::no_permission);
    std::string title = text::trim(body.title);
    std::string category = text::trim(body.category);
    check_fields({&title, &body.content, &body.remark, &body.priority, &body.status, &category,
                  body.deadline ? &*body.deadline : nullptr});

    nlohmann::json task;
    {
        auto db = state.lock_db();
        if (body.assignee_id) require_active_assignee(*db, *body.assignee_id);
        std::string now = now_timestamp();
        // ?9 and ?10 are each used twice: the creator is also the first updater, with the same
        // time in created_at and updated_at.
        db->exec(
            "INSERT INTO tasks (title, content, priority, deadline, assignee_id, status, category, remark, created_by, "
            "created_at, updated_by, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?9, ?10)",
            title, body.content, body.priority, stored_deadline(body.deadline), body.assignee_id, body.status, category,
            body.remark, user.id, now);
        // Read at once, because a further insert into a rowid table on this connection would
        // replace it.
        std::int64_t id = db->last_insert_rowid();
        task = load_task_json(*db, task_by_id_query(), id);
        write_audit_log(*db, actor_label(user), msg::audit_create, title, id, "");
    }
    return http::json_reply(nlohmann::json{{"task", std::move(task)}});
}

http::Response update_task(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    TaskUpdateReq body = req.json<TaskUpdateReq>();
    std::optional<std::string> title = text::trim_optional(body.title);
    std::optional<std::string> category = text::trim_optional(body.category);
    auto sent = [](const std::optional<std::string>& s) { return s ? &*s : nullptr; };
    check_fields({sent(title), sent(body.content), sent(body.remark), sent(body.priority), sent(body.status),
                  sent(category), sent(body.deadline.value)});

    nlohmann::json task;
    {
        auto db = state.lock_db();
        StoredTask stored = find_task(*db, id, false, msg::task_missing);
        bool allowed = holds_permission(user, key_manage) || is_creator(stored.created_by, user) ||
                       (stored.assignee_id && *stored.assignee_id == user.id);
        if (!allowed) throw app_error_forbidden(msg::update_refused);
        // A null assignee clears the assignment and passes unchecked. When the field is not sent,
        // the stored assignee is not tested again.
        if (body.assignee_id.value) require_active_assignee(*db, *body.assignee_id.value);

        // Labels name the fields that were sent, not those whose value differs: sending the old
        // title again is still recorded. For deadline and assignee, present is asked, as a sent
        // null is a change too.
        std::vector<std::string> labels;
        auto label = [&](bool changes, const char* name) {
            if (changes) labels.emplace_back(name);
        };
        label(title.has_value(), "标题");
        label(body.content.has_value(), "内容");
        label(body.priority.has_value(), "优先级");
        label(body.deadline.present, "截止日");
        label(body.assignee_id.present, "分派人");
        label(body.status.has_value(), "状态");
        label(category.has_value(), "分类");
        label(body.remark.has_value(), "备注");

        // A body with none of these fields writes nothing and leaves updated_at and the audit log
        // alone, yet the reply still carries the task.
        if (!labels.empty()) {
            // COALESCE keeps the column when a field was not sent. Deadline and assignee can be
            // cleared, so NULL cannot also mean not sent, and a flag decides: a deadline sent as
            // empty text has ?7 true and ?8 NULL and is cleared; one not sent has ?7 false and
            // stays.
            db->exec(
                "UPDATE tasks SET title = COALESCE(?1, title), content = COALESCE(?2, content), "
                "priority = COALESCE(?3, priority), status = COALESCE(?4, status), category = COALESCE(?5, category), "
                "remark = COALESCE(?6, remark), deadline = CASE WHEN ?7 THEN ?8 ELSE deadline END, "
                "assignee_id = CASE WHEN ?9 THEN ?10 ELSE assignee_id END, updated_by = ?11, updated_at = ?12 "
                "WHERE id = ?13 AND deleted_at IS NULL",
                title, body.content, body.priority, body.status, category, body.remark, body.deadline.present,
                stored_deadline(body.deadline.value), body.assignee_id.present, body.assignee_id.value, user.id,
                now_timestamp(), id);
        }
        task = load_task_json(*db, task_by_id_query(), id);
        if (!labels.empty()) {
            std::string detail = msg::detail_changed;
            for (std::size_t i = 0; i < labels.size(); ++i) detail += (i ? "、" : "") + labels[i];
            // Logged under the title from before this update. Title and status sent together give
            // the detail 改动字段:标题、状态.
            write_audit_log(*db, actor_label(user), msg::audit_update, stored.title, id, detail);
        }
    }
    return http::json_reply(nlohmann::json{{"task", std::move(task)}});
}

http::Response delete_task(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    {
        auto db = state.lock_db();
        StoredTask stored = find_task(*db, id, false, msg::task_missing);
        // Being the assignee is not enough here, unlike in update_task.
        if (!holds_permission(user, key_manage) && !is_creator(stored.created_by, user))
            throw app_error_forbidden(msg::delete_refused);
        // The row stays with its other fields, so restore_task can bring it back. deleted_at also
        // starts the time after which purge_task_trash removes it.
        db->exec("UPDATE tasks SET deleted_at = ?1, updated_at = ?1, updated_by = ?2 WHERE id = ?3", now_timestamp(),
                 user.id, id);
        write_audit_log(*db, actor_label(user), msg::audit_delete, stored.title, id, "");
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// ---- List and statistics ---------------------------------------------------------------

http::Response list_tasks(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::map<std::string, std::string> q = req.query_map();
    if (!holds_permission(user, key_view)) throw app_error_forbidden(msg::no_permission);
    Paging paging = read_paging(q, list_page_size);
    Filter filter = task_filter(q);
    std::string where = filter.where();

    std::int64_t total = 0;
    nlohmann::json tasks = nlohmann::json::array();
    {
        auto db = state.read_db();
        // The conditions name only the alias t, so this bare FROM is enough, and the same where
        // and params serve both statements.
        sql::Statement count(*db, "SELECT COUNT(*) FROM tasks t WHERE " + where);
        bind_params(count, filter.params);
        total = count_of(count);

        sql::Statement page(*db, fmt::format("SELECT {} {} WHERE {}{} LIMIT ? OFFSET ?", TASK_COLUMNS, TASK_SOURCE, where,
                                             list_order));
        // LIMIT and OFFSET are the last marks in the SQL, so their values go after the filter's,
        // in this order.
        std::vector<Param> params = filter.params;
        params.emplace_back(paging.limit);
        params.emplace_back(paging.offset);
        bind_params(page, params);
        while (page.step()) tasks.push_back(task_row_json(page));
    }
    return http::json_reply(nlohmann::json{{"tasks", std::move(tasks)},
                                           {"total", total},
                                           {"categories", nlohmann::json(TASK_CATEGORIES)}});
}

http::Response task_stats(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    if (!holds_permission(user, key_view)) throw app_error_forbidden(msg::no_permission);

    nlohmann::json reply;
    {
        auto db = state.read_db();
        std::string today = today_local();
        std::string week_end = date_plus_days(7);
        // One pass over the live tasks gives all five numbers. total includes finished tasks; the
        // other four count open ones. On 2025-03-10 todayDue is that day, upcoming 2025-03-11 to
        // 2025-03-17 and overdue anything earlier, so no task falls into two of these. SUM over no
        // rows is NULL, hence COALESCE.
        sql::Statement st = db->query(
            fmt::format("SELECT COUNT(*),"
                        " COALESCE(SUM(CASE WHEN {0} THEN 1 ELSE 0 END), 0),"
                        " COALESCE(SUM(CASE WHEN {0} AND t.deadline = ?1 THEN 1 ELSE 0 END), 0),"
                        " COALESCE(SUM(CASE WHEN {0} AND t.deadline > ?1 AND t.deadline <= ?2 THEN 1 ELSE 0 END), 0),"
                        " COALESCE(SUM(CASE WHEN {0} AND t.deadline IS NOT NULL AND t.deadline < ?1 THEN 1 ELSE 0 END), 0)"
                        " FROM tasks t WHERE t.deleted_at IS NULL",
                        open_condition),
            today, week_end);
        if (!st.step()) throw sql::Error(SQLITE_ERROR, "task statistics returned no row");
        reply = {{"total", column_integer(st, 0)},
                 {"todo", column_integer(st, 1)},
                 {"todayDue", column_integer(st, 2)},
                 {"upcoming", column_integer(st, 3)},
                 {"overdue", column_integer(st, 4)},
                 {"byCategory", nlohmann::json::object()}};
        sql::Statement groups = db->query(fmt::format(
            "SELECT t.category, COUNT(*) FROM tasks t WHERE t.deleted_at IS NULL AND {} GROUP BY t.category", open_condition));
        while (groups.step()) reply["byCategory"][column_text(groups, 0)] = column_integer(groups, 1);
    }
    return http::json_reply(reply);
}

// ---- Recycle bin -----------------------------------------------------------------------

http::Response list_task_trash(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::map<std::string, std::string> q = req.query_map();
    if (!holds_permission(user, key_view)) throw app_error_forbidden(msg::no_permission);
    Paging paging = read_paging(q, trash_page_size);

    std::int64_t total = 0;
    nlohmann::json tasks = nlohmann::json::array();
    {
        auto db = state.read_db();
        sql::Statement count = db->query("SELECT COUNT(*) FROM tasks WHERE deleted_at IS NOT NULL");
        total = count_of(count);
        // The latest deletion comes first; the id settles equal times. deleted_at is selected
        // after TASK_COLUMNS, which puts it at position 15.
        sql::Statement page = db->query(
            fmt::format("SELECT {}, t.deleted_at {} WHERE t.deleted_at IS NOT NULL ORDER BY t.deleted_at DESC, t.id DESC "
                        "LIMIT ?1 OFFSET ?2",
                        TASK_COLUMNS, TASK_SOURCE),
            paging.limit, paging.offset);
        while (page.step()) {
            nlohmann::json entry = task_row_json(page);
            entry["deletedAt"] = column_text(page, 15);
            tasks.push_back(std::move(entry));
        }
    }
    return http::json_reply(nlohmann::json{{"tasks", std::move(tasks)}, {"total", total}});
}

http::Response restore_task(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    {
        auto db = state.lock_db();
        StoredTask stored = find_task(*db, id, true, msg::not_in_trash);
        if (!holds_permission(user, key_manage) && !is_creator(stored.created_by, user))
            throw app_error_forbidden(msg::restore_refused);
        // Clearing deleted_at is enough, as the deletion left status, deadline and assignee
        // untouched. The restoring user becomes updated_by.
        db->exec("UPDATE tasks SET deleted_at = NULL, updated_by = ?1, updated_at = ?2 WHERE id = ?3", user.id,
                 now_timestamp(), id);
        write_audit_log(*db, actor_label(user), msg::audit_restore, stored.title, id, msg::detail_restore);
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response purge_task(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    if (!holds_permission(user, key_manage)) throw app_error_forbidden(msg::no_permission);
    {
        auto db = state.lock_db();
        // Read before the delete, since the audit entry needs the title of a row that is then
        // gone.
        StoredTask stored = find_task(*db, id, true, msg::not_in_trash);
        db->exec("DELETE FROM tasks WHERE id = ?1 AND deleted_at IS NOT NULL", id);
        write_audit_log(*db, actor_label(user), msg::audit_purge, stored.title, id, msg::detail_purge);
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// Removes binned tasks past the retention time without audit entries. A failure is logged and not
// passed on, so the caller continues.
void purge_task_trash(WriteDb& conn) {
    try {
        // The comparison is on text, so the cutoff must have the format in which deleted_at was
        // stored. A task deleted exactly at the cutoff stays until a later run.
        std::string cutoff = format_timestamp(clk::current().now() - std::chrono::seconds(TASK_TRASH_RETENTION));
        std::int64_t purged = conn.exec("DELETE FROM tasks WHERE deleted_at IS NOT NULL AND deleted_at < ?1", cutoff);
        if (purged > 0) log()->info(msg::purged_log, purged);
    } catch (const std::exception& e) {
        log()->warn(msg::purge_failed_log, e.what());
    }
}
