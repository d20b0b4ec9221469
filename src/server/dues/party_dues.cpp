/*
 * Computes monthly party dues from income brackets, stores the rule, and keeps a ledger of
 * payments per member record, year and month. The members live in a dynamic module, so their name,
 * ID number, branch and income fields are found first through the saved bindings, then by fixed
 * field names. Income flows from the record value through column_value and income_from_value into
 * monthly_party_due, which both the ledger and the bulk entry call with the same brackets and cap.
 * The handlers that write authenticate the user, take lock_db, ask for the manage permission on
 * the built-in dues module and only then check the input. The ledger asks for the view permission
 * on the member module instead.
 */
#include "server/dues/party_dues.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/format.hpp"
#include "common/json.hpp"
#include "common/json_values.hpp"
#include "common/log.hpp"
#include "common/money.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/audit.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/state.hpp"

namespace {

namespace msg {
constexpr const char* dues_module_missing = "党费缴纳模块未初始化";
// Rule
constexpr const char* no_brackets = "至少要有一个档位";
constexpr const char* negative_cap = "封顶金额不能为负";
constexpr const char* bad_rate = "费率应在 0-1 之间（0.5% 写作 0.005）";
constexpr const char* negative_min = "收入下限不能为负";
constexpr const char* max_not_above_min = "收入上限必须大于下限";
constexpr const char* open_not_last = "只有最高档可以不设收入上限";
constexpr const char* last_not_open = "最高档必须不设收入上限，才能覆盖所有高收入党员（否则超出部分应缴会被算成 0）";
constexpr const char* gap_or_overlap = "档位之间不能有缺口或重叠：上一档的收入上限须等于下一档的收入下限";
constexpr const char* audit_rule = "更新党费规则";
constexpr const char* audit_rule_module = "档位配置";
// Bindings
constexpr const char* missing_field = "党员模块缺少「{}」字段。请到「党费规则 → 字段绑定」里手动选择对应字段。";
constexpr const char* module_missing = "所选模块不存在";
constexpr const char* builtin_module = "不能绑定到内置模块,请选一个动态模块";
constexpr const char* same_field_twice = "4 个字段必须分别选不同的字段,请检查是否把同一字段重复绑定";
constexpr const char* field_gone = "有字段不存在或已被删除,请重新选择";
constexpr const char* audit_bindings = "更新党费字段绑定";
constexpr const char* bindings_unreadable_log = "party_dues field_bindings JSON 解析失败,fallback 按名字找:";
// Ledger
constexpr const char* module_id_missing = "缺少 moduleId 参数（请在页面顶部选择党员模块）";
constexpr const char* bad_year = "年份不正确";
constexpr const char* bad_month = "月份应在 1-12";
constexpr const char* negative_amount = "金额不能为负";
constexpr const char* entry_missing = "缴费记录不存在";
// Bulk entry
constexpr const char* no_months = "请选择至少一个月份";
constexpr const char* fixed_missing = "固定金额不能为空";
constexpr const char* fixed_negative = "固定金额不能为负";
constexpr const char* bad_strategy = "金额策略必须是 rule 或 fixed";
constexpr const char* no_members = "没有可入账的党员";
constexpr const char* audit_bulk = "批量录入党费";
}  // namespace msg

// The fallback field names of the four member roles.
constexpr const char* name_field_name = "姓名";
constexpr const char* idcard_field_name = "身份证号";
constexpr const char* branch_field_name = "所属党支部";
constexpr const char* income_field_name = "月收入(元)";

// Applies when the configuration row is missing, its cap is NULL or the query fails; a stored 0 is
// not replaced by it.
constexpr double default_monthly_cap = 1000;
// Absorbs floating-point noise between neighbouring bounds: 5000 and 5000.0000005 count as joined,
// 5000 and 5000.01 as a gap.
constexpr double bracket_join_tolerance = 1e-6;
// Limits the years that can be written; list_party_dues does not apply it to the year it is asked
// for.
constexpr std::int64_t min_year = 1900;
constexpr std::int64_t max_year = 2100;
constexpr std::uint64_t default_page_size = 200;
constexpr std::uint64_t max_page_size = 500;

// The logger is fetched on the first call and kept in the static, so nothing runs at program
// start.
auto& log() {
    static auto lg = logging::get("app_lib::server::party_dues");
    return lg;
}

// The JSON path of a field key, bound (never spliced) into the value expressions of the member reads.
std::string json_path(std::string_view key) { return "$." + std::string(key); }

// The conflict target needs a unique index over (record_id, year, month), which is what keeps a
// member to one entry a month. ?8 fills both timestamps of a new row; on a conflict only
// updated_at is set, so the entry keeps its id and created_at. A NULL paid_at or note overwrites
// the earlier text.
constexpr const char* upsert_sql =
    "INSERT INTO party_dues (record_id, year, month, amount, paid_at, operator, note, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) "
    "ON CONFLICT (record_id, year, month) DO UPDATE SET amount = excluded.amount, paid_at = excluded.paid_at, "
    "operator = excluded.operator, note = excluded.note, updated_at = excluded.updated_at";

bool in_year_range(std::int64_t year) { return year >= min_year && year <= max_year; }
bool in_month_range(std::int64_t month) { return month >= 1 && month <= 12; }

}  // namespace

