/*
 * Creates an empty hub; copies of the pointer share one state.
 */
#include "server/chat.hpp"

ChatHub new_chat_hub() { return std::make_shared<ChatHubState>(); }
