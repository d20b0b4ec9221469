#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

// Every file of the program takes nlohmann::json from here. The library is header-only, so each
// file that parses or prints JSON would otherwise compile its own copy of the parser, the lexer
// and the printer (several seconds a file with the sanitizers); these declarations let every file
// use the one copy that json.cpp instantiates.
namespace nlohmann::detail {
using string_input = iterator_input_adapter<std::string::const_iterator>;
using chars_input = iterator_input_adapter<const char*>;
}  // namespace nlohmann::detail

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
extern template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::string_input>;
extern template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::chars_input>;
extern template class nlohmann::detail::lexer<nlohmann::ordered_json, nlohmann::detail::string_input>;
extern template class nlohmann::detail::lexer<nlohmann::ordered_json, nlohmann::detail::chars_input>;
extern template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::string_input>;
extern template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::chars_input>;
extern template class nlohmann::detail::parser<nlohmann::ordered_json, nlohmann::detail::string_input>;
extern template class nlohmann::detail::parser<nlohmann::ordered_json, nlohmann::detail::chars_input>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;

// Compact JSON text, UTF-8 unescaped, invalid UTF-8 replaced instead of thrown: byte for byte
// what nlohmann's dump(-1, ' ', false, replace) gives. Strings that need no escape (nearly all of
// them) are copied whole instead of going through nlohmann's byte-at-a-time escaping, which made
// the text of a large reply cost as much as the work that built it.
std::string dump_json(const nlohmann::json& j);
std::string dump_json(const nlohmann::ordered_json& j);

namespace json_text {

// Where a run of bytes that a JSON string carries as they are ends: the first quote, backslash,
// control character or byte that does not begin a well-formed UTF-8 sequence (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF, as nlohmann checks it) at or after p;
// end when there is none. The request reader and the reply writer share it.
inline const char* plain_run_end(const char* p, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto zero_in = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    for (;;) {
        // Eight ASCII bytes at a time while none of them needs a look.
        while (end - p >= 8) {
            std::uint64_t x;
            std::memcpy(&x, p, 8);
            if (((x - ones * 0x20) | zero_in(x ^ (ones * '"')) | zero_in(x ^ (ones * '\\')) | x) & highs) break;
            p += 8;
        }
        if (p == end) return p;
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            if (c < 0x20 || c == '"' || c == '\\') return p;
            ++p;
            continue;
        }
        unsigned char lo = 0x80, hi = 0xBF;
        int more = 0;
        if (c >= 0xC2 && c <= 0xDF) more = 1;
        else if (c == 0xE0) more = 2, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) more = 2;
        else if (c == 0xED) more = 2, hi = 0x9F;
        else if (c == 0xF0) more = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) more = 3;
        else if (c == 0xF4) more = 3, hi = 0x8F;
        else return p;
        if (end - p <= more) return p;
        for (int i = 1; i <= more; ++i) {
            const auto b = static_cast<unsigned char>(p[i]);
            if (b < lo || b > hi) return p;
            lo = 0x80;
            hi = 0xBF;
        }
        p += more + 1;
    }
}

}  // namespace json_text