// ---- Rule and configuration ----------------------------------------------------------------

double monthly_party_due(double income, const std::vector<PartyDuesBracket>& brackets, double cap) {
    // Written as a negated comparison so that a NaN income also ends here and owes nothing.
    if (!(income > 0) || brackets.empty()) return 0;
    double due = 0;
    for (const PartyDuesBracket& b : brackets) {
        // The lower bound belongs to the bracket and the upper one does not, so neighbours never
        // both match. With 0-3000 at 0.005 and 3000-5000 at 0.01, an income of 2999 gives 15.00
        // after rounding and 3000 gives 30. An income that fits no bracket leaves the due at 0.
        if (income >= b.income_min && (!b.income_max || income < *b.income_max)) {
            due = income * b.rate;  // a flat rate on the whole income
            break;
        }
    }
    // A cap of 0 switches the limit off instead of reducing each due to 0. Rounding comes after
    // the cap, so the result is in whole cents either way.
    if (cap > 0 && due > cap) due = cap;
    return round_cents(due);
}

// Gives the brackets in the order monthly_party_due searches them, where the first match wins. A
// NULL income_max becomes an empty optional, the open top bracket. A failing query is raised as an
// internal error, because an empty list would quietly turn each due into 0.
std::vector<PartyDuesBracket> load_party_dues_brackets(ReadDb& conn) {
    try {
        std::vector<PartyDuesBracket> brackets;
        sql::Statement st =
            conn.query("SELECT income_min, income_max, rate FROM party_dues_brackets ORDER BY sort_order, income_min");
        while (st.step()) brackets.push_back({st.f64(0), st.opt_f64(1), st.f64(2)});
        return brackets;
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}

// Never fails on a database error: unlike the brackets, the cap has a usable default.
double load_monthly_cap(ReadDb& conn) {
    try {
        sql::Statement st = conn.query("SELECT monthly_cap FROM party_dues_config WHERE id = 1");
        // Only a missing row or NULL takes the default; a stored 0 is returned as it is and means
        // "no cap" to monthly_party_due.
        if (!st.step() || st.is_null(0)) return default_monthly_cap;
        return st.f64(0);
    } catch (const sql::Error&) {
        return default_monthly_cap;
    }
}

// The right to manage dues hangs on the built-in module with the route /party-dues, not on the
// member module, so its id is looked up first. A failed lookup is treated like a missing module
// and ends in a 500, so no write goes on without a permission check.
void require_party_dues_manage(ReadDb& conn, const CurrentUser& user) {
    std::optional<std::int64_t> module_id;
    try {
        module_id = conn.one<std::int64_t>(
            "SELECT id FROM modules WHERE COALESCE(is_builtin, 0) = 1 AND route = '/party-dues' LIMIT 1");
    } catch (const sql::Error&) {
        module_id.reset();
    }
    if (!module_id) throw AppError{msg::dues_module_missing, 500};
    require_module_perm(user, *module_id, "manage");
}

// Throws a bad request at the first broken rule and changes nothing. The single brackets are
// checked before their order, so the tiling check below can rely on each closed bracket having its
// maximum above its minimum. The lowest bound need not be 0; incomes beneath it owe nothing.
void validate_party_dues_config(const ConfigReq& req) {
    if (req.brackets.empty()) throw app_error_bad_request(msg::no_brackets);
    // Zero is let through on purpose of the rule: it stands for "no cap".
    if (req.monthly_cap < 0) throw app_error_bad_request(msg::negative_cap);
    for (const BracketReq& b : req.brackets) {
        if (b.rate < 0 || b.rate > 1) throw app_error_bad_request(msg::bad_rate);
        if (b.income_min < 0) throw app_error_bad_request(msg::negative_min);
        // The negated form refuses equal bounds as well as reversed ones, since an empty bracket
        // could never match an income.
        if (b.income_max && !(*b.income_max > b.income_min)) throw app_error_bad_request(msg::max_not_above_min);
    }
    // The brackets must tile the incomes from the lowest bound upwards; this sorted view serves
    // only the check, the brackets are stored as sent.
    std::vector<const BracketReq*> sorted;
    // The pointers refer into req.brackets, which stays unchanged while the view is in use.
    for (const BracketReq& b : req.brackets) sorted.push_back(&b);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const BracketReq* a, const BracketReq* b) { return a->income_min < b->income_min; });
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const BracketReq& b = *sorted[i];
        bool last = i + 1 == sorted.size();
        // An open bracket may only be the highest: anything sorted after it would start inside its
        // range. For the last one the loop ends here.
        if (!b.income_max) {
            if (!last) throw app_error_bad_request(msg::open_not_last);
            continue;
        }
        // Also guards the next check: past this line a following element exists, so sorted[i + 1]
        // is in range.
        if (last) throw app_error_bad_request(msg::last_not_open);
        // For 0-3000, 3000-5000 and 5000-open the differences are 0 and the check passes; with the
        // second bracket starting at 3500 the difference is 500, a gap, and at 2500 it is an
        // overlap of the same size.
        if (std::abs(*b.income_max - sorted[i + 1]->income_min) > bracket_join_tolerance)
            throw app_error_bad_request(msg::gap_or_overlap);
    }
}

