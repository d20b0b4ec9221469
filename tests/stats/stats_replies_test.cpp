// The statistics replies over registers that hold every field type and every oddity stored data
// can have, compared byte for byte with replies kept from before the statistics were reworked,
// and the population choice with and without the per-field indexes it may count through.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/format.hpp"

#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/state.hpp"
#include "server/modules/fields.hpp"
#include "server/modules/modules.hpp"
#include "server/stats/dashboard.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/time_zone.hpp"

namespace stats_replies_test {

using testing_support::TestServer;
using testing_support::add_field;
using testing_support::add_module;
using testing_support::field_key;

namespace {

// 2026-06-15 12:00 in Shanghai.
clk::SystemTime june_15() { return std::chrono::system_clock::from_time_t(1781496000); }

// Describes one field for make_module. options is JSON text, and an empty computed_kind is passed
// on as no value at all.
struct FieldDef {
    std::string type;
    std::string name;
    std::string options = "[]";
    std::string computed_kind = {};
    // With -1 no link is written. An index past the end gives a link to a field that does not
    // exist.
    int source = -1;  // index of the source field among the module's fields
};

// A created module, where fields[i] and keys[i] belong to the i-th FieldDef. with_keys turns the
// same index into a letter, so a definition inserted in the middle shifts every later letter in
// the test rows.
struct Reg {
    std::int64_t id = 0;
    std::vector<std::int64_t> fields;
    std::vector<std::string> keys;
};

// Creates the module and its fields under one lock, passing the held connection to the seed
// helpers. It works in two passes: first the fields, then the links between them.
Reg make_module(AppState& state, const std::string& name, const std::vector<FieldDef>& defs,
                   const std::string& status = "active") {
    auto db = state.lock_db();
    Reg m;
    // The icon is part of the kept replies, so another value here would change their bytes.
    m.id = add_module(*db, name, {.status = status, .append = true, .icon = "Users"});
    int order = 0;
    for (const auto& d : defs) {
        std::optional<std::string> kind;
        if (!d.computed_kind.empty()) kind = d.computed_kind;
        // Sort orders run from 1 in definition order, and the charts in the kept replies follow
        // that order.
        m.fields.push_back(
            add_field(*db, m.id, d.name, d.type, {.sort_order = ++order, .options = d.options, .computed_kind = kind}));
        m.keys.push_back(field_key(m.fields.back()));
    }
    // A link needs the id of its source, and all ids are known only after the first loop. In the
    // register of 18 fields, source 3 becomes m.fields[3], while source 99 is past the end and
    // becomes 999999.
    for (std::size_t i = 0; i < defs.size(); ++i)
        if (defs[i].source >= 0)
            db->exec("UPDATE module_fields SET source_field_id = ?1 WHERE id = ?2",
                     defs[i].source < static_cast<int>(m.fields.size()) ? m.fields[defs[i].source] : 999999, m.fields[i]);
    return m;
}

// The data text with each $A, $B, ... replaced by the key of field 0, 1, ...
std::string with_keys(std::string text, const Reg& m) {
    // Counting down with i-- > 0 ends correctly for an unsigned index and does nothing for a
    // module without fields. One capital letter for each field allows 26 of them; the largest
    // register here uses $A to $R.
    for (std::size_t i = m.keys.size(); i-- > 0;) {
        const std::string mark = "$" + std::string(1, static_cast<char>('A' + i));
        // Searches from the start until the mark is gone, so a key written twice in one row is
        // replaced both times. The loop ends only because a key does not contain its own mark.
        for (std::size_t p; (p = text.find(mark)) != std::string::npos;) text.replace(p, mark.size(), m.keys[i]);
    }
    return text;
}

// Rows that are not JSON exist only in a damaged database: the full-text trigger refuses them.
void damage_database(AppState& state) {
    // This has to happen before such rows are added, which is why the fixture does it in its
    // constructor.
    auto db = state.lock_db();
    db->exec_script("DROP TRIGGER trg_module_records_fts_ai");
}

// Takes the data as text and not as a JSON value, so that rows that are not JSON can be stored.
// The default date lies before the fake clock's day, so such a row does not count as new today.
void add(AppState& state, const Reg& m, const std::string& data, const std::string& created = "2026-06-01T00:00:00.000Z",
         bool trashed = false) {
    // One stamp serves for creation, update and deletion. A record without a deletion stamp is
    // live.
    testing_support::add_record(state, m.id, with_keys(data, m),
                                {.created_at = created,
                                 .updated_at = created,
                                 .deleted_at = trashed ? std::optional<std::string>(created) : std::nullopt});
}

// A register with every field type, filled with ordinary values and with the odd ones stored data
// may hold: values of other JSON types, blanks, escapes, repeated keys, rows that are not objects
// or not JSON at all.
Reg every_type_register(AppState& state) {
    // The rows also use 苗族 and 其他, which are not among these options; the kept reply counts them
    // all the same.
    const std::string options = R"(["汉族","回族","满族"])";
    // The position gives the letter: 姓名 is $A, 年龄 is $K, 登记日期 is $R. 年龄 and 生日 draw on field 3,
    // the ID card, and 党龄 on field 2, the date. 虚龄 points to a field that does not exist; neither
    // it nor 生日 has a chart in the kept reply.
    Reg m = make_module(state, "全类型",
                           {{"text", "姓名"},
                            {"number", "收入"},
                            {"date", "入党日期"},
                            {"idcard", "身份证号"},
                            {"phone", "电话"},
                            {"select", "民族", options},
                            {"multiselect", "技能", R"(["电工","木工","瓦工"])"},
                            {"boolean", "党员"},
                            {"address", "住址"},
                            {"file", "照片"},
                            {"computed", "年龄", "[]", "age", 3},
                            {"computed", "党龄", "[]", "partyAge", 2},
                            {"computed", "生日", "[]", "birthDate", 3},
                            {"computed", "虚龄", "[]", "age", 99},
                            {"text", "备注"},
                            {"number", "面积"},
                            {"number", "户数"},
                            {"date", "登记日期"}});
    const char* names[] = {"张三", "李四", "王五", "赵六", "钱七"};
    // Thirteen codes over 26 rows give two rows to each code. Code 99 is not counted as a
    // province: the kept total of 29 is the other 24 generated rows plus five of the odd rows
    // below.
    const char* provinces[] = {"11", "12", "13", "31", "32", "33", "34", "35", "44", "50", "51", "65", "99"};
    // The first two spellings count, with 6 and 5 rows; the ones with +86, a leading 2 or only ten
    // digits do not. Together with "138 0013 8002" below this makes the kept 12.
    const char* phones[] = {"13800138000", "138-0013-8001", "+8613800138000", "23800138000", "1380013800"};
    // Blanks around a value are ignored: 6 rows of 汉族 and 5 with spaces, plus one odd row with
    // escapes and one with a trailing full-width space, make the kept 13.
    const char* nations[] = {"汉族", " 汉族 ", "回族", "其他", "苗族"};
    for (int i = 0; i < 26; ++i) {
        // Joins province, 0101, birth date, a three-digit serial and a last character into 18
        // characters; row 0 gives 110101194001010004. Birth years go from 1940 to 2015 in steps of
        // three. The last character merely alternates between 4 and X and is not computed from the
        // other digits.
        std::string idcard = fmt::format("{}0101{:04}{:02}{:02}{:03}{}", provinces[i % 13], 1940 + i * 3, 1 + i % 12,
                                         1 + i % 28, i, i % 2 ? "X" : "4");
        // Mixes whole numbers with halves: row 0 gives 1000, row 1 gives 100.5, and row 24 gives
        // 7000, the top of the kept income ranges. The text is placed in the JSON without quotes,
        // so it is stored as a number.
        std::string income = i % 3 == 0 ? fmt::format("{}", 1000 + i * 250) : fmt::format("{}.5", 100 * i);
        // Doubled braces are literal ones for fmt, and the $ marks pass through to with_keys. $K
        // stores 1 under a computed field, but the kept ages come from the ID card: born
        // 2015-02-26 gives 11 and born 1940-01-01 gives 86 on the fixed day. The first three rows
        // are created exactly at midnight in Shanghai and the rest a millisecond earlier, so
        // todayNew is 3.
        add(state, m,
            fmt::format(R"({{"$A":"{}","$B":{},"$C":"{:04}-{:02}-01","$D":"{}","$E":"{}","$F":"{}",)"
                        R"("$G":["电工","{}"],"$H":{},"$I":"{}/杭州市","$J":[{{"name":"a.jpg","dataUrl":"data:x"}}],)"
                        R"("$K":1,"$O":"备注{}","$P":{},"$Q":5,"$R":"2025-{:02}-{:02}"}})",
                        names[i % 5], income, 1980 + i, 1 + i % 12, idcard, phones[i % 5], nations[i % 5],
                        i % 2 ? "木工" : " 瓦工 ", i % 3 ? "true" : "false", i % 4 ? "浙江省" : "北京市", i % 13, i * 7,
                        1 + i % 12, 1 + i % 27),
            i < 3 ? "2026-06-14T16:00:00.000Z" : "2026-06-14T15:59:59.999Z");
    }
    // These 15 rows and the 26 generated ones make the 41 records of the kept reply, unreadable
    // rows included. The text "7" is read as a number and sets the bottom of the income ranges.
    // The name in full-width blanks raises 张三 from 6 to 7. The date 2024-5-1 lands in the month
    // "2024-5-", its first seven characters. Names stored as an array, object, number or boolean
    // are not counted, so the name chart totals 30.
    const char* odd[] = {
        // Values of other kinds and in other spellings.
        R"({"$A":"　张三　","$B":"7","$C":"2024-5-1","$D":" 110101199003074514 ","$F":5,"$G":"电工","$H":" TRUE ",)"
        R"("$I":" /杭州市","$P":"1,000","$Q":"5","$R":"2025/05/01"})",
        R"({"$A":["张三"],"$B":" 8 ","$C":"2024年5月","$D":"110101900307451","$E":"138 0013 8002","$G":["电工","电工","",3,["木工"]],)"
        R"("$H":"是","$I":"浙江省","$P":-3,"$Q":5.0,"$R":"2099-01-01"})",
        R"({"$A":{"x":1},"$B":true,"$C":" 2020-02-30 ","$D":"11010120990101451X","$F":"其他","$H":1,"$I":"上海市/浦东","$P":"inf"})",
        R"({"$A":12,"$B":"1e2","$C":"","$D":"110101199002304512","$F":"\"汉族\"","$G":[],"$H":"0","$I":"","$P":2.25})",
        R"({"$A":false,"$B":null,"$D":"11010119900307451x","$F":"\u6c49\u65cf","$H":"否","$I":"\u6d59\u6c5f\u7701/x","$P":"-0"})",
        // A key given twice: the later value counts.
        R"({"$A":"前","$A":"后","$F":"回族","$F":"满族","$H":"yes","$P":1e300})",
        // Not objects, not JSON.
        R"([1,2,3])",
        R"("张三")",
        R"(5)",
        R"({"$A":"坏了)",
        "",
        "\xEF\xBB\xBF{\"$A\":\"带字节序标记\",\"$F\":\"回族\"}",
        "{\"$A\":\"\xFF\xFE\",\"$F\":\"回族\"}",
        "{\"$A\":\"\\ud800\",\"$F\":\"回族\"}",
        R"({"$A":"制表\t符","$F":"汉族\u3000"})",
    };
    for (const char* data : odd) add(state, m, data);
    // Created on the fixed day but in the bin: if it were counted, todayNew would be 4 and
    // totalRecords 42.
    add(state, m, R"({"$A":"回收站里","$F":"回族"})", "2026-06-15T01:00:00.000Z", /*trashed=*/true);
    return m;
}

