#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "app/setup.hpp"
#include "common/file_io_testing.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "http/server.hpp"
#include "server/core/authentication.hpp"
#include "server/core/db.hpp"
#include "server/files/data_folder.hpp"
#include "server/files/data_folder_testing.hpp"
#include "server/files/storage.hpp"
#include "support/docx_sample.hpp"
#include "support/http_client.hpp"
#include "support/process_limits.hpp"
#include "support/same_bytes.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/time_zone.hpp"

namespace storage_test {

namespace fs = std::filesystem;
using testing_support::body_of;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::message_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// A server whose current data folder is `data` and whose default folder is `default_name`,
// both under one temporary folder.
struct StorageServer {
    explicit StorageServer(const std::string& default_name = "data") {
        paths.data_dir = dir / "data";
        paths.default_data_dir = dir / default_name;
        paths.storage_config_path = dir / "app" / "storage.json";
        paths.legacy_settings_path = dir / "settings.json";
        paths.web_dir = dir / "web";
        start();
    }
    // A restart of the program: the server ends, and the next one uses the folder that
    // storage.json names, as the start-up does; `meanwhile` runs while no server runs.
    void restart(const std::function<void()>& meanwhile = {}) {
        client.reset();
        running.reset();
        if (meanwhile) meanwhile();
        paths.data_dir = read_storage_data_dir(paths.storage_config_path).value_or(paths.default_data_dir.string());
        start();
    }
    void start() {
        lan_mode_flag.store(false);
        running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
        testing_support::settle_first_daily_backup(paths.data_dir);
        client = std::make_unique<HttpClient>(running->port());
    }
    HttpResponse info() { return client->get("/api/system/storage"); }
    HttpResponse move(const std::string& target) {
        return client->request("POST", "/api/system/storage", {{"Content-Type", "application/json"}},
                               nlohmann::json{{"dir", target}}.dump());
    }
    // A request of the file area with a JSON body, and an upload (query: "path=...&name=...").
    HttpResponse files(const std::string& path, const nlohmann::json& body) {
        return client->request("POST", path, {{"Content-Type", "application/json"}}, body.dump());
    }
    HttpResponse upload(const std::string& query, const std::string& bytes) {
        return client->request("POST", "/api/files/upload?" + query, {}, bytes);
    }
    std::string canonical(const std::string& name) { return fs::weakly_canonical(dir / name).string(); }

    TempDir dir;
    ServerPaths paths;
    std::unique_ptr<RunningServer> running;
    std::unique_ptr<HttpClient> client;
};

const nlohmann::json no_move = {{"ok", true}, {"needRestart", false}, {"copiedBackups", 0}};

// The file area served as expected: each name with its bytes, or none (404).
void expect_file_area(StorageServer& s, const std::map<std::string, std::optional<std::string>>& expected) {
    for (const auto& [name, bytes] : expected) {
        auto r = s.client->get("/api/files/download?path=" + name);
        if (!bytes) {
            EXPECT_EQ(r.status, 404) << name;
            continue;
        }
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.decoded_body(), *bytes) << name;
    }
}

}  // namespace

TEST(StorageForms, NormalizedPathResolvesAndKeepsCase) {
    TempDir tmp;
    fs::create_directories(tmp / "Data" / "sub");
    fs::create_directory_symlink(tmp / "Data", tmp / "lnk");
    const std::string real = fs::canonical(tmp / "Data").string();
    struct Case {
        fs::path in;
        std::string out;
    };
    const Case cases[] = {
        {tmp / "Data", real},
        {tmp.path().string() + "/Data//", real},
        {tmp / "Data" / "sub" / "..", real},
        {tmp / "lnk", real},
        {tmp / "lnk" / "sub", real + "/sub"},
        {tmp / "lnk" / "new" / "x", real + "/new/x"},  // not there yet: resolved as far as it exists
        {"/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalized_path(c.in), c.out) << c.in;
    EXPECT_NE(normalized_path(tmp / "data"), real);  // another folder, whatever the letters
    EXPECT_EQ(display_path(tmp / "lnk"), real);
    EXPECT_EQ(display_path("/no/such/村"), "/no/such/村");
}

TEST(StorageConfig, WrittenByteExactAndReadBack) {
    TempDir tmp;
    const fs::path file = tmp / "new" / "storage.json";
    write_storage_config(file, "/srv/村委\\档案");
    EXPECT_EQ(read_file(file), "{\n  \"dataDir\": \"/srv/村委\\\\档案\"\n}");
    EXPECT_EQ(read_storage_data_dir(file), "/srv/村委\\档案");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "new"), fs::directory_iterator()), 1);  // no part file left
}

TEST(StorageRoutes, InfoAndRefusals) {
    StorageServer s;
    EXPECT_EQ(body_of(s.info()), (nlohmann::json{{"dataDir", s.canonical("data")},
                                                 {"defaultDir", s.canonical("data")},
                                                 {"isCustom", false},
                                                 {"pendingDir", nullptr}}));
    fs::create_directories(s.dir / "other");
    fs::create_directory_symlink(s.dir / "data", s.dir / "lnk");
    struct Case {
        std::string dir;
        std::string message;
    };
    const std::string data = (s.dir / "data").string();
    const Case cases[] = {
        {"   ", "请填写目标文件夹路径"},
        {"data2", "请填写完整路径，例如 D:\\Velmora数据"},
        {"D:data2", "请填写完整路径，例如 D:\\Velmora数据"},
        {data + "/sub", "目标文件夹不能在当前数据文件夹里面，请换一个位置"},
        {(s.dir / "other" / ".." / "data" / "sub").string(), "目标文件夹不能在当前数据文件夹里面，请换一个位置"},
        {(s.dir / "lnk" / "sub").string(), "目标文件夹不能在当前数据文件夹里面，请换一个位置"},
    };
    for (const auto& c : cases) {
        auto r = s.move(c.dir);
        EXPECT_EQ(r.status, 400) << c.dir;
        EXPECT_EQ(message_of(r), c.message) << c.dir;
    }
    EXPECT_FALSE(fs::exists(s.dir / "lnk" / "sub"));

    // The current folder again, in any spelling, moves nothing; being the default, it removes
    // a move recorded earlier.
    write_file(s.paths.storage_config_path, R"({"dataDir": "/elsewhere"})");
    EXPECT_EQ(body_of(s.info())["pendingDir"], "/elsewhere");
    for (const std::string& same : {data + "/", " " + data + "/./ ", (s.dir / "lnk").string()}) {
        EXPECT_EQ(body_of(s.move(same)), no_move) << same;
        EXPECT_FALSE(fs::exists(s.paths.storage_config_path)) << same;
    }

    // Administrators only.
    std::int64_t id = testing_support::add_user(s.running->state(), "clerk");
    testing_support::HeaderList clerk{{"Authorization", "Bearer " + issue_token(s.running->state().jwt_secret, id, "clerk", "user", 60)}};
    EXPECT_EQ(message_of(s.client->get("/api/system/storage", clerk)), "没有权限执行此操作");
    auto refused = s.client->request("POST", "/api/system/storage", {clerk[0], {"Content-Type", "application/json"}},
                                     R"({"dir": "   "})");
    EXPECT_EQ(message_of(refused), "没有权限执行此操作");
}

TEST(StorageRoutes, TheCurrentFolderAwayFromTheDefaultIsRecorded) {
    StorageServer s("default");
    auto r = s.move((s.dir / "data").string() + "//");
    EXPECT_EQ(body_of(r), no_move);
    EXPECT_EQ(read_storage_data_dir(s.paths.storage_config_path), s.canonical("data"));
    EXPECT_EQ(body_of(s.info())["isCustom"], true);
    EXPECT_TRUE(body_of(s.info())["pendingDir"].is_null());
}

