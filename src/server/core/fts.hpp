#pragma once
// The text of full-text queries: the one builder of MATCH expressions.
#include <string>
#include <string_view>

// s without the eight full-text operator characters " ( ) * . : ^ ~; nothing else changes.
std::string sanitize_fts_query(std::string_view s);
// The MATCH text for a user's search words: of s up to its first NUL (text_before_nul),
// sanitize_fts_query, then each blank-separated word quoted as an FTS5 string ("w1" "w2"*), the
// last one a prefix. Empty when no word is left, which callers treat like an empty search.
// Ordinary input (hyphen, apostrophe, AND, "**", a NUL) never makes the statement fail.
std::string fts_match_expression(std::string_view s);
// The MATCH text for s up to its first NUL as one phrase: a single FTS5 string with its quotes
// doubled, so that no character of it acts as an operator. Empty when nothing comes before the NUL.
std::string fts_phrase_expression(std::string_view s);
