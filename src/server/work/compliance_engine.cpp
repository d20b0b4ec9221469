/*
 * Looks up the ID card numbers found in the enabled death registers in the enabled benefit
 * registers and records the matches in compliance_alerts. scan_all loads the configurations, opens
 * one write transaction and drives a ComplianceScan through steps whose order matters: collect the
 * deceased, load the whitelist and stored alerts, then match one benefit register after another.
 * The scan object carries people, exemptions and alert states between the steps and counts into a
 * summary owned by scan_all. Orphaned alerts are closed last, before the commit.
 */
#include "server/work/compliance_engine.hpp"

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/work/alert_engine.hpp"

namespace {

auto compliance_engine_log() { return logging::get("app_lib::server::compliance_engine"); }

// The standard library has no hash for std::pair, so alerts_ needs this one. The multiplication
// makes the order of the two ids count: where std::hash returns the integer itself, (1, 2) gives
// 1000003 ^ 2 = 1000001 and (2, 1) gives 2000006 ^ 1 = 2000007.
struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const {
        return std::hash<std::int64_t>()(p.first) * 1000003u ^ std::hash<std::int64_t>()(p.second);
    }
};

std::vector<ComplianceModuleConfig> load_enabled_configs(ReadDb& conn) {
    std::vector<ComplianceModuleConfig> configs;
    sql::Statement st(conn,
                      "SELECT module_id, role, idcard_field_key, death_date_field_key, active_field_key "
                      "FROM compliance_modules WHERE enabled = 1");
    while (st.step())
        configs.push_back({column_integer(st, 0), column_text(st, 1), column_text(st, 2), column_opt_text(st, 3),
                           column_opt_text(st, 4)});
    return configs;
}

// The record's value under key when it is a JSON text.
const std::string* text_member(const nlohmann::json& data, const std::string& key) {
    // Null also answers a value of another type, so an ID card stored as a JSON number is passed
    // over, not converted. A returned pointer looks into data and is good only while data lives
    // unchanged.
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

struct RecordRow {
    std::int64_t id;
    std::string data;
};

// Copies all rows out first, so the statement has run to its end before match writes through the
// same connection.
std::vector<RecordRow> read_rows(sql::Statement& st) {
    std::vector<RecordRow> rows;
    while (st.step()) rows.push_back({column_integer(st, 0), st.text(1)});
    return rows;
}

class ComplianceScan {
public:
    ComplianceScan(WriteDb& conn, std::string now, ComplianceScanSummary& total)
        : conn_(conn), now_(std::move(now)), total_(total) {}

    // Adds one person per usable death record without merging equal ID cards: two death records
    // with the same number give two entries, each with its own alerts, since an alert is keyed by
    // record ids.
    void collect_deceased(const ComplianceModuleConfig& anchor) {
        sql::Statement st = conn_.query(select_live_records_sql("id, data"), anchor.module_id);
        for (const RecordRow& row : read_rows(st)) {
            nlohmann::json data;
            try {
                data = nlohmann::json::parse(row.data);
            } catch (const nlohmann::json::exception& e) {
                compliance_engine_log()->warn("compliance_engine.scan_all: 死亡记录 #{} data 损坏，跳过: {}", row.id, e.what());
                ++total_.skipped_errs;
                continue;
            }
            const std::string* id_value = text_member(data, anchor.idcard_field_key);
            if (!id_value) continue;
            // Blanks around the number would defeat the exact comparison in match_benefits. A
            // number left empty by trimming is dropped, or it would be looked up as an empty
            // value.
            std::string id_card = text::trim(*id_value);
            if (id_card.empty()) continue;
            DeceasedPerson person{std::move(id_card), std::nullopt, std::nullopt, anchor.module_id, row.id};
            // A person without a usable death date is kept. An unreadable date still has its text
            // stored with the alert but leaves death_date empty, which switches off the date test
            // in match.
            if (anchor.death_date_field_key)
                if (const std::string* d = text_member(data, *anchor.death_date_field_key)) {
                    person.death_date_text = *d;
                    person.death_date = parse_loose_date(*d);
                }
            deceased_.push_back(std::move(person));
        }
    }

    void load_whitelist_and_alerts() {
        // Both tables are read once, so the loops over people and records need no query for these
        // tests.
        sql::Statement w(conn_, "SELECT id_card, benefit_module_id FROM compliance_whitelist");
        while (w.step()) whitelist_.emplace(column_text(w, 0), column_integer(w, 1));
        sql::Statement a(conn_, "SELECT death_record_id, benefit_record_id, status FROM compliance_alerts");
        while (a.step()) alerts_.emplace(std::make_pair(column_integer(a, 0), column_integer(a, 1)), column_text(a, 2));
    }

    void match_benefits(const ComplianceModuleConfig& benefit) {
        const std::string& key = benefit.idcard_field_key;
        // The key goes into the statement's JSON path: it must pass the check right here, even
        // though only the configuration route wrote it.
        if (!is_safe_field_key(key)) {
            compliance_engine_log()->warn("compliance_engine.scan_all: 在领模块 #{} 的身份证字段标识不合法，跳过: {}",
                               benefit.module_id, key);
            return;
        }
        // With the field's own index (a partial index on module_id = M, so the module id is written
        // as a literal for SQLite to use it) malformed data was refused when the index was built.
        // Without it json_extract must not meet a malformed text, which would fail the whole
        // statement; such records are counted once here instead.
        const bool indexed = has_field_index(conn_, benefit.module_id, key);
        if (!indexed) count_broken_records(benefit.module_id);
        const std::string value = record_value_sql(key, indexed) + " = ?1";
        // Prepared once per register and rebound for each person. ?1 is the ID card in both forms;
        // the module id is a literal in the indexed form and ?2 in the other, so the bind calls
        // below differ.
        sql::Statement matches(conn_, indexed ? select_records_sql("id, data", live_records_of(benefit.module_id) + " AND " + value)
                                              : select_live_records_sql("id, data", " AND " + value, "?2"));
        for (const DeceasedPerson& person : deceased_) {
            // The exemption is tested before the lookup, so whitelist_skipped also counts a person
            // who has no record in this register.
            if (!whitelist_.empty() && whitelist_.count({person.id_card, benefit.module_id})) {
                ++total_.whitelist_skipped;
                continue;
            }
            matches.reset();
            if (indexed) matches.bind_all(person.id_card);
            else matches.bind_all(person.id_card, benefit.module_id);
            for (const RecordRow& row : read_rows(matches)) match(person, benefit, row);
        }
    }

private:
    void count_broken_records(std::int64_t module_id) {
        sql::Statement st = malformed_live_records(conn_, module_id);
        for (const RecordRow& row : read_rows(st)) {
            std::string error = "malformed JSON";
            try {
                nlohmann::json parsed = nlohmann::json::parse(row.data);
                (void)parsed;
            } catch (const nlohmann::json::exception& e) {
                error = e.what();
            }
            compliance_engine_log()->warn("compliance_engine.scan_all: 在领记录 #{} data 损坏，跳过: {}", row.id, error);
            ++total_.skipped_errs;
        }
    }

    // Turns one found record into a new alert, a refreshed one or a skip. The date test comes
    // before the alert lookup, so a benefit that ended before the death leaves a stored alert
    // untouched.
    void match(const DeceasedPerson& person, const ComplianceModuleConfig& benefit, const RecordRow& row) {
        nlohmann::json data;
        try {
            data = nlohmann::json::parse(row.data);
        } catch (const nlohmann::json::exception& e) {
            compliance_engine_log()->warn("compliance_engine.scan_all: 在领记录 #{} data 损坏，跳过: {}", row.id, e.what());
            ++total_.skipped_errs;
            return;
        }
        // The match is dropped only when both dates can be read and the active date lies strictly
        // before the death. For a death on 2024-03-05, an active date of 2024-03-04 is skipped,
        // while 2024-03-05 or an unreadable date goes on to the alert.
        if (benefit.active_field_key && person.death_date)
            if (const std::string* active_text = text_member(data, *benefit.active_field_key))
                if (auto active = parse_loose_date(*active_text)) {
                    auto day = [](const CivilDate& d) { return days_from_civil(d.year, d.month, d.day); };
                    if (day(*active) < day(*person.death_date)) {
                        ++total_.deactivated_skipped;
                        return;
                    }
                }

        auto existing = alerts_.find({person.record_id, row.id});
        if (existing != alerts_.end()) {
            // Confirmed and ignored alerts are left alone. With another status, such as open, only
            // updated_at moves; status and detected_at stay as stored.
            if (existing->second == "ignored" || existing->second == "confirmed") {
                ++total_.already_handled;
                return;
            }
            conn_.exec("UPDATE compliance_alerts SET updated_at = ?1 WHERE death_record_id = ?2 AND benefit_record_id = ?3",
                       now_, person.record_id, row.id);
            return;
        }
        // ?7 fills both detected_at and updated_at. The death date goes in as the record's text,
        // or NULL when there was none, not in parsed form.
        conn_.exec("INSERT INTO compliance_alerts (death_module_id, death_record_id, death_id_card, death_date, "
                   "benefit_module_id, benefit_record_id, status, detected_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'open', ?7, ?7)",
                   person.module_id, person.record_id, person.id_card, person.death_date_text, benefit.module_id, row.id,
                   now_);
        ++total_.detected;
    }

    WriteDb& conn_;
    std::string now_;
    ComplianceScanSummary& total_;
    std::vector<DeceasedPerson> deceased_;
    std::set<std::pair<std::string, std::int64_t>> whitelist_;
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::string, PairHash> alerts_;
};

}  // namespace

