#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/memory.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/state.hpp"
#include "server/modules/fields.hpp"
#include "server/modules/modules.hpp"
#include "server/records/record_import.hpp"
#include "server/records/record_import_testing.hpp"
#include "server/records/records.hpp"
#include "server/server.hpp"
#include "support/http_client.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace record_import_test {

using nlohmann::json;
using testing_support::body_of;
using testing_support::message_of;
using testing_support::TestServer;
using testing_support::add_field;
using testing_support::add_module;
using testing_support::field_key;
using testing_support::HeaderList;

namespace {

struct FieldSpec {
    std::string type;
    std::string name;
    bool unique = false;
    bool required = false;
};

struct Register {
    std::int64_t id = 0;
    std::vector<std::string> keys;
    std::string path(const std::string& rest) const { return "/api/modules/" + std::to_string(id) + rest; }
};

// A module made straight in the database, with the unique indexes the field editor would make.
Register make_register(AppState& state, const std::vector<FieldSpec>& fields, const std::string& status = "active") {
    auto db = state.lock_db();
    Register r;
    r.id = add_module(*db, "村民", {.status = status});
    int order = 0;
    for (const auto& f : fields) {
        std::int64_t id = add_field(
            *db, r.id, f.name, f.type,
            {.sort_order = ++order, .options = R"(["党员","群众"])", .required = f.required, .unique = f.unique});
        if (f.unique) rebuild_field_indexes(*db, r.id, id, false, true);
        r.keys.push_back(field_key(id));
    }
    return r;
}

std::int64_t add(AppState& state, const Register& r, const json& data) {
    return testing_support::add_record(state, r.id, data, {.updated_at = "u", .created_by = 7, .updated_by = 7});
}

// Everything a failed write must leave as it was: the module's records and the audit log.
std::string snapshot(AppState& state, const Register& r) {
    auto db = state.lock_db();
    std::string out;
    auto st = db->query("SELECT id || ':' || data || ':' || updated_at || ':' || IFNULL(deleted_at, '') FROM module_records "
                        "WHERE module_id = ?1 ORDER BY id",
                        r.id);
    while (st.step()) out += st.text(0) + "\n";
    out += "audit " + std::to_string(*db->one<std::int64_t>("SELECT COUNT(*) FROM audit_logs"));
    return out;
}

std::int64_t live_count(AppState& state, const Register& r) {
    auto db = state.lock_db();
    return *db->one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL", r.id);
}

std::string last_audit(AppState& state) {
    auto db = state.lock_db();
    return db->one<std::string>("SELECT action || '|' || module_name || '|' || detail FROM audit_logs ORDER BY id DESC LIMIT 1")
        .value_or("");
}

// The id of the module's live record whose data holds `value` under its one field.
std::optional<std::int64_t> db_id(AppState& state, const Register& r, const std::string& value) {
    auto db = state.lock_db();
    return db->one<std::int64_t>("SELECT id FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL AND "
                                 "json_extract(data, '$." + r.keys[0] + "') = ?2",
                                 r.id, value);
}

json stored(AppState& state, std::int64_t id) {
    auto db = state.lock_db();
    return json::parse(*db->one<std::string>("SELECT data FROM module_records WHERE id = ?1", id));
}

// A plan with the items it gave.
struct Planned : ImportPlan {
    std::vector<json> items;
};

Planned plan(AppState& state, const Register& r, const std::string& strategy, std::optional<std::string> match,
             std::vector<json> rows, std::vector<std::uint64_t> excluded = {}) {
    const std::string body =
        json{{"strategy", strategy}, {"matchField", match ? json(*match) : json()}, {"rows", rows}, {"excludeIndexes", excluded}}
            .dump();
    const ImportReq req = http::decode_json_text<ImportReq>(body);
    auto db = state.lock_db();
    auto fields = load_module_fields(*db, r.id);
    sql::Transaction tx(*db);
    Planned p;
    static_cast<ImportPlan&>(p) = plan_import(*db, r.id, fields, req, [&](json&& item) { p.items.push_back(std::move(item)); });
    return p;
}

std::string refusal(AppState& state, const Register& r, const std::string& strategy, std::optional<std::string> match) {
    try {
        plan(state, r, strategy, std::move(match), {json::object()});
        return "planned";
    } catch (const AppError& e) {
        return std::to_string(e.status) + " " + e.message;
    }
}

std::vector<std::string> actions(const Planned& p) {
    std::vector<std::string> out;
    for (const auto& i : p.items) out.push_back(i["action"]);
    return out;
}

const std::string idcard_a = "11010119900307453X";
const std::string idcard_b = "110101199003074521";

}  // namespace