TEST(StorageMove, CopiesTheDataAndRecordsTheFolder) {
    testing_support::FixedTimeZone utc("UTC");
    {
        StorageServer s;
        clk::testing::FakeClock clock(std::chrono::system_clock::from_time_t(1741919405));  // 2025-03-14 02:30:05
        const fs::path data = s.dir / "data";
        const fs::path target = s.dir / "data2";  // a sibling whose name begins like the current one
        write_file(data / "backups" / "manual-1.db", "m1");
        write_file(data / "backups" / "auto-2.db", "a2");
        write_file(data / "backups" / "notes.txt", "n");
        fs::create_directories(data / "backups" / "dir.db");
        write_file(target / "backups" / "auto-2.db", "k2");  // of the same size: taken as the copy
        write_file(target / "data.db", "old database");
        write_file(target / "data.db-wal", "old wal");
        write_file(data / "files" / "a.txt", "a");
        write_file(data / "files" / "sub" / "b.txt", "b");
        write_file(target / "files" / "a.txt", "t");
        fs::create_symlink("a.txt", data / "files" / "link");
        fs::path deep = data / "files" / "deep";
        for (int i = 1; i <= 40; ++i) {
            deep /= std::to_string(i);
            write_file(deep / "f", "x");
        }

        auto r = s.move(target.string());
        ASSERT_EQ(r.status, 200) << r.body;
        // files: sub/b.txt, link, and the f of the folders 2 to 32 levels below files (deep/1 to
        // deep/1/../31); a.txt was there already.
        EXPECT_EQ(body_of(r), (nlohmann::json{{"ok", true}, {"needRestart", true}, {"copiedBackups", 1}, {"copiedFiles", 33}}));
        EXPECT_EQ(read_file(target / "data.db.old-20250314-023005"), "old database");
        EXPECT_EQ(read_file(target / "data.db.old-20250314-023005-wal"), "old wal");
        auto copy = sql::Connection::open(target / "data.db", SQLITE_OPEN_READONLY);
        EXPECT_GE(copy.one<std::int64_t>("SELECT COUNT(*) FROM users").value_or(0), 1);
        EXPECT_EQ(read_file(target / "config.json"), read_file(data / "config.json"));
        EXPECT_EQ(read_file(target / "backups" / "manual-1.db"), "m1");
        EXPECT_EQ(read_file(target / "backups" / "auto-2.db"), "k2");
        EXPECT_FALSE(fs::exists(target / "backups" / "notes.txt"));
        EXPECT_EQ(read_file(target / "files" / "a.txt"), "t");
        EXPECT_EQ(read_file(target / "files" / "sub" / "b.txt"), "b");
        EXPECT_TRUE(fs::is_symlink(target / "files" / "link"));
        fs::path copied = target / "files" / "deep";
        for (int i = 1; i <= 31; ++i) copied /= std::to_string(i);
        EXPECT_TRUE(fs::exists(copied / "f"));  // 32 levels below files
        EXPECT_FALSE(fs::exists(copied / "32"));
        EXPECT_FALSE(fs::exists(target / ".write-test"));

        EXPECT_EQ(read_storage_data_dir(s.paths.storage_config_path), s.canonical("data2"));
        auto info = body_of(s.info());
        EXPECT_EQ(info["dataDir"], s.canonical("data"));
        EXPECT_EQ(info["pendingDir"], s.canonical("data2"));
        EXPECT_EQ(info["isCustom"], false);

        // A second run copies only what is missing.
        EXPECT_EQ(body_of(s.move(target.string()))["copiedFiles"], 0);
    }
}

// What an office keeps through the routes, as each reply acknowledged it, to be read back after
// restarts: records (with their text, or none for a deleted one), certificate and report
// templates, chat files, files of the file area and the login picture.
struct Office {
    explicit Office(StorageServer& s) : s(s) {
        module = testing_support::add_module(s.running->state(), "户籍");
        key = testing_support::field_key(testing_support::add_field(s.running->state(), module, "姓名", "text"));
        fs::create_directories(s.paths.data_dir / "files");
    }
    HttpResponse send(const std::string& method, const std::string& path, const nlohmann::json& body) {
        return s.client->request(method, path, {{"Content-Type", "application/json"}}, body.dump());
    }
    std::int64_t create(const std::string& name) {
        auto r = send("POST", "/api/modules/" + std::to_string(module) + "/records", {{"data", {{key, name}}}});
        EXPECT_EQ(r.status, 200) << r.body;
        const std::int64_t id = body_of(r).value("id", std::int64_t{0});
        records[id] = name;
        return id;
    }
    void edit(std::int64_t id, const std::string& name) {
        EXPECT_EQ(send("PATCH", "/api/records/" + std::to_string(id), {{"data", {{key, name}}}}).status, 200);
        records[id] = name;
    }
    void remove(std::int64_t id) {
        EXPECT_EQ(s.client->request("DELETE", "/api/records/" + std::to_string(id)).status, 200);
        records[id] = std::nullopt;
    }
    void cert_template(std::optional<std::int64_t> replaced, const std::string& text) {
        const std::string docx = docx_sample::make_zip({{"word/document.xml", docx_sample::document_xml(text)}});
        nlohmann::json body = {{"fileBase64", docx_sample::base64(docx)}, {"mappings", nlohmann::json::array()}};
        if (replaced) {
            ASSERT_EQ(send("PATCH", "/api/cert-templates/" + std::to_string(*replaced), body).status, 200);
            cert_templates[*replaced] = docx;
            return;
        }
        body["name"] = text;
        body["moduleId"] = module;
        auto r = send("POST", "/api/cert-templates", body);
        ASSERT_EQ(r.status, 200) << r.body;
        cert_templates[body_of(r)["id"].get<std::int64_t>()] = docx;
    }
    void report_template(const std::string& bytes) {
        auto r = send("POST", "/api/modules/" + std::to_string(module) + "/report-templates",
                      {{"name", "花名册"}, {"headerRow", 1}, {"mapping", nlohmann::json::array()},
                       {"fileBase64", docx_sample::base64(bytes)}});
        ASSERT_EQ(r.status, 200) << r.body;
        report_templates[body_of(r)["id"].get<std::int64_t>()] = bytes;
    }
    void chat_file(const std::string& name, const std::string& bytes) {
        auto r = s.client->request("PUT", "/api/chat/upload?name=" + name, {}, bytes);
        ASSERT_EQ(r.status, 200) << r.body;
        chat_files[body_of(r)["id"].get<std::int64_t>()] = bytes;
    }
    void area_file(const std::string& name, const std::string& bytes) {
        ASSERT_EQ(s.client->request("POST", "/api/files/upload?name=" + name, {}, bytes).status, 200);
        area_files[name] = bytes;
    }
    void login_picture(const std::string& bytes) {
        ASSERT_EQ(s.client->request("POST", "/api/system/branding/bg?ext=png", {}, bytes).status, 200);
        picture = bytes;
    }

    // Everything acknowledged is served as it was acknowledged.
    void expect_served() {
        for (const auto& [id, name] : records) {
            SCOPED_TRACE("record " + std::to_string(id));
            auto r = s.client->get("/api/records/" + std::to_string(id));
            if (!name) {
                EXPECT_EQ(r.status, 404) << r.body;
                continue;
            }
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(body_of(r)["record"]["data"][key], *name);
        }
        for (const auto& [id, docx] : cert_templates) {
            SCOPED_TRACE("certificate template " + std::to_string(id));
            const std::string path = "/api/cert-templates/" + std::to_string(id);
            EXPECT_TRUE(testing_support::same_bytes(s.client->get(path + "/file").decoded_body(), docx));
            EXPECT_EQ(send("POST", path + "/generate", nlohmann::json::object()).status, 200);
        }
        for (const auto& [id, bytes] : report_templates)
            EXPECT_TRUE(testing_support::same_bytes(
                s.client->get("/api/report-templates/" + std::to_string(id) + "/file").decoded_body(), bytes))
                << "report template " << id;
        for (const auto& [id, bytes] : chat_files)
            EXPECT_TRUE(testing_support::same_bytes(
                s.client->get("/api/chat/files/" + std::to_string(id) + "/download").decoded_body(), bytes))
                << "chat file " << id;
        for (const auto& [name, bytes] : area_files)
            EXPECT_TRUE(testing_support::same_bytes(s.client->get("/api/files/download?path=" + name).decoded_body(), bytes))
                << name;
        if (picture) {
            EXPECT_TRUE(testing_support::same_bytes(s.client->get("/api/system/branding/bg").decoded_body(), *picture));
        }
    }

