/*
 * Checks the record routes end to end and a few of their helpers directly: listing, filtering,
 * sorting, grouping, searching, suggestions, the family view and record folders. Most tests start
 * their own TestServer, build registers and records straight in its database, then call the HTTP
 * routes and compare the JSON replies. Expected rows are written as positions in the list of
 * inserted ids, which pick turns into real ids. Steps inside a test build on each other: later
 * expectations count on earlier writes, and store_raw comes after the last write because it
 * removes a trigger for good.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include <string>
#include <tuple>
#include <vector>

#include "http/decode.hpp"
#include "server/core/state.hpp"
#include "server/records/record_edit.hpp"
#include "server/records/record_filters.hpp"
#include "server/records/record_import.hpp"
#include "server/records/record_list.hpp"
#include "server/records/record_totals.hpp"
#include "server/records/records.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"

namespace record_list_test {

using nlohmann::json;
using testing_support::body_of;
using testing_support::message_of;
using testing_support::TestServer;
using testing_support::add_field;
using testing_support::add_module;
using testing_support::field_key;

namespace {

// A module as the tests see it: keys holds the field keys in the order the fields were given to
// make_register, so keys[0] belongs to the first tuple. Records are written and queried by these
// keys.
struct Register {
    std::int64_t id = 0;
    std::vector<std::string> keys;
    std::string path(const std::string& rest = "") const { return "/api/modules/" + std::to_string(id) + rest; }
};

// A module with fields (type, name, shown in list), made straight in the database.
Register make_register(AppState& state, const std::vector<std::tuple<std::string, std::string, bool>>& fields,
                       const std::string& name = "村民", const std::string& status = "active") {
    // The lock is held until the function returns, so the module and its fields are built under
    // one hold of the shared connection.
    auto db = state.lock_db();
    Register r;
    r.id = add_module(*db, name, {.status = status});
    // Incremented before use, so the first field gets sort_order 1. Each field receives the same
    // two options whatever its type, which lets select fields use 一组 and 二组 without further setup.
    int order = 0;
    for (const auto& [type, field_name, shown] : fields)
        r.keys.push_back(
            field_key(add_field(*db, r.id, field_name, type,
                                {.sort_order = ++order, .options = R"(["一组","二组"])", .show_in_list = shown})));
    return r;
}

// Inserts one record and returns its id. The data object is keyed by the entries of r.keys, not by
// field names.
std::int64_t add(AppState& state, const Register& r, const json& data) {
    return testing_support::add_record(state, r.id, data, {.updated_at = "u"});
}

// Stored data that is not JSON; the full-text trigger would refuse it, so it is written past it.
void store_raw(AppState& state, std::int64_t id, const std::string& data) {
    // The trigger is not put back, and the DROP has no IF EXISTS, so a second call on the same
    // database would make SQLite report an error. Search results for later updates can't be relied
    // on either.
    auto db = state.lock_db();
    db->exec_script("DROP TRIGGER trg_module_records_fts_au");
    db->exec("UPDATE module_records SET data = ?2 WHERE id = ?1", id, data);
}

// Percent-encodes a query value byte by byte, so a UTF-8 character becomes several escapes: 一 is
// E4 B8 80 and comes out as %E4%B8%80. A space becomes %20 and a literal % becomes %25.
std::string enc(const std::string& s) {
    std::string out;
    const char* hex = "0123456789ABCDEF";
    // The unsigned type is needed twice: std::isalnum is undefined for negative values, and a
    // negative byte shifted right would index before the start of hex.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The reply of the module's list for the query, which must be 200.
json list_reply(TestServer& server, const Register& reg, const std::string& query) {
    // EXPECT is used because ASSERT can only return from a void function. After a failed status
    // the body is therefore still parsed and returned.
    auto r = server.call("GET", reg.path("/records?" + query));
    EXPECT_EQ(r.status, 200u) << query << r.body;
    return body_of(r);
}

// ids[i] for each i of picks, in order.
std::vector<std::int64_t> pick(const std::vector<std::int64_t>& ids, const std::vector<int>& picks) {
    std::vector<std::int64_t> out;
    // at() throws on a position outside ids, so a mistyped expectation fails instead of reading
    // past the vector.
    for (int i : picks) out.push_back(ids.at(static_cast<std::size_t>(i)));
    return out;
}

// Works on any object with a records array, so it serves both a list reply and a single module's
// entry in the search results.
std::vector<std::int64_t> ids_of(const json& reply) {
    std::vector<std::int64_t> ids;
    for (const auto& r : reply["records"]) ids.push_back(r["id"]);
    return ids;
}

}  // namespace

// Pins how request bodies are read: which members may be absent, where null is accepted, and that
// numbers are not converted from other types.
TEST(RecordBodies, ReadingRules) {
    // An explicit null is a real value here and is kept, whereas refused[0], which leaves value
    // out altogether, is rejected.
    auto bulk = http::decode_json_text<BulkUpdateBody>(R"({"ids": [1], "fieldKey": "f2", "value": null})");
    EXPECT_TRUE(bulk.value.is_null());
    // A body may also be an array that gives the members by position: ids, then fieldKey, then
    // value. The short form in refused[5] lacks the third and is rejected.
    EXPECT_EQ(http::decode_json_text<BulkUpdateBody>(R"([[3, 4], "f2", {"a": 1}])").ids, (std::vector<std::int64_t>{3, 4}));
    // For a note, absent members read as empty strings, but an explicit null, as in refused[1], is
    // an error.
    auto note = http::decode_json_text<NoteReq>("{}");
    EXPECT_EQ(note.visit_date + note.content, "");
    EXPECT_EQ(http::decode_json_text<IdsBody>(R"({"ids": []})").ids.size(), 0u);
    // The body type matters as much as the text: {} is valid for NoteReq above but not for
    // BulkDeleteBody, which needs ids. Neither 2.5 nor the string "1" passes as an id.
    const char* refused[] = {R"({"ids": [1], "fieldKey": "f2"})", R"({"visitDate": null})", R"({"ids": [1, 2.5]})",
                             R"({"ids": ["1"]})", "{}", R"([[1], "f2"])"};
    EXPECT_THROW(http::decode_json_text<BulkUpdateBody>(refused[0]), http::JsonTextError);
    EXPECT_THROW(http::decode_json_text<NoteReq>(refused[1]), http::JsonTextError);
    EXPECT_THROW(http::decode_json_text<IdsBody>(refused[2]), http::JsonTextError);
    EXPECT_THROW(http::decode_json_text<BulkDeleteBody>(refused[3]), http::JsonTextError);
    EXPECT_THROW(http::decode_json_text<BulkDeleteBody>(refused[4]), http::JsonTextError);
    EXPECT_THROW(http::decode_json_text<BulkUpdateBody>(refused[5]), http::JsonTextError);
}

TEST(RecordRows, Helpers) {
    // The numbers come from the position, not the value, and begin at ?2, so ?1 stays free for
    // another argument.
    EXPECT_EQ(numbered_placeholders({7, 8, 9}), (std::vector<std::string>{"?2", "?3", "?4"}));
    // Anything that is not a string is dropped rather than converted, so the 3 does not become
    // "3".
    EXPECT_EQ(non_empty_texts(json{"a", "", 3, nullptr}), std::vector<std::string>{"a"});
    EXPECT_EQ(non_empty_names({"", "b"}), std::vector<std::string>{"b"});
    EXPECT_EQ(repeat_like_condition("x", 2), (std::vector<std::string>(2, "x LIKE ? ESCAPE '\\'")));
    // The first entry's id is the floating-point 7.0. The json library treats 7.0 and 7 as equal,
    // so the lookup has to look at the number's type to skip it and reach the entry named b.
    std::vector<json> fields = {json{{"id", 7.0}}, json{{"id", 7}, {"name", "b"}}};
    ASSERT_NE(find_field_by_id(fields, 7), nullptr);
    EXPECT_EQ((*find_field_by_id(fields, 7))["name"], "b");

    auto conn = sql::Connection::open(":memory:");
    // UNION ALL keeps the rows as written, one per kind of value. NULL and the empty text are left
    // out of the suggestions, 3.0 loses its fraction, and 1e20, which does not fit in 64 bits, is
    // still written out in full digits rather than with an exponent.
    auto st = conn.query("SELECT 12 UNION ALL SELECT 3.5 UNION ALL SELECT 3.0 UNION ALL SELECT NULL UNION ALL SELECT '' "
                         "UNION ALL SELECT 'x' UNION ALL SELECT 0.1 UNION ALL SELECT 1e20");
    EXPECT_EQ(collect_suggestions(st), (std::vector<std::string>{"12", "3.5", "3", "x", "0.1", "100000000000000000000"}));

    // Builds a row of record id and stored data, then turns it into a member whose f1 value is
    // compared with the given card number.
    auto member = [&](const std::string& data, const std::string& idcard) {
        auto row = conn.query("SELECT 5, ?1", data);
        row.step();
        return household_member_json(row, "f1", idcard);
    };
    // The comparison is exact: a lower-case x differs from X, and the number 5 does not equal the
    // text "5".
    EXPECT_TRUE(member(R"({"f1":"11010119900307453X"})", "11010119900307453X")["isSelf"]);
    EXPECT_FALSE(member(R"({"f1":"11010119900307453x"})", "11010119900307453X")["isSelf"]);
    EXPECT_FALSE(member(R"({"f1":5})", "5")["isSelf"]);
    // Unreadable data must not throw, since one such record would otherwise spoil a whole
    // household; it gives null data and is not taken for the person.
    json bad = member("not json", "x");
    EXPECT_TRUE(bad["data"].is_null());
    EXPECT_FALSE(bad["isSelf"]);

    // The fifth column is the folder path, where NULL is normal and is passed on as null. A NULL
    // in the second column, the data text, is an error instead.
    auto row = conn.query("SELECT 1, 'x', 'c', 'u', NULL");
    row.step();
    EXPECT_TRUE(list_row_to_json(read_list_row(row), nullptr)["folderPath"].is_null());
    auto null_text = conn.query("SELECT 1, NULL, 'c', 'u', NULL");
    null_text.step();
    EXPECT_THROW(read_list_row(null_text), sql::Error);
}

TEST(RecordList, PagingCountingAndTheCachedTotal) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名", true}});
    std::vector<std::int64_t> ids;
    // With 25 records the default page of 20 is full and leaves a remainder, so a wrong page size
    // shows in the row count.
    for (int i = 0; i < 25; ++i) ids.push_back(add(state, reg, {{reg.keys[0], "人" + std::to_string(i)}}));

    struct Case {
        std::string query;
        std::int64_t page;
        std::size_t rows;
    };
    // Page values that are below 1 or unreadable fall back to 1, and an unreadable page size falls
    // back to 20, while a size of 0 is raised to 1. %2B2 decodes to +2 and reads as 2. Page 3 of
    // 10 skips 20 rows and leaves 5. In the last case the row offset would exceed 64 bits, and the
    // reply must still be an empty page that repeats the page number.
    const Case cases[] = {
        {"", 1, 20},          {"?page=0", 1, 20},       {"?page=abc", 1, 20},       {"?page=-3", 1, 20},
        {"?pageSize=0", 1, 1}, {"?pageSize=5000", 1, 25}, {"?pageSize=abc", 1, 20},  {"?page=%2B2&pageSize=10", 2, 10},
        {"?page=3&pageSize=10", 3, 5}, {"?page=9223372036854775807&pageSize=1000", 9223372036854775807, 0},
    };
    for (const auto& c : cases) {
        auto r = server.call("GET", reg.path("/records" + c.query));
        ASSERT_EQ(r.status, 200u) << c.query << r.body;
        json body = body_of(r);
        EXPECT_EQ(body["page"], c.page) << c.query;
        EXPECT_EQ(body["records"].size(), c.rows) << c.query;
        EXPECT_EQ(body["total"], 25) << c.query;
        EXPECT_TRUE(body["groupCount"].is_null());
        EXPECT_FALSE(body.contains("pageSize"));
    }
    // The module's default order: newest first.
    EXPECT_EQ(ids_of(body_of(server.call("GET", reg.path("/records?pageSize=1"))))[0], ids.back());

    // The total follows writes of the shared connection and of any other connection.
    auto total = [&] { return body_of(server.call("GET", reg.path("/records")))["total"].get<std::int64_t>(); };
    // The total has been asked for many times by now, so a kept count that missed one of the
    // following writes would show up as an old number.
    EXPECT_EQ(total(), 25);
    add(state, reg, {{reg.keys[0], "新"}});
    EXPECT_EQ(total(), 26);
    {
        // Opens the same database file separately, so the shared connection does not see this
        // write as its own. The timeout makes it wait up to five seconds for a lock, and the block
        // closes it before the next request.
        auto other = sql::Connection::open(state.data_dir / "data.db");
        other.busy_timeout(5000);
        other.exec("UPDATE module_records SET deleted_at = 'x' WHERE id IN (?1, ?2)", ids[0], ids[1]);
    }
    EXPECT_EQ(total(), 24);
    // Dropping the kept totals forces a new count, which must agree with the number just answered.
    record_totals(state).clear();
    EXPECT_EQ(total(), 24);

    // The calls above carry no account headers and are let through; from here the permissions of
    // the named account decide. The view permission for this one module is enough to list it.
    auto viewer = server.account("viewer", "user", {"module:" + std::to_string(reg.id) + ":view"});
    EXPECT_EQ(server.call("GET", reg.path("/records"), viewer).status, 200u);
    auto stranger = server.account("stranger", "user");
    EXPECT_EQ(message_of(server.call("GET", reg.path("/records"), stranger)), "没有权限执行此操作");
    EXPECT_EQ(message_of(server.call("GET", "/api/modules/99999/records")), "模块不存在或已被删除");
}

TEST(RecordList, FiltersSortGroupsAndFiles) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "编号", true}, {"select", "组", true}, {"file", "附件", true}});
    const std::string k = reg.keys[0], g = reg.keys[1], f = reg.keys[2];
    json file = json::array({{{"name", "a.png"}, {"dataUrl", "data:image/png;base64,AAAA"}, {"size", 3}}});
    // Sort samples in insertion order: 10, 9, abc, -3, .5, +7, "", missing.
    std::vector<json> values = {"10", "9", "abc", "-3", ".5", "+7", "", nullptr};
    const char* groups[] = {"二组", "一组", "二组", nullptr, "一组", "", "一组", nullptr};
    std::vector<std::int64_t> ids;
    // A nullptr leaves the key out of the record, while "" is stored as an empty value. The
    // difference matters for grouping further down, though not for sorting.
    for (std::size_t i = 0; i < values.size(); ++i) {
        json data = {{f, file}};
        if (!values[i].is_null()) data[k] = values[i];
        if (groups[i]) data[g] = groups[i];
        ids.push_back(add(state, reg, data));
    }
    auto list = [&](const std::string& q) { return list_reply(server, reg, "pageSize=100&" + q); };
    auto by = [&](const std::vector<int>& idx) { return pick(ids, idx); };
    // Empty values ("" and missing alike) come last both ways, among themselves by id.
    auto sorted = [&](const std::string& q) { return ids_of(list(q)); };
    // Values that read as numbers are ordered by size, so 9 comes before 10 and .5 and +7 count as
    // numbers. Text such as abc follows the numbers in both directions. Only the lower-case desc
    // reverses the order; DESC is read as ascending.
    const std::pair<std::string, std::vector<int>> orders[] = {
        {"sort=" + k, {3, 4, 5, 1, 0, 2, 6, 7}},
        {"sort=" + k + "&order=desc", {0, 1, 5, 4, 3, 2, 6, 7}},
        {"sort=" + k + "&order=DESC", {3, 4, 5, 1, 0, 2, 6, 7}},
        // A select field: missing (3, 7) and "" (5) interleave by id.
        {"sort=" + g, {1, 4, 6, 0, 2, 3, 5, 7}},
        {"sort=" + g + "&order=desc", {0, 2, 1, 4, 6, 3, 5, 7}},
    };
    for (const auto& [q, expected] : orders) EXPECT_EQ(sorted(q), by(expected)) << q;
    // A file field cannot be sorted: the default order (newest first) stands.
    EXPECT_EQ(ids_of(list("sort=" + f)), by({7, 6, 5, 4, 3, 2, 1, 0}));

    // Grouping treats empty values differently from sorting: "" comes first and only missing
    // values go last. Within one group the rows run by ascending id.
    json grouped = list("groupField=" + g);
    // Only 一组 and 二组 are counted; neither "" nor a missing value makes a group.
    EXPECT_EQ(grouped["groupCount"], 2);
    EXPECT_EQ(ids_of(grouped), by({5, 1, 4, 6, 0, 2, 3, 7}));  // "" < 一组 < 二组 by bytes; NULL last
    // When a sort is given as well, it alone decides the order, which equals the plain sort above.
    // The grouping then only adds its count.
    json grouped_sorted = list("groupField=" + g + "&sort=" + k);
    EXPECT_EQ(grouped_sorted["groupCount"], 2);
    EXPECT_EQ(sorted("groupField=" + g + "&sort=" + k), by({3, 4, 5, 1, 0, 2, 6, 7}));
    // An unknown group field is ignored and leaves the count null, as if none had been asked for.
    EXPECT_TRUE(list("groupField=nothing")["groupCount"].is_null());

    // Positions 1, 4 and 6 hold 一组, hence 3. Filters that are not a JSON object, or not JSON at
    // all, are ignored and all 8 records are listed.
    json filters = {{g, {{"value", "一组"}}}};
    EXPECT_EQ(list("filters=" + enc(filters.dump()))["total"], 3);
    EXPECT_EQ(list("filters=" + enc("[1]"))["total"], 8);
    EXPECT_EQ(list("filters=notjson")["total"], 8);

    // File contents are left out of lists unless withFiles is exactly 1; the word true does not
    // count. Position 0 is the newest record, and it holds a file like all the others.
    EXPECT_FALSE(list("")["records"][0]["data"][f][0].contains("dataUrl"));
    EXPECT_FALSE(list("withFiles=true")["records"][0]["data"][f][0].contains("dataUrl"));
    EXPECT_TRUE(list("withFiles=1")["records"][0]["data"][f][0].contains("dataUrl"));

    // A record whose data is not JSON is listed as null, and filters and sorts still answer.
    store_raw(state, ids[0], "{broken");
    json all = list("sort=" + k);
    EXPECT_EQ(all["total"], 8);
    // Its value reads as missing and sorts among the empties by id, in both directions.
    EXPECT_EQ(ids_of(all), by({3, 4, 5, 1, 2, 0, 6, 7}));
    EXPECT_EQ(sorted("sort=" + k + "&order=desc"), by({1, 5, 4, 3, 2, 0, 6, 7}));
    // Index 5 is where the damaged record landed in the ascending order above: four numbers, then
    // abc, then ids[0].
    EXPECT_TRUE(all["records"][5]["data"].is_null());
    // The damaged record held 二组, so the three 一组 matches are untouched. The group count stays 2
    // because position 2 still holds 二组.
    EXPECT_EQ(list("filters=" + enc(filters.dump()))["total"], 3);
    EXPECT_EQ(list("groupField=" + g)["groupCount"], 2);
}

// Filtered and grouped lists: the total and the page together, the same counts for the next
// pages of one filter, and fresh counts after every kind of write.
TEST(RecordList, FilteredTotalsAndPagesAcrossWrites) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名", true}, {"select", "组", true}, {"date", "生日", true}});
    const std::string n = reg.keys[0], g = reg.keys[1], b = reg.keys[2];
    const std::pair<const char*, const char*> fixture[] = {  // group and birth date; nullptr: missing
        {"一组", "1990-01-05"}, {"二组", "1985-03-01"}, {"一组", ""},           {"一组", "2001-07-30"}, {"二组", "1990-01-05"},
        {"一组", nullptr},      {"一组", "1975-12-12"}, {nullptr, "1999-09-09"}, {"一组", "1990-01-05"}};
    std::vector<std::int64_t> ids;
    for (const auto& [group, birth] : fixture) {
        // ids has not yet grown for this record, so its size is the record's own position: names
        // run from 人0 to 人8 and sort in the same order.
        json data = {{n, "人" + std::to_string(ids.size())}};
        if (group) data[g] = group;
        if (birth) data[b] = birth;
        ids.push_back(add(state, reg, data));
    }
    auto list = [&](const std::string& q) { return list_reply(server, reg, q); };
    auto by = [&](const std::vector<int>& idx) { return pick(ids, idx); };
    auto filter = [](const json& f) { return "filters=" + enc(f.dump()); };
    const std::string one = filter({{g, {{"value", "一组"}}}});
    const std::string by_birth_desc = "&sort=" + b + "&order=desc";

    // group_count defaults to null, which is what the reply must carry when the query names no
    // group field.
    struct Case {
        std::string query;
        std::int64_t total;
        std::vector<int> rows;
        json group_count = nullptr;
    };
    // Grouping 一组 by birth gives the empty date first, then 1975, the two of 1990, and 2001, with
    // three distinct dates counted. With a sort added, all nine records run 3, 7, 0, 4, 8, 1, 6,
    // 2, 5, so page two of four is 8, 1, 6, 2. A start of 1990-01-01 drops empty and missing dates
    // and keeps 0, 3, 4, 7, 8, so the third page of two holds only 8.
    const Case cases[] = {
        // 一组 by birth date, newest first, empty dates last by id; pages 1 to 3 (past the end).
        {one + by_birth_desc + "&pageSize=4", 6, {3, 0, 8, 6}},
        {one + by_birth_desc + "&pageSize=4&page=2", 6, {2, 5}},
        {one + by_birth_desc + "&pageSize=4&page=3", 6, {}},
        {one + "&sort=" + b + "&pageSize=4", 6, {6, 0, 8, 3}},
        {one + "&pageSize=4", 6, {8, 6, 5, 3}},  // the default order, newest first
        {one + "&groupField=" + b + "&pageSize=4", 6, {2, 6, 0, 8}, 3},
        {"groupField=" + g + by_birth_desc + "&pageSize=4&page=2", 9, {8, 1, 6, 2}, 2},
        {filter({{g, {{"value", {"一组", "二组"}}}}}) + by_birth_desc + "&pageSize=3&page=2", 8, {8, 1, 6}},
        {filter({{b, {{"start", "1990-01-01"}}}}) + "&sort=" + n + "&pageSize=2&page=3", 5, {8}},
        {filter({{g, {{"value", "三组"}}}}) + "&sort=" + b, 0, {}},
        {filter({{g, {{"value", "三组"}}}}) + "&sort=" + b + "&page=2", 0, {}},
    };
    // Each case twice: counted, then from the counts kept for that filter.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            json reply = list(c.query);
            EXPECT_EQ(reply["total"], c.total) << c.query;
            EXPECT_EQ(ids_of(reply), by(c.rows)) << c.query;
            EXPECT_EQ(reply["groupCount"], c.group_count) << c.query;
        }

    // The next page after each write: a create, a delete, a restore from the bin, a field change
    // that rewrites stored values, and a write by another connection.
    const std::string second = one + by_birth_desc + "&pageSize=4&page=2";
    // Asks for page one first and drops the reply, so page two is requested the way someone paging
    // forward would, when counts for this filter may already be kept. Returns the total with the
    // ids of page two.
    auto page_two = [&] {
        list(one + by_birth_desc + "&pageSize=4");
        json reply = list(second);
        return std::pair{reply["total"].get<std::int64_t>(), ids_of(reply)};
    };
    using Page = std::pair<std::int64_t, std::vector<std::int64_t>>;
    EXPECT_EQ(page_two(), (Page{6, by({2, 5})}));
    // The birth date of 2010 puts the new record at the top, which pushes position 6 from the end
    // of page one to the start of page two.
    auto created = server.call_json("POST", reg.path("/records"), {{"data", {{g, "一组"}, {b, "2010-01-01"}}}});
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::int64_t added = body_of(created)["id"].get<std::int64_t>();
    EXPECT_EQ(page_two(), (Page{7, by({6, 2, 5})}));
    // Deleting through the route only moves the record to the bin, which is why the restore below
    // can bring back the same id and the same page.
    ASSERT_EQ(server.call("DELETE", "/api/records/" + std::to_string(added)).status, 200u);
    EXPECT_EQ(page_two(), (Page{6, by({2, 5})}));
    ASSERT_EQ(server.call_json("POST", reg.path("/trash/restore"), {{"ids", {added}}}).status, 200u);
    EXPECT_EQ(page_two(), (Page{7, by({6, 2, 5})}));
    {
        // Position 6 has the oldest date of the filtered records, so removing it leaves 2 and 5,
        // with no date, as the whole second page.
        auto other = sql::Connection::open(state.data_dir / "data.db");
        other.busy_timeout(5000);
        other.exec("UPDATE module_records SET deleted_at = 'x' WHERE id = ?1", ids[6]);
    }
    EXPECT_EQ(page_two(), (Page{6, by({2, 5})}));
    // The field key is the letter f followed by the field id, so dropping the first character
    // gives the id for the route. The rename also changes the values stored in records, which
    // leaves the 一组 filter with nothing to match.
    auto renamed = server.call_json("POST", "/api/fields/" + g.substr(1) + "/rename-option",
                                    {{"oldValue", "一组"}, {"newValue", "二组"}});
    ASSERT_EQ(renamed.status, 200u) << renamed.body;
    EXPECT_EQ(page_two(), (Page{0, {}}));
    const std::string two = filter({{g, {{"value", "二组"}}}}) + by_birth_desc;
    // Six records renamed from 一组, including the created one, join the two that already held 二组.
    EXPECT_EQ(list(two)["total"], 8);

    // A record whose data is not JSON matches no filter, and the one-pass list still answers.
    store_raw(state, ids[1], "{broken");
    json reply = list(two);
    EXPECT_EQ(reply["total"], 7);
    // Position 1 is missing because its data was just damaged. The created record is not in ids,
    // so it is put in front separately; its 2010 date is the newest.
    std::vector<std::int64_t> expected = by({3, 0, 4, 8, 2, 5});
    expected.insert(expected.begin(), added);
    EXPECT_EQ(ids_of(reply), expected);
}

TEST(RecordSearch, FullTextInListAndSearch) {
    TestServer server;
    auto& state = server.state();
    // 空 is left empty in the second record and 附件 is not shown in the list, so both test what the
    // search summary leaves out.
    Register people = make_register(state, {{"text", "姓名", true}, {"text", "空", true}, {"number", "年龄", true},
                                            {"text", "备注", true}, {"file", "附件", false}});
    add(state, people, {{people.keys[0], "张三"}, {people.keys[3], "备注张三"}});
    std::int64_t li = add(state, people, {{people.keys[0], "李四"}, {people.keys[1], ""}, {people.keys[2], 42},
                                          {people.keys[3], "第四项"},
                                          {people.keys[4], json::array({{{"name", "a"}, {"dataUrl", "data:x"}}})}});
    struct Case {
        std::string q;
        int found;
    };
    // Terms match from the start of a value, in characters, full pinyin or initials and in either
    // case: 张, zhang and zs find 张三, but 三 and san, which come later in it, do not. Quotes,
    // hyphens and AND must not upset the full-text query syntax. Input made only of brackets,
    // stars or spaces leaves no term, so the list stays unfiltered with 2 records.
    const Case cases[] = {{"张", 1}, {"zs", 1}, {"zhang", 1}, {"ZS", 1}, {"三", 0}, {"san", 0}, {"张 三", 0},
                          {"2024-01-01", 0}, {"138-1234", 0}, {"O'Brien", 0}, {"a AND", 0}, {"()", 2}, {"**", 2},
                          {" \u3000", 2}};
    for (const auto& c : cases) {
        auto r = server.call("GET", people.path("/records?q=" + enc(c.q)));
        ASSERT_EQ(r.status, 200u) << c.q << r.body;
        EXPECT_EQ(body_of(r)["total"], c.found) << c.q;
        auto s = server.call("GET", "/api/search?q=" + enc(c.q));
        ASSERT_EQ(s.status, 200u) << c.q << s.body;
        json results = body_of(s)["results"];
        // A search with nothing left to look for is empty, not everything.
        int expected = c.q == "()" || c.q == "**" || c.q == " \u3000" ? 0 : c.found;
        // A module without hits is absent from the results rather than listed with 0, so an empty
        // array stands for no matches.
        EXPECT_EQ(results.empty() ? 0 : results[0]["count"].get<int>(), expected) << c.q;
    }

    json hit = body_of(server.call("GET", "/api/search?q=ls"))["results"][0];
    EXPECT_EQ(hit["moduleId"], people.id);
    EXPECT_EQ(hit["moduleName"], "村民");
    EXPECT_EQ(hit["records"][0]["id"], li);
    // The empty 空 is skipped instead of leaving a gap between separators, and the summary ends
    // before 备注 although that field has a value.
    EXPECT_EQ(hit["records"][0]["summary"], "李四 / 42");

    // Count with the five highest ids; disabled, trash-only and unviewable registers stay out.
    Register many = make_register(state, {{"text", "名", true}}, "名册");
    // Twelve matches exceed the five records returned per module, so the count has to be taken
    // separately from the returned rows.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(add(state, many, {{many.keys[0], "王五"}}));
    Register off = make_register(state, {{"text", "名", true}}, "停用", "disabled");
    add(state, off, {{off.keys[0], "王五"}});
    Register binned = make_register(state, {{"text", "名", true}}, "回收");
    std::int64_t gone = add(state, binned, {{binned.keys[0], "王五"}});
    {
        auto db = state.lock_db();
        db->exec("UPDATE module_records SET deleted_at = 'x' WHERE id = ?1", gone);
    }
    json results = body_of(server.call("GET", "/api/search?q=" + enc("王")))["results"];
    // The disabled and binned registers hold the same name, so a single result shows that both
    // were left out.
    ASSERT_EQ(results.size(), 1u) << results;
    EXPECT_EQ(results[0]["count"], 12);
    EXPECT_EQ(ids_of(results[0]), (std::vector<std::int64_t>{ids[11], ids[10], ids[9], ids[8], ids[7]}));
    // This account may view only the first register: the 王 matches are in another one and vanish
    // for it, while zs still finds its record.
    auto stranger = server.account("stranger", "user", {"module:" + std::to_string(people.id) + ":view"});
    EXPECT_TRUE(body_of(server.call("GET", "/api/search?q=" + enc("王"), stranger))["results"].empty());
    EXPECT_EQ(body_of(server.call("GET", "/api/search?q=zs", stranger))["results"].size(), 1u);
    EXPECT_TRUE(body_of(server.call("GET", "/api/search"))["results"].empty());
}

TEST(RecordSuggestions, PrefixValues) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "村", true}, {"number", "号", true}});
    const std::string t = reg.keys[0], n = reg.keys[1];
    // Fifteen different values from 村100 to 村114 are more than the twelve suggestions a reply
    // holds.
    for (int i = 0; i < 15; ++i) add(state, reg, {{t, "村" + std::to_string(100 + i)}});
    add(state, reg, {{t, "村100"}, {n, 12}});
    add(state, reg, {{n, 125}});
    // Together with 500 this checks that % is taken literally: as a LIKE wildcard, the query 50%
    // would match 500 too.
    add(state, reg, {{t, "50%_off"}});
    add(state, reg, {{t, "500"}});
    std::int64_t binned = add(state, reg, {{t, "回收站的值"}});
    {
        auto db = state.lock_db();
        db->exec("UPDATE module_records SET deleted_at = 'x' WHERE id = ?1", binned);
    }
    auto suggest = [&](const std::string& key, const std::string& q, const testing_support::HeaderList& h = {}) {
        return server.call("GET", reg.path("/field-suggest?key=" + key + "&q=" + enc(q)), h);
    };
    json twelve = body_of(suggest(t, "村"))["suggestions"];
    ASSERT_EQ(twelve.size(), 12u);
    EXPECT_EQ(twelve[0], "村100");
    // Numbers are matched by their leading digits and come back as text.
    EXPECT_EQ(body_of(suggest(n, "12"))["suggestions"], json({"12", "125"}));
    EXPECT_EQ(body_of(suggest(t, "50%"))["suggestions"], json({"50%_off"}));
    EXPECT_TRUE(body_of(suggest(t, "回收"))["suggestions"].empty());
    // A key must be a lower-case f followed by digits only: these have no digits, a capital letter
    // and a trailing letter.
    for (const char* key : {"f", "F12", "f12a"}) EXPECT_EQ(message_of(suggest(key, "x")), "字段标识不合法") << key;
    // A blank query is answered with an empty list before the field is looked up, so the unknown
    // field is reported only when there is something to search for.
    EXPECT_EQ(body_of(suggest("f99999", " "))["suggestions"], json::array());
    EXPECT_EQ(message_of(suggest("f99999", "x")), "字段不存在");
    auto stranger = server.account("stranger", "user");
    // The permission check comes before the blank-query answer: even an empty q is refused for an
    // account without access.
    EXPECT_EQ(suggest(t, "", stranger).status, 403u);
    EXPECT_EQ(server.call("GET", reg.path("/field-suggest?q=x")).status, 400u);
}

TEST(RecordFamily, Outcomes) {
    TestServer server;
    auto& state = server.state();
    Register fam = make_register(state, {{"text", "姓名", true}, {"idcard", "身份证号", true}, {"text", "户号", true}}, "户籍");
    Register other = make_register(state, {{"text", "姓名", true}, {"idcard", "身份证", true}}, "低保");
    Register plain = make_register(state, {{"text", "姓名", true}}, "杂项");
    const std::string id1 = "11010119900307453X", id2 = "110101199003074521";
    std::int64_t a = add(state, fam, {{fam.keys[0], "张三"}, {fam.keys[1], id1}, {fam.keys[2], "H1"}});
    std::int64_t b = add(state, fam, {{fam.keys[0], "张妻"}, {fam.keys[1], id2}, {fam.keys[2], "H1"}});
    add(state, fam, {{fam.keys[0], "别家"}, {fam.keys[1], "110101199003074530"}, {fam.keys[2], "H2"}});
    std::int64_t gone = add(state, fam, {{fam.keys[0], "已删"}, {fam.keys[2], "H1"}});
    std::int64_t mine = add(state, other, {{other.keys[1], id1}});
    std::int64_t lower = add(state, other, {{other.keys[1], "11010119900307453x"}});
    std::int64_t blank = add(state, other, {{other.keys[0], "无号"}});
    std::int64_t noidfield = add(state, plain, {{plain.keys[0], "某"}});
    auto family = [&](std::int64_t id, const testing_support::HeaderList& h = {}) {
        auto r = server.call("GET", "/api/records/" + std::to_string(id) + "/family", h);
        EXPECT_TRUE(r.status == 200u || r.status >= 400u);
        return r;
    };
    // Until the settings are stored, the family view is off for any request, so even an unknown
    // record id gets this answer instead of an error.
    EXPECT_EQ(body_of(family(99999)), json({{"enabled", false}}));

    // The stated return type is needed: std::stoll gives long long, which can be a different type
    // from std::int64_t, and the braced list of pairs below requires all its pairs to have one
    // type.
    auto field_id = [](const std::string& key) -> std::int64_t { return std::stoll(key.substr(1)); };
    {
        auto db = state.lock_db();
        for (auto [k, v] : {std::pair{"familyModuleId", fam.id}, std::pair{"familyIdcardFieldId", field_id(fam.keys[1])},
                            std::pair{"familyHouseholdFieldId", field_id(fam.keys[2])}})
            db->exec("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES (?1, ?2, 'x')", k, std::to_string(v));
        // This record shares household H1 and would be a third member if deleted records were not
        // left out.
        db->exec("UPDATE module_records SET deleted_at = 'x' WHERE id = ?1", gone);
    }
    // The record lies in another module. Its card number leads to the matching row in the family
    // module, that row gives household H1, and the members are the live rows sharing it, by id.
    // The one whose card number matches is marked as self.
    json view = body_of(family(mine));
    EXPECT_EQ(view["enabled"], true);
    EXPECT_EQ(view["household"], "H1");
    EXPECT_EQ(view["householdFieldKey"], fam.keys[2]);
    EXPECT_EQ(view["module"], json({{"id", fam.id}, {"name", "户籍"}}));
    EXPECT_EQ(view["fields"].size(), 3u);
    ASSERT_EQ(view["members"].size(), 2u);
    EXPECT_EQ(view["members"][0]["id"], a);
    EXPECT_EQ(view["members"][0]["isSelf"], true);
    EXPECT_EQ(view["members"][1]["id"], b);
    EXPECT_EQ(view["members"][1]["isSelf"], false);
    // A record of the family module itself can be the starting point too.
    EXPECT_EQ(body_of(family(a))["members"][0]["isSelf"], true);

    // The lower-case x keeps this number from matching the stored one, in line with the exact
    // comparison in household_member_json.
    EXPECT_EQ(body_of(family(lower))["reason"], "未在家庭成员表里找到本人");
    EXPECT_EQ(body_of(family(blank))["reason"], "本记录身份证号为空");
    EXPECT_EQ(body_of(family(noidfield))["reason"], "本模块没有身份证字段");
    EXPECT_EQ(message_of(family(gone)), "记录不存在");

    std::string m = std::to_string(other.id);
    // Without access to the family module the reply is the same as when the view is switched off,
    // with no reason given. Without access to the record's own module the request is refused
    // outright.
    auto only_other = server.account("other", "user", {"module:" + m + ":view"});
    EXPECT_EQ(body_of(family(mine, only_other)), json({{"enabled", false}}));
    EXPECT_EQ(family(a, only_other).status, 403u);
    auto both = server.account("both", "user", {"module:" + m + ":view", "module:" + std::to_string(fam.id) + ":view"});
    EXPECT_EQ(body_of(family(mine, both))["members"].size(), 2u);

    {
        auto db = state.lock_db();
        // The settings still name this field, so the view must notice that it has been deleted
        // instead of reading households from it.
        db->exec("UPDATE module_fields SET deleted_at = 'x' WHERE id = ?1", field_id(fam.keys[2]));
    }
    EXPECT_EQ(body_of(family(mine)), json({{"enabled", false}, {"reason", "字段配置失效"}}));
}

TEST(RecordFolders, SegmentCleaning) {
    // Each 字 takes three bytes in UTF-8, so the limit of 50 is shown to count characters, not
    // bytes, and cannot cut one in half.
    std::string sixty, fifty;
    for (int i = 0; i < 60; ++i) sixty += "字";
    for (int i = 0; i < 50; ++i) fifty += "字";
    // The results fit one pass that drops trailing dots and then trims spaces: "李四. ." loses its
    // last dot, then the space, and keeps the first dot. For the same reason ".. ." still yields
    // "..", and a name of forbidden characters yields nothing, so callers have to handle both
    // outcomes.
    const std::pair<std::string, std::string> cases[] = {
        {"王/五?", "王五"}, {"李四...", "李四"}, {"李四 ...", "李四"}, {"李四. .", "李四."},
        {".. .", ".."},     {"a.b", "a.b"},      {"\u3000张三 ", "张三"}, {"<>|", ""}, {sixty, fifty},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_folder_segment(in), out) << in;
}

TEST(RecordFolders, Route) {
    TestServer server;
    auto& state = server.state();
    Register reg = make_register(state, {{"text", "姓名", true}}, "户籍");
    std::int64_t id = add(state, reg, {{reg.keys[0], "张三"}});
    const std::string target = "/api/records/" + std::to_string(id) + "/folder";
    const std::string expected = "户籍/张三_" + std::to_string(id);
    const auto root = state.data_dir / "files";

    // The folder is named after the module, then the record's first value and its id. A repeated
    // call finds it and reports created as false with the same path.
    EXPECT_EQ(body_of(server.call("POST", target)), json({{"path", expected}, {"created", true}}));
    EXPECT_TRUE(std::filesystem::is_directory(root / "户籍" / ("张三_" + std::to_string(id))));
    EXPECT_EQ(body_of(server.call("POST", target)), json({{"path", expected}, {"created", false}}));
    EXPECT_EQ(body_of(server.call("GET", reg.path("/records")))["records"][0]["folderPath"], expected);

    const std::string m = std::to_string(reg.id);
    auto viewer = server.account("viewer", "user", {"module:" + m + ":view", "files:view"});
    // Opening an existing folder needs only the view permission for files; the next record has no
    // folder yet, and making one is refused to this account.
    EXPECT_EQ(server.call("POST", target, viewer).status, 200u);
    std::int64_t fresh = add(state, reg, {{reg.keys[0], "李四"}});
    EXPECT_EQ(message_of(server.call("POST", "/api/records/" + std::to_string(fresh) + "/folder", viewer)), "没有文件管理的此项权限");
    // Removes the directory but not the path stored with the record. The viewer is now refused,
    // since the directory would have to be made again.
    std::filesystem::remove_all(root / "户籍");
    EXPECT_EQ(server.call("POST", target, viewer).status, 403u);
    // Created stays false because the record already had its path; the directory is nevertheless
    // made again, as the next check shows.
    EXPECT_EQ(body_of(server.call("POST", target))["created"], false);
    EXPECT_TRUE(std::filesystem::is_directory(root / "户籍" / ("张三_" + std::to_string(id))));

    // A module named with dots only gets a neutral folder inside the file area.
    Register dots = make_register(state, {{"text", "姓名", true}}, ".. .");
    std::int64_t d = add(state, dots, {{dots.keys[0], "某"}});
    json made = body_of(server.call("POST", "/api/records/" + std::to_string(d) + "/folder"));
    // Cleaning turns this module name into "..", which as a path part would lead out of the files
    // directory, so the module id is used for the name instead.
    EXPECT_EQ(made["path"], "模块_" + std::to_string(dots.id) + "/某_" + std::to_string(d));
    EXPECT_FALSE(std::filesystem::exists(state.data_dir / ("某_" + std::to_string(d))));
    {
        auto db = state.lock_db();
        // A stored path is checked again when it is used, so one that leads upwards is refused
        // even though it comes from the database.
        db->exec("UPDATE module_records SET folder_path = '../x' WHERE id = ?1", d);
    }
    EXPECT_EQ(server.call("POST", "/api/records/" + std::to_string(d) + "/folder").status, 400u);
    {
        auto db = state.lock_db();
        db->exec("UPDATE module_records SET deleted_at = 'x' WHERE id = ?1", id);
    }
    EXPECT_EQ(message_of(server.call("POST", target)), "记录不存在");
}

}  // namespace record_list_test
