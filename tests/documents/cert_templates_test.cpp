// Certificate templates: the texts that fill a certificate, the template store, the scan route
// and generation, end to end over the in-process server.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zip.h>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/register_dates.hpp"
#include "server/documents/cert_templates.hpp"
#include "server/documents/cert_templates_testing.hpp"
#include "server/server.hpp"
#include "support/docx_sample.hpp"
#include "support/kill_points.hpp"
#include "support/process_limits.hpp"
#include "support/same_bytes.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"
#include "support/time_zone.hpp"
#include "support/wait.hpp"

namespace cert_templates_test {

using namespace testing_support;
using docx_sample::base64;
using docx_sample::document_xml;
using docx_sample::make_zip;
using docx_sample::read_zip;
using json = nlohmann::json;

namespace {

// Local time of the tests that read the clock: China Standard Time.
constexpr const char* china_time = "CST-8";

// 2026-06-15 12:00:00 local time.
clk::SystemTime june_15_noon() { return std::chrono::system_clock::from_time_t(1781496000); }

// A register with modules, fields and records written straight into the database.
struct Register {
    // Declared before the client below, whose initializer asks it for the port. Members are built
    // in the order they stand here, so swapping the two would read the port of a server that does
    // not exist yet.
    TestServer server;
    // For bodies of tens of megabytes, which take long under the sanitizers on a loaded machine.
    HttpClient patient{server.port(), std::chrono::seconds(180)};

    // Sends JSON over the patient client. It adds no account header, so the request counts as the
    // stand-alone administrator's; tests that need an account go through server.call_json with
    // that account's headers instead.
    HttpResponse send_big(std::string_view method, std::string_view target, const json& body) {
        return patient.request(method, target, {{"Content-Type", "application/json"}}, body.dump());
    }