    StorageServer& s;
    std::int64_t module = 0;
    std::string key;
    std::map<std::int64_t, std::optional<std::string>> records;
    std::map<std::int64_t, std::string> cert_templates, report_templates, chat_files;
    std::map<std::string, std::string> area_files;
    std::optional<std::string> picture;
};

// The server goes on with the current folder after a move's copy, until it ends. The first start
// over the moved folder serves everything acknowledged, before the move and after it: records
// made, edited and deleted, templates added and replaced, chat files, the file area and the login
// picture. Its new ids come after every id handed out in the old folder.
TEST(StorageMove, AfterTheRestartEverythingAcknowledgedIsServed) {
    StorageServer s;
    const fs::path target = s.dir / "moved";
    Office office(s);
    const std::int64_t kept = office.create("张三");
    const std::int64_t deleted = office.create("李四");
    office.cert_template(std::nullopt, "居住证明 {{姓名}}");
    const std::int64_t replaced = office.cert_templates.begin()->first;
    office.report_template("PK\x03\x04 the roster before the move");
    office.chat_file("before.txt", "written before the move");
    office.area_file("before.txt", "area before the move");
    office.login_picture(std::string(3000, 'p'));

    ASSERT_EQ(s.move(target.string()).status, 200);
    for (int i = 0; i < 5; ++i) office.create("迁移后" + std::to_string(i));
    office.edit(kept, "张三改");
    office.remove(deleted);
    office.cert_template(std::nullopt, "新证明");
    office.cert_template(replaced, "居住证明（新版）");
    office.report_template("PK\x03\x04 the roster after the move");
    office.chat_file("after.txt", "written after the move");
    office.area_file("after.txt", "area after the move");

    s.restart();
    ASSERT_TRUE(fs::equivalent(s.paths.data_dir, target));
    EXPECT_FALSE(fs::exists(id_counters_note_path(target)));
    office.expect_served();
    const std::int64_t highest = office.records.rbegin()->first;
    EXPECT_GT(office.create("新"), highest);
}

// The names the move copied into the file area and the backups are, after the first start over
// the moved folder, as the old server left them: replaced, deleted, renamed (a folder too), added,
// a backup deleted. What the target held before the move stays its own, also under a name the old
// folder has and changed.
TEST(StorageMove, TheFirstStartBringsTheNamesTheMoveCopiedUpToDate) {
    StorageServer s;
    const fs::path data = s.dir / "data";
    const fs::path target = s.dir / "moved";
    for (const char* name : {"a.bin", "b.bin", "c.bin", "docs/x.txt", "shared.txt"})
        write_file(data / "files" / name, std::string("before the move: ") + name);
    write_file(data / "backups" / "manual-20250101-000000.db", "B1");
    write_file(data / "backups" / "manual-20250102-000000.db", "B2");
    write_file(target / "files" / "own.txt", "the target's own");
    write_file(target / "files" / "shared.txt", "the target's shared.txt");
    ASSERT_EQ(s.move(target.string()).status, 200);

    auto json = [&](const std::string& path, const nlohmann::json& body) {
        auto r = s.client->request("POST", path, {{"Content-Type", "application/json"}}, body.dump());
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
    };
    auto upload = [&](const std::string& query, const std::string& bytes) {
        EXPECT_EQ(s.client->request("POST", "/api/files/upload?" + query, {}, bytes).status, 200) << query;
    };
    upload("name=a.bin&overwrite=true", "a after the move");
    upload("name=shared.txt&overwrite=true", "ours, changed after the move");
    upload("name=d.bin", "d after the move");
    json("/api/files/delete", {{"path", "b.bin"}});
    json("/api/files/rename", {{"path", "c.bin"}, {"newName", "c2.bin"}});
    json("/api/files/rename", {{"path", "docs"}, {"newName", "docs2"}});
    EXPECT_EQ(s.client->request("DELETE", "/api/backups/manual-20250101-000000.db").status, 200);

    // The start's first daily backup clears the backups folder of the test server: the take's
    // backups are looked at before the server starts.
    s.restart([&] {
        prepare_data_folder(target);
        EXPECT_FALSE(fs::exists(target / "backups" / "manual-20250101-000000.db"));
        EXPECT_EQ(read_file(target / "backups" / "manual-20250102-000000.db"), "B2");
    });
    expect_file_area(s, {
                            {"a.bin", "a after the move"},
                            {"b.bin", std::nullopt},
                            {"c.bin", std::nullopt},
                            {"c2.bin", "before the move: c.bin"},
                            {"d.bin", "d after the move"},
                            {"docs/x.txt", std::nullopt},
                            {"docs2/x.txt", "before the move: docs/x.txt"},
                            {"own.txt", "the target's own"},
                            {"shared.txt", "the target's shared.txt"},
                        });
    EXPECT_FALSE(fs::exists(target / "files" / "docs"));
}

// A name of the file area that the old server gave another kind after the move (a file made a
// folder, a folder made a file) is taken by the first start over the moved folder in its new kind.
// A name the target held before the move stays its own in its kind, through the move and the
// start (logged where the old folder's is of another kind), while what the move copied into it
// goes as the old server removed it.
TEST(StorageMove, ANameOfAnotherKindAfterTheMoveIsTakenInThatKind) {
    StorageServer s;
    const fs::path data = s.dir / "data";
    const fs::path target = s.dir / "moved";
    write_file(data / "files" / "d0" / "x.bin", "a file before the move");
    for (const char* name : {"a", "b", "c"}) write_file(data / "files" / "d1" / "sub" / name, name);
    write_file(data / "files" / "own1" / "in.txt", "a folder of the old folder");
    write_file(data / "files" / "own2" / "x.txt", "copied into the target's own folder");
    write_file(target / "files" / "own1", "the target's own file");
    write_file(target / "files" / "own2" / "in.txt", "the target's own folder");
    logging::Capture logs;
    ASSERT_EQ(s.move(target.string()).status, 200);
    EXPECT_EQ(logs.count("app_lib::server::storage", (target / "files" / "own1").string()), 1u);

    EXPECT_EQ(s.files("/api/files/delete", {{"path", "d0/x.bin"}}).status, 200);
    EXPECT_EQ(s.files("/api/files/mkdir", {{"path", "d0"}, {"name", "x.bin"}}).status, 200);
    EXPECT_EQ(s.upload("path=d0/x.bin&name=inner.txt", "uploaded into the new folder").status, 200);
    EXPECT_EQ(s.files("/api/files/delete", {{"path", "d1/sub"}}).status, 200);
    EXPECT_EQ(s.upload("path=d1&name=sub", "uploaded in place of the folder").status, 200);
    EXPECT_EQ(s.files("/api/files/delete", {{"path", "own2"}}).status, 200);
    EXPECT_EQ(s.upload("name=own2", "a file in place of the folder").status, 200);

    s.restart();
    expect_file_area(s, {
                            {"d0/x.bin/inner.txt", "uploaded into the new folder"},
                            {"d1/sub", "uploaded in place of the folder"},
                            {"d1/sub/a", std::nullopt},
                            {"own1", "the target's own file"},
                            {"own1/in.txt", std::nullopt},
                            {"own2/in.txt", "the target's own folder"},
                            {"own2/x.txt", std::nullopt},
                        });
}

// Every entry under root, by its path: its kind, bytes, inode and modification time (a folder's
// changes when a name in it is given or taken).
std::map<std::string, std::string> tree_state(const fs::path& root) {
    std::map<std::string, std::string> state;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct ::stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (e.is_regular_file()) entry += " " + read_file(e.path());
        state[e.path().string()] = entry;
    }
    return state;
}

