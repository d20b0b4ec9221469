/*
 * Builds and runs the SQL over the module_records table, whose rows keep their fields as JSON text
 * in the data column. Some functions only return statement text, some hand back a statement for
 * the caller to bind or step, and others run to a finished result. A record is live while
 * deleted_at is NULL and binned once it is set; binning, restoring and purging test that column
 * before they change a row. Field keys are spliced into JSON paths and index names, so they must
 * pass is_safe_field_key before they reach a builder, while field values are bound.
 */
#include "server/core/record_rows.hpp"

#include <algorithm>

#include "server/core/error.hpp"

// Only ASCII letters, digits and underscores pass, so a key can neither close the quoted JSON path
// nor add a path step: "unit_price" passes, "a.b" and "a'b" do not.
bool is_safe_field_key(std::string_view key) {
    if (key.empty() || key.size() > 32) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Module 7 with key price gives "idx_m7_price". Creation and lookup both take the name from here,
// so a change would leave existing indexes unfound.
std::string field_index_name(std::int64_t module_id, std::string_view field_key) {
    return "idx_m" + std::to_string(module_id) + "_" + std::string(field_key);
}

namespace {
bool has_records_index(ReadDb& conn, const std::string& name) {
    return conn.one<std::int64_t>(
                   "SELECT 1 FROM sqlite_master WHERE type = 'index' AND tbl_name = 'module_records' AND name = ?1", name)
        .has_value();
}
}  // namespace

bool has_field_index(ReadDb& conn, std::int64_t module_id, std::string_view field_key) {
    return has_records_index(conn, field_index_name(module_id, field_key));
}

// The separate prefix lets a plain and a unique index exist side by side on the same field.
std::string unique_field_index_name(std::int64_t module_id, std::string_view field_key) {
    return "uniq_m" + std::to_string(module_id) + "_" + std::string(field_key);
}

bool has_unique_field_index(ReadDb& conn, std::int64_t module_id, std::string_view field_key) {
    return has_records_index(conn, unique_field_index_name(module_id, field_key));
}

// The bare form has the same text as the index expressions, which SQLite needs to match a query to
// an index. It raises an error on malformed JSON, but an index on the field already keeps such
// data out of the rows it covers. The guarded form gives NULL instead of an error.
std::string record_value_sql(std::string_view field_key, bool indexed) {
    std::string extract = "json_extract(data,'$." + std::string(field_key) + "')";
    if (indexed) return extract;
    // CASE evaluates json_extract only after the test has passed. A separate AND term would not
    // ensure that, since SQLite may reorder the terms of a WHERE clause.
    return "CASE WHEN json_valid(data) THEN " + extract + " END";
}

std::string record_value_sql(ReadDb& db, std::int64_t module_id, std::string_view field_key) {
    return record_value_sql(field_key, has_field_index(db, module_id, field_key));
}

// The -> operator returns JSON text, not an SQL value: a stored string abc comes back with its
// quotes, and a stored null as the text null, while a missing field gives SQL NULL. json_extract
// gives NULL for both of the last two.
std::string record_value_json_sql(std::string_view field_key) {
    return "CASE WHEN json_valid(data) THEN data -> '$." + std::string(field_key) + "' END";
}

std::string record_type_sql(std::string_view field_key) {
    return "CASE WHEN json_valid(data) THEN json_type(data,'$." + std::string(field_key) + "') END";
}

// The length is 0 for a value that is not an array and NULL for a missing field, so a test for an
// array also needs record_type_sql.
std::string record_length_sql(std::string_view field_key) {
    return "CASE WHEN json_valid(data) THEN json_array_length(data,'$." + std::string(field_key) + "') END";
}

void validate_scan_field_key(std::string_view key, std::string_view label) {
    if (!is_safe_field_key(key))
        throw app_error_bad_request(std::string(label) + " 不合法（只允许字母数字下划线，长度 1-32）");
}

// ---- Record rows: counts, single records, field values, fill links, indexes ---------------------

namespace {
// The condition of the live records of the module bound as ?1.
constexpr const char* live_of_module = " WHERE module_id = ?1 AND deleted_at IS NULL";
}  // namespace

std::string live_records_select_sql(std::string_view columns, std::string_view rest) {
    return "SELECT " + std::string(columns) + " FROM module_records" + live_of_module + std::string(rest);
}

// Parameters inside data_expr also have to avoid ?1, although they stand before the module id in
// the text.
std::string update_live_records_sql(std::string_view data_expr, std::string_view rest) {
    return "UPDATE module_records SET data = " + std::string(data_expr) + live_of_module + std::string(rest);
}

// ?2 is the record id, which leaves ?1 for data_expr. Binned records are updated too, as there is
// no live condition.
std::string update_record_sql(std::string_view data_expr) {
    return "UPDATE module_records SET data = " + std::string(data_expr) + " WHERE id = ?2";
}

// Takes the whole JSON path as a bound value, such as "$.price", not the bare key.
std::string record_value_at_param_sql(int param) {
    return "CASE WHEN json_valid(data) THEN json_extract(data, ?" + std::to_string(param) + ") END";
}


// Modules without live records have no row here, so a query that must show them needs an outer
// join and a default for cnt.
std::string live_record_counts_by_module_sql() {
    return "(SELECT module_id, COUNT(*) AS cnt FROM module_records WHERE deleted_at IS NULL GROUP BY module_id)";
}

std::string live_record_count_sql(std::string_view module_id_expr) {
    return "(SELECT COUNT(*) FROM module_records r WHERE r.module_id = " + std::string(module_id_expr) +
           " AND r.deleted_at IS NULL)";
}

LiveRecordCounts count_live_records_of_modules(ReadDb& conn, const std::vector<std::int64_t>& module_ids,
                                               const std::string& created_since) {
    LiveRecordCounts counts;
    // Returning early leaves the counts at their initial values and avoids a query with an empty
    // IN list.
    if (module_ids.empty()) return counts;
    std::string placeholders;
    for (std::size_t i = 0; i < module_ids.size(); ++i) {
        if (i) placeholders += ',';
        // ?1 holds created_since, so the ids begin at ?2: three modules give "?2,?3,?4". The bind
        // loop below uses the same offset.
        placeholders += "?" + std::to_string(i + 2);
    }
    sql::Statement st = conn.query(
        "SELECT module_id, COUNT(*), SUM(CASE WHEN created_at >= ?1 THEN 1 ELSE 0 END) "
        "FROM module_records WHERE deleted_at IS NULL AND module_id IN (" + placeholders + ") "
        "GROUP BY module_id");
    st.bind(1, created_since);
    for (std::size_t i = 0; i < module_ids.size(); ++i) st.bind(static_cast<int>(i + 2), module_ids[i]);
    // One row arrives per module that has live records, and the rows are summed into a single
    // total. An id listed twice is still counted once, because IN only tests membership.
    while (st.step()) {
        counts.total += st.i64(1);
        if (!st.is_null(2)) counts.created_since += st.i64(2);
    }
    return counts;
}

// Binned records count as well, and a record the user both created and updated counts once.
std::int64_t count_records_touched_by_user(ReadDb& conn, std::int64_t user_id) {
    sql::Statement st = conn.query("SELECT COUNT(*) FROM module_records WHERE created_by = ?1 OR updated_by = ?1", user_id);
    if (!st.step()) throw sql::Error(SQLITE_NOTFOUND, "no count row");
    return column_integer(st, 0);
}

std::int64_t count_live_records_with_folder(ReadDb& conn) {
    return conn
        .one<std::int64_t>(
            "SELECT COUNT(*) FROM module_records\n                 WHERE folder_path IS NOT NULL AND folder_path != '' AND deleted_at IS NULL")
        .value_or(0);
}

// Column 0 is the module id and column 1 the data, in the order that live_record_module_data
// selects them.
std::optional<LiveRecord> find_live_record(ReadDb& conn, std::int64_t record_id) {
    sql::Statement st = live_record_module_data(conn, record_id);
    if (!st.step()) return std::nullopt;
    return LiveRecord{column_integer(st, 0), column_text(st, 1)};
}

// The module is part of the condition, so a record id from another module gives nothing, just like
// a binned or unknown one.
std::optional<std::string> live_record_data(ReadDb& conn, std::int64_t module_id, std::int64_t record_id) {
    return conn.one<std::string>("SELECT data FROM module_records WHERE id = ?1 AND module_id = ?2 AND deleted_at IS NULL",
                                 record_id, module_id);
}

// The updated_at read here is the version that update_record_data_if_unchanged expects back.
std::optional<RecordVersion> live_record_version(ReadDb& conn, std::int64_t record_id) {
    sql::Statement st = conn.query("SELECT data, updated_at FROM module_records WHERE id = ?1 AND deleted_at IS NULL", record_id);
    if (!st.step()) return std::nullopt;
    return RecordVersion{column_text(st, 0), column_text(st, 1)};
}

// Optimistic check: the row matches only while updated_at still equals the version the caller
// read. If another write has moved it on, or the record was binned meanwhile, no row is changed
// and the other edit survives.
std::int64_t update_record_data_if_unchanged(WriteDb& conn, std::int64_t record_id, const std::string& data,
                                             std::int64_t user_id, const std::string& now, const std::string& version) {
    return conn.exec("UPDATE module_records SET data = ?1, updated_by = ?2, updated_at = ?3 "
                     "WHERE id = ?4 AND updated_at = ?5 AND deleted_at IS NULL",
                     data, user_id, now, record_id, version);
}

// Leaves updated_by as it was and reaches binned records too. The new updated_at makes versions
// read earlier stale.
void rewrite_record_data(WriteDb& conn, std::int64_t record_id, const std::string& data, const std::string& now) {
    conn.exec("UPDATE module_records SET data = ?1, updated_at = ?2 WHERE id = ?3", data, now, record_id);
}

namespace {
// " AND <guarded value> = ?2 AND id != ?3": the other live records holding a text value.
std::string others_holding_condition(std::string_view field_key) {
    // The value is ?2 and the excluded id ?3, the reverse of other_holds below. The comparison
    // converts no types, so a stored number 5 does not equal the bound text "5".
    return " AND " + record_value_sql(field_key, false) + " = ?2 AND id != ?3";
}
}  // namespace

std::vector<IdTextTextRow> live_records_holding(ReadDb& conn, std::int64_t module_id, std::string_view field_key,
                                                const std::string& value) {
    sql::Statement st = conn.query(
        live_records_select_sql("id, data, updated_at", " AND " + record_value_sql(field_key, false) + " = ?2"), module_id,
        value);
    return collect_id_text_text_rows(st);
}

std::int64_t count_other_live_records_holding(ReadDb& conn, std::int64_t module_id, std::string_view field_key,
                                              const std::string& value, std::int64_t except_id) {
    return conn
        .one<std::int64_t>(live_records_select_sql("COUNT(*)", others_holding_condition(field_key)), module_id, value,
                           except_id)
        .value_or(0);
}

// The limit is spliced in as a number, so ?1 to ?3 stay the only parameters. Ordering by id makes
// a limited result repeatable.
sql::Statement other_live_records_holding(ReadDb& conn, std::int64_t module_id, std::string_view field_key,
                                          const std::string& value, std::int64_t except_id, std::int64_t limit) {
    return conn.query(live_records_select_sql("id, data", others_holding_condition(field_key) + " ORDER BY id LIMIT " +
                                                              std::to_string(limit)),
                      module_id, value, except_id);
}

namespace {
// V keeps the type of the bound value, since SQLite does not treat the number 5 and the text "5"
// as equal here. That is why there is one overload for numbers and one for text.
template <class V>
bool other_holds(ReadDb& conn, std::int64_t module_id, std::string_view field_key, std::int64_t exclude_id,
                 const V& value) {
    // Uses the bare expression that the field indexes are built on, so malformed data that gets
    // evaluated raises an error instead of being passed over.
    sql::Statement st(conn, live_records_select_sql("1", " AND id != ?2 AND " + record_value_sql(field_key, true) +
                                                             " = ?3 LIMIT 1"));
    st.bind(1, module_id);
    st.bind(2, exclude_id);
    st.bind(3, value);
    return st.step();
}
}  // namespace

bool other_live_record_holds(ReadDb& conn, std::int64_t module_id, std::string_view field_key,
                             std::int64_t exclude_id, double value) {
    return other_holds(conn, module_id, field_key, exclude_id, value);
}

bool other_live_record_holds(ReadDb& conn, std::int64_t module_id, std::string_view field_key,
                             std::int64_t exclude_id, std::string_view value) {
    return other_holds(conn, module_id, field_key, exclude_id, value);
}

// A missing field and a stored JSON null both count as not held, while an empty string counts as
// held.
bool any_live_record_holds_field(ReadDb& conn, std::int64_t module_id, std::string_view field_key) {
    return conn
        .one<std::int64_t>(
            live_records_select_sql("1", " AND " + record_value_sql(field_key, false) + " IS NOT NULL LIMIT 1"), module_id)
        .has_value();
}

// ["a","b"] counts; ["a"], [] and a plain "a" do not.
std::int64_t count_multi_valued_records(ReadDb& conn, std::int64_t module_id, std::string_view field_key) {
    sql::Statement st = conn.query(live_records_select_sql("COUNT(*)", " AND " + record_type_sql(field_key) +
                                                                           " = 'array' AND " +
                                                                           record_length_sql(field_key) + " > 1"),
                                   module_id);
    if (!st.step()) return 0;
    return column_integer(st, 0);
}

std::vector<IdTextRow> live_records_with_array_at(ReadDb& conn, std::int64_t module_id,
                                                 std::string_view field_key) {
    sql::Statement st =
        conn.query(live_records_select_sql("id, data", " AND " + record_type_sql(field_key) + " = 'array'"), module_id);
    return collect_id_text_rows(st);
}

// Rewrites only live records whose value equals the old text, and the guard in that condition
// keeps malformed data away from json_set. It stamps updated_at but not updated_by.
std::int64_t replace_field_value(WriteDb& conn, std::int64_t module_id, std::string_view field_key,
                                 const std::string& old_value, const std::string& new_value, const std::string& now) {
    const std::string key(field_key);
    return conn.exec("UPDATE module_records SET data = json_set(data, '$." + key + "', ?1), updated_at = ?2 "
                     "WHERE module_id = ?3 AND deleted_at IS NULL AND " + record_value_sql(key, false) + " = ?4",
                     new_value, now, module_id, old_value);
}

std::vector<std::string> live_record_data_without(ReadDb& conn, std::int64_t module_id,
                                                  const std::vector<std::string>& json_paths) {
    // The paths are bound, never spliced.
    std::string expr = "data";
    if (!json_paths.empty()) {
        // Without an ELSE, malformed data yields NULL here, whereas record_data_without_sql
        // returns it unchanged.
        expr = "CASE WHEN json_valid(data) THEN json_remove(data";
        // ?1 is the module id, so two paths become "?2, ?3".
        for (std::size_t i = 0; i < json_paths.size(); ++i) expr += ", ?" + std::to_string(i + 2);
        expr += ") END";
    }
    sql::Statement st(conn, live_records_select_sql(expr, ""));
    st.bind(1, module_id);
    for (std::size_t i = 0; i < json_paths.size(); ++i) st.bind(static_cast<int>(i + 2), json_paths[i]);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

// Newest means the highest id, not the latest edit. The match text follows the FTS query syntax,
// so a badly formed one raises an error.
std::vector<IdTextRow> newest_live_records_matching(ReadDb& conn, std::int64_t module_id,
                                                    const std::string& fts_match, std::int64_t limit) {
    sql::Statement st = conn.query(
        "SELECT id, data FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL AND id IN "
        "(SELECT rowid FROM module_records_fts WHERE module_records_fts MATCH ?2) ORDER BY id DESC LIMIT ?3",
        module_id, fts_match, limit);
    return collect_id_text_rows(st);
}

// Binned records are searched too, so a key stays used after its record is binned and is freed
// only by a purge.
bool submit_key_used(ReadDb& conn, const std::string& submit_key) {
    return conn.one<std::int64_t>("SELECT 1 FROM module_records WHERE submit_key = ?1", submit_key).has_value();
}

// ?3 fills both timestamps, so an unedited submission has equal ones. No user columns are set.
void insert_submitted_record(WriteDb& conn, std::int64_t module_id, const std::string& data,
                             const std::string& now, const std::optional<std::string>& submit_key) {
    conn.exec("INSERT INTO module_records (module_id, data, created_at, updated_at, submit_key) VALUES (?1, ?2, ?3, ?3, ?4)",
              module_id, data, now, submit_key);
}

// Index definitions cannot hold parameters, so the module id is spliced in: module 7 ends in
// "WHERE module_id = 7". Binned rows are covered too, and creation fails if a row of the module
// holds malformed JSON.
void create_field_index(WriteDb& conn, std::int64_t module_id, std::string_view field_key) {
    conn.exec_script("CREATE INDEX " + field_index_name(module_id, field_key) + " ON module_records (" +
                     record_value_sql(field_key, true) + ") WHERE module_id = " + std::to_string(module_id));
}

// Only live records with a value take part, so a binned record does not block its value from
// reuse. Restoring it then fails if a live record has taken that value, and creation fails if live
// duplicates already exist.
void create_unique_field_index(WriteDb& conn, std::int64_t module_id, std::string_view field_key) {
    const std::string expr = record_value_sql(field_key, true);
    conn.exec_script("CREATE UNIQUE INDEX " + unique_field_index_name(module_id, field_key) + " ON module_records (" +
                     expr + ") WHERE module_id = " + std::to_string(module_id) + " AND deleted_at IS NULL AND " + expr +
                     " IS NOT NULL");
}



// ---- Record rows: lists, edits, imports, work and statistics ------------------------------------

// -- Builders of statement text --

std::string_view live_condition() { return "deleted_at IS NULL"; }

std::string_view binned_condition() { return "deleted_at IS NOT NULL"; }

std::string_view records_by_module_index() { return "idx_records_module"; }

// Includes binned records; live_records_of adds the live condition.
std::string all_records_of(std::int64_t module_id) { return "module_id = " + std::to_string(module_id); }

std::string live_records_of(std::int64_t module_id) {
    return all_records_of(module_id) + " AND " + std::string(live_condition());
}

// The module id is an unnumbered parameter, so it must be bound at its position among the other
// "?" of the joined conditions.
std::vector<std::string> live_list_conditions() { return {"module_id = ?", std::string(live_condition())}; }

std::string live_records_in(std::string_view placeholders) {
    return std::string(live_condition()) + " AND module_id IN (" + std::string(placeholders) + ")";
}

// INDEXED BY is a demand, not a hint: SQLite refuses to prepare the statement if the index is
// missing or cannot be used.
std::string select_records_sql(std::string_view columns, std::string_view condition, std::string_view index) {
    std::string sql = "SELECT " + std::string(columns) + " FROM module_records";
    if (!index.empty()) sql += " INDEXED BY " + std::string(index);
    return sql + " WHERE " + std::string(condition);
}

std::string select_live_records_sql(std::string_view columns, std::string_view rest, std::string_view module_param) {
    return select_records_sql(columns, "module_id = " + std::string(module_param) + " AND " + std::string(live_condition())) +
           std::string(rest);
}

// Rests on the rowid in the search table being the record id. The bare id belongs to the
// surrounding query, so no other table there may have a column of that name.
std::string text_match_condition(std::string_view placeholder) {
    return "id IN (SELECT rowid FROM module_records_fts WHERE module_records_fts MATCH " + std::string(placeholder) + ")";
}

// ?1 is the module id, so numbered placeholders start at ?2. Ids of other modules drop out, while
// binned records stay in.
std::string records_of_module_by_ids_sql(std::string_view placeholders) {
    return select_records_sql("id, data", "module_id = ?1 AND id IN (" + std::string(placeholders) + ")");
}

std::string module_record_ids_sql() { return select_records_sql("id", "module_id = ?1"); }

// The expression must be qualified, such as "l.record_id". A bare "id" would mean r.id inside the
// subquery and be true as soon as one live record exists.
std::string live_record_exists_sql(std::string_view record_id) {
    return "EXISTS (SELECT 1 FROM module_records r WHERE r.id = " + std::string(record_id) + " AND r.deleted_at IS NULL)";
}

// Being an inner join, it also drops the rows of the other table whose record is binned or gone.
std::string join_live_record_sql(std::string_view record_id) {
    return "JOIN module_records r ON r.id = " + std::string(record_id) + " AND r.deleted_at IS NULL";
}

// ?1 is the value looked for, so the surrounding statement must not use ?1 for something else.
// Data that is malformed or holds no array there makes the CASE give NULL, for which json_each
// returns no rows and the test is false.
std::string record_array_holds_sql(std::string_view field_key) {
    const std::string path = "'$." + std::string(field_key) + "'";
    return "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(data) THEN CASE WHEN json_type(data, " + path +
           ") = 'array' THEN json_extract(data, " + path + ") END END) WHERE value = ?1)";
}

// With first 3 and count 2 the call becomes "json_remove(data, ?3, ?4)". With count 0 no parameter
// is used, and malformed data is passed through as it is.
std::string record_data_without_sql(int first, std::size_t count) {
    if (count == 0) return "data";
    std::string column = "CASE WHEN json_valid(data) THEN json_remove(data";
    for (std::size_t i = 0; i < count; ++i) column += ", ?" + std::to_string(first + static_cast<int>(i));
    return column + ") ELSE data END";
}

// Turns "json_extract(data,'$.a')" into "json_extract(CASE WHEN json_valid(data) THEN data
// END,'$.a')", so malformed rows give NULL instead of ending the query. Only these two calls on
// the bare column name are found; "r.data" or json_type stay as written. A second run changes
// nothing, as the new text no longer contains the pattern.
std::string with_json_guards(std::string sql) {
    static constexpr std::string_view from[] = {"json_extract(data,", "json_remove(data,"};
    static constexpr std::string_view to[] = {"json_extract(CASE WHEN json_valid(data) THEN data END,",
                                              "json_remove(CASE WHEN json_valid(data) THEN data END,"};
    for (std::size_t k = 0; k < 2; ++k) {
        for (std::size_t pos = sql.find(from[k]); pos != std::string::npos; pos = sql.find(from[k], pos + to[k].size()))
            sql.replace(pos, from[k].size(), to[k]);
    }
    return sql;
}

// Depends on the wording of SQLite's own error message, matched with case.
bool is_malformed_json(const sql::Error& e) { return std::string_view(e.what()).find("malformed JSON") != std::string_view::npos; }

// The inner query finds, counts and sorts ids with their sort keys, so the wide columns are read
// only for the rows of the page. The window count is taken before LIMIT and gives the full total,
// but a page past the end has no rows and so no total. At least one order term is required, or
// ORDER BY would be left empty. Unnumbered parameters are bound in text order: those in the order
// terms, then in where, then limit and offset.
std::string counted_list_page_sql(const std::string& where, const std::vector<OrderTerm>& order) {
    std::string keys, inner_order, outer_order;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string k = "k" + std::to_string(i);
        const std::string dir = order[i].direction.empty() ? "" : " " + order[i].direction;
        keys += ", " + order[i].expr + " AS " + k;
        inner_order += (i ? ", " : "") + k + dir;
        // Terms "created_at DESC" and "id" give "k0 DESC, k1" inside and "p.k0 DESC, p.k1"
        // outside. The order is repeated outside because a join does not promise to keep that of
        // its subquery.
        outer_order += (i ? ", p." : "p.") + k + dir;
    }
    return "SELECT r.id, r.data, r.created_at, r.updated_at, r.folder_path, p.total FROM (SELECT *, COUNT(*) OVER () AS total "
           "FROM (SELECT id" + keys + " FROM module_records WHERE " + where + ") ORDER BY " + inner_order +
           " LIMIT ? OFFSET ?) AS p CROSS JOIN module_records AS r ON r.id = p.id ORDER BY " + outer_order;
}

// -- Reads of one record --

std::optional<std::int64_t> live_record_module(ReadDb& conn, std::int64_t record_id) {
    return conn.one<std::int64_t>("SELECT module_id FROM module_records WHERE id = ?1 AND deleted_at IS NULL", record_id);
}

// Finds binned records as well, unlike live_record_data.
std::optional<std::string> record_data(ReadDb& conn, std::int64_t record_id) {
    return conn.one<std::string>("SELECT data FROM module_records WHERE id = ?1", record_id);
}

sql::Statement live_record_module_data(ReadDb& conn, std::int64_t record_id) {
    return conn.query("SELECT module_id, data FROM module_records WHERE id = ?1 AND deleted_at IS NULL", record_id);
}

// Returns updated_at along with the data, so an edit can later be saved through
// update_record_data_if_unchanged.
sql::Statement live_record_for_edit(ReadDb& conn, std::int64_t record_id) {
    return conn.query("SELECT module_id, data, updated_at FROM module_records WHERE id = ?1 AND deleted_at IS NULL", record_id);
}

sql::Statement live_record_row(ReadDb& conn, std::int64_t record_id) {
    sql::Statement st(conn, "SELECT module_id, data, created_at, updated_at, folder_path FROM module_records "
                            "WHERE id = ?1 AND deleted_at IS NULL");
    st.bind(1, record_id);
    return st;
}

sql::Statement live_record_folder(ReadDb& conn, std::int64_t record_id) {
    sql::Statement st(conn, "SELECT module_id, data, folder_path FROM module_records WHERE id = ?1 AND deleted_at IS NULL");
    st.bind(1, record_id);
    return st;
}

// -- Reads of many records --

sql::Statement live_record_summary(ReadDb& conn, std::int64_t module_id, const std::string& since) {
    // An aggregate without GROUP BY gives one row even for an empty module: the count is 0, the
    // sum and the maximum are NULL.
    return conn.query(
        "SELECT COUNT(*), SUM(CASE WHEN created_at >= ?2 THEN 1 ELSE 0 END), MAX(updated_at) "
        "FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL",
        module_id, since);
}

std::int64_t count_live_records(ReadDb& conn, std::int64_t module_id) {
    return conn.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL", module_id)
        .value_or(0);
}

// These are the rows the guarded expressions turn into NULL. A row whose data is NULL is not
// listed, since json_valid(NULL) is itself NULL.
sql::Statement malformed_live_records(ReadDb& conn, std::int64_t module_id) {
    return conn.query("SELECT id, data FROM module_records WHERE module_id = ?1 AND deleted_at IS NULL AND NOT json_valid(data)",
                      module_id);
}

sql::Statement record_table_columns(ReadDb& conn) {
    return conn.query("SELECT cid, name FROM pragma_table_info('module_records')");
}

// The name must not be null and has to match in case.
bool is_record_table(const char* table) { return std::string_view(table) == "module_records"; }

// -- The recycle bin --

std::int64_t count_binned_records(ReadDb& conn) {
    return conn.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE deleted_at IS NOT NULL").value_or(0);
}

std::int64_t count_binned_records(ReadDb& conn, std::int64_t module_id) {
    return conn.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE module_id = ?1 AND deleted_at IS NOT NULL",
                                  module_id)
        .value_or(0);
}

