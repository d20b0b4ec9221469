#pragma once
// Test entry point of the data folder's life: a step run by the first start over a moved folder
// once it has copied what it takes (the files and the database), before it looks at the old
// folder again and removes the names that folder lost.
// Production code never includes this header.
#include <functional>

// Runs `hook` at that point of every take while the guard lives. Not thread-safe against takes.
class UseTestTakeCopiedHook {
public:
    explicit UseTestTakeCopiedHook(std::function<void()> hook);
    ~UseTestTakeCopiedHook();
    UseTestTakeCopiedHook(const UseTestTakeCopiedHook&) = delete;
    UseTestTakeCopiedHook& operator=(const UseTestTakeCopiedHook&) = delete;

private:
    std::function<void()> previous_;
};
