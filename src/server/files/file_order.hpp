#pragma once
#include <vector>

#include "common/json.hpp"

// File-area listing order: folders first, then names in byte order; for std::stable_sort.
bool file_entry_before(const nlohmann::json& a, const nlohmann::json& b);
void sort_file_entries(std::vector<nlohmann::json>& entries);