TEST(ImportPlanner, ValueComparisonAndLookupTexts) {
    struct Same {
        json stored, imported;
        bool same;
    };
    const Same cases[] = {
        {json{"a", "b"}, json{"b", "a"}, true}, {5, 5.0, true},           {"5", 5, false},
        {nullptr, "", true},                    {json::array(), nullptr, true}, {nullptr, "x", false},
        {json{"a"}, json{"a", "b"}, false},     {json{{"k", 1}}, json{{"k", 1.0}}, true}, {true, 1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_value(c.stored, c.imported), c.same) << c.stored << " / " << c.imported;

    // The lookup text is the value as the field stores it.
    struct Lookup {
        json value;
        std::string type;
        std::optional<std::string> text;
    };
    const Lookup lookups[] = {
        {" 张三\u3000", "text", "张三"},
        {5.0, "number", "5"},
        {"-12", "number", "-12"},
        {" 5.50", "number", "5.5"},
        {1e20, "number", "1e+20"},
        {1e20, "text", "1e+20"},
        {true, "text", "是"},
        {std::string("a\0b", 3), "text", std::string("a\0b", 3)},
        {"11010119900307453x", "idcard", idcard_a},
        {" 110101 19900307\u3000453Ｘ", "idcard", idcard_a},
        {"1101011990030745", "idcard", std::nullopt},
        {"  ", "text", std::nullopt},
        {json::array(), "text", std::nullopt},
        {"abc", "number", std::nullopt},
    };
    for (const auto& l : lookups) {
        const json field = {{"fieldKey", "f1"}, {"fieldType", l.type}, {"name", "名"}};
        EXPECT_EQ(row_match_text(json{{"f1", l.value}}, field), l.text) << l.value << " " << l.type;
    }
    EXPECT_EQ(row_match_text(json::object(), json{{"fieldKey", "f1"}, {"fieldType", "text"}}), std::nullopt);
    EXPECT_EQ(match_text(json{{"f1", 5}}, "f1"), "5");
    EXPECT_EQ(match_text(json{{"f1", ""}}, "f1"), std::nullopt);

    ChangeTally tally;
    for (const char* n : {"电话", "姓名", "住址", "姓名"}) tally.add(n);
    auto pairs = change_tally_pairs(std::move(tally));
    sort_tallies_by_count(pairs);
    EXPECT_EQ(format_top_changed_fields(pairs, 2), (std::vector<std::string>{"姓名(2)", "电话(1)"}));
}

TEST(ImportPlanner, RefusalsAndRowOutcomes) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名", false, true}, {"idcard", "身份证号", true}, {"text", "备注"},
                                         {"multiselect", "身份"}, {"number", "人口"}});
    const auto& k = reg.keys;

    const std::pair<std::pair<std::string, std::optional<std::string>>, std::string> refusals[] = {
        {{"Insert", k[1]}, "400 无效的导入策略"},
        {{"skip", std::nullopt}, "400 该策略需要选匹配字段"},
        {{"update", ""}, "400 该策略需要选匹配字段"},
        {{"replace", "f999"}, "400 匹配字段不存在"},
        {{"skip", k[0]}, "400 匹配字段必须是「不允许重复」的字段,否则一行可能匹配到多条"},
        {{"insert", "no such"}, "planned"},
    };
    for (const auto& [req, expected] : refusals) EXPECT_EQ(refusal(state, reg, req.first, req.second), expected) << req.first;

    std::int64_t zhang = add(state, reg, {{k[0], "张三"}, {k[1], idcard_a}, {k[3], {"党员", "群众"}}, {k[4], 5}, {"f0", "旧"}});
    std::int64_t li = add(state, reg, {{k[0], "李四"}, {k[1], idcard_b}});

    // update: lower-case x finds the record and is no clash with it; reordered options and 5.0
    // change nothing; an empty cell keeps the stored value.
    auto p = plan(state, reg, "update", k[1],
                  {json{{k[0], "张三"}, {k[1], "11010119900307453x"}, {k[3], {"群众", "党员"}}, {k[4], 5.0}},
                   json{{k[0], "李四四"}, {k[1], idcard_b}, {k[2], ""}, {k[4], 6}},
                   json{{k[0], "王五"}},
                   json{{k[0], "赵六"}, {k[1], "110101199003074538"}},
                   json{{k[0], "钱七"}, {k[1], "110101199003074538"}},
                   json{{k[1], "110101199003074546"}}},
                  {3});
    EXPECT_EQ(actions(p), (std::vector<std::string>{"skip", "update", "error", "insert", "insert", "error"}));
    EXPECT_EQ(p.items[0]["reason"], "无字段变化");
    EXPECT_EQ(p.items[0]["recordId"], zhang);
    EXPECT_EQ(p.items[1]["label"], "李四");
    EXPECT_EQ(p.items[1]["changes"],
              json::parse(R"([{"fieldKey":")" + k[0] + R"(","fieldName":"姓名","oldValue":"李四","newValue":"李四四"},)"
                          R"({"fieldKey":")" + k[4] + R"(","fieldName":"人口","oldValue":null,"newValue":6}])"));
    EXPECT_EQ(p.items[2]["reason"], "匹配字段「" + k[1] + "」为空,无法判重");
    EXPECT_EQ(p.items[3]["matchValue"], "110101199003074538");
    // Row 3 is unticked: its value is not claimed, so row 4 may insert the same value.
    EXPECT_EQ(p.items[5]["reason"], "「姓名」为必填项");
    EXPECT_EQ(p.items[5]["data"], (json{{k[1], "110101199003074546"}}));
    ASSERT_EQ(p.inserts.size(), 1u);
    EXPECT_EQ(p.inserts[0].index, 4u);
    ASSERT_EQ(p.updates.size(), 1u);
    EXPECT_EQ(p.updates[0].record_id, li);
    EXPECT_EQ(p.updates[0].changed_names, (std::vector<std::string>{"姓名", "人口"}));
    EXPECT_EQ(p.updates[0].merged, dump_json(json{{k[0], "李四四"}, {k[1], idcard_b}, {k[4], 6}}));
    EXPECT_EQ(p.error_rows, (std::vector<std::size_t>{2, 5}));
    EXPECT_EQ(actions(plan(state, reg, "replace", k[1], {json{{k[0], "李四四"}, {k[1], idcard_b}}})),
              std::vector<std::string>{"update"});
    EXPECT_EQ(plan(state, reg, "skip", k[1], {json{{k[0], "李四四"}, {k[1], idcard_b}}}).items[0]["reason"], "已存在,跳过");

    // insert: no matching; a stored value and a value an earlier row claimed are both clashes.
    p = plan(state, reg, "insert", k[1],
             {json{{k[0], "甲"}, {k[1], idcard_a}}, json{{k[0], "乙"}, {k[1], "110101199003074538"}},
              json{{k[0], "丙"}, {k[1], "110101199003074538"}}});
    EXPECT_EQ(actions(p), (std::vector<std::string>{"error", "insert", "error"}));
    EXPECT_EQ(p.items[0]["reason"], "「身份证号」已存在相同的值，不能重复");
    EXPECT_FALSE(p.items[1].contains("matchValue"));
    EXPECT_EQ(p.items[2]["row"], 4);

    // 250 failing rows: 200 error items, then one notice; every row counted.
    std::vector<json> bad(250, json{{k[2], "无姓名"}});
    p = plan(state, reg, "insert", std::nullopt, bad, {0});
    ASSERT_EQ(p.items.size(), 201u);
    EXPECT_EQ(p.items[0]["row"], 2);
    EXPECT_EQ(p.items[200], json::parse(R"({"row":0,"index":18446744073709551615,"action":"error",)"
                                        R"("reason":"错误超过 200 行,后续不再收集","data":null})"));
    EXPECT_EQ(p.error_rows.size(), 250u);

    // A stored key of a unique field that may not stand in SQL stops the plan.
    Register odd = make_register(state, {{"text", "编号", true}});
    {
        auto db = state.lock_db();
        db->exec("UPDATE module_fields SET field_key = 'f1'' OR 1' WHERE module_id = ?1", odd.id);
    }
    EXPECT_EQ(refusal(state, odd, "insert", std::nullopt), "500 服务器内部错误");
}

TEST(BulkInsert, RowsErrorsAndLimits) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名", false, true}, {"idcard", "身份证号", true}});
    const auto& k = reg.keys;
    auto bulk = [&](const std::vector<json>& rows, const testing_support::HeaderList& h = {}) {
        return server.call_json("POST", reg.path("/records/bulk"), json{{"rows", rows}}, h);
    };

    auto r = bulk({json{{k[0], "张三"}, {k[1], idcard_a}}, json{{k[1], idcard_b}}, json{{k[0], "李四"}, {k[1], idcard_b}},
                   json{{k[0], "王五"}, {k[1], "11010119900307453x"}}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r), json::parse(R"({"inserted":2,"errors":[{"row":3,"message":"「姓名」为必填项"},)"
                                      R"({"row":5,"message":"「身份证号」已存在相同的值，不能重复"}]})"));
    EXPECT_EQ(last_audit(state), "导入|村民|成功 2 条");
    {
        auto db = state.lock_db();
        EXPECT_EQ(*db->one<std::int64_t>("SELECT COUNT(DISTINCT created_at || updated_at) FROM module_records "
                                         "WHERE module_id = ?1 AND created_at = updated_at",
                                         reg.id),
                  1);
    }

    // 199 errors are listed as they are; at 200 the list closes and checking stops.
    for (std::size_t n : {199u, 200u}) {
        std::vector<json> rows(n, json{{k[1], "x"}});
        rows.push_back(json{{k[0], "后来者" + std::to_string(n)}});
        auto before = live_count(state, reg);
        json body = body_of(bulk(rows));
        ASSERT_EQ(body["errors"].size(), n == 199 ? 199u : 201u);
        EXPECT_EQ(body["errors"][n - 1]["row"], n + 1);
        EXPECT_EQ(body["inserted"], n == 199 ? 1 : 0);
        if (n == 200) {
            EXPECT_EQ(body["errors"][200], json::parse(R"({"row":0,"message":"错误过多，已停止继续检查"})"));
        }
        EXPECT_EQ(live_count(state, reg), before + (n == 199 ? 1 : 0));
    }
    EXPECT_EQ(last_audit(state), "导入|村民|成功 0 条");

    std::vector<json> too_many(20001, json{{k[0], "x"}});
    EXPECT_EQ(message_of(bulk(too_many)), "单次最多导入 20000 行，请拆分文件");
    EXPECT_EQ(message_of(bulk({})), "没有可导入的数据");
    auto viewer = server.account("viewer", "user", {"module:" + std::to_string(reg.id) + ":view"});
    EXPECT_EQ(message_of(bulk({}, viewer)), "没有权限执行此操作");
    EXPECT_EQ(server.call_json("POST", reg.path("/records/bulk"), json{{"rows", {1}}}).status, 422u);
    Register off = make_register(state, {{"text", "姓名"}}, "disabled");
    EXPECT_EQ(message_of(server.call_json("POST", off.path("/records/bulk"), json{{"rows", {json::object()}}})),
              "模块不存在或已停用");
}

