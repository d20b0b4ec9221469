#pragma once
// The chart engine of the statistics page: the values of sampled records per field, and the
// charts each field type gets from them (counts, distributions, ranges, months, ages).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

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