// The user shown is the one in updated_by, which binning sets. Outer joins keep records whose user
// or module no longer exists, with an empty name or module_gone in its place. The id settles ties
// between equal deletion times, so pages neither repeat nor skip rows while the bin is unchanged.
sql::Statement binned_records_page(ReadDb& conn, std::int64_t limit, std::int64_t offset,
                                   const std::string& module_gone) {
    return conn.query("SELECT r.id, r.module_id, r.data, r.deleted_at, COALESCE(u.display_name, ''), "
                      "COALESCE(m.name, ?3) FROM module_records r LEFT JOIN users u ON u.id = r.updated_by "
                      "LEFT JOIN modules m ON m.id = r.module_id WHERE r.deleted_at IS NOT NULL "
                      "ORDER BY r.deleted_at DESC, r.id DESC LIMIT ?1 OFFSET ?2",
                      limit, offset, module_gone);
}

sql::Statement module_bin_page(ReadDb& conn, std::int64_t module_id, std::int64_t limit, std::int64_t offset) {
    return conn.query("SELECT r.id, r.data, r.deleted_at, COALESCE(u.display_name, '') FROM module_records r "
                      "LEFT JOIN users u ON u.id = r.updated_by WHERE r.module_id = ?1 AND r.deleted_at IS NOT NULL "
                      "ORDER BY r.deleted_at DESC, r.id DESC LIMIT ?2 OFFSET ?3",
                      module_id, limit, offset);
}

