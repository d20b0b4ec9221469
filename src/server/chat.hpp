#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The map from user id to the senders of that user's open WebSocket connections. Broadcasts
// happen after the database lock is released; the hub's mutex is never held with it.
struct ChatHubState {
    using Sender = std::function<void(std::string frame)>;
    std::mutex mutex;
    std::map<std::int64_t, std::map<std::uint64_t, Sender>> senders;  // user id -> connection id -> sender
};
using ChatHub = std::shared_ptr<ChatHubState>;

ChatHub new_chat_hub();