// Any authenticated user may read the configuration; only saving it asks for the manage
// permission. The bindings are returned as stored, as field ids, without checking that the fields
// still exist.
http::Response get_party_dues_config(AppState& state, http::Request& req) {
    authenticate_request(state, req);
    nlohmann::json brackets = nlohmann::json::array();
    double cap = default_monthly_cap;
    nlohmann::json bindings;
    {
        auto db = state.read_db();
        sql::Statement st = db->query(
            "SELECT id, income_min, income_max, rate, sort_order FROM party_dues_brackets ORDER BY sort_order, "
            "income_min");
        while (st.step())
            brackets.push_back({{"id", st.i64(0)},
                                {"incomeMin", st.f64(1)},
                                {"incomeMax", st.is_null(2) ? nlohmann::json() : nlohmann::json(st.f64(2))},
                                {"rate", st.f64(3)},
                                {"sortOrder", st.i64(4)}});
        cap = load_monthly_cap(*db);
        try {
            // Two layers of optional: the outer one is empty when there is no row, the inner one
            // when the column is NULL. value_or folds both into "no text".
            std::optional<std::string> text =
                db->one<std::optional<std::string>>("SELECT field_bindings FROM party_dues_config WHERE id = 1")
                    .value_or(std::nullopt);
            if (text) {
                // Parsed with exceptions turned off: unreadable text gives a discarded value,
                // which is replaced by null so that the rest of the configuration can still be
                // shown.
                bindings = nlohmann::json::parse(*text, nullptr, false);
                if (bindings.is_discarded()) bindings = nullptr;
            }
        } catch (const sql::Error&) {
            bindings = nullptr;
        }
    }
    return http::json_reply(
        nlohmann::json{{"brackets", std::move(brackets)}, {"monthlyCap", finite_json(cap)}, {"fieldBindings", bindings}});
}

