#pragma once
// Records: adding and reading one record, the file values of a record, its label, and the preview
// of what the module's synchronising links would change. The checks and normal forms of the
// values themselves are in modules/field_values.hpp.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "common/time.hpp"
#include "http/request.hpp"

struct AppState;

// Texts that several record routes give.
namespace record_texts {
inline constexpr const char* record_missing = "记录不存在";
inline constexpr const char* bad_key = "字段标识不合法";
inline constexpr const char* no_field = "字段不存在";
}  // namespace record_texts

// ---- File values -------------------------------------------------------------------------------

// Removes dataUrl from the file items of one record's values (in place).
void strip_file_data(nlohmann::json& values, const std::vector<std::string>& file_keys);
// The submitted data with items sent back without content given the stored content again
// (matched by name and size).
nlohmann::json merge_file_values(const std::vector<nlohmann::json>& fields, const std::string& stored_data,
                                 nlohmann::json submitted);

// ---- Labels ------------------------------------------------------------------------------------

// The value text of a field in a record: a trimmed non-empty text or a number's JSON text.
std::optional<std::string> field_value_text(const nlohmann::json& values, const nlohmann::json& field);
// The label of a record: its name field (the first whose name contains 姓名) when it has a value
// text, else the first value text in field order, else "".
std::string record_display_name(const std::vector<nlohmann::json>& fields, const nlohmann::json& values);
// The module's name whatever its status; "" when there is none or the query fails.
std::string module_name_by_id(ReadDb& conn, std::int64_t module_id);

// ---- Adding and reading ------------------------------------------------------------------------

struct RecordReq {
    nlohmann::json data;  // an object
    std::optional<std::string> updated_at;
    static auto describe() {
        return http::record("RecordReq", http::req("data", &RecordReq::data), http::opt("updatedAt", &RecordReq::updated_at))
            .also_positional();
    }
};
// The body as a RecordReq; a `data` that is not an object is refused like a wrong type (422).
RecordReq read_record_req(const http::Request& req);

// The stored text with the values of deleted fields (keys no live field has) put back into the
// new text; the new text unchanged when there are none.
std::string keep_orphan_values(const std::vector<nlohmann::json>& fields, const std::string& stored_data,
                               const std::string& new_data);

// 404 "模块不存在或已停用" unless the module exists and is active (also when it cannot be read).
void require_active_module(ReadDb& conn, std::int64_t module_id);

// POST /api/modules/{id}/records
http::Response create_record(AppState& state, http::Request& req);
// GET /api/records/{id}
http::Response get_record(AppState& state, http::Request& req);

// ---- Link sync preview ---------------------------------------------------------------------------

// POST /api/records/{id}/preview-sync: what the module's synchronising links would change in
// linked records if the body's data were saved; writes nothing.
http::Response preview_record_sync(AppState& state, http::Request& req);
