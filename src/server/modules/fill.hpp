#pragma once
// The public fill form: a module opened to people without an account through a random token,
// and the limiter that bounds how fast one token accepts submissions.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"
#include "common/time.hpp"
#include "http/decode.hpp"
#include "http/request.hpp"

struct AppState;

// The body of a public submission.
struct FillReq {
    nlohmann::json data;  // the values keyed by field key; the submission route requires an object
    std::string submit_key;
    static auto describe() {
        return http::record("FillReq", http::req("data", &FillReq::data), http::def("submitKey", &FillReq::submit_key));
    }
};

// The body of a fill-link change.
struct LinkReq {
    std::optional<std::string> status;
    bool regenerate = false;
    static auto describe() {
        return http::record("LinkReq", http::opt("status", &LinkReq::status), http::def("regenerate", &LinkReq::regenerate));
    }
};

// (module id, module name) of an active link whose module is active: 404 "链接不存在或已失效" for an
// unknown token (or a failed look-up), 400 "收集已停止，请联系村委会工作人员" for a closed link or a
// module that is disabled or gone.
std::pair<std::int64_t, std::string> resolve_fill_token(ReadDb& conn, std::string_view token);

// (token, status) of the module's link; nothing when the module has none. Throws sql::Error.
std::optional<std::pair<std::string, std::string>> fill_link_of_module(ReadDb& conn, std::int64_t module_id);

// Accepted submissions per key inside a sliding window of the steady clock: at most 10 within
// 5 s; at most 10000 keys (pruned when full; a new key is refused while it stays full).
class FillRateLimiter {
public:
    static constexpr std::size_t max_per_window = 10;
    static constexpr std::size_t max_keys = 10000;
    static constexpr std::chrono::seconds window{5};

    // Records the call and gives true when the key may submit now.
    bool allow(const std::string& key);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::deque<clk::SteadyTime>> times_;
};

// FILL_SUBMIT_TIMES: the one process-wide limiter; the submission route calls fill_rate_limit with
// the token while it holds the database lock (db first, then the limiter) and answers a refusal
// with 429 "提交过于频繁，请稍后再试".
FillRateLimiter& fill_submit_times();
bool fill_rate_limit(const std::string& key);

// The largest body a submission to a form of these live fields can need: each field's largest
// accepted value (records.hpp) with every character written as the longest JSON escape, its key,
// and room for submitKey, white space and members the form does not know. Submissions are public:
// anything larger is refused before it is read.
std::uint64_t fill_body_bound(const std::vector<nlohmann::json>& fields);
// The body limit of POST /api/fill/{token}, decided from the request head: fill_body_bound of the
// link's module, or that of a form without fields when the token names no link (the handler then
// refuses the token). Takes the database lock for the look-up.
std::uint64_t fill_submission_limit(AppState& state, const http::Request& req);
// What POST /api/fill/{token} refuses from the head before its token is looked at, as the body's
// reader refuses it (throws the Rejection): a content type that is not JSON, an empty body.
void check_fill_head(const http::Request& req);

// GET /api/fill/{token} (public)
http::Response fill_form_info(AppState& state, http::Request& req);

// GET /api/modules/{id}/fill-link: the module's link, made (active) on the first read.
http::Response get_fill_link(AppState& state, http::Request& req);
// POST /api/modules/{id}/fill-link: close, reopen or renew the token of an existing link.
http::Response update_fill_link(AppState& state, http::Request& req);
// POST /api/fill/{token} (public): one submission through an active link, stored as a record
// without creator.
http::Response submit_fill(AppState& state, http::Request& req);
