/*
 * Turns the values of one field over many records into chart descriptions (pie, bar or indicator)
 * that chart_json writes out for the browser. Values enter through SampleValues, either streamed
 * from record text by its SAX reader or copied from parsed rows, with one column per wanted key
 * and one slot per record. build_field_charts finds the column through chart_value_key, picks a
 * builder by field kind and hands it texts or numbers taken from that column. The builders count
 * labels, then order and fold them with sort_by_count and fold_into_other. Texts travel as views
 * into the sample's own blocks, so the SampleValues must outlive the counting; the finished charts
 * hold their own strings.
 */
#include "server/stats/charts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "common/format.hpp"
#include "common/json_values.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/core/register_dates.hpp"
#include "server/modules/field_types.hpp"

namespace {

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* other = "其他";
constexpr const char* male = "男";
constexpr const char* female = "女";
// yes and no are input as well as output: boolean_distribution_chart compares stored texts with
// them, so changing the wording also changes which values are counted.
constexpr const char* yes = "是";
constexpr const char* no = "否";
}  // namespace msg

// ---- Reading the sampled values ------------------------------------------------------------

// A signed 64-bit JSON integer, else 0 (fractions and values beyond the range count as 0).
std::int64_t json_i64_or_zero(const nlohmann::json& v) {
    // is_number_integer() is also true for unsigned values, so those are sent on to the range
    // check below instead of being converted directly.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
    }
    return 0;
}

using Column = std::vector<SampleValue>;

// The field's values that are texts, trimmed, empty ones left out, in sample order.
std::vector<std::string_view> text_values(const Column* column) {
    // A null column (a key that was not sampled) gives an empty list. The views point into the
    // sample and stay valid only as long as it does.
    std::vector<std::string_view> out;
    if (!column) return out;
    out.reserve(column->size());
    for (const auto& v : *column) {
        if (v.kind != SampleValue::Kind::string) continue;
        std::string_view t = text::trim_view(v.text);
        if (!t.empty()) out.push_back(t);
    }
    return out;
}

// Compares with ASCII digits directly, so the locale has no influence and bytes above 127 need no
// cast.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Takes JSON numbers as they are and reads texts as decimals after trimming. A text that does not
// parse is left out, not counted as 0, so it cannot pull the minimum or the total.
std::vector<double> number_values(const Column* column) {
    std::vector<double> out;
    if (!column) return out;
    for (const auto& v : *column) {
        if (v.kind == SampleValue::Kind::number) {
            out.push_back(v.number);
        } else if (v.kind == SampleValue::Kind::string) {
            if (auto d = text::parse_decimal(text::trim_view(v.text), true)) out.push_back(*d);
        }
    }
    return out;
}

// Labels counted in a hash table while the values are read; only the distinct labels are then
// ordered. The labels are views into the sample or into constant texts.
class LabelCounter {
public:
    void add(std::string_view label) { ++counts_[label]; }
    std::size_t distinct() const { return counts_.size(); }
    bool empty() const { return counts_.empty(); }
    // Copies each label into an owned string, so the table may outlive the sample the views came
    // from.
    CountTable table() const {
        CountTable t;
        for (const auto& [label, count] : counts_) t.emplace(std::string(label), count);
        return t;
    }

private:
    // The keys are views: the text behind them must stay in place while the counter is in use.
    std::unordered_map<std::string_view, std::uint64_t> counts_;
};

