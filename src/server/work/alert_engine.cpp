/*
 * Reads dates that people typed loosely and uses them to keep the alert_states table in step with
 * the enabled alert rules. run_alert_scan loads the rules, takes the write lock and hands RuleScan
 * the rules of one module at a time. RuleScan parses each live record once and, for every rule of
 * the group, goes from typed date to due date to level to at most one write. The groups share one
 * set of prepared statements and add to one summary. A last update then closes states whose record
 * is no longer live, and the commit follows. The functions at the end give scan jobs a connection
 * of their own and a uniform error.
 */
#include "server/work/alert_engine.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/json_values.hpp"
#include "common/log.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "server/core/db.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"

// ---- Loose date parsing -----------------------------------------------------------------------

namespace {

// Typed dates and offset_days results are both held to this range, and the annual_upcoming search
// stops at its upper end.
constexpr std::int64_t min_date_year = -262143;
constexpr std::int64_t max_date_year = 262142;

// The plain range test comes before the casts, so narrowing to unsigned cannot change a value. Day
// 31 passes that test for every month, which leaves a date such as 31 April for is_real_date to
// refuse.
std::optional<CivilDate> make_date(std::int64_t year, std::int64_t month, std::int64_t day) {
    if (year < min_date_year || year > max_date_year) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    if (!is_real_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) return std::nullopt;
    return CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole number: an optional sign (a minus only where allowed), at least one ASCII digit and
// nothing else, no larger in magnitude than limit (the negative side one further).
std::optional<std::int64_t> whole_number(std::string_view s, bool allow_minus, std::int64_t limit) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A sign with nothing after it ends here, so a lone "+" is not read as zero.
    if (s.empty()) return std::nullopt;
    // The extra step for negatives gives years the full 32-bit range, -2147483648 to 2147483647.
    // limit + 1 would overflow for the largest 64-bit limit, but the one caller that passes that
    // limit does not allow a minus.
    const std::int64_t bound = negative ? limit + 1 : limit;
    std::int64_t value = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        // Testing after every digit keeps value small under the 32-bit limits, so the next
        // multiplication cannot overflow however long the text is. Under the 64-bit limit the test
        // gives no such cover; there read_digits keeps the input to at most four digits.
        if (value > bound) return std::nullopt;
    }
    return negative ? -value : value;
}

// A minus is accepted here, unlike for months and days. The range is wider than the years allowed,
// and make_date does the final narrowing.
std::optional<std::int64_t> year_number(std::string_view s) {
    return whole_number(s, true, std::numeric_limits<std::int32_t>::max());
}
std::optional<std::int64_t> month_or_day_number(std::string_view s) {
    return whole_number(s, false, std::numeric_limits<std::uint32_t>::max());
}

// The parts are views into s, so the text behind it must outlive them. Empty parts are kept:
// "2024--3" gives "2024", "" and "3", and whole_number later refuses the empty one.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Reads the fixed form Y<sep>M<sep>D as a strftime "%Y<sep>%m<sep>%d" reader does: the year is 1
// to 4 digits or a sign with any number of digits, month and day 1 or 2 digits, white space before
// each number is skipped, and nothing may follow the day.
class FixedPattern {
public:
    FixedPattern(std::string_view s, char sep) : s_(s), sep_(sep) {}

