#pragma once
// Test entry points of the bulk inserts and imports: the bound of their memory and what they hold.
// Production code never includes this header.
#include <cstdint>

struct AppState;

// While one lives, the bulk inserts and imports of the state may hold `bytes` in all (in place of
// import_memory_budget), and a quarter of them for each holder.
class UseTestImportBudget {
public:
    UseTestImportBudget(AppState& state, std::uint64_t bytes);
    ~UseTestImportBudget();
    UseTestImportBudget(const UseTestImportBudget&) = delete;
    UseTestImportBudget& operator=(const UseTestImportBudget&) = delete;

private:
    AppState& state_;
    std::uint64_t previous_;
};

// What the bulk inserts and imports of the state hold now.
std::uint64_t test_import_memory_held(AppState& state);
