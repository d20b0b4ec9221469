// Saving an edited record, moving records into and out of the recycle bin, purging it (by hand
// and by the hourly expiry), and the visit notes of a record.
#include "server/records/record_edit.hpp"

#include <chrono>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "server/accounts/audit.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/state.hpp"
#include "server/modules/field_values.hpp"
#include "server/modules/module_links.hpp"
#include "server/modules/modules.hpp"
#include "server/records/record_list.hpp"
#include "server/records/records.hpp"

using nlohmann::json;

namespace {

// The logger is fetched on the first call and kept in a function static, whose initialisation C++
// makes thread-safe, so later calls only return the reference.
auto& log() {
    static auto lg = logging::get("app_lib::server::records");
    return lg;
}

namespace msg {
// Sent with status 409 by update_record when the client's updated_at differs from the stored text.
constexpr const char* stale_version = "该记录刚被其他人修改过，请刷新查看最新内容后再编辑";
// Templates with placeholders that are passed through fmt::runtime are not checked at compile
// time: a changed number or order of {} shows only when the line is formatted.
constexpr const char* sync_conflicts_log = "记录 #{} 联动同步部分冲突：成功 {} 条，跳过 {} 条（并发编辑）";
constexpr const char* none_to_delete = "请先勾选要删除的记录";
constexpr const char* too_many_to_delete = "一次最多删除 10000 条";
constexpr const char* none_to_restore = "请先勾选要恢复的记录";
constexpr const char* too_many_to_restore = "一次最多恢复 10000 条";
constexpr const char* restore_conflicts = "（另 {} 条因与现有数据重复未恢复）";
constexpr const char* none_to_purge = "请先勾选要彻底删除的记录";
constexpr const char* too_many_to_purge = "一次最多彻底删除 10000 条";
constexpr const char* note_empty = "请填写走访/记录内容";
constexpr const char* note_too_long = "内容最多 2000 字";
constexpr const char* note_bad_date = "走访日期格式应为 YYYY-MM-DD";
constexpr const char* deleted_module_label = "(已删模块)";

constexpr const char* audit_edited = "修改";
constexpr const char* audit_deleted = "删除";
constexpr const char* audit_bulk_deleted = "批量删除";
constexpr const char* audit_restored = "恢复";
constexpr const char* audit_purged = "彻底删除";
constexpr const char* audit_expired = "自动清理回收站";
constexpr const char* system_user = "系统";
constexpr const char* expired_detail = "超过 {} 天的 {} 条记录已彻底删除";
constexpr const char* expired_log = "回收站自动清理: 物理删除 {} 条超过 {} 天的记录";
constexpr const char* expiry_failed_log = "回收站自动清理 {} 失败: {}";
}  // namespace msg

// The three "too many" messages above spell out 10000 themselves, so a change here has to be made
// there too.
constexpr std::size_t max_ids = 10000;
// Each id takes one bound parameter and the module id one more, so a full chunk binds 501. A
// request of 1200 ids runs as chunks of 500, 500 and 200.
constexpr std::size_t label_chunk = 500;
constexpr std::size_t max_named = 8;
// The same span as retention below, in days for replies and log texts: 7 * 86400 = 604800 seconds.
// The two are separate constants and have to be changed together.
constexpr std::int64_t retain_days = 7;
constexpr std::chrono::seconds retention{604800};
// The most records one expiry pass selects; with 12000 expired, a pass takes at most 5000 and the
// rest stay for later passes.
constexpr int expiry_batch = 5000;
constexpr std::size_t max_note_chars = 2000;

// The statements that remove a purged record's own rows of other tables (their record_id has
// no foreign key), with the names the expiry's log lines give them.
constexpr const char* del_notes_sql = "DELETE FROM record_notes WHERE record_id = ?1";
constexpr const char* del_plots_sql = "DELETE FROM field_plots WHERE record_id = ?1";
constexpr const char* del_alerts_sql = "DELETE FROM alert_states WHERE record_id = ?1";

// Ids are counted as sent, repeats included: 10000 pass and 10001 are refused. An empty list is an
// error of its own, so the bulk handlers never start their work with nothing to do.
void check_id_count(const std::vector<std::int64_t>& ids, const char* none, const char* too_many) {
    if (ids.empty()) throw app_error_bad_request(none);
    if (ids.size() > max_ids) throw app_error_bad_request(too_many);
}

// An id without a label gives an empty text rather than an error, because record_labels_by_ids
// leaves out what it could not read.
std::string label_of(const std::map<std::int64_t, std::string>& labels, std::int64_t id) {
    auto it = labels.find(id);
    return it == labels.end() ? std::string() : it->second;
}

// The module of a live record; nothing when there is none or the lookup fails.
std::optional<std::int64_t> live_record_module_id(ReadDb& conn, std::int64_t record_id) {
    // A database error is folded into "no such record", so the callers here answer both cases with
    // the same not-found error.
    try {
        return live_record_module(conn, record_id);
    } catch (const sql::Error&) {
        return std::nullopt;
    }
}

}  // namespace

