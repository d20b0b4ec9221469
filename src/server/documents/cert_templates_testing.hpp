#pragma once
// Test entry points of the certificate templates: a hook at the start of each generation's fill,
// and the fill of one part's text with the work it took. Production code never includes this
// header.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/documents/cert_templates.hpp"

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

// The text of one processed part as the fill makes it (nothing when it would pass limit), and the
// steps its search for the placeholders took: one for every byte of the text it read, and one for
// every fallback it took on the way.
struct TestPartFill {
    std::optional<std::string> text;
    std::uint64_t steps = 0;
};
TestPartFill test_fill_part(std::string_view text, const ReplacementMap& values, std::uint64_t limit = UINT64_MAX);
