#pragma once
// Edits and deletes of records, the recycle bin and visit notes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/request.hpp"
#include "server/records/records.hpp"

// The labels of the listed records of the module, live or in the recycle bin, read in chunks of
// at most 500 ids. Ids of other modules or of no record have no entry; a failing read leaves out
// what it did not read. Never fails.
std::map<std::int64_t, std::string> record_labels_by_ids(ReadDb& conn, std::int64_t module_id,
                                                         const std::vector<std::int64_t>& ids);
// The audit detail of a change of several records: "{n} 条", "{n} 条：a、b" or, with more than
// eight non-empty labels, the first eight and " 等". Empty labels are left out.
std::string summarize_record_names(std::size_t count, const std::vector<std::string>& names);

// PATCH /api/records/{id}
http::Response update_record(AppState& state, http::Request& req);
// DELETE /api/records/{id}
http::Response delete_record(AppState& state, http::Request& req);
// POST /api/modules/{id}/records/bulk-delete
http::Response bulk_delete_records(AppState& state, http::Request& req);
// GET /api/trash
http::Response list_all_trash(AppState& state, http::Request& req);
// GET /api/modules/{id}/trash
http::Response list_module_trash(AppState& state, http::Request& req);
// POST /api/modules/{id}/trash/restore
http::Response restore_records(AppState& state, http::Request& req);
// POST /api/modules/{id}/trash/purge
http::Response purge_records(AppState& state, http::Request& req);
// One pass of the recycle bin's expiry: records deleted more than 7 days ago go for good with
// their notes, plots and alert states, at most 5000 a pass, in one transaction.
void purge_expired_trash(AppState& state);
// GET /api/records/{id}/notes
http::Response list_record_notes(AppState& state, http::Request& req);
// POST /api/records/{id}/notes
http::Response add_record_note(AppState& state, http::Request& req);
// DELETE /api/notes/{id}
http::Response delete_record_note(AppState& state, http::Request& req);

// ---- Request bodies --------------------------------------------------------------------------

struct BulkDeleteBody {
    std::vector<std::int64_t> ids;
    static auto describe() { return http::record("BulkDeleteBody", http::req("ids", &BulkDeleteBody::ids)).also_positional(); }
};

struct IdsBody {
    std::vector<std::int64_t> ids;
    static auto describe() { return http::record("IdsBody", http::req("ids", &IdsBody::ids)).also_positional(); }
};

struct NoteReq {
    std::string visit_date;
    std::string content;
    static auto describe() {
        return http::record("NoteReq", http::def("visitDate", &NoteReq::visit_date), http::def("content", &NoteReq::content))
            .also_positional();
    }
};
