#pragma once
// Report templates: .xlsx workbooks an administrator keeps per module, stored and served for
// the browser, which fills them itself with exported records.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "http/request.hpp"

struct AppState;

// data_dir/templates/{id}.xlsx: the one place every reader and writer finds a report template.
std::filesystem::path report_template_path(const std::filesystem::path& data_dir, std::int64_t template_id);

struct ReportCreateReq {
    std::string name;
    std::int64_t header_row = 0;
    nlohmann::json mapping;  // any value, null included; must be an array
    std::string file_base64;
    std::optional<std::string> sheet_name;
    static auto describe() {
        return http::record("CreateReq", http::def("name", &ReportCreateReq::name),
                            http::req("headerRow", &ReportCreateReq::header_row),
                            http::req("mapping", &ReportCreateReq::mapping),
                            http::def("fileBase64", &ReportCreateReq::file_base64),
                            http::opt("sheetName", &ReportCreateReq::sheet_name));
    }
};

// GET /api/modules/{id}/report-templates
http::Response list_report_templates(AppState& state, http::Request& req);
// POST /api/modules/{id}/report-templates
http::Response create_report_template(AppState& state, http::Request& req);
// GET /api/report-templates
http::Response list_all_report_templates(AppState& state, http::Request& req);
// GET /api/report-templates/{id}/file
http::Response download_report_template(AppState& state, http::Request& req);
// DELETE /api/report-templates/{id}
http::Response delete_report_template(AppState& state, http::Request& req);
