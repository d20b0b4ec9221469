#pragma once
// The statistics of the registers: a module's statistics page (counts and per-field charts from a
// sample of its live records, kept for a short while), the module's statistic cards and the
// dashboard overview. Everything here only reads module definitions and records. The charts
// themselves are drawn by the engine in charts.hpp.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "common/time.hpp"
#include "http/request.hpp"
#include "server/stats/charts.hpp"

struct AppState;

// ---- Statistics page -------------------------------------------------------------------------

// The start of today's local calendar day as a stored time stamp (UTC, "...Z").
std::string today_start();

struct RecordSummary {
    std::int64_t record_count = 0;
    std::int64_t today_new = 0;
    std::optional<std::string> last_updated;
};
// Live records of the module: count, created since today_start, newest updated_at.
RecordSummary module_record_summary(ReadDb& conn, std::int64_t module_id, const std::string& today_start);

inline constexpr std::int64_t STATS_SAMPLE_LIMIT = 20000;
inline constexpr std::chrono::seconds STATS_CACHE_TTL{30};

struct StatsSample {
    std::string module_name;
    std::string module_icon;
    std::vector<nlohmann::json> fields;
    SampleValues values;  // what the fields' charts read of each record (file fields never)
    bool truncated = false;
};
// Throws AppError 404 "模块不存在" when the module is missing.
StatsSample load_stats_sample(ReadDb& conn, std::int64_t module_id, std::int64_t record_count);

struct StatsCacheEntry {
    std::int64_t record_count = 0;
    std::optional<std::string> last_updated;
    nlohmann::json reply;
    clk::SteadyTime expires_at;
};

// Finished statistics replies per module, reused while young and while the module's live count
// and newest change, read in the asking request's own snapshot, are the same. The mutex guards a
// lookup or a store and nothing else (it may be taken inside a database scope).
struct StatsCache {
    std::mutex mutex;
    std::map<std::int64_t, StatsCacheEntry> entries;
    // Counts clear(): a reply computed on the database before a restore is not stored after it.
    std::uint64_t generation = 0;
    // Forgets every entry (after the database was replaced).
    void clear();
};
// The state's statistics cache.
StatsCache& stats_cache(AppState& state);

// GET /api/modules/{id}/stats
http::Response module_stats(AppState& state, http::Request& req);

// ---- Module statistic cards ------------------------------------------------------------------

// The condition of the live records of one module, the id written as a literal so that SQLite
// can use the module's partial per-field indexes.
std::string live_records_of(std::int64_t module_id);
// The module's live records whose field (the key already checked) matches the filter value: a
// boolean field against true ("true") or false (anything else), a multiselect field when its
// array holds the value, any other field by equality with the text. Throws sql::Error.
std::int64_t count_filtered_records(ReadDb& conn, std::int64_t module_id, const std::string& key,
                                    const std::string& filter_value, std::string_view field_type);
// The sum of the field's values read as reals (the key already checked). Throws sql::Error.
double sum_field_values(ReadDb& conn, std::int64_t module_id, const std::string& key);
// Field key -> field type of the module's live fields; a failed load gives none.
std::map<std::string, std::string> live_field_types(ReadDb& conn, std::int64_t module_id);

// The value of one card: a JSON number, or null for a sum or average that is not finite; 0 for
// an unusable key, metric or query.
nlohmann::json card_metric_value(ReadDb& conn, std::int64_t module_id, std::string_view metric,
                                 const std::string& field_key, const std::string& filter_value,
                                 std::string_view field_type);
// One stored card entry as a reply card, or nothing when the entry is not shown.
std::optional<nlohmann::json> compute_stats_card(const nlohmann::json& entry,
                                                 const std::map<std::string, std::string>& field_types,
                                                 ReadDb& conn, std::int64_t module_id);

// GET /api/modules/{id}/stats-cards
http::Response get_stats_cards(AppState& state, http::Request& req);
// PUT /api/modules/{id}/stats-cards
http::Response save_stats_cards(AppState& state, http::Request& req);

// ---- Dashboard overview ----------------------------------------------------------------------

struct ModuleRecordStats {
    std::int64_t record_count = 0;
    std::int64_t today_new = 0;
    std::optional<std::string> last_updated;
};
struct ModuleFieldStats {
    std::int64_t field_count = 0;
    std::int64_t visualizable_count = 0;
};

// The live records of the module whose value under key (a checked key) is not blank.
std::int64_t count_filled_values(ReadDb& conn, std::int64_t module_id, const std::string& key);
// The listed module whose first live ID-card field holds the most non-empty values (the later
// one on a tie); nothing when no module has any.
std::optional<std::int64_t> population_field(ReadDb& conn, const std::vector<std::int64_t>& module_ids);
std::map<std::int64_t, ModuleRecordStats> module_record_stats(ReadDb& conn,
                                                              const std::vector<std::int64_t>& module_ids,
                                                              const std::string& today_start);
std::map<std::int64_t, ModuleFieldStats> module_field_stats(ReadDb& conn,
                                                            const std::vector<std::int64_t>& module_ids);
std::int64_t active_user_count(ReadDb& conn);

// GET /api/dashboard/overview
http::Response dashboard_overview(AppState& state, http::Request& req);
