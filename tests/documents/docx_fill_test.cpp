// The placeholder scan and the fill of .docx templates, on archives built here entry by entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>
#include <zip.h>

#include "server/core/error.hpp"
#include "server/documents/docx_fill.hpp"
#include "server/documents/docx_fill_testing.hpp"
#include "support/docx_sample.hpp"
#include "support/same_bytes.hpp"

namespace docx_fill_test {

namespace {

using docx_sample::Entry;
using docx_sample::make_zip;
using docx_sample::read_zip;

// The entries of an archive as libzip reads them.

std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | std::uint32_t(u16(b, at + 2)) << 16; }

// What the central directory and the local headers of an archive record, read byte by byte.
struct RawEntry {
    std::string name;
    std::uint16_t made_by, flags, method, time, date, extra, comment, local_extra;
    std::uint32_t external;
};
struct RawZip {
    std::vector<RawEntry> entries;
    std::uint16_t archive_comment;
};
RawZip read_raw(const std::string& b) {
    RawZip z{};
    std::size_t eocd = b.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) {
        ADD_FAILURE() << "no end of central directory";
        return z;
    }
    z.archive_comment = u16(b, eocd + 20);
    std::size_t at = u32(b, eocd + 16);
    for (std::uint16_t i = 0; i < u16(b, eocd + 10); ++i) {
        EXPECT_EQ(u32(b, at), 0x02014b50u);
        RawEntry e;
        e.made_by = u16(b, at + 4);
        e.flags = u16(b, at + 8);
        e.method = u16(b, at + 10);
        e.time = u16(b, at + 12);
        e.date = u16(b, at + 14);
        std::uint16_t name_len = u16(b, at + 28);
        e.extra = u16(b, at + 30);
        e.comment = u16(b, at + 32);
        e.external = u32(b, at + 38);
        std::size_t local = u32(b, at + 42);
        e.name = b.substr(at + 46, name_len);
        EXPECT_EQ(u32(b, local), 0x04034b50u);
        e.local_extra = u16(b, local + 28);
        z.entries.push_back(e);
        at += 46 + name_len + e.extra + e.comment;
    }
    return z;
}

std::string doc(const std::string& body) { return docx_sample::document_xml(body); }

// The message of the AppError f throws ("" when it throws none).
template <class F>
std::string error_of(F f) {
    try {
        f();
        return "";
    } catch (const AppError& e) {
        EXPECT_EQ(e.status, 400);
        return e.message;
    }
}

// Marks the first entry as encrypted in its local and its central header.
std::string with_encrypted_first_entry(std::string bytes) {
    bytes[6] = static_cast<char>(bytes[6] | 1);
    std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
    bytes[central + 8] = static_cast<char>(bytes[central + 8] | 1);
    return bytes;
}

const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);

