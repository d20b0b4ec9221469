#include "server/core/helpers.hpp"

#include <system_error>

#include "common/file_io.hpp"
#include "common/random.hpp"

// ---- Whole files ------------------------------------------------------------------------------

std::optional<std::string> read_file_bytes(const std::filesystem::path& file, std::string& error) {
    std::error_code ec;
    auto bytes = file_io::read_file(file, ec);
    if (!bytes) error = ec.message();
    return bytes;
}

void replace_file_contents(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::path temp = file;
    temp += ".tmp-" + random_token().substr(0, 12);
    if (auto ec = file_io::replace_file(file, bytes, 0666, temp))
        throw std::system_error(ec, "cannot write " + file.string());
}
