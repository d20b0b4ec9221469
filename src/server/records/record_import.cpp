// Writes of many records at once: the one-step bulk insert, the bulk change of one field, and the
// two-step import (a preview that plans and rolls back, then an apply that plans again and writes).
#include "server/records/record_import.hpp"

#include <algorithm>
#include <cctype>

#include "common/format.hpp"
#include "common/json_values.hpp"
#include "common/sql_rows.hpp"
#include "common/time.hpp"
#include "server/accounts/audit.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/state.hpp"
#include "server/modules/field_types.hpp"
#include "server/modules/field_values.hpp"
#include "server/modules/modules.hpp"
#include "server/records/records.hpp"

using nlohmann::json;

namespace {

namespace msg {
constexpr const char* no_rows = "没有可导入的数据";
// The bulk insert has always said this with a fullwidth comma, the import with an ASCII one.
constexpr const char* bulk_too_many_rows = "单次最多导入 20000 行，请拆分文件";
constexpr const char* import_too_many_rows = "单次最多导入 20000 行,请拆分文件";
constexpr const char* too_many_errors = "错误过多，已停止继续检查";
constexpr const char* audit_import = "导入";
constexpr const char* audit_inserted = "成功 {} 条";

constexpr const char* no_ids = "请先勾选要编辑的记录";
constexpr const char* too_many_ids = "一次最多编辑 10000 条";
constexpr const char* computed_field = "派生字段是算出来的，不能批量改";
constexpr const char* unique_field = "唯一字段（如身份证号）不能批量改成同值，会冲突";
constexpr const char* required_field = "「{}」为必填字段，不能批量清空";
constexpr const char* audit_bulk_edit = "批量编辑";
constexpr const char* audit_bulk_edit_detail = "「{}」改为 {}（{} 条）";

constexpr const char* bad_strategy = "无效的导入策略";
constexpr const char* needs_match_field = "该策略需要选匹配字段";
constexpr const char* match_field_missing = "匹配字段不存在";
constexpr const char* match_field_not_unique = "匹配字段必须是「不允许重复」的字段,否则一行可能匹配到多条";
constexpr const char* match_value_empty = "匹配字段「{}」为空,无法判重";
constexpr const char* errors_capped = "错误超过 {} 行,后续不再收集";
constexpr const char* exists_skipped = "已存在,跳过";
constexpr const char* nothing_changed = "无字段变化";
// "·" is U+00B7; the semicolons and the equals sign are ASCII.
constexpr const char* audit_import_detail = "策略={};新增 {} · 更新 {} · 跳过 {} · 错误 {} · 取消勾选 {}{}";
constexpr const char* top_fields_suffix = ";改动最多字段:{}";
constexpr const char* top_fields_joiner = "、";
}  // namespace msg

constexpr std::size_t max_bulk_errors = 200;
constexpr std::size_t max_plan_errors = 200;
constexpr std::size_t max_update_ids = 10000;
constexpr std::size_t top_fields = 5;

enum class Strategy { insert, update, replace, skip };

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string fill(std::string text, std::initializer_list<std::string> values) {
    std::size_t from = 0;
    for (const auto& v : values) {
        auto p = text.find("{}", from);
        if (p == std::string::npos) break;
        text.replace(p, 2, v);
        from = p + v.size();
    }
    return text;
}

// The first row that is not an object, refused as a body member of the wrong kind.
void require_object_rows(const http::ObjectTexts& rows) {
    if (const auto& other = rows.first_other()) http::require_object_member(other->second, "rows[" + std::to_string(other->first) + "]");
}

void check_row_count(std::size_t n, const char* too_many) {
    if (n == 0) throw app_error_bad_request(msg::no_rows);
    if (n > import_max_rows) throw app_error_bad_request(too_many);
}

// The bytes of the body's text that decoding maps from its spool file: resident once the reader
// has passed them, until the request ends. A body held in memory is counted by the body memory.
std::uint64_t mapped_text_bytes(const http::Body& body) { return body.spooled() ? body.size() : 0; }

// What the index of the rows holds, with the room its vector has grown.
std::uint64_t row_index_bytes(const http::ObjectTexts& rows) {
    return rows.objects().capacity() * sizeof(http::ObjectTexts::Object);
}

// What decoding a body of rows may hold at most: the mapped text; every text the reader makes of
// the body (the members it keeps, an escaped text it decodes, a row that is not an object), each of
// its own size and from bytes of its own, so never more in all than the body has bytes; the rows'
// index, at most import_max_rows + 1 entries and no more than the body has room for (an object and
// its comma take three bytes), in a vector that doubles as it grows and so holds, while it moves,
// at most three entries' room a row; and the marks of the unticked rows, a bit a row, as much.
std::uint64_t decoding_bound(const http::Body& body) {
    const std::uint64_t rows = std::min<std::uint64_t>(import_max_rows + 1, body.size() / 3 + 1);
    return mapped_text_bytes(body) + body.size() + 3 * rows * sizeof(http::ObjectTexts::Object) +
           3 * import_max_rows / 8;
}

// What a decoded body keeps while its rows are worked on: the mapped text, the rows' index and the
// other members.
std::uint64_t kept_bytes(const http::Body& body, const BulkReq& decoded) {
    return mapped_text_bytes(body) + row_index_bytes(decoded.rows);
}
std::uint64_t kept_bytes(const http::Body& body, const ImportReq& decoded) {
    return mapped_text_bytes(body) + row_index_bytes(decoded.rows) + decoded.strategy.capacity() +
           (decoded.match_field ? decoded.match_field->capacity() : 0) +
           (decoded.exclude_indexes ? import_max_rows / 4 : 0);
}

// Decodes the body into Req once the claim has room for what decoding may hold; then the claim
// keeps only what the request keeps of it.
template <class Req>
Req read_rows_req(const http::Request& req, ImportClaim& claim) {
    req.check_json_body();
    const std::uint64_t bound = decoding_bound(req.body);
    claim.grow(bound);
    http::Body::Text text;
    Req body = req.json<Req>(text);
    body.text = std::move(text);
    require_object_rows(body.rows);
    claim.shrink(bound - std::min(bound, kept_bytes(req.body, body)));
    return body;
}

}  // namespace

