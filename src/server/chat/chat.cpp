/*
 * Serves the chat feature over HTTP from SQLite tables and pushes JSON events to connected users.
 * Handlers authenticate the caller, check the input, then take the database, test membership or
 * file access, and read or write. Those that change a group or send a message let go of the
 * database before they broadcast through the hub, which is shared state under its own mutex. Each
 * upload pairs a file in one folder with a chat_files row; while the two are out of step the file
 * carries a pending name, and settle_chat_files resolves leftovers by the rows.
 */
#include "server/chat/chat.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/core/authentication.hpp"
#include "server/core/data_folder_parts.hpp"
#include "server/core/error.hpp"
#include "server/core/fts.hpp"
#include "server/core/state.hpp"
#include "server/files/backups.hpp"
#include "server/files/files.hpp"

namespace fs = std::filesystem;

namespace {

auto& log() {
    // A function-local static is set up on the first call, so the logger is not fetched during
    // static initialisation of the program.
    static auto lg = logging::get("app_lib::server::chat");
    return lg;
}

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* not_member = "不是该会话成员";
constexpr const char* file_missing = "文件不存在";
constexpr const char* file_forbidden = "无权访问该文件";
constexpr const char* bad_group_kind = "kind 必须是 group 或 direct";
constexpr const char* bad_direct = "1v1 需且仅需 1 个对方用户";
constexpr const char* bad_group_name = "群名长度需为 1-30 字";
constexpr const char* no_members = "至少拉 1 个成员";
constexpr const char* too_many_members = "一次最多拉 100 个成员";
constexpr const char* nobody_to_add = "没有选择要拉的人";
constexpr const char* direct_no_add = "私聊不能拉人，请新建群聊";
constexpr const char* owner_cannot_leave = "群主不能退群，请先转让群主或解散群聊";
constexpr const char* group_missing = "会话不存在";
constexpr const char* bad_message_kind = "kind 必须是 text/image/file 之一";
constexpr const char* empty_message = "消息内容不能为空";
constexpr const char* message_too_long = "单条消息最多 5000 字";
constexpr const char* foreign_reply = "引用的消息不属于本会话";
constexpr const char* keyword_too_long = "关键词最多 60 字";
// The system lines are glued together from these pieces, so the spaces inside them matter: A
// inviting B and C is stored as "A 邀请 B、C 进群".
constexpr const char* created_suffix = " 创建了群聊";
constexpr const char* invited = " 邀请 ";
constexpr const char* invited_suffix = " 进群";
constexpr const char* name_separator = "、";
constexpr const char* left_suffix = " 退出了群聊";
constexpr const char* direct_fallback_name = "用户#";
constexpr const char* image_preview = "[图片]";
constexpr const char* file_preview = "[文件]";
constexpr const char* bad_file_name = "文件名不合法";
constexpr const char* refused_type = "不允许上传该类型文件（安全限制：svg/html/js/exe 等）";
constexpr const char* too_large = "文件不能超过 100MB";
constexpr const char* read_failed = "读取上传数据失败: ";
constexpr const char* empty_file = "文件内容为空";
constexpr const char* file_gone = "文件已被清理";
constexpr const char* bad_save_name = "文件名不合法（不能包含路径分隔符或 ..）";
constexpr const char* save_traversal = "文件名不合法（路径穿越检测）";
constexpr const char* save_exists = "文件管理中已存在同名文件「";
constexpr const char* save_exists_end = "」";
// From here on the texts go to the log and are format strings. The number of {} must match the
// arguments at the call: cleanup_done takes the deleted count first and the age in days second.
constexpr const char* cleanup_prepare = "聊天文件自动清理 prepare 失败: {}";
constexpr const char* cleanup_query = "聊天文件自动清理 query 失败: {}";
constexpr const char* cleanup_delete = "聊天文件自动清理 delete 失败: {}";
constexpr const char* cleanup_done = "聊天文件自动清理：删除 {} 条超 {} 天且无引用的记录";
constexpr const char* settle_failed = "聊天文件启动整理失败: {}";
}  // namespace msg

constexpr std::size_t max_group_name_chars = 30;
constexpr std::size_t max_members_per_request = 100;
constexpr std::size_t max_message_chars = 5000;
constexpr std::size_t preview_chars = 40;
// A request for newer messages reads one row more than this; the extra row is dropped and serves
// just to tell that more remain.
constexpr std::int64_t newer_window = 500;
constexpr std::int64_t default_page = 50;
constexpr std::int64_t max_page = 200;
constexpr std::size_t max_keyword_chars = 60;
constexpr std::int64_t max_search_hits = 100;
// Compared with std::string::size, so this limit counts bytes where the others count characters:
// 67 characters of three bytes each make 201 bytes and are refused.
constexpr std::size_t max_file_name_bytes = 200;
constexpr std::int64_t cleanup_age_days = 90;
constexpr std::int64_t cleanup_age_seconds = cleanup_age_days * 86400;
// Bounds the rows of one cleanup run and with them the number of placeholders in its DELETE, so it
// must stay below SQLite's limit on bound variables.
constexpr std::int64_t cleanup_batch = 5000;

// Atomic because the limit can be replaced from one thread while request threads read it, without
// a lock.
std::atomic<std::uint64_t> upload_limit{default_chat_upload_limit};

// ---- Column reads ---------------------------------------------------------------------------

nlohmann::json text_json(sql::Statement& st, int col) { return column_text(st, col); }
nlohmann::json int_json(sql::Statement& st, int col) { return column_integer(st, col); }
// NULL becomes null; any other type than the column's own fails the row.
nlohmann::json opt_text_json(sql::Statement& st, int col) {
    if (st.is_null(col)) return nullptr;
    return text_json(st, col);
}
nlohmann::json opt_int_json(sql::Statement& st, int col) {
    if (st.is_null(col)) return nullptr;
    return int_json(st, col);
}

// The column order is a contract with chat_message_row, which reads by position. The LEFT JOIN
// keeps messages whose sender has no users row, and the text ends in a space because callers
// append their WHERE clause directly.
const char* message_select =
    "SELECT m.id, m.group_id, m.sender_id, u.display_name, m.kind, m.content, m.reply_to, m.created_at, "
    "m.edited_at, m.recalled_at FROM chat_messages m LEFT JOIN users u ON u.id = m.sender_id ";

// ---- Request records ------------------------------------------------------------------------

struct CreateGroupReq {
    // Has a default because a direct chat does not use it: create_chat_group replaces it with the
    // other user's display name.
    std::string name;
    std::string kind;
    std::vector<std::int64_t> member_ids;
    static auto describe() {
        return http::record("CreateGroupReq", http::def("name", &CreateGroupReq::name),
                            http::req("kind", &CreateGroupReq::kind), http::req("memberIds", &CreateGroupReq::member_ids));
    }
};

struct AddMemberReq {
    std::vector<std::int64_t> user_ids;
    static auto describe() { return http::record("AddMemberReq", http::req("userIds", &AddMemberReq::user_ids)); }
};

struct SendMessageReq {
    // For the kinds image and file this is JSON text that names an upload, such as {"fileId": 12}.
    // For text it is the message itself and is not parsed.
    std::string content;
    std::string kind;
    std::optional<std::int64_t> reply_to;
    static auto describe() {
        return http::record("SendMessageReq", http::req("content", &SendMessageReq::content),
                            http::req("kind", &SendMessageReq::kind), http::opt("replyTo", &SendMessageReq::reply_to));
    }
};

