#pragma once
// The read-only system routes: version, the addresses the LAN reaches us under, start-page counts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/core/db_handles.hpp"
#include "common/time.hpp"
#include "platform/netif.hpp"
#include "server/core/current_user.hpp"

// "http://{address}:8848" for every IPv4 address that is neither loopback (127/8) nor
// link-local (169.254/16), in the given order, duplicates kept. Nothing listed gives nothing.
std::vector<std::string> lan_urls(const std::optional<std::vector<platform::InterfaceAddress>>& addresses);

// The start of the local day that holds `now`, in the stored time-stamp form (UTC, ms, Z), so
// that it orders correctly against the created_at texts it is compared with.
std::string local_day_start_timestamp(clk::SystemTime now);

struct SystemStats {
    std::int64_t module_count = 0;
    std::int64_t total_records = 0;
    std::int64_t today_new = 0;
    std::optional<std::int64_t> user_count;  // administrators only
};

// The counts of the start page for `user`. Throws sql::Error.
SystemStats system_stats(ReadDb& conn, const CurrentUser& user, clk::SystemTime now);

struct AppState;
namespace http {
struct Request;
struct Response;
}  // namespace http

// GET /api/system/version (public)
http::Response get_version(AppState& state, http::Request& req);
// GET /api/system/info
http::Response get_system_info(AppState& state, http::Request& req);
// GET /api/system/stats
http::Response get_system_stats(AppState& state, http::Request& req);
