#include "common/json.hpp"

#include <string_view>

namespace {

// Writes the containers and the strings that need no escape itself; every other value, and
// every string that needs escaping or holds invalid UTF-8, goes to nlohmann's own serializer,
// which appends to the same text. That keeps the output nlohmann's, byte for byte.
template <class Json>
class Writer {
public:
    explicit Writer(std::string& out)
        : out_(out), library_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                              nlohmann::json::error_handler_t::replace) {}

    void value(const Json& j) {
        switch (j.type()) {
            case nlohmann::json::value_t::object: {
                const auto& members = j.template get_ref<const typename Json::object_t&>();
                out_ += '{';
                bool first = true;
                for (const auto& [key, member] : members) {
                    if (!first) out_ += ',';
                    first = false;
                    if (!plain(key)) library_.dump(Json(key), false, false, 0);
                    out_ += ':';
                    value(member);
                }
                out_ += '}';
                return;
            }
            case nlohmann::json::value_t::array: {
                out_ += '[';
                bool first = true;
                for (const Json& element : j.template get_ref<const typename Json::array_t&>()) {
                    if (!first) out_ += ',';
                    first = false;
                    value(element);
                }
                out_ += ']';
                return;
            }
            case nlohmann::json::value_t::string:
                if (plain(j.template get_ref<const std::string&>())) return;
                break;
            default:
                break;
        }
        library_.dump(j, false, false, 0);
    }

private:
    // Appends s quoted when it needs no escape; false (nothing written) otherwise.
    bool plain(std::string_view s) {
        if (json_text::plain_run_end(s.data(), s.data() + s.size()) != s.data() + s.size()) return false;
        out_ += '"';
        out_ += s;
        out_ += '"';
        return true;
    }

    std::string& out_;
    nlohmann::detail::serializer<Json> library_;
};

template <class Json>
std::string dump_with_writer(const Json& j) {
    std::string out;
    Writer<Json>(out).value(j);
    return out;
}

}  // namespace

std::string dump_json(const nlohmann::json& j) { return dump_with_writer(j); }
std::string dump_json(const nlohmann::ordered_json& j) { return dump_with_writer(j); }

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
