/*
 * Tests the party dues rule, its validation and its ledger at two levels. The first four tests
 * call the free functions directly with tables of inputs and exact expected results. The rest go
 * through DuesFixture, which runs a test server, writes rows straight into its database with SQL,
 * sends HTTP requests and then checks both the replies and the stored rows. Within a test, later
 * steps build on rows that earlier ones left, so order matters. Many requests break several rules
 * at once, because the error that comes back then shows which check runs first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/db.hpp"
#include "server/core/error.hpp"
#include "server/dues/party_dues.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/time_zone.hpp"

namespace party_dues_test {

namespace {

using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::TestServer;
using testing_support::body_of;
using testing_support::message_of;

// Four brackets without gaps, the last one open at the top. The rate of the matching bracket
// applies to the whole income, so 4000 gives 4000 × 0.01 = 40 and not 15 + 10 from two slices.
const std::vector<PartyDuesBracket> seed_brackets{
    {0, 3000, 0.005}, {3000, 5000, 0.01}, {5000, 10000, 0.015}, {10000, std::nullopt, 0.02}};

// The message of the 400 that validation gives, or "" when it passes.
std::string config_error(const ConfigReq& req) {
    // Just AppError is caught. Any other exception leaves the function and fails the calling test
    // instead of passing for a validation message.
    try {
        validate_party_dues_config(req);
        return "";
    } catch (const AppError& e) {
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. A wrong status is recorded and the message still goes back for comparison.
        EXPECT_EQ(e.status, 400);
        return e.message;
    }
}

using testing_support::FixedTimeZone;

}  // namespace

// Results are compared as exact doubles, so the function must return the double nearest to the
// amount in hundredths. Half a hundredth rounds up: 1001 × 0.005 = 5.005 gives 5.01.
TEST(PartyDuesRule, MonthlyDue) {
    struct Case {
        double income;
        double cap;
        double due;
    };
    // The cap is applied after the rate: 60000 × 0.02 = 1200 is cut to 1000, while with cap 0 the
    // full 1200 stands. Zero and negative incomes give 0, not a negative due.
    const Case cases[] = {
        {2000, 1000, 10},   {3000, 1000, 30},  // the bound belongs to the upper bracket
        {4000, 1000, 40},   {8000, 1000, 120}, {12000, 1000, 240},  // a flat rate on the whole income
        {60000, 1000, 1000}, {60000, 0, 1200},  // capped; 0 is no cap
        {1, 1000, 0.01},    {1001, 1000, 5.01},
        {1003, 1000, 5.01},  // 1003 × 0.005 × 100 lies just below 501.5 in binary
        {0, 1000, 0},       {-500, 1000, 0},
    };
    // The income is printed on failure because it is what tells most rows apart.
    for (const Case& c : cases) EXPECT_EQ(monthly_party_due(c.income, seed_brackets, c.cap), c.due) << c.income;

    // With no brackets at all the due is 0, not an error.
    EXPECT_EQ(monthly_party_due(5000, {}, 1000), 0);
    // Incomes below the lowest bracket and in a sub-micro gap between brackets owe nothing.
    const std::vector<PartyDuesBracket> gap{{0, 3000, 0.01}, {3000.0000005, std::nullopt, 0.02}};
    // The income is above 3000 and below 3000.0000005, so neither bracket holds it. Validation
    // accepts a gap this small, which is why the calculation needs a defined answer for it.
    EXPECT_EQ(monthly_party_due(3000.0000001, gap, 0), 0);
    EXPECT_EQ(monthly_party_due(500, {{1000, std::nullopt, 0.01}}, 0), 0);
    // One open bracket covers everything, and the result keeps both decimals: 123456 × 0.01 =
    // 1234.56.
    EXPECT_EQ(monthly_party_due(123456, {{0, std::nullopt, 0.01}}, 0), 1234.56);
}

// The checks run in stages: an empty list, the cap, then rate, lower bound and upper bound for
// each bracket, and last the checks across brackets sorted by lower bound. Most rows break more
// than one rule, so moving a check changes the message even where the same configurations are
// refused.
TEST(PartyDuesRule, ConfigValidationOrderAndTexts) {
    const std::string gap = "档位之间不能有缺口或重叠：上一档的收入上限须等于下一档的收入下限";
    const std::string open_first = "只有最高档可以不设收入上限";
    struct Case {
        ConfigReq req;
        std::string error;
    };
    // The first row has no bracket and cap -1, and the empty list wins. In the row with equal
    // lower bounds and the open bracket sent first, the sorted list has an open bracket below the
    // top and a closed one at the top. The open one is reported, so that test comes before the
    // test of the highest bracket.
    const Case cases[] = {
        {{{}, -1}, "至少要有一个档位"},
        {{{{-1, 0, 7}}, -1}, "封顶金额不能为负"},  // the cap before any bracket
        {{{{0, std::nullopt, 1}}, 0}, ""},         // rate 1 and cap 0 are allowed
        {{{{0, std::nullopt, 0.01}}, 1000}, ""},
        {{{{0, std::nullopt, 1.01}}, 0}, "费率应在 0-1 之间（0.5% 写作 0.005）"},
        {{{{-1, std::nullopt, -0.1}}, 0}, "费率应在 0-1 之间（0.5% 写作 0.005）"},  // rate before lower bound
        {{{{-1, std::nullopt, 0.1}}, 0}, "收入下限不能为负"},
        {{{{5, 5, 0.1}, {5, std::nullopt, 0.1}}, 0}, "收入上限必须大于下限"},
        // Each bracket's three tests run before the next bracket's.
        {{{{0, 3000, 0.005}, {3000, 2000, 2}}, 0}, "费率应在 0-1 之间（0.5% 写作 0.005）"},
        {{{{3000, std::nullopt, 0.01}, {0, 3000, 0.005}}, 0}, ""},  // out of order, otherwise valid
        {{{{0, std::nullopt, 0.01}, {3000, std::nullopt, 0.02}}, 0}, open_first},
        {{{{0, 3000, 0.01}, {3000, 5000, 0.02}}, 0}, "最高档必须不设收入上限，才能覆盖所有高收入党员（否则超出部分应缴会被算成 0）"},
        {{{{0, 3000, 0.01}, {3001, std::nullopt, 0.02}}, 0}, gap},
        {{{{0, 3000, 0.01}, {2999, std::nullopt, 0.02}}, 0}, gap},
        {{{{0, 3000, 0.01}, {3000.0000005, std::nullopt, 0.02}}, 0}, ""},  // below the tolerance
        // Equal lower bounds keep their request order in the sorted view.
        {{{{0, std::nullopt, 0.01}, {0, 3000, 0.01}}, 0}, open_first},
        {{{{0, 3000, 0.01}, {0, std::nullopt, 0.01}}, 0}, gap},
        {{{{1000, 3000, 0.01}, {3000, std::nullopt, 0.02}}, 0}, ""},  // may start above 0
    };
    // The index identifies the row, since several rows expect the same text.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(config_error(cases[i].req), cases[i].error) << i;
}

// Cell values come in as integer, real, text, blob or null. Both functions return an empty
// optional for a value they cannot use, which must stay distinct from 0 and from an empty string.
TEST(PartyDuesValues, IncomeAndText) {
    struct IncomeCase {
        ColumnValue value;
        std::optional<double> income;
    };
    // Text is trimmed, including the ideographic space U+3000, and must then be a plain decimal
    // number in full. The accepted forms are narrower than those of strtod, which would take
    // "inf", "nan" and "0x10" and would stop quietly at the comma in "3,500". A blob is refused
    // even when its bytes spell a number.
    const IncomeCase incomes[] = {
        {std::int64_t{3500}, 3500},  {3500.5, 3500.5},           {std::string("3500"), 3500},
        {std::string(" 3500\u3000"), 3500}, {std::string("3500.5"), 3500.5}, {std::string("3.5e3"), 3500},
        {std::string("-12"), -12},   {std::string("+.5"), 0.5},  {std::string("7."), 7},
        {std::string(""), std::nullopt},     {std::string("3,500"), std::nullopt},
        {std::string("3500元"), std::nullopt}, {std::string("三千"), std::nullopt},
        {std::string("inf"), std::nullopt},  {std::string("nan"), std::nullopt},
        {std::string("0x10"), std::nullopt}, {std::string("1e"), std::nullopt},
        {std::string("."), std::nullopt},    {std::string("35 00"), std::nullopt},
        {nullptr, std::nullopt},             {SqlBlob{"3500"}, std::nullopt},
    };
    for (const IncomeCase& c : incomes) {
        std::optional<double> got = income_from_value(c.value);
        // Text inputs are printed as they are. The other alternatives print "?", because std::get
        // would throw on them.
        EXPECT_EQ(got, c.income) << (std::holds_alternative<std::string>(c.value) ? std::get<std::string>(c.value) : "?");
    }
    // A well-formed number too large for a double becomes infinity instead of being refused. It is
    // the one place where the result is infinite, as the text "inf" itself gives no income.
    EXPECT_EQ(income_from_value(std::string("1e400")), std::numeric_limits<double>::infinity());

    struct TextCase {
        ColumnValue value;
        std::optional<std::string> text;
    };
    // Whole reals lose their fraction and large ones are written out in digits, not with an
    // exponent: 3500.0 gives "3500" and 1e21 gives 22 digits. Other reals take the short form, so
    // 0.1 stays "0.1".
    const TextCase texts[] = {
        {std::string("张三"), "张三"}, {std::string(""), ""}, {std::int64_t{-42}, "-42"},
        {3500.0, "3500"},             {12.5, "12.5"},        {0.1, "0.1"},
        {1e21, "1000000000000000000000"}, {-0.25, "-0.25"},
        {nullptr, std::nullopt},      {SqlBlob{"x"}, std::nullopt},
    };
    for (const TextCase& c : texts) EXPECT_EQ(value_to_text(c.value), c.text);
}

// Bounds are a half-open range into the filtered list. Page 3 of size 10 over 25 rows starts at (3
// - 1) × 10 = 20 and ends at 25, the smaller of 30 and the total.
TEST(PartyDuesLedger, Paging) {
    struct Case {
        std::optional<std::uint64_t> page, size;
        std::size_t total, first, last;
    };
    // Both bounds are clamped to the total, so a page past the end is empty and not out of range.
    // The largest page number times 500 would wrap around in 64 bits and could land inside the
    // list, hence the saturating product. With size 0 the product is 0, so even that page starts
    // at 0.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 450, 0, 200},  // defaults 1 and 200
        {0, 10, 25, 0, 10},                         // page 0 is the first page
        {3, 10, 25, 20, 25},
        {4, 10, 25, 25, 25},
        {1, 1000, 900, 0, 500},                     // at most 500
        {1, 0, 25, 0, 0},                           // 0 gives an empty page
        {std::numeric_limits<std::uint64_t>::max(), 500, 25, 25, 25},  // saturates
        {std::numeric_limits<std::uint64_t>::max(), 0, 25, 0, 0},
    };
    for (const Case& c : cases) {
        // The request values are normalized first and the total is applied second, which keeps
        // defaults and limits independent of how many rows there are.
        auto [first, last] = ledger_page_bounds(ledger_paging(c.page, c.size), c.total);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }
}

// ---- Over the database and HTTP --------------------------------------------------------------

namespace {

// Googletest builds a new fixture object for each test, so each starts with its own server and
// seeded data. The helpers fall into three groups: SQL access, builders for modules, fields,
// records and entries, and readers for replies and audit rows.
class DuesFixture : public ::testing::Test {
protected:
    TestServer server;

    // The handle from lock_db is a temporary that lives until the end of the statement. None of
    // these short helpers therefore holds it while a test goes on to send a request.
    void sql(const std::string& script) { server.state().lock_db()->exec_script(script); }
    template <class... A>
    std::int64_t exec(const std::string& statement, const A&... args) {
        return server.state().lock_db()->exec(statement, args...);
    }
    // T defaults to an integer, so counts and ids need no template argument.
    template <class T = std::int64_t, class... A>
    T one(const std::string& query, const A&... args) {
        // The query must yield a row, because the value is taken without a check. Tests that may
        // meet NULL wrap the column in COALESCE.
        return server.state().lock_db()->one<T>(query, args...).value();
    }
    std::int64_t module(const std::string& name) { return testing_support::add_module(server.state(), name); }
    std::int64_t field(std::int64_t module_id, const std::string& name, const std::string& type = "text") {
        return testing_support::add_field(server.state(), module_id, name, type);
    }
    std::int64_t record_text(std::int64_t module_id, const std::string& data) {
        return testing_support::add_record(server.state(), module_id, data);
    }
    // A record whose data is not JSON (the records code never writes one; the full-text trigger
    // would refuse it, so it steps aside for this one row).
    std::int64_t record_malformed(std::int64_t module_id) {
        // One handle is kept for the whole method, and the statements go through it directly
        // rather than through exec and one, which would each ask for another.
        auto db = server.state().lock_db();
        std::string trigger =
            db->one<std::string>("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'module_records' "
                                 "AND sql LIKE '%AFTER INSERT%'")
                .value();
        // The trigger's text has to be read before the drop, since SQLite removes it from
        // sqlite_master along with the trigger. Its name is then found by that same text.
        std::string name = db->one<std::string>("SELECT name FROM sqlite_master WHERE sql = ?1", trigger).value();
        db->exec_script("DROP TRIGGER " + name);
        db->exec("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, '{not json', 't', 't')",
                 module_id);
        // The id is taken right after the insert, before any other statement runs on the
        // connection.
        std::int64_t id = db->last_insert_rowid();
        // Running the saved text recreates the trigger unchanged, so records added later are
        // indexed as usual.
        db->exec_script(trigger);
        return id;
    }
    // Finds the module by flag and route, not by a fixed id. Tests that change its route or delete
    // it must build their permission strings first, because afterwards this query finds no row.
    std::int64_t dues_module_id() {
        return one("SELECT id FROM modules WHERE is_builtin = 1 AND route = '/party-dues'");
    }

    // A member module with the four fields found by name.
    struct Members {
        // All five are database ids. The four field ids belong to the module in id and serve as
        // bindings as well as JSON keys.
        std::int64_t id;
        std::int64_t name, idcard, branch, income;
        // Record data is keyed by field id and not by field name: the value of field 12 is stored
        // under "f12".
        std::string key(std::int64_t f) const { return "f" + std::to_string(f); }
    };
    // The four field names are the exact texts that the lookup by name searches for, so a module
    // built here works without stored bindings. The module name has no such role, which is why
    // tests may pass their own.
    Members members(const std::string& module_name = "党员管理") {
        Members m;
        m.id = module(module_name);
        m.name = field(m.id, "姓名");
        m.idcard = field(m.id, "身份证号", "idcard");
        m.branch = field(m.id, "所属党支部");
        m.income = field(m.id, "月收入(元)", "number");
        return m;
    }
    // Values keep the JSON type they are given, so an income can be stored as the number 3500 or
    // as the text " 3500 ". A null argument leaves the key out altogether, which is how a member
    // without branch or income is made.
    std::int64_t member(const Members& m, const nlohmann::json& name, const nlohmann::json& idcard,
                        const nlohmann::json& branch, const nlohmann::json& income) {
        nlohmann::json data = nlohmann::json::object();
        if (!name.is_null()) data[m.key(m.name)] = name;
        if (!idcard.is_null()) data[m.key(m.idcard)] = idcard;
        if (!branch.is_null()) data[m.key(m.branch)] = branch;
        if (!income.is_null()) data[m.key(m.income)] = income;
        return record_text(m.id, data.dump());
    }
    // Writes the entry directly and skips the checks of the API, so it can also add entries to
    // binned members. The payment date stays NULL, and the timestamps are plain markers.
    void entry(std::int64_t record, std::int64_t year, std::int64_t month, double amount) {
        exec("INSERT INTO party_dues (record_id, year, month, amount, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, ?4, 'c', 'u')",
             record, year, month, amount);
    }
    // A status other than 200 is recorded together with the query and the body, and the body is
    // still returned. Requests without headers are not refused for rights in these tests; to test
    // a right, pass the headers of an account.
    nlohmann::json list(const std::string& query, const HeaderList& h = {}) {
        HttpResponse r = server.call("GET", "/api/party-dues" + query, h);
        EXPECT_EQ(r.status, 200u) << query << " " << r.body;
        return body_of(r);
    }
    // Keeps the order of the reply, so comparing the result with a list checks sorting as well as
    // membership.
    std::vector<std::int64_t> ids(const nlohmann::json& reply) {
        std::vector<std::int64_t> out;
        for (const auto& m : reply.at("members")) out.push_back(m.at("recordId").get<std::int64_t>());
        return out;
    }
    std::int64_t audits(const std::string& action) {
        return one("SELECT COUNT(*) FROM audit_logs WHERE action = ?1", action);
    }
};

}  // namespace

// Follows the configuration through reading the seed, replacing it, a refused save, the rights and
// a missing built-in module. The audit count of 1 is checked before the manager's save, which
// succeeds too.
TEST_F(DuesFixture, ConfigReadAndSave) {
    nlohmann::json seed = body_of(server.call("GET", "/api/party-dues/config"));
    // ASSERT, because the lines below index into the array and would fail with an unrelated error
    // if it were shorter.
    ASSERT_EQ(seed.at("brackets").size(), 4u);
    EXPECT_EQ(seed.at("brackets")[3].at("incomeMax"), nullptr);
    EXPECT_EQ(seed.at("brackets")[1].at("incomeMin"), 3000.0);
    EXPECT_EQ(seed.at("brackets")[1].at("sortOrder"), 2);
    EXPECT_EQ(seed.at("monthlyCap"), 1000.0);
    EXPECT_EQ(seed.at("fieldBindings"), nullptr);

    // Sent out of order: stored in the order sent, numbered 1..n, read back that way.
    nlohmann::json rule = {{"brackets", {{{"incomeMin", 3000}, {"rate", 0.02}, {"incomeMax", nullptr}},
                                         {{"incomeMin", 0}, {"incomeMax", 3000}, {"rate", 0.01}}}},
                           {"monthlyCap", 0}};
    HttpResponse r = server.call_json("POST", "/api/party-dues/config", rule);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r), (nlohmann::json{{"ok", true}}));
    nlohmann::json saved = body_of(server.call("GET", "/api/party-dues/config"));
    ASSERT_EQ(saved.at("brackets").size(), 2u);
    EXPECT_EQ(saved.at("brackets")[0].at("incomeMin"), 3000.0);
    EXPECT_EQ(saved.at("brackets")[0].at("sortOrder"), 1);
    EXPECT_EQ(saved.at("brackets")[1].at("incomeMax"), 3000.0);
    EXPECT_EQ(saved.at("brackets")[1].at("sortOrder"), 2);
    // Ids above 4 show that a save replaces the four seeded rows with new ones instead of editing
    // them in place.
    EXPECT_GT(saved.at("brackets")[0].at("id").get<std::int64_t>(), 4);  // new ids
    EXPECT_EQ(saved.at("monthlyCap"), 0.0);
    EXPECT_EQ(one<std::string>("SELECT module_name FROM audit_logs WHERE action = '更新党费规则'"), "档位配置");

    // A refusal writes nothing.
    r = server.call_json("POST", "/api/party-dues/config", {{"brackets", nlohmann::json::array()}, {"monthlyCap", 5}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "至少要有一个档位");
    // The refused request carried cap 5, so reading 0 here proves that the cap is not written when
    // the brackets fail.
    EXPECT_EQ(body_of(server.call("GET", "/api/party-dues/config")).at("monthlyCap"), 0.0);
    EXPECT_EQ(audits("更新党费规则"), 1);

    // Reading needs no right; saving needs manage on the built-in module.
    HeaderList viewer = server.account("viewer", "user", {"module:" + std::to_string(dues_module_id()) + ":view"});
    EXPECT_EQ(server.call("GET", "/api/party-dues/config", viewer).status, 200u);
    r = server.call_json("POST", "/api/party-dues/config", rule, viewer);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(message_of(r), "没有权限执行此操作");
    HeaderList manager = server.account("manager", "user", {"module:" + std::to_string(dues_module_id()) + ":manage"});
    EXPECT_EQ(server.call_json("POST", "/api/party-dues/config", rule, manager).status, 200u);

    // Without the built-in module every change answers its 500, before validation.
    exec("UPDATE modules SET route = '/elsewhere' WHERE is_builtin = 1");
    r = server.call_json("POST", "/api/party-dues/config", {{"brackets", nlohmann::json::array()}, {"monthlyCap", -1}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(message_of(r), "党费缴纳模块未初始化");
    // Reading the configuration does not look for the built-in module, so it still works.
    EXPECT_EQ(server.call("GET", "/api/party-dues/config").status, 200u);
}

// The checks run in this order: the module exists, it is not built in, the four ids differ, and
// all four are live fields of that module. Each row of the table gets past the earlier checks and
// fails at the next.
TEST_F(DuesFixture, BindingsSaveChecksInOrder) {
    Members m = members();
    Members other = members("另一党员表");
    // A field that exists in the right module but is soft-deleted. Together with other.income,
    // which is live but in another module, it covers both ways a known id can be unusable.
    std::int64_t deleted = field(m.id, "旧字段");
    exec("UPDATE module_fields SET deleted_at = 'x' WHERE id = ?1", deleted);
    // The argument order is name, ID card, branch, income. Later calls swap arguments on purpose,
    // so the order matters when reading them.
    auto body = [&](std::int64_t module_id, std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
        return nlohmann::json{{"moduleId", module_id}, {"nameFieldId", a}, {"idcardFieldId", b}, {"branchFieldId", c},
                              {"incomeFieldId", d}};
    };
    struct Case {
        nlohmann::json body;
        std::string error;
    };
    const Case cases[] = {
        {body(987654, 1, 1, 1, 1), "所选模块不存在"},  // the module before duplicate ids
        {body(dues_module_id(), m.name, m.idcard, m.branch, m.income), "不能绑定到内置模块,请选一个动态模块"},
        // Duplicates are refused before the fields are looked up, even for fields that do not exist.
        {body(m.id, 999999, m.idcard, 999999, m.income), "4 个字段必须分别选不同的字段,请检查是否把同一字段重复绑定"},
        {body(m.id, m.name, m.idcard, m.branch, other.income), "有字段不存在或已被删除,请重新选择"},
        {body(m.id, m.name, deleted, m.branch, m.income), "有字段不存在或已被删除,请重新选择"},
    };
    for (const Case& c : cases) {
        HttpResponse r = server.call_json("POST", "/api/party-dues/field-bindings", c.body);
        EXPECT_EQ(r.status, 400u) << c.body;
        EXPECT_EQ(message_of(r), c.error) << c.body;
    }
    // The column is still NULL after five refusals. COALESCE turns that into text that can be read
    // as a string.
    EXPECT_EQ(one<std::string>("SELECT COALESCE(field_bindings, 'none') FROM party_dues_config"), "none");
    // The value 5.0 is whole but is not written as an integer, so decoding the body fails with
    // 422. This happens before the checks above, which answer 400.
    EXPECT_EQ(server.call("POST", "/api/party-dues/field-bindings", {{"Content-Type", "application/json"}},
                          R"({"moduleId":1,"nameFieldId":2,"idcardFieldId":3,"branchFieldId":4,"incomeFieldId":5.0})")
                  .status,
              422u);

    // Any live fields of the module may take the roles, whatever their types.
    HttpResponse r = server.call_json("POST", "/api/party-dues/field-bindings", body(m.id, m.income, m.idcard, m.branch, m.name));
    ASSERT_EQ(r.status, 200u) << r.body;
    nlohmann::json stored = nlohmann::json::parse(one<std::string>("SELECT field_bindings FROM party_dues_config"));
    // Compared as parsed JSON, so key order and spacing in the stored text do not matter.
    EXPECT_EQ(stored, body(m.id, m.income, m.idcard, m.branch, m.name));
    EXPECT_EQ(body_of(server.call("GET", "/api/party-dues/config")).at("fieldBindings"), stored);
    EXPECT_EQ(one<std::string>("SELECT module_name FROM audit_logs WHERE action = '更新党费字段绑定'"),
              "module_id=" + std::to_string(m.id));

    HeaderList viewer = server.account("viewer", "user", {"module:" + std::to_string(dues_module_id()) + ":view"});
    EXPECT_EQ(server.call_json("POST", "/api/party-dues/field-bindings", body(m.id, m.name, m.idcard, m.branch, m.income), viewer).status,
              403u);
}

// Field keys come from the stored bindings when these belong to the module asked for and are
// usable, and otherwise from the field names. Two modules are needed to show that bindings of one
// do not leak into the other.
TEST_F(DuesFixture, FieldKeysFallBackToNames) {
    Members bound = members();
    Members asked = members("第二党员表");
    // The handle is released when the lambda returns, so the updates between calls can take it.
    // Each call also checks that the separate income lookup agrees with the full one.
    auto keys_of = [&](std::int64_t module_id) {
        auto db = server.state().lock_db();
        PartyDuesFieldKeys k = party_dues_field_keys(*db, module_id);
        EXPECT_EQ(party_dues_income_key(*db, module_id), k.income);
        return std::vector<std::string>{k.name, k.idcard, k.branch, k.income};
    };
    auto by_name = [](const Members& m) {
        return std::vector<std::string>{m.key(m.name), m.key(m.idcard), m.key(m.branch), m.key(m.income)};
    };
    EXPECT_EQ(keys_of(bound.id), by_name(bound));  // nothing stored: by name

    // Bindings that swap two roles are used for their module only.
    std::int64_t extra = field(bound.id, "备用收入", "number");
    exec("UPDATE party_dues_config SET field_bindings = ?1",
         nlohmann::json{{"moduleId", bound.id}, {"nameFieldId", bound.idcard}, {"idcardFieldId", bound.name},
                        {"branchFieldId", bound.branch}, {"incomeFieldId", extra}}
             .dump());
    EXPECT_EQ(keys_of(bound.id),
              (std::vector<std::string>{bound.key(bound.idcard), bound.key(bound.name), bound.key(bound.branch),
                                        "f" + std::to_string(extra)}));
    EXPECT_EQ(keys_of(asked.id), by_name(asked));

    // A missing name in the asked module is the 400 that names it.
    exec("UPDATE module_fields SET deleted_at = 'x' WHERE id = ?1", asked.branch);
    try {
        // The exception leaves keys_of, so the line after it runs only if the missing field went
        // unnoticed. Without ADD_FAILURE the test would then pass.
        keys_of(asked.id);
        ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.status, 400);
        EXPECT_EQ(e.message, "党员模块缺少「所属党支部」字段。请到「党费规则 → 字段绑定」里手动选择对应字段。");
    }

    // Unusable bindings fall back to the names; only unparsable text is logged.
    logging::Capture log;
    // The stored bindings are well formed but now name a deleted field. One dead field is enough
    // to drop all four, so the swapped name and ID card roles go back to normal too.
    exec("UPDATE module_fields SET deleted_at = 'x' WHERE id = ?1", extra);
    EXPECT_EQ(keys_of(bound.id), by_name(bound));
    // Both texts are valid JSON with the wrong shape: an array, and an object whose module id is a
    // string.
    const char* unusable[] = {"[1,2]", R"({"moduleId":"1","nameFieldId":1,"idcardFieldId":2,"branchFieldId":3,"incomeFieldId":4})"};
    for (const char* text : unusable) {
        exec("UPDATE party_dues_config SET field_bindings = ?1", std::string(text));
        EXPECT_EQ(keys_of(bound.id), by_name(bound)) << text;
    }
    EXPECT_EQ(log.count("app_lib::server::party_dues", "fallback"), 0u);
    exec("UPDATE party_dues_config SET field_bindings = '{not json'");
    EXPECT_EQ(keys_of(bound.id), by_name(bound));
    EXPECT_TRUE(log.contains("app_lib::server::party_dues", "party_dues field_bindings JSON 解析失败,fallback 按名字找:"));
    // The configuration shows unparsable bindings as null, the same as none, so the text does not
    // break the reply.
    EXPECT_EQ(body_of(server.call("GET", "/api/party-dues/config")).at("fieldBindings"), nullptr);
}

// Five live members and one binned one cover the statuses, the sums and the order. Filters and
// paging then run over the same data, so a change to a member here shifts many expected values
// below.
TEST_F(DuesFixture, LedgerListOverHttp) {
    Members m = members();
    // In member order: no branch first (by id), then branches by their bytes (第一 before 第二).
    std::int64_t wang = member(m, "王五", "330782199001010011", nullptr, "三千");  // income no number: 0
    std::int64_t broken = record_malformed(m.id);                        // passed through as empty
    std::int64_t zhang = member(m, "张三", "330782198001010022", "第二支部", 3500);
    std::int64_t li = member(m, "李四", "330782197001010033", "第一支部", " 3500 ");
    std::int64_t zhao = member(m, "张六", "11010119850101004X", "第一支部", 1000);
    // A binned member with a full year of entries. Neither its 600 nor its branch may show up in
    // the reply.
    std::int64_t gone = member(m, "赵七", "1", "第三支部", 9000);
    exec("UPDATE module_records SET deleted_at = 'x' WHERE id = ?1", gone);
    for (int month = 1; month <= 12; ++month) {
        // Month 7 has an entry with amount 0. It is listed, but it does not count as a paid month,
        // so the member has 11 × 35 = 385 and stays partial.
        entry(zhang, 2025, month, month == 7 ? 0 : 35);  // one entry of 0: partial
        entry(li, 2025, month, 10);                      // 12 paid months below the expected sum
        entry(gone, 2025, month, 50);
    }
    // Income 1000 gives 5 a month and 60 a year, so this single entry overpays the year while
    // eleven months stay empty.
    entry(zhao, 2025, 3, 100);  // paid more than the year's 60
    entry(zhao, 2024, 4, 5);    // another year

    nlohmann::json all = list("?moduleId=" + std::to_string(m.id) + "&year=2025");
    EXPECT_EQ(all.at("year"), 2025);
    EXPECT_EQ(ids(all), (std::vector<std::int64_t>{wang, broken, li, zhao, zhang}));
    EXPECT_EQ(all.at("total"), 5);
    EXPECT_EQ(all.at("branches"), (nlohmann::json{"第一支部", "第二支部"}));
    const nlohmann::json& w = all.at("members")[0];
    EXPECT_EQ(w.at("monthlyIncome"), 0.0);
    EXPECT_EQ(w.at("expectedPerMonth"), 0.0);
    EXPECT_EQ(w.at("status"), "owed");
    EXPECT_EQ(w.at("payments").size(), 12u);
    // Each member has twelve slots in month order, so month m is at index m - 1. A month without
    // an entry has just its number, which sets it apart from an entry of 0.
    EXPECT_EQ(w.at("payments")[11], (nlohmann::json{{"month", 12}}));
    EXPECT_EQ(all.at("members")[1].at("name"), "");
    const nlohmann::json& l = all.at("members")[2];
    EXPECT_EQ(l.at("monthlyIncome"), 3500.0);
    EXPECT_EQ(l.at("expectedPerMonth"), 35.0);
    // Status goes by the number of months with a positive amount, not by the sum. Twelve entries
    // of 10 make the year paid although 420 - 120 = 300 is still owed.
    EXPECT_EQ(l.at("status"), "paid");
    EXPECT_EQ(l.at("paidSum"), 120.0);
    EXPECT_EQ(l.at("yearOwed"), 300.0);
    EXPECT_EQ(l.at("branch"), "第一支部");
    const nlohmann::json& z6 = all.at("members")[3];
    EXPECT_EQ(z6.at("status"), "partial");
    EXPECT_EQ(z6.at("yearOwed"), 0.0);  // never negative
    EXPECT_EQ(z6.at("payments")[2].at("amount"), 100.0);
    EXPECT_EQ(z6.at("payments")[2].at("paidAt"), nullptr);
    // The entry for April belongs to 2024, so this slot must be empty in 2025.
    EXPECT_EQ(z6.at("payments")[3], (nlohmann::json{{"month", 4}}));
    const nlohmann::json& z3 = all.at("members")[4];
    EXPECT_EQ(z3.at("status"), "partial");
    EXPECT_EQ(z3.at("payments")[6].at("amount"), 0.0);
    EXPECT_EQ(z3.at("paidSum"), 385.0);
    EXPECT_EQ(z3.at("idCard"), "330782198001010022");
    // expected 0 + 420 + 60 + 420 (+0), paid 120 + 100 + 385, owed 300 + 0 + 35
    EXPECT_EQ(all.at("totals"), (nlohmann::json{{"expected", 900.0}, {"paid", 605.0}, {"owed", 335.0}}));

    std::string base = "?moduleId=" + std::to_string(m.id) + "&year=2025";
    struct Case {
        std::string query;
        std::vector<std::int64_t> members;
        std::int64_t total;
    };
    // The filter "owed" keeps all who are not paid, including members whose own status is
    // "partial". The values "partial" and "PAID" are not recognized and filter nothing. A keyword
    // is matched against the name and the ID number, and total counts the rows after filtering but
    // before paging.
    const Case cases[] = {
        {"&status=owed", {wang, broken, zhao, zhang}, 4},
        {"&status=paid", {li}, 1},
        {"&status=partial", {wang, broken, li, zhao, zhang}, 5},
        {"&status=PAID", {wang, broken, li, zhao, zhang}, 5},
        {"&keyword=%20%E5%BC%A0%E3%80%80", {zhao, zhang}, 2},  // " 张　" trimmed
        {"&keyword=0033", {li}, 1},                            // inside the ID number
        {"&keyword=x", {}, 0},                                 // case matters: the ID holds X
        {"&keyword=X", {zhao}, 1},
        {"&branch=%E7%AC%AC%E4%B8%80%E6%94%AF%E9%83%A8", {li, zhao}, 2},
        {"&branch=%E7%AC%AC%E4%B8%80%E6%94%AF%E9%83%A8&status=paid", {li}, 1},
        {"&pageSize=0", {}, 5},
        {"&pageSize=2&page=2", {li, zhao}, 5},
        {"&pageSize=2&page=0", {wang, broken}, 5},
        {"&pageSize=2&page=18446744073709551615", {}, 5},
        {"&pageSize=1000", {wang, broken, li, zhao, zhang}, 5},
        {"&pageSize=abc&page=-1", {wang, broken, li, zhao, zhang}, 5},  // unreadable values take defaults
    };
    for (const Case& c : cases) {
        nlohmann::json r = list(base + c.query);
        EXPECT_EQ(ids(r), c.members) << c.query;
        EXPECT_EQ(r.at("total"), c.total) << c.query;
        // The branches are those of every live member, whatever the filters keep.
        EXPECT_EQ(r.at("branches"), (nlohmann::json{"第一支部", "第二支部"})) << c.query;
    }
    // Totals follow the filters, so here they cover the one paid member. The next line shows that
    // they do not follow paging: an empty page still carries the full sums.
    EXPECT_EQ(list(base + "&status=paid").at("totals"), (nlohmann::json{{"expected", 420.0}, {"paid", 120.0}, {"owed", 300.0}}));
    EXPECT_EQ(list(base + "&pageSize=0").at("totals"), all.at("totals"));
    // Year 2024 holds only one entry; 1850 is accepted for reading.
    EXPECT_EQ(list("?moduleId=" + std::to_string(m.id) + "&year=2024").at("totals").at("paid"), 5.0);
    EXPECT_EQ(list("?moduleId=" + std::to_string(m.id) + "&year=1850").at("year"), 1850);
}

// The account without rights gets 400 for a bad moduleId and 403 once the id is readable, which
// fixes the order of the two checks.
TEST_F(DuesFixture, LedgerRequestChecksAndDefaultYear) {
    Members m = members();
    HeaderList nobody = server.account("nobody", "user");
    // moduleId comes before any right.
    for (const char* target : {"/api/party-dues", "/api/party-dues?year=2025", "/api/party-dues?moduleId=abc",
                               "/api/party-dues?moduleId=", "/api/party-dues?moduleId=1.0"}) {
        HttpResponse r = server.call("GET", target, nobody);
        EXPECT_EQ(r.status, 400u) << target;
        EXPECT_EQ(message_of(r), "缺少 moduleId 参数（请在页面顶部选择党员模块）") << target;
    }
    HttpResponse r = server.call("GET", "/api/party-dues?moduleId=" + std::to_string(m.id), nobody);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(message_of(r), "没有权限执行此操作");
    HeaderList viewer = server.account("viewer", "user", {"module:" + std::to_string(m.id) + ":view"});
    EXPECT_EQ(server.call("GET", "/api/party-dues?moduleId=" + std::to_string(m.id), viewer).status, 200u);
    // A module without the named fields (here: none at all).
    r = server.call("GET", "/api/party-dues?moduleId=987654");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "党员模块缺少「姓名」字段。请到「党费规则 → 字段绑定」里手动选择对应字段。");

    // The default year is today's in the local calendar.
    FixedTimeZone tz{"Asia/Shanghai"};
    clk::testing::FakeClock clock(std::chrono::system_clock::from_time_t(1956524400));  // 2031-12-31 23:00Z
    EXPECT_EQ(list("?moduleId=" + std::to_string(m.id)).at("year"), 2032);
    // A year that cannot be read is treated like an absent one and does not give an error.
    EXPECT_EQ(list("?moduleId=" + std::to_string(m.id) + "&year=x").at("year"), 2032);
}

// A record, year and month identify an entry. Posting the same three again updates the row, and
// the id in the reply is the one to delete by.
TEST_F(DuesFixture, UpsertAndDelete) {
    Members m = members();
    std::int64_t rec = member(m, "张三", "1", "一支部", 3000);
    auto upsert = [&](const nlohmann::json& body, const HeaderList& h = {}) {
        return server.call_json("POST", "/api/party-dues", body, h);
    };
    HttpResponse r = upsert({{"recordId", rec}, {"year", 2025}, {"month", 3}, {"amount", 30}, {"paidAt", "2025-03-02"}, {"note", "现金"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    std::int64_t id = body_of(r).at("id").get<std::int64_t>();
    // Marker values replace both timestamps, so the next query can tell the kept creation time
    // from the renewed update time without depending on the clock.
    exec("UPDATE party_dues SET created_at = 'first', updated_at = 'first'");
    // The second write keeps the id and the creation time and clears what it leaves out.
    r = upsert({{"recordId", rec}, {"year", 2025}, {"month", 3}, {"amount", 0}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r).at("id"), id);
    // All conditions sit in one count, so 1 means that the same row meets every one of them.
    EXPECT_EQ(one("SELECT COUNT(*) FROM party_dues WHERE id = ?1 AND created_at = 'first' AND updated_at != 'first' "
                  "AND amount = 0 AND paid_at IS NULL AND note IS NULL AND operator IS NOT NULL",
                  id),
              1);
    // Both counts must be 0 for the sum to be 0. Single entries differ here from configuration
    // saves and bulk entry, which do write audit rows.
    EXPECT_EQ(audits("更新党费规则") + one("SELECT COUNT(*) FROM audit_logs"), 0);  // no audit rows

    struct Case {
        std::int64_t year, month;
        double amount;
        unsigned status;
        std::string error;
    };
    // Years 1900 to 2100 and months 1 to 12 are accepted with both ends included, and an amount of
    // 0 is allowed. The first row breaks all three rules and reports the year.
    const Case cases[] = {
        {1899, 0, -1, 400, "年份不正确"},  // year, then month, then amount
        {2101, 5, 1, 400, "年份不正确"},
        {1900, 0, -1, 400, "月份应在 1-12"},
        {2100, 13, 1, 400, "月份应在 1-12"},
        {2100, 12, -0.01, 400, "金额不能为负"},
        {1900, 1, 0, 200, ""},
    };
    for (const Case& c : cases) {
        r = upsert({{"recordId", rec}, {"year", c.year}, {"month", c.month}, {"amount", c.amount}});
        EXPECT_EQ(r.status, c.status) << c.year << "-" << c.month;
        if (!c.error.empty()) {
            EXPECT_EQ(message_of(r), c.error);
        }
    }
    // Record ids are stored as sent.
    EXPECT_EQ(upsert({{"recordId", 987654}, {"year", 2025}, {"month", 1}, {"amount", 1}}).status, 200u);
    // The right comes first, before the year.
    HeaderList viewer = server.account("viewer", "user", {"module:" + std::to_string(dues_module_id()) + ":view"});
    r = upsert({{"recordId", rec}, {"year", 1}, {"month", 1}, {"amount", 1}}, viewer);
    EXPECT_EQ(r.status, 403u);

    // The refusal leaves the row in place, otherwise the delete that follows would answer 404.
    EXPECT_EQ(server.call("DELETE", "/api/party-dues/" + std::to_string(id), viewer).status, 403u);
    EXPECT_EQ(body_of(server.call("DELETE", "/api/party-dues/" + std::to_string(id))), (nlohmann::json{{"ok", true}}));
    r = server.call("DELETE", "/api/party-dues/" + std::to_string(id));
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(message_of(r), "缴费记录不存在");

    // With the built-in module gone, both writes answer 500 before they look at anything else:
    // year 1 would be a 400, and the deleted id a 404.
    exec("DELETE FROM modules WHERE is_builtin = 1");
    r = upsert({{"recordId", rec}, {"year", 1}, {"month", 1}, {"amount", 1}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(message_of(r), "党费缴纳模块未初始化");
    EXPECT_EQ(message_of(server.call("DELETE", "/api/party-dues/1")), "党费缴纳模块未初始化");
}

// Checks the counters of the bulk reply against the rows written. The counters count attempts per
// member and month, so repeated ids or months make them larger than the number of new rows.
TEST_F(DuesFixture, BulkEntryCounts) {
    Members m = members();
    std::int64_t none = member(m, "甲", "1", "一", nullptr);  // no income
    std::int64_t a = member(m, "乙", "2", "一", 2000);         // 10 a month
    std::int64_t b = member(m, "丙", "3", "一", "8000");       // 120 a month
    std::int64_t binned = member(m, "丁", "4", "一", 5000);
    exec("UPDATE module_records SET deleted_at = 'x' WHERE id = ?1", binned);
    Members other = members("他表");
    std::int64_t stranger = member(other, "戊", "5", "一", 5000);
    // The body is taken by value, so adding the module and the default year does not change the
    // table row.
    auto bulk = [&](nlohmann::json body) {
        body["moduleId"] = m.id;
        if (!body.contains("year")) body["year"] = 2025;
        return server.call_json("POST", "/api/party-dues/bulk", body);
    };
    auto counts = [](std::int64_t ins, std::int64_t upd, std::int64_t skp, std::int64_t zero, std::int64_t members,
                     std::int64_t months) {
        return nlohmann::json{{"inserted", ins}, {"updated", upd}, {"skipped", skp}, {"zeroIncome", zero},
                              {"memberCount", members}, {"monthCount", months}};
    };
    struct Case {
        nlohmann::json body;
        nlohmann::json reply;
    };
    // Each row runs on what the rows before it wrote.
    const Case cases[] = {
        {{{"months", {1, 2, 3}}, {"amountStrategy", "rule"}}, counts(6, 0, 0, 3, 3, 3)},
        {{{"months", {3, 4}}, {"amountStrategy", "rule"}, {"recordIds", {a, binned, stranger, a, 424242}}},
         // Only a is a live member here, counted twice; what existed is read before the first write, so
         // month 4 counts as inserted both times.
         counts(2, 0, 2, 0, 2, 2)},
        {{{"months", {5, 5}}, {"amountStrategy", "fixed"}, {"fixedAmount", 7}, {"recordIds", {none}}}, counts(2, 0, 0, 0, 1, 2)},
        {{{"months", {1, 6}}, {"amountStrategy", "rule"}, {"overwrite", true}, {"recordIds", {b}}}, counts(1, 1, 0, 0, 1, 2)},
        {{{"months", {1}}, {"amountStrategy", "fixed"}, {"fixedAmount", 0}}, counts(0, 0, 0, 3, 3, 1)},
    };
    // Row one covers 3 × 3 slots: 6 inserted for the two members with income and 3 zero. In row
    // four, month 1 of b exists and is updated, while month 6 is inserted. Row five has amount 0
    // and reports 3 zero and none skipped, although two of those months already have entries, so
    // the zero test comes before the test for an existing entry.
    for (const Case& c : cases) {
        HttpResponse r = bulk(c.body);
        // ASSERT ends the test at the first failed request, since the later rows expect what it
        // should have written.
        ASSERT_EQ(r.status, 200u) << c.body << r.body;
        EXPECT_EQ(body_of(r), c.reply) << c.body;
    }
    // Amounts: the rule per member, or the fixed amount; overwrite replaced b's month 1 in place.
    EXPECT_EQ(one<double>("SELECT amount FROM party_dues WHERE record_id = ?1 AND month = 1", a), 10.0);
    EXPECT_EQ(one<double>("SELECT amount FROM party_dues WHERE record_id = ?1 AND month = 2", b), 120.0);
    EXPECT_EQ(one<double>("SELECT amount FROM party_dues WHERE record_id = ?1 AND month = 5", none), 7.0);
    EXPECT_EQ(one("SELECT COUNT(*) FROM party_dues WHERE record_id IN (?1, ?2)", binned, stranger), 0);
    // Six rows from the first request, then month 4 for a, month 5 for none and month 6 for b. The
    // duplicates counted twice in the replies left one row each.
    EXPECT_EQ(one("SELECT COUNT(*) FROM party_dues"), 6 + 1 + 1 + 1);
    EXPECT_EQ(one<std::string>("SELECT module_name || ' | ' || detail FROM audit_logs WHERE action = '批量录入党费' "
                               "ORDER BY id LIMIT 1"),
              "3 月 × 3 人 | 新增 6 / 更新 0 / 跳过 0");
    EXPECT_EQ(audits("批量录入党费"), 5);  // the zero-amount request writes its row too
}

TEST_F(DuesFixture, BulkEntryRefusalsAndOverwrite) {
    Members m = members();
    std::int64_t a = member(m, "乙", "2", "一", 2000);
    // This module has a name field and no other, yet the error below is about the income field.
    // Bulk entry therefore needs just the income key and not all four.
    std::int64_t no_income_module = module("无收入字段");
    field(no_income_module, "姓名");
    record_text(no_income_module, "{}");
    auto bulk = [&](nlohmann::json body, const HeaderList& h = {}) {
        if (!body.contains("moduleId")) body["moduleId"] = m.id;
        return server.call_json("POST", "/api/party-dues/bulk", body, h);
    };
    struct Case {
        nlohmann::json body;
        std::string error;
    };
    // The checks go from year to months, strategy, fixed amount, income field and members. The
    // first three rows share the invalid strategy "x" and lose one earlier mistake each. Strategy
    // names are case sensitive, so "Rule" is refused.
    const Case cases[] = {
        {{{"year", 2101}, {"months", nlohmann::json::array()}, {"amountStrategy", "x"}}, "年份不正确"},
        {{{"year", 2025}, {"months", nlohmann::json::array()}, {"amountStrategy", "x"}}, "请选择至少一个月份"},
        {{{"year", 2025}, {"months", {0, 5}}, {"amountStrategy", "x"}}, "月份应在 1-12"},
        {{{"year", 2025}, {"months", {1}}, {"amountStrategy", "Rule"}}, "金额策略必须是 rule 或 fixed"},
        {{{"year", 2025}, {"months", {1}}, {"amountStrategy", "fixed"}}, "固定金额不能为空"},
        {{{"year", 2025}, {"months", {1}}, {"amountStrategy", "fixed"}, {"fixedAmount", nullptr}}, "固定金额不能为空"},
        {{{"year", 2025}, {"months", {1}}, {"amountStrategy", "fixed"}, {"fixedAmount", -1}}, "固定金额不能为负"},
        // The income field is asked for under "fixed" too.
        {{{"moduleId", no_income_module}, {"year", 2025}, {"months", {1}}, {"amountStrategy", "fixed"}, {"fixedAmount", 5}},
         "党员模块缺少「月收入(元)」字段。请到「党费规则 → 字段绑定」里手动选择对应字段。"},
        {{{"year", 2025}, {"months", {1}}, {"amountStrategy", "rule"}, {"recordIds", {424242}}}, "没有可入账的党员"},
    };
    for (const Case& c : cases) {
        HttpResponse r = bulk(c.body);
        EXPECT_EQ(r.status, 400u) << c.body;
        EXPECT_EQ(message_of(r), c.error) << c.body;
    }
    HeaderList viewer = server.account("viewer", "user", {"module:" + std::to_string(dues_module_id()) + ":view"});
    // Everything in this body is invalid, so 403 shows that the right is checked before the
    // content.
    EXPECT_EQ(bulk({{"year", 1}, {"months", nlohmann::json::array()}, {"amountStrategy", "x"}}, viewer).status, 403u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM party_dues") + one("SELECT COUNT(*) FROM audit_logs"), 0);

    // Overwrite off keeps an entry whole; on replaces it in place.
    ASSERT_EQ(server.call_json("POST", "/api/party-dues",
                               {{"recordId", a}, {"year", 2025}, {"month", 2}, {"amount", 99}, {"paidAt", "早"}, {"note", "旧"}})
                  .status,
              200u);
    std::int64_t id = one("SELECT id FROM party_dues");
    // Markers again: the operator must survive the skipped request and change with the overwriting
    // one, while the creation time must survive both.
    exec("UPDATE party_dues SET operator = 'someone', created_at = 'first'");
    nlohmann::json body = {{"year", 2025}, {"months", {2}}, {"amountStrategy", "fixed"}, {"fixedAmount", 12.5},
                           {"paidAt", "新"}, {"note", "新备注"}};
    EXPECT_EQ(body_of(bulk(body)).at("skipped"), 1);
    // Joining the columns compares the whole entry at once. SQLite writes a real as 99.0, and a
    // NULL in any column would make the whole result NULL.
    EXPECT_EQ(one<std::string>("SELECT amount || paid_at || note || operator FROM party_dues"), "99.0早旧someone");
    body["overwrite"] = true;
    EXPECT_EQ(body_of(bulk(body)).at("updated"), 1);
    // The same id and creation time show that overwriting updates the row and does not delete and
    // insert it again.
    EXPECT_EQ(one<std::string>("SELECT id || ' ' || amount || paid_at || note || created_at FROM party_dues"),
              std::to_string(id) + " 12.5新新备注first");
    EXPECT_NE(one<std::string>("SELECT operator FROM party_dues"), "someone");
}

TEST_F(DuesFixture, BulkEntryIsAllOrNothingAndTakesAnyNumberOfMembers) {
    Members m = members();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(member(m, "员" + std::to_string(i), "1", "一", 4000));
    // The second member's month 3 cannot be written.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON party_dues WHEN NEW.record_id = " + std::to_string(ids[1]) +
         " AND NEW.month = 3 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    HttpResponse r = server.call_json("POST", "/api/party-dues/bulk",
                                      {{"moduleId", m.id}, {"year", 2025}, {"months", {1, 2, 3}}, {"amountStrategy", "rule"},
                                       {"recordIds", ids}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(message_of(r), "服务器内部错误");
    EXPECT_EQ(one("SELECT COUNT(*) FROM party_dues") + one("SELECT COUNT(*) FROM audit_logs"), 0);
    exec("DROP TRIGGER refuse");

    // More members than one statement could take as parameters.
    const int many = 32800;
    // A recursive query creates all rows in one statement, which is far quicker than one helper
    // call per record. The data is valid JSON with income 2000, so the full-text trigger accepts
    // it and the rule gives 10 a month.
    exec("INSERT INTO module_records (module_id, data, created_at, updated_at) "
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
         "SELECT ?1, json_object(?3, 2000), 't', 't' FROM n",
         m.id, many, m.key(m.income));
    r = server.call_json("POST", "/api/party-dues/bulk",
                         {{"moduleId", m.id}, {"year", 2026}, {"months", {1}}, {"amountStrategy", "rule"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // The three members from the first half are still live and are included, because a request
    // without recordIds takes all live members of the module.
    EXPECT_EQ(body_of(r).at("inserted"), many + 3);
    EXPECT_EQ(body_of(r).at("memberCount"), many + 3);
    // Repeating the request shows that the lookup of existing entries copes with the same number
    // of members.
    r = server.call_json("POST", "/api/party-dues/bulk",
                         {{"moduleId", m.id}, {"year", 2026}, {"months", {1}}, {"amountStrategy", "rule"}});
    EXPECT_EQ(body_of(r).at("skipped"), many + 3);
}

}  // namespace party_dues_test