// Saturating conversion; not a number gives 0.
std::int64_t saturate_i64(double v) {
    if (std::isnan(v)) return 0;
    // 2^63 is exactly representable as a double, but the int64 maximum is 2^63 - 1, hence >= here.
    // -2^63 itself still fits, hence the strict < in the next check. Without both, the cast would
    // be undefined for large values.
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Brings bucket bounds computed in 128 bits back into the int64 range before they are printed.
std::int64_t clamp_i128(__int128 v) {
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Whether byte index i of s (0-based) is the end of s or the first byte of a character.
bool char_starts_at(std::string_view s, std::size_t i) {
    // UTF-8 continuation bytes have the form 10xxxxxx. Callers test a cut position with this so
    // that a slice never splits a multi-byte character.
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// An unsigned decimal of ASCII digits, one leading "+" allowed.
std::optional<std::int64_t> parse_unsigned_slice(std::string_view s) {
    // from_chars does not accept a plus sign, so one is removed first. It does accept a minus,
    // which the v < 0 test below turns away, and the pointer test rejects trailing characters:
    // "3-" gives nothing, not 3.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

// ---- Field rules -----------------------------------------------------------------------------

struct ProvinceCode {
    const char* code;
    const char* name;
};
// idcard_charts keeps a counter array with the same indexes as this table. The order of the
// entries does not reach the chart, which is sorted by count.
constexpr ProvinceCode PROVINCE_CODES[] = {
    {"11", "北京"}, {"12", "天津"}, {"13", "河北"}, {"14", "山西"}, {"15", "内蒙古"}, {"21", "辽宁"},
    {"22", "吉林"}, {"23", "黑龙江"}, {"31", "上海"}, {"32", "江苏"}, {"33", "浙江"}, {"34", "安徽"},
    {"35", "福建"}, {"36", "江西"}, {"37", "山东"}, {"41", "河南"}, {"42", "湖北"}, {"43", "湖南"},
    {"44", "广东"}, {"45", "广西"}, {"46", "海南"}, {"50", "重庆"}, {"51", "四川"}, {"52", "贵州"},
    {"53", "云南"}, {"54", "西藏"}, {"61", "陕西"}, {"62", "甘肃"}, {"63", "青海"}, {"64", "宁夏"},
    {"65", "新疆"}, {"71", "台湾"}, {"81", "香港"}, {"82", "澳门"},
};

// Both bounds are inclusive, in full years.
struct AgeBand {
    const char* label;
    std::int64_t from;
    std::int64_t to;
};
// The bands neither overlap nor leave gaps, so an age from 0 up falls into exactly one. Their
// order here is the order of the bars, because this chart is not sorted by count.
constexpr AgeBand AGE_BANDS[] = {
    {"少儿（0-17）", 0, 17},
    {"青年（18-35）", 18, 35},
    {"中年（36-59）", 36, 59},
    {"老年（60+）", 60, std::numeric_limits<std::int64_t>::max()},
};

// Largest count first, then everything after the first `fold` labels merged into one point; see
// fold_into_other for when merging starts.
std::vector<ChartPoint> counted_points(const CountTable& table, std::size_t fold) {
    return fold_into_other(sort_by_count(table), fold);
}

// For free text: a pie if few different values occur, a single number if many occur but values
// repeat enough, otherwise nothing.
std::vector<StatsChart> distinct_count_chart(const std::string& name, const std::vector<std::string_view>& values) {
    if (values.empty()) return {};
    LabelCounter counter;
    for (auto v : values) counter.add(v);
    std::size_t d = counter.distinct();
    // Up to 12 labels are drawn, but the fold at 9 still applies: 10 labels appear in full, while
    // 11 or 12 become nine plus the collecting point.
    if (d <= 12) return {pie_chart(name + " 分布", name, counted_points(counter.table(), 9))};
    // The distinct count must stay below 60 % of the values. With 13 distinct texts, 22 values
    // give 13.2 and a chart, 21 values give 12.6 and none.
    if (static_cast<double>(values.size()) * 0.6 > static_cast<double>(d))
        return {indicator_chart(name + "（去重）", name, static_cast<std::int64_t>(d), "个")};
    return {};
}

// Counts the values whose digits number exactly 11 and begin with 1, whatever separators stand
// between them. The indicator is returned even when the count is 0 or there are no values at all.
std::vector<StatsChart> phone_chart(const std::string& name, const std::vector<std::string_view>& values) {
    std::int64_t count = 0;
    for (auto v : values) {
        std::string d = digits_only(v);
        if (d.size() == 11 && d[0] == '1') ++count;
    }
    return {indicator_chart("已登记 " + name, name, count, "个")};
}

// Collects three independent statistics in one pass: a value may count for gender or province
// although its birth date is unusable. Charts without a single count are left out, so the result
// has zero to three entries.
std::vector<StatsChart> idcard_charts(const std::string& name, const std::vector<std::string_view>& values) {
    std::uint64_t gender[2] = {};  // 男, 女
    std::uint64_t bands[std::size(AGE_BANDS)] = {};
    std::uint64_t provinces[std::size(PROVINCE_CODES)] = {};
    // Read once, so that all ages refer to the same day even if midnight passes during the loop.
    CivilDate today = today_local_date();
    for (std::string_view s : values) {
        if (s.size() == 18) {
            // The 17th character decides the gender: odd is male, even is female.
            if (ascii_digit(s[16])) ++gender[(s[16] - '0') % 2 ? 0 : 1];
            // Length is measured in bytes, so 18 bytes may still contain multi-byte characters.
            // Each cut of the birth date (year from 6, month from 10, day from 12, end at 14) must
            // fall on a character boundary.
            if (char_starts_at(s, 6) && char_starts_at(s, 10) && char_starts_at(s, 12) && char_starts_at(s, 14)) {
                auto y = text::parse_i64(s.substr(6, 4));
                auto m = parse_unsigned_slice(s.substr(10, 2));
                auto d = parse_unsigned_slice(s.substr(12, 2));
                if (y && m && d && *m <= 12 && *d <= 31 && is_real_date(*y, unsigned(*m), unsigned(*d))) {
                    std::int64_t age = today.year - *y;
                    // One year less while this year's birthday is still ahead: born 1990-06-15, on
                    // 2024-06-14 the difference 34 becomes 33. A birth date in the future gives a
                    // negative age, which matches no band.
                    if (std::pair<std::int64_t, std::int64_t>(today.month, today.day) < std::pair(*m, *d)) --age;
                    for (std::size_t b = 0; b < std::size(AGE_BANDS); ++b)
                        if (age >= AGE_BANDS[b].from && age <= AGE_BANDS[b].to) ++bands[b];
                }
            }
        }
        // Needs only the first two bytes, so values of other lengths count here too. Unknown codes
        // are ignored.
        if (s.size() >= 2 && char_starts_at(s, 2)) {
            std::string_view code = s.substr(0, 2);
            for (std::size_t p = 0; p < std::size(PROVINCE_CODES); ++p)
                if (code == PROVINCE_CODES[p].code) ++provinces[p];
        }
    }
    std::vector<StatsChart> charts;
    CountTable gender_table;
    if (gender[0]) gender_table.emplace(msg::male, gender[0]);
    if (gender[1]) gender_table.emplace(msg::female, gender[1]);
    if (!gender_table.empty()) charts.push_back(pie_chart(name + " · 性别分布", name, sort_by_count(gender_table)));
    // Built directly as points instead of through a CountTable, which keeps the bands in order of
    // age. Bands without records are skipped.
    std::vector<ChartPoint> band_points;
    for (std::size_t b = 0; b < std::size(AGE_BANDS); ++b)
        if (bands[b]) band_points.push_back({AGE_BANDS[b].label, static_cast<std::int64_t>(bands[b])});
    if (!band_points.empty()) charts.push_back(bar_chart(name + " · 年龄段分布", name, std::move(band_points), "条"));
    CountTable province_table;
    for (std::size_t p = 0; p < std::size(PROVINCE_CODES); ++p)
        if (provinces[p]) province_table.emplace(PROVINCE_CODES[p].name, provinces[p]);
    if (!province_table.empty())
        charts.push_back(bar_chart(name + " · 户籍省份", name, counted_points(province_table, 10), "条"));
    return charts;
}

// Unlike distinct_count_chart it draws the pie for any number of different labels, relying on the
// fold to keep it readable.
std::vector<StatsChart> select_chart(const std::string& name, const std::vector<std::string_view>& values) {
    LabelCounter counter;
    for (auto v : values) counter.add(v);
    if (counter.empty()) return {};
    return {pie_chart(name + " 分布", name, counted_points(counter.table(), 9))};
}

// Counts selections, not records: a record with three chosen options adds three, so the chart's
// total can exceed the number of records. Values that are not arrays are ignored.
std::vector<StatsChart> option_selection_chart(const std::string& name, const SampleValues& sample, const Column* column) {
    LabelCounter counter;
    if (column)
        for (const auto& v : *column) {
            if (v.kind != SampleValue::Kind::array) continue;
            const std::string_view* e = sample.elements(v);
            for (std::uint32_t i = 0; i < v.count; ++i) {
                std::string_view t = text::trim_view(e[i]);
                if (!t.empty()) counter.add(t);
            }
        }
    if (counter.empty()) return {};
    return {bar_chart(name + " · 各项被选次数", name, counted_points(counter.table(), 10), "次")};
}

// Accepts JSON booleans and the texts 1/0, 是/否 and true/false in any letter case. Other texts and
// JSON numbers count for neither side.
std::vector<StatsChart> boolean_distribution_chart(const std::string& name, const Column* column) {
    std::int64_t yes = 0, no = 0;
    if (column)
        for (const auto& v : *column) {
            if (v.kind == SampleValue::Kind::boolean) {
                (v.flag ? yes : no)++;
            } else if (v.kind == SampleValue::Kind::string) {
                std::string_view t = text::trim_view(v.text);
                if (t == "1" || t == msg::yes || text::ascii_iequals(t, "true")) ++yes;
                else if (t == "0" || t == msg::no || text::ascii_iequals(t, "false")) ++no;
            }
        }
    if (yes + no == 0) return {};
    // Both points are given even if one is 0; only a column without any readable value gives no
    // chart.
    return {pie_chart(name + " 分布", name, {{msg::yes, yes}, {msg::no, no}})};
}

// Takes the part before the first slash as the province: "江苏省/南京市" counts for "江苏省". Without a
// slash find() gives npos and the whole text is used; a text that starts with a slash is skipped.
std::vector<StatsChart> province_distribution_chart(const std::string& name, const std::vector<std::string_view>& values) {
    LabelCounter counter;
    for (auto v : values) {
        std::string_view first = text::trim_view(v.substr(0, v.find('/')));
        if (!first.empty()) counter.add(first);
    }
    if (counter.empty()) return {};
    return {bar_chart(name + " · 按省份分布", name, counted_points(counter.table(), 10), "条")};
}

// Puts the total first and then whatever range_distribution_chart yields. The sum is rounded to a
// whole number, halves away from zero (2.5 shows as 3), and held within the int64 range.
std::vector<StatsChart> number_charts(const std::string& name, const std::vector<double>& numbers) {
    if (numbers.empty()) return {};
    double sum = 0;
    for (double v : numbers) sum += v;
    std::vector<StatsChart> charts{indicator_chart(name + " · 总计", name, saturate_i64(std::round(sum)), "")};
    for (auto& c : range_distribution_chart(name, numbers)) charts.push_back(std::move(c));
    return charts;
}

// The field a computed field derives its values from: the first field whose id is a JSON
// integer equal to the computed field's sourceFieldId.
const nlohmann::json* computed_source(const nlohmann::json& field, const std::vector<nlohmann::json>& all_fields) {
    auto src = field.find("sourceFieldId");
    // A missing or unreadable sourceFieldId becomes 0, which the loop must not mistake for a real
    // reference.
    std::int64_t source_id = src == field.end() ? 0 : json_i64_or_zero(*src);
    for (const auto& f : all_fields) {
        auto id = f.find("id");
        if (id == f.end() || !id->is_number_integer()) continue;
        // An unsigned id that reads as 0, be it a real 0 or one beyond the int64 range, is passed
        // over. Otherwise it would match a computed field that names no source.
        if (json_i64_or_zero(*id) != source_id || (id->is_number_unsigned() && json_i64_or_zero(*id) == 0)) continue;
        return &f;
    }
    return nullptr;
}

// "%.1f" of v, as printf writes it (correctly rounded, ties to even).
std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

// ---- Charts ----------------------------------------------------------------------------------

nlohmann::json chart_json(const StatsChart& c) {
    // Starts as an explicit array so that a chart without points is written as [] and not as null.
    nlohmann::json points = nlohmann::json::array();
    for (const auto& p : c.data) points.push_back({{"name", p.name}, {"value", p.value}});
    nlohmann::json out = {{"type", c.type}, {"title", c.title}, {"fieldName", c.field_name},
                          {"data", std::move(points)}, {"total", c.total}};
    // An absent unit leaves the member out altogether; an empty one, as number_charts passes for
    // its total, is still written.
    if (c.unit) out["unit"] = *c.unit;
    return out;
}

namespace {
std::int64_t point_sum(const std::vector<ChartPoint>& points) {
    std::int64_t sum = 0;
    for (const auto& p : points) sum += p.value;
    return sum;
}
}  // namespace

// The total is taken before the points are moved into the chart; afterwards the vector could no
// longer be summed.
StatsChart pie_chart(std::string title, std::string field_name, std::vector<ChartPoint> points) {
    std::int64_t total = point_sum(points);
    return {"pie", std::move(title), std::move(field_name), "条", std::move(points), total};
}

// Same order as in pie_chart: sum first, then move. The unit is chosen by the caller because bars
// may count records or selections.
StatsChart bar_chart(std::string title, std::string field_name, std::vector<ChartPoint> points, std::string unit) {
    std::int64_t total = point_sum(points);
    return {"bar", std::move(title), std::move(field_name), std::move(unit), std::move(points), total};
}

// The single point repeats the title as its name, so it must be built before title is moved away.
StatsChart indicator_chart(std::string title, std::string field_name, std::int64_t value, std::string unit) {
    std::vector<ChartPoint> points{{title, value}};
    return {"indicator", std::move(title), std::move(field_name), std::move(unit), std::move(points), value};
}

// Counts above the int64 maximum are cut to it, since points carry signed values.
std::vector<ChartPoint> sort_by_count(const CountTable& table) {
    std::vector<ChartPoint> points;
    points.reserve(table.size());
    for (const auto& [label, count] : table)
        points.push_back({label, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                     count, std::uint64_t(std::numeric_limits<std::int64_t>::max())))});
    // The sort must be stable: labels with equal counts keep the order of the table, so the same
    // data gives the same chart, and the same labels get folded, every time.
    std::stable_sort(points.begin(), points.end(),
                     [](const ChartPoint& a, const ChartPoint& b) { return a.value > b.value; });
    return points;
}

// Expects points sorted by descending count, because it keeps the first n and merges the tail.
std::vector<ChartPoint> fold_into_other(std::vector<ChartPoint> points, std::size_t n) {
    // With exactly n + 1 points merging would only replace one label by the collecting one without
    // saving a place. For n = 9, ten points stay as they are and eleven become nine plus one.
    if (points.size() <= n + 1) return points;
    std::int64_t rest = 0;
    for (std::size_t i = n; i < points.size(); ++i) rest += points[i].value;
    points.resize(n);
    if (rest > 0) points.push_back({msg::other, rest});
    return points;
}

// ---- Sampled values --------------------------------------------------------------------------

// Keeps, of one record's JSON events, the values under the wanted keys of the top-level object:
// scalars by kind, arrays by their string elements. The parser and its rules are the ones a whole
// parse uses (UTF-8, escapes, nesting; a key given twice keeps its later value), without building
// the record.
class SampleValues::Reader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit Reader(SampleValues& values) : v_(values) {}

    bool null() override { return scalar(SampleValue{SampleValue::Kind::other}); }
    bool boolean(bool b) override { return scalar(SampleValue{SampleValue::Kind::boolean, b}); }
    // Integers are kept as double, so beyond 2^53 neighbouring values can become equal.
    bool number_integer(number_integer_t n) override { return number(static_cast<double>(n)); }
    bool number_unsigned(number_unsigned_t n) override { return number(static_cast<double>(n)); }
    bool number_float(number_float_t x, const string_t&) override { return number(x); }
    bool string(string_t& s) override {
        // Depth 2 while collecting means directly inside the wanted array. Strings in arrays or
        // objects nested further down are deeper and are not taken.
        if (depth_ == 2 && collecting_) {
            v_.elements_.push_back(v_.keep(s));
            return true;
        }
        SampleValue value{SampleValue::Kind::string};
        // The text is copied into the sample because the parser's string does not last beyond the
        // event. Strings under keys nobody asked for are not copied.
        if (depth_ == 1 && current_) value.text = v_.keep(s);
        return scalar(value);
    }
    bool binary(binary_t&) override { return scalar(SampleValue{SampleValue::Kind::other}); }
    bool start_object(std::size_t) override {
        // Only an object at the top has fields. An object as the value of a wanted key is noted as
        // `other`, and must be noted before depth_ grows, since scalar() accepts values at depth 1
        // only.
        if (depth_ == 0) top_object_ = true;
        else scalar(SampleValue{SampleValue::Kind::other});
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        // Keys of nested objects are ignored. For an unwanted top-level key column_for gives null,
        // which makes the handlers skip the value that follows.
        if (depth_ == 1 && top_object_) current_ = v_.column_for(k);
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 1 && top_object_ && current_) {
            SampleValue value{SampleValue::Kind::array};
            // Holds an index into elements_, not a pointer, because that vector may reallocate
            // while it grows.
            value.first = static_cast<std::uint32_t>(v_.elements_.size());
            current_->back() = value;
            collecting_ = true;
        }
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        // Back at depth 1 the wanted array itself has closed, not one nested in it, and only now
        // is the number of its strings known.
        if (depth_ == 1 && collecting_) {
            SampleValue& value = current_->back();
            value.count = static_cast<std::uint32_t>(v_.elements_.size() - value.first);
            collecting_ = false;
        }
        return true;
    }
    // Returning false stops the parse and makes sax_parse report failure, on which add_record
    // discards the record's values.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool number(double x) {
        SampleValue value{SampleValue::Kind::number};
        value.number = x;
        return scalar(value);
    }
    // A value directly under a top-level key is that key's value; deeper ones belong to it.
    bool scalar(const SampleValue& value) {
        if (depth_ == 1 && top_object_ && current_) current_->back() = value;
        return true;
    }

    SampleValues& v_;
    // Column of the latest top-level key, or null if that key is not wanted. It points into
    // columns_, so columns_ must not be resized while a record is read.
    std::vector<SampleValue>* current_ = nullptr;
    // Number of objects and arrays open at the moment; 1 means directly inside the outermost one.
    int depth_ = 0;
    bool top_object_ = false;
    // True from the start of a wanted array until its matching end.
    bool collecting_ = false;
};