http::Response save_party_dues_config(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    ConfigReq body = req.json<ConfigReq>();
    // Held to the end of the handler, so the permission check, the replacement of the rule and the
    // audit entry all go through one handle.
    auto db = state.lock_db();
    require_party_dues_manage(*db, user);
    validate_party_dues_config(body);
    {
        // The brackets are replaced as a whole, so the delete, the inserts and the new cap must
        // take effect together. Committed separately, a reader could meet an empty bracket table
        // and compute dues of 0.
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        db->exec("DELETE FROM party_dues_brackets");
        sql::Statement insert(*db,
                              "INSERT INTO party_dues_brackets (income_min, income_max, rate, sort_order) "
                              "VALUES (?1, ?2, ?3, ?4)");
        std::int64_t position = 0;
        // sort_order is numbered 1, 2, 3 in the order sent, not by income, and the loading queries
        // return the brackets in that order. An empty income_max marks the open bracket.
        for (const BracketReq& b : body.brackets) {
            insert.run(b.income_min, b.income_max, b.rate, ++position);
        }
        // The configuration is the one row with id 1; this statement changes it but does not
        // create it.
        db->exec("UPDATE party_dues_config SET monthly_cap = ?1, updated_at = ?2 WHERE id = 1", body.monthly_cap,
                 now_timestamp());
        tx.commit();
    }
    // Written after the commit, so a save that fails earlier leaves no entry about a change that
    // never happened.
    write_audit_log(*db, actor_label(user), msg::audit_rule, msg::audit_rule_module, std::nullopt, "");
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// ---- Field bindings ------------------------------------------------------------------------

bool field_in_module(ReadDb& conn, std::int64_t field_id, std::int64_t module_id) {
    // A soft-deleted field and a field of another module both count as absent. Database errors
    // pass through to the callers, which each decide what to make of them.
    return conn.one<std::int64_t>("SELECT 1 FROM module_fields WHERE id = ?1 AND module_id = ?2 AND deleted_at IS NULL",
                                  field_id, module_id)
        .has_value();
}

// Takes the first live field with exactly that name; a missing field and a failing query both give
// nothing.
std::optional<std::string> field_key_by_name(ReadDb& conn, std::int64_t module_id, std::string_view name) {
    try {
        sql::Statement st = conn.query(
            "SELECT field_key FROM module_fields WHERE module_id = ?1 AND name = ?2 AND deleted_at IS NULL", module_id,
            name);
        if (!st.step()) return std::nullopt;
        return st.text(0);
    } catch (const sql::Error&) {
        return std::nullopt;
    }
}

// All or nothing: one missing id, one deleted field or any database error voids the whole binding,
// and the callers go back to looking fields up by name. This avoids mixing bound fields with named
// ones.
std::optional<ResolvedPartyDuesBindings> party_dues_bindings(ReadDb& conn) {
    std::optional<std::string> text;
    try {
        text = conn.one<std::optional<std::string>>("SELECT field_bindings FROM party_dues_config WHERE id = 1")
                   .value_or(std::nullopt);
    } catch (const sql::Error&) {
        return std::nullopt;
    }
    // Having no bindings is a normal state and is not logged, unlike text that cannot be parsed.
    if (!text) return std::nullopt;
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        log()->warn("{}{}", msg::bindings_unreadable_log, e.what());
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    // Reads an id only from a JSON integer; "12" as a text or 12.0 gives nothing. The unsigned
    // case comes first because the parser stores non-negative integers as unsigned, and
    // is_number_integer is true for those too. Values above the signed 64-bit maximum are refused
    // instead of wrapping to a negative id.
    auto id_of = [&](const char* key) -> std::optional<std::int64_t> {
        auto it = j.find(key);
        if (it == j.end()) return std::nullopt;
        if (it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        if (it->is_number_integer()) return it->get<std::int64_t>();
        return std::nullopt;
    };
    std::optional<std::int64_t> module_id = id_of("moduleId");
    std::array<std::optional<std::int64_t>, 4> fields{id_of("nameFieldId"), id_of("idcardFieldId"),
                                                       id_of("branchFieldId"), id_of("incomeFieldId")};
    if (!module_id) return std::nullopt;
    for (const auto& f : fields)
        if (!f) return std::nullopt;
    try {
        // The saved ids may be older than the module's present fields, so each one is checked
        // again on every read.
        for (const auto& f : fields)
            if (!field_in_module(conn, *f, *module_id)) return std::nullopt;
    } catch (const sql::Error&) {
        return std::nullopt;
    }
    // Builds the key from the id, so field 17 is read under "f17"; it relies on record data using
    // keys of this form, whereas the lookup by name reads field_key from the table.
    auto key = [](std::int64_t id) { return "f" + std::to_string(id); };
    return ResolvedPartyDuesBindings{*module_id, key(*fields[0]), key(*fields[1]), key(*fields[2]), key(*fields[3])};
}

namespace {
// Turns a missing field into a bad request that names it, so the user knows which field to bind by
// hand.
std::string named_field_key(ReadDb& conn, std::int64_t module_id, const char* name) {
    std::optional<std::string> key = field_key_by_name(conn, module_id, name);
    if (!key) throw app_error_bad_request(fmt::format(fmt::runtime(msg::missing_field), name));
    return *key;
}
}  // namespace

// The bindings hold for one module only. For any other module all four fields are looked up by
// their fallback names, and the first one not found ends the request.
PartyDuesFieldKeys party_dues_field_keys(ReadDb& conn, std::int64_t module_id) {
    std::optional<ResolvedPartyDuesBindings> b = party_dues_bindings(conn);
    if (b && b->module_id == module_id) return {b->name_key, b->idcard_key, b->branch_key, b->income_key};
    PartyDuesFieldKeys keys;
    keys.name = named_field_key(conn, module_id, name_field_name);
    keys.idcard = named_field_key(conn, module_id, idcard_field_name);
    keys.branch = named_field_key(conn, module_id, branch_field_name);
    keys.income = named_field_key(conn, module_id, income_field_name);
    return keys;
}

// Needs just the income field, so without a matching binding a missing name, ID number or branch
// field does not stop the bulk entry.
std::string party_dues_income_key(ReadDb& conn, std::int64_t module_id) {
    std::optional<ResolvedPartyDuesBindings> b = party_dues_bindings(conn);
    if (b && b->module_id == module_id) return b->income_key;
    return named_field_key(conn, module_id, income_field_name);
}

// Keeps the storage class SQLite reports for this row, because a JSON value may arrive as a number
// in one record and as text in the next. NULL becomes nullptr.
ColumnValue column_value(const sql::Statement& st, int col) {
    switch (st.column_type(col)) {
        case SQLITE_INTEGER: return st.i64(col);
        case SQLITE_FLOAT: return st.f64(col);
        case SQLITE_TEXT: return st.text(col);
        case SQLITE_BLOB: {
            // The blob pointer is fetched before its length, the order SQLite advises. For an
            // empty blob the pointer is null, hence the fallback to "". The cast is there because
            // handle() cannot be called on a const statement.
            sqlite3_stmt* h = const_cast<sql::Statement&>(st).handle();
            const char* data = static_cast<const char*>(sqlite3_column_blob(h, col));
            return SqlBlob{std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(h, col)))};
        }
        default: return nullptr;
    }
}

// Accepts an income stored as a number or as text, so 5000 and " 5000 " give the same result.
// NULL, a blob or unreadable text gives nothing, which the callers here turn into an income of 0.
std::optional<double> income_from_value(const ColumnValue& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* s = std::get_if<std::string>(&v)) return text::parse_decimal(text::trim(*s), false);
    return std::nullopt;
}

// Lets a name, ID number or branch stored as a JSON number still be shown and searched as text.
// NULL and blobs give nothing.
std::optional<std::string> value_to_text(const ColumnValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) {
        // The shortest fixed form that reads back (never an exponent, no ".0").
        char buf[400];
        // 1234.5 becomes "1234.5" and 3.0 becomes "3". The longest fixed forms, of very large or
        // very small doubles, stay under 330 characters, so the buffer is big enough.
        auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
        if (ec != std::errc()) return std::nullopt;
        return std::string(buf, ptr);
    }
    return std::nullopt;
}

