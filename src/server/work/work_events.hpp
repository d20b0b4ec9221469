#pragma once
struct AppState;

// Registers what the work subsystem does on the data events and in maintenance: a deleted
// module's reminder rules and compliance hits go, rules that read a deleted field are disabled;
// the hourly pass purges the task recycle bin and runs the alert and compliance scans.
void register_work(AppState& state);
