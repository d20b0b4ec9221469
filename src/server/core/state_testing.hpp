#pragma once
// Test entry points of the server state: a hook that lets a test hold a read open. (The read
// pool's test_set_bound is a member of the pool.)
// Production code never includes this header.
#include <functional>

#include "server/core/db_handles.hpp"

// While one lives, every read scope calls the hook with its connection as it ends, its read
// transaction still open (so a test can hold a read open as long as it likes).
using TestReadScopeHook = std::function<void(ReadDb&)>;
class UseTestReadScopeHook {
public:
    explicit UseTestReadScopeHook(TestReadScopeHook hook);
    ~UseTestReadScopeHook();
    UseTestReadScopeHook(const UseTestReadScopeHook&) = delete;
    UseTestReadScopeHook& operator=(const UseTestReadScopeHook&) = delete;

private:
    TestReadScopeHook previous_;
};
