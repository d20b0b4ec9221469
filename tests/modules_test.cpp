/*
 * Drives the module routes over HTTP (list, create, patch, delete) and checks each reply against
 * the rows, files, log lines and audit entries it leaves behind. A shared fixture owns the server
 * and an admin account, and its helpers seed tables with direct SQL, so a test can set up states
 * without going through the routes. Requests then run against that same database, and the helpers
 * read it back. Within a test the steps build on each other: ids, stored values and row counts
 * from earlier steps are expected later.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "server/error.hpp"
#include "server/modules.hpp"
#include "server/state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

using nlohmann::json;
using testing_support::body_of;
using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::message_of;
using testing_support::TestServer;

class ModuleRoutes : public ::testing::Test {
protected:
    // Must stay declared above admin: members are initialised in declaration order, and admin is
    // built by calling srv.account.
    TestServer srv;
    HeaderList admin = srv.account("管理员甲", "admin");

    // The database handle lives only until the helper returns, so no test holds it across an HTTP
    // call. The returned row id is meaningful only after an INSERT; for UPDATE, CREATE or DROP the
    // callers ignore it.
    template <class... A>
    std::int64_t exec(const std::string& sql, const A&... args) {
        auto db = srv.state().lock_db();
        db->exec(sql, args...);
        return db->last_insert_rowid();
    }
    template <class T, class... A>
    std::optional<T> one(const std::string& sql, const A&... args) {
        auto db = srv.state().lock_db();
        return db->one<T>(sql, args...);
    }
    // A table name cannot be a bound parameter, so it is concatenated; pass literals only.
    // COUNT(*) yields one row even for an empty table, which makes the dereference valid.
    std::int64_t count(const std::string& table) { return *one<std::int64_t>("SELECT COUNT(*) FROM " + table); }
    std::int64_t add_module(const std::string& name, const std::string& status = "active") {
        return exec("INSERT INTO modules (name, status, sort_order, created_at, updated_at) VALUES (?1, ?2, 100, 't', 't')", name,
                    status);
    }
    // The key contains the row's own id, known only after the insert, hence the second statement:
    // id 7 gets the key f7. DeleteCascade builds its index on the same f-plus-id path.
    std::int64_t add_field(std::int64_t module_id, const std::string& name, const std::string& type) {
        std::int64_t id = exec("INSERT INTO module_fields (module_id, name, field_type) VALUES (?1, ?2, ?3)", module_id, name, type);
        exec("UPDATE module_fields SET field_key = 'f' || id WHERE id = ?1", id);
        return id;
    }
    // A trashed record is an ordinary row with deleted_at set, so it still counts in the table and
    // has to be removed with its module.
    std::int64_t add_record(std::int64_t module_id, const std::string& data, bool trashed = false) {
        return exec("INSERT INTO module_records (module_id, data, created_at, updated_at, deleted_at) VALUES (?1, ?2, 'c', 'u0', ?3)",
                    module_id, data, trashed ? std::optional<std::string>("t") : std::nullopt);
    }
    std::vector<std::int64_t> listed_ids(const std::string& target, const HeaderList& who) {
        HttpResponse r = srv.call("GET", target, who);
        // Has to be EXPECT, since ASSERT macros cannot be used in a function that returns a value.
        // A failed call with no module list in its body would give an empty vector, so this status
        // check is what tells an error from an empty list.
        EXPECT_EQ(r.status, 200u) << r.body;
        std::vector<std::int64_t> ids;
        // Kept in a named variable because the loop iterates over a reference into it; a temporary
        // from body_of could be destroyed before the first pass.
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
    std::int64_t builtin = *one<std::int64_t>("SELECT id FROM modules WHERE is_builtin = 1");
    std::int64_t a = add_module("户籍");
    std::int64_t off = add_module("停用", "disabled");
    add_record(a, "{}");
    add_record(a, "{}", true);

    EXPECT_EQ(listed_ids("/api/modules", admin), (std::vector<std::int64_t>{builtin, a}));
    EXPECT_EQ(listed_ids("/api/modules?all=1", admin), (std::vector<std::int64_t>{builtin, a, off}));
    // Only the exact value 1 adds disabled modules; these spellings fall back to the default list
    // of two, the built-in one and a.
    for (const char* q : {"?all=true", "?all=yes", "?all=2"}) EXPECT_EQ(listed_ids(std::string("/api/modules") + q, admin).size(), 2u);

    // The account may view both modules, yet all=1 still hides the disabled one from it, so the
    // view right alone does not reveal it. The built-in module is missing because no right for it
    // was granted.
    HeaderList reader = srv.account("查看员", "user", {"module:" + std::to_string(a) + ":view", "module:" + std::to_string(off) + ":view"});
    EXPECT_EQ(listed_ids("/api/modules?all=1", reader), (std::vector<std::int64_t>{a}));
    // Having no rights gives a 200 with an empty list, not a refusal; listed_ids checks the
    // status.
    EXPECT_TRUE(listed_ids("/api/modules", srv.account("无权限", "user")).empty());

    HttpResponse r = srv.call("GET", "/api/modules", admin);
    json reply = body_of(r);
    // Index 1 is module a, after the built-in one. It has two rows, but the trashed one is not
    // counted.
    EXPECT_EQ(reply["modules"][1]["recordCount"], 1);
    // Pins the number of keys per module, so adding or dropping a reply key means updating this
    // figure.
    EXPECT_EQ(reply["modules"][1].size(), 13u);
}

TEST_F(ModuleRoutes, CreateAndChange) {
    std::int64_t group = exec("INSERT INTO menu_groups (name, icon, sort_order, created_at, updated_at) VALUES ('组', 'x', 0, 't', 't')");
    // Twenty characters but sixty bytes in UTF-8, so a limit measured in bytes would refuse it.
    const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
    // An ideographic space followed by a plain one counts as blank, 21 characters are too long,
    // and a missing name gets the same 400 as a bad one.
    for (const json& bad : {json{{"name", "\u3000 "}}, json{{"name", twenty + "多"}}, json::object()}) {
        HttpResponse r = srv.call_json("POST", "/api/modules", bad, admin);
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(message_of(r), "模块名称长度需为 1-20 字");
    }
    // Read before the create, because the new module is expected to land one past the current
    // highest position.
    std::int64_t top = *one<std::int64_t>("SELECT MAX(sort_order) FROM modules");
    // With its padding the name is 22 characters long; it is accepted because trimming comes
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
    // In SQLite, joining with NULL gives NULL, so a match also shows that none of the three
    // columns is NULL. The detail is empty, hence the trailing bar.
    EXPECT_EQ(one<std::string>("SELECT action || '|' || module_name || '|' || detail FROM audit_logs ORDER BY id DESC LIMIT 1"),
              "新建模块|" + twenty + "|");
    r = srv.call_json("POST", "/api/modules", {{"name", "甲"}, {"groupId", 999}}, admin);
    EXPECT_EQ(message_of(r), "所属菜单分组不存在");
    // An explicit null icon is answered with 422, unlike the 400 given for a bad name.
    EXPECT_EQ(srv.call_json("POST", "/api/modules", {{"name", "甲"}, {"icon", nullptr}}, admin).status, 422u);
    EXPECT_EQ(srv.call_json("POST", "/api/modules", {{"name", "甲"}}, srv.account("录入员", "user")).status, 403u);

    std::int64_t id = m["id"];
    std::int64_t other = add_module("其他");
    std::int64_t plain = add_field(id, "姓名", "text");
    std::int64_t multi = add_field(id, "爱好", "multiselect");
    std::int64_t age = add_field(id, "年龄", "computed");
    std::int64_t gone = add_field(id, "旧", "text");
    // Soft-deleted, so the row still exists with the right module_id; it must be refused just like
    // a field of another module.
    exec("UPDATE module_fields SET deleted_at = 't' WHERE id = ?1", gone);
    std::int64_t foreign = add_field(other, "外", "text");

    struct Case {
        json body;
        std::string message;  // "" = accepted
    };
    // A wrong type and an unknown id give different messages: "3" and 1.5 are malformed group ids,
    // while 0 is a well-formed integer that matches no group. The cases run in order on one
    // module, and the single accepted one stores multi.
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
    // Checked after the whole loop, so it also shows that the refused patches following the
    // accepted one left the stored value alone.
    EXPECT_EQ(one<std::int64_t>("SELECT group_field_id FROM modules WHERE id = ?1", id), multi);

    // Absent leaves the menu group, null clears it; {} changes only updated_at.
    r = patch_module(id, json::object());
    EXPECT_EQ(body_of(r)["module"]["groupId"], group);
    r = patch_module(id, {{"groupId", nullptr}, {"name", nullptr}, {"notesEnabled", false}, {"sortOrder", -3}});
    m = body_of(r)["module"];
    EXPECT_TRUE(m["groupId"].is_null());
    // A null name counts as absent and keeps the old value, whereas null in groupId clears it.
    EXPECT_EQ(m["name"], twenty);
    EXPECT_EQ(m["notesEnabled"], false);
    EXPECT_EQ(m["sortOrder"], -3);

    // A rename stays beside a refused fund rule; a valid rule is stored as compact JSON.
    r = patch_module(id, {{"name", "新名"}, {"fundConfig", {{"kind", "one_time"}, {"amountFieldId", plain}}}});
    EXPECT_EQ(message_of(r), "金额必须是「数字」类型字段，当前是「text」");
    // An error reply here does not mean nothing was saved: the name from the same request is
    // already stored.
    EXPECT_EQ(one<std::string>("SELECT name FROM modules WHERE id = ?1", id), "新名");
    std::int64_t amount = add_field(id, "金额", "number");
    r = patch_module(id, {{"fundConfig", {{"kind", "one_time"}, {"x", {1, 2}}, {"amountFieldId", amount}}}});
    EXPECT_EQ(body_of(r)["module"]["fundConfig"]["amountFieldId"], amount);
    // nlohmann's json keeps object keys sorted, so amountFieldId comes first although it was sent
    // last. The extra key x is stored unchanged.
    EXPECT_EQ(one<std::string>("SELECT fund_config FROM modules WHERE id = ?1", id),
              R"({"amountFieldId":)" + std::to_string(amount) + R"(,"kind":"one_time","x":[1,2]})");
    r = patch_module(id, {{"fundConfig", nullptr}});
    EXPECT_TRUE(body_of(r)["module"]["fundConfig"].is_null());

    // Body checks come before the lookup.
    EXPECT_EQ(message_of(patch_module(9999, {{"status", "x"}})), "状态不正确");
    // An empty body passes the body checks, so this request gets as far as the lookup and its 404.
    r = patch_module(9999, json::object());
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message_of(r), "模块不存在");
}

TEST_F(ModuleRoutes, DeleteCascade) {
    std::int64_t m = add_module("低保");
    std::int64_t keep = add_module("保留");
    const std::string ms = std::to_string(m);
    std::int64_t f = add_field(m, "身份证", "idcard");
    // The name comes from plain_index_name so that the later lookups in sqlite_master ask for the
    // same index. SQLite does not allow bound parameters in an index expression, so the ids are
    // concatenated.
    exec("CREATE INDEX " + plain_index_name(m, f) + " ON module_records (json_extract(data,'$.f" + std::to_string(f) + "'))");
    std::int64_t r1 = add_record(m, "{}");
    add_record(m, "{}", true);
    std::int64_t kept_record = add_record(keep, "{}");
    exec("INSERT INTO record_notes (record_id, visit_date, content, created_at) VALUES (?1, 'd', 'c', 't')", r1);
    // Belongs to the module that stays, so this note must outlive the cascade.
    exec("INSERT INTO record_notes (record_id, visit_date, content, created_at) VALUES (?1, 'd', 'c', 't')", kept_record);
    exec("INSERT INTO party_dues (record_id, year, month, amount, created_at, updated_at) VALUES (?1, 2026, 1, 1, 't', 't')", r1);
    exec("INSERT INTO field_plots (label, points, module_id, created_at, updated_at) VALUES ('p', '[]', ?1, 't', 't')", m);
    exec("INSERT INTO reminder_rules (module_id, field_id, created_at) VALUES (?1, ?2, 't')", m, f);
    std::int64_t c1 = exec("INSERT INTO cert_templates (name, module_id, file_path, created_at, updated_at) VALUES ('c', ?1, 'x', 't', 't')", m);
    std::int64_t c2 = exec("INSERT INTO cert_templates (name, module_id, file_path, created_at, updated_at) VALUES ('c', ?1, 'x', 't', 't')", m);
    std::int64_t rp = exec("INSERT INTO report_templates (name, module_id, mapping, created_at) VALUES ('r', ?1, '{}', 't')", m);
    exec("INSERT INTO fill_links (module_id, token, created_at, updated_at) VALUES (?1, 'tok', 't', 't')", m);
    std::int64_t role = exec("INSERT INTO roles (name, remark, created_at, updated_at) VALUES ('r', '', 't', 't')");
    // The third right only shares a prefix: if m were 2, it would read module:25:view. Matching
    // without the closing colon would delete another module's right.
    for (const std::string& perm : {"module:" + ms + ":view", "module:" + ms + ":add", "module:" + ms + "5:view"})
        exec("INSERT INTO role_permissions (role_id, perm) VALUES (?1, ?2)", role, perm);
    // Here m is only the benefit side and the kept module is the death side; the row must go all
    // the same. The module_links row below likewise names m only as the related module.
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
    // This setting and the party dues binding below both point at m; they are what turn on
    // familyConfigCleared and partyDuesUnbound in the delete reply.
    exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('familyModuleId', ?1, 't')", ms);
    exec("INSERT OR REPLACE INTO party_dues_config (id, updated_at, field_bindings) VALUES (1, 't', ?1)", R"({"moduleId":)" + ms + "}");

    const std::filesystem::path dir = srv.state().data_dir;
    // Paths are worked out from the ids before any file exists, certificates first and then
    // reports: c1, c2, rp. The size assertion protects the indexing that follows.
    std::vector<std::filesystem::path> files = module_template_files(dir, {c1, c2}, {rp});
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], dir / "cert_templates" / (std::to_string(c1) + ".docx"));
    EXPECT_EQ(files[2], dir / "templates" / (std::to_string(rp) + ".xlsx"));
    testing_support::write_file(files[0], "docx");
    testing_support::write_file(files[2], "xlsx");  // files[1] is already missing

    // A failure forced in the middle of the cascade changes neither the database nor the files.
    exec("CREATE TRIGGER fail_fill BEFORE DELETE ON fill_links BEGIN SELECT RAISE(ABORT, 'forced'); END");
    HttpResponse r = srv.call("DELETE", "/api/modules/" + ms, admin);
    EXPECT_EQ(r.status, 500u);
    // Two records of m, one of them trashed, plus the one in the kept module.
    EXPECT_EQ(count("module_records"), 3);
    EXPECT_EQ(count("cert_templates"), 2);
    EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM role_permissions WHERE role_id = ?1", role), 3);
    EXPECT_TRUE(one<std::string>("SELECT sql FROM sqlite_master WHERE name = ?1", plain_index_name(m, f)).has_value());
    // Files cannot be rolled back, so they may be removed only once the database work has
    // succeeded.
    EXPECT_TRUE(std::filesystem::exists(files[0]));
    // Without this the next delete would hit the same forced failure.
    exec("DROP TRIGGER fail_fill");

    logging::Capture cap;
    r = srv.call("DELETE", "/api/modules/" + ms, admin);
    ASSERT_EQ(r.status, 200u) << r.body;
    // Compares the whole body, so an extra key fails too. The trashed record is included in the 2.
    EXPECT_EQ(body_of(r), json({{"ok", true}, {"deletedRecords", 2}, {"partyDuesUnbound", true}, {"familyConfigCleared", true}}));
    // Each of these tables was seeded above only with rows tied to m, so zero is the right count.
    // Tables where something must survive are checked separately below.
    for (const char* table : {"party_dues", "field_plots", "reminder_rules", "cert_templates", "report_templates", "fill_links",
                              "compliance_alerts", "compliance_whitelist", "module_views", "module_links", "home_stat_cards",
                              "alert_rules", "compliance_modules"})
        EXPECT_EQ(count(table), 0) << table;
    EXPECT_EQ(count("module_records"), 1);
    EXPECT_EQ(count("record_notes"), 1);
    EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM module_fields WHERE module_id = ?1", m), 0);
    EXPECT_EQ(one<std::string>("SELECT group_concat(perm) FROM role_permissions WHERE role_id = ?1", role), "module:" + ms + "5:view");
    EXPECT_FALSE(one<std::string>("SELECT sql FROM sqlite_master WHERE name = ?1", plain_index_name(m, f)).has_value());
    // Accepts either outcome for the family settings, rows removed or values emptied.
    EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM system_settings WHERE key LIKE 'family%' AND value != ''"), 0);
    // The configuration row itself has to remain, with only its binding set to NULL.
    EXPECT_EQ(one<std::int64_t>("SELECT field_bindings IS NULL FROM party_dues_config"), 1);
    EXPECT_FALSE(one<std::int64_t>("SELECT 1 FROM modules WHERE id = ?1", m).has_value());
    // The second file never existed, and that neither failed the request nor kept the third from
    // being removed.
    for (const auto& file : files) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    // Reports two certificate templates although only one had a file on disk, so the figure does
    // not count files actually removed.
    EXPECT_TRUE(cap.contains("app_lib::server::modules", "模块 " + ms + " 已删除（2 条记录、2 份证明模板、1 份报表模板）"));
    // COALESCE is needed because a NULL record_id would turn the whole joined string into NULL.
    // The module name is still recorded although its row is gone.
    EXPECT_EQ(one<std::string>("SELECT action || '|' || module_name || '|' || detail || '|' || COALESCE(record_id, 'none') "
                               "FROM audit_logs ORDER BY id DESC LIMIT 1"),
              "删除模块|低保|连同 2 条数据|none");

    r = srv.call("DELETE", "/api/modules/" + ms, admin);
    EXPECT_EQ(message_of(r), "模块不存在");
    std::int64_t builtin = *one<std::int64_t>("SELECT id FROM modules WHERE is_builtin = 1");
    r = srv.call("DELETE", "/api/modules/" + std::to_string(builtin), admin);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "内置模块（如党费缴纳）不可删除");
    // No module has this id, yet the answer is 403 and not 404: rights are checked before the
    // lookup.
    EXPECT_EQ(srv.call("DELETE", "/api/modules/9999", srv.account("录入员", "user")).status, 403u);
}
