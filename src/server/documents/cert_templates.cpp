/*
 * Stores certificate templates as a database row plus a .docx file named after the row's id, and
 * fills them to make certificates. Uploads are checked and staged under a pending name before the
 * write lock is taken, then renamed into place under that lock so that row and file stay together.
 * To generate, the stored mappings text becomes CertMapping items, mapping_value turns each into
 * text from manual input, record data, today's date or a fixed value, and run_certificate_fill
 * puts those into the file. Handlers identify the user first and check permissions before they
 * return or change data.
 */
#include "server/documents/cert_templates.hpp"
#include "server/documents/cert_templates_testing.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/format.hpp"

#include "common/base64.hpp"
#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/audit.hpp"
#include "server/core/authentication.hpp"
#include "server/core/data_folder_parts.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/permissions.hpp"
#include "server/core/register_dates.hpp"
#include "server/core/state.hpp"
#include "server/files/files.hpp"
#include "server/modules/field_types.hpp"

namespace {

auto& log() {
    static auto lg = logging::get("app_lib::server::cert_templates");
    return lg;
}

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* no_permission = "没有权限执行此操作";
constexpr const char* bad_name = "模板名称长度需为 1-50 字";
constexpr const char* bad_mappings = "占位符映射格式不正确";
constexpr const char* bad_file = "模板文件内容不正确";
constexpr const char* bad_file_size = "模板文件不能为空且不超过 20MB";
constexpr const char* module_missing = "关联的模块不存在";
constexpr const char* template_missing = "模板不存在";
constexpr const char* save_failed = "保存模板文件失败";
constexpr const char* file_missing = "模板文件不存在";
constexpr const char* audit_create = "新建证明模板";
constexpr const char* audit_delete = "删除证明模板";
constexpr const char* audit_generate = "开具证明";
// Scan
constexpr const char* scan_bad_file = "文件内容不正确";
constexpr const char* scan_empty = "文件为空";
constexpr const char* scan_too_large = "模板文件不能超过 20MB";
// Generation
constexpr const char* need_record = "请选择一名居民";
constexpr const char* record_missing = "居民记录不存在或已删除";
constexpr const char* template_file_lost = "模板文件丢失，请重新上传";
// A prefix: generate_certificate appends the text of the exception to it.
constexpr const char* job_failed = "生成证明任务失败: ";
}  // namespace msg

constexpr std::size_t max_name_chars = 50;
constexpr std::size_t max_template_bytes = 20971520;  // 20 MiB
constexpr const char* docx_content_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// Administrators pass without holding the key. Everyone else needs it letter for letter in their
// permission list, or the request ends with a forbidden error.
void require_key(const CurrentUser& user, std::string_view key) {
    if (user.is_admin()) return;
    if (std::find(user.permissions.begin(), user.permissions.end(), key) == user.permissions.end())
        throw app_error_forbidden(msg::no_permission);
}

// The text kept in the file_path column, such as "cert_templates/12.docx" for id 12. The handlers
// open the file through cert_template_path and the id, not through this column.
std::string relative_file_path(std::int64_t id) { return "cert_templates/" + std::to_string(id) + ".docx"; }

// The trimmed template name, refused outside 1 to 50 characters.
std::string checked_name(std::string_view name) {
    std::string trimmed = text::trim(name);
    // Counted after trimming, so a name of nothing but spaces has length 0 and is refused.
    std::size_t chars = text::char_count(trimmed);
    if (chars == 0 || chars > max_name_chars) throw app_error_bad_request(msg::bad_name);
    return trimmed;
}

// Checks just that the outer value is an array. The items are stored as they were sent, and
// read_cert_mappings later passes over those it cannot use.
std::string checked_mappings_text(const nlohmann::json& mappings) {
    if (!mappings.is_array()) throw app_error_bad_request(msg::bad_mappings);
    return dump_json(mappings);
}

std::string checked_template_file(std::string_view base64) {
    Base64Decoded d = decode_canonical_base64(base64, max_template_bytes);
    if (d.status == Base64Decoded::Status::invalid) throw app_error_bad_request(msg::bad_file);
    // A file over the limit and an empty one share one message here, while scan_cert_placeholders
    // tells them apart.
    if (d.status == Base64Decoded::Status::too_large || d.bytes.empty()) throw app_error_bad_request(msg::bad_file_size);
    // The move is needed because bytes is a member of d, which a plain return would copy, up to 20
    // MiB of it.
    return std::move(d.bytes);
}

