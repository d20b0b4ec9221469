/*
 * Sends requests to the system settings and map-config endpoints of a test server and checks what
 * a save touches: the reply, the stored settings, the process-wide flags and the calls recorded by
 * a fake autostart. Each test builds its own SettingsServer, acts through its helpers, then reads
 * the outcome back over HTTP or straight from the server's state. While loginRequired is false, a
 * request without account headers is accepted, so many calls here sign nobody in. Once it is true,
 * the same call gets a 401.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "platform/autostart.hpp"
#include "server/core/settings.hpp"
#include "support/test_server.hpp"

namespace settings_routes_test {

namespace {

using nlohmann::json;
using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::TestServer;

// A server whose autostart goes to a fake, so no test touches the session's real entry.
struct SettingsServer {
    // The order of these members matters. The fake has to exist before it is put to use and before
    // the server starts, and since members are destroyed in reverse, the server goes first and the
    // fake last.
    platform::FakeAutostart autostart;
    platform::UseAutostart use{autostart};
    TestServer srv;

    HeaderList account(const std::string& name, const std::string& role, const std::vector<std::string>& perms = {},
                       bool must_change_password = false) {
        return srv.account(name, role, perms, must_change_password);
    }

    HttpResponse save(const json& body, const HeaderList& headers = {}) {
        return srv.call_json("POST", "/api/system/settings", body, headers);
    }
    // A status other than 200 is recorded as a failure but does not stop the helper. The body is
    // parsed all the same, so a plain-text refusal then ends the test with a parse exception.
    json get_json(std::string_view target, const HeaderList& headers = {}) {
        HttpResponse r = srv.call("GET", target, headers);
        EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
        return json::parse(r.body);
    }
    // Reads the settings through the state instead of a request, so it needs no account and is
    // unaffected by the login mode.
    Settings stored() { return current_settings(srv.state()); }
};

// Works only on JSON refusals: a plain-text body makes the parse throw, and a JSON object without
// a message makes at() throw.
std::string message(const HttpResponse& r) { return json::parse(r.body).at("message").get<std::string>(); }

}  // namespace

// Compares the raw body rather than parsed JSON, so the key order and the difference between null
// and an empty string are pinned too.
TEST(SettingsRoutes, FreshDatabaseReadsDefaultsInKeyOrder) {
    SettingsServer s;
    HttpResponse r = s.srv.call("GET", "/api/system/settings");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body,
              R"({"apihzId":"","apihzKey":"","autoStart":false,"bgExt":null,"closeToTray":true,)"
              R"("familyHouseholdFieldId":null,"familyIdcardFieldId":null,"familyModuleId":null,)"
              R"("fieldMapLat":null,"fieldMapLng":null,"fieldMapZoom":null,"loginRequired":false,)"
              R"("tiandituTk":"","villageName":""})");
}

TEST(SettingsRoutes, SaveTrimsStoresAndUpdatesFlags) {
    SettingsServer s;
    // Twenty characters take 60 bytes in UTF-8, and the name is sent with an ideographic space and
    // two plain ones around it, 23 characters in all. A limit counted in bytes, or applied before
    // trimming, would refuse this save.
    const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
    HttpResponse r = s.save({{"villageName", " \u3000" + twenty + " "},
                             {"apihzId", " id "},
                             {"apihzKey", "\tkey\n"},
                             {"tiandituTk", " tk "},
                             {"closeToTray", false},
                             {"autoStart", true},
                             {"bgExt", "gif"},
                             {"familyModuleId", 7},
                             {"fieldMapLng", 116},
                             {"fieldMapLat", 39.9},
                             {"fieldMapZoom", 12}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    // A save reaches the flags as well as the table. The false closeToTray clears the first one,
    // while loginRequired is missing from the body and so leaves the second one off.
    EXPECT_FALSE(close_to_tray_flag.load());
    EXPECT_FALSE(lan_mode_flag.load());

    json got = s.get_json("/api/system/settings");
    EXPECT_EQ(got["villageName"], twenty);
    EXPECT_EQ(got["apihzId"], "id");
    EXPECT_EQ(got["apihzKey"], "key");
    EXPECT_EQ(got["tiandituTk"], "tk");
    EXPECT_EQ(got["bgExt"], nullptr);  // the body's bgExt is not taken
    EXPECT_EQ(got["familyModuleId"], 7);
    EXPECT_EQ(got["autoStart"], true);
    ASSERT_EQ(s.autostart.calls().size(), 1u);
    EXPECT_TRUE(s.autostart.calls()[0].enable);

    // Every signed-in user reads the map part; whole numbers keep their fraction.
    HeaderList user = s.account("wang", "user");
    // The longitude was sent as the integer 116 and prints as 116.0 because it is held as a
    // double, while the zoom stays the integer 12. The query string must not disturb the route.
    EXPECT_EQ(s.srv.call("GET", "/api/system/map-config?x=1", user).body,
              R"({"lat":39.9,"lng":116.0,"tk":"tk","zoom":12})");
}

// A field missing from the body goes back to its default instead of keeping its stored value, so a
// client has to send the full set each time. The stored bgExt is carried over, since a save does
// not take it from the body.
TEST(SettingsRoutes, EmptyBodyResetsEverythingButTheBackground) {
    SettingsServer s;
    Settings before;
    before.village_name = "青石村";
    before.auto_start = true;
    before.close_to_tray = false;
    before.bg_ext = "png";
    before.family_idcard_field_id = 3;
    before.field_map_zoom = 9;
    // Storing this way makes no autostart call, so the single call counted below comes from the
    // POST.
    store_settings(s.srv.state(), before);

    ASSERT_EQ(s.save(json::object()).status, 200u);
    Settings expected;
    expected.bg_ext = "png";
    EXPECT_EQ(s.stored(), expected);
    EXPECT_TRUE(close_to_tray_flag.load());
    ASSERT_EQ(s.autostart.calls().size(), 1u);
    EXPECT_FALSE(s.autostart.calls()[0].enable);  // the entry is removed
}

// The cases share one server, and storage is checked once after the loop. A refusal that wrote
// something would therefore fail at the end without naming its case.
TEST(SettingsRoutes, RefusalsChangeNothing) {
    SettingsServer s;
    Settings before;
    before.village_name = "旧村";
    store_settings(s.srv.state(), before);
    HeaderList user = s.account("wang", "user");
    // One character more than the longest name the save test gets accepted, so the two tests pin
    // the limit from both sides.
    const std::string twenty_one = "一二三四五六七八九十一二三四五六七八九十一";

    struct Case {
        const char* what;
        unsigned status;
        // Holds the request back until the loop runs it. The lambdas capture the test's locals by
        // reference, so the table must not outlive them.
        std::function<HttpResponse()> call;
        std::string body_start;  // the plain-text rejection's prefix, or the JSON message
    };
    const std::vector<Case> cases = {
        {"21 characters", 400, [&] { return s.save({{"villageName", twenty_one}}); }, "村庄名称最多 20 个字"},
        {"ordinary user GET", 403, [&] { return s.srv.call("GET", "/api/system/settings", user); },
         "没有权限执行此操作"},
        {"ordinary user POST", 403, [&] { return s.save({{"villageName", "x"}}, user); }, "没有权限执行此操作"},
        // The body is read before the role is looked at.
        {"id as a string", 422, [&] { return s.save({{"familyModuleId", "5"}}, user); },
         "Failed to deserialize the JSON body into the target type: familyModuleId"},
        {"key twice", 422,
         [&] {
             // Sent as raw text because a json object keeps one value per key and could not carry
             // the duplicate.
             return s.srv.call("POST", "/api/system/settings", {{"Content-Type", "application/json"}},
                               R"({"villageName":"a","villageName":"b"})");
         },
         "Failed to deserialize the JSON body into the target type: duplicate field `villageName`"},
        {"not JSON", 415,
         [&] { return s.srv.call("POST", "/api/system/settings", {{"Content-Type", "text/plain"}}, "{}"); },
         "Expected request with `Content-Type: application/json`"},
    };
    for (const auto& c : cases) {
        HttpResponse r = c.call();
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // A JSON refusal must match its message in full, a plain-text one only by its start. A
        // reply without a Content-Type is treated as plain text.
        if (r.header("Content-Type").value_or("").starts_with("application/json"))
            EXPECT_EQ(message(r), c.body_start) << c.what;
        else
            EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.what << ": " << r.body;
    }
    EXPECT_EQ(s.stored(), before);
    EXPECT_TRUE(s.autostart.calls().empty());
}

// One failed step has to sink the whole save: the name and the tray setting in the same body are
// dropped together with the autostart change.
TEST(SettingsRoutes, FailedAutostartStoresNothing) {
    SettingsServer s;
    s.autostart.set_result({platform::AutostartOutcome::NotWritten, "read-only"});
    HttpResponse r = s.save({{"autoStart", true}, {"villageName", "新村"}, {"closeToTray", false}});
    EXPECT_EQ(r.status, 400u);
    // The fake's own detail, read-only, does not appear in the message that the client gets.
    EXPECT_EQ(message(r), "写入开机自启动失败,请检查系统权限");
    EXPECT_EQ(s.stored(), Settings{});
    EXPECT_TRUE(close_to_tray_flag.load());
}

// Takes one running server from stand-alone to network mode and back. In both directions the
// request right after the save is already judged by the new mode, with no restart between.
TEST(SettingsRoutes, NetworkModeTakesEffectOnTheNextRequest) {
    SettingsServer s;
    HeaderList admin = s.account("chief", "admin");
    const HeaderList lan_host = {{"Host", "192.168.1.7:8848"}};
    // Stand-alone: the guard refuses a non-loopback Host.
    EXPECT_EQ(s.srv.call("GET", "/api/system/map-config", lan_host).status, 403u);

    ASSERT_EQ(s.save({{"loginRequired", true}}).status, 200u);
    EXPECT_TRUE(lan_mode_flag.load());
    HttpResponse r = s.srv.call("GET", "/api/system/map-config");
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(message(r), "登录已过期，请重新登录");
    // The guard lets other hosts through now; the authentication decides.
    EXPECT_EQ(s.srv.call("GET", "/api/system/map-config", lan_host).status, 401u);
    HeaderList admin_lan = admin;
    admin_lan.emplace_back("Host", "192.168.1.7:8848");
    EXPECT_EQ(s.srv.call("GET", "/api/system/settings", admin_lan).status, 200u);

    // This save needs the admin's headers, because login is still required until it has taken
    // effect.
    ASSERT_EQ(s.save({{"loginRequired", false}}, admin).status, 200u);
    EXPECT_FALSE(lan_mode_flag.load());
    EXPECT_EQ(s.srv.call("GET", "/api/system/map-config").status, 200u);
    // The same headers got a 200 in network mode. The body compared below is the guard's text, so
    // the 403 comes from the Host and not from the admin's role.
    r = s.srv.call("GET", "/api/system/settings", admin_lan);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, "Forbidden: invalid Host header");
}

TEST(SettingsRoutes, MapConfigForEveryAccount) {
    SettingsServer s;
    const std::string fresh = R"({"lat":null,"lng":null,"tk":"","zoom":null})";
    EXPECT_EQ(s.srv.call("GET", "/api/system/map-config").body, fresh);
    {
        // The inner scope gives the database lock back before the next request, which could
        // otherwise wait for a lock held by this thread.
        auto db = s.srv.state().lock_db();
        // Rows written by hand can hold text that does not fit the field: 12.5 is not a whole zoom
        // level, and JSON has no form for an infinite longitude. Both must come out as null, as if
        // they were unset.
        db->exec("INSERT OR REPLACE INTO system_settings VALUES ('fieldMapZoom', '12.5', 'x')");
        db->exec("INSERT OR REPLACE INTO system_settings VALUES ('fieldMapLng', 'inf', 'x')");
    }
    EXPECT_EQ(s.srv.call("GET", "/api/system/map-config").body, fresh);
    EXPECT_EQ(s.srv.call("GET", "/api/system/map-config", s.account("wang", "user")).body, fresh);
    // The last argument is must_change_password. Such an account is refused even here, where an
    // ordinary user without any permission is let in.
    HttpResponse r = s.srv.call("GET", "/api/system/map-config", s.account("li", "user", {}, true));
    EXPECT_EQ(r.status, 403u);
}

}  // namespace settings_routes_test