http::Response save_party_dues_bindings(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    FieldBindingsReq body = req.json<FieldBindingsReq>();
    auto db = state.lock_db();
    require_party_dues_manage(*db, user);

    std::optional<std::int64_t> builtin;
    try {
        // COALESCE reads a NULL flag as "not built in". No row and a failing query both leave the
        // optional empty and are answered as a missing module.
        builtin = db->one<std::int64_t>("SELECT COALESCE(is_builtin, 0) FROM modules WHERE id = ?1", body.module_id);
    } catch (const sql::Error&) {
        builtin.reset();
    }
    if (!builtin) throw app_error_bad_request(msg::module_missing);
    if (*builtin != 0) throw app_error_bad_request(msg::builtin_module);

    const std::array<std::int64_t, 4> fields{body.name_field_id, body.idcard_field_id, body.branch_field_id,
                                             body.income_field_id};
    // Compares each pair once. Two roles on one field would, for example, read the ID number as
    // the income.
    for (std::size_t i = 0; i < fields.size(); ++i)
        for (std::size_t j = i + 1; j < fields.size(); ++j)
            if (fields[i] == fields[j]) throw app_error_bad_request(msg::same_field_twice);
    // Makes the same check that party_dues_bindings repeats on reading, so a binding that would be
    // ignored at once is not stored.
    for (std::int64_t field : fields) {
        bool live = false;
        try {
            live = field_in_module(*db, field, body.module_id);
        } catch (const sql::Error&) {
            live = false;
        }
        if (!live) throw app_error_bad_request(msg::field_gone);
    }

    // The key names must match those party_dues_bindings looks up; a renamed key would make it
    // drop the binding. The ordered type keeps them in this order in the stored text.
    nlohmann::ordered_json stored{{"moduleId", body.module_id},
                                  {"nameFieldId", body.name_field_id},
                                  {"idcardFieldId", body.idcard_field_id},
                                  {"branchFieldId", body.branch_field_id},
                                  {"incomeFieldId", body.income_field_id}};
    db->exec("UPDATE party_dues_config SET field_bindings = ?1, updated_at = ?2 WHERE id = 1", dump_json(stored),
             now_timestamp());
    write_audit_log(*db, actor_label(user), msg::audit_bindings, "module_id=" + std::to_string(body.module_id),
                    std::nullopt, "");
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// ---- Ledger --------------------------------------------------------------------------------

LedgerPaging ledger_paging(std::optional<std::uint64_t> page, std::optional<std::uint64_t> page_size) {
    LedgerPaging p;
    // Pages count from 1 and page 0 is read as page 1; ledger_page_bounds subtracts 1 and would
    // wrap around on 0.
    p.page = std::max<std::uint64_t>(page.value_or(1), 1);
    // A size of 501 or more becomes 500. A size of 0 stays 0 and gives an empty page, while the
    // totals are still computed.
    p.page_size = std::min(page_size.value_or(default_page_size), max_page_size);
    return p;
}

// Gives the half-open range [first, last) of the page. For page 3 of size 200 with 450 members,
// skip is 400 and the range is 400 to 450; for page 4 it is 450 to 450, an empty page and no
// error.
std::pair<std::size_t, std::size_t> ledger_page_bounds(const LedgerPaging& paging, std::size_t total) {
    std::uint64_t pages_before = paging.page - 1;
    // A huge page number saturates instead of overflowing, since a wrapped product could land on
    // an earlier page. The test for 0 comes first to avoid dividing by it.
    std::uint64_t skip = paging.page_size != 0 && pages_before > std::numeric_limits<std::uint64_t>::max() / paging.page_size
                             ? std::numeric_limits<std::uint64_t>::max()
                             : pages_before * paging.page_size;
    std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(skip, total));
    // first is at most total, so the subtraction cannot go below zero.
    std::size_t last = first + static_cast<std::size_t>(std::min<std::uint64_t>(paging.page_size, total - first));
    return {first, last};
}

