#include "common/json.hpp"

// The one copy of the JSON types, their parsers and their printers (see json.hpp).
template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::string_input>;
template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::chars_input>;
template class nlohmann::detail::lexer<nlohmann::ordered_json, nlohmann::detail::string_input>;
template class nlohmann::detail::lexer<nlohmann::ordered_json, nlohmann::detail::chars_input>;
template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::string_input>;
template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::chars_input>;
template class nlohmann::detail::parser<nlohmann::ordered_json, nlohmann::detail::string_input>;
template class nlohmann::detail::parser<nlohmann::ordered_json, nlohmann::detail::chars_input>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;
