#pragma once
// The statistics of the registers: a module's statistics page (counts and per-field charts from a
// sample of its live records, kept for a short while), the module's statistic cards and the
// dashboard overview. Everything here only reads module definitions and records.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "http/request.hpp"

struct AppState;

// ---- Charts ----------------------------------------------------------------------------------

struct ChartPoint {
    std::string name;
    std::int64_t value = 0;
    bool operator==(const ChartPoint&) const = default;
};

struct StatsChart {
    std::string type;  // "pie", "bar" or "indicator"
    std::string title;
    std::string field_name;
    std::optional<std::string> unit;  // the key is left out without one
    std::vector<ChartPoint> data;
    std::int64_t total = 0;
};

nlohmann::json chart_json(const StatsChart& chart);

StatsChart pie_chart(std::string title, std::string field_name, std::vector<ChartPoint> points);
StatsChart bar_chart(std::string title, std::string field_name, std::vector<ChartPoint> points, std::string unit);
StatsChart indicator_chart(std::string title, std::string field_name, std::int64_t value, std::string unit);

// Labels and their counts, in ascending byte order of the labels.
using CountTable = std::map<std::string, std::uint64_t>;

// Every entry, by count descending; equal counts keep the table's label order.
std::vector<ChartPoint> sort_by_count(const CountTable& table);
// More than n + 1 points: the first n, then "其他" with the sum of the rest.
std::vector<ChartPoint> fold_into_other(std::vector<ChartPoint> points, std::size_t n);

// ---- Sampled values --------------------------------------------------------------------------

// One sampled record's value of one field, as the chart rules tell values apart. Texts (strings
// and the string elements of arrays) are views into the SampleValues that hold them.
struct SampleValue {
    enum class Kind : std::uint8_t { absent, string, number, boolean, array, other };
    Kind kind = Kind::absent;  // absent: no such member, or the record is no JSON object
    bool flag = false;         // boolean
    double number = 0;         // number, as a double
    std::string_view text;     // string
    std::uint32_t first = 0;   // array: its string elements are elements[first, first + count)
    std::uint32_t count = 0;
};

// The values of the sampled records under the field keys the charts read, one column per key
// with one value per record, in sample order. Reading a record keeps only those values, so the
// charts never hold whole records.
class SampleValues {
public:
    explicit SampleValues(std::vector<std::string> keys = {});
    // One record's stored data text, read as JSON with the parser's rules; a text that does not
    // parse still counts as a record, without values.
    void add_record(std::string_view data);
    // Records already parsed (JSON null for one that did not parse).
    static SampleValues from_rows(const std::vector<nlohmann::json>& rows, std::vector<std::string> keys);

    std::size_t record_count() const { return records_; }
    // The column of key; nothing when key was not read.
    const std::vector<SampleValue>* column(std::string_view key) const;
    const std::string_view* elements(const SampleValue& v) const { return elements_.data() + v.first; }

private:
    class Reader;
    std::vector<SampleValue>* column_for(std::string_view key);
    std::string_view keep(std::string_view s);

    std::vector<std::string> keys_;
    std::vector<std::vector<SampleValue>> columns_;
    std::vector<std::string_view> elements_;
    std::vector<std::unique_ptr<char[]>> blocks_;  // the texts; blocks never move, so views stay valid
    std::size_t block_used_ = 0, block_size_ = 0;
    std::size_t records_ = 0;
};

// The field key whose values the charts of `field` read: its own, or for a computed field its
// source field's; nothing for a field without charts.
std::optional<std::string> chart_value_key(const nlohmann::json& field, const std::vector<nlohmann::json>& all_fields);

// The charts of one field over the sampled record values (0 to 3, in display order). `field` is
// the field's JSON definition, `all_fields` every live field of the module. Never fails.
std::vector<StatsChart> build_field_charts(const nlohmann::json& field, const SampleValues& values,
                                           const std::vector<nlohmann::json>& all_fields);
