/*
 * Turns submitted record values into the forms records store, and refuses those that do not fit
 * their field. validate_record_data walks the module's fields, skips computed and empty ones,
 * passes each remaining value to coerce_field_value, and tests unique fields on the result through
 * value_taken. The per-type checks hold no state, so a caller may use them singly, while refusals
 * leave as exceptions carrying the field's name. The order matters: emptiness is settled before
 * coercion, and coercion before the duplicate test, so that two spellings of one value compare as
 * one.
 */
#include "server/modules/field_values.hpp"

#include <algorithm>
#include <cmath>

#include <unicode/uchar.h>

#include "common/json_values.hpp"
#include "common/sql_rows.hpp"
#include "common/text.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/modules/field_types.hpp"

// Dashes are let through without being counted and may stand anywhere, so "010-1234567" passes
// with 10 digits. A space, a "+" or an extension mark refuses the whole text.
bool is_valid_phone(std::string_view s) {
    std::size_t digits = 0;
    for (char c : s) {
        if (c >= '0' && c <= '9') ++digits;
        else if (c != '-') return false;
    }
    return digits >= 7 && digits <= 12;
}

// The length is in bytes, which equals characters here because anything but ASCII then fails the
// digit tests. The lower-case x matters only to callers that skip normalize_idcard, which would
// have upper-cased it.
bool is_valid_idcard(std::string_view s) {
    if (s.size() != 18) return false;
    for (std::size_t i = 0; i < 17; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    char last = s[17];
    return (last >= '0' && last <= '9') || last == 'X' || last == 'x';
}

// Works by code point, since a fullwidth X takes three bytes in UTF-8. "1234 567x" becomes
// "1234567X". Length and digits are not looked at, so callers follow up with is_valid_idcard.
std::string normalize_idcard(std::string_view s) {
    std::string trimmed = text::trim(s);
    std::string out;
    out.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size();) {
        char32_t c = text::next_char(trimmed, i);
        // Upper-casing alone would leave the fullwidth letter outside ASCII, and is_valid_idcard
        // would then refuse it.
        if (c == U'\uFF38' || c == U'\uFF58') c = U'X';
        if (text::is_white_space(c)) continue;
        text::append_utf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
    }
    return out;
}

namespace {

// Reads 1 to max_digits ASCII digits at s[i] (any number when max_digits is 0) into value;
// false when there is none, too many, or the value overflows.
bool read_number(std::string_view s, std::size_t& i, std::size_t max_digits, std::int64_t& value) {
    std::size_t start = i;
    value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        int d = s[i] - '0';
        // Tested before multiplying, because signed overflow is undefined. With value
        // 922337203685477580 a digit 7 still fits and gives INT64_MAX, while a digit 8 is refused.
        if (value > (INT64_MAX - d) / 10) return false;
        value = value * 10 + d;
        ++i;
    }
    // The limit is applied to the whole run of digits: "123" with a limit of 2 fails, it is not
    // read as 12 with a 3 left over. On failure i has already moved, so a caller must give up and
    // not try another reading from it.
    std::size_t n = i - start;
    return n >= 1 && (max_digits == 0 || n <= max_digits);
}

}  // namespace

// Reads strictly left to right, with i as the shared position that each read_number call advances.
// "2024-2-9" gives {2024, 2, 9}, "12024-01-01" fails for its five-digit year, and "+12024-01-01"
// reads, because a sign lifts the length limit.
std::optional<CivilDate> parse_ymd(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    bool signed_year = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        signed_year = true;
        ++i;
    }
    std::int64_t year = 0, month = 0, day = 0;
    if (!read_number(s, i, signed_year ? 0 : 4, year)) return std::nullopt;
    if (i >= s.size() || s[i] != '-') return std::nullopt;
    ++i;
    if (!read_number(s, i, 2, month)) return std::nullopt;
    if (i >= s.size() || s[i] != '-') return std::nullopt;
    ++i;
    if (!read_number(s, i, 2, day)) return std::nullopt;
    // Anything behind the day refuses the text, so "2024-01-01 10:00" is not taken as a date.
    if (i != s.size()) return std::nullopt;
    if (negative) year = -year;
    // Two digits can still spell 0 or 99, so the plain ranges are tested first and is_real_date is
    // asked only about a month from 1 to 12.
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    if (!is_real_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) return std::nullopt;
    return CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
}