// columns_ takes its length from keys_, so keys_ has to be declared before it in the class;
// members are initialised in declaration order.
SampleValues::SampleValues(std::vector<std::string> keys) : keys_(std::move(keys)), columns_(keys_.size()) {}

// A linear search over the wanted keys. If a key was given twice, the first column receives the
// values, and column() finds the same one.
std::vector<SampleValue>* SampleValues::column_for(std::string_view key) {
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return &columns_[i];
    return nullptr;
}

const std::vector<SampleValue>* SampleValues::column(std::string_view key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return &columns_[i];
    return nullptr;
}

// Copies s into append-only blocks and returns a view of the copy. Growing blocks_ moves just the
// owning pointers, not the characters, so earlier views stay valid.
std::string_view SampleValues::keep(std::string_view s) {
    constexpr std::size_t block = 64 * 1024;
    if (s.empty()) return {};
    if (block_used_ + s.size() > block_size_) {
        // A text longer than 64 KiB gets a block of its own size. The unused rest of the previous
        // block is given up.
        block_size_ = std::max(block, s.size());
        blocks_.push_back(std::make_unique<char[]>(block_size_));
        block_used_ = 0;
    }
    char* at = blocks_.back().get() + block_used_;
    std::memcpy(at, s.data(), s.size());
    block_used_ += s.size();
    return {at, s.size()};
}

