// The JSON reader of the request decoder against nlohmann's own parser driving the same decoding:
// the same values, the same refusals, the same line and column in every error, on a table of
// edge cases and on many damaged copies of a few documents. And what a large body costs in memory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <random>

#include "http/decode.hpp"
#include "support/process_limits.hpp"
#include "support/temp_dir.hpp"

namespace json_reader_test {

#if defined(__SANITIZE_ADDRESS__)
// From AddressSanitizer's allocator interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                               void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace {

struct Inner {
    std::int64_t k = 0;
    std::string t;
    static auto describe() { return http::record("Inner", http::req("k", &Inner::k), http::def("t", &Inner::t)); }
};

struct Probe {
    std::string s;
    std::int32_t i = 0;
    std::uint8_t u = 0;
    double d = 0;
    bool b = false;
    std::vector<std::int64_t> v;
    std::optional<std::string> o;
    http::Nullable<std::int64_t> n;
    nlohmann::json j;
    std::vector<Inner> r;
    http::ObjectTexts t{2};
    std::optional<http::IndexSet<4>> x;
    static auto describe() {
        return http::record("Probe", http::def("s", &Probe::s), http::def("i", &Probe::i), http::def("u", &Probe::u),
                            http::def("d", &Probe::d), http::def("b", &Probe::b), http::def("v", &Probe::v),
                            http::opt("o", &Probe::o), http::nullable("n", &Probe::n), http::def("j", &Probe::j),
                            http::def("r", &Probe::r), http::def("t", &Probe::t), http::opt("x", &Probe::x));
    }
    nlohmann::json dump() const {
        nlohmann::json rs = nlohmann::json::array();
        for (auto& e : r) rs.push_back({e.k, e.t});
        // The objects' texts where they lie in the text, what they hold, and the first other element.
        nlohmann::json ts = {t.size(), t.first_other() ? nlohmann::json{t.first_other()->first, t.first_other()->second}
                                                       : nlohmann::json()};
        for (auto& e : t.objects()) ts.push_back({std::string(e.text), e.values});
        nlohmann::json xs = x ? nlohmann::json{x->count(), x->contains(0), x->contains(1), x->contains(3), x->contains(4)}
                              : nlohmann::json("<none>");
        return {s, i, u, d, b, v, o ? nlohmann::json(*o) : nlohmann::json("<none>"),
                n.absent() ? nlohmann::json("<absent>") : n.value ? nlohmann::json(*n.value) : nlohmann::json(),
                j, rs, ts, xs};
    }
};

// "ok <values>", "syntax <detail>" or "data <detail>".
template <class Decode>
std::string outcome(std::string_view text, Decode decode) {
    Probe p;
    http::detail::JsonTargetFor<Probe> root(&p);
    try {
        decode(text, root);
    } catch (const http::JsonTextError& e) {
        return (e.syntax() ? "syntax " : "data ") + std::string(e.what());
    }
    return "ok " + p.dump().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void expect_same(std::string_view text) {
    std::string ours = outcome(text, [](std::string_view t, auto& root) { http::detail::decode_json_text(t, root); });
    std::string library =
        outcome(text, [](std::string_view t, auto& root) { http::detail::decode_json_text_by_library(t, root); });
    EXPECT_EQ(ours, library) << "text: " << nlohmann::json(std::string(text)).dump(-1, ' ', true,
                                                                                   nlohmann::json::error_handler_t::replace);
}

// The two list types that keep a list small.
const std::string lists_document = R"({"t":[{"a":1,"b":[1,{"c":"x"}]}, {} ,"s",{"d":[]},[2]],"x":[3,3,9,0],"s":"small"})";

const std::vector<std::string> documents = {
    R"({"s":"plain","i":-5,"u":7,"d":1.5e-3,"b":true,"v":[1,-2,3],"o":"x","n":null,"j":{"a":[1,2.0,"z",null,false]},"r":[{"k":1,"t":"a"},{"k":2}]})",
    "{\n  \"s\": \"esc \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\u4e2d \\ud83d\\ude00\",\n  \"j\": [\"村委会\", \"\xf0\x9f\x98\x80\"],\n  \"d\": -0.0,\n  \"i\": 2147483647\n}",
    R"({"i":"5","u":256,"v":[1,2.5],"r":[{"t":"no k"}],"s":null,"b":1,"n":"x","o":5,"unknown":[{"deep":[1,{"x":2}]}]})",
    R"({"s":"a","s":"b","j":1e400,"d":12345678901234567890123,"v":[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]})",
    "[1,\"two\",{\"three\":3}]",
    lists_document,
    "\xef\xbb\xbf {\"s\":\"after a byte order mark\"} \t\r\n",
};

}  // namespace

TEST(JsonReader, MatchesTheLibraryOnEdgeCases) {
    for (const auto& d : documents) expect_same(d);
    for (const std::string& text : std::vector<std::string>{
             "", " ", "{", "}", "{}", "[]", "[", "[1,]", "[,1]", "{,}", R"({"a"})", R"({"a":})", R"({"a":1,})",
             R"({"a" 1})", R"({1:2})", "{} {}", "{}x", std::string("{}\0trailing", 11), std::string("{}\0", 3), std::string("{\0}", 3),
             "nul", "nulll", "tru", "true", "false", "null", "truefalse", "-", "-0", "-01", "01", "1.", ".5", "1e", "1e+",
             "1E-2", "1.5e+10", "0.1", "1x", "[1true]", "1e400", "-1e400", "1e-400", "4.9e-324", "2.2250738585072014e-308",
             "9007199254740993", "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
             R"("\u")", R"("\u12")", R"("\u12G4")", R"("\ud800")", R"("\ud800\u0041")", R"("\udc00")", R"("\ud800\udc00")",
             R"("\x")", "\"\\", "\"abc", "\"a\nb\"", std::string("\"a\0b\"", 5), R"("\u0000")", "\"\x7f\"",
             "\"\xc0\xaf\"", "\"\xc2\"", "\"\xc2\xa9\"", "\"\xe0\x9f\xbf\"", "\"\xe0\xa0\x80\"", "\"\xed\xa0\x80\"",
             "\"\xed\x9f\xbf\"", "\"\xef\xbf\xbf\"", "\"\xf0\x8f\xbf\xbf\"", "\"\xf0\x90\x80\x80\"", "\"\xf4\x8f\xbf\xbf\"",
             "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\xff\"", "\xef\xbb", "\xef\xbb\xbf", "\xef\xbb\xbf[]",
             "\xef\xbf\xbf[]", std::string(129, '[') + std::string(129, ']'), std::string(128, '[') + std::string(128, ']'),
             R"({"r":)" + std::string(127, '[') + std::string(127, ']') + "}",
             R"({"s":"x","i":1.0})", R"({"u":-1})", R"({"r":[{"k":1,"k":2}]})", R"({"r":{}})", R"({"j":{"a":1,"a":2}})",
             "{\n\"i\":\n\n  \"wrong\"}", "{\"s\":\r\n5}", R"([{"s":5}])", R"({"v":[1,2,"3",4]})",
             R"({"s":"0123456789abcdefghij\"klmnopqrstuvwxyz"})", R"({"s":"0123456789abcdef\u0041ghijklmnop"})",
         })
        expect_same(text);
}