namespace {

struct DueEntry {
    std::int64_t id = 0;
    double amount = 0;
    std::optional<std::string> paid_at;
    std::optional<std::string> note;
};
using YearEntries = std::array<std::optional<DueEntry>, 12>;

struct LedgerMember {
    std::int64_t record_id = 0;
    std::string name;
    std::string idcard;
    std::string branch;
    double income = 0;
    double expected = 0;
    // Points into the entries map of list_party_dues, so that map must outlive the member.
    const YearEntries* entries = nullptr;  // nullptr: no entry this year
    double paid_sum = 0;
    double year_owed = 0;
    const char* status = "owed";
};

// Gives exactly twelve payments, January first. A month without an entry carries only its number;
// the absent id tells it apart from an entry with the amount 0.
nlohmann::json member_json(const LedgerMember& m) {
    nlohmann::json payments = nlohmann::json::array();
    for (int month = 1; month <= 12; ++month) {
        // Two cases of "nothing paid in": a null pointer when the member has no entry in the year,
        // and an empty optional when only this month has none.
        const std::optional<DueEntry>* e = m.entries ? &(*m.entries)[month - 1] : nullptr;
        if (!e || !*e) {
            payments.push_back({{"month", month}});
            continue;
        }
        const DueEntry& d = **e;
        payments.push_back({{"id", d.id},
                            {"month", month},
                            {"amount", finite_json(d.amount)},
                            {"paidAt", d.paid_at ? nlohmann::json(*d.paid_at) : nlohmann::json()},
                            {"note", d.note ? nlohmann::json(*d.note) : nlohmann::json()}});
    }
    return {{"recordId", m.record_id},
            {"name", m.name},
            {"idCard", m.idcard},
            {"branch", m.branch},
            {"monthlyIncome", finite_json(m.income)},
            {"expectedPerMonth", finite_json(m.expected)},
            {"payments", std::move(payments)},
            {"paidSum", finite_json(m.paid_sum)},
            {"yearOwed", finite_json(m.year_owed)},
            {"status", m.status}};
}

// A missing parameter and one that cannot be read as a number both give nothing, so year=abc lists
// the current year, and an unreadable moduleId is reported as missing.
template <class T>
std::optional<T> query_number(const std::map<std::string, std::string>& q, const char* key) {
    auto it = q.find(key);
    if (it == q.end()) return std::nullopt;
    std::string err;
    if constexpr (std::is_signed_v<T>) {
        std::int64_t v;
        if (!http::detail::text_to_signed(it->second, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max(), v, err))
            return std::nullopt;
        return v;
    } else {
        std::uint64_t v;
        if (!http::detail::text_to_unsigned(it->second, std::numeric_limits<std::uint64_t>::max(), v, err))
            return std::nullopt;
        return v;
    }
}

std::string query_text(const std::map<std::string, std::string>& q, const char* key) {
    auto it = q.find(key);
    return it == q.end() ? std::string() : it->second;
}

}  // namespace

http::Response list_party_dues(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::map<std::string, std::string> q = req.query_map();
    std::optional<std::int64_t> module_id = query_number<std::int64_t>(q, "moduleId");
    if (!module_id) throw app_error_bad_request(msg::module_id_missing);
    require_module_perm(user, *module_id, "view");
    std::int64_t year = query_number<std::int64_t>(q, "year").value_or(today_local_date().year);
    // Compared with values as SQLite reads them, which end at a NUL: so does the keyword.
    const std::string keyword(text_before_nul(text::trim(query_text(q, "keyword"))));
    std::string branch_filter = text::trim(query_text(q, "branch"));
    std::string status_filter = query_text(q, "status");
    LedgerPaging paging =
        ledger_paging(query_number<std::uint64_t>(q, "page"), query_number<std::uint64_t>(q, "pageSize"));

    // These results, and the map that the kept members point into, are declared outside the block
    // so that the database handle is released before the reply is built.
    std::vector<LedgerMember> kept;
    std::vector<std::string> branches;
    double expected_total = 0, paid_total = 0, owed_total = 0;
    std::unordered_map<std::int64_t, YearEntries> entries;
    {
        auto db = state.read_db();
        PartyDuesFieldKeys keys = party_dues_field_keys(*db, *module_id);
        std::vector<PartyDuesBracket> brackets = load_party_dues_brackets(*db);
        double cap = load_monthly_cap(*db);

        // ?1 is the module and ?2 to ?5 are the JSON paths of name, ID number, branch and income,
        // which come back as columns 1 to 4. ?4 also sorts the rows by branch; the id then makes
        // the order fixed, so pages do not shift between requests.
        sql::Statement members = db->query(
            live_records_select_sql(fmt::format("id, {}, {}, {}, {}", record_value_at_param_sql(2),
                                                record_value_at_param_sql(3), record_value_at_param_sql(4),
                                                record_value_at_param_sql(5)),
                                    fmt::format(" ORDER BY {}, id", record_value_at_param_sql(4))),
            *module_id, json_path(keys.name), json_path(keys.idcard), json_path(keys.branch), json_path(keys.income));
        {
            // Reads the year's entries of all records in one query instead of one query per
            // member. Entries of records outside this module stay in the map and are never looked
            // up.
            sql::Statement dues =
                db->query("SELECT id, record_id, month, amount, paid_at, note FROM party_dues WHERE year = ?1", year);
            while (dues.step()) {
                std::int64_t month = dues.i64(2);
                // The month indexes a twelve-element array below, so a stored value outside 1-12
                // has to be dropped here.
                if (!in_month_range(month)) continue;
                entries[dues.i64(1)][static_cast<std::size_t>(month - 1)] =
                    DueEntry{dues.i64(0), dues.f64(3), dues.opt_text(4), dues.opt_text(5)};
            }
        }
        std::unordered_set<std::string> branch_seen;
        while (members.step()) {
            LedgerMember m;
            m.record_id = members.i64(0);
            m.name = value_to_text(column_value(members, 1)).value_or("");
            m.idcard = value_to_text(column_value(members, 2)).value_or("");
            m.branch = value_to_text(column_value(members, 3)).value_or("");
            m.income = income_from_value(column_value(members, 4)).value_or(0);
            // Every branch of the module is offered, whatever the filters drop.
            if (!m.branch.empty() && branch_seen.insert(m.branch).second) branches.push_back(m.branch);

            // Keeps a member when the keyword occurs anywhere in the name or the ID number; the
            // comparison is by bytes and case matters.
            if (!keyword.empty() && m.name.find(keyword) == std::string::npos &&
                m.idcard.find(keyword) == std::string::npos)
                continue;
            // The branch must match as a whole, unlike the keyword.
            if (!branch_filter.empty() && m.branch != branch_filter) continue;

            m.expected = monthly_party_due(m.income, brackets, cap);
            int paid_months = 0;
            if (auto it = entries.find(m.record_id); it != entries.end()) {
                m.entries = &it->second;
                for (const auto& e : it->second) {
                    if (!e) continue;
                    m.paid_sum += e->amount;
                    // An entry of 0 is part of the sum but does not make its month a paid one.
                    if (e->amount > 0) ++paid_months;
                }
            }
            // The status counts months with a positive amount and ignores how much was paid:
            // twelve small payments are "paid" even while year_owed is above 0.
            m.status = paid_months == 12 ? "paid" : paid_months == 0 ? "owed" : "partial";
            // With 15 expected a month and 45 paid, 180 - 45 leaves 135 owed. Paying too much
            // gives 0, not a negative debt, so one member's surplus never lowers owed_total; the
            // total owed can therefore exceed expected minus paid.
            double owed = m.expected * 12 - m.paid_sum;
            m.year_owed = owed > 0 ? owed : 0;

            // "owed" keeps the partial members too, being everyone not fully paid. Any other text
            // filters nothing.
            if (status_filter == "paid" && std::string_view(m.status) != "paid") continue;
            if (status_filter == "owed" && std::string_view(m.status) == "paid") continue;

            // Summed after all filters but before paging, so the totals cover the whole filtered
            // list and not just the page shown.
            expected_total += m.expected * 12;
            paid_total += m.paid_sum;
            owed_total += m.year_owed;
            kept.push_back(std::move(m));
        }
    }
    std::sort(branches.begin(), branches.end());

    // total in the reply is the size of the filtered list, from which the page count can be worked
    // out.
    auto [first, last] = ledger_page_bounds(paging, kept.size());
    nlohmann::json page = nlohmann::json::array();
    for (std::size_t i = first; i < last; ++i) page.push_back(member_json(kept[i]));
    return http::json_reply(nlohmann::json{
        {"year", year},
        {"members", std::move(page)},
        {"total", kept.size()},
        {"totals",
         {{"expected", finite_json(round_cents(expected_total))},
          {"paid", finite_json(round_cents(paid_total))},
          {"owed", finite_json(round_cents(owed_total))}}},
        {"branches", branches}});
}

