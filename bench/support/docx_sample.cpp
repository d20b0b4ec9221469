/*
 * Builds ZIP archives in memory with libzip, reads them back, and composes word-processing
 * templates of different shapes on top. Each template is a list of entries handed to make_zip():
 * one resembles a real certificate, one has very many tiny entries, one holds huge runs of braces.
 * The XML is put together from plain strings without escaping, so callers pass text that is
 * already valid XML. Nothing touches the disk, and libzip failures in writing or reading come out
 * as std::runtime_error.
 */
#include "support/docx_sample.hpp"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <zip.h>

namespace docx_sample {

std::string make_zip(const std::vector<Entry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    // An empty buffer source that grows as the archive is written into it.
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* z = src ? zip_open_from_source(src, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (!z) throw std::runtime_error("cannot create an archive in memory");
    // zip_close() gives up the archive's reference to the source. This extra one keeps the
    // finished bytes readable afterwards, and zip_source_free() below releases it.
    zip_source_keep(src);
    for (const Entry& e : entries) {
        // The 0 leaves the content with the caller: libzip does not copy it and reads it only in
        // zip_close(), so entries must stay unchanged until then.
        zip_source_t* data = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
        zip_int64_t i = zip_file_add(z, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (i < 0) throw std::runtime_error("cannot add " + e.name);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(i), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    // Compression and writing happen here; until this call the archive is only a list of pending
    // changes.
    if (zip_close(z) < 0) throw std::runtime_error("cannot write the archive");
    std::string out;
    zip_source_open(src);
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

std::vector<Entry> read_zip(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    zip_error_fini(&error);
    if (!z) {
        // The source belongs to the archive only once opening has succeeded; after a failure it
        // still has to be freed here.
        if (src) zip_source_free(src);
        throw std::runtime_error("not an archive");
    }
    std::vector<Entry> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        std::string content;
        char buf[4096];
        // Starts at -1 so that an entry that cannot be opened counts as a failure below. A full
        // read ends with 0, also for an empty entry, and a read error leaves it negative.
        zip_int64_t n = -1;
        while (f && (n = zip_fread(f, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
        if (f) zip_fclose(f);
        if (n != 0) {
            zip_discard(z);
            throw std::runtime_error("entry " + std::to_string(i) + " does not read");
        }
        out.push_back({zip_get_name(z, static_cast<zip_uint64_t>(i), 0), content});
    }
    // Nothing was changed, so the archive is dropped without writing; this also frees the source.
    zip_discard(z);
    return out;
}

std::string document_xml(const std::string& text) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" +
           text + "</w:t></w:r></w:p></w:body></w:document>";
}

namespace {

std::string paragraph(const std::string& text) {
    return "<w:p><w:pPr><w:spacing w:line=\"360\"/></w:pPr><w:r><w:rPr><w:rFonts w:eastAsia=\"宋体\"/></w:rPr><w:t>" +
           text + "</w:t></w:r></w:p>";
}

// Wraps the content in a root element of the w namespace: "hdr" gives w:hdr. The body element is
// not added here, so the document part brings its own.
std::string part(const std::string& root, const std::string& paragraphs) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:" + root +
           " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">" + paragraphs + "</w:" + root +
           ">";
}

}  // namespace

std::string certificate_template(int placeholders) {
    std::string body, header, footer;
    // Of every six placeholders one goes to the header, one to the footer and four to the body.
    // With 12, numbers 0 and 6 are in the header, 1 and 7 in the footer and the other eight in the
    // body.
    for (int i = 0; i < placeholders; ++i) {
        std::string p = "{{字段" + std::to_string(i) + "}}";
        std::string line = "兹证明" + p + "同志系本村村民，特此证明。";
        if (i % 6 == 0) header += paragraph("页眉 " + p);
        else if (i % 6 == 1) footer += paragraph("页脚 " + p);
        else body += paragraph(line);
    }
    for (int i = 0; i < 400; ++i)
        body += paragraph("第" + std::to_string(i) + "条 村民委员会依照有关规定出具本证明，仅用于办理相关事务。");
    // A small picture: bytes that do not compress, like the PNG or JPEG data of a real one.
    std::string image(40000, '\0');
    // A xorshift generator with a fixed seed, so the picture's bytes are the same on each call.
    // The seed must not be 0, from which the generator would yield only zeros.
    std::uint64_t x = 88172645463325252ull;
    for (char& c : image) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return make_zip({
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
         "content-types\"><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
        {"_rels/.rels", "<?xml version=\"1.0\"?><Relationships/>"},
        {"word/document.xml", part("document", "<w:body>" + body + "</w:body>")},
        {"word/header1.xml", part("hdr", header)},
        {"word/footer1.xml", part("ftr", footer)},
        {"word/styles.xml", part("styles", std::string(2000, ' '))},
        {"word/media/image1.png", image, true},
        {"word/_rels/document.xml.rels", "<?xml version=\"1.0\"?><Relationships/>"},
    });
}

std::string many_entries_template(int entries, bool stored) {
    std::vector<Entry> list;
    list.reserve(static_cast<std::size_t>(entries));
    list.push_back({"word/document.xml", document_xml("{{姓名}}")});
    // Counts from 1 because the document part is the first entry: entries = 3 gives the document,
    // n1.xml and n2.xml.
    for (int i = 1; i < entries; ++i) list.push_back({"word/media/n" + std::to_string(i) + ".xml", "<n/>", stored});
    return make_zip(list);
}

std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Goes through unsigned char, since a negative char would set the upper bits and spoil the
        // neighbouring bytes.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int s : {18, 12, 6, 0}) out += alphabet[(v >> s) & 63];
    }
    // One byte left: its 8 bits fill two characters. "M" is 77, so v is 0x4D0000, the six-bit
    // groups are 19 and 16, and the result is "TQ==".
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        for (int s : {18, 12, 6}) out += alphabet[(v >> s) & 63];
        out += "=";
    }
    return out;
}

std::string slow_template() {
    // Every position in these 7864320 bytes looks like the start of a placeholder, yet none ever
    // follows. The eight parts come to 60 MiB unpacked but deflate to very little.
    const std::string braces(7680u * 1024, '{');
    std::vector<Entry> parts{{"word/document.xml", braces}};
    for (int i = 1; i <= 4; ++i) parts.push_back({"word/header" + std::to_string(i) + ".xml", braces});
    for (int i = 1; i <= 3; ++i) parts.push_back({"word/footer" + std::to_string(i) + ".xml", braces});
    return make_zip(parts);
}

std::vector<std::string> slow_placeholders() {
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; ++i) {
        char key[24];
        // Zero-padded to four digits, so all the keys have the same length and none is a prefix of
        // another.
        std::snprintf(key, sizeof key, "{{k%04d}}", i);
        keys.emplace_back(key);
    }
    return keys;
}

}  // namespace docx_sample
