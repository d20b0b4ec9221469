/*
 * Handles the requests that list, create, download and delete report templates. A template is a
 * row in report_templates plus an .xlsx file named after the row's id, and the two have to appear
 * and vanish together. Creating and deleting therefore hold the write lock across both the row and
 * the file, while the lists and the download use a read connection that is given back before the
 * reply is built. Handlers authenticate the caller first; refusals leave as thrown app errors
 * carrying the texts in msg.
 */
#include "server/documents/reports.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "common/base64.hpp"
#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/data_folder_parts.hpp"
#include "server/core/error.hpp"
#include "server/core/state.hpp"
#include "server/documents/cert_templates.hpp"
#include "server/files/backups.hpp"
#include "server/files/files.hpp"

namespace {

// A function-local static, so the logger is made on first use and not during static
// initialisation.
auto& reports_log() {
    static auto lg = logging::get("app_lib::server::reports");
    return lg;
}

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* name_missing = "请填写模板名称";
constexpr const char* name_too_long = "模板名称最多 50 个字";
constexpr const char* name_bad_chars = "模板名称不能包含 < > : \" / \\ | ? * 等字符";
constexpr const char* bad_header_row = "表头行号需在 1-20 之间";
constexpr const char* bad_mapping = "列映射格式不正确";
constexpr const char* report_bad_file = "表样文件内容不正确";
constexpr const char* empty_file = "表样文件为空";
constexpr const char* file_too_large = "表样文件不能超过 10MB";
constexpr const char* report_module_missing = "模块不存在";
constexpr const char* report_save_failed = "保存模板文件失败";
constexpr const char* report_template_missing = "模板不存在";
constexpr const char* report_file_missing = "模板文件不存在，请删除后重新上传";
}  // namespace msg

// The bounds 50, 20 and 10 MiB are also written out in the msg texts above; change both together.
constexpr std::size_t report_name_max_chars = 50;
constexpr std::int64_t max_header_row = 20;
constexpr std::size_t max_file_bytes = 10485760;  // 10 MiB
constexpr const char* xlsx_content_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Refuses the control characters U+0000 to U+001F and U+007F to U+009F, and the nine characters
// Windows forbids in file names. Other characters pass: a full-width colon (U+FF1A) is accepted
// where the ASCII one is not.
bool refused_name_char(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    return std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

// The trimmed name; its length is checked before its characters.
std::string checked_report_name(std::string_view raw) {
    std::string name = text::trim(raw);
    if (name.empty()) throw app_error_bad_request(msg::name_missing);
    // Counted in characters, not bytes: 50 Chinese characters are 150 bytes of UTF-8 and still
    // fit.
    if (text::char_count(name) > report_name_max_chars) throw app_error_bad_request(msg::name_too_long);
    // The loop header has no increment because next_char itself moves i past the character it
    // decodes.
    for (std::size_t i = 0; i < name.size();)
        if (refused_name_char(text::next_char(name, i))) throw app_error_bad_request(msg::name_bad_chars);
    return name;
}

// One template object; with_module adds moduleId and moduleName (columns 6 and 7).
nlohmann::json template_json(sql::Statement& st, bool with_module) {
    // Parsing with exceptions off yields a discarded value for broken text, so one damaged mapping
    // shows as null and does not fail the whole list.
    nlohmann::json mapping = nlohmann::json::parse(st.text(3), nullptr, false);
    nlohmann::json item = {{"id", st.i64(0)},
                           {"name", st.text(1)},
                           {"headerRow", st.i64(2)},
                           {"mapping", mapping.is_discarded() ? nlohmann::json(nullptr) : std::move(mapping)},
                           {"createdAt", st.text(4)}};
    // Columns are read by position: sheet_name comes last in both queries, at 5 in the short one
    // and at 7 after the module's id and name. A changed select list must be matched here.
    int sheet_col = with_module ? 7 : 5;
    item["sheetName"] = st.is_null(sheet_col) ? nlohmann::json(nullptr) : nlohmann::json(st.text(sheet_col));
    if (with_module) {
        item["moduleId"] = st.i64(5);
        item["moduleName"] = st.text(6);
    }
    return item;
}

// Whether the row went.
bool delete_row_quietly(WriteDb& conn, std::int64_t id) {
    // Errors are swallowed because callers are already handling a failure and have their own error
    // to throw. True means the statement ran, even if it matched no row.
    try {
        conn.exec("DELETE FROM report_templates WHERE id = ?1", id);
        return true;
    } catch (const sql::Error&) {
        return false;
    }
}

}  // namespace

