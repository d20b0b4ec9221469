#pragma once
// Files sent inside JSON bodies.
#include <cstddef>
#include <string>
#include <string_view>

// Canonical standard Base64 (RFC 4648 alphabet with + and /, "=" padding present, nothing else,
// unused bits of the last character zero). The whole text is checked before anything is
// allocated, so an invalid text is reported as invalid whatever its length, and a valid one
// longer than max_bytes decoded is refused before decoding.
struct Base64Decoded {
    enum class Status { ok, invalid, too_large };
    Status status = Status::invalid;
    std::string bytes;  // the decoded bytes when ok
};
Base64Decoded decode_canonical_base64(std::string_view text, std::size_t max_bytes);