// ---- Labels of many records --------------------------------------------------------------------

std::map<std::int64_t, std::string> record_labels_by_ids(ReadDb& conn, std::int64_t module_id,
                                                         const std::vector<std::int64_t>& ids) {
    // Labels serve only the audit text, so a failure to load fields or read rows costs labels and
    // not the request: the map may come back partial or empty, and callers look ids up through
    // label_of.
    std::map<std::int64_t, std::string> labels;
    if (ids.empty()) return labels;
    std::vector<ModuleField> fields;
    try {
        fields = load_module_fields(conn, module_id);
    } catch (const AppError&) {
        return labels;
    }
    for (std::size_t start = 0; start < ids.size(); start += label_chunk) {
        // The end is clamped to ids.size(), so the last chunk may be short: with 1200 ids and
        // start at 1000 it covers 1000 to 1199.
        std::vector<std::int64_t> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + label_chunk)));
        // Held in an optional so that preparing and binding can fail inside one try block while
        // the statement stays alive for the stepping below.
        std::optional<sql::Statement> st;
        try {
            st.emplace(conn, records_of_module_by_ids_sql(text::join(numbered_placeholders(chunk), ",")));
            st->bind(1, module_id);
            // ?1 is the module id, so the ids begin at ?2: chunk[0] is bound to 2 and chunk[499]
            // to 501. The placeholders in the SQL have to follow the same numbering.
            for (std::size_t i = 0; i < chunk.size(); ++i) st->bind(static_cast<int>(i + 2), chunk[i]);
        } catch (const sql::Error&) {
            // Only this chunk goes without labels; the next one is still tried.
            continue;
        }
        // An error while stepping ends this chunk but keeps the labels already gathered from it.
        try {
            while (st->step()) {
                if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_TEXT) continue;
                // With exceptions switched off, malformed stored JSON gives a discarded value,
                // which is skipped, so one bad record does not cost the others their labels.
                json data = json::parse(st->text(1), nullptr, false);
                if (data.is_discarded()) continue;
                labels[st->i64(0)] = record_display_name(fields, data);
            }
        } catch (const sql::Error&) {
        }
    }
    return labels;
}

// The count is given apart from the names because some records may have none: 10 records with 3
// names read "10 条：a、b、c". Eight names are listed in full; a ninth cuts the list to the first
// eight and adds "等". Without names only the count remains.
std::string summarize_record_names(std::size_t count, const std::vector<std::string>& names) {
    std::vector<std::string> kept = non_empty_names(names);
    if (kept.empty()) return fmt::format("{} 条", count);
    if (kept.size() <= max_named) return fmt::format("{} 条：{}", count, text::join(kept, "、"));
    kept.resize(max_named);
    return fmt::format("{} 条：{} 等", count, text::join(kept, "、"));
}

// ---- Editing one record --------------------------------------------------------------------------