// ---- Record values -----------------------------------------------------------------------------

namespace {

// The texts the browser shows, in one place. "{}" stands for the field's name.
namespace msg {
constexpr const char* required = "「{}」为必填项";
constexpr const char* duplicate = "「{}」已存在相同的值，不能重复";
constexpr const char* bad_format = "「{}」格式不正确";
constexpr const char* too_long = "「{}」长度不能超过 500 字";
constexpr const char* not_number = "「{}」必须是数字";
constexpr const char* bad_date = "「{}」日期格式应为 YYYY-MM-DD";
constexpr const char* bad_idcard = "「{}」身份证号格式不对（需 18 位，前 17 位是数字，末位是数字或 X）";
constexpr const char* bad_phone = "「{}」电话号码格式不正确";
constexpr const char* not_option = "「{}」的值不在可选项中";
constexpr const char* unknown_type = "未知字段类型";
constexpr const char* file_not_array = "「{}」格式不正确,应为数组";
constexpr const char* file_too_many = "「{}」单字段最多 20 个文件";
constexpr const char* file_not_object = "「{}」每项必须是对象";
constexpr const char* file_no_name = "「{}」缺少 name";
constexpr const char* file_no_data = "「{}」缺少 dataUrl";
constexpr const char* file_name_length = "「{}」文件名长度需 1-200 字";
constexpr const char* file_name_chars = "「{}」文件名包含非法字符(/ \\ 控制字符)";
constexpr const char* url_scheme = "「{}」dataUrl 格式应为 data:<mime>;base64,...";
constexpr const char* url_comma = "「{}」dataUrl 缺少逗号分隔";
constexpr const char* url_base64 = "「{}」dataUrl 必须是 base64 编码";
constexpr const char* file_type = "「{}」不支持的文件类型 {}(只允许图片/PDF/Word/Excel)";
constexpr const char* file_mime = "「{}」mime 字段与 dataUrl 实际类型不匹配";
constexpr const char* file_size = "「{}」单文件不能超过 5 MB";
constexpr const char* file_total = "「{}」总大小不能超过 20 MB";
}  // namespace msg

constexpr std::size_t max_text_chars = record_text_max_chars;
// Lies below 2^53 (9007199254740992), so each whole double under it is exact and converts to a
// 64-bit integer without loss.
constexpr double integer_bound = 9e15;
constexpr std::size_t max_files = record_field_max_files;
constexpr std::uint64_t max_file_bytes = record_file_max_bytes;
constexpr std::uint64_t max_field_bytes = record_field_max_file_bytes;
constexpr std::size_t max_file_name_chars = record_file_name_max_chars;
// Compared for equality with the lower-cased type from split_data_url, so entries must be lower
// case. A type with a parameter, as in "image/png;name=a", matches none of them.
constexpr std::string_view allowed_mimes[] = {
    "image/png", "image/jpeg", "image/jpg", "image/gif", "image/webp", "image/bmp", "application/pdf",
    "application/msword", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.ms-excel", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
};

// A message with "{}" replaced by the field's name (and a second "{}" by extra).
AppError refusal(const char* text, const std::string& name, const std::string& extra = {}) {
    std::string out = text;
    if (auto p = out.find("{}"); p != std::string::npos) out.replace(p, 2, name);
    if (auto p = out.find("{}"); p != std::string::npos) out.replace(p, 2, extra);
    return app_error_bad_request(std::move(out));
}

// A submitted value read as text: a text trimmed, any other kind "".
std::string trimmed_text_or_empty(const nlohmann::json& v) { return v.is_string() ? text::trim(v.get_ref<const std::string&>()) : ""; }

// Needs decoded code points, not bytes: 0x80 to 0x9F are ordinary continuation bytes inside UTF-8
// text such as Chinese file names.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Checks the items in order and rebuilds each from four members, so anything else the client sent
// with a file is dropped, a size of its own included. One bad item refuses the whole field.
nlohmann::json coerce_file_value(const std::string& name, const nlohmann::json& value) {
    if (!value.is_array()) throw refusal(msg::file_not_array, name);
    if (value.size() > max_files) throw refusal(msg::file_too_many, name);
    std::uint64_t total = 0;
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : value) {
        if (!item.is_object()) throw refusal(msg::file_not_object, name);
        auto n = item.find("name");
        if (n == item.end() || !n->is_string()) throw refusal(msg::file_no_name, name);
        std::string mime = json_text_member(item, "mime");
        auto url = item.find("dataUrl");
        if (url == item.end() || !url->is_string()) throw refusal(msg::file_no_data, name);
        std::string file_name = text::trim(n->get_ref<const std::string&>());
        // Counted after trimming, so a name of white space alone has 0 characters and is refused.
        // The trimmed name is also the one stored.
        std::size_t chars = text::char_count(file_name);
        if (chars < 1 || chars > max_file_name_chars) throw refusal(msg::file_name_length, name);
        for (std::size_t i = 0; i < file_name.size();) {
            char32_t c = text::next_char(file_name, i);
            if (c == '/' || c == '\\' || is_control(c)) throw refusal(msg::file_name_chars, name);
        }
        const std::string& data_url = url->get_ref<const std::string&>();
        DataUrlParts parts = split_data_url(data_url);
        switch (parts.fault) {
            case DataUrlParts::Fault::no_scheme: throw refusal(msg::url_scheme, name);
            case DataUrlParts::Fault::no_comma: throw refusal(msg::url_comma, name);
            case DataUrlParts::Fault::not_base64: throw refusal(msg::url_base64, name);
            case DataUrlParts::Fault::none: break;
        }
        if (std::find(std::begin(allowed_mimes), std::end(allowed_mimes), parts.mime) == std::end(allowed_mimes))
            throw refusal(msg::file_type, name, parts.mime);
        // The item's own mime is optional. When given it must match the URL's type apart from
        // ASCII case, and the stored mime is taken from the URL either way.
        if (!mime.empty() && text::ascii_lower(mime) != parts.mime) throw refusal(msg::file_mime, name);
        // Four Base64 characters carry three bytes, so the size follows from the length without
        // decoding. Padding is counted as content: "QUJD" gives 3, and so does "QQ==", which
        // decodes to one byte. The limits below and the stored size use this figure.
        std::uint64_t size = static_cast<std::uint64_t>(parts.content.size()) * 3 / 4;
        if (size > max_file_bytes) throw refusal(msg::file_size, name);
        // Summed as the loop goes, so the refusal comes at the file that crosses the limit. Four
        // files of 5242880 bytes make exactly 20971520 and still pass; one more byte does not.
        total += size;
        if (total > max_field_bytes) throw refusal(msg::file_total, name);
        items.push_back({{"dataUrl", data_url}, {"mime", parts.mime}, {"name", file_name}, {"size", size}});
    }
    return items;
}

