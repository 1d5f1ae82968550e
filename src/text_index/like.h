// LIKE and ILIKE matching. Pattern language: '%' is any run of
// characters; every other character, '_' included, stands for itself. The
// literal pieces must occur in the text in order without overlapping; the
// pattern is not tied to the start or end of the text. The pattern (not the
// text) is trimmed of Unicode White_Space at both ends first.
//
// Matching takes time linear in the lengths of text and pattern: each piece
// is found by a linear-time substring search (glibc's memmem, a two-way
// search) that resumes where the previous piece ended.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::inline text_index {

// Case-sensitive match (bytewise substring search).
bool like_matches(std::string_view text, std::string_view pattern);
// Case-insensitive: both sides lower-cased once with the full Unicode
// lower-case mapping (ICU, root locale), then matched as like_matches.
bool ilike_matches(std::string_view text, std::string_view pattern);

// A pattern prepared once for matching many texts: trimmed, split at '%'
// into its non-empty pieces, and lower-cased when case-insensitive.
class LikeMatcher {
 public:
  LikeMatcher(std::string_view pattern, bool case_insensitive);
  // The same answer as like_matches / ilike_matches with the pattern. Not
  // for concurrent use: a case-insensitive match reuses one buffer.
  bool matches(std::string_view text) const;
  // The longest piece (lower-cased when case-insensitive); empty when the
  // pattern is only '%' and white space.
  std::string_view longest_piece() const;
  // Whether the longest piece occurs in the text as it stands (no
  // lower-casing): a quick test that the text may hold a match.
  bool longest_piece_in(std::string_view text) const;
  bool case_insensitive() const { return ci_; }

 private:
  bool matches_prepared(std::string_view text) const;

  std::string text_;  // the trimmed (and lowered) pattern
  mutable std::string lowered_;  // the last text lower-cased (one matcher, one thread)
  std::vector<std::pair<size_t, size_t>> pieces_;  // offset and length in text_
  bool ci_ = false;
};

// Full Unicode lower-casing of UTF-8 text (ASCII fast path).
std::string unicode_lower(std::string_view text);
// The same into `out`, reusing its memory.
void unicode_lower_to(std::string_view text, std::string& out);
// The text without its leading and trailing Unicode White_Space (the trim
// every LIKE pattern gets).
std::string_view trim_white(std::string_view s);

}  // namespace tolvane::text_index