void SampleValues::add_record(std::string_view data) {
    // Every column gets a slot before parsing, including those whose key the record lacks. This
    // keeps the columns equally long and lets the reader write to back().
    for (auto& c : columns_) c.emplace_back();
    // Remembered so that strings collected before a parse error can be cut off again; the slots
    // that referred to them are reset along with them.
    const std::size_t elements = elements_.size();
    Reader reader(*this);
    if (!nlohmann::json::sax_parse(data.begin(), data.end(), &reader)) {
        // Text that does not parse is a record without values.
        for (auto& c : columns_) c.back() = SampleValue{};
        elements_.resize(elements);
    }
    ++records_;
}

// Applies the reader's rules to rows that are already parsed: only the direct string elements of
// an array are kept, and null or an object becomes `other`. A row that is not an object still
// takes a slot in every column.
SampleValues SampleValues::from_rows(const std::vector<nlohmann::json>& rows, std::vector<std::string> keys) {
    SampleValues values(std::move(keys));
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < values.keys_.size(); ++i) {
            SampleValue value;
            if (row.is_object())
                if (auto it = row.find(values.keys_[i]); it != row.end()) {
                    const nlohmann::json& v = *it;
                    if (v.is_string()) {
                        value.kind = SampleValue::Kind::string;
                        value.text = values.keep(v.get_ref<const std::string&>());
                    } else if (v.is_number()) {
                        value.kind = SampleValue::Kind::number;
                        value.number = v.get<double>();
                    } else if (v.is_boolean()) {
                        value.kind = SampleValue::Kind::boolean;
                        value.flag = v.get<bool>();
                    } else if (v.is_array()) {
                        value.kind = SampleValue::Kind::array;
                        value.first = static_cast<std::uint32_t>(values.elements_.size());
                        for (const auto& e : v)
                            if (e.is_string()) values.elements_.push_back(values.keep(e.get_ref<const std::string&>()));
                        value.count = static_cast<std::uint32_t>(values.elements_.size() - value.first);
                    } else {
                        value.kind = SampleValue::Kind::other;
                    }
                }
            values.columns_[i].push_back(value);
        }
        ++values.records_;
    }
    return values;
}

