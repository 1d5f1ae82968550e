#include "util/json_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/json.h"

namespace tolvane::inline util {

namespace {

// The first position from p holding a quote, a bracket or a brace (the
// bytes a nested value's skip stops at); t.size() when none.
size_t next_structural(std::string_view t, size_t p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  // '[' ']' and '{' '}' differ from each other by 2 and share the other bits
  // once bit 5 (0x20) is cleared: '[' 0x5b, ']' 0x5d, '{' 0x7b, '}' 0x7d.
  const __m128i fold = _mm_set1_epi8(static_cast<char>(0xdf));
  const __m128i open = _mm_set1_epi8(0x5b);
  const __m128i close = _mm_set1_epi8(0x5d);
  while (p + 16 <= t.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + p));
    const __m128i f = _mm_and_si128(v, fold);
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                     _mm_or_si128(_mm_cmpeq_epi8(f, open), _mm_cmpeq_epi8(f, close)));
    const unsigned mask = unsigned(_mm_movemask_epi8(hit));
    if (mask) return p + size_t(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (p < t.size()) {
    const char d = t[p];
    if (d == '"' || d == '{' || d == '[' || d == '}' || d == ']') return p;
    ++p;
  }
  return p;
}

// One past the array or object opening at t[p], found from masks of 16
// bytes at a time: the quotes mark which bytes lie inside strings (a running
// prefix parity), and only brackets and braces outside them count. None
// when a backslash comes first (the caller then skips escape by escape) or
// the text ends first.
std::optional<size_t> skip_nested_without_escapes(std::string_view t, size_t p) {
  size_t depth = 0;
  bool in_string = false;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i fold = _mm_set1_epi8(static_cast<char>(0xdf));
  const __m128i open = _mm_set1_epi8(0x5b);
  const __m128i close = _mm_set1_epi8(0x5d);
  for (; p + 16 <= t.size(); p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + p));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash))) return std::nullopt;
    // Bit i of `inside` is set when byte i lies inside a string (an
    // opening quote counts as inside, a closing one as outside).
    uint32_t inside = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    inside ^= inside << 1;
    inside ^= inside << 2;
    inside ^= inside << 4;
    inside ^= inside << 8;
    if (in_string) inside = ~inside;
    inside &= 0xffff;
    in_string = (inside >> 15) & 1;
    const __m128i f = _mm_and_si128(v, fold);
    const uint32_t opens = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(f, open))) & ~inside;
    const uint32_t closes = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(f, close))) & ~inside;
    for (uint32_t m = opens | closes; m; m &= m - 1) {
      const int i = __builtin_ctz(m);
      if ((opens >> i) & 1) {
        ++depth;
      } else if (--depth == 0) {
        return p + size_t(i) + 1;
      }
    }
  }
#endif
  for (; p < t.size(); ++p) {
    const char d = t[p];
    if (d == '\\') return std::nullopt;
    if (d == '"') {
      in_string = !in_string;
    } else if (!in_string && (d == '{' || d == '[')) {
      ++depth;
    } else if (!in_string && (d == '}' || d == ']')) {
      if (--depth == 0) return p + 1;
    }
  }
  return std::nullopt;
}

#if defined(__SSE2__)
// The 64 bits of four 16-byte comparison results, the first in the low bits.
inline uint64_t mask64(const __m128i (&r)[4]) {
  return uint64_t(unsigned(_mm_movemask_epi8(r[0]))) |
         uint64_t(unsigned(_mm_movemask_epi8(r[1]))) << 16 |
         uint64_t(unsigned(_mm_movemask_epi8(r[2]))) << 32 |
         uint64_t(unsigned(_mm_movemask_epi8(r[3]))) << 48;
}

// The bits of the bytes of v[0..3] equal to c.
inline uint64_t equal64(const __m128i (&v)[4], char c) {
  const __m128i x = _mm_set1_epi8(c);
  const __m128i r[4] = {_mm_cmpeq_epi8(v[0], x), _mm_cmpeq_epi8(v[1], x),
                        _mm_cmpeq_epi8(v[2], x), _mm_cmpeq_epi8(v[3], x)};
  return mask64(r);
}

// The bits of the bytes of v[0..3] equal to a or b.
inline uint64_t either64(const __m128i (&v)[4], char a, char b) {
  const __m128i x = _mm_set1_epi8(a), y = _mm_set1_epi8(b);
  __m128i r[4];
  for (int j = 0; j < 4; ++j) r[j] = _mm_or_si128(_mm_cmpeq_epi8(v[j], x), _mm_cmpeq_epi8(v[j], y));
  return mask64(r);
}

// Whether a byte of v[0..3] is c.
inline bool any_of(const __m128i (&v)[4], char c) {
  const __m128i x = _mm_set1_epi8(c);
  const __m128i r = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v[0], x), _mm_cmpeq_epi8(v[1], x)),
                                 _mm_or_si128(_mm_cmpeq_epi8(v[2], x), _mm_cmpeq_epi8(v[3], x)));
  return _mm_movemask_epi8(r) != 0;
}

