// Report templates over the in-process server: upload, lists, download and delete.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "server/documents/reports.hpp"
#include "support/docx_sample.hpp"
#include "support/kill_points.hpp"
#include "support/seed.hpp"
#include "support/test_server.hpp"

namespace reports_test {

using namespace testing_support;
using docx_sample::base64;
using json = nlohmann::json;

namespace {

// One running server for each test, with the ways round HTTP that the tests need: its database and
// its data folder. The order of the members matters: patient takes its port from server, and
// members are initialized in the order they are declared.
struct Reports {
    TestServer server;
    // For bodies of megabytes, which take long under the sanitizers on a loaded machine.
    HttpClient patient{server.port(), std::chrono::seconds(180)};
    // Gives the first value of a query, or -1 when there is no row, which no COUNT(*) can equal.
    // The database handle lives only until the return, so the next request finds it released.
    std::int64_t count(const std::string& sql) {
        auto db = server.state().lock_db();
        return db->one<std::int64_t>(sql).value_or(-1);
    }
    // Sends through the patient client with the headers of an account put before the content type.
    // With who left empty the request carries no account headers of its own.
    HttpResponse upload(std::int64_t module, const json& body, const HeaderList& who = {}) {
        HeaderList headers = who;
        headers.emplace_back("Content-Type", "application/json");
        return patient.request("POST", "/api/modules/" + std::to_string(module) + "/report-templates", headers,
                               body.dump());
    }
    // Worked out from the id by the server's own path function, so tests can remove or replace a
    // file in the very place where the server looks. It does not say that the file exists.
    std::filesystem::path file_of(std::int64_t id) { return report_template_path(server.state().data_dir, id); }
};

// Begins like a zip archive and goes on as plain text. That uploads of it are accepted shows that
// the content is not opened as a workbook.
const std::string workbook = "PK\x03\x04 not really a workbook";

// An upload that passes every check. Tests change a key or two of it, so a refusal can be traced
// to that change. It has no sheetName, which may be left out.
json good_body() {
    return {{"name", "花名册"}, {"headerRow", 1}, {"mapping", json::array()}, {"fileBase64", base64(workbook)}};
}

}  // namespace

// The steps build on each other: two templates are uploaded, listed, downloaded, damaged and
// deleted in turn, so moving one changes what the later ones find.
TEST(ReportTemplates, LifeCycle) {
    Reports rep;
    std::int64_t module = add_module(rep.server.state(), "居民");
    logging::Capture logs;
    // Sent as text, so white space and key order reach the server as written.
    const std::string body = R"({"name":"  花名册　","headerRow":2,"sheetName":"   ",
        "mapping":[ {"z": 1, "a": {"y": 2, "b": 3}} , "列"],"fileBase64":")" + base64(workbook) + "\"}";
    // Not sent through Reports::upload, which takes a json value: that would sort the keys and
    // drop the white space before the server saw them.
    auto r = rep.server.call("POST", "/api/modules/" + std::to_string(module) + "/report-templates",
                             {{"Content-Type", "application/json"}}, body);
    ASSERT_EQ(r.status, 200u) << r.body;
    std::int64_t id = body_of(r)["id"];
    EXPECT_EQ(body_of(r), json({{"id", id}}));
    // What is stored is the tidied form: the name without the blanks around it, the wide U+3000
    // one included, a blank sheet name as NULL, and the mapping written anew with sorted keys and
    // no spaces, while the order of its array stays.
    EXPECT_EQ(rep.count(R"(SELECT COUNT(*) FROM report_templates WHERE name = '花名册' AND header_row = 2 AND )"
                        R"(sheet_name IS NULL AND mapping = '[{"a":{"b":3,"y":2},"z":1},"列"]')"),
              1);
    EXPECT_TRUE(logs.contains("app_lib::server::reports",
                              "新建报表模板 #" + std::to_string(id) + "「花名册」（模块 " + std::to_string(module) + "）"));
    // An upload is told in the log only and leaves no audit row.
    EXPECT_EQ(rep.count("SELECT COUNT(*) FROM audit_logs"), 0);

    json second = good_body();
    second["name"] = "第二";
    second["sheetName"] = " 表1 ";
    std::int64_t id2 = body_of(rep.upload(module, second))["id"];

    auto list = body_of(rep.server.call("GET", "/api/modules/" + std::to_string(module) + "/report-templates"));
    ASSERT_EQ(list["templates"].size(), 2u);
    // The list of one module puts the oldest first, the reverse of the list of all further down.
    json first = list["templates"][0];
    EXPECT_EQ(first["id"], id);
    EXPECT_EQ(first["mapping"], json::parse(R"([{"a":{"b":3,"y":2},"z":1},"列"])"));
    EXPECT_TRUE(first["sheetName"].is_null());
    // The exact number of keys, so that a field added to the answer is noticed here.
    EXPECT_EQ(first.size(), 6u);
    EXPECT_EQ(list["templates"][1]["sheetName"], "表1");
    // An unknown module has an empty list, while an upload to one is answered with 404.
    EXPECT_EQ(body_of(rep.server.call("GET", "/api/modules/999/report-templates")), json({{"templates", json::array()}}));

    auto all = body_of(rep.server.call("GET", "/api/report-templates"))["templates"];
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["id"], id2);  // newest first
    EXPECT_EQ(all[1]["moduleName"], "居民");
    EXPECT_EQ(all[1]["moduleId"], module);
    EXPECT_EQ(all[1].size(), 8u);

