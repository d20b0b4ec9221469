// Certificate generation: POST /api/cert-templates/{id}/generate for one record on the in-process
// server at concurrency 1, and fill_docx_template alone, on a template of about 50 KB with a few
// dozen placeholders in body, header and footer and a small picture. Then the cost per entry:
// generation and the placeholder scan of templates of many tiny entries, divided by the entries;
// the same for archives past the entry bound, which generation refuses; and how long a fresh
// request (GET /api/system/version) waits beside 8 generations of a template at the bound. Last,
// fill_docx_template on the bodies that cost a placeholder search most: 8 MiB of "{" with 2000
// placeholders {{kNNNN}}, and with 2000 placeholders that share long runs of "{"; and the first
// of them 8 at once through the route, beside the file routes and a backup.
//
//   certificate_bench [rounds]   (default 300; the many-entry templates run a tenth as many)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "http/server.hpp"
#include "server/core/state.hpp"
#include "server/documents/cert_templates.hpp"
#include "server/server.hpp"
#include "support/docx_sample.hpp"
#include "support/loopback.hpp"

namespace {

constexpr int placeholders = 36;

// The median and 99th percentile of `rounds` calls of f, in milliseconds.
template <class F>
bench::Figures time_rounds(int rounds, F f) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        auto t0 = bench::Clock::now();
        f();
        ms.push_back(bench::ms_since(t0));
    }
    return bench::figures(std::move(ms));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    spdlog::set_level(spdlog::level::warn);

    char dir_template[] = "/tmp/velmora-cert-bench-XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    const std::filesystem::path dir = dir_template;
    ServerPaths paths{dir / "data", dir / "data", dir / "storage.json", dir / "settings.json", dir / "web"};
    auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
    AppState& state = running->state();

    // A module with a name, an ID-card number and an age computed from it, and one resident.
    std::int64_t module = 0, record = 0, name_field = 0, idcard_field = 0, age_field = 0;
    {
        auto db = state.lock_db();
        db->exec("INSERT INTO modules (name, created_at, updated_at) VALUES ('居民', 'x', 'x')");
        module = db->last_insert_rowid();
        auto add_field = [&](const char* type, const char* kind, std::int64_t source) {
            db->exec("INSERT INTO module_fields (module_id, name, field_type, computed_kind, source_field_id) "
                     "VALUES (?1, 'f', ?2, ?3, ?4)",
                     module, type, kind ? std::optional<std::string>(kind) : std::nullopt,
                     source ? std::optional<std::int64_t>(source) : std::nullopt);
            std::int64_t id = db->last_insert_rowid();
            db->exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
            return id;
        };
        name_field = add_field("text", nullptr, 0);
        idcard_field = add_field("idcard", nullptr, 0);
        age_field = add_field("computed", "age", idcard_field);
        nlohmann::json data = {{"f" + std::to_string(name_field), "张三丰"},
                               {"f" + std::to_string(idcard_field), "330782199003071234"}};
        db->exec("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, 'x', 'x')",
                 module, data.dump());
        record = db->last_insert_rowid();
    }

    const std::string docx = docx_sample::certificate_template(placeholders);
    nlohmann::json mappings = nlohmann::json::array();
    for (int i = 0; i < placeholders; ++i) {
        std::string p = "{{字段" + std::to_string(i) + "}}";
        switch (i % 4) {
            case 0: mappings.push_back({{"placeholder", p}, {"type", "field"}, {"fieldId", name_field}}); break;
            case 1: mappings.push_back({{"placeholder", p}, {"type", "field"}, {"fieldId", age_field}}); break;
            case 2: mappings.push_back({{"placeholder", p}, {"type", "today"}, {"dateFormat", "YYYY年M月D日"}}); break;
            default: mappings.push_back({{"placeholder", p}, {"type", "fixed"}, {"fixedValue", "柳溪村村民委员会"}});
        }
    }
    bench::LoopbackClient client(running->port());
    bench::Reply created = client.request(
        "POST", "/api/cert-templates",
        nlohmann::json{{"name", "居住证明"}, {"moduleId", module}, {"fileBase64", docx_sample::base64(docx)}, {"mappings", mappings}}
            .dump());
    if (created.status != 200) {
        std::fprintf(stderr, "template upload failed: %u %s\n", created.status, created.body.c_str());
        return 1;
    }
    const std::int64_t template_id = nlohmann::json::parse(created.body)["id"];
    const std::string path = "/api/cert-templates/" + std::to_string(template_id) + "/generate";
    const std::string body = nlohmann::json{{"recordId", record}}.dump();

    std::size_t out_size = 0;
    client.request("POST", path, body);  // warm-up
    bench::Figures route = time_rounds(rounds, [&] {
        bench::Reply r = client.request("POST", path, body);
        if (r.status != 200) throw std::runtime_error("generate failed: " + std::to_string(r.status));
        out_size = r.body.size();
    });

    ReplacementMap values;
    for (int i = 0; i < placeholders; ++i) values["{{字段" + std::to_string(i) + "}}"] = "张三丰 35 岁";
    bench::Figures fill = time_rounds(rounds, [&] { fill_docx_template(docx, values); });

    std::printf("%s\n", bench::machine_line().c_str());
    std::printf("template: %zu bytes, %d placeholders; certificate: %zu bytes; %d rounds\n", docx.size(), placeholders,
                out_size, rounds);
    std::printf("POST generate (concurrency 1): median %.2f ms, p99 %.2f ms\n", route.median, route.p99);
    std::printf("fill_docx_template alone:      median %.2f ms, p99 %.2f ms\n", fill.median, fill.p99);

    // Many tiny entries: what an archive costs by its entry count alone.
    const int entry_rounds = std::max(3, rounds / 10);
    std::printf("templates of tiny entries (%d rounds each), per entry:\n", entry_rounds);
    const nlohmann::json one_fixed = nlohmann::json::array(
        {{{"placeholder", "{{姓名}}"}, {"type", "fixed"}, {"fixedValue", "张三丰"}}});
    // Uploads the template; the path of its generation.
    auto upload = [&](const std::string& docx, const nlohmann::json& mappings) {
        bench::Reply up = client.request("POST", "/api/cert-templates",
                                         nlohmann::json{{"name", "条目"},
                                                        {"moduleId", module},
                                                        {"fileBase64", docx_sample::base64(docx)},
                                                        {"mappings", mappings}}
                                             .dump());
        if (up.status != 200) throw std::runtime_error("template upload failed: " + std::to_string(up.status) + " " + up.body);
        return "/api/cert-templates/" + std::to_string(nlohmann::json::parse(up.body)["id"].get<std::int64_t>()) +
               "/generate";
    };
    std::string at_bound_path;
    // Entry counts at and below the bound are generated; those past it refused (400), stored
    // entries there so that the archives build quickly.
    for (int entries : {100, 1000, 2000, 10001, 60001}) {
        const bool past = entries > static_cast<int>(docx_entry_count_limit);
        const std::string many = docx_sample::many_entries_template(entries, past);
        const std::string many_path = upload(many, one_fixed);
        if (entries == static_cast<int>(docx_entry_count_limit)) at_bound_path = many_path;
        bench::Figures gen = time_rounds(entry_rounds, [&] {
            bench::Reply r = client.request("POST", many_path, "{}");
            if (r.status != (past ? 400u : 200u))
                throw std::runtime_error("generate: " + std::to_string(r.status) + " " + r.body.substr(0, 200));
        });
        bench::Figures scan = time_rounds(entry_rounds, [&] { find_placeholders(many); });
        std::printf("  %5d entries (%7zu bytes): generate%s median %8.2f ms = %7.2f us/entry; scan median %7.2f ms = "
                    "%6.3f us/entry\n",
                    entries, many.size(), past ? " (refused)" : "", gen.median, gen.median * 1000 / entries,
                    scan.median, scan.median * 1000 / entries);
    }

    // A fresh request beside 8 generations at once, each of a template at the bound.
    constexpr int generations = 8;
    std::atomic<bool> generating{true};
    std::vector<std::thread> generators;
    std::atomic<int> generated{0};
    for (int g = 0; g < generations; ++g)
        generators.emplace_back([&] {
            try {
                bench::LoopbackClient own(running->port());
                for (int i = 0; i < 50 && generating; ++i) {
                    if (own.request("POST", at_bound_path, "{}").status != 200) break;
                    ++generated;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "generation failed: %s\n", e.what());
            }
        });
    std::vector<double> fresh;
    for (int i = 0; i < 100 && generated < generations * 50; ++i) {
        bench::LoopbackClient own(running->port());
        auto t0 = bench::Clock::now();
        own.get("/api/system/version");
        fresh.push_back(bench::ms_since(t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    generating = false;
    for (auto& t : generators) t.join();
    const double worst = fresh.empty() ? 0 : *std::max_element(fresh.begin(), fresh.end());
    bench::Figures beside = bench::figures(std::move(fresh));
    std::printf("GET /api/system/version beside %d generations of %llu entries (%d generated): median %.2f ms, p99 "
                "%.2f ms, worst %.2f ms\n",
                generations, static_cast<unsigned long long>(docx_entry_count_limit), generated.load(), beside.median,
                beside.p99, worst);

    // A body of 8 MiB of "{", the largest part a fill reads (about 8 KB deflated): every byte is
    // the first byte of every placeholder, and nothing matches.
    const std::string braces = docx_sample::make_zip({{"word/document.xml", std::string(docx_part_limit, '{')}});
    const int worst_rounds = std::max(3, rounds / 30);
    auto time_braces = [&](const char* what, const ReplacementMap& keys) {
        bench::Figures f = time_rounds(worst_rounds, [&] { fill_docx_template(braces, keys); });
        std::printf("fill of 8 MiB of \"{\" (%zu bytes deflated), %s (%d rounds): median %.1f ms, p99 %.1f ms\n",
                    braces.size(), what, worst_rounds, f.median, f.p99);
    };
    ReplacementMap numbered, long_runs;
    for (int i = 0; i < 2000; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "{{k%04d}}", i);
        numbered[key] = "张三丰";
        long_runs[std::string(1000 + i, '{') + "k}"] = "张三丰";
    }
    time_braces("no placeholders (inflate and deflate alone)", {});
    time_braces("2000 placeholders {{kNNNN}}", numbered);
    time_braces("2000 placeholders of 1000-2999 \"{\" and k}", long_runs);

    // 8 generations of that worst case at once through the route, and beside them the file list,
    // a folder made and a backup: how long until each is answered.
    nlohmann::json numbered_mappings = nlohmann::json::array();
    for (const auto& [key, value] : numbered)
        numbered_mappings.push_back({{"placeholder", key}, {"type", "fixed"}, {"fixedValue", value}});
    const std::string braces_path = upload(braces, numbered_mappings);
    std::vector<double> answered(generations, 0);
    std::vector<unsigned> statuses(generations, 0);
    const auto started = bench::Clock::now();
    std::vector<std::thread> worst_cases;
    for (int g = 0; g < generations; ++g)
        worst_cases.emplace_back([&, g] {
            bench::LoopbackClient own(running->port());
            statuses[g] = own.request("POST", braces_path, "{}").status;
            answered[g] = bench::ms_since(started);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string beside_worst;
    for (auto [method, target, call_body] : {std::tuple{"GET", "/api/files", ""}, std::tuple{"POST", "/api/files/mkdir", R"({"name":"证明"})"},
                                             std::tuple{"POST", "/api/backups", ""}}) {
        bench::LoopbackClient own(running->port());
        auto t0 = bench::Clock::now();
        unsigned status = own.request(method, target, call_body).status;
        beside_worst += std::string(", ") + method + " " + target + " " + std::to_string(status) + " in " +
                        std::to_string(static_cast<int>(bench::ms_since(t0))) + " ms";
    }
    for (auto& t : worst_cases) t.join();
    std::printf("%d generations of 8 MiB of \"{\" x 2000 placeholders at once: statuses", generations);
    for (unsigned st : statuses) std::printf(" %u", st);
    std::printf("; the last answered after %.0f ms%s\n", *std::max_element(answered.begin(), answered.end()),
                beside_worst.c_str());

    running.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
