/*
 * Keeps land outlines in the field_plots table and serves them as JSON. Creating and replacing
 * take the same path: authentication, decoding of the body, the administrator check,
 * validate_field_plot, field_plot_points_text, then one write under the database lock. A check
 * that fails throws before the lock is taken, so nothing is written. Points are stored as JSON
 * text and parsed again by field_plot_row when plots are listed, which needs authentication but no
 * administrator role.
 */
#include "server/dues/field_plots.hpp"

#include <cmath>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/roles.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/state.hpp"

namespace {

namespace msg {
constexpr const char* bad_label = "地块名长度需为 1-32 字";
constexpr const char* bad_points = "地块边界数据格式不正确";
constexpr const char* too_few_points = "地块至少需要 3 个边界点";
constexpr const char* bad_point = "每个边界点必须是 [经度, 纬度] 数字数组";
constexpr const char* points_unwritable = "地块边界数据无法序列化";
constexpr const char* plot_missing = "地块不存在";
}  // namespace msg

constexpr std::size_t max_label_chars = 32;
constexpr std::size_t min_points = 3;

// field_plot_row reads these columns by position, 0 for id up to 9 for updated_at, so a change of
// order here must be repeated there.
constexpr const char* plot_columns =
    "id, label, points, color, area_mu, remark, module_id, record_id, created_at, updated_at";

// Strict column readers: a stored value of another type makes the row unconvertible (the 500).
std::int64_t int_col(const sql::Statement& st, int col) {
    if (st.column_type(col) != SQLITE_INTEGER) throw sql::Error(SQLITE_MISMATCH, "field_plots: integer column expected");
    return st.i64(col);
}
std::string text_col(const sql::Statement& st, int col) {
    if (st.column_type(col) != SQLITE_TEXT) throw sql::Error(SQLITE_MISMATCH, "field_plots: text column expected");
    return st.text(col);
}
nlohmann::json opt_int_col(const sql::Statement& st, int col) {
    if (st.is_null(col)) return nullptr;
    return int_col(st, col);
}
nlohmann::json opt_text_col(const sql::Statement& st, int col) {
    if (st.is_null(col)) return nullptr;
    return text_col(st, col);
}
nlohmann::json opt_real_col(const sql::Statement& st, int col) {
    int type = st.column_type(col);
    if (type == SQLITE_NULL) return nullptr;
    // An integer passes too and is served as a double; text or a blob throws.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        throw sql::Error(SQLITE_MISMATCH, "field_plots: real column expected");
    return st.f64(col);
}

nlohmann::json field_plot_row(const sql::Statement& st) {
    // The parser is told not to throw, so broken JSON gives a discarded value that becomes null.
    // One bad outline thus leaves the rest of the list readable, while a column of the wrong type
    // still throws.
    nlohmann::json points = nlohmann::json::parse(text_col(st, 2), nullptr, false);
    if (points.is_discarded()) points = nullptr;
    return {{"id", int_col(st, 0)},           {"label", text_col(st, 1)},    {"points", std::move(points)},
            {"color", text_col(st, 3)},       {"areaMu", opt_real_col(st, 4)}, {"remark", opt_text_col(st, 5)},
            {"moduleId", opt_int_col(st, 6)}, {"recordId", opt_int_col(st, 7)}, {"createdAt", text_col(st, 8)},
            {"updatedAt", text_col(st, 9)}};
}

// Walks arrays and objects down to their leaves. Integers, strings, booleans and null count as
// finite, because only floating-point numbers can be infinite or NaN.
bool all_numbers_finite(const nlohmann::json& j) {
    if (j.is_number_float()) return std::isfinite(j.get<double>());
    if (j.is_structured())
        for (const auto& e : j)
            if (!all_numbers_finite(e)) return false;
    return true;
}

}  // namespace

