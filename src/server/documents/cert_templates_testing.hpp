#pragma once
// Test entry points of the certificate templates: a hook at the start of each generation's fill.
// Production code never includes this header.
#include <functional>

// While one lives, every generation calls the hook on the thread that fills, just before its fill
// (e.g. to hold fills there until a test has seen them all start).
using TestCertFillHook = std::function<void()>;
class UseTestCertFillHook {
public:
    explicit UseTestCertFillHook(TestCertFillHook hook);
    ~UseTestCertFillHook();
    UseTestCertFillHook(const UseTestCertFillHook&) = delete;
    UseTestCertFillHook& operator=(const UseTestCertFillHook&) = delete;

private:
    TestCertFillHook previous_;
};
