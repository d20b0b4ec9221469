/*
 * Looks up administrative-division names for one level and its parent names, from a process-wide
 * cache or else by an HTTP request to the configured service. A request goes through level check,
 * cache, account settings, service address, fetch and JSON parsing, and each failure along the way
 * becomes a bad-request error with a message for the user while the technical reason goes to the
 * log. Only an answer whose code is 200 reaches the cache, so a failed lookup is tried again on
 * the next request. The cache is the state that requests share, and its own mutex guards it.
 */
#include "server/modules/region.hpp"

#include <curl/curl.h>

#include "common/json.hpp"
#include "common/json_values.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "server/core/error.hpp"
#include "server/core/settings.hpp"
#include "server/core/state.hpp"

namespace {

namespace msg {
constexpr const char* bad_level = "查询级别不正确";
constexpr const char* unavailable = "行政区划查询不可用";
constexpr const char* offline = "查询失败：主机电脑可能没有联网，可手动输入地址";
constexpr const char* bad_answer = "行政区划接口返回异常，可手动输入地址";
constexpr const char* refused_head = "行政区划查询失败：";
constexpr const char* refused_default = "查询失败";
}  // namespace msg

constexpr const char* service_path = "/api/other/xzqh.php";
constexpr std::size_t logged_body_chars = 120;

auto& log() {
    static auto lg = logging::get("app_lib::server::region");
    return lg;
}

bool is_blank(const std::string& s) { return text::trim(s).empty(); }

// The base address when it is usable: https, or http to a loopback host.
std::optional<std::string> usable_base(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.starts_with("https://")) return base;
    if (base.starts_with("http://")) {
        std::string_view rest = std::string_view(base).substr(7);
        std::string_view host = rest.substr(0, rest.find('/'));
        std::string_view name = host;
        if (name.starts_with('[')) name = name.substr(1, name.find(']') == std::string_view::npos ? name.size() : name.find(']') - 1);
        else name = name.substr(0, name.find(':'));
        if (name == "127.0.0.1" || name == "localhost" || name == "::1") return base;
    }
    return std::nullopt;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    // libcurl treats a return value other than the byte count it passed in as a write error and
    // aborts the transfer.
    return size * n;
}

// Ties the handle to the scope, so every return path in fetch releases it. The handle is null when
// libcurl could not create one.
struct CurlHandle {
    CURL* h = curl_easy_init();
    ~CurlHandle() {
        if (h) curl_easy_cleanup(h);
    }
};

struct Fetched {
    enum class Kind { ok, client, request, read } kind = Kind::ok;
    std::string reason;
    std::string body;
};

Fetched fetch(const std::string& url, std::chrono::milliseconds timeout) {
    // Global set-up runs once per process, on the first fetch; a static local makes concurrent
    // first calls wait for it. If it fails, every later fetch reports a client failure.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    Fetched f;
    CurlHandle curl;
    if (!initialised || !curl.h) return {Fetched::Kind::client, "curl_easy_init", {}};
    CURLcode set = CURLE_OK;
    // Keeps the first failure: once an option is refused the rest are skipped, and the single
    // check after the list reports that error.
    auto opt = [&](CURLoption o, auto v) {
        if (set == CURLE_OK) set = curl_easy_setopt(curl.h, o, v);
    };
    opt(CURLOPT_URL, url.c_str());
    opt(CURLOPT_HTTPGET, 1L);
    // Without this libcurl may use signals for name-lookup timeouts, which is not sound in a
    // process with several threads.
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    opt(CURLOPT_WRITEFUNCTION, &collect_body);
    opt(CURLOPT_WRITEDATA, static_cast<void*>(&f.body));
    if (set != CURLE_OK) return {Fetched::Kind::client, curl_easy_strerror(set), {}};
    CURLcode rc = curl_easy_perform(curl.h);
    if (rc == CURLE_OK) return f;
    // Stays 0 until a response status has arrived. A receive error before that counts as a request
    // failure, and the same error after it as a read failure. A timeout is not among the codes
    // below, so it counts as a request failure even in mid-body.
    long status = 0;
    curl_easy_getinfo(curl.h, CURLINFO_RESPONSE_CODE, &status);
    // Once an answer has begun, a broken body is a read failure rather than an unreachable host.
    bool answered = status != 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_WRITE_ERROR ||
                                    rc == CURLE_BAD_CONTENT_ENCODING);
    return {answered ? Fetched::Kind::read : Fetched::Kind::request, curl_easy_strerror(rc), {}};
}

}  // namespace

