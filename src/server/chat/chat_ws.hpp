#pragma once
// The chat's push channel, GET /ws/chat: one WebSocket per open page, registered in the chat hub
// under its user; the server greets it, forwards every event broadcast to that user, answers its
// pings and takes its read marks.
#include <cstdint>

#include "common/json.hpp"
#include "http/request.hpp"
#include "server/chat/chat.hpp"

struct AppState;

// GET /ws/chat?token=...
http::Response chat_ws_upgrade(AppState& state, http::Request& req);

// One text frame of a connection, already read as JSON: "ping" is answered through the
// connection's own sender, "read" raises the user's read mark, everything else is ignored.
void handle_chat_ws_message(AppState& state, std::int64_t user_id, const ChatHubState::Sender& sender,
                            const nlohmann::json& frame);
