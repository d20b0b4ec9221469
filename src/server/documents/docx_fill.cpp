#include "server/documents/docx_fill.hpp"
#include "server/documents/docx_fill_testing.hpp"

#include <algorithm>
#include <ctime>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include <re2/re2.h>
#include <zip.h>
#include <zlib.h>

#include "common/text.hpp"
#include "server/core/error.hpp"

namespace {

// The texts the browser shows, in one place.
namespace msg {
// Scan
constexpr const char* scan_not_zip = "文件不是有效的 .docx，请用 Word 另存为 docx 格式";
constexpr const char* scan_no_body = "文件结构异常（缺少 word/document.xml）";
constexpr const char* scan_read_failed = "文档读取失败";
// Fill
constexpr const char* fill_not_zip = "模板文件损坏或非 .docx";
constexpr const char* fill_read_failed = "模板内文件读取失败";
constexpr const char* fill_write_failed = "写入文件失败";
constexpr const char* fill_finish_failed = "生成文件失败";
constexpr const char* fill_too_large = "填入内容后的证明文件过大，无法生成";
}  // namespace msg

constexpr const char* body_part = "word/document.xml";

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

// ---- The scan and the fill --------------------------------------------------------------------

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

TestPartFill test_fill_part(std::string_view text, const ReplacementMap& values, std::uint64_t limit) {
    TestPartFill out;
    out.text = Replacer(values, text.size()).apply(text, limit, &out.steps);
    return out;
}