BulkReq read_bulk_req(const http::Request& req, ImportClaim& claim) { return read_rows_req<BulkReq>(req, claim); }

ImportReq read_import_req(const http::Request& req, ImportClaim& claim) { return read_rows_req<ImportReq>(req, claim); }

// ---- The items of a plan ---------------------------------------------------------------------------

namespace {

// A block of the item texts a reply is built from (each block a mapping of its own).
constexpr std::size_t text_block_bytes = 256 << 10;

bool has_action(const json& item, std::string_view action) {
    if (!item.is_object()) return false;
    auto it = item.find("action");
    return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == action;
}

// The items of a plan as a route keeps them: counted by action, and as their compact texts, every
// item (the preview) or only the error items (the apply), in blocks charged to the claim, for the
// reply.
class ItemTexts {
public:
    ItemTexts(bool every_item, ImportClaim& claim) : every_item_(every_item), claim_(claim) {}

    void add(json&& item) {
        const bool error = has_action(item, "error");
        skips_ += has_action(item, "skip");
        errors_ += error;
        if (!every_item_ && !error) return;
        std::string text = dump_json(item);
        item = nullptr;
        if (text.size() >= text_block_bytes / 2) {
            claim_.grow(text.size());
            blocks_.push_back(std::move(text));
            open_ = false;
            return;
        }
        if (!open_ || blocks_.back().size() + 1 + text.size() > blocks_.back().capacity()) {
            claim_.grow(text_block_bytes);
            blocks_.emplace_back().reserve(text_block_bytes);
            open_ = true;
        } else {
            blocks_.back() += ',';
        }
        blocks_.back() += text;
    }
    // The items whose action is skip, and error (the closing notice included).
    std::size_t skip_items() const { return skips_; }
    std::size_t error_items() const { return errors_; }

