/*
 * Builds the JSON replies for the build version, the server's LAN addresses and the start-page
 * counts. The version route answers without asking who is calling, while the other two call
 * authenticate_request first. The counts come from system_stats, which first collects the active
 * modules this user may view and then counts records in those alone, so two users can see
 * different numbers. The read connection is given back before the reply is built.
 */
#include "server/core/system.hpp"

#include <cstdio>

#include "common/build_settings.hpp"
#include "common/format.hpp"
#include "http/request.hpp"
#include "server/core/authentication.hpp"
#include "server/core/permissions.hpp"
#include "server/core/state.hpp"

namespace {

// The port the LAN reaches the server on (it listens on nothing else).
constexpr std::uint16_t lan_port = 8848;

bool lan_reachable_ipv4(const std::string& dotted) {
    unsigned a = 0, b = 0;
    if (std::sscanf(dotted.c_str(), "%u.%u", &a, &b) != 2) return false;
    if (a == 127) return false;
    if (a == 169 && b == 254) return false;
    return true;
}

}  // namespace

std::vector<std::string> lan_urls(const std::optional<std::vector<platform::InterfaceAddress>>& addresses) {
    std::vector<std::string> urls;
    if (!addresses) return urls;
    for (const auto& a : *addresses) {
        if (a.family != platform::AddressFamily::IPv4) continue;
        if (!lan_reachable_ipv4(a.address)) continue;
        urls.push_back(fmt::format("http://{}:{}", a.address, lan_port));
    }
    return urls;
}

std::string local_day_start_timestamp(clk::SystemTime now) { return format_timestamp(local_midnight(now)); }

SystemStats system_stats(ReadDb& conn, const CurrentUser& user, clk::SystemTime now) {
    SystemStats stats;
    std::vector<std::int64_t> ids;
    {
        auto st = conn.query("SELECT id FROM modules WHERE status = 'active'");
        while (st.step()) {
            std::int64_t id = st.i64(0);
            if (can_view_module(user, id)) ids.push_back(id);
        }
    }
    stats.module_count = static_cast<std::int64_t>(ids.size());

    // With no visible module the query is skipped and both record counts stay at 0.
    if (!ids.empty()) {
        std::string placeholders;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i) placeholders += ',';
            // Numbering starts at ?2 because ?1 is the start of the day: two ids give "?2,?3". The
            // bind loop below must use the same offset.
            placeholders += fmt::format("?{}", i + 2);
        }
        auto st = conn.query(
            "SELECT module_id, COUNT(*), SUM(CASE WHEN created_at >= ?1 THEN 1 ELSE 0 END) "
            "FROM module_records WHERE deleted_at IS NULL AND module_id IN (" + placeholders + ") "
            "GROUP BY module_id");
        st.bind(1, local_day_start_timestamp(now));
        for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 2), ids[i]);
        while (st.step()) {
            // A module without live records yields no group and so adds nothing.
            stats.total_records += st.i64(1);
            if (!st.is_null(2)) stats.today_new += st.i64(2);
        }
    }

    // For other users this stays empty, which the stats route sends as null rather than 0.
    if (user.is_admin()) stats.user_count = conn.one<std::int64_t>("SELECT COUNT(*) FROM users WHERE status = 'active'");
    return stats;
}

http::Response get_version(AppState&, http::Request&) {
    return http::json_reply(nlohmann::json{{"version", build_settings::version}});
}

http::Response get_system_info(AppState& state, http::Request& req) {
    authenticate_request(state, req);
    return http::json_reply(
        nlohmann::json{{"lanUrls", lan_urls(platform::interface_addresses())}, {"version", build_settings::version}});
}

http::Response get_system_stats(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    SystemStats stats;
    {
        auto db = state.read_db();
        stats = system_stats(*db, user, clk::current().now());
    }
    return http::json_reply(nlohmann::json{
        {"moduleCount", stats.module_count},
        {"totalRecords", stats.total_records},
        {"todayNew", stats.today_new},
        {"userCount", stats.user_count ? nlohmann::json(*stats.user_count) : nlohmann::json(nullptr)},
    });
}