// Takes a JSON number or a text that reads as a decimal. A boolean, an array or an object is
// refused, never turned into 0 or 1.
nlohmann::json coerce_number(const std::string& name, const nlohmann::json& value) {
    double x = 0;
    if (value.is_number()) {
        x = value.get<double>();
    } else if (value.is_string()) {
        auto parsed = text::parse_decimal(text::trim(value.get_ref<const std::string&>()), true);
        if (!parsed) throw refusal(msg::not_number, name);
        x = *parsed;
    } else {
        throw refusal(msg::not_number, name);
    }
    // JSON has no way to write an infinity or a NaN, so such a value comes back as null and not as
    // a refusal.
    if (!std::isfinite(x)) return nullptr;
    return stored_number(x);
}

// Whether another live record of the module holds the value under key (records in the bin never
// clash). A failing query, or a key that may not stand in SQL, counts as no clash.
bool value_taken(ReadDb& conn, std::int64_t module_id, const std::string& key, const nlohmann::json& value,
                 std::int64_t exclude_id, const ClaimedValues* claimed) {
    // When the caller's table has an entry for this key, it alone decides and the database is not
    // asked; a key without an entry falls through to the query. A value held by exclude_id is the
    // record's own and no clash, so a record can be saved again unchanged.
    if (claimed && !claimed->empty()) {
        if (auto entry = claimed->find(key); entry != claimed->end()) {
            auto it = entry->second.find(value_as_text(value));
            return it != entry->second.end() && it->second != exclude_id;
        }
    }
    if (!is_safe_field_key(key)) return false;
    try {
        // Compared as the field's unique index compares: a number by its value, a boolean as the
        // integer it is held as, anything else by its uniqueness text.
        if (value.is_number()) return other_live_record_holds(conn, module_id, key, exclude_id, value.get<double>());
        if (value.is_boolean()) return other_live_record_holds(conn, module_id, key, exclude_id, value.get<bool>() ? 1.0 : 0.0);
        // The view points into a temporary string that lives until the end of this statement.
        // Keeping the view in a variable first would leave it dangling.
        return other_live_record_holds(conn, module_id, key, exclude_id, std::string_view(value_as_text(value)));
    } catch (const sql::Error&) {
        return false;
    }
}

}  // namespace