std::vector<std::string> division_names(std::string_view msg) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // The test allows start to equal the size, which happens after a trailing bar: "A| B|" gives
    // "A" and "B", then an empty last part that is dropped.
    while (start <= msg.size()) {
        std::size_t bar = msg.find('|', start);
        std::string part = text::trim(msg.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (!part.empty()) names.push_back(std::move(part));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return names;
}

std::string region_cache_key(const RegionQuery& q) {
    return std::to_string(q.type) + "|" + q.sheng + "|" + q.shi + "|" + q.xian + "|" + q.zhen;
}

std::string form_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char shifted right would index before the hex table.
    // Text is encoded byte by byte, so "河" (E6 B2 B3 in UTF-8) becomes "%E6%B2%B3".
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
            c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string region_query_string(std::string_view id, std::string_view key, const RegionQuery& q) {
    return "id=" + form_encode(id) + "&key=" + form_encode(key) + "&type=" + std::to_string(q.type) + "&sheng=" +
           form_encode(q.sheng) + "&shi=" + form_encode(q.shi) + "&xian=" + form_encode(q.xian) + "&zhen=" + form_encode(q.zhen);
}

std::optional<std::vector<std::string>> RegionCache::find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Returns a copy, so the caller can use the names after the lock is released.
    return it->second;
}

void RegionCache::store(const std::string& key, std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The test runs before the insert, so the map can reach 5001 entries; the next store then
    // clears it and leaves just its own entry.
    if (entries_.size() > max_entries) entries_.clear();
    entries_[key] = std::move(names);
}

std::size_t RegionCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void RegionCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

RegionCache& region_cache() {
    static RegionCache cache;
    return cache;
}

http::Response region_lookup(AppState& state, http::Request& req) {
    RegionQuery q = req.query_as<RegionQuery>();
    if (q.type < 1 || q.type > 5) throw app_error_bad_request(msg::bad_level);
    const std::string cache_key = region_cache_key(q);
    // Checked before the settings, so a cached answer is served even when no account or service
    // address is configured.
    if (auto cached = region_cache().find(cache_key)) return http::json_reply(nlohmann::json{{"names", *cached}});

    Settings settings = current_settings(state);
    // No built-in account: without a configured id, key and service address nothing is sent.
    if (is_blank(settings.apihz_id) || is_blank(settings.apihz_key)) throw app_error_bad_request(msg::unavailable);
    std::optional<std::string> base = usable_base(state.region_base_url);
    if (!base) {
        log()->error("构建 HTTP 客户端失败: {}", state.region_base_url.empty() ? "未配置服务地址" : "服务地址须为 https");
        throw app_error_bad_request(msg::unavailable);
    }
    const std::string url = *base + service_path + "?" + region_query_string(settings.apihz_id, settings.apihz_key, q);
    Fetched f = fetch(url, state.region_timeout);
    // Every kind but ok throws, so the body is read only after a complete transfer. The HTTP
    // status is not examined: an error page arrives as ok and is turned away by the JSON parse or
    // the code check.
    switch (f.kind) {
        case Fetched::Kind::client:
            log()->error("构建 HTTP 客户端失败: {}", f.reason);
            throw app_error_bad_request(msg::unavailable);
        case Fetched::Kind::request:
            log()->warn("行政区划接口请求失败: {}", f.reason);
            throw app_error_bad_request(msg::offline);
        case Fetched::Kind::read:
            log()->warn("行政区划接口响应读取失败: {}", f.reason);
            throw app_error_bad_request(msg::bad_answer);
        case Fetched::Kind::ok:
            break;
    }
    // The JSON parser rejects strings that are not valid UTF-8, so the bytes are converted first;
    // the log line below also quotes this converted text.
    const std::string body = text::to_valid_utf8(f.body);
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        log()->warn("行政区划接口响应解析失败: {}; 原文: {}", e.what(), truncate_chars(body, logged_body_chars));
        throw app_error_bad_request(msg::bad_answer);
    }
    const nlohmann::json* code = answer.is_object() && answer.contains("code") ? &answer["code"] : nullptr;
    const nlohmann::json* message = answer.is_object() && answer.contains("msg") ? &answer["msg"] : nullptr;
    // A missing code, or an answer that is not an object, counts as a refusal, and the service's
    // msg, if it is text, is shown to the user as the reason.
    bool ok = code && json_integer_i64(*code) == std::optional<std::int64_t>(200);
    if (!ok) {
        std::string reason = message && message->is_string() ? message->get<std::string>() : msg::refused_default;
        log()->warn("行政区划接口返回错误: {}", reason);
        throw app_error_bad_request(msg::refused_head + reason);
    }
    // With code 200 a missing or non-text msg gives an empty list, which is cached like any other
    // answer. The names are copied into the cache and then moved into the reply.
    std::vector<std::string> names = division_names(message && message->is_string() ? message->get<std::string>() : "");
    region_cache().store(cache_key, names);
    return http::json_reply(nlohmann::json{{"names", std::move(names)}});
}
