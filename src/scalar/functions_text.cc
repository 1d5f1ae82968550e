// Unicode text functions over UTF-8: case mapping, White_Space trimming and
// code-point counting through ICU.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

#include "scalar/functions.h"
#include "text_index/substring_search.h"

namespace tolvane::inline scalar {

namespace {

// Decodes the code point at i and advances i; malformed bytes decode as one
// negative value each.
UChar32 next_cp(std::string_view s, size_t& i) {
  // The offset travels as int32_t because U8_NEXT takes one; it advances even over malformed
  // bytes, so loops on i always progress.
  UChar32 c;
  int32_t pos = int32_t(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, int32_t(s.size()), c);
  i = size_t(pos);
  return c;
}

// Byte offset of the code point after the first n, or s.size().
size_t skip_cps(std::string_view s, size_t from, uint64_t n) {
  size_t i = from;
  while (n > 0 && i < s.size()) {
    next_cp(s, i);
    --n;
  }
  return i;
}

// Negative values from malformed bytes are never spaces, so trimming stops at them.
bool is_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Advances i only past White_Space code points, giving the byte offset of the first non-space, or
// s.size() when the whole text is space.
size_t leading_space_end(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (!is_space(next_cp(s, j))) break;
    i = j;
  }
  return i;
}

// Steps backward with U8_PREV until a non-space, giving the byte offset where the trailing run
// starts, 0 when the whole text is space.
size_t trailing_space_begin(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    int32_t pos = int32_t(end);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
    if (!is_space(c)) break;
    end = size_t(pos);
  }
  return end;
}

// A pure-ASCII text can be case-mapped byte by byte, skipping the ICU round trip.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string str_upper(std::string_view s) {
  std::string out;
  if (is_ascii(s)) {
    out.assign(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return out;
  }
  // Non-ASCII text is mapped in UTF-16 with root-locale rules, so the result does not depend on
  // the process locale and may change length, e.g. ß upper-cases to SS.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string str_lower(std::string_view s) {
  std::string out;
  if (is_ascii(s)) {
    out.assign(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string str_ltrim(std::string_view s) { return std::string(s.substr(leading_space_end(s))); }

std::string str_rtrim(std::string_view s) {
  return std::string(s.substr(0, trailing_space_begin(s)));
}

// Trailing space is sought only after the leading run, so an all-space text trims to empty without
// the two offsets crossing.
std::string str_trim(std::string_view s) {
  size_t b = leading_space_end(s);
  return std::string(s.substr(b, trailing_space_begin(s.substr(b))));
}

uint64_t str_len(std::string_view s) {
  uint64_t n = 0;
  // Counts one per step of next_cp, so malformed input counts as many as next_cp steps over.
  for (size_t i = 0; i < s.size(); ++n) next_cp(s, i);
  return n;
}

std::string str_replace(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // to goes before each code point and once at the end, e.g. "" replaced by "-" in "ab" gives
  // "-a-b-"; the reserve is exact when every code point is one byte.
  if (from.empty()) {
    out.reserve(s.size() + (s.size() + 1) * to.size());
    size_t i = 0;
    while (i < s.size()) {
      size_t j = i;
      next_cp(s, j);
      out.append(to);
      out.append(s.substr(i, j - i));
      i = j;
    }
    out.append(to);
    return out;
  }
  // Linear in the text however `from` repeats itself (a plain find would
  // rescan overlapping starts on texts like "aaaa...").
  std::vector<size_t> borders(from.size());
  // The failure table is built once so each search resumes without rescanning s.
  kmp_borders(from, borders.data());
  size_t pos = 0;
  while (true) {
    size_t hit = kmp_find(s, pos, from, borders.data());
    if (hit == s.npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Resuming after the whole match keeps occurrences non-overlapping, e.g. "aa" replaced by "b"
    // in "aaa" gives "ba".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string str_substring(std::string_view s, uint64_t start, uint64_t len) {
  // Skipping start - 1 code points finds the first byte, then len more find the end, clamped at
  // s.size(), e.g. "héllo", 2, 3 gives "éll".
  size_t b = skip_cps(s, 0, start == 0 ? 0 : start - 1);
  size_t e = skip_cps(s, b, len);
  return std::string(s.substr(b, e - b));
}

}  // namespace tolvane::scalar
