/*
 * Drives a running test server over HTTP to check how the login background picture is uploaded,
 * served and removed. An upload writes login-bg with its extension into the branding folder and
 * records the extension in the settings as bg_ext, so the tests compare three things after a
 * request: the reply, the settings and the files in the folder. They also cover refusals, a write
 * that fails, a file deleted by hand, and uploads racing with settings saves. The last test needs
 * no server and calls the version function directly on a file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "platform/autostart.hpp"
#include "server/core/authentication.hpp"
#include "server/core/settings.hpp"
#include "support/test_server.hpp"

namespace branding_test {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::TestServer;

// The fake autostart is in place before the server starts and stays until it has stopped, because
// members are built in this order and destroyed in reverse.
struct BrandingServer {
    platform::FakeAutostart autostart;  // settings saves in these tests must not touch the session
    platform::UseAutostart use{autostart};
    TestServer srv;

    fs::path branding() { return srv.state().data_dir / "branding"; }
    // `ext` goes into the query as it is, so it must need no URL escaping.
    HttpResponse upload(std::string_view ext, std::string_view bytes, const HeaderList& headers = {}) {
        return srv.call("POST", "/api/system/branding/bg?ext=" + std::string(ext), headers, bytes);
    }
    json branding_json() { return json::parse(srv.call("GET", "/api/system/branding").body); }
    // Throws if the folder does not exist, so a picture must have been uploaded first. Sorted
    // because a directory lists its entries in no fixed order.
    std::vector<std::string> branding_files() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(branding())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    HeaderList user_token() { return srv.account("wang", "user"); }
};

std::string message(const HttpResponse& r) { return json::parse(r.body).at("message").get<std::string>(); }

}  // namespace

TEST(Branding, NoBackgroundYet) {
    BrandingServer b;
    EXPECT_EQ(b.srv.call("GET", "/api/system/branding").body, R"({"bg":false,"bgVersion":0,"villageName":""})");
    HttpResponse r = b.srv.call("GET", "/api/system/branding/bg");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message(r), "未设置背景图片");
}

TEST(Branding, UploadServesThePictureWithItsType) {
    struct Case {
        const char* ext;
        const char* stored;
        const char* content_type;
    };
    // All four go to one server in turn, so each upload must also clear the file of the one
    // before. The extension is stored in lower case, and jpeg and jpg stay two file names with one
    // content type.
    const Case cases[] = {
        {"PNG", "png", "image/png"},
        {"webp", "webp", "image/webp"},
        {"jpeg", "jpeg", "image/jpeg"},
        {"Jpg", "jpg", "image/jpeg"},
    };
    BrandingServer b;
    Settings named;
    named.village_name = "青石村";
    store_settings(b.srv.state(), named);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        // The NUL and the ff byte show that the body is handled as bytes, not text; the explicit
        // length keeps the NUL.
        const std::string bytes = std::string("picture of ") + c.ext + std::string("\0\xff", 2);
        HttpResponse r = b.upload(c.ext, bytes);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.body, R"({"ok":true})");
        EXPECT_EQ(current_settings(b.srv.state()).bg_ext, c.stored);
        EXPECT_EQ(current_settings(b.srv.state()).village_name, "青石村");

        r = b.srv.call("GET", "/api/system/branding/bg");
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.decoded_body(), bytes);
        EXPECT_EQ(r.header("Content-Type"), c.content_type);
        // Only the latest picture is left.
        EXPECT_EQ(b.branding_files(), std::vector<std::string>{std::string("login-bg.") + c.stored});

        json j = b.branding_json();
        EXPECT_EQ(j["bg"], true);
        auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(b.branding() / ("login-bg." + std::string(c.stored))));
        EXPECT_EQ(j["bgVersion"], std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count());
        EXPECT_EQ(j["villageName"], "青石村");
    }
}

TEST(Branding, UploadRefusals) {
    BrandingServer b;
    HeaderList user = b.user_token();
    // 8 * 1024 * 1024 bytes, the largest body taken.
    const std::string max(8388608, 'x');
    struct Case {
        const char* what;
        std::string target;
        std::string body;
        HeaderList headers;
        unsigned status;
        std::string text;  // JSON message, or the start of a plain-text rejection
    };
    const Case cases[] = {
        {"gif", "?ext=gif", "x", {}, 400, "仅支持 jpg / png / webp 格式的图片"},
        {"leading dot", "?ext=.png", "x", {}, 400, "仅支持 jpg / png / webp 格式的图片"},
        {"empty ext", "?ext=", "x", {}, 400, "仅支持 jpg / png / webp 格式的图片"},
        {"empty body", "?ext=png", "", {}, 400, "图片内容为空"},
        {"one byte over", "?ext=png", max + "x", {}, 400, "图片不能超过 8MB,请压缩后再上传"},
        {"ext twice", "?ext=png&ext=jpg", "x", {}, 400, "Failed to deserialize query string: duplicate field `ext`"},
        // The query is decoded before the role is looked at.
        {"user without ext", "", "x", user, 400, "Failed to deserialize query string: missing field `ext`"},
        {"user", "?ext=png", "x", user, 403, "没有权限执行此操作"},
    };
    for (const auto& c : cases) {
        HttpResponse r = b.srv.call("POST", "/api/system/branding/bg" + c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // JSON refusals are compared whole; a query that cannot be decoded gives plain text, of
        // which only the start is compared.
        if (r.header("Content-Type").value_or("").starts_with("application/json"))
            EXPECT_EQ(message(r), c.text) << c.what;
        else
            EXPECT_TRUE(r.body.starts_with(c.text)) << c.what << ": " << r.body;
    }
    // No refused upload has left a trace in the settings.
    EXPECT_FALSE(current_settings(b.srv.state()).bg_ext);

    ASSERT_EQ(b.upload("png", max).status, 200u);  // exactly 8 MiB is taken
    EXPECT_EQ(fs::file_size(b.branding() / "login-bg.png"), max.size());
}

TEST(Branding, FailedWriteKeepsThePictureInUse) {
    BrandingServer b;
    ASSERT_EQ(b.upload("png", "old picture").status, 200u);
    // A folder where the new picture should go makes its write fail.
    testing_support::write_file(b.branding() / "login-bg.jpg" / "blocker", "x");
    logging::Capture logs;
    HttpResponse r = b.upload("jpg", "new picture");
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(message(r).starts_with("无法保存背景图「" + (b.branding() / "login-bg.jpg").string() + "」: "))
        << message(r);
    EXPECT_EQ(logs.count("app_lib::server::settings", "写入登录背景图失败 "), 1u);
    // The settings must still name the old file, or a read would look for the picture that was
    // never written.
    EXPECT_EQ(current_settings(b.srv.state()).bg_ext, "png");
    EXPECT_EQ(b.srv.call("GET", "/api/system/branding/bg").decoded_body(), "old picture");
    // Here login-bg.jpg is the blocking folder.
    EXPECT_EQ(b.branding_files(), (std::vector<std::string>{"login-bg.jpg", "login-bg.png"}));  // no leftover part file
}

TEST(Branding, RemovalTwiceAndAfterTheFileWentByHand) {
    BrandingServer b;
    ASSERT_EQ(b.upload("png", "picture").status, 200u);
    // The second round finds nothing to remove and must give the same reply.
    for (int i = 0; i < 2; ++i) {
        HttpResponse r = b.srv.call("DELETE", "/api/system/branding/bg");
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"ok":true})");
        EXPECT_FALSE(current_settings(b.srv.state()).bg_ext);
        EXPECT_TRUE(b.branding_files().empty());  // the folder stays, empty
    }
    ASSERT_EQ(b.upload("webp", "picture").status, 200u);
    // The settings still name webp now, but the answers follow the file: no background, and a 404
    // with another text than when none was set. Removal then still succeeds and clears the
    // setting.
    fs::remove(b.branding() / "login-bg.webp");
    EXPECT_EQ(b.branding_json()["bg"], false);
    HttpResponse r = b.srv.call("GET", "/api/system/branding/bg");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message(r), "背景图片不存在");
    EXPECT_EQ(b.srv.call("DELETE", "/api/system/branding/bg").status, 200u);
    EXPECT_FALSE(current_settings(b.srv.state()).bg_ext);

    EXPECT_EQ(b.srv.call("DELETE", "/api/system/branding/bg", b.user_token()).status, 403u);
}

TEST(Branding, PublicReadsWorkWithoutTokenInNetworkMode) {
    BrandingServer b;
    ASSERT_EQ(b.upload("png", "picture").status, 200u);
    // The last write without a token: once login is required, reads stay public while upload and
    // removal answer 401.
    ASSERT_EQ(b.srv.call_json("POST", "/api/system/settings", {{"loginRequired", true}}).status, 200u);
    EXPECT_EQ(b.srv.call("GET", "/api/system/branding").status, 200u);
    EXPECT_EQ(b.srv.call("GET", "/api/system/branding/bg").decoded_body(), "picture");
    EXPECT_EQ(b.upload("png", "other").status, 401u);
    EXPECT_EQ(b.srv.call("DELETE", "/api/system/branding/bg").status, 401u);
}

TEST(Branding, UploadsAndSettingsSavesDoNotUndoEachOther) {
    BrandingServer b;
    std::atomic<int> failures{0};
    std::atomic<int> lost{0};
    std::atomic<bool> uploading{true};
    // An upload changes bg_ext and a save changes villageName in the same settings. A save that
    // wrote back settings read before an upload would restore the old extension, which the check
    // right after the upload counts as lost.
    std::thread uploads([&] {
        HttpClient c(b.srv.port());
        for (int i = 0; i < 40; ++i) {
            const char* ext = i % 2 ? "jpg" : "png";
            if (c.request("POST", std::string("/api/system/branding/bg?ext=") + ext, {}, "picture").status != 200)
                ++failures;
            // Nobody else changes the background, so it must be the one just stored.
            else if (current_settings(b.srv.state()).bg_ext != ext)
                ++lost;
        }
        uploading = false;
    });
    std::thread saves([&] {
        HttpClient c(b.srv.port());
        // Goes on while the uploads do, with 400 as the upper limit, so that the two overlap.
        for (int i = 0; i < 400 && uploading; ++i)
            if (c.request("POST", "/api/system/settings", {{"Content-Type", "application/json"}},
                          R"({"villageName":"村)" + std::to_string(i) + R"("})")
                    .status != 200)
                ++failures;
    });
    uploads.join();
    saves.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(lost.load(), 0);
    // The last upload is i = 39, an odd number, hence jpg.
    EXPECT_EQ(current_settings(b.srv.state()).bg_ext, "jpg");
    EXPECT_EQ(b.branding_files(), std::vector<std::string>{"login-bg.jpg"});
}

TEST(Branding, VersionIsTheModificationTimeFrom1970On) {
    testing_support::TempDir dir;
    const fs::path file = dir / "login-bg.png";
    EXPECT_FALSE(background_version(file));
    testing_support::write_file(file, "x");
    const auto when = std::chrono::sys_seconds(std::chrono::seconds(1767225600)) + std::chrono::milliseconds(900);
    fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
    EXPECT_EQ(background_version(file), 1767225600);  // the fraction is dropped
    // Five seconds before 1970: such a time gives no version, like a file that does not exist.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(-5))));
    EXPECT_FALSE(background_version(file));
}

}  // namespace branding_test
