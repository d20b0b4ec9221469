// The import memory of a server, and what its bulk inserts and imports take of it.
#include "server/records/import_memory.hpp"

#include <memory>
#include <string>

#include "common/json_values.hpp"
#include "server/core/state.hpp"
#include "server/records/record_import_testing.hpp"

using nlohmann::json;

struct ImportMemory {
    std::shared_ptr<SharedBound> bound =
        std::make_shared<SharedBound>(import_memory_budget, quarter_share(import_memory_budget));
};

namespace {

const std::shared_ptr<SharedBound>& import_memory(AppState& state) { return state.services.get<ImportMemory>().bound; }

}  // namespace

ImportClaim::ImportClaim(AppState& state, const ShareKeys& holder) : share_(import_memory(state), holder) {}

void ImportClaim::grow(std::uint64_t n) {
    switch (share_.grow(n)) {
    case BoundClaim::Room::taken:
        return;
    case BoundClaim::Room::never:
        // More than the holder could ever be given: no other request's end makes room, waiting
        // cannot help.
        throw http::too_large_rejection();
    case BoundClaim::Room::busy:
        break;
    }
    throw http::no_room_rejection();
}

void ImportClaim::shrink(std::uint64_t n) { share_.shrink(n); }

UseTestImportBudget::UseTestImportBudget(AppState& state, std::uint64_t bytes)
    : state_(state), previous_(import_memory(state)->whole().limit()) {
    import_memory(state)->set_limit(bytes, quarter_share(bytes));
}

UseTestImportBudget::~UseTestImportBudget() { import_memory(state_)->set_limit(previous_, quarter_share(previous_)); }

std::uint64_t test_import_memory_held(AppState& state) { return import_memory(state)->whole().held(); }

// Charges n bytes to the claim, when there is one, until its request ends.
void hold_in_claim(ImportClaim* claim, std::uint64_t n) {
    if (claim) claim->grow(n);
}

// The DOM of a value, as dom_bytes of its text counts it.
std::uint64_t dom_bytes(const json& v) {
    std::uint64_t n = node_bytes;
    if (v.is_string()) n += v.get_ref<const std::string&>().size();
    if (v.is_object())
        for (const auto& [k, e] : v.items()) n += k.size() + dom_bytes(e);
    if (v.is_array())
        for (const auto& e : v) n += dom_bytes(e);
    return n;
}

// Every field's key, as the checks of values look it up ("" for a field without one).
RowKeys field_keys(const std::vector<json>& fields) {
    RowKeys keys;
    for (const auto& f : fields) keys.insert(json_text_member(f, "fieldKey"));
    return keys;
}