// The text a failed write of a template file is logged with.
std::string write_error_text(const std::error_code& ec, const std::filesystem::path& file) {
    return std::system_error(ec, "cannot write " + file.string()).what();
}

// A template file written whole (flushed) under a pending name of its own in the templates'
// folder (created first), before the lock is taken: it gets its template's name under the lock.
// Removed when it goes out of scope without having been given a name.
struct StagedFile {
    std::filesystem::path path;
    std::string error;  // the operating system's text when it could not be written
    // Set once the file has been written in full. While error holds a text this is empty, so
    // callers must look at error before they use it.
    std::optional<file_io::RemoveUnlessKept> guard;
};

// Reports a failure through staged.error instead of throwing, so that the caller decides when to
// answer: creation first looks for the module, an update refuses at once.
void stage_template_file(StagedFile& staged, const std::filesystem::path& data_dir, std::string_view bytes) {
    // The id 0 stands for no template. It is there to build a path whose parent is the templates'
    // folder.
    const std::filesystem::path dir = cert_template_path(data_dir, 0).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        staged.error = write_error_text(ec, dir);
        return;
    }
    // The random part keeps two uploads that are staged at the same moment apart, which matters
    // because no lock is held yet.
    staged.path = file_io::pending_path(dir / ("new-" + random_token() + ".docx"));
    if ((ec = file_io::write_new_file(staged.path, bytes, 0666))) {
        staged.error = write_error_text(ec, staged.path);
        return;
    }
    staged.guard.emplace(staged.path);
}

}  // namespace

// ---- Template files and mappings --------------------------------------------------------------

std::filesystem::path cert_template_path(const std::filesystem::path& data_dir, std::int64_t template_id) {
    return data_dir / cert_templates_folder / (std::to_string(template_id) + ".docx");
}

// Reads the stored text leniently: text that is not a JSON array gives an empty list, and an item
// without a text placeholder and a text type is skipped. Optional parts of the wrong type are left
// unset, and the item is still kept. The order of the items is preserved, which decides between
// duplicates later.
std::vector<CertMapping> read_cert_mappings(std::string_view mappings_text) {
    std::vector<CertMapping> out;
    nlohmann::json list = nlohmann::json::parse(mappings_text, nullptr, false);
    if (!list.is_array()) return out;
    for (const nlohmann::json& item : list) {
        if (!item.is_object()) continue;
        auto placeholder = item.find("placeholder");
        auto type = item.find("type");
        if (placeholder == item.end() || !placeholder->is_string() || type == item.end() || !type->is_string()) continue;
        CertMapping m;
        m.placeholder = placeholder->get<std::string>();
        m.type = type->get<std::string>();
        if (auto f = item.find("fieldId"); f != item.end()) {
            // The JSON parser holds 12 as unsigned and -3 as signed, and is_number_integer is true
            // for both, hence the two branches. An unsigned number above INT64_MAX does not fit
            // and leaves field_id empty.
            if (f->is_number_integer() && !f->is_number_unsigned()) m.field_id = f->get<std::int64_t>();
            else if (f->is_number_unsigned() && f->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
                m.field_id = static_cast<std::int64_t>(f->get<std::uint64_t>());
        }
        if (auto f = item.find("fixedValue"); f != item.end() && f->is_string()) m.fixed_value = f->get<std::string>();
        if (auto f = item.find("dateFormat"); f != item.end() && f->is_string()) m.date_format = f->get<std::string>();
        out.push_back(std::move(m));
    }
    return out;
}

// Despite its name it does not throw for a missing module but returns false. A failed query still
// throws sql::Error.
bool require_module_exists(ReadDb& conn, std::int64_t module_id) {
    return conn.one<std::int64_t>("SELECT 1 FROM modules WHERE id = ?1", module_id).has_value();
}

// ---- Values ----------------------------------------------------------------------------------

std::string json_value_text(const nlohmann::json& value) {
    // Gives the text that stands for a record's value in the document. Arrays are joined by
    // calling this again for each element, so nested lists end up in one flat line.
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "";
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "是" : "否";
        case nlohmann::json::value_t::string: return value.get<std::string>();
        case nlohmann::json::value_t::array: {
            std::string out;
            for (const nlohmann::json& element : value) {
                std::string t = json_value_text(element);
                // Empty elements are dropped before the separator is added, so ["甲", null, "乙"]
                // becomes "甲、乙" without a doubled mark.
                if (t.empty()) continue;
                if (!out.empty()) out += "、";
                out += t;
            }
            return out;
        }
        default: return dump_json(value);  // numbers and objects as the JSON writer prints them
    }
}

