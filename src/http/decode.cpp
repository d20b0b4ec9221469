#include "http/decode.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "http/request.hpp"

namespace http {
namespace {

// The framework's own rejection texts (prefixes and statuses are what clients test for).
constexpr std::string_view text_content_type = "Expected request with `Content-Type: application/json`";
constexpr std::string_view text_buffer = "Failed to buffer the request body";
constexpr std::string_view text_length_limit = "length limit exceeded";
constexpr std::string_view text_no_room = "no room for it now, try again later";
constexpr std::string_view text_syntax = "Failed to parse the request body as JSON";
constexpr std::string_view text_data = "Failed to deserialize the JSON body into the target type";
constexpr std::string_view text_query = "Failed to deserialize query string";
constexpr std::string_view text_url = "Invalid URL";

constexpr int max_depth = 128;

std::string join(std::string_view prefix, std::string_view detail) {
    std::string s(prefix);
    s += ": ";
    s += detail;
    return s;
}

// "application/json", "application/json; charset=utf-8", "application/problem+json".
bool is_json_content_type(std::string_view v) {
    auto semi = v.find(';');
    std::string type = text::ascii_lower(v.substr(0, semi));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    std::size_t start = type.find_first_not_of(" \t");
    if (start == std::string::npos) return false;
    type.erase(0, start);
    constexpr std::string_view app = "application/";
    if (type.compare(0, app.size(), app) != 0) return false;
    std::string_view sub = std::string_view(type).substr(app.size());
    if (sub == "json") return true;
    return sub.size() > 5 && sub.substr(sub.size() - 5) == "+json";
}

std::string format_float(double d) {
    // Shortest text that reads back, always with a fraction or exponent ("5.0", "1000.0").
    return nlohmann::json(d).dump();
}

std::string quote_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string unexpected(const detail::JsonScalar& v) {
    using K = detail::JsonScalar::Kind;
    switch (v.kind) {
        case K::null: return "null";
        case K::boolean: return v.b ? "boolean `true`" : "boolean `false`";
        case K::integer: return "integer `" + std::to_string(v.i) + "`";
        case K::unsigned_integer: return "integer `" + std::to_string(v.u) + "`";
        case K::floating: return "floating point `" + format_float(v.d) + "`";
        case K::string: return "string " + quote_text(v.s ? *v.s : std::string());
    }
    return "value";
}

// Counts what the parser has consumed, so that errors can name a line and column.
struct TrackingIter {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    const char* p = nullptr;
    const char** cursor = nullptr;
    // A NUL byte that reads as U+0001 (see Sax::run_library).
    const char* stand_in = nullptr;

    reference operator*() const { return p == stand_in ? '\x01' : *p; }
    TrackingIter& operator++() {
        ++p;
        if (cursor) *cursor = p;
        return *this;
    }
    TrackingIter operator++(int) {
        TrackingIter t = *this;
        ++*this;
        return t;
    }
    bool operator==(const TrackingIter& o) const { return p == o.p; }
    bool operator!=(const TrackingIter& o) const { return p != o.p; }
};

struct ParseOutcome {
    enum class Kind { ok, syntax, data } kind = Kind::ok;
    std::string detail;
};

// Takes any value and keeps nothing: the root of a parse that is only after the error text.
class SkipTarget final : public detail::JsonTarget {
public:
    std::string expected() const override { return "any valid JSON value"; }
    bool scalar(detail::JsonScalar&, std::string&) override { return true; }
    std::unique_ptr<detail::JsonContainer> begin_object(std::string&) override {
        return std::make_unique<detail::JsonContainer>();
    }
    std::unique_ptr<detail::JsonContainer> begin_array(std::string&) override {
        return std::make_unique<detail::JsonContainer>();
    }
};

class Sax {
public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    Sax(std::string_view text, detail::JsonTarget& root) : text_(text), root_(&root), cursor_(text.data()) {}