    // White space is skipped before a number but not before a separator, so "2024- 3- 5" is read
    // while "2024 -3-5" is not. The position only moves forward, which makes a reader good for a
    // single call.
    std::optional<CivilDate> read() {
        auto year = read_year();
        if (!year || !separator()) return std::nullopt;
        auto month = read_digits(2);
        if (!month || !separator()) return std::nullopt;
        auto day = read_digits(2);
        if (!day || i_ != s_.size()) return std::nullopt;
        return make_date(*year, *month, *day);
    }

private:
    void skip_white_space() {
        while (i_ < s_.size()) {
            // next_char advances next past a whole character, and i_ follows only once that
            // character proves to be white space. Otherwise the reader stays in front of the first
            // character of the number.
            std::size_t next = i_;
            if (!text::is_white_space(text::next_char(s_, next))) return;
            i_ = next;
        }
    }
    bool separator() {
        if (i_ >= s_.size() || s_[i_] != sep_) return false;
        ++i_;
        return true;
    }
    std::optional<std::int64_t> read_digits(std::size_t max_digits) {
        skip_white_space();
        // Digits beyond the maximum are left for the next check to trip over. In "2024-003-05" the
        // month is read as "00", the separator test then meets "3" and the fixed form fails;
        // parse_loose_date still reads the text through its split parts.
        std::size_t start = i_;
        while (i_ < s_.size() && i_ - start < max_digits && is_digit(s_[i_])) ++i_;
        if (i_ == start) return std::nullopt;
        return whole_number(s_.substr(start, i_ - start), false, std::numeric_limits<std::int64_t>::max());
    }
    std::optional<std::int64_t> read_year() {
        skip_white_space();
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
            // With a sign the digit count is open, so year_number has to do the limiting. It also
            // refuses a sign that no digit follows.
            std::size_t start = i_++;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
            return year_number(s_.substr(start, i_ - start));
        }
        return read_digits(4);
    }

    std::string_view s_;
    char sep_;
    std::size_t i_ = 0;
};

bool has_date_word(std::string_view s) {
    return s.find("年") != std::string_view::npos || s.find("月") != std::string_view::npos ||
           s.find("日") != std::string_view::npos;
}

// 年 and 月 become "-", 日 goes, and the "-" left at the end go too (2024年3月 -> 2024-3).
std::string without_date_words(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::string_view rest = s.substr(i);
        if (rest.starts_with("年") || rest.starts_with("月")) {
            out += '-';
            // Each of these characters takes three bytes in UTF-8. All other text is copied byte
            // by byte, so other multi-byte characters come through whole.
            i += 3;
        } else if (rest.starts_with("日")) {
            i += 3;
        } else {
            out += s[i++];
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

}  // namespace

// The text is not trimmed here: leading white space is skipped by the reader, but trailing white
// space makes the result nothing.
std::optional<CivilDate> parse_fixed_date(std::string_view text, char separator) {
    return FixedPattern(text, separator).read();
}

std::optional<CivilDate> parse_loose_date(std::string_view input) {
    // Views made by split point into this copy further down, so it has to live until the function
    // returns.
    const std::string s = text::trim(input);
    if (s.empty()) return std::nullopt;

    // "2024年3月5日" becomes "2024-3-5" and is read by the fixed form. The rewritten text is always
    // shorter, so the recursion ends. If it yields no date, the original text goes on through the
    // forms below.
    if (has_date_word(s)) {
        if (auto d = parse_loose_date(without_date_words(s))) return d;
    }

    // The character after the year decides which separator can match, so at most one pass succeeds
    // and their order does not matter.
    for (char sep : {'-', '/', '.'}) {
        if (auto d = FixedPattern(s, sep).read()) return d;
    }

    // With the separators made equal, mixed forms such as "2024.3/5" can be read too.
    std::string dashed = s;
    for (char& c : dashed)
        if (c == '.' || c == '/') c = '-';
    std::vector<std::string_view> parts = split(dashed, '-');
    // Parts after the third are ignored, so "2024-3-5-2" gives 5 March 2024. A part with other
    // text in it, such as "5 10:00", is refused by whole_number.
    if (parts.size() >= 3) {
        auto y = year_number(parts[0]);
        auto m = month_or_day_number(parts[1]);
        auto d = month_or_day_number(parts[2]);
        if (y && m && d)
            if (auto date = make_date(*y, *m, *d)) return date;
    } else if (parts.size() == 2) {
        // Year and month alone stand for the first day of the month: "2024年3月" arrives here as
        // "2024-3" and gives 2024-03-01.
        auto y = year_number(parts[0]);
        auto m = month_or_day_number(parts[1]);
        if (y && m)
            if (auto date = make_date(*y, *m, 1)) return date;
    }

    // A bare year stands for 1 January. The four digit tests come first, so stoll can neither
    // throw nor overflow.
    if (s.size() == 4 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]))
        return make_date(std::stoll(s), 1, 1);

    // Month first is tried last. For "3/5/2024" the fixed form stops with digits left over after
    // the day, and the year-first split is refused because 2024 is no day; here it becomes
    // 2024-03-05. The year must be written with four characters and lie in 1900 to 2200.
    std::vector<std::string_view> mdy = split(s, '/');
    if (mdy.size() == 3 && mdy[2].size() == 4) {
        auto m = month_or_day_number(mdy[0]);
        auto d = month_or_day_number(mdy[1]);
        auto y = year_number(mdy[2]);
        if (m && d && y && *y >= 1900 && *y <= 2200) return make_date(*y, *m, *d);
    }
    return std::nullopt;
}

