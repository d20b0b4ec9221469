/*
 * Runs a module's fill-in link: signed-in users with the "fill" permission read or change it, and
 * whoever holds its token can load the form and send in one record at a time. Both public routes
 * pass through resolve_fill_token, which turns the token into a module and refuses closed links
 * and inactive modules. Before that, a submission's permitted body size is worked out from the
 * module's own fields. Submissions share one process-wide rate limiter keyed by token, with its
 * own mutex that is taken while the database lock is held.
 */
#include "server/modules/fill.hpp"

#include <algorithm>

#include "common/json_values.hpp"
#include "common/random.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "http/decode.hpp"
#include "http/router.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/state.hpp"
#include "server/modules/field_types.hpp"
#include "server/modules/field_values.hpp"
#include "server/modules/modules.hpp"

namespace {

namespace msg {
constexpr const char* fill_link_missing = "链接不存在或已失效";
constexpr const char* collection_stopped = "收集已停止，请联系村委会工作人员";
constexpr const char* too_frequent = "提交过于频繁，请稍后再试";
constexpr const char* duplicate_values = "提交的信息与已有记录重复（如身份证号已登记过），请核对";
}  // namespace msg

// A character of a JSON text at its longest: "\uD83D\uDE00", one escaped surrogate pair.
constexpr std::uint64_t json_char_bytes = 12;
// Structure, submitKey, white space and unknown members of one submission.
constexpr std::uint64_t fill_body_base = 64 * 1024;
// A field's key with its quotes and colon, and a short value (number, date, ID card, phone).
constexpr std::uint64_t member_bytes = 32 * json_char_bytes + 16;
constexpr std::uint64_t short_value_bytes = 1024;

// Upper bound for a JSON string of that many characters, two quotes included: 10 characters give
// 10 * 12 + 2 = 122.
std::uint64_t text_bytes(std::uint64_t chars) { return chars * json_char_bytes + 2; }

// Bound for a choice value: the sum of the options when several can be picked at once, otherwise
// the longest one. Options of 2 and 5 characters cost 27 and 63 bytes with a comma each, so the
// result is 92 for all and 65 for one.
std::uint64_t option_bytes(const nlohmann::json& field, bool all) {
    std::uint64_t longest = 0, sum = 0;
    for (const std::string& o : field_options(field)) {
        std::uint64_t n = text_bytes(text::char_count(o)) + 1;
        longest = std::max(longest, n);
        sum += n;
    }
    return (all ? sum : longest) + 2;
}

// One file field at its fullest: 20 items of name, mime and data URL, the Base64 of 20 MiB.
std::uint64_t file_field_bytes() {
    const std::uint64_t item = text_bytes(record_file_name_max_chars) + 2 * 128 + 64;
    // Base64 writes 4 characters for each started group of 3 bytes. Every file may end in a partly
    // filled group, hence one extra group per file on top of the total divided by 3.
    const std::uint64_t base64 = (record_field_max_file_bytes / 3 + record_field_max_files) * 4;
    return record_field_max_files * item + base64;
}

// Drops the instants at least one window old from the front.
void drop_expired(std::deque<clk::SteadyTime>& times, clk::SteadyTime now) {
    while (!times.empty() && times.front() <= now && now - times.front() >= FillRateLimiter::window) times.pop_front();
}

}  // namespace

// Gives the module's id and name for a token. A failed read of the link is answered like an
// unknown token, so database errors do not reach the public caller.
std::pair<std::int64_t, std::string> resolve_fill_token(ReadDb& conn, std::string_view token) {
    std::int64_t module_id = 0;
    std::string status;
    try {
        sql::Statement st = conn.query("SELECT module_id, status FROM fill_links WHERE token = ?1", token);
        if (!st.step()) throw app_error_not_found(msg::fill_link_missing);
        module_id = column_integer(st, 0);
        status = column_text(st, 1);
    } catch (const sql::Error&) {
        throw app_error_not_found(msg::fill_link_missing);
    }
    if (status != "active") throw app_error_bad_request(msg::collection_stopped);
    // An inactive module, a missing one and a failed read all fall through to the same refusal as
    // a closed link.
    try {
        std::optional<std::string> name =
            conn.one<std::string>("SELECT name FROM modules WHERE id = ?1 AND status = 'active'", module_id);
        if (name) return {module_id, *name};
    } catch (const sql::Error&) {
    }
    throw app_error_bad_request(msg::collection_stopped);
}

