#pragma once
// The alert scanner: reads the dates that people typed into records, derives each record's due
// date from its alert rule and keeps one alert state per rule and record.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

#include "server/core/db_handles.hpp"
#include "common/time.hpp"
#include "server/core/error.hpp"

// The calendar date in a date text as people type it into a record (2024-03-05, 2024/3/5,
// 2024.03.05, 2024年3月5日, 2024年3月, 2024, 3/5/2024, ...), or nothing when the text holds none.
// Pure: no state, no database, no logging. The year lies in -262143..262142.
std::optional<CivilDate> parse_loose_date(std::string_view text);
// The fixed form alone, year<separator>month<separator>day as a strftime "%Y-%m-%d" reader takes it
// (the same reader parse_loose_date tries first): the year 1 to 4 digits or a sign and any
// digits, month and day 1 or 2 digits, white space before each number skipped, nothing after
// the day. Nothing when the text is not such a date.
std::optional<CivilDate> parse_fixed_date(std::string_view text, char separator);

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
AlertScanSummary run_alert_scan(WriteDb& conn);

// ---- Scan jobs ------------------------------------------------------------------------------
// What the alert scan and the compliance scan share as jobs of their own. scan_name is the
// scan's name in log lines ("预警扫描", "合规扫描"), log_target the logger of its routes.

// A connection of the job's own to db_file, busy timeout 30000 ms. When it cannot be opened:
// error line "{scan_name}：打开独立连接失败: {cause}" and AppError 500 unavailable_message.
WriteDb open_scan_connection(const std::filesystem::path& db_file, std::string_view log_target,
                             std::string_view scan_name, const char* unavailable_message);

// Logs a scan job that ended with neither AppError nor a database error, as the error line
// "{scan_name} spawn_blocking 失败: {cause}", and gives the AppError 500 aborted_message.
AppError scan_job_aborted(const std::exception& e, std::string_view log_target, std::string_view scan_name,
                          const char* aborted_message);

// Runs a scan job for a route: its AppError, database errors and files without a free
// descriptor go through unchanged, anything else becomes scan_job_aborted.
template <class Job>
auto run_scan_job(Job&& job, std::string_view log_target, std::string_view scan_name, const char* aborted_message) {
    try {
        return job();
    } catch (const file_io::NoDescriptors&) {
        throw;
    } catch (const AppError&) {
        throw;
    } catch (const sql::Error&) {
        throw;
    } catch (const std::exception& e) {
        throw scan_job_aborted(e, log_target, scan_name, aborted_message);
    }
}
