#pragma once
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

// Compact JSON text, UTF-8 unescaped, invalid UTF-8 replaced instead of thrown.
template <class Json>
std::string dump_json(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
