#pragma once
// Small ZIP archives built in memory, and a sample certificate template, for the benchmarks and
// the tests of the certificate templates.
#include <string>
#include <vector>

namespace docx_sample {

struct Entry {
    std::string name;
    std::string content;
    bool stored = false;  // written without compression (deflated otherwise)
};

// An archive of these entries, in this order.
std::string make_zip(const std::vector<Entry>& entries);

// The entries of an archive, in its order (checked for consistency on opening). Throws
// std::runtime_error when the bytes are no archive or an entry does not read.
std::vector<Entry> read_zip(const std::string& bytes);

// A word-processing body part whose one paragraph holds `text` as raw XML.
std::string document_xml(const std::string& text);

// A certificate of about 50 KB (most of it a 40000-byte picture): `placeholders` distinct placeholders {{字段N}} spread over the
// body, a header and a footer, several hundred paragraphs of running text, a small image, styles
// and the usual package parts.
std::string certificate_template(int placeholders);

// A template of `entries` entries: a body part with one placeholder {{姓名}}, then tiny entries
// word/media/nN.xml of a few bytes each (deflated, or stored when `stored`, which is quicker to
// build). The shape of an archive that costs the fill per entry, not per byte.
std::string many_entries_template(int entries, bool stored = false);

// A template whose fill keeps a processor busy for a while and makes a small certificate: eight
// parts, each 7.5 MiB of "{", among which the fill looks for the placeholders slow_placeholders().
std::string slow_template();
// The 2000 placeholders of slow_template(): {{k0000}} to {{k1999}}.
std::vector<std::string> slow_placeholders();

// Standard Base64 with padding.
std::string base64(const std::string& bytes);

}  // namespace docx_sample