    auto file = rep.server.call("GET", "/api/report-templates/" + std::to_string(id) + "/file");
    EXPECT_EQ(file.status, 200u);
    EXPECT_EQ(file.decoded_body(), workbook);
    EXPECT_EQ(file.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_FALSE(file.header("Content-Disposition"));

    // A stored mapping that no longer parses is listed as null.
    {
        auto db = rep.server.state().lock_db();
        // Written straight into the table, since an upload takes only an array as mapping. The
        // damaged template is the newer one, so it stands first in the list of all.
        db->exec("UPDATE report_templates SET mapping = '[' WHERE id = ?1", id2);
    }
    EXPECT_TRUE(body_of(rep.server.call("GET", "/api/report-templates"))["templates"][0]["mapping"].is_null());

    // The file removed by hand: still listed, download refused, delete still works.
    std::filesystem::remove(rep.file_of(id));
    auto lost = rep.server.call("GET", "/api/report-templates/" + std::to_string(id) + "/file");
    EXPECT_EQ(lost.status, 404u);
    EXPECT_EQ(message_of(lost), "模板文件不存在，请删除后重新上传");
    EXPECT_EQ(body_of(rep.server.call("DELETE", "/api/report-templates/" + std::to_string(id))), json({{"ok", true}}));
    // Two different 404 answers: the download above found the row but no file, this delete finds
    // no row any more.
    auto again = rep.server.call("DELETE", "/api/report-templates/" + std::to_string(id));
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(message_of(again), "模板不存在");
    EXPECT_EQ(body_of(rep.server.call("DELETE", "/api/report-templates/" + std::to_string(id2))), json({{"ok", true}}));
    EXPECT_FALSE(std::filesystem::exists(rep.file_of(id2)));
    EXPECT_EQ(rep.count("SELECT COUNT(*) FROM report_templates"), 0);

    // The list of all leaves out templates whose module row is gone.
    std::int64_t gone = add_module(rep.server.state(), "临时");
    rep.upload(gone, good_body());
    {
        auto db = rep.server.state().lock_db();
        db->exec("DELETE FROM modules WHERE id = ?1", gone);
    }
    EXPECT_EQ(body_of(rep.server.call("GET", "/api/report-templates"))["templates"], json::array());
}

TEST(ReportTemplates, UploadValidation) {
    Reports rep;
    std::int64_t module = add_module(rep.server.state(), "居民");
    // The message names printable characters only, but control characters inside a name get it
    // too.
    const std::string chars_message = "模板名称不能包含 < > : \" / \\ | ? * 等字符";
    struct Case {
        std::string what;
        json changes;  // merged into a good body; a null value removes the key
        unsigned status;
        std::string message;
    };
    // The limits are tried on both sides. Names are counted in characters after trimming: 50 times
    // 表 is 150 bytes and passes. A name of 59 characters and a slash breaks two rules and gets the
    // message about length. The file limit holds for the decoded bytes: 10485760 of them pass,
    // though their base64 text has 13981016 characters.
    std::vector<Case> cases = {
        {"50 characters with blanks around", {{"name", " " + repeat("表", 50) + "\u3000"}}, 200, ""},
        {"51 characters", {{"name", repeat("表", 51)}}, 400, "模板名称最多 50 个字"},
        {"blanks only", {{"name", " \u3000 "}}, 400, "请填写模板名称"},
        {"no name", {{"name", nullptr}}, 400, "请填写模板名称"},
        {"length before characters", {{"name", repeat("表", 59) + "/"}}, 400, "模板名称最多 50 个字"},
        {"a tab inside", {{"name", "花\t名册"}}, 400, chars_message},
        {"a line break inside", {{"name", "花\n名册"}}, 400, chars_message},
        {"a C1 control", {{"name", "花\u0085名册"}}, 400, chars_message},
        {"headerRow 1", {{"headerRow", 1}}, 200, ""},
        {"headerRow 20", {{"headerRow", 20}}, 200, ""},
        {"headerRow 0", {{"headerRow", 0}}, 400, "表头行号需在 1-20 之间"},
        {"headerRow 21", {{"headerRow", 21}}, 400, "表头行号需在 1-20 之间"},
        {"headerRow -1", {{"headerRow", -1}}, 400, "表头行号需在 1-20 之间"},
        {"mapping an object", {{"mapping", json::object()}}, 400, "列映射格式不正确"},
        {"mapping a string", {{"mapping", "[]"}}, 400, "列映射格式不正确"},
        {"mapping a number", {{"mapping", 3}}, 400, "列映射格式不正确"},
        {"data URL", {{"fileBase64", "data:application/vnd.ms-excel;base64," + base64(workbook)}}, 400, "表样文件内容不正确"},
        {"line breaks", {{"fileBase64", base64(workbook).insert(4, "\r\n")}}, 400, "表样文件内容不正确"},
        {"no padding", {{"fileBase64", base64("ab").substr(0, 3)}}, 400, "表样文件内容不正确"},
        {"no file", {{"fileBase64", nullptr}}, 400, "表样文件为空"},
        {"10 MiB", {{"fileBase64", base64(std::string(10485760, 'w'))}}, 200, ""},
        {"10 MiB and a byte", {{"fileBase64", base64(std::string(10485761, 'w'))}}, 400, "表样文件不能超过 10MB"},
    };
    for (char c : std::string("<>:\"/\\|?*")) cases.push_back({std::string("refused ") + c, {{"name", std::string("表") + c}}, 400, chars_message});
    // Grows with each accepted case and is compared after every one, so a refused upload that left
    // a row fails under its own name. Most accepted cases share one name, which shows that names
    // may repeat within a module.
    std::int64_t stored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json body = good_body();
        for (auto& [k, v] : c.changes.items()) {
            if (v.is_null()) body.erase(k);
            else body[k] = v;
        }
        auto r = rep.upload(module, body);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
        if (c.status == 200) ++stored;
        else EXPECT_EQ(message_of(r), c.message);
        EXPECT_EQ(rep.count("SELECT COUNT(*) FROM report_templates"), stored);
    }
    // The body reader refuses what does not fit the request record.
    for (const auto& bad : {json{{"headerRow", 1.5}}, json{{"headerRow", "2"}}, json{{"headerRow", nullptr}}, json{{"name", nullptr}}}) {
        json body = good_body();
        // Assigned as it is, so null is sent as null, where the merge above would remove the key.
        // A missing name is refused with 400 and a message, a null one with 422.
        for (auto& [k, v] : bad.items()) body[k] = v;
        EXPECT_EQ(rep.upload(module, body).status, 422u) << bad.dump();
    }
    json no_mapping = good_body();
    no_mapping.erase("mapping");
    EXPECT_EQ(rep.upload(module, no_mapping).status, 422u);
    // Unlike a missing mapping, a null one gets past the body reader and meets the same check as
    // an object or a number.
    json null_mapping = good_body();
    null_mapping["mapping"] = nullptr;
    EXPECT_EQ(message_of(rep.upload(module, null_mapping)), "列映射格式不正确");

