/*
 * Keeps the behaviour of every field type in one table and answers questions about types by
 * finding a row by name and reading one of its columns. field_type_rules is the single lookup
 * under the kind and predicate functions, so a new type needs a row here rather than new
 * conditions there. An unknown name has no row and gives false or nothing, never an error. Field
 * objects in JSON enter through field_kind_of, which file_field_keys uses to select its fields.
 */
#include "server/modules/field_types.hpp"

#include <array>

#include "common/json_values.hpp"

namespace {

// name, kind, text_like, converts_from_text, choice, unique_able, searchable_able, holds_files,
// stored
constexpr std::array<FieldTypeRules, 11> all_field_types{{
    {field_type::text, FieldKind::text, true, false, false, true, true, false, true},
    {field_type::number, FieldKind::number, false, true, false, true, true, false, true},
    {field_type::date, FieldKind::date, false, true, false, true, true, false, true},
    {field_type::idcard, FieldKind::idcard, false, true, false, true, true, false, true},
    {field_type::phone, FieldKind::phone, false, true, false, true, true, false, true},
    {field_type::select, FieldKind::select, false, true, true, false, true, false, true},
    {field_type::multiselect, FieldKind::multiselect, false, false, true, false, true, false, true},
    {field_type::boolean, FieldKind::boolean, false, false, false, false, true, false, true},
    {field_type::address, FieldKind::address, true, false, false, false, true, false, true},
    {field_type::file, FieldKind::file, false, false, false, false, false, true, true},
    {field_type::computed, FieldKind::computed, false, false, false, false, true, false, false},
}};

struct ComputedKindSource {
    std::string_view kind;
    std::string_view source_type;
};
// The source types are compared by name, so "age" accepts only an ID-card field and "partyAge"
// only a date field.
constexpr std::array<ComputedKindSource, 4> computed_kinds{{
    {"age", field_type::idcard},
    {"partyAge", field_type::date},
    {"birthDate", field_type::idcard},
    {"genderFromIdcard", field_type::idcard},
}};

// The column is a template argument, so each predicate is fixed to one flag at compile time: with
// choice, "select" gives true and "text" gives false.
template <bool FieldTypeRules::*rule>
bool has_rule(std::string_view t) {
    const FieldTypeRules* r = field_type_rules(t);
    // The null test comes first because an unknown type has no row to read.
    return r && r->*rule;
}

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and must not be
// freed.
const FieldTypeRules* field_type_rules(std::string_view t) {
    for (const FieldTypeRules& r : all_field_types)
        if (r.name == t) return &r;
    return nullptr;
}

std::optional<FieldKind> field_kind(std::string_view t) {
    if (const FieldTypeRules* r = field_type_rules(t)) return r->kind;
    return std::nullopt;
}

// Accepts any JSON value. The string test has to precede get_ref, which throws on a value of
// another type.
std::optional<FieldKind> field_kind_of(const nlohmann::json& field) {
    if (!field.is_object()) return std::nullopt;
    auto it = field.find("fieldType");
    if (it == field.end() || !it->is_string()) return std::nullopt;
    return field_kind(it->get_ref<const std::string&>());
}

bool is_field_type(std::string_view t) { return field_type_rules(t) != nullptr; }
bool is_text_like_type(std::string_view t) { return has_rule<&FieldTypeRules::text_like>(t); }
bool converts_from_text(std::string_view t) { return has_rule<&FieldTypeRules::converts_from_text>(t); }
bool is_choice_type(std::string_view t) { return has_rule<&FieldTypeRules::choice>(t); }
bool supports_unique(std::string_view t) { return has_rule<&FieldTypeRules::unique_able>(t); }
bool supports_searchable(std::string_view t) { return has_rule<&FieldTypeRules::searchable_able>(t); }
bool is_file_type(std::string_view t) { return has_rule<&FieldTypeRules::holds_files>(t); }
bool is_computed_type(std::string_view t) {
    // This reads the inverse of a flag, so has_rule does not fit: negating it would report an
    // unknown type as computed.
    const FieldTypeRules* r = field_type_rules(t);
    return r && !r->stored;
}

// Keys keep the order of the fields. A malformed field has no kind, and an empty optional never
// equals FieldKind::file, so it is skipped.
std::vector<std::string> file_field_keys(const std::vector<nlohmann::json>& fields) {
    std::vector<std::string> keys;
    for (const auto& f : fields)
        if (field_kind_of(f) == FieldKind::file) keys.push_back(json_text_member(f, "fieldKey"));
    return keys;
}

// An empty result means the kind sets no requirement on its source, so callers must not treat it
// as a mismatch.
std::optional<std::string_view> computed_source_type(std::string_view computed_kind) {
    for (const ComputedKindSource& k : computed_kinds)
        if (k.kind == computed_kind) return k.source_type;
    return std::nullopt;
}

// Names the two types that computed_kinds can demand; a new source type there gets the generic
// wording until it has a case here.
std::string_view source_type_label(std::string_view type) {
    if (type == field_type::date) return "日期";
    if (type == field_type::idcard) return "身份证号";
    return "对应类型";
}

// Field 7 gives "f7". Conversions build JSON paths from such keys, so the form must stay free of
// quotes and dots.
std::string field_key_of(std::int64_t field_id) { return "f" + std::to_string(field_id); }