TEST(BulkUpdate, SetClearAndRefusals) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名", false, true}, {"text", "备注"}, {"idcard", "身份证号", true},
                                         {"computed", "年龄"}, {"number", "人口"}});
    const auto& k = reg.keys;
    std::vector<std::int64_t> ids;
    for (const char* n : {"甲", "乙", "丙"}) ids.push_back(add(state, reg, {{k[0], n}, {k[1], "旧"}}));
    std::int64_t binned = add(state, reg, {{k[0], "丁"}});
    {
        auto db = state.lock_db();
        db->exec("UPDATE module_records SET deleted_at = 'd' WHERE id = ?1", binned);
    }
    auto update = [&](std::vector<std::int64_t> list, const std::string& key, const json& value) {
        return server.call_json("POST", reg.path("/records/bulk-update"), json{{"ids", list}, {"fieldKey", key}, {"value", value}});
    };

    auto r = update({ids[0], ids[1], ids[2], binned, 999999}, k[0], " 张三 ");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r), json::parse(R"({"ok":true,"updated":3})"));
    EXPECT_EQ(last_audit(state), "批量编辑|村民|「姓名」改为 \"张三\"（3 条）");
    EXPECT_EQ(stored(state, ids[2]), (json{{k[0], "张三"}, {k[1], "旧"}}));
    EXPECT_EQ(stored(state, binned), (json{{k[0], "丁"}}));

    EXPECT_EQ(body_of(update({ids[0], ids[0]}, k[4], "12"))["updated"], 2);
    EXPECT_EQ(stored(state, ids[0])[k[4]], 12);
    for (const json& empty : {json(nullptr), json(" "), json::array()}) {
        ASSERT_EQ(update({ids[1]}, k[1], empty).status, 200u);
        EXPECT_EQ(stored(state, ids[1]), (json{{k[0], "张三"}}));
    }
    EXPECT_EQ(last_audit(state), "批量编辑|村民|「备注」改为 null（1 条）");

    const std::pair<std::string, std::string> refused_keys[] = {
        {"", "字段标识不合法"}, {std::string(33, 'a'), "字段标识不合法"}, {"f-1", "字段标识不合法"}, {"f 1", "字段标识不合法"},
        {std::string(32, 'a'), "字段不存在"}, {k[3], "派生字段是算出来的，不能批量改"},
        {k[2], "唯一字段（如身份证号）不能批量改成同值，会冲突"},
    };
    for (const auto& [key, message] : refused_keys) EXPECT_EQ(message_of(update({ids[0]}, key, nullptr)), message) << key;
    EXPECT_EQ(message_of(update({ids[0]}, k[0], "")), "「姓名」为必填字段，不能批量清空");
    EXPECT_EQ(message_of(update({ids[0]}, k[4], "abc")), "「人口」必须是数字");
    EXPECT_EQ(message_of(update({}, k[0], "x")), "请先勾选要编辑的记录");
    EXPECT_EQ(message_of(update(std::vector<std::int64_t>(10001, ids[0]), k[0], "x")), "一次最多编辑 10000 条");
    EXPECT_EQ(server.call_json("POST", reg.path("/records/bulk-update"), json{{"ids", {1}}, {"fieldKey", k[0]}}).status, 422u);
}

TEST(ImportApply, CountsAuditAndPreview) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名", false, true}, {"idcard", "身份证号", true}, {"phone", "电话"}});
    const auto& k = reg.keys;
    std::int64_t a = add(state, reg, {{k[0], "张三"}, {k[1], idcard_a}, {k[2], "13800000001"}});
    std::int64_t b = add(state, reg, {{k[0], "李四"}, {k[1], idcard_b}});
    json body = {{"strategy", "update"},
                 {"matchField", k[1]},
                 {"rows",
                  {json{{k[0], "张三丰"}, {k[1], idcard_a}, {k[2], "13800000002"}}, json{{k[0], "新人"}, {k[1], "110101199003074538"}},
                   json{{k[1], "1"}}, json{{k[0], "李四"}, {k[1], idcard_b}}, json{{k[0], "李四四"}, {k[1], idcard_b}},
                   json{{k[0], "不要"}, {k[1], "110101199003074546"}}}},
                 {"excludeIndexes", {5, 5, 99}}};

    const std::string before = snapshot(state, reg);
    auto preview = server.call_json("POST", reg.path("/records/import-preview"), body);
    ASSERT_EQ(preview.status, 200u) << preview.body;
    json shown = body_of(preview);
    EXPECT_EQ(shown["counts"], json::parse(R"({"insert":1,"update":2,"skip":1,"error":1,"total":6})"));
    EXPECT_EQ(shown["items"].size(), 6u);
    EXPECT_EQ(snapshot(state, reg), before);

    auto r = server.call_json("POST", reg.path("/records/import-apply"), body);
    ASSERT_EQ(r.status, 200u) << r.body;
    json reply = body_of(r);
    EXPECT_EQ(reply["inserted"], 1);
    EXPECT_EQ(reply["updated"], 2);
    EXPECT_EQ(reply["skipped"], 1);
    ASSERT_EQ(reply["errors"].size(), 1u);
    EXPECT_EQ(reply["errors"][0]["row"], 4);
    EXPECT_EQ(last_audit(state), "导入|村民|策略=update;新增 1 · 更新 2 · 跳过 1 · 错误 1 · 取消勾选 3;改动最多字段:姓名(2)、电话(1)");
    // The apply stored what the preview showed.
    EXPECT_EQ(stored(state, a), shown["items"][0]["data"]);
    EXPECT_EQ(stored(state, b)[k[0]], "李四四");
    EXPECT_EQ(live_count(state, reg), 3);
    {
        auto db = state.lock_db();
        EXPECT_EQ(*db->one<std::int64_t>("SELECT COUNT(DISTINCT updated_at) FROM module_records WHERE module_id = ?1 AND "
                                         "updated_at != 'u'",
                                         reg.id),
                  1);
        EXPECT_EQ(*db->one<std::string>("SELECT created_at || created_by FROM module_records WHERE id = ?1", a), "c7");
    }

    // Nothing to change: the detail ends with the unticked count.
    r = server.call_json("POST", reg.path("/records/import-apply"),
                         json{{"strategy", "skip"}, {"matchField", k[1]}, {"rows", {json{{k[0], "张"}, {k[1], idcard_a}}}}});
    EXPECT_EQ(body_of(r)["skipped"], 1);
    EXPECT_EQ(last_audit(state), "导入|村民|策略=skip;新增 0 · 更新 0 · 跳过 1 · 错误 0 · 取消勾选 0");

    // A value that an update gives its record is taken from the rows after it: a second update
    // that gives another record the same value, or a row that inserts it, is that row's error in
    // the preview and the apply alike (the index would refuse its write), and the rest is written.
    Register pair = make_register(state, {{"text", "户号", true}, {"text", "编号", true}});
    const auto& pk = pair.keys;
    const std::int64_t one = add(state, pair, {{pk[0], "1"}, {pk[1], "甲"}});
    const std::int64_t two = add(state, pair, {{pk[0], "2"}, {pk[1], "乙"}});
    const std::string taken = "「编号」已存在相同的值，不能重复";
    const std::vector<json> second_rows[] = {{json{{pk[0], "2"}, {pk[1], "丙"}}}, {json{{pk[0], "3"}, {pk[1], "丙"}}}};
    for (const auto& second : second_rows) {
        json body = {{"strategy", "update"}, {"matchField", pk[0]}, {"rows", {json{{pk[0], "1"}, {pk[1], "丙"}}, second[0]}}};
        json items = body_of(server.call_json("POST", pair.path("/records/import-preview"), body))["items"];
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0]["action"], "update");
        EXPECT_EQ(items[1]["reason"], taken) << items[1];
        r = server.call_json("POST", pair.path("/records/import-apply"), body);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(body_of(r)["updated"], 1);
        EXPECT_EQ(body_of(r)["inserted"], 0);
        EXPECT_EQ(body_of(r)["errors"], json::array({items[1]}));
        EXPECT_EQ(stored(state, one), (json{{pk[0], "1"}, {pk[1], "丙"}}));
        EXPECT_EQ(stored(state, two), (json{{pk[0], "2"}, {pk[1], "乙"}}));
        EXPECT_EQ(live_count(state, pair), 2);
        auto db = state.lock_db();
        db->exec("UPDATE module_records SET data = ?1 WHERE id = ?2", dump_json(json{{pk[0], "1"}, {pk[1], "甲"}}), one);
    }

    const std::string unchanged = snapshot(state, reg);
    EXPECT_EQ(message_of(server.call_json("POST", reg.path("/records/import-apply"),
                                          json{{"strategy", "update"}, {"matchField", k[0]}, {"rows", {json::object()}}})),
              "匹配字段必须是「不允许重复」的字段,否则一行可能匹配到多条");
    std::vector<json> many(20001, json::object());
    for (const char* route : {"/records/import-preview", "/records/import-apply"}) {
        EXPECT_EQ(message_of(server.call_json("POST", reg.path(route), json{{"strategy", "insert"}, {"rows", many}})),
                  "单次最多导入 20000 行,请拆分文件");
        EXPECT_EQ(message_of(server.call_json("POST", reg.path(route), json{{"strategy", "insert"}, {"rows", json::array()}})),
                  "没有可导入的数据");
        EXPECT_EQ(server.call_json("POST", reg.path(route), json{{"rows", {json::object()}}}).status, 422u);
    }
    EXPECT_EQ(snapshot(state, reg), unchanged);
}

