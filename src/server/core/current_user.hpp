#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The signed-in user every protected handler works for.
struct CurrentUser {
    std::int64_t id = 0;
    std::string username;
    std::string display_name;
    std::string role;                      // "admin" or "user"
    std::vector<std::string> permissions;  // empty for administrators (they hold every key)
    bool must_change_password = false;
    bool stand_alone = false;  // acting as the local administrator without a password

    bool is_admin() const { return role == "admin"; }
};