std::optional<std::string> idcard_birth_date(std::string_view idcard) {
    auto birth = read_idcard_birth(idcard);
    // Each part is held to its own range: year 1899 or month 13 gives nothing, while 1985, 3 and 7
    // give "1985-03-07".
    if (!birth || birth->year < 1900 || birth->month < 1 || birth->month > 12 || birth->day < 1 || birth->day > 31)
        return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}", birth->year, birth->month, birth->day);
}

// Works out a computed field from the text of its source field at the moment of generation. The
// source is looked up among the module's live fields, so a deleted source gives an empty text, as
// does a computed kind not handled below. A source value that is missing or not a text is treated
// as empty. Ages use today's local date, so the same record can give another text on a later day.
std::string render_field_value(const CertField& field, const CertFieldTable& fields, const nlohmann::json& data) {
    if (!field.computed_kind || !field.source_field_id) return "";
    auto source = fields.find(*field.source_field_id);
    if (source == fields.end()) return "";
    std::string value;
    if (data.is_object()) {
        auto it = data.find(source->second.field_key);
        if (it != data.end() && it->is_string()) value = it->get<std::string>();
    }
    const std::string& kind = *field.computed_kind;
    CivilDate today = today_local_date();
    if (kind == "age") {
        auto years = idcard_age_years(value, today.year, today.month, today.day);
        return years ? fmt::format("{} 岁", *years) : "";
    }
    if (kind == "birthDate") return idcard_birth_date(value).value_or("");
    if (kind == "partyAge") {
        auto years = party_age_years(value, today.year, today.month, today.day);
        return years ? fmt::format("{} 年", *years) : "";
    }
    if (kind == "genderFromIdcard") {
        // The 17th character of an 18-character number: odd for men, even for women.
        if (value.size() != 18 || value[16] < '0' || value[16] > '9') return "";
        return (value[16] - '0') % 2 == 1 ? "男" : "女";
    }
    return "";
}

// Replaces the date tokens in the format with today's local date and leaves other characters as
// they are. On 7 March 2025 "YYYY年M月D日" becomes "2025年3月7日", and "YY/MM/DD" becomes "25/03/07". An
// empty format means "YYYY-MM-DD".
std::string format_cert_date(std::string_view format) {
    std::string out(format.empty() ? std::string_view("YYYY-MM-DD") : format);
    CivilDate today = today_local_date();
    // The longer token of each letter must come first, or "YYYY" would be taken as two "YY" and
    // "MM" as two "M". The replacements are digits, so a later pass cannot match inside an earlier
    // result.
    const std::string tokens[][2] = {
        {"YYYY", fmt::format("{:04}", today.year)}, {"YY", fmt::format("{:02}", today.year % 100)},
        {"MM", fmt::format("{:02}", today.month)},  {"M", std::to_string(today.month)},
        {"DD", fmt::format("{:02}", today.day)},    {"D", std::to_string(today.day)},
    };
    for (const auto& [token, replacement] : tokens) {
        std::string next;
        std::size_t pos = 0;
        // The search goes on behind each hit, and the text between hits is copied over unchanged.
        // The append after the loop adds what follows the last hit.
        for (std::size_t hit; (hit = out.find(token, pos)) != std::string::npos; pos = hit + token.size())
            next.append(out, pos, hit - pos).append(replacement);
        next.append(out, pos, std::string::npos);
        out = std::move(next);
    }
    return out;
}

namespace {
// Guards the hook against a test that sets or restores it while another thread is generating a
// certificate.
std::mutex fill_hook_mutex;
TestCertFillHook& fill_hook() {
    static TestCertFillHook hook;
    return hook;
}
}  // namespace

// Remembers the hook that was set before, and the destructor puts it back. Instances can therefore
// be nested, but they must end in the reverse order of their making.
UseTestCertFillHook::UseTestCertFillHook(TestCertFillHook hook) {
    std::lock_guard lock(fill_hook_mutex);
    previous_ = std::exchange(fill_hook(), std::move(hook));
}
UseTestCertFillHook::~UseTestCertFillHook() {
    std::lock_guard lock(fill_hook_mutex);
    fill_hook() = std::move(previous_);
}