    // The text of the object `others` with one more member, `key`, the array of the kept items,
    // as json_reply writes an object (its keys in byte order). The blocks are given up as they are
    // copied.
    std::string object_text(const json& others, const std::string& key) {
        std::string head = "{", tail = "]";
        for (const auto& [k, v] : others.get_ref<const json::object_t&>()) {
            std::string member = dump_json(json(k)) + ":" + dump_json(v);
            if (k < key) head += member + ",";
            else tail += "," + member;
        }
        head += dump_json(json(key)) + ":[";
        tail += "}";
        std::size_t size = head.size() + tail.size(), largest = 0;
        for (const auto& b : blocks_) {
            size += b.size() + 1;
            largest = std::max(largest, b.capacity());
        }
        // While a block is copied, it and its copy are both held.
        claim_.grow(largest);
        std::string out;
        out.reserve(size);
        out += head;
        for (std::size_t i = 0; i < blocks_.size(); ++i) {
            if (i > 0) out += ',';
            out += blocks_[i];
            std::string().swap(blocks_[i]);
        }
        out += tail;
        return out;
    }

private:
    bool every_item_;
    ImportClaim& claim_;
    std::vector<std::string> blocks_;
    bool open_ = false;  // the last block takes more items
    std::size_t skips_ = 0, errors_ = 0;
};

}  // namespace

// ---- Planner steps ----------------------------------------------------------------------------------

namespace {

// The match field of a strategy that compares rows with stored records, after the request's
// checks: its key and its definition.
struct MatchField {
    std::string key;
    const json* field = nullptr;
};

MatchField check_match_field(const std::vector<json>& fields, const std::optional<std::string>& match_field) {
    if (!match_field || match_field->empty()) throw app_error_bad_request(msg::needs_match_field);
    const json* found = nullptr;
    for (const auto& f : fields)
        if (f.is_object() && f.contains("fieldKey") && f["fieldKey"].is_string() && f["fieldKey"] == *match_field) {
            found = &f;
            break;
        }
    if (!found) throw app_error_bad_request(msg::match_field_missing);
    if (!json_true_member(*found, "isUnique")) throw app_error_bad_request(msg::match_field_not_unique);
    for (unsigned char c : *match_field)
        if (!std::isalnum(c) && c != '_') throw app_error_bad_request(record_texts::bad_key);
    return {*match_field, found};
}

Strategy parse_strategy(const std::string& s) {
    if (s == "insert") return Strategy::insert;
    if (s == "update") return Strategy::update;
    if (s == "replace") return Strategy::replace;
    if (s == "skip") return Strategy::skip;
    throw app_error_bad_request(msg::bad_strategy);
}

json item_head(std::size_t i, const char* action) {
    return json{{"row", static_cast<std::uint64_t>(i) + 2}, {"index", static_cast<std::uint64_t>(i)}, {"action", action}};
}

}  // namespace

