#include "server/documents/cert_templates.hpp"
#include "server/documents/cert_templates_testing.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/format.hpp"
#include <re2/re2.h>
#include <zip.h>
#include <zlib.h>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "server/accounts/audit.hpp"
#include "server/core/authentication.hpp"
#include "server/core/error.hpp"
#include "server/core/record_rows.hpp"
#include "server/core/helpers.hpp"
#include "server/core/permissions.hpp"
#include "server/core/register_dates.hpp"
#include "server/core/state.hpp"
#include "server/files/files.hpp"
#include "server/modules/field_types.hpp"

namespace {

auto& log() {
    static auto lg = logging::get("app_lib::server::cert_templates");
    return lg;
}

// The texts the browser shows, in one place.
namespace msg {
constexpr const char* no_permission = "没有权限执行此操作";
constexpr const char* bad_name = "模板名称长度需为 1-50 字";
constexpr const char* bad_mappings = "占位符映射格式不正确";
constexpr const char* bad_file = "模板文件内容不正确";
constexpr const char* bad_file_size = "模板文件不能为空且不超过 20MB";
constexpr const char* module_missing = "关联的模块不存在";
constexpr const char* template_missing = "模板不存在";
constexpr const char* save_failed = "保存模板文件失败";
constexpr const char* file_missing = "模板文件不存在";
constexpr const char* audit_create = "新建证明模板";
constexpr const char* audit_delete = "删除证明模板";
constexpr const char* audit_generate = "开具证明";
// Scan
constexpr const char* scan_bad_file = "文件内容不正确";
constexpr const char* scan_empty = "文件为空";
constexpr const char* scan_too_large = "模板文件不能超过 20MB";
constexpr const char* scan_not_zip = "文件不是有效的 .docx，请用 Word 另存为 docx 格式";
constexpr const char* scan_no_body = "文件结构异常（缺少 word/document.xml）";
constexpr const char* scan_read_failed = "文档读取失败";
// Fill
constexpr const char* fill_not_zip = "模板文件损坏或非 .docx";
constexpr const char* fill_read_failed = "模板内文件读取失败";
constexpr const char* fill_write_failed = "写入文件失败";
constexpr const char* fill_finish_failed = "生成文件失败";
constexpr const char* fill_too_large = "填入内容后的证明文件过大，无法生成";
// Generation
constexpr const char* need_record = "请选择一名居民";
constexpr const char* record_missing = "居民记录不存在或已删除";
constexpr const char* template_file_lost = "模板文件丢失，请重新上传";
constexpr const char* job_failed = "生成证明任务失败: ";
}  // namespace msg

constexpr std::size_t max_name_chars = 50;
constexpr std::size_t max_template_bytes = 20971520;  // 20 MiB
constexpr const char* docx_content_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* body_part = "word/document.xml";

void require_key(const CurrentUser& user, std::string_view key) {
    if (user.is_admin()) return;
    if (std::find(user.permissions.begin(), user.permissions.end(), key) == user.permissions.end())
        throw app_error_forbidden(msg::no_permission);
}

std::string relative_file_path(std::int64_t id) { return "cert_templates/" + std::to_string(id) + ".docx"; }

// The trimmed template name, refused outside 1 to 50 characters.
std::string checked_name(std::string_view name) {
    std::string trimmed = text::trim(name);
    std::size_t chars = text::char_count(trimmed);
    if (chars == 0 || chars > max_name_chars) throw app_error_bad_request(msg::bad_name);
    return trimmed;
}

std::string checked_mappings_text(const nlohmann::json& mappings) {
    if (!mappings.is_array()) throw app_error_bad_request(msg::bad_mappings);
    return dump_json(mappings);
}

std::string checked_template_file(std::string_view base64) {
    Base64Decoded d = decode_canonical_base64(base64, max_template_bytes);
    if (d.status == Base64Decoded::Status::invalid) throw app_error_bad_request(msg::bad_file);
    if (d.status == Base64Decoded::Status::too_large || d.bytes.empty()) throw app_error_bad_request(msg::bad_file_size);
    return std::move(d.bytes);
}

// Creates the folder and replaces the template file; the operating system's text on failure.
std::optional<std::string> store_template_file(const std::filesystem::path& data_dir, std::int64_t id,
                                               std::string_view bytes) {
    try {
        std::filesystem::path file = cert_template_path(data_dir, id);
        std::filesystem::create_directories(file.parent_path());
        replace_file_contents(file, bytes);
        return std::nullopt;
    } catch (const std::system_error& e) {
        return std::string(e.what());
    }
}

// ---- ZIP in memory --------------------------------------------------------------------------

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ZipSourceFreer {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceFreer>;

// Opens bytes held in memory as an archive (read only); nullptr when they are not one.
ZipPtr open_zip_in_memory(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_error_fini(&error);
    if (!src) return nullptr;
    zip_error_init(&error);
    zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(src);
        return nullptr;
    }
    return ZipPtr(archive);
}

enum class ReadResult { ok, cannot_open, cannot_read };

// Reads entry i whole, in chunks, refusing more than `limit` bytes whatever the entry declares.
ReadResult read_entry(zip_t* archive, zip_uint64_t i, std::uint64_t limit, std::string& out) {
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, i, 0));
    if (!file) return ReadResult::cannot_open;
    out.clear();
    char buf[65536];
    for (;;) {
        zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
        if (n < 0) return ReadResult::cannot_read;
        if (n == 0) return ReadResult::ok;
        if (static_cast<std::uint64_t>(n) > limit - std::min<std::uint64_t>(limit, out.size()))
            return ReadResult::cannot_read;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool is_processed_part(std::string_view name) {
    if (name == body_part) return true;
    if (!name.ends_with(".xml")) return false;
    return name.starts_with("word/header") || name.starts_with("word/footer");
}

// A value as XML character data: characters XML 1.0 does not allow are dropped, then & < >
// escaped. Quotation marks stay, as everywhere in running text.
std::string xml_text(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        std::size_t start = i;
        char32_t c = text::next_char(value, i);
        if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF) continue;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default:
                if (c == 0xFFFD) text::append_utf8(out, c);  // an invalid byte becomes U+FFFD
                else out.append(value.substr(start, i - start));
        }
    }
    return out;
}