struct ReadReq {
    std::int64_t msg_id = 0;
    static auto describe() { return http::record("ReadReq", http::req("msgId", &ReadReq::msg_id)); }
};

struct ChatUploadQuery {
    std::string name;
    static auto describe() { return http::record("ChatUploadQuery", http::req("name", &ChatUploadQuery::name)); }
};

struct ChatFileQuery {
    // Looked at only when authentication from the request itself did not succeed; see
    // download_chat_file.
    std::string token;
    static auto describe() { return http::record("ChatFileQuery", http::def("token", &ChatFileQuery::token)); }
};

struct SaveToStorageReq {
    // Empty or "/" means the root of the file area.
    std::string path;
    // When absent, the file's original name is used. An empty string counts as given and is not
    // replaced by the original name.
    std::optional<std::string> name;
    static auto describe() {
        return http::record("SaveToStorageReq", http::def("path", &SaveToStorageReq::path),
                            http::opt("name", &SaveToStorageReq::name));
    }
};

// ---- Small helpers -------------------------------------------------------------------------

std::optional<std::int64_t> query_i64(const std::map<std::string, std::string>& q, const std::string& key) {
    auto it = q.find(key);
    // The caller cannot tell a missing key from a value that does not parse; both fall back to the
    // caller's default and do not fail the request.
    if (it == q.end()) return std::nullopt;
    return text::parse_i64(it->second);
}

// Must run inside the caller's transaction, so that the line and the change it reports are
// committed together. The kind 'system' keeps the line out of the unread counts of
// list_chat_groups, and last_msg_at is not updated here, so the line does not itself move the
// group up in the list.
void insert_system_line(WriteDb& conn, std::int64_t group_id, std::int64_t sender_id, const std::string& content,
                        const std::string& now) {
    conn.exec("INSERT INTO chat_messages (group_id, sender_id, kind, content, created_at) VALUES (?1, ?2, 'system', ?3, ?4)",
              group_id, sender_id, content, now);
}

// Reads the recipients in a short hold of its own (the change is committed and the lock of the
// change released), then pushes, holding no database lock.
void push_group_changed(AppState& state, std::int64_t group_id) {
    std::vector<std::int64_t> ids;
    {
        auto db = state.read_db();
        // Read after the change, so people just added are told and someone who just left is not.
        // If the read fails the list is empty and nobody is told, but the committed change stands.
        ids = chat_group_member_ids(*db, group_id);
    }
    chat_broadcast(chat_hub(state), ids, chat_event_group_changed(group_id));
}

// The id that an image or file message's trimmed content names under fileId, read by SQLite's
// JSON functions exactly as the access rule reads it: nothing when the content is not a JSON
// object or its fileId is not a number; a number that is no whole 64-bit value names no file.
std::optional<std::int64_t> content_file_id(ReadDb& conn, const std::string& content) {
    // Column 0 is the JSON type of fileId and column 1 its value. json_valid comes first because
    // json_type raises an error on malformed text. {"fileId": 12} gives 'integer' and 12,
    // {"fileId": 12.0} gives 'real' and 12.0, and {"fileId": "12"} gives 'text', which counts as
    // no id.
    sql::Statement st = conn.query(
        "SELECT CASE WHEN json_valid(?1) AND json_type(?1) = 'object' THEN json_type(?1, '$.fileId') END, "
        "CASE WHEN json_valid(?1) AND json_type(?1) = 'object' THEN json_extract(?1, '$.fileId') END",
        content);
    // The type is NULL when the content is not an object and also when the object has no fileId.
    if (!st.step() || st.is_null(0)) return std::nullopt;
    std::string type = st.text(0);
    if (type == "integer") return st.i64(1);
    // Strings, booleans and the like give nothing, and send_chat_message then stores the message
    // without looking up a file.
    if (type != "real") return std::nullopt;
    // A real is accepted when it is whole: 12.0 becomes 12, while 12.5 is answered as a missing
    // file. The range test must come before the cast, since converting a double outside the range
    // of int64 is undefined behaviour.
    double v = st.f64(1);
    // 2^63 is the first value past the range; every double below it that is whole converts.
    if (!std::isfinite(v) || v != std::floor(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0)
        throw app_error_not_found(msg::file_missing);
    return static_cast<std::int64_t>(v);
}

}  // namespace

// ---- Hub ------------------------------------------------------------------------------------

ChatHub new_chat_hub() { return std::make_shared<ChatHubState>(); }

namespace {
// Gives the hub a type of its own under which the services container can hold it. The member
// initialiser makes the hub together with the slot, so a new slot already has one.
struct ChatHubSlot {
    ChatHub hub = new_chat_hub();
};
}  // namespace

const ChatHub& chat_hub(AppState& state) { return state.services.get<ChatHubSlot>().hub; }