// The objects of an ObjectTexts read back: the members as a body's JSON member takes them, or
// only those a key test keeps.
TEST(JsonReader, ObjectTextsReadBack) {
    const Probe p = http::decode_json_text<Probe>(lists_document);
    ASSERT_EQ(p.t.objects().size(), 2u);
    EXPECT_EQ(p.t.objects()[0].text, R"({"a":1,"b":[1,{"c":"x"}]})");
    EXPECT_EQ(p.t.objects()[0].values, 6u);
    EXPECT_EQ(p.t.size(), 5u);
    EXPECT_EQ(p.t.first_other()->first, 2u);
    EXPECT_EQ(p.x->count(), 4u);
    const std::string text = R"({"a":1,"b":{"c":2},"a":[3,{"a":4}],"d":"é","e":null})";
    EXPECT_EQ(http::decode_object_text(text), nlohmann::json::parse(R"({"a":[3,{"a":4}],"b":{"c":2},"d":"é","e":null})"));
    auto keep = [](std::string_view k) { return k == "a" || k == "e"; };
    EXPECT_EQ(http::decode_object_text(text, keep), nlohmann::json::parse(R"({"a":[3,{"a":4}],"e":null})"));
    EXPECT_THROW(http::decode_object_text("[1]"), http::JsonTextError);
}

