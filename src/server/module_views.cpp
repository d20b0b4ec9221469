/*
 * Supports a module's saved views: it turns view rows into JSON, validates JSON text and answers
 * small lookups about modules and views. view_row_json reads by position, so it works only on rows
 * selected with VIEW_COLUMNS. The two check functions report failure by throwing an application
 * error, while the view lookups let sql::Error through and return nothing for an unknown view.
 */
#include "server/module_views.hpp"

#include "server/error.hpp"
#include "server/helpers.hpp"

namespace {

namespace msg {
constexpr const char* module_missing = "模块不存在";
constexpr const char* not_json = " 不是合法 JSON";
}  // namespace msg

// Stored settings may nest one level less than a request body may.
constexpr std::size_t max_settings_depth = 127;

// Accepts every well-formed value and refuses nesting beyond the limit.
class DepthLimitedSax : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Objects and arrays share one counter. The 127th open container passes; the 128th makes this
    // return false, which stops the parse at once.
    bool start_object(std::size_t) override { return ++depth_ <= max_settings_depth; }
    bool key(string_t&) override { return true; }
    bool end_object() override {
        // Closing lowers the count, so siblings do not add up: [[],[]] reaches depth 2, not 3.
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return ++depth_ <= max_settings_depth; }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::size_t depth_ = 0;
};

}  // namespace

// The order is a contract with view_row_json, which reads positions 0 to 10. A column added in the
// middle shifts every later index there.
const char* const VIEW_COLUMNS =
    "id, module_id, name, filters_json, date_ranges_json, hidden_field_ids, grouped_mode, is_default, sort_order, "
    "created_at, updated_at";

ModuleView view_row_json(sql::Statement& st) {
    ModuleView v = nlohmann::json::object();
    v["id"] = read_integer_column(st, 0);
    v["moduleId"] = read_integer_column(st, 1);
    v["name"] = read_text_column(st, 2);
    // The JSON columns go out as the stored text, not as nested values, so a consumer has to parse
    // them itself.
    v["filtersJson"] = read_text_column(st, 3);
    v["dateRangesJson"] = read_text_column(st, 4);
    v["hiddenFieldIds"] = read_text_column(st, 5);
    v["groupedMode"] = read_integer_column(st, 6) != 0;
    v["isDefault"] = read_integer_column(st, 7) != 0;
    v["sortOrder"] = read_integer_column(st, 8);
    v["createdAt"] = read_text_column(st, 9);
    v["updatedAt"] = read_text_column(st, 10);
    return v;
}

void check_module_exists(sql::Connection& conn, std::int64_t module_id) {
    std::int64_t count = 0;
    try {
        // COUNT(*) yields a row holding 0 for an unknown id, so absence shows as a zero count.
        count = conn.one<std::int64_t>("SELECT COUNT(*) FROM modules WHERE id = ?1", module_id).value_or(0);
    } catch (const sql::Error& e) {
        throw app_error_internal(e);
    }
    if (count == 0) throw app_error_not_found(msg::module_missing);
}

void check_json_text(std::string_view text, std::string_view label) {
    // The SAX form builds no document, so deep input is refused while it is being read, before any
    // tree exists. Exceeding the depth limit gives the same message as malformed text.
    DepthLimitedSax sax;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (!ok) throw app_error_bad_request(std::string(label) + msg::not_json);
}

std::int64_t next_view_sort_order(sql::Connection& conn, std::int64_t module_id) {
    // MAX over no rows is NULL, so the first view of a module gets 0 + 1 = 1. With orders 1, 2 and
    // 5 the next is 6; gaps are not filled.
    sql::Statement st = conn.query("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM module_views WHERE module_id = ?1", module_id);
    // An aggregate without GROUP BY returns a row even for an empty table, so a missing row is
    // treated as a database error.
    if (!st.step()) throw sql::Error(SQLITE_ERROR, "module_views: no sort order row");
    return read_integer_column(st, 0);
}

std::optional<std::pair<std::int64_t, std::string>> view_owner_and_name(sql::Connection& conn, std::int64_t view_id) {
    sql::Statement st = conn.query("SELECT module_id, name FROM module_views WHERE id = ?1", view_id);
    if (!st.step()) return std::nullopt;
    return std::make_pair(read_integer_column(st, 0), read_text_column(st, 1));
}

std::optional<std::int64_t> view_owner(sql::Connection& conn, std::int64_t view_id) {
    sql::Statement st = conn.query("SELECT module_id FROM module_views WHERE id = ?1", view_id);
    if (!st.step()) return std::nullopt;
    return read_integer_column(st, 0);
}
