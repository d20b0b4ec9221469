#include "server/core/helpers.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <unistd.h>

#include "common/random.hpp"

// ---- Whole files ------------------------------------------------------------------------------

std::optional<std::string> read_file_bytes(const std::filesystem::path& file, std::string& error) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!f) {
        error = std::generic_category().message(errno);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f.get())) out.append(buf, n);
    if (std::ferror(f.get())) {  // a folder opens, but does not read
        error = std::generic_category().message(errno);
        return std::nullopt;
    }
    return out;
}

void replace_file_contents(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::path temp = file;
    temp += ".tmp-" + random_token().substr(0, 12);
    auto fail = [&](const char* what) {
        int saved = errno != 0 ? errno : EIO;
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw std::system_error(saved, std::generic_category(), std::string(what) + " " + file.string());
    };
    errno = 0;
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) fail("cannot create");
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    written = std::fflush(f) == 0 && written;
    written = ::fsync(::fileno(f)) == 0 && written;
    if (std::fclose(f) != 0 || !written) fail("cannot write");
    if (std::rename(temp.c_str(), file.c_str()) != 0) fail("cannot replace");
}
