/*
 * Holds the text, SQLite, permission and number helpers that request handlers build on; none keeps
 * state between calls. The text filters walk whole characters through filter_chars and copy the
 * original bytes, and fts_match_expression builds on one of them. The row collectors read through
 * column_text and column_integer, which throw where SQLite would silently convert. Listing order
 * and number parsing are defined for odd input too, so callers need no checks of their own first.
 */
#include "server/helpers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <openssl/rand.h>

#include "common/text.hpp"

std::string truncate_chars(std::string_view s, std::size_t n) { return text::first_chars(s, n); }

// Working byte by byte is enough: the bytes of a multi-byte UTF-8 character are all 0x80 or above
// and cannot be mistaken for a digit. Full-width digits are therefore dropped.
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
        // next_char moves i past the character, so start to i spans its original bytes, which are
        // copied without being encoded again.
        char32_t c = text::next_char(s, i);
        if (keep(c)) out.append(s.substr(start, i - start));
    }
    return out;
}

// The type must be tested before sqlite3_column_text, which would convert a number to text in
// place. The length is asked for after the text, so it fits the UTF-8 form and counts embedded
// zero bytes. The view lasts only until the statement steps on, so callers copy it.
std::string_view column_text(sql::Statement& st, int col) {
    if (st.column_type(col) != SQLITE_TEXT)
        throw sql::Error(SQLITE_MISMATCH, "column " + std::to_string(col) + " is not text");
    const unsigned char* p = sqlite3_column_text(st.handle(), col);
    std::string_view v(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), col)));
    if (!text::is_valid_utf8(v)) throw sql::Error(SQLITE_MISMATCH, "column " + std::to_string(col) + " is not UTF-8");
    return v;
}

// SQLite's own conversion would read NULL as 0; the type test makes it an error instead.
std::int64_t column_integer(sql::Statement& st, int col) {
    if (st.column_type(col) != SQLITE_INTEGER)
        throw sql::Error(SQLITE_MISMATCH, "column " + std::to_string(col) + " is not an integer");
    return st.i64(col);
}

}  // namespace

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
    // The list starts with one empty word, and a new one is opened only when the last has text.
    // Runs of blanks therefore make no empty words, and at most the final one is empty and removed
    // after the loop.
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
    // The star stands outside the quotes, where FTS5 reads it as the prefix operator. For the
    // input ab (c* the cleaned text is ab c and the result is "ab" "c"*.
    if (!out.empty()) out += '*';
    return out;
}

bool is_safe_field_key(std::string_view key) {
    // The length is in bytes, which equals characters here because any non-ASCII byte fails the
    // test below.
    if (key.empty() || key.size() > 32) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string sanitize_file_name(std::string_view s) {
    return filter_chars(s, [](char32_t c) {
        // These ranges are code points, not bytes: 0x80 to 0x9F also occur as inner bytes of
        // ordinary UTF-8 characters, which a byte test would damage. The result is empty when
        // every character is dropped.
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
        // The backslash is escaped too, or one in the input would escape the character after it.
        // For example 5%_a becomes %5\%\_a%, and an empty input becomes %%, which matches any
        // text.
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

std::string random_token() {
    unsigned char bytes[16];
    // RAND_bytes returns 1 only on success; any other result throws, so no token is made from
    // unfilled bytes.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random generator failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
        // High half first, so the byte 0x3f gives "3f" and 16 bytes give 32 characters.
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

std::vector<std::string> json_string_list(const nlohmann::json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& e : array)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

bool can_view_module(const CurrentUser& user, std::int64_t module_id) {
    if (user.role == "admin") return true;
    // The permission must match as a whole string: for module 7 it is "module:7:view", which
    // "module:70:view" does not satisfy.
    std::string key = "module:" + std::to_string(module_id) + ":view";
    return std::find(user.permissions.begin(), user.permissions.end(), key) != user.permissions.end();
}

std::vector<IdTextTextRow> filter_viewable_modules(std::vector<IdTextTextRow> rows, const CurrentUser& user) {
    std::erase_if(rows, [&](const IdTextTextRow& r) { return !can_view_module(user, r.id); });
    return rows;
}

std::vector<IdTextRow> collect_id_text_rows(sql::Statement& st) {
    std::vector<IdTextRow> out;
    while (st.step()) out.push_back({column_integer(st, 0), std::string(column_text(st, 1))});
    return out;
}

std::vector<IdTextTextRow> collect_id_text_text_rows(sql::Statement& st) {
    std::vector<IdTextTextRow> out;
    while (st.step())
        out.push_back({column_integer(st, 0), std::string(column_text(st, 1)), std::string(column_text(st, 2))});
    return out;
}

// An entry that is no object, or lacks a boolean isDir or a string name, counts as a file or as
// having an empty name. Every pair thus stays comparable, as sorting requires.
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
    // When the kinds differ, a comes first exactly if it is the folder; names matter only within
    // one kind.
    if (da != db) return da;
    return name(a) < name(b);
}

void sort_file_entries(std::vector<nlohmann::json>& entries) {
    // Entries that compare equal keep the order they came in.
    std::stable_sort(entries.begin(), entries.end(), file_entry_before);
}

// The product is rounded as a double: 0.125 gives 12.5 and then 0.13, but 1.005 gives slightly
// less than 100.5 and so 1.0.
double round_cents(double x) { return std::round(x * 100.0) / 100.0; }

nlohmann::json finite_json(double x) {
    if (!std::isfinite(x)) return nullptr;
    return x;
}

std::optional<double> parse_plain_decimal(std::string_view s) {
    bool negative = false;
    // The sign is taken off here because from_chars accepts no leading plus; it is put back at the
    // end, so "-0" gives negative zero.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // The grammar first: from_chars alone would also take "inf", "nan" and more.
    auto digits = [&](std::size_t& i) {
        std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    std::size_t i = 0;
    std::size_t mantissa = digits(i);
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits(i);
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // an empty text do not.
    if (mantissa == 0) return std::nullopt;
    bool negative_exponent = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        // The sign is remembered for the range case below, and i++ steps over it in the same
        // expression.
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
        if (digits(i) == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // from_chars leaves v unchanged when out of range, so the exponent's sign picks the result:
    // "1e999" reads as infinity and "1e-999" as zero.
    if (ec == std::errc::result_out_of_range) v = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
    else if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return negative ? -v : v;
}