// ?1 is the cutoff and ?2 the largest number of ids to fetch, so a purge can work in batches. A
// record binned exactly at the cutoff is not yet expired.
sql::Statement expired_binned_ids_statement(ReadDb& conn) {
    return sql::Statement(conn, "SELECT id FROM module_records WHERE deleted_at IS NOT NULL AND deleted_at < ?1 LIMIT ?2");
}

// -- Writes --

std::int64_t insert_record(WriteDb& conn, std::int64_t module_id, const std::string& data, std::int64_t user_id,
                           const std::string& now) {
    // ?3 and ?4 are used twice, so a new record has the same creator and updater and equal
    // timestamps.
    conn.exec("INSERT INTO module_records (module_id, data, created_by, created_at, updated_by, updated_at) "
              "VALUES (?1, ?2, ?3, ?4, ?3, ?4)",
              module_id, data, user_id, now);
    // Has to be read before another insert on this connection replaces it.
    return conn.last_insert_rowid();
}

// Writes without a version check and also changes binned records; update_live_module_record is
// limited to live ones of a given module.
std::int64_t update_record_data(WriteDb& conn, std::int64_t record_id, const std::string& data,
                                std::int64_t user_id, const std::string& now) {
    return conn.exec("UPDATE module_records SET data = ?1, updated_by = ?2, updated_at = ?3 WHERE id = ?4", data, user_id,
                     now, record_id);
}

