#pragma once
// Test entry points of the server state: a hook that lets a test hold a read open, and a fault in
// the log's upkeep. (The read pool's test_set_bound is a member of the pool.)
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

// While one lives, the next `n` reads of the write connection's page size that the log's upkeep
// makes fail, as a statement that SQLite refuses does (process-wide; one at a time).
class FailPageSizeReads {
public:
    explicit FailPageSizeReads(int n);
    ~FailPageSizeReads();
    FailPageSizeReads(const FailPageSizeReads&) = delete;
    FailPageSizeReads& operator=(const FailPageSizeReads&) = delete;
    // How many of the n have failed so far.
    int failed() const;

private:
    int n_;
};
