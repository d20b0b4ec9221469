/*
 * Makes and checks bcrypt password hashes through libxcrypt, with OpenSSL supplying the random
 * salt, the wiping and the comparison. Hashing builds a setting string from cost and salt and runs
 * the text through it; verifying runs the text through the stored hash itself, which carries the
 * same setting at its front. Both pass the same format check.
 */
#include "server/core/password.hpp"

#include <crypt.h>

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "server/core/error.hpp"

namespace {

// 7 characters of prefix such as "$2b$10$", 22 of salt and 31 of digest make 60.
constexpr std::size_t bcrypt_hash_length = 60;
constexpr std::size_t bcrypt_salt_bytes = 16;

bool is_bcrypt_base64(char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// crypt_rn over a heap-allocated work area (struct crypt_data is about 32 KiB).
std::string run_crypt(const std::string& phrase, const char* setting) {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
    // libxcrypt also signals failure with a string starting with '*', which no valid hash does.
    if (!out || out[0] == '*') throw HashError("bcrypt hashing failed");
    std::string result(out);
    // The result is copied out first because out points into this work area, which can still hold
    // traces of the password.
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return result;
}

}  // namespace

bool is_bcrypt_hash(std::string_view hash) {
    if (hash.size() != bcrypt_hash_length) return false;
    if (hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
    if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
    // The digits '1' and '0' give 1 * 10 + 0 = 10.
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return false;
    for (std::size_t i = 7; i < hash.size(); ++i)
        if (!is_bcrypt_base64(hash[i])) return false;
    return true;
}

std::string hash_password(std::string_view text, int cost) {
    if (cost < 4 || cost > 31) throw HashError("bcrypt cost out of range");
    if (text.find('\0') != std::string_view::npos) throw HashError("password contains a NUL character");
    unsigned char salt_bytes[bcrypt_salt_bytes];
    if (RAND_bytes(salt_bytes, sizeof salt_bytes) != 1) throw HashError("no random bytes for the salt");
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt_bytes),
                          sizeof salt_bytes, setting, sizeof setting))
        throw HashError("bcrypt salt could not be made");
    std::string hash = run_crypt(std::string(text), setting);
    // Guarantees that a hash handed out here also passes the format check in verify_password.
    if (!is_bcrypt_hash(hash)) throw HashError("bcrypt produced an unexpected hash");
    return hash;
}

bool verify_password(std::string_view text, std::string_view hash) {
    if (!is_bcrypt_hash(hash)) return false;
    // A NUL would cut the password short; such a text was never hashed by us, so it cannot match.
    if (text.find('\0') != std::string_view::npos) return false;
    std::string setting(hash);
    std::string computed = run_crypt(std::string(text), setting.c_str());
    // The sizes must be equal first, as the comparison reads hash.size() bytes from both; its time
    // does not depend on where they differ.
    return computed.size() == hash.size() && CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}