// json_locate_members on a text without a backslash, by masks of 64 bytes:
// the quotes mark which bytes lie inside strings (a running prefix parity),
// brackets and braces outside them give the depth, and a string opening at
// depth 1 whose first byte may start a name is a key when a colon follows
// it. 1 when done, 0 when a backslash is met (escapes need the member
// walk), -1 when the text is no object or does not close (the walk then
// decides).
int locate_by_masks(std::string_view t, std::span<const std::string> names,
                    std::span<std::optional<MemberSpan>> spans) {
  const char* s = t.data();
  const size_t n = t.size();
  const size_t open_at = json_skip_ws(t, 0);
  if (open_at >= n || s[open_at] != '{') return -1;
  // The bytes a name may start with (a quote for the empty name); more than
  // four let every string through to the names' test.
  char firsts[4];
  size_t nfirst = 0;
  bool any_first = false;
  for (const std::string& name : names) {
    const char c = name.empty() ? '"' : name[0];
    if (std::find(firsts, firsts + nfirst, c) != firsts + nfirst) continue;
    if (nfirst == 4) {
      any_first = true;
      break;
    }
    firsts[nfirst++] = c;
  }
  size_t depth = 0;
  bool in_string = false, closed = false;
  const __m128i fold = _mm_set1_epi8(static_cast<char>(0xdf));
  char tail[80];
  for (size_t p = 0; p < n; p += 64) {
    // 64 bytes and the byte after them; the last ones padded with white
    // space.
    const char* block = s + p;
    if (p + 65 > n) {
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, block, n - p);
      block = tail;
    }
    __m128i v[4], next[4], folded[4];
    for (int j = 0; j < 4; ++j) {
      v[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * j));
      next[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * j + 1));
      folded[j] = _mm_and_si128(v[j], fold);
    }
    if (any_of(v, '\\')) return 0;
    // Bit i of `inside` is set when byte i lies inside a string (an opening
    // quote counts as inside, a closing one as outside).
    const uint64_t quotes = equal64(v, '"');
    uint64_t inside = quotes;
    for (int k = 1; k < 64; k <<= 1) inside ^= inside << k;
    if (in_string) inside = ~inside;
    in_string = inside >> 63;
    // '[' ']' and '{' '}' differ from each other by 2 and share the other
    // bits once bit 5 (0x20) is cleared.
    const uint64_t nests = either64(folded, 0x5b, 0x5d) & ~inside;
    uint64_t starts = quotes & inside;
    if (!any_first) {
      uint64_t may = 0;
      for (size_t k = 0; k < nfirst; k += 2) {
        may |= either64(next, firsts[k], firsts[k + 1 < nfirst ? k + 1 : k]);
      }
      starts &= may;
    }
    for (uint64_t m = nests | starts; m; m &= m - 1) {
      const unsigned i = unsigned(__builtin_ctzll(m));
      if ((nests >> i) & 1) {
        if ((block[i] & 0xdf) == 0x5b) {
          if (closed) return -1;  // a second value after the object
          ++depth;
        } else {
          if (depth == 0) return -1;
          closed = --depth == 0;
        }
        continue;
      }
      // A string opening at the top level: a key when a colon follows.
      if (depth != 1) continue;
      const size_t q = p + i;
      for (size_t k = 0; k < names.size(); ++k) {
        const std::string& name = names[k];
        const size_t len = name.size();
        if (q + len + 1 >= n || s[q + len + 1] != '"' ||
            std::memcmp(s + q + 1, name.data(), len) != 0) {
          continue;
        }
        const size_t colon = json_skip_ws(t, q + len + 2);
        if (colon < n && s[colon] == ':') spans[k] = MemberSpan{q, json_skip_ws(t, colon + 1), 0};
      }
    }
  }
  if (in_string || !closed) return -1;
  for (auto& span : spans) {
    if (!span) continue;
    auto end = json_skip_member_value(t, span->value_begin);
    if (!end) return -1;
    span->value_end = *end;
  }
  return 1;
}
#endif

}  // namespace