// A link the target holds is its own name: neither the move nor the first start over the moved
// folder writes, replaces or removes anything through it (no name outside the two data folders
// and the one of storage.json is given or taken, nothing there changes), and the link stays; the
// old folder's name there is skipped, logged. So is a link the take copies from the old folder
// in place of a folder the move copied (a folder replaced by a link by hand there).
TEST(StorageMove, NothingIsWrittenOrRemovedThroughALinkOfTheTarget) {
    StorageServer s;
    const fs::path data = s.dir / "data";
    const fs::path target = s.dir / "moved";
    const fs::path outside = s.dir / "outside";
    for (int i = 0; i < 5; ++i) write_file(data / "files" / "d0" / ("f" + std::to_string(i) + ".bin"), "old folder's");
    write_file(data / "files" / "d1" / "sub" / "f3.bin", "old folder's");
    write_file(outside / "f3.bin", "outside");
    fs::create_directories(target / "files");
    fs::create_directory_symlink(outside, target / "files" / "d0");
    const auto before = tree_state(outside);

    const auto within = [&](const fs::path& name) {
        const std::string where = fs::weakly_canonical(name.parent_path()).string() + "/";
        for (const fs::path& folder : {data, target, s.paths.storage_config_path.parent_path()})
            if (where.starts_with(fs::canonical(folder).string() + "/")) return true;
        return false;
    };
    std::vector<std::string> elsewhere;
    std::mutex elsewhere_mutex;
    file_io::testing::UseStepHook names([&](const fs::path& name) {
        if (within(name)) return;
        std::lock_guard lock(elsewhere_mutex);
        elsewhere.push_back(name.string());
    });
    logging::Capture logs;
    ASSERT_EQ(s.move(target.string()).status, 200);
    EXPECT_EQ(s.upload("path=d0&name=f1.bin&overwrite=true", "changed after the move").status, 200);
    EXPECT_EQ(s.files("/api/files/delete", {{"path", "d0/f2.bin"}}).status, 200);
    s.restart([&] {
        fs::remove_all(data / "files" / "d1" / "sub");
        fs::create_directory_symlink(outside, data / "files" / "d1" / "sub");
    });

    EXPECT_EQ(tree_state(outside), before);
    EXPECT_EQ(fs::read_symlink(target / "files" / "d1" / "sub"), outside);
    EXPECT_EQ(elsewhere, std::vector<std::string>{});
    EXPECT_EQ(fs::read_symlink(target / "files" / "d0"), outside);
    EXPECT_GE(logs.count("app_lib::server::storage", (target / "files" / "d0").string()), 1u);
}

// Files that the old folder loses while the move copies (a clerk deleting file-area files and
// certificate templates meanwhile) are not copied, and fail no move; after the restart the moved
// folder holds what the old server left.
TEST(StorageMove, NamesTheOldFolderLosesWhileTheMoveCopiesAreSkipped) {
    StorageServer s;
    const fs::path target = s.dir / "moved";
    Office office(s);
    for (int i = 0; i < 6; ++i) office.cert_template(std::nullopt, "证明" + std::to_string(i));
    for (int i = 0; i < 6; ++i) office.area_file("f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    std::vector<std::int64_t> templates;
    for (const auto& [id, docx] : office.cert_templates) templates.push_back(id);

    // Once the move has listed a folder and made its first copy there, the clerk deletes the rest.
    HttpClient clerk(s.running->port());
    std::atomic<bool> templates_gone = false, files_gone = false;
    std::vector<std::int64_t> deleted_templates;
    std::vector<std::string> deleted_files;
    file_io::testing::UseStepHook clerk_deletes([&](const fs::path& name) {
        const fs::path folder = name.parent_path().lexically_normal();
        if (folder == (target / "cert_templates").lexically_normal() && !templates_gone.exchange(true)) {
            for (std::size_t i = 1; i < templates.size(); ++i) {
                EXPECT_EQ(clerk.request("DELETE", "/api/cert-templates/" + std::to_string(templates[i])).status, 200);
                deleted_templates.push_back(templates[i]);
            }
        } else if (folder == (target / "files").lexically_normal() && !files_gone.exchange(true)) {
            for (int i = 1; i < 6; ++i) {
                const std::string file = "f" + std::to_string(i) + ".txt";
                EXPECT_EQ(clerk.request("POST", "/api/files/delete", {{"Content-Type", "application/json"}},
                                        nlohmann::json{{"path", file}}.dump())
                              .status,
                          200);
                deleted_files.push_back(file);
            }
        }
    });
    auto r = s.move(target.string());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(templates_gone && files_gone);

    s.restart();
    for (std::int64_t id : deleted_templates) {
        office.cert_templates.erase(id);
        EXPECT_EQ(s.client->get("/api/cert-templates/" + std::to_string(id)).status, 404);
    }
    for (const std::string& file : deleted_files) {
        office.area_files.erase(file);
        EXPECT_EQ(s.client->get("/api/files/download?path=" + file).status, 404);
    }
    office.expect_served();
}

// A move onto the folder of another database sets that database aside with the folders of the
// files its rows name, under one stamp: each database's template 1 stays its own, whichever file is
// newer. With our database deleted there by hand, the start puts theirs back with those folders,
// ours set aside first.
TEST(StorageMove, AMoveOntoAnotherDatabasesFolderKeepsTheFilesOfEach) {
    for (const bool ours_newer : {false, true}) {
        SCOPED_TRACE(ours_newer ? "ours is newer" : "theirs is newer");
        StorageServer other;
        Office theirs(other);
        theirs.cert_template(std::nullopt, "别村的证明");
        theirs.create("别村的人");
        const fs::path folder = other.paths.data_dir;
        other.client.reset();
        other.running.reset();

        StorageServer s;
        Office ours(s);
        ours.cert_template(std::nullopt, "本村的证明");
        ASSERT_EQ(ours.cert_templates.begin()->first, theirs.cert_templates.begin()->first);
        const std::string name = std::to_string(ours.cert_templates.begin()->first) + ".docx";
        const fs::path newer = (ours_newer ? s.paths.data_dir : folder) / "cert_templates" / name;
        fs::last_write_time(newer, fs::last_write_time(newer) + std::chrono::hours(1));

        ASSERT_EQ(s.move(folder.string()).status, 200);
        s.restart();
        ours.expect_served();
        std::vector<std::string> aside;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().rfind("data.db.old-", 0) == 0) aside.push_back(e.path().filename().string());
        ASSERT_EQ(aside.size(), 1u);
        const std::string stamp = aside[0].substr(std::string("data.db.old-").size());
        EXPECT_TRUE(testing_support::same_bytes(read_file(folder / ("cert_templates.old-" + stamp) / name),
                                                theirs.cert_templates.begin()->second));

        s.restart([&] {
            for (const char* file : {"data.db", "data.db-wal", "data.db-shm"}) fs::remove(folder / file);
        });
        other.client = std::make_unique<HttpClient>(s.running->port());
        theirs.expect_served();
        std::size_t ours_aside = 0;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().starts_with("cert_templates.old-") &&
                testing_support::same_bytes(read_file(e.path() / name), ours.cert_templates.begin()->second))
                ++ours_aside;
        EXPECT_EQ(ours_aside, 1u);
    }
}

// Moves back and forth, each with its restart, set aside only the databases the targets held
// before each move (the first start keeps no copy of the move's own), and lose nothing.
TEST(StorageMove, MovesBackAndForthSetAsideOnlyTheDatabasesTheTargetsHeld) {
    StorageServer s;
    const fs::path a = s.dir / "data", b = s.dir / "b";
    Office office(s);
    for (int i = 0; i < 8; ++i) {
        office.create("第" + std::to_string(i) + "次迁移前");
        ASSERT_EQ(s.move((i % 2 == 0 ? b : a).string()).status, 200);
        office.create("第" + std::to_string(i) + "次迁移后");
        s.restart();
        office.expect_served();
    }
    std::size_t aside = 0;
    for (const fs::path& folder : {a, b})
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("data.db.old-", 0) == 0 && !name.ends_with("-wal") && !name.ends_with("-shm") &&
                !name.ends_with("-journal"))
                ++aside;
        }
    EXPECT_LE(aside, 8u);
}

