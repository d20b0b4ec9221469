// The routes whose bodies are spooled to a folder of their own take every byte through the
// server's read path, whatever the size and framing: what lands on disk is what was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/test_server.hpp"

namespace http_spool_routes_test {

using testing_support::body_of;
using testing_support::byte_pattern;
using testing_support::chunked_body;
using testing_support::HttpResponse;
using testing_support::TestServer;
namespace fs = std::filesystem;

namespace {

// Gives an empty string when the file cannot be opened. Each body in this test holds at least one
// byte, so a file that was never written fails the comparison instead of passing as equal.
std::string read_whole(const fs::path& p) {
    std::string out;
    if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

}  // namespace

TEST(HttpSpoolRoutes, EveryByteOfEverySpooledRouteLandsInPlace) {
    TestServer s;
    const fs::path files = s.state().data_dir / "files";
    ASSERT_EQ(s.call("GET", "/api/files").status, 200);  // creates the file area
    fs::create_directories(files / "photos");
    HttpResponse link = s.call_json("POST", "/api/files/upload-link", {{"path", "photos"}});
    ASSERT_EQ(link.status, 200) << link.body;
    const std::string token = body_of(link)["token"];

    // Each size gets its own seed, 1 to 4, so the four bodies do not share one pattern.
    std::uint32_t seed = 0;
    for (std::size_t size : {std::size_t(1), std::size_t(65537), std::size_t(1048576), std::size_t(3 * 1048576 + 11)}) {
        const std::string body = byte_pattern(size, ++seed);
        const std::string name = "f" + std::to_string(size) + ".bin";

        HttpResponse up = s.call("POST", "/api/files/upload?name=" + name, {}, body);
        ASSERT_EQ(up.status, 200) << up.body;
        EXPECT_EQ(body_of(up)["size"], size);
        // Compared inside EXPECT_TRUE so that a mismatch prints the size, not megabytes of binary
        // data as EXPECT_EQ would.
        EXPECT_TRUE(read_whole(files / name) == body) << size;

        HttpResponse phone = s.call("POST", "/api/upload-link/" + token + "/file?name=" + name, {}, body);
        ASSERT_EQ(phone.status, 200) << phone.body;
        // The file is looked up under the name the reply gives, so the check also holds if the
        // server stores it under another name than the one sent.
        EXPECT_TRUE(read_whole(files / "photos" / std::string(body_of(phone)["savedName"])) == body) << size;

        HttpResponse chat = s.call("PUT", "/api/chat/upload?name=" + name, {}, body);
        ASSERT_EQ(chat.status, 200) << chat.body;
        // The chat route is checked by a round trip: the id from the upload reply is used to
        // download the same bytes again.
        auto id = body_of(chat)["id"].get<std::int64_t>();
        HttpResponse back = s.call("GET", "/api/chat/files/" + std::to_string(id) + "/download");
        EXPECT_TRUE(back.body == body) << size;

        // Chunked, as a client that does not know the length sends it.
        const std::string cname = "c" + name;
        // Written by hand to send no Content-Length. The "c" prefix gives the upload a file of its
        // own; under the plain name, the file stored above with the same bytes could satisfy the
        // comparison.
        HttpResponse c = s.client().raw("POST /api/files/upload?name=" + cname +
                                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                            chunked_body(body),
                                        "POST");
        ASSERT_EQ(c.status, 200) << c.body;
        EXPECT_TRUE(read_whole(files / cname) == body) << size;
    }
    // Nothing is left behind in the spool folders.
    for (const char* spool : {"upload-spool", "chat-upload-spool"}) {
        std::error_code ec;
        auto dir = s.state().data_dir / spool;
        // Waits up to about two seconds (200 times 10 ms), so a spool file may go shortly after
        // its reply. With an error code passed, is_empty gives false on failure, so a folder that
        // vanishes between the two calls only costs another round. A folder that does not exist
        // passes.
        for (int i = 0; i < 200 && fs::exists(dir) && !fs::is_empty(dir, ec); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir, ec)) << spool;
    }
}

}  // namespace http_spool_routes_test