// Only the id enters the file name, so template 7 is 7.xlsx whatever its display name, and equal
// names do not collide.
std::filesystem::path report_template_path(const std::filesystem::path& data_dir, std::int64_t template_id) {
    return data_dir / report_templates_folder / (std::to_string(template_id) + ".xlsx");
}

http::Response list_report_templates(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    require_module_perm(user, module_id, "export");
    // Made an array up front so that a module without templates answers [] and not null.
    nlohmann::json items = nlohmann::json::array();
    {
        auto db = state.read_db();
        sql::Statement st = db->query(
            "SELECT id, name, header_row, mapping, created_at, sheet_name FROM report_templates "
            "WHERE module_id = ?1 ORDER BY id",
            module_id);
        while (st.step()) items.push_back(template_json(st, false));
    }
    return http::json_reply(nlohmann::json{{"templates", std::move(items)}});
}

http::Response create_report_template(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    ReportCreateReq body = req.json<ReportCreateReq>();
    require_admin(user);
    std::string name = checked_report_name(body.name);
    if (body.header_row < 1 || body.header_row > max_header_row) throw app_error_bad_request(msg::bad_header_row);
    // Only the outer shape is checked; the elements are stored and later returned as they came.
    if (!body.mapping.is_array()) throw app_error_bad_request(msg::bad_mapping);
    // Decoding and the other input checks come before the lock, so up to 10 MiB is decoded without
    // holding up other writers.
    Base64Decoded file = decode_canonical_base64(body.file_base64, max_file_bytes);
    if (file.status == Base64Decoded::Status::invalid) throw app_error_bad_request(msg::report_bad_file);
    if (file.status == Base64Decoded::Status::too_large) throw app_error_bad_request(msg::file_too_large);
    if (file.bytes.empty()) throw app_error_bad_request(msg::empty_file);
    // Stays empty for a missing or blank sheet name, which the lists then return as null.
    std::optional<std::string> sheet_name;
    if (body.sheet_name) {
        std::string trimmed = text::trim(*body.sheet_name);
        if (!trimmed.empty()) sheet_name = std::move(trimmed);
    }

    // Row and file come into being under one hold of the lock; a failed write takes the row back
    // (its id stays used, as that of a template that was there and went). The file is written
    // whole under its pending name while the row is not yet committed and gets its name once the
    // row is: a kill at any point leaves neither a row without its file nor a file without its
    // row once the next start has settled the pending names.
    auto db = state.lock_db();
    // Checked under the same lock as the insert. A query that throws leaves the flag false and
    // ends in the same 404.
    bool module_exists = false;
    try {
        module_exists = require_module_exists(*db, module_id);
    } catch (const sql::Error&) {
    }
    if (!module_exists) throw app_error_not_found(msg::report_module_missing);
    std::int64_t id = 0;
    std::filesystem::path file_path, pending;
    // Lives outside the transaction's block because it must cover the rename too. Being declared
    // after db, it is destroyed before the lock is released.
    std::optional<file_io::RemoveUnlessKept> pending_guard;
    {
        sql::Transaction tx(*db);
        db->exec(
            "INSERT INTO report_templates (module_id, name, header_row, mapping, created_at, sheet_name) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            module_id, name, body.header_row, dump_json(body.mapping), now_timestamp(), sheet_name);
        // The file name needs the id, so the row is inserted first; the held lock keeps another
        // insert from changing this value.
        id = db->last_insert_rowid();
        file_path = report_template_path(state.data_dir, id);
        pending = file_io::pending_path(file_path);
        std::error_code ec;
        std::filesystem::create_directories(file_path.parent_path(), ec);
        if (ec) {
            // Insert and delete are committed together, not rolled back, since a rollback would
            // also undo the use of the id.
            delete_row_quietly(*db, id);
            tx.commit();
            throw file_op_error(ec);
        }
        (void)file_io::remove_file(pending);  // what an earlier try of this id may have left
        if ((ec = file_io::write_new_file(pending, file.bytes, 0666))) {
            reports_log()->error("保存模板文件失败: {}", ec.message());
            delete_row_quietly(*db, id);
            tx.commit();
            throw app_error_bad_request(msg::report_save_failed);
        }
        // Armed before the commit: if that throws, the row is rolled back and the pending file is
        // removed with it.
        pending_guard.emplace(pending);
        tx.commit();
    }
    // The transaction is over by now, so a failed rename needs a delete of its own to take the row
    // back.
    if (auto ec = file_io::rename_into_place(pending, file_path)) {
        reports_log()->error("保存模板文件失败: {}", ec.message());
        // When the row cannot be taken back, the next start gives it its file.
        if (!delete_row_quietly(*db, id)) pending_guard->keep();
        throw app_error_bad_request(msg::report_save_failed);
    }
    // The rename has used up the pending name, so the guard is told to leave it alone.
    pending_guard->keep();
    reports_log()->info("新建报表模板 #{}「{}」（模块 {}）", id, name, module_id);
    return http::json_reply(nlohmann::json{{"id", id}});
}

http::Response list_all_report_templates(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    nlohmann::json items = nlohmann::json::array();
    {
        auto db = state.read_db();
        // The inner join leaves out templates whose module row is gone. Newest ids come first,
        // unlike the list of one module.
        sql::Statement st = db->query(
            "SELECT t.id, t.name, t.header_row, t.mapping, t.created_at, t.module_id, m.name, t.sheet_name "
            "FROM report_templates t JOIN modules m ON m.id = t.module_id ORDER BY t.id DESC");
        while (st.step()) items.push_back(template_json(st, true));
    }
    return http::json_reply(nlohmann::json{{"templates", std::move(items)}});
}

http::Response download_report_template(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    std::optional<std::int64_t> module_id;
    {
        auto db = state.read_db();
        try {
            module_id = db->one<std::int64_t>("SELECT module_id FROM report_templates WHERE id = ?1", id);
        } catch (const sql::Error&) {
        }
    }
    // The permission depends on the template's module, so the row is looked up first and an
    // unknown id gets 404 before any permission check.
    if (!module_id) throw app_error_not_found(msg::report_template_missing);
    require_module_perm(user, *module_id, "export");
    auto bytes = read_real_file(report_template_path(state.data_dir, id));
    // A row whose file cannot be read gets its own text, telling the user to delete the template
    // and upload it again.
    if (!bytes) throw app_error_not_found(msg::report_file_missing);
    http::Response r;
    r.body = std::move(*bytes);
    r.set_header("Content-Type", xlsx_content_type);
    return r;
}

http::Response delete_report_template(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    require_admin(user);
    auto db = state.lock_db();
    // Set aside until the row has gone (and back in its place when nothing is deleted).
    file_io::SetAside file(report_template_path(state.data_dir, id));
    // exec returns the number of deleted rows. With 0 the throw skips file.remove(), and the
    // destructor of the set-aside file puts it back.
    if (db->exec("DELETE FROM report_templates WHERE id = ?1", id) == 0) throw app_error_not_found(msg::report_template_missing);
    file.remove();
    return http::json_reply(nlohmann::json{{"ok", true}});
}