    // The module is looked up only after the body passed.
    json bad_name = good_body();
    bad_name["name"] = "";
    EXPECT_EQ(message_of(rep.upload(module + 100, bad_name)), "请填写模板名称");
    auto missing = rep.upload(module + 100, good_body());
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(message_of(missing), "模块不存在");
    EXPECT_EQ(rep.count("SELECT COUNT(*) FROM report_templates"), stored);
}

// The two ways the disk can refuse a template, each with its own status and log line. In both the
// table must end up empty, or a row would be listed whose file was never written.
TEST(ReportTemplates, BlockedFolders) {
    Reports rep;
    std::int64_t module = add_module(rep.server.state(), "居民");
    const auto folder = rep.server.state().data_dir / "templates";
    logging::Capture logs;
    // An ordinary file under the folder's name, so the folder cannot be made. This has to come
    // before any upload that succeeds, which would create the folder.
    write_file(folder, "not a folder");
    auto r = rep.upload(module, good_body());
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(message_of(r), "文件操作失败");
    EXPECT_TRUE(logs.contains("app_lib::server::backups", "文件操作错误: "));
    EXPECT_EQ(rep.count("SELECT COUNT(*) FROM report_templates"), 0);
    std::filesystem::remove(folder);

    // The file itself cannot be written: a folder stands where the next template's file goes.
    std::filesystem::create_directories(rep.file_of(2) / "inside");
    // The test counts on id 2 here: the upload refused above used up id 1, though its row is gone.
    // The folder inside keeps the blocking one from being empty, so a plain remove cannot clear
    // the way.
    r = rep.upload(module, good_body());
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(message_of(r), "保存模板文件失败");
    EXPECT_TRUE(logs.contains("app_lib::server::reports", "保存模板文件失败: "));
    EXPECT_EQ(rep.count("SELECT COUNT(*) FROM report_templates"), 0);
}

