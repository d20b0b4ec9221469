#pragma once
// The eleven field types and what each one allows. Every part of the system that treats field
// types differently asks here (or switches over FieldKind), so a type's rules are written once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// The eleven field types, exactly as stored in module_fields.field_type.
namespace field_type {
inline constexpr std::string_view text = "text";
inline constexpr std::string_view number = "number";
inline constexpr std::string_view date = "date";
inline constexpr std::string_view idcard = "idcard";
inline constexpr std::string_view phone = "phone";
inline constexpr std::string_view select = "select";
inline constexpr std::string_view multiselect = "multiselect";
inline constexpr std::string_view boolean = "boolean";
inline constexpr std::string_view address = "address";
inline constexpr std::string_view file = "file";
inline constexpr std::string_view computed = "computed";
}  // namespace field_type

// The same eleven types as an enumeration, for code that does something different per type
// (a switch over it lets the compiler name a forgotten type).
enum class FieldKind { text, number, date, idcard, phone, select, multiselect, boolean, address, file, computed };

// What a field type allows.
struct FieldTypeRules {
    std::string_view name;  // the stored text
    FieldKind kind;
    // Values are plain texts that any stored value (files apart) can be rewritten into.
    bool text_like;
    // A text value may be converted into this type when every value fits it (the field editor's
    // type change).
    bool converts_from_text;
    // Values are picked from the field's option list (select: one text, multiselect: an array).
    bool choice;
    // The field may be unique among a module's live records.
    bool unique_able;
    // The field may be searchable (given a plain index and taking part in search).
    bool searchable_able;
    // Values are lists of attached files.
    bool holds_files;
    // Records store a value of their own: false for computed fields, whose value is derived from
    // a source field when it is shown (never required, never indexed, never imported or grouped by).
    bool stored;
};

// The rules of type t; nothing for a text that is not one of the eleven types (case-sensitive).
const FieldTypeRules* field_type_rules(std::string_view t);
// The kind of type t; nothing for an unknown type.
std::optional<FieldKind> field_kind(std::string_view t);
// The kind of a field given as its JSON form (its "fieldType" member); nothing for an unknown or
// missing type.
std::optional<FieldKind> field_kind_of(const nlohmann::json& field);

// Whether t is one of the eleven field types (case-sensitive).
bool is_field_type(std::string_view t);
// The questions of FieldTypeRules by type text; an unknown type answers false to each.
bool is_text_like_type(std::string_view t);
bool converts_from_text(std::string_view t);
bool is_choice_type(std::string_view t);
bool supports_unique(std::string_view t);
bool supports_searchable(std::string_view t);
bool is_file_type(std::string_view t);
bool is_computed_type(std::string_view t);

// The keys of the file fields among fields given in their JSON form, in field order.
std::vector<std::string> file_field_keys(const std::vector<nlohmann::json>& fields);

// The type a computed field's source must have for the known derived kinds (age, partyAge,
// birthDate, genderFromIdcard); nothing for any other kind, which requires no source type.
std::optional<std::string_view> computed_source_type(std::string_view computed_kind);

// The label of a source type in messages: "日期", "身份证号", otherwise "对应类型".
std::string_view source_type_label(std::string_view type);

// The key under which records store a field's value: "f" followed by the id.
std::string field_key_of(std::int64_t field_id);
