#pragma once
// Certificate templates: Word documents with placeholders, stored with their placeholder
// mappings; the texts that stand in for the placeholders; the generation of a certificate for one
// record (the scan and the fill of the documents themselves are in docx_fill).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/request.hpp"
#include "server/documents/docx_fill.hpp"

struct AppState;
struct CurrentUser;

// ---- Template files and mappings --------------------------------------------------------------

// data_dir/cert_templates/{id}.docx: the one place every reader and writer finds a template file.
std::filesystem::path cert_template_path(const std::filesystem::path& data_dir, std::int64_t template_id);

// One placeholder mapping as generation reads it.
struct CertMapping {
    std::string placeholder;  // exactly as written in the document, delimiters included
    std::string type;         // "field", "today", "fixed"; any other word gives an empty value
    std::optional<std::int64_t> field_id;
    std::optional<std::string> fixed_value;
    std::optional<std::string> date_format;
};

// The usable items of a stored mappings text, in array order: a text that is not a JSON array
// gives none; an item that is not an object or lacks a string placeholder or type is skipped; a
// fieldId that is not a signed 64-bit integer, and a fixedValue or dateFormat that is not a
// string, count as absent.
std::vector<CertMapping> read_cert_mappings(std::string_view mappings_text);

// Whether the module row exists. Throws sql::Error when the lookup fails; the caller decides.
bool require_module_exists(ReadDb& conn, std::int64_t module_id);

// ---- Values ----------------------------------------------------------------------------------

// One live field of the template's module as generation needs it.
struct CertField {
    std::string field_key;
    std::string field_type;
    std::optional<std::string> computed_kind;
    std::optional<std::int64_t> source_field_id;
};
using CertFieldTable = std::unordered_map<std::int64_t, CertField>;

// The certificate text of a stored value: null empty, booleans 是/否, numbers as the JSON writer
// prints them, texts unchanged, arrays their non-empty element texts joined with "、", objects
// as compact JSON.
std::string json_value_text(const nlohmann::json& value);
// A computed field worked out afresh from its source field's value in the record and today's
// local date ("{} 岁", "YYYY-MM-DD", "{} 年", "男"/"女"); empty whenever it cannot be computed.
std::string render_field_value(const CertField& field, const CertFieldTable& fields, const nlohmann::json& data);
// The birth date of an ID-card number as YYYY-MM-DD; nothing unless the year is at least 1900,
// the month 1-12 and the day 1-31.
std::optional<std::string> idcard_birth_date(std::string_view idcard);
// Today's local date in a template's format: YYYY, YY, MM, M, DD, D replaced in that order;
// an empty format is YYYY-MM-DD.
std::string format_cert_date(std::string_view format);

// ---- Generation ------------------------------------------------------------------------------

// The fill of generation: reads the template file of that id and fills it. Long for a large
// template, so the route runs in a lane of its own. Throws AppError (404 "模板文件丢失，请重新上传"
// when the file cannot be read).
std::string run_certificate_fill(const std::filesystem::path& data_dir, std::int64_t template_id,
                                 const ReplacementMap& values);

// The data text of the live record `record_id` of the module. Throws sql::Error when there is
// no such record or the query fails.
std::string load_record_data(ReadDb& conn, std::int64_t record_id, std::int64_t module_id);

// ---- Request records ---------------------------------------------------------------------------

struct CertCreateReq {
    std::string name;
    std::optional<std::string> description;
    std::int64_t module_id = 0;
    std::string file_base64;
    nlohmann::json mappings;  // null counts as given, and is refused as not an array
    static auto describe() {
        return http::record("CreateReq", http::req("name", &CertCreateReq::name),
                            http::opt("description", &CertCreateReq::description),
                            http::req("moduleId", &CertCreateReq::module_id),
                            http::req("fileBase64", &CertCreateReq::file_base64),
                            http::req("mappings", &CertCreateReq::mappings));
    }
};

struct CertUpdateReq {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<nlohmann::json> mappings;
    std::optional<std::string> file_base64;
    static auto describe() {
        return http::record("UpdateReq", http::opt("name", &CertUpdateReq::name),
                            http::opt("description", &CertUpdateReq::description),
                            http::opt("mappings", &CertUpdateReq::mappings),
                            http::opt("fileBase64", &CertUpdateReq::file_base64));
    }
};

struct ScanReq {
    std::string file_base64;
    static auto describe() { return http::record("ScanReq", http::req("fileBase64", &ScanReq::file_base64)); }
};

struct GenerateReq {
    std::optional<std::int64_t> record_id;
    // Placeholder -> value; checked to be an object of strings after decoding (null refused).
    nlohmann::json manual_values = nlohmann::json::object();
    static auto describe() {
        return http::record("GenerateReq", http::opt("recordId", &GenerateReq::record_id),
                            http::def("manualValues", &GenerateReq::manual_values));
    }
};

// ---- Routes ------------------------------------------------------------------------------------

// GET /api/cert-templates
http::Response list_cert_templates(AppState& state, http::Request& req);
// POST /api/cert-templates
http::Response create_cert_template(AppState& state, http::Request& req);
// PATCH /api/cert-templates/{id}
http::Response update_cert_template(AppState& state, http::Request& req);
// DELETE /api/cert-templates/{id}
http::Response delete_cert_template(AppState& state, http::Request& req);
// GET /api/cert-templates/{id}
http::Response get_cert_template(AppState& state, http::Request& req);
// GET /api/cert-templates/{id}/file
http::Response download_cert_template(AppState& state, http::Request& req);
// POST /api/cert-templates/scan
http::Response scan_cert_placeholders(AppState& state, http::Request& req);
// POST /api/cert-templates/{id}/generate (in the fill lane: it fills on the thread it runs on).
// Its access is checked from the head (generate_access), before the request takes a lane place.
http::Response generate_certificate(AppState& state, http::Request& req);
// The access of a generation, decided from its head: the permission to generate and, for a
// template that exists, the view of its module; 403 "没有权限执行此操作" otherwise. A path whose id
// does not parse, or names no template, is left to the handler's own refusal.
void generate_access(AppState& state, const CurrentUser& user, const http::Request& req);
