// The whole server when descriptors run out: a file it cannot open for want of a free descriptor
// (a template to fill, the spool file of an upload) is answered busy, never as a missing file or
// a failure, and the same requests are served once descriptors are free again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "common/file_io_testing.hpp"
#include "http/server.hpp"
#include "server/core/db.hpp"
#include "server/server.hpp"
#include "support/child_program.hpp"
#include "support/child_server.hpp"
#include "support/docx_sample.hpp"
#include "support/http_client.hpp"
#include "support/loopback.hpp"
#include "support/process_limits.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace server_descriptors_test {

using testing_support::HttpClient;
using testing_support::HttpResponse;
using namespace std::chrono_literals;

namespace {

constexpr const char* child_variable = "VELMORA_TEST_LIMITED_CHILD";

// The server over root's folders (bench::paths_under) in a child process of its own, under a
// limit of `limit` descriptors from its start, so that the test's clients keep their own: this
// program run again with only ServerDescriptorsChild selected (ChildProgram). On the test's word
// the child takes every descriptor still free (take_all), or makes the file layer's opens fail as
// they do then (fail_opens), and gives them back (give_back). It ends with the test.
class LimitedChild {
public:
    LimitedChild(const std::filesystem::path& root, std::uint64_t limit)
        : child_("ServerDescriptorsChild.Serves", child_variable, root.string() + "\n" + std::to_string(limit)),
          port_(static_cast<std::uint16_t>(child_.answer())) {}
    std::uint16_t port() const { return port_; }
    // How many descriptors the child took.
    int take_all() { return child_.ask('t'); }
    void fail_opens() { child_.ask('f'); }
    void give_back() { child_.ask('g'); }

    // The child's side.
    [[noreturn]] static void serve(testing_support::ParentLink& parent) {
        std::istringstream in(parent.given());
        std::string root;
        std::uint64_t limit = 0;
        std::getline(in, root);
        in >> limit;
        // The sanitizers look at a type through descriptors of their own the first time they meet
        // it: the flag with which a refused upload's connection ends is met here, while
        // descriptors are free.
        (void)std::make_shared<bool>(true);
        testing_support::DescriptorLimit descriptors(limit);
        auto running = launch_server(http::bind_listener("127.0.0.1", 0), bench::paths_under(root));
        running->wait_for_first_maintenance_pass();
        parent.tell(running->port());
        std::vector<int> taken;
        std::optional<file_io::testing::FailOpens> failing;
        char word;
        while (parent.next(word)) {
            int n = 0;
            if (word == 't') {
                for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::dup(fd)) taken.push_back(fd);
                n = static_cast<int>(taken.size());
            } else if (word == 'f') {
                failing.emplace(EMFILE);
            } else {
                for (int fd : taken) ::close(fd);
                taken.clear();
                failing.reset();
            }
            parent.tell(n);
        }
        ::_exit(0);
    }

private:
    testing_support::ChildProgram child_;
    std::uint16_t port_ = 0;
};

constexpr const char* busy_text = "服务器繁忙，请稍后再试";

// An office's server under a limit of `limit` descriptors (LimitedChild), in network mode, with a
// certificate template of one fixed value and a folder of the file area; its administrator's
// generation and 1 MiB upload, each on a connection of its own from 127.0.0.9.
struct Office {
    explicit Office(std::uint64_t limit) {
        std::filesystem::create_directories(bench::paths_under(root.path()).data_dir);
        admin = bench::network_mode_admin(root.path());
        std::int64_t module = 0;
        {
            WriteDb db = open_database(bench::paths_under(root.path()).data_dir);
            module = testing_support::add_module(db, "居民");
        }
        child = std::make_unique<LimitedChild>(root.path(), limit);
        generator = std::make_unique<HttpClient>(child->port(), 60s, "127.0.0.9");
        uploader = std::make_unique<HttpClient>(child->port(), 60s, "127.0.0.9");
        const nlohmann::json fixed = nlohmann::json::array({{{"placeholder", "{{姓名}}"}, {"type", "fixed"}, {"fixedValue", "张三"}}});
        const std::string docx = docx_sample::make_zip({{"word/document.xml", docx_sample::document_xml("{{姓名}}")}});
        const HttpResponse made = generator->request(
            "POST", "/api/cert-templates", json_body(),
            nlohmann::json{{"name", "居住证明"}, {"moduleId", module}, {"fileBase64", docx_sample::base64(docx)}, {"mappings", fixed}}
                .dump());
        if (made.status != 200) throw std::runtime_error("no template: " + made.body);
        generate = "/api/cert-templates/" + std::to_string(testing_support::body_of(made).value("id", 0)) + "/generate";
        if (uploader->request("POST", "/api/files/mkdir", json_body(), R"({"path":"","name":"in"})").status != 200)
            throw std::runtime_error("no folder");
    }
    testing_support::HeaderList json_body() const { return {{"Authorization", admin}, {"Content-Type", "application/json"}}; }
    HttpResponse generation() { return generator->request("POST", generate, json_body(), "{}"); }
    // The generation and the upload.
    std::vector<HttpResponse> replies() {
        return {generation(), uploader->request("POST", "/api/files/upload?path=in&name=a.bin&overwrite=true",
                                                {{"Authorization", admin}}, std::string(1 << 20, 'u'))};
    }
    // Both connections open (a refused upload ends its connection, its body unread).
    void connected() {
        for (HttpClient* c : {generator.get(), uploader.get()})
            if (c->get("/api/auth/me", {{"Authorization", admin}}).status != 200) throw std::runtime_error("not signed in");
    }