TEST(JsonReader, MatchesTheLibraryOnDamagedDocuments) {
    std::mt19937 rng(20261215);
    const std::string alphabet = std::string("{}[]\",:\\ \n-+.0123456789eEtrufalsn") + "\x00\x1f\x7f\x80\xbf\xc2\xe0\xed\xef\xf0\xf4\xff";
    for (const auto& doc : documents) {
        for (int round = 0; round < 1500; ++round) {
            std::string t = doc;
            int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits && !t.empty(); ++e) {
                std::size_t at = rng() % t.size();
                char c = alphabet[rng() % alphabet.size()];
                switch (rng() % 4) {
                    case 0: t[at] = c; break;
                    case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                    case 2: t.erase(at, 1 + rng() % 3); break;
                    default: t.insert(at, t.substr(rng() % t.size(), rng() % 12)); break;
                }
            }
            expect_same(t);
            if (HasFailure()) return;  // one damaged text is enough to look at
        }
    }
}

// Every control byte (and DEL and a blank) put once in each place of a few texts: only JSON white
// space may stand between tokens and after the value (a NUL is no end of the text), no byte of
// them inside a literal or a number, and no control byte inside a string. A refusal is a syntax
// error at the refused byte (the column counts the bytes read, that one included), never "end of
// input" where the text goes on, and the library reads every text the same way.
TEST(JsonReader, OnlyWhiteSpaceLiesBetweenAndAfterTokens) {
    enum Place { between, trailing, inside, in_string };
    struct Case {
        std::string text;  // '@' marks the place of the byte
        Place place;       // trailing: between, and a second value follows
    };
    const std::vector<Case> cases = {
        {R"({"i":1}@)", between},          {R"({"i":1}@garbage)", trailing}, {R"({"i":1}@{"i":2})", trailing},
        {R"([1]@)", between},              {R"("x"@)", between},             {R"(true@)", between},
        {R"(1@)", between},                {R"(@{"i":1})", between},         {R"({@"i":1})", between},
        {R"({"i"@:1})", between},          {R"({"i":@1})", between},         {R"({"i":1@,"s":"x"})", between},
        {R"({"i":1,@"s":"x"})", between},  {R"({"s":"x"@})", between},       {R"({"v":[1@,2]})", between},
        {R"({"v":[1,@2]})", between},      {R"({"v":[@]})", between},        {R"({"v":[1]@})", between},
        {R"({"b":tr@ue})", inside},        {R"({"b":nul@l})", inside},       {R"({"i":-@1})", inside},
        {R"({"d":1.@5})", inside},         {R"({"d":1e@5})", inside},        {R"({"s":"a@b"})", in_string},
        {R"({"@s":"x"})", in_string},
    };
    for (const Case& c : cases) {
        const std::size_t at = c.text.find('@');
        for (int b = 0; b <= 0x20; ++b) {
            std::string text = c.text;
            text[at] = static_cast<char>(b);
            const bool space = b == ' ' || b == '\t' || b == '\n' || b == '\r';
            const bool fits = c.place == between || c.place == trailing ? space : c.place == in_string && b == ' ';
            std::string got = outcome(text, [](std::string_view t, auto& root) { http::detail::decode_json_text(t, root); });
            SCOPED_TRACE(nlohmann::json(text).dump());
            if (fits && c.place == trailing) {
                EXPECT_TRUE(got.starts_with("syntax ") && got.find("expected end of input") != std::string::npos) << got;
            } else if (fits) {
                EXPECT_FALSE(got.starts_with("syntax ")) << got;  // a value of another type is a data error
            } else {
                EXPECT_TRUE(got.starts_with("syntax ")) << got;
                // A line feed read last begins line 2.
                const std::string where = b == '\n' ? " at line 2 column 0" : " at line 1 column " + std::to_string(at + 1);
                EXPECT_TRUE(got.ends_with(where)) << got;
                EXPECT_EQ(got.find("end of input;"), std::string::npos) << got;
            }
            expect_same(text);
            if (HasFailure()) return;
        }
    }
    // After the value, the NUL is named as what it is.
    EXPECT_EQ(outcome(std::string("{\"i\":1}\0{}", 10),
                      [](std::string_view t, auto& root) { http::detail::decode_json_text(t, root); }),
              "syntax syntax error while parsing value - invalid literal; last read: '1}<U+0000>'; expected end of "
              "input at line 1 column 8");
}

