#pragma once
// The alert scanner: reads the dates that people typed into records, derives each record's due
// date from its alert rule and keeps one alert state per rule and record.
#include <optional>
#include <string_view>

#include "common/time.hpp"

// The calendar date in a date text as people type it into a record (2024-03-05, 2024/3/5,
// 2024.03.05, 2024年3月5日, 2024年3月, 2024, 3/5/2024, ...), or nothing when the text holds none.
// Pure: no state, no database, no logging. The year lies in -262143..262142.
std::optional<CivilDate> parse_loose_date(std::string_view text);
