#pragma once
struct AppState;

// Registers what accounts do on the data events: a deleted module's permission keys go.
void register_accounts(AppState& state);