    testing_support::TempDir root;
    std::string admin;
    std::unique_ptr<LimitedChild> child;
    std::unique_ptr<HttpClient> generator, uploader;
    std::string generate;
};

// A connection of the test's own, on a socket it reads and writes as it likes (bench::connect_from).
class Socket {
public:
    Socket(std::uint16_t port, const std::string& from, int receive_buffer = 0)
        : fd_(bench::connect_from(port, from.c_str(), receive_buffer)) {}
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void send_all(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("the server ended the connection");
            done += static_cast<std::size_t>(n);
        }
    }
    // Reads at most n more bytes; false once the connection has ended.
    bool read_some(std::size_t n = 64 * 1024) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) throw std::runtime_error("nothing came");
        std::string chunk(n, '\0');
        const ssize_t got = ::recv(fd_, chunk.data(), n, 0);
        if (got <= 0) return false;
        bytes_.append(chunk, 0, static_cast<std::size_t>(got));
        return true;
    }
    // Reads until what came holds text; false when the connection ends first.
    bool read_until(std::string_view text) {
        while (bytes_.find(text) == std::string::npos)
            if (!read_some()) return false;
        return true;
    }
    // Whether the server has ended the connection, looked at without reading what waits.
    bool ended() const {
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    // Whether the server has ended a connection whose reply waits unread: the end comes after
    // that reply, so a byte is sent, which a connection the server let go answers with a reset.
    bool ended_unread() {
        if (::send(fd_, "\r\n", 2, MSG_NOSIGNAL) != 2) return true;
        return ended();
    }
    const std::string& bytes() const { return bytes_; }
    // What came so far is done with.
    void forget() { bytes_.clear(); }

private:
    int fd_;
    std::string bytes_;
};

}  // namespace

