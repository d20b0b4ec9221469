#pragma once
// Tasks: the committee's own work items, with their list, statistics and recycle bin. A task is
// live while deleted_at is NULL; deleting it only stamps deleted_at, and the bin keeps it until
// it is restored, purged, or purged by the hourly job seven days later.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/decode.hpp"

struct AppState;

// The four categories offered to choose from (a task may carry any other text too).
inline constexpr std::array<const char*, 4> TASK_CATEGORIES = {"日常办公", "党建工作", "民生服务", "其他"};

// Seven days, in seconds: how long a deleted task stays in the bin before the hourly purge.
inline constexpr std::int64_t TASK_TRASH_RETENTION = 604800;

// The 15 columns of the task object, in the order task_row_json reads them, and the joins they
// need; every task read appends its own WHERE (and may add columns after these).
inline constexpr const char* TASK_COLUMNS =
    "t.id, t.title, t.content, t.priority, t.deadline, t.assignee_id, t.status, t.category, t.remark, "
    "t.created_by, t.created_at, t.updated_by, t.updated_at, COALESCE(ua.display_name, '') AS assignee_name, "
    "COALESCE(uc.display_name, '') AS creator_name";
inline constexpr const char* TASK_SOURCE =
    "FROM tasks t LEFT JOIN users ua ON ua.id = t.assignee_id LEFT JOIN users uc ON uc.id = t.created_by";

// The task object of one row read with TASK_COLUMNS (keys in ascending byte order). A column of
// an unexpected type throws sql::Error.
nlohmann::json task_row_json(sql::Statement& row);

// The task object of the one row that query (which takes the id as ?1) yields; no row, like any
// other failure, throws sql::Error.
nlohmann::json load_task_json(ReadDb& conn, std::string_view query, std::int64_t task_id);

// Passes when user_id names an active account; otherwise, and when the lookup fails, throws the
// AppError 400 "分派的用户不存在或已停用".
void require_active_assignee(ReadDb& conn, std::int64_t user_id);

// ---- Request bodies ------------------------------------------------------------------------

struct TaskReq {
    std::string title;
    std::string content;
    std::string priority = "中";
    std::optional<std::string> deadline;  // an empty text is stored as no deadline
    std::optional<std::int64_t> assignee_id;
    std::string status = "待办";
    std::string category = "日常办公";
    std::string remark;
    static auto describe() {
        return http::record("CreateReq", http::def("title", &TaskReq::title), http::def("content", &TaskReq::content),
                            http::def("priority", &TaskReq::priority), http::opt("deadline", &TaskReq::deadline),
                            http::opt("assigneeId", &TaskReq::assignee_id), http::def("status", &TaskReq::status),
                            http::def("category", &TaskReq::category), http::def("remark", &TaskReq::remark));
    }
};

// Absent or null keeps a text as it is; deadline and assigneeId are cleared by null (and the
// deadline also by an empty text).
struct TaskUpdateReq {
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::string> priority;
    http::Nullable<std::string> deadline;
    http::Nullable<std::int64_t> assignee_id;
    std::optional<std::string> status;
    std::optional<std::string> category;
    std::optional<std::string> remark;
    static auto describe() {
        return http::record("UpdateReq", http::opt("title", &TaskUpdateReq::title),
                            http::opt("content", &TaskUpdateReq::content), http::opt("priority", &TaskUpdateReq::priority),
                            http::nullable("deadline", &TaskUpdateReq::deadline),
                            http::nullable("assigneeId", &TaskUpdateReq::assignee_id),
                            http::opt("status", &TaskUpdateReq::status), http::opt("category", &TaskUpdateReq::category),
                            http::opt("remark", &TaskUpdateReq::remark));
    }
};

// ---- Routes --------------------------------------------------------------------------------

// POST /api/tasks (administrators and holders of tasks:add)
http::Response create_task(AppState& state, http::Request& req);
// PATCH /api/tasks/{id} (administrators, tasks:manage, the creator, the assignee)
http::Response update_task(AppState& state, http::Request& req);
// DELETE /api/tasks/{id} (administrators, tasks:manage, the creator)
http::Response delete_task(AppState& state, http::Request& req);
// GET /api/tasks (administrators and holders of tasks:view)
http::Response list_tasks(AppState& state, http::Request& req);
// GET /api/tasks/stats (administrators and holders of tasks:view)
http::Response task_stats(AppState& state, http::Request& req);
// GET /api/tasks/trash (administrators and holders of tasks:view)
http::Response list_task_trash(AppState& state, http::Request& req);
// POST /api/tasks/{id}/restore (administrators, tasks:manage, the creator)
http::Response restore_task(AppState& state, http::Request& req);
// DELETE /api/tasks/{id}/purge (administrators and holders of tasks:manage)
http::Response purge_task(AppState& state, http::Request& req);

// The hourly purge of tasks deleted more than TASK_TRASH_RETENTION ago, on the caller's locked
// connection. Reports only through the log; never throws.
void purge_task_trash(WriteDb& conn);
