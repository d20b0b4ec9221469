#pragma once
// Record values: the checks and normal forms that every road into a record shares (record
// saves, imports, the public fill form, and the conversion of stored values on a type change).
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"

// Every character is an ASCII digit or "-", with 7 to 12 digits in all.
bool is_valid_phone(std::string_view s);
// Exactly 18 characters: 17 ASCII digits, then an ASCII digit or X (x too). No checksum.
bool is_valid_idcard(std::string_view s);
// Trimmed, fullwidth Ｘ/ｘ turned into X, inner white space removed, upper-cased.
std::string normalize_idcard(std::string_view s);
// The calendar day of a "%Y-%m-%d" text: a year of 1 to 4 digits (or any length behind an
// explicit sign), "-", a month of 1 or 2 digits, "-", a day of 1 or 2 digits, nothing else, and
// the day must exist. The caller trims. Nothing when the text does not read.
std::optional<CivilDate> parse_ymd(std::string_view s);