// The placeholders of one fill with their escaped values, prepared once for all its parts.
//
// A part is filled in one pass from left to right: at each position the longest placeholder that
// starts there is replaced, and the pass goes on after it, so what was inserted is never searched
// again. Comparing every placeholder at every position would cost the part's length times the
// placeholders (a part full of their first byte), and following a trie from each position its
// length times the longest placeholder. Instead an automaton (Aho–Corasick) over the placeholders
// written backwards reads the part from right to left: at each position it stands at the longest
// text starting there that ends some placeholder, and the longest placeholder starting there is
// the longest one that this text begins with, known for each node in advance. These are found for
// a window of positions at a time, then taken from left to right.
//
// The node at a position depends on at most the longest placeholder's length of text after it, so
// a window's walk starts that far past its end; windows are at least that long (or the whole
// part), so the walk reads each byte at most three times, and it follows no more fallbacks than
// it reads bytes. Building costs about the placeholders' total length, and a sort of them.
class Replacer {
public:
    // Placeholders longer than longest_part are left out: no part holds them.
    Replacer(const ReplacementMap& values, std::uint64_t longest_part) {
        std::vector<std::string> backwards;
        std::uint64_t total = 0;
        for (const auto& [key, value] : values) {
            if (key.empty() || key.size() > longest_part) continue;
            backwards.emplace_back(key.rbegin(), key.rend());
            key_size_.push_back(key.size());
            value_.push_back(xml_text(value));
            longest_key_ = std::max(longest_key_, key.size());
            total += key.size();
        }
        // Node numbers fit 32 bits: 4 GiB of placeholders is far past what a request can carry.
        if (total >= none) throw std::length_error("placeholders too long to search for");
        std::vector<std::uint32_t> order(backwards.size());
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return backwards[a] < backwards[b]; });

        // The trie, breadth first: each node of a depth with the keys that run through it, a range
        // of `order` (a key that ends at the node first, then the rest by their next byte).
        struct Keys {
            std::size_t from, to;
        };
        std::vector<Keys> depth_nodes = {{0, order.size()}};
        byte_.push_back(0);
        longest_.push_back(none);
        for (std::size_t depth = 0; !depth_nodes.empty(); ++depth) {
            std::vector<Keys> deeper;
            for (Keys keys : depth_nodes) {
                const auto node = static_cast<std::uint32_t>(first_child_.size());
                first_child_.push_back(static_cast<std::uint32_t>(byte_.size()));
                std::size_t i = keys.from;
                if (i < keys.to && backwards[order[i]].size() == depth) longest_[node] = order[i++];
                while (i < keys.to) {
                    const char byte = backwards[order[i]][depth];
                    std::size_t j = i + 1;
                    while (j < keys.to && backwards[order[j]][depth] == byte) ++j;
                    byte_.push_back(static_cast<unsigned char>(byte));
                    longest_.push_back(none);
                    deeper.push_back({i, j});
                    i = j;
                }
            }
            depth_nodes = std::move(deeper);
        }
        first_child_.push_back(static_cast<std::uint32_t>(byte_.size()));

        // Fallbacks in the same order: a node's own is known before its children's.
        fallback_.assign(byte_.size(), 0);
        for (std::uint32_t node = 0; node + 1 < first_child_.size(); ++node) {
            for (std::uint32_t c = first_child_[node]; c < first_child_[node + 1]; ++c) {
                if (node != 0) {
                    std::uint32_t f = fallback_[node], to;
                    while ((to = child(f, byte_[c])) == none && f != 0) f = fallback_[f];
                    fallback_[c] = to == none ? 0 : to;
                }
                if (longest_[c] == none) longest_[c] = longest_[fallback_[c]];
            }
        }
    }

    // The filled text; nothing when it would be longer than limit: the pass stops there, never
    // holding more. steps, when given, counts the bytes the walk read and the fallbacks it took.
    std::optional<std::string> apply(std::string_view text, std::uint64_t limit, std::uint64_t* steps = nullptr) const {
        std::uint64_t uncounted = 0;
        std::uint64_t& walked = steps ? *steps : uncounted;
        std::string out;
        out.reserve(std::min<std::uint64_t>(text.size(), limit));
        std::size_t copied = 0;
        auto fits = [&](std::size_t more) { return out.size() + more <= limit; };
        const std::size_t window = std::min(text.size(), std::max(longest_key_, min_window));
        // The longest placeholder starting at each position of the window.
        std::vector<std::uint32_t> found(longest_key_ > 0 ? window : 0);
        for (std::size_t at = 0; at < text.size() && longest_key_ > 0;) {
            const std::size_t start = at, end = std::min(text.size(), at + window);
            std::uint32_t node = 0;
            for (std::size_t p = std::min(text.size(), end - 1 + longest_key_); p-- > start;) {
                const auto byte = static_cast<unsigned char>(text[p]);
                std::uint32_t to;
                while ((to = child(node, byte)) == none && node != 0) {
                    node = fallback_[node];
                    ++walked;
                }
                node = to == none ? 0 : to;
                ++walked;
                if (p < end) found[p - start] = longest_[node];
            }
            while (at < end) {
                const std::uint32_t key = found[at - start];
                if (key == none) {
                    ++at;
                    continue;
                }
                if (!fits(at - copied + value_[key].size())) return std::nullopt;
                out.append(text.substr(copied, at - copied));
                out += value_[key];
                at += key_size_[key];
                copied = at;
            }
        }
        if (!fits(text.size() - copied)) return std::nullopt;
        out.append(text.substr(copied));
        return out;
    }

