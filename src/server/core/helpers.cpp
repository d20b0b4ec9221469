#include "server/core/helpers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <unistd.h>

#include <openssl/rand.h>
#include <re2/re2.h>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "http/request.hpp"
#include "server/core/error.hpp"

std::string truncate_chars(std::string_view s, std::size_t n) { return text::first_chars(s, n); }

std::string digits_only(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

namespace {

// Copies s keeping the characters for which keep(c) holds; invalid bytes are kept as they are.
template <class Keep>
std::string filter_chars(std::string_view s, Keep keep) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = text::next_char(s, i);
        if (keep(c)) out.append(s.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::string column_text(sql::Statement& st, int col) {
    if (st.column_type(col) != SQLITE_TEXT)
        throw sql::Error(SQLITE_MISMATCH, "column " + std::to_string(col) + " is not text");
    const unsigned char* p = sqlite3_column_text(st.handle(), col);
    std::string_view v(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), col)));
    if (!text::is_valid_utf8(v)) throw sql::Error(SQLITE_MISMATCH, "column " + std::to_string(col) + " is not UTF-8");
    return std::string(v);
}

std::int64_t column_integer(sql::Statement& st, int col) {
    if (st.column_type(col) != SQLITE_INTEGER)
        throw sql::Error(SQLITE_MISMATCH, "column " + std::to_string(col) + " is not an integer");
    return st.i64(col);
}

std::optional<std::string> column_opt_text(sql::Statement& st, int col) {
    if (st.is_null(col)) return std::nullopt;
    return column_text(st, col);
}

std::optional<std::int64_t> column_opt_integer(sql::Statement& st, int col) {
    if (st.is_null(col)) return std::nullopt;
    return column_integer(st, col);
}

std::string sanitize_fts_query(std::string_view s) {
    return filter_chars(s, [](char32_t c) {
        switch (c) {
            case '"': case '(': case ')': case '*': case '.': case ':': case '^': case '~':
                return false;
            default:
                return true;
        }
    });
}

std::string fts_match_expression(std::string_view s) {
    std::string clean = sanitize_fts_query(s);
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < clean.size();) {
        std::size_t start = i;
        char32_t c = text::next_char(clean, i);
        if (text::is_white_space(c)) {
            if (!words.back().empty()) words.emplace_back();
        } else {
            words.back().append(clean, start, i - start);
        }
    }
    if (words.back().empty()) words.pop_back();
    std::string out;
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (w) out += ' ';
        // Quotes are already removed by sanitize_fts_query, so the word needs no escaping.
        out += '"';
        out += words[w];
        out += '"';
    }
    if (!out.empty()) out += '*';
    return out;
}

bool is_safe_field_key(std::string_view key) {
    if (key.empty() || key.size() > 32) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string field_index_name(std::int64_t module_id, std::string_view field_key) {
    return "idx_m" + std::to_string(module_id) + "_" + std::string(field_key);
}

namespace {
bool has_records_index(sql::Connection& conn, const std::string& name) {
    return conn.one<std::int64_t>(
                   "SELECT 1 FROM sqlite_master WHERE type = 'index' AND tbl_name = 'module_records' AND name = ?1", name)
        .has_value();
}
}  // namespace

bool has_field_index(sql::Connection& conn, std::int64_t module_id, std::string_view field_key) {
    return has_records_index(conn, field_index_name(module_id, field_key));
}

std::string unique_field_index_name(std::int64_t module_id, std::string_view field_key) {
    return "uniq_m" + std::to_string(module_id) + "_" + std::string(field_key);
}

bool has_unique_field_index(sql::Connection& conn, std::int64_t module_id, std::string_view field_key) {
    return has_records_index(conn, unique_field_index_name(module_id, field_key));
}

std::string record_field_value_sql(std::string_view field_key, bool indexed) {
    std::string extract = "json_extract(data,'$." + std::string(field_key) + "')";
    if (indexed) return extract;
    return "CASE WHEN json_valid(data) THEN " + extract + " END";
}

std::string record_field_value_sql(sql::Connection& conn, std::int64_t module_id, std::string_view field_key) {
    return record_field_value_sql(field_key, has_field_index(conn, module_id, field_key));
}

void validate_scan_field_key(std::string_view key, std::string_view label) {
    if (!is_safe_field_key(key))
        throw app_error_bad_request(std::string(label) + " 不合法（只允许字母数字下划线，长度 1-32）");
}

std::string sanitize_file_name(std::string_view s) {
    return filter_chars(s, [](char32_t c) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
        switch (c) {
            case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
                return false;
            default:
                return true;
        }
    });
}

