// The lane of certificate fills (two running, sixteen waiting) against requests that should not
// hold it, on the in-process server, with a slow template of eight parts of 7.5 MiB each:
//   1. stand-alone: how long one fill takes; then 18 clients ask for fills and close their
//      connections at once, and a new client asks until it is served (503 "busy" while the
//      lane is full): how long until it is (target: within 4 fills' time + 1 s);
//   2. network mode (the server started in it, with its shares): beside 2 signed-in fills
//      running, 16 and then 200 generations without a token and without a body, all at once: their
//      statuses and how soon they came, and after each wave a signed-in fill's status (target:
//      every stranger 401, the fill 200); then, beside 2 slow fills of a clerk run one after another,
//      16 generations of a signed-in account without the right to generate, and 1 s later the
//      administrator's (target: 403 at once, taking no place; the administrator's 200);
//   3. network mode: while signed-in downloads of a 19.7 MB template that nobody reads fill the
//      memory of unsent replies, a download without a token and a signed-in one (target: 401 for
//      the stranger whatever the budget holds);
//   4. network mode: a clerk's 20 loops of slow fills from 127.0.0.2 for 120 s, and the
//      administrator's generation of a one-placeholder template every 2 s from 127.0.0.1 (target:
//      every one of those 200; it may wait behind the fills that run).
//
//   fill_lane_bench
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "http/server.hpp"
#include "server/core/authentication.hpp"
#include "server/server.hpp"
#include "support/docx_sample.hpp"
#include "support/loopback.hpp"

namespace {

using namespace std::chrono_literals;

// A connection that has sent one request; the reply is read when asked for.
class Sent {
public:
    Sent(std::uint16_t port, const std::string& request, bool small_buffer = false) {
        fd_ = bench::connect_from(port, nullptr, small_buffer ? 4096 : 0);
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("send failed");
    }
    ~Sent() { close(); }
    Sent(const Sent&) = delete;
    Sent& operator=(const Sent&) = delete;
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The status of the reply once its status line has come; 0 when none came within wait.
    int status(std::chrono::milliseconds wait = 120s) {
        const auto until = bench::Clock::now() + wait;
        while (got_.find("\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - bench::Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return 0;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return 0;
            got_.append(buf, static_cast<std::size_t>(n));
        }
        return got_.size() >= 12 ? std::atoi(got_.substr(9, 3).c_str()) : 0;
    }
    // The status once the first bytes of the reply have come, looked at without taking them; 0 before.
    int peeked() {
        char head[16];
        ssize_t n = ::recv(fd_, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
        return n < 12 ? 0 : std::atoi(std::string(head + 9, 3).c_str());
    }

private:
    int fd_ = -1;
    std::string got_;
};

std::string post(const std::string& target, const std::string& authorization, bool with_body) {
    std::string r = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization.empty()) r += "Authorization: " + authorization + "\r\n";
    if (with_body) r += "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    else r += "\r\n";
    return r;
}

double seconds_since(bench::Clock::time_point t) { return bench::ms_since(t) / 1000; }

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::warn);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%s\n", bench::machine_line().c_str());
    bench::ScratchDir dir;
    ServerPaths paths{dir.path() / "data", dir.path() / "data", dir.path() / "storage.json", dir.path() / "settings.json",
                      dir.path() / "web"};
    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
    AppState& state = running->state();
    std::uint16_t port = running->port();
    bench::LoopbackClient local(port);

    // A template of eight parts, each 7.5 MiB of "{" with 2000 placeholders to look for: a fill
    // that keeps a processor busy for a while and makes a small certificate.
    const auto module = nlohmann::json::parse(local.request("POST", "/api/modules", R"({"name":"居民"})").body)["module"]["id"]
                            .get<std::int64_t>();
    nlohmann::json mappings = nlohmann::json::array();
    for (const std::string& key : docx_sample::slow_placeholders())
        mappings.push_back({{"placeholder", key}, {"type", "fixed"}, {"fixedValue", "张三丰"}});
    auto upload = [&](const std::string& docx, const nlohmann::json& maps) {
        bench::Reply r = local.request("POST", "/api/cert-templates",
                                       nlohmann::json{{"name", "证明"}, {"moduleId", module}, {"fileBase64", docx_sample::base64(docx)},
                                                      {"mappings", maps}}
                                           .dump());
        if (r.status != 200) throw std::runtime_error("template refused: " + r.body.substr(0, 200));
        return nlohmann::json::parse(r.body)["id"].get<std::int64_t>();
    };
    const std::string slow = "/api/cert-templates/" + std::to_string(upload(docx_sample::slow_template(), mappings));
    // Stored, not deflated: a template as large as its picture, for the downloads of section 3.
    const std::string big = docx_sample::make_zip({{"word/document.xml", docx_sample::document_xml("{{姓名}}")},
                                                   {"word/media/image1.png", std::string(19'700'000, 'p'), true}});
    const std::string file = "/api/cert-templates/" + std::to_string(upload(big, nlohmann::json::array())) + "/file";
    // A template of one placeholder, filled at once.
    const std::string small = "/api/cert-templates/" + std::to_string(upload(docx_sample::make_zip({{"word/document.xml",
                                                                                                   docx_sample::document_xml("{{姓名}}")}}),
                                                                              nlohmann::json::array({{{"placeholder", "{{姓名}}"},
                                                                                                      {"type", "fixed"},
                                                                                                      {"fixedValue", "张三"}}})));