// The rows are read one at a time from the body's text, each with only the members that name a
// field, and again whole for an item that shows the row as sent: the replies and the stored data
// are byte for byte those of rows decoded whole (a repeated key keeps its last value, members that
// name no field are passed over, a row in error comes back as sent, nested values and escapes
// included).
TEST(ImportApply, RepliesOfRowsReadFromTheBodyText) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名", false, true}, {"idcard", "身份证号", true}, {"number", "人口"},
                                         {"multiselect", "身份"}, {"text", "备注"}});
    const auto& k = reg.keys;
    auto q = [](const std::string& key) { return "\"" + key + "\""; };
    const std::string rows =
        "[{\"zz\":1," + q(k[0]) + ":\"甲\"," + q(k[0]) + ":\" 乙 \"," + q(k[2]) + ":\"5.0\"," + q(k[3]) +
        R"(:["群众","党员","群众"],)" + q(k[4]) + R"(:"a\u0001b\n","x":{"y":[1,2.50,"\u00e9"]}},)"
        "{" + q(k[4]) + R"(:"无姓名","n":{"b":1,"a":[true,null,-0,1E2,12345678901234567890]},"zz":1,"zz":"\ud83d\ude00",)" +
        q(k[2]) + ":7},{" + q(k[0]) + ":\"丙\"," + q(k[1]) + ":\"11010119900307453x\"," + q(k[2]) + ":-0.0}]";
    const std::string body = R"({"strategy":"insert","rows":)" + rows +
                             R"(,"other":[1,{"a":"b"}],"other":null,"excludeIndexes":[2,2,40000]})";
    const HeaderList json_type = {{"Content-Type", "application/json"}};

    const json inserted = {{k[0], "乙"}, {k[2], 5}, {k[3], {"群众", "党员"}}, {k[4], "a\u0001b"}};
    const json error_item = {{"row", 3},
                             {"index", 1},
                             {"action", "error"},
                             {"reason", "「姓名」为必填项"},
                             {"data", {{k[2], 7}, {k[4], "无姓名"}, {"n", json::parse(R"({"a":[true,null,0,100.0,12345678901234567890],"b":1})")},
                                       {"zz", "\U0001F600"}}}};
    const json items = {{{"row", 2}, {"index", 0}, {"action", "insert"}, {"data", inserted}},
                        error_item,
                        {{"row", 4}, {"index", 2}, {"action", "insert"}, {"data", {{k[0], "丙"}, {k[1], idcard_a}, {k[2], 0}}}}};
    auto preview = server.call("POST", reg.path("/records/import-preview"), json_type, body);
    ASSERT_EQ(preview.status, 200u) << preview.body;
    EXPECT_EQ(preview.body, dump_json(json{{"counts", {{"insert", 1}, {"update", 0}, {"skip", 0}, {"error", 1}, {"total", 3}}},
                                           {"items", items}}));

    auto r = server.call("POST", reg.path("/records/import-apply"), json_type, body);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, dump_json(json{{"inserted", 1}, {"updated", 0}, {"skipped", 0}, {"errors", {error_item}}}));
    EXPECT_EQ(last_audit(state), "导入|村民|策略=insert;新增 1 · 更新 0 · 跳过 0 · 错误 1 · 取消勾选 3");
    auto stored_text = [&](const std::string& where) {
        auto db = state.lock_db();
        return db->one<std::string>("SELECT data FROM module_records WHERE module_id = ?1 AND " + where, reg.id).value_or("");
    };
    EXPECT_EQ(stored_text("1"), dump_json(inserted));

    // An update by 身份证号: the matched record's label, its changes and the merged data it stores.
    const std::int64_t ding = add(state, reg, {{k[0], "丁"}, {k[1], idcard_b}, {k[2], 3}, {"gone", "旧值"}});
    const std::string update = R"({"strategy":"update","matchField":")" + k[1] + R"(","rows":[{"x":1,)" + q(k[0]) + ":\"丁\"," + q(k[1]) + ":\"" +
                               idcard_b + "\"," + q(k[2]) + ":\"3.0\"," + q(k[4]) + ":\"新\"," + q(k[4]) + ":\"新新\"}]}";
    const json changed = {{k[0], "丁"}, {k[1], idcard_b}, {k[2], 3}, {k[4], "新新"}};
    preview = server.call("POST", reg.path("/records/import-preview"), json_type, update);
    EXPECT_EQ(preview.body,
              dump_json(json{{"counts", {{"insert", 0}, {"update", 1}, {"skip", 0}, {"error", 0}, {"total", 1}}},
                             {"items",
                              {{{"row", 2},
                                {"index", 0},
                                {"action", "update"},
                                {"matchValue", idcard_b},
                                {"recordId", ding},
                                {"label", "丁"},
                                {"changes", {{{"fieldKey", k[4]}, {"fieldName", "备注"}, {"oldValue", nullptr}, {"newValue", "新新"}}}},
                                {"data", changed}}}}}));
    r = server.call("POST", reg.path("/records/import-apply"), json_type, update);
    EXPECT_EQ(r.body, R"({"errors":[],"inserted":0,"skipped":0,"updated":1})");
    EXPECT_EQ(stored_text("id = " + std::to_string(ding)),
              dump_json(json{{k[0], "丁"}, {k[1], idcard_b}, {k[2], 3}, {k[4], "新新"}, {"gone", "旧值"}}));
}

// The replies of every strategy, previews and applies, and the data they leave, against digests of
// replies this code has always given: a register whose match field is read through its unique
// index, and the same register without its indexes (read whole), answer alike, byte for byte.
TEST(ImportApply, RepliesOfEveryStrategyStayAsTheyWere) {
    const std::string idcard_c = "110101199003074548", idcard_d = "110101199003074556", idcard_e = "110101199003074564",
                      idcard_f = "110101199003074572";
    // 64-bit FNV-1a.
    auto digest = [](const std::string& s) {
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        return h;
    };
    struct Expected {
        std::string strategy, route;
        std::size_t size;
        std::uint64_t digest;
    };
    const Expected expected[] = {
        {"insert", "import-preview", 1081, 10446057472909599439ull},
        {"update", "import-preview", 1474, 10752216445242086570ull},
        {"replace", "import-preview", 1474, 10752216445242086570ull},
        {"skip", "import-preview", 1243, 2921555977985252072ull},
        {"skip", "import-apply", 557, 3089297878301840220ull},
        {"update", "import-apply", 557, 8914793374697983540ull},
        {"replace", "import-apply", 557, 14609045262450585932ull},
        {"insert", "import-apply", 974, 15686748353469545858ull},
        {"stored", "", 283, 638557925158602810ull},
    };
    for (const bool indexed : {true, false}) {
        TestServer server;
        auto& state = server.state();
        Register reg = make_register(state, {{"text", "姓名", false, true}, {"idcard", "身份证号", true}, {"number", "人口"},
                                             {"multiselect", "身份"}, {"text", "备注"}, {"text", "户号", true}});
        const auto& k = reg.keys;
        add(state, reg, {{k[0], "张三"}, {k[1], idcard_a}, {k[2], 5}, {k[3], {"党员"}}, {k[5], "H1"}, {"gone", "旧"}});
        add(state, reg, {{k[0], "李四"}, {k[1], idcard_b}, {k[5], "H2"}});
        const std::int64_t binned = add(state, reg, {{k[0], "王五"}, {k[1], idcard_c}});
        {
            auto db = state.lock_db();
            db->exec("UPDATE module_records SET deleted_at = 'd' WHERE id = ?1", binned);
            if (!indexed)
                for (std::size_t f : {1u, 5u}) db->exec_script("DROP INDEX " + unique_field_index_name(reg.id, k[f]));
        }
        const json rows = {
            {{k[0], "张三丰"}, {k[1], "11010119900307453x"}, {k[2], "5.0"}, {k[3], {"群众", "党员"}}, {k[4], " 新 "}},
            {{k[0], "李四"}, {k[1], idcard_b}, {k[5], "H2"}},
            {{k[0], "王五"}, {k[1], idcard_c}, {k[5], "H3"}},
            {{k[0], "赵六"}},
            {{k[1], "123"}, {"x", {{"y", 1}}}},
            {{k[0], "钱七"}, {k[1], idcard_d}, {k[5], "H1"}},
            {{k[0], "孙八"}, {k[1], idcard_e}},
            {{k[0], "周九"}, {k[1], idcard_f}, {k[2], "abc"}},
        };
        for (const auto& e : expected) {
            std::string text;
            if (e.strategy == "stored") {
                auto db = state.lock_db();
                auto st = db->query("SELECT id || ':' || data FROM module_records WHERE module_id = ?1 ORDER BY id", reg.id);
                while (st.step()) text += st.text(0) + "\n";
            } else {
                const json body = {{"strategy", e.strategy}, {"matchField", k[1]}, {"rows", rows}, {"excludeIndexes", {6}}};
                auto r = server.call_json("POST", reg.path("/records/" + e.route), body);
                EXPECT_EQ(r.status, 200u) << e.strategy << " " << e.route;
                text = r.body;
            }
            EXPECT_EQ(text.size(), e.size) << e.strategy << " " << e.route << (indexed ? " indexed" : " read whole") << ": " << text;
            EXPECT_EQ(digest(text), e.digest) << e.strategy << " " << e.route << (indexed ? " indexed" : " read whole");
        }
    }
}

