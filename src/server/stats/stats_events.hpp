#pragma once
struct AppState;

// Registers what the statistics do on the data events: the statistics cache starts over after a
// restore, and the home statistic cards of a deleted field go.
void register_stats(AppState& state);
