#pragma once
#include <fmt/format.h>

// The shared libfmt already holds the formatting loop for char compiled; this declaration keeps
// every file that formats or logs from compiling its own copy (seconds a file with the sanitizers).
extern template FMT_API void fmt::detail::vformat_to<char>(
    fmt::detail::buffer<char>& buf, fmt::basic_string_view<char> fmt,
    fmt::basic_format_args<FMT_BUFFER_CONTEXT(char)> args, fmt::detail::locale_ref loc);