// An update import matched on an ID number finds each row's record by the number as the field
// stores it, however it was typed (a fullwidth Ｘ, blanks inside), so the row updates its own record
// instead of clashing with it; a row that clashes with another record is refused as before.
TEST(ImportApply, RowsFindTheirRecordsByTheValueAsStored) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名", false, true}, {"idcard", "身份证号", true}, {"text", "户号", true}});
    const auto& k = reg.keys;
    const std::string typed[] = {"43012119430525901Ｘ", " 430121 19430525 9027", "430121\u3000194305259035",
                                 "43012119430525904x"};
    const std::string stored_ids[] = {"43012119430525901X", "430121194305259027", "430121194305259035",
                                      "43012119430525904X"};
    json rows = json::array();
    for (std::size_t i = 0; i < std::size(typed); ++i) rows.push_back({{k[0], "甲" + std::to_string(i)}, {k[1], typed[i]}, {k[2], "H" + std::to_string(i)}});
    auto r = server.call_json("POST", reg.path("/records/import-apply"), json{{"strategy", "insert"}, {"rows", rows}});
    ASSERT_EQ(body_of(r)["inserted"], 4) << r.body;
    std::vector<std::int64_t> ids;
    {
        auto db = state.lock_db();
        auto st = db->query("SELECT id, json_extract(data, '$." + k[1] + "') FROM module_records WHERE module_id = ?1 ORDER BY id", reg.id);
        while (st.step()) {
            ids.push_back(st.i64(0));
            EXPECT_EQ(st.text(1), stored_ids[ids.size() - 1]);
        }
    }
    ASSERT_EQ(ids.size(), 4u);

    for (auto& row : rows) row[k[0]] = row[k[0]].get<std::string>() + "改";
    rows.push_back({{k[0], "乙"}, {k[1], typed[0]}, {k[2], "H1"}});  // 户号 of another record
    const json body = {{"strategy", "update"}, {"matchField", k[1]}, {"rows", rows}};
    json preview = body_of(server.call_json("POST", reg.path("/records/import-preview"), body));
    EXPECT_EQ(preview["counts"], json::parse(R"({"insert":0,"update":4,"skip":0,"error":1,"total":5})"));
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(preview["items"][i]["action"], "update") << preview["items"][i];
        EXPECT_EQ(preview["items"][i]["recordId"], ids[i]);
        EXPECT_EQ(preview["items"][i]["matchValue"], stored_ids[i]);
    }
    EXPECT_EQ(preview["items"][4]["reason"], "「户号」已存在相同的值，不能重复");
    r = server.call_json("POST", reg.path("/records/import-apply"), body);
    EXPECT_EQ(body_of(r)["updated"], 4) << r.body;
    EXPECT_EQ(body_of(r)["errors"], json::array({preview["items"][4]}));
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(stored(state, ids[i]), (json{{k[0], "甲" + std::to_string(i) + "改"}, {k[1], stored_ids[i]}, {k[2], "H" + std::to_string(i)}}));
    EXPECT_EQ(live_count(state, reg), 4);
}

// Two values that a unique index holds equal are a clash on every road into a record, though
// C++ tells them apart: texts a NUL apart (json_extract ends a text at its first NUL), a boolean
// and the record holding it, equal option lists. The row or request is refused with the
// uniqueness message, never a 500, and what is stored keeps the NUL as it was sent.
TEST(ImportApply, ValuesTheIndexHoldsEqualClash) {
    TestServer server;
    auto& state = server.state();
    const std::string taken = "「名」已存在相同的值，不能重复";
    const std::string nul_text("甲\0", 4);
    const json rows = {{{"f", nul_text}}, {{"f", "甲"}}, {{"f", "乙"}}};
    // The rows under a register's one key.
    auto keyed = [](const json& rows, const std::string& key) {
        json out = json::array();
        for (const auto& row : rows) out.push_back({{key, row["f"]}});
        return out;
    };
    auto data_texts = [&](const Register& reg) {
        std::vector<std::string> out;
        auto db = state.lock_db();
        auto st = db->query("SELECT data FROM module_records WHERE module_id = ?1 ORDER BY id", reg.id);
        while (st.step()) out.push_back(st.text(0));
        return out;
    };

    Register reg = make_register(state, {{"text", "名", true}});
    const std::string key = reg.keys[0];
    const json body = {{"strategy", "insert"}, {"rows", keyed(rows, key)}};
    json preview = body_of(server.call_json("POST", reg.path("/records/import-preview"), body));
    EXPECT_EQ(preview["counts"], json::parse(R"({"insert":2,"update":0,"skip":0,"error":1,"total":3})"));
    EXPECT_EQ(preview["items"][1]["reason"], taken);
    auto r = server.call_json("POST", reg.path("/records/import-apply"), body);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r)["inserted"], 2);
    EXPECT_EQ(body_of(r)["errors"], json::array({preview["items"][1]}));
    const std::vector<std::string> kept = {R"({")" + key + R"(":"甲\u0000"})", R"({")" + key + R"(":"乙"})"};
    EXPECT_EQ(data_texts(reg), kept);

    // The same rows as a bulk insert.
    Register bulk = make_register(state, {{"text", "名", true}});
    r = server.call_json("POST", bulk.path("/records/bulk"), json{{"rows", keyed(rows, bulk.keys[0])}});
    EXPECT_EQ(body_of(r), (json{{"inserted", 2}, {"errors", {{{"row", 3}, {"message", taken}}}}})) << r.body;

    // One record at a time, both ways round: a create, and an edit of 乙.
    const std::int64_t yi = *db_id(state, reg, "乙");
    const std::pair<std::string, json> single[] = {
        {reg.path("/records"), json{{"data", {{key, "甲"}}}}},
        {reg.path("/records"), json{{"data", {{key, std::string("甲\0x", 5)}}}}},
        {"/api/records/" + std::to_string(yi), json{{"data", {{key, std::string("甲\0y", 5)}}}}},
    };
    for (const auto& [path, b] : single) {
        r = server.call_json(path.starts_with("/api/records/") ? "PATCH" : "POST", path, b);
        EXPECT_EQ(r.status, 400u) << path << " " << r.body;
        EXPECT_EQ(message_of(r), taken) << path;
    }
    EXPECT_EQ(data_texts(reg), kept);

    // An update import matched on that field finds the record the index holds equal.
    r = server.call_json("POST", reg.path("/records/import-apply"),
                         json{{"strategy", "update"}, {"matchField", key}, {"rows", {{{key, std::string("甲\0z", 5)}}}}});
    EXPECT_EQ(body_of(r)["updated"], 1) << r.body;
    EXPECT_EQ(data_texts(reg), (std::vector<std::string>{R"({")" + key + R"(":"甲\u0000z"})", kept[1]}));

    // A unique boolean and a unique list of options: what the index holds is what clashes.
    Register other = make_register(state, {{"boolean", "名", true}, {"multiselect", "身份", true}});
    const auto& ok = other.keys;
    add(state, other, {{ok[0], true}, {ok[1], {"党员"}}});
    r = server.call_json("POST", other.path("/records/bulk"),
                         json{{"rows", {{{ok[0], true}}, {{ok[0], false}}, {{ok[1], {"党员"}}}, {{ok[1], {"党员", "群众"}}}}}});
    EXPECT_EQ(body_of(r), (json{{"inserted", 2},
                                {"errors", {{{"row", 2}, {"message", taken}}, {{"row", 4}, {"message", "「身份」已存在相同的值，不能重复"}}}}}))
        << r.body;
    r = server.call_json("POST", other.path("/records"), json{{"data", {{ok[0], false}}}});
    EXPECT_EQ(message_of(r), taken) << r.body;
}