// The same kind of oddities in a register without file fields, whose data reaches the charts as
// it is stored.
Reg plain_register(AppState& state) {
    // Created after the full register, this module gets id 3, which its kept reply contains.
    Reg m = make_module(state, "无附件", {{"select", "性别", R"(["男","女"])"}, {"number", "年收入"}, {"idcard", "证件"}});
    // 女 counts three times: plain, with blanks, and as the later value of a repeated key. 男 counts
    // twice, in the first row and behind the byte order mark. The third 证件 has 17 characters, so
    // it counts for the province but not for sex or age, giving totals of 3, 2 and 2.
    const char* rows[] = {
        R"({"$A":"男","$B":3.5,"$C":"330101198001014512"})",
        R"({"$A":"女","$B":"4","$C":"330101200001014522"})",
        R"({"$A":" 女 ","$B":-1.25,"$C":"33010120000101452"})",
        R"({"$A":"男","$A":"女","$B":"nan"})",
        R"(not json)",
        "\xEF\xBB\xBF{\"$A\":\"男\"}",
        R"({"$B":12345678901234567890,"$C":"  "})",
        R"({"$B":-0})",
    };
    for (const char* data : rows) add(state, m, data);
    return m;
}

// The replies as the statistics gave them before the values were read column by column.
const std::string kept_every_type_reply =
    R"kept({"charts":[{"data":[{"name":"张三","value":7},{"name":"李四","value":5},{"name":"王五","value":5},{"name":)kept"
    R"kept("赵六","value":5},{"name":"钱七","value":5},{"name":"制表\t符","value":1},{"name":"后","value":1},{"name":"带)kept"
    R"kept(字节序标记","value":1}],"fieldName":"姓名","title":"姓名 分布","total":30,"type":"pie","unit":"条"},{"data":[{"n)kept"
    R"kept(ame":"收入 · 总计","value":57824}],"fieldName":"收入","title":"收入 · 总计","total":57824,"type":"indicator",")kept"
    R"kept(unit":""},{"data":[{"name":"7.0~1172.5","value":12},{"name":"1172.5~2338.0","value":9},{"name":"2338)kept"
    R"kept(.0~3503.5","value":3},{"name":"3503.5~4669.0","value":1},{"name":"4669.0~5834.5","value":2},{"name":)kept"
    R"kept("5834.5~7000.0","value":2}],"fieldName":"收入","title":"收入 · 区间分布","total":29,"type":"bar","unit":"条"})kept"
    R"kept(,{"data":[{"name":"1984-05","value":1},{"name":"1985-06","value":1},{"name":"1986-07","value":1},{"n)kept"
    R"kept(ame":"1987-08","value":1},{"name":"1988-09","value":1},{"name":"1989-10","value":1},{"name":"1990-11)kept"
    R"kept(","value":1},{"name":"1991-12","value":1},{"name":"1992-01","value":1},{"name":"1993-02","value":1},)kept"
    R"kept({"name":"1994-03","value":1},{"name":"1995-04","value":1},{"name":"1996-05","value":1},{"name":"1997)kept"
    R"kept(-06","value":1},{"name":"1998-07","value":1},{"name":"1999-08","value":1},{"name":"2000-09","value":)kept"
    R"kept(1},{"name":"2001-10","value":1},{"name":"2002-11","value":1},{"name":"2003-12","value":1},{"name":"2)kept"
    R"kept(004-01","value":1},{"name":"2005-02","value":1},{"name":"2020-02","value":1},{"name":"2024-5-","valu)kept"
    R"kept(e":1}],"fieldName":"入党日期","title":"入党日期 · 按月分布（近 24 个月）","total":24,"type":"bar","unit":"条"},{"data")kept"
    R"kept(:[{"name":"男","value":17},{"name":"女","value":13}],"fieldName":"身份证号","title":"身份证号 · 性别分布","total":)kept"
    R"kept(30,"type":"pie","unit":"条"},{"data":[{"name":"少儿（0-17）","value":3},{"name":"青年（18-35）","value":6},{")kept"
    R"kept(name":"中年（36-59）","value":10},{"name":"老年（60+）","value":9}],"fieldName":"身份证号","title":"身份证号 · 年龄段分布)kept"
    R"kept(","total":28,"type":"bar","unit":"条"},{"data":[{"name":"北京","value":7},{"name":"上海","value":2},{"nam)kept"
    R"kept(e":"四川","value":2},{"name":"天津","value":2},{"name":"安徽","value":2},{"name":"广东","value":2},{"name":")kept"
    R"kept(新疆","value":2},{"name":"江苏","value":2},{"name":"河北","value":2},{"name":"浙江","value":2},{"name":"其他",)kept"
    R"kept("value":4}],"fieldName":"身份证号","title":"身份证号 · 户籍省份","total":29,"type":"bar","unit":"条"},{"data":[{")kept"
    R"kept(name":"已登记 电话","value":12}],"fieldName":"电话","title":"已登记 电话","total":12,"type":"indicator","unit":")kept"
    R"kept(个"},{"data":[{"name":"汉族","value":13},{"name":"其他","value":6},{"name":"回族","value":6},{"name":"苗族",")kept"
    R"kept(value":5},{"name":"\"汉族\"","value":1},{"name":"满族","value":1}],"fieldName":"民族","title":"民族 分布","tot)kept"
    R"kept(al":32,"type":"pie","unit":"条"},{"data":[{"name":"电工","value":28},{"name":"木工","value":13},{"name":")kept"
    R"kept(瓦工","value":13}],"fieldName":"技能","title":"技能 · 各项被选次数","total":54,"type":"bar","unit":"次"},{"data":)kept"
    R"kept([{"name":"是","value":19},{"name":"否","value":11}],"fieldName":"党员","title":"党员 分布","total":30,"type")kept"
    R"kept(:"pie","unit":"条"},{"data":[{"name":"浙江省","value":21},{"name":"北京市","value":7},{"name":"上海市","value")kept"
    R"kept(:1}],"fieldName":"住址","title":"住址 · 按省份分布","total":29,"type":"bar","unit":"条"},{"data":[{"name":"11~)kept"
    R"kept(23","value":5},{"name":"24~36","value":7},{"name":"37~49","value":4},{"name":"50~62","value":5},{"na)kept"
    R"kept(me":"63~75","value":4},{"name":"76~86","value":4}],"fieldName":"年龄","title":"年龄 · 区间分布","total":29,")kept"
    R"kept(type":"bar","unit":"条"},{"data":[{"name":"2~9","value":3},{"name":"10~17","value":0},{"name":"18~25")kept"
    R"kept(,"value":6},{"name":"26~33","value":7},{"name":"34~41","value":8},{"name":"42~46","value":5}],"field)kept"
    R"kept(Name":"党龄","title":"党龄 · 区间分布","total":29,"type":"bar","unit":"条"},{"data":[{"name":"备注（去重）","value")kept"
    R"kept(:13}],"fieldName":"备注","title":"备注（去重）","total":13,"type":"indicator","unit":"个"},{"data":[{"name":")kept"
    R"kept(面积 · 总计","value":9223372036854775807}],"fieldName":"面积","title":"面积 · 总计","total":922337203685477580)kept"
    R"kept(7,"type":"indicator","unit":""},{"data":[{"name":"-nan~-nan","value":31},{"name":"inf~inf","value":0)kept"
    R"kept(},{"name":"inf~inf","value":0},{"name":"inf~inf","value":0},{"name":"inf~inf","value":0},{"name":"in)kept"
    R"kept(f~inf","value":0}],"fieldName":"面积","title":"面积 · 区间分布","total":31,"type":"bar","unit":"条"},{"data":)kept"
    R"kept([{"name":"户数 · 总计","value":140}],"fieldName":"户数","title":"户数 · 总计","total":140,"type":"indicator",")kept"
    R"kept(unit":""},{"data":[{"name":"户数 · 所有值均为 5","value":28}],"fieldName":"户数","title":"户数 · 所有值均为 5","tota)kept"
    R"kept(l":28,"type":"indicator","unit":"条"},{"data":[{"name":"2025-01","value":3},{"name":"2025-02","value")kept"
    R"kept(:3},{"name":"2025-03","value":2},{"name":"2025-04","value":2},{"name":"2025-05","value":2},{"name":")kept"
    R"kept(2025-06","value":2},{"name":"2025-07","value":2},{"name":"2025-08","value":2},{"name":"2025-09","val)kept"
    R"kept(ue":2},{"name":"2025-10","value":2},{"name":"2025-11","value":2},{"name":"2025-12","value":2},{"name)kept"
    R"kept(":"2099-01","value":1}],"fieldName":"登记日期","title":"登记日期 · 按月分布","total":27,"type":"bar","unit":"条"})kept"
    R"kept(],"icon":"Users","moduleId":2,"moduleName":"全类型","sampleSize":41,"todayNew":3,"totalRecords":41,"tru)kept"
    R"kept(ncated":false})kept";
