// LIKE and ILIKE matching. Pattern language: '%' is any run of
// characters; every other character, '_' included, stands for itself. The
// literal pieces must occur in the text in order without overlapping; the
// pattern is not tied to the start or end of the text. The pattern (not the
// text) is trimmed of Unicode White_Space at both ends first.
//
// Matching takes time linear in the lengths of text and pattern: each piece
// is found by a Knuth-Morris-Pratt search that resumes where the previous
// piece ended, so no text byte is examined twice over.
#pragma once
#include <string>
#include <string_view>

namespace tolvane::inline text_index {

// Case-sensitive match (bytewise substring search).
bool like_matches(std::string_view text, std::string_view pattern);
// Case-insensitive: both sides lower-cased once with the full Unicode
// lower-case mapping (ICU, root locale), then matched as like_matches.
bool ilike_matches(std::string_view text, std::string_view pattern);

// Full Unicode lower-casing of UTF-8 text (ASCII fast path).
std::string unicode_lower(std::string_view text);
// The text without its leading and trailing Unicode White_Space (the trim
// every LIKE pattern gets).
std::string_view trim_white(std::string_view s);

}  // namespace tolvane::text_index