// Empty when the module has no link yet. A sql::Error is left to the caller: get_fill_link
// swallows it, update_fill_link lets it pass.
std::optional<std::pair<std::string, std::string>> fill_link_of_module(ReadDb& conn, std::int64_t module_id) {
    sql::Statement st = conn.query("SELECT token, status FROM fill_links WHERE module_id = ?1", module_id);
    if (!st.step()) return std::nullopt;
    return std::make_pair(column_text(st, 0), column_text(st, 1));
}

// Sliding window over the accepted instants of each key, oldest first. Refused attempts are not
// stored, so retrying does not lengthen the wait. With a limit of 2 in 60 seconds, attempts at 0
// and 10 pass, 20 is refused, and 60 passes because the instant at 0 has just expired.
bool FillRateLimiter::allow(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const clk::SteadyTime now = clk::current().steady_now();
    // The sweep over all keys runs only when the map is full. If it frees nothing, new keys are
    // refused while known ones go on; checking before times_[key] inserts keeps the map within
    // max_keys.
    if (times_.size() >= max_keys) {
        for (auto it = times_.begin(); it != times_.end();) {
            drop_expired(it->second, now);
            it = it->second.empty() ? times_.erase(it) : std::next(it);
        }
        if (times_.size() >= max_keys && !times_.contains(key)) return false;
    }
    std::deque<clk::SteadyTime>& times = times_[key];
    drop_expired(times, now);
    if (times.size() >= max_per_window) return false;
    times.push_back(now);
    return true;
}

// Counts keys, including those whose instants have all expired but which no sweep has removed yet.
std::size_t FillRateLimiter::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
}

FillRateLimiter& fill_submit_times() {
    static FillRateLimiter limiter;
    return limiter;
}

bool fill_rate_limit(const std::string& key) { return fill_submit_times().allow(key); }

// Adds up the largest plausible submission, capped at the default body limit. A single number
// field gives 65536 + 400 + 1024 = 66960 bytes.
std::uint64_t fill_body_bound(const std::vector<nlohmann::json>& fields) {
    std::uint64_t bound = fill_body_base;
    for (const nlohmann::json& field : fields) {
        const std::string& type = json_text_member(field, "fieldType");
        std::uint64_t value = short_value_bytes;
        if (is_text_like_type(type)) value = text_bytes(record_text_max_chars);
        else if (is_choice_type(type)) value = option_bytes(field, type == field_type::multiselect);
        else if (is_file_type(type)) value = file_field_bytes();
        // The short value is a floor, so a choice field with few or no options still leaves room
        // for a wrong value to arrive and be judged by validation.
        bound += member_bytes + std::max(value, short_value_bytes);
    }
    return std::min(bound, http::default_body_limit);
}

// The link's status is not looked at here; submit_fill refuses closed links later. An unknown
// token or a failed read leaves no fields, and so the bare base of 64 KiB.
std::uint64_t fill_submission_limit(AppState& state, const http::Request& req) {
    std::string token;
    for (const auto& [name, value] : req.params)
        if (name == "token") token = value;
    std::vector<ModuleField> fields;
    try {
        auto db = state.read_db();
        if (auto module_id = db->one<std::int64_t>("SELECT module_id FROM fill_links WHERE token = ?1", token))
            fields = load_module_fields(*db, *module_id);
    } catch (const sql::Error&) {
        fields.clear();
    }
    return fill_body_bound(fields);
}

void check_fill_head(const http::Request& req) {
    req.check_json_body();
    // The decoded value is dropped; the call is there for the error it may raise on an empty body.
    if (req.declared_length == 0) req.json<FillReq>();
}

http::Response fill_form_info(AppState& state, http::Request& req) {
    std::string token = req.path_param<std::string>("token");
    auto db = state.read_db();
    auto [module_id, name] = resolve_fill_token(*db, token);
    std::vector<ModuleField> fields = load_module_fields(*db, module_id);
    return http::json_reply(nlohmann::json{{"moduleName", name}, {"fields", std::move(fields)}});
}