// The pieces are adjacent literals joined into one string, and the cuts fall inside words and
// numbers: 41152263004115225 at the end of one piece and 60.0 at the start of the next are a
// single figure. Edit the joined text, not a piece by itself.
const std::string kept_plain_reply =
    R"kept({"charts":[{"data":[{"name":"女","value":3},{"name":"男","value":2}],"fieldName":"性别","title":"性别 分布",)kept"
    R"kept("total":5,"type":"pie","unit":"条"},{"data":[{"name":"年收入 · 总计","value":0}],"fieldName":"年收入","title")kept"
    R"kept(:"年收入 · 总计","total":0,"type":"indicator","unit":""},{"data":[{"name":"-1.2~2057613150205761280.0","v)kept"
    R"kept(alue":5},{"name":"2057613150205761280.0~4115226300411522560.0","value":0},{"name":"41152263004115225)kept"
    R"kept(60.0~6172839450617283584.0","value":0},{"name":"6172839450617283584.0~8230452600823045120.0","value")kept"
    R"kept(:0},{"name":"8230452600823045120.0~10288065751028805632.0","value":0},{"name":"10288065751028805632.)kept"
    R"kept(0~12345678901234567168.0","value":1}],"fieldName":"年收入","title":"年收入 · 区间分布","total":6,"type":"bar",)kept"
    R"kept("unit":"条"},{"data":[{"name":"女","value":1},{"name":"男","value":1}],"fieldName":"证件","title":"证件 · 性)kept"
    R"kept(别分布","total":2,"type":"pie","unit":"条"},{"data":[{"name":"青年（18-35）","value":1},{"name":"中年（36-59）",)kept"
    R"kept("value":1}],"fieldName":"证件","title":"证件 · 年龄段分布","total":2,"type":"bar","unit":"条"},{"data":[{"name)kept"
    R"kept(":"浙江","value":3}],"fieldName":"证件","title":"证件 · 户籍省份","total":3,"type":"bar","unit":"条"}],"icon":")kept"
    R"kept(Users","moduleId":3,"moduleName":"无附件","sampleSize":8,"todayNew":0,"totalRecords":8,"truncated":fals)kept"
    R"kept(e})kept";
