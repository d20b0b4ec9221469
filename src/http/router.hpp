#pragma once
// The route table: path patterns with one handler per method.
//
//   http::Router r;
//   r.get("/api/tasks/stats", task_stats);
//   r.get("/api/tasks/{id}", get_task);                  // "stats" above wins at that position
//   r.post("/api/upload-link/{token}/file", upload, {.body_limit = 104857600});
//   r.post("/api/roles", create_role, {.head_check = signed_in_check});  // refused before the body
//   r.static_fallback(web_dir);                          // only when web_dir/index.html exists
//
// Matching works on the path as sent: a segment in braces matches one whole, non-empty segment;
// at one position literal segments are tried before the parameter (with backtracking).
// Parameters reach the handler percent-decoded (Request::params / path_param<T>).
// A GET binding also answers HEAD (the body is not sent). A path that matches no pattern goes
// to the static fallback, else gets 404 with an empty body; a matching path without a binding
// for the method gets 405 with an empty body.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"

namespace http {

class StaticFiles;

using Handler = std::function<Response(Request&)>;

// The largest body a route reads unless it has its own limit.
inline constexpr std::uint64_t default_body_limit = 536870912;

namespace detail {
class LanePool;
}

// Threads of a route's own for its long jobs, apart from the blocking pool, so that many of them
// cannot hold up the jobs of other routes there; and a bound on those waiting their turn.
struct Lane {
    std::size_t running = 1;  // handlers that run at once
    std::size_t waiting = 0;  // requests that wait for a thread; one more is answered busy at once
};

struct RouteOptions {
    // This binding's own limit on the bytes of the body read; else the router's default.
    std::optional<std::uint64_t> body_limit;
    // Run the handler on the blocking pool (long jobs) instead of a worker thread.
    bool blocking = false;
    // The reply may be large (a file's bytes, the rows of a list): while unsent replies leave no
    // room in their memory (ServerOptions::reply_memory_budget) for the request's holder, the
    // request is answered busy before its handler runs (after its head check). With shares, a
    // holder makes at most four such replies at once, one once its unsent replies pass its share;
    // the others wait their turn.
    bool large_reply = false;
    // Run the handler in a lane of its own instead. Its replies count as large; a request that
    // finds no room among the lane's places for its holder (Request::shares) is answered busy at
    // once; the holders waiting take their turns in rotation (LanePool). Its head check runs before
    // it takes a place. A request whose client has gone by the time its turn comes (it closed or
    // reset its connection; bytes it sent ahead do not count) is not handled: its connection ends
    // without a reply and the lane goes on with the next one.
    std::optional<Lane> lane;
    // When set, a non-empty body is spooled into this folder from its first byte (never held in
    // memory), so that the handler can move the file into place on the same file system. The
    // folder is created when missing.
    std::filesystem::path spool_dir;
    // When set, decides this binding's limit from the request head (path parameters filled in)
    // before any byte of the body is read, in place of body_limit; runs on a worker thread. A
    // throw leaves the limit the binding would have without it.
    std::function<std::uint64_t(const Request&)> body_limit_for;
    // When set, decides from the request head (path parameters filled in), before body_limit_for,
    // before any byte of the body is read and before the request takes a place in a lane or looks
    // at the reply memory, whether the request goes on: a reply refuses it (it goes through the
    // layers like the handler's; the body is never read, and the connection is closed after the
    // reply when a body was announced); nothing lets it through, and what the check found out may
    // wait in Request::context for the handler, and whom the request acts for in Request::owner.
    // Runs on a worker thread (for a request without a body outside a lane, in the job of its
    // handler); a Rejection becomes its reply, any other throw 500.
    std::function<std::optional<Response>(Request&)> head_check;
    // The route signs its caller in: its requests, of nobody signed in yet, may take the room that
    // every shared bound keeps from strangers (ShareKeys::stranger), and are held by the sign-ins
    // together rather than by their address, so that however much strangers hold, from the
    // office's address too, the office can still sign in.
    bool signs_in = false;
};

class Router {
public:
    struct Binding {
        Handler handler;
        std::optional<std::uint64_t> own_limit;
        bool blocking = false;
        bool large_reply = false;  // set for a lane too
        std::shared_ptr<detail::LanePool> lane;
        std::filesystem::path spool_dir;
        std::function<std::uint64_t(const Request&)> limit_for;
        std::function<std::optional<Response>(Request&)> head_check;
        bool signs_in = false;
    };

    struct Match {
        enum class Kind { route, method_not_allowed, fallback, not_found };
        Kind kind = Kind::not_found;
        const Binding* binding = nullptr;
        std::uint64_t body_limit = 0;                              // for Kind::route
        std::string pattern;                                      // for Kind::route
        std::vector<std::pair<std::string, std::string>> params;  // percent-decoded
        std::string allow;                                        // for 405: "GET,HEAD,POST"
    };

    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Binds method on pattern ("/api/roles/{id}"). Throws std::invalid_argument for a pattern that
    // does not start with "/", an unclosed brace, a parameter named differently from another one at
    // the same position, or a second binding of the same method and pattern.
    Router& route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
    Router& get(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("GET", pattern, std::move(h), o); }
    Router& post(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("POST", pattern, std::move(h), o); }
    Router& put(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("PUT", pattern, std::move(h), o); }
    Router& patch(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("PATCH", pattern, std::move(h), o); }
    Router& del(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("DELETE", pattern, std::move(h), o); }

    // The limit of every binding without its own (default_body_limit unless changed).
    Router& set_default_body_limit(std::uint64_t bytes);
    std::uint64_t default_limit() const { return default_limit_; }

    // Serves the files of web_dir for every path that matches no route, when web_dir/index.html
    // exists now (a file or a folder); returns whether it does. Decided once: an index.html added
    // later is not noticed.
    bool static_fallback(const std::filesystem::path& web_dir);
    const StaticFiles* fallback() const { return fallback_.get(); }

    // path: the request path as sent, before "?".
    Match match(std::string_view method, std::string_view path) const;

    struct Node;  // the pattern tree (internal)

private:
    std::unique_ptr<Node> root_;
    std::uint64_t default_limit_ = default_body_limit;
    std::shared_ptr<const StaticFiles> fallback_;
};

}  // namespace http
