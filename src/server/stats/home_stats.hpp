#pragma once
// The home page's statistic cards: their stored definitions and administration routes, the
// figures computed for the visible cards on every read, and proposed cards.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "http/request.hpp"

struct AppState;

// One row of home_stat_cards.
struct HomeStatCard {
    std::int64_t id = 0;
    std::string title;
    std::string icon;
    std::string color;
    std::string metric_type;
    std::int64_t module_id = 0;
    std::optional<std::string> field_key;
    std::optional<std::string> filter_value;
    std::optional<std::string> split_value_b;
    std::int64_t sort_order = 0;
    bool is_hero = false;
};

// Body of create and update; every key may be absent.
struct HomeStatCardReq {
    std::string title;
    std::string icon = "DataAnalysis";
    std::string color = "blue";
    std::int64_t module_id = 0;
    std::string metric_type;
    std::optional<std::string> field_key;
    std::optional<std::string> filter_value;
    std::optional<std::string> split_value_b;

    static auto describe() {
        return http::record("HomeStatCardReq", http::def("title", &HomeStatCardReq::title),
                            http::def("icon", &HomeStatCardReq::icon), http::def("color", &HomeStatCardReq::color),
                            http::def("moduleId", &HomeStatCardReq::module_id),
                            http::def("metricType", &HomeStatCardReq::metric_type),
                            http::opt("fieldKey", &HomeStatCardReq::field_key),
                            http::opt("filterValue", &HomeStatCardReq::filter_value),
                            http::opt("splitValueB", &HomeStatCardReq::split_value_b));
    }
};

struct HomeStatReorderReq {
    std::vector<std::int64_t> ids;
    static auto describe() { return http::record("HomeStatReorderReq", http::req("ids", &HomeStatReorderReq::ids)); }
};

// Throws AppError 400 with the first failing check's text.
void validate_home_stat_card(const HomeStatCardReq& body);
// Throws AppError 400 "字段标识不合法" unless the key has 1 to 32 ASCII letters, digits or "_".
void validate_home_stat_field_key(const std::string& key);

// GET /api/home-stats/config
http::Response list_home_stat_cards(AppState& state, http::Request& req);
// POST /api/home-stats
http::Response create_home_stat_card(AppState& state, http::Request& req);
// PATCH /api/home-stats/{id}
http::Response update_home_stat_card(AppState& state, http::Request& req);
// DELETE /api/home-stats/{id}
http::Response delete_home_stat_card(AppState& state, http::Request& req);
// POST /api/home-stats/reorder
http::Response reorder_home_stat_cards(AppState& state, http::Request& req);
// POST /api/home-stats/{id}/set-hero
http::Response set_hero_home_stat_card(AppState& state, http::Request& req);

// ---- Values ----------------------------------------------------------------------------------

// The records of the module whose field matches the filter value (by the field's type). Throws
// AppError 400 "字段标识不合法" for an unusable key, sql::Error for a failing query.
std::int64_t home_stat_filtered_count(ReadDb& conn, std::int64_t module_id, const std::string& field_key,
                                      const std::string& filter_value, const std::string& field_type);
// The card's figure and, for split cards, its second figure; nothing where it could not be had.
std::pair<std::optional<double>, std::optional<double>> home_stat_metric_value(
    ReadDb& conn, const HomeStatCard& card, const std::map<std::string, std::string>& field_types);

// GET /api/home-stats
http::Response home_stat_values(AppState& state, http::Request& req);

// ---- Suggestions -----------------------------------------------------------------------------

struct HomeCardSuggestion {
    std::string title;
    std::string module_name;
    std::string reason;
    std::optional<std::string> field_key;
    std::optional<std::string> filter_value;
    std::string icon;
    std::string color;
    std::string metric_type;
    std::int64_t module_id = 0;
    std::int32_t score = 0;
};

// The proposals for the active user-defined modules, in their final order.
std::vector<HomeCardSuggestion> home_card_suggestions(ReadDb& conn);

// GET /api/home-stats/suggestions
http::Response suggest_home_stat_cards(AppState& state, http::Request& req);