// The same over parsed records.
std::vector<StatsChart> build_field_charts(const nlohmann::json& field, const std::vector<nlohmann::json>& rows,
                                           const std::vector<nlohmann::json>& all_fields);

// How numbers are spread: one indicator when all are equal, six equal ranges when any has a
// fraction, else whole-number ranges or one bar per number. Nothing for an empty list.
std::vector<StatsChart> range_distribution_chart(const std::string& name, const std::vector<double>& numbers);
// Date texts counted by month ("YYYY-MM"), gaps of at most 120 months filled, the last 24 shown.
std::vector<StatsChart> monthly_distribution_chart(const std::string& name, const std::vector<std::string_view>& values);
std::vector<StatsChart> monthly_distribution_chart(const std::string& name, const std::vector<std::string>& values);
// The whole years that each record stands for, for the computed kinds age and partyAge, from the
// values of the source field.
std::vector<double> derive_computed_values(const std::vector<SampleValue>* source_values, std::string_view computed_kind);
std::vector<double> derive_computed_values(const std::vector<nlohmann::json>& rows, const std::string& source_key,
                                           std::string_view computed_kind);

// A number as the shortest decimal text that reads back as the same value, without exponent and
// without a decimal point when it is whole (5, 2.5, 0.1, -3).
std::string shortest_plain_decimal(double v);

// ---- Statistics page -------------------------------------------------------------------------

// The start of today's local calendar day as a stored time stamp (UTC, "...Z").
std::string today_start();

struct RecordSummary {
    std::int64_t record_count = 0;
    std::int64_t today_new = 0;
    std::optional<std::string> last_updated;
};
// Live records of the module: count, created since today_start, newest updated_at.
RecordSummary module_record_summary(sql::Connection& conn, std::int64_t module_id, const std::string& today_start);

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
StatsSample load_stats_sample(sql::Connection& conn, std::int64_t module_id, std::int64_t record_count);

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
std::int64_t count_filtered_records(sql::Connection& conn, std::int64_t module_id, const std::string& key,
                                    const std::string& filter_value, std::string_view field_type);
// The sum of the field's values read as reals (the key already checked). Throws sql::Error.
double sum_field_values(sql::Connection& conn, std::int64_t module_id, const std::string& key);
// Field key -> field type of the module's live fields; a failed load gives none.
std::map<std::string, std::string> live_field_types(sql::Connection& conn, std::int64_t module_id);

// The value of one card: a JSON number, or null for a sum or average that is not finite; 0 for
// an unusable key, metric or query.
nlohmann::json card_metric_value(sql::Connection& conn, std::int64_t module_id, std::string_view metric,
                                 const std::string& field_key, const std::string& filter_value,
                                 std::string_view field_type);
// One stored card entry as a reply card, or nothing when the entry is not shown.
std::optional<nlohmann::json> compute_stats_card(const nlohmann::json& entry,
                                                 const std::map<std::string, std::string>& field_types,
                                                 sql::Connection& conn, std::int64_t module_id);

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
std::int64_t count_filled_values(sql::Connection& conn, std::int64_t module_id, const std::string& key);
// The listed module whose first live ID-card field holds the most non-empty values (the later
// one on a tie); nothing when no module has any.
std::optional<std::int64_t> population_field(sql::Connection& conn, const std::vector<std::int64_t>& module_ids);
std::map<std::int64_t, ModuleRecordStats> module_record_stats(sql::Connection& conn,
                                                              const std::vector<std::int64_t>& module_ids,
                                                              const std::string& today_start);
std::map<std::int64_t, ModuleFieldStats> module_field_stats(sql::Connection& conn,
                                                            const std::vector<std::int64_t>& module_ids);
std::int64_t active_user_count(sql::Connection& conn);

// GET /api/dashboard/overview
http::Response dashboard_overview(AppState& state, http::Request& req);