// What a kill leaves at each step of an upload and a delete (a copy of the data folder just
// before and just after each step that gives or takes a name in templates), then a start on each:
// every file there is the file of a template row, and every row's file is there, whole.
TEST(ReportTemplates, AKillAtAnyStepLeavesWhatTheNextStartMakesWhole) {
    Reports rep;
    std::int64_t module = add_module(rep.server.state(), "居民");
    // Uploaded before the watching begins, so this template's row and file belong in every copy,
    // whatever the step.
    ASSERT_EQ(rep.upload(module, good_body()).status, 200u);
    // Declared outside the block, like states, because the copies are read after the KillPoints
    // object is gone.
    TempDir kills;
    std::vector<std::filesystem::path> states;
    {
        KillPoints points(rep.server.state().data_dir, {"templates"}, kills.path());
        auto r = rep.upload(module, good_body());
        ASSERT_EQ(r.status, 200u) << r.body;
        const std::int64_t id = body_of(r)["id"];
        EXPECT_EQ(rep.server.call("DELETE", "/api/report-templates/" + std::to_string(id)).status, 200u);
        states = points.states();
    }
    // The expected files are read from the rows of each copy, not fixed beforehand: depending on
    // the step, the second template may be there or not, and either is right as long as rows and
    // files agree. The paths start from the copy's own folder, and both uploads sent the same
    // bytes.
    expect_starts_settle(states, "templates", [&](sql::Connection& db, const std::filesystem::path& data) {
        std::map<std::filesystem::path, std::vector<std::string>> files;
        for (sql::Statement st = db.query("SELECT id FROM report_templates"); st.step();)
            files[report_template_path(data, st.i64(0))] = {workbook};
        return files;
    });
}