std::string run_certificate_fill(const std::filesystem::path& data_dir, std::int64_t template_id,
                                 const ReplacementMap& values) {
    // The hook is copied under the mutex and called after its release. It may therefore block for
    // long, or set another hook, without a deadlock on fill_hook_mutex.
    TestCertFillHook hook;
    {
        std::lock_guard lock(fill_hook_mutex);
        hook = fill_hook();
    }
    if (hook) hook();
    // The template is read afresh for each certificate, so a replaced file takes effect at once.
    // The row can exist while its file cannot be read, and the user is then asked to upload it
    // again.
    auto bytes = read_real_file(cert_template_path(data_dir, template_id));
    if (!bytes) throw app_error_not_found(msg::template_file_lost);
    return fill_docx_template(*bytes, values);
}

std::string load_record_data(ReadDb& conn, std::int64_t record_id, std::int64_t module_id) {
    // This call passes the module before the record, the reverse of this function's own
    // parameters. Both are plain integers, so the compiler would not notice a swap.
    auto data = live_record_data(conn, module_id, record_id);
    // A missing record is reported as sql::Error, so generate_certificate answers it and a failed
    // query through one handler.
    if (!data) throw sql::Error(SQLITE_NOTFOUND, "no live record " + std::to_string(record_id));
    return std::move(*data);
}

namespace {

// The live fields of the module, keyed by id. Throws sql::Error, also for a row of the wrong shape.
CertFieldTable load_cert_fields(ReadDb& conn, std::int64_t module_id) {
    CertFieldTable fields;
    sql::Statement st = conn.query(
        "SELECT id, field_key, field_type, computed_kind, source_field_id "
        "FROM module_fields WHERE module_id = ?1 AND deleted_at IS NULL",
        module_id);
    while (st.step()) {
        // SQLite can hold a value of another type than the column declares and converts it
        // silently on reading, so the stored type is checked first. The computed kind and the
        // source field may be NULL.
        auto type_is = [&](int col, int type, bool nullable) {
            return st.column_type(col) == type || (nullable && st.is_null(col));
        };
        if (!type_is(0, SQLITE_INTEGER, false) || !type_is(1, SQLITE_TEXT, false) || !type_is(2, SQLITE_TEXT, false) ||
            !type_is(3, SQLITE_TEXT, true) || !type_is(4, SQLITE_INTEGER, true))
            throw sql::Error(SQLITE_MISMATCH, "module_fields: unexpected column type");
        fields[st.i64(0)] = CertField{st.text(1), st.text(2), st.opt_text(3), st.opt_i64(4)};
    }
    return fields;
}

// The value of one mapping item: a manual value wins, even an empty one.
std::string mapping_value(const CertMapping& m, const nlohmann::json& manual, const CertFieldTable& fields,
                          const nlohmann::json& data) {
    // Reads the value as text without a check, so check_manual_values must have passed before.
    // Being first, it also lets a manual value stand in for an item of unknown type.
    if (auto it = manual.find(m.placeholder); it != manual.end()) return it->get<std::string>();
    // A field item gives an empty text when it has no field id, when the field is not among the
    // live ones or when the record lacks its key. Computed fields are worked out from their source
    // and not looked up in the record under their own key.
    if (m.type == "field") {
        if (!m.field_id) return "";
        auto field = fields.find(*m.field_id);
        if (field == fields.end()) return "";
        if (is_computed_type(field->second.field_type)) return render_field_value(field->second, fields, data);
        if (!data.is_object()) return "";
        auto value = data.find(field->second.field_key);
        return value == data.end() ? "" : json_value_text(*value);
    }
    if (m.type == "today") return format_cert_date(m.date_format.value_or("YYYY-MM-DD"));
    if (m.type == "fixed") return m.fixed_value.value_or("");
    return "";
}

// manualValues must be an object of texts; the body reader only knows it as a JSON value.
void check_manual_values(const nlohmann::json& manual) {
    // This always throws, so the loop below runs on an object alone. An empty object passes.
    auto refuse = [](const std::string& detail) {
        throw http::Rejection{422, "Failed to deserialize the JSON body into the target type: manualValues: " + detail};
    };
    if (manual.is_null()) refuse("invalid type: null, expected a map");
    if (!manual.is_object()) refuse("invalid type: " + std::string(manual.type_name()) + ", expected a map");
    for (const auto& [key, value] : manual.items())
        if (!value.is_string())
            refuse(key + ": invalid type: " + std::string(value.type_name()) + ", expected a string");
}

// Compares the columns from the left, one for each list entry, and does not look at columns beyond
// the list. The lists at the callers follow the order of their SELECT, so a changed SELECT needs
// its list changed with it.
bool column_types_are(sql::Statement& st, std::initializer_list<int> types) {
    int col = 0;
    for (int type : types) {
        int actual = st.column_type(col++);
        // SQLITE_NULL in the list: text or NULL
        if (type == SQLITE_NULL ? (actual != SQLITE_TEXT && actual != SQLITE_NULL) : actual != type) return false;
    }
    return true;
}

nlohmann::json text_or_null(sql::Statement& st, int col) {
    return st.is_null(col) ? nlohmann::json(nullptr) : nlohmann::json(st.text(col));
}

// The module of a template; nothing when there is no row or the lookup fails.
std::optional<std::int64_t> template_module(ReadDb& conn, std::int64_t id) {
    try {
        return conn.one<std::int64_t>("SELECT module_id FROM cert_templates WHERE id = ?1", id);
    } catch (const sql::Error&) {
        return std::nullopt;
    }
}

http::Response ok_reply() { return http::json_reply(nlohmann::json{{"ok", true}}); }

}  // namespace