    // Driven by nlohmann's own parser.
    //
    // Its lexer takes a NUL byte where a token may begin for the end of the input (it is made to
    // read C strings too), so that "{}\0garbage" would pass and "[1\0]" would be called cut
    // short. Only JSON white space may follow a value, and a NUL is an ordinary byte that no token
    // may begin with: when the parser stopped at such a NUL, the text is read again with that byte
    // standing in as U+0001, which the lexer refuses at the same place with the same words, and
    // the error names the NUL it is.
    ParseOutcome run_library() {
        bool ok = library_pass();
        if (nul_taken_for_end_) {
            SkipTarget skip;
            Sax again(text_, skip);
            again.stand_in_ = nul_taken_for_end_;
            again.library_pass();
            syntax_ = again.syntax_ ? again.syntax_ : std::optional<std::string>("invalid JSON" + position());
            ok = false;
        }
        return outcome(ok);
    }

    // The result once the parser has stopped; ok: it reached the end of the text.
    ParseOutcome outcome(bool ok) const {
        if (syntax_) return {ParseOutcome::Kind::syntax, *syntax_};
        if (!ok) return {ParseOutcome::Kind::syntax, "invalid JSON" + position()};
        if (failed_) return {ParseOutcome::Kind::data, data_error_};
        return {};
    }

    // Where the parser stands for the next event: how far it has read.
    void at(const char* p) { cursor_ = p; }
    // Whether the value now read goes nowhere: a member no target takes, anything inside a
    // container passed over or taken as text, any value once decoding failed.
    bool reading_through() const {
        return failed_ || skip_ > 0 || (!stack_.empty() && !stack_.back().array && !stack_.back().pending);
    }