private:
    static constexpr std::uint32_t none = UINT32_MAX;
    static constexpr std::size_t min_window = std::size_t(1) << 16;

    // The child of node by byte, or none.
    std::uint32_t child(std::uint32_t node, unsigned char byte) const {
        auto first = byte_.begin() + first_child_[node], last = byte_.begin() + first_child_[node + 1];
        auto it = std::lower_bound(first, last, byte);
        return it != last && *it == byte ? static_cast<std::uint32_t>(it - byte_.begin()) : none;
    }

    // By key number.
    std::vector<std::size_t> key_size_;
    std::vector<std::string> value_;
    std::size_t longest_key_ = 0;
    // The nodes of the trie of the placeholders written backwards, breadth first from the root
    // (node 0). A node stands for a text that ends some placeholder; a child for that text with
    // one byte more in front. The children of a node are the nodes first_child_[node] up to
    // first_child_[node + 1], in the order of their bytes.
    std::vector<std::uint32_t> first_child_;
    std::vector<unsigned char> byte_;      // the byte a node puts in front of its parent's text
    std::vector<std::uint32_t> fallback_;  // the longest shorter beginning of the text that is a node
    std::vector<std::uint32_t> longest_;   // the longest placeholder the text begins with (or none)
};

// The bytes of an archive without entries: only the end-of-central-directory record. (libzip
// writes nothing at all for an archive left empty.)
std::string empty_zip() {
    std::string eocd = "PK\x05\x06";
    eocd.append(18, '\0');
    return eocd;
}

// Everything held by a source that libzip wrote into.
std::optional<std::string> source_bytes(zip_source_t* src) {
    if (zip_source_open(src) < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        zip_int64_t n = zip_source_read(src, buf, sizeof buf);
        if (n < 0) {
            zip_source_close(src);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    zip_source_close(src);
    return out;
}

// The placeholder forms: {{…}}, {…}, 【…】 and ${…}, 1 to 80 characters inside.
const re2::RE2& placeholder_pattern() {
    static const re2::RE2 pattern(
        R"(\{\{[^{}<>\r\n]{1,80}\}\}|\{[^{}<>\r\n]{1,80}\}|【[^【】<>\r\n]{1,80}】|\$\{[^{}<>\r\n]{1,80}\})");
    return pattern;
}

}  // namespace

// ---- Template files and mappings --------------------------------------------------------------

std::filesystem::path cert_template_path(const std::filesystem::path& data_dir, std::int64_t template_id) {
    return data_dir / "cert_templates" / (std::to_string(template_id) + ".docx");
}

std::vector<CertMapping> read_cert_mappings(std::string_view mappings_text) {
    std::vector<CertMapping> out;
    nlohmann::json list = nlohmann::json::parse(mappings_text, nullptr, false);
    if (!list.is_array()) return out;
    for (const nlohmann::json& item : list) {
        if (!item.is_object()) continue;
        auto placeholder = item.find("placeholder");
        auto type = item.find("type");
        if (placeholder == item.end() || !placeholder->is_string() || type == item.end() || !type->is_string()) continue;
        CertMapping m;
        m.placeholder = placeholder->get<std::string>();
        m.type = type->get<std::string>();
        if (auto f = item.find("fieldId"); f != item.end()) {
            if (f->is_number_integer() && !f->is_number_unsigned()) m.field_id = f->get<std::int64_t>();
            else if (f->is_number_unsigned() && f->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
                m.field_id = static_cast<std::int64_t>(f->get<std::uint64_t>());
        }
        if (auto f = item.find("fixedValue"); f != item.end() && f->is_string()) m.fixed_value = f->get<std::string>();
        if (auto f = item.find("dateFormat"); f != item.end() && f->is_string()) m.date_format = f->get<std::string>();
        out.push_back(std::move(m));
    }
    return out;
}

bool require_module_exists(ReadDb& conn, std::int64_t module_id) {
    return conn.one<std::int64_t>("SELECT 1 FROM modules WHERE id = ?1", module_id).has_value();
}

// ---- Values ----------------------------------------------------------------------------------

std::string json_value_text(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "";
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "是" : "否";
        case nlohmann::json::value_t::string: return value.get<std::string>();
        case nlohmann::json::value_t::array: {
            std::string out;
            for (const nlohmann::json& element : value) {
                std::string t = json_value_text(element);
                if (t.empty()) continue;
                if (!out.empty()) out += "、";
                out += t;
            }
            return out;
        }
        default: return dump_json(value);  // numbers and objects as the JSON writer prints them
    }
}

std::optional<std::string> idcard_birth_date(std::string_view idcard) {
    auto birth = read_idcard_birth(idcard);
    if (!birth || birth->year < 1900 || birth->month < 1 || birth->month > 12 || birth->day < 1 || birth->day > 31)
        return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}", birth->year, birth->month, birth->day);
}

std::string render_field_value(const CertField& field, const CertFieldTable& fields, const nlohmann::json& data) {
    if (!field.computed_kind || !field.source_field_id) return "";
    auto source = fields.find(*field.source_field_id);
    if (source == fields.end()) return "";
    std::string value;
    if (data.is_object()) {
        auto it = data.find(source->second.field_key);
        if (it != data.end() && it->is_string()) value = it->get<std::string>();
    }
    const std::string& kind = *field.computed_kind;
    CivilDate today = today_local_date();
    if (kind == "age") {
        auto years = idcard_age_years(value, today.year, today.month, today.day);
        return years ? fmt::format("{} 岁", *years) : "";
    }
    if (kind == "birthDate") return idcard_birth_date(value).value_or("");
    if (kind == "partyAge") {
        auto years = party_age_years(value, today.year, today.month, today.day);
        return years ? fmt::format("{} 年", *years) : "";
    }
    if (kind == "genderFromIdcard") {
        // The 17th character of an 18-character number: odd for men, even for women.
        if (value.size() != 18 || value[16] < '0' || value[16] > '9') return "";
        return (value[16] - '0') % 2 == 1 ? "男" : "女";
    }
    return "";
}