// ---- Routes ------------------------------------------------------------------------------------

http::Response list_cert_templates(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    require_key(user, "certs:view");
    nlohmann::json items = nlohmann::json::array();
    {
        auto db = state.read_db();
        sql::Statement st = db->query(
            "SELECT t.id, t.name, t.description, t.module_id, m.name, t.created_at, t.updated_at "
            "FROM cert_templates t JOIN modules m ON m.id = t.module_id ORDER BY t.id DESC");
        while (st.step()) {
            // A row with an unexpected type is left out, so that it does not make the whole list
            // fail.
            if (!column_types_are(st, {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, SQLITE_INTEGER, SQLITE_TEXT,
                                       SQLITE_TEXT, SQLITE_TEXT}))
                continue;
            std::int64_t module_id = st.i64(3);
            // The certs:view key alone does not show a template. Those of modules the user may not
            // view are left out without an error.
            if (!can_view_module(user, module_id)) continue;
            items.push_back({{"id", st.i64(0)},
                             {"name", st.text(1)},
                             {"description", text_or_null(st, 2)},
                             {"moduleId", module_id},
                             {"moduleName", st.text(4)},
                             {"createdAt", st.text(5)},
                             {"updatedAt", st.text(6)}});
        }
    }
    return http::json_reply(nlohmann::json{{"templates", std::move(items)}});
}

