// The memory an import costs the server. A server in a child process (so that its resident
// memory is its own) takes, each scenario in a fresh child:
// - bodies: POST .../records/import-preview of 20000 rows of 300 columns and of 30 columns, one
//   request and three at once. The register has 300 fields, the village's twelve (身份证号 unique)
//   and 288 text fields, so that every column names a field; a third body has 300 columns of
//   which only the first 30 do. The figure is the child's peak resident memory (VmHWM, the mapped
//   spool files of the bodies included) above what it held once started, divided by the MB of the
//   bodies in flight; beside it the part of the peak that no file backs, sampled. Last, one
//   import-apply of the 30 columns.
// - register: update previews of 10 rows matched on 身份证号 against a register of 100,000
//   records of 20 fields: one alone (its time), then 8 at once (the peak above the start).
// - cell: one row whose text cell holds 200 MiB, and 200 rows of 1 MiB cells, to the preview, the
//   apply and the bulk insert of an idle server: each one's status and text (a row error, or 413
//   for what can never fit; never "try again later").
//
// - shares, in network mode: the administrator's preview of the rows above on an idle server; then
//   for 120 s a clerk's three loops of previews of the 200 rows of 1 MiB cells from 127.0.0.2,
//   whose replies it reads at 1 MB/s (then at 10 MB/s), beside a colleague's (127.0.0.3) and the
//   administrator's 10-row previews every 2 s (target: those all 200).
//
// - parse: previews of the 200 rows of 1 MiB cells sent at once, ten in stand-alone mode (where
//   only the whole import memory bounds them), then in network mode five by the administrator and
//   two by each of five clerks, while the administrator asks for GET /api/auth/me and a 1-row
//   preview in turn (target: the server's peak below 1 GiB in all, the administrator's answers
//   within 5 s).
//
//   import_bench [rows] [--only bodies|register|cell|shares|parse]   (rows default 20000)
//   import_bench --serve DIR                             (the child)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "server/core/db.hpp"
#include "server/modules/fields.hpp"
#include "support/child_server.hpp"
#include "support/loopback.hpp"
#include "support/village.hpp"

using nlohmann::json;

namespace {

constexpr std::size_t field_count = 300;

// A register: the village's twelve fields (身份证号 unique, with its index), then text fields up to
// `fields`; the keys in field order.
std::vector<std::string> make_register(WriteDb& conn, std::int64_t& module_id, const std::string& name_of_module,
                                       std::size_t fields) {
    const char* types[] = {"text", "text", "idcard", "date", "phone", "text", "text", "text", "text", "address", "text", "date"};
    const auto& labels = village::Resident::field_labels();
    conn.exec("INSERT INTO modules (name, status, created_at, updated_at) VALUES (?1, 'active', 't', 't')", name_of_module);
    module_id = conn.last_insert_rowid();
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < fields; ++i) {
        const bool village_field = i < labels.size();
        const std::string name = village_field ? labels[i] : "备注" + std::to_string(i);
        conn.exec("INSERT INTO module_fields (module_id, name, field_type, is_unique, sort_order) VALUES (?1, ?2, ?3, ?4, ?5)",
                  module_id, name, village_field ? types[i] : "text", i == 2, static_cast<std::int64_t>(i));
        const std::int64_t id = conn.last_insert_rowid();
        conn.exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
        if (i == 2) rebuild_field_indexes(conn, module_id, id, false, true);
        keys.push_back("f" + std::to_string(id));
    }
    return keys;
}

// An import body of one row per resident: the village's values, then short texts, `columns` in
// all; the columns from `named` on are given keys that name no field.
std::string import_body(const std::vector<village::Resident>& people, const std::vector<std::string>& keys,
                        std::size_t columns, std::size_t named) {
    json rows = json::array();
    for (std::size_t r = 0; r < people.size(); ++r) {
        json row = json::object();
        const auto values = people[r].fields();
        for (std::size_t c = 0; c < columns; ++c) {
            const std::string key = c < named ? keys[c] : "x" + std::to_string(c);
            row[key] = c < values.size() ? values[c].second : "v" + std::to_string(1000000 + (r * 7 + c) % 9000000);
        }
        rows.push_back(std::move(row));
    }
    return json{{"strategy", "insert"}, {"rows", std::move(rows)}}.dump();
}