std::string format_cert_date(std::string_view format) {
    std::string out(format.empty() ? std::string_view("YYYY-MM-DD") : format);
    CivilDate today = today_local_date();
    const std::string tokens[][2] = {
        {"YYYY", fmt::format("{:04}", today.year)}, {"YY", fmt::format("{:02}", today.year % 100)},
        {"MM", fmt::format("{:02}", today.month)},  {"M", std::to_string(today.month)},
        {"DD", fmt::format("{:02}", today.day)},    {"D", std::to_string(today.day)},
    };
    for (const auto& [token, replacement] : tokens) {
        std::string next;
        std::size_t pos = 0;
        for (std::size_t hit; (hit = out.find(token, pos)) != std::string::npos; pos = hit + token.size())
            next.append(out, pos, hit - pos).append(replacement);
        next.append(out, pos, std::string::npos);
        out = std::move(next);
    }
    return out;
}

// ---- Reading and filling .docx documents -------------------------------------------------------

std::vector<std::string> find_placeholders(std::string_view docx, std::uint64_t entry_limit) {
    // libzip reads zero bytes as an empty archive; they are no document either.
    ZipPtr archive = docx.empty() ? nullptr : open_zip_in_memory(docx);
    if (!archive) throw app_error_bad_request(msg::scan_not_zip);
    zip_int64_t index = zip_name_locate(archive.get(), body_part, ZIP_FL_ENC_RAW);
    if (index < 0) throw app_error_bad_request(msg::scan_no_body);
    std::string body;
    switch (read_entry(archive.get(), static_cast<zip_uint64_t>(index), entry_limit, body)) {
        case ReadResult::ok: break;
        case ReadResult::cannot_open: throw app_error_bad_request(msg::scan_no_body);
        case ReadResult::cannot_read: throw app_error_bad_request(msg::scan_read_failed);
    }
    if (!text::is_valid_utf8(body)) throw app_error_bad_request(msg::scan_read_failed);

    std::vector<std::string> found;
    std::unordered_set<std::string> seen;
    const re2::RE2& pattern = placeholder_pattern();
    re2::StringPiece input(body.data(), body.size());
    re2::StringPiece match;
    std::size_t pos = 0;
    while (pos < body.size() && pattern.Match(input, pos, body.size(), re2::RE2::UNANCHORED, &match, 1)) {
        std::string placeholder(match.data(), match.size());
        if (seen.insert(placeholder).second) found.push_back(std::move(placeholder));
        pos = static_cast<std::size_t>(match.data() - body.data()) + match.size();
    }
    return found;
}

