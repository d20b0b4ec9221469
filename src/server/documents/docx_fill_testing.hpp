#pragma once
// Test entry points of the .docx fill: the fill of one part's text with the work it took.
// Production code never includes this header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/documents/docx_fill.hpp"

// The text of one processed part as the fill makes it (nothing when it would pass limit), and the
// steps its search for the placeholders took: one for every byte of the text it read, and one for
// every fallback it took on the way.
struct TestPartFill {
    std::optional<std::string> text;
    std::uint64_t steps = 0;
};
TestPartFill test_fill_part(std::string_view text, const ReplacementMap& values, std::uint64_t limit = UINT64_MAX);