http::Response update_record(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    // The body is read before the database lock is taken, so a bad body is refused without holding
    // up other writers.
    RecordReq body = read_record_req(req);

    SyncOutcome sync;
    {
        // The lock is held to the end of this block only; the conflict warning and the reply are
        // made after it is released.
        auto db = state.lock_db();
        // Begun before the record is read, so the version check, the validation and the write see
        // one state of the database even when an independent connection writes meanwhile.
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        std::int64_t module_id = 0;
        std::string stored;
        std::string stored_version;
        bool found = false;
        try {
            // The statement lives only inside this try block, so it is gone before the record is
            // written. The values are copied out because they are needed afterwards, and a read
            // error leaves found false.
            auto st = live_record_for_edit(*db, id);
            if (st.step()) {
                module_id = st.i64(0);
                stored = st.text(1);
                stored_version = st.text(2);
                found = true;
            }
        } catch (const sql::Error&) {
        }
        // The right can be checked only once the record has told its module, so a missing record
        // answers not found before any permission is judged. A throw from here on leaves before
        // the commit.
        if (!found) throw app_error_not_found(record_texts::record_missing);
        require_module_perm(user, module_id, "edit");
        // The exact text: another notation of the same instant is another version.
        if (body.updated_at && !body.updated_at->empty() && *body.updated_at != stored_version)
            throw AppError{msg::stale_version, 409};

        auto fields = load_module_fields(*db, module_id);
        // The order is fixed, as each step feeds the next: stored file values are merged into the
        // submission, the result is validated, and the validated text is combined with the stored
        // one. Only final_text is written. body.data is moved from here and must not be read
        // afterwards.
        json submitted = merge_file_values(fields, stored, std::move(body.data));
        std::string fresh = validate_record_data(*db, module_id, fields, submitted, id);
        std::string final_text = keep_orphan_values(fields, stored, fresh);

        // Taken once the submission has passed validation, as the time of the write itself.
        std::string now = now_timestamp();
        update_record_data(*db, id, final_text, user.id, now);
        // Read back from the text just written, so the linked sync and the audit label see what
        // was stored and not what was submitted.
        json new_values = parse_record_data(final_text);
        const std::string actor = actor_label(user);
        // Runs inside the same transaction with both the old and the new values, so the edit, the
        // changes it causes in linked records and the audit entry are committed together or not at
        // all.
        sync = sync_after_update(*db, module_id, id, user.id, actor, parse_record_data(stored), new_values);
        write_audit_log(*db, actor, msg::audit_edited, module_name_by_id(*db, module_id), id,
                        record_display_name(fields, new_values));
        tx.commit();
    }
    // Skipped linked records do not fail the save: the edit is already committed, so they are
    // logged and counted in the reply, which still says ok.
    if (sync.conflicts > 0) log()->warn(fmt::runtime(msg::sync_conflicts_log), id, sync.synced, sync.conflicts);
    return http::json_reply(json{{"ok", true}, {"syncOk", sync.synced}, {"syncConflicts", sync.conflicts}});
}

// ---- Into the recycle bin ------------------------------------------------------------------------

http::Response delete_record(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");

    auto db = state.lock_db();
    std::optional<std::int64_t> module_id = live_record_module_id(*db, id);
    if (!module_id) throw app_error_not_found(record_texts::record_missing);
    // The right is judged against the module the record is stored in, since the path names only
    // the record.
    require_module_perm(user, *module_id, "delete");

    // The label is taken before the change and never fails the request.
    std::string label;
    // Two levels of failure are absorbed: without the fields the label is formed from an empty
    // field list, and without readable data it stays empty.
    try {
        if (auto data = record_data(*db, id)) {
            json values = json::parse(*data, nullptr, false);
            if (!values.is_discarded()) {
                std::vector<ModuleField> fields;
                try {
                    fields = load_module_fields(*db, *module_id);
                } catch (const AppError&) {
                }
                label = record_display_name(fields, values);
            }
        }
    } catch (const sql::Error&) {
    }

    bin_record(*db, id, user.id, now_timestamp());
    write_audit_log(*db, actor_label(user), msg::audit_deleted, module_name_by_id(*db, *module_id), id, label);
    return http::json_reply(json{{"ok", true}});
}

