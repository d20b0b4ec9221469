#pragma once
#include <string>

#include <nlohmann/json.hpp>

// Compact JSON text, UTF-8 unescaped, invalid UTF-8 replaced instead of thrown.
template <class Json>
std::string dump_json(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
