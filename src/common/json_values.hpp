#pragma once
// Reading values out of JSON that came from outside or from stored text, and writing numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

// The text under key when obj is an object holding a text there; "" otherwise.
const std::string& json_text_member(const nlohmann::json& obj, const char* key);
// Whether obj is an object holding true under key.
bool json_true_member(const nlohmann::json& obj, const char* key);
// The string elements of a JSON array, in order; other kinds skipped.
std::vector<std::string> json_string_list(const nlohmann::json& array);
// A value for a JSON reply that may be absent: the value, or null.
nlohmann::json json_or_null(const std::optional<std::string>& s);
nlohmann::json json_or_null(const std::optional<std::int64_t>& v);
// A number for a JSON reply: the value when finite, null otherwise.
nlohmann::json finite_json(double x);
// A JSON integer within the signed 64-bit range (a fraction, 5.0, a text or a larger number: nothing).
std::optional<std::int64_t> json_integer_i64(const nlohmann::json& v);