http::Response bulk_delete_records(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    BulkDeleteBody body = req.json<BulkDeleteBody>();
    // Right and id count are both checked before the lock is taken, so a refused request never
    // waits for the database.
    require_module_perm(user, module_id, "delete");
    check_id_count(body.ids, msg::none_to_delete, msg::too_many_to_delete);

    auto db = state.lock_db();
    // Read before the immediate transaction begins, so the write transaction covers only the
    // moves.
    auto labels = record_labels_by_ids(*db, module_id, body.ids);
    const std::string now = now_timestamp();
    std::int64_t deleted = 0;
    std::vector<std::string> names;
    {
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        sql::Statement move = bin_module_record_statement(*db);
        for (std::int64_t id : body.ids) {
            // The module id is part of the statement, so the right checked for this module cannot
            // be used on another module's records. The time comes before the user here; the
            // restore statement takes them the other way round.
            std::int64_t n = move.run(now, user.id, id, module_id);
            // An id that moves no row is passed over without an error, so the reply's count can be
            // lower than the number of ids sent.
            if (n == 0) continue;
            deleted += n;
            names.push_back(label_of(labels, id));
        }
        tx.commit();
    }
    // Written once for the whole batch, hence without a record id. When nothing was moved the
    // entry still appears, reading "0 条".
    write_audit_log(*db, actor_label(user), msg::audit_bulk_deleted, module_name_by_id(*db, module_id), std::nullopt,
                    summarize_record_names(static_cast<std::size_t>(deleted), names));
    return http::json_reply(json{{"ok", true}, {"deleted", deleted}});
}

// ---- Recycle bin lists ---------------------------------------------------------------------------

http::Response list_all_trash(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    const auto query = req.query_map();
    const PageWindow page = read_page_window(query);

    // The page is read to its end first, and the module fields are queried only afterwards on the
    // same handle.
    std::vector<TrashRow> rows;
    std::int64_t total = 0;
    json records = json::array();
    {
        auto db = state.read_db();
        // Counts the whole bin and not the page, so the client can work out how many pages there
        // are.
        total = count_binned_records(*db);
        auto st = binned_records_page(*db, page.page_size, page.offset, msg::deleted_module_label);
        while (st.step()) rows.push_back(read_trash_row(st));

        // Each module's fields are loaded once for the page; a module whose fields cannot be read
        // labels its records without them.
        std::map<std::int64_t, std::vector<ModuleField>> fields_of;
        for (const auto& row : rows) {
            auto it = fields_of.find(row.module_id);
            if (it == fields_of.end()) {
                std::vector<ModuleField> fields;
                try {
                    fields = load_module_fields(*db, row.module_id);
                } catch (const AppError&) {
                }
                // A failed load is stored too, as an empty list, so it is not tried again for each
                // row of that module. A page of 20 rows from 3 modules loads fields three times.
                it = fields_of.emplace(row.module_id, std::move(fields)).first;
            }
            records.push_back(json{{"id", row.id},
                                   {"moduleId", row.module_id},
                                   {"moduleName", row.module_name},
                                   {"label", record_display_name(it->second, parse_record_data(row.data))},
                                   {"deletedAt", row.deleted_at},
                                   {"deletedBy", row.deleted_by}});
        }
    }
    return http::json_reply(json{{"records", std::move(records)}, {"total", total}, {"retainDays", retain_days}});
}

http::Response list_module_trash(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    const auto query = req.query_map();
    // Seeing a module's bin takes the same right as putting records into it or restoring them.
    require_module_perm(user, module_id, "delete");
    const PageWindow page = read_page_window(query);

    json records = json::array();
    std::int64_t total = 0;
    {
        auto db = state.read_db();
        // Unlike in list_all_trash, a failure to load the fields is not caught here and fails the
        // request, as the whole page belongs to this one module.
        auto fields = load_module_fields(*db, module_id);
        total = count_binned_records(*db, module_id);
        auto st = module_bin_page(*db, module_id, page.page_size, page.offset);
        while (st.step()) records.push_back(module_trash_row_json(st, fields));
    }
    return http::json_reply(json{{"records", std::move(records)}, {"total", total}});
}

// ---- Out of the recycle bin ------------------------------------------------------------------------

