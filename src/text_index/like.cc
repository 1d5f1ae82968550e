// LIKE / ILIKE matchers.
#include "text_index/like.h"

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

void unicode_lower_to(std::string_view text, std::string& out) {
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), int32_t(text.size())));
  u.toLower(icu::Locale::getRoot());
  out.clear();
  u.toUTF8String(out);
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  unicode_lower_to(text, out);
  return out;
}

namespace {

// Pieces up to this length are found by their first byte and a compare at
// each place it occurs: at most this many byte compares per text byte, so
// still linear, and cheaper than a two-way search's setup on short texts.
constexpr size_t kShortPiece = 16;

// The start of the first occurrence of piece (not empty) in text at or after
// from, or npos.
size_t find_piece(std::string_view text, size_t from, std::string_view piece) {
  if (from > text.size() || text.size() - from < piece.size()) return std::string_view::npos;
  if (piece.size() > kShortPiece) {
    const void* hit = memmem(text.data() + from, text.size() - from, piece.data(), piece.size());
    return hit ? size_t(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
  }
  const char first = piece[0];
  const char* at = text.data() + from;
  const char* last = text.data() + (text.size() - piece.size());  // last possible start
  while (at <= last) {
    at = static_cast<const char*>(memchr(at, first, size_t(last - at) + 1));
    if (!at) return std::string_view::npos;
    if (memcmp(at + 1, piece.data() + 1, piece.size() - 1) == 0) return size_t(at - text.data());
    ++at;
  }
  return std::string_view::npos;
}

// The end of that occurrence, or npos.
size_t find_piece_end(std::string_view text, size_t from, std::string_view piece) {
  size_t at = find_piece(text, from, piece);
  return at == std::string_view::npos ? at : at + piece.size();
}

}  // namespace

bool like_matches(std::string_view text, std::string_view pattern) {
  std::string_view p = trim_white(pattern);
  // Leftmost occurrences in turn: taking each piece as early as it occurs
  // leaves the most text for the pieces after it, so this finds a match
  // whenever one exists.
  size_t pos = 0;
  while (!p.empty()) {
    size_t cut = p.find('%');
    std::string_view piece = p.substr(0, cut);
    p = cut == std::string_view::npos ? std::string_view() : p.substr(cut + 1);
    if (piece.empty()) continue;
    pos = find_piece_end(text, pos, piece);
    if (pos == std::string_view::npos) return false;
  }
  return true;
}

LikeMatcher::LikeMatcher(std::string_view pattern, bool case_insensitive)
    : text_(case_insensitive ? unicode_lower(pattern) : std::string(pattern)),
      ci_(case_insensitive) {
  // Lower-casing keeps white space white space, so trimming after it trims
  // what trimming before it would.
  std::string_view t = trim_white(text_);
  text_ = std::string(t);
  for (size_t at = 0; at < text_.size();) {
    size_t cut = text_.find('%', at);
    if (cut == std::string::npos) cut = text_.size();
    if (cut > at) pieces_.emplace_back(at, cut - at);
    at = cut + 1;
  }
}

bool LikeMatcher::matches_prepared(std::string_view text) const {
  size_t pos = 0;
  for (auto [off, len] : pieces_) {
    pos = find_piece_end(text, pos, std::string_view(text_).substr(off, len));
    if (pos == std::string_view::npos) return false;
  }
  return true;
}

bool LikeMatcher::matches(std::string_view text) const {
  if (pieces_.empty()) return true;
  if (!ci_) return matches_prepared(text);
  unicode_lower_to(text, lowered_);
  return matches_prepared(lowered_);
}

bool LikeMatcher::longest_piece_in(std::string_view text) const {
  std::string_view piece = longest_piece();
  return piece.empty() || find_piece(text, 0, piece) != std::string_view::npos;
}

std::string_view LikeMatcher::longest_piece() const {
  std::pair<size_t, size_t> best{0, 0};
  for (auto p : pieces_) {
    if (p.second > best.second) best = p;
  }
  return std::string_view(text_).substr(best.first, best.second);
}

bool ilike_matches(std::string_view text, std::string_view pattern) {
  return like_matches(unicode_lower(text), unicode_lower(pattern));
}

}  // namespace tolvane::text_index