// ---- The scan -------------------------------------------------------------------------------

namespace {

auto engine_log() { return logging::get("app_lib::server::alert_engine"); }

struct AlertRule {
    std::int64_t id = 0;
    std::int64_t module_id = 0;
    std::string date_field_key;
    std::string due_type;
    // Used by offset_days alone, where a missing value counts as 0.
    std::optional<std::int64_t> due_offset;
    std::int64_t warn_days = 0;
    std::int64_t remind_days = 0;
    // The done test needs both this key and a readable done_values list; without either, records
    // are graded by date alone.
    std::optional<std::string> done_field_key;
    std::optional<std::string> done_values;
    std::optional<std::string> name_field_key;
};

std::vector<AlertRule> load_enabled_rules(ReadDb& conn) {
    std::vector<AlertRule> rules;
    sql::Statement st(conn,
                      "SELECT id, module_id, date_field_key, due_type, due_offset, warn_days, remind_days, "
                      "done_field_key, done_values, name_field_key FROM alert_rules WHERE enabled = 1");
    while (st.step()) {
        // The row is filled by position, so the field order of AlertRule, this list and the
        // columns of the SELECT must change together.
        rules.push_back({column_integer(st, 0), column_integer(st, 1), column_text(st, 2), column_text(st, 3),
                         column_opt_integer(st, 4), column_integer(st, 5), column_integer(st, 6), column_opt_text(st, 7),
                         column_opt_text(st, 8), column_opt_text(st, 9)});
    }
    return rules;
}

// Puts dates on one running day scale, so that subtracting two of them gives whole days across
// months and years.
std::int64_t day_number(const CivilDate& d) { return days_from_civil(d.year, d.month, d.day); }

// Nothing means that the rule has no due date for this record, which is also the result for an
// unknown due_type; the record is then passed over.
std::optional<CivilDate> due_date_of(const AlertRule& rule, const CivilDate& date, const CivilDate& today) {
    if (rule.due_type == "direct") return date;
    if (rule.due_type == "year_end") return CivilDate{date.year, 12, 31};
    if (rule.due_type == "annual_upcoming") {
        const std::int64_t today_days = day_number(today);
        // Finds the next anniversary, today included. With today 2025-06-10, a typed 2019-03-05
        // gives 2025-03-05, which is past, and then 2026-03-05. The loop also lets 29 February
        // wait for a leap year, which can be eight years off around a century such as 2100.
        for (std::int64_t year = today.year; year <= today.year + 100 && year <= max_date_year; ++year) {
            if (is_real_date(year, date.month, date.day) && days_from_civil(year, date.month, date.day) >= today_days)
                return CivilDate{year, date.month, date.day};
        }
        return std::nullopt;
    }
    if (rule.due_type == "offset_days") {
        // The offset counts calendar days and may be negative: 2024-01-31 plus 30 gives
        // 2024-03-01. A date near either end of the year range can be pushed out of it, hence the
        // test on the result.
        CivilDate due = civil_from_days(day_number(date) + rule.due_offset.value_or(0));
        if (due.year < min_date_year || due.year > max_date_year) return std::nullopt;
        return due;
    }
    return std::nullopt;
}

// The rule's done values, or nothing when the stored text is not a JSON array of texts.
std::optional<std::vector<std::string>> done_value_list(const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    // With exceptions turned off, broken JSON comes back as a discarded value, which fails the
    // array test like any other wrong type.
    nlohmann::json j = nlohmann::json::parse(*stored, nullptr, false);
    if (!j.is_array()) return std::nullopt;
    std::vector<std::string> values;
    for (const auto& e : j) {
        // One entry that is not a string voids the whole list, and the rule then runs without a
        // done test. An empty array is still a list, but one that matches nothing.
        if (!e.is_string()) return std::nullopt;
        values.push_back(e.get<std::string>());
    }
    return values;
}

// The texts a record's done-field value stands for: a boolean both as 是/否 and as true/false, a
// number as its JSON text, a string as itself, an array as its strings.
std::vector<std::string> done_candidates(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>() ? std::vector<std::string>{"是", "true"} : std::vector<std::string>{"否", "false"};
    // The text follows the JSON type, so 5 matches a done value "5" while 5.0 is written "5.0" and
    // does not.
    if (v.is_number()) return {v.dump()};
    if (v.is_string()) return {v.get<std::string>()};
    if (v.is_array()) return json_string_list(v);
    return {};
}

// The result points into object and is valid only while that value lives unchanged. Null covers a
// missing key, a value that is no object and an object without the key.
const nlohmann::json* member(const nlohmann::json& object, const std::optional<std::string>& key) {
    if (!key || !object.is_object()) return nullptr;
    auto it = object.find(*key);
    return it == object.end() ? nullptr : &*it;
}

// The statements of one scan, prepared once and run for every rule and record.
struct ScanStatements {
    // Parameters are bound by position, so the run calls in RuleScan must pass their values in the
    // order of these numbers. refresh grades a snoozed state again without opening it, until
    // snooze_until is equal to or before ?7; from then on the status returns to open.
    explicit ScanStatements(WriteDb& c)
        : records(c, select_live_records_sql("id, data")),
          states(c, "SELECT record_id, status FROM alert_states WHERE rule_id = ?1"),
          auto_resolve(c,
                       "UPDATE alert_states SET status = 'auto_resolved', updated_at = ?3, last_scanned_at = ?3 "
                       "WHERE rule_id = ?1 AND record_id = ?2 AND status NOT IN ('done', 'auto_resolved')"),
          clear_open(c, "DELETE FROM alert_states WHERE rule_id = ?1 AND record_id = ?2 AND status = 'open'"),
          insert(c,
                 "INSERT INTO alert_states (rule_id, record_id, due_date, level, display_name, status, "
                 "last_scanned_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'open', ?6, ?6, ?6)"),
          refresh(c,
                  "UPDATE alert_states SET due_date = ?3, level = ?4, display_name = ?5, last_scanned_at = ?6, "
                  "updated_at = ?6, status = CASE WHEN status = 'snoozed' AND snooze_until <= ?7 THEN 'open' "
                  "ELSE status END WHERE rule_id = ?1 AND record_id = ?2") {}