std::string escape_like(std::string_view s) {
    std::string out = "%";
    for (char c : s) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

std::string random_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random generator failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

const std::string& json_text_member(const nlohmann::json& obj, const char* key) {
    static const std::string none;
    if (!obj.is_object()) return none;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get_ref<const std::string&>() : none;
}

bool json_true_member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> json_string_list(const nlohmann::json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& e : array)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

bool holds_permission(const CurrentUser& user, std::string_view key) {
    if (user.role == "admin") return true;
    return std::find(user.permissions.begin(), user.permissions.end(), key) != user.permissions.end();
}

bool can_view_module(const CurrentUser& user, std::int64_t module_id) {
    if (user.role == "admin") return true;
    std::string key = "module:" + std::to_string(module_id) + ":view";
    return std::find(user.permissions.begin(), user.permissions.end(), key) != user.permissions.end();
}

std::vector<IdTextTextRow> filter_viewable_modules(std::vector<IdTextTextRow> rows, const CurrentUser& user) {
    std::erase_if(rows, [&](const IdTextTextRow& r) { return !can_view_module(user, r.id); });
    return rows;
}

std::vector<IdTextRow> collect_id_text_rows(sql::Statement& st) {
    std::vector<IdTextRow> out;
    while (st.step()) out.push_back({column_integer(st, 0), column_text(st, 1)});
    return out;
}

std::vector<IdTextTextRow> collect_id_text_text_rows(sql::Statement& st) {
    std::vector<IdTextTextRow> out;
    while (st.step())
        out.push_back({column_integer(st, 0), column_text(st, 1), column_text(st, 2)});
    return out;
}

bool file_entry_before(const nlohmann::json& a, const nlohmann::json& b) {
    auto is_dir = [](const nlohmann::json& x) {
        if (!x.is_object()) return false;
        auto it = x.find("isDir");
        return it != x.end() && it->is_boolean() && it->get<bool>();
    };
    auto name = [](const nlohmann::json& x) -> std::string_view {
        if (!x.is_object()) return {};
        auto it = x.find("name");
        if (it == x.end() || !it->is_string()) return {};
        return it->get_ref<const std::string&>();
    };
    bool da = is_dir(a), db = is_dir(b);
    if (da != db) return da;
    return name(a) < name(b);
}

void sort_file_entries(std::vector<nlohmann::json>& entries) {
    std::stable_sort(entries.begin(), entries.end(), file_entry_before);
}

double round_cents(double x) { return std::round(x * 100.0) / 100.0; }

nlohmann::json finite_json(double x) {
    if (!std::isfinite(x)) return nullptr;
    return x;
}

std::optional<std::int64_t> json_integer_i64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// ---- Dates read from register values --------------------------------------------------------

namespace {

// ASCII digits with one optional leading "+", as a number; nothing otherwise (also when empty).
std::optional<std::int64_t> plain_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Whether (month, day) of today comes before the given (month, day).
bool before_in_year(std::int64_t today_month, std::int64_t today_day, std::int64_t month, std::int64_t day) {
    return today_month < month || (today_month == month && today_day < day);
}

}  // namespace

std::optional<IdcardBirth> read_idcard_birth(std::string_view idcard) {
    if (idcard.size() < 14) return std::nullopt;
    auto year = plain_unsigned(idcard.substr(6, 4));
    auto month = plain_unsigned(idcard.substr(10, 2));
    auto day = plain_unsigned(idcard.substr(12, 2));
    if (!year || !month || !day) return std::nullopt;
    return IdcardBirth{*year, *month, *day};
}

std::optional<std::int64_t> idcard_age_years(std::string_view idcard, std::int64_t today_year,
                                             std::int64_t today_month, std::int64_t today_day) {
    auto birth = read_idcard_birth(idcard);
    if (!birth || birth->year == 0 || birth->month == 0 || birth->day == 0) return std::nullopt;
    std::int64_t years = today_year - birth->year;
    if (before_in_year(today_month, today_day, birth->month, birth->day)) {
        if (years == 0) return std::nullopt;
        --years;
    }
    if (years < 0 || years > 130) return std::nullopt;
    return years;
}

std::optional<std::int64_t> party_age_years(std::string_view text, std::int64_t today_year,
                                            std::int64_t today_month, std::int64_t today_day) {
    // \d and \s in their Unicode meaning: RE2's own \d and \s are ASCII only. The blank class is
    // exactly the White_Space property.
    static const re2::RE2 pattern(
        R"(^(\p{Nd}{4})[-/.年]?[\t\n\x{0B}\f\r\x{85}\p{Z}]*(\p{Nd}{1,2})?[-/.月]?[\t\n\x{0B}\f\r\x{85}\p{Z}]*(\p{Nd}{1,2})?)");
    re2::StringPiece groups[4];
    re2::StringPiece input(text.data(), text.size());
    if (!pattern.Match(input, 0, input.size(), re2::RE2::ANCHOR_START, groups, 4)) return std::nullopt;
    auto year = plain_unsigned(std::string_view(groups[1].data(), groups[1].size()));
    if (!year) return std::nullopt;
    auto part = [&](int g) -> std::int64_t {
        if (groups[g].data() == nullptr) return 1;
        auto v = plain_unsigned(std::string_view(groups[g].data(), groups[g].size()));
        return v && *v != 0 ? *v : 1;
    };
    std::int64_t month = part(2);
    std::int64_t day = part(3);
    if (today_year < *year) return std::nullopt;
    std::int64_t years = today_year - *year;
    if (before_in_year(today_month, today_day, month, day) && years > 0) --years;
    return years;
}

// ---- Canonical Base64 -----------------------------------------------------------------------

namespace {

constexpr signed char base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<signed char>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<signed char>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<signed char>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Base64Decoded decode_canonical_base64(std::string_view text, std::size_t max_bytes) {
    Base64Decoded out;
    if (text.size() % 4 != 0) return out;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_chars = text.size() - pad;
    for (std::size_t i = 0; i < data_chars; ++i)
        if (base64_value(static_cast<unsigned char>(text[i])) < 0) return out;
    if (pad > 0) {
        // The bits of the last data character that carry no byte must be zero.
        signed char last = base64_value(static_cast<unsigned char>(text[data_chars - 1]));
        if ((pad == 1 && (last & 0x03) != 0) || (pad == 2 && (last & 0x0F) != 0)) return out;
    }
    const std::size_t size = text.size() / 4 * 3 - pad;
    if (size > max_bytes) {
        out.status = Base64Decoded::Status::too_large;
        return out;
    }
    out.bytes.resize(size);
    std::size_t o = 0;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.bytes[o++] = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    out.status = Base64Decoded::Status::ok;
    return out;
}

// ---- Whole files ------------------------------------------------------------------------------

std::optional<std::string> read_file_bytes(const std::filesystem::path& file, std::string& error) {
    std::error_code ec;
    auto bytes = file_io::read_file(file, ec);
    if (!bytes) error = ec.message();
    return bytes;
}

void replace_file_contents(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::path temp = file;
    temp += ".tmp-" + random_token().substr(0, 12);
    if (auto ec = file_io::replace_file(file, bytes, 0666, temp))
        throw std::system_error(ec, "cannot write " + file.string());
}

void require_object_member(const nlohmann::json& value, std::string_view key) {
    if (value.is_object()) return;
    std::string kind = value.is_null()      ? "null"
                       : value.is_array()   ? "sequence"
                       : value.is_string()  ? "string " + value.dump()
                       : value.is_boolean() ? "boolean `" + value.dump() + "`"
                                            : "number " + value.dump();
    throw http::Rejection{422, "Failed to deserialize the JSON body into the target type: " + std::string(key) +
                                   ": invalid type: " + kind + ", expected a map"};
}
