#pragma once
// The operation log: one row per change, written on the caller's connection and inside the
// caller's transaction, so the row stands or falls with the change it records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/core/db_handles.hpp"
#include "http/decode.hpp"

struct AppState;

// Writes one audit row (detail cut to 200 characters, created_at = now). Never fails towards the
// caller: a failure is logged as a warning and the caller goes on. Begins and commits nothing.
// Every 500th id also deletes the rows 100000 or more ids below it and leaves a note row.
void write_audit_log(WriteDb& conn, std::string_view user_name, std::string_view action,
                     std::string_view module_name, std::optional<std::int64_t> record_id,
                     std::string_view detail) noexcept;

// A user name as someone submitted it (a failed login), for an audit row or a limiter key: its
// first 64 characters, followed by "…" when it was longer. No account name has more than 32, so
// nothing real is cut, and a stranger's name cannot grow the log or the limiter.
inline constexpr std::size_t submitted_name_max_chars = 64;
std::string submitted_user_name(std::string_view name);

// A value bound into the count query of the audit list.
using AuditFilterValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

// SELECT COUNT(*) FROM audit_logs followed by where_clause (built by the list from fixed SQL
// fragments, empty for none) with the values bound in order as ?1, ?2, ... Throws sql::Error.
std::int64_t count_audit_logs(ReadDb& conn, std::string_view where_clause,
                              const std::vector<AuditFilterValue>& values);

// The query string of the audit list. page counts from 1; both numbers are clamped, not refused.
struct AuditLogQuery {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> page_size;
    std::string action;   // exact match when not empty
    std::string keyword;  // trimmed; searched in user label, module name and detail
    static auto describe() {
        return http::record("AuditLogQuery", http::opt("page", &AuditLogQuery::page),
                            http::opt("page_size", &AuditLogQuery::page_size),
                            http::def("action", &AuditLogQuery::action), http::def("keyword", &AuditLogQuery::keyword));
    }
};

// GET /api/audit-logs (administrators only): {"logs": [...], "total": n}, newest first.
http::Response list_audit_logs(AppState& state, http::Request& req);
