#pragma once
// Finding residents by name or pinyin while a form is filled in: the live records of the family
// module whose full-text entry matches what was typed, newest first.
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/sql_rows.hpp"
#include "http/decode.hpp"
#include "http/request.hpp"

struct AppState;

struct KeywordQuery {
    std::string q;
    static auto describe() { return http::record("KeywordQuery", http::req("q", &KeywordQuery::q)); }
};

// The key of the field the names are read from: the first text field named "姓名", else the first
// text field; empty when the module has no text field.
std::string quick_lookup_name_key(const std::vector<nlohmann::json>& fields);

// {id, name, data} for each (record id, data text) whose data is an object holding a non-empty
// text under the name key; other rows are dropped. Order kept.
nlohmann::json quick_lookup_hit(const std::vector<IdTextRow>& rows, const std::string& name_key);

// GET /api/quick-lookup?q=...
http::Response quick_lookup(AppState& state, http::Request& req);