    // Runs a query that gives one number. A query without a row gives -1, which no COUNT(*) can
    // give, so a comparison with an expected count then fails. The database lock is taken for this
    // one query and given back on return.
    std::int64_t count(const std::string& sql) {
        auto db = server.state().lock_db();
        return db->one<std::int64_t>(sql).value_or(-1);
    }
    // POST /api/cert-templates as the stand-alone administrator; the new id.
    std::int64_t create(std::int64_t module, const std::string& docx, const json& mappings,
                        const std::string& name = "居住证明") {
        // A refused create is reported by EXPECT, since ASSERT cannot be used in a function that
        // returns a value. The test then goes on with id -1, so the first failure shown is the one
        // to read.
        auto r = server.call_json("POST", "/api/cert-templates",
                                  {{"name", name}, {"moduleId", module}, {"fileBase64", base64(docx)}, {"mappings", mappings}});
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r).value("id", std::int64_t(-1));
    }
    // The path follows from the id alone; nothing here checks that a row or a file is there, which
    // lets tests ask for it after a deletion or before planting something in its place.
    std::filesystem::path file_of(std::int64_t id) { return cert_template_path(server.state().data_dir, id); }
    // A new module with a template of one fixed item: the module and the path of its generation.
    std::pair<std::int64_t, std::string> fixed_generation() {
        // The one item is fixed text, so a generation needs no recordId and a body of {} is
        // enough. The lane tests rely on that: their requests can be refused only for rights or
        // for lack of a place.
        std::int64_t module = add_module(server.state(), "居民");
        std::int64_t id = create(module, make_zip({{"word/document.xml", document_xml("{{姓名}}")}}),
                                 json::array({{{"placeholder", "{{姓名}}"}, {"type", "fixed"}, {"fixedValue", "张三"}}}));
        return {module, "/api/cert-templates/" + std::to_string(id) + "/generate"};
    }
};

// The smallest template these tests use, a zip with the document part alone. Tests of the store
// compare its bytes with the stored file, so it is built once and shared.
const std::string simple_docx = make_zip({{"word/document.xml", document_xml("{{姓名}}")}});

// Holds every generation's fill at its start until opened (or a minute has passed), counting
// the fills that got there.
class FillGate {
public:
    // The hook is in force from here on, so a gate has to be made before the generations it is
    // meant to hold. The hook's function uses the mutex, the condition variable and both counters,
    // which are all built before it.
    FillGate() : hook_([this] { hold(); }) {}
    // Runs before the members are destroyed, so fills still held are let go while the mutex and
    // the condition variable they wait on exist.
    ~FillGate() { open(); }
    // True once at least n fills have reached the gate, false after 30 seconds. The number counts
    // arrivals and does not fall when fills are released, so it tells how many got there and not
    // how many are inside.
    bool started(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_ >= n; });
    }
    // Opens for good: fills that arrive later find open_ set and pass without waiting. A second
    // call changes nothing, so tests may open the gate by hand and let a guard open it again at
    // the end.
    void open() {
        {
            // The flag changes under the mutex, so a fill cannot test it, find it false and go to
            // sleep just after the notification has passed. The lock is released before the
            // notification, so woken threads need not wait for it.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    // Runs on the thread that fills. One condition variable serves both directions, the test
    // waiting for arrivals and the fills waiting for the opening, so notify_all is needed:
    // notify_one could wake another held fill instead of the test. The wait gives the mutex up, so
    // further fills can arrive, and after a minute the fill goes on even if the gate is still
    // shut.
    void hold() {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t started_ = 0;
    bool open_ = false;
    UseTestCertFillHook hook_;  // last, so that it goes first
};

}  // namespace

// ---- Values --------------------------------------------------------------------------------

TEST(CertValues, JsonValueText) {
    // Pairs of JSON text and the text a certificate shows for it. An array is joined with "、" and
    // leaves out null and empty elements, so [1,null,"a"] gives "1、a" with no gap. A number with a
    // fraction part keeps it, 3.0 staying "3.0". An object appears as JSON with its keys sorted,
    // which is why b before a comes out as a before b.
    const std::pair<const char*, const char*> cases[] = {
        {"true", "是"},       {"false", "否"},         {"null", ""},           {"[]", ""},
        {"[1,null,\"a\"]", "1、a"}, {"[null,\"\",\"甲\"]", "甲"}, {"12", "12"}, {"-3", "-3"},
        {"2.5", "2.5"},       {"3.0", "3.0"},          {"{\"b\":1,\"a\":[1]}", "{\"a\":[1],\"b\":1}"},
        {"\"党员\"", "党员"},  {"[\"党员\",\"低保户\"]", "党员、低保户"}, {"[{\"n\":1},{\"n\":2}]", "{\"n\":1}、{\"n\":2}"},
        {"1e300", "1e+300"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(json_value_text(json::parse(in)), out) << in;
}

// Computed fields are worked out from their source field when they are rendered, against the local
// date of 2026-06-15. Both the zone and the clock are pinned, since an age turns on a single day
// and the expected texts would otherwise change with the date of the run.
TEST(CertValues, ComputedFieldsAroundAFixedToday) {
    FixedTimeZone zone(china_time);
    clk::testing::FakeClock clock(june_15_noon());
    // Each entry gives a field's key in the record, its type, the kind of computation and the id
    // of its source. Field 12 reads field 2, the other working ones field 1. Fields 14 to 16 are
    // the broken ones: a source id that is not in the table, an unknown kind and no kind at all,
    // and all of them have to render as empty text.
    CertFieldTable fields = {
        {1, {"f1", "idcard", {}, {}}},          {2, {"f2", "date", {}, {}}},
        {10, {"f10", "computed", "age", 1}},    {11, {"f11", "computed", "birthDate", 1}},
        {12, {"f12", "computed", "partyAge", 2}}, {13, {"f13", "computed", "genderFromIdcard", 1}},
        {14, {"f14", "computed", "age", 99}},   {15, {"f15", "computed", "other", 1}},
        {16, {"f16", "computed", {}, 1}},
    };
    struct Case {
        std::int64_t field;
        std::string source;
        const char* expected;
    };
    // An age is the difference of the years, less one if the birthday is still to come: 19900615
    // gives 2026 - 1990 = 36, and 19900616 gives 35. Results from 0 to 130 are shown, others are
    // empty. The birth date checks month and day by range only, so 1990-02-31 passes. A party age
    // takes a month or day that is missing or unreadable as 1, and a date later in the current
    // year as 0. Gender follows the 17th digit: 3 is odd, 男; 2 is even, 女.
    const Case cases[] = {
        {10, "110101199006151234", "36 岁"},  // birthday today
        {10, "110101199006161234", "35 岁"},  // birthday tomorrow
        {10, "110101202601011234", "0 岁"},   // born earlier this year
        {10, "110101202607011234", ""},       // born later this year
        {10, "110101189606151234", "130 岁"},
        {10, "110101188001011234", ""},       // more than 130 years
        {10, "11010190061512X", ""},          // old 15-character form: bytes 7-10 give no sensible year
        {10, "1101011990061", ""},            // too short
        {10, "110101199A06151234", ""},
        {10, "110101+99006151234", ""},       // "+" accepted, year 990: too old
        {11, "1101011990+6151234", "1990-06-15"},
        {11, "110101198503071234", "1985-03-07"},
        {11, "110101199002311234", "1990-02-31"},
        {11, "110101189912311234", ""},
        {11, "110101199013011234", ""},
        {11, "110101199001001234", ""},
        {12, "2020", "6 年"},
        {12, "2020-13-01", "5 年"},          // a month 13 is never reached
        {12, "2020-00-00", "6 年"},
        {12, "2020年\u30005月", "6 年"},
        {12, "2020年 7月1日", "5 年"},
        {12, "2020/6/16", "5 年"},
        {12, "2020.06.15", "6 年"},
        {12, "2026-07-01", "0 年"},          // later this year: 0, not empty
        {12, "2027-01-01", ""},
        {12, "２０２０-01-01", ""},           // full-width digits match the pattern but are no year
        {12, "2020-０５-01", "6 年"},         // and count as 1 in the month
        {12, "入党2020", ""},
        {13, "110101199006151234", "男"},
        {13, "110101199006151224", "女"},
        {13, "110101900615123", ""},
        {14, "110101199006151234", ""},  // source field deleted
        {15, "110101199006151234", ""},
        {16, "110101199006151234", ""},
    };
    for (const Case& c : cases) {
        // The source text goes into both input fields, as a case names only the computed field.
        // That field reads the one its source id points to, and the copy in the other has no
        // effect.
        json data = {{"f1", c.source}, {"f2", c.source}};
        EXPECT_EQ(render_field_value(fields.at(c.field), fields, data), c.expected) << c.field << " " << c.source;
    }
    // Record data that is no object yields empty text and no exception.
    EXPECT_EQ(render_field_value(fields.at(10), fields, json::array()), "");
    // The same digits as the 36-year case above, but stored as a JSON number: a computed field
    // reads its source only from a string.
    EXPECT_EQ(render_field_value(fields.at(10), fields, json{{"f1", 110101199006151234}}), "");
}

TEST(CertValues, PartyAgeReadsUnicodeBlanks) {
    // The blank class is White_Space: U+00A0, U+2005, U+2028, U+0085 and U+3000 all separate.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"2020年\u00a07月", 5}, {"2020\u200507", 5}, {"2020\u202807", 5}, {"2020\u008507", 5},
        {"2020\u3000\u30007月\u30001日", 5}, {"2020_07", 6}, {"2020\u200b07", 6},  // U+200B is no blank
        {" 2020-07-01", std::nullopt},  // callers trim first
    };
    // The result tells whether the month was read. With July taken from the text, the anniversary
    // is still to come on 15 June and the answer is 5; if the separator is not recognised, the
    // month counts as 1 and the answer is 6. So "_" and U+200B, which give 6, separate nothing.
    for (const auto& [text, years] : cases) EXPECT_EQ(party_age_years(text, 2026, 6, 15), years) << text;
    // The day before the 36th birthday, so 2026 - 1990 - 1 = 35. These functions take today as
    // arguments, so this test needs no fake clock.
    EXPECT_EQ(idcard_age_years("110101199006151234", 2026, 6, 14), 35);
    // The year digits are 0000, which would make an age of 2026 years, far past the 130 that are
    // accepted, so there is no value.
    EXPECT_EQ(idcard_age_years("110101000006151234", 2026, 6, 14), std::nullopt);
}

// The date has a one-digit month and day, so that M and MM, D and DD give different texts. The
// longest token is taken first and the rest is read on from there: YYYYYY is YYYY and YY,
// "202626", while YYY is YY and a lone Y that stays as it is. D inside a word counts as well, so
// DATE becomes "5ATE". Lower case is left alone, and an empty format means YYYY-MM-DD.
TEST(CertValues, DateFormats) {
    // 2026-01-05 local
    FixedTimeZone zone(china_time);
    clk::testing::FakeClock clock(std::chrono::system_clock::from_time_t(1767585600));
    const std::pair<const char*, const char*> cases[] = {
        {"YYYY年M月D日", "2026年1月5日"}, {"YY/MM/DD", "26/01/05"}, {"YYY", "26Y"},
        {"YYYYYY", "202626"},            {"DATE", "5ATE"},         {"", "2026-01-05"},
        {"yyyy-mm-dd", "yyyy-mm-dd"},    {"无标记", "无标记"},      {"MMDD", "0105"},
    };
    for (const auto& [format, expected] : cases) EXPECT_EQ(format_cert_date(format), expected) << format;
}

TEST(CertValues, ReadMappingsSkipsWhatItCannotUse) {
    // Text that is not JSON, and JSON that is not an array, both mean no items and are no error. A
    // stored row can hold either, so generation has to get through them.
    EXPECT_TRUE(read_cert_mappings("not json").empty());
    EXPECT_TRUE(read_cert_mappings("{\"placeholder\":\"{a}\",\"type\":\"fixed\"}").empty());
    // Seven items, of which the first four are dropped: an item needs both a placeholder and a
    // type that are strings. The last three are kept even where an optional member has the wrong
    // type; only that member is left empty. The fieldId of {c} is 2^63, one more than a signed
    // 64-bit integer holds, so it counts as absent and is not wrapped or rounded.
    auto m = read_cert_mappings(R"([1, {"placeholder":"{a}"}, {"type":"fixed"}, {"placeholder":2,"type":"fixed"},
        {"placeholder":"{b}","type":"field","fieldId":1.5,"fixedValue":3,"dateFormat":null},
        {"placeholder":"{c}","type":"field","fieldId":9223372036854775808},
        {"placeholder":"{d}","type":"field","fieldId":-4,"fixedValue":"x","dateFormat":"YY","manualLabel":"备注"}])");
    // ASSERT and not EXPECT, since the lines below index three items and would read past the end
    // of a shorter list.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].placeholder, "{b}");
    EXPECT_FALSE(m[0].field_id || m[0].fixed_value || m[0].date_format);
    EXPECT_FALSE(m[1].field_id);
    // A negative id is kept as read. Whether such a field exists is not decided here.
    EXPECT_EQ(m[2].field_id, -4);
    EXPECT_EQ(m[2].fixed_value, "x");
    EXPECT_EQ(m[2].date_format, "YY");
}

// Exactly one text is accepted for each sequence of bytes. In "QR==" the last letter carries bits
// that belong to no byte and are not zero, where "QQ==" has them all zero; both would decode to
// "A" in a lenient decoder. Missing padding, line breaks, a data URL prefix and the URL alphabet
// are refused too.
TEST(CertValues, CanonicalBase64) {
    using S = Base64Decoded::Status;
    struct Case {
        std::string text;
        std::size_t max;
        S status;
        std::string bytes;
    };
    // The second value bounds the decoded bytes and not the text: "QUJD" is four characters and
    // three bytes, so it passes at 3 and is too large at 2. The last case has a blank late in the
    // text and a bound of 1, and still has to come out invalid: a bad text is reported as bad
    // however long it is.
    const Case cases[] = {
        {"", 10, S::ok, ""},          {"QQ==", 10, S::ok, "A"},   {"QUI=", 10, S::ok, "AB"},
        {"QUJD", 10, S::ok, "ABC"},   {"QUJD", 3, S::ok, "ABC"},  {"QUJD", 2, S::too_large, ""},
        {"QR==", 10, S::invalid, ""}, {"QUJ=", 10, S::invalid, ""}, {"QQ", 10, S::invalid, ""},
        {"QQ==\n", 10, S::invalid, ""}, {"QU\nJD", 10, S::invalid, ""}, {"data:application/x;base64,QQ==", 99, S::invalid, ""},
        {"Q===", 10, S::invalid, ""}, {"=QQ=", 10, S::invalid, ""}, {"QQ=A", 10, S::invalid, ""},
        {"-_8=", 10, S::invalid, ""}, {"QUJDQUJD QUJD", 1, S::invalid, ""},  // invalid before too large
    };
    for (const Case& c : cases) {
        Base64Decoded d = decode_canonical_base64(c.text, c.max);
        EXPECT_EQ(d.status, c.status) << c.text;
        // Checked for the failures as well: a refused text hands back no bytes, not even those
        // decoded before the fault.
        EXPECT_EQ(d.bytes, c.bytes) << c.text;
    }
}

// ---- Template store ------------------------------------------------------------------------

TEST(CertTemplateRoutes, LifeCycle) {
    Register reg;
    std::int64_t module = add_module(reg.server.state(), "居民");
    // The field id is not one the test has created and manualLabel is a member the mapping reader
    // does not use. Both are stored and come back unchanged, as the detail check below shows: the
    // store keeps the array as it was sent.
    json mappings = json::parse(R"([{"placeholder":"{{姓名}}","type":"field","fieldId":3,"manualLabel":"姓名"}])");
    // Name and description carry blanks at their ends, which the list further down shows trimmed,
    // and the unknown member "extra" is ignored.
    auto created = reg.server.call_json("POST", "/api/cert-templates",
                                        {{"name", "  居住证明 "}, {"description", " 用于落户 "}, {"moduleId", module},
                                         {"fileBase64", base64(simple_docx)}, {"mappings", mappings}, {"extra", 1}});
    ASSERT_EQ(created.status, 200u) << created.body;
    std::int64_t id = body_of(created)["id"];
    EXPECT_EQ(body_of(created), json({{"id", id}}));
    EXPECT_EQ(read_file(reg.file_of(id)), simple_docx);
    // The row keeps the path relative to the data folder, with the id as the file's name, so the
    // data folder can be moved or copied as a whole. A new row has equal creation and update
    // times.
    EXPECT_EQ(reg.count("SELECT COUNT(*) FROM cert_templates WHERE file_path = 'cert_templates/" + std::to_string(id) +
                        ".docx' AND created_at = updated_at"),
              1);

    auto list = body_of(reg.server.call("GET", "/api/cert-templates"));
    ASSERT_EQ(list["templates"].size(), 1u);
    json item = list["templates"][0];
    EXPECT_EQ(item["name"], "居住证明");
    EXPECT_EQ(item["description"], "用于落户");
    EXPECT_EQ(item["moduleName"], "居民");
    // Iterating a json object gives its keys in sorted order, so the expected names are in
    // alphabetical order and the comparison also catches a member too many. The mappings are left
    // to the detail.
    std::vector<std::string> keys;
    for (auto& [k, v] : item.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "description", "id", "moduleId", "moduleName", "name", "updatedAt"}));

    auto detail = reg.server.call("GET", "/api/cert-templates/" + std::to_string(id));
    ASSERT_EQ(detail.status, 200u);
    json t = body_of(detail)["template"];
    // One member more than an item of the list has, the mappings checked next among them.
    EXPECT_EQ(t.size(), 8u);
    EXPECT_EQ(t["mappings"], mappings);
    EXPECT_EQ(t["moduleId"], module);

    auto file = reg.server.call("GET", "/api/cert-templates/" + std::to_string(id) + "/file");
    EXPECT_EQ(file.status, 200u);
    EXPECT_EQ(file.decoded_body(), simple_docx);
    EXPECT_EQ(file.header("Content-Type"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    // The stored template is sent without a download name; the route that generates a certificate
    // is the one that gives a file name.
    EXPECT_FALSE(file.header("Content-Disposition"));

    // Update: an empty body changes updated_at only; "" empties the description, null keeps it.
    const std::string path = "/api/cert-templates/" + std::to_string(id);
    {
        // The time is overwritten with a text no clock gives, so the update shows however soon it
        // follows the create.
        auto db = reg.server.state().lock_db();
        db->exec("UPDATE cert_templates SET updated_at = 'old'");
    }
    EXPECT_EQ(body_of(reg.server.call_json("PATCH", path, json::object())), json({{"ok", true}}));
    EXPECT_EQ(reg.count("SELECT COUNT(*) FROM cert_templates WHERE updated_at != 'old' AND name = '居住证明' "
                        "AND description = '用于落户'"),
              1);
    // Null leaves the description as it is, and a moduleId is passed over even though no module
    // 999 exists: a template stays with the module it was created for.
    reg.server.call_json("PATCH", path, {{"description", nullptr}, {"moduleId", 999}});
    EXPECT_EQ(reg.count("SELECT COUNT(*) FROM cert_templates WHERE description = '用于落户' AND module_id = " +
                        std::to_string(module)),
              1);
    const std::string other = make_zip({{"word/document.xml", document_xml("{新}")}});
    // Everything changeable in one request. The name is trimmed as on create, and an empty array
    // is a valid set of mappings, stored as [].
    auto patched = reg.server.call_json(
        "PATCH", path, {{"description", ""}, {"name", " 新名 "}, {"mappings", json::array()}, {"fileBase64", base64(other)}});
    EXPECT_EQ(patched.status, 200u) << patched.body;
    EXPECT_EQ(reg.count("SELECT COUNT(*) FROM cert_templates WHERE description = '' AND name = '新名' AND mappings = '[]'"), 1);
    EXPECT_EQ(read_file(reg.file_of(id)), other);

    // A row whose mappings are not JSON still shows, with [].
    {
        auto db = reg.server.state().lock_db();
        // Written past the route, which would refuse such mappings. The detail has to stay
        // readable with a damaged row, so that the template can still be opened and given new
        // mappings.
        db->exec("UPDATE cert_templates SET mappings = 'oops', description = NULL");
    }
    t = body_of(reg.server.call("GET", path))["template"];
    EXPECT_EQ(t["mappings"], json::array());
    EXPECT_TRUE(t["description"].is_null());

    // Delete: row, then file; the file already gone is no error.
    std::filesystem::remove(reg.file_of(id));
    EXPECT_EQ(body_of(reg.server.call("DELETE", path)), json({{"ok", true}}));
    EXPECT_EQ(reg.count("SELECT COUNT(*) FROM cert_templates"), 0);
    for (const char* method : {"GET", "PATCH", "DELETE"}) {
        // PATCH needs a JSON body to get as far as the lookup of the template; the other two are
        // sent without one.
        auto r = method == std::string("PATCH") ? reg.server.call_json(method, path, json::object())
                                                : reg.server.call(method, path);
        EXPECT_EQ(r.status, 404u) << method;
        EXPECT_EQ(message_of(r), "模板不存在");
    }
    // An id that is no number is a malformed request, 400, and is told apart from a number without
    // a template, 404.
    EXPECT_EQ(reg.server.call("GET", "/api/cert-templates/abc").status, 400u);

    // Exactly two audit rows, create and delete, with the template's name and id.
    auto db = reg.server.state().lock_db();
    sql::Statement st = db->query("SELECT user_name, action, module_name, record_id, detail FROM audit_logs ORDER BY id");
    std::vector<std::string> rows;
    while (st.step())
        rows.push_back(st.text(0) + "|" + st.text(1) + "|" + st.text(2) + "|" + std::to_string(st.i64(3)) + "|" + st.text(4));
    // The first part of the user name differs from machine to machine, so it is taken from the
    // first row and only its ending is checked. Both rows then have to carry the same name. The
    // updates in between leave no row, and the deletion is logged under the name the template had
    // by then.
    const std::string actor = rows.empty() ? "" : rows[0].substr(0, rows[0].find('|'));
    EXPECT_TRUE(actor.ends_with("(单机)")) << actor;
    EXPECT_EQ(rows, (std::vector<std::string>{actor + "|新建证明模板|居住证明|" + std::to_string(id) + "|",
                                              actor + "|删除证明模板|新名|" + std::to_string(id) + "|"}));
}

TEST(CertTemplateRoutes, Validation) {
    Register reg;
    std::int64_t module = add_module(reg.server.state(), "居民");
    const std::string good = base64(simple_docx);
    // 20971520 is 20 * 1024 * 1024. The limit counts decoded bytes, so the base64 text sent for it
    // is about a third longer, some 28 million characters, which is why these requests go over the
    // patient client.
    const std::string limit_b64 = base64(std::string(20971520, 'x'));
    const std::string over_b64 = base64(std::string(20971521, 'x'));
    struct Case {
        const char* what;
        json body;
        unsigned status;
        const char* message;
    };
    // Starts from a body that is accepted and replaces the given members, so a refusal comes from
    // the member the case changes.
    auto body = [&](json changes) {
        json b = {{"name", "证明"}, {"moduleId", module}, {"fileBase64", good}, {"mappings", json::array()}};
        for (auto& [k, v] : changes.items()) b[k] = v;
        return b;
    };
    // Length is counted in characters: fifty times 证 is 150 bytes in UTF-8 and passes. The bytes
    // of the file are only decoded and measured, so 20 MB of "x" is stored although it is no
    // document; scanning or generating is what opens it. In the last case three members are wrong
    // and the message is the one for the name, which fixes the order of the checks.
    const Case cases[] = {
        {"50 characters", body({{"name", repeat("证", 50)}}), 200, ""},
        {"51 characters", body({{"name", repeat("证", 51)}}), 400, "模板名称长度需为 1-50 字"},
        {"ideographic spaces only", body({{"name", "\u3000\u3000 "}}), 400, "模板名称长度需为 1-50 字"},
        {"mappings an object", body({{"mappings", json::object()}}), 400, "占位符映射格式不正确"},
        {"mappings null", body({{"mappings", nullptr}}), 400, "占位符映射格式不正确"},
        {"items are not examined", body({{"mappings", json::parse(R"([1, {"a": 2}])")}}), 200, ""},
        {"line break", body({{"fileBase64", good.substr(0, 8) + "\n" + good.substr(8)}}), 400, "模板文件内容不正确"},
        {"no padding", body({{"fileBase64", base64("ab").substr(0, 3)}}), 400, "模板文件内容不正确"},
        {"data URL", body({{"fileBase64", "data:application/octet-stream;base64," + good}}), 400, "模板文件内容不正确"},
        {"trailing bits", body({{"fileBase64", "QR=="}}), 400, "模板文件内容不正确"},
        {"empty", body({{"fileBase64", ""}}), 400, "模板文件不能为空且不超过 20MB"},
        {"at the limit", body({{"fileBase64", limit_b64}}), 200, ""},
        {"over the limit", body({{"fileBase64", over_b64}}), 400, "模板文件不能为空且不超过 20MB"},
        {"missing module", body({{"moduleId", module + 100}}), 404, "关联的模块不存在"},
        {"name checked first", body({{"name", ""}, {"moduleId", module + 100}, {"fileBase64", "!"}}), 400,
         "模板名称长度需为 1-50 字"},
    };
    // Goes up with each accepted case, and the table is counted after each case, so a refused
    // create that left its row behind is caught at the case that did it.
    std::int64_t stored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = reg.send_big("POST", "/api/cert-templates", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) ++stored;
        else EXPECT_EQ(message_of(r), c.message);
        EXPECT_EQ(reg.count("SELECT COUNT(*) FROM cert_templates"), stored);
    }
    // The refused creates left no file behind.
    std::size_t files = 0;
    // The folder is there because some of the cases were accepted; the iterator would throw on a
    // missing one.
    for (auto& e : std::filesystem::directory_iterator(reg.server.state().data_dir / "cert_templates")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, static_cast<std::size_t>(stored));
    // The body reader refuses before any check of the handler.
    EXPECT_EQ(reg.server.call_json("POST", "/api/cert-templates", {{"name", "x"}, {"moduleId", module}, {"fileBase64", good}}).status, 422u);
    EXPECT_EQ(reg.server.call_json("POST", "/api/cert-templates", body({{"moduleId", 1.5}})).status, 422u);

    // Update validates like create.
    const std::string path = "/api/cert-templates/" + std::to_string(reg.create(module, simple_docx, json::array()));
    // Each update carries a single member, as those left out of a PATCH are not checked. The
    // mappings case sends the text "[]", a string that looks like an array and is refused all the
    // same.
    const std::pair<json, const char*> updates[] = {
        {{{"name", repeat("证", 51)}}, "模板名称长度需为 1-50 字"},
        {{{"name", " "}}, "模板名称长度需为 1-50 字"},
        {{{"mappings", "[]"}}, "占位符映射格式不正确"},
        {{{"fileBase64", "QQ"}}, "模板文件内容不正确"},
        {{{"fileBase64", ""}}, "模板文件不能为空且不超过 20MB"},
        {{{"fileBase64", over_b64}}, "模板文件不能为空且不超过 20MB"},
    };
    for (const auto& [update, message] : updates) {
        auto r = reg.send_big("PATCH", path, update);
        EXPECT_EQ(r.status, 400u);
        // Only the start of the request is shown on a failure, as the last one runs to some 28
        // million characters.
        EXPECT_EQ(message_of(r), message) << update.dump().substr(0, 60);
    }
}

