/*
 * Checks UTF-8 against the well-formed byte ranges of the Unicode standard, one sequence at a
 * time. utf8_seq_len judges each sequence and, when one fails, how many bytes make up the maximal
 * invalid subpart. is_valid_utf8 skips ASCII eight bytes at a time before calling it, utf8_lossy
 * turns each reported subpart into U+FFFD, and utf8_error_text describes the first one.
 */
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace tolvane::inline util {


// i must be below s.size(). A bad lead byte consumes 1, and a failure at the k-th byte after the
// lead consumes k. So "\xE2\x82" ending s gives 0 with 2 consumed.
size_t utf8_seq_len(std::string_view s, size_t i, size_t* consumed) {
  size_t ignored;
  if (!consumed) consumed = &ignored;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned b = at(i);
  if (b < 0x80) return 1;
  size_t need;
  // Only the byte right after the lead gets a narrowed range. E0, ED, F0 and F4 narrow it to rule
  // out overlong forms, surrogates and values above U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    *consumed = 1;
    return 0;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      *consumed = j - i;
      return 0;
    }
    unsigned c = at(j);
    unsigned l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (c < l || c > h) {
      *consumed = j - i;
      return 0;
    }
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII eight bytes at a time.
    while (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad;
    size_t n = utf8_seq_len(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 0;
    size_t n = utf8_seq_len(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string utf8_error_text(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    size_t n = utf8_seq_len(s, i, &bad);
    if (n) {
      i += n;
      continue;
    }
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    // Incomplete only when a valid lead's subpart reaches the end of s; a stray continuation byte
    // there counts as invalid.
    if (i + bad >= s.size() && lead >= 0xC2 && lead <= 0xF4)
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(bad ? bad : 1) + " bytes from index " + std::to_string(i);
  }
  return "invalid utf-8";
}

}  // namespace tolvane::util
