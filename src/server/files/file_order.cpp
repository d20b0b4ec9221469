/*
 * Compares JSON listing entries, malformed ones included, and sorts them stably, so equal entries
 * keep their incoming order.
 */
#include "server/files/file_order.hpp"

#include <algorithm>

bool file_entry_before(const nlohmann::json& a, const nlohmann::json& b) {
    auto is_dir = [](const nlohmann::json& x) {
        if (!x.is_object()) return false;
        auto it = x.find("isDir");
        return it != x.end() && it->is_boolean() && it->get<bool>();
    };
    // The view points into the entry's own string and must not outlive it; a missing name counts
    // as empty and sorts first.
    auto name = [](const nlohmann::json& x) -> std::string_view {
        if (!x.is_object()) return {};
        auto it = x.find("name");
        if (it == x.end() || !it->is_string()) return {};
        return it->get_ref<const std::string&>();
    };
    bool da = is_dir(a), db = is_dir(b);
    if (da != db) return da;
    return name(a) < name(b);
}

void sort_file_entries(std::vector<nlohmann::json>& entries) {
    std::stable_sort(entries.begin(), entries.end(), file_entry_before);
}