// Ids 2 to 5 are the four registers in order of creation. Their live records, 7 + 7 + 6 + 1, make
// 21; the bin is left out, while the row of 丙 that is not JSON is included. The population module
// is 4, the last of the three registers with equal counts.
const std::string kept_overview_reply =
    R"kept({"emptyModuleCount":0,"moduleCount":4,"modules":[{"icon":"Users","lastUpdated":"2026-06-01T00:00:00.)kept"
    R"kept(000Z","moduleId":2,"moduleName":"甲","todayNew":0,"totalFieldCount":2,"totalRecords":7,"visualizableF)kept"
    R"kept(ieldCount":1},{"icon":"Users","lastUpdated":"2026-06-01T00:00:00.000Z","moduleId":3,"moduleName":"乙")kept"
    R"kept(,"todayNew":0,"totalFieldCount":2,"totalRecords":7,"visualizableFieldCount":1},{"icon":"Users","last)kept"
    R"kept(Updated":"2026-06-01T00:00:00.000Z","moduleId":4,"moduleName":"丙","todayNew":0,"totalFieldCount":2,")kept"
    R"kept(totalRecords":6,"visualizableFieldCount":1},{"icon":"Users","lastUpdated":"2026-06-01T00:00:00.000Z")kept"
    R"kept(,"moduleId":5,"moduleName":"丁","todayNew":0,"totalFieldCount":2,"totalRecords":1,"visualizableFieldC)kept"
    R"kept(ount":1}],"populationModuleId":4,"todayNew":0,"totalRecords":21,"userCount":1})kept";

