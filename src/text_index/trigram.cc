// Trigram extraction and keys.
#include "text_index/trigram.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "absl/container/flat_hash_set.h"
#include "text_index/like.h"
#include "util/utf8.h"

namespace tolvane::inline text_index {

namespace {

// Keys are FNV-1a style hashes: each byte is XORed in, then the state is multiplied by the prime.
constexpr uint32_t kFnvBasis = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 0x01000193u;

// One folded character: its UTF-8 bytes, first byte lowest.
struct Char {
  // UTF-8 bytes packed with the first byte in the low 8 bits. For example, U+00E9 encodes as C3
  // A9, giving bytes 0xA9C3 and len 2.
  uint32_t bytes;
  uint32_t len;
};

constexpr Char kSpace{' ', 1};

Char encode(UChar32 c) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, 4, c, err);
  // A code point U8_APPEND cannot encode becomes U+FFFD, so every Char holds 1 to 4 valid bytes.
  if (err) return encode(0xFFFD);
  uint32_t bytes = 0;
  for (int32_t i = 0; i < n; ++i) bytes |= uint32_t(buf[i]) << (8 * i);
  return {bytes, uint32_t(n)};
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Appends the characters of the folded text.
void fold_chars(std::string_view s, std::vector<Char>& out) {
  if (is_ascii(s)) {
    // On ASCII input, only A-Z change, with no ICU round trip.
    for (unsigned char c : s) out.push_back({uint32_t(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c), 1});
    return;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  for (int32_t i = 0; i < u.length();) {
    // The loop walks the folded UTF-16 text code point by code point, stepping over surrogate
    // pairs.
    UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    out.push_back(encode(c));
  }
}

// Hashes the three characters' UTF-8 bytes in order, so key_of(w) equals trigram_key(text_of(w))
// and both match the ASCII path in text_trigram_keys.
uint32_t key_of(const Char* w) {
  uint32_t h = kFnvBasis;
  for (int k = 0; k < 3; ++k) {
    for (uint32_t b = 0; b < w[k].len; ++b) {
      h ^= (w[k].bytes >> (8 * b)) & 0xFF;
      h *= kFnvPrime;
    }
  }
  return h;
}

std::string text_of(const Char* w) {
  std::string t;
  for (int k = 0; k < 3; ++k) {
    for (uint32_t b = 0; b < w[k].len; ++b) t.push_back(char((w[k].bytes >> (8 * b)) & 0xFF));
  }
  return t;
}

// The folded text with a space at each end, or empty when the text has
// fewer than three characters.
std::vector<Char> padded_text_chars(std::string_view text) {
  std::vector<Char> cs;
  cs.reserve(text.size() + 2);
  cs.push_back(kSpace);
  fold_chars(text, cs);
  // One leading space plus fewer than three characters is under four entries. "abc" becomes " abc
  // " with windows " ab", "abc" and "bc ", one per character.
  if (cs.size() < 4) return {};
  cs.push_back(kSpace);
  return cs;
}

// Calls f(window) for every run of three folded characters of every piece.
// A pattern with ill-formed UTF-8 yields nothing: its pieces need not line
// up with the characters of a text that holds them bytewise.
template <typename F>
bool for_each_pattern_window(std::string_view pattern, F&& f) {
  // Returns false both for ill-formed UTF-8 and when no piece has three characters; pattern pieces
  // get no padding because they are not tied to the text's ends.
  if (!is_valid_utf8(pattern)) return false;
  bool any = false;
  std::vector<Char> cs;
  for (std::string_view piece : like_pieces(pattern)) {
    cs.clear();
    fold_chars(piece, cs);
    for (size_t i = 0; i + 3 <= cs.size(); ++i) {
      f(cs.data() + i);
      any = true;
    }
  }
  return any;
}

}  // namespace

std::string case_fold(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

uint32_t trigram_key(std::string_view trigram) {
  uint32_t h = kFnvBasis;
  for (unsigned char c : trigram) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

std::vector<std::string> extract_trigrams(std::string_view text) {
  std::vector<Char> cs = padded_text_chars(text);
  std::vector<std::string> out;
  for (size_t i = 0; i + 3 <= cs.size(); ++i) out.push_back(text_of(cs.data() + i));
  return out;
}

void text_trigram_keys(std::string_view text, std::vector<uint32_t>& out) {
  out.clear();
  if (is_ascii(text)) {
    // No allocation: the padded, lower-cased bytes are read in place.
    const size_t n = text.size();
    if (n < 3) return;
    // Index i reads the virtual padded text of n + 2 bytes: 0 and n + 1 are the spaces, and the
    // rest is the lower-cased text shifted by one.
    auto at = [&](size_t i) -> uint32_t {
      if (i == 0 || i == n + 1) return ' ';
      unsigned char c = static_cast<unsigned char>(text[i - 1]);
      return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    };
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      uint32_t h = kFnvBasis;
      for (size_t k = 0; k < 3; ++k) {
        h ^= at(i + k);
        h *= kFnvPrime;
      }
      out.push_back(h);
    }
    return;
  }
  std::vector<Char> cs = padded_text_chars(text);
  for (size_t i = 0; i + 3 <= cs.size(); ++i) out.push_back(key_of(cs.data() + i));
}

std::vector<std::string_view> like_pieces(std::string_view pattern) {
  std::string_view p = trim_white(pattern);
  std::vector<std::string_view> out;
  size_t at = 0;
  // Using <= with at = cut + 1 lets a trailing piece be taken; an empty trimmed pattern yields
  // nothing. The views point into pattern and live only as long as it does.
  while (at <= p.size()) {
    size_t cut = p.find('%', at);
    if (cut == std::string_view::npos) cut = p.size();
    if (cut > at) out.push_back(p.substr(at, cut - at));
    at = cut + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> extract_pattern_trigrams(std::string_view pattern) {
  std::vector<std::string> out;
  if (!for_each_pattern_window(pattern, [&](const Char* w) { out.push_back(text_of(w)); })) return std::nullopt;
  return out;
}

std::vector<std::string> dedup_trigrams(std::vector<std::string> trigrams) {
  absl::flat_hash_set<std::string> seen;
  size_t kept = 0;
  for (size_t i = 0; i < trigrams.size(); ++i) {
    if (seen.insert(trigrams[i]).second) {
      // Keeps the first occurrence of each trigram in its original order, compacting in place.
      if (kept != i) trigrams[kept] = std::move(trigrams[i]);
      ++kept;
    }
  }
  trigrams.resize(kept);
  return trigrams;
}

std::optional<std::vector<uint32_t>> pattern_trigram_keys(std::string_view pattern) {
  std::vector<uint32_t> keys;
  if (!for_each_pattern_window(pattern, [&](const Char* w) { keys.push_back(key_of(w)); })) return std::nullopt;
  absl::flat_hash_set<uint32_t> seen;
  std::vector<uint32_t> out;
  for (uint32_t k : keys) {
    // Duplicate keys, including equal hashes of different trigrams, are dropped in first-seen
    // order.
    if (seen.insert(k).second) out.push_back(k);
  }
  return out;
}

}  // namespace tolvane::text_index
