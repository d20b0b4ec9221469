/*
 * Turns the token of a fill link into the module it belongs to, answers with that module's form,
 * and limits how often one key may submit. fill_form_info resolves the token first and loads the
 * fields only when both the link and the module are active. The limiter is separate from the
 * database: one instance serves the whole process, guards its map with a mutex, and keeps for each
 * key the instants of accepted calls.
 */
#include "server/fill.hpp"

#include "server/error.hpp"
#include "server/helpers.hpp"
#include "server/modules.hpp"
#include "server/state.hpp"

namespace {

namespace msg {
constexpr const char* link_missing = "链接不存在或已失效";
constexpr const char* collection_stopped = "收集已停止，请联系村委会工作人员";
}  // namespace msg

// Drops the instants at least one window old from the front.
void drop_expired(std::deque<clk::SteadyTime>& times, clk::SteadyTime now) {
    while (!times.empty() && times.front() <= now && now - times.front() >= FillRateLimiter::window) times.pop_front();
}

}  // namespace

// Refusals come in two kinds: an unknown token is "not found", while a known link that is not
// active, or whose module is missing or inactive, is a bad request saying that collection has
// stopped. An sql::Error takes the refusal of the stage it occurs in, so callers see no database
// error from here.
std::pair<std::int64_t, std::string> resolve_fill_token(sql::Connection& conn, std::string_view token) {
    std::int64_t module_id = 0;
    std::string status;
    try {
        sql::Statement st = conn.query("SELECT module_id, status FROM fill_links WHERE token = ?1", token);
        if (!st.step()) throw app_error_not_found(msg::link_missing);
        module_id = read_integer_column(st, 0);
        status = read_text_column(st, 1);
    } catch (const sql::Error&) {
        throw app_error_not_found(msg::link_missing);
    }
    if (status != "active") throw app_error_bad_request(msg::collection_stopped);
    try {
        std::optional<std::string> name =
            conn.one<std::string>("SELECT name FROM modules WHERE id = ?1 AND status = 'active'", module_id);
        if (name) return {module_id, *name};
    } catch (const sql::Error&) {
    }
    throw app_error_bad_request(msg::collection_stopped);
}

// Gives the link whatever its status, so callers must look at the second string themselves. Unlike
// in resolve_fill_token, sql::Error passes through.
std::optional<std::pair<std::string, std::string>> fill_link_of_module(sql::Connection& conn, std::int64_t module_id) {
    sql::Statement st = conn.query("SELECT token, status FROM fill_links WHERE module_id = ?1", module_id);
    if (!st.step()) return std::nullopt;
    return std::make_pair(read_text_column(st, 0), read_text_column(st, 1));
}

// A sliding window: only accepted calls are recorded, so refused retries do not prolong the wait.
// An instant exactly one window old has already expired.
bool FillRateLimiter::allow(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const clk::SteadyTime now = clk::current().steady_now();
    // The sweep over all keys runs only when the map is full, and drops those with no instant left
    // in the window.
    if (times_.size() >= max_keys) {
        for (auto it = times_.begin(); it != times_.end();) {
            drop_expired(it->second, now);
            it = it->second.empty() ? times_.erase(it) : std::next(it);
        }
        // A key already in the map is still judged by its own count; only new keys are turned
        // away. This keeps the map at max_keys entries or fewer.
        if (times_.size() >= max_keys && !times_.contains(key)) return false;
    }
    std::deque<clk::SteadyTime>& times = times_[key];
    drop_expired(times, now);
    if (times.size() >= max_per_window) return false;
    times.push_back(now);
    return true;
}

// Counts also keys whose instants have all expired but which no sweep has removed yet.
std::size_t FillRateLimiter::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
}

FillRateLimiter& fill_submit_times() {
    // Built on first use; the language makes that initialization happen once even with several
    // threads.
    static FillRateLimiter limiter;
    return limiter;
}

bool fill_rate_limit(const std::string& key) { return fill_submit_times().allow(key); }

http::Response fill_form_info(AppState& state, http::Request& req) {
    std::string token = req.path_param<std::string>("token");
    // The lock is held until the reply is built, so the token check and the field query run under
    // the same hold.
    auto db = state.lock_db();
    auto [module_id, name] = resolve_fill_token(*db, token);
    std::vector<ModuleField> fields = load_module_fields(*db, module_id);
    return http::json_reply(nlohmann::json{{"moduleName", name}, {"fields", std::move(fields)}});
}