std::optional<size_t> json_skip_value(std::string_view t, size_t p) {
  if (p >= t.size()) return std::nullopt;
  char c = t[p];
  if (c == '"') return json_skip_string(t, p);
  if (c == '{' || c == '[') {
    if (auto end = skip_nested_without_escapes(t, p)) return end;
    size_t depth = 0;
    while (p < t.size()) {
      p = next_structural(t, p);
      if (p >= t.size()) break;
      char d = t[p];
      if (d == '"') {
        auto e = json_skip_string(t, p);
        if (!e) return std::nullopt;
        p = *e;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (depth == 0) return std::nullopt;
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return std::nullopt;
  }
  return json_skip_scalar(t, p);
}

bool json_unescape_key(std::string_view raw, std::string& out) {
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted.push_back('"');
  quoted.append(raw);
  quoted.push_back('"');
  auto r = Json::parse(quoted);
  if (!r.ok() || !r->is_string()) return false;
  out = r->str();
  return true;
}

bool json_may_hold_key(std::string_view text, std::span<const std::string> names) {
  const char* s = text.data();
  const size_t n = text.size();
  // The bytes a name may start with (a quote for the empty name): most
  // quotes are followed by none of them and need no further look.
  uint64_t first[4] = {0, 0, 0, 0};
  for (const std::string& name : names) {
    const auto c = static_cast<unsigned char>(name.empty() ? '"' : name[0]);
    first[c >> 6] |= uint64_t(1) << (c & 63);
  }
  // Whether a name follows the quote at q and a quote closes it.
  auto named_at = [&](size_t q) {
    if (q + 1 >= n) return false;
    const auto c = static_cast<unsigned char>(s[q + 1]);
    if (!((first[c >> 6] >> (c & 63)) & 1)) return false;
    for (const std::string& name : names) {
      const size_t len = name.size();
      if (q + len + 1 < n && s[q + len + 1] == '"' &&
          std::memcmp(s + q + 1, name.data(), len) == 0) {
        return true;
      }
    }
    return false;
  };
  size_t p = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Blocks of 16 bytes, the last one moved back to end with the text
    // (its bytes already seen masked out).
    for (size_t from = 0; from < n; from = p) {
      p = std::min(from + 16, n);
      const size_t at = p - 16;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
      const unsigned fresh = 0xffffu << (from - at);
      if (unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash))) & fresh) return true;
      for (unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))) & fresh; m;
           m &= m - 1) {
        if (named_at(at + size_t(__builtin_ctz(m)))) return true;
      }
    }
    return false;
  }
#endif
  for (; p < n; ++p) {
    if (s[p] == '\\') return true;
    if (s[p] == '"' && named_at(p)) return true;
  }
  return false;
}

bool json_locate_members(std::string_view text, std::span<const std::string> names,
                         std::span<std::optional<MemberSpan>> spans, std::string& scratch) {
  std::fill(spans.begin(), spans.end(), std::nullopt);
#if defined(__SSE2__)
  if (locate_by_masks(text, names, spans) == 1) return true;
  std::fill(spans.begin(), spans.end(), std::nullopt);
#endif
  size_t found = 0;
  bool settled = false;
  return json_for_each_top_member(text, [&](std::string_view key, const MemberSpan& span) {
    std::string_view k = key;
    if (json_key_has_escape(key)) {
      if (!json_unescape_key(key, scratch)) return true;
      k = scratch;
    }
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& n = names[i];
      if (n.size() != k.size() || (!k.empty() && n[0] != k[0]) ||
          std::memcmp(n.data(), k.data(), k.size()) != 0) {
        continue;
      }
      found += !spans[i];
      spans[i] = span;
    }
    if (found < names.size() || settled) return true;
    settled = true;
    return json_may_hold_key(text.substr(span.value_end), names);
  });
}

bool json_walk_text(std::string_view t, std::span<const std::string> keys,
                    std::optional<std::string_view>& out) {
  out.reset();
  if (!keys.empty()) {
    size_t p = 0;
#if defined(__SSE2__)
    // Signed, the bytes from 0x80 up are below 0x20 too.
    const __m128i space = _mm_set1_epi8(0x20);
    for (; p + 16 <= t.size(); p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + p));
      if (_mm_movemask_epi8(_mm_cmplt_epi8(v, space))) return false;
    }
#endif
    for (; p < t.size(); ++p) {
      const auto u = static_cast<unsigned char>(t[p]);
      if (u < 0x20 || u >= 0x80) return false;
    }
  }
  std::string scratch;
  for (const std::string& key : keys) {
    if (t.empty() || t.front() != '{') return true;  // only an object has members
    std::optional<MemberSpan> found;
    json_locate_members(t, std::span(&key, 1), std::span(&found, 1), scratch);
    if (!found) return true;
    t = t.substr(found->value_begin, found->value_end - found->value_begin);
  }
  out = t;
  return true;
}

std::optional<MemberSpan> json_find_top_member(std::string_view text, std::string_view key) {
  std::optional<MemberSpan> found;
  std::string decoded;
  json_for_each_top_member(text, [&](std::string_view k, const MemberSpan& s) {
    if (!json_key_has_escape(k)) {
      if (k == key) found = s;
    } else if (json_unescape_key(k, decoded) && decoded == key) {
      found = s;
    }
    return true;
  });
  return found;
}

std::optional<std::string_view> json_top_member_text(std::string_view text, std::string_view key) {
  auto s = json_find_top_member(text, key);
  if (!s) return std::nullopt;
  return text.substr(s->value_begin, s->value_end - s->value_begin);
}

}  // namespace tolvane::util