http::Response create_cert_template(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    CertCreateReq body = req.json<CertCreateReq>();
    require_key(user, "certs:manage");
    // The input is checked in full before the file is staged, so a refused request writes nothing
    // to disk.
    std::string name = checked_name(body.name);
    std::string mappings = checked_mappings_text(body.mappings);
    std::string file = checked_template_file(body.file_base64);
    std::string description = body.description ? text::trim(*body.description) : std::string();
    const std::filesystem::path data_dir = state.data_dir;

    // The file is written before the row exists and gets the template's name only once the row
    // is committed (under the pending name of that name in between): a kill at any point leaves
    // neither a row without its file nor a file without its row once the next start has settled
    // the pending names.
    StagedFile staged;
    stage_template_file(staged, data_dir, file);
    std::int64_t id = 0;
    // Taken after the staging, so that writing and flushing up to 20 MiB does not hold up other
    // users of the connection. It is then held until the audit entry is written.
    auto db = state.lock_db();
    bool module_exists = false;
    // A failed lookup leaves module_exists false and is answered like a missing module.
    try {
        module_exists = require_module_exists(*db, body.module_id);
    } catch (const sql::Error&) {
    }
    if (!module_exists) throw app_error_not_found(msg::module_missing);
    {
        sql::Transaction tx(*db);
        // The file path starts out empty because it contains the id, which is not known before the
        // insert. ?6 is used twice, so both time stamps of a new row are equal.
        db->exec(
            "INSERT INTO cert_templates (name, description, module_id, file_path, mappings, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
            name, description, body.module_id, "", mappings, now_timestamp());
        id = db->last_insert_rowid();
        // For id 12 the file moves from its random staging name to the pending form of 12.docx,
        // and after the commit to 12.docx itself.
        const std::filesystem::path pending = file_io::pending_path(cert_template_path(data_dir, id));
        std::error_code ec;
        // An earlier staging error skips the rename, as there is no whole file to move. Both
        // failures are then handled in one place below.
        if (staged.error.empty() && (ec = file_io::rename_into_place(staged.path, pending)))
            staged.error = write_error_text(ec, pending);
        if (!staged.error.empty()) {
            // The id stays used, as that of a template that was there and went.
            log()->error("保存模板文件失败: {}", staged.error);
            try {
                db->exec("DELETE FROM cert_templates WHERE id = ?1", id);
            } catch (const sql::Error&) {
            }
            tx.commit();
            throw app_error_bad_request(msg::save_failed);
        }
        // The file has left its staging name, so that guard has nothing more to remove.
        // pending_guard takes over and deletes the file under its new name if the update or the
        // commit throws.
        staged.guard->keep();
        file_io::RemoveUnlessKept pending_guard(pending);
        db->exec("UPDATE cert_templates SET file_path = ?1 WHERE id = ?2", relative_file_path(id), id);
        tx.commit();
        // The row is already committed here, so a failed rename has to be undone by a separate
        // delete. When that succeeds, pending_guard removes the file as well.
        if ((ec = file_io::rename_into_place(pending, cert_template_path(data_dir, id)))) {
            log()->error("保存模板文件失败: {}", write_error_text(ec, pending));
            try {
                db->exec("DELETE FROM cert_templates WHERE id = ?1", id);
            } catch (const sql::Error&) {
                pending_guard.keep();  // the row stays: the next start gives it its file
            }
            throw app_error_bad_request(msg::save_failed);
        }
        pending_guard.keep();
    }
    // Reached once row and file are both in place, so a creation that failed leaves no audit
    // entry.
    write_audit_log(*db, actor_label(user), msg::audit_create, name, id, "");
    return http::json_reply(nlohmann::json{{"id", id}});
}

http::Response update_cert_template(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    CertUpdateReq body = req.json<CertUpdateReq>();
    require_key(user, "certs:manage");
    // An empty optional means the request did not mention that part, and its old value stays. A
    // description of blanks is trimmed to "", which is still a value and so clears the old text.
    std::optional<std::string> name, description, mappings, file;
    if (body.name) name = checked_name(*body.name);
    if (body.mappings) mappings = checked_mappings_text(*body.mappings);
    if (body.file_base64) file = checked_template_file(*body.file_base64);
    if (body.description) description = text::trim(*body.description);
    const std::filesystem::path data_dir = state.data_dir;

    {
        // This first lock covers just the check that the template exists and that the user may
        // view its module. It is released before the staging, so the slow file write happens
        // without it.
        auto db = state.lock_db();
        auto module_id = template_module(*db, id);
        if (!module_id) throw app_error_not_found(msg::template_missing);
        require_module_perm(user, *module_id, "view");
    }
    StagedFile staged;
    if (file) {
        stage_template_file(staged, data_dir, *file);
        if (!staged.error.empty()) {
            log()->error("更新模板文件失败: {}", staged.error);
            throw app_error_bad_request(msg::save_failed);
        }
    }
    std::optional<std::string> file_path;
    {
        auto db = state.lock_db();
        // The new file replaces the old one before the row changes, under the lock, so that a
        // template deleted meanwhile gets no file back.
        if (file && template_module(*db, id)) {
            const std::filesystem::path target = cert_template_path(data_dir, id);
            // A failure throws before the UPDATE, so the name and mappings from the same request
            // are not stored either, and the guard removes the staged file.
            if (auto ec = file_io::rename_into_place(staged.path, target)) {
                log()->error("更新模板文件失败: {}", write_error_text(ec, target));
                throw app_error_bad_request(msg::save_failed);
            }
            staged.guard->keep();
            file_path = relative_file_path(id);
        }
        // An empty optional is bound as NULL, and COALESCE then keeps the column's present value.
        // The time stamp is renewed even when the request brought no new value.
        db->exec(
            "UPDATE cert_templates SET name = COALESCE(?1, name), description = COALESCE(?2, description), "
            "mappings = COALESCE(?3, mappings), file_path = COALESCE(?4, file_path), updated_at = ?5 WHERE id = ?6",
            name, description, mappings, file_path, now_timestamp(), id);
    }
    return ok_reply();
}

