#pragma once
// Links between modules: a record of the primary module shows the records of the related module
// whose field holds the same value, and synchronising links pass changed values on.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The (primaryFieldId, relatedFieldId) pairs of a link's stored sync_field_pairs text, in order.
// The text must be a JSON array of objects whose members are all integers; anything else (absent,
// not JSON, an element that is no object, a member that is no integer) gives no pairs at all.
// Objects lacking either id are skipped. Never fails.
std::vector<std::pair<std::int64_t, std::int64_t>> read_sync_pairs(const std::optional<std::string>& text);
