/*
 * Checks how field definitions, module rows, record values, fund rules and saved views are read,
 * validated and turned into JSON. The fixture-based cases open a fresh database in a temporary
 * directory, seed rows through helpers or raw SQL, then call the query or validation functions and
 * compare the results. Raw SQL puts in values such as unparsable JSON, flags of 2 or text in a
 * numeric column, so the readers' handling of odd rows is exercised too. The other cases need no
 * database and run tables of inputs through the parsing and lookup functions. Failures are pinned
 * by status and message where the functions throw AppError.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "server/core/db.hpp"
#include "server/core/error.hpp"
#include "server/modules/field_types.hpp"
#include "server/modules/field_values.hpp"
#include "server/modules/fund_config.hpp"
#include "server/modules/module_views.hpp"
#include "server/modules/modules.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"

namespace fields_test {

namespace {

using testing_support::TempDir;
using testing_support::add_field;
using testing_support::add_module;
using testing_support::add_record;
using testing_support::in_recycle_bin;

// A migrated data.db with helpers that write modules, fields and records directly.
class FieldDb : public ::testing::Test {
protected:
    // Must stay declared before db: members are destroyed in reverse order, so the database closes
    // before the directory object holding its files goes away.
    TempDir dir;
    WriteDb db = open_database(dir.path());

    // Keeps the order of the input, so one comparison checks both which fields were loaded and how
    // they were sorted.
    std::vector<std::string> names(const std::vector<ModuleField>& fields) {
        std::vector<std::string> out;
        for (const auto& f : fields) out.push_back(f["name"].get<std::string>());
        return out;
    }
};

}  // namespace

// ---- Definitions and their JSON forms ---------------------------------------------------------

TEST_F(FieldDb, FieldSerialisationReadsEveryColumn) {
    std::int64_t m = add_module(db, "户籍");
    std::int64_t f = add_field(db, m, "民族", "select", {.sort_order = 3});
    // The flags are given mixed values on purpose: required = 2 must read as true just like
    // is_unique = 1, while show_in_list = 0 must read as false.
    db.exec("UPDATE module_fields SET options = '[\"汉\",\"回\"]', required = 2, is_unique = 1, show_in_list = 0, "
            "searchable = 1, computed_kind = 'age', source_field_id = 9 WHERE id = ?1",
            f);
    auto field = query_field(db, f);
    ASSERT_TRUE(field);
    // The comparison is on text, so the set of keys and their alphabetical order are pinned along
    // with the values. The fieldKey is the letter f followed by the row id, which is why the id
    // appears twice.
    std::string expected = R"({"computedKind":"age","fieldKey":"f)" + std::to_string(f) + R"(","fieldType":"select","id":)" +
                           std::to_string(f) + R"(,"isUnique":true,"moduleId":)" + std::to_string(m) +
                           R"(,"name":"民族","options":["汉","回"],"required":true,"searchable":true,"showInList":false,"sortOrder":3,"sourceFieldId":9})";
    EXPECT_EQ(dump_json(*field), expected);

    // Unparsable options read as null; the nullable columns as null.
    db.exec("UPDATE module_fields SET options = 'abc', computed_kind = NULL, source_field_id = NULL WHERE id = ?1", f);
    field = query_field(db, f);
    EXPECT_TRUE((*field)["options"].is_null());
    EXPECT_TRUE((*field)["computedKind"].is_null());
    EXPECT_TRUE((*field)["sourceFieldId"].is_null());
    // The database holds far fewer than 100 extra fields, so this id has no row; a missing field
    // gives an empty optional, not an exception.
    EXPECT_FALSE(query_field(db, f + 100).has_value());
}

TEST_F(FieldDb, ModuleSerialisationAndCounts) {
    std::int64_t a = add_module(db, "低保");
    std::int64_t b = add_module(db, "残疾人");
    // The later module gets sort order -1, so listing by id alone would put it in the wrong place.
    // notes_enabled = 2 checks that a non-zero flag reads as true.
    db.exec("UPDATE modules SET fund_config = '{\"kind\":\"one_time\",\"amountFieldId\":4}', notes_enabled = 2, "
            "sort_order = -1 WHERE id = ?1",
            b);
    db.exec("UPDATE modules SET fund_config = '{not json', group_field_id = 7 WHERE id = ?1", a);
    // Recycled records must not count: the first module has two live records and one in the bin,
    // giving 2, and the second has one in the bin, giving 0.
    add_record(db, a, "{}");
    add_record(db, a, "{}");
    add_record(db, a, "{}", in_recycle_bin);
    add_record(db, b, "{}", in_recycle_bin);

    auto one = query_module(db, a);
    ASSERT_TRUE(one);
    // The stored fund rule is not valid JSON, so it reads as null and the rest of the module still
    // loads.
    EXPECT_EQ(dump_json(*one), R"({"defaultSort":"id_desc","fundConfig":null,"groupFieldId":7,"groupId":null,"icon":"Folder","id":)" +
                                   std::to_string(a) +
                                   R"(,"isBuiltin":false,"name":"低保","notesEnabled":true,"recordCount":2,"route":null,"sortOrder":0,"status":"active"})");

    std::vector<Module> list = query_modules(db);
    // The built-in module comes from the schema set-up; order is sort_order, then id.
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], b);
    EXPECT_EQ(list[0]["recordCount"], 0);
    EXPECT_EQ(list[0]["notesEnabled"], true);
    EXPECT_EQ(list[0]["fundConfig"], nlohmann::json::parse(R"({"kind":"one_time","amountFieldId":4})"));
    // Each flag becomes true only if the module is found and its value matches, so a missing
    // module and a wrong count or route both fail below.
    bool saw_a = false, saw_builtin = false;
    for (const Module& mod : list) {
        if (mod["id"] == a) saw_a = mod["recordCount"] == 2;
        if (mod["isBuiltin"] == true) saw_builtin = mod["route"] == "/party-dues";
    }
    EXPECT_TRUE(saw_a);
    EXPECT_TRUE(saw_builtin);
    // The second argument is SQL text added to the query, where m is the alias of the modules
    // table. Joining the id in is harmless because it is an integer.
    EXPECT_EQ(query_modules(db, "WHERE m.id = " + std::to_string(a)).size(), 1u);
    EXPECT_FALSE(query_module(db, 999).has_value());
}

TEST_F(FieldDb, LoadModuleFieldsOrderAndLiveness) {
    std::int64_t m = add_module(db, "户籍");
    std::int64_t other = add_module(db, "其他");
    // Rows are inserted out of order: sort orders 2, 1, 2 must come back as 甲, 乙, 丙, with the tie
    // settled by id.
    add_field(db, m, "乙", "text", {.sort_order = 2});
    add_field(db, m, "甲", "text", {.sort_order = 1});
    add_field(db, m, "丙", "text", {.sort_order = 2});  // same sort order as 乙: ascending id decides
    std::int64_t gone = add_field(db, m, "丁", "text", {.sort_order = 0});
    add_field(db, other, "戊", "text", {.sort_order = 0});
    // A non-null deleted_at marks the field as deleted, so 't' is enough. Its sort order of 0
    // would put it first if it were not filtered out.
    db.exec("UPDATE module_fields SET deleted_at = 't' WHERE id = ?1", gone);

    EXPECT_EQ(names(load_module_fields(db, m)), (std::vector<std::string>{"甲", "乙", "丙"}));
    EXPECT_TRUE(load_module_fields(db, 12345).empty());
    // The deleted field is still readable by id.
    ASSERT_TRUE(query_field(db, gone));

    // A row that does not fit fails the whole load with the 500, never a partial list.
    db.exec("UPDATE module_fields SET sort_order = 'x' WHERE name = '丙'");
    // The update itself succeeds with text in a numeric column, so the problem only shows when the
    // row is read.
    try {
        load_module_fields(db, m);
        // FAIL records the failure and returns from the test; it does not throw here, so the
        // handler below cannot hide it.
        FAIL() << "expected a failure";
    } catch (const AppError& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(e.message, "服务器内部错误");
    }
}

TEST(FieldVocabulary, TypesAndComputedSources) {
    for (const char* t : {"text", "number", "date", "idcard", "phone", "select", "multiselect", "boolean", "address",
                          "file", "computed"})
        EXPECT_TRUE(is_field_type(t)) << t;
    // Names match exactly: a capital letter or a trailing space makes the type unknown.
    for (const char* t : {"", "Text", "int", "text "}) EXPECT_FALSE(is_field_type(t)) << t;
    // Gives the field type a computed kind takes its value from. The kind names are case-sensitive
    // too, so "Age" has no source.
    EXPECT_EQ(computed_source_type("age"), "idcard");
    EXPECT_EQ(computed_source_type("partyAge"), "date");
    EXPECT_EQ(computed_source_type("birthDate"), "idcard");
    EXPECT_EQ(computed_source_type("genderFromIdcard"), "idcard");
    EXPECT_FALSE(computed_source_type("Age").has_value());
    // Whitespace around the value is accepted, but trailing text or an empty string turns the
    // whole result into null instead of throwing.
    EXPECT_EQ(parse_stored_json(" [1] "), nlohmann::json::parse("[1]"));
    EXPECT_TRUE(parse_stored_json("[1] x").is_null());
    EXPECT_TRUE(parse_stored_json("").is_null());
}

// What each type allows, as the field editor, the record checks, the filters and the charts
// read it: one row per type, so a changed rule shows here.
TEST(FieldVocabulary, RulesOfEachType) {
    // The rows below fill this by position, so the order of the flags must match the columns of
    // the table.
    struct Case {
        const char* type;
        FieldKind kind;
        bool text_like, from_text, choice, unique, searchable, files, computed;
    };
    // Uniqueness is offered for text, number, date, idcard and phone, and searching for each type
    // except file. The from_text column is false for text itself, since nothing has to be
    // converted.
    const Case cases[] = {
        {"text", FieldKind::text, true, false, false, true, true, false, false},
        {"number", FieldKind::number, false, true, false, true, true, false, false},
        {"date", FieldKind::date, false, true, false, true, true, false, false},
        {"idcard", FieldKind::idcard, false, true, false, true, true, false, false},
        {"phone", FieldKind::phone, false, true, false, true, true, false, false},
        {"select", FieldKind::select, false, true, true, false, true, false, false},
        {"multiselect", FieldKind::multiselect, false, false, true, false, true, false, false},
        {"boolean", FieldKind::boolean, false, false, false, false, true, false, false},
        {"address", FieldKind::address, true, false, false, false, true, false, false},
        {"file", FieldKind::file, false, false, false, false, false, true, false},
        {"computed", FieldKind::computed, false, false, false, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const FieldTypeRules* r = field_type_rules(c.type);
        // Fatal on purpose, because the pointer is dereferenced on the next line.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->name, c.type);
        EXPECT_EQ(field_kind(c.type), c.kind);
        EXPECT_EQ(field_kind_of(nlohmann::json{{"fieldType", c.type}}), c.kind);
        EXPECT_EQ(is_text_like_type(c.type), c.text_like);
        EXPECT_EQ(converts_from_text(c.type), c.from_text);
        EXPECT_EQ(is_choice_type(c.type), c.choice);
        EXPECT_EQ(supports_unique(c.type), c.unique);
        EXPECT_EQ(supports_searchable(c.type), c.searchable);
        EXPECT_EQ(is_file_type(c.type), c.files);
        EXPECT_EQ(is_computed_type(c.type), c.computed);
    }
    for (const char* t : {"", "Text", "FILE", "computed "}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(field_type_rules(t), nullptr);
        EXPECT_FALSE(field_kind(t).has_value());
        // The answers are joined with "or", so a single predicate that accepts an unknown name
        // fails the check.
        EXPECT_FALSE(is_text_like_type(t) || converts_from_text(t) || is_choice_type(t) || supports_unique(t) ||
                     supports_searchable(t) || is_file_type(t) || is_computed_type(t));
    }
    // A fieldType that is not a string, or a value that is not an object, gives no kind instead of
    // a JSON type error.
    EXPECT_FALSE(field_kind_of(nlohmann::json{{"fieldType", 3}}).has_value());
    EXPECT_FALSE(field_kind_of(nlohmann::json::array()).has_value());
    const std::vector<nlohmann::json> fields{{{"fieldKey", "f1"}, {"fieldType", "file"}},
                                             {{"fieldKey", "f2"}, {"fieldType", "text"}},
                                             {{"fieldKey", "f3"}, {"fieldType", "file"}}};
    // Keys keep the order of the field list, and the text field between the two file fields is
    // skipped.
    EXPECT_EQ(file_field_keys(fields), (std::vector<std::string>{"f1", "f3"}));
}

// ---- Shared value checks ----------------------------------------------------------------------

TEST(RecordValues, PhoneAndIdcard) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Digits are counted, not characters: "123-456-789012" has 14 characters but 12 digits and
    // passes, while 13 plain digits fail. Six digits are too few, and seven hyphens contain none.
    // Spaces, plus signs, brackets and full-width digits are refused.
    const Case phones[] = {
        {"0571-88886666", true}, {"13800138000", true}, {"1234567", true}, {"123456", false},
        {"1234567890123", false}, {"123-456-789012", true}, {"0571 8888", false}, {"+8613800138000", false},
        {"１３８００１３８０００", false}, {"", false}, {"-------", false}, {"(0571)8888666", false},
    };
    for (const Case& c : phones) EXPECT_EQ(is_valid_phone(c.text), c.valid) << c.text;

    // The shape is 17 digits followed by a digit or X in either case. The check digit is not
    // verified: the first two cards share their first 17 digits yet end in 8 and X, and both pass.
    const Case cards[] = {
        {"110101199003074518", true}, {"11010119900307451X", true}, {"11010119900307451x", true},
        {"11010119900307451", false}, {"1101011990030745181", false}, {"X10101199003074518", false},
        {"11010119900307451Y", false}, {"11010119900307451Ｘ", false},
    };
    for (const Case& c : cards) EXPECT_EQ(is_valid_idcard(c.text), c.valid) << c.text;

    // Removes ordinary and ideographic spaces, inside the text as well as around it, and turns a
    // full-width or small x into a plain capital X, a form is_valid_idcard accepts.
    EXPECT_EQ(normalize_idcard(" 11010119900307451ｘ\u3000"), "11010119900307451X");
    EXPECT_EQ(normalize_idcard("110101 19900307 451Ｘ"), "11010119900307451X");
    EXPECT_EQ(normalize_idcard("11010119900307451x"), "11010119900307451X");
    // Normalising does not validate: text that is no card number is still just upper-cased.
    EXPECT_EQ(normalize_idcard("abc"), "ABC");
}

TEST(RecordValues, DateReading) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Month and day may have one or two digits, and the day must exist in that month, so 29
    // February passes in 2024 but not in 2023. An unsigned year may have two or four digits here
    // but not five; "+12024" passes because of its sign. Surrounding spaces are not trimmed.
    const Case cases[] = {
        {"2024-01-05", true}, {"2024-1-5", true},    {"2024-02-29", true},  {"2023-02-29", false},
        {"2024-02-30", false}, {"2024/01/05", false}, {"2024-13-01", false}, {"2024-00-10", false},
        {"2024-01-00", false}, {"24-01-05", true},    {"12024-01-05", false}, {"+12024-01-05", true},
        {"-44-03-15", true},  {"2024-001-05", false}, {"2024-01-05x", false}, {" 2024-01-05", false},
        {"", false},          {"2024-01", false},     {"2024--01-05", false}, {"+-2024-01-05", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_ymd(c.text).has_value(), c.valid) << c.text;
    EXPECT_EQ(parse_ymd("2024-1-5"), (CivilDate{2024, 1, 5}));
    // The first hyphen is the sign of the year and the later ones are separators, giving year -44,
    // month 3, day 15.
    EXPECT_EQ(parse_ymd("-44-03-15"), (CivilDate{-44, 3, 15}));
}

// ---- Fund rules -------------------------------------------------------------------------------

TEST(FundRules, Reading) {
    // Unknown keys such as "extra" are ignored, and a missing end date becomes an empty optional.
    EXPECT_EQ(parse_fund_config(R"({"kind":"monthly","amountFieldId":1,"startDateFieldId":2,"extra":[1]})"),
              FundConfig(FundMonthly{1, 2, std::nullopt}));
    // A null end date means the same as a missing one. The negative id is accepted because parsing
    // checks the shape alone; whether the field exists is left to validate_fund_config.
    EXPECT_EQ(parse_fund_config(R"( {"endDateFieldId":null,"kind":"monthly","amountFieldId":1,"startDateFieldId":-2} )"),
              FundConfig(FundMonthly{1, -2, std::nullopt}));
    EXPECT_EQ(parse_fund_config(R"({"kind":"one_time","amountFieldId":9,"payDateFieldId":3})"),
              FundConfig(FundOneTime{9, 3}));
    // Keys of the other variant are ignored whatever they hold.
    EXPECT_EQ(parse_fund_config(R"({"kind":"one_time","amountFieldId":9,"startDateFieldId":"x"})"),
              FundConfig(FundOneTime{9, std::nullopt}));
    // Ids must be JSON integers that fit in 64 bits: "1" and 1.0 are refused, and
    // 9223372036854775808 is one above the largest signed value. A repeated key, a missing
    // required key, an unknown kind and trailing text are errors as well.
    for (const char* bad : {
             R"({"amountFieldId":1,"startDateFieldId":2})",
             R"({"kind":"yearly","amountFieldId":1})",
             R"({"kind":"monthly","amountFieldId":"1","startDateFieldId":2})",
             R"({"kind":"monthly","amountFieldId":1.0,"startDateFieldId":2})",
             R"({"kind":"monthly","amountFieldId":1})",
             R"({"kind":"one_time","amountFieldId":1,"amountFieldId":2})",
             R"({"kind":"one_time","amountFieldId":9223372036854775808})",
             R"({"kind":"one_time","amountFieldId":1} x)",
             R"([{"kind":"one_time","amountFieldId":1}])",
             R"("one_time")",
             "",
         }) {
        EXPECT_THROW(parse_fund_config(bad), FundConfigError) << bad;
    }
}

TEST_F(FieldDb, FundRuleValidation) {
    std::int64_t m = add_module(db, "低保");
    std::int64_t other = add_module(db, "其他");
    std::int64_t amount = add_field(db, m, "金额", "number");
    std::int64_t start = add_field(db, m, "开始", "date");
    std::int64_t words = add_field(db, m, "备注", "text");
    std::int64_t day = add_field(db, m, "日子", "date");
    std::int64_t foreign = add_field(db, other, "外", "date");
    std::int64_t gone = add_field(db, m, "旧", "date");
    db.exec("UPDATE module_fields SET deleted_at = 't' WHERE id = ?1", gone);

    // Returns the message of the rejection, or an empty string if the rule was accepted. Any other
    // exception type escapes and fails the test.
    auto error_of = [&](const nlohmann::json& rule) -> std::string {
        try {
            validate_fund_config(db, m, rule);
            return "";
        } catch (const AppError& e) {
            EXPECT_EQ(e.status, 400);
            return e.message;
        }
    };
    auto monthly = [](std::int64_t a, std::int64_t s) {
        return nlohmann::json{{"kind", "monthly"}, {"amountFieldId", a}, {"startDateFieldId", s}};
    };
    EXPECT_EQ(error_of(monthly(amount, start)), "");
    EXPECT_EQ(error_of({{"kind", "one_time"}, {"amountFieldId", amount}, {"payDateFieldId", nullptr}}), "");
    EXPECT_EQ(error_of(nlohmann::json::parse(R"({"kind":"monthly","amountFieldId":)" + std::to_string(amount) +
                                             R"(,"startDateFieldId":)" + std::to_string(start) + R"(,"endDateFieldId":null})")),
              "");
    // The label in the message depends on the kind of rule: the same amount key is called 金额 here
    // and 月金额 in a monthly rule.
    EXPECT_EQ(error_of({{"kind", "one_time"}, {"amountFieldId", day}}), "金额必须是「数字」类型字段，当前是「date」");
    EXPECT_EQ(error_of(monthly(day, start)), "月金额必须是「数字」类型字段，当前是「date」");
    EXPECT_EQ(error_of(monthly(amount, foreign)), "开始日期字段不属于本模块或已删除");
    // Both fields are wrong, and the error names the amount, so the amount is checked before the
    // start date.
    EXPECT_EQ(error_of(monthly(words, foreign)), "月金额必须是「数字」类型字段，当前是「text」");
    EXPECT_EQ(error_of(monthly(amount, gone)), "开始日期字段不属于本模块或已删除");
    nlohmann::json with_end = monthly(amount, start);
    with_end["endDateFieldId"] = words;
    EXPECT_EQ(error_of(with_end), "停发日期必须是「日期」类型字段，当前是「text」");
    // An id that matches no field gets the same wording as a field that is deleted or belongs to
    // another module.
    EXPECT_EQ(error_of({{"kind", "one_time"}, {"amountFieldId", amount}, {"payDateFieldId", 999}}),
              "发放日期字段不属于本模块或已删除");
    for (const nlohmann::json& bad : {nlohmann::json("x"), nlohmann::json(5), nlohmann::json::object(),
                                      nlohmann::json{{"kind", "monthly"}, {"amountFieldId", "1"}, {"startDateFieldId", 2}},
                                      nlohmann::json{{"kind", "monthly"}, {"amountFieldId", 1.0}, {"startDateFieldId", 2}}}) {
        // rfind with position 0 tests for a prefix. The detail after the prefix is left open, so
        // the wording of the parse errors can change.
        EXPECT_EQ(error_of(bad).rfind("规则格式不正确：", 0), 0u) << bad.dump() << " " << error_of(bad);
    }
}

TEST_F(FieldDb, FundRuleClearing) {
    std::int64_t m = add_module(db, "低保");
    // Writes the text straight to the column without validation, so the rules below can use ids
    // that belong to no field.
    auto set_rule = [&](const std::optional<std::string>& text) {
        db.exec("UPDATE modules SET fund_config = ?1 WHERE id = ?2", text, m);
    };
    // There are two layers of optional: value() unwraps the row, which must exist, and the inner
    // optional is empty when the column is NULL.
    auto stored = [&] { return db.one<std::optional<std::string>>("SELECT fund_config FROM modules WHERE id = ?1", m).value(); };
    const std::string rule = R"({"kind":"monthly","amountFieldId":1,"startDateFieldId":2,"endDateFieldId":3})";

    set_rule(rule);
    // The result tells whether a rule was cleared. Field 4 is not used by the rule, so it is 0 and
    // the stored text stays exactly as it was.
    EXPECT_EQ(clear_fund_config_for_field(db, m, 4), 0);
    EXPECT_EQ(stored(), rule);
    EXPECT_EQ(clear_fund_config_for_field(db, m, 3), 1);  // the optional stop date takes the whole rule
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(clear_fund_config_for_field(db, m, 3), 0);  // NULL

    set_rule(R"({"kind":"one_time","amountFieldId":7,"payDateFieldId":8})");
    EXPECT_EQ(clear_fund_config_for_field(db, m, 8), 1);
    set_rule("{not json");
    // Text that cannot be parsed names no field, so it is left in place and not wiped.
    EXPECT_EQ(clear_fund_config_for_field(db, m, 1), 0);
    EXPECT_EQ(stored(), "{not json");
    // A module that does not exist also gives 0 and no error.
    EXPECT_EQ(clear_fund_config_for_field(db, 999, 1), 0);
}

// ---- Saved views ------------------------------------------------------------------------------

TEST(SavedViews, JsonTextCheck) {
    // Builds arrays inside one another, so nested(2) is "[[]]".
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct Case {
        // Owns its text, unlike the literal pointers in the other tables, because nested() returns
        // temporaries that would be gone by the time the loop runs.
        std::string text;
        bool ok;
    };
    // Any JSON value is allowed, not just objects, with plain whitespace around it; an ideographic
    // space is not JSON whitespace. The last two rows fix the depth limit: 127 levels pass and 128
    // fail.
    const Case cases[] = {
        {"null", true}, {"5", true},      {"\"x\"", true}, {" {} ", true}, {"\t[1,{\"a\":[]}]\r\n", true},
        {"", false},    {"{", false},     {"{} x", false}, {"{}{}", false}, {"nul", false},
        {"\u3000{}", false}, {nested(127), true}, {nested(128), false},
    };
    for (const Case& c : cases) {
        try {
            // The label passed in becomes the start of the error message checked below.
            check_json_text(c.text, "筛选条件");
            EXPECT_TRUE(c.ok) << c.text;
        } catch (const AppError& e) {
            EXPECT_FALSE(c.ok) << c.text;
            EXPECT_EQ(e.status, 400);
            EXPECT_EQ(e.message, "筛选条件 不是合法 JSON");
        }
    }
}

TEST(SavedViews, BodyDefaultsAndTypes) {
    ModuleViewReq r = http::decode_json_text<ModuleViewReq>(R"({"name":"常用"})");
    // These members hold JSON as text, so the defaults are the strings for an empty object and an
    // empty array.
    EXPECT_EQ(r.filters_json, "{}");
    EXPECT_EQ(r.date_ranges_json, "{}");
    EXPECT_EQ(r.hidden_field_ids, "[]");
    EXPECT_FALSE(r.grouped_mode);
    EXPECT_FALSE(r.is_default);
    // Types are not converted: filtersJson must be a string containing JSON and not an object,
    // isDefault does not take 1 for true, and name does not take null.
    for (const char* bad : {R"({"filtersJson":{}})", R"({"isDefault":1})", R"({"name":null})"})
        EXPECT_THROW(http::decode_json_text<ModuleViewReq>(bad), http::JsonTextError) << bad;
}

TEST_F(FieldDb, SavedViewRowsAndLookups) {
    std::int64_t m = add_module(db, "户籍");
    // Numbering starts at 1 for a module without views.
    EXPECT_EQ(next_view_sort_order(db, m), 1);
    // The SQL binds grouped before sort_order, the reverse of the parameter order here, so take
    // care when changing either list.
    auto add_view = [&](std::int64_t sort_order, std::int64_t grouped) {
        db.exec("INSERT INTO module_views (module_id, name, filters_json, grouped_mode, sort_order, created_at, updated_at) "
                "VALUES (?1, '视图', ' {} ', ?2, ?3, 'c', 'u')",
                m, grouped, sort_order);
        return db.last_insert_rowid();
    };
    std::int64_t v = add_view(3, 2);
    add_view(7, 0);
    // The next position follows the highest one in use, 7 + 1 = 8, not the number of views, which
    // would give 3.
    EXPECT_EQ(next_view_sort_order(db, m), 8);

    // view_row_json reads the current row, so the query selects the shared column list and must be
    // stepped first.
    sql::Statement st = db.query(std::string("SELECT ") + VIEW_COLUMNS + " FROM module_views WHERE id = ?1", v);
    ASSERT_TRUE(st.step());
    // The filter text comes back with its spaces, showing that it is passed on as stored and not
    // parsed and rewritten. The stored grouped mode of 2 reads as true.
    EXPECT_EQ(dump_json(view_row_json(st)),
              R"({"createdAt":"c","dateRangesJson":"{}","filtersJson":" {} ","groupedMode":true,"hiddenFieldIds":"[]","id":)" +
                  std::to_string(v) + R"(,"isDefault":false,"moduleId":)" + std::to_string(m) +
                  R"(,"name":"视图","sortOrder":3,"updatedAt":"u"})");

    EXPECT_EQ(view_owner(db, v), m);
    EXPECT_EQ(view_owner_and_name(db, v), std::make_pair(m, std::string("视图")));

    // Existence does not depend on status, so a disabled module still passes; the 404 comes after
    // the row is deleted.
    db.exec("UPDATE modules SET status = 'disabled' WHERE id = ?1", m);
    EXPECT_NO_THROW(check_module_exists(db, m));
    db.exec("DELETE FROM modules WHERE id = ?1", m);
    try {
        check_module_exists(db, m);
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.status, 404);
        EXPECT_EQ(e.message, "模块不存在");
    }
    // The module's views went with it.
    EXPECT_FALSE(view_owner(db, v).has_value());
    EXPECT_FALSE(view_owner_and_name(db, v).has_value());
}

}  // namespace fields_test
