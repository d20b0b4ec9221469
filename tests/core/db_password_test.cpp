/*
 * Pins down the bcrypt password functions by what they return: the length and prefix of a hash,
 * the costs they accept, and a plain false instead of an exception for a stored text that is not a
 * well-formed hash. The tests share no state and need no database. They hash mostly at cost 4, the
 * lowest one accepted here, which keeps them quick.
 */
#include <gtest/gtest.h>

#include "server/core/error.hpp"
#include "server/core/password.hpp"

namespace db_password_test {

TEST(Password, HashesVerifyAndCarryTheirCost) {
    std::string hash = hash_password("plume407", 4);
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_TRUE(hash.starts_with("$2b$04$")) << hash;
    EXPECT_TRUE(verify_password("plume407", hash));
    EXPECT_FALSE(verify_password("plume408", hash));
    EXPECT_FALSE(verify_password("", hash));
    EXPECT_NE(hash_password("plume407", 4), hash);  // a fresh salt each time
    EXPECT_TRUE(hash_password("中文密码", 10).starts_with("$2b$10$"));
}

TEST(Password, AcceptsTheOtherBcryptPrefixes) {
    std::string hash = hash_password("secret", 4);
    for (const char* prefix : {"$2a$", "$2y$"}) {
        std::string other = prefix + hash.substr(4);
        EXPECT_TRUE(verify_password("secret", other)) << other;
        EXPECT_FALSE(verify_password("Secret", other)) << other;
    }
}

TEST(Password, MalformedStoredHashesNeverMatch) {
    std::string good = hash_password("secret", 4);
    // A good hash is "$2b$04$" (7 characters) followed by 53 of salt and digest, so substr(4)
    // swaps only the prefix and substr(7) only prefix and cost.
    const std::string malformed[] = {
        "",
        "secret",
        "abJnggxhB/yWI",                           // a DES hash libxcrypt would still check
        "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/",      // MD5 crypt
        good.substr(0, 59),
        good + "x",
        "$2x$" + good.substr(4),
        "$2b$03$" + good.substr(7),
        "$2b$32$" + good.substr(7),
        "$2b$1a$" + good.substr(7),
        good.substr(0, 20) + "!" + good.substr(21),
    };
    for (const auto& h : malformed) {
        EXPECT_FALSE(is_bcrypt_hash(h)) << h;
        EXPECT_FALSE(verify_password("secret", h)) << h;
    }
    EXPECT_TRUE(is_bcrypt_hash(good));
}

TEST(Password, RefusesWhatBcryptCannotHashFaithfully) {
    EXPECT_THROW(hash_password(std::string("ab\0cd", 5), 4), HashError);
    EXPECT_THROW(hash_password("x", 3), HashError);
    EXPECT_THROW(hash_password("x", 32), HashError);
    // With "ab" stored, a check that stopped at the zero byte would take "ab\0cd" for a match.
    std::string hash = hash_password("ab", 4);
    EXPECT_FALSE(verify_password(std::string("ab\0cd", 5), hash));
}

}  // namespace db_password_test
