#pragma once
// The alert scanner: reads the dates that people typed into records, derives each record's due
// date from its alert rule and keeps one alert state per rule and record.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/sqlite.hpp"
#include "common/time.hpp"

// The calendar date in a date text as people type it into a record (2024-03-05, 2024/3/5,
// 2024.03.05, 2024年3月5日, 2024年3月, 2024, 3/5/2024, ...), or nothing when the text holds none.
// Pure: no state, no database, no logging. The year lies in -262143..262142.
std::optional<CivilDate> parse_loose_date(std::string_view text);

// ---- The scan -------------------------------------------------------------------------------

// What one alert scan did.
struct AlertScanSummary {
    std::uint64_t rules_scanned = 0;     // enabled rules read at the start
    std::uint64_t inserted = 0;          // new states
    std::uint64_t updated = 0;           // open or snoozed states graded again
    std::uint64_t auto_resolved = 0;     // states closed because the record's done value matched
    std::uint64_t skipped_errs = 0;      // records with broken data, and single writes that failed
    std::uint64_t orphans_resolved = 0;  // states closed because their record is no longer live
    bool operator==(const AlertScanSummary&) const = default;
};

// Grades every live record of every enabled alert rule and keeps alert_states in step, in one
// write transaction (BEGIN IMMEDIATE) on conn, which the caller gives the scan for its own use.
// "Today" is the local date of the program clock, taken once. A failed single write is logged,
// counted in skipped_errs and leaves the rest of the scan to commit; any other database failure
// rolls the whole scan back and is thrown as the 500 AppError.
AlertScanSummary run_alert_scan(sql::Connection& conn);
