// Chat push: 200 members of one group, each with an open /ws/chat connection; messages are sent
// over REST and the time until every member's socket has its msg.new is measured.
//
//   chat_bench [sequential-messages] [messages-at-16]   (defaults 300 and 3200)
//
// Prints the REST send latency and the delivery time to all members (p50, p99) of one message at
// a time, then messages per second with 16 concurrent senders.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "http/server.hpp"
#include "server/core/authentication.hpp"
#include "server/core/state.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The member split in main takes ids 1 to 99 and then 100 onward, so this must stay at 100 or
// more. It must also be no smaller than senders, because each sender thread takes the token of the
// member at its own index.
constexpr int members = 200;
constexpr int senders = 16;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value, so sorting leaves the caller's list in its order. The rank p * (n -
// 1) is rounded to the nearest index: 300 samples at p = 0.99 give 296.01, so index 296. No
// samples give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// One keep-alive REST connection that posts JSON and reads the JSON reply, 200 or it throws.
class Rest {
public:
    Rest(std::uint16_t port, const std::string& token) : client_(port, "Bearer " + token) {}
    nlohmann::json post(const std::string& path, const nlohmann::json& body) {
        bench::Reply r = client_.request("POST", path, body.dump());
        if (r.status != 200) throw std::runtime_error(path + " answered " + std::to_string(r.status) + ": " + r.body);
        return nlohmann::json::parse(r.body);
    }

private:
    bench::LoopbackClient client_;
};

// Opens a blocking TCP connection, sends the upgrade request by hand with the token in the query
// string, and returns the descriptor once the server has answered 101. The caller owns the
// descriptor.
int open_socket(std::uint16_t port, const std::string& token) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    std::string req = "GET /ws/chat?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error return here instead of a
    // SIGPIPE that would end the process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) throw std::runtime_error("send failed");
    // Read the handshake reply byte by byte so no frame after it is swallowed.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &c, 1, 0) != 1) throw std::runtime_error("handshake failed");
        head += c;
    }
    // rfind with position 0 tests only the start of the reply, so this is a prefix check on the
    // status line.
    if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade: " + head);
    return fd;
}

// Counts the msg.new frames of every socket per message id.
class Receivers {
public:
    // Buffer i belongs to socket i, because a frame can arrive in pieces and the pieces of
    // different sockets must not mix.
    explicit Receivers(const std::vector<int>& fds) : fds_(fds), bufs_(fds.size()) {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            // The event carries the index, not the descriptor, so run() can find both the socket
            // and its buffer from it.
            ev.data.u64 = i;
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, fds[i], &ev);
        }
        // Started last, in the constructor body, when the epoll set is filled and all members,
        // including the mutex and the map declared after thread_, are constructed.
        thread_ = std::thread([this] { run(); });
    }
    // The thread must be joined before the epoll descriptor is closed, since run() still waits on
    // it. The sockets are not closed here; main does that.
    ~Receivers() {
        stop_ = true;
        thread_.join();
        ::close(ep_);
    }
    // Waits until every socket has the message; the time the last one had it.
    Clock::time_point wait_all(std::int64_t id) {
        std::unique_lock lock(mutex_);
        // seen_[id] creates an entry with count 0 if no frame has come yet, so it does not matter
        // whether the frames or the REST reply with the id arrive first. If the last frame is
        // already counted, the wait returns at once. The comparison is exact and relies on each
        // socket getting a message once.
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_[id].count == int(fds_.size()); }))
            throw std::runtime_error("message " + std::to_string(id) + " did not reach every member");
        return seen_[id].last;
    }