// A file system of its own, of `bytes` and `inodes`, mounted at `at` while it lives (a tmpfs, which
// a test run as root may mount), that can be filled up to a given room.
struct SmallDisk {
    SmallDisk(const fs::path& at, std::uint64_t bytes, std::uint64_t inodes) : at(at) {
        fs::create_directories(at);
        const std::string options = "size=" + std::to_string(bytes) + ",nr_inodes=" + std::to_string(inodes);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Leaves `bytes` free, and `inodes` free inodes when given.
    void fill(std::uint64_t bytes, std::optional<std::uint64_t> inodes) {
        const fs::path filler = at / "filler";
        fs::create_directories(filler);
        struct ::statvfs st {};
        ASSERT_EQ(::statvfs(at.c_str(), &st), 0);
        const std::uint64_t free_bytes = st.f_bavail * st.f_frsize;
        if (free_bytes > bytes) {
            const int fd = ::open((filler / "bytes").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>((free_bytes - bytes) / 4096 * 4096)), 0);
            ::close(fd);
        }
        if (!inodes) return;
        ASSERT_EQ(::statvfs(at.c_str(), &st), 0);
        for (std::uint64_t i = *inodes; i < st.f_favail; ++i) write_file(filler / std::to_string(i), "");
    }
    void empty() { fs::remove_all(at / "filler"); }

    fs::path at;
    bool mounted = false;
};

// The first start over a moved folder without the room to take the data that the old server
// acknowledged after the move either takes them all, or ends before it serves with the cause in
// the start-up error file and leaves the take to the next start, which serves everything once
// there is room.
TEST(StorageMove, AFirstStartWithoutRoomToTakeTheDataEndsWithItsCause) {
    struct Room {
        const char* name;
        std::function<std::uint64_t(std::uint64_t database)> bytes;  // free on the moved folder's disk
        std::optional<std::uint64_t> inodes;
    };
    const std::vector<Room> rooms = {
        {"16 KiB", [](std::uint64_t) { return 16 << 10; }, std::nullopt},
        {"512 KiB", [](std::uint64_t) { return 512 << 10; }, std::nullopt},
        {"half the database", [](std::uint64_t db) { return db / 2; }, std::nullopt},
        {"the database and 256 KiB", [](std::uint64_t db) { return db + (256 << 10); }, std::nullopt},
        {"no inode", [](std::uint64_t) { return 32 << 20; }, 0},
        {"two inodes", [](std::uint64_t) { return 32 << 20; }, 2},
        {"four inodes", [](std::uint64_t) { return 32 << 20; }, 4},  // the files fit, the database's copy not
        {"five inodes", [](std::uint64_t) { return 32 << 20; }, 5},  // the copy fits, not its journal
        {"no file past 1 MiB", nullptr, std::nullopt},  // where no disk can be mounted, too
    };
    for (const Room& room : rooms) {
        SCOPED_TRACE(room.name);
        StorageServer s;
        std::optional<SmallDisk> disk;
        if (room.bytes) {
            disk.emplace(s.dir / "disk", 48 << 20, 4000);
            if (!disk->mounted) {
                std::cout << "no tmpfs may be mounted here: " << room.name << " left out\n";
                continue;
            }
        }
        const fs::path target = (room.bytes ? s.dir / "disk" : s.dir / "") / "moved";
        Office office(s);
        // A database of a few MiB, so that a copy of it does not fit a file of 1 MiB.
        for (int i = 0; i < 600; ++i)
            testing_support::add_record(s.running->state(), office.module, {{office.key, testing_support::repeat("户", 600)}});
        office.cert_template(std::nullopt, "居住证明");
        ASSERT_EQ(s.move(target.string()).status, 200);
        for (int i = 0; i < 5; ++i) office.create("迁移后" + std::to_string(i));
        office.cert_template(office.cert_templates.begin()->first, "居住证明（新版）");
        office.cert_template(std::nullopt, "新证明");
        office.chat_file("after.txt", "written after the move");
        office.chat_file("after2.txt", "written after the move, too");
        s.client.reset();
        s.running.reset();

        std::optional<testing_support::FileSizeLimit> small_files;
        if (disk) disk->fill(room.bytes(fs::file_size(target / "data.db")), room.inodes);
        else small_files.emplace(1 << 20);

        // The start as the program makes it, from the folder storage.json names.
        const fs::path app_data = s.dir / "xdg" / "cn.quorvant.admin";
        fs::create_directories(app_data);
        fs::copy_file(s.paths.storage_config_path, app_data / "storage.json");
        app::SetupContext context;
        context.env = [&](std::string_view name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return (s.dir / "xdg").string();
            if (name == "VELMORA_RESOURCE_DIR") return (s.dir / "res").string();
            return std::nullopt;
        };
        context.port = 0;
        context.wait.tries = 3;
        context.spawn_server = [&](http::Listener listener, ServerPaths paths) {
            s.paths = paths;
            s.running = launch_server(std::move(listener), paths);
            s.client = std::make_unique<HttpClient>(s.running->port());
        };
        platform::Shell shell(platform::ShellConfig{"cn.quorvant.admin", {{"main", "Velmora", 1280, 800}}, false});
        const auto error = app::setup_hook(shell, context);
        small_files.reset();
        if (error) {
            const std::string written = read_file(app_data / "启动错误.txt");
            EXPECT_EQ(written.rfind("数据文件夹「" + target.string() + "」无法准备，程序未启动：从原数据文件夹 ", 0), 0u)
                << written;
            if (disk) {
                EXPECT_NE(written.find("磁盘空间不足"), std::string::npos) << written;
            }
            EXPECT_TRUE(moved_data_source(target)) << "the take is left to the next start";
            EXPECT_FALSE(s.running);
        } else {
            ASSERT_TRUE(s.running);
            testing_support::settle_first_daily_backup(target);
            office.expect_served();
        }

        s.client.reset();
        s.running.reset();
        if (disk) disk->empty();
        s.paths.data_dir = target;
        s.start();
        office.expect_served();
        EXPECT_FALSE(moved_data_source(target));
    }
}

