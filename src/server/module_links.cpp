/*
 * Reads a link's field pairs from its stored text, checking an object's members before using its
 * ids, so that one bad element empties the whole result.
 */
#include "server/module_links.hpp"

#include <nlohmann/json.hpp>

namespace {

// A JSON integer within the signed 64-bit range.
bool as_i64(const nlohmann::json& v, std::int64_t& out) {
    // The library also reports unsigned values as integers, so this test must come first;
    // otherwise 9223372036854775808 would wrap to a negative id.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = static_cast<std::int64_t>(v.get<std::uint64_t>());
        return true;
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return true;
    }
    return false;
}

}  // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> read_sync_pairs(const std::optional<std::string>& text) {
    if (!text) return {};
    nlohmann::json arr = nlohmann::json::parse(*text, nullptr, false);
    if (arr.is_discarded() || !arr.is_array()) return {};
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (const nlohmann::json& obj : arr) {
        if (!obj.is_object()) return {};
        std::int64_t ignored = 0;
        // Members other than the two ids count too: {"x": "a"} discards even the pairs already
        // collected. This check is also why the as_i64 results below need no test.
        for (const auto& [k, v] : obj.items())
            if (!as_i64(v, ignored)) return {};
        auto p = obj.find("primaryFieldId");
        auto r = obj.find("relatedFieldId");
        if (p == obj.end() || r == obj.end()) continue;
        std::int64_t a = 0, b = 0;
        as_i64(*p, a);
        as_i64(*r, b);
        pairs.emplace_back(a, b);
    }
    return pairs;
}
