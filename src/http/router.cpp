/*
 * Routes live in a tree with one level per path segment: route() grows it along a pattern, and
 * match() walks it along a request path. Both cut their text with split_path, so patterns and
 * paths agree on what a segment is, a trailing slash included. The node of a pattern's last
 * segment holds the bindings by method. A Match points at a binding inside the tree, so it must
 * not outlive the nodes. Nothing here locks, so binding routes must not overlap with matching.
 */
#include "http/router.hpp"

#include <stdexcept>

#include "http/decode.hpp"
#include "http/static_files.hpp"
#include "http/worker_pool.hpp"

namespace http {

struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    // Names the segment that leads to param; one name per node, as all patterns through it share
    // that child.
    std::string param_name;
    std::map<std::string, Binding, std::less<>> methods;
    std::string pattern;
};

namespace {

// The path must not be empty, since its first character is dropped unseen. "/a/b" gives "a" and
// "b", "/a/" gives "a" and "", and "/" gives one empty segment. The views point into the caller's
// text.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segs;
    path.remove_prefix(1);
    std::size_t pos = 0;
    while (true) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) {
            segs.push_back(path.substr(pos));
            break;
        }
        segs.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return segs;
}

using RawParams = std::vector<std::pair<std::string_view, std::string_view>>;

const Router::Node* walk(const Router::Node* n, const std::vector<std::string_view>& segs, std::size_t i,
                         RawParams& params) {
    // A node that is only the beginning of longer patterns has no methods and counts as a miss, so
    // the callers go on to their other branches.
    if (i == segs.size()) return n->methods.empty() ? nullptr : n;
    // A literal that leads nowhere falls through to the parameter: with "/a/x" and "/{p}/y" bound,
    // "/a/y" fails below "a" and then matches with p = "a".
    if (auto it = n->literals.find(segs[i]); it != n->literals.end())
        if (auto* found = walk(it->second.get(), segs, i + 1, params)) return found;
    if (n->param && !segs[i].empty()) {
        params.emplace_back(n->param_name, segs[i]);
        if (auto* found = walk(n->param.get(), segs, i + 1, params)) return found;
        // Undoes the failed branch, so that params holds just the segments of the path that
        // matched.
        params.pop_back();
    }
    return nullptr;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
    if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("route pattern must start with '/'");
    Node* n = root_.get();
    for (std::string_view seg : split_path(pattern)) {
        bool is_param = !seg.empty() && seg.front() == '{';
        if (is_param) {
            // Fewer than three characters means an empty name, as in "{}".
            if (seg.size() < 3 || seg.back() != '}' || seg.substr(1, seg.size() - 2).find_first_of("{}/") != std::string_view::npos)
                throw std::invalid_argument("malformed parameter in route " + std::string(pattern));
            std::string name(seg.substr(1, seg.size() - 2));
            if (!n->param) {
                n->param = std::make_unique<Node>();
                n->param_name = name;
            } else if (n->param_name != name) {
                throw std::invalid_argument("parameter {" + name + "} conflicts with {" + n->param_name + "} in route " +
                                            std::string(pattern));
            }
            n = n->param.get();
        } else {
            if (seg.find_first_of("{}") != std::string_view::npos)
                throw std::invalid_argument("malformed segment in route " + std::string(pattern));
            auto it = n->literals.find(seg);
            if (it == n->literals.end()) it = n->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
            n = it->second.get();
        }
    }
    n->pattern = std::string(pattern);
    std::string m(method);
    if (n->methods.count(m)) throw std::invalid_argument(m + " " + std::string(pattern) + " is bound twice");
    std::shared_ptr<detail::LanePool> lane;
    if (options.lane) lane = std::make_shared<detail::LanePool>(*options.lane);
    const bool large_reply = options.large_reply || options.lane.has_value();
    n->methods.emplace(std::move(m), Binding{std::move(handler), options.body_limit, options.blocking, large_reply, std::move(lane),
                                                options.spool_dir, std::move(options.body_limit_for),
                                                std::move(options.head_check), options.signs_in});
    return *this;
}

Router& Router::set_default_body_limit(std::uint64_t bytes) {
    default_limit_ = bytes;
    return *this;
}

// The result replaces any earlier fallback, so a call that returns false also removes the one
// before.
bool Router::static_fallback(const std::filesystem::path& web_dir) {
    fallback_ = StaticFiles::open(web_dir);
    return fallback_ != nullptr;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match m;
    const Node* n = nullptr;
    RawParams raw;
    if (!path.empty() && path[0] == '/') n = walk(root_.get(), split_path(path), 0, raw);
    if (!n) {
        m.kind = fallback_ ? Match::Kind::fallback : Match::Kind::not_found;
        return m;
    }
    // The path alone chose the node: a method missing here does not send the search back to a
    // parameter route that has it.
    auto it = n->methods.find(method);
    if (it == n->methods.end() && method == "HEAD") it = n->methods.find(std::string_view("GET"));
    if (it == n->methods.end()) {
        m.kind = Match::Kind::method_not_allowed;
        for (auto& [name, b] : n->methods) {
            if (!m.allow.empty()) m.allow += ',';
            m.allow += name;
            if (name == "GET" && !n->methods.count("HEAD")) m.allow += ",HEAD";
        }
        return m;
    }
    m.kind = Match::Kind::route;
    m.binding = &it->second;
    m.pattern = n->pattern;
    // The default is looked up per match, so changing it also reaches routes bound before.
    m.body_limit = it->second.own_limit.value_or(default_limit_);
    m.params.reserve(raw.size());
    // Decoding comes after the split, so an encoded slash stays within its parameter: "a%2Fb" is
    // one segment.
    for (auto& [k, v] : raw) m.params.emplace_back(std::string(k), percent_decode(v));
    return m;
}

}  // namespace http