// The statistics routes on a fixed day in Shanghai, over a database with damage_database's
// oddities.
class StatsReplies : public testing::Test {
protected:
    // The body runs after the members below are built, so state already refers to the server. The
    // trigger is gone before a test adds its first row.
    StatsReplies() { damage_database(state); }

    // Members are built in this order, so the zone and the clock are in place before the server
    // exists. Ages, age groups and todayNew in the kept replies depend on both.
    testing_support::FixedTimeZone tz{"Asia/Shanghai"};
    clk::testing::FakeClock clock{june_15()};
    TestServer server;
    // Has to stay below server, since members are initialised in the order of declaration.
    AppState& state = server.state();
};

// Returns the body as raw text, because parsing it would hide differences in member order or
// number format. The status check is not fatal, so the comparison in the caller still runs.
std::string stats_reply(TestServer& server, const Reg& m) {
    auto r = server.call("GET", "/api/modules/" + std::to_string(m.id) + "/stats");
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.body;
}

}  // namespace

// The registers have to be created in this order, because the kept replies contain module ids 2
// and 3.
TEST_F(StatsReplies, EqualToTheKeptReplies) {
    Reg all = every_type_register(state);
    Reg plain = plain_register(state);
    EXPECT_EQ(stats_reply(server, all), kept_every_type_reply);
    EXPECT_EQ(stats_reply(server, plain), kept_plain_reply);
}

