// Certificate generation: POST /api/cert-templates/{id}/generate for one record on the in-process
// server at concurrency 1, and fill_docx_template alone, on a template of about 50 KB with a few
// dozen placeholders in body, header and footer and a small picture.
//
//   certificate_bench [rounds]   (default 300)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "http/server.hpp"
#include "server/core/state.hpp"
#include "server/documents/cert_templates.hpp"
#include "server/server.hpp"
#include "support/docx_sample.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int placeholders = 36;

// One keep-alive connection that sends a request and reads its whole reply.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect failed");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { ::close(fd_); }

    // The status and the body of the reply.
    std::pair<int, std::string> post(const std::string& path, const std::string& json_body) {
        std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(json_body.size()) + "\r\n\r\n" + json_body;
        for (std::size_t sent = 0; sent < req.size();) {
            ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
        for (;;) {
            auto end = in_.find("\r\n\r\n");
            if (end != std::string::npos) {
                auto cl = in_.find("Content-Length: ");
                if (cl == std::string::npos || cl > end) throw std::runtime_error("reply without Content-Length");
                std::size_t len = std::strtoul(in_.c_str() + cl + 16, nullptr, 10);
                if (in_.size() >= end + 4 + len) {
                    int status = std::atoi(in_.c_str() + 9);
                    std::string body = in_.substr(end + 4, len);
                    in_.erase(0, end + 4 + len);
                    return {status, body};
                }
            }
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) throw std::runtime_error("connection closed");
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string in_;
};

struct Figures {
    double median_ms, p99_ms;
};

template <class F>
Figures time_rounds(int rounds, F f) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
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
    Client client(running->port());
    auto [status, created] = client.post(
        "/api/cert-templates", nlohmann::json{{"name", "居住证明"}, {"moduleId", module},
                                              {"fileBase64", docx_sample::base64(docx)}, {"mappings", mappings}}
                                   .dump());
    if (status != 200) {
        std::fprintf(stderr, "template upload failed: %d %s\n", status, created.c_str());
        return 1;
    }
    const std::int64_t template_id = nlohmann::json::parse(created)["id"];
    const std::string path = "/api/cert-templates/" + std::to_string(template_id) + "/generate";
    const std::string body = nlohmann::json{{"recordId", record}}.dump();

    std::size_t out_size = 0;
    client.post(path, body);  // warm-up
    Figures route = time_rounds(rounds, [&] {
        auto [s, bytes] = client.post(path, body);
        if (s != 200) throw std::runtime_error("generate failed: " + std::to_string(s));
        out_size = bytes.size();
    });

    ReplacementMap values;
    for (int i = 0; i < placeholders; ++i) values["{{字段" + std::to_string(i) + "}}"] = "张三丰 35 岁";
    Figures fill = time_rounds(rounds, [&] { fill_docx_template(docx, values); });

    std::printf("template: %zu bytes, %d placeholders; certificate: %zu bytes; %d rounds; %u hardware threads\n",
                docx.size(), placeholders, out_size, rounds, std::thread::hardware_concurrency());
    std::printf("POST generate (concurrency 1): median %.2f ms, p99 %.2f ms\n", route.median_ms, route.p99_ms);
    std::printf("fill_docx_template alone:      median %.2f ms, p99 %.2f ms\n", fill.median_ms, fill.p99_ms);

    running.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
