/*
 * Upgrades a request to a WebSocket once the token in its query string is accepted, then ties the
 * socket to the chat hub until it closes. Incoming text is parsed as JSON and handed to
 * handle_chat_ws_message, which answers through the connection's sender or writes the read mark
 * under the database lock. Replies and hub broadcasts leave through that same sender.
 */
#include "server/chat/chat_ws.hpp"

#include <memory>
#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "http/websocket.hpp"
#include "server/core/authentication.hpp"
#include "server/core/state.hpp"

namespace {

auto& chat_ws_log() {
    static auto lg = logging::get("app_lib::server::chat_ws");
    return lg;
}

// A member that is a JSON integer from 1 up gives its value; anything else gives 0.
std::int64_t positive_member(const nlohmann::json& frame, const char* key) {
    auto it = frame.find(key);
    if (it == frame.end()) return 0;
    // Parsed non-negative integers are stored as unsigned, so ordinary ids take this branch. A
    // value above the int64 maximum would turn negative in the cast, so it gives 0.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::int64_t(v) : 0;
    }
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        return v >= 1 ? v : 0;
    }
    // A float such as 5.0 or a string such as "5" ends here and does not count as an id.
    return 0;
}

}  // namespace

void handle_chat_ws_message(AppState& state, std::int64_t user_id, const ChatHubState::Sender& sender,
                            const nlohmann::json& frame) {
    if (!frame.is_object()) return;
    auto type = frame.find("type");
    if (type == frame.end() || !type->is_string()) return;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "ping") {
        sender(dump_json(nlohmann::json{{"type", "pong"}}));
        return;
    }
    if (t != "read") return;
    std::int64_t group_id = positive_member(frame, "groupId");
    std::int64_t msg_id = positive_member(frame, "msgId");
    if (group_id < 1 || msg_id < 1) return;
    try {
        auto db = state.lock_db();
        // MAX keeps the mark from moving back: with 40 stored, a late frame naming 35 leaves 40.
        // For a user who is not a member no row matches and nothing changes.
        db->exec("UPDATE chat_members SET last_read_msg_id = MAX(last_read_msg_id, ?1) WHERE group_id = ?2 AND user_id = ?3",
                 msg_id, group_id, user_id);
    } catch (const sql::Error&) {
        // A mark that cannot be stored is simply not kept; the page sends the next one.
    }
}

http::Response chat_ws_upgrade(AppState& state, http::Request& req) {
    const auto query = req.query_map();
    auto token = query.find("token");
    // Anything but a proper handshake gets the upgrade layer's plain-text refusal, whatever its
    // token says.
    if (!http::is_websocket_handshake(req)) return http::upgrade_reply([](std::shared_ptr<http::WebSocket>) {});
    // A refused token throws here, before the upgrade reply is built, so nothing is registered for
    // it.
    CurrentUser user = authenticate_query_token(state, req.peer, token == query.end() ? "" : token->second);

    AppState* st = &state;
    const std::int64_t user_id = user.id;
    return http::upgrade_reply([st, user_id, name = user.display_name](std::shared_ptr<http::WebSocket> ws) {
        ChatHub hub = chat_hub(*st);
        const std::uint64_t connection = next_chat_connection_id();
        // The sender is copied into the hub and into a handler given to the socket itself, so it
        // must not own the socket; once the socket is gone, a send does nothing.
        std::weak_ptr<http::WebSocket> weak = ws;
        ChatHubState::Sender sender = [weak](std::string frame) {
            if (auto w = weak.lock()) w->send_text(std::move(frame));
        };
        // Registered before the greeting, so nothing broadcast from here on is missed.
        chat_hub_register(hub, user_id, connection, sender);
        chat_ws_log()->info("chat_ws: user #{} ({}) connected", user_id, name);
        sender(dump_json(chat_event_hello(user_id)));
        ws->on_text([st, user_id, sender](std::string text) {
            nlohmann::json frame = nlohmann::json::parse(text, nullptr, false);
            if (frame.is_discarded()) return;
            handle_chat_ws_message(*st, user_id, sender, frame);
        });
        ws->on_close([hub, user_id, connection] {
            chat_hub_unregister(hub, user_id, connection);
            chat_ws_log()->info("chat_ws: user #{} disconnected", user_id);
        });
    });
}