    // 1. Fills whose clients have gone.
    std::vector<double> one;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = bench::Clock::now();
        if (local.request("POST", slow + "/generate", "{}").status != 200) throw std::runtime_error("the fill failed");
        one.push_back(seconds_since(t0));
    }
    std::sort(one.begin(), one.end());
    const double fill_s = one[1];
    std::printf("1. stand-alone: one fill of the slow template: median %.2f s (of 3)\n", fill_s);
    {
        const std::size_t in_lane = certificate_fill_lane.running + certificate_fill_lane.waiting;
        std::vector<std::unique_ptr<Sent>> leaving;
        for (std::size_t i = 0; i < in_lane; ++i) leaving.push_back(std::make_unique<Sent>(port, post(slow + "/generate", "", true)));
        std::this_thread::sleep_for(200ms);  // all of them have taken their places
        const auto t0 = bench::Clock::now();
        for (auto& s : leaving) s->close();
        int busy = 0;
        double served_s = -1;
        while (seconds_since(t0) < 120) {
            bench::LoopbackClient fresh(port);
            const unsigned status = fresh.request("POST", slow + "/generate", "{}").status;
            if (status == 200) {
                served_s = seconds_since(t0);
                break;
            }
            ++busy;
            std::this_thread::sleep_for(100ms);
        }
        std::printf("   %zu clients asked and closed at once: a new fill served after %.2f s (%d times busy before); "
                    "target: within %.2f s (4 fills + 1 s)\n",
                    in_lane, served_s, busy, 4 * fill_s + 1);
    }

    // From here on network mode, as the program starts in it (with its shares): a restart.
    {
        auto db = state.lock_db();
        db->exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('loginRequired', 'true', 'x')");
    }
    running.reset();
    running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
    AppState& net = running->state();
    port = running->port();
    // The administrator, its initial password taken as changed; a clerk who may generate
    // certificates of the module; a signed-in account with no role.
    auto account = [&](const std::string& name, const std::vector<std::string>& keys) {
        auto db = net.lock_db();
        db->exec("INSERT INTO users (username, password_hash, display_name, role, status, must_change_password, "
                 "tokens_valid_after, created_at, updated_at) VALUES (?1, 'x', ?1, 'user', 'active', 0, 0, 't', 't')",
                 name);
        const std::int64_t id = db->last_insert_rowid();
        if (!keys.empty()) {
            db->exec("INSERT INTO roles (name, created_at, updated_at) VALUES (?1, 't', 't')", name);
            const std::int64_t role = db->last_insert_rowid();
            for (const std::string& key : keys) db->exec("INSERT INTO role_permissions VALUES (?1, ?2)", role, key);
            db->exec("INSERT INTO user_roles VALUES (?1, ?2)", id, role);
        }
        return "Bearer " + issue_token(net.jwt_secret, id, name, "user", 36000);
    };
    const std::int64_t admin_id = [&] {
        auto db = net.lock_db();
        const auto id =
            db->one<std::int64_t>("SELECT id FROM users WHERE role = 'admin' AND status = 'active' ORDER BY id LIMIT 1").value_or(1);
        db->exec("UPDATE users SET must_change_password = 0 WHERE id = ?1", id);
        return id;
    }();
    const std::string bearer = "Bearer " + issue_token(net.jwt_secret, admin_id, "admin", "admin", 36000);
    const std::string clerk = account("clerk", {"module:" + std::to_string(module) + ":view", "certs:generate"});
    const std::string nobody = account("visitor", {});

    // 2. Strangers beside running fills.
    {
        std::vector<std::future<unsigned>> held;
        for (std::size_t i = 0; i < certificate_fill_lane.running; ++i)
            held.push_back(std::async(std::launch::async, [&] {
                return bench::LoopbackClient(port, bearer).request("POST", slow + "/generate", "{}").status;
            }));
        std::this_thread::sleep_for(200ms);  // both fills under way
        std::printf("2. network mode, beside %zu signed-in fills running:\n", certificate_fill_lane.running);
        for (int wave : {16, 200}) {
            std::vector<std::unique_ptr<Sent>> strangers;
            const auto t0 = bench::Clock::now();
            for (int i = 0; i < wave; ++i) strangers.push_back(std::make_unique<Sent>(port, post(slow + "/generate", "", false)));
            std::vector<int> statuses;
            for (auto& s : strangers) statuses.push_back(s->status());
            const double all_s = seconds_since(t0);
            const auto t1 = bench::Clock::now();
            const unsigned own = bench::LoopbackClient(port, bearer).request("POST", slow + "/generate", "{}").status;
            std::printf("   %3d tokenless generations without a body: %s, all answered within %.3f s; then a signed-in "
                        "fill: %u after %.2f s\n",
                        wave, bench::tally(statuses).c_str(), all_s, own, seconds_since(t1));
        }
        for (auto& f : held) f.get();
        // The clerk's fills keep running, one after another, beside the refused ones.
        std::atomic<bool> filling{true};
        std::vector<std::thread> fills;
        for (std::size_t i = 0; i < certificate_fill_lane.running; ++i)
            fills.emplace_back([&] {
                bench::LoopbackClient c(port, clerk, "127.0.0.2");
                while (filling) c.request("POST", slow + "/generate", "{}");
            });
        std::this_thread::sleep_for(200ms);
        {
            std::vector<std::unique_ptr<Sent>> refused;
            const auto t0 = bench::Clock::now();
            for (int i = 0; i < 16; ++i) refused.push_back(std::make_unique<Sent>(port, post(small + "/generate", nobody, true)));
            std::vector<int> statuses;
            for (auto& s : refused) statuses.push_back(s->status());
            const double all_s = seconds_since(t0);
            std::this_thread::sleep_for(1s);
            const auto t1 = bench::Clock::now();
            const unsigned own = bench::LoopbackClient(port, bearer).request("POST", small + "/generate", "{}").status;
            std::printf("   beside %zu slow fills of a clerk, 16 generations of a signed-in account without the right to "
                        "generate: %s, all answered within %.3f s (target: 403 at once); 1 s later the administrator's: "
                        "%u after %.2f s (target: 200)\n",
                        certificate_fill_lane.running,
                        bench::tally(statuses).c_str(), all_s, own, seconds_since(t1));
        }
        filling = false;
        for (auto& t : fills) t.join();
    }

    // 3. A stranger's download while unread downloads fill the memory of unsent replies.
    {
        std::vector<std::unique_ptr<Sent>> unread;
        std::vector<int> statuses;
        const std::string get = "GET " + file + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer + "\r\n\r\n";
        for (int i = 0; i < 16; ++i) {
            unread.push_back(std::make_unique<Sent>(port, get, true));
            int s = 0;
            for (int k = 0; k < 200 && !(s = unread.back()->peeked()); ++k) std::this_thread::sleep_for(10ms);
            statuses.push_back(s);
        }
        const unsigned stranger = bench::LoopbackClient(port).get(file).status;
        const unsigned own = bench::LoopbackClient(port, bearer).get(file).status;
        std::printf("3. network mode, 16 unread signed-in downloads of a %.1f MB template (%s): a download without a "
                    "token %u, a signed-in one %u\n",
                    static_cast<double>(big.size()) / 1e6, bench::tally(statuses).c_str(), stranger, own);
    }

    // 4. A clerk's 20 loops of slow fills from one address, the administrator's small generation
    //    every 2 s from another, for 120 s.
    {
        std::atomic<bool> looping{true};
        std::mutex tally_mutex;
        std::vector<int> clerks;
        std::vector<std::thread> loops;
        for (int i = 0; i < 20; ++i)
            loops.emplace_back([&] {
                bench::LoopbackClient c(port, clerk, "127.0.0.2");
                while (looping) {
                    const unsigned status = c.request("POST", slow + "/generate", "{}").status;
                    std::lock_guard lock(tally_mutex);
                    clerks.push_back(static_cast<int>(status));
                }
            });
        std::this_thread::sleep_for(1s);
        std::vector<int> admins;
        std::vector<double> waits;
        const auto t0 = bench::Clock::now();
        for (int i = 0; seconds_since(t0) < 120; ++i) {
            const auto t1 = bench::Clock::now();
            admins.push_back(static_cast<int>(bench::LoopbackClient(port, bearer).request("POST", small + "/generate", "{}").status));
            waits.push_back(seconds_since(t1));
            std::this_thread::sleep_until(t0 + 2s * (i + 1));
        }
        looping = false;
        for (auto& t : loops) t.join();
        const bench::Figures w = bench::figures(waits);
        std::printf("4. network mode, a clerk's 20 loops of slow fills from one address for 120 s (%s): the administrator's "
                    "small generation every 2 s %s (target: all 200), each within median %.2f s, 99th %.2f s, longest %.2f s\n",
                    bench::tally(clerks).c_str(), bench::tally(admins).c_str(), w.median, w.p99, *std::max_element(waits.begin(), waits.end()));
    }
    std::printf("%s\n", bench::machine_line().c_str());
    return 0;
}