// The archive libzip itself writes for these entries with the options every filled entry gets:
// deflated at level 6, dated 1980-01-01 00:00, mode 0100644.
std::string libzip_archive(const std::vector<Entry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    zip_source_keep(src);
    for (const Entry& e : entries) {
        zip_int64_t i = zip_file_add(z, e.name.c_str(), zip_source_buffer(z, e.content.data(), e.content.size(), 0),
                                     ZIP_FL_ENC_UTF_8);
        auto idx = static_cast<zip_uint64_t>(i);
        EXPECT_GE(i, 0);
        zip_set_file_compression(z, idx, ZIP_CM_DEFLATE, 6);
        zip_file_set_dostime(z, idx, 0x0000, 0x0021, 0);
        zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, 0100644u << 16);
    }
    EXPECT_EQ(zip_close(z), 0);
    std::string out;
    zip_source_open(src);
    char buf[4096];
    for (zip_int64_t n; (n = zip_source_read(src, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

}  // namespace

TEST(DocxFill, ReplacesInBodyHeadersAndFootersOnly) {
    const std::string body = doc("{{姓名}}，{{姓名}}与{{姓名}}；{{姓</w:t></w:r><w:r><w:t>名}}；{{地址}}");
    const std::vector<Entry> entries = {
        {"[Content_Types].xml", "<Types>{{姓名}}</Types>"},
        {"word/document.xml", body},
        {"word/header1.xml", doc("页眉{{姓名}}")},
        {"word/footer2.xml", doc("页脚{{姓名}}"), true},
        {"word/headerX.xml", doc("{{姓名}}")},
        {"word/footnotes.xml", doc("{{姓名}}")},
        {"Word/Document.xml", doc("{{姓名}}")},
        {"word/_rels/header1.xml.rels", "<Relationships>{{姓名}}</Relationships>"},
        {"word/header1.xml.rels", "<r>{{姓名}}</r>"},
        {"word/media/image1.png", png, true},
        {"word/empty.xml", ""},
    };
    ReplacementMap values = {{"{{姓名}}", "张三"},
                             {"{{地址}}", std::string("A&B <C> \"D\" 'E' &amp;\x01\x0b|\xef\xbf\xbe|\t")},
                             {"{{不存在}}", "x"}};
    const ReplacementMap before = values;
    std::string out = fill_docx_template(make_zip(entries), values);
    EXPECT_EQ(values, before);

    auto filled = read_zip(out);
    ASSERT_EQ(filled.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(filled[i].name, entries[i].name);
    EXPECT_EQ(filled[1].content, doc("张三，张三与张三；{{姓</w:t></w:r><w:r><w:t>名}}；A&amp;B &lt;C&gt; \"D\" 'E' &amp;amp;||\t"));
    EXPECT_EQ(filled[2].content, doc("页眉张三"));
    EXPECT_EQ(filled[3].content, doc("页脚张三"));
    EXPECT_EQ(filled[4].content, doc("张三"));
    for (std::size_t i : {0, 5, 6, 7, 8, 9, 10}) EXPECT_EQ(filled[i].content, entries[i].content) << entries[i].name;
    for (const Entry& e : filled) {
        if (!e.name.ends_with(".xml") || e.content.empty()) continue;
        pugi::xml_document xml;
        EXPECT_TRUE(xml.load_buffer(e.content.data(), e.content.size())) << e.name;
    }
}

TEST(DocxFill, EveryEntryWrittenWithTheSameOptions) {
    std::string out = fill_docx_template(make_zip({{"word/document.xml", doc("{a}"), true},
                                                   {"word/media/图.png", png, true},
                                                   {"docProps/app.xml", "<a/>"},
                                                   {"word/empty", ""}}),
                                         {{"{a}", "1"}});
    RawZip raw = read_raw(out);
    EXPECT_EQ(raw.archive_comment, 0);
    ASSERT_EQ(raw.entries.size(), 4u);
    EXPECT_EQ(raw.entries[1].name, "word/media/图.png");
    for (const RawEntry& e : raw.entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.method, 8);
        EXPECT_EQ(e.date, 0x0021);
        EXPECT_EQ(e.time, 0);
        EXPECT_EQ(e.external, 0100644u << 16);
        EXPECT_EQ(e.made_by >> 8, 3);  // Unix, so the mode counts
        EXPECT_EQ(e.extra, 0);
        EXPECT_EQ(e.local_extra, 0);
        EXPECT_EQ(e.comment, 0);
        EXPECT_EQ(e.flags & 1, 0);  // not encrypted
    }
    EXPECT_EQ(raw.entries[1].flags & 0x800, 0x800);  // a UTF-8 name says so
    EXPECT_EQ(out.find(std::string("PK\x06\x06", 4)), std::string::npos);  // no ZIP64 record
    EXPECT_EQ(out.find(std::string("PK\x06\x07", 4)), std::string::npos);

    // Deflate at level 6, set explicitly, is deterministic: the same template gives the same bytes.
    EXPECT_EQ(out, fill_docx_template(make_zip({{"word/document.xml", doc("{a}"), true},
                                                {"word/media/图.png", png, true},
                                                {"docProps/app.xml", "<a/>"},
                                                {"word/empty", ""}}),
                                      {{"{a}", "1"}}));
}

// The fill deflates on its own, but byte for byte as libzip does: a certificate filled today is the
// file it always was. Text parts of several deflate blocks, a picture that does not compress, a
// UTF-8 name and an empty entry.
TEST(DocxFill, WrittenByteForByteAsLibzipWritesIt) {
    std::vector<Entry> entries = read_zip(docx_sample::certificate_template(36));
    entries.push_back({"word/media/图.png", png, true});
    entries.push_back({"word/empty.bin", ""});
    ReplacementMap values;
    for (int i = 0; i < 36; ++i) values["{{字段" + std::to_string(i) + "}}"] = "张三丰 35 岁";
    std::string out = fill_docx_template(make_zip(entries), values);
    std::vector<Entry> filled = read_zip(out);
    ASSERT_EQ(filled.size(), entries.size());
    EXPECT_NE(filled[2].content, entries[2].content);  // the body was filled
    const std::string expected = libzip_archive(filled);
    EXPECT_TRUE(testing_support::same_bytes(out, expected));
}

TEST(DocxFill, OnePassLongestPlaceholderFirst) {
    struct Case {
        const char* text;
        ReplacementMap values;
        const char* expected;
    };
    const Case cases[] = {
        {"{{name}}|{name}", {{"{{name}}", "A"}, {"{name}", "B"}}, "A|B"},
        {"{a}{b}", {{"{a}", "{b}"}, {"{b}", "X"}}, "{b}X"},           // an inserted value is not searched again
        {"{a}{a}{a}", {{"{a}", "{a}{a}"}}, "{a}{a}{a}{a}{a}{a}"},
        {"x{a}y", {{"", "Z"}, {"{a}", "1"}}, "x1y"},                  // an empty placeholder is skipped
        {"{{{x}}}", {{"{x}", "v"}}, "{{v}}"},
        {"【{x}】", {{"{x}", "v"}, {"【{x}】", "w"}}, "w"},
        {"no placeholder", {}, "no placeholder"},
        {"{a}", {{"{a}", ""}}, ""},
        {"{a}{b}{a}", {{"{a}", "1"}, {"{b}", "2"}}, "121"},        // adjacent
        {"x{a}", {{"{a}", "1"}}, "x1"},                                // at the very end
        {"{a", {{"{a}", "1"}}, "{a"},                                  // cut off by the end
        {"aaab", {{"a", "1"}, {"aab", "2"}}, "12"},                    // prefixes of each other
        {"aab", {{"a", "1"}, {"aa", "2"}, {"aaa", "3"}}, "2b"},
        {"abcd", {{"abc", "X"}, {"bcd", "Y"}}, "Xd"},                  // overlapping: the leftmost wins
        {"abce", {{"abcd", "X"}, {"bc", "Y"}}, "aYe"},                 // a longer one that fails late
        {"abcdx", {{"ab", "1"}, {"abcde", "2"}, {"cd", "3"}}, "13x"},
        {"{{a}}}", {{"{a}", "1"}, {"{{a}}", "2"}, {"a}}}", "3"}}, "2}"},
        {"姓名名", {{"姓名", "A"}, {"名", "B"}}, "AB"},                // multi-byte
        {"姓姓名", {{"姓名", "A"}, {"姓", "B"}}, "BA"},
        {"【名】】", {{"名】", "A"}, {"【名】", "B"}}, "B】"},
        {"{a}{b}", {{"{a}", "{"}, {"{b}", "}"}, {"{}", "X"}}, "{}"},   // text made by values is not searched
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto out = read_zip(fill_docx_template(make_zip({{"word/document.xml", c.text}}), c.values));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].content, c.expected);
    }
}