std::int64_t update_live_module_record(WriteDb& conn, std::int64_t record_id, std::int64_t module_id,
                                       const std::string& data, std::int64_t user_id, const std::string& now) {
    return conn.exec("UPDATE module_records SET data = ?1, updated_by = ?2, updated_at = ?3 "
                     "WHERE id = ?4 AND module_id = ?5 AND deleted_at IS NULL",
                     data, user_id, now, record_id, module_id);
}

// The parameters differ by form. Clearing takes user, time, record and module as ?1 to ?4; setting
// takes the JSON value first, which moves the others to ?2 to ?5. json(?1) stores the value as
// JSON, so [1,2] becomes an array and not a string, and a text value must arrive with its quotes.
// Records with malformed data are left alone.
sql::Statement set_record_field_statement(WriteDb& conn, std::string_view field_key, bool clearing) {
    const std::string path = "'$." + std::string(field_key) + "'";
    return sql::Statement(conn, clearing ? "UPDATE module_records SET data = json_remove(data, " + path +
                                               "), updated_by = ?1, updated_at = ?2 "
                                               "WHERE id = ?3 AND module_id = ?4 AND deleted_at IS NULL AND json_valid(data)"
                                         : "UPDATE module_records SET data = json_set(data, " + path +
                                               ", json(?1)), updated_by = ?2, updated_at = ?3 "
                                               "WHERE id = ?4 AND module_id = ?5 AND deleted_at IS NULL AND json_valid(data)");
}

