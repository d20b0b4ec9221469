/*
 * Reads a whole file through file_io and hands back a failure as text, leaving error untouched on
 * success.
 */
#include "server/core/helpers.hpp"

#include <system_error>

#include "common/file_io.hpp"

// ---- Whole files ------------------------------------------------------------------------------

std::optional<std::string> read_file_bytes(const std::filesystem::path& file, std::string& error) {
    std::error_code ec;
    auto bytes = file_io::read_file(file, ec);
    if (!bytes) error = ec.message();
    return bytes;
}