http::Response delete_cert_template(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    require_key(user, "certs:manage");
    auto db = state.lock_db();
    std::optional<std::string> name;
    try {
        // The name is read before the row goes, because the audit entry needs it afterwards.
        name = db->one<std::string>("SELECT name FROM cert_templates WHERE id = ?1", id);
    } catch (const sql::Error&) {
    }
    if (!name) throw app_error_not_found(msg::template_missing);
    // Set aside until the row has gone (and back in its place when the deletion fails).
    file_io::SetAside file(cert_template_path(state.data_dir, id));
    // If this throws, the removal below is not reached, nor is the audit entry.
    db->exec("DELETE FROM cert_templates WHERE id = ?1", id);
    file.remove();
    write_audit_log(*db, actor_label(user), msg::audit_delete, *name, id, "");
    return ok_reply();
}

http::Response get_cert_template(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    auto db = state.read_db();
    nlohmann::json item;
    std::string mappings_text;
    try {
        sql::Statement st = db->query(
            "SELECT t.name, t.description, t.module_id, m.name, t.mappings, t.created_at, t.updated_at "
            "FROM cert_templates t JOIN modules m ON m.id = t.module_id WHERE t.id = ?1",
            id);
        // A missing row, a row with an unexpected type and a failed query all end in the same
        // not-found answer. Because of the JOIN, so does a template whose module row is gone.
        if (!st.step() || !column_types_are(st, {SQLITE_TEXT, SQLITE_NULL, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT,
                                                 SQLITE_TEXT, SQLITE_TEXT}))
            throw app_error_not_found(msg::template_missing);
        item = {{"id", id},
                {"name", st.text(0)},
                {"description", text_or_null(st, 1)},
                {"moduleId", st.i64(2)},
                {"moduleName", st.text(3)},
                {"createdAt", st.text(5)},
                {"updatedAt", st.text(6)}};
        // Copied out because the statement lives just inside the try block, and the text is parsed
        // after it.
        mappings_text = st.text(4);
    } catch (const sql::Error&) {
        throw app_error_not_found(msg::template_missing);
    }
    // The module id comes from the row, so the permission check can come no earlier than here.
    require_module_perm(user, item["moduleId"].get<std::int64_t>(), "view");
    nlohmann::json mappings = nlohmann::json::parse(mappings_text, nullptr, false);
    // Stored text that is not valid JSON is shown as an empty list, so the template can still be
    // opened.
    item["mappings"] = mappings.is_discarded() ? nlohmann::json::array() : std::move(mappings);
    return http::json_reply(nlohmann::json{{"template", std::move(item)}});
}

http::Response download_cert_template(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    // Declared outside the block so that the read connection is given back before the file is read
    // from disk.
    std::optional<std::int64_t> module_id;
    {
        auto db = state.read_db();
        module_id = template_module(*db, id);
    }
    if (!module_id) throw app_error_not_found(msg::template_missing);
    require_module_perm(user, *module_id, "view");
    auto bytes = read_real_file(cert_template_path(state.data_dir, id));
    if (!bytes) throw app_error_not_found(msg::file_missing);
    http::Response r;
    r.body = std::move(*bytes);
    r.set_header("Content-Type", docx_content_type);
    return r;
}

http::Response scan_cert_placeholders(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    ScanReq body = req.json<ScanReq>();
    require_key(user, "certs:manage");
    // Nothing is stored here: the file is decoded, searched for placeholders and dropped.
    Base64Decoded file = decode_canonical_base64(body.file_base64, max_template_bytes);
    if (file.status == Base64Decoded::Status::invalid) throw app_error_bad_request(msg::scan_bad_file);
    if (file.status == Base64Decoded::Status::too_large) throw app_error_bad_request(msg::scan_too_large);
    if (file.bytes.empty()) throw app_error_bad_request(msg::scan_empty);
    return http::json_reply(nlohmann::json{{"placeholders", find_placeholders(file.bytes)}});
}

