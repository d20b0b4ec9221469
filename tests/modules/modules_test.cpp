/*
 * Tests modules, their fields and the links between modules, from request body to stored row. Most
 * route tests share one fixture with a server and an administrator: they seed rows, send a request
 * and then read tables, audit log and captured log to see what really changed. Link
 * synchronisation is called directly on the database, because its rules for transactions and
 * conflicts belong between it and its caller. The remaining tests need no server and feed literal
 * texts and rows to the body decoders, row readers and small helpers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "server/core/error.hpp"
#include "server/core/state.hpp"
#include "server/documents/document_events.hpp"
#include "server/modules/field_conversion.hpp"
#include "server/modules/fields.hpp"
#include "server/modules/module_links.hpp"
#include "server/modules/modules.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace modules_test {

namespace {

using nlohmann::json;
using testing_support::body_of;
using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::message_of;
using testing_support::TestServer;
using testing_support::add_field;
using testing_support::add_module;
using testing_support::add_record;
using testing_support::in_recycle_bin;

class ModuleRoutes : public ::testing::Test {
protected:
    TestServer srv;
    // Depends on srv being built first, so the order of these two members matters.
    HeaderList admin = srv.account("管理员甲", "admin");

    // Returns the id of the inserted row, read before the lock is released. It takes the lock
    // itself, so blocks that hold lock_db() below use their own handle instead.
    template <class... A>
    std::int64_t exec(const std::string& sql, const A&... args) {
        auto db = srv.state().lock_db();
        db->exec(sql, args...);
        return db->last_insert_rowid();
    }
    // Gives the first column of the query as T, or an empty optional when there is no row.
    // Comparing the optional with a plain value therefore also fails when the row is missing.
    template <class T, class... A>
    std::optional<T> one(const std::string& sql, const A&... args) {
        auto db = srv.state().lock_db();
        return db->one<T>(sql, args...);
    }
    // The table name is joined into the text, since SQL cannot bind one. Records in the recycle
    // bin are counted too.
    std::int64_t count(const std::string& table) { return *one<std::int64_t>("SELECT COUNT(*) FROM " + table); }
    std::vector<std::int64_t> listed_ids(const std::string& target, const HeaderList& who) {
        HttpResponse r = srv.call("GET", target, who);
        EXPECT_EQ(r.status, 200u) << r.body;
        std::vector<std::int64_t> ids;
        // Kept in a named variable because the loop holds references into it; looping over a
        // member of the temporary would leave them dangling.
        json reply = body_of(r);
        for (const json& m : reply["modules"]) ids.push_back(m["id"]);
        return ids;
    }
    HttpResponse patch_module(std::int64_t id, const json& body) {
        return srv.call_json("PATCH", "/api/modules/" + std::to_string(id), body, admin);
    }
};

}  // namespace

TEST_F(ModuleRoutes, ListFollowsStatusAndRights) {
    // A fresh database already holds one built-in module, which has to be allowed for in the lists
    // below.
    std::int64_t builtin = *one<std::int64_t>("SELECT id FROM modules WHERE is_builtin = 1");
    std::int64_t a = add_module(srv.state(), "户籍", {.append = true});
    std::int64_t off = add_module(srv.state(), "停用", {.status = "disabled", .append = true});
    add_record(srv.state(), a, "{}");
    // Must not be counted: the recordCount checked below is 1, not 2.
    add_record(srv.state(), a, "{}", in_recycle_bin);

    EXPECT_EQ(listed_ids("/api/modules", admin), (std::vector<std::int64_t>{builtin, a}));
    EXPECT_EQ(listed_ids("/api/modules?all=1", admin), (std::vector<std::int64_t>{builtin, a, off}));
    // Only the exact value 1 switches the full list on; the other spellings are accepted but give
    // the default list of two.
    for (const char* q : {"?all=true", "?all=yes", "?all=2"}) EXPECT_EQ(listed_ids(std::string("/api/modules") + q, admin).size(), 2u);

    // This user may view both modules, yet all=1 still hides the disabled one. The full list
    // therefore needs more than view rights.
    HeaderList reader = srv.account("查看员", "user", {"module:" + std::to_string(a) + ":view", "module:" + std::to_string(off) + ":view"});
    EXPECT_EQ(listed_ids("/api/modules?all=1", reader), (std::vector<std::int64_t>{a}));
    EXPECT_TRUE(listed_ids("/api/modules", srv.account("无权限", "user")).empty());

    HttpResponse r = srv.call("GET", "/api/modules", admin);
    json reply = body_of(r);
    // Index 1 is the module created above, as the built-in one comes first. The number of keys is
    // pinned as well, so adding or dropping one in the reply fails here.
    EXPECT_EQ(reply["modules"][1]["recordCount"], 1);
    EXPECT_EQ(reply["modules"][1].size(), 13u);
}

TEST_F(ModuleRoutes, CreateAndChange) {
    std::int64_t group = exec("INSERT INTO menu_groups (name, icon, sort_order, created_at, updated_at) VALUES ('组', 'x', 0, 't', 't')");
    // Twenty characters but sixty bytes in UTF-8, so the length limit is shown to count
    // characters.
    const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
    // A blank name, a name of 21 characters and a missing name share one message. A missing name
    // is thus left to the length check and not refused while the body is decoded.
    for (const json& bad : {json{{"name", "\u3000 "}}, json{{"name", twenty + "多"}}, json::object()}) {
        HttpResponse r = srv.call_json("POST", "/api/modules", bad, admin);
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(message_of(r), "模块名称长度需为 1-20 字");
    }
    // Read before the request, since the new module should be placed one after the highest
    // position so far.
    std::int64_t top = *one<std::int64_t>("SELECT MAX(sort_order) FROM modules");
    // With its two blanks the name has 22 characters and is still accepted, so trimming comes
    // before the length check.
    HttpResponse r = srv.call_json("POST", "/api/modules", {{"name", " " + twenty + " "}, {"groupId", group}}, admin);
    ASSERT_EQ(r.status, 200u) << r.body;
    json m = body_of(r)["module"];
    EXPECT_EQ(m["name"], twenty);
    EXPECT_EQ(m["icon"], "Folder");
    EXPECT_EQ(m["groupId"], group);
    EXPECT_EQ(m["sortOrder"], top + 1);
    EXPECT_EQ(m["status"], "active");
    EXPECT_EQ(m["defaultSort"], "id_desc");
    // In SQL, joining with NULL gives NULL, so this comparison also shows that none of the three
    // columns is NULL. The detail is an empty text here.
    EXPECT_EQ(one<std::string>("SELECT action || '|' || module_name || '|' || detail FROM audit_logs ORDER BY id DESC LIMIT 1"),
              "新建模块|" + twenty + "|");
    r = srv.call_json("POST", "/api/modules", {{"name", "甲"}, {"groupId", 999}}, admin);
    EXPECT_EQ(message_of(r), "所属菜单分组不存在");
    // An explicit null for icon is refused during decoding with 422, whereas leaving the key out
    // gives the default "Folder".
    EXPECT_EQ(srv.call_json("POST", "/api/modules", {{"name", "甲"}, {"icon", nullptr}}, admin).status, 422u);
    EXPECT_EQ(srv.call_json("POST", "/api/modules", {{"name", "甲"}}, srv.account("录入员", "user")).status, 403u);

    std::int64_t id = m["id"];
    std::int64_t other = add_module(srv.state(), "其他", {.append = true});
    std::int64_t plain = add_field(srv.state(), id, "姓名", "text");
    std::int64_t multi = add_field(srv.state(), id, "爱好", "multiselect");
    // The next fields each stand for one reason to refuse a grouping field: computed, already
    // deleted, and belonging to another module.
    std::int64_t age = add_field(srv.state(), id, "年龄", "computed");
    std::int64_t gone = add_field(srv.state(), id, "旧", "text");
    exec("UPDATE module_fields SET deleted_at = 't' WHERE id = ?1", gone);
    std::int64_t foreign = add_field(srv.state(), other, "外", "text");

    struct Case {
        json body;
        std::string message;  // "" = accepted
    };
    // A value of the wrong type gets a different message from one of the right type that points
    // nowhere, as "3" and 0 show for groupId. The multiselect case is the only one accepted here,
    // and nothing after it may undo it.
    const std::vector<Case> cases = {
        {{{"groupId", "3"}}, "分组 ID 不正确"},
        {{{"groupId", 0}}, "所属菜单分组不存在"},
        {{{"groupId", 1.5}}, "分组 ID 不正确"},
        {{{"groupFieldId", age}}, "派生字段（如年龄、党龄）不能作为分组字段"},
        {{{"groupFieldId", gone}}, "分组字段必须是本模块的字段"},
        {{{"groupFieldId", foreign}}, "分组字段必须是本模块的字段"},
        {{{"groupFieldId", true}}, "分组字段不正确"},
        {{{"groupFieldId", multi}}, ""},
        {{{"defaultSort", "name"}}, "默认排序值不正确（仅支持 id_desc / id_asc）"},
        {{{"status", "Active"}}, "状态不正确"},
        {{{"name", " "}}, "模块名称长度需为 1-20 字"},
    };
    for (const Case& c : cases) {
        r = patch_module(id, c.body);
        EXPECT_EQ(r.status, c.message.empty() ? 200u : 400u) << c.body.dump();
        EXPECT_EQ(message_of(r), c.message) << c.body.dump();
    }
    // The refused changes that followed the accepted one left the stored field alone.
    EXPECT_EQ(one<std::int64_t>("SELECT group_field_id FROM modules WHERE id = ?1", id), multi);

    // Absent leaves the menu group, null clears it; {} changes only updated_at.
    r = patch_module(id, json::object());
    EXPECT_EQ(body_of(r)["module"]["groupId"], group);
    // A null name counts as absent and keeps the old one, while a null groupId clears the group.
    // The negative position shows that sortOrder has no lower limit at zero.
    r = patch_module(id, {{"groupId", nullptr}, {"name", nullptr}, {"notesEnabled", false}, {"sortOrder", -3}});
    m = body_of(r)["module"];
    EXPECT_TRUE(m["groupId"].is_null());
    EXPECT_EQ(m["name"], twenty);
    EXPECT_EQ(m["notesEnabled"], false);
    EXPECT_EQ(m["sortOrder"], -3);

    // A rename stays beside a refused fund rule; a valid rule is stored as compact JSON.
    r = patch_module(id, {{"name", "新名"}, {"fundConfig", {{"kind", "one_time"}, {"amountFieldId", plain}}}});
    // The amount field must be of type number. The message names the actual type, here that of the
    // text field.
    EXPECT_EQ(message_of(r), "金额必须是「数字」类型字段，当前是「text」");
    EXPECT_EQ(one<std::string>("SELECT name FROM modules WHERE id = ?1", id), "新名");
    std::int64_t amount = add_field(srv.state(), id, "金额", "number");
    // The unknown key x is stored along with the rule. The keys come back sorted, because the JSON
    // library keeps objects in key order.
    r = patch_module(id, {{"fundConfig", {{"kind", "one_time"}, {"x", {1, 2}}, {"amountFieldId", amount}}}});
    EXPECT_EQ(body_of(r)["module"]["fundConfig"]["amountFieldId"], amount);
    EXPECT_EQ(one<std::string>("SELECT fund_config FROM modules WHERE id = ?1", id),
              R"({"amountFieldId":)" + std::to_string(amount) + R"(,"kind":"one_time","x":[1,2]})");
    r = patch_module(id, {{"fundConfig", nullptr}});
    EXPECT_TRUE(body_of(r)["module"]["fundConfig"].is_null());

    // Body checks come before the lookup.
    EXPECT_EQ(message_of(patch_module(9999, {{"status", "x"}})), "状态不正确");
    // An empty body passes the body checks, so this request reaches the lookup and gets the 404.
    r = patch_module(9999, json::object());
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message_of(r), "模块不存在");
}

// Gives one module a row in the tables that may refer to it, forces a failed deletion first and
// then a successful one. A second module holds the rows that must survive.
TEST_F(ModuleRoutes, DeleteCascade) {
    std::int64_t m = add_module(srv.state(), "低保", {.append = true});
    std::int64_t keep = add_module(srv.state(), "保留", {.append = true});
    const std::string ms = std::to_string(m);
    std::int64_t f = add_field(srv.state(), m, "身份证", "idcard");
    // The index belongs to a field of the module and is looked up by the same name function later,
    // so the deletion has to drop it too.
    exec("CREATE INDEX " + plain_index_name(m, f) + " ON module_records (json_extract(data,'$.f" + std::to_string(f) + "'))");
    std::int64_t r1 = add_record(srv.state(), m, "{}");
    add_record(srv.state(), m, "{}", in_recycle_bin);
    // The control record: together with its note it shows that the deletes are limited to the
    // module and do not empty the tables.
    std::int64_t kept_record = add_record(srv.state(), keep, "{}");
    exec("INSERT INTO record_notes (record_id, visit_date, content, created_at) VALUES (?1, 'd', 'c', 't')", r1);
    exec("INSERT INTO record_notes (record_id, visit_date, content, created_at) VALUES (?1, 'd', 'c', 't')", kept_record);
    exec("INSERT INTO party_dues (record_id, year, month, amount, created_at, updated_at) VALUES (?1, 2026, 1, 1, 't', 't')", r1);
    exec("INSERT INTO field_plots (label, points, module_id, created_at, updated_at) VALUES ('p', '[]', ?1, 't', 't')", m);
    exec("INSERT INTO reminder_rules (module_id, field_id, created_at) VALUES (?1, ?2, 't')", m, f);
    std::int64_t c1 = exec("INSERT INTO cert_templates (name, module_id, file_path, created_at, updated_at) VALUES ('c', ?1, 'x', 't', 't')", m);
    std::int64_t c2 = exec("INSERT INTO cert_templates (name, module_id, file_path, created_at, updated_at) VALUES ('c', ?1, 'x', 't', 't')", m);
    std::int64_t rp = exec("INSERT INTO report_templates (name, module_id, mapping, created_at) VALUES ('r', ?1, '{}', 't')", m);
    exec("INSERT INTO fill_links (module_id, token, created_at, updated_at) VALUES (?1, 'tok', 't', 't')", m);
    std::int64_t role = exec("INSERT INTO roles (name, remark, created_at, updated_at) VALUES ('r', '', 't', 't')");
    // The third right belongs to a module whose id merely starts with the same digits. For id 2 it
    // would be "module:25:view", which a careless prefix match on "module:2" would remove as well.
    for (const std::string& perm : {"module:" + ms + ":view", "module:" + ms + ":add", "module:" + ms + "5:view"})
        exec("INSERT INTO role_permissions (role_id, perm) VALUES (?1, ?2)", role, perm);
    // The module stands on the benefit side here and the kept module on the other. In module_links
    // below it is the related side, so such rows must go even though their other module stays.
    exec("INSERT INTO compliance_alerts (death_module_id, death_record_id, death_id_card, benefit_module_id, benefit_record_id, "
         "detected_at, updated_at) VALUES (?1, 1, 'x', ?2, 2, 't', 't')",
         keep, m);
    exec("INSERT INTO compliance_whitelist (id_card, benefit_module_id, created_at) VALUES ('x', ?1, 't')", m);
    exec("INSERT INTO module_views (module_id, name, created_at, updated_at) VALUES (?1, 'v', 't', 't')", m);
    exec("INSERT INTO module_links (name, primary_module_id, primary_field_id, related_module_id, related_field_id, created_at, "
         "updated_at) VALUES ('l', ?1, 1, ?2, 2, 't', 't')",
         keep, m);
    exec("INSERT INTO home_stat_cards (module_id, title, metric_type, created_at, updated_at) VALUES (?1, 'c', 'total', 't', 't')", m);
    exec("INSERT INTO alert_rules (module_id, name, date_field_key, due_type, created_at, updated_at) VALUES (?1, 'a', 'f1', 'd', 't', 't')", m);
    exec("INSERT INTO compliance_modules (module_id, role, idcard_field_key, created_at, updated_at) VALUES (?1, 'benefit', 'f1', 't', 't')", m);
    // Two settings point at the module from outside its own tables: the family module id, and the
    // module bound in the configuration of the party dues.
    exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('familyModuleId', ?1, 't')", ms);
    exec("INSERT OR REPLACE INTO party_dues_config (id, updated_at, field_bindings) VALUES (1, 't', ?1)", R"({"moduleId":)" + ms + "}");

    const std::filesystem::path dir = srv.state().data_dir;
    // Certificate files come first in the order of their ids, then report files, which is why
    // index 2 is the report.
    std::vector<std::filesystem::path> files = module_template_files(dir, {c1, c2}, {rp});
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], dir / "cert_templates" / (std::to_string(c1) + ".docx"));
    EXPECT_EQ(files[2], dir / "templates" / (std::to_string(rp) + ".xlsx"));
    testing_support::write_file(files[0], "docx");
    // One expected file is left out on purpose, so the deletion must cope with a file that is not
    // there.
    testing_support::write_file(files[2], "xlsx");  // files[1] is already missing

    // A failure forced in the middle of the cascade changes neither the database nor the files.
    exec("CREATE TRIGGER fail_fill BEFORE DELETE ON fill_links BEGIN SELECT RAISE(ABORT, 'forced'); END");
    // The trigger aborts one DELETE inside the cascade, which must undo the steps before it as
    // well.
    HttpResponse r = srv.call("DELETE", "/api/modules/" + ms, admin);
    EXPECT_EQ(r.status, 500u);
    // Two records of the module, one of them in the recycle bin, and one of the kept module.
    EXPECT_EQ(count("module_records"), 3);
    EXPECT_EQ(count("cert_templates"), 2);
    EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM role_permissions WHERE role_id = ?1", role), 3);
    // Dropping an index is part of the transaction in SQLite, so the index must be back after the
    // failure.
    EXPECT_TRUE(one<std::string>("SELECT sql FROM sqlite_master WHERE name = ?1", plain_index_name(m, f)).has_value());
    // A file cannot be rolled back, so files may only be removed once the database part has
    // succeeded.
    EXPECT_TRUE(std::filesystem::exists(files[0]));
    exec("DROP TRIGGER fail_fill");

    logging::Capture cap;
    r = srv.call("DELETE", "/api/modules/" + ms, admin);
    ASSERT_EQ(r.status, 200u) << r.body;
    // The count of 2 includes the record from the recycle bin.
    EXPECT_EQ(body_of(r), json({{"ok", true}, {"deletedRecords", 2}, {"partyDuesUnbound", true}, {"familyConfigCleared", true}}));
    // The rows in these tables were all tied to the deleted module, so zero is the right count for
    // each of them.
    for (const char* table : {"party_dues", "field_plots", "reminder_rules", "cert_templates", "report_templates", "fill_links",
                              "compliance_alerts", "compliance_whitelist", "module_views", "module_links", "home_stat_cards",
                              "alert_rules", "compliance_modules"})
        EXPECT_EQ(count(table), 0) << table;
    EXPECT_EQ(count("module_records"), 1);
    EXPECT_EQ(count("record_notes"), 1);
    EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM module_fields WHERE module_id = ?1", m), 0);
    EXPECT_EQ(one<std::string>("SELECT group_concat(perm) FROM role_permissions WHERE role_id = ?1", role), "module:" + ms + "5:view");
    EXPECT_FALSE(one<std::string>("SELECT sql FROM sqlite_master WHERE name = ?1", plain_index_name(m, f)).has_value());
    EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM system_settings WHERE key LIKE 'family%' AND value != ''"), 0);
    // The configuration row stays and only its binding becomes NULL. Had the row been deleted, the
    // query would give no value and the comparison would fail.
    EXPECT_EQ(one<std::int64_t>("SELECT field_bindings IS NULL FROM party_dues_config"), 1);
    EXPECT_FALSE(one<std::int64_t>("SELECT 1 FROM modules WHERE id = ?1", m).has_value());
    for (const auto& file : files) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    EXPECT_TRUE(cap.contains("app_lib::server::modules", "模块 " + ms + " 已删除（2 条记录、2 份证明模板、1 份报表模板）"));
    // The record id is NULL for a module deletion. Without COALESCE the joined text would be NULL
    // as a whole.
    EXPECT_EQ(one<std::string>("SELECT action || '|' || module_name || '|' || detail || '|' || COALESCE(record_id, 'none') "
                               "FROM audit_logs ORDER BY id DESC LIMIT 1"),
              "删除模块|低保|连同 2 条数据|none");

    r = srv.call("DELETE", "/api/modules/" + ms, admin);
    EXPECT_EQ(message_of(r), "模块不存在");
    std::int64_t builtin = *one<std::int64_t>("SELECT id FROM modules WHERE is_builtin = 1");
    r = srv.call("DELETE", "/api/modules/" + std::to_string(builtin), admin);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "内置模块（如党费缴纳）不可删除");
    // The id does not exist, yet the answer is 403 and not 404, so rights are checked before the
    // module is looked up.
    EXPECT_EQ(srv.call("DELETE", "/api/modules/9999", srv.account("录入员", "user")).status, 403u);
}

// ---- Module links ------------------------------------------------------------------------------

TEST_F(ModuleRoutes, LinkDefinitions) {
    std::int64_t a = add_module(srv.state(), "户籍", {.append = true});
    std::int64_t b = add_module(srv.state(), "企业", {.append = true});
    std::int64_t fa = add_field(srv.state(), a, "身份证", "idcard");
    std::int64_t fb = add_field(srv.state(), b, "法人身份证", "idcard");
    std::int64_t age = add_field(srv.state(), b, "年龄", "computed");
    std::int64_t gone = add_field(srv.state(), b, "旧", "text");
    exec("UPDATE module_fields SET deleted_at = 't' WHERE id = ?1", gone);
    // Builds a valid request and replaces or adds only the given keys, so a refused case has a
    // single cause. The name is padded to show that it is trimmed before it is stored.
    auto body = [&](json extra) {
        json j = {{"name", " 关联企业 "}, {"primaryModuleId", a}, {"primaryFieldId", fa}, {"relatedModuleId", b}, {"relatedFieldId", fb}};
        for (auto& [k, v] : extra.items()) j[k] = v;
        return j;
    };
    const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
    struct Case {
        json extra;
        std::string message;
    };
    // displayFieldIds and syncFieldPairs are texts that hold JSON. Display ids must be an array of
    // integers, so "[1.5]" and "[\"1\"]" fail although they are valid JSON. A field that belongs
    // to a different module than the one named is reported like a deleted one.
    const std::vector<Case> cases = {
        {{{"name", " "}}, "关联名称长度需为 1-20 字"},
        {{{"name", twenty + "多"}}, "关联名称长度需为 1-20 字"},
        {{{"displayFieldIds", "[1.5]"}}, "展示字段列表不是合法 JSON"},
        {{{"displayFieldIds", "[\"1\"]"}}, "展示字段列表不是合法 JSON"},
        {{{"displayFieldIds", "{}"}}, "展示字段列表不是合法 JSON"},
        {{{"primaryFieldId", fb}}, "字段不存在或已删除"},
        {{{"relatedFieldId", gone}}, "字段不存在或已删除"},
        {{{"relatedModuleId", 9999}}, "字段不存在或已删除"},
        {{{"relatedFieldId", age}}, "派生字段没有真实值，不能作为关联键"},
        {{{"syncMode", "View"}}, "sync_mode 必须是 view 或 sync_on_update"},
        {{{"syncMode", "view "}}, "sync_mode 必须是 view 或 sync_on_update"},
        {{{"syncFieldPairs", "[1,"}}, "sync_field_pairs 不是合法 JSON"},
        {{{"syncFieldPairs", "{}"}}, "sync_field_pairs 必须是数组"},
    };
    for (const Case& c : cases) {
        HttpResponse r = srv.call_json("POST", "/api/module-links", body(c.extra), admin);
        EXPECT_EQ(r.status, 400u) << c.extra.dump();
        EXPECT_EQ(message_of(r), c.message) << c.extra.dump();
    }
    // A real array in place of the text already fails in decoding, so the status is 422 and not
    // the 400 of the cases above.
    EXPECT_EQ(srv.call_json("POST", "/api/module-links", body({{"displayFieldIds", json::array()}}), admin).status, 422u);

    // The pairs only have to form an array; its items are not checked here, so [1,"x"] is stored.
    // The blank inside "[3, 4]" shows that the text is kept as sent.
    HttpResponse r = srv.call_json("POST", "/api/module-links",
                                   body({{"displayFieldIds", "[3, 4]"}, {"syncMode", "sync_on_update"}, {"syncFieldPairs", "[1,\"x\"]"},
                                         {"enabled", false}}),
                                   admin);
    ASSERT_EQ(r.status, 200u) << r.body;
    json link = body_of(r)["link"];
    // The id cannot be known beforehand and is taken from the reply itself. Everything else is
    // compared as a whole object, so an extra or missing key fails.
    EXPECT_EQ(link, json({{"id", link["id"]}, {"name", "关联企业"}, {"primaryModuleId", a}, {"primaryFieldId", fa},
                          {"relatedModuleId", b}, {"relatedFieldId", fb}, {"displayFieldIds", "[3, 4]"}, {"enabled", false},
                          {"sortOrder", 1}, {"syncMode", "sync_on_update"}, {"syncFieldPairs", "[1,\"x\"]"},
                          {"primaryModuleName", "户籍"}, {"relatedModuleName", "企业"}, {"primaryFieldName", "身份证"},
                          {"relatedFieldName", "法人身份证"}}));
    std::int64_t id = link["id"];
    const std::string path = "/api/module-links/" + std::to_string(id);
    EXPECT_EQ(one<std::string>("SELECT action || '|' || module_name FROM audit_logs ORDER BY id DESC LIMIT 1"), "新建模块关联|关联企业");

    // A change without the optional keys resets them; a self-link is fine.
    r = srv.call_json("PATCH", path,
                      {{"name", "同户"}, {"primaryModuleId", a}, {"primaryFieldId", fa}, {"relatedModuleId", a}, {"relatedFieldId", fa}},
                      admin);
    // The request replaces the definition: the list texts, the mode and the enabled flag fall back
    // to their defaults, while sortOrder keeps its value.
    link = body_of(r)["link"];
    EXPECT_EQ(link["displayFieldIds"], "[]");
    EXPECT_EQ(link["syncFieldPairs"], "[]");
    EXPECT_EQ(link["syncMode"], "view");
    EXPECT_EQ(link["enabled"], true);
    EXPECT_EQ(link["sortOrder"], 1);
    // For link changes record_id holds the id of the link, and the flag is written as the word
    // true.
    EXPECT_EQ(one<std::string>("SELECT action || '|' || module_name || '|' || record_id || '|' || detail FROM audit_logs ORDER BY id DESC LIMIT 1"),
              "修改模块关联|同户|" + std::to_string(id) + "|sync_mode=view, enabled=true");

    // 404 only after validation.
    EXPECT_EQ(message_of(srv.call_json("PATCH", "/api/module-links/9999", body({{"name", ""}}), admin)), "关联名称长度需为 1-20 字");
    r = srv.call_json("PATCH", "/api/module-links/9999", body({}), admin);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message_of(r), "关联不存在");

    // After its primary field is deleted the link is still listed with the old field name.
    exec("UPDATE module_fields SET deleted_at = 't' WHERE id = ?1", fa);
    // Reading the list does not filter by the state of the field, so a link whose key field is
    // gone can still be seen and changed.
    r = srv.call("GET", "/api/module-links", admin);
    EXPECT_EQ(body_of(r)["links"][0]["primaryFieldName"], "身份证");

    // The right to manage one of the linked modules is not enough. The four requests use valid
    // bodies and an existing link, so only the rights can cause the 403.
    HeaderList user = srv.account("录入员", "user", {"module:" + std::to_string(a) + ":manage"});
    EXPECT_EQ(srv.call("GET", "/api/module-links", user).status, 403u);
    EXPECT_EQ(srv.call_json("POST", "/api/module-links", body({}), user).status, 403u);
    EXPECT_EQ(srv.call_json("PATCH", path, body({}), user).status, 403u);
    EXPECT_EQ(srv.call("DELETE", path, user).status, 403u);

    r = srv.call("DELETE", path, admin);
    EXPECT_EQ(body_of(r), json({{"ok", true}}));
    EXPECT_EQ(one<std::string>("SELECT action || '|' || module_name FROM audit_logs ORDER BY id DESC LIMIT 1"), "删除模块关联|同户");
    // Deleting the same link a second time finds nothing and says so.
    EXPECT_EQ(message_of(srv.call("DELETE", path, admin)), "关联不存在");
}

// ---- Related records and synchronisation ------------------------------------------------------

namespace {

// Inserts a link directly and skips the checks of the route. The parameters are name, primary
// module and field, related module and field, enabled, position, mode and pairs, in that order.
std::string link_sql() {
    return "INSERT INTO module_links (name, primary_module_id, primary_field_id, related_module_id, related_field_id, enabled, "
           "sort_order, sync_mode, sync_field_pairs, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 't', 't')";
}

}  // namespace

TEST_F(ModuleRoutes, RelatedRecords) {
    std::int64_t a = add_module(srv.state(), "户籍", {.append = true});
    std::int64_t b = add_module(srv.state(), "企业", {.append = true});
    std::int64_t off = add_module(srv.state(), "停用", {.status = "disabled", .append = true});
    std::int64_t hidden = add_module(srv.state(), "保密", {.append = true});
    std::int64_t fa = add_field(srv.state(), a, "编号", "text");
    std::int64_t fb = add_field(srv.state(), b, "编号", "text");
    std::int64_t foff = add_field(srv.state(), off, "编号", "text");
    std::int64_t fh = add_field(srv.state(), hidden, "编号", "text");
    const std::string ka = "f" + std::to_string(fa), kb = "f" + std::to_string(fb);
    // Five links start from the same field: to the module itself, to an ordinary module, to a
    // disabled one, to one the plain user may not view, and one that is switched off. Their
    // positions set the order of the groups below.
    exec(link_sql(), "自身", a, fa, a, fa, 1, 1, "view", "[]");
    exec(link_sql(), "企业", a, fa, b, fb, 1, 2, "view", "[]");
    exec(link_sql(), "停用", a, fa, off, foff, 1, 3, "view", "[]");
    exec(link_sql(), "保密", a, fa, hidden, fh, 1, 4, "view", "[]");
    exec(link_sql(), "关闭", a, fa, b, fb, 0, 5, "view", "[]");

    // Stored as a number on purpose. Its value is turned into the text "12" for the search, so it
    // finds the twin that holds the text.
    std::int64_t rec = add_record(srv.state(), a, json{{ka, 12}}.dump());
    std::int64_t twin = add_record(srv.state(), a, json{{ka, "12"}}.dump());
    add_record(srv.state(), a, json{{ka, "12"}}.dump(), in_recycle_bin);
    // More than the 100 records a group returns, so that total and hasMore can differ from the
    // length of the list.
    for (int i = 0; i < 150; ++i) add_record(srv.state(), b, json{{kb, "12"}}.dump());
    add_record(srv.state(), b, json{{kb, 12}}.dump());  // a number never matches the bound text
    // Holds another value at first and matches nothing. Its data is made unreadable later in the
    // test.
    std::int64_t broken = exec("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, 'c', 'u')", b,
                               json{{kb, "77"}}.dump());
    add_record(srv.state(), off, json{{"f" + std::to_string(foff), "12"}}.dump());
    add_record(srv.state(), hidden, json{{"f" + std::to_string(fh), "12"}}.dump());

    HttpResponse r = srv.call("GET", "/api/records/" + std::to_string(rec) + "/related", admin);
    ASSERT_EQ(r.status, 200u) << r.body;
    json groups = body_of(r)["groups"];
    ASSERT_EQ(groups.size(), 3u);  // self, 企业, 保密 (the disabled module and the closed link are left out)
    EXPECT_EQ(groups[0]["link"]["name"], "自身");
    // The self-link leaves out the record that was asked for as well as the copy in the recycle
    // bin, so only the twin remains.
    EXPECT_EQ(groups[0]["total"], 1);
    EXPECT_EQ(groups[0]["records"][0]["id"], twin);
    // total counts the matches beyond the returned hundred; the record with the number 12 is not
    // among them.
    EXPECT_EQ(groups[1]["total"], 150);
    EXPECT_EQ(groups[1]["hasMore"], true);
    EXPECT_EQ(groups[1]["records"].size(), 100u);
    // Records come in ascending order of id, so the cut keeps the oldest ones.
    EXPECT_LT(groups[1]["records"][0]["id"].get<std::int64_t>(), groups[1]["records"][99]["id"].get<std::int64_t>());
    EXPECT_EQ(groups[1]["fields"][0]["id"], fb);

    // A user without the view right of a related module does not get its group.
    HeaderList user = srv.account("查看员", "user", {"module:" + std::to_string(a) + ":view", "module:" + std::to_string(b) + ":view"});
    r = srv.call("GET", "/api/records/" + std::to_string(rec) + "/related", user);
    EXPECT_EQ(body_of(r)["groups"].size(), 2u);
    // Without the view right on the module of the record itself the request is refused, rather
    // than answered with an empty list.
    r = srv.call("GET", "/api/records/" + std::to_string(rec) + "/related", srv.account("无权限", "user"));
    EXPECT_EQ(r.status, 403u);

    // Exactly 100 matches: no more to show; stored data that is not JSON reads as null.
    exec("UPDATE module_records SET data = json_set(data, '$." + kb + "', '99') WHERE id IN "
         "(SELECT id FROM module_records WHERE module_id = ?1 ORDER BY id LIMIT 50)", b);
    // The trigger reacts to updates of module_records, so it is dropped before the next statement
    // stores text that is not JSON.
    exec("DROP TRIGGER IF EXISTS trg_module_records_fts_au");
    exec("UPDATE module_records SET data = '{broken' WHERE id = ?1", broken);
    r = srv.call("GET", "/api/records/" + std::to_string(twin) + "/related", admin);
    groups = body_of(r)["groups"];
    // One record of the related module is now unreadable, and the query over that module must
    // still answer.
    ASSERT_EQ(groups.size(), 3u) << r.body;
    // 50 of the 150 matches were moved to another value, which leaves exactly the size of one
    // page. hasMore must be false there, so it may not be derived from a full page alone.
    EXPECT_EQ(groups[1]["total"], 100);
    EXPECT_EQ(groups[1]["hasMore"], false);

    // An empty text, an array and a boolean give no value to search for, so there are no groups at
    // all. The values are raw JSON, put into the record text unchanged.
    for (const std::string& v : {std::string("\"\""), std::string("[\"12\"]"), std::string("true")}) {
        std::int64_t odd = add_record(srv.state(), a, "{\"" + ka + "\":" + v + "}");
        r = srv.call("GET", "/api/records/" + std::to_string(odd) + "/related", admin);
        EXPECT_TRUE(body_of(r)["groups"].empty()) << v;
    }
    std::int64_t trashed = add_record(srv.state(), a, "{}", in_recycle_bin);
    // A record in the recycle bin is reported exactly like an id that never existed.
    for (std::int64_t id : {trashed, std::int64_t(999999)}) {
        r = srv.call("GET", "/api/records/" + std::to_string(id) + "/related", admin);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(message_of(r), "记录不存在");
    }
}

// Pins the notation used for old and new values in the audit detail of a synchronisation, where
// the tag keeps the number 12 apart from the text "12".
TEST(SyncNotation, TaggedValues) {
    struct Case {
        json value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {nullptr, "Null"},
        {true, "Bool(true)"},
        {12, "Number(12)"},
        {2.5, "Number(2.5)"},
        {"甲\"\\\n\r\t", R"(String("甲\"\\\n\r\t"))"},
        {std::string("a\0b", 3), R"(String("a\0b"))"},
        {"\x01\x7f\u200b", R"(String("\u{1}\u{7f}\u{200b}"))"},
        {json({1, "x"}), R"(Array [Number(1), String("x")])"},
        {json::array(), "Array []"},
        {json({{"b", 1}, {"a", nullptr}}), R"(Object {"a": Null, "b": Number(1)})"},
    };
    for (const Case& c : cases) EXPECT_EQ(tagged_value(c.value), c.text) << c.value.dump();
}

// Follows one change of a primary record through the diff, the write, a conflict and a failure.
// The blocks build on each other, so r1 holds the new values after the first write and the old
// ones after the second.
TEST_F(ModuleRoutes, LinkSynchronisation) {
    std::int64_t a = add_module(srv.state(), "户籍", {.append = true});
    std::int64_t b = add_module(srv.state(), "低保", {.append = true});
    std::int64_t card = add_field(srv.state(), a, "身份证", "idcard");
    std::int64_t phone = add_field(srv.state(), a, "电话", "phone");
    std::int64_t addr = add_field(srv.state(), a, "住址", "address");
    std::int64_t bcard = add_field(srv.state(), b, "身份证", "idcard");
    std::int64_t bphone = add_field(srv.state(), b, "电话", "phone");
    std::int64_t baddr = add_field(srv.state(), b, "住址", "address");
    auto k = [](std::int64_t id) { return "f" + std::to_string(id); };
    // Builds the stored text of a pair list, so that several links can use different field
    // mappings.
    auto pairs = [](std::vector<std::pair<std::int64_t, std::int64_t>> ps) {
        json arr = json::array();
        for (auto [p, r] : ps) arr.push_back({{"primaryFieldId", p}, {"relatedFieldId", r}});
        return arr.dump();
    };
    // Only the first two links can have an effect: the third merely displays, and the fourth
    // synchronises but has no pairs.
    exec(link_sql(), "电话联动", a, card, b, bcard, 1, 1, "sync_on_update", pairs({{phone, bphone}}));
    exec(link_sql(), "住址联动", a, card, b, bcard, 1, 2, "sync_on_update", pairs({{addr, baddr}}));
    exec(link_sql(), "仅展示", a, card, b, bcard, 1, 3, "view", pairs({{phone, bphone}}));
    exec(link_sql(), "空", a, card, b, bcard, 1, 4, "sync_on_update", "[]");

    const std::string id = "110101199003074518";
    std::int64_t r1 = add_record(srv.state(), b, json{{k(bcard), id}, {k(bphone), "1"}, {k(baddr), "旧址"}}.dump());
    // Matches by card but has neither target field. It must yield no diff items, so
    // synchronisation does not add keys to a record.
    std::int64_t r2 = add_record(srv.state(), b, json{{k(bcard), id}}.dump());  // lacks both related fields
    add_record(srv.state(), b, json{{k(bcard), id}, {k(bphone), "1"}}.dump(), in_recycle_bin);
    // The card is the same in both versions while phone and address differ, so each of the two
    // active links has one change to pass on.
    json old_data = {{k(card), id}, {k(phone), "1"}, {k(addr), "旧址"}};
    json new_data = {{k(card), id}, {k(phone), "2"}, {k(addr), "新址"}};

    {
        // The lock is limited to this block, because exec() below takes it again.
        auto db = srv.state().lock_db();
        std::vector<SyncDiffItem> items = compute_diff(*db, a, old_data, new_data);
        // One item for each changed field of r1. The record without the fields and the one in the
        // recycle bin add nothing.
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(link_sync_change_json(items),
                  json::parse(R"([{"fieldKey":")" + k(bphone) + R"(","linkName":"电话联动","newValue":"2","oldValue":"1","relatedModuleId":)" +
                              std::to_string(b) + R"(,"relatedModuleName":"低保","relatedRecordId":)" + std::to_string(r1) +
                              R"(},{"fieldKey":")" + k(baddr) + R"(","linkName":"住址联动","newValue":"新址","oldValue":"旧址","relatedModuleId":)" +
                              std::to_string(b) + R"(,"relatedModuleName":"低保","relatedRecordId":)" + std::to_string(r1) + "}]"));
        // Unchanged values, a numeric match value and a cleared field.
        EXPECT_TRUE(compute_diff(*db, a, old_data, old_data).empty());
        json numeric = new_data;
        // The value used for matching must be text. With a number no related record is searched
        // for, even though phone and address changed.
        numeric[k(card)] = 110101;
        EXPECT_TRUE(compute_diff(*db, a, old_data, numeric).empty());
        json cleared = old_data;
        // A key that vanished counts as a change to null, so clearing a field is passed on as
        // well.
        cleared.erase(k(phone));
        items = compute_diff(*db, a, old_data, cleared);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(items[0].new_value.is_null());
        // Without old data the new values count as changed, so both links produce an item.
        EXPECT_EQ(compute_diff(*db, a, nullptr, new_data).size(), 2u);
    }

    // A stored related key that is unsafe for SQL skips its links with the warning.
    exec("UPDATE module_fields SET field_key = ?1 WHERE id = ?2", "f1') OR 1=1 --", bcard);
    {
        logging::Capture cap;
        auto db = srv.state().lock_db();
        EXPECT_TRUE(compute_diff(*db, a, old_data, new_data).empty());
        // The warning is the one for a deleted field and is given once per link, as both links use
        // this key for matching. Skipping keeps the stored text out of the SQL that is built from
        // field keys.
        EXPECT_TRUE(cap.contains("app_lib::server::module_links", "module_links.compute_diff: 关联 '电话联动' 引用了已删字段，本次跳过整条联动同步"));
        EXPECT_TRUE(cap.contains("app_lib::server::module_links", "关联 '住址联动' 引用了已删字段"));
    }
    exec("UPDATE module_fields SET field_key = ?1 WHERE id = ?2", k(bcard), bcard);

    // Two links on one record: one UPDATE, one audit row, one count.
    {
        auto db = srv.state().lock_db();
        // sync_after_update is used inside a transaction of its caller and the caller commits, so
        // the primary change and the related ones stand or fall together.
        sql::Transaction tx(*db);
        // 7 is the id of the primary record, which appears only in messages here, and 42 is the
        // acting user, which ends up in updated_by.
        SyncOutcome out = sync_after_update(*db, a, 7, 42, "管理员甲", old_data, new_data);
        tx.commit();
        // Counts records, not links or fields: both items belong to r1.
        EXPECT_EQ(out.synced, 1);
        EXPECT_EQ(out.conflicts, 0);
    }
    json stored = json::parse(*one<std::string>("SELECT data FROM module_records WHERE id = ?1", r1));
    EXPECT_EQ(stored[k(bphone)], "2");
    EXPECT_EQ(stored[k(baddr)], "新址");
    EXPECT_EQ(one<std::int64_t>("SELECT updated_by FROM module_records WHERE id = ?1", r1), 42);
    // Compared as text, so r2 was not even written again in another form.
    EXPECT_EQ(one<std::string>("SELECT data FROM module_records WHERE id = ?1", r2), (json{{k(bcard), id}}.dump()));
    // The changes of both links are joined by "; " in one detail, but only the first link is named
    // in it. A second audit row is not visible here, as one() reads just the first.
    EXPECT_EQ(one<std::string>("SELECT action || '|' || module_name || '|' || record_id || '|' || detail FROM audit_logs "
                               "WHERE action = '联动修改'"),
              "联动修改|低保|" + std::to_string(r1) + "|联动同步 来自 主记录#7（链接: 电话联动）：" + k(bphone) +
                  " String(\"1\")→String(\"2\"); " + k(baddr) + " String(\"旧址\")→String(\"新址\")");

    // A record changed after the diff was read is a conflict: writing the first related record makes
    // a trigger (standing in for another writer) touch the second one.
    std::int64_t r3 = add_record(srv.state(), b, json{{k(bcard), id}, {k(bphone), "2"}}.dump());
    // The ids are joined into the text because SQLite allows no bound parameters in a trigger. The
    // inner UPDATE sets updated_at and not data, so it does not fire the trigger again.
    exec("CREATE TRIGGER bump AFTER UPDATE OF data ON module_records WHEN NEW.id = " + std::to_string(r1) +
         " BEGIN UPDATE module_records SET updated_at = 'other' WHERE id = " + std::to_string(r3) + "; END");
    {
        logging::Capture cap;
        auto db = srv.state().lock_db();
        sql::Transaction tx(*db);
        // Old and new are swapped to undo the first change. Both records are read for the diff
        // first; writing r1 then alters updated_at of r3, so the write to r3 no longer finds the
        // state that was read.
        SyncOutcome out = sync_after_update(*db, a, 7, 42, "管理员甲", new_data, old_data);
        tx.commit();
        // A conflict is counted and logged but is no error: r1 stays written and the transaction
        // can be committed.
        EXPECT_EQ(out.synced, 1);
        EXPECT_EQ(out.conflicts, 1);
        EXPECT_TRUE(cap.contains("app_lib::server::module_links", "sync_after_update 乐观锁冲突：关联记录 #" + std::to_string(r3) +
                                                                      " 在主记录 #7 改前后被另外的 UPDATE 改过"));
    }
    exec("DROP TRIGGER bump");
    // The record in conflict keeps its own value instead of being overwritten.
    EXPECT_EQ(json::parse(*one<std::string>("SELECT data FROM module_records WHERE id = ?1", r3))[k(bphone)], "2");

    // A failing UPDATE ends the call with the 500; the caller's transaction rolls everything back.
    exec("CREATE TRIGGER fail_sync BEFORE UPDATE OF data ON module_records WHEN NEW.updated_by = 44 BEGIN "
         "SELECT RAISE(ABORT, 'forced'); END");
    std::string before = *one<std::string>("SELECT data FROM module_records WHERE id = ?1", r1);
    {
        auto db = srv.state().lock_db();
        sql::Transaction tx(*db);
        // Stands for the caller's own write before the synchronisation. It must disappear together
        // with the related writes.
        db->exec("UPDATE module_records SET updated_at = 'primary' WHERE id = ?1", r2);
        try {
            // No commit follows, so the transaction is rolled back when tx leaves the block. That
            // is why the checks below come after the closing brace.
            sync_after_update(*db, a, 7, 44, "管理员甲", old_data, new_data);
            FAIL() << "expected the 500";
        } catch (const AppError& e) {
            EXPECT_EQ(e.status, 500);
        }
    }
    EXPECT_EQ(one<std::string>("SELECT data FROM module_records WHERE id = ?1", r1), before);
    // The value r2 had before the block, so the write of the caller was undone too.
    EXPECT_EQ(one<std::string>("SELECT updated_at FROM module_records WHERE id = ?1", r2), "u0");
}

// ---- Request bodies of modules, fields and links --------------------------------------------

namespace {

// "" when the text decodes as T, else the decoder's detail.
template <class T>
std::string refusal(const std::string& text) {
    // Only the decoder's own error is turned into text. Any other exception reaches the test and
    // fails it.
    try {
        http::decode_json_text<T>(text);
        return "";
    } catch (const http::JsonTextError& e) {
        return e.what();
    }
}

}  // namespace

TEST(ModuleBodies, DefaultsAndThreeStateKeys) {
    // An empty object is a valid field request as far as decoding goes. Flags are false by default
    // except show_in_list, so a client that leaves that one out gets a visible field.
    FieldReq f = http::decode_json_text<FieldReq>("{}");
    EXPECT_EQ(f.name, "");
    EXPECT_EQ(f.field_type, "");
    EXPECT_FALSE(f.required || f.is_unique || f.searchable);
    EXPECT_TRUE(f.show_in_list);
    EXPECT_FALSE(f.options || f.computed_kind || f.source_field_id);
    EXPECT_FALSE(http::decode_json_text<FieldReq>(R"({"options":null})").options);
    // An empty list is a value of its own, while null and a missing key both leave options unset.
    EXPECT_EQ(http::decode_json_text<FieldReq>(R"({"options":[]})").options, std::vector<std::string>{});

    // The four ids have no default and must be given. The nested unknown key x must be skipped
    // without upsetting the keys around it.
    ModuleLinkReq l = http::decode_json_text<ModuleLinkReq>(
        R"({"primaryModuleId":1,"primaryFieldId":2,"relatedModuleId":3,"relatedFieldId":4,"x":{"deep":[{}]}})");
    EXPECT_EQ(l.sync_mode, "view");
    EXPECT_EQ(l.display_field_ids, "[]");
    EXPECT_EQ(l.sync_field_pairs, "[]");
    EXPECT_TRUE(l.enabled);
    EXPECT_EQ(l.related_field_id, 4);

    CreateModuleReq c = http::decode_json_text<CreateModuleReq>(R"({"name":"低保"})");
    EXPECT_EQ(c.icon, "Folder");
    EXPECT_FALSE(c.group_id);

    // A discarded JSON value marks a key that was not sent, which keeps it apart from an explicit
    // null. Code that reads these members has to test for it before is_null().
    auto given = [](const json& v) { return !v.is_discarded(); };
    UpdateModuleReq empty = http::decode_json_text<UpdateModuleReq>("{}");
    UpdateModuleReq null_name = http::decode_json_text<UpdateModuleReq>(R"({"name":null,"defaultSort":null})");
    // For the plain optional keys null means the same as absent, so neither request changes
    // anything.
    for (const UpdateModuleReq& u : {empty, null_name}) {
        EXPECT_FALSE(u.name || u.icon || u.sort_order || u.status || u.notes_enabled || u.default_sort);
        EXPECT_FALSE(given(u.group_field_id) || given(u.group_id) || given(u.fund_config));
    }
    // Here null is kept as a value, which is what lets a request clear the group, while the
    // grouping field that was not sent stays marked as absent.
    UpdateModuleReq clear = http::decode_json_text<UpdateModuleReq>(R"({"groupId":null,"fundConfig":{"a":1}})");
    EXPECT_TRUE(given(clear.group_id) && clear.group_id.is_null());
    EXPECT_EQ(clear.fund_config, json({{"a", 1}}));
    EXPECT_FALSE(given(clear.group_field_id));

    // An empty list passes the decoder; only a missing or null one is refused, as the next test
    // shows.
    EXPECT_TRUE(http::decode_json_text<ReorderReq>(R"({"ids":[]})").ids.empty());
}

TEST(ModuleBodies, Refusals) {
    struct Case {
        // Each body type has its own instance of refusal, and a plain function pointer lets a
        // single table hold cases for different types.
        std::string (*decode)(const std::string&);
        std::string body;
        std::string names;  // a text the refusal must hold; "" = accepted
    };
    // The four mandatory ids without the braces, so that a case can add the one key it is about.
    const std::string ids = R"("primaryModuleId":1,"primaryFieldId":2,"relatedModuleId":3,"relatedFieldId":4)";
    // Integers are strict: "12" and 3.0 are refused, as is 9223372036854775808, one above the
    // largest signed 64-bit value. Key names are case-sensitive, so "Name" is merely unknown and
    // its wrong type does not matter. A groupId of "x" passes, because that key is kept as raw
    // JSON and judged later with its own message.
    const Case cases[] = {
        {refusal<FieldReq>, R"({"required":null})", "required"},
        {refusal<FieldReq>, R"({"showInList":1})", "showInList"},
        {refusal<FieldReq>, R"({"sourceFieldId":"12"})", "sourceFieldId"},
        {refusal<FieldReq>, R"({"sourceFieldId":3.0})", "sourceFieldId"},
        {refusal<FieldReq>, R"({"options":["甲",5]})", "options"},
        {refusal<FieldReq>, R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {refusal<FieldReq>, R"({"Name":1,"unknown":[1,{"x":null}]})", ""},
        {refusal<FieldReq>, "[]", "invalid type"},
        {refusal<ModuleLinkReq>, "{" + ids + R"(,"displayFieldIds":[1,2]})", "displayFieldIds"},
        {refusal<ModuleLinkReq>, "{" + ids + R"(,"displayFieldIds":"[1,2]"})", ""},
        {refusal<ModuleLinkReq>, R"({"primaryModuleId":1,"primaryFieldId":2})", "missing field `relatedModuleId`"},
        {refusal<ModuleLinkReq>, R"({"primaryModuleId":9223372036854775808,"primaryFieldId":2,"relatedModuleId":3,"relatedFieldId":4})",
         "primaryModuleId"},
        {refusal<RenameOptionReq>, R"({"oldValue":"甲"})", "missing field `newValue`"},
        {refusal<ReorderReq>, "{}", "missing field `ids`"},
        {refusal<ReorderReq>, R"({"ids":null})", "ids"},
        {refusal<ReorderReq>, R"({"ids":[1,"2"]})", "ids"},
        {refusal<CreateModuleReq>, R"({"name":"甲","icon":null})", "icon"},
        {refusal<UpdateModuleReq>, R"({"notesEnabled":"true"})", "notesEnabled"},
        {refusal<UpdateModuleReq>, R"({"groupId":"x","sortOrder":null})", ""},
    };
    for (const Case& c : cases) {
        std::string detail = c.decode(c.body);
        if (c.names.empty()) {
            EXPECT_EQ(detail, "") << c.body;
        } else {
            // Only part of the detail is compared, so the rest of the wording may change as long
            // as the key or reason is named.
            EXPECT_NE(detail.find(c.names), std::string::npos) << c.body << " -> " << detail;
        }
    }
}

TEST_F(ModuleRoutes, BodiesAreReadBeforeTheHandler) {
    std::int64_t m = add_module(srv.state(), "低保", {.append = true});
    const std::string fields = "/api/modules/" + std::to_string(m) + "/fields";
    // A copy of the administrator's headers with another content type. The body sent with it is
    // valid, so the 415 can only be due to the type.
    HeaderList plain = admin;
    plain.emplace_back("Content-Type", "text/plain");
    EXPECT_EQ(srv.call("POST", fields, plain, R"({"name":"姓名","fieldType":"text"})").status, 415u);
    // null for a flag fails in decoding, so the answer is 422 with the fixed prefix in front of
    // the decoder's detail.
    HttpResponse r = srv.call_json("POST", fields, {{"name", "姓名"}, {"fieldType", "text"}, {"required", nullptr}}, admin);
    EXPECT_EQ(r.status, 422u);
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body;
    // Neither request left a row behind, so both were stopped before anything was stored.
    EXPECT_EQ(count("module_fields"), 0);
}

// ---- Row readers of the module, field and link queries ---------------------------------------

TEST(ModuleRowReaders, StrictColumnsAndValues) {
    // Literal SELECTs need no tables and give exact control over the storage class of each column,
    // which is what the readers check.
    auto db = sql::Connection::open(":memory:");
    // Each reader over one literal row; "!" when the read fails.
    auto read = [&](const std::string& select, auto reader) -> std::string {
        sql::Statement st = db.query(select);
        if (!st.step()) return "no row";
        // Only a database error becomes "!". Other exceptions are not caught, so a reader that
        // fails in a different way is noticed.
        try {
            return reader(st);
        } catch (const sql::Error&) {
            return "!";
        }
    };
    auto related = [](sql::Statement& st) { return related_record_row(st).dump(); };
    auto derived = [](sql::Statement& st) {
        auto [name, kind] = derived_field_row(st);
        return name + "|" + kind;
    };
    // Prints id, kind and text. The cases below show kind 1 for an integer, 2 for a fraction and 3
    // for text; a value without usable text would print "-".
    auto source = [](sql::Statement& st) {
        auto [id, v] = source_value_row(st);
        return std::to_string(id) + "|" + std::to_string(v.kind) + "|" + stored_value_text(v).value_or("-");
    };
    auto sync_link = [](sql::Statement& st) {
        SyncLinkRow r = sync_link_row(st);
        return std::to_string(r.id) + "|" + r.name + "|" + r.pairs.value_or("-") + "|" + r.related_module_name.value_or("-");
    };
    // The first column does not appear in the output: the row 1, 2, 3, NULL prints as 2|3|-.
    auto refs = [](sql::Statement& st) {
        SyncLinkRef r = sync_link_refs_row(st);
        return std::to_string(r.primary_field_id) + "|" + std::to_string(r.related_field_id) + "|" + r.pairs.value_or("-");
    };
    struct Case {
        std::string got;
        std::string expected;
    };
    // A NULL in a required column, the text '7' or 3.0 for an integer, and bytes that are not
    // valid UTF-8 make the read fail. Broken JSON in a record is milder and becomes null. A column
    // that may be NULL is still strict about its type, as the number 5 in place of the pairs
    // shows.
    const Case cases[] = {
        {read("SELECT 7, '{\"f1\":\"甲\"}'", related), R"({"data":{"f1":"甲"},"id":7})"},
        {read("SELECT 7, 'not json'", related), R"({"data":null,"id":7})"},
        {read("SELECT 7, NULL", related), "!"},
        {read("SELECT '7', '{}'", related), "!"},
        {read("SELECT 7, CAST(X'FF' AS TEXT)", related), "!"},
        {read("SELECT '年龄', ''", derived), "年龄|"},
        {read("SELECT NULL, 'age'", derived), "!"},
        {read("SELECT 3, 12", source), "3|1|12"},
        {read("SELECT 3, 2.5", source), "3|2|2.5"},
        {read("SELECT 3, ' 甲 '", source), "3|3|甲"},
        {read("SELECT 3.0, 'x'", source), "!"},
        {read("SELECT 1, '救助', 2, 3, 4, NULL, NULL", sync_link), "1|救助|-|-"},
        {read("SELECT 1, '救助', 2, 3, 4, '[]', '低保'", sync_link), "1|救助|[]|低保"},
        {read("SELECT 1, NULL, 2, 3, 4, '[]', '低保'", sync_link), "!"},
        {read("SELECT 1, '救助', 2, 3, 4, 5, '低保'", sync_link), "!"},
        {read("SELECT 1, 2, 3, NULL", refs), "2|3|-"},
        {read("SELECT 1, 2, NULL, '[]'", refs), "!"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(ModuleRowReaders, SyncPairsAndOptions) {
    using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        std::optional<std::string> text;
        Pairs expected;
    };
    // An item that lacks a key is left out and the rest is kept, but a value of the wrong type
    // makes the whole list empty, even the good pairs before it. Extra keys and the order of keys
    // within an item do not matter.
    const Case cases[] = {
        {std::nullopt, {}},
        {"[]", {}},
        {"not json", {}},
        {R"(["a","b"])", {}},
        {R"({"primaryFieldId":1,"relatedFieldId":2})", {}},
        {R"([{"primaryFieldId":1,"relatedFieldId":2,"extra":9},{"primaryFieldId":3}])", {{1, 2}}},
        {R"([{"primaryFieldId":1,"relatedFieldId":2},{"primaryFieldId":3,"relatedFieldId":"4"}])", {}},
        {R"([{"primaryFieldId":1,"relatedFieldId":2.5}])", {}},
        {R"([{"primaryFieldId":5,"relatedFieldId":6},{"relatedFieldId":7,"primaryFieldId":8}])", {{5, 6}, {8, 7}}},
    };
    for (const Case& c : cases) EXPECT_EQ(read_sync_pairs(c.text), c.expected) << c.text.value_or("(absent)");

    // Trims ideographic and no-break spaces too and drops what is then empty. Duplicates stay, so
    // 甲 appears twice.
    EXPECT_EQ(clean_options({" ", " 甲 ", "\u3000", "\u00A0乙\u00A0", "甲"}), (std::vector<std::string>{"甲", "乙", "甲"}));
}

}  // namespace modules_test