// Names the record key to sample for this field. A computed field stores nothing of its own here,
// so the answer is its source field's key. Fields without a name or key, and computed ones whose
// source is not found, give nothing.
std::optional<std::string> chart_value_key(const nlohmann::json& field, const std::vector<nlohmann::json>& all_fields) {
    if (!field.is_object()) return std::nullopt;
    if (json_text_member(field, "name").empty() || json_text_member(field, "fieldKey").empty()) return std::nullopt;
    if (!is_computed_type(json_text_member(field, "fieldType"))) return json_text_member(field, "fieldKey");
    const nlohmann::json* source = computed_source(field, all_fields);
    if (!source) return std::nullopt;
    auto key = source->find("fieldKey");
    if (key == source->end() || !key->is_string()) return std::nullopt;
    return key->get<std::string>();
}

// The sample must have been built with the key chart_value_key returns for this field. If it was
// not, the column is null and no chart results, except for phone fields, which show 0.
std::vector<StatsChart> build_field_charts(const nlohmann::json& field, const SampleValues& values,
                                           const std::vector<nlohmann::json>& all_fields) {
    auto key = chart_value_key(field, all_fields);
    if (!key) return {};
    const std::optional<FieldKind> kind = field_kind_of(field);
    if (!kind) return {};
    const std::string name = json_text_member(field, "name");
    const Column* column = values.column(*key);
    switch (*kind) {
        case FieldKind::computed: {
            // The derived years get the distribution only; a total, as number fields have, is not
            // added.
            std::vector<double> years = derive_computed_values(column, json_text_member(field, "computedKind"));
            if (years.empty()) return {};
            return range_distribution_chart(name, years);
        }
        case FieldKind::text: return distinct_count_chart(name, text_values(column));
        case FieldKind::phone: return phone_chart(name, text_values(column));
        case FieldKind::idcard: return idcard_charts(name, text_values(column));
        case FieldKind::select: return select_chart(name, text_values(column));
        case FieldKind::multiselect: return option_selection_chart(name, values, column);
        case FieldKind::boolean: return boolean_distribution_chart(name, column);
        case FieldKind::address: return province_distribution_chart(name, text_values(column));
        case FieldKind::number: return number_charts(name, number_values(column));
        case FieldKind::date: return monthly_distribution_chart(name, text_values(column));
        case FieldKind::file: return {};  // attachments are not charted
    }
    return {};
}