// Decides whether the user may generate from this template. The certs:generate key is tested here
// and not in generate_certificate, which checks the view permission on the module, so this has to
// run first.
void generate_access(AppState& state, const CurrentUser& user, const http::Request& req) {
    if (user.is_admin()) return;
    require_key(user, "certs:generate");
    std::int64_t id = 0;
    try {
        id = req.path_param<std::int64_t>("id");
    } catch (const http::Rejection&) {
        // An unreadable id is let through on purpose: generate_certificate reads the same
        // parameter again and answers with the rejection.
        return;
    }
    std::optional<std::int64_t> module_id;
    {
        auto db = state.read_db();
        module_id = template_module(*db, id);
    }
    // An unknown template passes as well, and the not-found answer is left to
    // generate_certificate.
    if (module_id) require_module_perm(user, *module_id, "view");
}

http::Response generate_certificate(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    GenerateReq body = req.json<GenerateReq>();
    // Has to come before mapping_value, which takes the manual values as texts.
    check_manual_values(body.manual_values);

    // These are filled inside the block below and used after it, so the read connection is not
    // held while the document is made.
    std::string name;
    std::vector<CertMapping> mappings;
    nlohmann::json data;
    CertFieldTable fields;
    {
        auto db = state.read_db();
        std::int64_t module_id = 0;
        std::string mappings_text;
        try {
            sql::Statement st = db->query("SELECT name, module_id, mappings FROM cert_templates WHERE id = ?1", id);
            if (!st.step() || !column_types_are(st, {SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT}))
                throw app_error_not_found(msg::template_missing);
            name = st.text(0);
            module_id = st.i64(1);
            mappings_text = st.text(2);
        } catch (const sql::Error&) {
            throw app_error_not_found(msg::template_missing);
        }
        require_module_perm(user, module_id, "view");
        mappings = read_cert_mappings(mappings_text);
        // Whether a record is needed follows from the item types alone, before any value.
        bool needs_record =
            std::any_of(mappings.begin(), mappings.end(), [](const CertMapping& m) { return m.type == "field"; });
        // A template with a field item needs a record even when manual values cover all its field
        // placeholders. One with just "today" and "fixed" items needs none.
        if (needs_record) {
            if (!body.record_id) throw app_error_bad_request(msg::need_record);
            std::string data_text;
            try {
                // The template's own module is passed along with the record id, so the lookup is
                // tied to that module.
                data_text = load_record_data(*db, *body.record_id, module_id);
            } catch (const sql::Error&) {
                throw app_error_not_found(msg::record_missing);
            }
            data = nlohmann::json::parse(data_text, nullptr, false);
            // With null in place of unreadable data, the is_object checks further on fail and the
            // record's fields come out empty instead of raising an error.
            if (data.is_discarded()) data = nullptr;
            try {
                fields = load_cert_fields(*db, module_id);
            } catch (const sql::Error& e) {
                throw app_error_internal(e);
            }
        }
    }

    ReplacementMap values;
    // When two items share a placeholder, the later one in the list wins.
    for (const CertMapping& m : mappings) values.insert_or_assign(m.placeholder, mapping_value(m, body.manual_values, fields, data));

    std::string document;
    try {
        document = run_certificate_fill(state.data_dir, id, values);
    } catch (const file_io::NoDescriptors&) {
        throw;
    } catch (const AppError&) {
        throw;
    } catch (const std::exception& e) {
        throw AppError{std::string(msg::job_failed) + e.what(), 500};
    }

    {
        // Written after the fill has succeeded, so a failed attempt is not recorded as an issued
        // certificate. The write lock is taken for this entry alone.
        auto db = state.lock_db();
        write_audit_log(*db, actor_label(user), msg::audit_generate, name, body.record_id, "");
    }
    // A template named "证明" used on 7 March 2025 at 09:15:00 local time gives
    // "证明_20250307091500.docx".
    std::string file_name = name + "_" + format_local(clk::current().now(), "%Y%m%d%H%M%S") + ".docx";
    // The filename* form carries the name as percent-encoded UTF-8, because a header cannot
    // reliably hold Chinese characters as they are.
    std::string disposition = "attachment; filename*=UTF-8''" + percent_encode_filename(file_name);
    http::Response r;
    r.body = std::move(document);
    r.set_header("Content-Type", docx_content_type);
    r.set_header("Content-Disposition", std::move(disposition));
    return r;
}