ImportPlan plan_import(ReadDb& conn, std::int64_t module_id, const std::vector<json>& fields, const ImportReq& req,
                       const ImportItemSink& items, ImportClaim* claim, bool keep_writes) {
    const Strategy strategy = parse_strategy(req.strategy);
    const bool matching = strategy != Strategy::insert;
    MatchField match;
    if (matching) match = check_match_field(fields, req.match_field);

    std::optional<RegisterMatches> matches;
    if (matching) matches.emplace(conn, module_id, match.key, claim);
    ClaimedValues claimed;
    try {
        claimed = load_claimed_values(conn, module_id, fields, req.rows, claim);
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }

    ImportPlan plan;
    std::size_t error_count = 0;
    bool notice_added = false;
    RowReader rows(req.rows, field_keys(fields), claim);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json row = rows.read(i);
        const bool is_excluded = req.exclude_indexes && req.exclude_indexes->contains(i);
        // The record the row finds exempts itself from the uniqueness test. The lookup text is the
        // row's match text once validated, so it is also the record the row updates or skips.
        std::optional<RegisterMatches::Record> found;
        if (matching)
            if (auto t = row_match_text(row, *match.field)) found = matches->find(*t);
        Charge record_work(claim);
        if (found) record_work.add(record_work_doms * dom_bytes(found->data));
        const std::int64_t lookup_id = found ? found->id : 0;
        std::string data_text;
        try {
            data_text = validate_record_data(conn, module_id, fields, row, lookup_id, &claimed);
        } catch (const AppError& e) {
            if (error_count < max_plan_errors) {
                json item = item_head(i, "error");
                item["reason"] = e.message;
                item["data"] = rows.submitted(i);
                items(std::move(item));
                ++error_count;
            } else if (!notice_added) {
                items(json{{"row", 0},
                           {"index", import_notice_index},
                           {"action", "error"},
                           {"reason", fill(msg::errors_capped, {std::to_string(max_plan_errors)})},
                           {"data", nullptr}});
                notice_added = true;
            }
            plan.error_rows.push_back(i);
            continue;
        }
        json d = json::parse(data_text);
        // An insert item; unless unticked, the row is planned and its unique values are taken
        // for the rows after it.
        auto plan_insert = [&](json item) {
            if (!is_excluded) {
                hold_in_claim(claim, collect_unique_values(claimed, fields, d));
                if (keep_writes) hold_in_claim(claim, data_text.size());
                plan.inserts.push_back({keep_writes ? std::move(data_text) : std::string(), i});
            }
            item["data"] = std::move(d);
            items(std::move(item));
        };

        if (!matching) {
            plan_insert(item_head(i, "insert"));
            continue;
        }

        auto v = match_text(d, match.key);
        if (!v) {
            if (error_count < max_plan_errors) {
                json item = item_head(i, "error");
                item["reason"] = fill(msg::match_value_empty, {*req.match_field});
                item["data"] = std::move(d);
                items(std::move(item));
                ++error_count;
            }
            plan.error_rows.push_back(i);
            continue;
        }
        if (!found) {
            json item = item_head(i, "insert");
            item["matchValue"] = *v;
            plan_insert(std::move(item));
            continue;
        }
        const std::int64_t record_id = found->id;
        const json& stored = found->data;
        const std::string label = record_display_name(fields, stored);
        // The item of a row that found its record.
        auto matched_item = [&](const char* action) {
            json item = item_head(i, action);
            item["matchValue"] = *v;
            item["recordId"] = record_id;
            item["label"] = label;
            return item;
        };
        if (strategy == Strategy::skip) {
            json item = matched_item("skip");
            item["reason"] = msg::exists_skipped;
            item["data"] = std::move(d);
            items(std::move(item));
            continue;
        }
        // update and replace: the stored object keeps every key (deleted fields, computed
        // values); only the row's non-empty values of live, non-computed fields are written.
        json merged = stored;
        json changes = json::array();
        std::vector<std::string> changed_names;
        for (const auto& field : fields) {
            if (is_computed_type(json_text_member(field, "fieldType"))) continue;
            auto key_it = field.find("fieldKey");
            if (key_it == field.end() || !key_it->is_string()) continue;
            const std::string& k = key_it->get_ref<const std::string&>();
            auto nv = d.find(k);
            if (nv == d.end()) continue;
            static const json absent;
            auto ov = stored.find(k);
            const json& old_value = ov == stored.end() ? absent : *ov;
            merged[k] = *nv;
            if (same_value(old_value, *nv)) continue;
            const std::string& name = json_text_member(field, "name");
            changes.push_back(json{{"fieldKey", k}, {"fieldName", name}, {"oldValue", old_value}, {"newValue", *nv}});
            changed_names.push_back(name);
        }
        if (changes.empty()) {
            json item = matched_item("skip");
            item["reason"] = msg::nothing_changed;
            item["data"] = std::move(d);
            items(std::move(item));
            continue;
        }
        // The values an update writes are taken for its record, so that a later row that gives
        // another record one of them, or inserts it, is refused here rather than by the index.
        if (!is_excluded) hold_in_claim(claim, collect_unique_values(claimed, fields, d, record_id));
        json item = matched_item("update");
        item["changes"] = std::move(changes);
        item["data"] = std::move(d);
        items(std::move(item));
        if (is_excluded) continue;
        if (!keep_writes) {
            plan.updates.push_back({i, record_id, {}, {}});
            continue;
        }
        std::string merged_text = compact(merged);
        hold_in_claim(claim, merged_text.size());
        for (const auto& n : changed_names) hold_in_claim(claim, n.size() + node_bytes);
        plan.updates.push_back({i, record_id, std::move(merged_text), std::move(changed_names)});
    }
    return plan;
}