    // nlohmann SAX interface.
    bool null() {
        detail::JsonScalar v;
        return scalar(v);
    }
    bool boolean(bool b) {
        detail::JsonScalar v;
        v.kind = detail::JsonScalar::Kind::boolean;
        v.b = b;
        return scalar(v);
    }
    bool number_integer(number_integer_t i) {
        detail::JsonScalar v;
        v.kind = detail::JsonScalar::Kind::integer;
        v.i = i;
        return scalar(v);
    }
    bool number_unsigned(number_unsigned_t u) {
        detail::JsonScalar v;
        v.kind = detail::JsonScalar::Kind::unsigned_integer;
        v.u = u;
        return scalar(v);
    }
    bool number_float(number_float_t d, const string_t&) {
        if (!std::isfinite(d)) {
            syntax_ = "number out of range" + position();
            return false;
        }
        detail::JsonScalar v;
        v.kind = detail::JsonScalar::Kind::floating;
        v.d = d;
        return scalar(v);
    }
    bool string(string_t& s) {
        detail::JsonScalar v;
        v.kind = detail::JsonScalar::Kind::string;
        v.s = &s;
        return scalar(v);
    }
    bool binary(binary_t&) { return true; }
    bool start_object(std::size_t) { return start(false); }
    bool start_array(std::size_t) { return start(true); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool key(string_t& k) { return key(std::string_view(k)); }
    bool key(std::string_view k) {
        if (failed_ || skip_ > 0) return true;
        Level& top = stack_.back();
        top.key = k;
        std::string err;
        top.pending = top.container->key(k, err);
        if (!err.empty()) fail(err, false);
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
        std::string what = ex.what();
        auto colon = what.find(": ");
        std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
        // The position counts the byte the lexer read last.
        const char* last = position >= 1 && position <= text_.size() ? text_.data() + position - 1 : nullptr;
        if (last && *last == '\0' && !stand_in_ && detail.find("unexpected end of input") != std::string::npos)
            nul_taken_for_end_ = last;
        if (last && last == stand_in_) {
            // The lexer names the byte it refused last in what it read ("last read: '...<U+0001>'").
            static constexpr std::string_view read = "<U+0001>'";
            auto at = detail.rfind(read);
            if (at != std::string::npos) detail.replace(at, read.size(), "<U+0000>'");
        }
        syntax_ = detail + position_at(position);
        return false;
    }

private:
    // One run of nlohmann's parser; true: it reached what it takes for the end of the text.
    bool library_pass() {
        TrackingIter first{text_.data(), &cursor_, stand_in_};
        TrackingIter last{text_.data() + text_.size(), nullptr, stand_in_};
        bool ok = json::sax_parse(first, last, this, json::input_format_t::json, true, false);
        // Stopped at a NUL after the value (no JSON text holds one, so the last byte read tells).
        if (ok && !stand_in_ && cursor_ != text_.data() && cursor_[-1] == '\0')
            nul_taken_for_end_ = cursor_ - 1;
        return ok;
    }

    struct Level {
        std::unique_ptr<detail::JsonContainer> container;
        bool array = false;
        std::size_t next_index = 0;
        std::string key;
        detail::JsonTarget* pending = nullptr;
    };

    // The target of a value that begins now; nullptr when it is skipped (or decoding failed).
    detail::JsonTarget* value_target() {
        if (stack_.empty()) return root_;
        Level& top = stack_.back();
        if (!top.array) {
            auto* t = top.pending;
            top.pending = nullptr;
            return t;
        }
        top.key = "[" + std::to_string(top.next_index++) + "]";
        std::string err;
        auto* t = top.container->element(err);
        if (!err.empty()) fail(err, true);
        return t;
    }

    bool scalar(detail::JsonScalar& v) {
        if (failed_ || skip_ > 0) {
            ++capture_.values;
            return true;
        }
        detail::JsonTarget* t = value_target();
        if (failed_ || !t) return true;
        std::string err;
        if (!t->scalar(v, err)) fail(err, true);
        return true;
    }

    bool start(bool array) {
        if (++depth_ > max_depth) {
            syntax_ = "recursion limit exceeded" + position();
            return false;
        }
        if (failed_ || skip_ > 0) {
            ++capture_.values;
            ++skip_;
            return true;
        }
        detail::JsonTarget* t = value_target();
        if (failed_ || !t) {
            ++skip_;
            return true;
        }
        if (!array && t->takes_object_text()) {
            // Read through like a skipped value; its text goes to the target at its end.
            capture_ = {t, cursor_ - 1, 1};
            ++skip_;
            return true;
        }
        std::string err;
        auto c = array ? t->begin_array(err) : t->begin_object(err);
        if (!c) {
            fail(err, true);
            ++skip_;
            return true;
        }
        Level level;
        level.container = std::move(c);
        level.array = array;
        stack_.push_back(std::move(level));
        return true;
    }

    bool end() {
        --depth_;
        if (skip_ > 0) {
            if (--skip_ == 0 && capture_.target) {
                capture_.target->object_text(std::string_view(capture_.begin, static_cast<std::size_t>(cursor_ - capture_.begin)),
                                             capture_.values);
                capture_ = {};
            }
            return true;
        }
        if (failed_) return true;
        std::string err;
        if (!stack_.back().container->end(err)) {
            // The path of the record itself, not of its last key.
            stack_.back().key.clear();
            fail(err, false);
            return true;
        }
        stack_.pop_back();
        return true;
    }

    // Records the first decoding failure; parsing goes on so that a syntax error still wins.
    void fail(const std::string& err, bool with_top_key) {
        if (failed_) return;
        failed_ = true;
        std::string path;
        for (std::size_t i = 0; i < stack_.size(); ++i) {
            const Level& l = stack_[i];
            if (i + 1 == stack_.size() && !with_top_key) break;
            if (l.key.empty()) continue;
            if (!path.empty() && !l.array) path += '.';
            path += l.key;
        }
        data_error_ = path.empty() ? err : path + ": " + err;
        data_error_ += position();
    }

    std::string position() const { return position_at(static_cast<std::size_t>(cursor_ - text_.data())); }

    // " at line L column C" for the byte offset (the column counts the bytes of its line).
    std::string position_at(std::size_t offset) const {
        offset = std::min(offset, text_.size());
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < offset; ++i)
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
    }

    // An object whose text a target takes, while it is read through.
    struct Capture {
        detail::JsonTarget* target = nullptr;
        const char* begin = nullptr;  // its "{"
        std::size_t values = 0;
    };