// A first start over a moved folder killed at any step of its take leaves the next start to take
// the data whole: each name the old server changed, removed or added as it left it, every record
// served.
TEST(StorageMove, ATakeCutAtAnyStepIsCompletedByTheNextStart) {
    StorageServer s;
    const fs::path data = s.paths.data_dir;
    const fs::path target = s.dir / "moved";
    Office office(s);
    office.create("张三");
    office.cert_template(std::nullopt, "居住证明");
    write_file(data / "files" / "gone.bin", "deleted after the move");
    write_file(data / "files" / "changed.bin", "before the move");
    ASSERT_EQ(s.move(target.string()).status, 200);
    office.create("迁移后");
    office.cert_template(office.cert_templates.begin()->first, "居住证明（新版）");
    s.restart([&] {
        fs::remove(data / "files" / "gone.bin");
        write_file(data / "files" / "changed.bin", "changed after the move");
        write_file(data / "files" / "new.bin", "added after the move");
        // Each step of the take that gives or takes a name, as a kill there leaves the folder.
        std::vector<fs::path> cuts;
        {
            file_io::testing::UseStepHook steps([&](const fs::path&) {
                cuts.push_back(s.dir / ("cut-" + std::to_string(cuts.size())));
                fs::copy(target, cuts.back(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            });
            prepare_data_folder(target);
        }
        ASSERT_GE(cuts.size(), 6u);
        for (const fs::path& cut : cuts) {
            SCOPED_TRACE(cut.filename().string());
            prepare_data_folder(cut);
            EXPECT_FALSE(moved_data_source(cut));
            EXPECT_FALSE(fs::exists(cut / "files" / "gone.bin"));
            EXPECT_EQ(read_file(cut / "files" / "changed.bin"), "changed after the move");
            EXPECT_EQ(read_file(cut / "files" / "new.bin"), "added after the move");
            const std::string name = std::to_string(office.cert_templates.begin()->first) + ".docx";
            EXPECT_TRUE(testing_support::same_bytes(read_file(cut / "cert_templates" / name),
                                                    office.cert_templates.begin()->second));
            auto db = sql::Connection::open(cut / "data.db", SQLITE_OPEN_READONLY);
            EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE module_id = ?1", office.module),
                      2);
        }
    });
    office.expect_served();
}

// A part of the old folder that the first start over the moved folder cannot read as the move saw
// it (renamed away, or another folder in its place: a disk unmounted there) is neither taken from
// nor taken for deletions: every name the move copied from it stays, and the log names it. Another
// folder in place of a folder of the file area is no deletion either. The records and the other
// parts are taken as the old server left them.
TEST(StorageMove, APartOfTheOldFolderThatCannotBeReadIsNoDeletion) {
    struct Case {
        const char* name;
        std::string gone;  // renamed away, or with `swapped` another folder in its place
        bool swapped;
        std::string part;  // that the log names
    };
    const Case cases[] = {
        {"the file area renamed away", "files", false, "files"},
        {"the backups renamed away", "backups", false, "backups"},
        {"the certificate templates renamed away", "cert_templates", false, "cert_templates"},
        {"another folder in place of the file area", "files", true, "files"},
        {"another folder in place of a folder of the file area", "files/sub", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StorageServer s;
        const fs::path data = s.paths.data_dir;
        const fs::path target = s.dir / "moved";
        // Another folder in place: the disk mounted there is unmounted before the start.
        std::optional<SmallDisk> disk;
        if (c.swapped) {
            disk.emplace(data / c.gone, 8 << 20, 1000);
            if (!disk->mounted) std::cout << "no tmpfs may be mounted here: a folder put in place stands in for it\n";
        }
        Office office(s);
        office.cert_template(std::nullopt, "居住证明");
        write_file(data / "files" / "sub" / "a.txt", "deleted after the move");
        write_file(data / "files" / "sub" / "b.txt", "kept");
        office.area_files = {{"sub/a.txt", "deleted after the move"}, {"sub/b.txt", "kept"}};
        write_file(data / "backups" / "manual-20250101-000000.db", "B1");
        write_file(data / "backups" / "manual-20250102-000000.db", "B2, deleted after the move");
        ASSERT_EQ(s.move(target.string()).status, 200);
        office.create("迁移后");
        EXPECT_EQ(s.files("/api/files/delete", {{"path", "sub/a.txt"}}).status, 200);
        EXPECT_EQ(s.client->request("DELETE", "/api/backups/manual-20250102-000000.db").status, 200);

        logging::Capture logs;
        s.restart([&] {
            if (disk && disk->mounted) disk.reset();
            else fs::rename(data / c.gone, s.dir / "away");
            if (c.swapped) write_file(data / c.gone / "c.txt", "another folder's");
            prepare_data_folder(target);
            EXPECT_TRUE(fs::exists(target / "backups" / "manual-20250101-000000.db"));
            EXPECT_EQ(fs::exists(target / "backups" / "manual-20250102-000000.db"), c.gone == "backups");
        });
        EXPECT_EQ(logs.count("app_lib::server::storage", "原数据文件夹的 " + (c.part.empty() ? "" : (data / c.part).string())),
                  c.part.empty() ? 0u : 1u);
        if (!c.gone.starts_with("files")) {
            office.area_files.erase("sub/a.txt");
            EXPECT_EQ(s.client->get("/api/files/download?path=sub/a.txt").status, 404);
        }
        office.expect_served();
        // What stands in place of a part is not taken; another folder in the file area is.
        if (c.swapped) {
            EXPECT_EQ(s.client->get(c.part.empty() ? "/api/files/download?path=sub/c.txt" : "/api/files/download?path=c.txt")
                          .status,
                      c.part.empty() ? 200 : 404);
        }
    }
}

// The old folder going away in the middle of the first start over the moved folder, after the
// copies and before the removals (unplugged), is no deletion either: the start ends and leaves the
// take to the next start, which removes what the old server deleted once the folder is back.
TEST(StorageMove, AnOldFolderThatGoesAwayDuringTheTakeIsNoDeletion) {
    StorageServer s;
    const fs::path data = s.paths.data_dir;
    const fs::path target = s.dir / "moved";
    Office office(s);
    office.area_file("kept.txt", "kept");
    office.area_file("deleted.txt", "deleted after the move");
    ASSERT_EQ(s.move(target.string()).status, 200);
    EXPECT_EQ(s.files("/api/files/delete", {{"path", "deleted.txt"}}).status, 200);
    office.area_files.erase("deleted.txt");
    s.restart([&] {
        {
            UseTestTakeCopiedHook unplugged([&] { fs::rename(data, s.dir / "unplugged"); });
            EXPECT_THROW(prepare_data_folder(target), DataFolderError);
        }
        EXPECT_TRUE(fs::exists(target / "files" / "deleted.txt"));
        EXPECT_TRUE(moved_data_source(target));
        fs::rename(s.dir / "unplugged", data);
    });
    office.expect_served();
    EXPECT_EQ(s.client->get("/api/files/download?path=deleted.txt").status, 404);
}

// A move that an earlier version of the program made kept no record of its names: its first start
// still takes a template replaced after the move, and keeps every other name the target holds.
TEST(StorageMove, AMoveWithoutARecordStillTakesAReplacedTemplate) {
    StorageServer s;
    const fs::path target = s.dir / "moved";
    Office office(s);
    office.cert_template(std::nullopt, "居住证明");
    office.area_file("kept.txt", "kept");
    ASSERT_EQ(s.move(target.string()).status, 200);
    ASSERT_TRUE(fs::remove(target / ".moved-names"));
    office.cert_template(office.cert_templates.begin()->first, "居住证明（新版）");
    EXPECT_EQ(s.client->request("POST", "/api/files/delete", {{"Content-Type", "application/json"}},
                                nlohmann::json{{"path", "kept.txt"}}.dump())
                  .status,
              200);
    s.restart();
    office.expect_served();
}

// When the old folder cannot be read at the first start over the moved one, the copy made at the
// move is served, and the log says so; once that start has served, the old folder coming back
// changes nothing: what was written over the copy stays.
TEST(StorageMove, WithoutTheOldFolderTheCopyMadeAtTheMoveIsServed) {
    StorageServer s;
    const fs::path data = s.dir / "data";
    const fs::path target = s.dir / "moved";
    Office office(s);
    office.create("张三");
    ASSERT_EQ(s.move(target.string()).status, 200);
    Office after_move = office;
    const std::int64_t lost = after_move.create("迁移后");

    logging::Capture logs;
    s.restart([&] { fs::rename(data, s.dir / "unplugged"); });
    EXPECT_EQ(logs.count("app_lib::server::storage", "无法读取，使用迁移时复制的数据"), 1u);
    office.expect_served();
    EXPECT_EQ(s.client->get("/api/records/" + std::to_string(lost)).status, 404);
    office.create("新文件夹里写的");

    s.restart([&] { fs::rename(s.dir / "unplugged", data); });
    office.expect_served();
}

// The first start over a moved folder takes the old folder's database only as a later state of
// the one the move copied, a restore the old server made after the move included: another
// office's database put in its place counts as an old folder that cannot be read, so that the
// copy made at the move is served (and the log says why).
TEST(StorageMove, OnlyALaterStateOfTheDatabaseTheMoveCopiedIsTaken) {
    for (const bool restored : {false, true}) {
        SCOPED_TRACE(restored ? "a backup restored after the move" : "another office's database in its place");
        StorageServer other;
        Office theirs(other);
        for (int i = 0; i < 7; ++i) theirs.create("别村的" + std::to_string(i));
        other.client.reset();
        other.running.reset();

        StorageServer s;
        const fs::path data = s.paths.data_dir;
        Office office(s);
        for (int i = 0; i < 30; ++i) office.create("本村的" + std::to_string(i));
        auto backup = s.client->request("POST", "/api/backups");
        ASSERT_EQ(backup.status, 200) << backup.body;
        const std::int64_t after_backup = office.create("备份之后");
        ASSERT_EQ(s.move((s.dir / "moved").string()).status, 200);
        if (restored) {
            auto r = s.client->request("POST", "/api/backups/" + body_of(backup)["fileName"].get<std::string>() + "/restore");
            ASSERT_EQ(r.status, 200) << r.body;
            office.records[after_backup] = std::nullopt;
        }
        Office after_move = office;
        const std::int64_t later = after_move.create("迁移后");

        logging::Capture logs;
        s.restart([&] {
            if (restored) return;
            fs::copy_file(other.paths.data_dir / "data.db", data / "data.db", fs::copy_options::overwrite_existing);
            for (const char* companion : {"data.db-wal", "data.db-shm"}) fs::remove(data / companion);
        });
        EXPECT_EQ(logs.count("app_lib::server::storage", "不是迁移时复制的那个数据库"), restored ? 0u : 1u);
        (restored ? after_move : office).expect_served();
        EXPECT_EQ(s.client->get("/api/records/" + std::to_string(later)).status, restored ? 200 : 404);
    }
}

// A move cut short (here by a file system that refuses to grow a file past 1 MiB, as a full disk
// does) leaves no file under its final name that is not whole; repeating it copies what is missing,
// removes the temporary copies, and counts what it copied. What the target held under a name
// before stays as it was, also a file of another size than the source's.
TEST(StorageMove, AnInterruptedMoveLeavesOnlyWholeFilesAndARepeatCompletesIt) {
    StorageServer s;
    const fs::path data = s.dir / "data";
    const fs::path target = s.dir / "moved";
    std::string big(3145728, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    write_file(data / "backups" / "manual-20250314-023005.db", big.substr(0, 4000));
    write_file(data / "files" / "big.bin", big);
    write_file(data / "files" / "sub" / "second.bin", big);
    // Files of the target under names the source has too, a database with the journal of an
    // interrupted copy, and temporary copies a killed move left.
    write_file(target / "backups" / "manual-20250314-023005.db", big.substr(0, 1000));
    write_file(target / "files" / "big.bin", big.substr(0, 466944));
    write_file(target / "data.db", "cut short");
    write_file(target / "data.db-journal", "journal of the cut-short copy");
    write_file(target / ".velmora-copy-00112233445566778899aabbccddeeff.part-journal", "x");
    write_file(target / "files" / ".velmora-copy-00112233445566778899aabbccddeeff.part", "x");

    auto temp_copies = [&] {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(target))
            if (e.path().filename().string().rfind(".velmora-copy-", 0) == 0) found.push_back(e.path().string());
        return found;
    };
    {
        testing_support::FileSizeLimit full_disk(1 << 20);
        auto r = s.move(target.string());
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(message_of(r), "文件操作失败");
    }
    EXPECT_EQ(read_file(target / "backups" / "manual-20250314-023005.db"), big.substr(0, 1000));
    EXPECT_TRUE(testing_support::same_bytes(read_file(target / "files" / "big.bin"), big.substr(0, 466944)));
    EXPECT_FALSE(fs::exists(target / "files" / "sub" / "second.bin"));
    EXPECT_FALSE(fs::exists(target / "data.db-journal"));
    EXPECT_EQ(temp_copies(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(s.paths.storage_config_path));

    auto r = s.move(target.string());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r), (nlohmann::json{{"ok", true}, {"needRestart", true}, {"copiedBackups", 0}, {"copiedFiles", 1}}));
    EXPECT_TRUE(testing_support::same_bytes(read_file(target / "files" / "big.bin"), big.substr(0, 466944)));
    EXPECT_TRUE(testing_support::same_bytes(read_file(target / "files" / "sub" / "second.bin"), big));
    EXPECT_EQ(temp_copies(), std::vector<std::string>{});
    auto copy = sql::Connection::open(target / "data.db", SQLITE_OPEN_READONLY);
    EXPECT_EQ(copy.one<std::string>("PRAGMA quick_check").value_or(""), "ok");
    auto again = body_of(s.move(target.string()));
    EXPECT_EQ(again["copiedFiles"], 0);
    EXPECT_EQ(again["copiedBackups"], 0);
}

// A move that finds no descriptor free (one or two left when it begins: for the note it reads,
// or for the database's copy) is answered busy, as every request is then, and leaves storage.json
// as it was; with descriptors free it is made.
TEST(StorageMove, AMoveWithoutAFreeDescriptorIsAnsweredBusy) {
    StorageServer s;
    const fs::path target = s.dir / "moved";
    // The sanitizers look at a type through descriptors of their own the first time they meet it:
    // a move and the busy reply to one are met here, while descriptors are free.
    ASSERT_EQ(s.move((s.dir / "earlier").string()).status, 200);
    {
        file_io::testing::FailOpens failing(EMFILE);
        ASSERT_EQ(s.move(target.string()).status, 503);
    }
    const std::string recorded = read_file(s.paths.storage_config_path);
    for (const std::uint64_t free : {1u, 2u}) {
        SCOPED_TRACE(free);
        ASSERT_EQ(s.info().status, 200);  // connected while descriptors are free
        HttpResponse r;
        {
            // The listing that counts the open descriptors holds one of its own, free again after it.
            testing_support::DescriptorLimit limit(testing_support::descriptor_limit_leaving(free - 1));
            r = s.move(target.string());
        }
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_EQ(message_of(r), "服务器繁忙，请稍后再试");
        EXPECT_EQ(read_file(s.paths.storage_config_path), recorded);
    }
    EXPECT_EQ(s.move(target.string()).status, 200);
}

// Two moves at once to the same new folder: here the second, made whole while the first writes
// its first temporary file there, clears that file away. The first then fails as a file failure
// (500 "文件操作失败", the cause in the log), and the folder the second left serves everything.
TEST(StorageMove, TwoMovesAtOnceToOneFolderFailWithTheirCause) {
    StorageServer s;
    const fs::path target = s.dir / "moved";
    Office office(s);
    office.create("张三");
    office.area_file("a.txt", "a");
    HttpClient second(s.running->port());
    std::atomic<bool> met = false;
    HttpResponse first, second_reply;
    logging::Capture logs;
    {
        file_io::testing::UseStepHook steps([&](const fs::path& name) {
            if (name.parent_path().lexically_normal() != target.lexically_normal() ||
                !name.filename().string().starts_with(".velmora-copy-") || !fs::exists(name) || met.exchange(true))
                return;
            second_reply = second.request("POST", "/api/system/storage", {{"Content-Type", "application/json"}},
                                          nlohmann::json{{"dir", target.string()}}.dump());
        });
        first = s.move(target.string());
    }
    ASSERT_TRUE(met);
    EXPECT_EQ(second_reply.status, 200) << second_reply.body;
    EXPECT_EQ(first.status, 500) << first.body;
    EXPECT_EQ(message_of(first), "文件操作失败");
    EXPECT_EQ(logs.count("app_lib::server::backups", "无法写入 " + id_counters_note_path(target).string()), 1u);
    s.restart();
    office.expect_served();
}

// The records of the office's module that the server serves (not in the recycle bin).
std::int64_t live_records(StorageServer& s, std::int64_t module) {
    auto db = s.running->state().read_db();
    return db->one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL", module)
        .value_or(-1);
}

// A repeat of a move to the folder that the next start opens, after more was written in the
// current folder: refused by a full disk, the next start still serves every record acknowledged.
// Cut short at any step (as a kill would leave the target), the target holds at every step its
// database or the whole new copy waiting for its name, and a start over what is left serves at
// least what the first move carried, never an empty register.
TEST(StorageMove, ARepeatMoveCutShortLeavesTheNextStartItsWholeData) {
    StorageServer s;
    const fs::path target = s.dir / "moved";
    Office office(s);
    // A database of several MiB, so that a copy of it does not fit a 1 MiB file.
    for (int i = 0; i < 3000; ++i)
        testing_support::add_record(s.running->state(), office.module, {{office.key, testing_support::repeat("户", 400)}});
    office.create("张三");
    ASSERT_EQ(s.move(target.string()).status, 200);
    for (int i = 0; i < 5; ++i) office.create("迁移后" + std::to_string(i));
    {
        testing_support::FileSizeLimit full_disk(1 << 20);
        auto r = s.move(target.string());
        EXPECT_EQ(r.status, 500) << r.body;
    }
    ASSERT_TRUE(fs::exists(target / "data.db"));

    // The same repeat, with the target's files as each step leaves them.
    std::vector<fs::path> states;
    {
        file_io::testing::UseStepHook steps([&](const fs::path& name) {
            if (name.parent_path().lexically_normal() != target.lexically_normal()) return;
            const fs::path state = s.dir / ("cut-" + std::to_string(states.size()));
            fs::create_directories(state);
            for (const auto& e : fs::directory_iterator(target))
                if (e.is_regular_file()) fs::copy_file(e.path(), state / e.path().filename());
            states.push_back(state);
        });
        ASSERT_EQ(s.move(target.string()).status, 200);
    }
    ASSERT_GE(states.size(), 4u);
    EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const fs::path& state) { return !fs::exists(state / "data.db"); }))
        << "no step left the target without data.db";
    for (const fs::path& state : states) {
        SCOPED_TRACE(state.filename().string());
        bool whole = false;
        for (const char* name : {"data.db", "data.db.incoming"}) {
            if (!fs::exists(state / name)) continue;
            auto db = sql::Connection::open(state / name, SQLITE_OPEN_READONLY);
            whole = whole || db.one<std::string>("PRAGMA quick_check").value_or("") == "ok";
        }
        EXPECT_TRUE(whole) << "neither the database nor a whole copy";
        // Without the note, what the start finds there is all it has.
        fs::remove(id_counters_note_path(state));
        ServerPaths paths{state, state, s.dir / "none.json", s.dir / "none-settings.json", s.dir / "web"};
        auto running = launch_server(http::bind_listener("127.0.0.1", 0), paths);
        testing_support::settle_first_daily_backup(state);
        auto db = running->state().read_db();
        EXPECT_GE(db->one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE module_id = ?1", office.module)
                      .value_or(0),
                  3001);
    }

    s.restart();
    office.expect_served();
    EXPECT_EQ(live_records(s, office.module), 3006);
}