double mb(double bytes) { return bytes / 1e6; }

// What `copies` requests of one body, sent at once to a fresh child, cost and got.
struct Run {
    std::vector<bench::Reply> replies;
    double slowest_ms = 0;
    double grown = 0;            // bytes of the peak above the start
    double grown_anonymous = 0;  // of that, sampled, what no file backs
};

Run run(const std::filesystem::path& root, const std::string& target, const std::string& body, std::size_t copies) {
    bench::ChildServer child(root);
    const long started = child.resident_kib(), started_anonymous = child.anonymous_resident_kib();
    // The share of the peak that no file backs (the rest is mostly the bodies' spool files, mapped),
    // sampled while the requests run.
    std::atomic<bool> running{true};
    long sampled = 0, sampled_anonymous = 0;
    std::thread sampler([&] {
        while (running) {
            const long rss = child.resident_kib();
            if (rss > sampled) {
                sampled = rss;
                sampled_anonymous = child.anonymous_resident_kib();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    Run out;
    out.replies.resize(copies);
    std::vector<double> ms(copies);
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < copies; ++i)
            threads.emplace_back([&, i] {
                bench::LoopbackClient client(child.port());
                auto t = bench::Clock::now();
                out.replies[i] = client.request("POST", target, body);
                ms[i] = bench::ms_since(t);
            });
        for (auto& t : threads) t.join();
    }
    running = false;
    sampler.join();
    const long peak = child.peak_resident_kib();
    out.slowest_ms = *std::max_element(ms.begin(), ms.end());
    out.grown = static_cast<double>(peak - started) * 1024.0;
    out.grown_anonymous = static_cast<double>(sampled_anonymous - started_anonymous) * 1024.0;
    return out;
}

// The statuses of a run's replies, as "200 x7, 503 x1".
std::string statuses(const Run& r) {
    std::map<unsigned, int> n;
    for (const auto& reply : r.replies) ++n[reply.status];
    std::string out;
    for (const auto& [status, count] : n) out += (out.empty() ? "" : ", ") + std::to_string(status) + " x" + std::to_string(count);
    return out;
}

// ---- bodies: the memory of large previews per MB of their bodies -----------------------------------

void print_body_run(const std::string& what, const Run& r, const std::string& body) {
    const std::size_t copies = r.replies.size();
    for (std::size_t i = 0; i < copies; ++i)
        if (r.replies[i].status != 200)
            std::printf("      (request %zu answered %u: %.200s)\n", i, r.replies[i].status, r.replies[i].body.c_str());
    const double in_flight = static_cast<double>(body.size()) * static_cast<double>(copies);
    std::printf("  %-40s x%zu  body %6.1f MB  reply %6.1f MB  %7.0f ms  peak +%7.1f MB  %5.2f MB per MB of body"
                "  (not file-backed +%.1f MB)\n",
                what.c_str(), copies, mb(static_cast<double>(body.size())), mb(static_cast<double>(r.replies[0].body.size())),
                r.slowest_ms, mb(r.grown), r.grown / in_flight, mb(r.grown_anonymous));
}

void bench_bodies(const std::filesystem::path& root, const ServerPaths& paths, std::size_t n) {
    std::int64_t module_id = 0;
    std::vector<std::string> keys;
    {
        auto conn = open_database(paths.data_dir);
        keys = make_register(conn, module_id, "村民花名册", field_count);
    }
    village::Options options;
    options.households = static_cast<int>(n / 3 + 10);
    auto people = village::all_residents(village::generate_village(options));
    people.resize(n);
    const std::string base = "/api/modules/" + std::to_string(module_id) + "/records/";

    struct Body {
        std::string what;
        std::string text;
    };
    const Body bodies[] = {
        {"preview, 300 columns", import_body(people, keys, 300, 300)},
        {"preview, 300 columns (30 name a field)", import_body(people, keys, 300, 30)},
        {"preview, 30 columns", import_body(people, keys, 30, 30)},
    };
    std::printf("  the server's resident memory at its peak above its start, per MB of the bodies in flight (%zu rows):\n", n);
    for (const auto& b : bodies)
        for (std::size_t copies : {1, 3}) print_body_run(b.what, run(root, base + "import-preview", b.text, copies), b.text);
    std::printf("  (target: three previews of 300 columns at once grow the server by at most 1000 MB)\n");
    print_body_run("apply, 30 columns", run(root, base + "import-apply", bodies[2].text, 1), bodies[2].text);
}

// ---- register: update previews against a large register ---------------------------------------------

constexpr std::size_t register_records = 100000;
constexpr std::size_t register_fields = 20;
constexpr std::size_t preview_rows = 10;
constexpr std::size_t previews_at_once = 8;

void bench_register(const std::filesystem::path& root, const ServerPaths& paths) {
    village::Options options;
    options.households = static_cast<int>(register_records / 3 + 10);
    auto people = village::all_residents(village::generate_village(options));
    if (people.size() < register_records) throw std::runtime_error("the village is too small");
    people.resize(register_records);

    std::int64_t module_id = 0;
    std::vector<std::string> keys;
    {
        auto conn = open_database(paths.data_dir);
        keys = make_register(conn, module_id, "大花名册", register_fields);
        sql::Transaction tx(conn);
        sql::Statement insert(conn, "INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, 't', 't')");
        for (std::size_t r = 0; r < people.size(); ++r) {
            json data = json::object();
            const auto values = people[r].fields();
            for (std::size_t c = 0; c < register_fields; ++c) {
                std::string v = c < values.size() ? values[c].second : "备注内容" + std::to_string(r * 31 + c);
                if (!v.empty()) data[keys[c]] = std::move(v);
            }
            insert.reset();
            insert.bind(1, module_id);
            insert.bind(2, data.dump());
            insert.step();
        }
        tx.commit();
    }

    // Each preview: 10 residents of the register with a new phone, matched on 身份证号.
    auto body = [&](std::size_t first) {
        json rows = json::array();
        for (std::size_t r = first; r < first + preview_rows; ++r) {
            const auto values = people[r].fields();
            json row = json::object();
            for (std::size_t c = 0; c < values.size(); ++c)
                if (!values[c].second.empty()) row[keys[c]] = values[c].second;
            row[keys[4]] = "1390000" + std::to_string(1000 + r % 9000);
            rows.push_back(std::move(row));
        }
        return json{{"strategy", "update"}, {"matchField", keys[2]}, {"rows", std::move(rows)}}.dump();
    };
    const std::string target = "/api/modules/" + std::to_string(module_id) + "/records/import-preview";
    std::printf("  update previews of %zu rows matched on 身份证号, register of %zu records of %zu fields:\n", preview_rows,
                register_records, register_fields);
    const std::string one = body(50000);
    Run alone = run(root, target, one, 1);
    std::printf("  %-40s x1  %7.0f ms  peak +%7.1f MB  (%s)\n", "one preview", alone.slowest_ms, mb(alone.grown),
                statuses(alone).c_str());
    // The same body eight times over: each plans against the whole register alike.
    Run eight = run(root, target, one, previews_at_once);
    std::printf("  %-40s x%zu  %7.0f ms  peak +%7.1f MB  (%s)\n", "previews at once", previews_at_once, eight.slowest_ms,
                mb(eight.grown), statuses(eight).c_str());
    std::printf("  (target: %zu at once grow the server by at most 300 MB, each 200 or 503)\n", previews_at_once);
}

// ---- cell: a cell that can never fit --------------------------------------------------------------

void bench_cell(const std::filesystem::path& root, const ServerPaths& paths) {
    std::int64_t module_id = 0;
    std::string key;
    {
        auto conn = open_database(paths.data_dir);
        conn.exec("INSERT INTO modules (name, status, created_at, updated_at) VALUES ('长文本', 'active', 't', 't')");
        module_id = conn.last_insert_rowid();
        conn.exec("INSERT INTO module_fields (module_id, name, field_type, sort_order) VALUES (?1, '备注', 'text', 1)", module_id);
        const std::int64_t id = conn.last_insert_rowid();
        conn.exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
        key = "f" + std::to_string(id);
    }
    // One cell of 200 MiB, and 200 cells of 1 MiB: the same size in all.
    const std::string one_cell = "[{\"" + key + "\":\"" + std::string(200u << 20, 'a') + "\"}]";
    std::string cells = "[";
    for (int i = 0; i < 200; ++i) cells += (i ? ",{\"" : "{\"") + key + "\":\"" + std::string(1u << 20, 'a') + "\"}";
    cells += "]";
    const std::string base = "/api/modules/" + std::to_string(module_id) + "/records/";
    const std::pair<const char*, const std::string*> bodies[] = {{"one row whose cell holds 200 MiB of text", &one_cell},
                                                                 {"200 rows whose cells hold 1 MiB each", &cells}};
    for (const auto& [what, rows] : bodies) {
        const std::string import = R"({"strategy":"insert","rows":)" + *rows + "}";
        const std::string bulk = R"({"rows":)" + *rows + "}";
        std::printf("  %s (a %.1f MB body), on an idle server:\n", what, mb(static_cast<double>(import.size())));
        const std::pair<const char*, const std::string*> routes[] = {
            {"import-preview", &import}, {"import-apply", &import}, {"bulk", &bulk}};
        for (const auto& [route, text] : routes) {
            Run r = run(root, base + route, *text, 1);
            const auto& reply = r.replies[0];
            // An error item repeats its row; show the reason, not the cell.
            std::string shown = reply.body;
            if (auto at = shown.find("「"); at != std::string::npos) shown = "... " + shown.substr(at, 40) + " ...";
            std::printf("  %-16s %u  %7.0f ms  peak +%7.1f MB  reply %zu bytes: %.120s\n", route, reply.status, r.slowest_ms,
                        mb(r.grown), reply.body.size(), shown.c_str());
        }
    }
}

// ---- shares: one clerk's previews beside everyone else's, in network mode -------------------------

// An import body of 200 rows whose text cells under key (a remark field) hold 1 MiB each.
std::string mib_cells_body(const std::string& key) {
    std::string cells = R"({"strategy":"insert","rows":[)";
    for (int i = 0; i < 200; ++i) cells += (i ? ",{\"" : "{\"") + key + "\":\"" + std::string(1u << 20, 'a') + "\"}";
    return cells + "]}";
}

// Sends one request from the loopback address `from` and reads its reply at `per_second` bytes a
// second; the reply's status (0 when the connection broke first).
unsigned read_slowly(std::uint16_t port, const char* from, const std::string& head, const std::string& body, double per_second) {
    const int fd = bench::connect_from(port, from);
    for (std::string_view part : {std::string_view(head), std::string_view(body)})
        for (std::size_t sent = 0; sent < part.size();) {
            const ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    std::string start;  // the reply's first bytes: its status line and head
    std::vector<char> buf(64 * 1024);
    std::uint64_t received = 0, want = UINT64_MAX;
    const auto t0 = bench::Clock::now();
    while (received < want) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (start.size() < 4096) start.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 4096 - start.size()));
        received += static_cast<std::uint64_t>(n);
        if (want == UINT64_MAX)
            if (auto end = start.find("\r\n\r\n"); end != std::string::npos) {
                const auto cl = start.find("Content-Length: ");
                want = cl != std::string::npos && cl < end ? end + 4 + std::strtoull(start.c_str() + cl + 16, nullptr, 10) : received;
            }
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<long>(static_cast<double>(received) / per_second * 1e6)));
    }
    ::close(fd);
    return start.size() >= 12 ? static_cast<unsigned>(std::atoi(start.substr(9, 3).c_str())) : 0;
}