std::string validate_field_plot(const FieldPlotReq& req) {
    std::string label = text::trim(req.label);
    // Counted after trimming, so a label of blanks has length 0 and is refused, and blanks around
    // a 32-character label do no harm.
    std::size_t chars = text::char_count(label);
    if (chars < 1 || chars > max_label_chars) throw app_error_bad_request(msg::bad_label);
    if (!req.points.is_array()) throw app_error_bad_request(msg::bad_points);
    if (req.points.size() < min_points) throw app_error_bad_request(msg::too_few_points);
    for (const nlohmann::json& point : req.points) {
        if (!point.is_array()) throw app_error_bad_request(msg::bad_points);
        // The size test must stay first: indexing a const JSON array past its end is undefined,
        // and for [116.4] the short circuit keeps point[1] from being read.
        if (point.size() != 2 || !point[0].is_number() || !point[1].is_number())
            throw app_error_bad_request(msg::bad_point);
    }
    return label;
}

std::string field_plot_points_text(const nlohmann::json& points) {
    // A non-finite number would be written as null and no longer be a point.
    if (!all_numbers_finite(points)) throw app_error_bad_request(msg::points_unwritable);
    return dump_json(points);
}

http::Response list_field_plots(AppState& state, http::Request& req) {
    authenticate_request(state, req);
    nlohmann::json plots = nlohmann::json::array();
    {
        // The block ends the use of the read handle before the reply is built.
        auto db = state.read_db();
        sql::Statement st =
            db->query(std::string("SELECT ") + plot_columns + " FROM field_plots ORDER BY updated_at DESC, id");
        while (st.step()) plots.push_back(field_plot_row(st));
    }
    return http::json_reply(nlohmann::json{{"plots", std::move(plots)}});
}

http::Response create_field_plot(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    FieldPlotReq body = req.json<FieldPlotReq>();
    // The role is checked after the body is decoded, so a body that cannot be decoded fails with
    // the decoding error whoever sent it.
    require_admin(user);
    std::string label = validate_field_plot(body);
    std::string points = field_plot_points_text(body.points);
    std::string now = now_timestamp();

    std::int64_t id = 0;
    {
        auto db = state.lock_db();
        // ?9 is bound once and used twice, so a new plot starts with equal created_at and
        // updated_at.
        db->exec(
            "INSERT INTO field_plots (label, points, color, area_mu, remark, module_id, record_id, created_by, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
            label, points, body.color, body.area_mu, body.remark, body.module_id, body.record_id, user.id, now);
        // Read while the lock is still held; after its release another insert could change the
        // connection's last row id.
        id = db->last_insert_rowid();
    }
    return http::json_reply(nlohmann::json{{"id", id}});
}

http::Response update_field_plot(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    FieldPlotReq body = req.json<FieldPlotReq>();
    require_admin(user);
    std::string label = validate_field_plot(body);
    std::string points = field_plot_points_text(body.points);

    {
        auto db = state.lock_db();
        // The body replaces the whole plot: a key left out takes its default again.
        std::int64_t changed = db->exec(
            "UPDATE field_plots SET label = ?1, points = ?2, color = ?3, area_mu = ?4, remark = ?5, module_id = ?6, "
            "record_id = ?7, updated_at = ?8 WHERE id = ?9",
            label, points, body.color, body.area_mu, body.remark, body.module_id, body.record_id, now_timestamp(), id);
        // SQLite counts a matched row as changed even when its values stay the same, so zero means
        // that no plot has this id.
        if (changed == 0) throw app_error_not_found(msg::plot_missing);
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}

http::Response delete_field_plot(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    std::int64_t id = req.path_param<std::int64_t>("id");
    require_admin(user);
    {
        auto db = state.lock_db();
        // Deleting the same id a second time removes no row and is answered as not found.
        if (db->exec("DELETE FROM field_plots WHERE id = ?1", id) == 0) throw app_error_not_found(msg::plot_missing);
    }
    return http::json_reply(nlohmann::json{{"ok", true}});
}