// 3.0 becomes the integer 3, while 2.5 and 1e16 stay doubles. One form per value is what lets
// value_as_text compare numbers by their JSON text. The bound is tested first because casting a
// larger double could overflow.
nlohmann::json stored_number(double x) {
    if (std::fabs(x) < integer_bound && x == std::trunc(x)) return static_cast<std::int64_t>(x);
    return x;
}

std::string record_data_text(const nlohmann::json& data) {
    // With the library's default handler, dump throws on invalid UTF-8; replace writes a
    // substitute character, so one bad byte does not make the save fail.
    return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// false and 0 are not empty, so they satisfy a required field. Neither is an empty object, which
// goes on to coercion and is judged there.
bool is_empty_value(const nlohmann::json* v) {
    if (!v || v->is_null()) return true;
    if (v->is_string()) return text::trim(v->get_ref<const std::string&>()).empty();
    if (v->is_array()) return v->empty();
    return false;
}

// The number 1, the text "1" and true all give "1". ClaimedValues keeps a table per field key, so
// values of different fields do not meet in it.
std::string value_as_text(const nlohmann::json& v) {
    if (v.is_string()) return std::string(text_before_nul(v.get_ref<const std::string&>()));
    if (v.is_number()) return v.dump();
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_structured()) return record_data_text(v);
    return {};
}

// Entries that are not texts are skipped, and a missing list gives an empty one, against which
// coerce_field_value refuses every choice.
std::vector<std::string> field_options(const nlohmann::json& field) {
    std::vector<std::string> out;
    auto it = field.find("options");
    if (it == field.end() || !it->is_array()) return out;
    for (const auto& o : *it)
        if (o.is_string()) out.push_back(o.get<std::string>());
    return out;
}

