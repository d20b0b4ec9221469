/*
 * Turns typed search text into FTS5 MATCH expressions, either as separate words or as one phrase,
 * quoted so that the text cannot act as query syntax.
 */
#include "server/core/fts.hpp"

#include <vector>

#include "common/sql_rows.hpp"
#include "common/text.hpp"

std::string sanitize_fts_query(std::string_view s) {
    return text::filter_chars(s, [](char32_t c) {
        switch (c) {
            case '"': case '(': case ')': case '*': case '.': case ':': case '^': case '~':
                return false;
            default:
                return true;
        }
    });
}

std::string fts_match_expression(std::string_view s) {
    std::string clean = sanitize_fts_query(text_before_nul(s));
    // Starts with one empty word and opens another only after a non-empty one, so runs of blanks
    // add nothing.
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
    // The star stands outside the quotes to make the last word a prefix: ab c* gives "ab" "c"*.
    if (!out.empty()) out += '*';
    return out;
}

std::string fts_phrase_expression(std::string_view s) {
    const std::string_view phrase = text_before_nul(s);
    if (phrase.empty()) return {};
    std::string out = "\"";
    for (char c : phrase) {
        // A doubled quote inside an FTS5 string is one literal quote: a"b gives "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}