// A stranger who never signs in fills the descriptors that connections may hold, one connection
// from each of its addresses, and goes on connecting from new ones. Room is made for a newcomer
// only from what gives least and from strangers, on addresses that hold two more than its own:
// the stranger's unread replies from one address and its upload at a working pace from another
// (two descriptors with its spool file) are let go, while the administrator's download, paused
// since before them, and its upload at a working pace go on; both complete.
TEST(ServerDescriptors, AStrangerWhoFillsTheDescriptorsCutsNoSignedInTransfer) {
    Office office(512);
    const std::string file(8u << 20, 'd');
    const testing_support::HeaderList admin = {{"Authorization", office.admin}};
    ASSERT_EQ(office.uploader->request("POST", "/api/files/upload?path=in&name=big.bin&overwrite=true", admin, file).status, 200u);
    ASSERT_EQ(office.uploader
                  ->request("POST", "/api/system/branding/bg?ext=png", {{"Authorization", office.admin}, {"Content-Type", "image/png"}},
                            testing_support::byte_pattern(8u << 20, 5))
                  .status,
              200u);
    const HttpResponse link = office.uploader->request("POST", "/api/files/upload-link", office.json_body(), R"({"path":"in"})");
    ASSERT_EQ(link.status, 200u) << link.body;
    const std::string token = testing_support::body_of(link)["token"];
    const std::uint16_t port = office.child->port();
    // An upload of 1 MiB, 256 KiB of it sent: at a working pace for minutes.
    auto upload = [&](const std::string& from, const std::string& target, const std::string& auth) {
        auto s = std::make_unique<Socket>(port, from);
        s->send_all("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                    "Expect: 100-continue\r\nContent-Length: 1048576\r\n\r\n");
        EXPECT_TRUE(s->read_until("\r\n\r\n"));
        EXPECT_EQ(s->bytes().substr(0, 12), "HTTP/1.1 100");
        s->forget();
        s->send_all(std::string(256 << 10, 'u'));
        return s;
    };

    // The administrator's download, paused after its head, and its upload.
    Socket download(port, "127.0.0.9", 4096);
    download.send_all("GET /api/files/download?path=in/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + office.admin +
                      "\r\n\r\n");
    ASSERT_TRUE(download.read_until("\r\n\r\n"));
    ASSERT_EQ(download.bytes().substr(0, 12), "HTTP/1.1 200");
    auto own_upload =
        upload("127.0.0.9", "/api/files/upload?path=in&name=up.bin&overwrite=true", "Authorization: " + office.admin + "\r\n");
    // The stranger's: from one address two connections that ask for the login picture and read
    // none of it, from another an upload through the link.
    std::vector<std::unique_ptr<Socket>> unread;
    for (int i = 0; i < 2; ++i) {
        unread.push_back(std::make_unique<Socket>(port, "127.0.0.50", 4096));
        unread.back()->send_all("GET /api/system/branding/bg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(unread.back()->read_until("\r\n\r\n"));
        ASSERT_EQ(unread.back()->bytes().substr(0, 12), "HTTP/1.1 200");
    }
    auto strangers_upload = upload("127.0.0.51", "/api/upload-link/" + token + "/file?name=c.bin", "");

    // New addresses of the stranger, one connection each, until room has been made of what the
    // stranger held on the addresses that hold two more than a newcomer.
    std::vector<std::unique_ptr<Socket>> flood;
    auto strangers_cut = [&] { return (unread[0]->ended_unread() || unread[1]->ended_unread()) && strangers_upload->ended(); };
    for (int newcomer = 0; !strangers_cut(); ++newcomer) {
        ASSERT_LT(newcomer, 62500);
        auto s = std::make_unique<Socket>(port, "127.1." + std::to_string(newcomer / 250) + "." + std::to_string(1 + newcomer % 250));
        s->send_all("GET /api/system/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (s->read_until("\r\n\r\n")) flood.push_back(std::move(s));
    }
    EXPECT_GT(flood.size(), 64u);

    // The administrator's transfers go on.
    const std::size_t head = download.bytes().find("\r\n\r\n") + 4;
    while (download.bytes().size() - head < file.size() && download.read_some()) {
    }
    EXPECT_EQ(download.bytes().size() - head, file.size());
    ASSERT_FALSE(own_upload->ended());
    own_upload->send_all(std::string(768 << 10, 'u'));
    EXPECT_TRUE(own_upload->read_until("\r\n\r\n"));
    EXPECT_EQ(own_upload->bytes().substr(0, 12), "HTTP/1.1 200");
}

// A stranger's connections from four addresses, silent or with half a head, hold every descriptor
// that connections may: the server takes no more in once they do, letting the stranger's go for
// the administrator, whose generation and upload are served, and the descriptors it keeps for
// its own files are still free.
TEST(ServerDescriptors, ConnectionsLeaveTheServersOwnDescriptorsFree) {
    Office office(512);
    for (const HttpResponse& r : office.replies()) EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::unique_ptr<HttpClient>> stranger;
    for (int i = 0; i < 600; ++i) {
        stranger.push_back(std::make_unique<HttpClient>(office.child->port(), 60s, "127.0.0." + std::to_string(2 + i % 4)));
        if (i % 2) stranger.back()->send_raw("POST /api/auth/login HTTP/1.1\r\nHost: x\r\n");
    }
    office.generator = std::make_unique<HttpClient>(office.child->port(), 60s, "127.0.0.9");
    office.uploader = std::make_unique<HttpClient>(office.child->port(), 60s, "127.0.0.9");
    for (const HttpResponse& r : office.replies()) EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_GE(office.child->take_all(), 64);
    office.child->give_back();
}

// Every descriptor the server may still open is taken, then the file layer's opens fail as they
// do when no descriptor is free: the generation that cannot open its template and the upload
// that cannot open its spool file are answered busy (503, as other busy refusals), not 404
// "模板文件丢失，请重新上传" nor 500 "文件操作失败". Given back, both are served again.
TEST(ServerDescriptors, AFileThatFindsNoDescriptorIsAnsweredBusy) {
    Office office(512);
    for (const HttpResponse& r : office.replies()) EXPECT_EQ(r.status, 200u) << r.body;
    // The sanitizers' first look at a type needs descriptors: the server meets the end of a
    // connection's stream and a refused generation before its descriptors truly run out. A
    // refused upload would end its connection at a moment of the server's choosing, and free a
    // descriptor while they are taken.
    {
        HttpClient ending(office.child->port(), 60s, "127.0.0.9");
        ASSERT_EQ(ending.get("/api/auth/me", {{"Authorization", office.admin}}).status, 200u);
        ending.shutdown_send();
        ASSERT_TRUE(ending.server_closed(30s));
    }
    office.child->fail_opens();
    EXPECT_EQ(office.generation().status, 503u);
    office.child->give_back();

    for (bool all_taken : {true, false}) {
        office.connected();
        if (all_taken) EXPECT_GT(office.child->take_all(), 0);
        else office.child->fail_opens();
        for (const HttpResponse& r : office.replies()) {
            EXPECT_EQ(r.status, 503u) << r.body;
            EXPECT_EQ(testing_support::message_of(r), busy_text);
        }
        office.child->give_back();
    }
    for (const HttpResponse& r : office.replies()) EXPECT_EQ(r.status, 200u) << r.body;
}

// Runs only as the child process of the tests above (LimitedChild).
TEST(ServerDescriptorsChild, Serves) {
    auto parent = testing_support::ParentLink::of(child_variable);
    if (!parent) GTEST_SKIP() << "runs as the server process of the tests above";
    LimitedChild::serve(*parent);
}

}  // namespace server_descriptors_test