http::Response upsert_party_due(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    PartyDueUpsertReq body = req.json<PartyDueUpsertReq>();
    std::int64_t id = 0;
    {
        auto db = state.lock_db();
        require_party_dues_manage(*db, user);
        if (!in_year_range(body.year)) throw app_error_bad_request(msg::bad_year);
        if (!in_month_range(body.month)) throw app_error_bad_request(msg::bad_month);
        // An amount of 0 is accepted here, whereas the bulk entry passes over it.
        if (body.amount < 0) throw app_error_bad_request(msg::negative_amount);
        // Replaces an entry of the same member and month without asking; the overwrite switch
        // exists only in the bulk entry.
        db->exec(upsert_sql, body.record_id, body.year, body.month, body.amount, body.paid_at, user.username, body.note,
                 now_timestamp());
        // The id is read back by the unique key because the last inserted row id does not name the
        // row when the statement updated an existing one.
        std::optional<std::int64_t> written = db->one<std::int64_t>(
            "SELECT id FROM party_dues WHERE record_id = ?1 AND year = ?2 AND month = ?3", body.record_id, body.year,
            body.month);
        if (!written) throw sql::Error(SQLITE_NOTFOUND, "party_dues: the written entry cannot be read back");
        id = *written;
    }
    return http::json_reply(nlohmann::json{{"id", id}});
}

