#pragma once
struct AppState;

// Registers what the records do on the data events and in maintenance: the totals caches watch
// the write connection and start over after a restore; a deleted module's records and their
// notes go; the hourly pass purges the expired recycle bin.
void register_records(AppState& state);
