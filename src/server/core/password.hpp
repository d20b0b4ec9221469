#pragma once
#include <string>
#include <string_view>

// bcrypt password hashing on libxcrypt. Only "$2b$" hashes are written; "$2a$", "$2b$" and "$2y$"
// hashes are accepted when verifying.

// The cost every password of an account is hashed with.
inline constexpr int account_password_cost = 10;

// Hashes text with a fresh random salt at the given cost (4 to 31). Throws HashError when the
// salt or the hash cannot be made, or when text holds a NUL character (bcrypt would silently
// cut the password there).
std::string hash_password(std::string_view text, int cost);

// True when text matches hash. A stored text that is not a well-formed bcrypt hash (60
// characters, "$2a$"/"$2b$"/"$2y$", cost 04 to 31, bcrypt's base-64 alphabet) never matches:
// libxcrypt would otherwise try it as another scheme, DES included. Throws HashError only when
// hashing a well-formed hash fails.
bool verify_password(std::string_view text, std::string_view hash);

// The well-formedness check verify_password applies.
bool is_bcrypt_hash(std::string_view hash);
