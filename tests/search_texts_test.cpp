#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/core/state.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace search_texts_test {

using nlohmann::json;
using testing_support::add_field;
using testing_support::add_module;
using testing_support::add_record;
using testing_support::body_of;
using testing_support::field_key;
using testing_support::TestServer;

namespace {

// The texts that the objects of a list hold under `key`.
std::vector<std::string> texts_of(const json& items, const std::string& key) {
    std::vector<std::string> out;
    for (const json& item : items) out.push_back(item.value(key, ""));
    return out;
}

}  // namespace

// A search text that holds a NUL is searched as the text before it, since SQLite ends every text
// it reads at a NUL: "张\0x" finds what "张" finds, on every route that searches the database. The
// file area compares names, and no name holds a NUL. Each route has data that it finds.
TEST(SearchTexts, ATextWithANulIsSearchedAsTheTextBeforeIt) {
    TestServer s;
    AppState& state = s.state();
    const auto admin = s.account("管理员", "admin");
    const std::int64_t m = add_module(state, "党员");
    const std::int64_t name = add_field(state, m, "姓名", "text");
    for (const char* other : {"身份证号", "所属党支部", "月收入(元)"}) add_field(state, m, other, "text");
    for (const char* person : {"张三", "李四"}) add_record(state, m, json{{field_key(name), person}});
    state.lock_db()->exec("INSERT INTO system_settings (key, value, updated_at) VALUES ('familyModuleId', ?1, 't')",
                          std::to_string(m));
    s.account("文书", "user");
    const std::int64_t clerk_id = state.lock_db()->one<std::int64_t>("SELECT id FROM users WHERE username = '文书'").value();
    auto group = s.call_json("POST", "/api/chat/groups", {{"kind", "group"}, {"name", "村务"}, {"memberIds", {clerk_id}}}, admin);
    ASSERT_EQ(group.status, 200u) << group.body;
    const std::string messages = "/api/chat/groups/" + std::to_string(body_of(group)["id"].get<std::int64_t>()) + "/messages";
    for (const char* content : {"张三来电", "李四来电"})
        ASSERT_EQ(s.call_json("POST", messages, {{"content", content}, {"kind", "text"}}, admin).status, 200u);
    // Each task also leaves an audit row that names it.
    for (const char* title : {"回访张三", "回访李四"})
        ASSERT_EQ(s.call_json("POST", "/api/tasks", {{"title", title}}, admin).status, 200u);
    testing_support::write_file(state.data_dir / "files" / "张三.txt", "x");

    const std::string module = "/api/modules/" + std::to_string(m);
    const std::string key = field_key(name);
    const std::string text = "%E5%BC%A0%00x";  // 张\0x
    auto record_names = [&](const json& b) {
        std::vector<std::string> out;
        for (const json& r : b["records"]) out.push_back(r["data"].value(key, ""));
        return out;
    };
    struct Route {
        std::string target;
        std::function<std::vector<std::string>(const json&)> found;
        std::vector<std::string> expected;
    };
    const Route routes[] = {
        {"/api/search?q=" + text,
         [](const json& b) { return b["results"].empty() ? std::vector<std::string>{} : texts_of(b["results"][0]["records"], "summary"); },
         {"张三"}},
        {module + "/records?q=" + text, record_names, {"张三"}},
        // {"<key>":{"value":"张\u0000x"}}
        {module + "/records?filters=%7B%22" + key + "%22%3A%7B%22value%22%3A%22%E5%BC%A0%5Cu0000x%22%7D%7D", record_names,
         {"张三"}},
        {"/api/quick-lookup?q=" + text, [](const json& b) { return texts_of(b["results"], "name"); }, {"张三"}},
        {"/api/chat/search?q=" + text, [](const json& b) { return texts_of(b["messages"], "content"); }, {"张三来电"}},
        {module + "/field-suggest?key=" + key + "&q=" + text,
         [](const json& b) { return b["suggestions"].get<std::vector<std::string>>(); },
         {"张三"}},
        {"/api/tasks?keyword=" + text, [](const json& b) { return texts_of(b["tasks"], "title"); }, {"回访张三"}},
        {"/api/audit-logs?keyword=" + text, [](const json& b) { return texts_of(b["logs"], "moduleName"); }, {"回访张三"}},
        {"/api/party-dues?moduleId=" + std::to_string(m) + "&keyword=" + text,
         [](const json& b) { return texts_of(b["members"], "name"); },
         {"张三"}},
        {"/api/files/search?q=" + text, [](const json& b) { return texts_of(b["results"], "name"); }, {}},
    };
    for (const Route& route : routes) {
        auto r = s.call("GET", route.target, admin);
        ASSERT_EQ(r.status, 200u) << route.target << " " << r.body;
        EXPECT_EQ(route.found(body_of(r)), route.expected) << route.target << " " << r.body;
    }
    // A keyword that holds nothing before its NUL finds nothing, as an empty one does.
    EXPECT_EQ(body_of(s.call("GET", "/api/chat/search?q=%00%E5%BC%A0", admin)), (json{{"messages", json::array()}}));
}

}  // namespace search_texts_test
