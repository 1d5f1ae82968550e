#include "bm25/tokenizer.h"

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>

namespace tolvane::inline bm25 {

namespace {

constexpr bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII characters that are case-ignorable (Word_Break MidLetter, MidNumLet
// or Single_Quote, or category Sk): the final-sigma rule looks through them,
// so a piece must not end at one.
constexpr bool ascii_case_ignorable(unsigned char c) {
  return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`';
}

constexpr std::array<bool, 256> make_break_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x80; ++c) t[c] = !ascii_alnum(uint8_t(c)) && !ascii_case_ignorable(uint8_t(c));
  return t;
}
constexpr std::array<bool, 256> kBreak = make_break_table();

bool is_token_char(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return ascii_alnum(uint8_t(c));
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// Full lower-case mapping of the root locale into `out`; false when ICU
// cannot map the text (then `out` is unspecified).
bool lower_unicode(std::string_view text, std::string& out) {
  if (text.size() > size_t(INT32_MAX)) return false;
  // One try with room to spare (the mapping may lengthen the text), then
  // one with the exact size ICU asks for.
  for (int attempt = 0; attempt < 2; ++attempt) {
    size_t cap = attempt == 0 ? text.size() + text.size() / 2 + 16 : out.size();
    if (cap > size_t(INT32_MAX)) cap = size_t(INT32_MAX);
    out.resize(cap);
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = icu::CaseMap::utf8ToLower("", 0, text.data(), int32_t(text.size()), out.data(), int32_t(cap),
                                          nullptr, err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && n > 0) {
      out.resize(size_t(n));
      continue;
    }
    if (U_FAILURE(err) || n < 0 || size_t(n) > cap) return false;
    out.resize(size_t(n));
    return true;
  }
  return false;
}

// Tokens of lower-cased text, walked character by character.
void emit_runs(std::string_view lower, void* ctx, TokenSink sink) {
  const auto* s = reinterpret_cast<const uint8_t*>(lower.data());
  const int32_t n = int32_t(lower.size());
  int32_t i = 0;
  int32_t run = -1;  // start of the current run of token characters
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (is_token_char(c)) {
      if (run < 0) run = at;
    } else if (run >= 0) {
      if (at - run >= 3) sink(ctx, lower.substr(size_t(run), size_t(at - run)));
      run = -1;
    }
  }
  if (run >= 0 && n - run >= 3) sink(ctx, lower.substr(size_t(run)));
}

void unicode_piece(std::string_view piece, std::string& scratch, void* ctx, TokenSink sink) {
  if (lower_unicode(piece, scratch)) {
    emit_runs(scratch, ctx, sink);
  } else {
    emit_runs(piece, ctx, sink);
  }
}

// A piece of ASCII bytes: token characters and the case-ignorable marks.
void ascii_piece(std::string_view piece, std::string& scratch, void* ctx, TokenSink sink) {
  const size_t n = piece.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && !ascii_alnum(uint8_t(piece[i]))) ++i;
    size_t start = i;
    bool upper = false;
    while (i < n && ascii_alnum(uint8_t(piece[i]))) {
      upper |= uint8_t(piece[i] - 'A') < 26;
      ++i;
    }
    if (i - start < 3) continue;
    std::string_view run = piece.substr(start, i - start);
    if (!upper) {
      sink(ctx, run);
      continue;
    }
    scratch.assign(run);
    for (char& ch : scratch) {
      if (uint8_t(ch - 'A') < 26) ch = char(ch + ('a' - 'A'));
    }
    sink(ctx, scratch);
  }
}

}  // namespace

bool is_piece_break(unsigned char c) { return kBreak[c]; }

void for_each_token(std::string_view text, void* ctx, TokenSink sink) {
  std::string scratch;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && kBreak[s[i]]) ++i;
    size_t start = i;
    uint8_t high = 0;
    while (i < n && !kBreak[s[i]]) high |= s[i++];
    if (i == start) break;
    std::string_view piece = text.substr(start, i - start);
    if (high & 0x80) {
      unicode_piece(piece, scratch, ctx, sink);
    } else {
      ascii_piece(piece, scratch, ctx, sink);
    }
  }
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  for_each_token(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

std::vector<std::pair<std::string, uint64_t>> tokenize_with_positions(std::string_view text) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for_each_token(text, [&](std::string_view t) { out.emplace_back(std::string(t), uint64_t(out.size())); });
  return out;
}

std::vector<std::string> tokenize_unicode(std::string_view text) {
  std::vector<std::string> out;
  std::string lower;
  auto sink = [](void* ctx, std::string_view t) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(t); };
  if (lower_unicode(text, lower)) {
    emit_runs(lower, &out, sink);
  } else {
    emit_runs(text, &out, sink);
  }
  return out;
}

}  // namespace tolvane::bm25