private:
    struct Seen {
        int count = 0;
        Clock::time_point last;
    };

    // Body of the single receiving thread, the only one that touches bufs_. It moves whatever
    // bytes have arrived into the socket's buffer and lets frames() take out the complete frames.
    void run() {
        epoll_event events[64];
        char chunk[65536];
        while (!stop_) {
            // The 100 ms timeout bounds how long the destructor waits: with no traffic, the loop
            // still comes round to look at stop_.
            int n = ::epoll_wait(ep_, events, 64, 100);
            for (int e = 0; e < n; ++e) {
                std::size_t i = events[e].data.u64;
                // One read per event is enough. The epoll set is level-triggered, so bytes beyond
                // the 64 KiB chunk make the next epoll_wait report the socket again.
                ssize_t got = ::recv(fds_[i], chunk, sizeof chunk, MSG_DONTWAIT);
                if (got <= 0) continue;
                bufs_[i].append(chunk, std::size_t(got));
                frames(bufs_[i]);
            }
        }
    }

    // Server frames are unmasked: FIN/opcode, length (7, 16 or 64 bits), payload.
    void frames(std::string& buf) {
        std::size_t pos = 0;
        for (;;) {
            // Each break in this loop means the next frame is not complete yet. Its bytes stay in
            // the buffer and are parsed again from the header after the next read.
            if (buf.size() - pos < 2) break;
            auto b1 = static_cast<unsigned char>(buf[pos + 1]);
            std::size_t len = b1 & 0x7F, head = 2;
            if (len == 126) {
                if (buf.size() - pos < 4) break;
                // The length is big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300, so with the
                // 4-byte header the frame takes 304 bytes. The casts to unsigned char keep bytes
                // from 0x80 up from being sign-extended.
                len = (std::size_t(static_cast<unsigned char>(buf[pos + 2])) << 8) | static_cast<unsigned char>(buf[pos + 3]);
                head = 4;
            } else if (len == 127) {
                if (buf.size() - pos < 10) break;
                len = 0;
                for (int k = 0; k < 8; ++k) len = (len << 8) | static_cast<unsigned char>(buf[pos + 2 + k]);
                head = 10;
            }
            if (buf.size() - pos < head + len) break;
            // A view into buf, valid only while buf is unchanged; that is why consumed bytes are
            // erased once, after the loop.
            std::string_view payload(buf.data() + pos + head, len);
            pos += head + len;
            // Keys are in byte order: after the conversation id comes the message id.
            if (payload.find("\"type\":\"msg.new\"") == std::string_view::npos) continue;
            auto g = payload.find("\"groupId\":");
            // The search starts at groupId so that an "id" key before it, such as the
            // conversation's, is passed over. "groupId" itself cannot match, as the pattern needs
            // the quote right before a lowercase id.
            auto at = g == std::string_view::npos ? g : payload.find("\"id\":", g);
            if (at == std::string_view::npos) continue;
            // The 5 skips the characters of "id": and strtoll stops at the first character after
            // the digits.
            std::int64_t id = std::strtoll(payload.data() + at + 5, nullptr, 10);
            // Taken before the lock, so time spent waiting for the mutex does not count as
            // delivery time.
            auto now = Clock::now();
            std::lock_guard lock(mutex_);
            Seen& s = seen_[id];
            ++s.count;
            s.last = now;
            if (s.count == int(fds_.size())) cv_.notify_all();
        }
        buf.erase(0, pos);
    }

    std::vector<int> fds_;
    std::vector<std::string> bufs_;
    int ep_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_: the receiving thread counts here while main waits in wait_all. Entries
    // are kept, so a message can be waited for long after it arrived.
    std::unordered_map<std::int64_t, Seen> seen_;
};

}  // namespace

