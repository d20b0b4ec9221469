#pragma once
// What the bulk inserts and imports hold of the import memory: a request's claim on it, the charges
// of what its work holds for a while, and the reading of its rows one at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/budget.hpp"
#include "common/json.hpp"
#include "http/request.hpp"

struct AppState;

// The memory that the bulk inserts and imports of a server may hold at once while they decode their
// bodies, read their rows, plan and build their replies, and what they read of the register; a
// request's holder (its account: Request::shares) is sure of a quarter of it and takes more while a
// quarter stays free for others (SharedBound). A request keeps what it holds in an ImportClaim,
// taken before its body is decoded; one that finds no room beside the others is refused as a body
// that finds none: 503 "Failed to buffer the request body: no room for it now, try again later"
// (http::no_room_rejection()). One that needs more than its holder could ever be given could never
// be served however long it waited, and is refused as a body past its limit: 413 "Failed to buffer
// the request body: length limit exceeded" (http::too_large_rejection()).
inline constexpr std::uint64_t import_memory_budget = 512ull << 20;

// One request's share of the server's import memory, given back when the claim goes.
class ImportClaim {
public:
    // For the holder of the request (Request::shares); for nobody in particular without keys.
    explicit ImportClaim(AppState& state, const ShareKeys& holder = {});

    // n bytes more; taking nothing, throws http::too_large_rejection() when what the claim holds
    // and n are more than the holder could ever be given (BoundClaim::Room::never), else
    // http::no_room_rejection() when they do not fit now.
    void grow(std::uint64_t n);
    // n of the bytes it holds back.
    void shrink(std::uint64_t n);

private:
    BoundClaim share_;
};

// Bytes charged to a claim (when there is one) for as long as the charge lives.
class Charge {
public:
    explicit Charge(ImportClaim* claim) : claim_(claim) {}
    ~Charge() { reset(0); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    void add(std::uint64_t n) {
        if (!claim_) return;
        claim_->grow(n);
        bytes_ += n;
    }
    // The charge becomes n.
    void reset(std::uint64_t n) {
        if (claim_) claim_->shrink(std::exchange(bytes_, 0));
        add(n);
    }

private:
    ImportClaim* claim_;
    std::uint64_t bytes_ = 0;
};

// Charges n bytes to the claim, when there is one, until its request ends.
void hold_in_claim(ImportClaim* claim, std::uint64_t n);

// What a JSON value's nodes take at most beyond the bytes of its texts (a map node, its key and the
// value, or an array slot, with the allocator's share).
constexpr std::uint64_t node_bytes = 160;
// What working on one row may hold at once, in DOMs of the row: its members, its values validated,
// its data and its item (or the row read whole for an error item, and that item's text).
constexpr std::uint64_t row_work_doms = 4;
// For a row that found its record, in DOMs of that record: the record, the merged data, the
// changes and the item.
constexpr std::uint64_t record_work_doms = 3;

// The DOM a row's text can make at most.
inline std::uint64_t dom_bytes(const http::ObjectTexts::Object& row) { return row.text.size() + row.values * node_bytes; }

// The DOM of a value, as dom_bytes of its text counts it.
std::uint64_t dom_bytes(const nlohmann::json& v);

// The keys under which rows are read.
using RowKeys = std::unordered_set<std::string_view>;

// Every field's key, as the checks of values look it up ("" for a field without one).
RowKeys field_keys(const std::vector<nlohmann::json>& fields);

// The rows of a request, read one at a time from their texts with only the members under the
// keys (the others are passed over as they are read), and what working on one row may take
// charged to the claim until the next one is read.
class RowReader {
public:
    RowReader(const http::ObjectTexts& rows, RowKeys keys, ImportClaim* claim)
        : rows_(rows), keys_(std::move(keys)), keep_([this](std::string_view k) { return keys_.count(k) != 0; }), work_(claim) {}
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    std::size_t size() const { return rows_.objects().size(); }
    nlohmann::json read(std::size_t i) {
        work_.reset(row_work_doms * dom_bytes(rows_[i]));
        return http::decode_object_text(rows_[i].text, keep_);
    }
    // Row i whole, as it was sent.
    nlohmann::json submitted(std::size_t i) const { return http::decode_object_text(rows_[i].text); }

private:
    const http::ObjectTexts& rows_;
    const RowKeys keys_;
    const std::function<bool(std::string_view)> keep_;
    Charge work_;
};