namespace {

// A register whose first field is an ID card, with the index the field editor makes for a
// searchable field ("plain") or a unique one ("unique"), or none.
Reg idcard_register(AppState& state, const std::string& name, const std::string& index) {
    // The ID card is field 0, so $A in the rows below is the value that gets counted.
    Reg m = make_module(state, name, {{"idcard", "身份证号"}, {"text", "姓名"}});
    if (index != "none") {
        // make_module has released its own lock by now. This one ends with the block, before the
        // caller adds rows, and the index is therefore made on an empty register and takes in each
        // row as it is added.
        auto db = state.lock_db();
        // The two flags ask for the plain and the unique index; at most one of them is true here.
        rebuild_field_indexes(*db, m.id, m.fields[0], index == "plain", index == "unique");
    }
    return m;
}

}  // namespace

// Builds three registers with equal counts, one for each kind of index, and a fourth whose count
// is zero. It then asks population_field directly, and lastly compares the overview route, which
// reports such a choice.
TEST_F(StatsReplies, PopulationCountsLiveNonEmptyValuesWhateverTheIndex) {
    // Each register holds four live records with a value: blanks, missing values and records in
    // the bin do not count; a number does.
    Reg plain = idcard_register(state, "甲", "plain");
    // Three ID numbers and the bare number 5 make four. The empty text, the blanks and the row
    // with only $B are left out.
    for (const char* d : {R"({"$A":"110101199003074514"})", R"({"$A":"110101199003074522"})", R"({"$A":"110101199003074530"})",
                          R"({"$A":5})", R"({"$A":""})", R"({"$A":"  "})", R"({"$B":"无证"})"})
        add(state, plain, d);
    add(state, plain, R"({"$A":"110101199003074549"})", "2026-06-02T00:00:00.000Z", true);
    // Two records in the bin here against one in each of the next two registers: if the bin were
    // counted, this register would have 6 against 5 and win the cases where it is listed first.
    add(state, plain, R"({"$A":"110101199003074557"})", "2026-06-02T00:00:00.000Z", true);
    Reg unique = idcard_register(state, "乙", "unique");
    // The four counted values all differ, as the unique index demands. The empty text, the blanks
    // and the missing value are stored beside them and not counted.
    for (const char* d : {R"({"$A":"110101199003074514"})", R"({"$A":"110101199003074522"})", R"({"$A":"110101199003074530"})",
                          R"({"$A":"110101199003074549"})", R"({"$A":""})", R"({"$A":"  "})", R"({"$B":"无证"})"})
        add(state, unique, d);
    add(state, unique, R"({"$A":"110101199003074557"})", "2026-06-02T00:00:00.000Z", true);
    Reg bare = idcard_register(state, "丙", "none");
    // Without an index, the row that is not JSON must be passed over without making the count
    // fail. It still adds to the total of 6 records.
    for (const char* d : {R"({"$A":"110101199003074514"})", R"({"$A":"110101199003074522"})", R"({"$A":"110101199003074530"})",
                          R"({"$A":"110101199003074549"})", R"({"$A":" "})", R"(not json)"})
        add(state, bare, d);
    add(state, bare, R"({"$A":"110101199003074557"})", "2026-06-02T00:00:00.000Z", true);
    Reg blanks = idcard_register(state, "丁", "plain");
    // Only blanks are live here, and the one real value is in the bin, so the count is zero.
    add(state, blanks, R"({"$A":"   "})");
    add(state, blanks, R"({"$A":"x"})", "2026-06-02T00:00:00.000Z", true);

    // Equal counts go to the module listed later, so every order tells whether a count is off.
    const struct {
        // With 4 in each, a miscount shows in one of the two orders: plain counted as 5 would win
        // {plain, unique}, and counted as 3 it would lose {unique, plain}. A count of zero never
        // wins: blanks alone gives no module, and listed after plain it does not take the tie
        // rule's place.
        std::vector<std::int64_t> ids;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {{plain.id, unique.id}, unique.id}, {{unique.id, plain.id}, plain.id}, {{plain.id, bare.id}, bare.id},
        {{bare.id, plain.id}, plain.id},    {{unique.id, bare.id}, bare.id},   {{bare.id, unique.id}, unique.id},
        {{blanks.id}, std::nullopt},        {{plain.id, blanks.id}, plain.id},
    };
    for (const auto& c : cases) {
        // The lock lasts for one iteration, so none is held when the route is called after the
        // loop.
        auto db = state.lock_db();
        EXPECT_EQ(population_field(*db, c.ids), c.expected) << c.ids.front() << " then " << c.ids.back();
    }
    auto r = server.call("GET", "/api/dashboard/overview");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Byte for byte again, so the record, field and user counts beside the population choice are
    // checked as well.
    EXPECT_EQ(r.body, kept_overview_reply);
}

}  // namespace stats_replies_test