namespace {

http::Response link_reply(const std::pair<std::string, std::string>& link) {
    return http::json_reply(nlohmann::json{{"token", link.first}, {"status", link.second}});
}

}  // namespace

// Returns the module's link, creating an active one on first use. Look-up and insert share one
// lock_db handle, so two first reads cannot both find nothing and insert.
http::Response get_fill_link(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    require_module_perm(user, module_id, "fill");
    auto db = state.lock_db();
    // A disabled module gets its link too; the public routes refuse it while it stays disabled.
    bool exists = false;
    try {
        exists = db->one<std::int64_t>("SELECT 1 FROM modules WHERE id = ?1", module_id).has_value();
    } catch (const sql::Error&) {
    }
    if (!exists) throw app_error_not_found(module_texts::module_missing);
    std::optional<std::pair<std::string, std::string>> link;
    try {
        link = fill_link_of_module(*db, module_id);
    } catch (const sql::Error&) {
    }
    if (link) return link_reply(*link);
    std::string token = random_token();
    std::string now = now_timestamp();
    db->exec("INSERT INTO fill_links (module_id, token, status, created_at, updated_at) VALUES (?1, ?2, 'active', ?3, ?3)",
             module_id, token, now);
    return link_reply({token, "active"});
}

// Either part of the body may be left out; with neither, the link is returned unchanged. After a
// regenerate the old token no longer resolves.
http::Response update_fill_link(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    LinkReq body = req.json<LinkReq>();
    require_module_perm(user, module_id, "fill");
    if (body.status && *body.status != "active" && *body.status != "closed") throw app_error_bad_request(module_texts::bad_status);

    auto db = state.lock_db();
    // A renewed token and a new status are one change: either both hold or neither does.
    sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
    if (body.regenerate)
        db->exec("UPDATE fill_links SET token = ?1, updated_at = ?2 WHERE module_id = ?3", random_token(), now_timestamp(),
                 module_id);
    if (body.status)
        db->exec("UPDATE fill_links SET status = ?1, updated_at = ?2 WHERE module_id = ?3", *body.status, now_timestamp(),
                 module_id);
    // Read before the commit: without a link both updates touch no row, and the throw below leaves
    // the transaction uncommitted.
    auto link = fill_link_of_module(*db, module_id);
    // Only a read of the link makes one; changing a link that was never read is a fault.
    if (!link) throw sql::Error(SQLITE_ERROR, "fill_links: module " + std::to_string(module_id) + " has no link");
    tx.commit();
    return link_reply(*link);
}

// Stores one submission. The database lock is held from the token check to the insert, so no other
// submission can slip in between the submit key look-up and the write.
http::Response submit_fill(AppState& state, http::Request& req) {
    std::string token = req.path_param<std::string>("token");
    FillReq body = req.json<FillReq>();
    http::require_object_member(body.data, "data");

    auto db = state.lock_db();
    std::int64_t module_id = resolve_fill_token(*db, token).first;
    // The limiter's own lock is taken inside the database lock, always in this order. An
    // accepted attempt counts even when a later step refuses it.
    if (!fill_rate_limit(token)) throw AppError{msg::too_frequent, 429};
    // A repeated submit key is answered as a success without a second record, so a client can
    // resend after a lost reply. A failed look-up counts as not seen.
    if (!body.submit_key.empty()) {
        bool seen = false;
        try {
            seen = submit_key_used(*db, body.submit_key);
        } catch (const sql::Error&) {
        }
        if (seen) return http::json_reply(nlohmann::json{{"ok", true}, {"duplicated", true}});
    }
    std::vector<ModuleField> fields = load_module_fields(*db, module_id);
    std::string data = validate_record_data(*db, module_id, fields, body.data, 0);
    std::optional<std::string> submit_key;
    if (!body.submit_key.empty()) submit_key = body.submit_key;
    try {
        std::string now = now_timestamp();
        insert_submitted_record(*db, module_id, data, now, submit_key);
    } catch (const sql::Error& e) {
        // SQLite names the broken constraint only in its message text, so "UNIQUE" is searched for
        // there. Other database errors go on unchanged.
        if (std::string_view(e.what()).find("UNIQUE") != std::string_view::npos)
            throw app_error_bad_request(msg::duplicate_values);
        throw;
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}
