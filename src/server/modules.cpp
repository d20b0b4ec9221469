/*
 * Answers questions about field types and turns rows of modules and module_fields into JSON
 * objects. Each query pairs a fixed select list with a reader that picks columns by position, so a
 * list and its reader must change together. Both module queries produce the same columns in the
 * same order, which lets module_from_row serve either. load_module_fields turns database failures
 * into application errors, while the query functions pass sql::Error to their caller.
 */
#include "server/modules.hpp"

#include <array>

#include "server/error.hpp"
#include "server/helpers.hpp"

// ---- Vocabulary ------------------------------------------------------------------------------

namespace {

// The size must match the number of names: a larger size would leave an empty entry, and
// is_field_type would then accept an empty string.
constexpr std::array<std::string_view, 11> all_field_types{
    field_type::text,        field_type::number,  field_type::date,    field_type::idcard,
    field_type::phone,       field_type::select,  field_type::multiselect, field_type::boolean,
    field_type::address,     field_type::file,    field_type::computed,
};

struct ComputedKindSource {
    std::string_view kind;
    std::string_view source_type;
};
// A computed field of kind "partyAge" needs a date as its source; the other three derive from an
// ID-card field.
constexpr std::array<ComputedKindSource, 4> computed_kinds{{
    {"age", field_type::idcard},
    {"partyAge", field_type::date},
    {"birthDate", field_type::idcard},
    {"genderFromIdcard", field_type::idcard},
}};

}  // namespace

bool is_field_type(std::string_view t) {
    for (std::string_view x : all_field_types)
        if (x == t) return true;
    return false;
}

std::optional<std::string_view> computed_source_type(std::string_view computed_kind) {
    for (const ComputedKindSource& k : computed_kinds)
        if (k.kind == computed_kind) return k.source_type;
    return std::nullopt;
}

std::string field_key_of(std::int64_t field_id) { return "f" + std::to_string(field_id); }

// ---- JSON forms ------------------------------------------------------------------------------

nlohmann::json parse_stored_json(std::string_view text) {
    // The last argument turns exceptions off, so bad text comes back as a discarded value. That is
    // replaced by null here, which makes malformed text and a stored "null" look the same to
    // callers.
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return nullptr;
    return v;
}

nlohmann::json parse_stored_json_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return parse_stored_json(std::string_view(*text));
}