// Expects a value that is_empty_value has already let through. In the branches that use
// trimmed_text_or_empty, a value of the wrong kind turns into "" and is refused by the type's own
// check, so a number sent to a date field gets the date message.
nlohmann::json coerce_field_value(const nlohmann::json& field, const nlohmann::json& value) {
    const std::string name = json_text_member(field, "name");
    const std::optional<FieldKind> kind = field_kind_of(field);
    if (!kind) throw app_error_bad_request(msg::unknown_type);
    switch (*kind) {
        case FieldKind::text:
        case FieldKind::address: {
            // Numbers and booleans are accepted and written out: 12.5 becomes "12.5" and true
            // becomes "是". The length limit applies to the result.
            std::string t;
            if (value.is_string()) t = text::trim(value.get_ref<const std::string&>());
            else if (value.is_number()) t = value.dump();
            else if (value.is_boolean()) t = value.get<bool>() ? "是" : "否";
            else throw refusal(msg::bad_format, name);
            if (text::char_count(t) > max_text_chars) throw refusal(msg::too_long, name);
            return t;
        }
        case FieldKind::number: return coerce_number(name, value);
        case FieldKind::date: {
            std::string t = trimmed_text_or_empty(value);
            if (!parse_ymd(t)) throw refusal(msg::bad_date, name);
            // The text is stored as typed, so "2024-2-9" keeps its single digits. Code that
            // compares stored dates as texts cannot count on padding.
            return t;
        }
        case FieldKind::idcard: {
            // Normalised before the check, so a number pasted with spaces or a lower-case x is
            // accepted and stored in one spelling.
            std::string t = normalize_idcard(value.is_string() ? value.get_ref<const std::string&>() : std::string());
            if (!is_valid_idcard(t)) throw refusal(msg::bad_idcard, name);
            return t;
        }
        case FieldKind::phone: {
            std::string t = trimmed_text_or_empty(value);
            if (!is_valid_phone(t)) throw refusal(msg::bad_phone, name);
            return t;
        }
        case FieldKind::select: {
            std::string t = trimmed_text_or_empty(value);
            // Only the value is trimmed here. It can match because clean_options trims the options
            // when the field is saved.
            auto options = field_options(field);
            if (std::find(options.begin(), options.end(), t) == options.end()) throw refusal(msg::not_option, name);
            return t;
        }
        case FieldKind::multiselect: {
            if (!value.is_array()) throw refusal(msg::bad_format, name);
            auto options = field_options(field);
            nlohmann::json taken = nlohmann::json::array();
            for (const auto& e : value) {
                std::string t = trimmed_text_or_empty(e);
                if (std::find(options.begin(), options.end(), t) == options.end()) throw refusal(msg::not_option, name);
                // A repeated choice is dropped and not refused, and the first position counts:
                // ["B", "A", "B"] is stored as ["B", "A"].
                if (std::find(taken.begin(), taken.end(), t) == taken.end()) taken.push_back(t);
            }
            return taken;
        }
        case FieldKind::boolean:
            if (!value.is_boolean()) throw refusal(msg::bad_format, name);
            return value;
        case FieldKind::file: return coerce_file_value(name, value);
        case FieldKind::computed: break;  // has no value of its own to submit
    }
    throw app_error_bad_request(msg::unknown_type);
}

// Led by the field list, not by the submitted object, so keys that belong to none of the given
// fields never reach the stored text. Data that is not an object reads as having no values:
// required fields refuse it, and otherwise the result is "{}".
std::string validate_record_data(ReadDb& conn, std::int64_t module_id, const std::vector<nlohmann::json>& fields,
                                 const nlohmann::json& data, std::int64_t exclude_record_id, const ClaimedValues* claimed) {
    nlohmann::json result = nlohmann::json::object();
    for (const auto& field : fields) {
        const std::string key = json_text_member(field, "fieldKey");
        const std::string name = json_text_member(field, "name");
        if (is_computed_type(json_text_member(field, "fieldType"))) continue;
        const nlohmann::json* value = nullptr;
        if (data.is_object())
            if (auto it = data.find(key); it != data.end()) value = &*it;
        // An empty value leaves its key out of the result instead of storing null or "". It also
        // skips the duplicate test, so many records may leave a unique field empty.
        if (is_empty_value(value)) {
            if (json_true_member(field, "required")) throw refusal(msg::required, name);
            continue;
        }
        nlohmann::json normalised = coerce_field_value(field, *value);
        // Compares the normalised form, so an ID number typed with x clashes with one stored with
        // X. Fields that are not unique cost no query.
        if (json_true_member(field, "isUnique") && value_taken(conn, module_id, key, normalised, exclude_record_id, claimed))
            throw refusal(msg::duplicate, name);
        result[key] = std::move(normalised);
    }
    return record_data_text(result);
}

// ---- File values -------------------------------------------------------------------------------

DataUrlParts split_data_url(std::string_view url) {
    // "data:image/PNG;base64,QUJD" gives mime "image/png" and content "QUJD". The content is a
    // view into url, so the caller's text must outlive the result. On a fault both stay empty, so
    // callers look at fault first.
    DataUrlParts parts;
    if (!url.starts_with("data:")) {
        parts.fault = DataUrlParts::Fault::no_scheme;
        return parts;
    }
    std::string_view rest = url.substr(5);
    // The first comma ends the header; Base64 itself contains none.
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) {
        parts.fault = DataUrlParts::Fault::no_comma;
        return parts;
    }
    std::string_view header = rest.substr(0, comma);
    auto marker = header.find(";base64");
    if (marker == std::string_view::npos) {
        parts.fault = DataUrlParts::Fault::not_base64;
        return parts;
    }
    parts.mime = text::ascii_lower(header.substr(0, marker));
    parts.content = rest.substr(comma + 1);
    return parts;
}