// What the body reader refuses in an import or bulk body, in its own words: the first row that is
// not an object only once the whole body has decoded.
TEST(ImportApply, BodyRefusals) {
    TestServer server;
    Register reg = make_register(server.state(), {{"text", "姓名"}});
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    const struct {
        std::string body;
        unsigned status;
        std::string text;
    } cases[] = {
        {R"({"strategy":"insert","rows":[{},5,"x"]})", 422, data + "rows[1]: invalid type: number 5, expected a map"},
        {R"({"strategy":"insert","rows":[{"a":1},"a\u0001\"",{}]})", 422,
         data + R"(rows[1]: invalid type: string "a\u0001\"", expected a map)"},
        {R"({"strategy":"insert","rows":[[1],null]})", 422, data + "rows[0]: invalid type: sequence, expected a map"},
        {R"({"strategy":"insert","rows":[null]})", 422, data + "rows[0]: invalid type: null, expected a map"},
        {R"({"strategy":"insert","rows":[{},true]})", 422, data + "rows[1]: invalid type: boolean `true`, expected a map"},
        {R"({"strategy":"insert","rows":[-1.5e3]})", 422, data + "rows[0]: invalid type: number -1500.0, expected a map"},
        {R"({"rows":[1]})", 422, data + "missing field `strategy` at line 1 column 12"},
        {R"({"rows":[1],"strategy":"insert","rows":[{}]})", 422, data + "duplicate field `rows` at line 1 column 38"},
        {R"({"strategy":"insert","rows":{}})", 422, data + "rows: invalid type: map, expected a sequence at line 1 column 29"},
        {R"({"strategy":"insert","rows":7})", 422, data + "rows: invalid type: integer `7`, expected a sequence at line 1 column 30"},
        {R"({"strategy":"insert","rows":[{}],"excludeIndexes":[1,-1]})", 422,
         data + "excludeIndexes[1]: invalid value: integer `-1`, expected u64 at line 1 column 56"},
        {R"({"strategy":"insert","rows":[{}],"excludeIndexes":[1.5]})", 422,
         data + "excludeIndexes[0]: invalid type: floating point `1.5`, expected u64 at line 1 column 55"},
        {R"({"strategy":"insert","rows":[{}],"excludeIndexes":[{}]})", 422,
         data + "excludeIndexes[0]: invalid type: map, expected u64 at line 1 column 52"},
        {R"({"strategy":"insert","rows":[{}],"excludeIndexes":3})", 422,
         data + "excludeIndexes: invalid type: integer `3`, expected a sequence at line 1 column 52"},
        {R"({"strategy":"insert","rows":[{"a":)" + std::string(130, '[') + std::string(130, ']') + "}]}", 400,
         "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 160"},
        {R"({"strategy":"insert","rows":[{"a":1}x]})", 400,
         "Failed to parse the request body as JSON: syntax error while parsing array - invalid literal; last read: '1}x'; "
         "expected ']' at line 1 column 37"},
    };
    for (const auto& c : cases) {
        auto r = server.call("POST", reg.path("/records/import-preview"), {{"Content-Type", "application/json"}}, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.text) << c.body;
    }
    auto r = server.call("POST", reg.path("/records/bulk"), {{"Content-Type", "application/json"}}, R"({"rows":[{},"x"]})");
    EXPECT_EQ(r.body, data + R"(rows[1]: invalid type: string "x", expected a map)");
    // A null excludeIndexes is no list at all.
    r = server.call("POST", reg.path("/records/import-preview"), {{"Content-Type", "application/json"}},
                    R"({"strategy":"insert","rows":[{}],"excludeIndexes":null})");
    EXPECT_EQ(r.status, 200u) << r.body;
}

// What an import holds while it reads its rows and plans is bounded across the server's requests:
// members that name no field are passed over as a row is read, only one row is worked on at a
// time, and what the request keeps for its reply or its writes is counted against the bound. A
// request that finds no room is refused as a body without room, and changes nothing.
TEST(ImportMemory, WithinTheBoundOrRefusedPastIt) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名", true, true}, {"text", "备注"}, {"text", "附注"}});
    const auto& k = reg.keys;
    const std::uint64_t bound = 4 << 20;
    UseTestImportBudget budget(state, bound);
    const std::string no_room = "Failed to buffer the request body: no room for it now, try again later";
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";

    // 700 rows of 150 columns of which one names a field: rows that, decoded whole, would take
    // several times the bound (a member's node, key and value take over 100 bytes).
    std::string wide = R"({"strategy":"insert","rows":[)";
    for (int i = 0; i < 700; ++i) {
        wide += (i ? ",{\"" : "{\"") + k[0] + "\":\"张" + std::to_string(i) + "\"";
        for (int c = 0; c < 150; ++c) wide += ",\"x" + std::to_string(c) + "\":\"abcdefghijk\"";
        wide += "}";
    }
    wide += "]}";
    ASSERT_GT(wide.size(), bound / 2);
    const std::string preview = reg.path("/records/import-preview");
    auto r = server.call("POST", preview, {{"Content-Type", "application/json"}}, wide);
    ASSERT_EQ(r.status, 200u) << r.body.substr(0, 200);
    EXPECT_EQ(body_of(r)["counts"]["insert"], 700);
    EXPECT_EQ(body_of(r)["items"][699]["data"], (json{{k[0], "张699"}}));

    // The same rows while another import holds most of the bound: refused until it is done.
    {
        ImportClaim other(state);
        other.grow(bound - 64 * 1024);
        r = server.call("POST", preview, {{"Content-Type", "application/json"}}, wide);
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(r.body, no_room);
    }
    EXPECT_EQ(server.call("POST", preview, {{"Content-Type", "application/json"}}, wide).status, 200u);

    // Short rows that update records of long texts, and what the plan keeps for them past the
    // bound in all, though their body is far from it: a preview's items show each change's old
    // text, an apply keeps each record as it will write it. Never to be served, however long they
    // waited: refused for good, with nothing stored and no audit row.
    constexpr int stored_records = 100;
    {
        auto db = state.lock_db();
        sql::Transaction tx(*db);
        for (int i = 0; i < stored_records; ++i)
            testing_support::add_record(*db, reg.id,
                                        json{{k[0], "户" + std::to_string(i)}, {k[1], std::string(12 << 10, 'o')},
                                             {k[2], std::string(12 << 10, 'p')}});
        tx.commit();
    }
    std::vector<json> full;
    for (int i = 0; i < stored_records; ++i) full.push_back(json{{k[0], "户" + std::to_string(i)}, {k[1], "新"}});
    const json full_body = {{"strategy", "update"}, {"matchField", k[0]}, {"rows", full}};
    const char* const writes[] = {"/records/import-preview", "/records/import-apply"};
    {
        const std::uint64_t smaller = 1 << 20;
        UseTestImportBudget budget_of_the_updates(state, smaller);
        ASSERT_LT(full_body.dump().size(), smaller / 64);
        const std::string before = snapshot(state, reg);
        for (const char* route : writes) {
            r = server.call_json("POST", reg.path(route), full_body);
            EXPECT_EQ(r.status, 413u) << route;
            EXPECT_EQ(r.body, too_large) << route;
        }
        EXPECT_EQ(snapshot(state, reg), before);
        EXPECT_EQ(test_import_memory_held(state), 0u);
    }

    // One cell of 1.125 MiB in a text field, beside 400 cells of 1 KiB: the one's work alone is
    // past the bound, so it is refused for good; the others get their row errors.
    const std::string too_long = "「备注」长度不能超过 500 字";
    const json one_cell = {{k[0], "赵六"}, {k[1], std::string(bound * 9 / 32, 'a')}};
    const std::vector<json> small_cells(400, json{{k[0], "赵六"}, {k[1], std::string(1 << 10, 'a')}});
    for (const char* route : {"/records/import-preview", "/records/import-apply", "/records/bulk"}) {
        json body = {{"strategy", "insert"}, {"rows", {one_cell}}};
        r = server.call_json("POST", reg.path(route), body);
        EXPECT_EQ(r.status, 413u) << route;
        EXPECT_EQ(r.body, too_large) << route;
        body["rows"] = small_cells;
        r = server.call_json("POST", reg.path(route), body);
        ASSERT_EQ(r.status, 200u) << route << " " << r.body.substr(0, 200);
        const json reply = body_of(r);
        const json& errors = reply.contains("items") ? reply["items"] : reply["errors"];
        ASSERT_GE(errors.size(), 200u) << route;
        EXPECT_EQ(errors[199].contains("reason") ? errors[199]["reason"] : errors[199]["message"], too_long) << route;
    }
    EXPECT_EQ(live_count(state, reg), stored_records);

    // Within the server's own bound they are served.
    UseTestImportBudget default_bound(state, import_memory_budget);
    for (const char* route : writes)
        EXPECT_EQ(server.call_json("POST", reg.path(route), full_body).status, 200u) << route;
    EXPECT_EQ(stored(state, *db_id(state, reg, "户7"))[k[1]], "新");
}

