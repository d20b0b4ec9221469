// Replies that nobody reads, against a server in a child process: many connections ask for the
// 8 MiB login picture (300, then 5000) or for a certificate of a 19.7 MB template (50), on a small
// receive buffer, and never read. Prints the server's resident memory (its peak while they wait,
// above what it held before) and how long until the server has let go of every such connection
// (its sockets back to what they were), and of the certificates how many were sent and how
// many were answered busy. Then two floods that go on for minutes, each against a fresh child:
//   - stand-alone: an import preview whose reply is 13 MB, every 0.5 s for 120 s, each on a
//     connection that reads nothing; the server's growth, and every 5 s two small requests
//     (target: the server grows by at most 400 MB, the other requests are served);
//   - network mode: a clerk (module view, import and certificate generation, no administrator)
//     from 127.0.0.2 asks for a certificate of the 19.7 MB template every second for 180 s, each
//     on a new connection that reads nothing; every 10 s the administrator, from 127.0.0.1,
//     generates one and downloads the template (target: every one of those 200);
//   - network mode: a clerk's 30 unread lists of 10 saved views of 2 MiB, beside template
//     downloads of a colleague and the administrator every 2 s (target: the server grows by at
//     most 400 MB, the others' downloads are served).
//
//   unread_replies_bench [section ...]   sections: pictures, certificates, previews, clerk, views
//                                        (default: all)
//   unread_replies_bench --serve DIR     (the child's own mode)
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "server/core/db.hpp"
#include "support/child_server.hpp"
#include "support/docx_sample.hpp"
#include "support/loopback.hpp"

namespace {

using namespace std::chrono_literals;

// The sockets the process holds (its connections and its listener).
long sockets_of(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    long n = 0;
    char target[64];
    while (dirent* e = ::readdir(d)) {
        const std::string link = dir + "/" + e->d_name;
        ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:")) ++n;
    }
    ::closedir(d);
    return n;
}

// Sends one request on a connection of its own with a receive buffer of 4 KiB and reads nothing;
// from the loopback address `from` when given.
int unread_request(std::uint16_t port, const std::string& request, const char* from = nullptr) {
    const int fd = bench::connect_from(port, from, 4096);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send failed");
    return fd;
}

// The status of the reply that has begun to come on fd, looked at without taking it; 0 before.
int peeked_status(int fd) {
    char head[16];
    ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n < 12) return 0;
    return std::atoi(std::string(head + 9, 3).c_str());
}

struct Run {
    long rss_before_kib = 0;
    long peak_above_kib = 0;
    double all_let_go_s = -1;  // -1: not within the wait
    std::vector<int> statuses;
};