    std::string_view text_;
    detail::JsonTarget* root_;
    const char* cursor_;
    std::vector<Level> stack_;
    int depth_ = 0;
    int skip_ = 0;
    Capture capture_;
    bool failed_ = false;
    std::string data_error_;
    std::optional<std::string> syntax_;
    const char* stand_in_ = nullptr;           // the NUL this pass reads as U+0001
    const char* nul_taken_for_end_ = nullptr;  // the NUL the lexer stopped at as if the text ended there
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A strict JSON reader over a text in memory. It drives the Sax exactly as nlohmann's parser
// does (the same events, each at the same position, so that decoding errors name the same line
// and column), and accepts exactly the texts nlohmann accepts: RFC 8259 JSON, well-formed UTF-8
// in strings, an optional UTF-8 byte order mark, and after the value only white space (a NUL
// byte is no end of the text here). What it does differently is the cost: a string
// goes from the text straight into the string the event hands over, of its own size, where
// nlohmann builds it byte by byte and keeps a second copy of every token for its error texts (a
// large text member then costs up to four times its size). A text it refuses is read again by
// nlohmann, whose error text is the one reported; refusals are rare and small in practice.
class FastReader {
public:
    FastReader(std::string_view text, Sax& sax) : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

    enum class Result { done, stopped, invalid };

    Result run() {
        if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
            if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
                return Result::invalid;
            p_ += 3;
        }
        std::vector<bool> in_array;  // the open containers, innermost last
        for (;;) {
            // A value begins here.
            skip_space();
            if (p_ == end_) return Result::invalid;
            switch (*p_) {
                case '{':
                    ++p_;
                    sax_.at(p_);
                    if (!sax_.start_object(std::size_t(-1))) return Result::stopped;
                    skip_space();
                    if (p_ != end_ && *p_ == '}') {
                        ++p_;
                        sax_.at(p_);
                        if (!sax_.end_object()) return Result::stopped;
                        break;
                    }
                    if (!member_key()) return Result::invalid;
                    in_array.push_back(false);
                    continue;
                case '[':
                    ++p_;
                    sax_.at(p_);
                    if (!sax_.start_array(std::size_t(-1))) return Result::stopped;
                    skip_space();
                    if (p_ != end_ && *p_ == ']') {
                        ++p_;
                        sax_.at(p_);
                        if (!sax_.end_array()) return Result::stopped;
                        break;
                    }
                    in_array.push_back(true);
                    continue;
                case '"': {
                    std::string_view plain;
                    if (!string_token(plain)) return Result::invalid;
                    // The text of a value read through is not wanted: no copy of it.
                    if (plain.data() && !sax_.reading_through()) {
                        if (plain.size() > value_.capacity()) value_ = std::string(plain);  // of its own size
                        else value_.assign(plain);
                    }
                    sax_.at(p_);
                    if (!sax_.string(value_)) return Result::stopped;
                    break;
                }
                case 't':
                    if (!literal("true")) return Result::invalid;
                    if (!sax_.boolean(true)) return Result::stopped;
                    break;
                case 'f':
                    if (!literal("false")) return Result::invalid;
                    if (!sax_.boolean(false)) return Result::stopped;
                    break;
                case 'n':
                    if (!literal("null")) return Result::invalid;
                    if (!sax_.null()) return Result::stopped;
                    break;
                default:
                    if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return Result::invalid;
                    if (Result r = number(); r != Result::done) return r;
            }
            // A value has ended: close containers until the next value begins.
            for (;;) {
                skip_space();
                if (in_array.empty()) return p_ == end_ ? Result::done : Result::invalid;
                if (p_ == end_) return Result::invalid;
                const char c = *p_++;
                if (c == ',') {
                    if (!in_array.back()) {
                        skip_space();
                        if (!member_key()) return Result::invalid;
                    }
                    break;
                }
                if (c != (in_array.back() ? ']' : '}')) return Result::invalid;
                sax_.at(p_);
                if (!(in_array.back() ? sax_.end_array() : sax_.end_object())) return Result::stopped;
                in_array.pop_back();
            }
        }
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        sax_.at(p_);
        return true;
    }

