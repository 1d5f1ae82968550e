// Raw-text scanner over a JSON object given as text: finds top-level members
// without building a value. String-aware and depth-aware: a nested member or
// text inside a string never matches. White space around the colon is allowed.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvane::inline util {

struct MemberSpan {
  size_t member_begin;  // the key's opening quote
  size_t value_begin;   // first byte of the value
  size_t value_end;     // one past the value's last byte
};

// Skips white space from pos; returns the new position.
inline size_t json_skip_ws(std::string_view t, size_t p) {
  while (p < t.size() && (t[p] == ' ' || t[p] == '\n' || t[p] == '\r' || t[p] == '\t')) ++p;
  return p;
}
// The first position from p holding a quote; t.size() when none.
inline size_t json_next_quote(std::string_view t, size_t p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  while (p + 16 <= t.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + p));
    const unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    if (mask) return p + size_t(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (p < t.size() && t[p] != '"') ++p;
  return p;
}
// pos at an opening quote; one past the closing quote, or nullopt if unterminated.
inline std::optional<size_t> json_skip_string(std::string_view t, size_t p) {
  // `after`: one past the opening quote or the last escaped quote; no run
  // of backslashes reaches back past it.
  size_t after = ++p;
  while (p < t.size()) {
    const size_t at = json_next_quote(t, p);
    if (at >= t.size()) return std::nullopt;
    // The quote closes the string unless an odd run of backslashes escapes it.
    size_t bs = 0;
    while (at - bs > after && t[at - bs - 1] == '\\') ++bs;
    if (bs % 2 == 0) return at + 1;
    p = after = at + 1;
  }
  return std::nullopt;
}
// Whether a raw key holds an escape (a plain loop: keys are short).
inline bool json_key_has_escape(std::string_view key) {
  for (char c : key) {
    if (c == '\\') return true;
  }
  return false;
}
// The bytes that end a number or word: a separator, a closing bracket or
// brace, white space.
inline constexpr auto kJsonScalarEnds = [] {
  std::array<bool, 256> e{};
  for (unsigned char c : {',', '}', ']', ' ', '\n', '\r', '\t'}) e[c] = true;
  return e;
}();
// Skips a number or word from pos, up to a delimiter; nullopt when empty.
inline std::optional<size_t> json_skip_scalar(std::string_view t, size_t p) {
  const size_t s = p;
  while (p < t.size() && !kJsonScalarEnds[static_cast<unsigned char>(t[p])]) ++p;
  if (p == s) return std::nullopt;
  return p;
}
// Skips one value starting at pos (no full validation); nullopt if malformed/truncated.
std::optional<size_t> json_skip_value(std::string_view t, size_t pos);
// The same, with strings and scalars (most members) skipped inline and only
// nested values handed to json_skip_value.
inline std::optional<size_t> json_skip_member_value(std::string_view t, size_t p) {
  if (p < t.size()) {
    const char c = t[p];
    if (c == '"') return json_skip_string(t, p);
    if (c != '{' && c != '[') return json_skip_scalar(t, p);
  }
  return json_skip_value(t, p);
}

// Calls f(key, span) for each top-level member, in text order, until f returns
// false. The key is the raw text between its quotes (escapes not decoded).
// Returns false when the text is not an object or is malformed.
template <class F>
bool json_for_each_top_member(std::string_view t, F&& f) {
  size_t p = json_skip_ws(t, 0);
  if (p >= t.size() || t[p] != '{') return false;
  p = json_skip_ws(t, p + 1);
  if (p < t.size() && t[p] == '}') return true;
  for (;;) {
    if (p >= t.size() || t[p] != '"') return false;
    size_t kb = p;
    auto ke = json_skip_string(t, p);
    if (!ke) return false;
    std::string_view key = t.substr(kb + 1, *ke - kb - 2);
    p = json_skip_ws(t, *ke);
    if (p >= t.size() || t[p] != ':') return false;
    p = json_skip_ws(t, p + 1);
    auto ve = json_skip_member_value(t, p);
    if (!ve) return false;
    MemberSpan span{kb, p, *ve};
    if (!f(key, span)) return true;
    p = json_skip_ws(t, *ve);
    if (p >= t.size()) return false;
    if (t[p] == '}') return true;
    if (t[p] != ',') return false;
    p = json_skip_ws(t, p + 1);
  }
}

// Whether text (the rest of a record after some member) may hold a member
// named one of `names`: true when it holds a backslash (an escaped key may
// spell any name) or one of the names between quotes, nested or not. False
// settles that no later member has one of the names.
bool json_may_hold_key(std::string_view text, std::span<const std::string> names);

// Locates the top-level members named `names` in one pass over an object's
// text: spans[i] becomes the last member named names[i] (escaped keys
// compared decoded; none when missing). A text without a backslash is read
// 16 bytes at a time (strings, brackets and braces found by masks, each
// string at the top level that a colon follows taken as a key); one with a
// backslash is walked member by member, stopping once every name is found
// and the rest of the text cannot hold one again. `scratch` holds decoded
// keys. Returns false when the text is not an object or is malformed (the
// masks check only that strings, brackets and braces close, and the values
// of the members found).
bool json_locate_members(std::string_view text, std::span<const std::string> names,
                         std::span<std::optional<MemberSpan>> spans, std::string& scratch);

// Walks `keys` down from a member's value text: `out` becomes the text of
// the value reached, none when a step meets no object or no such member.
// False when only a parse can say: a nested value holding bytes the member
// scanner does not check (outside ASCII, control bytes).
bool json_walk_text(std::string_view value, std::span<const std::string> keys,
                    std::optional<std::string_view>& out);

// The last top-level member named key (escaped keys compared decoded).
std::optional<MemberSpan> json_find_top_member(std::string_view text, std::string_view key);
// The text of that member's value.
std::optional<std::string_view> json_top_member_text(std::string_view text, std::string_view key);

// Decodes the escapes of a raw key; returns false when malformed.
bool json_unescape_key(std::string_view raw, std::string& out);

}  // namespace tolvane::util
