#pragma once
// The compliance scan: every deceased person of a death register is looked up by ID card number
// in every benefit register, and each match becomes one compliance alert.
#include <cstdint>
#include <optional>
#include <string>

#include "server/core/db_handles.hpp"
#include "common/time.hpp"

// What one compliance scan did.
struct ComplianceScanSummary {
    std::uint64_t anchors = 0;               // enabled death-register configurations
    std::uint64_t benefits = 0;              // enabled benefit-register configurations
    std::uint64_t detected = 0;              // new alerts
    std::uint64_t whitelist_skipped = 0;     // (person, benefit register) pairs exempted by the whitelist
    std::uint64_t deactivated_skipped = 0;   // matches whose benefit had ended before the death
    std::uint64_t already_handled = 0;       // matches whose alert is confirmed or ignored
    std::uint64_t auto_resolved_orphan = 0;  // open alerts closed because a record is gone
    std::uint64_t skipped_errs = 0;          // records whose data is not valid JSON
    bool operator==(const ComplianceScanSummary&) const = default;
};

// One enabled row of compliance_modules as the scan holds it.
struct ComplianceModuleConfig {
    std::int64_t module_id = 0;
    std::string role;  // death_anchor or benefit
    std::string idcard_field_key;
    std::optional<std::string> death_date_field_key;
    std::optional<std::string> active_field_key;
};

// One deceased person read from a death record.
struct DeceasedPerson {
    std::string id_card;                        // trimmed
    std::optional<std::string> death_date_text;  // as stored in the record
    std::optional<CivilDate> death_date;
    std::int64_t module_id = 0;
    std::int64_t record_id = 0;
};

// The whole scan in one write transaction (BEGIN IMMEDIATE) on conn, which the caller gives the
// scan for its own use. Any failing statement rolls everything back and is thrown as the 500
// AppError. Records whose data is not JSON are logged and counted, never fatal.
ComplianceScanSummary scan_all(WriteDb& conn);

// Closes, as auto_resolved with the reason "源记录已删除", every open alert whose death or benefit
// record is no longer a live record; gives their number. Throws sql::Error.
std::int64_t resolve_compliance_orphans(WriteDb& conn, const std::string& now);
