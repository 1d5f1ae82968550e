// LIKE / ILIKE matchers.
#include "text_index/like.h"
#include "text_index/substring_search.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/locid.h>

namespace tolvane::inline text_index {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Pieces up to this length keep their border table on the stack.
constexpr size_t kShortPiece = 64;

}  // namespace

std::string_view trim_white(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = int32_t(s.size());
  int32_t b = 0;
  while (b < len) {
    int32_t i = b;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    b = i;
  }
  int32_t e = len;
  while (e > b) {
    int32_t i = e;
    UChar32 c;
    U8_PREV(p, b, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    e = i;
  }
  return s.substr(size_t(b), size_t(e - b));
}

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), int32_t(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool like_matches(std::string_view text, std::string_view pattern) {
  std::string_view p = trim_white(pattern);
  size_t b = 0, e = p.size();
  while (b < e && p[b] == '%') ++b;
  while (e > b && p[e - 1] == '%') --e;
  p = p.substr(b, e - b);
  // One border table serves every piece: sized once for the longest, on the
  // stack when that is short.
  size_t longest = 0;
  for (size_t at = 0; at < p.size();) {
    size_t cut = p.find('%', at);
    if (cut == std::string_view::npos) cut = p.size();
    longest = std::max(longest, cut - at);
    at = cut + 1;
  }
  std::array<size_t, kShortPiece> small;
  std::vector<size_t> large;
  size_t* borders = small.data();
  if (longest > kShortPiece) {
    large.resize(longest);
    borders = large.data();
  }
  // Leftmost occurrences in turn: taking each piece as early as it occurs
  // leaves the most text for the pieces after it, so this finds a match
  // whenever one exists.
  size_t pos = 0;
  while (!p.empty()) {
    size_t cut = p.find('%');
    std::string_view piece = p.substr(0, cut);
    p = cut == std::string_view::npos ? std::string_view() : p.substr(cut + 1);
    if (piece.empty()) continue;
    kmp_borders(piece, borders);
    pos = kmp_find_end(text, pos, piece, borders);
    if (pos == std::string_view::npos) return false;
  }
  return true;
}

bool ilike_matches(std::string_view text, std::string_view pattern) {
  return like_matches(unicode_lower(text), unicode_lower(pattern));
}

}  // namespace tolvane::text_index
