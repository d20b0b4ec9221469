/*
 * Exercises a register's record handling from single values up to whole HTTP requests. Value
 * rules, filters and sort orders are checked by calling the functions directly with hand-built
 * field descriptions, while creating, reading and sync previews go through a TestServer whose
 * database is also read and altered behind the routes. Most checks are tables of cases comparing
 * exact text, with refusals folded into the same string as results by a leading "!". Database
 * handles taken during setup are kept in inner blocks, so they are gone before the next request or
 * lock_db call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/time_testing.hpp"
#include "server/core/error.hpp"
#include "server/modules/field_values.hpp"
#include "server/modules/modules.hpp"
#include "server/records/record_filters.hpp"
#include "server/records/records.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"
#include "support/time_zone.hpp"

namespace records_test {

using nlohmann::json;
using testing_support::body_of;
using testing_support::message_of;
using testing_support::TestServer;
using testing_support::add_field;
using testing_support::add_module;
using testing_support::field_key;

namespace {

// Builds a field description in memory, with no database behind it. The key follows from the id,
// so id 3 gives "f3", which is the key the values, filters and sort names in the tests must use.
// Entries in extra are written last and therefore replace defaults such as the null options.
json field(const std::string& type, const std::string& name = "字段", std::int64_t id = 1, json extra = json::object()) {
    json f = {{"id", id}, {"name", name}, {"fieldKey", "f" + std::to_string(id)}, {"fieldType", type},
              {"required", false}, {"isUnique", false}, {"options", nullptr}};
    for (auto it = extra.begin(); it != extra.end(); ++it) f[it.key()] = it.value();
    return f;
}

// The stored form, or the refusal text prefixed with "!".
std::string coerce(const json& f, const json& value) {
    // Both outcomes fit in one string because JSON text cannot begin with "!". A stored text keeps
    // its JSON quotes, so the number 12 and the text "12" stay distinguishable in the expected
    // values.
    try {
        return coerce_field_value(f, value).dump();
    } catch (const AppError& e) {
        // A refused value has to be reported as a bad request, so each refusal in the tables
        // checks the status as well as the wording.
        EXPECT_EQ(e.status, 400);
        return "!" + e.message;
    }
}

// The payload is plain filler, since only its length matters here: 8 characters stand for 8 * 3 /
// 4 = 6 bytes.
std::string data_url(const std::string& mime, std::size_t base64_chars) {
    return "data:" + mime + ";base64," + std::string(base64_chars, 'A');
}

json file_item(const std::string& name, const std::string& url, json extra = json::object()) {
    json item = {{"name", name}, {"dataUrl", url}};
    for (auto it = extra.begin(); it != extra.end(); ++it) item[it.key()] = it.value();
    return item;
}

// A register made in the database: a module and its fields (type, name, unique).
struct Register {
    // Id of the module, used both in SQL and in the route paths.
    std::int64_t id = 0;
    // Field keys in the order the fields were passed in, so keys[0] belongs to the first tuple.
    // They depend on database ids, so tests must go through this list instead of writing "f1"
    // themselves.
    std::vector<std::string> keys;
};

// The module name is the same on each call, so tests with two registers tell them apart by id.
// Sort order counts up from 1, which makes the order of the tuples the field order that validation
// follows.
Register make_register(AppState& state, const std::vector<std::tuple<std::string, std::string, bool>>& fields,
                       const std::string& status = "active") {
    auto db = state.lock_db();
    Register r;
    r.id = add_module(*db, "村民", {.status = status});
    int order = 0;
    for (const auto& [type, name, unique] : fields)
        r.keys.push_back(field_key(add_field(*db, r.id, name, type, {.sort_order = ++order, .unique = unique})));
    return r;
}

}  // namespace

TEST(RecordValues, CoercionPerType) {
    // The third option keeps its leading space on purpose: options are compared as stored, while
    // the submitted value is trimmed, so "丙" does not match " 丙".
    json options = {{"options", {"甲", "乙", " 丙"}}};
    struct Case {
        json field;
        json value;
        std::string expected;
    };
    // Rules pinned here: text is trimmed, including the ideographic space; numbers may arrive as
    // text, and "1e3" becomes the integer 1000, while 9e15 keeps its floating form. NaN and
    // infinities end up as null, but hexadecimal and thousands separators are refused. A date must
    // exist in the calendar yet is kept unpadded, as in "2024-1-5". ID card numbers lose inner
    // spaces and a full-width x becomes X, whereas a phone number with inner spaces is refused.
    // Multiselect entries that are equal after trimming collapse into one.
    const Case cases[] = {
        {field("text"), " 张三\u3000", "\"张三\""},
        {field("text"), 12, "\"12\""},
        {field("text"), 3.5, "\"3.5\""},
        {field("address"), true, "\"是\""},
        {field("text"), false, "\"否\""},
        {field("text"), json::array({1}), "!「字段」格式不正确"},
        {field("text"), std::string(500 * 3, 'a').substr(0, 500), "\"" + std::string(500, 'a') + "\""},
        {field("number"), "1e3", "1000"},
        {field("number"), 1000.0, "1000"},
        {field("number"), " +.5 ", "0.5"},
        {field("number"), "0.1", "0.1"},
        {field("number"), "1e16", "1e+16"},
        {field("number"), 9e15, "9e+15"},
        {field("number"), "NaN", "null"},
        {field("number"), "-Infinity", "null"},
        {field("number"), "0x10", "!「字段」必须是数字"},
        {field("number"), "1,000", "!「字段」必须是数字"},
        {field("number"), true, "!「字段」必须是数字"},
        {field("date"), " 2024-1-5 ", "\"2024-1-5\""},
        {field("date"), "2024/01/05", "!「字段」日期格式应为 YYYY-MM-DD"},
        {field("date"), "2024-02-30", "!「字段」日期格式应为 YYYY-MM-DD"},
        {field("date"), "2024- 1-05", "!「字段」日期格式应为 YYYY-MM-DD"},
        {field("date"), 20240105, "!「字段」日期格式应为 YYYY-MM-DD"},
        {field("idcard"), " 11010119900307 453\uFF58 ", "\"11010119900307453X\""},
        {field("idcard"), "1101011990030745", "!「字段」身份证号格式不对（需 18 位，前 17 位是数字，末位是数字或 X）"},
        {field("phone"), "0571-88886666", "\"0571-88886666\""},
        {field("phone"), "138 0013 8000", "!「字段」电话号码格式不正确"},
        {field("phone"), 13800138000, "!「字段」电话号码格式不正确"},
        {field("select", "字段", 1, options), " 甲 ", "\"甲\""},
        {field("select", "字段", 1, options), "丙", "!「字段」的值不在可选项中"},
        {field("select"), "甲", "!「字段」的值不在可选项中"},
        {field("multiselect", "字段", 1, options), json{"甲", " 甲 ", "乙"}, "[\"甲\",\"乙\"]"},
        {field("multiselect", "字段", 1, options), json{"甲", 5}, "!「字段」的值不在可选项中"},
        {field("multiselect", "字段", 1, options), "甲", "!「字段」格式不正确"},
        {field("boolean"), false, "false"},
        {field("boolean"), "true", "!「字段」格式不正确"},
        {field("computed"), "x", "!未知字段类型"},
        {field("color"), "x", "!未知字段类型"},
    };
    // The field type and value are added to the failure text because the rows have no names of
    // their own.
    for (const auto& c : cases) EXPECT_EQ(coerce(c.field, c.value), c.expected) << c.field["fieldType"] << " " << c.value;
    std::string chars_501;
    // Each of these characters takes three bytes in UTF-8, so the limit is shown to count
    // characters: 501 of them are refused.
    for (int i = 0; i < 501; ++i) chars_501 += "字";
    EXPECT_EQ(coerce(field("text"), chars_501), "!「字段」长度不能超过 500 字");
    // Dropping the first three bytes removes exactly one character. The remaining 500 characters,
    // 1500 bytes long, must be accepted, and a stored text starts with a quote.
    EXPECT_EQ(coerce(field("text"), chars_501.substr(3))[0], '"');
}

TEST(RecordValues, FileRule) {
    json f = field("file", "附件");
    auto check = [&](const json& value) { return coerce(f, value); };
    json twenty = json::array(), twenty_one = json::array();
    // Both lists grow from the same item, and the shorter one stops after index 19, so they sit on
    // either side of the limit of 20 files.
    for (int i = 0; i < 21; ++i) {
        json item = file_item("a.png", data_url("image/png", 8));
        if (i < 20) twenty.push_back(item);
        twenty_one.push_back(item);
    }
    EXPECT_EQ(check(twenty)[0], '[');
    EXPECT_EQ(check(twenty_one), "!「附件」单字段最多 20 个文件");
    json five = json::array();
    // Each file comes to 6990506 * 3 / 4 = 5242879 bytes, just inside the 5 MB limit for one file.
    // Four would total 20971516 and still fit under 20 MB (20971520), so it is the fifth that goes
    // over and only the total can be the reason for refusal.
    for (int i = 0; i < 5; ++i) five.push_back(file_item("b.pdf", data_url("application/pdf", 6990506)));
    EXPECT_EQ(check(five), "!「附件」总大小不能超过 20 MB");

    struct Case {
        json value;
        std::string expected;
    };
    // The size is worked out from the payload length, rounded down: 6990507 characters give
    // 5242880 bytes, exactly 5 MB and accepted, and one more character gives 5242881 and is
    // refused. The type is recognised in either case and stored in lower case, while the dataUrl
    // stays as sent. Names are trimmed and unknown keys dropped. The "data:" prefix, by contrast,
    // must be lower case with nothing before it, and a mime sent along must agree with the one in
    // the URL.
    const Case cases[] = {
        {json{file_item(" 照片.png ", data_url("IMAGE/PNG", 8), {{"extra", 1}})},
         R"([{"dataUrl":"data:IMAGE/PNG;base64,AAAAAAAA","mime":"image/png","name":"照片.png","size":6}])"},
        {json{file_item("x", data_url("image/png", 6990507))}, R"([{"dataUrl":")" + data_url("image/png", 6990507) +
                                                                R"(","mime":"image/png","name":"x","size":5242880}])"},
        {json{file_item("x", data_url("image/png", 6990508))}, "!「附件」单文件不能超过 5 MB"},
        {json{file_item("x", data_url("image/svg+xml", 4))}, "!「附件」不支持的文件类型 image/svg+xml(只允许图片/PDF/Word/Excel)"},
        {json{file_item("x", data_url("text/plain", 4))}, "!「附件」不支持的文件类型 text/plain(只允许图片/PDF/Word/Excel)"},
        {json{file_item("x", data_url("image/png", 4), {{"mime", "image/jpeg"}})}, "!「附件」mime 字段与 dataUrl 实际类型不匹配"},
        {json{file_item("x", "DATA:image/png;base64,AAAA")}, "!「附件」dataUrl 格式应为 data:<mime>;base64,..."},
        {json{file_item("x", " data:image/png;base64,AAAA")}, "!「附件」dataUrl 格式应为 data:<mime>;base64,..."},
        {json{file_item("x", "data:image/png;base64")}, "!「附件」dataUrl 缺少逗号分隔"},
        {json{file_item("x", "data:image/png,AAAA")}, "!「附件」dataUrl 必须是 base64 编码"},
        {json{file_item("a/b", data_url("image/png", 4))}, "!「附件」文件名包含非法字符(/ \\ 控制字符)"},
        {json{file_item("a\tb", data_url("image/png", 4))}, "!「附件」文件名包含非法字符(/ \\ 控制字符)"},
        {json{file_item("  ", data_url("image/png", 4))}, "!「附件」文件名长度需 1-200 字"},
        {json{{{"name", "x"}}}, "!「附件」缺少 dataUrl"},
        {json{{{"dataUrl", "x"}}}, "!「附件」缺少 name"},
        {json{"x"}, "!「附件」每项必须是对象"},
        {"x", "!「附件」格式不正确,应为数组"},
    };
    // The value is cut to 120 bytes in the failure text, since some rows carry several megabytes
    // of payload.
    for (const auto& c : cases) EXPECT_EQ(check(c.value), c.expected) << c.value.dump().substr(0, 120);
    std::string long_name;
    // As with text fields, the name limit counts characters: 201 of them are one too many.
    for (int i = 0; i < 201; ++i) long_name += "名";
    EXPECT_EQ(check(json{file_item(long_name, data_url("image/png", 4))}), "!「附件」文件名长度需 1-200 字");
}

// Follows the round trip of an edit: strip_file_data removes the contents from what is listed, the
// client sends that list back, and merge_file_values has to put the contents back from the stored
// record. Without the merge, saving an edited record would lose its attachments.
TEST(RecordValues, FileContentsComeBackOnEdit) {
    std::vector<json> fields = {field("file", "附件", 3)};
    // The two files share size and type and differ only in name and contents, so the right
    // contents can be restored only if the name takes part in the match.
    std::string stored = json{{"f3", {{{"name", "a.png"}, {"size", 3}, {"mime", "image/png"}, {"dataUrl", "data:A"}},
                                      {{"name", "b.png"}, {"size", 3}, {"mime", "image/png"}, {"dataUrl", "data:B"}}}}}.dump();
    json listed = json::parse(stored);
    strip_file_data(listed, file_field_keys(fields));
    EXPECT_FALSE(listed["f3"][0].contains("dataUrl"));
    json merged = merge_file_values(fields, stored, listed);
    EXPECT_EQ(merged["f3"][0]["dataUrl"], "data:A");
    EXPECT_EQ(merged["f3"][1]["dataUrl"], "data:B");
    listed["f3"][1]["name"] = "renamed.png";
    // A renamed entry no longer matches what is stored, although its place, size and type are
    // unchanged, so it stays without contents.
    EXPECT_FALSE(merge_file_values(fields, stored, listed)["f3"][1].contains("dataUrl"));
    // Stored text that cannot be parsed offers nothing to restore, and the submitted values come
    // back untouched.
    EXPECT_EQ(merge_file_values(fields, "not json", listed), listed);
}

TEST(RecordValues, LabelsAndOrphans) {
    std::vector<json> fields = {field("text", "户主姓名", 1), field("text", "姓名", 2), field("phone", "电话", 3),
                                field("number", "年龄", 4)};
    struct Case {
        json values;
        std::string label;
    };
    // A name field wins over phone and number, and of two name fields the first one does. Blank
    // text counts as missing, so {"f1": "  ", "f3": "13800138000"} falls through to the phone
    // number. A number is usable as a last resort and is written as text, while booleans, arrays
    // and values that are not an object give an empty label.
    const Case cases[] = {
        {{{"f1", "王五"}, {"f2", "张三"}}, "王五"},
        {{{"f1", "  "}, {"f3", "13800138000"}}, "13800138000"},
        {{{"f2", "张三"}, {"f4", 42}}, "张三"},
        {{{"f4", 42}}, "42"},
        {{{"f1", true}, {"f2", json::array()}}, ""},
        {json("text"), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(record_display_name(fields, c.values), c.label) << c.values;

    // Neither f9 nor f0 belongs to a current field, so both are carried over from the stored
    // record. For f1, which has a field, the new value replaces the old one.
    EXPECT_EQ(keep_orphan_values(fields, R"({"f1":"旧","f9":"留","f0":1})", R"({"f1":"新"})"), R"({"f0":1,"f1":"新","f9":"留"})");
    // A value whose field still exists is not brought back when the new data leaves it out;
    // otherwise a cleared field could never be emptied.
    EXPECT_EQ(keep_orphan_values(fields, R"({"f1":"旧"})", R"({"f2":"x"})"), R"({"f2":"x"})");
    // Stored JSON that is not an object has no keys to carry over, so the new data stands alone.
    EXPECT_EQ(keep_orphan_values(fields, "[1]", R"({"f2":"x"})"), R"({"f2":"x"})");
}

TEST(RecordValues, ValidationAndUniqueness) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名", false}, {"idcard", "身份证", true}, {"number", "编号", true}});
    std::vector<json> fields;
    {
        auto db = state.lock_db();
        // Required is set by SQL because make_register offers only type, name and uniqueness.
        db->exec("UPDATE module_fields SET required = 1 WHERE field_key = ?1", reg.keys[0]);
        // The computed field gets a fixed key so the test can send a value for it and see that
        // value dropped.
        db->exec("INSERT INTO module_fields (module_id, name, field_key, field_type, sort_order, computed_kind, source_field_id) "
                 "VALUES (?1, '年龄', 'f900', 'computed', 9, 'age', 2)", reg.id);
        // In a fresh database this row gets id 1, the id that the checks below pass as the record
        // to exclude.
        db->exec("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, 'x', 'x')", reg.id,
                 json{{reg.keys[1], "11010119900307453X"}, {reg.keys[2], 5}}.dump());
        // With deleted_at set the row lies in the recycle bin, and its 7 must remain free for
        // other records.
        db->exec("INSERT INTO module_records (module_id, data, created_at, updated_at, deleted_at) VALUES (?1, ?2, 'x', 'x', 'x')",
                 reg.id, json{{reg.keys[2], 7}}.dump());
    }
    // Runs one validation against the database and turns a refusal into "!" text, as coerce does.
    // The fields are loaded anew on each call, so the changes made by SQL above are seen. An
    // exclude of 0 matches no row, as for a new record.
    auto validate = [&](const json& data, std::int64_t exclude = 0, const ClaimedValues* claimed = nullptr) {
        auto db = state.lock_db();
        auto fields = load_module_fields(*db, reg.id);
        try {
            return validate_record_data(*db, reg.id, fields, data, exclude, claimed);
        } catch (const AppError& e) {
            return "!" + e.message;
        }
    };
    const std::string& name = reg.keys[0];
    const std::string& card = reg.keys[1];
    const std::string& number = reg.keys[2];
    // An ideographic space is trimmed to nothing, and for a required field that is the same as
    // leaving it out.
    EXPECT_EQ(validate({{name, "\u3000"}}), "!「姓名」为必填项");
    // Values for a computed field (f900) and for a key without a field (f77) are dropped silently,
    // not refused.
    EXPECT_EQ(validate({{name, "张三"}, {"f900", 30}, {"f77", "x"}}), R"({")" + name + R"(":"张三"})");
    // The first failing field in field order decides.
    EXPECT_EQ(validate({{card, "bad"}, {number, "bad"}}), "!「姓名」为必填项");
    EXPECT_EQ(validate({{name, "x"}, {card, "bad"}, {number, "bad"}}),
              "!「身份证」身份证号格式不对（需 18 位，前 17 位是数字，末位是数字或 X）");
    // Unique values: another live record clashes (5.0 against 5, x against X), the record itself
    // and the recycle bin do not.
    EXPECT_EQ(validate({{name, "x"}, {number, 5.0}}), "!「编号」已存在相同的值，不能重复");
    EXPECT_EQ(validate({{name, "x"}, {card, "11010119900307453x"}}), "!「身份证」已存在相同的值，不能重复");
    EXPECT_EQ(validate({{name, "x"}, {number, 5}}, 1), R"({")" + name + R"(":"x",")" + number + R"(":5})");
    EXPECT_NE(validate({{name, "x"}, {number, 7}})[0], '!');
    // A claims table that covers the field is asked instead of the database.
    ClaimedValues claimed{{number, {{"8", -1}, {"5", 1}}}};
    // The claim on "8" belongs to -1, which differs from the excluded 0, so it clashes although no
    // row in the database holds 8.
    EXPECT_EQ(validate({{name, "x"}, {number, 8}}, 0, &claimed), "!「编号」已存在相同的值，不能重复");
    // The claim on "5" belongs to record 1, the one being validated, and a record does not clash
    // with itself.
    EXPECT_NE(validate({{name, "x"}, {number, 5}}, 1, &claimed)[0], '!');
    EXPECT_NE(validate({{name, "x"}, {number, 9}}, 0, &claimed)[0], '!');
    // The claims cover only the number field, so for the ID card the database is still consulted
    // and record 1 is found.
    EXPECT_EQ(validate({{name, "x"}, {card, "11010119900307453X"}}, 0, &claimed), "!「身份证」已存在相同的值，不能重复");
}

TEST(RecordRoutes, CreateAndRead) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名", false}, {"number", "编号", true}, {"file", "附件", false}});
    const std::string m = std::to_string(reg.id);
    // The name is sent with spaces around it, so the stored row shows that the route saves the
    // coerced values and not the request as received.
    json body = {{"data", {{reg.keys[0], " 张三 "}, {reg.keys[1], 5}, {reg.keys[2], {file_item("a.png", data_url("image/png", 8))}}}}};
    auto created = server.call_json("POST", "/api/modules/" + m + "/records", body);
    ASSERT_EQ(created.status, 200u) << created.body;
    std::int64_t id = body_of(created)["id"];
    {
        auto db = state.lock_db();
        std::string stored = db->one<std::string>("SELECT data FROM module_records WHERE id = ?1", id).value_or("");
        // Compared as exact text further on: nlohmann::json keeps object keys sorted, so equal
        // content gives equal dumps. The size 6 comes from the 8 payload characters.
        json expected = {{reg.keys[0], "张三"},
                         {reg.keys[1], 5},
                         {reg.keys[2], {{{"dataUrl", data_url("image/png", 8)}, {"mime", "image/png"}, {"name", "a.png"}, {"size", 6}}}}};
        EXPECT_EQ(stored, expected.dump());
        // The search index has to hold the new record as soon as the request returns.
        EXPECT_EQ(db->one<std::int64_t>("SELECT COUNT(*) FROM module_records_fts WHERE module_records_fts MATCH '张三'"), 1);
        // A request without an account runs as the built-in administrator. The audit detail is the
        // display name of the record, here its trimmed name field.
        EXPECT_EQ(db->one<std::string>("SELECT user_name || '|' || action || '|' || module_name || '|' || detail FROM audit_logs "
                                       "WHERE record_id = ?1",
                                       id),
                  "系统管理员(单机)|新增|村民|张三");
    }
    json record = body_of(server.call("GET", "/api/records/" + std::to_string(id)))["record"];
    EXPECT_EQ(record["data"][reg.keys[2]][0]["dataUrl"], data_url("image/png", 8));
    EXPECT_TRUE(record["folderPath"].is_null());
    EXPECT_EQ(record["moduleId"], reg.id);

    // The positional form of the body; data must be an object.
    EXPECT_EQ(server.call("POST", "/api/modules/" + m + "/records", {{"Content-Type", "application/json"}},
                          json::array({{{reg.keys[1], 6}}}).dump())
                  .status,
              200u);
    EXPECT_EQ(server.call_json("POST", "/api/modules/" + m + "/records", {{"data", json::array()}}).status, 422u);
    // Sending the first body again repeats the number 5 in a unique field.
    EXPECT_EQ(message_of(server.call_json("POST", "/api/modules/" + m + "/records", body)), "「编号」已存在相同的值，不能重复");

    // Rights: add before anything else; view after the record is found.
    auto viewer = server.account("viewer", "user", {"module:" + m + ":view"});
    // This body would also fail on the repeated number 5, so a 403 shows that the right is checked
    // before the values.
    EXPECT_EQ(server.call_json("POST", "/api/modules/" + m + "/records", body, viewer).status, 403u);
    EXPECT_EQ(server.call("GET", "/api/records/" + std::to_string(id), viewer).status, 200u);
    auto stranger = server.account("stranger", "user");
    EXPECT_EQ(server.call("GET", "/api/records/" + std::to_string(id), stranger).status, 403u);
    // Even without any right the answer is "not found": the right depends on the module, which is
    // known only once the record has been read.
    EXPECT_EQ(message_of(server.call("GET", "/api/records/99999", stranger)), "记录不存在");
    {
        auto db = state.lock_db();
        // A record in the recycle bin reads as missing, even for the administrator.
        db->exec("UPDATE module_records SET deleted_at = 'x' WHERE id = ?1", id);
    }
    EXPECT_EQ(message_of(server.call("GET", "/api/records/" + std::to_string(id))), "记录不存在");

    Register off = make_register(state, {{"text", "名", false}}, "disabled");
    EXPECT_EQ(message_of(server.call_json("POST", "/api/modules/" + std::to_string(off.id) + "/records", {{"data", json::object()}})),
              "模块不存在或已停用");
}

// Uses SQLite triggers to make one step of a create fail at a time. Failure of the record insert
// must leave nothing behind, while failure of the audit row must not undo the record.
TEST(RecordRoutes, CreateIsOneWrite) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名", false}});
    const std::string path = "/api/modules/" + std::to_string(reg.id) + "/records";
    // A query without a result gives -1, so it cannot pass for the expected 0.
    auto count = [&](const char* sql) {
        auto db = state.lock_db();
        return db->one<std::int64_t>(sql).value_or(-1);
    };
    {
        auto db = state.lock_db();
        // RAISE(ABORT) makes the insert itself fail, which the route reports as 500. Index and
        // audit table are then checked too, since either could otherwise keep a trace of a record
        // that does not exist.
        db->exec_script("CREATE TRIGGER refuse_record AFTER INSERT ON module_records BEGIN SELECT RAISE(ABORT, 'no'); END;");
    }
    EXPECT_EQ(server.call_json("POST", path, {{"data", {{reg.keys[0], "甲"}}}}).status, 500u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM module_records"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM module_records_fts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = '新增'"), 0);
    {
        auto db = state.lock_db();
        db->exec_script("DROP TRIGGER refuse_record;"
                        "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_logs BEGIN SELECT RAISE(ABORT, 'no'); END;");
    }
    // A failed audit row is only logged: the record stays.
    EXPECT_EQ(server.call_json("POST", path, {{"data", {{reg.keys[0], "乙"}}}}).status, 200u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM module_records"), 1);
}

namespace {

struct Built {
    std::vector<std::string> conditions;
    std::vector<SqlParam> params;
};

// build_record_filters writes to two parallel outputs. The placeholders in the conditions are
// filled by position, so the order of the parameters matters as much as their values.
Built filters_of(const std::vector<json>& fields, const json& filters) {
    Built b;
    build_record_filters(fields, filters, b.conditions, b.params);
    return b;
}

// Integers get the prefix "i" and reals "r", so the bound type is checked too: false must arrive
// as "i0" and a number bound of 10 as "r10.0". A parameter of any other type makes std::get throw
// and the test fail.
std::string text_param(const SqlParam& p) {
    if (auto s = std::get_if<std::string>(&p)) return *s;
    if (auto i = std::get_if<std::int64_t>(&p)) return "i" + std::to_string(*i);
    return "r" + json(std::get<double>(p)).dump();
}

std::vector<std::string> params_text(const Built& b) {
    std::vector<std::string> out;
    for (const auto& p : b.params) out.push_back(text_param(p));
    return out;
}

}  // namespace

TEST(RecordList, FilterConditions) {
    testing_support::FixedTimeZone tz("Asia/Shanghai");
    // An age filter is turned into a birth year counted from the current year, so zone and clock
    // are fixed. With 2026, a minimum age of 17.9 counts as 17 and gives a birth year of at most
    // 2026 - 17 = 2009.
    clk::testing::FakeClock clock(std::chrono::system_clock::from_time_t(1781496000));  // 2026-06-15
    // The two computed fields draw on the ID card field with id 5, so their conditions read f5,
    // where characters 7 to 10 hold the birth year: 1990 in 11010119900307453X.
    std::vector<json> fields = {field("text", "名", 3),        field("phone", "电话", 4),  field("idcard", "证", 5),
                                field("date", "日", 6),        field("number", "数", 7),   field("select", "选", 8),
                                field("multiselect", "多", 9), field("boolean", "是否", 10), field("file", "附", 11),
                                field("computed", "年龄", 12, {{"computedKind", "age"}, {"sourceFieldId", 5}}),
                                field("computed", "生日", 13, {{"computedKind", "birthDate"}, {"sourceFieldId", 5}})};
    const std::string c3 = "json_extract(data,'$.f3')", c4 = "json_extract(data,'$.f4')", c5 = "json_extract(data,'$.f5')";
    struct Case {
        json filters;
        std::vector<std::string> conditions;
        std::vector<std::string> params;
    };
    std::string many;
    for (int i = 0; i < 600; ++i) many += "t" + std::to_string(i) + ",";
    // Unknown fields, file fields and filters of the wrong shape add no condition instead of
    // failing. Text is split at commas and similar marks but not at inner spaces, trimmed and
    // freed of repeats, and % and _ are escaped so they match literally. Phone terms use IN only
    // if all are complete; a single 10-digit one moves the whole filter to LIKE. Select values are
    // neither trimmed nor freed of repeats. Ages beyond the integer range are clamped: 1e300 gives
    // 2026 - 9223372036854775807, and -1e300 stops at the largest integer instead of overflowing.
    const Case cases[] = {
        {json::object(), {}, {}},
        {{{"f99", {{"value", "x"}}}, {"f3", "x"}, {"f11", {{"value", "x"}}}}, {}, {}},
        {{{"f3", {{"value", "张三、李四"}}}},
         {"(" + c3 + " LIKE ? ESCAPE '\\' OR " + c3 + " LIKE ? ESCAPE '\\')"},
         {"%张三%", "%李四%"}},
        {{{"f3", {{"value", "50%_off"}}}}, {c3 + " LIKE ? ESCAPE '\\'"}, {"%50\\%\\_off%"}},
        {{{"f3", {{"value", "a,a, a"}}}}, {c3 + " LIKE ? ESCAPE '\\'"}, {"%a%"}},
        {{{"f3", {{"value", "张 三"}}}}, {c3 + " LIKE ? ESCAPE '\\'"}, {"%张 三%"}},
        {{{"f3", {{"value", ",；\n"}}}}, {}, {}},
        {{{"f4", {{"value", "13800138000,13900139000"}}}}, {c4 + " IN (?,?)"}, {"13800138000", "13900139000"}},
        {{{"f4", {{"value", "13800138000,1390013900"}}}},
         {"(" + c4 + " LIKE ? ESCAPE '\\' OR " + c4 + " LIKE ? ESCAPE '\\')"},
         {"%13800138000%", "%1390013900%"}},
        {{{"f5", {{"value", "11010119900307453X"}}}}, {c5 + " LIKE ? ESCAPE '\\'"}, {"%11010119900307453X%"}},
        {{{"f6", {{"start", ""}, {"end", "2024-12-31"}}}}, {"json_extract(data,'$.f6') <= ?"}, {"2024-12-31"}},
        {{{"f7", {{"min", 10}, {"max", "20"}}}}, {"json_extract(data,'$.f7') >= ?"}, {"r10.0"}},
        {{{"f8", {{"value", json::array({"", 5})}}}}, {}, {}},
        {{{"f8", {{"value", json::array({"甲", "甲"})}}}}, {"json_extract(data,'$.f8') IN (?, ?)"}, {"甲", "甲"}},
        {{{"f8", {{"value", " 甲 "}}}}, {"json_extract(data,'$.f8') = ?"}, {" 甲 "}},
        {{{"f9", {{"value", json::array({"甲", "乙"})}}}},
         {"EXISTS (SELECT 1 FROM json_each(json_extract(data,'$.f9')) WHERE json_each.value IN (?, ?))"},
         {"甲", "乙"}},
        {{{"f10", {{"value", false}}}}, {"json_extract(data,'$.f10') = ?"}, {"i0"}},
        {{{"f10", {{"value", "false"}}}}, {}, {}},
        {{{"f12", {{"min", 17.9}}}}, {"CAST(SUBSTR(" + c5 + ", 7, 4) AS INTEGER) <= ?"}, {"i2009"}},
        {{{"f12", {{"min", 1e300}, {"max", -1e300}}}},
         {"CAST(SUBSTR(" + c5 + ", 7, 4) AS INTEGER) <= ?", "CAST(SUBSTR(" + c5 + ", 7, 4) AS INTEGER) >= ?"},
         {"i-9223372036854773781", "i9223372036854775807"}},
        {{{"f13", {{"min", 1}}}}, {}, {}},
        // Fields come in field order, whatever the order of the filter keys.
        {{{"f7", {{"max", 1}}}, {"f3", {{"value", "x"}}}},
         {c3 + " LIKE ? ESCAPE '\\'", "json_extract(data,'$.f7') <= ?"},
         {"%x%", "r1.0"}},
    };
    for (const auto& c : cases) {
        Built b = filters_of(fields, c.filters);
        EXPECT_EQ(b.conditions, c.conditions) << c.filters;
        EXPECT_EQ(params_text(b), c.params) << c.filters;
    }
    Built b = filters_of(fields, {{"f3", {{"value", many}}}});
    // Only the first 500 of the 600 terms are used, so the last one bound is t499. This keeps a
    // pasted list from growing the statement without limit.
    EXPECT_EQ(b.params.size(), 500u);
    EXPECT_EQ(text_param(b.params.back()), "%t499%");
}

TEST(RecordList, SortOrder) {
    std::vector<json> fields = {field("text", "名", 1), field("number", "数", 2), field("multiselect", "多", 3),
                                field("idcard", "证", 4),
                                field("computed", "年龄", 5, {{"computedKind", "age"}, {"sourceFieldId", 4}}),
                                field("computed", "无源", 6, {{"computedKind", "age"}, {"sourceFieldId", 99}})};
    // No order is given for a multiselect field, for a computed field whose source is missing, or
    // for an unknown key. The caller has to check for this before using the result.
    EXPECT_FALSE(build_record_order_by(fields, "f3", false));
    EXPECT_FALSE(build_record_order_by(fields, "f6", false));
    EXPECT_FALSE(build_record_order_by(fields, "f99", false));
    // The leading term ignores the direction, which keeps empty values last both ways, and the
    // closing id settles ties so that rows do not change places between pages.
    EXPECT_EQ(*build_record_order_by(fields, "f2", true),
              "ORDER BY (json_extract(data,'$.f2') IS NULL OR json_extract(data,'$.f2') = ''), "
              "CAST(NULLIF(json_extract(data,'$.f2'), '') AS REAL) DESC, id");
    // Ascending age means descending birth year, since the youngest person was born last; the
    // direction is therefore reversed for this field.
    EXPECT_EQ(*build_record_order_by(fields, "f5", false),
              "ORDER BY (json_extract(data,'$.f4') IS NULL OR json_extract(data,'$.f4') = ''), "
              "CAST(SUBSTR(NULLIF(json_extract(data,'$.f4'), ''), 7, 4) AS INTEGER) DESC, id");

    // The text order over real rows: number-like texts first by value, then the rest, empty last
    // ("" and missing alike, by id).
    auto conn = sql::Connection::open(":memory:");
    // A bare table with just the columns the ORDER BY refers to is enough to run the generated SQL
    // for real.
    conn.exec_script("CREATE TABLE module_records (id INTEGER PRIMARY KEY, data TEXT)");
    // The null pointer is stored as "{}", a record without the field, as opposed to one that holds
    // an empty text.
    const char* values[] = {"10", "9", "abc", "-3", ".5", "+7", "", nullptr};
    for (const char* v : values) conn.exec("INSERT INTO module_records (data) VALUES (?1)", v ? json{{"f1", v}}.dump() : "{}");
    auto order = [&](bool descending) {
        std::vector<std::string> out;
        // COALESCE makes the missing value visible, so its place can be told from that of the
        // empty text.
        auto st = conn.query("SELECT COALESCE(json_extract(data,'$.f1'), '<none>') FROM module_records " +
                             *build_record_order_by(fields, "f1", descending));
        while (st.step()) out.push_back(st.text(0));
        return out;
    };
    EXPECT_EQ(order(false), (std::vector<std::string>{"-3", ".5", "+7", "9", "10", "abc", "", "<none>"}));
    // Only the number-like part is reversed as a group: "abc" still follows the numbers, and the
    // empty values still come last in id order.
    EXPECT_EQ(order(true), (std::vector<std::string>{"10", "9", "+7", ".5", "-3", "abc", "", "<none>"}));

    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "名", false}});
    auto db = state.lock_db();
    EXPECT_EQ(default_sort_order_by(*db, reg.id), "ORDER BY id DESC");
    db->exec("UPDATE modules SET default_sort = 'id_asc' WHERE id = ?1", reg.id);
    EXPECT_EQ(default_sort_order_by(*db, reg.id), "ORDER BY id ASC");
    db->exec("UPDATE modules SET default_sort = 'ID_ASC' WHERE id = ?1", reg.id);
    // The setting is matched exactly, and anything unrecognised falls back to newest first.
    EXPECT_EQ(default_sort_order_by(*db, reg.id), "ORDER BY id DESC");
    EXPECT_THROW(default_sort_order_by(*db, 9999), AppError);
}

// ---- Link sync preview ---------------------------------------------------------------------------

TEST(RecordSyncPreview, ChangesOfLinkedRecords) {
    TestServer server;
    auto& state = server.state();
    Register people = make_register(state, {{"text", "姓名", false}, {"idcard", "身份证号", false}});
    Register relief = make_register(state, {{"idcard", "身份证号", false}, {"text", "姓名", false}});
    const std::string idcard = "11010119900307453X";
    // Links refer to fields by id, which is the part of the key after the "f": "f12" gives 12.
    auto field_id = [](const std::string& key) { return std::stoll(key.substr(1)); };
    std::int64_t person = 0, linked = 0;
    {
        auto db = state.lock_db();
        db->exec("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, 'x', 'x')", people.id,
                 json({{people.keys[0], "张三"}, {people.keys[1], idcard}}).dump());
        // Has to be read before the next insert, which would replace it with the id of the linked
        // record.
        person = db->last_insert_rowid();
        db->exec("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, 'x', 'x')", relief.id,
                 json({{relief.keys[0], idcard}, {relief.keys[1], "张三"}}).dump());
        linked = db->last_insert_rowid();
    }
    const std::string path = "/api/records/" + std::to_string(person) + "/preview-sync";
    auto preview = [&](const json& data, const testing_support::HeaderList& as = {}) {
        return server.call_json("POST", path, {{"data", data}}, as);
    };
    const json renamed = {{people.keys[0], " 李四 "}, {people.keys[1], idcard}};
    // The two records already share an ID card number, but without a link between the modules
    // there is nothing to synchronise.
    EXPECT_EQ(body_of(preview(renamed)), json({{"diff", json::array()}, {"count", 0}}));

    {
        auto db = state.lock_db();
        // The link matches records by ID card number and copies the name of the person to the name
        // field of the relief record. The pair is stored as JSON with field ids, not keys.
        db->exec("INSERT INTO module_links (name, primary_module_id, primary_field_id, related_module_id, related_field_id, "
                 "sync_mode, sync_field_pairs, created_at, updated_at) VALUES ('救助', ?1, ?2, ?3, ?4, 'sync_on_update', ?5, 'x', 'x')",
                 people.id, field_id(people.keys[1]), relief.id, field_id(relief.keys[0]),
                 json::array({{{"primaryFieldId", field_id(people.keys[0])}, {"relatedFieldId", field_id(relief.keys[1])}}}).dump());
    }
    // The edit is previewed as sent, before a save would trim it.
    const json change = {{"linkName", "救助"},      {"relatedModuleId", relief.id}, {"relatedModuleName", "村民"},
                         {"relatedRecordId", linked}, {"fieldKey", relief.keys[1]}, {"oldValue", "张三"},
                         {"newValue", " 李四 "}};
    EXPECT_EQ(body_of(preview(renamed)), json({{"diff", {change}}, {"count", 1}}));
    // Sending the stored name again changes nothing, so the linked record is not listed.
    EXPECT_EQ(body_of(preview({{people.keys[0], "张三"}, {people.keys[1], idcard}}))["count"], 0);
    EXPECT_EQ(body_of(preview(json::object()))["count"], 0);
    EXPECT_EQ(server.call_json("POST", path, {{"data", json::array()}}).status, 422u);

    // Stored data that is not JSON is compared as null.
    {
        auto db = state.lock_db();
        // Behind the search index's back, which would refuse the text.
        db->exec_script("DROP TRIGGER trg_module_records_fts_au");
        db->exec("UPDATE module_records SET data = 'not json' WHERE id = ?1", person);
    }
    // With the stored text unusable, the old name counts as null and differs from the one sent.
    // The linked record is still found, through the ID card number in the request.
    EXPECT_EQ(body_of(preview(renamed))["count"], 1);
    {
        auto db = state.lock_db();
        // None of the previews so far may have written the new name to any record.
        EXPECT_EQ(db->one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE data LIKE '%李四%'"), 0);
    }

    const std::string m = std::to_string(people.id);
    auto viewer = server.account("viewer", "user", {"module:" + m + ":view"});
    auto editor = server.account("editor", "user", {"module:" + m + ":edit"});
    // A preview needs the edit right, as it belongs to changing a record; being able to view it is
    // not enough.
    EXPECT_EQ(preview(renamed, viewer).status, 403u);
    EXPECT_EQ(body_of(preview(renamed, editor))["count"], 1);
    // The viewer may not preview at all, yet gets "not found" here: the record is looked up before
    // the right is checked, as when reading one.
    EXPECT_EQ(message_of(server.call_json("POST", "/api/records/99999/preview-sync", {{"data", json::object()}}, viewer)),
              "记录不存在");
    {
        auto db = state.lock_db();
        db->exec("UPDATE module_records SET deleted_at = 'x' WHERE id = ?1", person);
    }
    EXPECT_EQ(message_of(preview(renamed)), "记录不存在");
}

}  // namespace records_test
