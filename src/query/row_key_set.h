// Row keys (the bytes that stand for a row where rows are compared whole)
// kept distinct in one buffer, for DISTINCT over rows written as text or
// keyed by their values.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>

namespace tolvane::inline query {

// A hash of a short text (a row key of a few dozen bytes): eight bytes at
// a time, each step mixed by a multiply, the last mixed again so that
// every bit of the key reaches the bits the hash set probes by. The bytes
// past the last eight are read in whole words, not byte by byte.
inline uint64_t short_text_hash(const char* p, size_t n) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = n * kMul;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (n >= 4) {  // the last four to seven bytes as two words that overlap
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    h = (h ^ (lo | uint64_t(hi) << 32)) * kMul;
  } else if (n > 0) {  // one to three bytes
    const auto byte = [&](size_t i) { return uint64_t(static_cast<unsigned char>(p[i])); };
    h = (h ^ (byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16)) * kMul;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

// Distinct row keys held end to end in one buffer: a key is its (offset,
// length) there, hashed and compared by its bytes, so that a row costs no
// allocation of its own.
class RowKeySet {
 public:
  explicit RowKeySet(size_t rows, std::string text = std::string())
      : text_(std::move(text)), set_(rows, Hash{&text_}, Eq{&text_}) {}
  RowKeySet(const RowKeySet&) = delete;  // the set's functors point at text_
  RowKeySet& operator=(const RowKeySet&) = delete;
  // Whether the key text_[at, at + len) is new; a new key stays where it is
  // for the set to compare later keys with.
  bool insert(size_t at, size_t len) { return set_.insert({at, len}).second; }
  // Whether the key at text_[from..] (appended by the caller) is new; a
  // repeated key is taken off the buffer again.
  bool insert_tail(size_t from) {
    if (insert(from, text_.size() - from)) return true;
    text_.resize(from);
    return false;
  }
  std::string& text() { return text_; }

 private:
  struct Span {
    size_t at, len;
  };
  struct Hash {
    const std::string* text;
    size_t operator()(const Span& s) const {
      return short_text_hash(text->data() + s.at, s.len);
    }
  };
  struct Eq {
    const std::string* text;
    bool operator()(const Span& a, const Span& b) const {
      const std::string_view t(*text);
      return t.substr(a.at, a.len) == t.substr(b.at, b.len);
    }
  };
  std::string text_;
  absl::flat_hash_set<Span, Hash, Eq> set_;
};

}  // namespace tolvane::query
