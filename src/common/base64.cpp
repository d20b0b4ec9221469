/*
 * Decodes Base64 in two passes: the first only checks characters, padding and spare bits, the
 * second writes the bytes into a string sized beforehand. The result starts as invalid, so each
 * early return but the size refusal reports that. Empty text is valid and gives no bytes.
 */
#include "common/base64.hpp"

#include <cstdint>

namespace {

constexpr signed char base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<signed char>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<signed char>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<signed char>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Covers "=" too, so padding anywhere but at the end is refused.
    return -1;
}

}  // namespace

Base64Decoded decode_canonical_base64(std::string_view text, std::size_t max_bytes) {
    Base64Decoded out;
    if (text.size() % 4 != 0) return out;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_chars = text.size() - pad;
    for (std::size_t i = 0; i < data_chars; ++i)
        if (base64_value(static_cast<unsigned char>(text[i])) < 0) return out;
    if (pad > 0) {
        // The bits of the last data character that carry no byte must be zero.
        signed char last = base64_value(static_cast<unsigned char>(text[data_chars - 1]));
        // One "=" leaves 18 bits for 2 bytes, two leave 12 bits for 1. "TQ==" passes (Q is 16),
        // "TR==" does not (R is 17).
        if ((pad == 1 && (last & 0x03) != 0) || (pad == 2 && (last & 0x0F) != 0)) return out;
    }
    const std::size_t size = text.size() / 4 * 3 - pad;
    if (size > max_bytes) {
        out.status = Base64Decoded::Status::too_large;
        return out;
    }
    out.bytes.resize(size);
    std::size_t o = 0;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        // For "TQ==", 19 and 16 give 1232 in 12 bits; shifted right by 4 that is 77, "M".
        acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.bytes[o++] = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    out.status = Base64Decoded::Status::ok;
    return out;
}