#if defined(__SANITIZE_ADDRESS__)
namespace {

// The largest number of bytes allocated at one time beyond where the count started.
std::atomic<long long> live{0}, peak{0};
std::atomic<bool> counting{false};

void on_malloc(const volatile void*, std::size_t size) {
    if (!counting) return;
    long long now = live += static_cast<long long>(size);
    for (long long p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
}
void on_free(const volatile void* ptr) {
    if (counting) live -= static_cast<long long>(__sanitizer_get_allocated_size(ptr));
}

struct Blob {
    std::string name;
    std::string data;
    static auto describe() { return http::record("Blob", http::req("name", &Blob::name), http::req("data", &Blob::data)); }
};

// Not a template: the hooks must be installed once for the process. Installed a second time (a
// static in each instantiation), ASan runs them twice and every allocation counts double.
long long peak_during(const std::function<void()>& f) {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    EXPECT_TRUE(installed);
    live = 0;
    peak = 0;
    counting = true;
    f();
    counting = false;
    return peak;
}

}  // namespace

// A body costs itself once plus what the decoded value needs: no second copy of its text, also
// not when it was spooled. A spooled body's text is its file mapped: its pages count as resident,
// beside the decoded value, but take no heap.
TEST(JsonReader, LargeTextMemberCostsItsOwnSizeOnce) {
    const std::size_t size = 8u << 20;
    const std::string body = R"({"name":"scan.pdf","data":")" + std::string(size, 'Q') + "\"}";
    const long long slack = 256 * 1024;

    Blob blob;
    long long in_memory = peak_during([&] { blob = http::decode_json_text<Blob>(body); });
    EXPECT_EQ(blob.data.size(), size);
    EXPECT_LE(in_memory, static_cast<long long>(size) + slack);

    testing_support::TempDir dir;
    auto file = dir / "spooled-body";
    std::ofstream(file, std::ios::binary) << body;
    http::Request req;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = http::Body::from_spool(file, body.size());
    Blob spooled;
    const bool measured = testing_support::reset_peak_resident();
    const std::uint64_t before = testing_support::resident_bytes().value_or(0);
    long long from_file = peak_during([&] { spooled = req.json<Blob>(); });
    const std::uint64_t grown = testing_support::peak_resident_bytes().value_or(0) - before;
    EXPECT_TRUE(spooled.data == blob.data);
    EXPECT_LE(from_file, static_cast<long long>(size) + slack);
    // The mapped text and the value: twice the size and the sanitizer's bookkeeping; a copy of the
    // text beside them would make it three times.
    if (measured) { EXPECT_LT(grown, 3 * size) << "the resident peak grew by " << grown; }
}

// Rows kept as texts cost their views only: a large text inside one is read through, not copied,
// and a member read back from it costs what it holds, a member passed over nothing.
TEST(JsonReader, ObjectTextsCostTheirViews) {
    struct Rows {
        http::ObjectTexts rows;
        static auto describe() { return http::record("Rows", http::req("rows", &Rows::rows)); }
    };
    const std::size_t size = 8u << 20;
    const std::string body = R"({"rows":[{"a":1},{"big":")" + std::string(size, 'Q') + R"(","b":"x"}]})";
    Rows r;
    EXPECT_LE(peak_during([&] { r = http::decode_json_text<Rows>(body); }), 64 * 1024);
    ASSERT_EQ(r.rows.size(), 2u);
    nlohmann::json row;
    EXPECT_LE(peak_during([&] { row = http::decode_object_text(r.rows[1].text, [](std::string_view k) { return k == "b"; }); }),
              64 * 1024);
    EXPECT_EQ(row, nlohmann::json({{"b", "x"}}));
}

#endif

}  // namespace json_reader_test