    sql::Statement records, states, auto_resolve, clear_open, insert, refresh;
};

// Applies rules to records, one run call per module. It keeps references to the connection, the
// statements, the UTC date and the summary, all of which must outlive it.
class RuleScan {
public:
    RuleScan(WriteDb& conn, ScanStatements& st, const CivilDate& today, const std::string& utc_today,
             AlertScanSummary& total)
        : conn_(conn), st_(st), today_(today), today_days_(day_number(today)), utc_today_(utc_today), total_(total) {}

    // The rules of one module. Each record is read and parsed once and then handled for every
    // rule in turn: the rules write only their own states, so this is the same as one pass per
    // rule, at a third of the parsing for three rules.
    void run(const std::vector<const AlertRule*>& rules) {
        std::vector<RuleContext> contexts;
        contexts.reserve(rules.size());
        for (const AlertRule* rule : rules) {
            // Reading the rule's states up front turns the state check for each record into a map
            // lookup instead of a query.
            RuleContext c{rule, now_timestamp(), {}, rule->done_field_key ? done_value_list(rule->done_values) : std::nullopt};
            // The statement still carries the previous rule's run, and SQLite takes new parameters
            // only after a reset.
            st_.states.reset();
            st_.states.bind_all(rule->id);
            while (st_.states.step()) c.states.emplace(column_integer(st_.states, 0), column_text(st_.states, 1));
            contexts.push_back(std::move(c));
        }

        st_.records.reset();
        // Any rule of the group would do, since all share the module. The group must not be empty;
        // run_alert_scan creates one only when it has a rule to put in it.
        st_.records.bind_all(rules.front()->module_id);
        while (st_.records.step()) {
            const std::int64_t record_id = column_integer(st_.records, 0);
            nlohmann::json data;
            try {
                data = nlohmann::json::parse(st_.records.text(1));
            } catch (const nlohmann::json::exception& e) {
                // The record is lost to every rule of the group and is counted once for each: one
                // broken record under three rules adds 3 to skipped_errs.
                for (const RuleContext& c : contexts) {
                    engine_log()->warn("alert_engine.scan_rule: 记录 #{} (规则 #{}) data 损坏，跳过: {}", record_id,
                                       c.rule->id, e.what());
                    ++total_.skipped_errs;
                }
                continue;
            }
            for (const RuleContext& c : contexts) record(c, record_id, data);
        }
    }

private:
    struct RuleContext {
        // Points into the rule vector of run_alert_scan, which must not grow or move during the
        // scan.
        const AlertRule* rule;
        std::string now;  // one time stamp for every write of the rule
        std::unordered_map<std::int64_t, std::string> states;  // as they were when the rule began
        std::optional<std::vector<std::string>> done_values;
    };