void ChangeTally::add(const std::string& name) {
    auto [it, added] = at_.try_emplace(name, pairs_.size());
    if (added) pairs_.emplace_back(name, 0);
    ++pairs_[it->second].second;
}

std::vector<std::pair<std::string, std::int64_t>> change_tally_pairs(ChangeTally&& tally) { return std::move(tally.pairs()); }

void sort_tallies_by_count(std::vector<std::pair<std::string, std::int64_t>>& pairs) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

std::vector<std::string> format_top_changed_fields(const std::vector<std::pair<std::string, std::int64_t>>& pairs,
                                                   std::size_t limit) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < pairs.size() && i < limit; ++i) out.push_back(fmt::format("{}({})", pairs[i].first, pairs[i].second));
    return out;
}

// ---- Handlers --------------------------------------------------------------------------------------

http::Response bulk_create_records(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    // The right comes before the claim, so that a refused caller holds no import memory.
    require_module_perm(user, module_id, "import");
    ImportClaim claim(state, req.shares);
    BulkReq body = read_bulk_req(req, claim);
    check_row_count(body.rows.size(), msg::bulk_too_many_rows);

    std::int64_t inserted = 0;
    json errors = json::array();
    auto db = state.lock_db();
    require_active_module(*db, module_id);
    auto fields = load_module_fields(*db, module_id);
    const std::string now = now_timestamp();
    {
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        // The stored values the rows' unique fields could clash with, kept up to date with every
        // stored row, so a row sees the rows before it without one query per row.
        ClaimedValues claimed = load_claimed_values(*db, module_id, fields, body.rows, &claim);
        RowReader rows(body.rows, field_keys(fields), &claim);
        std::size_t error_count = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::string data;
            try {
                data = validate_record_data(*db, module_id, fields, rows.read(i), 0, &claimed);
            } catch (const AppError& e) {
                errors.push_back(json{{"row", static_cast<std::uint64_t>(i) + 2}, {"message", e.message}});
                if (++error_count == max_bulk_errors) {
                    errors.push_back(json{{"row", 0}, {"message", msg::too_many_errors}});
                    break;
                }
                continue;
            }
            insert_record(*db, module_id, data, user.id, now);
            ++inserted;
            if (!claimed.empty()) hold_in_claim(&claim, collect_unique_values(claimed, fields, json::parse(data)));
        }
        tx.commit();
    }
    write_audit_log(*db, actor_label(user), msg::audit_import, module_name_by_id(*db, module_id), std::nullopt,
                    fill(msg::audit_inserted, {std::to_string(inserted)}));
    return http::json_reply(json{{"inserted", inserted}, {"errors", std::move(errors)}});
}

http::Response bulk_update_records(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    BulkUpdateBody body = req.json<BulkUpdateBody>();
    require_module_perm(user, module_id, "edit");
    if (body.ids.empty()) throw app_error_bad_request(msg::no_ids);
    if (body.ids.size() > max_update_ids) throw app_error_bad_request(msg::too_many_ids);
    if (!is_safe_field_key(body.field_key)) throw app_error_bad_request(record_texts::bad_key);

    auto db = state.lock_db();
    // The module itself is not looked up: an unknown one has no fields, and the records of a
    // disabled one may still be corrected.
    auto fields = load_module_fields(*db, module_id);
    const json* field = nullptr;
    for (const auto& f : fields)
        if (f.is_object() && f.contains("fieldKey") && f["fieldKey"].is_string() && f["fieldKey"] == body.field_key) {
            field = &f;
            break;
        }
    if (!field) throw app_error_bad_request(record_texts::no_field);
    const std::string name = json_text_member(*field, "name");
    if (is_computed_type(json_text_member(*field, "fieldType"))) throw app_error_bad_request(msg::computed_field);
    if (json_true_member(*field, "isUnique")) throw app_error_bad_request(msg::unique_field);
    const bool clearing = is_empty_value(&body.value);
    if (clearing && json_true_member(*field, "required")) throw app_error_bad_request(fill(msg::required_field, {name}));
    const std::string value_text = clearing ? "null" : compact(coerce_field_value(*field, body.value));
    const std::string module_name = module_name_by_id(*db, module_id);
    const std::string now = now_timestamp();

    std::int64_t updated = 0;
    {
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        // A record whose stored data is not JSON cannot take a value and is passed over.
        sql::Statement st = set_record_field_statement(*db, body.field_key, clearing);
        for (std::int64_t id : body.ids) {
            updated += clearing ? st.run(user.id, now, id, module_id) : st.run(value_text, user.id, now, id, module_id);
        }
        tx.commit();
    }
    write_audit_log(*db, actor_label(user), msg::audit_bulk_edit, module_name, std::nullopt,
                    fill(msg::audit_bulk_edit_detail, {name, value_text, std::to_string(updated)}));
    return http::json_reply(json{{"ok", true}, {"updated", updated}});
}

