#pragma once
struct AppState;

// Registers the chat's maintenance step: the clean-up of old chat files.
void register_chat(AppState& state);