// Opens `count` unread requests, then samples the child until its sockets are back where they
// were (at most `wait`).
Run unread_run(bench::ChildServer& child, std::size_t count, const std::string& request, std::chrono::seconds wait) {
    Run run;
    run.rss_before_kib = child.resident_kib();
    const long sockets_before = sockets_of(child.pid());
    std::vector<int> fds;
    fds.reserve(count);
    const auto t0 = bench::Clock::now();
    long peak = run.rss_before_kib;
    for (std::size_t i = 0; i < count; ++i) {
        fds.push_back(unread_request(child.port(), request));
        if (i % 50 == 0) peak = std::max(peak, child.resident_kib());
    }
    std::vector<int> statuses(count, 0);
    while (bench::Clock::now() - t0 < wait) {
        peak = std::max(peak, child.resident_kib());
        for (std::size_t i = 0; i < count; ++i)
            if (!statuses[i]) statuses[i] = peeked_status(fds[i]);
        if (sockets_of(child.pid()) <= sockets_before) {
            run.all_let_go_s = bench::ms_since(t0) / 1000;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    run.peak_above_kib = peak - run.rss_before_kib;
    run.statuses = std::move(statuses);
    for (int fd : fds) ::close(fd);
    return run;
}

void print(const char* what, const Run& r) {
    std::size_t sent = 0, busy = 0, none = 0;
    for (int s : r.statuses) (s == 200 ? sent : s == 503 ? busy : none) += 1;
    std::printf("%-44s peak %+7.1f MB over %6.1f MB; all let go after %s; replies 200: %zu, 503: %zu, not begun: %zu\n",
                what, static_cast<double>(r.peak_above_kib) / 1024, static_cast<double>(r.rss_before_kib) / 1024,
                r.all_let_go_s < 0 ? "(not within the wait)" : (std::to_string(r.all_let_go_s).substr(0, 5) + " s").c_str(),
                sent, busy, none);
}

std::string random_bytes(std::size_t n) {
    std::mt19937_64 rng(42);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}


// Samples the child's resident memory on a thread of its own: its peak above what it held when
// sampling began.
class Sampler {
public:
    explicit Sampler(const bench::ChildServer& child) : child_(child), before_(child.resident_kib()), peak_(before_) {
        thread_ = std::thread([this] {
            while (running_) {
                peak_ = std::max(peak_.load(), child_.resident_kib());
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~Sampler() { stop(); }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    double before_mb() const { return static_cast<double>(before_) / 1024; }
    double peak_above_mb() const { return static_cast<double>(peak_ - before_) / 1024; }
    double now_above_mb() const { return static_cast<double>(child_.resident_kib() - before_) / 1024; }

private:
    const bench::ChildServer& child_;
    long before_;
    std::atomic<long> peak_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Runs `each` every `period` for `total`, each call with its index; returns the calls' count.
template <class F>
int every(std::chrono::milliseconds period, std::chrono::seconds total, F each) {
    const auto t0 = bench::Clock::now();
    int i = 0;
    for (; bench::Clock::now() - t0 < total; ++i) {
        each(i);
        std::this_thread::sleep_until(t0 + period * (i + 1));
    }
    return i;
}

// The register of the import previews: a module of eight text fields, written before the server
// starts; the field keys.
std::vector<std::string> make_import_register(const ServerPaths& paths, std::int64_t& module_id) {
    std::filesystem::create_directories(paths.data_dir);
    WriteDb conn = open_database(paths.data_dir);
    conn.exec("INSERT INTO modules (name, status, created_at, updated_at) VALUES ('花名册', 'active', 't', 't')");
    module_id = conn.last_insert_rowid();
    std::vector<std::string> keys;
    for (int i = 0; i < 8; ++i) {
        conn.exec("INSERT INTO module_fields (module_id, name, field_type, sort_order) VALUES (?1, ?2, 'text', ?3)", module_id,
                  "栏目" + std::to_string(i), static_cast<std::int64_t>(i));
        const std::int64_t id = conn.last_insert_rowid();
        conn.exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
        keys.push_back(conn.one<std::string>("SELECT field_key FROM module_fields WHERE id = ?1", id).value_or(""));
    }
    return keys;
}

// An import of `rows` rows, each value a number and `pad` letters.
std::string import_body(const std::vector<std::string>& keys, std::size_t rows, std::size_t pad) {
    nlohmann::json all = nlohmann::json::array();
    for (std::size_t r = 0; r < rows; ++r) {
        nlohmann::json row = nlohmann::json::object();
        for (std::size_t c = 0; c < keys.size(); ++c) row[keys[c]] = std::to_string(r * 10 + c) + std::string(pad, 'x');
        all.push_back(std::move(row));
    }
    return nlohmann::json{{"strategy", "insert"}, {"rows", std::move(all)}}.dump();
}

std::string post_request(const std::string& target, const std::string& body, const std::string& authorization = {}) {
    std::string r = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!authorization.empty()) r += "Authorization: " + authorization + "\r\n";
    return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Stand-alone: 13 MB import previews every 0.5 s for 120 s on connections that read nothing.
void preview_flood(const std::filesystem::path& root, std::int64_t module_id, const std::vector<std::string>& keys) {
    bench::ChildServer child(root);
    const std::string target = "/api/modules/" + std::to_string(module_id) + "/records/import-preview";
    // 20000 rows (the most an import takes), their values long enough for a reply of 13 MB: the
    // reply's bytes per row grow with the values' length, measured on two samples.
    bench::LoopbackClient probe(child.port());
    constexpr std::size_t rows = 20000, sample_rows = 1000;
    auto reply_of = [&](std::size_t n, std::size_t pad) {
        const bench::Reply r = probe.request("POST", target, import_body(keys, n, pad));
        if (r.status != 200) throw std::runtime_error("the sample preview failed: " + r.body.substr(0, 200));
        return static_cast<double>(r.body.size());
    };
    const double short_row = reply_of(sample_rows, 0) / sample_rows, long_row = reply_of(sample_rows, 100) / sample_rows;
    const auto pad = static_cast<std::size_t>(std::max(0.0, (13e6 / rows - short_row) * 100 / (long_row - short_row)));
    const std::string body = import_body(keys, rows, pad);
    const std::string request = post_request(target, body);
    const std::size_t reply_size = static_cast<std::size_t>(reply_of(rows, pad));

    Sampler sampler(child);
    std::vector<int> fds;
    std::vector<int> small;
    every(500ms, 120s, [&](int i) {
        fds.push_back(unread_request(child.port(), request));
        if (i % 10 == 9) {
            bench::LoopbackClient other(child.port());
            small.push_back(static_cast<int>(other.get("/api/system/version").status));
            small.push_back(static_cast<int>(other.get("/api/modules").status));
        }
    });
    std::vector<int> statuses;
    for (int fd : fds) statuses.push_back(peeked_status(fd));
    const double during = sampler.peak_above_mb();
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(3s);
    const double after = sampler.now_above_mb();
    sampler.stop();
    std::printf("stand-alone: %zu import previews of a %.1f MB reply (%.1f MB body), one every 0.5 s for 120 s, unread: "
                "server peak %+.1f MB over %.1f MB (target: at most +400 MB), %+.1f MB 3 s after they were closed; the previews %s; "
                "small requests beside them %s\n",
                fds.size(), static_cast<double>(reply_size) / 1e6, static_cast<double>(request.size()) / 1e6, during,
                sampler.before_mb(), after, bench::tally(statuses).c_str(), bench::tally(small).c_str());
}

// Network mode: a clerk asks for a certificate every second for 180 s and reads nothing; the
// administrator generates one and downloads the template every 10 s.
void clerk_flood(const std::filesystem::path& root, std::int64_t module_id, std::int64_t template_id) {
    const std::string admin = bench::network_mode_admin(root);
    const std::string clerk = bench::add_account(root, "clerk", {"module:" + std::to_string(module_id) + ":view",
                                                                 "module:" + std::to_string(module_id) + ":import", "certs:generate"});
    bench::ChildServer child(root);
    const std::string base = "/api/cert-templates/" + std::to_string(template_id);
    const std::string request = post_request(base + "/generate", "{}", clerk);
    Sampler sampler(child);
    std::vector<int> fds;
    std::vector<int> generated, downloaded;
    every(1000ms, 180s, [&](int i) {
        fds.push_back(unread_request(child.port(), request, "127.0.0.2"));
        if (i % 10 == 5) {
            bench::LoopbackClient own(child.port(), admin);
            generated.push_back(static_cast<int>(own.request("POST", base + "/generate", "{}").status));
            downloaded.push_back(static_cast<int>(own.get(base + "/file").status));
        }
    });
    std::vector<int> statuses;
    for (int fd : fds) statuses.push_back(peeked_status(fd));
    sampler.stop();
    for (int fd : fds) ::close(fd);
    std::printf("network mode: the clerk's %zu unread certificates, one a second for 180 s: %s; the administrator's "
                "generations %s, downloads %s (target: all 200); server peak %+.1f MB over %.1f MB\n",
                fds.size(), bench::tally(statuses).c_str(), bench::tally(generated).c_str(), bench::tally(downloaded).c_str(), sampler.peak_above_mb(),
                sampler.before_mb());
}

// Network mode: a clerk with the module's view and edit rights saves 10 views of 2 MiB, then asks
// for their list 30 times from 127.0.0.2, each on a connection that reads nothing; meanwhile, every
// 2 s for 30 s, a colleague (127.0.0.3), the administrator (127.0.0.1) and the clerk download the
// 19.7 MB template (target: the program grows by at most 400 MB, the others' downloads all 200).
void views_flood(const std::filesystem::path& root, std::int64_t module_id, std::int64_t template_id) {
    const std::string admin = bench::network_mode_admin(root);
    const std::string view = "module:" + std::to_string(module_id) + ":view";
    const std::string clerk = bench::add_account(root, "viewer", {view, "module:" + std::to_string(module_id) + ":edit"});
    const std::string colleague = bench::add_account(root, "colleague", {view});
    bench::ChildServer child(root);
    const std::string views = "/api/modules/" + std::to_string(module_id) + "/views";
    {
        bench::LoopbackClient saving(child.port(), clerk, "127.0.0.2");
        const std::string filters = "\"" + std::string(2u << 20, 'f') + "\"";
        for (int i = 0; i < 10; ++i) {
            const bench::Reply r = saving.request("POST", views, nlohmann::json{{"name", "视图" + std::to_string(i)}, {"filtersJson", filters}}.dump());
            if (r.status != 200) throw std::runtime_error("the view was refused: " + r.body.substr(0, 200));
        }
    }
    const std::size_t list_size = bench::LoopbackClient(child.port(), admin).get(views).body.size();
    const std::string file = "/api/cert-templates/" + std::to_string(template_id) + "/file";
    const std::string request = "GET " + views + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + clerk + "\r\n\r\n";
    Sampler sampler(child);
    std::vector<int> fds;
    for (int i = 0; i < 30; ++i) fds.push_back(unread_request(child.port(), request, "127.0.0.2"));
    std::vector<int> theirs, own;
    every(2000ms, 30s, [&](int) {
        theirs.push_back(static_cast<int>(bench::LoopbackClient(child.port(), colleague, "127.0.0.3").get(file).status));
        theirs.push_back(static_cast<int>(bench::LoopbackClient(child.port(), admin).get(file).status));
        own.push_back(static_cast<int>(bench::LoopbackClient(child.port(), clerk, "127.0.0.2").get(file).status));
    });
    std::vector<int> statuses;
    for (int fd : fds) statuses.push_back(peeked_status(fd));
    sampler.stop();
    for (int fd : fds) ::close(fd);
    std::printf("network mode: the clerk's 30 unread lists of 10 saved views of 2 MiB (%.1f MB each): %s; server peak %+.1f MB "
                "over %.1f MB (target: at most +400 MB); the colleague's and the administrator's template downloads %s "
                "(target: all 200), the clerk's own %s\n",
                static_cast<double>(list_size) / 1e6, bench::tally(statuses).c_str(), sampler.peak_above_mb(), sampler.before_mb(),
                bench::tally(theirs).c_str(), bench::tally(own).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return bench::serve_child(argv[2]);
    std::set<std::string> sections(argv + 1, argv + argc);
    auto wanted = [&](const char* s) { return sections.empty() || sections.count(s) > 0; };
    // 5000 connections and their replies' descriptors, here and in the child.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 65536));
    ::setrlimit(RLIMIT_NOFILE, &lim);

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%s\n", bench::machine_line().c_str());
    bench::ScratchDir root;
    std::int64_t import_module = 0;
    const std::vector<std::string> import_keys = make_import_register(bench::paths_under(root.path()), import_module);
    std::int64_t module_id = 0, template_id = 0;
    {
        bench::ChildServer child(root.path());
        if (wanted("pictures")) {
            const std::string picture = random_bytes(8 * 1024 * 1024);
            if (bench::LoopbackClient(child.port()).request("POST", "/api/system/branding/bg?ext=png", picture, "image/png").status != 200)
                throw std::runtime_error("the picture was refused");
            const std::string bg = "GET /api/system/branding/bg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            print("300 unread login pictures of 8 MiB", unread_run(child, 300, bg, 180s));
            print("5000 unread login pictures of 8 MiB", unread_run(child, 5000, bg, 180s));
        }

        // A template of 19.7 MB: one placeholder and a picture that deflate cannot shrink.
        const std::string docx = docx_sample::make_zip({{"word/document.xml", docx_sample::document_xml("{{姓名}}")},
                                                        {"word/media/image1.png", random_bytes(19'700'000), true}});
        bench::LoopbackClient admin(child.port());  // after the waits, which outlast an idle connection
        auto module = admin.request("POST", "/api/modules", nlohmann::json{{"name", "居民"}}.dump());
        module_id = nlohmann::json::parse(module.body)["module"].value("id", std::int64_t(0));
        nlohmann::json create = {{"name", "大模板"},
                                 {"moduleId", module_id},
                                 {"fileBase64", docx_sample::base64(docx)},
                                 {"mappings", nlohmann::json::array({{{"placeholder", "{{姓名}}"}, {"type", "fixed"}, {"fixedValue", "张三"}}})}};
        auto created = admin.request("POST", "/api/cert-templates", create.dump());
        if (created.status != 200) throw std::runtime_error("the template was refused: " + created.body);
        template_id = nlohmann::json::parse(created.body).value("id", std::int64_t(0));
        if (wanted("certificates")) {
            const std::string generate = "POST /api/cert-templates/" + std::to_string(template_id) +
                                         "/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                         "Content-Length: 2\r\n\r\n{}";
            std::printf("template of %.1f MB\n", static_cast<double>(docx.size()) / 1e6);
            print("50 unread certificates", unread_run(child, 50, generate, 180s));
        }
    }
    if (wanted("previews")) preview_flood(root.path(), import_module, import_keys);
    if (wanted("clerk")) clerk_flood(root.path(), module_id, template_id);
    if (wanted("views")) views_flood(root.path(), module_id, template_id);
    std::printf("%s\n", bench::machine_line().c_str());
    return 0;
}