// What the fill makes of a text: one pass from left to right, the longest placeholder at each
// position replaced, what was inserted not searched again.
std::string one_pass(std::string_view text, const ReplacementMap& values) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::pair<const std::string, std::string>* best = nullptr;
        for (const auto& kv : values) {
            const bool longer = !best || kv.first.size() > best->first.size();
            if (!kv.first.empty() && longer && text.substr(i).starts_with(kv.first)) best = &kv;
        }
        if (best) {
            out += best->second;
            i += best->first.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Random texts, placeholders and values over a few characters that overlap in every way (two of
// them share their first byte), short texts and one far longer than the search's window.
TEST(DocxFill, FillsAsOneLeftToRightPass) {
    const char* tokens[] = {"a", "b", "{", "}", "字", "姓"};
    std::mt19937 random(51);
    auto pick = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
    auto word = [&](int from, int to) {
        std::string w;
        for (int n = pick(from, to); n > 0; --n) w += tokens[pick(0, 5)];
        return w;
    };
    for (int round = 0; round < 400; ++round) {
        ReplacementMap values;
        for (int n = pick(1, 12); n > 0; --n) values[word(1, 6)] = word(0, 4);
        const std::string text = round == 0 ? word(60000, 60000) : word(0, 80);
        const std::string expected = one_pass(text, values);
        SCOPED_TRACE(testing::PrintToString(values) + " on " + text.substr(0, 200));
        EXPECT_EQ(test_fill_part(text, values).text, expected);
        EXPECT_EQ(test_fill_part(text, values, expected.size()).text, expected);
        if (!expected.empty()) { EXPECT_EQ(test_fill_part(text, values, expected.size() - 1).text, std::nullopt); }
    }
}

// The search reads each byte of a part a few times, whatever the number of placeholders, their
// lengths and how they overlap. Texts longer than the search's window of 64 Ki positions.
TEST(DocxFill, SearchCostsAFewStepsPerByte) {
    constexpr std::size_t n = 100000;
    auto repeat = [](std::string_view s, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += s;
        return out;
    };
    ReplacementMap numbered, long_runs, nested, late_fail, brackets;
    for (int i = 0; i < 2000; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "{{k%04d}}", i);
        numbered[key] = "v";
    }
    for (std::size_t i = 0; i < 300; ++i) long_runs[std::string(100 + i, '{') + "k}"] = "v";
    for (std::size_t i = 1; i <= 300; ++i) nested[std::string(i, '{')] = std::to_string(i) + ";";
    late_fail = {{"a", "1"}, {std::string(500, 'a') + "b", "2"}};
    for (std::size_t i = 1; i <= 200; ++i) brackets[repeat("【", i) + "】"] = "v";
    struct Case {
        const char* what;
        std::string text;
        const ReplacementMap& values;
        std::string expected;
    };
    const Case cases[] = {
        {"2000 placeholders {{kNNNN}} on braces", std::string(n, '{'), numbered, std::string(n, '{')},
        {"long runs of braces", std::string(n, '{'), long_runs, std::string(n, '{')},
        {"prefixes of each other", std::string(n, '{'), nested, repeat("300;", n / 300) + std::to_string(n % 300) + ";"},
        {"a longer one failing late", std::string(n, 'a'), late_fail, std::string(n, '1')},
        {"multi-byte, matching at the end only", repeat("【", n / 3) + "】", brackets, repeat("【", n / 3 - 200) + "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestPartFill filled = test_fill_part(c.text, c.values);
        EXPECT_EQ(filled.text, c.expected);
        EXPECT_LE(filled.steps, 6 * c.text.size());
    }
}

TEST(DocxFill, DamagedTemplatesAndCaps) {
    std::string plain = make_zip({{"word/document.xml", "hello certificate text", true}});
    std::string corrupt = plain;
    corrupt[corrupt.find("hello")] = 'j';  // the checksum no longer fits
    std::string big = make_zip({{"word/document.xml", std::string(4096, 'x')}, {"b.bin", std::string(4096, 'y')}});
    // One entry past the bound, the first of them unreadable: refused on opening, before any is read.
    std::vector<Entry> crowd = {{"word/document.xml", "hello certificate text", true}};
    for (std::uint64_t i = 1; i <= docx_entry_count_limit; ++i) crowd.push_back({"n" + std::to_string(i), "", true});
    std::string crowded = make_zip(crowd);
    crowded[crowded.find("hello")] = 'j';
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t entry_limit, fill_limit;
        const char* message;
    };
    const Case cases[] = {
        {"empty input", "", docx_entry_limit, docx_fill_limit, "模板文件损坏或非 .docx"},
        {"a PDF", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n", docx_entry_limit, docx_fill_limit,
         "模板文件损坏或非 .docx"},
        {"encrypted entry", with_encrypted_first_entry(plain), docx_entry_limit, docx_fill_limit, "模板内文件读取失败"},
        {"checksum mismatch", corrupt, docx_entry_limit, docx_fill_limit, "模板内文件读取失败"},
        {"entry over its cap", big, 4095, docx_fill_limit, "模板内文件读取失败"},
        {"entries over the fill cap", big, 4096, 8191, "模板内文件读取失败"},
        {"entries at the caps", big, 4096, 8192, ""},
        {"more entries than a document needs", crowded, docx_entry_limit, docx_fill_limit, "模板文件损坏或非 .docx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of([&] { fill_docx_template(c.bytes, {{"x", "y"}}, c.entry_limit, c.fill_limit); }), c.message);
    }
}

// The filled document is bounded as written: a filled part by part_limit, all entries together by
// fill_limit; values that multiply a part past either are refused with a message of their own.
TEST(DocxFill, FilledSizeBounds) {
    const std::string two_parts = make_zip({{"word/document.xml", std::string(100, 'x')},
                                            {"word/header1.xml", std::string(100, 'x')},
                                            {"word/media/a.bin", std::string(100, 'm')}});
    const std::string too_large = "填入内容后的证明文件过大，无法生成";
    struct Case {
        const char* what;
        std::string value;  // in place of each x
        std::uint64_t fill_limit, part_limit;
        const char* message;
    };
    const Case cases[] = {
        {"parts at their bound", "yy", 500, 200, ""},
        {"a part past its bound", "yy", 500, 199, too_large.c_str()},
        {"parts within theirs, the document past its own", "yy", 399, 200, too_large.c_str()},
        {"shrinking values", "", 100, 100, ""},
        {"the unfilled entry past what is left", "", 99, 100, "模板内文件读取失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of([&] { fill_docx_template(two_parts, {{"x", c.value}}, docx_entry_limit, c.fill_limit, c.part_limit); }),
                  c.message);
    }
    auto out = read_zip(fill_docx_template(two_parts, {{"x", "yy"}}, docx_entry_limit, 500, 200));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].content, std::string(200, 'y'));
    EXPECT_EQ(out[2].content, std::string(100, 'm'));
}

