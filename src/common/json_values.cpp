/*
 * Reads JSON of uncertain shape without throwing: every reader checks the kind first, and a
 * missing key or wrong kind gives an empty result. The writers go the other way and turn an absent
 * or non-finite value into null.
 */
#include "common/json_values.hpp"

#include <cmath>

const std::string& json_text_member(const nlohmann::json& obj, const char* key) {
    // Static because the function returns a reference, which must outlive the call. A text that is
    // found is a reference into obj, so it lasts only as long as that member does.
    static const std::string none;
    if (!obj.is_object()) return none;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get_ref<const std::string&>() : none;
}

bool json_true_member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> json_string_list(const nlohmann::json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& e : array)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

nlohmann::json json_or_null(const std::optional<std::string>& s) {
    if (!s) return nullptr;
    return *s;
}

nlohmann::json json_or_null(const std::optional<std::int64_t>& v) {
    if (!v) return nullptr;
    return *v;
}

nlohmann::json finite_json(double x) {
    if (!std::isfinite(x)) return nullptr;
    return x;
}

std::optional<std::int64_t> json_integer_i64(const nlohmann::json& v) {
    // is_number_integer also holds for unsigned values, so this branch must come first:
    // 9223372036854775808 would otherwise wrap to a negative number.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}