std::vector<StatsChart> build_field_charts(const nlohmann::json& field, const std::vector<nlohmann::json>& rows,
                                           const std::vector<nlohmann::json>& all_fields) {
    auto key = chart_value_key(field, all_fields);
    if (!key) return {};
    // Samples just the one column this field needs, then follows the same path as streamed
    // records.
    return build_field_charts(field, SampleValues::from_rows(rows, {*key}), all_fields);
}

// Gives the fewest digits that read back as the same double, without an exponent: 3.0 becomes "3"
// and 1e21 is written out in full. The longest finite values take well over 300 characters, hence
// the large buffer.
std::string shortest_plain_decimal(double v) {
    char buf[400];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", v);
    return std::string(buf, p);
}

// Chooses among four forms: one indicator if all values agree, six equal ranges if any value has a
// fraction, ranges of whole numbers for a wide span, and one bar per integer for a narrow one.
std::vector<StatsChart> range_distribution_chart(const std::string& name, const std::vector<double>& numbers) {
    if (numbers.empty()) return {};
    std::optional<double> lo_d, hi_d;
    for (double v : numbers) {
        // Comparisons with NaN are false, so a NaN in first place would otherwise remain as both
        // bounds.
        if (std::isnan(v)) continue;
        if (!lo_d || v < *lo_d) lo_d = v;
        if (!hi_d || v > *hi_d) hi_d = v;
    }
    if (!lo_d) return {};
    const double min = *lo_d, max = *hi_d;

    // Also guards the division further down: past this point max - min is above zero, and so is
    // the width w.
    if (std::fabs(max - min) < 2.220446049250313e-16)
        return {indicator_chart(name + " · 所有值均为 " + shortest_plain_decimal(min), name,
                                static_cast<std::int64_t>(numbers.size()), "条")};

    bool fractions = std::any_of(numbers.begin(), numbers.end(), [](double v) { return v - std::trunc(v) != 0; });
    if (fractions) {
        const double w = (max - min) / 6;
        std::int64_t counts[6] = {};
        for (double v : numbers) {
            // Ranges include their lower bound. From 1.5 to 7.5 the width is 1: 2.5 gives q = 1
            // and lands in the second range, while 7.5 gives q = 6 and is held in the last one.
            double q = (v - min) / w;
            std::size_t k = 0;
            if (q >= 5) k = 5;
            else if (q > 0) k = static_cast<std::size_t>(q);
            ++counts[k];
        }
        std::vector<ChartPoint> points;
        for (int k = 0; k < 6; ++k) {
            double lo = min + k * w;
            // The last label uses max itself, so rounding in lo + w cannot show a different upper
            // end.
            double hi = k == 5 ? max : lo + w;
            points.push_back({one_decimal(lo) + "~" + one_decimal(hi), counts[k]});
        }
        return {bar_chart(name + " · 区间分布", name, std::move(points), "条")};
    }

    const std::int64_t lo = saturate_i64(min), hi = saturate_i64(max);
    // The distance between two int64 values can need 65 bits, so the range arithmetic is done in
    // 128.
    const __int128 span = __int128(hi) - lo;
    std::vector<ChartPoint> points;
    if (span >= 13) {
        // The width is span / 6 rounded down, plus 1, which gives at most six ranges. For 0 to
        // 100: w = 106 / 6 = 17 and n = 117 / 17 = 6, with labels 0~16 up to 85~100. For 0 to 13:
        // w = 3 and n = 5, ending in 12~13.
        const __int128 w = (span + 6) / 6;
        const __int128 n = (span + w) / w;
        std::vector<std::int64_t> counts(static_cast<std::size_t>(n), 0);
        for (double v : numbers) {
            __int128 k = (__int128(saturate_i64(v)) - lo) / w;
            if (k > n - 1) k = n - 1;
            if (k < 0) k = 0;
            ++counts[static_cast<std::size_t>(k)];
        }
        for (__int128 k = 0; k < n; ++k) {
            std::int64_t a = clamp_i128(lo + k * w);
            std::int64_t b = clamp_i128(std::min<__int128>(__int128(a) + w - 1, hi));
            // The last range may hold a single integer and is then labelled with that number
            // alone: 0 to 15 gives w = 3 and a last bar "15".
            points.push_back({a == b ? std::to_string(a) : fmt::format("{}~{}", a, b),
                              counts[static_cast<std::size_t>(k)]});
        }
        return {bar_chart(name + " · 区间分布", name, std::move(points), "条")};
    }
    std::map<std::int64_t, std::int64_t> counts;
    for (double v : numbers) ++counts[saturate_i64(v)];
    // Integers that do not occur get a bar of 0: the values 3, 3, 5 give 2, 0, 1. At most 13 bars
    // arise, since the span is below 13 here.
    for (std::int64_t x = lo;; ++x) {
        auto it = counts.find(x);
        points.push_back({std::to_string(x), it == counts.end() ? 0 : it->second});
        // Leaving before the increment matters when hi is the int64 maximum, where ++x would
        // overflow.
        if (x == hi) break;
    }
    return {bar_chart(name + " · 分布", name, std::move(points), "条")};
}