TEST(CertTemplateRoutes, BlockedFolders) {
    Register reg;
    std::int64_t module = add_module(reg.server.state(), "居民");
    const auto folder = reg.server.state().data_dir / "cert_templates";
    {
        // The folder cannot be made: the row goes again.
        write_file(folder, "not a folder");
        logging::Capture logs;
        auto r = reg.server.call_json("POST", "/api/cert-templates",
                                      {{"name", "证明"}, {"moduleId", module}, {"fileBase64", base64(simple_docx)}, {"mappings", json::array()}});
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(message_of(r), "保存模板文件失败");
        // The file is named after the row's id, so the row has to come first and must be taken
        // back when the file cannot be written. The audit table is checked too: a create that
        // failed is not logged as done.
        EXPECT_EQ(reg.count("SELECT COUNT(*) FROM cert_templates"), 0);
        EXPECT_EQ(reg.count("SELECT COUNT(*) FROM audit_logs"), 0);
        EXPECT_TRUE(logs.contains("app_lib::server::cert_templates", "保存模板文件失败: "));
        // Frees the name, so that the create below can make the real folder.
        std::filesystem::remove(folder);
    }
    std::int64_t id = reg.create(module, simple_docx, json::array(), "旧名");
    {
        // The replacement cannot be written whole: row and old file stay.
        const std::string big(200000, 'z');
        // A write past the file size limit raises SIGXFSZ, which ends the process by default. With
        // the signal ignored the write fails with an error instead, and that is the failure the
        // server has to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old_limit{};
        getrlimit(RLIMIT_FSIZE, &old_limit);
        rlimit small = old_limit;
        // Only the soft limit is lowered, since an unprivileged process may raise that again up to
        // the hard one. The new file has 200000 bytes and the limit is 100000, so writing stops
        // partway and not at the first byte.
        small.rlim_cur = 100000;
        logging::Capture logs;
        setrlimit(RLIMIT_FSIZE, &small);
        auto r = reg.server.call_json("PATCH", "/api/cert-templates/" + std::to_string(id),
                                      {{"name", "新名"}, {"fileBase64", base64(big)}});
        // The limit holds for the whole process, and the server runs in it, so it is put back
        // straight after the request and before the checks.
        setrlimit(RLIMIT_FSIZE, &old_limit);
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(message_of(r), "保存模板文件失败");
        EXPECT_TRUE(logs.contains("app_lib::server::cert_templates", "更新模板文件失败: "));
    }
    EXPECT_EQ(read_file(reg.file_of(id)), simple_docx);
    // The request also carried a new name. It must not take effect on its own when the file fails,
    // or the row would describe a template that was never stored.
    EXPECT_EQ(reg.count("SELECT COUNT(*) FROM cert_templates WHERE name = '旧名'"), 1);
    std::size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(folder)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

// What a kill leaves at each step of a create, a file update, a delete and the deletion of the
// template's module (a copy of the data folder just before and just after each step that gives
// or takes a name in cert_templates), then a start on each: every file there is the file of a
// template row, and every row's file is there, whole (the old one or the new one).
TEST(CertTemplateRoutes, AKillAtAnyStepLeavesWhatTheNextStartMakesWhole) {
    Register reg;
    std::int64_t module = add_module(reg.server.state(), "居民");
    const std::string other = make_zip({{"word/document.xml", document_xml("{{住址}}")}});
    // Created before the recording starts, so its own creation is not among the recorded steps. It
    // is still there when the module is deleted, which gives that step a file to remove.
    reg.create(module, simple_docx, json::array(), "随模块删除");  // goes with its module
    TempDir kills;
    std::vector<std::filesystem::path> states;
    {
        // Records from here to the end of the block, with the copies going into a folder outside
        // the data folder. The four requests below run in this order because each needs what the
        // one before left: the update and the delete need the template, and the module goes last.
        KillPoints points(reg.server.state().data_dir, {"cert_templates"}, kills.path());
        const std::int64_t id = reg.create(module, simple_docx, json::array());
        const std::string path = "/api/cert-templates/" + std::to_string(id);
        EXPECT_EQ(reg.server.call_json("PATCH", path, {{"fileBase64", base64(other)}}).status, 200u);
        EXPECT_EQ(reg.server.call("DELETE", path).status, 200u);
        EXPECT_EQ(reg.server.call("DELETE", "/api/modules/" + std::to_string(module)).status, 200u);
        states = points.states();
    }
    // Called for each copy after a start on it, to say which files that copy should hold. The
    // answer comes from the copy's own rows, as the number of templates depends on where the kill
    // fell. Either content is accepted for a file, since a kill before the update leaves the old
    // document and one after it the new one; a mixture or a cut file matches neither.
    expect_starts_settle(states, "cert_templates", [&](sql::Connection& db, const std::filesystem::path& data) {
        std::map<std::filesystem::path, std::vector<std::string>> files;
        for (sql::Statement st = db.query("SELECT id FROM cert_templates"); st.step();)
            files[cert_template_path(data, st.i64(0))] = {simple_docx, other};
        return files;
    });
}

TEST(CertTemplateRoutes, Rights) {
    Register reg;
    std::int64_t module = add_module(reg.server.state(), "居民");
    std::int64_t id = reg.create(module, simple_docx, json::array());
    // Most accounts come in pairs, with and without this key, so that a case can tell a missing
    // certificate right from a missing view of the module.
    const std::string m = "module:" + std::to_string(module) + ":view";
    auto nobody = reg.server.account("nobody", "user");
    auto viewer = reg.server.account("viewer", "user", {"certs:view"});
    auto viewer_m = reg.server.account("viewer_m", "user", {"certs:view", m});
    auto manager = reg.server.account("manager", "user", {"certs:manage"});
    auto manager_m = reg.server.account("manager_m", "user", {"certs:manage", m});
    auto generator = reg.server.account("generator", "user", {"certs:generate"});
    auto generator_m = reg.server.account("generator_m", "user", {"certs:generate", m});
    auto module_only = reg.server.account("module_only", "user", {m});
    auto all_but_generate = reg.server.account("others", "user", {"certs:view", "certs:manage", m});

    const std::string one = "/api/cert-templates/" + std::to_string(id);
    const std::string missing = "/api/cert-templates/" + std::to_string(id + 50);
    const json create_body = {{"name", "另一个"}, {"moduleId", module}, {"fileBase64", base64(simple_docx)}, {"mappings", json::array()}};
    const json scan_body = {{"fileBase64", base64(simple_docx)}};
    struct Case {
        const char* what;
        const HeaderList* who;
        const char* method;
        std::string path;
        json body;  // null: no body
        unsigned status;
    };
    // The cases run in this order against one server, so they depend on each other: the accepted
    // create adds a second template, and the deletion of the first has to stay last because the
    // cases above use it. Detail, file and deletion look differently at rights: a missing template
    // is 404 on detail and file even for an account without rights, while generation checks its
    // right first and answers 403. Updating needs the view of the module, creating and deleting do
    // not.
    const Case cases[] = {
        {"list without certs:view", &nobody, "GET", "/api/cert-templates", nullptr, 403},
        {"list, module hidden", &viewer, "GET", "/api/cert-templates", nullptr, 200},
        {"create without manage", &viewer_m, "POST", "/api/cert-templates", create_body, 403},
        {"create for any existing module", &manager, "POST", "/api/cert-templates", create_body, 200},
        {"update without the module view", &manager, "PATCH", one, json::object(), 403},
        {"update", &manager_m, "PATCH", one, json::object(), 200},
        {"update without manage", &viewer_m, "PATCH", one, json::object(), 403},
        {"detail of a missing template", &nobody, "GET", missing, nullptr, 404},
        {"detail without the module view", &viewer, "GET", one, nullptr, 403},
        {"detail with the module view only", &module_only, "GET", one, nullptr, 200},
        {"file of a missing template", &nobody, "GET", missing + "/file", nullptr, 404},
        {"file with the module view", &all_but_generate, "GET", one + "/file", nullptr, 200},
        {"file with certs only", &manager, "GET", one + "/file", nullptr, 403},
        {"scan without manage", &viewer, "POST", "/api/cert-templates/scan", scan_body, 403},
        {"scan", &manager, "POST", "/api/cert-templates/scan", scan_body, 200},
        {"generate a missing template without the right", &nobody, "POST", missing + "/generate", json::object(), 403},
        {"generate with every other key", &all_but_generate, "POST", one + "/generate", json::object(), 403},
        {"generate without the module view", &generator, "POST", one + "/generate", json::object(), 403},
        {"generate a missing template", &generator, "POST", missing + "/generate", json::object(), 404},
        {"generate", &generator_m, "POST", one + "/generate", json::object(), 200},
        {"delete without manage", &viewer_m, "DELETE", one, nullptr, 403},
        {"delete without the module view", &manager, "DELETE", one, nullptr, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null body marks a request without one, which is not the same as an empty JSON object.
        auto r = c.body.is_null() ? reg.server.call(c.method, c.path, *c.who)
                                  : reg.server.call_json(c.method, c.path, c.body, *c.who);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 403) {
            EXPECT_EQ(message_of(r), "没有权限执行此操作");
        }
    }
    // The list shows only templates whose module the user may view.
    auto list = body_of(reg.server.call("GET", "/api/cert-templates", viewer_m));
    EXPECT_EQ(list["templates"].size(), 1u);
    EXPECT_EQ(body_of(reg.server.call("GET", "/api/cert-templates", viewer))["templates"], json::array());
    // Rights come after the body: a broken body gets the body reader's refusal.
    auto broken = reg.server.call("POST", "/api/cert-templates/scan", {{"Content-Type", "application/json"}, viewer[0]}, "{");
    EXPECT_EQ(broken.status, 400u);
    EXPECT_EQ(broken.header("Content-Type").value_or("").find("application/json"), std::string::npos);
}

TEST(CertTemplateRoutes, ListLeavesOutTemplatesWithoutModule) {
    Register reg;
    std::int64_t kept = add_module(reg.server.state(), "居民");
    std::int64_t gone = add_module(reg.server.state(), "临时");
    reg.create(kept, simple_docx, json::array(), "甲");
    std::int64_t orphan = reg.create(gone, simple_docx, json::array(), "乙");
    reg.create(kept, simple_docx, json::array(), "丙");
    {
        auto db = reg.server.state().lock_db();
        // The module's row is deleted by SQL because the route for it would take the templates
        // along, and the case of a template whose module is gone would not come up.
        db->exec("DELETE FROM modules WHERE id = ?1", gone);
    }
    auto list = body_of(reg.server.call("GET", "/api/cert-templates"))["templates"];
    ASSERT_EQ(list.size(), 2u);
    // The list runs from the newest to the oldest: 丙 was created last and stands first.
    EXPECT_EQ(list[0]["name"], "丙");
    EXPECT_EQ(list[1]["name"], "甲");
    EXPECT_EQ(reg.server.call("GET", "/api/cert-templates/" + std::to_string(orphan)).status, 404u);
}

// ---- Scan route ----------------------------------------------------------------------------

TEST(CertScanRoute, FindsAndRefuses) {
    Register reg;
    auto scan = [&](const std::string& b64) { return reg.send_big("POST", "/api/cert-templates/scan", {{"fileBase64", b64}}); };
    auto ok = scan(base64(make_zip({{"word/document.xml", document_xml("{{姓名}}{年龄}{{姓名}}")}})));
    EXPECT_EQ(ok.status, 200u);
    // Each placeholder is listed once, where it first appears, although {{姓名}} stands in the text
    // twice.
    EXPECT_EQ(body_of(ok), json({{"placeholders", {"{{姓名}}", "{年龄}"}}}));
    EXPECT_EQ(body_of(scan(base64(make_zip({{"word/document.xml", document_xml("无")}})))), json({{"placeholders", json::array()}}));
    // The refusals follow the stages a file goes through: the encoding, an empty file, the size,
    // the archive, the document part in it and at last the text, where the single byte E9 is not
    // valid UTF-8. The file of exactly 20971520 bytes passes the size check and fails as an
    // archive, so the limit itself is allowed here as on upload.
    const std::pair<std::string, const char*> failures[] = {
        {"QUJD\n", "文件内容不正确"},
        {"data:application/vnd.openxmlformats-officedocument.wordprocessingml.document;base64,QUJD", "文件内容不正确"},
        {"", "文件为空"},
        {base64(std::string(20971521, 'x')), "模板文件不能超过 20MB"},
        {base64(std::string(20971520, 'x')), "文件不是有效的 .docx，请用 Word 另存为 docx 格式"},
        {base64(make_zip({{"a.xml", "<a/>"}})), "文件结构异常（缺少 word/document.xml）"},
        {base64(make_zip({{"word/document.xml", "caf\xe9"}})), "文档读取失败"},
    };
    for (const auto& [b64, message] : failures) {
        auto r = scan(b64);
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(message_of(r), message);
    }
    EXPECT_EQ(reg.server.call_json("POST", "/api/cert-templates/scan", {{"fileBase64", 5}}).status, 422u);
}

// ---- Generation ----------------------------------------------------------------------------

TEST(CertGenerate, EndToEnd) {
    // The clock decides three things checked below: the computed age, the two dates in the text
    // and the time stamp in the file name. All are in local time, so the zone is fixed with it.
    FixedTimeZone zone(china_time);
    clk::testing::FakeClock clock(june_15_noon());
    Register reg;
    std::int64_t module = add_module(reg.server.state(), "居民");
    std::int64_t name_f = add_field(reg.server.state(), module, "f", "text");
    std::int64_t idcard_f = add_field(reg.server.state(), module, "f", "idcard");
    std::int64_t age_f =
        add_field(reg.server.state(), module, "f", "computed", {.computed_kind = "age", .source_field_id = idcard_f});
    std::int64_t tags_f = add_field(reg.server.state(), module, "f", "multiselect");
    std::int64_t gone_f = add_field(reg.server.state(), module, "f", "text");
    {
        auto db = reg.server.state().lock_db();
        // A field counts as deleted once deleted_at is not null; the value need not be a time.
        db->exec("UPDATE module_fields SET deleted_at = 'x' WHERE id = ?1", gone_f);
    }
    std::int64_t other_module = add_module(reg.server.state(), "其他");
    std::int64_t foreign_f = add_field(reg.server.state(), other_module, "f", "text");
    // The record still holds values for the deleted field and for the field of the other module,
    // and an outdated "99 岁" for the age. None of them may reach the certificate: the first two
    // are left empty, and the age is computed afresh from the id card, 35 because the birthday
    // falls on the next day.
    json data = {{"f" + std::to_string(name_f), "张三<&>"},
                 {"f" + std::to_string(idcard_f), "110101199006161234"},
                 {"f" + std::to_string(age_f), "99 岁"},
                 {"f" + std::to_string(tags_f), {"党员", "低保户"}},
                 {"f" + std::to_string(gone_f), "旧值"},
                 {"f" + std::to_string(foreign_f), "外值"}};
    std::int64_t record = add_record(reg.server.state(), module, data.dump());

    // One placeholder for each way a value can come about, set apart by bars so that an empty
    // value stays visible in the result. The last one has no mapping.
    const std::string body_text =
        "{{姓名}}|{年龄}|{标签}|【今天】|{默认日期}|${固定}|{手填}|{空手填}|{重复}|{其他类型}|{已删}|{外模块}|{无字段}|{未映射}";
    std::string docx = make_zip({{"word/document.xml", document_xml(body_text)},
                                 {"word/header1.xml", document_xml("页眉{{姓名}}")},
                                 {"word/media/a.png", "\x89PNG", true}});
    // Of the two items for {重复} the later one holds. The type "Field" with a capital letter is not
    // a known type, and such an item gives empty text, as does a field item without fieldId. The 7
    // is no item and is skipped. A placeholder that no item names is left standing in the
    // document.
    json mappings = json::array({
        {{"placeholder", "{{姓名}}"}, {"type", "field"}, {"fieldId", name_f}},
        {{"placeholder", "{年龄}"}, {"type", "field"}, {"fieldId", age_f}},
        {{"placeholder", "{标签}"}, {"type", "field"}, {"fieldId", tags_f}},
        {{"placeholder", "【今天】"}, {"type", "today"}, {"dateFormat", "YYYY年M月D日"}},
        {{"placeholder", "{默认日期}"}, {"type", "today"}, {"dateFormat", ""}},
        {{"placeholder", "${固定}"}, {"type", "fixed"}, {"fixedValue", "柳溪村"}},
        {{"placeholder", "{手填}"}, {"type", "fixed"}, {"fixedValue", "不用"}},
        {{"placeholder", "{空手填}"}, {"type", "today"}},
        {{"placeholder", "{重复}"}, {"type", "fixed"}, {"fixedValue", "先"}},
        {{"placeholder", "{重复}"}, {"type", "fixed"}, {"fixedValue", "后"}},
        {{"placeholder", "{其他类型}"}, {"type", "Field"}, {"fieldId", name_f}},
        {{"placeholder", "{已删}"}, {"type", "field"}, {"fieldId", gone_f}},
        {{"placeholder", "{外模块}"}, {"type", "field"}, {"fieldId", foreign_f}},
        {{"placeholder", "{无字段}"}, {"type", "field"}},
        7,
    });
    std::int64_t id = reg.create(module, docx, mappings, "居住 证明/甲");
    // A manual value goes before the mapping, even when it is empty: {空手填} is mapped to today's
    // date and still comes out blank. The control character U+0001 is dropped, as XML 1.0 does not
    // allow it, and the value for a placeholder the template does not have is ignored.
    auto r = reg.server.call_json("POST", "/api/cert-templates/" + std::to_string(id) + "/generate",
                                  {{"recordId", record},
                                   {"manualValues", {{"{手填}", "手写\u0001值"}, {"{空手填}", ""}, {"{没有}", "x"}}}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    // The name holds a blank and a slash, both percent-encoded in the header, followed by the
    // local time as fourteen digits.
    EXPECT_EQ(r.header("Content-Disposition"),
              "attachment; filename*=UTF-8''%E5%B1%85%E4%BD%8F%20%E8%AF%81%E6%98%8E%2F%E7%94%B2_20260615120000.docx");
    auto entries = read_zip(r.decoded_body());
    ASSERT_EQ(entries.size(), 3u);
    // The characters < & > of the name are escaped, so a value cannot alter the structure of the
    // document. The run of bars after 后 stands for the unknown type, the deleted field, the field
    // of the other module and the item without a field.
    EXPECT_EQ(entries[0].content,
              document_xml("张三&lt;&amp;&gt;|35 岁|党员、低保户|2026年6月15日|2026-06-15|柳溪村|手写值||后|||||{未映射}"));
    EXPECT_EQ(entries[1].content, document_xml("页眉张三&lt;&amp;&gt;"));
    // A part that is not text to fill is carried over byte for byte.
    EXPECT_EQ(entries[2].content, "\x89PNG");

    auto db = reg.server.state().lock_db();
    sql::Statement st = db->query("SELECT action, module_name, record_id, detail FROM audit_logs WHERE action = '开具证明'");
    ASSERT_TRUE(st.step());
    // The audit row of a generation names the template but carries the id of the resident's
    // record, where the rows for create and delete carry the template's own id.
    EXPECT_EQ(st.text(1), "居住 证明/甲");
    EXPECT_EQ(st.i64(2), record);
    EXPECT_EQ(st.text(3), "");
    EXPECT_FALSE(st.step());
}

// A template of more entries than a document needs is refused when generation opens it, as an
// archive that is no document; one at the bound is filled whole. The upload takes either.
TEST(CertGenerate, TemplatesPastTheEntryBoundAreRefused) {
    Register reg;
    std::int64_t module = add_module(reg.server.state(), "居民");
    const json mappings = json::array({{{"placeholder", "{{姓名}}"}, {"type", "fixed"}, {"fixedValue", "张三"}}});
    const int bound = static_cast<int>(docx_entry_count_limit);
    auto generate = [&](std::int64_t id) {
        return reg.server.call_json("POST", "/api/cert-templates/" + std::to_string(id) + "/generate", json::object());
    };
    // Stored without complaint, since create() expects a 200, and refused only when the generation
    // opens the archive. The message is the same as for a file that is no zip at all.
    auto refused = generate(reg.create(module, docx_sample::many_entries_template(bound + 1), mappings));
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(message_of(refused), "模板文件损坏或非 .docx");

    auto filled = generate(reg.create(module, docx_sample::many_entries_template(bound), mappings));
    ASSERT_EQ(filled.status, 200u) << filled.body.substr(0, 200);
    auto entries = read_zip(filled.decoded_body());
    // None of the parts may be lost at the bound, so both the number of entries and the content of
    // the last one are checked.
    ASSERT_EQ(entries.size(), docx_entry_count_limit);
    EXPECT_EQ(entries[0].content, document_xml("张三"));
    EXPECT_EQ(entries.back().content, "<n/>");
}

// Generations fill in a lane of their own, neither on a request worker nor on the blocking pool:
// with the lane full (its fills held, the rest waiting), one more generation is answered busy at
// once, and the request workers, the file routes and a backup answer while the fills are held.
TEST(CertGenerate, FillsInTheirLaneHoldNoOtherRoute) {
    Register reg;
    settle_first_daily_backup(reg.server.state().data_dir);
    const auto [module, target] = reg.fixed_generation();
    // The lane's capacity is read from the server's own constant, so the number of requests below
    // follows it if it changes.
    const std::size_t in_lane = certificate_fill_lane.running + certificate_fill_lane.waiting;

    // One generation more than the lane holds: with its fills held, one is answered busy at once.
    FillGate gate;
    // Zero means not answered yet. The entries are atomic because the request threads write them
    // while the test counts, and the vector gets its full size at once since atomics cannot be
    // moved.
    std::vector<std::atomic<unsigned>> statuses(in_lane + 1);
    std::mutex busy_mutex;
    std::string busy_message;
    std::vector<std::jthread> generations;
    // Destroyed first, as it is declared last, and also when an ASSERT leaves the test early.
    // Otherwise the joins of the threads would sit there until the gate's minute had run out.
    struct OpenAtEnd {
        FillGate& gate;
        ~OpenAtEnd() { gate.open(); }  // before the generations are joined
    } open_at_end{gate};
    // The bound is inclusive, which makes in_lane + 1 requests. Which of them finds no place
    // depends on their arrival, so the checks look at the number of refusals and not at an index.
    for (std::size_t i = 0; i <= in_lane; ++i)
        generations.emplace_back([&, i] {
            // A client for each thread, with a bound of two minutes, longer than the gate can hold
            // a fill, so a held request does not give up by itself.
            HttpClient client(reg.server.port(), std::chrono::seconds(120));
            HttpResponse r = client.request("POST", target, {{"Content-Type", "application/json"}}, "{}");
            if (r.status == 503u) {
                std::lock_guard lock(busy_mutex);
                // Set before the status is stored: once the test counts the 503, the message is
                // there to be read.
                busy_message = message_of(r);
            }
            statuses[i] = r.status;
        });
    ASSERT_TRUE(gate.started(certificate_fill_lane.running));
    auto count = [&](unsigned status) {
        return std::count_if(statuses.begin(), statuses.end(), [&](const auto& s) { return s.load() == status; });
    };
    // The running places being full is not enough; the requests in the waiting places must have
    // arrived too before one is turned away, and that takes a moment.
    ASSERT_TRUE(eventually([&] { return count(503u) == 1; }));
    {
        std::lock_guard lock(busy_mutex);
        EXPECT_EQ(busy_message, "服务器繁忙，请稍后再试");
    }

    struct Call {
        const char* method;
        const char* target;
    };
    for (const Call& c : {Call{"GET", "/api/system/version"}, Call{"GET", "/api/cert-templates"}, Call{"GET", "/api/files"},
                          Call{"POST", "/api/files/mkdir"}, Call{"POST", "/api/backups"}}) {
        SCOPED_TRACE(c.target);
        // Answered while the fills are held: a route behind the lane would wait for the gate,
        // which holds for a minute, longer than the client waits.
        HttpClient fresh(reg.server.port(), std::chrono::seconds(30));
        try {
            const std::string body = std::string(c.target) == "/api/files/mkdir" ? R"({"path":"","name":"甲"})" : "";
            HttpResponse r = fresh.request(c.method, c.target, {{"Content-Type", "application/json"}}, body);
            // An exception from the client is caught below and recorded for its route, and the
            // remaining routes are still tried.
            EXPECT_EQ(r.status, 200u) << r.body;
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
        }
    }

    gate.open();
    // Destroying the threads joins them, so all statuses are final before they are counted.
    generations.clear();
    EXPECT_EQ(count(200u), static_cast<std::ptrdiff_t>(in_lane));
    EXPECT_EQ(count(503u), 1);
}

// In network mode a generation's whole access is checked from its head before it takes a place in
// the fill lane, whether it carries a body or not: beside two fills held running, generations
// without a token, sixteen and then two hundred more, are refused 401 at once, and those of
// accounts without the right to generate or without the view of the template's module 403 at
// once (before a malformed body is looked at); none takes a place, so that a signed-in clerk's
// generation still finds one and is served.
TEST(CertGenerate, StrangersAreRefusedBeforeTheirTurnInTheLane) {
    Register reg;
    const auto [module, target] = reg.fixed_generation();
    reg.server.set_login_required(true);
    // Holds exactly the two keys a generation needs. The accounts refused further down each lack
    // one of the two.
    const HeaderList clerk =
        reg.server.account("文书", "user", {"module:" + std::to_string(module) + ":view", "certs:generate"});
    HeaderList clerk_json = clerk;
    clerk_json.emplace_back("Content-Type", "application/json");

    FillGate gate;
    std::vector<std::future<HttpResponse>> fills;
    // Starts a generation by the clerk on a thread of its own and keeps its future. The destructor
    // of a future from std::async waits for its thread, so the gate has to be open before the
    // vector goes.
    auto fill = [&] {
        fills.push_back(std::async(std::launch::async, [&] {
            return HttpClient(reg.server.port(), std::chrono::seconds(120)).request("POST", target, clerk_json, "{}");
        }));
    };
    struct OpenAtEnd {
        FillGate& gate;
        ~OpenAtEnd() { gate.open(); }  // before the fills are waited for
    } open_at_end{gate};
    // Fills the running places only and leaves the waiting ones free. A stranger's request that
    // took a place would therefore be held behind the gate and not answered, and the client's 30
    // seconds would end it.
    for (std::size_t i = 0; i < certificate_fill_lane.running; ++i) fill();
    ASSERT_TRUE(gate.started(certificate_fill_lane.running));

    // A refusal that waited for a place in the lane would wait for the gate: the client's bound ends it.
    HttpClient stranger(reg.server.port(), std::chrono::seconds(30));
    // 216 is the sixteen and the two hundred. Every 27th request, eight in all, carries a body,
    // the rest none, so both kinds are refused from the head. There are far more of them than the
    // lane has places, so refusals that kept a place would soon show.
    for (int i = 0; i < 216; ++i) {
        SCOPED_TRACE(i);
        HttpResponse r = i % 27 == 0 ? stranger.request("POST", target, {{"Content-Type", "application/json"}}, "{}")
                                     : stranger.request("POST", target);  // no body
        ASSERT_EQ(r.status, 401u) << r.body;
    }
    HeaderList no_right = reg.server.account("访客", "user", {"module:" + std::to_string(module) + ":view"});
    HeaderList no_view = reg.server.account("外人", "user", {"certs:generate"});
    for (HeaderList* refused : {&no_right, &no_view}) {
        refused->emplace_back("Content-Type", "application/json");
        for (int i = 0; i < 16; ++i) {
            // Even turns send a body that is not JSON. The answer stays 403, which shows that the
            // rights are decided before the body is parsed.
            HttpResponse r = stranger.request("POST", target, *refused, i % 2 ? "{}" : "{not json");
            ASSERT_EQ(r.status, 403u) << r.body;
            ASSERT_EQ(message_of(r), "没有权限执行此操作");
        }
    }
    // Sent after all the refusals: if any of them had kept its place, this one could be answered
    // 503 instead of 200.
    fill();
    gate.open();
    for (auto& f : fills) {
        HttpResponse r = f.get();
        EXPECT_EQ(r.status, 200u) << r.body.substr(0, 200);
    }
}

// In network mode one account is sure of a quarter of the lane's eighteen places and takes more
// only while a quarter stays free for others, from however many addresses: of twenty generations a
// clerk sends at once (more than the lane holds), fourteen take places and the rest are answered
// busy at once, and so is its next one from another address, while the administrator's generation
// is served.
TEST(CertGenerate, OneAccountTakesPastItsShareOfTheLaneWhileAShareStaysFree) {
    Register reg;
    const auto [module, target] = reg.fixed_generation();
    reg.server.set_login_required(true);
    // The shares are set when the server starts, so turning the login on is not enough here.
    reg.server.restart();  // network mode, with its shares
    HeaderList clerk = reg.server.account("文书", "user", {"module:" + std::to_string(module) + ":view", "certs:generate"});
    HeaderList admin = reg.server.account("主任", "admin");
    clerk.emplace_back("Content-Type", "application/json");
    admin.emplace_back("Content-Type", "application/json");
    const std::size_t places = certificate_fill_lane.running + certificate_fill_lane.waiting;
    // With eighteen places a quarter is 18 / 4 = 4 in whole numbers, so one account can take up to
    // 18 - 4 = 14. Of the twenty sent, six are left over.
    const std::size_t taken = places - places / 4;

    FillGate gate;
    std::vector<std::future<HttpResponse>> sent;
    // The address is captured by value because the parameter is gone once this function returns,
    // while the thread still runs. The headers are captured by reference and refer to the caller's
    // object, so the accounts have to be declared before the futures that use them.
    auto generate = [&](const HeaderList& who, const char* from) {
        return std::async(std::launch::async, [&, from] {
            return HttpClient(reg.server.port(), std::chrono::seconds(120), from).request("POST", target, who, "{}");
        });
    };
    struct OpenAtEnd {
        FillGate& gate;
        ~OpenAtEnd() { gate.open(); }  // before the generations are waited for
    } open_at_end{gate};
    const std::size_t sends = 20;
    for (std::size_t i = 0; i < sends; ++i) sent.push_back(generate(clerk, "127.0.0.2"));
    ASSERT_TRUE(gate.started(certificate_fill_lane.running));
    std::vector<unsigned> busy;
    // Each poll collects the answers that have come in. Taking a result leaves its future invalid,
    // so no answer is counted twice, and the futures still valid afterwards are those of the
    // fourteen that hold places.
    ASSERT_TRUE(eventually([&] {
        for (auto& f : sent)
            if (f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) busy.push_back(f.get().status);
        return busy.size() == sends - taken;
    }));
    EXPECT_EQ(busy, std::vector<unsigned>(sends - taken, 503u));
    // Waited for while the gate is still shut, so the answer is a refusal given at once. It comes
    // from a new address and is refused all the same, which shows that the share goes by account.
    HttpResponse again = generate(clerk, "127.0.0.3").get();
    EXPECT_EQ(again.status, 503u);
    EXPECT_EQ(message_of(again), "服务器繁忙，请稍后再试");
    // Another account may use the places the clerk could not take. The request is started before
    // the gate opens and waited for after it.
    std::future<HttpResponse> admins = generate(admin, "127.0.0.4");
    gate.open();
    HttpResponse served = admins.get();
    EXPECT_EQ(served.status, 200u) << served.body.substr(0, 200);
    for (auto& f : sent) {
        // Skips the six refused ones, whose results were already taken.
        if (f.valid()) {
            EXPECT_EQ(f.get().status, 200u);
        }
    }
}

TEST(CertGenerate, RecordsOnlyWhenAFieldItemAsksForThem) {
    Register reg;
    std::int64_t module = add_module(reg.server.state(), "居民");
    std::int64_t field = add_field(reg.server.state(), module, "f", "text");
    std::int64_t other = add_module(reg.server.state(), "其他");
    std::int64_t live = add_record(reg.server.state(), module, "{\"f" + std::to_string(field) + "\":\"李四\"}");
    // Four kinds of record besides a missing one: a live record, one in the recycle bin, one that
    // belongs to another module and one whose data will be damaged.
    std::int64_t binned = add_record(reg.server.state(), module, "{}", in_recycle_bin);
    std::int64_t foreign = add_record(reg.server.state(), other, "{}");
    std::int64_t broken = add_record(reg.server.state(), module, "{}");
    {
        // Damage a stored text behind the writers' back (the search index would refuse it).
        auto db = reg.server.state().lock_db();
        auto trigger = db->one<std::string>("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%records_fts_au'");
        ASSERT_TRUE(trigger);
        // The trigger would parse the new text for the search index and make the update fail, so
        // it goes first. The change stays within this test's own database.
        db->exec_script("DROP TRIGGER \"" + *trigger + "\"");
        db->exec("UPDATE module_records SET data = 'not json' WHERE id = ?1", broken);
    }
    const std::string docx = make_zip({{"word/document.xml", document_xml("{{姓名}}/{x}")}});
    std::int64_t by_field = reg.create(module, docx, json::parse(R"([{"placeholder":"{{姓名}}","type":"field","fieldId":)" +
                                                                 std::to_string(field) + "}]"));
    // The three templates share one document and differ in their mappings: an item that needs a
    // record, one that does not, and, after the update below, JSON that is valid but no array.
    std::int64_t no_field = reg.create(module, docx, json::parse(R"([{"placeholder":"{x}","type":"fixed","fixedValue":"F"}])"));
    std::int64_t not_array = reg.create(module, docx, json::array());
    {
        auto db = reg.server.state().lock_db();
        // Set by SQL, as the route accepts only arrays. Generation takes it for a template without
        // items.
        db->exec("UPDATE cert_templates SET mappings = '{\"placeholder\":1}' WHERE id = ?1", not_array);
    }
    auto generate = [&](std::int64_t id, const json& body) {
        return reg.server.call_json("POST", "/api/cert-templates/" + std::to_string(id) + "/generate", body);
    };
    auto body_text = [](const HttpResponse& r) { return read_zip(r.decoded_body()).at(0).content; };

    auto audits = [&] { return reg.count("SELECT COUNT(*) FROM audit_logs WHERE action = '开具证明'"); };
    struct Failure {
        const char* what;
        std::int64_t id;
        json body;
        unsigned status;
        const char* message;
    };
    // A field item calls for a record even when a manual value would replace its text, as the
    // second case shows. A record that is binned, missing or of another module gets the same
    // answer, so the message does not tell which of these it was.
    const Failure failures[] = {
        {"no record chosen", by_field, json::object(), 400, "请选择一名居民"},
        {"a manual value does not spare the record", by_field, {{"manualValues", {{"{{姓名}}", "x"}}}}, 400, "请选择一名居民"},
        {"record in the recycle bin", by_field, {{"recordId", binned}}, 404, "居民记录不存在或已删除"},
        {"record of another module", by_field, {{"recordId", foreign}}, 404, "居民记录不存在或已删除"},
        {"record missing", by_field, {{"recordId", live + 100}}, 404, "居民记录不存在或已删除"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        auto r = generate(f.id, f.body);
        EXPECT_EQ(r.status, f.status);
        EXPECT_EQ(message_of(r), f.message);
    }
    // Wrong shapes of manualValues: null, a value that is not a string, and an array in place of
    // an object. The record id is a good one in all three, so the refusal can only come from
    // manualValues.
    EXPECT_EQ(generate(by_field, {{"manualValues", nullptr}, {"recordId", live}}).status, 422u);
    EXPECT_EQ(generate(by_field, {{"manualValues", {{"{{姓名}}", 1}}}, {"recordId", live}}).status, 422u);
    EXPECT_EQ(generate(by_field, {{"manualValues", json::array()}, {"recordId", live}}).status, 422u);
    // None of the refusals so far may count as a certificate issued.
    EXPECT_EQ(audits(), 0);

    // {x} stays in the text because this template has no item for it.
    EXPECT_EQ(body_text(generate(by_field, {{"recordId", live}})), document_xml("李四/{x}"));
    // Record data that cannot be read counts as a record without values: the name is left blank
    // and the certificate is still made.
    EXPECT_EQ(body_text(generate(by_field, {{"recordId", broken}})), document_xml("/{x}"));
    // Without a field item a record is not looked at, but still named in the audit row.
    auto r = generate(no_field, {{"recordId", live + 100}, {"manualValues", json::object()}});
    EXPECT_EQ(body_text(r), document_xml("{{姓名}}/F"));
    EXPECT_EQ(body_text(generate(not_array, json::object())), document_xml("{{姓名}}/{x}"));
    // Four certificates have been issued: for the live record, for the damaged one, and one each
    // from the templates without a field item and without items.
    EXPECT_EQ(audits(), 4);
    EXPECT_EQ(reg.count("SELECT COUNT(*) FROM audit_logs WHERE action = '开具证明' AND record_id = " +
                        std::to_string(live + 100)),
              1);
    // The generation from the template without items, the only successful one that named no
    // record.
    EXPECT_EQ(reg.count("SELECT COUNT(*) FROM audit_logs WHERE action = '开具证明' AND record_id IS NULL"), 1);

    // Failures of the fill write no audit row either.
    write_file(reg.file_of(no_field), "not a document");
    r = generate(no_field, json::object());
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "模板文件损坏或非 .docx");
    std::filesystem::remove(reg.file_of(no_field));
    r = generate(no_field, json::object());
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message_of(r), "模板文件丢失，请重新上传");
    EXPECT_EQ(audits(), 4);
}

// A link planted in place of a template file, or of the templates folder, is no template file:
// neither served nor filled, whatever it points to.
TEST(CertTemplateRoutes, LinksInPlaceOfTheFileLeadNowhere) {
    Register reg;
    std::int64_t module = add_module(reg.server.state(), "居民");
    std::int64_t id = reg.create(module, simple_docx, json::array());
    const std::string path = "/api/cert-templates/" + std::to_string(id);
    // Shows that the route works for this template, so the refusals below come from the links and
    // not from something else.
    ASSERT_EQ(reg.server.call("GET", path + "/file").status, 200u);
    TempDir outside;
    // A complete, valid template, so following the link would succeed and the test would notice; a
    // broken target would be refused for the wrong reason.
    const std::string secret = make_zip({{"word/document.xml", document_xml("outside the data folder")}});
    write_file(outside / "secret.docx", secret);
    // Both routes that read the file are tried, as each has its own message for a file that is not
    // there.
    auto refused = [&](const char* what) {
        SCOPED_TRACE(what);
        auto file = reg.server.call("GET", path + "/file");
        EXPECT_EQ(file.status, 404u);
        EXPECT_EQ(message_of(file), "模板文件不存在");
        auto made = reg.server.call_json("POST", path + "/generate", json::object());
        EXPECT_EQ(made.status, 404u);
        EXPECT_EQ(message_of(made), "模板文件丢失，请重新上传");
    };
    std::filesystem::remove(reg.file_of(id));
    std::filesystem::create_symlink(outside / "secret.docx", reg.file_of(id));
    refused("a link in place of the file");

    const auto folder = reg.file_of(id).parent_path();
    // Takes the first link away, so that the second part tests the folder alone.
    std::filesystem::remove(reg.file_of(id));
    std::filesystem::rename(folder, folder.string() + "-real");
    // The copy has the very name the template's file has. Through the linked folder the whole path
    // leads to a regular file with valid content, so only a look at the folder itself can refuse
    // it.
    std::filesystem::copy_file(outside / "secret.docx", outside / reg.file_of(id).filename());
    std::filesystem::create_directory_symlink(outside.path(), folder);
    refused("a link in place of the folder");
}

// Placeholders can multiply what they stand for: a small template whose 400000 placeholders each
// take a 700-character value would fill to 280 MB. The filled document is bounded (each filled
// part docx_part_limit, the whole docx_fill_limit); past that the generation is refused, having
// held no more than a small multiple of the bound, and a large fill within it still succeeds.
TEST(CertGenerate, AFillPastTheBoundIsRefusedWithinBoundedMemory) {
    Register reg;
    std::int64_t module = add_module(reg.server.state(), "居民");
    const std::string value(700, 'v');
    // The three characters {a} repeated 400000 times are only 1.2 MB before compression; with 700
    // characters each they would become 280 million bytes.
    std::int64_t bomb = reg.create(module, make_zip({{"word/document.xml", document_xml(repeat("{a}", 400000))}}),
                                   json::array({{{"placeholder", "{a}"}, {"type", "fixed"}, {"fixedValue", value}}}));
    // Where the peak cannot be reset, it would still include what earlier tests used, so the
    // comparison below is left out then.
    const bool measured = reset_peak_resident();
    // Taken after the template has been built and uploaded, so that the bound covers the
    // generation alone. The server runs in the test's process, so these figures include its
    // memory.
    const std::uint64_t before = resident_bytes().value_or(0);
    auto r = reg.patient.request("POST", "/api/cert-templates/" + std::to_string(bomb) + "/generate",
                                 {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "填入内容后的证明文件过大，无法生成");
    const std::uint64_t peak = peak_resident_bytes().value_or(0);
    // Twice the bound is allowed on top of the starting level, well below what holding the whole
    // text of 280 MB would take on top of its copies.
    if (measured) { EXPECT_LT(peak, before + 2 * docx_fill_limit) << "peak " << peak << ", before " << before; }

    // 6 MB of filled text, within the bound.
    std::int64_t large = reg.create(module, make_zip({{"word/document.xml", document_xml(repeat("{a}", 8000))}}),
                                    json::array({{{"placeholder", "{a}"}, {"type", "fixed"}, {"fixedValue", value}}}));
    auto ok = reg.patient.request("POST", "/api/cert-templates/" + std::to_string(large) + "/generate",
                                  {{"Content-Type", "application/json"}}, "{}");
    ASSERT_EQ(ok.status, 200u) << ok.body.substr(0, 200);
    // 8000 * 700 is 5.6 million characters. EXPECT_EQ would print both texts in full on a
    // mismatch, so the comparison is made by a helper and only its result is tested.
    EXPECT_TRUE(same_bytes(read_zip(ok.decoded_body())[0].content, document_xml(repeat(value, 8000))));
}

}  // namespace cert_templates_test