TEST(ReportTemplates, Rights) {
    Reports rep;
    std::int64_t module = add_module(rep.server.state(), "居民");
    std::int64_t id = body_of(rep.upload(module, good_body()))["id"];
    // The exporter holds the one right that lists and downloads need. The viewer holds two others,
    // to show that neither stands in for it.
    auto exporter = rep.server.account("exporter", "user", {"module:" + std::to_string(module) + ":export"});
    auto viewer = rep.server.account("viewer", "user", {"module:" + std::to_string(module) + ":view", "certs:manage"});
    const std::string list = "/api/modules/" + std::to_string(module) + "/report-templates";
    const std::string file = "/api/report-templates/" + std::to_string(id) + "/file";
    struct Case {
        const char* what;
        const HeaderList* who;
        const char* method;
        std::string path;
        unsigned status;
    };
    // The viewer gets 404 for an unknown id but 403 for a known one, so the template is looked up
    // before the right is checked.
    const Case cases[] = {
        {"list with export", &exporter, "GET", list, 200},
        {"list without export", &viewer, "GET", list, 403},
        {"download with export", &exporter, "GET", file, 200},
        {"download without export", &viewer, "GET", file, 403},
        {"download of an unknown id", &viewer, "GET", "/api/report-templates/999/file", 404},
        {"list of all", &exporter, "GET", "/api/report-templates", 403},
        {"upload", &exporter, "POST", list, 403},
        {"delete", &exporter, "DELETE", "/api/report-templates/" + std::to_string(id), 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Compared as a std::string, since == on two char pointers would compare addresses. The
        // upload sends a good body, so its 403 cannot come from the content.
        auto r = c.method == std::string("POST") ? rep.server.call_json(c.method, c.path, good_body(), *c.who)
                                                 : rep.server.call(c.method, c.path, *c.who);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(message_of(r), "没有权限执行此操作");
        }
    }
    // Neither the refused upload nor the refused delete changed the table.
    EXPECT_EQ(rep.count("SELECT COUNT(*) FROM report_templates"), 1);
}

// A link planted in place of a template file, or of the templates folder, is no template file:
// the download answers as for a missing file and never serves what the link points to.
TEST(ReportTemplates, LinksInPlaceOfTheFileLeadNowhere) {
    Reports rep;
    std::int64_t module = add_module(rep.server.state(), "居民");
    std::int64_t id = body_of(rep.upload(module, good_body()))["id"];
    const std::string file = "/api/report-templates/" + std::to_string(id) + "/file";
    // Shows that the download works beforehand, so the 404 answers below come from the links.
    ASSERT_EQ(rep.server.call("GET", file).status, 200u);
    TempDir outside;
    write_file(outside / "secret.xlsx", "outside the data folder");
    // The name has to be free first: create_symlink fails on one that exists.
    std::filesystem::remove(rep.file_of(id));
    std::filesystem::create_symlink(outside / "secret.xlsx", rep.file_of(id));
    auto linked = rep.server.call("GET", file);
    EXPECT_EQ(linked.status, 404u);
    EXPECT_EQ(body_of(linked), json({{"message", "模板文件不存在，请删除后重新上传"}}));

    const auto folder = rep.file_of(id).parent_path();
    // Removes the link itself and not its target, which is copied two lines below.
    std::filesystem::remove(rep.file_of(id));
    std::filesystem::rename(folder, folder.string() + "-real");
    // Gives the outside file the template's own name, so that the path through the linked folder
    // ends at a regular file. Without it the 404 would only show that nothing is there.
    std::filesystem::copy_file(outside / "secret.xlsx", outside / rep.file_of(id).filename());
    std::filesystem::create_directory_symlink(outside.path(), folder);
    EXPECT_EQ(rep.server.call("GET", file).status, 404u);
}

}  // namespace reports_test
