#pragma once
// Chat: conversations (groups and one-to-one chats), their members and messages, chat files,
// the in-memory hub that pushes events to open WebSocket connections, and the chat routes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/request.hpp"

struct AppState;

// ---- Hub ------------------------------------------------------------------------------------

// The map from user id to the senders of that user's open WebSocket connections. Broadcasts
// happen after the database lock is released; the hub's mutex is never held with it. A sender
// only queues its frame (it never waits, and never calls back into the hub or the database).
struct ChatHubState {
    using Sender = std::function<void(std::string frame)>;
    std::mutex mutex;
    std::map<std::int64_t, std::map<std::uint64_t, Sender>> senders;  // user id -> connection id -> sender
};
using ChatHub = std::shared_ptr<ChatHubState>;

ChatHub new_chat_hub();
// The state's hub, made with the state.
const ChatHub& chat_hub(AppState& state);

// A fresh id for one connection's entry in the hub.
std::uint64_t next_chat_connection_id();
void chat_hub_register(const ChatHub& hub, std::int64_t user_id, std::uint64_t connection_id,
                       ChatHubState::Sender sender);
// Removes that connection's sender; the user's entry goes when it was the last one.
void chat_hub_unregister(const ChatHub& hub, std::int64_t user_id, std::uint64_t connection_id);
// Puts the event, serialised once as compact JSON with keys in byte order, into every registered
// connection of every listed user (an id listed twice is served twice). Reports nothing.
void chat_broadcast(const ChatHub& hub, const std::vector<std::int64_t>& user_ids, const nlohmann::json& event);

// The events of the push channel.
nlohmann::json chat_event_hello(std::int64_t user_id);
nlohmann::json chat_event_msg_new(nlohmann::json message_row);
nlohmann::json chat_event_group_changed(std::int64_t group_id);

// ---- Row formats ----------------------------------------------------------------------------
// Each mapper reads the current row of a statement by position; the statement selects exactly
// the listed items in that order. A column of the wrong type fails the row (sql::Error).

// id, name, kind, owner_id, avatar_text, created_at, last_msg_at, last_msg_preview, unread,
// member count.
nlohmann::json chat_group_row(sql::Statement& st);
// m.id, m.group_id, m.sender_id, u.display_name, m.kind, m.content, m.reply_to, m.created_at,
// m.edited_at, m.recalled_at (chat_messages m LEFT JOIN users u ON u.id = m.sender_id).
nlohmann::json chat_message_row(sql::Statement& st);
// The message items, then g.name of the message's conversation.
nlohmann::json chat_search_row(sql::Statement& st);
// m.user_id, m.role, m.joined_at, m.last_read_msg_id, m.notify, u.display_name, u.username,
// u.status (chat_members m JOIN users u ON u.id = m.user_id).
nlohmann::json chat_member_row(sql::Statement& st);
// id, username, display_name of users.
nlohmann::json chat_contact_row(sql::Statement& st);

// ---- Database reads shared by the chat routes -------------------------------------------------

// Succeeds only when the user is a member of the conversation; everything else, a failing query
// included, is AppError 403 "不是该会话成员".
void is_chat_member(ReadDb& conn, std::int64_t group_id, std::int64_t user_id);
// The conversation's member ids, in no defined order; empty when the query fails.
std::vector<std::int64_t> chat_group_member_ids(ReadDb& conn, std::int64_t group_id);
// The message row of that id; sql::Error also when there is none.
nlohmann::json load_chat_message(ReadDb& conn, std::int64_t message_id);

struct ChatFileRow {
    std::string stored_name;
    std::string original_name;
    std::int64_t uploader_id = 0;
};
// The access rule of a chat file: its uploader, or a current member of a conversation holding an
// image or file message whose content names the file under fileId (a JSON integer). AppError 404
// "文件不存在" (no row, or the read failed), 403 "无权访问该文件" otherwise.
ChatFileRow load_accessible_chat_file(ReadDb& conn, std::int64_t user_id, std::int64_t file_id);

// ---- Chat files -----------------------------------------------------------------------------

// The data folder's chat-files folder.
std::filesystem::path chat_files_dir(const std::filesystem::path& data_dir);
// The lower-cased text after the last "."; a name without "." is its own extension.
std::string chat_file_extension(std::string_view name);
// The stored name: the local time as 17 digits (to the millisecond), "_", then the name with each
// of | < > " ? / \ * : replaced by "_".
std::string chat_stored_name(std::string_view trimmed_name, std::chrono::system_clock::time_point local_time);
struct ChatFilePresentation {
    const char* disposition;  // "inline" or "attachment"
    const char* content_type;
};
ChatFilePresentation chat_file_content_type(std::string_view extension);
// Whether the upload refuses a name of this extension (scripts, programs, active documents).
bool chat_extension_refused(std::string_view extension);

// The largest upload, in bytes (100 MiB); the route table reads it when it is built, tests lower it.
inline constexpr std::uint64_t default_chat_upload_limit = 104857600;
std::uint64_t chat_upload_limit();
void set_chat_upload_limit(std::uint64_t bytes);
// Where the upload route spools a body from its first byte: on the data folder's file system, so
// the finished file is linked into chat-files, not copied.
std::filesystem::path chat_upload_spool_dir(const std::filesystem::path& data_dir);

// Removes chat files older than 90 days that no image or file message names, at most 5000 a run:
// rows first, then their stored files. Every failure is logged and ends the run.
void chat_file_cleanup(AppState& state);

// At start, before the server serves: settles what a killed run left in chat-files under pending
// names (file_io::settle_pending_files), by the rows of chat_files. Files under stored names are
// never touched, with a row or without one (a restore may bring their rows back). A failing read
// of the rows is logged and leaves everything for the next start.
void settle_chat_files(AppState& state);

// ---- Routes ---------------------------------------------------------------------------------

// POST /api/chat/groups
http::Response create_chat_group(AppState& state, http::Request& req);
// GET /api/chat/groups/{id}
http::Response get_chat_group(AppState& state, http::Request& req);
// POST /api/chat/groups/{id}/members
http::Response add_chat_members(AppState& state, http::Request& req);
// POST /api/chat/groups/{id}/leave
http::Response leave_chat_group(AppState& state, http::Request& req);
// GET /api/chat/groups
http::Response list_chat_groups(AppState& state, http::Request& req);
// GET /api/chat/contacts
http::Response list_chat_contacts(AppState& state, http::Request& req);
// GET /api/chat/groups/{id}/messages
http::Response list_chat_messages(AppState& state, http::Request& req);
// POST /api/chat/groups/{id}/messages
http::Response send_chat_message(AppState& state, http::Request& req);
// POST /api/chat/groups/{id}/read
http::Response mark_chat_read(AppState& state, http::Request& req);
// GET /api/chat/search
http::Response search_chat_messages(AppState& state, http::Request& req);
// PUT /api/chat/upload
http::Response upload_chat_file(AppState& state, http::Request& req);
// GET /api/chat/files/{id}/download
http::Response download_chat_file(AppState& state, http::Request& req);
// POST /api/chat/files/{id}/save-to-storage
http::Response save_chat_file_to_storage(AppState& state, http::Request& req);