http::Response restore_records(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    IdsBody body = req.json<IdsBody>();
    require_module_perm(user, module_id, "delete");
    check_id_count(body.ids, msg::none_to_restore, msg::too_many_to_restore);

    auto db = state.lock_db();
    auto labels = record_labels_by_ids(*db, module_id, body.ids);
    const std::string now = now_timestamp();
    std::int64_t restored = 0;
    std::int64_t conflicts = 0;
    std::vector<std::string> names;
    {
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        sql::Statement back = restore_module_record_statement(*db);
        // The order of the ids matters when two binned records hold the same unique value: with
        // ids 7 and 9, record 7 comes back and 9, now meeting a live holder, counts as a conflict.
        for (std::int64_t id : body.ids) {
            std::int64_t n = 0;
            try {
                // The user is bound before the time, the reverse of the bulk delete's statement.
                n = back.run(user.id, now, id, module_id);
            } catch (const sql::Error& e) {
                // A live record holds one of its unique values: the record stays in the bin. Only
                // this statement was undone; the transaction goes on.
                if (e.code() != SQLITE_CONSTRAINT_UNIQUE) throw;
                ++conflicts;
                continue;
            }
            // An id that matched nothing to restore enters neither count, so restored and
            // conflicts may add up to less than the ids sent.
            if (n == 0) continue;
            restored += n;
            names.push_back(label_of(labels, id));
        }
        tx.commit();
    }
    std::string detail = summarize_record_names(static_cast<std::size_t>(restored), names);
    // Conflicts are told apart from the restored count, so the audit entry also explains a batch
    // from which nothing came back.
    if (conflicts > 0) detail += fmt::format(fmt::runtime(msg::restore_conflicts), conflicts);
    write_audit_log(*db, actor_label(user), msg::audit_restored, module_name_by_id(*db, module_id), std::nullopt, detail);
    return http::json_reply(json{{"restored", restored}, {"conflicts", conflicts}});
}

http::Response purge_records(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    IdsBody body = req.json<IdsBody>();
    require_admin(user);
    check_id_count(body.ids, msg::none_to_purge, msg::too_many_to_purge);

    auto db = state.lock_db();
    // The labels have to be read before the purge, since afterwards there is no record left to
    // name.
    auto labels = record_labels_by_ids(*db, module_id, body.ids);
    std::int64_t purged = 0;
    std::vector<std::string> names;
    {
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        sql::Statement del_notes(*db, del_notes_sql);
        sql::Statement del_plots(*db, del_plots_sql);
        sql::Statement del_alerts(*db, del_alerts_sql);
        sql::Statement del_rec = purge_module_record_statement(*db);
        for (std::int64_t id : body.ids) {
            // The record goes first and its own rows follow only if it was really removed.
            // Deleting by record_id first would strip the notes, plots and alerts of an id that
            // this statement does not match, such as one of another module.
            std::int64_t n = del_rec.run(id, module_id);
            if (n == 0) continue;
            del_notes.run(id);
            del_plots.run(id);
            del_alerts.run(id);
            names.push_back(label_of(labels, id));
            purged += n;
        }
        tx.commit();
    }
    write_audit_log(*db, actor_label(user), msg::audit_purged, module_name_by_id(*db, module_id), std::nullopt,
                    summarize_record_names(static_cast<std::size_t>(purged), names));
    return http::json_reply(json{{"purged", purged}});
}

void purge_expired_trash(AppState& state) {
    auto db = state.lock_db();
    // The cutoff is fixed once for the pass and used both to select and to delete: a pass at noon
    // on the 10th takes the cutoff at noon on the 3rd.
    const std::string cutoff = format_timestamp(clk::current().now() - retention);
    // Each failure names its step in the warning and ends the pass; nothing of it stays.
    const char* step = "prepare";
    std::int64_t purged = 0;
    try {
        std::vector<std::int64_t> ids;
        {
            // Kept in its own block so that the query is finished and released before the write
            // transaction opens; only the ids outlive it.
            sql::Statement select = expired_binned_ids_statement(*db);
            step = "query";
            select.bind(1, cutoff);
            select.bind(2, expiry_batch);
            ids = collect_row_ids(select);
        }
        // With nothing expired the pass ends here without opening a write transaction or leaving a
        // log line.
        if (ids.empty()) return;
        step = "tx";
        // step is set before each action, so whatever throws is reported under the right name; a
        // new action needs its own assignment ahead of it.
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        step = "prepare del_notes";
        sql::Statement del_notes(*db, del_notes_sql);
        step = "prepare del_plots";
        sql::Statement del_plots(*db, del_plots_sql);
        step = "prepare del_alerts";
        sql::Statement del_alerts(*db, del_alerts_sql);
        step = "prepare del_rec";
        sql::Statement del_rec = purge_expired_record_statement(*db);
        for (std::int64_t id : ids) {
            step = "del_notes";
            del_notes.run(id);
            step = "del_plots";
            del_plots.run(id);
            step = "del_alerts";
            del_alerts.run(id);
            step = "del_rec";
            // The cutoff is given again with the id, and the total comes from the rows really
            // removed, not from the number of ids selected.
            purged += del_rec.run(id, cutoff);
        }
        step = "commit";
        tx.commit();
    } catch (const sql::Error& e) {
        // By the time this runs, the statements and the uncommitted transaction have left their
        // scope. The error is logged and not passed on to the caller.
        log()->warn(fmt::runtime(msg::expiry_failed_log), step, e.what());
        return;
    }
    if (purged == 0) return;
    log()->info(fmt::runtime(msg::expired_log), purged, retain_days);
    // One pass can span several modules, so the entry carries an empty module name and no record
    // id, and the system stands in as the actor.
    write_audit_log(*db, msg::system_user, msg::audit_expired, "", std::nullopt,
                    fmt::format(fmt::runtime(msg::expired_detail), retain_days, purged));
}

