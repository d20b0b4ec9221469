// The shares of the shared bounds, against a server in a child process in network mode, beside
// others' requests sampled every 2 s from addresses of their own (target everywhere: every sample
// answered as on an idle server, which the figures first show):
//   one-address  120 s: a stranger from 127.0.0.2, without an account, holds 80 submissions of the
//                public fill-in form declared 4 MiB each (all but their last byte sent), and 82
//                bodies of upload links declared 100 MiB x 42, 8 MiB x 20 and 1 MiB x 20 (up to
//                1 MiB of each sent), each opened again a second after the server has answered or
//                closed it; samples: the administrator's login, a colleague's record of 300 bytes,
//                the administrator's record body of 2 MiB (longer than a field takes: 400).
//   links        60 s each, from 8 and then 32 addresses: a stranger holds 68 fill-ins of 4 MiB
//                through the one fill-in link and 60 upload-link bodies (44 of 100 MiB, 16 of
//                8 MiB declared; an upload link per address), a byte every 20 s, each opened again
//                a second after it ends; samples: the administrator's login, a colleague's small
//                record, a colleague's upload of 1 MiB to the file area, a generation.
//   small-bodies 60 s each: 16 addresses x 1000 connections, each sends the head of a 65,536-byte
//                body and all of it but its last byte, and holds: to POST /api/fill/abc (no such
//                link), then to the live fill-in link; samples: the administrator's login and a
//                colleague's small record; the server's growth (target: at most 400 MB).
//   office       60 s: six clerks behind one address; clerk 1 runs 20 loops of slow fills and
//                holds 16 unread downloads of a 19.7 MB template; clerks 2-6 each, every 2 s, a
//                generation and a download (target: none refused).
//   alone        one user on an idle server: an import preview of 20,000 rows x 15 texts of 500
//                characters (145 MB), and 10 slow generations sent at once (target: all 200).
//
//   body_shares_bench [plan ...]    (every plan when none is named)
//   body_shares_bench --serve DIR   (the child)
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/build_settings.hpp"
#include "common/json.hpp"
#include "server/core/db.hpp"
#include "support/child_server.hpp"
#include "support/docx_sample.hpp"
#include "support/loopback.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1u << 20;

double seconds_since(bench::Clock::time_point t) { return bench::ms_since(t) / 1000; }

// One unfinished body: a connection from `from` that sent a head declaring `declared` bytes and
// then `sent` of them.
struct Held {
    std::string target, from;
    std::uint64_t declared = 0, sent = 0;
    int fd = -1;
    bench::Clock::time_point closed_at{}, trickled_at{};
};