// Before an import reads a byte of its body's text it takes import memory for what decoding may
// hold: the text of a spooled body (mapped as it is read), the texts the reader may make of it
// (no more in all than the body's size) and the rows' index; once decoded, what it keeps. So a
// request without room is refused before its body is decoded, whatever the body holds, after the
// refusals that need no decoding: the caller's right (403) and the content type (415).
TEST(ImportMemory, TheDecodingIsChargedBeforeTheBodyIsRead) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名"}});
    const std::string& k = reg.keys[0];
    // 850 rows of about 5 KB, of which one member names the field: about 4.3 MB, past the spool
    // threshold (4 MiB). What the requests keep while they plan (the text, the rows' index, a
    // preview's items) is under 5 MB; decoding may hold over 10 MB.
    std::string rows = "[";
    for (int i = 0; i < 850; ++i)
        rows += (i ? ",{\"" : "{\"") + k + "\":\"张" + std::to_string(i) + "\",\"x\":\"" + std::string(5000, 'a') +
                "\"}";
    rows += "]";
    const std::string import = R"({"strategy":"insert","rows":)" + rows;
    const struct {
        const char* route;
        std::string body;
    } routes[] = {{"/records/import-preview", import + "}"}, {"/records/import-apply", import + "}"},
                  {"/records/bulk", R"({"rows":)" + rows + "}"}};
    const std::string broken = import + "x}";
    auto post = [&](const char* route, const std::string& body,
                    const HeaderList& headers = {{"Content-Type", "application/json"}}) {
        return server.call("POST", reg.path(route), headers, body);
    };
    const std::string no_room = "Failed to buffer the request body: no room for it now, try again later";
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";

    const std::uint64_t bound = 16 << 20;
    UseTestImportBudget budget(state, bound);
    {
        // Room for what the requests keep, not for their decoding: refused, the broken body too.
        ImportClaim other(state);
        other.grow(bound - (8 << 20));
        for (const auto& [route, body] : routes) {
            const auto r = post(route, body);
            EXPECT_EQ(r.status, 503u) << route;
            EXPECT_EQ(r.body, no_room) << route;
        }
        const auto r = post("/records/import-preview", broken);
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(r.body, no_room);
        // What needs no decoding comes first.
        EXPECT_EQ(post("/records/import-preview", broken, {{"Content-Type", "text/plain"}}).status, 415u);
        HeaderList viewer = server.account("viewer", "user", {"module:" + std::to_string(reg.id) + ":view"});
        viewer.emplace_back("Content-Type", "application/json");
        EXPECT_EQ(message_of(post("/records/import-preview", broken, viewer)), "没有权限执行此操作");
        EXPECT_EQ(test_import_memory_held(state), bound - (8 << 20));
    }
    for (const auto& [route, body] : routes) {
        const auto r = post(route, body);
        EXPECT_EQ(r.status, 200u) << route << " " << r.body.substr(0, 200);
    }
    EXPECT_EQ(live_count(state, reg), 1700);
    EXPECT_EQ(post("/records/import-preview", broken).status, 400u);
    EXPECT_EQ(test_import_memory_held(state), 0u);

    // A bound below what decoding may hold: refused for good before the body is decoded.
    UseTestImportBudget small(state, 8 << 20);
    for (const std::string& body : {routes[0].body, broken}) {
        const auto r = post("/records/import-preview", body);
        EXPECT_EQ(r.status, 413u);
        EXPECT_EQ(r.body, too_large);
    }
    EXPECT_EQ(test_import_memory_held(state), 0u);
}

// What an import reads of the register counts against the bound too. Through the unique indexes it
// is only the records its rows find, however large the register; a unique flag without its index
// reads each record's id and value, which a bound too small for them refuses for good.
TEST(ImportMemory, WhatTheRegisterGivesIsCounted) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名"}, {"text", "编号", true}});
    const auto& k = reg.keys;
    {
        auto db = state.lock_db();
        sql::Transaction tx(*db);
        for (int i = 0; i < 8000; ++i)
            testing_support::add_record(*db, reg.id, json{{k[0], "张" + std::to_string(i)}, {k[1], "N" + std::to_string(i)}});
        tx.commit();
    }
    // Room for a reply's block of item texts and its copy, and a little more; not for 8000 values.
    UseTestImportBudget budget(state, 1 << 20);
    const json rows = {{{k[0], "改名"}, {k[1], "N4321"}}, {{k[0], "新人"}, {k[1], "M1"}}, {{k[0], "重复"}, {k[1], "N7"}}};
    for (const char* strategy : {"update", "insert"}) {
        const json body = {{"strategy", strategy}, {"matchField", k[1]}, {"rows", rows}};
        auto r = server.call_json("POST", reg.path("/records/import-preview"), body);
        ASSERT_EQ(r.status, 200u) << strategy << " " << r.body;
        EXPECT_EQ(body_of(r)["counts"], strategy == std::string("update")
                                            ? json::parse(R"({"insert":1,"update":2,"skip":0,"error":0,"total":3})")
                                            : json::parse(R"({"insert":1,"update":0,"skip":0,"error":2,"total":3})"));
    }
    {
        auto db = state.lock_db();
        db->exec_script("DROP INDEX " + unique_field_index_name(reg.id, k[1]));
    }
    for (const char* strategy : {"update", "insert"}) {
        auto r = server.call_json("POST", reg.path("/records/import-preview"), json{{"strategy", strategy}, {"matchField", k[1]}, {"rows", rows}});
        EXPECT_EQ(r.status, 413u) << strategy << " " << r.body;
    }
    EXPECT_EQ(test_import_memory_held(state), 0u);
}

// In network mode one account is sure of a quarter of the import memory and takes more only while a
// quarter stays free for others, from however many addresses: a preview that needs more than the
// share, well within the whole, is served; while the clerk's account holds all it may, its own
// small preview is answered busy from another address, and a colleague's, from the clerk's
// address too, and the administrator's are served.
TEST(ImportMemory, AnAccountTakesPastItsShareWhileAShareStaysFree) {
    TestServer server;
    Register reg = make_register(server.state(), {{"text", "姓名"}, {"text", "备注"}});
    const auto& k = reg.keys;
    const std::uint64_t bound = 4 << 20;  // a share of 1 MiB
    // A body of 1.3 MB, whose decoding may hold twice that, and items of about 1.4 MB in all, kept
    // in blocks of 256 KiB: more than a share, well within the whole.
    const json wide = {{"strategy", "insert"}, {"rows", std::vector<json>(3000, json{{k[0], "张三"}, {k[1], std::string(400, 'x')}})}};
    std::vector<json> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(json{{k[0], "李" + std::to_string(i)}});
    const json small = {{"strategy", "insert"}, {"rows", ten}};
    const std::string preview = reg.path("/records/import-preview");
    server.set_login_required(true);
    server.restart();
    UseTestImportBudget budget(server.state(), bound);
    const std::vector<std::string> rights = {"module:" + std::to_string(reg.id) + ":view",
                                             "module:" + std::to_string(reg.id) + ":import"};
    const HeaderList clerk = server.account("文书", "user", rights);
    const HeaderList colleague = server.account("同事", "user", rights);
    const HeaderList admin = server.account("主任", "admin");
    auto send = [&](const json& body, HeaderList who, const char* from) {
        who.emplace_back("Content-Type", "application/json");
        return testing_support::HttpClient(server.port(), std::chrono::seconds(60), from).request("POST", preview, who, body.dump());
    };
    EXPECT_EQ(send(wide, clerk, "127.0.0.2").status, 200u);
    EXPECT_EQ(test_import_memory_held(server.state()), 0u);
    {
        const std::int64_t clerk_id = *server.state().lock_db()->one<std::int64_t>("SELECT id FROM users WHERE username = '文书'");
        ImportClaim held(server.state(), ShareKeys{"", account_owner_key(clerk_id)});
        held.grow(bound - bound / 4);
        auto r = send(small, clerk, "127.0.0.3");
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(r.body.substr(0, 100), "Failed to buffer the request body: no room for it now, try again later");
        EXPECT_EQ(send(small, colleague, "127.0.0.2").status, 200u);
        EXPECT_EQ(send(small, admin, "127.0.0.4").status, 200u);
    }
    EXPECT_EQ(send(small, clerk, "127.0.0.3").status, 200u);
}

