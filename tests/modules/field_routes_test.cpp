/*
 * Sends requests to a test server's field routes and then reads the database to see what each one
 * stored, changed or rolled back. A typical test adds a module, creates fields through the route,
 * and only then writes records, because a record holds its values under a key built from the
 * field's id. Configuration that refers to a field is inserted with plain SQL, so the tests depend
 * on the table layout as well as on the replies. The last tests call the conversion rules
 * directly, without a server, and pin down details that the route tests compare more loosely.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/error.hpp"
#include "server/core/state.hpp"
#include "server/modules/field_conversion.hpp"
#include "server/modules/fields.hpp"
#include "server/modules/modules.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"

namespace field_routes_test {

namespace {

using nlohmann::json;
using testing_support::body_of;
using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::message_of;
using testing_support::TestServer;
using testing_support::add_module;
using testing_support::add_record;
using testing_support::in_recycle_bin;

// Gives each test its own server and administrator account. Requests go through srv, while exec
// and one reach the same database directly for set-up and inspection. Their database handle is a
// local that ends with the call, so it is not held while a later request runs.
class FieldRoutes : public ::testing::Test {
protected:
    TestServer srv;
    // Initialised from srv, so srv has to stay declared above it.
    HeaderList admin = srv.account("管理员甲", "admin");
    HeaderList viewer;  // set per test through user_with

    // The row id is read through the same handle as the statement, before the handle is given up.
    // It means something only after an INSERT; callers that run an UPDATE or DDL ignore it.
    template <class... A>
    std::int64_t exec(const std::string& sql, const A&... args) {
        auto db = srv.state().lock_db();
        db->exec(sql, args...);
        return db->last_insert_rowid();
    }
    // Gives an empty optional when there is no row, which index_sql relies on. T has to match the
    // column, so queries that may meet NULL wrap it in COALESCE or test it with IS NULL.
    template <class T, class... A>
    std::optional<T> one(const std::string& sql, const A&... args) {
        auto db = srv.state().lock_db();
        return db->one<T>(sql, args...);
    }
    // Relies on the server having set up a built-in module at start, since the optional is
    // dereferenced without a check.
    std::int64_t builtin_module() { return *one<std::int64_t>("SELECT id FROM modules WHERE is_builtin = 1"); }
    std::string data_of(std::int64_t record_id) { return *one<std::string>("SELECT data FROM module_records WHERE id = ?1", record_id); }

    // Returns the raw response and takes the caller's headers, so tests can look at refusals and
    // at other accounts. Set-up code that needs a working field uses field() instead.
    HttpResponse create(std::int64_t module_id, const json& body, const HeaderList& who) {
        return srv.call_json("POST", "/api/modules/" + std::to_string(module_id) + "/fields", body, who);
    }
    // Creates a field through the route and gives its id.
    std::int64_t field(std::int64_t module_id, const json& body) {
        // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand
        // in a function that returns an id.
        HttpResponse r = create(module_id, body, admin);
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r)["field"]["id"].get<std::int64_t>();
    }
    HttpResponse patch(std::int64_t field_id, const json& body) {
        return srv.call_json("PATCH", "/api/fields/" + std::to_string(field_id), body, admin);
    }
    // SQLite keeps the text of each CREATE INDEX in sqlite_master. A missing index gives "", so
    // comparing with "" tests that it does not exist.
    std::string index_sql(const std::string& name) {
        return one<std::string>("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1", name).value_or("");
    }
};

// The key under which a record's JSON data holds this field's value: id 12 gives "f12".
std::string key_of(std::int64_t id) { return "f" + std::to_string(id); }

}  // namespace

// ---- Creating, listing and reordering ----------------------------------------------------------

TEST_F(FieldRoutes, CreateRefusals) {
    std::int64_t m = add_module(srv.state(), "户籍");
    std::int64_t other = add_module(srv.state(), "其他");
    // Four candidate sources for a computed field: card suits an age, day has the wrong type,
    // foreign belongs to another module, and gone is deleted before the cases run.
    std::int64_t card = field(m, {{"name", "身份证"}, {"fieldType", "idcard"}});
    std::int64_t day = field(m, {{"name", "入党日期"}, {"fieldType", "date"}});
    std::int64_t foreign = field(other, {{"name", "外"}, {"fieldType", "idcard"}});
    std::int64_t gone = field(m, {{"name", "旧卡"}, {"fieldType", "idcard"}});
    ASSERT_EQ(srv.call("DELETE", "/api/fields/" + std::to_string(gone), admin).status, 200u);

    const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
    json many = json::array();
    // 101 options, one more than the limit allows.
    for (int i = 0; i < 101; ++i) many.push_back("选项" + std::to_string(i));
    struct Case {
        json body;
        std::string message;
    };
    // The expected message also shows which check answers first. The select with isUnique and an
    // empty option list breaks two rules and gets the message about uniqueness, so that check runs
    // before the one on options. Names and options are trimmed before they are compared: " A "
    // repeats "A", and " 身份证 " clashes with the existing field.
    const std::vector<Case> cases = {
        {json::object(), "字段名称长度需为 1-20 字"},
        {{{"name", "\u3000 "}, {"fieldType", "text"}}, "字段名称长度需为 1-20 字"},
        {{{"name", twenty + "多"}, {"fieldType", "text"}}, "字段名称长度需为 1-20 字"},
        {{{"name", "甲"}}, "字段类型不正确"},
        {{{"name", "甲"}, {"fieldType", "Text"}}, "字段类型不正确"},
        {{{"name", "甲"}, {"fieldType", "computed"}, {"computedKind", "weight"}, {"sourceFieldId", card}},
         "派生字段需选择「年龄」或「党龄」"},
        {{{"name", "甲"}, {"fieldType", "computed"}, {"computedKind", "age"}}, "派生字段必须指定源字段"},
        {{{"name", "甲"}, {"fieldType", "select"}, {"isUnique", true}, {"options", json::array()}}, "该字段类型不支持唯一约束"},
        {{{"name", "甲"}, {"fieldType", "boolean"}, {"isUnique", true}}, "该字段类型不支持唯一约束"},
        {{{"name", "甲"}, {"fieldType", "select"}}, "下拉类型字段至少需要一个选项"},
        {{{"name", "甲"}, {"fieldType", "multiselect"}, {"options", {" ", "\u3000"}}}, "下拉类型字段至少需要一个选项"},
        {{{"name", "甲"}, {"fieldType", "select"}, {"options", many}}, "选项数量不能超过 100 个"},
        {{{"name", "甲"}, {"fieldType", "select"}, {"options", {"A", " A "}}}, "选项中存在重复值"},
        {{{"name", "甲"}, {"fieldType", "computed"}, {"computedKind", "partyAge"}, {"sourceFieldId", card}},
         "源字段类型不匹配，需要「日期」类型字段"},
        {{{"name", "甲"}, {"fieldType", "computed"}, {"computedKind", "age"}, {"sourceFieldId", day}},
         "源字段类型不匹配，需要「身份证号」类型字段"},
        {{{"name", "甲"}, {"fieldType", "computed"}, {"computedKind", "age"}, {"sourceFieldId", foreign}},
         "源字段必须是同一模块内的字段"},
        {{{"name", "甲"}, {"fieldType", "computed"}, {"computedKind", "age"}, {"sourceFieldId", gone}}, "源字段不存在或已删除"},
        {{{"name", " 身份证 "}, {"fieldType", "text"}}, "字段名称已存在"},
    };
    for (const Case& c : cases) {
        HttpResponse r = create(m, c.body, admin);
        EXPECT_EQ(r.status, 400u) << c.body.dump();
        EXPECT_EQ(message_of(r), c.message) << c.body.dump();
    }
    // A deleted field's name is free; a computed field with the unique flag passes validation.
    EXPECT_EQ(create(m, {{"name", "旧卡"}, {"fieldType", "text"}}, admin).status, 200u);
    EXPECT_EQ(create(m, {{"name", "年龄"}, {"fieldType", "computed"}, {"computedKind", "age"}, {"sourceFieldId", card},
                         {"isUnique", true}, {"required", true}},
                     admin)
                  .status,
              200u);

    HttpResponse r = create(builtin_module(), {{"name", "甲"}, {"fieldType", "text"}}, admin);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "内置模块没有可配置字段");
    r = create(9999, {{"name", "甲"}, {"fieldType", "text"}}, admin);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message_of(r), "模块不存在");

    // Others are refused before anything is looked at, also for modules that do not exist.
    HeaderList user = srv.account("录入员", "user", {"module:" + std::to_string(m) + ":manage"});
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/modules/9999/fields"},
             {"POST", "/api/modules/9999/fields/reorder"},
             {"DELETE", "/api/fields/9999"},
             {"PATCH", "/api/fields/9999"},
             {"POST", "/api/fields/9999/rename-option"}}) {
        // Each route gets a body of the shape it expects, so the 403 cannot be mistaken for a
        // complaint about the body.
        json body = path.ends_with("reorder") ? json{{"ids", json::array()}}
                    : path.ends_with("option") ? json{{"oldValue", "a"}, {"newValue", "b"}}
                                               : json{{"name", "甲"}, {"fieldType", "text"}};
        r = srv.call_json(method, path, body, user);
        EXPECT_EQ(r.status, 403u) << method << " " << path;
        EXPECT_EQ(message_of(r), "没有权限执行此操作");
    }
}

TEST_F(FieldRoutes, CreateStoresTheDefinition) {
    std::int64_t m = add_module(srv.state(), "户籍");
    // The body mixes padded, empty and blank options to show the clean-up: of the four entries two
    // survive, "汉" without its spaces and "回".
    HttpResponse r = create(m, {{"name", " 民族 "}, {"fieldType", "select"}, {"options", {" 汉 ", "", "回", "\u3000"}},
                                {"showInList", false}, {"required", true}},
                            admin);
    ASSERT_EQ(r.status, 200u) << r.body;
    json f = body_of(r)["field"];
    std::int64_t id = f["id"];
    EXPECT_EQ(f["name"], "民族");
    EXPECT_EQ(f["fieldKey"], key_of(id));
    EXPECT_EQ(f["options"], json({"汉", "回"}));
    EXPECT_EQ(f["sortOrder"], 1);
    EXPECT_EQ(f["required"], true);
    EXPECT_EQ(f["showInList"], false);
    // The column holds the cleaned list as compact JSON text, so the comparison is byte for byte.
    EXPECT_EQ(one<std::string>("SELECT options FROM module_fields WHERE id = ?1", id), R"(["汉","回"])");

    // This create asks for a searchable file field. The request succeeds, but the flag is stored
    // as 0 and no index is made.
    std::int64_t file = field(m, {{"name", "附件"}, {"fieldType", "file"}, {"searchable", true}, {"isUnique", false}});
    std::int64_t card = field(m, {{"name", "身份证"}, {"fieldType", "idcard"}, {"searchable", true}});
    std::int64_t age = field(m, {{"name", "年龄"}, {"fieldType", "computed"}, {"computedKind", "age"}, {"sourceFieldId", card},
                                 {"required", true}, {"isUnique", true}, {"searchable", true}, {"options", {"x"}}});
    EXPECT_EQ(one<std::int64_t>("SELECT searchable FROM module_fields WHERE id = ?1", file), 0);
    EXPECT_EQ(index_sql(plain_index_name(m, file)), "");
    // Joins the columns into one text: required 0, is_unique 0, searchable 1, the kind, the source
    // id and the missing options. With a card id of 3 that reads "001age3null". Joining NULL with
    // || would turn the whole text into NULL, hence the COALESCE.
    EXPECT_EQ(one<std::string>("SELECT required || is_unique || searchable || computed_kind || source_field_id || "
                               "COALESCE(options, 'null') FROM module_fields WHERE id = ?1",
                               age),
              "001age" + std::to_string(card) + "null");
    // The searchable flag is kept on a computed field, yet neither a plain nor a unique index is
    // created for it.
    EXPECT_EQ(index_sql(plain_index_name(m, age)), "");
    EXPECT_EQ(index_sql(unique_index_name(m, age)), "");

    // The highest order among all rows, deleted ones included; the key follows the id.
    ASSERT_EQ(srv.call("DELETE", "/api/fields/" + std::to_string(age), admin).status, 200u);
    r = create(m, {{"name", "备注"}, {"fieldType", "text"}}, admin);
    // The four fields made above took orders 1 to 4. The age field had 4 and is deleted, but it
    // still counts, so the new field gets 5.
    EXPECT_EQ(body_of(r)["field"]["sortOrder"], 5);
    EXPECT_EQ(body_of(r)["field"]["fieldKey"], key_of(age + 1));
}

// Uniqueness is enforced by a partial index in SQLite, not just by the route. The test compares
// the exact index text, probes its limits with direct inserts, and then checks that a failing
// index build undoes the whole create.
TEST_F(FieldRoutes, PerFieldIndexes) {
    std::int64_t m = add_module(srv.state(), "户籍");
    std::int64_t phone = field(m, {{"name", "电话"}, {"fieldType", "phone"}, {"searchable", true}, {"isUnique", true}});
    const std::string k = key_of(phone), ms = std::to_string(m);
    // The full text is compared because SQLite uses an index on an expression only when a query
    // has the same expression. Changing the json_extract form or the path here means changing the
    // queries that should profit from it.
    EXPECT_EQ(index_sql(plain_index_name(m, phone)),
              "CREATE INDEX idx_m" + ms + "_f" + std::to_string(phone) + " ON module_records (json_extract(data,'$." + k +
                  "')) WHERE module_id = " + ms);
    // The extra conditions keep trashed records and records without the value out of the index,
    // which is what the inserts below try out.
    EXPECT_EQ(index_sql(unique_index_name(m, phone)),
              "CREATE UNIQUE INDEX uniq_m" + ms + "_f" + std::to_string(phone) + " ON module_records (json_extract(data,'$." +
                  k + "')) WHERE module_id = " + ms + " AND deleted_at IS NULL AND json_extract(data,'$." + k + "') IS NOT NULL");

    add_record(srv.state(), m, json{{k, "0571-1234567"}}.dump());
    add_record(srv.state(), m, json{{k, "0571-1234567"}}.dump(), in_recycle_bin);  // trashed: no clash
    add_record(srv.state(), m, "{}");
    add_record(srv.state(), m, "{}");  // missing values: no clash
    // The first record already holds this number and is live, so the index rejects the insert
    // itself, although no route is involved.
    EXPECT_THROW(add_record(srv.state(), m, json{{k, "0571-1234567"}}.dump()), sql::Error);

    // A unique field over duplicate live values is refused and leaves no field row behind.
    std::int64_t n_before = *one<std::int64_t>("SELECT COUNT(*) FROM module_fields");
    // sqlite_sequence holds the last id handed out for the table, so adding one gives the id the
    // next create will use. The duplicates have to be stored under that key before the field
    // exists: with a sequence of 1 they go under "f2".
    std::int64_t next_id = *one<std::int64_t>("SELECT seq FROM sqlite_sequence WHERE name = 'module_fields'") + 1;
    add_record(srv.state(), m, json{{key_of(next_id), "重复"}}.dump());
    add_record(srv.state(), m, json{{key_of(next_id), "重复"}}.dump());
    HttpResponse r = create(m, {{"name", "姓名"}, {"fieldType", "text"}, {"isUnique", true}}, admin);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "已有数据中该字段存在重复值，无法设为唯一");
    // The row has to be inserted before its index can be built, since the key comes from the id.
    // An unchanged count therefore shows that the insert was rolled back.
    EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM module_fields"), n_before);

    // Both flags off: no index at all.
    {
        // The block ends the handle's life before index_sql asks for one of its own.
        auto db = srv.state().lock_db();
        rebuild_field_indexes(*db, m, phone, false, false);
    }
    EXPECT_EQ(index_sql(plain_index_name(m, phone)), "");
    EXPECT_EQ(index_sql(unique_index_name(m, phone)), "");
}

// Reordering numbers the fields by their place in the list sent, and listing leaves out deleted
// fields. The two routes also differ in who may call them and in how they treat the built-in
// module.
TEST_F(FieldRoutes, ListAndReorder) {
    std::int64_t m = add_module(srv.state(), "户籍");
    std::int64_t other = add_module(srv.state(), "其他");
    std::int64_t a = field(m, {{"name", "甲"}, {"fieldType", "text"}});
    std::int64_t b = field(m, {{"name", "乙"}, {"fieldType", "text"}});
    std::int64_t c = field(m, {{"name", "丙"}, {"fieldType", "text"}});
    std::int64_t x = field(other, {{"name", "戊"}, {"fieldType", "text"}});
    ASSERT_EQ(srv.call("DELETE", "/api/fields/" + std::to_string(b), admin).status, 200u);

    // Takes the caller's headers, so the same expectation can be checked for the administrator and
    // for an account with just the view right.
    auto names = [&](const HeaderList& who) {
        HttpResponse r = srv.call("GET", "/api/modules/" + std::to_string(m) + "/fields", who);
        EXPECT_EQ(r.status, 200u) << r.body;
        std::vector<std::string> out;
        json reply = body_of(r);
        for (const json& f : reply["fields"]) out.push_back(f["name"]);
        EXPECT_EQ(reply["moduleName"], "户籍");
        return out;
    };
    EXPECT_EQ(names(admin), (std::vector<std::string>{"甲", "丙"}));

    // Foreign ids ignored, repeats end at their last place, unlisted fields keep theirs.
    json ids = {c, x, a, c};
    HttpResponse r = srv.call_json("POST", "/api/modules/" + std::to_string(m) + "/fields/reorder", {{"ids", ids}}, admin);
    EXPECT_EQ(body_of(r), json({{"ok", true}}));
    // The list is c, x, a, c, with places 1 to 4. c first gets 1 and then 4, a gets 3, and x uses
    // up place 2 without being changed because it belongs to another module. The resulting order
    // is a before c.
    EXPECT_EQ(one<std::int64_t>("SELECT sort_order FROM module_fields WHERE id = ?1", c), 4);
    EXPECT_EQ(one<std::int64_t>("SELECT sort_order FROM module_fields WHERE id = ?1", a), 3);
    EXPECT_EQ(one<std::int64_t>("SELECT sort_order FROM module_fields WHERE id = ?1", x), 1);
    EXPECT_EQ(names(admin), (std::vector<std::string>{"甲", "丙"}));
    // An empty list is a valid request that changes nothing, while the null further down is not a
    // list at all and is refused with 422.
    r = srv.call_json("POST", "/api/modules/" + std::to_string(m) + "/fields/reorder", {{"ids", json::array()}}, admin);
    EXPECT_EQ(r.status, 200u);
    r = srv.call_json("POST", "/api/modules/" + std::to_string(builtin_module()) + "/fields/reorder", {{"ids", {a}}}, admin);
    EXPECT_EQ(message_of(r), "内置模块没有可配置字段");
    r = srv.call_json("POST", "/api/modules/" + std::to_string(m) + "/fields/reorder", {{"ids", nullptr}}, admin);
    EXPECT_EQ(r.status, 422u);

    // The view right decides for others; the built-in module answers administrators only.
    HeaderList reader = srv.account("查看员", "user", {"module:" + std::to_string(m) + ":view"});
    EXPECT_EQ(names(reader), (std::vector<std::string>{"甲", "丙"}));
    r = srv.call("GET", "/api/modules/" + std::to_string(other) + "/fields", reader);
    EXPECT_EQ(r.status, 403u);
    std::string builtin_path = "/api/modules/" + std::to_string(builtin_module()) + "/fields";
    r = srv.call("GET", builtin_path, admin);
    // For an administrator, listing the built-in module succeeds with an empty list and a flag,
    // whereas creating or reordering fields there is refused.
    EXPECT_EQ(body_of(r), json({{"fields", json::array()}, {"isBuiltin", true}, {"moduleName", "党费缴纳"}}));
    EXPECT_EQ(srv.call("GET", builtin_path, reader).status, 403u);
    // The same account got 403 for an existing module it may not view, so on this route the module
    // is looked up before the right is checked. The routes that change fields do it the other way
    // round.
    r = srv.call("GET", "/api/modules/9999/fields", reader);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message_of(r), "模块不存在");
}

// ---- Deleting --------------------------------------------------------------------------------

TEST_F(FieldRoutes, DeleteCascade) {
    // Plants references to card in the module itself, alert rules, compliance settings, links,
    // stat cards, views, system settings and the party-dues bindings. Several come with a
    // neighbour that must not be counted, because it names something else or is already switched
    // off, so the counts in the reply show how precise the clean-up is.
    std::int64_t m = add_module(srv.state(), "户籍");
    std::int64_t other = add_module(srv.state(), "低保");
    std::int64_t card = field(m, {{"name", "身份证"}, {"fieldType", "idcard"}, {"searchable", true}, {"isUnique", true}});
    std::int64_t keep = field(m, {{"name", "姓名"}, {"fieldType", "text"}});
    // This field and the next derive from card, so both have to go with it. They make up the 2
    // cascaded computed fields.
    std::int64_t age = field(m, {{"name", "年龄"}, {"fieldType", "computed"}, {"computedKind", "age"}, {"sourceFieldId", card}});
    std::int64_t birth =
        field(m, {{"name", "生日"}, {"fieldType", "computed"}, {"computedKind", "birthDate"}, {"sourceFieldId", card}});
    std::int64_t far = field(other, {{"name", "号码"}, {"fieldType", "text"}});
    const std::string k = key_of(card), ks = std::to_string(card);
    std::int64_t rec = add_record(srv.state(), m, json{{k, "110101199003074518"}}.dump());

    // The fund configuration names card only as the pay date, and its amount field is keep. One
    // deleted field is enough for the whole configuration to be cleared.
    exec("UPDATE modules SET group_field_id = ?1, fund_config = ?2 WHERE id = ?3", card,
         R"({"kind":"one_time","amountFieldId":)" + std::to_string(keep) + R"(,"payDateFieldId":)" + ks + "}", m);
    // Both rules name card's key, the first as its date field and the second as its name field.
    // The second is already disabled, so alertsDisabled is 1 and not 2.
    exec("INSERT INTO alert_rules (module_id, name, enabled, date_field_key, due_type, created_at, updated_at) "
         "VALUES (?1, 'a', 1, ?2, 'd', 't', 't')", m, k);
    exec("INSERT INTO alert_rules (module_id, name, enabled, date_field_key, name_field_key, due_type, created_at, updated_at) "
         "VALUES (?1, 'b', 0, 'f0', ?2, 'd', 't', 't')", m, k);
    exec("INSERT INTO compliance_modules (module_id, role, enabled, idcard_field_key, created_at, updated_at) "
         "VALUES (?1, 'benefit', 1, ?2, 't', 't')",
         m, k);
    // Card is an end of this link and of l3. l3 is already in view mode, so it does not add to the
    // number demoted.
    exec("INSERT INTO module_links (name, primary_module_id, primary_field_id, related_module_id, related_field_id, sync_mode, "
         "sync_field_pairs, created_at, updated_at) VALUES ('l1', ?1, ?2, ?3, ?4, 'sync_on_update', '[]', 't', 't')",
         m, card, other, far);
    // The ends of this link are far and keep; card appears only inside the JSON of the sync pairs.
    // The link has to be demoted all the same, which brings linksDemoted to 2.
    exec("INSERT INTO module_links (name, primary_module_id, primary_field_id, related_module_id, related_field_id, sync_mode, "
         "sync_field_pairs, created_at, updated_at) VALUES ('l2', ?1, ?2, ?3, ?4, 'sync_on_update', ?5, 't', 't')",
         other, far, m, keep, R"([{"primaryFieldId":)" + std::to_string(far) + R"(,"relatedFieldId":)" + ks + "}]");
    exec("INSERT INTO module_links (name, primary_module_id, primary_field_id, related_module_id, related_field_id, sync_mode, "
         "sync_field_pairs, created_at, updated_at) VALUES ('l3', ?1, ?2, ?3, ?4, 'view', '[]', 't', 't')",
         m, card, other, far);
    // This stat card names card's key and is removed. The next one names 'f0' and has to survive.
    exec("INSERT INTO home_stat_cards (module_id, title, metric_type, field_key, created_at, updated_at) VALUES (?1, 'c', 'total', ?2, 't', 't')", m, k);
    exec("INSERT INTO home_stat_cards (module_id, title, metric_type, field_key, created_at, updated_at) VALUES (?1, 'd', 'total', 'f0', 't', 't')", m);
    // The deleted id is listed twice among the hidden fields, so removing just the first
    // occurrence would not be enough.
    std::int64_t v1 = exec("INSERT INTO module_views (module_id, name, filters_json, hidden_field_ids, created_at, updated_at) "
                           "VALUES (?1, 'v1', ?2, ?3, 'c', 'old')",
                           m, json{{k, {{"value", "1"}}}}.dump(), "[" + ks + ",4," + ks + "]");
    // Here the key occurs only in the date ranges. The filters carry odd spacing on purpose, to
    // show whether a column without the key is left as it was.
    std::int64_t v2 = exec("INSERT INTO module_views (module_id, name, filters_json, date_ranges_json, created_at, updated_at) "
                           "VALUES (?1, 'v2', ' {\"f0\": 1} ', '{ \"z\":1, \"" + k + "\":[\"a\",\"b\"] }', 'c', 'old')",
                           m);
    // These filters are not valid JSON. The delete has to get past them without failing and
    // without touching the row.
    std::int64_t v3 = exec("INSERT INTO module_views (module_id, name, filters_json, created_at, updated_at) "
                           "VALUES (?1, 'v3', '{not json', 'c', 'old')",
                           m);
    exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('familyModuleId', ?1, 't')", std::to_string(m));
    exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('familyHouseholdFieldId', ?1, 't')", ks);
    exec("INSERT OR REPLACE INTO party_dues_config (id, updated_at, field_bindings) VALUES (1, 't', ?1)",
         R"({"moduleId":)" + std::to_string(m) + R"(,"incomeFieldId":)" + ks + "}");

    // Started after the set-up, so the times written by the delete can be compared exactly with
    // clock.now() below.
    clk::testing::FakeClock clock;
    HttpResponse r = srv.call("DELETE", "/api/fields/" + ks, admin);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r), json({{"ok", true},
                                {"cascadedComputedFields", 2},
                                {"fundConfigCleared", true},
                                {"alertsDisabled", 1},
                                {"complianceDisabled", 1},
                                {"linksDemoted", 2},
                                {"partyDuesUnbound", true},
                                {"statCardsRemoved", 1},
                                {"viewsCleaned", 2},
                                {"familyConfigCleared", true}}));

    const std::string t = format_timestamp(clock.now());
    // The source and both computed fields carry the same time. As the three values are equal, the
    // order in which group_concat joins them does not matter.
    EXPECT_EQ(one<std::string>("SELECT group_concat(deleted_at) FROM module_fields WHERE id IN (?1, ?2, ?3)", card, age, birth),
              t + "," + t + "," + t);
    EXPECT_EQ(one<std::int64_t>("SELECT deleted_at IS NULL FROM module_fields WHERE id = ?1", keep), 1);
    EXPECT_EQ(index_sql(plain_index_name(m, card)), "");
    EXPECT_EQ(index_sql(unique_index_name(m, card)), "");
    // Both columns are NULL now, so each contributes "none".
    EXPECT_EQ(one<std::string>("SELECT COALESCE(group_field_id, 'none') || COALESCE(fund_config, 'none') FROM modules WHERE id = ?1", m),
              "nonenone");
    // The rules and the compliance entry are switched off but not removed. The sum covers all
    // rows, including the rule that was disabled before.
    EXPECT_EQ(one<std::int64_t>("SELECT SUM(enabled) FROM alert_rules"), 0);
    EXPECT_EQ(one<std::int64_t>("SELECT SUM(enabled) FROM compliance_modules"), 0);
    EXPECT_EQ(one<std::string>("SELECT group_concat(sync_mode, ',') FROM (SELECT sync_mode FROM module_links ORDER BY id)"),
              "view,view,view");
    EXPECT_EQ(one<std::string>("SELECT group_concat(title) FROM home_stat_cards"), "d");
    // The filter on the key is gone, both copies of the id have left the hidden list, and the view
    // has a new time. With a card id of 1, "[1,4,1]" becomes "[4]".
    EXPECT_EQ(one<std::string>("SELECT filters_json || hidden_field_ids || updated_at FROM module_views WHERE id = ?1", v1),
              "{}[4]" + t);
    // The filters keep even their outer spaces because the key was not in them, while the date
    // ranges lost the key and were written back as compact JSON.
    EXPECT_EQ(one<std::string>("SELECT filters_json || date_ranges_json || hidden_field_ids FROM module_views WHERE id = ?1", v2),
              " {\"f0\": 1} {\"z\":1}[]");
    // Text and time are both unchanged, so this view is not among the 2 reported as cleaned.
    EXPECT_EQ(one<std::string>("SELECT filters_json || updated_at FROM module_views WHERE id = ?1", v3), "{not jsonold");
    // Passes whether the settings were removed or set to an empty text.
    EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM system_settings WHERE key LIKE 'family%' AND value != ''"), 0);
    EXPECT_EQ(one<std::int64_t>("SELECT field_bindings IS NULL FROM party_dues_config WHERE id = 1"), 1);
    EXPECT_EQ(data_of(rec), (json{{k, "110101199003074518"}}.dump()));  // values stay in the records

    // A field that is already deleted is treated as missing, so repeating the request gives 404
    // and does not run the clean-up again.
    r = srv.call("DELETE", "/api/fields/" + ks, admin);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message_of(r), "字段不存在");

    // A field nothing else names: all counts zero.
    r = srv.call("DELETE", "/api/fields/" + std::to_string(keep), admin);
    // The link l2 still has keep as its related field, and the fund configuration used to name it.
    // The first delete already demoted that link and cleared the configuration, so nothing is left
    // to count.
    EXPECT_EQ(body_of(r), json({{"ok", true}, {"cascadedComputedFields", 0}, {"fundConfigCleared", false}, {"alertsDisabled", 0},
                                {"complianceDisabled", 0}, {"linksDemoted", 0}, {"partyDuesUnbound", false},
                                {"statCardsRemoved", 0}, {"viewsCleaned", 0}, {"familyConfigCleared", false}}));
}

// The delete has to be a single transaction. The test plants work for several earlier steps, makes
// a late one fail, and then checks that each of them was undone.
TEST_F(FieldRoutes, DeleteFailingLateRollsAllBack) {
    std::int64_t m = add_module(srv.state(), "户籍");
    std::int64_t card = field(m, {{"name", "身份证"}, {"fieldType", "idcard"}, {"searchable", true}});
    std::int64_t age = field(m, {{"name", "年龄"}, {"fieldType", "computed"}, {"computedKind", "age"}, {"sourceFieldId", card}});
    const std::string k = key_of(card);
    exec("UPDATE modules SET group_field_id = ?1 WHERE id = ?2", card, m);
    exec("INSERT INTO home_stat_cards (module_id, title, metric_type, field_key, created_at, updated_at) VALUES (?1, 'c', 'total', ?2, 't', 't')", m, k);
    exec("INSERT INTO module_views (module_id, name, filters_json, created_at, updated_at) VALUES (?1, 'v', ?2, 'c', 'old')", m,
         json{{k, 1}}.dump());
    // The party-dues step, the last one, fails.
    exec("INSERT OR REPLACE INTO party_dues_config (id, updated_at, field_bindings) VALUES (1, 't', ?1)", R"({"nameFieldId":)" + std::to_string(card) + "}");
    // The trigger reacts to updates only, so the bindings row can be written first and the failure
    // comes when the delete tries to clear it.
    exec("CREATE TRIGGER fail_dues BEFORE UPDATE ON party_dues_config BEGIN SELECT RAISE(ABORT, 'forced'); END");

    HttpResponse r = srv.call("DELETE", "/api/fields/" + std::to_string(card), admin);
    EXPECT_EQ(r.status, 500u);
    // Both fields are live again, so the cascade to the computed field was undone together with
    // the delete of its source.
    EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM module_fields WHERE deleted_at IS NULL"), 2);
    // Dropping an index is part of a transaction in SQLite, so the rollback brings it back as
    // well.
    EXPECT_NE(index_sql(plain_index_name(m, card)), "");
    EXPECT_EQ(one<std::int64_t>("SELECT group_field_id FROM modules WHERE id = ?1", m), card);
    EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM home_stat_cards"), 1);
    EXPECT_EQ(one<std::string>("SELECT filters_json || updated_at FROM module_views"), (json{{k, 1}}.dump() + "old"));
    (void)age;
}

// ---- Changing ----------------------------------------------------------------------------------

TEST_F(FieldRoutes, ChangeChecksInOrder) {
    // The fields are chosen so that a single request can break several rules at once. The message
    // then shows which check comes first, and reordering the checks would change what users see.
    std::int64_t m = add_module(srv.state(), "户籍");
    std::int64_t name = field(m, {{"name", "姓名"}, {"fieldType", "text"}});
    std::int64_t card = field(m, {{"name", "身份证"}, {"fieldType", "idcard"}});
    field(m, {{"name", "年龄"}, {"fieldType", "computed"}, {"computedKind", "age"}, {"sourceFieldId", card}});
    std::int64_t odd = field(m, {{"name", "奇"}, {"fieldType", "date"}});
    std::int64_t odd_dep = field(m, {{"name", "党龄"}, {"fieldType", "computed"}, {"computedKind", "partyAge"}, {"sourceFieldId", odd}});
    // Written directly to get a computed field without a kind. No required type can be derived
    // from it, so the refusal names 「对应类型」 where it would otherwise name the type.
    exec("UPDATE module_fields SET computed_kind = NULL WHERE id = ?1", odd_dep);
    std::int64_t multi = field(m, {{"name", "爱好"}, {"fieldType", "multiselect"}, {"options", {"甲", "乙"}}});
    std::int64_t files = field(m, {{"name", "附件"}, {"fieldType", "file"}});
    // This record and the next hold two choices each and the third holds one, so 2 records block
    // the change to a single choice. The empty text and the empty file list are there because both
    // still count as stored data.
    add_record(srv.state(), m,
               json{{key_of(name), ""}, {key_of(multi), {"甲", "乙"}}, {key_of(files), json::array()}}.dump());
    add_record(srv.state(), m, json{{key_of(multi), {"乙", "甲"}}}.dump());
    add_record(srv.state(), m, json{{key_of(multi), {"甲"}}}.dump());

    struct Case {
        std::int64_t id;
        json body;
        unsigned status;
        std::string message;
    };
    const std::string refused =
        "该字段已有数据，仅支持：改为文本/住址、单选↔多选、或从文本转为数字/日期/身份证/电话/单选（要求现有值全部符合目标格式）";
    // Some bodies break two rules. Changing name to a boolean called 身份证 also clashes with an
    // existing name, but the type refusal comes first. Changing card to a computed field would
    // break the age field that depends on it, yet the wrong source type is reported first. No
    // record holds a value for card or odd, so their refusals come from the dependent fields and
    // not from stored data.
    const std::vector<Case> cases = {
        {9999, {{"name", "甲"}, {"fieldType", "text"}}, 404, "字段不存在"},
        {name, {{"name", ""}, {"fieldType", "text"}}, 400, "字段名称长度需为 1-20 字"},
        // An empty text counts as data: text to boolean is refused.
        {name, {{"name", "身份证"}, {"fieldType", "boolean"}}, 400, refused},
        {files, {{"name", "附件"}, {"fieldType", "text"}}, 400, refused},
        {name, {{"name", " 身份证 "}, {"fieldType", "text"}}, 400, "字段名称已存在"},
        {multi, {{"name", "爱好"}, {"fieldType", "select"}, {"options", {"甲", "乙"}}}, 400,
         "有 2 条记录在该字段选了多个值，无法改为单选；请先把这些记录改成单个值"},
        {card, {{"name", "身份证"}, {"fieldType", "text"}}, 400,
         "派生字段「年龄」依赖此字段，类型必须保持「身份证号」；如要改类型请先删除该派生字段"},
        {odd, {{"name", "奇"}, {"fieldType", "text"}}, 400,
         "派生字段「党龄」依赖此字段，类型必须保持「对应类型」；如要改类型请先删除该派生字段"},
        {card, {{"name", "身份证"}, {"fieldType", "computed"}, {"computedKind", "age"}, {"sourceFieldId", odd}}, 400,
         "源字段类型不匹配，需要「身份证号」类型字段"},
    };
    for (const Case& c : cases) {
        HttpResponse r = patch(c.id, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(message_of(r), c.message) << c.body.dump();
    }
    HttpResponse r = srv.call_json("PATCH", "/api/fields/" + std::to_string(name), {{"name", "姓名"}, {"fieldType", "text"}},
                                   srv.account("录入员", "user"));
    EXPECT_EQ(r.status, 403u);

    // Its own name, and the same type with new flags, pass.
    r = patch(name, {{"name", " 姓名 "}, {"fieldType", "text"}, {"searchable", true}});
    // The name is trimmed and the field itself is left out of the duplicate check; otherwise no
    // field could be saved without being renamed.
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r)["field"]["searchable"], true);
    EXPECT_EQ(body_of(r)["fundConfigCleared"], false);
    EXPECT_NE(index_sql(plain_index_name(m, name)), "");

    // The built-in module has no fields to change.
    std::int64_t b = builtin_module();
    // Inserted directly because the create route refuses the built-in module.
    std::int64_t bf = exec("INSERT INTO module_fields (module_id, name, field_type) VALUES (?1, 'x', 'text')", b);
    EXPECT_EQ(message_of(patch(bf, {{"name", "x"}, {"fieldType", "text"}})), "内置模块没有可配置字段");
}

// For each pair of types the test creates a field, stores values straight into records, changes
// the type through the route and reads the records back. The stored JSON has to be rewritten
// together with the definition, in live records only and without marking them as edited.
TEST_F(FieldRoutes, ChangeConvertsStoredValues) {
    std::int64_t m = add_module(srv.state(), "户籍");
    struct Case {
        const char* from;
        json from_options;
        const char* to;
        json to_options;
        std::vector<json> before;  // stored values (null: key absent)
        std::vector<json> after;
    };
    const json none = nullptr;
    // Text is trimmed before it is tested, but rewritten only where the target needs it. Numbers
    // always become JSON numbers: " 12 " gives 12, "1e3" gives 1000, and the 18-digit text is
    // rounded to the nearest double. For a select, " B " matches option B and keeps its spaces. An
    // id number is rewritten only to turn a final x or full-width Ｘ into X, so "
    // 110101199003074518 " stays padded.
    const std::vector<Case> cases = {
        {"text", none, "number", none, {" 12 ", "1e3", "-0", "1.50", "123456789012345678", "+7", true}, {12, 1000, 0, 1.5, 1.2345678901234568e17, 7, 1}},
        {"text", none, "select", {"A", "B"}, {"A", " B "}, {"A", " B "}},
        {"text", none, "idcard", none, {"11010119900307451x", " 11010119900307451Ｘ ", " 110101199003074518 "},
         {"11010119900307451X", "11010119900307451X", " 110101199003074518 "}},
        {"text", none, "date", none, {"2024-02-29", "2024-1-5"}, {"2024-02-29", "2024-1-5"}},
        {"address", none, "phone", none, {"0571-88886666"}, {"0571-88886666"}},
        {"number", none, "text", none, {3, 2.5, "x"}, {"3", "2.5", "x"}},
        {"boolean", none, "address", none, {true, false, "是"}, {"是", "否", "是"}},
        {"multiselect", {"甲", "乙"}, "text", none, {json({"甲", "乙"}), json::array(), json({1, "甲"})}, {"甲、乙", "", "1、甲"}},
        {"select", {"甲"}, "multiselect", {"甲"}, {"甲", 5}, {json({"甲"}), 5}},
        {"multiselect", {"甲"}, "select", {"甲"}, {json({"甲"}), json::array()}, {"甲", none}},
        {"date", none, "text", none, {"2024-01-01"}, {"2024-01-01"}},
    };
    int n = 0;
    // The rows leaving a typed field follow other rules. Several choices are joined with 、, so
    // [1,"甲"] becomes "1、甲" and an empty list becomes "". Booleans turn into 是 or 否. Going to
    // multiselect wraps a text in a list but leaves the number 5 alone, and going back unwraps it.
    for (const Case& c : cases) {
        // The fields all live in one module, so each case needs a name of its own.
        json def = {{"name", "字段" + std::to_string(++n)}, {"fieldType", c.from}};
        if (!c.from_options.is_null()) def["options"] = c.from_options;
        std::int64_t f = field(m, def);
        const std::string k = key_of(f);
        std::vector<std::int64_t> recs;
        for (const json& v : c.before) recs.push_back(add_record(srv.state(), m, json{{k, v}}.dump()));
        // Holds the first value of the case again, this time in the recycle bin, to show after the
        // change that trashed records are not converted.
        std::int64_t trashed = add_record(srv.state(), m, json{{k, c.before[0]}}.dump(), in_recycle_bin);

        json change = {{"name", def["name"]}, {"fieldType", c.to}};
        if (!c.to_options.is_null()) change["options"] = c.to_options;
        HttpResponse r = patch(f, change);
        ASSERT_EQ(r.status, 200u) << c.from << "→" << c.to << " " << r.body;
        for (std::size_t i = 0; i < recs.size(); ++i) {
            json data = json::parse(data_of(recs[i]));
            // An empty list has no single value to turn into, so its key is removed. The
            // comparison in the other branch treats 12 and 12.0 as equal; the exact written form
            // is checked in TextValuesAgainstStricterTypes.
            if (c.after[i].is_null()) EXPECT_FALSE(data.contains(k)) << c.from << "→" << c.to << " " << i;
            else EXPECT_EQ(data[k], c.after[i]) << c.from << "→" << c.to << " " << i;
            // The conversion leaves the time that add_record stored, unlike renaming an option,
            // which sets a new one.
            EXPECT_EQ(one<std::string>("SELECT updated_at FROM module_records WHERE id = ?1", recs[i]), "u0");
        }
        EXPECT_EQ(json::parse(data_of(trashed))[k], c.before[0]) << c.from << "→" << c.to;
    }
}

// A refused change must leave both the definition and the records as they were, whether it fails
// while testing the values, while building the index or on a database error.
TEST_F(FieldRoutes, ChangeRefusalsLeaveEverything) {
    std::int64_t m = add_module(srv.state(), "户籍");
    std::int64_t f = field(m, {{"name", "数值"}, {"fieldType", "text"}});
    const std::string k = key_of(f);
    std::int64_t a = add_record(srv.state(), m, json{{k, "12"}}.dump());
    // This value and the next three do not fit a number: trailing letters, an infinity, a value
    // too large for a double, and a blank text that is not empty. They are the 4 in the message.
    add_record(srv.state(), m, json{{k, "12abc"}}.dump());
    add_record(srv.state(), m, json{{k, "inf"}}.dump());
    add_record(srv.state(), m, json{{k, "1e999"}}.dump());
    add_record(srv.state(), m, json{{k, " \u3000"}}.dump());
    add_record(srv.state(), m, json{{k, ""}}.dump());  // empty text: never tested
    HttpResponse r = patch(f, {{"name", "数值"}, {"fieldType", "number"}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "有 4 条记录的现有值不符合目标类型，无法转换；请先用筛选/批量编辑修正这些数据，或保持文本类型");
    // The value "12" would have fitted, but a single bad value stops the whole conversion, so it
    // is still a text.
    EXPECT_EQ(json::parse(data_of(a))[k], "12");
    EXPECT_EQ(one<std::string>("SELECT field_type FROM module_fields WHERE id = ?1", f), "text");

    // A refused unique index restores the definition and the converted values.
    std::int64_t g = field(m, {{"name", "编号"}, {"fieldType", "text"}});
    const std::string kg = key_of(g);
    // "1.0" and "1" differ as texts, but both convert to the number 1. The clash therefore appears
    // only after the values are rewritten and the unique index is built, when there is already
    // something to undo.
    std::int64_t b = add_record(srv.state(), m, json{{kg, "1.0"}}.dump());
    add_record(srv.state(), m, json{{kg, "1"}}.dump());
    r = patch(g, {{"name", "编号"}, {"fieldType", "number"}, {"isUnique", true}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "已有数据中该字段存在重复值，无法设为唯一");
    EXPECT_EQ(json::parse(data_of(b))[kg], "1.0");
    EXPECT_EQ(one<std::string>("SELECT field_type || is_unique FROM module_fields WHERE id = ?1", g), "text0");

    // A failing data test is a failure, not "no data".
    r = patch(g, {{"name", "编号"}, {"fieldType", "number"}});
    EXPECT_EQ(r.status, 200u) << r.body;
    // Hides the table so that the query looking for stored data fails. Number to boolean is
    // refused when there is data and free when there is none, so treating the error as "no data"
    // would let the change through.
    exec("ALTER TABLE module_records RENAME TO module_records_moved");
    r = patch(g, {{"name", "编号"}, {"fieldType", "boolean"}});
    EXPECT_EQ(r.status, 500u);
    exec("ALTER TABLE module_records_moved RENAME TO module_records");
    EXPECT_EQ(one<std::string>("SELECT field_type FROM module_fields WHERE id = ?1", g), "number");
}

// Changing a field's type can break the module settings that refer to it. The test separates a
// mere rename, which keeps them, from a change of type, which clears them.
TEST_F(FieldRoutes, ChangeToComputedAndFundRule) {
    std::int64_t m = add_module(srv.state(), "低保");
    std::int64_t card = field(m, {{"name", "身份证"}, {"fieldType", "idcard"}});
    std::int64_t amount = field(m, {{"name", "金额"}, {"fieldType", "number"}, {"searchable", true}, {"isUnique", true}});
    std::int64_t day = field(m, {{"name", "日期"}, {"fieldType", "date"}});
    // amount is both the grouping field and the fund's amount, and day is the pay date, so either
    // field could affect the configuration.
    exec("UPDATE modules SET group_field_id = ?1, fund_config = ?2 WHERE id = ?3", amount,
         R"({"kind":"one_time","amountFieldId":)" + std::to_string(amount) + R"(,"payDateFieldId":)" + std::to_string(day) + "}", m);

    // Same type: the rule stays.
    HttpResponse r = patch(day, {{"name", "发放日"}, {"fieldType", "date"}});
    EXPECT_EQ(body_of(r)["fundConfigCleared"], false);
    EXPECT_TRUE(one<std::string>("SELECT fund_config FROM modules WHERE id = ?1", m).has_value());

    // The module has no records, so this change is not held to the list of conversions allowed for
    // stored data.
    r = patch(amount, {{"name", "年龄"}, {"fieldType", "computed"}, {"computedKind", "age"}, {"sourceFieldId", card},
                       {"required", true}, {"isUnique", true}, {"searchable", true}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r)["fundConfigCleared"], true);
    json f = body_of(r)["field"];
    // The request asks for required and unique, but a computed field gets neither, whatever the
    // body says.
    EXPECT_EQ(f["required"], false);
    EXPECT_EQ(f["isUnique"], false);
    EXPECT_EQ(f["computedKind"], "age");
    EXPECT_EQ(f["sourceFieldId"], card);
    // The number field had both indexes. They have to go with the old type, or they would stay
    // behind on a key whose field no longer stores values.
    EXPECT_EQ(index_sql(plain_index_name(m, amount)), "");
    EXPECT_EQ(index_sql(unique_index_name(m, amount)), "");
    EXPECT_EQ(one<std::string>("SELECT COALESCE(group_field_id, 'none') || COALESCE(fund_config, 'none') FROM modules WHERE id = ?1", m),
              "nonenone");

    // To file: the unique and searchable flags are forced off.
    r = patch(day, {{"name", "发放日"}, {"fieldType", "file"}, {"searchable", true}});
    EXPECT_EQ(body_of(r)["field"]["searchable"], false);
}

// ---- Renaming an option -------------------------------------------------------------------------

TEST_F(FieldRoutes, RenameOption) {
    // Renaming an option rewrites the values stored in records; it does not change the option
    // list. The new value therefore has to be in the list already, while the old one need not be.
    std::int64_t m = add_module(srv.state(), "户籍");
    std::int64_t s = field(m, {{"name", "民族"}, {"fieldType", "select"}, {"options", {"甲", "乙"}}});
    std::int64_t ms = field(m, {{"name", "爱好"}, {"fieldType", "multiselect"}, {"options", {"甲", "乙", "丙"}}});
    std::int64_t t = field(m, {{"name", "备注"}, {"fieldType", "text"}});
    const std::string ks = key_of(s), km = key_of(ms);
    // Three near matches: an exact value, the same value with a trailing space, and an exact value
    // in the recycle bin. Only the first may change.
    std::int64_t s1 = add_record(srv.state(), m, json{{ks, "甲"}}.dump());
    std::int64_t s2 = add_record(srv.state(), m, json{{ks, "甲 "}}.dump());
    std::int64_t s3 = add_record(srv.state(), m, json{{ks, "甲"}}.dump(), in_recycle_bin);

    auto rename = [&](std::int64_t id, const std::string& o, const std::string& n) {
        return srv.call_json("POST", "/api/fields/" + std::to_string(id) + "/rename-option", {{"oldValue", o}, {"newValue", n}},
                             admin);
    };
    clk::testing::FakeClock clock;
    HttpResponse r = rename(s, " 甲\u3000", "乙");
    EXPECT_EQ(body_of(r), json({{"affected", 1}}));
    EXPECT_EQ(json::parse(data_of(s1))[ks], "乙");
    // Renaming counts as an edit of the record, so it gets the current time.
    EXPECT_EQ(one<std::string>("SELECT updated_at FROM module_records WHERE id = ?1", s1), format_timestamp(clock.now()));
    EXPECT_EQ(json::parse(data_of(s2))[ks], "甲 ");
    EXPECT_EQ(json::parse(data_of(s3))[ks], "甲");

    struct Case {
        json before;
        json after;  // null: not rewritten
    };
    // Replacing can create repeats, and they are merged at their first place: ["甲","乙"] becomes
    // ["乙"], and ["丙","丙","甲"] becomes ["丙","乙"]. A list without the old value is not touched,
    // even when it has repeats of its own. Entries that are not text are kept as they are, so both
    // 1s survive.
    const std::vector<Case> cases = {
        {{"甲", "丙"}, {"乙", "丙"}},
        {{"甲", "乙"}, {"乙"}},
        {{"甲", "甲"}, {"乙"}},
        {{"丙", "丙", "甲"}, {"丙", "乙"}},
        {{"丙", "丙"}, nullptr},
        {{1, "甲", 1}, {1, "乙", 1}},
    };
    std::vector<std::int64_t> recs;
    for (const Case& c : cases) recs.push_back(add_record(srv.state(), m, json{{km, c.before}}.dump()));
    r = rename(ms, "甲", "乙");
    // Five of the six lists contain the old value; the one with just 丙 twice is not counted.
    EXPECT_EQ(body_of(r), json({{"affected", 5}}));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        json after = cases[i].after.is_null() ? cases[i].before : cases[i].after;
        EXPECT_EQ(json::parse(data_of(recs[i]))[km], after) << cases[i].before.dump();
        // The stored time changes exactly for the records that were rewritten.
        EXPECT_EQ(one<std::string>("SELECT updated_at FROM module_records WHERE id = ?1", recs[i]) == "u0",
                  cases[i].after.is_null());
    }

    // Nothing found: 200 with 0, still audited.
    r = rename(ms, "丁", "丙");
    // 丁 is not an option of this field, and that is no error: just the new value is checked
    // against the list. The audit entry stores the field's id in its record_id column.
    EXPECT_EQ(body_of(r), json({{"affected", 0}}));
    EXPECT_EQ(one<std::string>("SELECT action || '|' || module_name || '|' || record_id || '|' || detail FROM audit_logs "
                               "ORDER BY id DESC LIMIT 1"),
              "选项重命名|户籍|" + std::to_string(ms) + "|字段「爱好」: 「丁」→「丙」, 影响 0 条");

    struct Refusal {
        std::int64_t id;
        std::string o, n;
        unsigned status;
        std::string message;
    };
    // The order of the rows follows the order of the checks. Blank and equal values are refused
    // even for field 9999, so they are tested before the field is looked up; its type comes next,
    // and the option list last.
    const std::vector<Refusal> refusals = {
        {9999, " ", "乙", 400, "旧值和新值都不能为空"},
        {9999, " 甲", "甲 ", 400, "新值与旧值相同，无需改"},
        {9999, "甲", "乙", 404, "字段不存在"},
        {t, "甲", "乙", 400, "只有下拉单选/下拉多选字段才支持重命名选项"},
        {s, "甲", "丁", 400, "新值「丁」不在当前选项列表里，请先去字段编辑里把它加进选项再来重命名"},
    };
    for (const Refusal& c : refusals) {
        r = rename(c.id, c.o, c.n);
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_EQ(message_of(r), c.message);
    }
}

// ---- Pure conversion rules -------------------------------------------------------------------

TEST(TypeChanges, AllowedPairs) {
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    };
    // These pairs apply once a field has data. Any type may keep itself, and turning into text or
    // address is open to the types tried here except file. Stricter targets are reached from text
    // or address, but boolean, multiselect, file and computed are not among them, and one strict
    // type does not turn into another, apart from select and multiselect.
    const Case cases[] = {
        {"number", "number", true},  {"file", "file", true},       {"computed", "text", true},  {"number", "address", true},
        {"file", "text", false},     {"file", "address", false},   {"select", "multiselect", true},
        {"multiselect", "select", true}, {"text", "number", true}, {"address", "select", true}, {"text", "idcard", true},
        {"text", "boolean", false},  {"text", "multiselect", false}, {"number", "date", false}, {"date", "idcard", false},
        {"phone", "number", false},  {"text", "file", false},      {"text", "computed", false}, {"boolean", "select", false},
    };
    for (const Case& c : cases) EXPECT_EQ(type_change_allowed(c.from, c.to), c.allowed) << c.from << "→" << c.to;
}

TEST(TypeChanges, TextValuesAgainstStricterTypes) {
    // The value is given as its SQLite type followed by the integer, real and text parts, of which
    // the type picks one. 1e20 is written out in full and not with an exponent, text loses its
    // outer spaces including the ideographic one, and a blob has no text form.
    EXPECT_EQ(stored_value_text({SQLITE_INTEGER, 12, 0, ""}), "12");
    EXPECT_EQ(stored_value_text({SQLITE_FLOAT, 0, 1e20, ""}), "100000000000000000000");
    EXPECT_EQ(stored_value_text({SQLITE_FLOAT, 0, 0.1, ""}), "0.1");
    EXPECT_EQ(stored_value_text({SQLITE_TEXT, 0, 0, "\u3000 x "}), "x");
    EXPECT_FALSE(stored_value_text({SQLITE_BLOB, 0, 0, ""}).has_value());

    // The second option ends in a space on purpose. The text "B" does not match it, so options are
    // compared exactly and not trimmed here.
    const std::vector<std::string> options = {"A", "B "};
    struct Case {
        const char* text;
        const char* type;
        bool fits;
        json rewrite;  // null: none
    };
    // A whole number is rewritten as an integer, so "1e3" gives 1000 and "5." gives 5.
    // 8999999999999999 is still expected as an integer, while 9e15 is expected as a floating-point
    // value. Spellings that C's strtod accepts, such as inf, NaN and 0x10, are refused. Dates are
    // checked against the calendar, so 30 February fails although its form is right.
    const Case cases[] = {
        {"12", "number", true, 12},          {"1e3", "number", true, 1000},        {".5", "number", true, 0.5},
        {"5.", "number", true, 5},           {"-0", "number", true, 0},            {"9e15", "number", true, 9e15},
        {"8999999999999999", "number", true, 8999999999999999}, {"+3", "number", true, 3},
        {"12abc", "number", false, nullptr}, {"inf", "number", false, nullptr},    {"NaN", "number", false, nullptr},
        {"Infinity", "number", false, nullptr}, {"1e999", "number", false, nullptr}, {"", "number", false, nullptr},
        {"1e", "number", false, nullptr},    {".", "number", false, nullptr},      {"0x10", "number", false, nullptr},
        {"2024-02-29", "date", true, nullptr}, {"2024-02-30", "date", false, nullptr},
        {"0571-8888666", "phone", true, nullptr}, {"0571 8888666", "phone", false, nullptr},
        {"11010119900307451x", "idcard", true, "11010119900307451X"}, {"110101199003074518", "idcard", true, nullptr},
        {"1101011990030745", "idcard", false, nullptr},
        {"A", "select", true, nullptr},      {"B", "select", false, nullptr},      {"a", "select", false, nullptr},
        {"x", "boolean", false, nullptr},
    };
    for (const Case& c : cases) {
        TextFit fit = fit_text_value(c.text, c.type, options);
        EXPECT_EQ(fit.fits, c.fits) << c.text << " " << c.type;
        // A fit without a rewrite means the stored text can stay as it is, which is different from
        // not fitting at all.
        if (c.rewrite.is_null()) {
            EXPECT_FALSE(fit.rewrite.has_value()) << c.text;
        } else {
            ASSERT_TRUE(fit.rewrite.has_value()) << c.text;
            // Compares the written JSON because the == of nlohmann::json treats 1000 and 1000.0 as
            // equal and would miss a change of number kind.
            EXPECT_EQ(dump_json(*fit.rewrite), dump_json(c.rewrite)) << c.text;
        }
    }
    // Without options no text fits a select, not even one that fitted above.
    EXPECT_FALSE(fit_text_value("A", "select", {}).fits);
}

}  // namespace field_routes_test
