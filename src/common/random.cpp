/*
 * Writes 16 bytes from OpenSSL's generator as hex, high half first (0x3A gives "3a"), and throws
 * if the generator fails.
 */
#include "common/random.hpp"

#include <stdexcept>

#include <openssl/rand.h>

std::string random_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random generator failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}
