#pragma once
struct AppState;

// Registers the file area's maintenance step: the daily automatic backup.
void register_files(AppState& state);