// A folder that a run cut short left with its database set aside and no data.db (a move that set
// it aside before its copy was whole): the start puts the newest database set aside back, with
// its log and the folders of the files its rows name, rather than creating an empty one beside
// it. A file set aside that is no database is not taken for one.
TEST(StorageMove, AStartPutsBackADatabaseSetAsideWithoutAReplacement) {
    StorageServer s;
    Office office(s);
    office.create("张三");
    office.create("李四");
    office.cert_template(std::nullopt, "居住证明");
    const fs::path data = s.paths.data_dir;
    s.restart([&] {
        fs::rename(data / "cert_templates", data / "cert_templates.old-20250314-023005");
        fs::rename(data / "data.db", data / "data.db.old-20250314-023005");
        if (fs::exists(data / "data.db-wal")) fs::rename(data / "data.db-wal", data / "data.db.old-20250314-023005-wal");
        fs::remove(data / "data.db-shm");
        write_file(data / "data.db.old-20250314-023005-2", "not a database, though newer");
        write_file(data / "data.db.old-20250101-000000", "older");
    });
    office.expect_served();
    EXPECT_FALSE(fs::exists(data / "data.db.old-20250314-023005"));
    EXPECT_EQ(read_file(data / "data.db.old-20250314-023005-2"), "not a database, though newer");
}