http::Response preview_import(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    require_module_perm(user, module_id, "import");
    ImportClaim claim(state, req.shares);
    ImportReq body = read_import_req(req, claim);
    check_row_count(body.rows.size(), msg::import_too_many_rows);

    // The reply is most of what a preview holds: its items' texts, kept as they are made.
    ItemTexts items(true, claim);
    ImportPlan plan;
    {
        // A read connection: the preview never keeps a change, and its plan's reads all see the
        // snapshot of one read transaction.
        auto db = state.read_db();
        auto fields = load_module_fields(*db, module_id);
        plan = plan_import(*db, module_id, fields, body, [&](json&& item) { items.add(std::move(item)); }, &claim, false);
    }
    const json counts = {{"insert", plan.inserts.size()},
                         {"update", plan.updates.size()},
                         {"skip", items.skip_items()},
                         {"error", plan.error_rows.size()},
                         {"total", body.rows.size()}};
    return http::json_text_reply(items.object_text(json{{"counts", counts}}, "items"));
}

http::Response apply_import(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto module_id = req.path_param<std::int64_t>("id");
    require_module_perm(user, module_id, "import");
    ImportClaim claim(state, req.shares);
    ImportReq body = read_import_req(req, claim);
    check_row_count(body.rows.size(), msg::import_too_many_rows);

    ItemTexts errors(false, claim);
    auto db = state.lock_db();
    // Imports go into a disabled module too; only the name is read, for the audit row.
    const std::string module_name = module_name_by_id(*db, module_id);
    auto fields = load_module_fields(*db, module_id);
    std::int64_t inserted = 0, updated = 0;
    ChangeTally tally;
    {
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        const ImportPlan plan =
            plan_import(*db, module_id, fields, body, [&](json&& item) { errors.add(std::move(item)); }, &claim);
        const std::string now = now_timestamp();
        // Inserts first, then updates, whatever the order of their rows.
        for (const auto& ins : plan.inserts) {
            insert_record(*db, module_id, ins.data, user.id, now);
            ++inserted;
        }
        for (const auto& up : plan.updates) {
            if (update_live_module_record(*db, up.record_id, module_id, up.merged, user.id, now) == 0) continue;
            ++updated;
            for (const auto& n : up.changed_names) tally.add(n);
        }
        tx.commit();
    }
    const std::size_t skipped = errors.skip_items();
    auto pairs = change_tally_pairs(std::move(tally));
    sort_tallies_by_count(pairs);
    std::string top;
    for (const auto& t : format_top_changed_fields(pairs, top_fields)) {
        if (!top.empty()) top += msg::top_fields_joiner;
        top += t;
    }
    const std::string suffix = top.empty() ? std::string() : fill(msg::top_fields_suffix, {top});
    const std::uint64_t unticked = body.exclude_indexes ? body.exclude_indexes->count() : 0;
    write_audit_log(*db, actor_label(user), msg::audit_import, module_name, std::nullopt,
                    fill(msg::audit_import_detail,
                         {body.strategy, std::to_string(inserted), std::to_string(updated), std::to_string(skipped),
                          std::to_string(errors.error_items()), std::to_string(unticked), suffix}));
    return http::json_text_reply(
        errors.object_text(json{{"inserted", inserted}, {"updated", updated}, {"skipped", skipped}}, "errors"));
}