void set_record_folder(WriteDb& conn, std::int64_t record_id, const std::string& folder) {
    conn.exec("UPDATE module_records SET folder_path = ?2 WHERE id = ?1", record_id, folder);
}

// A second call matches no row, so the first deletion time, from which expiry is counted, is kept.
// updated_at is not touched.
std::int64_t bin_record(WriteDb& conn, std::int64_t record_id, std::int64_t user_id, const std::string& now) {
    return conn.exec("UPDATE module_records SET deleted_at = ?1, updated_by = ?2 WHERE id = ?3 AND deleted_at IS NULL", now,
                     user_id, record_id);
}

sql::Statement bin_module_record_statement(WriteDb& conn) {
    return sql::Statement(conn, "UPDATE module_records SET deleted_at = ?1, updated_by = ?2 "
                                "WHERE id = ?3 AND module_id = ?4 AND deleted_at IS NULL");
}

// The user is ?1 and the time ?2, the reverse of bin_module_record_statement. The fresh updated_at
// makes versions read before the binning stale.
sql::Statement restore_module_record_statement(WriteDb& conn) {
    return sql::Statement(conn, "UPDATE module_records SET deleted_at = NULL, updated_by = ?1, updated_at = ?2 "
                                "WHERE id = ?3 AND module_id = ?4 AND deleted_at IS NOT NULL");
}

// Only a binned record can be deleted this way; a live one has to be binned first.
sql::Statement purge_module_record_statement(WriteDb& conn) {
    return sql::Statement(conn, "DELETE FROM module_records WHERE id = ?1 AND module_id = ?2 AND deleted_at IS NOT NULL");
}

// Tests the cutoff again, so a record restored after its id was listed as expired is not deleted.
sql::Statement purge_expired_record_statement(WriteDb& conn) {
    return sql::Statement(conn, "DELETE FROM module_records WHERE id = ?1 AND deleted_at IS NOT NULL AND deleted_at < ?2");
}

// Removes live and binned records alike, without passing through the bin.
std::int64_t delete_records_of_module(WriteDb& conn, std::int64_t module_id) {
    return conn.exec("DELETE FROM module_records WHERE module_id = ?1", module_id);
}