// Nothing the target holds is replaced or deleted by a move: a file under a name the source has
// too stays byte for byte and is not counted, whatever its size; one of another size is named in
// a warning. (The target's own backup of a name the source's backups also have is the case that
// lost data.)
TEST(StorageMove, TheTargetsOwnFilesAreKept) {
    testing_support::FixedTimeZone utc("UTC");
    StorageServer s;
    clk::testing::FakeClock clock(std::chrono::system_clock::from_time_t(1741919405));  // 2025-03-14 02:30:05
    const fs::path data = s.dir / "data";
    const fs::path target = s.dir / "moved";
    write_file(data / "backups" / "manual-20250101-000000.db", "the source's backup of that name");
    write_file(data / "backups" / "manual-20250102-000000.db", "copied");
    write_file(data / "files" / "合同.docx", "the source's contract");
    write_file(data / "files" / "same.txt", "four");
    write_file(data / "files" / "sub" / "new.txt", "new");
    write_file(target / "backups" / "manual-20250101-000000.db", "the target's own");
    write_file(target / "files" / "合同.docx", "the target's contract, longer than the source's");
    write_file(target / "files" / "same.txt", "FOUR");
    write_file(target / ".write-test", "the target's own probe name");
    write_file(target / "data.db", "the target's old database");

    logging::Capture logs;
    auto r = s.move(target.string());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r), (nlohmann::json{{"ok", true}, {"needRestart", true}, {"copiedBackups", 1}, {"copiedFiles", 1}}));
    EXPECT_EQ(read_file(target / "backups" / "manual-20250101-000000.db"), "the target's own");
    EXPECT_EQ(read_file(target / "backups" / "manual-20250102-000000.db"), "copied");
    EXPECT_EQ(read_file(target / "files" / "合同.docx"), "the target's contract, longer than the source's");
    EXPECT_EQ(read_file(target / "files" / "same.txt"), "FOUR");
    EXPECT_EQ(read_file(target / "files" / "sub" / "new.txt"), "new");
    EXPECT_EQ(read_file(target / ".write-test"), "the target's own probe name");

    const std::string storage = "app_lib::server::storage";
    EXPECT_EQ(logs.count(storage, (target / "backups" / "manual-20250101-000000.db").string()), 1u);
    EXPECT_EQ(logs.count(storage, (target / "files" / "合同.docx").string()), 1u);
    EXPECT_EQ(logs.count(storage, "same.txt"), 0u);  // of the same size: nothing to say
    for (const auto& line : logs.lines())
        if (line.message.find("合同.docx") != std::string::npos) { EXPECT_EQ(line.level, spdlog::level::warn); }

    // A second move in the same second sets the first one's database aside beside the old one.
    ASSERT_EQ(s.move(target.string()).status, 200);
    EXPECT_EQ(read_file(target / "data.db.old-20250314-023005"), "the target's old database");
    EXPECT_TRUE(fs::exists(target / "data.db.old-20250314-023005-2"));
    EXPECT_TRUE(fs::exists(target / "data.db"));
}

TEST(StorageMove, MovingToTheDefaultFolderRemovesTheRecord) {
    StorageServer s("default");
    write_storage_config(s.paths.storage_config_path, s.dir / "data");
    auto r = s.move((s.dir / "default").string());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["needRestart"], true);
    EXPECT_FALSE(fs::exists(s.paths.storage_config_path));
    EXPECT_TRUE(fs::exists(s.dir / "default" / "data.db"));
}

TEST(StorageMove, AnUnwritableTargetIsRefused) {
    StorageServer s;
    write_file(s.dir / "plain-file", "x");
    auto r = s.move((s.dir / "plain-file" / "sub").string());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(message_of(r).rfind("无法创建目标文件夹：", 0), 0u);
    EXPECT_FALSE(fs::exists(s.paths.storage_config_path));
}

}  // namespace storage_test
