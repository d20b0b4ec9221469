#pragma once
// Administrative-division names for address pickers, fetched from the outside lookup service
// and kept in a process-wide cache.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/decode.hpp"
#include "http/request.hpp"

struct AppState;

struct RegionQuery {
    std::uint8_t type = 0;
    std::string sheng;
    std::string shi;
    std::string xian;
    std::string zhen;
    static auto describe() {
        return http::record("RegionQuery", http::req("type", &RegionQuery::type), http::def("sheng", &RegionQuery::sheng),
                            http::def("shi", &RegionQuery::shi), http::def("xian", &RegionQuery::xian),
                            http::def("zhen", &RegionQuery::zhen));
    }
};

// The division names of a service answer's msg: cut at "|", each part trimmed, empty parts dropped.
std::vector<std::string> division_names(std::string_view msg);

// "type|sheng|shi|xian|zhen", the names exactly as received.
std::string region_cache_key(const RegionQuery& q);

// application/x-www-form-urlencoded: unreserved bytes as they are, a blank as "+", others %XX.
std::string form_encode(std::string_view s);
// The service's query: id, key, type, sheng, shi, xian, zhen, in this order.
std::string region_query_string(std::string_view id, std::string_view key, const RegionQuery& q);

// region_cache: successful answers by key; emptied whole when a store finds more than 5000.
class RegionCache {
public:
    static constexpr std::size_t max_entries = 5000;
    std::optional<std::vector<std::string>> find(const std::string& key) const;
    void store(const std::string& key, std::vector<std::string> names);
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> entries_;
};
RegionCache& region_cache();

// GET /api/region (public)
http::Response region_lookup(AppState& state, http::Request& req);
