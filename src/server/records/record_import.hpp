#pragma once
// Bulk writes and the two-step import of spreadsheet rows.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/budget.hpp"
#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/request.hpp"
#include "server/modules/field_values.hpp"
#include "server/records/import_matches.hpp"
#include "server/records/import_memory.hpp"
#include "server/records/records.hpp"

// The most rows one bulk insert or import takes.
inline constexpr std::size_t import_max_rows = 20000;

// Body of the one-step bulk insert: the rows of a spreadsheet, each an object keyed by field key.
// The rows stay in the body's text, each read when its turn comes.
struct BulkReq {
    http::ObjectTexts rows{import_max_rows + 1};
    http::Body::Text text;  // the body's text, which rows view
    static auto describe() { return http::record("BulkReq", http::req("rows", &BulkReq::rows)); }
};
// The body as a BulkReq, decoded only once claim has room for what decoding may hold at most: the
// text of a spooled body (mapped as the reader passes it; a body in memory counts in the body
// memory), the texts the reader makes of the body (no more in all than its size) and the rows'
// index. Once decoded, the claim keeps only what the request keeps: that text, the index and the
// other members. Refused, in this order: as Request::check_json_body() refuses (415, the body's
// own refusal), as ImportClaim::grow() does (413, 503), as the decoding does, and a row that is not
// an object like a wrong type (422).
BulkReq read_bulk_req(const http::Request& req, ImportClaim& claim);

// Body of the import preview and the import apply (the same body is sent to both).
struct ImportReq {
    std::string strategy;                     // insert, update, replace or skip (checked by plan_import)
    std::optional<std::string> match_field;   // field key that finds a row's record
    http::ObjectTexts rows{import_max_rows + 1};  // objects keyed by field key, in file order, as texts
    std::optional<http::IndexSet<import_max_rows>> exclude_indexes;  // rows the user unticked
    http::Body::Text text;  // the body's text, which rows view
    static auto describe() {
        return http::record("ImportReq", http::req("strategy", &ImportReq::strategy),
                            http::opt("matchField", &ImportReq::match_field), http::req("rows", &ImportReq::rows),
                            http::opt("excludeIndexes", &ImportReq::exclude_indexes));
    }
};
// The body as an ImportReq, decoded and charged to claim as read_bulk_req does.
ImportReq read_import_req(const http::Request& req, ImportClaim& claim);

struct PlannedInsert {
    std::string data;  // the text validate_record_data gave (empty when the writes are only counted)
    std::size_t index = 0;
};
struct PlannedUpdate {
    std::size_t index = 0;
    std::int64_t record_id = 0;
    std::string merged;  // the stored data with the row's values written over it, as compact text
    std::vector<std::string> changed_names;  // field names, in field order
};
struct ImportPlan {
    std::vector<PlannedInsert> inserts;
    std::vector<PlannedUpdate> updates;
    std::vector<std::size_t> error_rows;  // every row in error, unticked rows included
};

// Receives the items of a plan one by one, in row order, as they are made: one per row (error
// items stop at 200, then one notice).
using ImportItemSink = std::function<void(nlohmann::json&& item)>;

// The index of the closing notice item of a plan with too many errors: 2^64 - 1.
inline constexpr std::uint64_t import_notice_index = 18446744073709551615ULL;

// Plans an import without writing, reading the rows one at a time, each with only the members
// that name a field (and once more whole for an item that shows it as sent). A row finds its
// record through the match field's unique index as its turn comes (the register is never read
// whole; without the index, only each record's id and match value are), and the uniqueness test
// compares values as the unique indexes do, so that no write it plans is refused by one: a row
// that would clash becomes a row error, also against a value that an earlier planned insert or
// update gives. The import runs it on the write handle inside the transaction of the apply that
// follows, so that it writes into exactly the state that was planned against; the preview on a
// read handle, with keep_writes false (the planned inserts and updates are counted, their data not
// kept). What the plan holds, what it reads of the register and what a row's work takes are
// charged to claim when there is one. AppError 400 for a refused strategy or match field, 500 for
// a database failure; the Rejection of ImportClaim::grow.
ImportPlan plan_import(ReadDb& conn, std::int64_t module_id, const std::vector<nlohmann::json>& fields,
                       const ImportReq& req, const ImportItemSink& items, ImportClaim* claim = nullptr,
                       bool keep_writes = true);
// How often each field changed in the written updates, in the order the names first came.
class ChangeTally {
public:
    void add(const std::string& name);
    std::vector<std::pair<std::string, std::int64_t>>& pairs() { return pairs_; }

private:
    std::vector<std::pair<std::string, std::int64_t>> pairs_;
    std::unordered_map<std::string, std::size_t> at_;
};
// The tally's (name, count) pairs, in its order.
std::vector<std::pair<std::string, std::int64_t>> change_tally_pairs(ChangeTally&& tally);
// Largest count first; equal counts keep their order.
void sort_tallies_by_count(std::vector<std::pair<std::string, std::int64_t>>& pairs);
// "name(count)" for the first limit pairs.
std::vector<std::string> format_top_changed_fields(const std::vector<std::pair<std::string, std::int64_t>>& pairs,
                                                   std::size_t limit);

// POST /api/modules/{id}/records/bulk
http::Response bulk_create_records(AppState& state, http::Request& req);
// POST /api/modules/{id}/records/bulk-update
http::Response bulk_update_records(AppState& state, http::Request& req);
// POST /api/modules/{id}/records/import-preview
http::Response preview_import(AppState& state, http::Request& req);
// POST /api/modules/{id}/records/import-apply
http::Response apply_import(AppState& state, http::Request& req);

struct BulkUpdateBody {
    std::vector<std::int64_t> ids;
    std::string field_key;
    nlohmann::json value;  // null is a value of its own; the key must be present
    static auto describe() {
        return http::record("BulkUpdateBody", http::req("ids", &BulkUpdateBody::ids),
                            http::req("fieldKey", &BulkUpdateBody::field_key), http::req("value", &BulkUpdateBody::value))
            .also_positional();
    }
};