// Only open alerts are touched, so a confirmed or ignored one keeps its status after its records
// are gone. The function opens no transaction itself; scan_all calls it inside its own.
std::int64_t resolve_compliance_orphans(WriteDb& conn, const std::string& now) {
    return conn.exec(
        "UPDATE compliance_alerts SET status = 'auto_resolved', action_reason = '源记录已删除', updated_at = ?1 "
        "WHERE status = 'open' AND (NOT " + live_record_exists_sql("compliance_alerts.death_record_id") + " OR NOT " +
            live_record_exists_sql("compliance_alerts.benefit_record_id") + ")",
        now);
}

ComplianceScanSummary scan_all(WriteDb& conn) {
    try {
        std::vector<ComplianceModuleConfig> configs = load_enabled_configs(conn);
        std::vector<const ComplianceModuleConfig*> anchors, benefits;
        // A role other than death_anchor is taken as a benefit register. The pointers look into
        // configs, which must not grow or move from here on.
        for (const auto& c : configs) (c.role == "death_anchor" ? anchors : benefits).push_back(&c);
        ComplianceScanSummary total;
        total.anchors = anchors.size();
        total.benefits = benefits.size();
        const std::string now = now_timestamp();

        // A writer from the start: the existing alerts read below stay true until the commit.
        sql::Transaction tx(conn, sql::Transaction::Mode::immediate);
        ComplianceScan scan(conn, now, total);
        for (const auto* anchor : anchors) scan.collect_deceased(*anchor);
        scan.load_whitelist_and_alerts();
        for (const auto* benefit : benefits) scan.match_benefits(*benefit);
        total.auto_resolved_orphan = static_cast<std::uint64_t>(resolve_compliance_orphans(conn, now));
        tx.commit();
        return total;
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}