void bench_shares(const std::filesystem::path& root, const ServerPaths& paths, std::size_t n) {
    std::int64_t module_id = 0;
    std::vector<std::string> keys;
    {
        auto conn = open_database(paths.data_dir);
        keys = make_register(conn, module_id, "共享花名册", field_count);
    }
    const std::string admin = bench::network_mode_admin(root);
    const std::vector<std::string> rights = {"module:" + std::to_string(module_id) + ":view",
                                             "module:" + std::to_string(module_id) + ":import"};
    const std::string clerk = bench::add_account(root, "clerk", rights), colleague = bench::add_account(root, "colleague", rights);
    village::Options options;
    options.households = static_cast<int>(n / 3 + 10);
    auto people = village::all_residents(village::generate_village(options));
    people.resize(n);
    const std::string full = import_body(people, keys, 300, 300);
    people.resize(10);
    const std::string ten = import_body(people, keys, 300, 300);
    const std::string cells = mib_cells_body(keys[12]);
    const std::string target = "/api/modules/" + std::to_string(module_id) + "/records/import-preview";

    bench::ChildServer child(root);
    const long started = child.resident_kib();
    const unsigned full_status = bench::LoopbackClient(child.port(), admin).request("POST", target, full).status;
    std::printf("  network mode: the administrator's preview of %zu rows of 300 columns (%.1f MB) on an idle server: %u\n", n,
                mb(static_cast<double>(full.size())), full_status);
    for (double per_second : {1e6, 10e6}) {
        std::atomic<bool> looping{true};
        std::mutex m;
        std::vector<int> clerks;
        std::vector<std::thread> loops;
        const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + clerk +
                                 "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(cells.size()) + "\r\n\r\n";
        for (int i = 0; i < 3; ++i)
            loops.emplace_back([&] {
                while (looping) {
                    const unsigned st = read_slowly(child.port(), "127.0.0.2", head, cells, per_second);
                    std::lock_guard lock(m);
                    clerks.push_back(static_cast<int>(st));
                }
            });
        std::atomic<long> peak{started};
        std::thread sampler([&] {
            while (looping) {
                peak = std::max(peak.load(), child.resident_kib());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        std::vector<int> colleagues, admins;
        const auto t0 = bench::Clock::now();
        for (int i = 0; bench::Clock::now() - t0 < std::chrono::seconds(120); ++i) {
            colleagues.push_back(static_cast<int>(bench::LoopbackClient(child.port(), colleague, "127.0.0.3").request("POST", target, ten).status));
            admins.push_back(static_cast<int>(bench::LoopbackClient(child.port(), admin).request("POST", target, ten).status));
            std::this_thread::sleep_until(t0 + std::chrono::seconds(2) * (i + 1));
        }
        looping = false;
        for (auto& t : loops) t.join();
        sampler.join();
        std::printf("  network mode, a clerk's 3 loops of previews of 200 cells of 1 MiB (a %.1f MB body) from 127.0.0.2, "
                    "read at %.0f MB/s, for 120 s: %s; the colleague's 10-row previews %s, the administrator's %s (target: "
                    "all 200); server peak %+.1f MB over %.1f MB\n",
                    mb(static_cast<double>(cells.size())), per_second / 1e6, bench::tally(clerks).c_str(), bench::tally(colleagues).c_str(),
                    bench::tally(admins).c_str(), static_cast<double>(peak - started) / 1024, static_cast<double>(started) / 1024);
    }
}

// ---- parse: large previews sent at once, beside the administrator's small requests ----------------

// Previews of the 200 rows of 1 MiB cells sent at once in network mode, `per_account` by each of
// the accounts, each from a loopback address of its own, while the administrator (from 127.0.0.1)
// asks for GET /api/auth/me and a 1-row preview in turn, one after the other, until they are all
// answered: the previews' statuses and slowest time, the server's peak resident memory, and the
// administrator's slowest answers.
void parse_run(const std::filesystem::path& root, const std::string& admin, const std::vector<std::string>& senders,
               std::size_t per_account, const std::string& target, const std::string& cells, const std::string& one_row,
               const char* what) {
    bench::ChildServer child(root);
    const long started = child.resident_kib();
    std::atomic<bool> sending{true};
    std::vector<int> statuses;
    std::vector<double> ms;
    std::mutex m;
    std::vector<std::thread> previews;
    for (std::size_t a = 0; a < senders.size(); ++a)
        for (std::size_t i = 0; i < per_account; ++i)
            previews.emplace_back([&, a] {
                const std::string from = "127.0.0." + std::to_string(2 + a);
                int status = 0;
                const auto t = bench::Clock::now();
                try {
                    bench::LoopbackClient client(child.port(), senders[a], from.c_str());
                    status = static_cast<int>(client.request("POST", target, cells).status);
                } catch (const std::exception&) {
                }
                std::lock_guard lock(m);
                statuses.push_back(status);
                ms.push_back(bench::ms_since(t));
            });
    std::vector<double> me_ms, preview_ms;
    std::vector<int> admin_statuses;
    std::thread prober([&] {
        bench::LoopbackClient client(child.port(), admin);
        for (;;) {
            const bool last = !sending;  // one more round once the previews are answered
            auto t = bench::Clock::now();
            admin_statuses.push_back(static_cast<int>(client.get("/api/auth/me").status));
            me_ms.push_back(bench::ms_since(t));
            t = bench::Clock::now();
            admin_statuses.push_back(static_cast<int>(client.request("POST", target, one_row).status));
            preview_ms.push_back(bench::ms_since(t));
            if (last) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    for (auto& t : previews) t.join();
    sending = false;
    prober.join();
    const long peak = child.peak_resident_kib();
    std::printf("  %s: previews %s, slowest %.0f ms; server peak %+.1f MB over %.1f MB; the administrator's GET "
                "/api/auth/me slowest %.0f ms, 1-row preview slowest %.0f ms, %zu rounds (%s) (target: peak below "
                "1 GiB in all, the administrator's answers within 5 s)\n",
                what, bench::tally(statuses).c_str(), *std::max_element(ms.begin(), ms.end()),
                static_cast<double>(peak - started) / 1024, static_cast<double>(started) / 1024,
                *std::max_element(me_ms.begin(), me_ms.end()), *std::max_element(preview_ms.begin(), preview_ms.end()),
                me_ms.size(), bench::tally(admin_statuses).c_str());
}

void bench_parse(const std::filesystem::path& root, const ServerPaths& paths) {
    std::int64_t module_id = 0;
    std::vector<std::string> keys;
    {
        auto conn = open_database(paths.data_dir);
        keys = make_register(conn, module_id, "备注花名册", 13);
    }
    const std::string cells = mib_cells_body(keys[12]);
    const std::string one_row = json{{"strategy", "insert"}, {"rows", {json{{keys[0], "张三"}}}}}.dump();
    const std::string target = "/api/modules/" + std::to_string(module_id) + "/records/import-preview";
    std::printf("  previews of 200 rows of 1 MiB cells (a %.1f MB body) sent at once:\n",
                mb(static_cast<double>(cells.size())));
    // Stand-alone mode keeps no shares: the whole of each bound alone bounds its one user.
    parse_run(root, "", {"", "", "", "", ""}, 2, target, cells, one_row, "stand-alone mode, 10");
    const std::string admin = bench::network_mode_admin(root);
    const std::vector<std::string> rights = {"module:" + std::to_string(module_id) + ":view",
                                             "module:" + std::to_string(module_id) + ":import"};
    std::vector<std::string> clerks;
    for (int i = 0; i < 5; ++i) clerks.push_back(bench::add_account(root, "clerk" + std::to_string(i), rights));
    parse_run(root, admin, {admin}, 5, target, cells, one_row, "network mode, the administrator's 5");
    parse_run(root, admin, clerks, 2, target, cells, one_row, "network mode, 5 clerks' 2 each");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return bench::serve_child(argv[2]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::size_t n = 20000;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--only" && i + 1 < argc) only = argv[++i];
        else n = static_cast<std::size_t>(std::atoll(a.c_str()));
    }
    if (n == 0 || n > 20000) n = 20000;
    std::printf("%s\n", bench::machine_line().c_str());

    bench::ScratchDir dir;
    const ServerPaths paths = bench::paths_under(dir.path());
    std::filesystem::create_directories(paths.data_dir);
    if (only.empty() || only == "bodies") bench_bodies(dir.path(), paths, n);
    if (only.empty() || only == "register") bench_register(dir.path(), paths);
    if (only.empty() || only == "cell") bench_cell(dir.path(), paths);
    if (only.empty() || only == "shares") bench_shares(dir.path(), paths, n);
    if (only.empty() || only == "parse") bench_parse(dir.path(), paths);
    std::printf("%s\n", bench::machine_line().c_str());
    return 0;
}