    // A key, then its colon; the key event comes between them, as nlohmann has it.
    bool member_key() {
        if (p_ == end_ || *p_ != '"') return false;
        std::string_view plain;
        if (!string_token(plain)) return false;
        sax_.at(p_);
        sax_.key(plain.data() ? plain : std::string_view(value_));
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    Result number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return Result::invalid;
        if (*p_ == '0') ++p_;
        else if (*p_ >= '1' && *p_ <= '9') skip_digits();
        else return Result::invalid;
        bool floating = false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            floating = true;
            if (!digit_here()) return Result::invalid;
            skip_digits();
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            floating = true;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digit_here()) return Result::invalid;
            skip_digits();
        }
        // nlohmann reads the byte after a number before it reports it.
        sax_.at(p_ == end_ ? p_ : p_ + 1);
        bool go_on = true;
        if (!floating) {
            // Integers out of range are read as doubles, as nlohmann does.
            if (negative) {
                std::int64_t i;
                if (std::from_chars(start, p_, i).ec == std::errc{}) {
                    go_on = sax_.number_integer(i);
                    return go_on ? Result::done : Result::stopped;
                }
            } else {
                std::uint64_t u;
                if (std::from_chars(start, p_, u).ec == std::errc{}) {
                    go_on = sax_.number_unsigned(u);
                    return go_on ? Result::done : Result::stopped;
                }
            }
        }
        double d;
        if (std::from_chars(start, p_, d).ec != std::errc{}) {
            // Out of the range of doubles: strtod tells an overflow (refused below) from an
            // underflow (a tiny value or zero), as nlohmann sees it.
            std::string copy(start, p_);
            d = std::strtod(copy.c_str(), nullptr);
        }
        if (!std::isfinite(d)) return Result::invalid;
        static const std::string no_text;
        go_on = sax_.number_float(d, no_text);
        return go_on ? Result::done : Result::stopped;
    }
    bool digit_here() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }
    void skip_digits() {
        while (digit_here()) ++p_;
    }

    // A string from its opening quote; p_ ends after the closing quote. Without escapes, plain is
    // the text between the quotes; with escapes, value_ holds the decoded text and plain is empty
    // with no data.
    bool string_token(std::string_view& plain) {
        const char* start = ++p_;
        p_ = json_text::plain_run_end(p_, end_);
        if (p_ == end_) return false;
        if (*p_ == '"') {
            plain = std::string_view(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return true;
        }
        if (*p_ != '\\') return false;  // a control character or malformed UTF-8
        // Escapes: find the end first, so that the decoded text is given its room once.
        const char* q = p_;
        while (q != end_ && *q != '"') q += *q == '\\' && end_ - q >= 2 ? 2 : 1;
        if (q == end_) return false;
        value_.clear();
        value_.reserve(static_cast<std::size_t>(q - start));
        value_.append(start, p_);
        while (*p_ != '"') {
            if (*p_ == '\\') {
                if (!escape()) return false;
                continue;
            }
            const char* run_end = json_text::plain_run_end(p_, q);
            if (run_end == p_) return false;
            value_.append(p_, run_end);
            p_ = run_end;
        }
        ++p_;
        plain = {};
        return true;
    }

    int hex4() {
        if (end_ - p_ < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(p_[i]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        p_ += 4;
        return v;
    }

    // An escape from its backslash, appended to value_ decoded.
    bool escape() {
        if (end_ - p_ < 2) return false;
        const char e = p_[1];
        p_ += 2;
        switch (e) {
            case '"': value_ += '"'; return true;
            case '\\': value_ += '\\'; return true;
            case '/': value_ += '/'; return true;
            case 'b': value_ += '\b'; return true;
            case 'f': value_ += '\f'; return true;
            case 'n': value_ += '\n'; return true;
            case 'r': value_ += '\r'; return true;
            case 't': value_ += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        int cp = hex4();
        if (cp < 0) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = ((cp - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        text::append_utf8(value_, static_cast<char32_t>(cp));
        return true;
    }

    const char* p_;
    const char* end_;
    Sax& sax_;
    std::string value_;  // the string handed to the Sax (a target may take it)
};

ParseOutcome parse_json(std::string_view text, detail::JsonTarget& root) {
    Sax sax(text, root);
    FastReader::Result r = FastReader(text, sax).run();
    if (r != FastReader::Result::invalid) return sax.outcome(r == FastReader::Result::done);
    // Not JSON: nlohmann names the fault.
    SkipTarget skip;
    ParseOutcome library = Sax(text, skip).run_library();
    if (library.kind == ParseOutcome::Kind::syntax) return library;
    return sax.outcome(false);
}

// Runs the common checks of every JSON body, then parses it into root; with keep, the body's
// text stays there.
void decode_body(const Request& req, detail::JsonTarget& root, Body::Text* keep = nullptr) {
    req.check_json_body();
    // Read where it lies: a spooled body's file is mapped, not copied.
    Body::Text text;
    try {
        text = req.body.text();
    } catch (const file_io::NoDescriptors&) {
        throw;
    } catch (const std::exception& e) {
        throw Rejection{400, join(text_buffer, e.what())};
    }
    ParseOutcome r = parse_json(text.view(), root);
    if (r.kind == ParseOutcome::Kind::syntax) throw Rejection{400, join(text_syntax, r.detail)};
    if (r.kind == ParseOutcome::Kind::data) throw Rejection{422, join(text_data, r.detail)};
    if (keep) *keep = std::move(text);
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_as_space && c == '+') ? ' ' : c;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view pair = query.substr(pos, amp - pos);
        if (!pair.empty()) {
            auto eq = pair.find('=');
            std::string_view k = pair.substr(0, eq);
            std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            pairs.emplace_back(text::to_valid_utf8(percent_decode(k, true)),
                               text::to_valid_utf8(percent_decode(v, true)));
        }
        pos = amp + 1;
    }
    return pairs;
}

std::map<std::string, std::string> Request::query_map() const {
    std::map<std::string, std::string> m;
    for (auto& [k, v] : parse_query(query)) m[k] = v;
    return m;
}

void Request::check_json_body() const {
    auto ct = header("content-type");
    if (!ct || !is_json_content_type(*ct)) throw Rejection{415, std::string(text_content_type)};
    body.check();
}

nlohmann::json Request::json_value() const {
    nlohmann::json out;
    detail::JsonTargetFor<nlohmann::json> root(&out);
    decode_body(*this, root);
    return out;
}

namespace detail {

void JsonTarget::object_text(std::string_view, std::size_t) {}

std::unique_ptr<JsonContainer> JsonTarget::begin_object(std::string& err) {
    err = invalid_type_map(expected());
    return nullptr;
}
std::unique_ptr<JsonContainer> JsonTarget::begin_array(std::string& err) {
    err = invalid_type_sequence(expected());
    return nullptr;
}
JsonTarget* JsonContainer::key(std::string_view, std::string&) { return nullptr; }
JsonTarget* JsonContainer::element(std::string&) { return nullptr; }
bool JsonContainer::end(std::string&) { return true; }

DomContainer::DomContainer(nlohmann::json* out, bool array, const std::function<bool(std::string_view)>* keep)
    : out_(out), keep_(keep), elem_(std::make_unique<JsonTargetFor<nlohmann::json>>()) {
    (void)array;
}
DomContainer::~DomContainer() = default;

JsonTarget* DomContainer::key(std::string_view k, std::string&) {
    if (keep_ && !(*keep_)(k)) return nullptr;
    // Members mostly come in ascending order (nlohmann writes them so): the end is tried first,
    // one comparison instead of a walk down the tree. A repeated key finds its member, whose
    // value the target then replaces.
    auto& members = out_->get_ref<nlohmann::json::object_t&>();
    elem_->point(&members.emplace_hint(members.end(), k, nullptr)->second);
    return elem_.get();
}

JsonTarget* DomContainer::element(std::string&) {
    out_->push_back(nullptr);
    elem_->point(&out_->back());
    return elem_.get();
}

std::string invalid_type(const JsonScalar& v, std::string_view expected) {
    return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}
std::string invalid_type_map(std::string_view expected) { return "invalid type: map, expected " + std::string(expected); }
std::string invalid_type_sequence(std::string_view expected) {
    return "invalid type: sequence, expected " + std::string(expected);
}
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string too_many_elements(std::size_t count) {
    return "invalid length " + std::to_string(count) + ", expected fewer elements in array";
}

std::string int_type_name(bool is_signed, std::size_t bytes) {
    std::string name(1, is_signed ? 'i' : 'u');
    name += std::to_string(bytes * 8);
    return name;
}

bool json_signed(const JsonScalar& v, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out,
                 std::string& err) {
    using K = JsonScalar::Kind;
    if (v.kind == K::integer) {
        if (v.i < min || v.i > max) {
            err = "invalid value: integer `" + std::to_string(v.i) + "`, expected " + std::string(name);
            return false;
        }
        out = v.i;
        return true;
    }
    if (v.kind == K::unsigned_integer) {
        if (v.u > static_cast<std::uint64_t>(max)) {
            err = "invalid value: integer `" + std::to_string(v.u) + "`, expected " + std::string(name);
            return false;
        }
        out = static_cast<std::int64_t>(v.u);
        return true;
    }
    err = invalid_type(v, name);
    return false;
}

bool json_unsigned(const JsonScalar& v, std::uint64_t max, std::string_view name, std::uint64_t& out,
                   std::string& err) {
    using K = JsonScalar::Kind;
    if (v.kind == K::integer) {
        // Non-negative integers arrive as unsigned; this one is below zero.
        err = "invalid value: integer `" + std::to_string(v.i) + "`, expected " + std::string(name);
        return false;
    }
    if (v.kind == K::unsigned_integer) {
        if (v.u > max) {
            err = "invalid value: integer `" + std::to_string(v.u) + "`, expected " + std::string(name);
            return false;
        }
        out = v.u;
        return true;
    }
    err = invalid_type(v, name);
    return false;
}

nlohmann::json json_from_scalar(JsonScalar& v) {
    using K = JsonScalar::Kind;
    switch (v.kind) {
        case K::null: return nullptr;
        case K::boolean: return v.b;
        case K::integer: return v.i;
        case K::unsigned_integer: return v.u;
        case K::floating: return v.d;
        case K::string: return std::move(*v.s);
    }
    return nullptr;
}

void decode_json_body(const Request& req, JsonTarget& root, Body::Text* keep) { decode_body(req, root, keep); }

void decode_json_text(std::string_view text, JsonTarget& root) {
    ParseOutcome r = parse_json(text, root);
    if (r.kind != ParseOutcome::Kind::ok) throw JsonTextError(r.kind == ParseOutcome::Kind::syntax, r.detail);
}

void decode_json_text_by_library(std::string_view text, JsonTarget& root) {
    ParseOutcome r = Sax(text, root).run_library();
    if (r.kind != ParseOutcome::Kind::ok) throw JsonTextError(r.kind == ParseOutcome::Kind::syntax, r.detail);
}

Rejection body_rejection(const Body& body) {
    if (body.state() == Body::State::too_large) return too_large_rejection();
    if (body.state() == Body::State::no_room) return no_room_rejection();
    return {400, join(text_buffer, body.failure())};
}

void query_reject(std::string detail) { throw Rejection{400, join(text_query, detail)}; }

const std::string* find_param(const Request& req, std::string_view name) {
    for (auto& [k, v] : req.params)
        if (k == name) return &v;
    // A handler asking for a parameter its route does not have: a programming error.
    throw Rejection{500, "No path parameter named `" + std::string(name) + "` on this route"};
}

void path_reject(std::string detail) { throw Rejection{400, join(text_url, detail)}; }

void check_param_utf8(std::string_view name, std::string_view value) {
    if (!text::is_valid_utf8(value)) path_reject("Invalid UTF-8 in `" + std::string(name) + "`");
}

void param_parse_reject(std::string_view name, std::string_view value, std::string_view type) {
    path_reject("Cannot parse `" + std::string(name) + "` with value `" + text::to_valid_utf8(value) + "` to a `" +
                std::string(type) + "`");
}

}  // namespace detail

Rejection no_room_rejection() { return {503, join(text_buffer, text_no_room)}; }

Rejection too_large_rejection() { return {413, join(text_buffer, text_length_limit)}; }

void require_object_member(const nlohmann::json& value, std::string_view key) {
    if (value.is_object()) return;
    std::string kind = value.is_null()      ? "null"
                       : value.is_array()   ? "sequence"
                       : value.is_string()  ? "string " + value.dump()
                       : value.is_boolean() ? "boolean `" + value.dump() + "`"
                                            : "number " + value.dump();
    throw Rejection{422, "Failed to deserialize the JSON body into the target type: " + std::string(key) +
                                   ": invalid type: " + kind + ", expected a map"};
}

}  // namespace http