void open_held(std::uint16_t port, Held& h, const std::string& filler) {
    try {
        h.fd = bench::connect_from(port, h.from.c_str());
    } catch (const std::exception&) {
        h.fd = -1;
        h.closed_at = bench::Clock::now();
        return;
    }
    timeval limit{5, 0};
    ::setsockopt(h.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string head = "POST " + h.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(h.declared) + "\r\n\r\n";
    ::send(h.fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (std::uint64_t done = 0; done < h.sent;) {
        const ssize_t n = ::send(h.fd, filler.data(), static_cast<std::size_t>(std::min<std::uint64_t>(filler.size(), h.sent - done)),
                                 MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    h.trickled_at = bench::Clock::now();
}

// Whether the server has answered the held body or closed its connection; the status when it answered.
bool ended(Held& h, int& status) {
    pollfd p{h.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char head[16];
    const ssize_t n = ::recv(h.fd, head, sizeof head, MSG_DONTWAIT);
    status = n >= 12 ? std::atoi(std::string(head + 9, 3).c_str()) : 0;
    return true;
}

// A stranger's unfinished bodies, held on a thread of their own: each answered or closed one is
// opened again a second later (when `reopen`), and one byte more goes out on each every
// `trickle` (when not zero).
class Stranger {
public:
    Stranger(std::uint16_t port, std::vector<Held> held, bool reopen, std::chrono::seconds trickle = 0s)
        : port_(port), held_(std::move(held)), filler_(1 * MiB, 'x') {
        for (auto& h : held_) {
            open_held(port_, h, filler_);
            sent_ += h.sent;
        }
        thread_ = std::thread([this, reopen, trickle] {
            while (holding_) {
                const auto now = bench::Clock::now();
                for (auto& h : held_) {
                    int status = 0;
                    if (h.fd >= 0 && ended(h, status)) {
                        std::lock_guard lock(mutex_);
                        answers_.push_back(status);
                        ::close(h.fd);
                        h.fd = -1;
                        h.closed_at = now;
                    } else if (h.fd < 0 && reopen && now - h.closed_at >= 1s) {
                        open_held(port_, h, filler_);
                        ++reopened_;
                    } else if (h.fd >= 0 && trickle > 0s && now - h.trickled_at >= trickle && h.sent + 1 < h.declared) {
                        ::send(h.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                        ++h.sent;
                        h.trickled_at = now;
                    }
                }
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~Stranger() {
        holding_ = false;
        thread_.join();
        for (auto& h : held_)
            if (h.fd >= 0) ::close(h.fd);
    }
    std::string summary() {
        std::lock_guard lock(mutex_);
        double declared = 0;
        for (auto& h : held_) declared += static_cast<double>(h.declared);
        char line[256];
        std::snprintf(line, sizeof line, "%zu unfinished bodies (%.0f MB sent of %.0f MB declared; opened again %zu times; the "
                                         "server's answers to them: %s)",
                      held_.size(), static_cast<double>(sent_) / 1e6, declared / 1e6, reopened_, bench::tally(answers_).c_str());
        return line;
    }

private:
    std::uint16_t port_;
    std::vector<Held> held_;
    std::string filler_;
    std::uint64_t sent_ = 0;
    std::atomic<bool> holding_{true};
    std::mutex mutex_;
    std::vector<int> answers_;
    std::size_t reopened_ = 0;
    std::thread thread_;
};

// Statuses of the samples, by what was sampled.
struct Samples {
    std::vector<std::string> names;
    std::vector<std::vector<int>> statuses;
    std::string line() const {
        std::string out;
        for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i] + " " + bench::tally(statuses[i]);
        return out;
    }
};

// Calls each of `probes` once every 2 s for `span`; a probe gives a status (0 for a connection
// that failed).
Samples sample_every_2s(std::chrono::seconds span, const std::vector<std::pair<std::string, std::function<unsigned()>>>& probes) {
    Samples s;
    for (auto& [name, probe] : probes) {
        s.names.push_back(name);
        s.statuses.emplace_back();
    }
    const auto t0 = bench::Clock::now();
    for (int i = 0; bench::Clock::now() - t0 < span; ++i) {
        for (std::size_t k = 0; k < probes.size(); ++k) {
            unsigned status = 0;
            try {
                status = probes[k].second();
            } catch (const std::exception&) {
            }
            s.statuses[k].push_back(static_cast<int>(status));
        }
        std::this_thread::sleep_until(t0 + 2s * (i + 1));
    }
    return s;
}

struct Setup {
    std::uint16_t port = 0;
    std::string admin, colleague;
    std::vector<std::string> clerks;
    std::int64_t module_id = 0, roll_id = 0;
    std::string text_key, file_key, records, fill_token;
    std::vector<std::string> roll_keys;
    std::string small_generate, slow_generate, big_file;
};

unsigned status_of(std::uint16_t port, const std::string& who, const char* from, std::string_view method, const std::string& target,
                   std::string_view body = {}, std::string_view type = "application/json") {
    return bench::LoopbackClient(port, who, from).request(method, target, body, type).status;
}

// ---- one-address ------------------------------------------------------------------------------

void one_address(const Setup& s, const std::vector<std::string>& link_tokens) {
    const std::string login =
        nlohmann::json{{"username", "admin"}, {"password", build_settings::initial_admin_password}}.dump();
    const std::string small_record = nlohmann::json{{"data", {{s.text_key, std::string(280, 'a')}}}}.dump();
    const std::string large_record = nlohmann::json{{"data", {{s.text_key, std::string(2 * MiB, 'b')}}}}.dump();
    const std::vector<std::pair<std::string, std::function<unsigned()>>> probes = {
        {"the administrator's login", [&] { return status_of(s.port, {}, "127.0.0.3", "POST", "/api/auth/login", login); }},
        {"a colleague's record of 300 bytes", [&] { return status_of(s.port, s.colleague, "127.0.0.4", "POST", s.records, small_record); }},
        {"the administrator's record body of 2 MiB", [&] { return status_of(s.port, s.admin, "127.0.0.5", "POST", s.records, large_record); }},
    };
    std::printf("one-address, on an idle server: %s\n", sample_every_2s(6s, probes).line().c_str());
    std::vector<Held> held;
    for (int i = 0; i < 80; ++i) held.push_back({"/api/fill/" + s.fill_token, "127.0.0.2", 4 * MiB, 4 * MiB - 1});
    for (int i = 0; i < 82; ++i) {
        const std::uint64_t declared = i < 42 ? 100 * MiB : i < 62 ? 8 * MiB : 1 * MiB;
        held.push_back({"/api/upload-link/" + link_tokens[static_cast<std::size_t>(i)] + "/file?name=a.jpg", "127.0.0.2", declared,
                        std::min<std::uint64_t>(declared - 1, 1 * MiB)});
    }
    Stranger stranger(s.port, std::move(held), true);
    std::this_thread::sleep_for(2s);  // the bodies have taken their room
    const Samples beside = sample_every_2s(120s, probes);
    std::printf("one-address, while a stranger from one address holds %s:\n  over 120 s, every 2 s: %s\n", stranger.summary().c_str(),
                beside.line().c_str());
}

// ---- links --------------------------------------------------------------------------------------

void links(const Setup& s, bench::LoopbackClient& setup, int addresses) {
    std::vector<std::string> from;
    for (int i = 0; i < addresses; ++i) from.push_back("127.0.1." + std::to_string(i + 1));
    const std::vector<std::string> upload_links = bench::upload_links(setup, addresses);
    std::vector<Held> held;
    for (int i = 0; i < 68; ++i)
        held.push_back({"/api/fill/" + s.fill_token, from[static_cast<std::size_t>(i % addresses)], 4 * MiB, 64 * 1024});
    for (int i = 0; i < 60; ++i) {
        const std::size_t a = static_cast<std::size_t>(i % addresses);
        held.push_back({"/api/upload-link/" + upload_links[a] + "/file?name=a.jpg", from[a], i < 44 ? 100 * MiB : 8 * MiB, 64 * 1024});
    }
    const std::string login =
        nlohmann::json{{"username", "admin"}, {"password", build_settings::initial_admin_password}}.dump();
    const std::string small_record = nlohmann::json{{"data", {{s.text_key, std::string(280, 'a')}}}}.dump();
    const std::string upload(1 * MiB, 'u');
    std::atomic<int> n{0};
    const std::vector<std::pair<std::string, std::function<unsigned()>>> probes = {
        {"the administrator's login", [&] { return status_of(s.port, {}, "127.0.0.3", "POST", "/api/auth/login", login); }},
        {"a colleague's small record", [&] { return status_of(s.port, s.colleague, "127.0.0.4", "POST", s.records, small_record); }},
        {"a colleague's upload of 1 MiB",
         [&] {
             return status_of(s.port, s.colleague, "127.0.0.5", "POST",
                              "/api/files/upload?path=" + bench::url_encode("手机") + "&name=u" + std::to_string(addresses) + "-" + std::to_string(++n) + ".bin", upload,
                              "application/octet-stream");
         }},
        {"a generation", [&] { return status_of(s.port, s.admin, "127.0.0.6", "POST", s.small_generate, "{}"); }},
    };
    if (addresses == 8) std::printf("links, on an idle server: %s\n", sample_every_2s(6s, probes).line().c_str());
    Stranger stranger(s.port, std::move(held), true, 20s);
    std::this_thread::sleep_for(2s);
    const Samples beside = sample_every_2s(60s, probes);
    std::printf("links, while a stranger from %d addresses holds %s:\n  over 60 s, every 2 s: %s\n", addresses, stranger.summary().c_str(),
                beside.line().c_str());
}

// ---- small-bodies -------------------------------------------------------------------------------

void small_bodies(const Setup& s, const bench::ChildServer& child, const std::string& target, const char* what) {
    const std::string login =
        nlohmann::json{{"username", "admin"}, {"password", build_settings::initial_admin_password}}.dump();
    const std::string small_record = nlohmann::json{{"data", {{s.text_key, std::string(280, 'a')}}}}.dump();
    const std::vector<std::pair<std::string, std::function<unsigned()>>> probes = {
        {"the administrator's login", [&] { return status_of(s.port, {}, "127.0.0.3", "POST", "/api/auth/login", login); }},
        {"a colleague's small record", [&] { return status_of(s.port, s.colleague, "127.0.0.4", "POST", s.records, small_record); }},
    };
    const long before = child.resident_kib();
    // The most the server holds while the plan runs, looked at every tenth of a second.
    std::atomic<long> most{before};
    std::atomic<bool> watching{true};
    std::thread watch([&] {
        while (watching) {
            most = std::max(most.load(), child.resident_kib());
            std::this_thread::sleep_for(100ms);
        }
    });
    std::vector<Held> held;
    for (int a = 0; a < 16; ++a)
        for (int i = 0; i < 1000; ++i) held.push_back({target, "127.0.2." + std::to_string(a + 1), 65536, 65535});
    const auto t0 = bench::Clock::now();
    std::optional<Stranger> stranger;
    stranger.emplace(s.port, std::move(held), false);
    const double opened_s = seconds_since(t0);
    const long after_open = child.resident_kib();
    const Samples beside = sample_every_2s(60s, probes);
    const long at_end = child.resident_kib();
    watching = false;
    watch.join();
    std::printf("small-bodies, 16 addresses x 1000 bodies of 65,536 bytes but their last to %s (opened in %.1f s; %s):\n"
                "  over 60 s, every 2 s: %s\n"
                "  the server's memory: %.0f MB before, %.0f MB once they were open, %.0f MB after 60 s, at most %.0f MB: "
                "grown by %.0f MB (target: at most 400 MB)\n",
                what, opened_s, stranger->summary().c_str(), beside.line().c_str(), before / 1024.0, after_open / 1024.0,
                at_end / 1024.0, most / 1024.0, (most - before) / 1024.0);
    stranger.reset();
}

// ---- office -------------------------------------------------------------------------------------

void office(const Setup& s) {
    const char* office_address = "127.0.0.7";
    std::atomic<bool> looping{true};
    std::mutex busy_mutex;
    std::vector<int> busy_fills;
    std::vector<std::thread> loops;
    // Each loop on a kept-alive connection (as a browser's), asking again as soon as it is answered.
    for (int i = 0; i < 20; ++i)
        loops.emplace_back([&] {
            std::optional<bench::LoopbackClient> c;
            while (looping) {
                unsigned status = 0;
                try {
                    if (!c) c.emplace(s.port, s.clerks[0], office_address);
                    status = c->request("POST", s.slow_generate, "{}").status;
                } catch (const std::exception&) {
                    c.reset();
                }
                std::lock_guard lock(busy_mutex);
                busy_fills.push_back(static_cast<int>(status));
            }
        });
    // The busy clerk's unread downloads: each is let be once its status has come.
    std::vector<int> unread_fds, unread_statuses;
    const std::string get = "GET " + s.big_file + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + s.clerks[0] + "\r\n\r\n";
    for (int i = 0; i < 16; ++i) {
        const int fd = bench::connect_from(s.port, office_address, 4096);
        ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
        char head[16] = {};
        pollfd p{fd, POLLIN, 0};
        int status = 0;
        if (::poll(&p, 1, 10000) == 1 && ::recv(fd, head, sizeof head, MSG_PEEK) >= 12) status = std::atoi(std::string(head + 9, 3).c_str());
        unread_statuses.push_back(status);
        unread_fds.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    std::vector<std::pair<std::string, std::function<unsigned()>>> probes;
    for (int c = 1; c < 6; ++c) {
        probes.push_back({"clerk " + std::to_string(c + 1) + "'s generation",
                          [&s, c, office_address] { return status_of(s.port, s.clerks[static_cast<std::size_t>(c)], office_address, "POST", s.small_generate, "{}"); }});
        probes.push_back({"download", [&s, c, office_address] {
                              return bench::LoopbackClient(s.port, s.clerks[static_cast<std::size_t>(c)], office_address).get(s.big_file).status;
                          }});
    }
    const Samples beside = sample_every_2s(60s, probes);
    looping = false;
    for (auto& t : loops) t.join();
    for (int fd : unread_fds) ::close(fd);
    std::vector<int> others;
    for (const auto& v : beside.statuses) others.insert(others.end(), v.begin(), v.end());
    std::printf("office, six clerks behind one address; clerk 1: 20 loops of slow fills (%s) and 16 unread downloads (%s):\n"
                "  over 60 s, every 2 s: %s\n  clerks 2-6 in all: %s (target: none refused)\n",
                bench::tally(busy_fills).c_str(), bench::tally(unread_statuses).c_str(), beside.line().c_str(), bench::tally(others).c_str());
}

// ---- alone --------------------------------------------------------------------------------------

void alone(const Setup& s, const bench::ChildServer& child) {
    {
        nlohmann::json row = nlohmann::json::object();
        for (const auto& key : s.roll_keys) row[key] = std::string(500, 'z');
        std::string rows = "[";
        const std::string one = row.dump();
        rows.reserve(20000 * (one.size() + 1) + 2);
        for (int i = 0; i < 20000; ++i) rows += (i ? "," : "") + one;
        rows += "]";
        const std::string body = R"({"strategy":"insert","rows":)" + rows + "}";
        const long before = child.resident_kib();
        const auto t0 = bench::Clock::now();
        const bench::Reply r = bench::LoopbackClient(s.port, s.admin, "127.0.0.8")
                                   .request("POST", "/api/modules/" + std::to_string(s.roll_id) + "/records/import-preview", body);
        std::printf("alone, an import preview of 20,000 rows x 15 texts of 500 characters (%.0f MB): %u in %.1f s%s (target: 200); "
                    "the server's memory %.0f MB before, peak %.0f MB\n",
                    static_cast<double>(body.size()) / 1e6, r.status, seconds_since(t0),
                    r.status == 200 ? "" : (" \"" + r.body.substr(0, 80) + "\"").c_str(), before / 1024.0, child.peak_resident_kib() / 1024.0);
    }
    {
        std::vector<std::future<unsigned>> sent;
        const auto t0 = bench::Clock::now();
        for (int i = 0; i < 10; ++i)
            sent.push_back(std::async(std::launch::async, [&s] { return status_of(s.port, s.admin, "127.0.0.8", "POST", s.slow_generate, "{}"); }));
        std::vector<int> statuses;
        for (auto& f : sent) statuses.push_back(static_cast<int>(f.get()));
        std::printf("alone, 10 slow generations of one account sent at once on an idle lane: %s within %.1f s (target: all 200)\n",
                    bench::tally(statuses).c_str(), seconds_since(t0));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return bench::serve_child(argv[2]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::set<std::string> known = {"one-address", "links", "small-bodies", "office", "alone"};
    std::set<std::string> plans;
    for (int i = 1; i < argc; ++i) {
        if (!known.count(argv[i])) {
            std::fprintf(stderr, "unknown plan %s\n", argv[i]);
            return 2;
        }
        plans.insert(argv[i]);
    }
    if (plans.empty()) plans = known;
    // 16,000 held connections on either side, and the spool files.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 65536));
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::printf("%s\n", bench::machine_line().c_str());

    bench::ScratchDir root;
    const ServerPaths paths = bench::paths_under(root.path());
    std::filesystem::create_directories(paths.data_dir);
    Setup s;
    {
        WriteDb conn = open_database(paths.data_dir);
        auto add_module = [&](const char* name, const std::vector<std::string>& types, std::vector<std::string>& keys) {
            conn.exec("INSERT INTO modules (name, status, created_at, updated_at) VALUES (?1, 'active', 't', 't')", std::string(name));
            const std::int64_t id = conn.last_insert_rowid();
            int order = 0;
            for (const std::string& type : types) {
                ++order;
                conn.exec("INSERT INTO module_fields (module_id, name, field_type, sort_order) VALUES (?1, ?2, ?3, ?4)", id,
                          type + std::to_string(order), type, order);
                const std::int64_t field = conn.last_insert_rowid();
                conn.exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", field);
                keys.push_back("f");
                keys.back() += std::to_string(field);
            }
            return id;
        };
        std::vector<std::string> keys;
        s.module_id = add_module("登记", {"text", "file"}, keys);
        s.text_key = keys[0];
        s.file_key = keys[1];
        s.roll_id = add_module("名册", std::vector<std::string>(15, "text"), s.roll_keys);
    }
    const std::string m = std::to_string(s.module_id);
    s.admin = bench::network_mode_admin(root.path());
    s.colleague = bench::add_account(root.path(), "colleague",
                                     {"module:" + m + ":view", "module:" + m + ":add", "files:view", "files:upload"});
    for (int i = 1; i <= 6; ++i) s.clerks.push_back(bench::add_account(root.path(), "clerk" + std::to_string(i), {"module:" + m + ":view", "certs:generate"}));
    // Each plan has a server of its own over the data, so that one plan's figures do not carry
    // what another left behind (upload links live only as long as their server).
    std::optional<bench::ChildServer> child;
    child.emplace(root.path());
    s.port = child->port();
    s.records = "/api/modules/" + m + "/records";
    std::optional<bench::LoopbackClient> setup_client;
    setup_client.emplace(s.port, s.admin);
    bench::LoopbackClient& setup = *setup_client;
    s.fill_token = bench::public_links(setup, s.module_id, 0).fill;
    auto upload_template = [&](const std::string& docx, const nlohmann::json& maps) {
        const bench::Reply r = setup.request("POST", "/api/cert-templates",
                                             nlohmann::json{{"name", "证明"}, {"moduleId", s.module_id},
                                                            {"fileBase64", docx_sample::base64(docx)}, {"mappings", maps}}
                                                 .dump());
        if (r.status != 200) throw std::runtime_error("template refused: " + r.body.substr(0, 200));
        return "/api/cert-templates/" + std::to_string(nlohmann::json::parse(r.body)["id"].get<std::int64_t>());
    };
    s.small_generate = upload_template(docx_sample::make_zip({{"word/document.xml", docx_sample::document_xml("{{姓名}}")}}),
                                       nlohmann::json::array({{{"placeholder", "{{姓名}}"}, {"type", "fixed"}, {"fixedValue", "张三"}}})) +
                       "/generate";
    {
        nlohmann::json mappings = nlohmann::json::array();
        for (const std::string& key : docx_sample::slow_placeholders())
            mappings.push_back({{"placeholder", key}, {"type", "fixed"}, {"fixedValue", "张三丰"}});
        s.slow_generate = upload_template(docx_sample::slow_template(), mappings) + "/generate";
    }
    s.big_file = upload_template(docx_sample::make_zip({{"word/document.xml", docx_sample::document_xml("{{姓名}}")},
                                                        {"word/media/image1.png", std::string(19'700'000, 'p'), true}}),
                                 nlohmann::json::array()) +
                 "/file";

    setup_client.reset();
    auto fresh_server = [&] {
        child.reset();
        child.emplace(root.path());
        s.port = child->port();
        return bench::LoopbackClient(s.port, s.admin);
    };
    if (plans.count("one-address")) {
        bench::LoopbackClient admin = fresh_server();
        one_address(s, bench::upload_links(admin, 82));
    }
    if (plans.count("links"))
        for (int addresses : {8, 32}) {
            bench::LoopbackClient admin = fresh_server();
            links(s, admin, addresses);
        }
    if (plans.count("small-bodies")) {
        fresh_server();
        small_bodies(s, *child, "/api/fill/abc", "POST /api/fill/abc");
        fresh_server();
        small_bodies(s, *child, "/api/fill/" + s.fill_token, "the live fill-in link");
    }
    if (plans.count("office")) {
        fresh_server();
        office(s);
    }
    if (plans.count("alone")) {
        fresh_server();
        alone(s, *child);
    }
    std::printf("%s\n", bench::machine_line().c_str());
    return 0;
}