TEST(BulkWriteAtomicity, AFailingRowChangesNothing) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名"}, {"idcard", "身份证号", true}});
    const auto& k = reg.keys;
    std::int64_t a = add(state, reg, {{k[0], "张三"}, {k[1], idcard_a}});
    std::int64_t b = add(state, reg, {{k[0], "李四"}, {k[1], idcard_b}});
    {
        // A database failure on one chosen row, after other rows of the request were written.
        auto db = state.lock_db();
        db->exec_script("CREATE TRIGGER boom_insert BEFORE INSERT ON module_records WHEN NEW.data LIKE '%炸%' "
                        "BEGIN SELECT RAISE(ABORT, 'boom'); END;"
                        "CREATE TRIGGER boom_update BEFORE UPDATE ON module_records WHEN NEW.id = " +
                        std::to_string(b) + " BEGIN SELECT RAISE(ABORT, 'boom'); END;");
    }
    struct Case {
        std::string route;
        json body;
    };
    const Case cases[] = {
        {"/records/bulk", {{"rows", {json{{k[0], "好"}}, json{{k[0], "炸"}}}}}},
        {"/records/bulk-update", {{"ids", {a, b}}, {"fieldKey", k[0]}, {"value", "王五"}}},
        {"/records/import-apply",
         {{"strategy", "update"},
          {"matchField", k[1]},
          {"rows", {json{{k[0], "新"}, {k[1], "110101199003074538"}}, json{{k[0], "张三丰"}, {k[1], idcard_a}},
                    json{{k[0], "李四四"}, {k[1], idcard_b}}}}}},
    };
    const std::string before = snapshot(state, reg);
    for (const auto& c : cases) {
        auto r = server.call_json("POST", reg.path(c.route), c.body);
        EXPECT_EQ(r.status, 500u) << c.route << " " << r.body;
        EXPECT_EQ(snapshot(state, reg), before) << c.route;
    }
}

// A register filled in chunks: each request looks up only its own rows' values through the
// unique indexes, and still sees every value stored before it, and the rows before it.
TEST(BulkInsert, ChunksSeeEarlierChunksEarlierRowsAndNotTheBin) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"idcard", "身份证号", true}, {"text", "编号", true}, {"number", "门牌", true}});
    const auto& k = reg.keys;
    const std::string idcard_c = "110101199003074548", idcard_d = "110101199003074556";
    auto bulk = [&](const std::vector<json>& rows) {
        auto r = server.call_json("POST", reg.path("/records/bulk"), json{{"rows", rows}});
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r);
    };
    const std::string taken = "已存在相同的值，不能重复";
    EXPECT_EQ(bulk({json{{k[0], idcard_a}, {k[1], "5"}, {k[2], 7}}, json{{k[0], idcard_b}, {k[1], "乙"}, {k[2], 2.5}}}),
              json::parse(R"({"inserted":2,"errors":[]})"));
    std::int64_t binned = add(state, reg, {{k[0], idcard_c}, {k[1], "丙"}, {k[2], 9}});
    {
        auto db = state.lock_db();
        db->exec("UPDATE module_records SET deleted_at = 'x' WHERE id = ?1", binned);
    }

    const struct {
        json row;
        std::string error;  // "" when stored
    } rows[] = {
        {{{k[0], "11010119900307453x"}}, "「身份证号」" + taken},  // an earlier chunk's value, written otherwise
        {{{k[0], idcard_c}, {k[1], "丙"}, {k[2], 9}}, ""},         // only a record in the bin holds them
        {{{k[0], idcard_d}}, ""},
        {{{k[0], idcard_d}}, "「身份证号」" + taken},  // an earlier row of this chunk
        {{{k[1], 5}}, "「编号」" + taken},             // the number 5 in a text field is the text 5
        {{{k[1], " 乙 "}}, "「编号」" + taken},
        {{{k[2], "7"}}, "「门牌」" + taken},  // a number given as text
        {{{k[2], 7.0}}, "「门牌」" + taken},
        {{{k[2], "2.50"}}, "「门牌」" + taken},
        {{{k[2], 7.5}, {k[1], "丁"}}, ""},
        {{{k[2], 7.5}}, "「门牌」" + taken},
    };
    std::vector<json> chunk;
    json errors = json::array();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        chunk.push_back(rows[i].row);
        if (!rows[i].error.empty()) errors.push_back(json{{"row", i + 2}, {"message", rows[i].error}});
    }
    EXPECT_EQ(bulk(chunk), (json{{"inserted", 3}, {"errors", errors}}));
    // Fewer rows than the fields hold values: each value is looked up instead of the index read
    // whole, with the same outcome.
    EXPECT_EQ(bulk({json{{k[2], "7"}}, json{{k[2], "2.50"}}, json{{k[1], 5}}, json{{k[0], idcard_c}}}),
              (json{{"inserted", 0},
                    {"errors", {{{"row", 2}, {"message", "「门牌」" + taken}}, {{"row", 3}, {"message", "「门牌」" + taken}},
                                {{"row", 4}, {"message", "「编号」" + taken}}, {{"row", 5}, {"message", "「身份证号」" + taken}}}}}));

    // The import planner reads the same way: a later import meets the values of both chunks.
    Planned p = plan(state, reg, "insert", std::nullopt,
                        {json{{k[0], idcard_d}}, json{{k[1], "丁"}}, json{{k[2], 9}}, json{{k[0], "110101199003074564"}}});
    EXPECT_EQ(actions(p), (std::vector<std::string>{"error", "error", "error", "insert"}));

    // The look-up is answered from the field's unique index, whatever the register's size.
    {
        auto db = state.lock_db();
        sql::Statement st(*db, "EXPLAIN QUERY PLAN " + claimed_value_lookup_sql(reg.id, k[0]));
        st.bind(1, idcard_a);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(3), "SEARCH module_records USING INDEX " + unique_field_index_name(reg.id, k[0]) + " (<expr>=?)");
    }

    // A unique flag set without its index (outside the field editor): the values are read whole.
    Register bare = make_register(state, {{"text", "编号"}});
    {
        auto db = state.lock_db();
        db->exec("UPDATE module_fields SET is_unique = 1 WHERE module_id = ?1", bare.id);
    }
    add(state, bare, {{bare.keys[0], "甲"}});
    auto r = server.call_json("POST", bare.path("/records/bulk"), json{{"rows", {json{{bare.keys[0], "甲"}}, json{{bare.keys[0], "乙"}}}}});
    EXPECT_EQ(body_of(r), json::parse(R"({"inserted":1,"errors":[{"row":2,"message":"「编号」已存在相同的值，不能重复"}]})"));
}

// A bulk load ends with the allocator's free memory given back to the system, shortly after the
// reply.
TEST(BulkInsert, GivesFreeMemoryBackAfterwards) {
    TestServer server;
    Register reg = make_register(server.state(), {{"text", "姓名"}});
    const std::uint64_t before = memory::release_count();
    std::vector<json> rows(500, json{{reg.keys[0], "张三"}});
    ASSERT_EQ(server.call_json("POST", reg.path("/records/bulk"), json{{"rows", rows}}).status, 200u);
    EXPECT_TRUE(testing_support::eventually([&] { return memory::release_count() > before; }));
}

}  // namespace record_import_test
