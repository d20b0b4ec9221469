/*
 * Exercises record editing, the recycle bin and visit notes by sending requests to a test server
 * and then checking both the reply and the rows left in SQLite. The fixture makes modules and
 * records through the routes, and goes straight to SQL for states that requests would not give,
 * such as chosen timestamps, text that is not JSON, or triggers that interfere halfway through a
 * write. Helpers hold the database lock for one call, and tests that lock it themselves do so in a
 * short block or after their last request. Audit entries, log lines and version timestamps are
 * compared as exact text, so a change of wording in the server shows up here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/maintenance.hpp"
#include "server/records/record_edit.hpp"
#include "server/records/records.hpp"
#include "support/test_server.hpp"

namespace record_edit_test {

using nlohmann::json;
using testing_support::body_of;
using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::message_of;
using testing_support::TestServer;

namespace {

// One field to create in a module. The members of extra are copied into the request beside name
// and fieldType, so {"required", true} becomes a top-level "required"; a member called name or
// fieldType would replace the one built from the struct.
struct FieldSpec {
    std::string name;
    std::string type;
    json extra = json::object();
};

// GoogleTest constructs a new fixture for each test, so a test starts with its own server. The
// whole-table counts and the reading of the newest audit entry depend on that.
class RecordEdit : public ::testing::Test {
protected:
    TestServer srv;

    // Nothing is bound here, so callers build values into the text. In exchange the text may hold
    // several statements, which the trigger bodies and the foreign key switch need.
    void exec(const std::string& sql) {
        auto db = srv.state().lock_db();
        db->exec_script(sql);
    }
    // Tests that dereference the result count on the row being there; those that call has_value()
    // on it ask whether a purge has removed the row.
    template <class T = std::string, class... A>
    std::optional<T> one(std::string_view sql, const A&... args) {
        auto db = srv.state().lock_db();
        return db->one<T>(sql, args...);
    }
    // No real count is negative, so -1 makes a query without a result fail its comparison, where 0
    // could pass as an empty table.
    std::int64_t count(std::string_view sql) { return one<std::int64_t>(sql).value_or(-1); }

    // A module made through the routes (so unique fields get their index); the field keys in order.
    std::pair<std::int64_t, std::vector<std::string>> module(const std::string& name, const std::vector<FieldSpec>& fields) {
        auto r = srv.call_json("POST", "/api/modules", {{"name", name}});
        // These are EXPECT checks because GoogleTest's ASSERT macros need a function returning
        // void. After a refusal the code carries on and reads the reply anyway, so the first
        // reported failure is the one to look at.
        EXPECT_EQ(r.status, 200u) << r.body;
        std::int64_t id = body_of(r)["module"]["id"];
        std::vector<std::string> keys;
        for (const auto& f : fields) {
            json body = {{"name", f.name}, {"fieldType", f.type}};
            for (auto it = f.extra.begin(); it != f.extra.end(); ++it) body[it.key()] = it.value();
            auto fr = srv.call_json("POST", "/api/modules/" + std::to_string(id) + "/fields", body);
            EXPECT_EQ(fr.status, 200u) << fr.body;
            keys.push_back(body_of(fr)["field"]["fieldKey"]);
        }
        return {id, keys};
    }
    // Fields left out of data are not filled in: an empty object makes a record without a name,
    // which the tests use to see how nameless records are counted and labelled.
    std::int64_t add(std::int64_t module_id, const json& data) {
        auto r = srv.call_json("POST", "/api/modules/" + std::to_string(module_id) + "/records", {{"data", data}});
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r)["id"];
    }
    // Sets deleted_at and nothing else, whereas the delete route also stores the deleter in
    // updated_by. The fixed default time lets a test prove later that a request did not stamp the
    // record again.
    void trash(std::int64_t id, const std::string& when = "2026-01-01T00:00:00.000Z") {
        auto db = srv.state().lock_db();
        db->exec("UPDATE module_records SET deleted_at = ?1 WHERE id = ?2", when, id);
    }
    // Stored data that is not JSON; the full-text trigger, which parses it, steps aside meanwhile.
    void store_raw(std::int64_t id, const std::string& data) {
        auto db = srv.state().lock_db();
        // The definition has to be read before the drop, because dropping the trigger also removes
        // its row from sqlite_master. The lock is held from here until the trigger is back, so
        // that other users of the locked connection do not write without it.
        std::string trigger = *db->one<std::string>("SELECT sql FROM sqlite_master WHERE name = 'trg_module_records_fts_au'");
        db->exec_script("DROP TRIGGER trg_module_records_fts_au");
        db->exec("UPDATE module_records SET data = ?1 WHERE id = ?2", data, id);
        db->exec_script(trigger);
    }
    // "?" stands for a missing row and is not valid JSON, so it cannot be mistaken for stored
    // data.
    std::string data_of(std::int64_t id) { return one("SELECT data FROM module_records WHERE id = ?1", id).value_or("?"); }
    // Joins the newest entry as action|module|record id|detail. Bulk actions have no record id and
    // show "-", as in "批量删除|村民|-|0 条". Joining with a null gives null in SQL, which is why the
    // nullable id is wrapped in COALESCE.
    std::string last_audit() {
        return one("SELECT action || '|' || module_name || '|' || COALESCE(record_id, '-') || '|' || detail FROM audit_logs "
                   "ORDER BY id DESC LIMIT 1")
            .value_or("");
    }
    // Everything a failed write must leave as it was.
    std::string snapshot() {
        // Records are compared by content, version and deletion time, the other tables by row
        // count. The count of audit_logs catches an entry that outlives the write it describes.
        // Without records group_concat is null and so is the whole text, so this needs at least
        // one record in the table.
        return one("SELECT (SELECT group_concat(id || ':' || data || ':' || updated_at || ':' || COALESCE(deleted_at, '-'), ';') "
                   "FROM module_records) || '#' || (SELECT COUNT(*) FROM record_notes) || '#' || "
                   "(SELECT COUNT(*) FROM field_plots) || '#' || (SELECT COUNT(*) FROM audit_logs)")
            .value_or("");
    }
    // A register whose phone number a synchronising link passes on to the records of a second
    // register that share the ID card; one record of the first.
    struct Linked {
        std::int64_t a;
        std::vector<std::string> ka;  // 姓名, 身份证, 电话
        std::int64_t b;
        std::vector<std::string> kb;  // 身份证, 电话
        std::string card;
        std::int64_t primary;
    };
    Linked linked_registers() {
        Linked l;
        std::tie(l.a, l.ka) = module("户籍", {{"姓名", "text"}, {"身份证", "idcard"}, {"电话", "phone"}});
        std::tie(l.b, l.kb) = module("低保", {{"身份证", "idcard"}, {"电话", "phone"}});
        // A field key is one letter followed by the field id, so "f12" gives 12. The link table
        // stores ids, while record data uses keys.
        auto fid = [](const std::string& key) { return std::stoll(key.substr(1)); };
        {
            // The lock is confined to this block, so it is released before add() sends a request
            // that works on the same database.
            auto db = srv.state().lock_db();
            // The link pairs the ID card fields of both registers to find related records, and its
            // sync pair copies the phone of the first into the phone of the second when a record
            // of the first is updated. The pairs are stored as JSON text: an array holding one
            // object.
            db->exec("INSERT INTO module_links (name, primary_module_id, primary_field_id, related_module_id, related_field_id, "
                     "enabled, sync_mode, sync_field_pairs, created_at, updated_at) VALUES ('联动', ?1, ?2, ?3, ?4, 1, "
                     "'sync_on_update', ?5, 't', 't')",
                     l.a, fid(l.ka[1]), l.b, fid(l.kb[0]),
                     json::array({{{"primaryFieldId", fid(l.ka[2])}, {"relatedFieldId", fid(l.kb[1])}}}).dump());
        }
        // Records of the second register must carry this same value for the link to reach them;
        // the tests add those records themselves.
        l.card = "110101199003074518";
        l.primary = add(l.a, {{l.ka[0], "张三"}, {l.ka[1], l.card}, {l.ka[2], "13800138000"}});
        return l;
    }
    static std::string ids_path(std::int64_t m, const char* tail) { return "/api/modules/" + std::to_string(m) + tail; }
};

// An empty list gives {"ids": []}, which is well formed and gets the route's own message about
// ticking records first. Leaving ids out altogether is a different case and gives 422.
json ids_body(const std::vector<std::int64_t>& ids) { return {{"ids", ids}}; }

// Makes consecutive ids for testing list limits: sequence(1, 10001) is one above the limit of
// 10000. A high start such as 500000 keeps the filler away from the ids of real records.
std::vector<std::int64_t> sequence(std::int64_t from, std::size_t n) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(from + static_cast<std::int64_t>(i));
    return out;
}

}  // namespace

// The number comes from the first argument and not from the length of the list, so 5 with one name
// reads "5 条：张三". Empty names are skipped, and with none left the colon goes too. Eight names are
// listed at most; "等" follows when there are more names than that, so ten names get it and exactly
// eight do not.
TEST(RecordLabels, SummaryOfManyRecords) {
    const std::vector<std::string> ten = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"};
    struct Case {
        std::size_t count;
        std::vector<std::string> names;
        std::string expected;
    };
    const Case cases[] = {
        {3, {"张三", "", "李四"}, "3 条：张三、李四"},
        {3, {"", "", ""}, "3 条"},
        {0, {}, "0 条"},
        {10, ten, "10 条：甲、乙、丙、丁、戊、己、庚、辛 等"},
        {8, {ten.begin(), ten.begin() + 8}, "8 条：甲、乙、丙、丁、戊、己、庚、辛"},
        {5, {"张三"}, "5 条：张三"},
    };
    for (const auto& c : cases) EXPECT_EQ(summarize_record_names(c.count, c.names), c.expected) << c.expected;
}

TEST_F(RecordEdit, LabelsByIdsReadTrashAndSkipOtherModules) {
    auto [m, k] = module("村民", {{"姓名", "text"}});
    auto [other, ok] = module("其他", {{"姓名", "text"}});
    std::int64_t a = add(m, {{k[0], "张三"}});
    std::int64_t b = add(m, {{k[0], "李四"}});
    std::int64_t foreign = add(other, {{ok[0], "王五"}});
    trash(b);
    store_raw(a, "not json");
    std::int64_t c = add(m, {{k[0], "赵六"}});
    // Taken after the last request and helper call, since it stays held until the test ends;
    // record_labels_by_ids works on this connection.
    auto db = srv.state().lock_db();
    // 1200 ids: three chunks, the named ones spread over them.
    std::vector<std::int64_t> ids = sequence(100000, 1200);
    ids[3] = a;
    ids[600] = b;
    ids[1100] = c;
    ids[1199] = foreign;
    auto labels = record_labels_by_ids(*db, m, ids);
    // The binned b is still labelled, because audit texts and the recycle bin need its name. There
    // is no entry for a, whose data cannot be parsed, for the record of the other module, or for
    // the unused ids.
    EXPECT_EQ(labels, (std::map<std::int64_t, std::string>{{b, "李四"}, {c, "赵六"}}));
    EXPECT_TRUE(record_labels_by_ids(*db, m, {}).empty());
}

// ---- Edit ----------------------------------------------------------------------------------------

TEST_F(RecordEdit, EditReplacesValuesAndKeepsWhatTheFormCannotSend) {
    const std::string url = "data:image/png;base64,AAAAAAAA";
    auto [m, k] = module("村民", {{"姓名", "text", {{"required", true}}}, {"电话", "phone"}, {"身份证", "idcard"}, {"附件", "file"}});
    // The computed field is made separately because it refers to the ID card field by id, which is
    // known only once module() has returned. Its key is then appended as k[4].
    auto computed = srv.call_json("POST", ids_path(m, "/fields"),
                                  {{"name", "年龄"}, {"fieldType", "computed"}, {"computedKind", "age"},
                                   {"sourceFieldId", std::stoll(k[2].substr(1))}});
    ASSERT_EQ(computed.status, 200u) << computed.body;
    k.push_back(body_of(computed)["field"]["fieldKey"]);
    std::int64_t id = add(m, {{k[0], "张三"}, {k[1], "13800138000"}, {k[3], {{{"name", "a.png"}, {"dataUrl", url}}}}});
    // A value of a deleted field and a stored computed value.
    exec("UPDATE module_records SET data = json_set(data, '$.f999', '旧值', '$." + k[4] + "', 36) WHERE id = " +
         std::to_string(id));
    const std::string version = *one("SELECT updated_at FROM module_records WHERE id = ?1", id);
    const std::string path = "/api/records/" + std::to_string(id);

    // An edit replaces the data and does not merge it: the phone is not sent and so disappears.
    // The name is trimmed. The file entry comes without its dataUrl, as a form would send it, and
    // must get the stored contents back. The computed 40 is discarded along with the stored 36,
    // f999 keeps its old value because it is not a current field, and the unknown f12345 is
    // dropped.
    json sent = {{k[0], " 李四 "}, {k[3], {{{"name", "a.png"}, {"mime", "image/png"}, {"size", 6}}}}, {k[4], 40}, {"f999", "新"},
                 {"f12345", "外来"}};
    auto r = srv.call_json("PATCH", path, {{"data", sent}, {"updatedAt", version}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r), (json{{"ok", true}, {"syncOk", 0}, {"syncConflicts", 0}}));
    // nlohmann::json keeps object keys sorted, so dump() gives one fixed text whatever order the
    // members are written in here, and the stored text can be compared directly.
    json expected = {{"f999", "旧值"},
                     {k[0], "李四"},
                     {k[3], {{{"dataUrl", url}, {"mime", "image/png"}, {"name", "a.png"}, {"size", 6}}}}};
    EXPECT_EQ(data_of(id), expected.dump());
    EXPECT_NE(*one("SELECT updated_at FROM module_records WHERE id = ?1", id), version);
    EXPECT_EQ(last_audit(), "修改|村民|" + std::to_string(id) + "|李四");

    // The version is the exact stored text: the old one, or the same instant written without
    // milliseconds, is stale; absent, null and "" skip the check.
    const std::string now = *one("SELECT updated_at FROM module_records WHERE id = ?1", id);
    // The first 19 characters run up to the seconds, so "2026-01-01T00:00:00.000Z" becomes
    // "2026-01-01T00:00:00Z".
    const std::string other_notation = now.substr(0, 19) + "Z";
    json data = {{k[0], "王五"}};
    for (const json& stale : {json(version), json(other_notation)}) {
        auto c = srv.call_json("PATCH", path, {{"data", data}, {"updatedAt", stale}});
        EXPECT_EQ(c.status, 409u);
        EXPECT_EQ(message_of(c), "该记录刚被其他人修改过，请刷新查看最新内容后再编辑");
    }
    EXPECT_EQ(srv.call_json("PATCH", path, {{"data", data}}).status, 200u);
    EXPECT_EQ(srv.call_json("PATCH", path, {{"data", data}, {"updatedAt", nullptr}}).status, 200u);
    EXPECT_EQ(srv.call_json("PATCH", path, {{"data", data}, {"updatedAt", ""}}).status, 200u);
    // Because an edit replaces everything, leaving out the required name counts as clearing it. A
    // null data member fails earlier, as a malformed request with 422.
    EXPECT_EQ(message_of(srv.call_json("PATCH", path, {{"data", json::object()}})), "「姓名」为必填项");
    EXPECT_EQ(srv.call_json("PATCH", path, {{"data", nullptr}}).status, 422u);

    // Rights come after the record is found, and before the version.
    auto viewer = srv.account("viewer", "user", {"module:" + std::to_string(m) + ":view"});
    EXPECT_EQ(srv.call_json("PATCH", path, {{"data", data}, {"updatedAt", "stale"}}, viewer).status, 403u);
    EXPECT_EQ(message_of(srv.call_json("PATCH", "/api/records/999999", {{"data", data}}, viewer)), "记录不存在");
    trash(id);
    EXPECT_EQ(message_of(srv.call_json("PATCH", path, {{"data", data}})), "记录不存在");
}

TEST_F(RecordEdit, TwoSavesOfOneVersionAndLinkedConflicts) {
    Linked l = linked_registers();
    auto& [a, ka, b, kb, card, primary] = l;
    // All three share the card and the old phone number, so the sync wants to change each of them.
    std::int64_t r1 = add(b, {{kb[0], card}, {kb[1], "13800138000"}});
    std::int64_t r2 = add(b, {{kb[0], card}, {kb[1], "13800138000"}});
    std::int64_t r3 = add(b, {{kb[0], card}, {kb[1], "13800138000"}});
    // Another writer touches r2 and r3 once r1 has been written.
    exec("CREATE TRIGGER bump AFTER UPDATE OF data ON module_records WHEN NEW.id = " + std::to_string(r1) +
         " BEGIN UPDATE module_records SET updated_at = 'other' WHERE id IN (" + std::to_string(r2) + "," + std::to_string(r3) +
         "); END");
    const std::string version = *one("SELECT updated_at FROM module_records WHERE id = ?1", primary);
    const std::string path = "/api/records/" + std::to_string(primary);
    json edited = {{ka[0], "张三"}, {ka[1], card}, {ka[2], "13900139000"}};

    logging::Capture cap;
    auto first = srv.call_json("PATCH", path, {{"data", edited}, {"updatedAt", version}});
    ASSERT_EQ(first.status, 200u) << first.body;
    // Conflicts do not fail the save: the edited record is stored, r1 takes the new number, and r2
    // and r3 keep theirs. The log gets one line for the whole save, not one for each skipped
    // record.
    EXPECT_EQ(body_of(first), (json{{"ok", true}, {"syncOk", 1}, {"syncConflicts", 2}}));
    EXPECT_EQ(cap.count("app_lib::server::records", "联动同步部分冲突"), 1u);
    EXPECT_TRUE(cap.contains("app_lib::server::records",
                             "记录 #" + std::to_string(primary) + " 联动同步部分冲突：成功 1 条，跳过 2 条（并发编辑）"));
    EXPECT_EQ(json::parse(data_of(r1))[kb[1]], "13900139000");
    EXPECT_EQ(json::parse(data_of(r2))[kb[1]], "13800138000");
    // The second save of the same version is stale.
    EXPECT_EQ(srv.call_json("PATCH", path, {{"data", edited}, {"updatedAt", version}}).status, 409u);
}

// ---- All or nothing ------------------------------------------------------------------------------

TEST_F(RecordEdit, FailedWriteChangesNothing) {
    Linked l = linked_registers();
    auto& [a, ka, b, kb, card, primary] = l;
    // Two linked records: the failure hits the second, after the first was already changed.
    add(b, {{kb[0], card}, {kb[1], "13800138000"}});
    std::int64_t linked2 = add(b, {{kb[0], card}, {kb[1], "13800138000"}});
    // Three records a batch, with the refusal on the middle one, so there is one before it that
    // might already be written and one after it that might still be.
    std::vector<std::int64_t> live = {add(a, {{ka[0], "李四"}}), add(a, {{ka[0], "王五"}}), add(a, {{ka[0], "赵六"}})};
    std::vector<std::int64_t> binned = {add(a, {{ka[0], "钱七"}}), add(a, {{ka[0], "孙八"}}), add(a, {{ka[0], "周九"}})};
    for (std::int64_t id : binned) {
        // Far enough in the past for the expiry pass to pick these up too, as this test runs
        // without a fake clock.
        trash(id, "2025-01-01T00:00:00.000Z");
        auto db = srv.state().lock_db();
        // Notes and plots give the purge something to remove besides the record itself; the
        // snapshot counts would reveal any that were gone after a failed purge.
        db->exec("INSERT INTO record_notes (record_id, visit_date, content, created_at) VALUES (?1, '2024-1-1', '走访', 't')", id);
        db->exec("INSERT INTO field_plots (label, points, record_id, created_at, updated_at) VALUES ('地', '[]', ?1, 't', 't')", id);
    }
    const std::string second_live = std::to_string(live[1]);
    const std::string second_binned = std::to_string(binned[1]);

    struct Case {
        const char* what;
        std::string trigger;  // fires on the chosen row only
        // Performs the write and returns the HTTP status, which must be 500 while the trigger is
        // in place.
        std::function<unsigned()> act;
    };
    const std::vector<Case> cases = {
        {"edit with linked records",
         "BEFORE UPDATE OF data ON module_records WHEN NEW.id = " + std::to_string(linked2),
         [&] {
             return srv.call_json("PATCH", "/api/records/" + std::to_string(primary),
                                  {{"data", {{ka[0], "张三"}, {ka[1], card}, {ka[2], "13900139000"}}}})
                 .status;
         }},
        {"bulk delete", "BEFORE UPDATE OF deleted_at ON module_records WHEN NEW.id = " + second_live,
         [&] { return srv.call_json("POST", ids_path(a, "/records/bulk-delete"), ids_body(live)).status; }},
        {"restore", "BEFORE UPDATE OF deleted_at ON module_records WHEN NEW.id = " + second_binned,
         [&] { return srv.call_json("POST", ids_path(a, "/trash/restore"), ids_body(binned)).status; }},
        {"purge", "BEFORE DELETE ON module_records WHEN OLD.id = " + second_binned,
         [&] { return srv.call_json("POST", ids_path(a, "/trash/purge"), ids_body(binned)).status; }},
        {"purge, a note of the chosen record", "BEFORE DELETE ON record_notes WHEN OLD.record_id = " + second_binned,
         [&] { return srv.call_json("POST", ids_path(a, "/trash/purge"), ids_body(binned)).status; }},
        {"expiry pass", "BEFORE DELETE ON module_records WHEN OLD.id = " + second_binned,
         [&] {
             // The expiry pass sends no reply, so its failure is looked for in the log. The 500
             // returned afterwards is a constant that meets the check shared with the other cases.
             // The pass must also swallow the error, as an exception would leave this function.
             logging::Capture cap;
             purge_expired_trash(srv.state());
             EXPECT_TRUE(cap.contains("app_lib::server::records", "回收站自动清理 del_rec 失败: "));
             return 500u;
         }},
    };
    for (const auto& c : cases) {
        const std::string before = snapshot();
        // RAISE(ABORT) undoes the current statement but leaves an open transaction and its earlier
        // changes alone. An unchanged snapshot therefore shows that the operation rolled back its
        // whole transaction and did not merely stop.
        exec("CREATE TRIGGER refuse_chosen " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
        EXPECT_EQ(c.act(), 500u) << c.what;
        // The next case creates a trigger of the same name, so this one has to go first.
        exec("DROP TRIGGER refuse_chosen");
        EXPECT_EQ(snapshot(), before) << c.what;
    }
    // Without the trigger the same requests go through.
    EXPECT_EQ(srv.call_json("POST", ids_path(a, "/trash/purge"), ids_body(binned)).status, 200u);
    // The three binned records had one note each, and these were the only notes in the database.
    EXPECT_EQ(count("SELECT COUNT(*) FROM record_notes"), 0);
}

// ---- Into and out of the recycle bin -------------------------------------------------------------

TEST_F(RecordEdit, DeleteOneRecord) {
    auto [m, k] = module("村民", {{"姓名", "text"}});
    std::int64_t id = add(m, {{k[0], "张三"}});
    std::int64_t broken = add(m, {{k[0], "李四"}});
    // A record whose data cannot be read must still be deletable; its audit entry then ends with
    // an empty label.
    store_raw(broken, "not json");
    const std::string version = *one("SELECT updated_at FROM module_records WHERE id = ?1", id);
    const std::string path = "/api/records/" + std::to_string(id);

    auto viewer = srv.account("viewer", "user", {"module:" + std::to_string(m) + ":view"});
    EXPECT_EQ(srv.call("DELETE", path, viewer).status, 403u);
    auto deleter = srv.account("deleter", "user", {"module:" + std::to_string(m) + ":delete"});
    auto r = srv.call("DELETE", path, deleter);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r), json({{"ok", true}}));
    EXPECT_EQ(last_audit(), "删除|村民|" + std::to_string(id) + "|张三");
    const std::string deleted_at = *one("SELECT deleted_at FROM module_records WHERE id = ?1", id);
    // A binned record counts as missing, so a second delete must not move deleted_at forward,
    // which would prolong its stay in the bin.
    EXPECT_EQ(message_of(srv.call("DELETE", path)), "记录不存在");
    EXPECT_EQ(*one("SELECT deleted_at FROM module_records WHERE id = ?1", id), deleted_at);
    // Deleting stores who did it in updated_by, as the next check shows, but leaves the version
    // timestamp as it was.
    EXPECT_EQ(*one("SELECT updated_at FROM module_records WHERE id = ?1", id), version);
    EXPECT_EQ(one("SELECT u.display_name FROM module_records r JOIN users u ON u.id = r.updated_by WHERE r.id = ?1", id), "deleter");

    EXPECT_EQ(srv.call("DELETE", "/api/records/" + std::to_string(broken)).status, 200u);
    EXPECT_EQ(last_audit(), "删除|村民|" + std::to_string(broken) + "|");
    EXPECT_EQ(message_of(srv.call("DELETE", "/api/records/999999")), "记录不存在");
}

TEST_F(RecordEdit, BulkDelete) {
    auto [m, k] = module("村民", {{"姓名", "text"}});
    auto [other, ok] = module("其他", {{"姓名", "text"}});
    std::int64_t a = add(m, {{k[0], "张三"}});
    std::int64_t nameless = add(m, json::object());
    std::int64_t b = add(m, {{k[0], "李四"}});
    std::int64_t binned = add(m, {{k[0], "王五"}});
    trash(binned);
    std::int64_t foreign = add(other, {{ok[0], "赵六"}});
    const std::string path = ids_path(m, "/records/bulk-delete");
    const std::string version = *one("SELECT updated_at FROM module_records WHERE id = ?1", a);

    auto viewer = srv.account("viewer", "user", {"module:" + std::to_string(m) + ":view"});
    // The right is judged before the list: a viewer sending no ids gets 403 and not the message
    // about ticking records.
    EXPECT_EQ(srv.call_json("POST", path, ids_body({}), viewer).status, 403u);
    EXPECT_EQ(message_of(srv.call_json("POST", path, ids_body({}))), "请先勾选要删除的记录");
    EXPECT_EQ(message_of(srv.call_json("POST", path, ids_body(sequence(1, 10001)))), "一次最多删除 10000 条");
    EXPECT_EQ(srv.call_json("POST", path, json::object()).status, 422u);

    // A repeated id, a record of another module, one already binned and no record at all count nothing.
    std::vector<std::int64_t> ids = sequence(500000, 10000);
    ids[0] = a;
    ids[1] = nameless;
    ids[2] = a;
    ids[3] = foreign;
    ids[4] = binned;
    ids[9999] = b;
    auto r = srv.call_json("POST", path, ids_body(ids));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r), (json{{"ok", true}, {"deleted", 3}}));
    EXPECT_EQ(last_audit(), "批量删除|村民|-|3 条：张三、李四");
    EXPECT_EQ(count("SELECT COUNT(*) FROM module_records WHERE deleted_at IS NULL"), 1);  // the foreign one
    EXPECT_EQ(*one("SELECT updated_at FROM module_records WHERE id = ?1", a), version);
    EXPECT_EQ(*one("SELECT deleted_at FROM module_records WHERE id = ?1", binned), "2026-01-01T00:00:00.000Z");

    // Both are in the bin already, so nothing is deleted, yet the request succeeds and still
    // leaves an audit entry.
    EXPECT_EQ(body_of(srv.call_json("POST", path, ids_body({a, b})))["deleted"], 0);
    EXPECT_EQ(last_audit(), "批量删除|村民|-|0 条");
}

TEST_F(RecordEdit, RecycleBinLists) {
    const std::string url = "data:image/png;base64,AAAAAAAA";
    auto [m, k] = module("村民", {{"姓名", "text"}, {"附件", "file"}});
    auto [gone, kg] = module("旧册", {{"姓名", "text"}});
    std::int64_t a = add(m, {{k[0], "张三"}, {k[1], {{{"name", "a.png"}, {"dataUrl", url}}}}});
    std::int64_t b = add(m, {{k[0], "李四"}});
    std::int64_t c = add(m, {{k[0], "王五"}});
    std::int64_t g = add(gone, {{kg[0], "赵六"}});
    // A live record that has to stay out of the lists; the totals of 4 and 3 would otherwise be
    // one higher.
    add(m, {{k[0], "在册"}});
    auto deleter = srv.account("deleter", "user", {"module:" + std::to_string(m) + ":delete"});
    const std::string del_id = *one("SELECT id FROM users WHERE username = 'deleter'");
    // a and b get the same deletion time on purpose, so that their order depends on the id alone.
    exec("UPDATE module_records SET deleted_at = '2026-01-02T00:00:00.000Z', updated_by = " + del_id + " WHERE id IN (" +
         std::to_string(a) + "," + std::to_string(b) + ")");
    // No user has this id, so the list has to cope with a deleter who cannot be found.
    exec("UPDATE module_records SET deleted_at = '2026-01-03T00:00:00.000Z', updated_by = 999999 WHERE id = " +
         std::to_string(c));
    store_raw(c, "x");
    exec("UPDATE module_records SET deleted_at = '2026-01-01T00:00:00.000Z' WHERE id = " + std::to_string(g));
    exec("PRAGMA foreign_keys = OFF; DELETE FROM module_fields WHERE module_id = " + std::to_string(gone) +
         "; DELETE FROM modules WHERE id = " + std::to_string(gone) + "; PRAGMA foreign_keys = ON;");

    // A page size that is not a number falls back to a default instead of failing the request, and
    // that default is large enough for all four records.
    auto all = srv.call("GET", "/api/trash?pageSize=abc");
    ASSERT_EQ(all.status, 200u) << all.body;
    json j = body_of(all);
    EXPECT_EQ(j["total"], 4);
    EXPECT_EQ(j["retainDays"], 7);
    std::vector<std::string> seen;
    // deletedBy is taken from updated_by. For c that user does not exist and the name is empty; g
    // still shows the administrator who created it. With its module gone, g also has no fields to
    // take a label from, so a fixed text replaces the module name and the label is empty.
    for (const auto& e : j["records"])
        seen.push_back(std::to_string(e["id"].get<std::int64_t>()) + "|" + e["moduleName"].get<std::string>() + "|" +
                       e["label"].get<std::string>() + "|" + e["deletedBy"].get<std::string>());
    // Newest deletion first; equal times give the higher id first.
    EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(c) + "|村民||", std::to_string(b) + "|村民|李四|deleter",
                                              std::to_string(a) + "|村民|张三|deleter", std::to_string(g) + "|(已删模块)||系统管理员"}));

    struct Page {
        std::string query;
        std::vector<std::int64_t> ids;
    };
    // The full order is c, b, a, g. Pages below 1 act as page 1, and %2B2 decodes to "+2", which
    // is read as 2 and gives a and g. A page size of 0 is raised to 1. Page 3 of size 2 lies past
    // the end: an empty list with the total still 4. The last query uses the largest 64-bit
    // integer, where a plain (page - 1) * size would overflow.
    const Page pages[] = {
        {"?page=0&pageSize=2", {c, b}},          {"?page=-3&pageSize=2", {c, b}}, {"?page=%2B2&pageSize=2", {a, g}},
        {"?page=abc&pageSize=1", {c}},           {"?pageSize=0", {c}},           {"?page=3&pageSize=2", {}},
        {"?page=9223372036854775807&pageSize=1000", {}},
    };
    for (const auto& p : pages) {
        json pj = body_of(srv.call("GET", "/api/trash" + p.query));
        std::vector<std::int64_t> ids;
        for (const auto& e : pj["records"]) ids.push_back(e["id"]);
        EXPECT_EQ(ids, p.ids) << p.query;
        EXPECT_EQ(pj["total"], 4) << p.query;
    }
    // The list over all modules is refused to a user who may delete in one module; the module's
    // own list below is open to that same user.
    EXPECT_EQ(srv.call("GET", "/api/trash", deleter).status, 403u);

    // One module's list: full data, file contents included; data that is not JSON is null.
    auto mine = srv.call("GET", ids_path(m, "/trash"), deleter);
    ASSERT_EQ(mine.status, 200u) << mine.body;
    json mj = body_of(mine);
    EXPECT_EQ(mj["total"], 3);
    ASSERT_EQ(mj["records"].size(), 3u);
    // The order is that of the full list, so index 0 is c with its unreadable data and index 2 is
    // a with the file.
    EXPECT_TRUE(mj["records"][0]["data"].is_null());
    EXPECT_EQ(mj["records"][0]["label"], "");
    EXPECT_EQ(mj["records"][2]["data"][k[1]][0]["dataUrl"], url);
    EXPECT_EQ(mj["records"][2]["deletedAt"], "2026-01-02T00:00:00.000Z");
    EXPECT_FALSE(mj.contains("retainDays"));
    auto viewer = srv.account("viewer", "user", {"module:" + std::to_string(m) + ":view"});
    EXPECT_EQ(srv.call("GET", ids_path(m, "/trash"), viewer).status, 403u);
    // An unknown module is no error for the administrator but simply an empty bin.
    EXPECT_EQ(body_of(srv.call("GET", ids_path(987654, "/trash"))), (json{{"records", json::array()}, {"total", 0}}));
}

TEST_F(RecordEdit, RestoreAndPurge) {
    auto [m, k] = module("村民", {{"姓名", "text"}, {"身份证", "idcard", {{"isUnique", true}}}});
    const std::string card = "110101199003074518";
    std::int64_t first = add(m, {{k[0], "张三"}, {k[1], card}});
    // Has to happen before the second record is added: the unique rule looks at live records, so
    // the card becomes free once its holder is in the bin.
    trash(first);
    std::int64_t second = add(m, {{k[0], "李四"}, {k[1], card}});
    trash(second);
    std::int64_t nameless = add(m, json::object());
    trash(nameless);
    std::int64_t live = add(m, {{k[0], "王五"}});
    const std::string restore = ids_path(m, "/trash/restore");

    auto deleter = srv.account("deleter", "user", {"module:" + std::to_string(m) + ":delete"});
    auto viewer = srv.account("viewer", "user", {"module:" + std::to_string(m) + ":view"});
    EXPECT_EQ(srv.call_json("POST", restore, ids_body({}), viewer).status, 403u);
    EXPECT_EQ(message_of(srv.call_json("POST", restore, ids_body({}), deleter)), "请先勾选要恢复的记录");
    EXPECT_EQ(message_of(srv.call_json("POST", restore, ids_body(sequence(1, 10001)), deleter)), "一次最多恢复 10000 条");

    // Two binned records share a unique value: the first in body order comes back.
    auto r = srv.call_json("POST", restore, ids_body({first, second, first, nameless, live, 999999}), deleter);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r), (json{{"restored", 2}, {"conflicts", 1}}));
    EXPECT_EQ(last_audit(), "恢复|村民|-|2 条：张三（另 1 条因与现有数据重复未恢复）");
    EXPECT_EQ(count("SELECT COUNT(*) FROM module_records WHERE deleted_at IS NOT NULL"), 1);
    EXPECT_TRUE(one("SELECT deleted_at FROM module_records WHERE id = ?1", second).has_value());
    // For a module that does not exist nothing is restored, and the audit entry is still written,
    // with an empty module name.
    EXPECT_EQ(body_of(srv.call_json("POST", ids_path(987654, "/trash/restore"), ids_body({first}))),
              (json{{"restored", 0}, {"conflicts", 0}}));
    EXPECT_EQ(last_audit(), "恢复||-|0 条");

    // Purging takes the administrator role; a live id purges nothing but is still audited.
    const std::string purge = ids_path(m, "/trash/purge");
    EXPECT_EQ(srv.call_json("POST", purge, ids_body({second}), deleter).status, 403u);
    EXPECT_EQ(message_of(srv.call_json("POST", purge, ids_body({}))), "请先勾选要彻底删除的记录");
    EXPECT_EQ(message_of(srv.call_json("POST", purge, ids_body(sequence(1, 10001)))), "一次最多彻底删除 10000 条");
    // Both ids are live by now, as first was restored above. Purging takes records from the bin
    // only and passes over these.
    EXPECT_EQ(body_of(srv.call_json("POST", purge, ids_body({live, first}))), json({{"purged", 0}}));
    EXPECT_EQ(last_audit(), "彻底删除|村民|-|0 条");

    // The purged record's notes, plots and alert states go; those of others stay.
    {
        auto db = srv.state().lock_db();
        db->exec("INSERT INTO alert_rules (module_id, name, date_field_key, due_type, created_at, updated_at) "
                 "VALUES (?1, '到期', 'f1', 'fixed', 't', 't')",
                 m);
        // SQLite keeps the last row id per connection, so it must be read before the inserts below
        // replace it.
        std::int64_t rule = db->last_insert_rowid();
        // Both records get the same dependent rows, so the checks can tell a purge limited to the
        // chosen record from one that empties the tables.
        for (std::int64_t id : {second, live}) {
            db->exec("INSERT INTO record_notes (record_id, visit_date, content, created_at) VALUES (?1, '2024-1-1', 'x', 't')", id);
            db->exec("INSERT INTO field_plots (label, points, record_id, created_at, updated_at) VALUES ('地', '[]', ?1, 't', 't')",
                     id);
            db->exec("INSERT INTO alert_states (rule_id, record_id, due_date, level, last_scanned_at, created_at, updated_at) "
                     "VALUES (?1, ?2, '2026-01-01', 'warn', 't', 't', 't')",
                     rule, id);
        }
    }
    // The id is sent twice but counted once.
    EXPECT_EQ(body_of(srv.call_json("POST", purge, ids_body({second, second}))), json({{"purged", 1}}));
    EXPECT_EQ(last_audit(), "彻底删除|村民|-|1 条：李四");
    EXPECT_FALSE(one("SELECT data FROM module_records WHERE id = ?1", second).has_value());
    // SQL cannot bind a table name as a parameter, so it is joined into the text from this fixed
    // list.
    for (const char* table : {"record_notes", "field_plots", "alert_states"}) {
        EXPECT_EQ(one<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table + " WHERE record_id = ?1", second), 0) << table;
        EXPECT_EQ(one<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table + " WHERE record_id = ?1", live), 1) << table;
    }
}

TEST_F(RecordEdit, ExpiryPass) {
    // The hourly maintenance runs this pass.
    EXPECT_TRUE(maintenance_steps().purge_expired_trash);
    // Set up before the first record and alive until the test ends, so the passes below work out
    // the same cut-off, seven days back.
    clk::testing::FakeClock clock;  // 2026-01-01T00:00:00Z: the cut-off is 2025-12-25T00:00:00.000Z
    auto [m, k] = module("村民", {{"姓名", "text"}});
    std::int64_t at_cutoff = add(m, {{k[0], "甲"}});
    std::int64_t older = add(m, {{k[0], "乙"}});
    std::int64_t live = add(m, {{k[0], "丙"}});
    // Deleted exactly at the cut-off, this record stays; the one a millisecond earlier goes. These
    // timestamps have a fixed width, so comparing them as text gives their order in time.
    trash(at_cutoff, "2025-12-25T00:00:00.000Z");
    trash(older, "2025-12-24T23:59:59.999Z");
    {
        auto db = srv.state().lock_db();
        db->exec("INSERT INTO record_notes (record_id, visit_date, content, created_at) VALUES (?1, '2024-1-1', 'x', 't')", older);
    }
    // Read after the setup, so the difference checked later comes from the pass alone.
    const std::int64_t audits = count("SELECT COUNT(*) FROM audit_logs");
    {
        logging::Capture cap;
        purge_expired_trash(srv.state());
        EXPECT_TRUE(cap.contains("app_lib::server::records", "回收站自动清理: 物理删除 1 条超过 7 天的记录"));
    }
    EXPECT_FALSE(one("SELECT data FROM module_records WHERE id = ?1", older).has_value());
    EXPECT_TRUE(one("SELECT data FROM module_records WHERE id = ?1", at_cutoff).has_value());
    EXPECT_TRUE(one("SELECT data FROM module_records WHERE id = ?1", live).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM record_notes"), 0);
    // The pass acts for no user and no single module, so the entry names the system as user and
    // leaves the module empty. There is one entry for the whole pass, not one per record.
    EXPECT_EQ(one("SELECT user_name || '|' || action || '|' || module_name || '|' || detail FROM audit_logs ORDER BY id DESC "
                  "LIMIT 1"),
              "系统|自动清理回收站||超过 7 天的 1 条记录已彻底删除");
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs"), audits + 1);

    // A backlog goes 5000 a pass; a pass that finds nothing says nothing.
    {
        auto db = srv.state().lock_db();
        // One transaction around the 6000 inserts spares a commit for each row.
        sql::Transaction tx(*db);
        for (int i = 0; i < 6000; ++i)
            db->exec("INSERT INTO module_records (module_id, data, created_at, updated_at, deleted_at) "
                     "VALUES (?1, '{}', 't', 't', '2025-01-01T00:00:00.000Z')",
                     m);
        tx.commit();
    }
    const std::string binned = "SELECT COUNT(*) FROM module_records WHERE deleted_at IS NOT NULL";
    purge_expired_trash(srv.state());
    // With the record at the cut-off, 6001 are in the bin. The first pass takes 5000 and leaves
    // 1001, the second takes the 1000 remaining old ones, and the record at the cut-off is the 1
    // that stays.
    EXPECT_EQ(count(binned), 1001);
    purge_expired_trash(srv.state());
    EXPECT_EQ(count(binned), 1);
    const std::int64_t after = count("SELECT COUNT(*) FROM audit_logs");
    {
        logging::Capture cap;
        purge_expired_trash(srv.state());
        // Both the success and the failure message begin with this word, so a count of 0 rules out
        // either of them.
        EXPECT_EQ(cap.count("app_lib::server::records", "回收站"), 0u);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs"), after);
    EXPECT_EQ(count(binned), 1);
}

// ---- Visit notes ---------------------------------------------------------------------------------

TEST_F(RecordEdit, VisitNotes) {
    auto [m, k] = module("村民", {{"姓名", "text"}});
    std::int64_t id = add(m, {{k[0], "张三"}});
    const std::string path = "/api/records/" + std::to_string(id) + "/notes";
    std::string chars_2000;
    // This character takes three bytes in UTF-8, so the text is 6000 bytes long. It is accepted
    // below, which shows that the limit of 2000 counts characters.
    for (int i = 0; i < 2000; ++i) chars_2000 += "访";

    // The body is judged before the record and the right.
    auto stranger = srv.account("stranger", "user");
    struct Case {
        json body;
        std::string message;  // "" when accepted
    };
    // The content is checked before the date: the first body has neither and is told about the
    // content. The second holds only blanks, including the ideographic space U+3000, which is
    // trimmed like the others. A date needs dashes and must exist, so 30 February is refused.
    const Case cases[] = {
        {json::object(), "请填写走访/记录内容"},
        {{{"content", " \u3000 "}, {"visitDate", "2024-01-01"}}, "请填写走访/记录内容"},
        {{{"content", chars_2000 + "访"}, {"visitDate", "2024-01-01"}}, "内容最多 2000 字"},
        {{{"content", "看望"}}, "走访日期格式应为 YYYY-MM-DD"},
        {{{"content", "看望"}, {"visitDate", "2024-02-30"}}, "走访日期格式应为 YYYY-MM-DD"},
        {{{"content", "看望"}, {"visitDate", "2024/3/5"}}, "走访日期格式应为 YYYY-MM-DD"},
    };
    // These go to a record that does not exist, from a user without rights, so getting the message
    // about the body proves that it is checked first.
    for (const auto& c : cases)
        EXPECT_EQ(message_of(srv.call_json("POST", "/api/records/999999/notes", c.body, stranger)), c.message) << c.body;
    // A null date has the wrong type and fails with 422, before the missing content is noticed.
    EXPECT_EQ(srv.call_json("POST", path, {{"visitDate", nullptr}}).status, 422u);

    auto add_note = [&](const std::string& date, const std::string& content) {
        auto r = srv.call_json("POST", path, {{"visitDate", date}, {"content", content}});
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r)["id"].get<std::int64_t>();
    };
    const std::int64_t audits = count("SELECT COUNT(*) FROM audit_logs");
    // The date is trimmed but not padded with zeros: it is stored as "2024-3-5", which is what
    // makes the order checked below differ from the calendar.
    std::int64_t n1 = add_note(" 2024-3-5 ", " 第一次\u3000");
    std::int64_t n2 = add_note("2024-12-01", chars_2000);
    std::int64_t n3 = add_note("2024-3-5", "第三次");
    // Points to no user, so the note has to be listed with an empty author name.
    exec("UPDATE record_notes SET created_by = 999999 WHERE id = " + std::to_string(n3));

    auto list = srv.call("GET", path);
    ASSERT_EQ(list.status, 200u) << list.body;
    json notes = body_of(list)["notes"];
    ASSERT_EQ(notes.size(), 3u);
    // Ordered by the stored texts: "2024-3-5" sorts after "2024-12-01".
    EXPECT_EQ(notes[0]["id"], n3);
    EXPECT_EQ(notes[0]["createdByName"], "");
    EXPECT_EQ(notes[1]["id"], n1);
    EXPECT_EQ(notes[1]["visitDate"], "2024-3-5");
    EXPECT_EQ(notes[1]["content"], "第一次");
    EXPECT_EQ(notes[1]["createdByName"], "系统管理员");
    EXPECT_EQ(notes[2]["id"], n2);
    // Three notes have been added since the count was taken, so adding notes leaves no audit
    // entry.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs"), audits);

    // Rights: view lists, edit adds; only the administrator role deletes.
    auto viewer = srv.account("viewer", "user", {"module:" + std::to_string(m) + ":view"});
    EXPECT_EQ(srv.call("GET", path, viewer).status, 200u);
    EXPECT_EQ(srv.call_json("POST", path, {{"visitDate", "2024-01-01"}, {"content", "x"}}, viewer).status, 403u);
    EXPECT_EQ(srv.call("GET", path, stranger).status, 403u);
    const std::string note_path = "/api/notes/" + std::to_string(n1);
    EXPECT_EQ(srv.call("DELETE", note_path, viewer).status, 403u);
    // A note is addressed by its own id, without its record. Deleting it again reports it as
    // missing.
    EXPECT_EQ(body_of(srv.call("DELETE", note_path)), json({{"ok", true}}));
    EXPECT_EQ(message_of(srv.call("DELETE", note_path)), "记录不存在");

    // A binned record has no notes to show or take, though they stay.
    trash(id);
    EXPECT_EQ(message_of(srv.call("GET", path)), "记录不存在");
    EXPECT_EQ(message_of(srv.call_json("POST", path, {{"visitDate", "2024-01-01"}, {"content", "x"}})), "记录不存在");
    // Three were added and one was deleted; putting the record in the bin hides the remaining two
    // without removing them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM record_notes"), 2);
}

}  // namespace record_edit_test