// ---- Visit notes -----------------------------------------------------------------------------------

http::Response list_record_notes(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");

    json notes = json::array();
    {
        auto db = state.read_db();
        // Only live records are found, so the notes of a record in the recycle bin are not listed
        // until it is restored.
        std::optional<std::int64_t> module_id = live_record_module_id(*db, id);
        if (!module_id) throw app_error_not_found(record_texts::record_missing);
        require_module_perm(user, *module_id, "view");
        // The left join keeps notes whose author no longer exists and gives them an empty name.
        // Dates compare as text, newest first for padded dates, and notes of one date fall back to
        // the higher id first.
        auto st = db->query("SELECT n.id, n.visit_date, n.content, n.created_at, COALESCE(u.display_name, '') "
                            "FROM record_notes n LEFT JOIN users u ON u.id = n.created_by WHERE n.record_id = ?1 "
                            "ORDER BY n.visit_date DESC, n.id DESC",
                            id);
        while (st.step()) notes.push_back(note_row_json(st));
    }
    return http::json_reply(json{{"notes", std::move(notes)}});
}

http::Response add_record_note(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    NoteReq body = req.json<NoteReq>();
    // The body is judged before the record and the right are looked at.
    const std::string content = text::trim(body.content);
    if (content.empty()) throw app_error_bad_request(msg::note_empty);
    // Counted in characters after trimming, not in bytes, so 2000 Chinese characters pass although
    // they take 6000 bytes in UTF-8.
    if (text::char_count(content) > max_note_chars) throw app_error_bad_request(msg::note_too_long);
    const std::string visit_date = text::trim(body.visit_date);
    // Only whether the text reads as an existing day matters; the parsed date is dropped. An empty
    // text or 2024-02-30 is refused.
    if (!parse_ymd(visit_date)) throw app_error_bad_request(msg::note_bad_date);

    std::int64_t note_id = 0;
    {
        auto db = state.lock_db();
        std::optional<std::int64_t> module_id = live_record_module_id(*db, id);
        if (!module_id) throw app_error_not_found(record_texts::record_missing);
        require_module_perm(user, *module_id, "edit");
        // Kept as sent (2024-3-5 stays so); the list orders the stored texts.
        db->exec("INSERT INTO record_notes (record_id, visit_date, content, created_by, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                 id, visit_date, content, user.id, now_timestamp());
        // Read under the same lock as the insert, because another insert on this connection would
        // replace the value.
        note_id = db->last_insert_rowid();
    }
    return http::json_reply(json{{"id", note_id}});
}

http::Response delete_record_note(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    require_admin(user);
    std::int64_t n = 0;
    {
        auto db = state.lock_db();
        // The path id is here the note's own id, not a record's, so no record or module is looked
        // up; the administrator check above stands in for a module right.
        n = db->exec("DELETE FROM record_notes WHERE id = ?1", id);
    }
    // No row removed means no such note, for instance on a second delete; it is answered with the
    // same text as a missing record.
    if (n == 0) throw app_error_not_found(record_texts::record_missing);
    return http::json_reply(json{{"ok", true}});
}