    // Takes one record through one rule. When the date is missing, empty, not a text or
    // unreadable, it returns before any write, so a state the record already has stays as it is.
    void record(const RuleContext& c, std::int64_t record_id, const nlohmann::json& data) {
        const AlertRule& rule = *c.rule;
        const std::string& now = c.now;
        const nlohmann::json* date_value = member(data, rule.date_field_key);
        if (!date_value || !date_value->is_string()) return;
        const std::string& date_text = date_value->get_ref<const std::string&>();
        if (date_text.empty()) return;
        std::optional<CivilDate> date = parse_loose_date(date_text);
        if (!date) return;
        std::optional<CivilDate> due = due_date_of(rule, *date, today_);
        if (!due) return;

        // The state as the rule found it. A write that the state shows to change nothing (no row,
        // or none in the status the statement looks for) is left out: the scan holds the write
        // lock, so no other writer can have changed the row since.
        auto state = c.states.find(record_id);
        const std::string* status = state == c.states.end() ? nullptr : &state->second;

        // The done test runs before grading, so a finished record never gets a new alert, however
        // overdue its date is. An open or snoozed state is closed instead.
        if (c.done_values) {
            const nlohmann::json* done_value = member(data, rule.done_field_key);
            if (done_value && matches_any(done_candidates(*done_value), *c.done_values)) {
                if (status && *status != "done" && *status != "auto_resolved")
                    write("auto_resolve", record_id, [&] {
                        if (st_.auto_resolve.run(rule.id, record_id, now) > 0) ++total_.auto_resolved;
                    });
                return;
            }
        }

        const std::int64_t days = day_number(*due) - today_days_;
        // The order of the tests makes the bands. With warn_days 7 and remind_days 30, a due date
        // of yesterday (-1) is red, today up to 7 days ahead is yellow, 8 to 30 is blue, and 31
        // has no level.
        const char* level = days < 0 ? "red" : days <= rule.warn_days ? "yellow" : days <= rule.remind_days ? "blue" : nullptr;
        if (!level) {
            // A due date that moved out of reach removes an open state altogether, so a later scan
            // can insert a new one. Snoozed and closed states keep their row.
            if (status && *status == "open")
                write("clear_open", record_id, [&] { st_.clear_open.run(rule.id, record_id); });
            return;
        }

        // A missing, empty or non-text name falls back to the record number, so the alert never
        // goes without a name.
        std::string display_name;
        const nlohmann::json* name_value = member(data, rule.name_field_key);
        if (name_value && name_value->is_string() && !name_value->get_ref<const std::string&>().empty())
            display_name = name_value->get<std::string>();
        else
            display_name = "记录 #" + std::to_string(record_id);
        const std::string due_text = format_civil(*due);

        // A state that is done or auto_resolved matches neither branch, so grading does not reopen
        // it. The counters are raised after the statement has run, which leaves a failed write out
        // of them.
        if (!status) {
            write("UPSERT", record_id, [&] {
                st_.insert.run(rule.id, record_id, due_text, level, display_name, now);
                ++total_.inserted;
            });
        } else if (*status == "open" || *status == "snoozed") {
            write("UPSERT", record_id, [&] {
                st_.refresh.run(rule.id, record_id, due_text, level, display_name, now, utc_today_);
                ++total_.updated;
            });
        }
    }

