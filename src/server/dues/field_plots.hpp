#pragma once
// Field plots: outlines of land drawn on the browser's map (longitude/latitude points, a label,
// a colour, the area in mu the browser computed, a remark and an optional module/record link).
// The server checks the label and the shape of the boundary, nothing geometric.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "http/decode.hpp"

struct AppState;

inline constexpr const char* default_plot_color = "#2e7d52";

// The body of creating and of replacing a plot; every key may be left out.
struct FieldPlotReq {
    std::string label;
    nlohmann::json points;  // any JSON value; checked by validate_field_plot
    std::string color = default_plot_color;
    std::optional<double> area_mu;
    std::optional<std::string> remark;
    std::optional<std::int64_t> module_id;
    std::optional<std::int64_t> record_id;
    static auto describe() {
        return http::record("FieldPlotReq", http::def("label", &FieldPlotReq::label),
                            http::def("points", &FieldPlotReq::points), http::def("color", &FieldPlotReq::color),
                            http::opt("areaMu", &FieldPlotReq::area_mu), http::opt("remark", &FieldPlotReq::remark),
                            http::opt("moduleId", &FieldPlotReq::module_id),
                            http::opt("recordId", &FieldPlotReq::record_id));
    }
};

// The trimmed label (1 to 32 characters) when the label and the points pass; otherwise throws
// AppError 400 with the first failing check's text. Points: an array of at least 3 elements, each
// an array of exactly two JSON numbers.
std::string validate_field_plot(const FieldPlotReq& req);

// The points as the compact JSON text that is stored. Throws AppError 400 when they cannot be
// written back as the same numbers.
std::string field_plot_points_text(const nlohmann::json& points);

// GET /api/field-plots: {"plots": [...]}, most recently changed first, then by id.
http::Response list_field_plots(AppState& state, http::Request& req);
// POST /api/field-plots (administrators): {"id": new id}
http::Response create_field_plot(AppState& state, http::Request& req);
// PATCH /api/field-plots/{id} (administrators): replaces all seven values; {"ok": true}
http::Response update_field_plot(AppState& state, http::Request& req);
// DELETE /api/field-plots/{id} (administrators): {"ok": true}
http::Response delete_field_plot(AppState& state, http::Request& req);
