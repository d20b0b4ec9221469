#pragma once
// Certificate templates: Word documents with placeholders, stored with their placeholder
// mappings; the placeholder scan of an uploaded document; the texts that stand in for the
// placeholders; the fill of a template into a certificate for one record.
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

struct AppState;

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

// ---- Reading and filling .docx documents -------------------------------------------------------

// Bounds on decompressed content, against archives that inflate without end and placeholders
// that multiply their values. Entries are read in chunks and declared sizes are never trusted. A
// real certificate holds some hundred KiB of text and a few images, far below each bound.
inline constexpr std::uint64_t docx_entry_limit = 256ull << 20;  // one entry read (the scan's body)
inline constexpr std::uint64_t docx_part_limit = 8ull << 20;     // a filled part, read and filled
inline constexpr std::uint64_t docx_fill_limit = 64ull << 20;    // the whole filled document
// The most entries a template may hold. A Word document has a few dozen (parts, relationships,
// styles, pictures); every entry costs the fill an inflate and a deflate of its own, so an archive
// of tens of thousands of tiny entries would cost more than the largest real document. 2000 leaves
// room for a document with hundreds of pictures.
inline constexpr std::uint64_t docx_entry_count_limit = 2000;

// The distinct placeholders of the document body (word/document.xml), in first-seen order.
// Throws AppError 400 with the scan's texts.
std::vector<std::string> find_placeholders(std::string_view docx, std::uint64_t entry_limit = docx_entry_limit);

// Placeholder text -> value text.
using ReplacementMap = std::unordered_map<std::string, std::string>;

// A new archive with every entry of the template in its order, each deflated at level 6, dated
// 1980-01-01 00:00, mode 0100644, without extra fields or comments. In word/document.xml,
// word/header*.xml and word/footer*.xml (when valid UTF-8) one left-to-right pass replaces, at
// each position, the longest placeholder that starts there by its value (XML-forbidden
// characters dropped, & < > escaped); inserted values are not searched again and empty
// placeholders are skipped. The search costs a few steps for each byte of a part, whatever the
// number, lengths and overlaps of the placeholders. Throws AppError 400 with the fill's texts:
// "模板内文件读取失败" for an entry that cannot be read within its bounds, "填入内容后的证明文件过大，无法生成"
// when a filled part would pass part_limit or the whole document fill_limit (both counted
// uncompressed). An archive of more than docx_entry_count_limit entries is refused as no document
// ("模板文件损坏或非 .docx").
// The entries are filled and written one at a time: besides the template and the finished archive
// a fill holds at most one filled part (read, then filled: 2 × part_limit), so one generation stays
// under the template's size + 2 × part_limit + fill_limit, below 2 × fill_limit. The search adds
// about 14 bytes for each byte of the placeholders, and 4 for each position of its window (64 Ki
// positions, or the longest placeholder's length when that is longer).
std::string fill_docx_template(std::string_view docx, const ReplacementMap& values,
                               std::uint64_t entry_limit = docx_entry_limit,
                               std::uint64_t fill_limit = docx_fill_limit,
                               std::uint64_t part_limit = docx_part_limit);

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
// POST /api/cert-templates/{id}/generate (in the fill lane: it fills on the thread it runs on)
http::Response generate_certificate(AppState& state, http::Request& req);