int main(int argc, char** argv) {
    const int sequential = argc > 1 ? std::atoi(argv[1]) : 300;
    const int concurrent = argc > 2 ? std::atoi(argv[2]) : 3200;
    spdlog::set_level(spdlog::level::warn);

    char tmpl[] = "/tmp/chat-bench-XXXXXX";
    // mkdtemp writes the generated name over the X characters, so tmpl has to be a writable array.
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    ServerPaths paths{root / "data", root / "data", root / "storage.json", root / "settings.json", root / "web"};
    int exit_code = 0;
    try {
        // Port 0 lets the system pick a free port, which is read back on the next line. The server
        // lives inside the try block, so it is destroyed before the data folder is removed at the
        // end.
        auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
        const std::uint16_t port = running->port();
        AppState& state = running->state();

        std::vector<std::int64_t> ids;
        std::vector<std::string> tokens;
        {
            // The block ends before the first REST request, so the database handle is given up
            // before the server has to handle one.
            auto db = state.lock_db();
            for (int i = 0; i < members; ++i) {
                std::string name = "member" + std::to_string(i);
                // Members go straight into the table and get their tokens from issue_token, so no
                // login takes place. ids[i] and tokens[i] belong to the same member.
                db->exec("INSERT INTO users (username, password_hash, display_name, role, created_at, updated_at) "
                         "VALUES (?1, 'x', ?1, 'user', 'x', 'x')",
                         name);
                ids.push_back(db->last_insert_rowid());
                tokens.push_back(issue_token(state.jwt_secret, ids.back(), name, "user", 36000));
            }
        }
        Rest owner(port, tokens[0]);
        // With 200 members, member 0 creates the group, 99 are named at creation and the remaining
        // 100 are added by the second request. The group has to be complete before messages are
        // sent, since wait_all expects every socket to get each one.
        std::vector<std::int64_t> first(ids.begin() + 1, ids.begin() + 100), rest(ids.begin() + 100, ids.end());
        std::int64_t group = owner.post("/api/chat/groups", {{"kind", "group"}, {"name", "全村"}, {"memberIds", first}})["id"];
        const std::string messages = "/api/chat/groups/" + std::to_string(group) + "/messages";
        owner.post("/api/chat/groups/" + std::to_string(group) + "/members", {{"userIds", rest}});

        std::vector<int> fds;
        for (int i = 0; i < members; ++i) fds.push_back(open_socket(port, tokens[i]));
        Receivers receivers(fds);
        spdlog::set_level(spdlog::level::warn);  // the connection log's logger exists by now

        // One message at a time.
        std::vector<double> send_ms, deliver_ms;
        for (int i = 0; i < sequential; ++i) {
            auto t0 = Clock::now();
            std::int64_t id = owner.post(messages, {{"kind", "text"}, {"content", "通知 " + std::to_string(i)}})["id"];
            auto t1 = Clock::now();
            auto last = receivers.wait_all(id);
            send_ms.push_back(ms(t1 - t0));
            // Counted from before the request, like the send latency, so the two overlap and must
            // not be added. The last socket may even have the message before the REST reply is
            // back. Waiting here also keeps a single message in flight.
            deliver_ms.push_back(ms(last - t0));
        }

        // 16 senders at once.
        std::vector<std::vector<std::int64_t>> sent(senders);
        auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int s = 0; s < senders; ++s)
            threads.emplace_back([&, s] {
                Rest rest_conn(port, tokens[s]);
                // Sender s takes messages s, s + 16, s + 32 and so on: 3200 messages make 200 for
                // each, and 3201 would give sender 0 one more.
                for (int i = s; i < concurrent; i += senders)
                    sent[s].push_back(rest_conn.post(messages, {{"kind", "text"}, {"content", "并发 " + std::to_string(i)}})["id"]);
            });
        for (auto& t : threads) t.join();
        auto t_sent = Clock::now();
        // Waiting for the ids one after another does not distort the result, because wait_all
        // returns the recorded arrival time, not the time it woke up. Starting from t_sent means
        // the receiving period is never shorter than the sending one.
        Clock::time_point t_all = t_sent;
        for (const auto& list : sent)
            for (std::int64_t id : list) t_all = std::max(t_all, receivers.wait_all(id));

        std::printf("chat_bench: %d members, each with one WebSocket, in one group\n", members);
        std::printf("one message at a time (%d messages):\n", sequential);
        std::printf("  REST send latency      p50 %.2f ms   p99 %.2f ms\n", percentile(send_ms, 0.5), percentile(send_ms, 0.99));
        std::printf("  msg.new at all members p50 %.2f ms   p99 %.2f ms\n", percentile(deliver_ms, 0.5),
                    percentile(deliver_ms, 0.99));
        std::printf("%d senders at once (%d messages):\n", senders, concurrent);
        std::printf("  sent     %.0f messages/s\n", concurrent / (ms(t_sent - t0) / 1000.0));
        // Each message counts once per member as a frame: 3200 messages that reach everyone in
        // 1600 ms are 2000 messages/s and 400000 frames/s.
        std::printf("  received %.0f messages/s at all %d members (%.0f frames/s)\n", concurrent / (ms(t_all - t0) / 1000.0),
                    members, double(concurrent) * members / (ms(t_all - t0) / 1000.0));
        for (int fd : fds) ::close(fd);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chat_bench: %s\n", e.what());
        exit_code = 1;
    }
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, so the exit code still tells
    // only how the run went.
    fs::remove_all(root, ec);
    return exit_code;
}