std::vector<StatsChart> monthly_distribution_chart(const std::string& name, const std::vector<std::string>& values) {
    // The views refer to the caller's strings, which live through this call, and the resulting
    // charts own their labels.
    return monthly_distribution_chart(name, std::vector<std::string_view>(values.begin(), values.end()));
}

std::vector<StatsChart> monthly_distribution_chart(const std::string& name, const std::vector<std::string_view>& values) {
    LabelCounter counter;
    for (auto v : values) {
        // The length test comes first because v[4] is read right after it. Only the dash and the
        // cut after seven bytes are checked: "2024-03-15" counts as "2024-03", and a prefix with
        // an impossible month is still counted under its own label.
        if (v.size() < 7 || v[4] != '-' || !char_starts_at(v, 7)) continue;
        counter.add(v.substr(0, 7));
    }
    if (counter.empty()) return {};
    CountTable months = counter.table();

    // Splits a label into year and month, or gives nothing if it is no real month.
    auto read_key = [](std::string_view key) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        if (key.size() != 7 || key[4] != '-') return std::nullopt;
        auto y = text::parse_i64(key.substr(0, 4));
        auto m = parse_unsigned_slice(key.substr(5, 2));
        if (!y || !m || *m < 1 || *m > 12) return std::nullopt;
        return std::pair(*y, *m);
    };
    auto first = read_key(months.begin()->first);
    auto last = read_key(months.rbegin()->first);
    // Gaps are filled only if both ends of the table are readable months and lie at most 120
    // months apart, so one stray year cannot create thousands of empty bars.
    if (first && last) {
        // From 2023-11 to 2024-02 this is 12 + 2 - 11 = 3, so the loop visits four months.
        std::int64_t distance = (last->first - first->first) * 12 + last->second - first->second;
        if (distance >= 0 && distance <= 120) {
            std::int64_t y = first->first, m = first->second;
            for (std::int64_t i = 0; i <= distance; ++i) {
                // try_emplace leaves months that already have a count untouched and adds the
                // missing ones with 0. The zero padding makes the new keys match and sort with the
                // existing ones.
                months.try_emplace(fmt::format("{:04}-{:02}", y, m), 0);
                if (++m > 12) m = 1, ++y;
            }
        }
    }

    std::vector<ChartPoint> points;
    for (const auto& [key, count] : months) points.push_back({key, static_cast<std::int64_t>(count)});
    std::string title = name + " · 按月分布";
    // Must follow the gap filling, so that the last 24 entries cover consecutive months where gaps
    // were filled. The chart's total then covers the kept months only.
    if (points.size() > 24) {
        points.erase(points.begin(), points.end() - 24);
        title += "（近 24 个月）";
    }
    return {bar_chart(std::move(title), name, std::move(points), "条")};
}

// Knows the kinds "age" and "partyAge"; another kind or a null column gives an empty list. Values
// that are not texts, are blank, or yield no years are left out.
std::vector<double> derive_computed_values(const std::vector<SampleValue>* source_values, std::string_view computed_kind) {
    std::vector<double> out;
    const bool age = computed_kind == "age";
    if ((!age && computed_kind != "partyAge") || !source_values) return out;
    // Today is read once for the whole sample.
    const CivilDate today = today_local_date();
    for (const auto& v : *source_values) {
        if (v.kind != SampleValue::Kind::string) continue;
        std::string_view t = text::trim_view(v.text);
        if (t.empty()) continue;
        std::optional<std::int64_t> years =
            age ? idcard_age_years(t, today.year, today.month, today.day)
                : party_age_years(t, today.year, today.month, today.day);
        if (years) out.push_back(static_cast<double>(*years));
    }
    return out;
}

std::vector<double> derive_computed_values(const std::vector<nlohmann::json>& rows, const std::string& source_key,
                                           std::string_view computed_kind) {
    // The sample lives only inside this call, which is enough because the result holds plain
    // numbers and no views.
    SampleValues values = SampleValues::from_rows(rows, {source_key});
    return derive_computed_values(values.column(source_key), computed_kind);
}