http::Response delete_party_due(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    {
        auto db = state.lock_db();
        require_party_dues_manage(*db, user);
        // The number of deleted rows tells whether the entry existed, so no query is needed
        // beforehand and a second delete of the same id is answered as not found.
        if (db->exec("DELETE FROM party_dues WHERE id = ?1", id) == 0) throw app_error_not_found(msg::entry_missing);
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}

// ---- Bulk entry ----------------------------------------------------------------------------

http::Response bulk_party_dues(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    PartyDuesBulkReq body = req.json<PartyDuesBulkReq>();

    // All four count member-months, not members, so they can be compared with members times
    // months.
    std::int64_t inserted = 0, updated = 0, skipped = 0, zero_income = 0;
    const auto month_count = static_cast<std::int64_t>(body.months.size());
    std::int64_t member_count = 0;
    {
        auto db = state.lock_db();
        require_party_dues_manage(*db, user);
        if (!in_year_range(body.year)) throw app_error_bad_request(msg::bad_year);
        if (body.months.empty()) throw app_error_bad_request(msg::no_months);
        // Runs over the whole list before any write, so one bad month refuses the whole request.
        if (!std::all_of(body.months.begin(), body.months.end(), in_month_range))
            throw app_error_bad_request(msg::bad_month);
        const bool fixed = body.amount_strategy == "fixed";
        if (fixed) {
            if (!body.fixed_amount) throw app_error_bad_request(msg::fixed_missing);
            if (*body.fixed_amount < 0) throw app_error_bad_request(msg::fixed_negative);
        } else if (body.amount_strategy != "rule") {
            throw app_error_bad_request(msg::bad_strategy);
        }
        // Asked under "fixed" too: the page offers bulk entry only for a proper member module.
        std::string income_key = party_dues_income_key(*db, body.module_id);
        std::vector<PartyDuesBracket> brackets = load_party_dues_brackets(*db);
        double cap = load_monthly_cap(*db);

        // Does two jobs: it holds the income of each live record, and its keys are the set of ids
        // that may be entered.
        std::unordered_map<std::int64_t, double> incomes;
        std::vector<std::int64_t> live_order;
        {
            sql::Statement st = db->query(
                live_records_select_sql("id, " + record_value_at_param_sql(2), ""),
                body.module_id, json_path(income_key));
            while (st.step()) {
                std::int64_t id = st.i64(0);
                // The id joins the order only if it was new to the map. An income that cannot be
                // read counts as 0, which the "rule" strategy later reports under zeroIncome.
                if (incomes.emplace(id, income_from_value(column_value(st, 1)).value_or(0)).second)
                    live_order.push_back(id);
            }
        }
        std::vector<std::int64_t> targets;
        // An empty selection means all live members of the module. Otherwise the sent order is
        // kept, and ids that are not live records of this module are dropped without an error,
        // unless none remain.
        if (body.record_ids.empty()) {
            targets = std::move(live_order);
        } else {
            for (std::int64_t id : body.record_ids)
                if (incomes.count(id)) targets.push_back(id);
        }
        if (targets.empty()) throw app_error_bad_request(msg::no_members);
        member_count = static_cast<std::int64_t>(targets.size());

        // What existed before the first write decides between inserted, updated and skipped. The
        // ids travel as one JSON array, so any number of members fits one statement.
        std::set<std::pair<std::int64_t, std::int64_t>> existing;  // (record id, month)
        {
            sql::Statement st = db->query(
                "SELECT record_id, month FROM party_dues WHERE year = ?1 AND record_id IN "
                "(SELECT value FROM json_each(?2))",
                body.year, dump_json(nlohmann::json(targets)));
            while (st.step()) existing.emplace(st.i64(0), st.i64(1));
        }
        auto existed = [&](std::int64_t record, std::int64_t month) { return existing.count({record, month}) > 0; };

        // Taken once, so all rows of one run carry the same timestamp.
        std::string now = now_timestamp();
        // The run is one transaction, so the ledger never shows only some of its members; the
        // statement prepared below is reused for each row.
        sql::Transaction tx(*db, sql::Transaction::Mode::immediate);
        sql::Statement upsert(*db, upsert_sql);
        for (std::int64_t member : targets) {
            // A fixed amount ignores the income and the cap. Each target id is a key of incomes,
            // so the lookup adds no entry.
            double amount = fixed ? *body.fixed_amount : monthly_party_due(incomes[member], brackets, cap);
            // A due of 0 writes no rows, and all chosen months of the member are counted at once:
            // two members without income over three months add 6. A fixed amount of 0 sends every
            // member this way.
            if (!(amount > 0)) {
                zero_income += month_count;
                continue;
            }
            for (std::int64_t month : body.months) {
                bool had = existed(member, month);
                // Without overwrite an existing entry stays as it is, even when its amount is 0.
                if (had && !body.overwrite) {
                    ++skipped;
                    continue;
                }
                upsert.run(member, body.year, month, amount, body.paid_at, user.username, body.note, now);
                // The conditional picks the counter itself, so exactly one of the two goes up.
                ++(had ? updated : inserted);
            }
        }
        tx.commit();
        // Follows the commit, so the figures describe rows that are really stored. For 40 members
        // and 3 months with 5 entries already there and no overwrite, it notes 115 inserted, 0
        // updated and 5 skipped.
        write_audit_log(*db, actor_label(user), msg::audit_bulk, fmt::format("{} 月 × {} 人", month_count, member_count),
                        std::nullopt, fmt::format("新增 {} / 更新 {} / 跳过 {}", inserted, updated, skipped));
    }
    // inserted, updated, skipped and zeroIncome add up to memberCount times monthCount, since each
    // member-month ends in exactly one of them.
    return http::json_reply(nlohmann::json{{"inserted", inserted},
                                           {"updated", updated},
                                           {"skipped", skipped},
                                           {"zeroIncome", zero_income},
                                           {"memberCount", member_count},
                                           {"monthCount", month_count}});
}