namespace {

// Live records are counted in one grouped pass for the whole list. The left join keeps modules
// without live records, and COALESCE turns their missing count into 0. The closing space matters
// because the filter or ORDER BY is appended directly.
constexpr const char* module_select_head =
    "SELECT m.id, m.name, m.icon, m.sort_order, m.status, COALESCE(c.cnt, 0) AS record_count, "
    "m.group_field_id, m.group_id, m.route, m.is_builtin, m.notes_enabled, m.fund_config, m.default_sort "
    "FROM modules m LEFT JOIN (SELECT module_id, COUNT(*) AS cnt FROM module_records "
    "WHERE deleted_at IS NULL GROUP BY module_id) c ON c.module_id = m.id ";

// SQL NULL becomes JSON null rather than a missing key, so the object has the same keys for every
// row.
nlohmann::json opt_integer_json(const std::optional<std::int64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
nlohmann::json opt_text_json(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// The clause is spliced into the SQL as it stands, so it must be fixed text and never carry a
// request's values. It may refer to the aliases m and c.
std::string module_list_sql(std::string_view filter_clause) {
    std::string sql = module_select_head;
    if (!filter_clause.empty()) {
        sql += filter_clause;
        sql += ' ';
    }
    sql += "ORDER BY m.sort_order, m.id";
    return sql;
}

// For one module a correlated count avoids grouping the records of all modules. The column order
// has to stay equal to that of module_select_head.
const char* const MODULE_BY_ID_SQL =
    "SELECT m.id, m.name, m.icon, m.sort_order, m.status, "
    "(SELECT COUNT(*) FROM module_records r WHERE r.module_id = m.id AND r.deleted_at IS NULL) AS record_count, "
    "m.group_field_id, m.group_id, m.route, m.is_builtin, m.notes_enabled, m.fund_config, m.default_sort "
    "FROM modules m WHERE m.id = ?1";

// Used by load_module_fields and query_field alike; field_from_row reads these as positions 0 to
// 12.
const char* const FIELD_COLUMNS =
    "id, module_id, name, field_key, field_type, required, options, is_unique, show_in_list, searchable, "
    "sort_order, computed_kind, source_field_id";

Module module_from_row(sql::Statement& st) {
    Module m = nlohmann::json::object();
    m["id"] = read_integer_column(st, 0);
    m["name"] = read_text_column(st, 1);
    m["icon"] = read_text_column(st, 2);
    m["sortOrder"] = read_integer_column(st, 3);
    m["status"] = read_text_column(st, 4);
    m["recordCount"] = read_integer_column(st, 5);
    m["groupFieldId"] = opt_integer_json(read_opt_integer_column(st, 6));
    m["groupId"] = opt_integer_json(read_opt_integer_column(st, 7));
    m["route"] = opt_text_json(read_opt_text_column(st, 8));
    m["isBuiltin"] = read_integer_column(st, 9) != 0;
    m["notesEnabled"] = read_integer_column(st, 10) != 0;
    // NULL and unparsable text both become null here, whereas default_sort below is passed on as
    // plain text.
    m["fundConfig"] = parse_stored_json_or_null(read_opt_text_column(st, 11));
    m["defaultSort"] = read_text_column(st, 12);
    return m;
}

ModuleField field_from_row(sql::Statement& st) {
    ModuleField f = nlohmann::json::object();
    f["id"] = read_integer_column(st, 0);
    f["moduleId"] = read_integer_column(st, 1);
    f["name"] = read_text_column(st, 2);
    f["fieldKey"] = read_text_column(st, 3);
    f["fieldType"] = read_text_column(st, 4);
    f["required"] = read_integer_column(st, 5) != 0;
    f["options"] = parse_stored_json_or_null(read_opt_text_column(st, 6));
    f["isUnique"] = read_integer_column(st, 7) != 0;
    f["showInList"] = read_integer_column(st, 8) != 0;
    f["searchable"] = read_integer_column(st, 9) != 0;
    f["sortOrder"] = read_integer_column(st, 10);
    f["computedKind"] = opt_text_json(read_opt_text_column(st, 11));
    f["sourceFieldId"] = opt_integer_json(read_opt_integer_column(st, 12));
    return f;
}

// ---- Queries ---------------------------------------------------------------------------------

std::vector<ModuleField> load_module_fields(sql::Connection& conn, std::int64_t module_id) {
    // The try block covers preparing, stepping and reading, so a failure on a later row drops the
    // fields gathered so far instead of returning them.
    try {
        std::vector<ModuleField> fields;
        // The id breaks ties: fields 7 and 4 with equal sort_order come out as 4, 7 on every load.
        sql::Statement st = conn.query(std::string("SELECT ") + FIELD_COLUMNS +
                                           " FROM module_fields WHERE module_id = ?1 AND deleted_at IS NULL "
                                           "ORDER BY sort_order, id",
                                       module_id);
        while (st.step()) fields.push_back(field_from_row(st));
        return fields;
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
}

std::vector<Module> query_modules(sql::Connection& conn, std::string_view filter_clause) {
    std::vector<Module> modules;
    sql::Statement st = conn.query(module_list_sql(filter_clause));
    while (st.step()) modules.push_back(module_from_row(st));
    return modules;
}

std::optional<Module> query_module(sql::Connection& conn, std::int64_t module_id) {
    sql::Statement st = conn.query(MODULE_BY_ID_SQL, module_id);
    if (!st.step()) return std::nullopt;
    return module_from_row(st);
}

std::optional<ModuleField> query_field(sql::Connection& conn, std::int64_t field_id) {
    // There is no deleted_at condition, unlike in load_module_fields, so a caller that needs a
    // live field must not rely on this lookup alone.
    sql::Statement st = conn.query(std::string("SELECT ") + FIELD_COLUMNS + " FROM module_fields WHERE id = ?1", field_id);
    if (!st.step()) return std::nullopt;
    return field_from_row(st);
}
