#pragma once
// The .docx side of certificate templates, on archives held in memory: the placeholder scan of an
// uploaded document and the fill of a template with the values of its placeholders.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Bounds on decompressed content, against archives that inflate without end and placeholders
// that multiply their values. Entries are read in chunks and declared sizes are never trusted. A
// real certificate holds some hundred KiB of text and a few images, far below each bound.
inline constexpr std::uint64_t docx_entry_limit = 256ull << 20;  // one entry read (the scan's body)
inline constexpr std::uint64_t docx_part_limit = 8ull << 20;     // a filled part, read and filled
inline constexpr std::uint64_t docx_fill_limit = 64ull << 20;    // the whole filled document
// The most entries a template may hold. A Word document has a few dozen (parts, relationships,
// styles, pictures); every entry costs the fill an inflate and a deflate of its own, so an archive
// of tens of thousands of tiny entries would cost more than the largest real document. 2000 leaves
// room for a document with hundreds of pictures.
inline constexpr std::uint64_t docx_entry_count_limit = 2000;

// The distinct placeholders of the document body (word/document.xml), in first-seen order.
// Throws AppError 400 with the scan's texts.
std::vector<std::string> find_placeholders(std::string_view docx, std::uint64_t entry_limit = docx_entry_limit);

// Placeholder text -> value text.
using ReplacementMap = std::unordered_map<std::string, std::string>;

// A new archive with every entry of the template in its order, each deflated at level 6, dated
// 1980-01-01 00:00, mode 0100644, without extra fields or comments. In word/document.xml,
// word/header*.xml and word/footer*.xml (when valid UTF-8) one left-to-right pass replaces, at
// each position, the longest placeholder that starts there by its value (XML-forbidden
// characters dropped, & < > escaped); inserted values are not searched again and empty
// placeholders are skipped. The search costs a few steps for each byte of a part, whatever the
// number, lengths and overlaps of the placeholders. Throws AppError 400 with the fill's texts:
// "模板内文件读取失败" for an entry that cannot be read within its bounds, "填入内容后的证明文件过大，无法生成"
// when a filled part would pass part_limit or the whole document fill_limit (both counted
// uncompressed). An archive of more than docx_entry_count_limit entries is refused as no document
// ("模板文件损坏或非 .docx").
// The entries are filled and written one at a time: besides the template and the finished archive
// a fill holds at most one filled part (read, then filled: 2 × part_limit), so one generation stays
// under the template's size + 2 × part_limit + fill_limit, below 2 × fill_limit. The search adds
// about 14 bytes for each byte of the placeholders, and 4 for each position of its window (64 Ki
// positions, or the longest placeholder's length when that is longer).
std::string fill_docx_template(std::string_view docx, const ReplacementMap& values,
                               std::uint64_t entry_limit = docx_entry_limit,
                               std::uint64_t fill_limit = docx_fill_limit,
                               std::uint64_t part_limit = docx_part_limit);