std::uint64_t next_chat_connection_id() {
    // One counter for the whole process, so ids differ between users as well as between the
    // connections of one user. The rising order is what chat_broadcast relies on for registration
    // order.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

void chat_hub_register(const ChatHub& hub, std::int64_t user_id, std::uint64_t connection_id,
                       ChatHubState::Sender sender) {
    std::lock_guard lock(hub->mutex);
    // The outer index creates the user's entry on the first connection. One user can hold several
    // connections, for instance two browser tabs, and each gets the frames; registering an id
    // again replaces its sender.
    hub->senders[user_id][connection_id] = std::move(sender);
}

void chat_hub_unregister(const ChatHub& hub, std::int64_t user_id, std::uint64_t connection_id) {
    std::lock_guard lock(hub->mutex);
    auto it = hub->senders.find(user_id);
    // An unknown user or connection is ignored, so a second unregister does no harm.
    if (it == hub->senders.end()) return;
    it->second.erase(connection_id);
    // Dropping the empty entry keeps the map from growing with users who are no longer connected.
    if (it->second.empty()) hub->senders.erase(it);
}

void chat_broadcast(const ChatHub& hub, const std::vector<std::int64_t>& user_ids, const nlohmann::json& event) {
    if (!hub || user_ids.empty()) return;
    // Turned into text once, before the mutex is taken, so that the cost is not repeated per
    // connection and does not hold up other users of the hub.
    const std::string frame = dump_json(event);
    // The senders run while this mutex is held. A sender that blocks therefore delays registering,
    // unregistering and other broadcasts. In return, once an unregister on another thread has come
    // back, no broadcast still calls that sender.
    std::lock_guard lock(hub->mutex);
    for (std::int64_t id : user_ids) {
        auto it = hub->senders.find(id);
        // Members without an open connection are passed over; they find the message through the
        // list and history requests. An id that occurs twice in user_ids would get the frame
        // twice.
        if (it == hub->senders.end()) continue;
        // Connection ids grow, so this is registration order.
        for (auto& [connection, send] : it->second) {
            try {
                send(frame);
            } catch (const std::exception&) {
                // A connection that cannot take the frame loses it; the others still get theirs.
            }
        }
    }
}

nlohmann::json chat_event_hello(std::int64_t user_id) { return {{"type", "hello"}, {"user", user_id}}; }
nlohmann::json chat_event_msg_new(nlohmann::json message_row) {
    return {{"type", "msg.new"}, {"message", std::move(message_row)}};
}
nlohmann::json chat_event_group_changed(std::int64_t group_id) {
    return {{"type", "group.changed"}, {"groupId", group_id}};
}

// ---- Row formats ----------------------------------------------------------------------------

nlohmann::json chat_group_row(sql::Statement& st) {
    // Anything but an integer reads as 0 in the two count columns, so these do not fail the row.
    // list_chat_groups puts real counts there; get_chat_group selects constant zeros, so unread
    // and memberCount are 0 in its reply whatever the group holds.
    auto count = [&](int col) -> std::int64_t { return st.column_type(col) == SQLITE_INTEGER ? st.i64(col) : 0; };
    return {{"id", int_json(st, 0)},
            {"name", text_json(st, 1)},
            {"kind", text_json(st, 2)},
            {"ownerId", int_json(st, 3)},
            {"avatarText", opt_text_json(st, 4)},
            {"createdAt", text_json(st, 5)},
            {"lastMsgAt", opt_text_json(st, 6)},
            {"lastMsgPreview", opt_text_json(st, 7)},
            {"unread", count(8)},
            {"memberCount", count(9)}};
}

// Reads by position and so depends on the column order of message_select and of the search query,
// which starts with the same ten columns. A sender without a users row gets an empty name, not
// null.
nlohmann::json chat_message_row(sql::Statement& st) {
    return {{"id", int_json(st, 0)},
            {"groupId", int_json(st, 1)},
            {"senderId", int_json(st, 2)},
            {"senderName", st.is_null(3) ? nlohmann::json("") : text_json(st, 3)},
            {"kind", text_json(st, 4)},
            {"content", text_json(st, 5)},
            {"replyTo", opt_int_json(st, 6)},
            {"createdAt", text_json(st, 7)},
            {"editedAt", opt_text_json(st, 8)},
            {"recalledAt", opt_text_json(st, 9)}};
}

nlohmann::json chat_search_row(sql::Statement& st) {
    nlohmann::json row = chat_message_row(st);
    // Column 10 comes right after the message's own columns 0 to 9, so a column added to the
    // message must move this index too.
    row["groupName"] = text_json(st, 10);
    return row;
}

nlohmann::json chat_member_row(sql::Statement& st) {
    return {{"userId", int_json(st, 0)},      {"role", text_json(st, 1)},        {"joinedAt", text_json(st, 2)},
            {"lastReadMsgId", int_json(st, 3)}, {"notify", text_json(st, 4)},      {"displayName", text_json(st, 5)},
            {"username", text_json(st, 6)},   {"status", text_json(st, 7)}};
}

nlohmann::json chat_contact_row(sql::Statement& st) {
    return {{"id", int_json(st, 0)}, {"username", text_json(st, 1)}, {"displayName", text_json(st, 2)}};
}

// ---- Shared database functions --------------------------------------------------------------

void is_chat_member(ReadDb& conn, std::int64_t group_id, std::int64_t user_id) {
    // Despite its name the function gives no answer: it returns for a member and throws for
    // anybody else, so a call on its own line is the whole check. An unknown group has no member
    // rows and is refused in the same way.
    bool member = false;
    try {
        member = conn.one<std::int64_t>("SELECT 1 FROM chat_members WHERE group_id = ?1 AND user_id = ?2", group_id,
                                        user_id)
                     .has_value();
    } catch (const sql::Error&) {
        // A failing check looks like a refusal to the client.
    }
    if (!member) throw app_error_forbidden(msg::not_member);
}

std::vector<std::int64_t> chat_group_member_ids(ReadDb& conn, std::int64_t group_id) {
    std::vector<std::int64_t> ids;
    try {
        sql::Statement st = conn.query("SELECT user_id FROM chat_members WHERE group_id = ?1", group_id);
        while (st.step()) ids.push_back(st.i64(0));
    } catch (const sql::Error&) {
        // Drops what was read so far. An empty list means that nobody is notified, which is milder
        // than failing a request whose change is already committed.
        return {};
    }
    return ids;
}

nlohmann::json load_chat_message(ReadDb& conn, std::int64_t message_id) {
    sql::Statement st = conn.query(std::string(message_select) + "WHERE m.id = ?1", message_id);
    // A missing row is raised as a database error and not as a not-found reply, because
    // send_chat_message asks for a row it has just written.
    if (!st.step()) throw sql::Error(SQLITE_NOTFOUND, "chat message " + std::to_string(message_id) + " not found");
    return chat_message_row(st);
}

// Access is granted in two ways: the caller uploaded the file, or an image or file message in a
// group the caller belongs to names it. An unknown id is answered as not found, a file that exists
// but is out of reach as forbidden. Leaving a group ends the access that came through its
// messages.
ChatFileRow load_accessible_chat_file(ReadDb& conn, std::int64_t user_id, std::int64_t file_id) {
    ChatFileRow row;
    try {
        sql::Statement st =
            conn.query("SELECT stored_name, original_name, uploader_id FROM chat_files WHERE id = ?1", file_id);
        // This passes through the handler below, which catches database errors only. A failed read
        // and a missing row give the client the same answer.
        if (!st.step()) throw app_error_not_found(msg::file_missing);
        row.stored_name = column_text(st, 0);
        row.original_name = column_text(st, 1);
        row.uploader_id = column_integer(st, 2);
    } catch (const sql::Error&) {
        throw app_error_not_found(msg::file_missing);
    }
    // The uploader needs no message. Without this shortcut a fresh upload could not be sent, since
    // send_chat_message makes this check before any message names the file.
    if (row.uploader_id == user_id) return row;
    // Stays false if the query fails, so an error refuses access. The kinds are restricted to
    // image and file because send_chat_message checks the file id of those two only; a text
    // message that happens to contain {"fileId": 5} must open nothing.
    bool shared = false;
    try {
        // One message whose content is not JSON must not fail the query for everybody.
        shared = conn.one<std::int64_t>(
                         "SELECT 1 FROM chat_messages m JOIN chat_members cm ON cm.group_id = m.group_id AND "
                         "cm.user_id = ?1 WHERE m.kind IN ('image', 'file') AND CASE WHEN json_valid(m.content) THEN "
                         "json_extract(m.content, '$.fileId') END = ?2 LIMIT 1",
                         user_id, file_id)
                     .has_value();
    } catch (const sql::Error&) {
    }
    // Reached for a file that exists, so the reply differs from the one for an unknown id.
    if (!shared) throw app_error_forbidden(msg::file_forbidden);
    return row;
}

// ---- Groups and members ---------------------------------------------------------------------

http::Response create_chat_group(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    CreateGroupReq body = req.json<CreateGroupReq>();
    const bool direct = body.kind == "direct";
    if (!direct && body.kind != "group") throw app_error_bad_request(msg::bad_group_kind);
    // The length check and the stored name both use the trimmed form, so a name of spaces counts
    // as 0 characters and is refused for a group.
    std::string group_name = text::trim(body.name);
    if (direct) {
        // A direct chat has exactly two people: the caller and one other id, which must not be the
        // caller's own.
        if (body.member_ids.size() != 1 || body.member_ids.front() == user.id)
            throw app_error_bad_request(msg::bad_direct);
    } else {
        std::size_t chars = text::char_count(group_name);
        if (chars < 1 || chars > max_group_name_chars) throw app_error_bad_request(msg::bad_group_name);
        if (body.member_ids.empty()) throw app_error_bad_request(msg::no_members);
        if (body.member_ids.size() > max_members_per_request) throw app_error_bad_request(msg::too_many_members);
    }

    // Lives outside the locked block because the push and the reply need it after the lock is
    // released.
    std::int64_t group_id = 0;
    {
        auto db = state.lock_db();
        if (direct) {
            // Looked up under the same hold as the creation, so one pair never gets two chats.
            std::optional<std::int64_t> existing;
            try {
                existing = db->one<std::int64_t>(
                    "SELECT g.id FROM chat_groups g JOIN chat_members a ON a.group_id = g.id AND a.user_id = ?1 "
                    "JOIN chat_members b ON b.group_id = g.id AND b.user_id = ?2 WHERE g.kind = 'direct' LIMIT 1",
                    user.id, body.member_ids.front());
            } catch (const sql::Error&) {
            }
            // The join is symmetric, so it does not matter who started the chat: if user 3 opened
            // one with user 8, a request from 8 for 3 finds it. Nothing changed, so no event is
            // pushed.
            if (existing) return http::json_reply(nlohmann::json{{"id", *existing}, {"reused", true}});
        }

        // Immediate mode takes SQLite's write lock at once and not at the first write. The group,
        // its members and its opening line become visible together at the commit.
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        // Read once, so the group, its memberships and the opening line carry the same time.
        const std::string now = now_timestamp();
        if (direct) {
            std::int64_t other = body.member_ids.front();
            std::optional<std::string> name;
            try {
                sql::Statement st = db->query("SELECT display_name FROM users WHERE id = ?1", other);
                if (st.step()) name = column_text(st, 0);
            } catch (const sql::Error&) {
            }
            // The fallback applies when the name could not be read: id 7 gives "用户#7". A display
            // name that was read but is empty is kept as it is.
            group_name = name ? *name : msg::direct_fallback_name + std::to_string(other);
        }
        // Stays NULL for an empty name, which has no first character to take.
        std::optional<std::string> avatar;
        if (!group_name.empty()) avatar = text::first_chars(group_name, 1);
        db->exec("INSERT INTO chat_groups (name, kind, owner_id, avatar_text, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                 group_name, body.kind, user.id, avatar, now);
        group_id = db->last_insert_rowid();
        db->exec("INSERT INTO chat_members (group_id, user_id, joined_at, role) VALUES (?1, ?2, ?3, 'owner')", group_id,
                 user.id, now);
        for (std::int64_t member : body.member_ids) {
            // The creator already has a row with the role 'owner' from the insert above, so a
            // request that lists the caller must not try to add them as a plain member.
            if (member == user.id) continue;
            db->exec("INSERT OR IGNORE INTO chat_members (group_id, user_id, joined_at, role) VALUES (?1, ?2, ?3, 'member')",
                     group_id, member, now);
        }
        // A direct chat starts without a system line.
        if (!direct) insert_system_line(*db, group_id, user.id, user.display_name + msg::created_suffix, now);
        tx.commit();
    }
    push_group_changed(state, group_id);
    return http::json_reply(nlohmann::json{{"id", group_id}, {"reused", false}});
}

http::Response get_chat_group(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    auto db = state.read_db();
    // Comes before the group is read, so an outsider gets the same refusal for a group that exists
    // and for one that does not.
    is_chat_member(*db, id, user.id);
    nlohmann::json group;
    {
        sql::Statement st = db->query(
            "SELECT id, name, kind, owner_id, avatar_text, created_at, last_msg_at, last_msg_preview, 0, 0 "
            "FROM chat_groups WHERE id = ?1",
            id);
        // Only a membership row left without its group gets this far.
        if (!st.step()) throw app_error_not_found(msg::group_missing);
        group = chat_group_row(st);
    }
    nlohmann::json members = nlohmann::json::array();
    // The inner join leaves out members who have no users row. The owner comes first, then admins,
    // then the rest, each set by the time of joining.
    sql::Statement st = db->query(
        "SELECT m.user_id, m.role, m.joined_at, m.last_read_msg_id, m.notify, u.display_name, u.username, u.status "
        "FROM chat_members m JOIN users u ON u.id = m.user_id WHERE m.group_id = ?1 "
        "ORDER BY CASE m.role WHEN 'owner' THEN 0 WHEN 'admin' THEN 1 ELSE 2 END, m.joined_at",
        id);
    while (st.step()) members.push_back(chat_member_row(st));
    return http::json_reply(nlohmann::json{{"group", std::move(group)}, {"members", std::move(members)}});
}

http::Response add_chat_members(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    AddMemberReq body = req.json<AddMemberReq>();
    if (body.user_ids.empty()) throw app_error_bad_request(msg::nobody_to_add);

    std::int64_t added = 0;
    {
        auto db = state.lock_db();
        is_chat_member(*db, id, user.id);
        // Read under the write lock, after the membership test. A missing row here means a
        // membership without a group, which is reported as a database error and not as a client
        // mistake.
        std::optional<std::string> kind = db->one<std::string>("SELECT kind FROM chat_groups WHERE id = ?1", id);
        if (!kind) throw sql::Error(SQLITE_NOTFOUND, "chat group " + std::to_string(id) + " has no kind");
        // A direct chat must keep its two people; the pair lookup in create_chat_group would
        // otherwise hand out a chat that others can read.
        if (*kind != "group") throw app_error_bad_request(msg::direct_no_add);

        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        const std::string now = now_timestamp();
        std::string names;
        for (std::int64_t member : body.user_ids) {
            // OR IGNORE turns an existing membership into 0 changed rows, so only real additions
            // are counted. With 9 already in the group, the ids 4, 4, 9 add one person: the first
            // 4 counts, the second 4 and the 9 are passed over.
            if (db->exec("INSERT OR IGNORE INTO chat_members (group_id, user_id, joined_at, role) "
                         "VALUES (?1, ?2, ?3, 'member')",
                         id, member, now) == 0)
                continue;
            ++added;
            try {
                sql::Statement st = db->query("SELECT display_name FROM users WHERE id = ?1", member);
                if (st.step()) {
                    std::string name = column_text(st, 0);
                    // Placed before a name and only when one is already there, so a person whose
                    // name could not be read leaves no stray separator.
                    if (!names.empty()) names += msg::name_separator;
                    names += name;
                }
            } catch (const sql::Error&) {
                // The member counts; only the name is left out of the line.
            }
        }
        // When everybody was already a member no line is written; the request still succeeds with
        // added as 0.
        if (added > 0)
            insert_system_line(*db, id, user.id, user.display_name + msg::invited + names + msg::invited_suffix, now);
        tx.commit();
    }
    push_group_changed(state, id);
    return http::json_reply(nlohmann::json{{"added", added}});
}

http::Response leave_chat_group(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    {
        auto db = state.lock_db();
        is_chat_member(*db, id, user.id);
        std::optional<std::string> role;
        try {
            sql::Statement st = db->query("SELECT role FROM chat_members WHERE group_id = ?1 AND user_id = ?2", id, user.id);
            if (st.step()) role = column_text(st, 0);
        } catch (const sql::Error&) {
        }
        // The membership test just passed under the same lock, so this is reached when the role
        // query itself fails.
        if (!role) throw app_error_not_found(msg::not_member);
        // Keeps a group from being left without its owner. create_chat_group gives the starter of
        // a direct chat the same role, so that person cannot leave it either.
        if (*role == "owner") throw app_error_bad_request(msg::owner_cannot_leave);

        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        db->exec("DELETE FROM chat_members WHERE group_id = ?1 AND user_id = ?2", id, user.id);
        // The line names the leaving user as sender although the membership is already gone; the
        // insert does not look at memberships. Both changes share the transaction, so neither is
        // kept alone.
        insert_system_line(*db, id, user.id, user.display_name + msg::left_suffix, now_timestamp());
        tx.commit();
    }
    push_group_changed(state, id);
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// ---- Conversation list and contacts ---------------------------------------------------------

http::Response list_chat_groups(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    nlohmann::json groups = nlohmann::json::array();
    auto db = state.read_db();
    // Unread are the messages after the member's read mark, system lines left out: with the mark
    // at 10 and messages 11 (system), 12 and 13, the count is 2. A group without a last message is
    // sorted by its creation time.
    sql::Statement st = db->query(
        "SELECT g.id, g.name, g.kind, g.owner_id, g.avatar_text, g.created_at, g.last_msg_at, g.last_msg_preview, "
        "COALESCE((SELECT COUNT(*) FROM chat_messages cm WHERE cm.group_id = g.id AND cm.id > m.last_read_msg_id "
        "AND cm.kind <> 'system'), 0), "
        "COALESCE((SELECT COUNT(*) FROM chat_members mm WHERE mm.group_id = g.id), 0) "
        "FROM chat_groups g JOIN chat_members m ON m.group_id = g.id AND m.user_id = ?1 "
        "ORDER BY COALESCE(g.last_msg_at, g.created_at) DESC",
        user.id);
    while (st.step()) groups.push_back(chat_group_row(st));
    return http::json_reply(nlohmann::json{{"groups", std::move(groups)}});
}

http::Response list_chat_contacts(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    nlohmann::json contacts = nlohmann::json::array();
    auto db = state.read_db();
    // The caller is left out because a direct chat with oneself is refused.
    sql::Statement st = db->query(
        "SELECT id, username, display_name FROM users WHERE status = 'active' AND id <> ?1 ORDER BY display_name", user.id);
    while (st.step()) contacts.push_back(chat_contact_row(st));
    return http::json_reply(nlohmann::json{{"contacts", std::move(contacts)}});
}

// ---- Messages, history and read marks -------------------------------------------------------

http::Response list_chat_messages(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    const auto query = req.query_map();
    // Selects between two modes: with since_id the caller catches up on newer messages, without it
    // the caller pages back through history. In the first mode hasMore speaks of newer messages,
    // in the second of older ones.
    std::optional<std::int64_t> since = query_i64(query, "since_id");

    nlohmann::json messages = nlohmann::json::array();
    bool has_more = false;
    auto db = state.read_db();
    is_chat_member(*db, id, user.id);
    // A value below 1 counts as absent and gives the newest page.
    if (since && *since >= 1) {
        // Oldest first, so that a client that is far behind can go on from the last id it received
        // without a gap. 501 rows are asked for to see whether the 500 returned are all.
        sql::Statement st = db->query(std::string(message_select) + "WHERE m.group_id = ?1 AND m.id > ?2 ORDER BY m.id ASC LIMIT ?3",
                                      id, *since, newer_window + 1);
        while (st.step()) messages.push_back(chat_message_row(st));
        if (std::int64_t(messages.size()) > newer_window) {
            // The extra row is the newest of those read. It is not lost: the next request, with
            // since_id set to the last id returned, begins with it.
            messages.erase(messages.end() - 1);
            has_more = true;
        }
    } else {
        // The largest 64-bit value as the default lets the same query serve the first page, since
        // ordinary ids lie below it.
        std::int64_t before = query_i64(query, "before").value_or(std::numeric_limits<std::int64_t>::max());
        // Out-of-range limits are pulled in and not refused: 0 becomes 1 and 1000 becomes 200.
        std::int64_t limit = std::clamp<std::int64_t>(query_i64(query, "limit").value_or(default_page), 1, max_page);
        std::vector<nlohmann::json> page;
        sql::Statement st = db->query(std::string(message_select) + "WHERE m.group_id = ?1 AND m.id < ?2 ORDER BY m.id DESC LIMIT ?3",
                                      id, before, limit);
        while (st.step()) page.push_back(chat_message_row(st));
        // The query runs newest first so that LIMIT keeps the latest rows; the page is turned
        // round here so that both modes answer in rising order. With ids 1 to 120 and no
        // parameters it reads 120 down to 71 and returns 71 to 120.
        for (auto it = page.rbegin(); it != page.rend(); ++it) messages.push_back(std::move(*it));
        // An empty page has no first message to look behind, so has_more stays false.
        if (!messages.empty()) {
            try {
                // Looks for anything older than the oldest message returned. A full page alone
                // would not prove it: exactly 50 messages fill a page of 50 with nothing behind
                // them.
                has_more = db->one<std::int64_t>("SELECT 1 FROM chat_messages WHERE group_id = ?1 AND id < ?2 LIMIT 1", id,
                                                 messages.front().at("id").get<std::int64_t>())
                               .has_value();
            } catch (const sql::Error&) {
                // The page itself was read, so a failure of this extra question costs only the
                // hint.
                has_more = false;
            }
        }
    }
    return http::json_reply(nlohmann::json{{"messages", std::move(messages)}, {"hasMore", has_more}});
}

http::Response send_chat_message(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    SendMessageReq body = req.json<SendMessageReq>();
    // 'system' is not accepted here, so a client cannot write a line that looks like one of the
    // server's own.
    if (body.kind != "text" && body.kind != "image" && body.kind != "file")
        throw app_error_bad_request(msg::bad_message_kind);
    // The trimmed text is what gets measured, stored and searched for a file id; the raw body is
    // not used again.
    std::string content = text::trim(body.content);
    if (content.empty()) throw app_error_bad_request(msg::empty_message);
    if (text::char_count(content) > max_message_chars) throw app_error_bad_request(msg::message_too_long);

    nlohmann::json row;
    std::vector<std::int64_t> recipients;
    {
        auto db = state.lock_db();
        is_chat_member(*db, id, user.id);
        if (body.reply_to) {
            // Stays false when the lookup fails, so a reply is stored only if the quoted message
            // was seen in this group.
            bool same_group = false;
            try {
                same_group = db->one<std::int64_t>("SELECT 1 FROM chat_messages WHERE id = ?1 AND group_id = ?2",
                                                   *body.reply_to, id)
                                 .has_value();
            } catch (const sql::Error&) {
            }
            if (!same_group) throw app_error_bad_request(msg::foreign_reply);
        }
        // This check keeps the access rule sound. load_accessible_chat_file opens a file to the
        // members of a group in which an image or file message names it, so without the check a
        // user could post the id of a stranger's file and thereby gain access to it.
        if (body.kind != "text") {
            if (std::optional<std::int64_t> file = content_file_id(*db, content))
                load_accessible_chat_file(*db, user.id, *file);
        }

        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        const std::string now = now_timestamp();
        db->exec("INSERT INTO chat_messages (group_id, sender_id, kind, content, reply_to, created_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                 id, user.id, body.kind, content, body.reply_to, now);
        // Must be read before any further insert on this connection, which would replace the
        // value.
        std::int64_t message_id = db->last_insert_rowid();
        // Only text is quoted in the conversation list, cut to 40 characters. The content of the
        // other kinds is JSON, so a fixed label stands in for it.
        std::string preview = body.kind == "text"    ? truncate_chars(content, preview_chars)
                              : body.kind == "image" ? std::string(msg::image_preview)
                                                     : std::string(msg::file_preview);
        db->exec("UPDATE chat_groups SET last_msg_at = ?1, last_msg_preview = ?2 WHERE id = ?3", now, preview, id);
        // The sender's own message must not count as unread. This also marks earlier messages as
        // read: with the mark at 10 and 11 and 12 unread, sending 13 sets the mark to 13.
        db->exec("UPDATE chat_members SET last_read_msg_id = ?1 WHERE group_id = ?2 AND user_id = ?3", message_id, id,
                 user.id);
        tx.commit();
        // Read back after the commit but under the same hold of the lock, so the pushed row has
        // the sender's name and the same shape as a row from the history.
        row = load_chat_message(*db, message_id);
        recipients = chat_group_member_ids(*db, id);
    }
    // Taken out before row is moved into the event on the next line; afterwards row no longer
    // holds the id.
    std::int64_t message_id = row.at("id").get<std::int64_t>();
    // Runs after the lock is released, so slow connections do not hold up database writers. The
    // sender is a member too and receives the event on each open connection.
    chat_broadcast(chat_hub(state), recipients, chat_event_msg_new(std::move(row)));
    return http::json_reply(nlohmann::json{{"id", message_id}});
}

http::Response mark_chat_read(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    ReadReq body = req.json<ReadReq>();
    auto db = state.lock_db();
    is_chat_member(*db, id, user.id);
    // MAX keeps the mark from going back when reports arrive late or out of order: with 120
    // stored, a report of 90 leaves 120.
    db->exec("UPDATE chat_members SET last_read_msg_id = MAX(last_read_msg_id, ?1) WHERE group_id = ?2 AND user_id = ?3",
             body.msg_id, id, user.id);
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// ---- Search ---------------------------------------------------------------------------------

http::Response search_chat_messages(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    const auto query = req.query_map();
    auto q = query.find("q");
    // A missing q is handled as an empty one and gives an empty result, not an error.
    std::string keyword = q == query.end() ? std::string() : text::trim(q->second);
    auto nothing_found = [] { return http::json_reply(nlohmann::json{{"messages", nlohmann::json::array()}}); };
    if (keyword.empty()) return nothing_found();
    if (text::char_count(keyword) > max_keyword_chars) throw app_error_bad_request(msg::keyword_too_long);

    // The whole keyword is one phrase of the index's query language: no character of it acts as
    // an operator. A keyword that begins with a NUL holds nothing to look for.
    const std::string phrase = fts_phrase_expression(keyword);
    if (phrase.empty()) return nothing_found();
    // In LIKE, % and _ are wildcards, so a keyword such as 50% must have them escaped. The escape
    // character has to be the backslash that the ESCAPE clause below names.
    const std::string pattern = escape_like(keyword);

    nlohmann::json messages = nlohmann::json::array();
    auto db = state.read_db();
    // The membership test sits in the join and not in the WHERE clause, so it holds for both sides
    // of the OR; moved next to one of them, the other would return messages from foreign groups.
    // The LIKE side also finds text that the index does not match as a phrase.
    sql::Statement st = db->query(
        "SELECT m.id, m.group_id, m.sender_id, u.display_name, m.kind, m.content, m.reply_to, m.created_at, "
        "m.edited_at, m.recalled_at, g.name AS group_name FROM chat_messages m "
        "JOIN chat_members cm ON cm.group_id = m.group_id AND cm.user_id = ?1 "
        "JOIN chat_groups g ON g.id = m.group_id LEFT JOIN users u ON u.id = m.sender_id "
        "WHERE m.id IN (SELECT rowid FROM chat_messages_fts WHERE chat_messages_fts MATCH ?2) "
        "OR m.content LIKE ?3 ESCAPE '\\' ORDER BY m.id DESC LIMIT ?4",
        user.id, phrase, pattern, max_search_hits + 1);
    while (st.step()) messages.push_back(chat_search_row(st));
    bool has_more = false;
    // 101 rows are asked for. The 101st, the oldest of them, proves that there is more and is
    // dropped.
    if (std::int64_t(messages.size()) > max_search_hits) {
        messages.erase(messages.end() - 1);
        has_more = true;
    }
    return http::json_reply(nlohmann::json{{"messages", std::move(messages)}, {"hasMore", has_more}});
}

// ---- Chat files -----------------------------------------------------------------------------

namespace {

bool name_taken(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // taken.
    return fs::exists(fs::symlink_status(p, ec));
}

// Puts the upload's bytes, whole and on disk, under the pending name of a stored name that is
// free, and gives that name: the stamped name, or that name with a counter when it is taken (two
// uploads of one name in one millisecond). The pending name is created exclusively, so while it
// is there no other upload takes the stored name; a stored name that an earlier upload has is
// passed over. Nothing already there is ever replaced.
std::string place_pending_upload(const http::Body& body, const fs::path& dir, const std::string& stamp,
                                 const std::string& safe_name) {
    for (int n = 0;; ++n) {
        // For a.txt the names tried are STAMP_a.txt, STAMP-1_a.txt, STAMP-2_a.txt and so on. The
        // counter goes before the underscore, so the end of the name and its extension stay as
        // they were.
        std::string name = n == 0 ? stamp + "_" + safe_name : stamp + "-" + std::to_string(n) + "_" + safe_name;
        const fs::path file = dir / name;
        // The cheap look at the name comes first, so the body is not written for a name that is
        // already in use.
        if (name_taken(file) || !place_body_exclusive(file_io::pending_path(file), body)) continue;
        // Tested again because another upload may have turned its pending file into the stored
        // name between the first test and the creation of ours. Holding the pending name now, we
        // can rely on a free result; otherwise our file is removed and the next counter is tried.
        if (!name_taken(file)) return name;
        (void)file_io::remove_file(file_io::pending_path(file));
    }
}

// A stored name from our own table names one entry directly inside chat-files.
bool plain_entry_name(const std::string& name) {
    // Guards the joins with the folder: an absolute name would replace the folder in dir / name,
    // and ".." would step out of it. The extra test for a slash is needed because "/" alone is a
    // single path component.
    fs::path p(name);
    return !name.empty() && name.find('\0') == std::string::npos && std::distance(p.begin(), p.end()) == 1 &&
           name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    // An error gives false, so a missing or unreadable entry is handled like a file that is gone.
    return fs::is_regular_file(p, ec);
}

}  // namespace

std::uint64_t chat_upload_limit() { return upload_limit.load(); }
void set_chat_upload_limit(std::uint64_t bytes) { upload_limit.store(bytes); }
fs::path chat_upload_spool_dir(const fs::path& data_dir) { return data_dir / "chat-upload-spool"; }

fs::path chat_files_dir(const fs::path& data_dir) { return data_dir / chat_files_folder; }

std::string chat_file_extension(std::string_view name) {
    // Only the part after the last dot counts: a.tar.GZ gives gz. Without a dot the whole name is
    // returned, so a file called just "exe" is refused like any .exe, and a name ending in a dot
    // gives an empty extension.
    auto dot = name.rfind('.');
    return text::unicode_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

std::string chat_stored_name(std::string_view trimmed_name, std::chrono::system_clock::time_point local_time) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(local_time.time_since_epoch()).count() % 1000;
    // In C++ the remainder keeps the sign, so a time before the epoch gives a negative value: -1
    // becomes 999.
    if (ms < 0) ms += 1000;
    // The stamp is 14 digits down to the second and 3 for the milliseconds, then an underscore. It
    // has no underscore of its own, which upload_chat_file relies on when it splits the name.
    std::string out = format_local(local_time, "%Y%m%d%H%M%S") + fmt::format("{:03}", ms) + "_";
    for (char c : trimmed_name) {
        switch (c) {
            // Separators and characters that some file systems reject become underscores: a:b?.txt
            // turns into a_b_.txt. Going byte by byte leaves UTF-8 intact, since the bytes of its
            // multi-byte characters are all outside ASCII.
            case '|': case '<': case '>': case '"': case '?': case '/': case '\\': case '*': case ':':
                out += '_';
                break;
            default:
                out += c;
        }
    }
    return out;
}

ChatFilePresentation chat_file_content_type(std::string_view extension) {
    // The extensions are compared exactly, so the caller must pass them in lower case, as
    // chat_file_extension returns them.
    if (extension == "jpg" || extension == "jpeg") return {"inline", "image/jpeg"};
    if (extension == "png") return {"inline", "image/png"};
    if (extension == "gif") return {"inline", "image/gif"};
    if (extension == "webp") return {"inline", "image/webp"};
    if (extension == "bmp") return {"inline", "image/bmp"};
    if (extension == "pdf") return {"inline", "application/pdf"};
    // Whatever is not listed above is sent as a download of unknown type, so the browser saves it
    // and does not render it.
    return {"attachment", "application/octet-stream"};
}

bool chat_extension_refused(std::string_view extension) {
    // The comparison is exact and expects lower case: Report.HTML reaches it as html and is
    // refused.
    static constexpr std::string_view refused[] = {"js",  "ts",  "sh",  "svg", "htm", "mjs",  "exe",
                                                   "bat", "cmd", "ps1", "vbs", "hta", "html", "xhtml"};
    for (std::string_view r : refused)
        if (extension == r) return true;
    return false;
}

http::Response upload_chat_file(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    ChatUploadQuery query = req.query_as<ChatUploadQuery>();
    std::string name = text::trim(query.name);
    // A NUL would cut the stored name short.
    if (name.empty() || name.size() > max_file_name_bytes || name.find('\0') != std::string::npos)
        throw app_error_bad_request(msg::bad_file_name);
    // Judged by the name alone, before the folder is created or the body is placed.
    if (chat_extension_refused(chat_file_extension(name))) throw app_error_bad_request(msg::refused_type);

    const fs::path dir = chat_files_dir(state.data_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw file_op_error(ec);
    // The body was read (spooled to disk) under the route's limit before the handler ran.
    require_body_stored(req.body);
    // Turns the way the body's reading ended into a reply. It must come before the size test
    // below, so that a failed or oversized body is not reported as an empty file.
    switch (req.body.state()) {
        case http::Body::State::too_large: throw AppError{msg::too_large, 413};
        case http::Body::State::failed: throw app_error_bad_request(msg::read_failed + req.body.failure());
        case http::Body::State::no_room:
        case http::Body::State::no_descriptor: req.body.check(); break;  // the framework's 503
        case http::Body::State::unstored:
        case http::Body::State::complete: break;
    }
    if (req.body.size() == 0) throw app_error_bad_request(msg::empty_file);

    const std::string stored = chat_stored_name(name, clk::current().now());
    // Cut at the first underscore, which is the one after the stamp: STAMP_my_file.txt splits into
    // STAMP and my_file.txt. The parts are passed separately so that a counter can go between
    // them.
    const std::string stamp = stored.substr(0, stored.find('_'));
    const std::string placed = place_pending_upload(req.body, dir, stamp, stored.substr(stamp.size() + 1));
    // The file gets its stored name once its row is committed: a kill in between leaves it under
    // the pending name, which the next start settles by the rows.
    const fs::path file = dir / placed;
    // Deletes the pending file when the function is left without keep(), for instance when the
    // insert below throws.
    file_io::RemoveUnlessKept pending(file_io::pending_path(file));
    const auto size = static_cast<std::int64_t>(req.body.size());
    std::int64_t id = 0;
    {
        // The lock covers the insert alone; the body was already written to disk, so a large
        // upload does not block other writers.
        auto db = state.lock_db();
        db->exec("INSERT INTO chat_files (stored_name, original_name, size, uploader_id, created_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5)",
                 placed, name, size, user.id, now_timestamp());
        id = db->last_insert_rowid();
    }
    if (auto ec = file_io::rename_new_name(file_io::pending_path(file), file)) {
        // No row may name a file that is not there; when the row cannot be taken back either, the
        // file stays pending for the next start to put in its place.
        try {
            // The lock lives for this one statement. It is taken afresh because the block above
            // has already released it.
            state.lock_db()->exec("DELETE FROM chat_files WHERE id = ?1", id);
        } catch (const sql::Error&) {
            pending.keep();
        }
        // The client is told of the failed rename, whether or not the row could be taken back.
        throw file_op_error(ec);
    }
    // The file now has its stored name, so there is nothing left for the guard to delete.
    pending.keep();
    return http::json_reply(nlohmann::json{
        {"id", id}, {"name", name}, {"size", size}, {"url", "/api/chat/files/" + std::to_string(id) + "/download"}});
}

http::Response download_chat_file(AppState& state, http::Request& req) {
    // A failed header check is not final. Browsers send no Authorization header for a plain link
    // or an image element, so such requests carry their token in the query and are tried again
    // below.
    std::optional<CurrentUser> header_user;
    try {
        header_user = authenticate_request(state, req);
    } catch (const AppError&) {
    } catch (const sql::Error&) {
    }
    ChatFileQuery query = req.query_as<ChatFileQuery>();
    std::int64_t id = req.path_param<std::int64_t>("id");
    // The query token is examined only without a user from the header. If it fails as well, the
    // exception ends the request.
    CurrentUser user = header_user ? *header_user : authenticate_query_token(state, req.peer, query.token);

    ChatFileRow row;
    {
        auto db = state.read_db();
        row = load_accessible_chat_file(*db, user.id, id);
    }
    fs::path file = chat_files_dir(state.data_dir) / row.stored_name;
    // The row can outlive its file, for example when the file was removed from the folder by hand.
    // The name is tested before the disk is touched.
    if (!plain_entry_name(row.stored_name) || !regular_file(file)) throw app_error_not_found(msg::file_gone);

    // Uses the original name, the one the user knows, and not the stored one.
    ChatFilePresentation how = chat_file_content_type(chat_file_extension(row.original_name));
    http::Response res;
    res.file = file;  // streamed from disk
    res.set_header("Content-Type", how.content_type);
    // The filename* form carries UTF-8 as percent escapes, so 图 goes out as %E5%9B%BE. It also
    // keeps quotes and line breaks of a file name out of the header.
    res.set_header("Content-Disposition",
                   std::string(how.disposition) + "; filename*=UTF-8''" + percent_encode_filename(row.original_name));
    return res;
}

http::Response save_chat_file_to_storage(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    SaveToStorageReq body = req.json<SaveToStorageReq>();
    // Saving needs both this permission and access to the chat file. The permission is tested
    // first, before the file is looked up.
    require_files_perm(user, "upload");

    ChatFileRow row;
    {
        auto db = state.read_db();
        row = load_accessible_chat_file(*db, user.id, id);
    }
    const fs::path source = chat_files_dir(state.data_dir) / row.stored_name;
    if (!plain_entry_name(row.stored_name) || !regular_file(source)) throw app_error_not_found(msg::file_gone);

    const fs::path root = files_root(state.data_dir);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw file_op_error(ec);
    // Resolved under the root, links included, so a link inside the file area cannot lead out.
    const fs::path folder = body.path.empty() || body.path == "/" ? resolve_user_path(root, "")
                                                                  : resolve_user_path(root, body.path);
    // Missing folders on the way are created, so a client may name a new one.
    fs::create_directories(folder, ec);
    if (ec) throw file_op_error(ec);

    const std::string name = body.name ? *body.name : row.original_name;
    // The length 3 is needed: built from the literal alone, the view would end before the NUL and
    // a name containing one would get through.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || name == "..")
        throw app_error_bad_request(msg::bad_save_name);
    const fs::path dest = folder / name;
    {
        // Compares the folder with the normalised target part by part. The target is inside when
        // every part of the folder was matched.
        fs::path normal = dest.lexically_normal();
        auto [f, d] = std::mismatch(folder.begin(), folder.end(), normal.begin(), normal.end());
        // The second case is a folder path that ends in a slash. /r/a/ has an empty last part
        // where /r/a/x has x, so the walk stops one short of the end although the target is
        // inside.
        bool inside = f == folder.end() || (std::next(f) == folder.end() && f->empty());
        if (!inside) throw app_error_bad_request(msg::save_traversal);
    }
    const std::string exists = msg::save_exists + name + msg::save_exists_end;
    // An empty name or "." would stand for the folder itself, which exists, so both get the same
    // conflict reply as a taken name.
    if (fs::exists(fs::symlink_status(dest, ec)) || name.empty() || name == ".") throw AppError{exists, 409};
    // Created exclusively: a file that appeared since the test above is not replaced either.
    ec = file_io::copy_new_file(source, dest, 0644);
    if (ec == std::errc::file_exists) throw AppError{exists, 409};
    if (ec) throw file_op_error(ec);
    // Reports the path as the client wrote it, not the resolved one: an empty path and a.txt give
    // "/a.txt".
    return http::json_reply(nlohmann::json{{"ok", true}, {"savedTo", body.path + "/" + name}});
}

void chat_file_cleanup(AppState& state) {
    struct Candidate {
        std::int64_t id;
        std::string stored_name;
    };
    std::vector<Candidate> candidates;
    const fs::path dir = chat_files_dir(state.data_dir);
    // The files of the rows to delete are set aside before the rows go, and removed after: a kill
    // in between leaves them under pending names, which the next start settles by the rows.
    std::vector<file_io::SetAside> aside;
    {
        // Held from the search to the deletion. send_chat_message needs the same lock, so no
        // message can start to name a file after it was judged unused.
        auto db = state.lock_db();
        const std::string cutoff = format_timestamp(clk::current().now() - std::chrono::seconds(cleanup_age_seconds));
        // Optional so that the statement can be built in one try block and run in the next, each
        // with its own log message.
        std::optional<sql::Statement> st;
        try {
            // One message whose content is not JSON must not fail every run.
            st.emplace(*db,
                       "SELECT f.id, f.stored_name FROM chat_files f WHERE f.created_at < ?1 AND NOT EXISTS ("
                       "SELECT 1 FROM chat_messages m WHERE m.kind IN ('image', 'file') AND CASE WHEN "
                       "json_valid(m.content) THEN json_extract(m.content, '$.fileId') END = f.id) LIMIT ?2");
        } catch (const sql::Error& e) {
            log()->warn(msg::cleanup_prepare, e.what());
            return;
        }
        try {
            // A run takes at most one batch; older rows beyond it are left for a later run.
            st->bind_all(cutoff, cleanup_batch);
            while (st->step()) {
                // A row with an unexpected column type is skipped, so it does not stop the rest of
                // the batch.
                if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_TEXT) continue;
                candidates.push_back({st->i64(0), st->text(1)});
            }
        } catch (const sql::Error& e) {
            log()->warn(msg::cleanup_query, e.what());
            return;
        }
        if (candidates.empty()) return;
        // A row whose stored name is not a plain entry is still deleted, but no file is touched
        // for it. Flushing is switched off per file because one flush below covers them together.
        for (const Candidate& c : candidates)
            if (plain_entry_name(c.stored_name)) aside.emplace_back(dir / c.stored_name, /*flush_folder=*/false);
        // Brings the renames to disk before the rows are deleted; the other order could lose the
        // rows in a crash while the files still had their stored names. It is skipped when no file
        // was set aside.
        if (std::any_of(aside.begin(), aside.end(), [](const file_io::SetAside& a) { return !a.error(); }))
            (void)file_io::flush_path(dir);
        std::string sql_text = "DELETE FROM chat_files WHERE id IN (";
        // One placeholder per row: three candidates give "?,?,?". The ids are bound below, and
        // SQLite numbers parameters from 1, hence the + 1.
        for (std::size_t i = 0; i < candidates.size(); ++i) sql_text += i ? ",?" : "?";
        sql_text += ")";
        std::int64_t deleted = 0;
        try {
            sql::Statement del(*db, sql_text);
            for (std::size_t i = 0; i < candidates.size(); ++i) del.bind(int(i) + 1, candidates[i].id);
            // A DELETE returns no rows, so the loop just runs the statement to its end. The change
            // count must be read before another write on this connection.
            while (del.step()) {
            }
            deleted = db->changes();
        } catch (const sql::Error& e) {
            log()->warn(msg::cleanup_delete, e.what());
            aside.clear();  // the files get their names back, while the lock is held
            return;
        }
        log()->info(msg::cleanup_done, deleted, cleanup_age_days);
    }
    // Runs after the lock is released, so removing thousands of files does not hold up chat
    // writers.
    for (file_io::SetAside& a : aside) a.remove();
}

void settle_chat_files(AppState& state) {
    // Filled on the first question, so a start without pending files does not read the table.
    // std::less<> lets the set be searched by string_view without building a string.
    std::optional<std::set<std::string, std::less<>>> stored;
    try {
        file_io::settle_pending_files(chat_files_dir(state.data_dir), [&](std::string_view name) {
            if (!stored) {
                stored.emplace();
                auto db = state.read_db();
                sql::Statement st = db->query("SELECT stored_name FROM chat_files");
                while (st.step())
                    if (st.column_type(0) == SQLITE_TEXT) stored->insert(st.text(0));
            }
            // True means that a row names the file, so its upload was committed or its deletion
            // was not; false means that no row does and the file is a leftover.
            return stored->find(name) != stored->end();
        });
    } catch (const sql::Error& e) {
        // A failed read ends the settling with a warning and does not stop the start. Files not
        // yet settled keep their pending names.
        log()->warn(msg::settle_failed, e.what());
    }
}