    // Texts must be equal byte for byte; neither case nor surrounding space is evened out.
    static bool matches_any(const std::vector<std::string>& candidates, const std::vector<std::string>& values) {
        for (const std::string& c : candidates)
            for (const std::string& v : values)
                if (c == v) return true;
        return false;
    }

    // One single write: its failure costs only this record's change, unless the database has
    // ended the whole transaction, which ends the scan.
    template <class F>
    void write(const char* what, std::int64_t record_id, F&& f) {
        try {
            f();
        } catch (const sql::Error& e) {
            // SQLite can roll back the whole transaction on some errors. Going on after that would
            // let the remaining writes commit one by one, outside any transaction.
            if (!conn_.in_transaction()) throw;
            engine_log()->warn("alert_engine.scan_rule {} #{}: {}", what, record_id, e.what());
            ++total_.skipped_errs;
        }
    }

    WriteDb& conn_;
    ScanStatements& st_;
    CivilDate today_;
    std::int64_t today_days_;
    // Snooze ends are compared with this UTC date, while due dates are graded against the local
    // date in today_.
    const std::string& utc_today_;
    AlertScanSummary& total_;
};

}  // namespace

AlertScanSummary run_alert_scan(WriteDb& conn) {
    try {
        std::vector<AlertRule> rules = load_enabled_rules(conn);
        AlertScanSummary total;
        total.rules_scanned = rules.size();

        // Taken at once as a writer: a reader that later wants to write could not wait for the
        // lock and would lose every write of the scan to another connection's change.
        sql::Transaction tx(conn, sql::Transaction::Mode::immediate);
        // Read once the lock is held, so a wait that runs past midnight does not leave the scan
        // working with the day before.
        const CivilDate today = today_local_date();
        const std::string utc_today = today_utc();
        ScanStatements statements(conn);
        RuleScan scan(conn, statements, today, utc_today, total);
        std::vector<std::vector<const AlertRule*>> by_module;
        std::unordered_map<std::int64_t, std::size_t> group_of;
        for (const AlertRule& rule : rules) {
            // The proposed index counts only if the module is new; otherwise emplace returns the
            // group it already has. Rules of modules 4, 9, 4 give group 0 with the first and third
            // rule and group 1 with the second.
            auto [it, fresh] = group_of.emplace(rule.module_id, by_module.size());
            if (fresh) by_module.emplace_back();
            by_module[it->second].push_back(&rule);
        }
        for (const auto& group : by_module) scan.run(group);

        // The record loop reads live records only, so it cannot reach these states. The update
        // names no rule and therefore covers states of disabled rules as well.
        total.orphans_resolved = static_cast<std::uint64_t>(conn.exec(
            "UPDATE alert_states SET status = 'auto_resolved', updated_at = ?1, last_scanned_at = ?1 "
            "WHERE status IN ('open', 'snoozed') AND NOT " + live_record_exists_sql("alert_states.record_id"),
            now_timestamp()));
        tx.commit();
        return total;
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}

// ---- Scan jobs ------------------------------------------------------------------------------

namespace {
// Bounds how long a scan waits for another connection's lock before the database error ends it.
constexpr int scan_busy_timeout_ms = 30000;
}  // namespace

WriteDb open_scan_connection(const std::filesystem::path& db_file, std::string_view log_target,
                             std::string_view scan_name, const char* unavailable_message) {
    WriteDb conn;
    try {
        conn = open_independent_connection(db_file);
    } catch (const file_io::NoDescriptors&) {
        // Goes through with its type intact, because run_scan_job treats it apart from other
        // failures.
        throw;
    } catch (const std::exception& e) {
        logging::get(log_target)->error("{}：打开独立连接失败: {}", scan_name, e.what());
        throw AppError{unavailable_message, 500};
    }
    // Has to be set before run_alert_scan begins its transaction, which is where the wait for the
    // write lock takes place.
    conn.busy_timeout(scan_busy_timeout_ms);
    return conn;
}

// Only builds the error; throwing is left to run_scan_job. The cause goes to the log, while the
// reply carries the fixed message.
AppError scan_job_aborted(const std::exception& e, std::string_view log_target, std::string_view scan_name,
                          const char* aborted_message) {
    logging::get(log_target)->error("{} spawn_blocking 失败: {}", scan_name, e.what());
    return AppError{aborted_message, 500};
}
