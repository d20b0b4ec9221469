#pragma once
struct AppState;

// Settles what a killed run left in chat-files (before the server serves) and registers the
// chat's maintenance step: the clean-up of old chat files.
void register_chat(AppState& state);