namespace {

// The deflate state of one fill, reset for each entry. libzip would set up a state of its own for
// every entry it compresses, and at its settings zlib takes two blocks of 128 KiB for it, which the
// allocator's fixed mmap threshold (common/memory) maps, faults in and unmaps afresh each time:
// some hundred microseconds per entry, far more with several fills at once, since every map and
// unmap takes the process's memory lock. The settings are libzip's (level 6, raw deflate, memory
// level 9, the default strategy), so the bytes are the ones libzip wrote.
class Deflater {
public:
    Deflater() { ok_ = deflateInit2(&z_, 6, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater() {
        if (ok_) deflateEnd(&z_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    bool ok() const { return ok_; }
    // Ready for the next entry: nothing read, nothing written.
    bool reset() { return ok_ && deflateReset(&z_) == Z_OK; }
    z_stream& stream() { return z_; }

private:
    z_stream z_{};
    bool ok_ = false;
};

// What one fill has written so far and why it stopped, shared by the sources of its entries.
struct FillRun {
    zip_t* in;
    const Replacer& replacer;
    std::uint64_t entry_limit, fill_limit, part_limit;
    std::uint64_t total = 0;  // bytes of the filled document so far, uncompressed
    enum class Stop { none, read_failed, too_large } stop = Stop::none;
    Deflater deflater;
    std::vector<char> input = std::vector<char>(65536);  // a chunk of the entry being written

    std::uint64_t room() const { return fill_limit - std::min(fill_limit, total); }
};

// One entry of the filled document as libzip reads it while it writes the archive: the template's
// entry, filled when it is a processed part, handed over deflated (libzip writes it as it comes).
// libzip reads the entries one after another when the archive is closed, so only the entry being
// written is held: a processed part whole (read, then filled, within part_limit), any other entry
// not at all (streamed from the template, a chunk at a time).
class EntrySource {
public:
    EntrySource(FillRun& run, zip_uint64_t index, bool processed) : run_(run), index_(index), processed_(processed) {
        zip_error_init(&error_);
    }
    ~EntrySource() {
        close();
        zip_error_fini(&error_);
    }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* source = static_cast<EntrySource*>(self);
        switch (cmd) {
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            case ZIP_SOURCE_STAT: {
                if (len < sizeof(zip_stat_t)) return source->fail(ZIP_ER_INVAL);
                auto size = source->size();
                if (!size) return -1;
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->size = *size;
                // Already deflated: libzip copies the data as it is. The checksum is known once
                // the entry is written, when libzip asks again.
                st->comp_method = ZIP_CM_DEFLATE;
                st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD;
                if (source->finished_) {
                    st->crc = source->crc_;
                    st->valid |= ZIP_STAT_CRC;
                }
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_OPEN: return source->open() ? 0 : -1;
            case ZIP_SOURCE_READ: return source->read(static_cast<char*>(data), len);
            case ZIP_SOURCE_CLOSE: source->close(); return 0;
            case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error_, data, len);
            case ZIP_SOURCE_FREE: delete source; return 0;
            default: return source->fail(ZIP_ER_OPNOTSUPP);
        }
    }

private:
    zip_int64_t fail(int code, FillRun::Stop why = FillRun::Stop::none) {
        if (why != FillRun::Stop::none && run_.stop == FillRun::Stop::none) run_.stop = why;
        zip_error_set(&error_, code, 0);
        return -1;
    }

    // The entry's size as written: a processed part is read and filled here (once), any other
    // entry has the size the template declares, which next_input() then holds it to.
    std::optional<zip_uint64_t> size() {
        if (processed_) {
            if (!counted_ && !fill()) return std::nullopt;
            return size_;
        }
        zip_stat_t st;
        if (zip_stat_index(run_.in, index_, 0, &st) < 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
            fail(ZIP_ER_READ, FillRun::Stop::read_failed);
            return std::nullopt;
        }
        declared_ = st.size;
        return st.size;
    }

    // Reads and fills the part. Counted in the run once: libzip asks for the size again after
    // the entry is written, and a part opened a second time is filled again to the same bytes.
    bool fill() {
        std::string raw;
        const std::uint64_t room = counted_ ? size_ : std::min(run_.part_limit, run_.room());
        if (read_entry(run_.in, index_, std::min({run_.entry_limit, run_.part_limit, run_.room() + size_}), raw) !=
            ReadResult::ok) {
            fail(ZIP_ER_READ, FillRun::Stop::read_failed);
            return false;
        }
        if (text::is_valid_utf8(raw)) {
            auto out = run_.replacer.apply(raw, room);
            if (!out) {
                fail(ZIP_ER_READ, FillRun::Stop::too_large);
                return false;
            }
            content_ = std::move(*out);
        } else {
            if (raw.size() > room) {
                fail(ZIP_ER_READ, FillRun::Stop::too_large);
                return false;
            }
            content_ = std::move(raw);
        }
        if (!counted_) {
            size_ = content_.size();
            run_.total += size_;
            counted_ = true;
        }
        filled_ = true;
        return true;
    }

    bool open() {
        if (processed_) {
            if (!filled_ && !fill()) return false;
            at_ = 0;
        } else {
            file_ = zip_fopen_index(run_.in, index_, 0);
            if (!file_) return fail(ZIP_ER_READ, FillRun::Stop::read_failed), false;
            produced_ = 0;
        }
        if (!run_.deflater.reset()) return fail(ZIP_ER_INTERNAL), false;
        crc_ = crc32(0, nullptr, 0);
        input_done_ = false;
        finished_ = false;
        return true;
    }

    // Points the deflate stream at the next uncompressed bytes of the entry, or marks its end.
    bool next_input() {
        z_stream& z = run_.deflater.stream();
        if (processed_) {
            std::size_t n = std::min<std::size_t>(content_.size() - at_, run_.input.size());
            z.next_in = reinterpret_cast<Bytef*>(content_.data() + at_);
            z.avail_in = static_cast<uInt>(n);
            at_ += n;
            input_done_ = n == 0;
            return true;
        }
        if (!file_) return fail(ZIP_ER_INTERNAL), false;
        zip_int64_t n = zip_fread(file_, run_.input.data(), run_.input.size());
        if (n < 0) return fail(ZIP_ER_READ, FillRun::Stop::read_failed), false;
        auto got = static_cast<std::uint64_t>(n);
        // Declared sizes are not trusted: the entry ends where it says, within its limits.
        if (got > run_.room() || produced_ + got > run_.entry_limit || produced_ + got > declared_ ||
            (got == 0 && produced_ != declared_))
            return fail(ZIP_ER_READ, FillRun::Stop::read_failed), false;
        produced_ += got;
        run_.total += got;
        z.next_in = reinterpret_cast<Bytef*>(run_.input.data());
        z.avail_in = static_cast<uInt>(got);
        input_done_ = got == 0;
        return true;
    }

    // Deflated bytes of the entry: the input is given on until it ends, then the stream is
    // finished (as libzip does, so the blocks fall where they always fell).
    zip_int64_t read(char* data, zip_uint64_t len) {
        if (finished_) return 0;
        z_stream& z = run_.deflater.stream();
        z.next_out = reinterpret_cast<Bytef*>(data);
        z.avail_out = static_cast<uInt>(std::min<zip_uint64_t>(len, 1u << 30));
        const uInt asked = z.avail_out;
        while (z.avail_out > 0) {
            if (z.avail_in == 0 && !input_done_) {
                if (!next_input()) return -1;
                crc_ = crc32(crc_, z.next_in, z.avail_in);
            }
            int rc = deflate(&z, input_done_ ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                finished_ = true;
                break;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(ZIP_ER_INTERNAL);
        }
        return static_cast<zip_int64_t>(asked - z.avail_out);
    }

    void close() {
        if (file_) zip_fclose(std::exchange(file_, nullptr));
        if (processed_) std::string().swap(content_);  // written; a later stat would fill again
        filled_ = false;
    }

    FillRun& run_;
    zip_uint64_t index_;
    bool processed_;
    zip_error_t error_;
    std::string content_;
    bool filled_ = false;   // content_ holds the filled part
    bool counted_ = false;  // size_ is known and counted in the run
    std::uint64_t size_ = 0;
    std::size_t at_ = 0;
    zip_file_t* file_ = nullptr;
    std::uint64_t declared_ = 0, produced_ = 0;
    uLong crc_ = 0;
    bool input_done_ = false;  // the whole entry has gone into the deflate stream
    bool finished_ = false;    // the deflate stream of the entry is complete
};

}  // namespace

std::string fill_docx_template(std::string_view docx, const ReplacementMap& values, std::uint64_t entry_limit,
                               std::uint64_t fill_limit, std::uint64_t part_limit) {
    ZipPtr in = docx.empty() ? nullptr : open_zip_in_memory(docx);
    if (!in) throw app_error_bad_request(msg::fill_not_zip);
    zip_int64_t count = zip_get_num_entries(in.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > docx_entry_count_limit)
        throw app_error_bad_request(msg::fill_not_zip);
    if (count == 0) return empty_zip();

    zip_error_t error;
    zip_error_init(&error);
    ZipSourcePtr out_src(zip_source_buffer_create(nullptr, 0, 0, &error));
    zip_error_fini(&error);
    if (!out_src) throw app_error_bad_request(msg::fill_write_failed);
    zip_error_init(&error);
    zip_t* out_raw = zip_open_from_source(out_src.get(), ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (!out_raw) throw app_error_bad_request(msg::fill_write_failed);
    zip_source_keep(out_src.get());  // the buffer outlives the archive: the result is read from it
    ZipPtr out(out_raw);

    Replacer replacer(values, std::min(entry_limit, part_limit));
    FillRun run{in.get(), replacer, entry_limit, fill_limit, part_limit};
    if (!run.deflater.ok()) throw app_error_bad_request(msg::fill_write_failed);
    // 1980-01-01 00:00 local time, the earliest ZIP date, converted once: libzip's DOS-time setter
    // converts with mktime, which looks at the time-zone file again on every call.
    std::tm first_zip_day{};
    first_zip_day.tm_year = 80;
    first_zip_day.tm_mday = 1;
    first_zip_day.tm_isdst = -1;
    const std::time_t entry_time = std::mktime(&first_zip_day);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw_name = zip_get_name(in.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!raw_name) throw app_error_bad_request(msg::fill_read_failed);
        std::string name(raw_name);
        auto* entry = new EntrySource(run, static_cast<zip_uint64_t>(i), is_processed_part(name));
        zip_error_init(&error);
        zip_source_t* entry_src = zip_source_function_create(&EntrySource::callback, entry, &error);
        zip_error_fini(&error);
        if (!entry_src) {
            delete entry;
            throw app_error_bad_request(msg::fill_write_failed);
        }
        zip_flags_t name_flags = text::is_valid_utf8(name) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_CP437;
        zip_int64_t index = zip_file_add(out.get(), name.c_str(), entry_src, name_flags);
        if (index < 0) {
            zip_source_free(entry_src);
            throw app_error_bad_request(msg::fill_write_failed);
        }
        auto idx = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(out.get(), idx, ZIP_CM_DEFLATE, 6) < 0 ||
            zip_file_set_mtime(out.get(), idx, entry_time, 0) < 0 ||
            zip_file_set_external_attributes(out.get(), idx, 0, ZIP_OPSYS_UNIX, 0100644u << 16) < 0)
            throw app_error_bad_request(msg::fill_write_failed);
    }
    // The entries are read, filled and written here, one at a time.
    if (zip_close(out.get()) < 0) {
        if (run.stop == FillRun::Stop::too_large) throw app_error_bad_request(msg::fill_too_large);
        if (run.stop == FillRun::Stop::read_failed) throw app_error_bad_request(msg::fill_read_failed);
        throw app_error_bad_request(msg::fill_finish_failed);
    }
    (void)out.release();  // closed: nothing left to discard
    auto bytes = source_bytes(out_src.get());
    if (!bytes) throw app_error_bad_request(msg::fill_finish_failed);
    return std::move(*bytes);
}

namespace {
std::mutex fill_hook_mutex;
TestCertFillHook& fill_hook() {
    static TestCertFillHook hook;
    return hook;
}
}  // namespace

UseTestCertFillHook::UseTestCertFillHook(TestCertFillHook hook) {
    std::lock_guard lock(fill_hook_mutex);
    previous_ = std::exchange(fill_hook(), std::move(hook));
}
UseTestCertFillHook::~UseTestCertFillHook() {
    std::lock_guard lock(fill_hook_mutex);
    fill_hook() = std::move(previous_);
}

std::string run_certificate_fill(const std::filesystem::path& data_dir, std::int64_t template_id,
                                 const ReplacementMap& values) {
    TestCertFillHook hook;
    {
        std::lock_guard lock(fill_hook_mutex);
        hook = fill_hook();
    }
    if (hook) hook();
    auto bytes = read_real_file(cert_template_path(data_dir, template_id));
    if (!bytes) throw app_error_not_found(msg::template_file_lost);
    return fill_docx_template(*bytes, values);
}

TestPartFill test_fill_part(std::string_view text, const ReplacementMap& values, std::uint64_t limit) {
    TestPartFill out;
    out.text = Replacer(values, text.size()).apply(text, limit, &out.steps);
    return out;
}

std::string load_record_data(ReadDb& conn, std::int64_t record_id, std::int64_t module_id) {
    auto data = live_record_data(conn, module_id, record_id);
    if (!data) throw sql::Error(SQLITE_NOTFOUND, "no live record " + std::to_string(record_id));
    return std::move(*data);
}

namespace {

// The live fields of the module, keyed by id. Throws sql::Error, also for a row of the wrong shape.
CertFieldTable load_cert_fields(ReadDb& conn, std::int64_t module_id) {
    CertFieldTable fields;
    sql::Statement st = conn.query(
        "SELECT id, field_key, field_type, computed_kind, source_field_id "
        "FROM module_fields WHERE module_id = ?1 AND deleted_at IS NULL",
        module_id);
    while (st.step()) {
        auto type_is = [&](int col, int type, bool nullable) {
            return st.column_type(col) == type || (nullable && st.is_null(col));
        };
        if (!type_is(0, SQLITE_INTEGER, false) || !type_is(1, SQLITE_TEXT, false) || !type_is(2, SQLITE_TEXT, false) ||
            !type_is(3, SQLITE_TEXT, true) || !type_is(4, SQLITE_INTEGER, true))
            throw sql::Error(SQLITE_MISMATCH, "module_fields: unexpected column type");
        fields[st.i64(0)] = CertField{st.text(1), st.text(2), st.opt_text(3), st.opt_i64(4)};
    }
    return fields;
}

// The value of one mapping item: a manual value wins, even an empty one.
std::string mapping_value(const CertMapping& m, const nlohmann::json& manual, const CertFieldTable& fields,
                          const nlohmann::json& data) {
    if (auto it = manual.find(m.placeholder); it != manual.end()) return it->get<std::string>();
    if (m.type == "field") {
        if (!m.field_id) return "";
        auto field = fields.find(*m.field_id);
        if (field == fields.end()) return "";
        if (is_computed_type(field->second.field_type)) return render_field_value(field->second, fields, data);
        if (!data.is_object()) return "";
        auto value = data.find(field->second.field_key);
        return value == data.end() ? "" : json_value_text(*value);
    }
    if (m.type == "today") return format_cert_date(m.date_format.value_or("YYYY-MM-DD"));
    if (m.type == "fixed") return m.fixed_value.value_or("");
    return "";
}

// manualValues must be an object of texts; the body reader only knows it as a JSON value.
void check_manual_values(const nlohmann::json& manual) {
    auto refuse = [](const std::string& detail) {
        throw http::Rejection{422, "Failed to deserialize the JSON body into the target type: manualValues: " + detail};
    };
    if (manual.is_null()) refuse("invalid type: null, expected a map");
    if (!manual.is_object()) refuse("invalid type: " + std::string(manual.type_name()) + ", expected a map");
    for (const auto& [key, value] : manual.items())
        if (!value.is_string())
            refuse(key + ": invalid type: " + std::string(value.type_name()) + ", expected a string");
}

bool column_types_are(sql::Statement& st, std::initializer_list<int> types) {
    int col = 0;
    for (int type : types) {
        int actual = st.column_type(col++);
        // SQLITE_NULL in the list: text or NULL
        if (type == SQLITE_NULL ? (actual != SQLITE_TEXT && actual != SQLITE_NULL) : actual != type) return false;
    }
    return true;
}

nlohmann::json text_or_null(sql::Statement& st, int col) {
    return st.is_null(col) ? nlohmann::json(nullptr) : nlohmann::json(st.text(col));
}

// The module of a template; nothing when there is no row or the lookup fails.
std::optional<std::int64_t> template_module(ReadDb& conn, std::int64_t id) {
    try {
        return conn.one<std::int64_t>("SELECT module_id FROM cert_templates WHERE id = ?1", id);
    } catch (const sql::Error&) {
        return std::nullopt;
    }
}

http::Response ok_reply() { return http::json_reply(nlohmann::json{{"ok", true}}); }

}  // namespace

// ---- Routes ------------------------------------------------------------------------------------

http::Response list_cert_templates(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    require_key(user, "certs:view");
    nlohmann::json items = nlohmann::json::array();
    {
        auto db = state.read_db();
        sql::Statement st = db->query(
            "SELECT t.id, t.name, t.description, t.module_id, m.name, t.created_at, t.updated_at "
            "FROM cert_templates t JOIN modules m ON m.id = t.module_id ORDER BY t.id DESC");
        while (st.step()) {
            if (!column_types_are(st, {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, SQLITE_INTEGER, SQLITE_TEXT,
                                       SQLITE_TEXT, SQLITE_TEXT}))
                continue;
            std::int64_t module_id = st.i64(3);
            if (!can_view_module(user, module_id)) continue;
            items.push_back({{"id", st.i64(0)},
                             {"name", st.text(1)},
                             {"description", text_or_null(st, 2)},
                             {"moduleId", module_id},
                             {"moduleName", st.text(4)},
                             {"createdAt", st.text(5)},
                             {"updatedAt", st.text(6)}});
        }
    }
    return http::json_reply(nlohmann::json{{"templates", std::move(items)}});
}

http::Response create_cert_template(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    CertCreateReq body = req.json<CertCreateReq>();
    require_key(user, "certs:manage");
    std::string name = checked_name(body.name);
    std::string mappings = checked_mappings_text(body.mappings);
    std::string file = checked_template_file(body.file_base64);
    std::string description = body.description ? text::trim(*body.description) : std::string();
    const std::filesystem::path data_dir = state.data_dir;

    std::int64_t id = 0;
    {
        auto db = state.lock_db();
        bool module_exists = false;
        try {
            module_exists = require_module_exists(*db, body.module_id);
        } catch (const sql::Error&) {
        }
        if (!module_exists) throw app_error_not_found(msg::module_missing);
        db->exec(
            "INSERT INTO cert_templates (name, description, module_id, file_path, mappings, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
            name, description, body.module_id, "", mappings, now_timestamp());
        id = db->last_insert_rowid();
    }
    if (auto error = store_template_file(data_dir, id, file)) {
        log()->error("保存模板文件失败: {}", *error);
        auto db = state.lock_db();
        try {
            db->exec("DELETE FROM cert_templates WHERE id = ?1", id);
        } catch (const sql::Error&) {
        }
        throw app_error_bad_request(msg::save_failed);
    }
    {
        auto db = state.lock_db();
        db->exec("UPDATE cert_templates SET file_path = ?1 WHERE id = ?2", relative_file_path(id), id);
        write_audit_log(*db, actor_label(user), msg::audit_create, name, id, "");
    }
    return http::json_reply(nlohmann::json{{"id", id}});
}

http::Response update_cert_template(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    CertUpdateReq body = req.json<CertUpdateReq>();
    require_key(user, "certs:manage");
    std::optional<std::string> name, description, mappings, file;
    if (body.name) name = checked_name(*body.name);
    if (body.mappings) mappings = checked_mappings_text(*body.mappings);
    if (body.file_base64) file = checked_template_file(*body.file_base64);
    if (body.description) description = text::trim(*body.description);
    const std::filesystem::path data_dir = state.data_dir;

    {
        auto db = state.lock_db();
        auto module_id = template_module(*db, id);
        if (!module_id) throw app_error_not_found(msg::template_missing);
        require_module_perm(user, *module_id, "view");
    }
    std::optional<std::string> file_path;
    if (file) {
        if (auto error = store_template_file(data_dir, id, *file)) {
            log()->error("更新模板文件失败: {}", *error);
            throw app_error_bad_request(msg::save_failed);
        }
        file_path = relative_file_path(id);
    }
    {
        auto db = state.lock_db();
        db->exec(
            "UPDATE cert_templates SET name = COALESCE(?1, name), description = COALESCE(?2, description), "
            "mappings = COALESCE(?3, mappings), file_path = COALESCE(?4, file_path), updated_at = ?5 WHERE id = ?6",
            name, description, mappings, file_path, now_timestamp(), id);
    }
    return ok_reply();
}

http::Response delete_cert_template(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    require_key(user, "certs:manage");
    auto db = state.lock_db();
    std::optional<std::string> name;
    try {
        name = db->one<std::string>("SELECT name FROM cert_templates WHERE id = ?1", id);
    } catch (const sql::Error&) {
    }
    if (!name) throw app_error_not_found(msg::template_missing);
    db->exec("DELETE FROM cert_templates WHERE id = ?1", id);
    std::error_code ignored;
    std::filesystem::remove(cert_template_path(state.data_dir, id), ignored);
    write_audit_log(*db, actor_label(user), msg::audit_delete, *name, id, "");
    return ok_reply();
}

http::Response get_cert_template(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    auto db = state.read_db();
    nlohmann::json item;
    std::string mappings_text;
    try {
        sql::Statement st = db->query(
            "SELECT t.name, t.description, t.module_id, m.name, t.mappings, t.created_at, t.updated_at "
            "FROM cert_templates t JOIN modules m ON m.id = t.module_id WHERE t.id = ?1",
            id);
        if (!st.step() || !column_types_are(st, {SQLITE_TEXT, SQLITE_NULL, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT,
                                                 SQLITE_TEXT, SQLITE_TEXT}))
            throw app_error_not_found(msg::template_missing);
        item = {{"id", id},
                {"name", st.text(0)},
                {"description", text_or_null(st, 1)},
                {"moduleId", st.i64(2)},
                {"moduleName", st.text(3)},
                {"createdAt", st.text(5)},
                {"updatedAt", st.text(6)}};
        mappings_text = st.text(4);
    } catch (const sql::Error&) {
        throw app_error_not_found(msg::template_missing);
    }
    require_module_perm(user, item["moduleId"].get<std::int64_t>(), "view");
    nlohmann::json mappings = nlohmann::json::parse(mappings_text, nullptr, false);
    item["mappings"] = mappings.is_discarded() ? nlohmann::json::array() : std::move(mappings);
    return http::json_reply(nlohmann::json{{"template", std::move(item)}});
}

http::Response download_cert_template(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    std::optional<std::int64_t> module_id;
    {
        auto db = state.read_db();
        module_id = template_module(*db, id);
    }
    if (!module_id) throw app_error_not_found(msg::template_missing);
    require_module_perm(user, *module_id, "view");
    auto bytes = read_real_file(cert_template_path(state.data_dir, id));
    if (!bytes) throw app_error_not_found(msg::file_missing);
    http::Response r;
    r.body = std::move(*bytes);
    r.set_header("Content-Type", docx_content_type);
    return r;
}

http::Response scan_cert_placeholders(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    ScanReq body = req.json<ScanReq>();
    require_key(user, "certs:manage");
    Base64Decoded file = decode_canonical_base64(body.file_base64, max_template_bytes);
    if (file.status == Base64Decoded::Status::invalid) throw app_error_bad_request(msg::scan_bad_file);
    if (file.status == Base64Decoded::Status::too_large) throw app_error_bad_request(msg::scan_too_large);
    if (file.bytes.empty()) throw app_error_bad_request(msg::scan_empty);
    return http::json_reply(nlohmann::json{{"placeholders", find_placeholders(file.bytes)}});
}

http::Response generate_certificate(AppState& state, http::Request& req) {
    CurrentUser user = authenticate_request(state, req);
    auto id = req.path_param<std::int64_t>("id");
    GenerateReq body = req.json<GenerateReq>();
    check_manual_values(body.manual_values);
    require_key(user, "certs:generate");

    std::string name;
    std::vector<CertMapping> mappings;
    nlohmann::json data;
    CertFieldTable fields;
    {
        auto db = state.read_db();
        std::int64_t module_id = 0;
        std::string mappings_text;
        try {
            sql::Statement st = db->query("SELECT name, module_id, mappings FROM cert_templates WHERE id = ?1", id);
            if (!st.step() || !column_types_are(st, {SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT}))
                throw app_error_not_found(msg::template_missing);
            name = st.text(0);
            module_id = st.i64(1);
            mappings_text = st.text(2);
        } catch (const sql::Error&) {
            throw app_error_not_found(msg::template_missing);
        }
        require_module_perm(user, module_id, "view");
        mappings = read_cert_mappings(mappings_text);
        // Whether a record is needed follows from the item types alone, before any value.
        bool needs_record =
            std::any_of(mappings.begin(), mappings.end(), [](const CertMapping& m) { return m.type == "field"; });
        if (needs_record) {
            if (!body.record_id) throw app_error_bad_request(msg::need_record);
            std::string data_text;
            try {
                data_text = load_record_data(*db, *body.record_id, module_id);
            } catch (const sql::Error&) {
                throw app_error_not_found(msg::record_missing);
            }
            data = nlohmann::json::parse(data_text, nullptr, false);
            if (data.is_discarded()) data = nullptr;
            try {
                fields = load_cert_fields(*db, module_id);
            } catch (const sql::Error& e) {
                throw app_error_internal(e);
            }
        }
    }

    ReplacementMap values;
    for (const CertMapping& m : mappings) values.insert_or_assign(m.placeholder, mapping_value(m, body.manual_values, fields, data));

    std::string document;
    try {
        document = run_certificate_fill(state.data_dir, id, values);
    } catch (const AppError&) {
        throw;
    } catch (const std::exception& e) {
        throw AppError{std::string(msg::job_failed) + e.what(), 500};
    }

    {
        auto db = state.lock_db();
        write_audit_log(*db, actor_label(user), msg::audit_generate, name, body.record_id, "");
    }
    std::string file_name = name + "_" + format_local(clk::current().now(), "%Y%m%d%H%M%S") + ".docx";
    std::string disposition = "attachment; filename*=UTF-8''" + percent_encode_filename(file_name);
    http::Response r;
    r.body = std::move(document);
    r.set_header("Content-Type", docx_content_type);
    r.set_header("Content-Disposition", std::move(disposition));
    return r;
}