TEST(DocxFill, NotErrors) {
    // No document body, and a body that is not UTF-8: rebuilt, the latter unchanged.
    const std::string latin1 = "<w:t>{a} caf\xe9</w:t>";
    auto out = read_zip(fill_docx_template(
        make_zip({{"word/header1.xml", "<h>{a}</h>"}, {"word/footer1.xml", latin1}}), {{"{a}", "1"}}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].content, "<h>1</h>");
    EXPECT_EQ(out[1].content, latin1);

    // An archive without entries stays a readable archive.
    const std::string empty_archive = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    EXPECT_EQ(fill_docx_template(empty_archive, {}), empty_archive);
}

TEST(DocxScan, PlaceholderForms) {
    std::string chars80, chars81;
    for (int i = 0; i < 80; ++i) chars80 += "字";
    chars81 = chars80 + "字";
    struct Case {
        std::string body;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"{{姓名}}x{年龄}{{姓名}}<w:t>{{姓名}}</w:t>", {"{{姓名}}", "{年龄}"}},
        {"{{{x}}}", {"{{x}}"}},
        {"{{x}", {"{x}"}},
        {"$${x}", {"${x}"}},
        {"【{x}】", {"【{x}】"}},
        {"{" + chars80 + "}", {"{" + chars80 + "}"}},
        {"{" + chars81 + "}", {}},
        {"{a\nb}{c\rd}", {}},
        {"{}【】${}", {}},
        {"{{姓</w:t></w:r><w:r><w:t>名}}", {}},
        {"{A&amp;B}", {"{A&amp;B}"}},
        {"{x}{X}{ｘ}", {"{x}", "{X}", "{ｘ}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(find_placeholders(make_zip({{"word/document.xml", doc(c.body)}})), c.expected);
    }
    // Only the body counts.
    EXPECT_EQ(find_placeholders(make_zip({{"word/document.xml", doc("无")}, {"word/header1.xml", doc("{{页眉}}")}})),
              std::vector<std::string>{});
}

TEST(DocxScan, ErrorsInCheckOrder) {
    std::string big = make_zip({{"word/document.xml", std::string(5000, 'a')}});
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t limit;
        const char* message;
    };
    const Case cases[] = {
        {"a PDF", "%PDF-1.7 not an archive", docx_entry_limit, "文件不是有效的 .docx，请用 Word 另存为 docx 格式"},
        {"no bytes", "", docx_entry_limit, "文件不是有效的 .docx，请用 Word 另存为 docx 格式"},
        {"an archive that is not a document", make_zip({{"a.txt", "x"}, {"WORD/document.xml", "{x}"}}),
         docx_entry_limit, "文件结构异常（缺少 word/document.xml）"},
        {"an encrypted body", with_encrypted_first_entry(make_zip({{"word/document.xml", "{x}", true}})),
         docx_entry_limit, "文件结构异常（缺少 word/document.xml）"},
        {"a body over the cap", big, 4999, "文档读取失败"},
        {"a body at the cap", big, 5000, ""},
        {"a body not in UTF-8", make_zip({{"word/document.xml", "{caf\xe9}"}}), docx_entry_limit, "文档读取失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of([&] { find_placeholders(c.bytes, c.limit); }), c.message);
    }
}

}  // namespace docx_fill_test
