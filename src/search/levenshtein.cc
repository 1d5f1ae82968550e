// Levenshtein matcher: edit-distance rows over Unicode scalar values, fed
// one UTF-8 byte at a time.
#include "search/levenshtein.h"

#include <algorithm>

#include "util/utf8.h"

namespace tolvane::inline search {

namespace {

// The scalar value of the well-formed sequence of n bytes at p.
char32_t decode(const unsigned char* p, size_t n) {
  // A byte below 0x80 is its own scalar value.
  if (n == 1) return p[0];
  // The lead byte keeps its low 7 - n bits, so 0x1F for two bytes, 0x0F for three and 0x07 for
  // four; C3 A9 gives (3 << 6) | 0x29 = U+00E9.
  char32_t c = p[0] & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

}  // namespace

std::optional<LevenshteinMatcher> LevenshteinMatcher::make(std::string_view word, uint32_t k) {
  // Nothing is made for an edit bound outside 1..kMaxEdits, for a word that is not well-formed
  // UTF-8, or for one longer than kMaxWordChars scalar values.
  if (k < 1 || k > kMaxEdits) return std::nullopt;
  std::vector<char32_t> chars;
  for (size_t i = 0; i < word.size();) {
    size_t n = utf8_seq_len(word, i);
    if (n == 0 || chars.size() == kMaxWordChars) return std::nullopt;
    chars.push_back(decode(reinterpret_cast<const unsigned char*>(word.data()) + i, n));
    i += n;
  }
  return LevenshteinMatcher(std::move(chars), k);
}

LevenshteinMatcher::LevenshteinMatcher(std::vector<char32_t> word, uint32_t k)
    : word_(std::move(word)), k_(uint8_t(k)), width_(word_.size() + 1) {
  states_.push_back(State{});  // kDead: never interned, so no row maps to it
  scratch_.resize(width_);
  // The first row is the distance from empty input to each prefix of the word, capped at k + 1 so
  // rows take finitely many values: for "ab" with k = 1 it is 0, 1, 2.
  for (size_t j = 0; j < width_; ++j) scratch_[j] = uint8_t(std::min<size_t>(j, k_ + 1u));
  std::string key(reinterpret_cast<const char*>(scratch_.data()), width_);
  rows_.assign(scratch_.begin(), scratch_.end());
  row_ids_.emplace(std::move(key), 0);
  intern(0, 0, 0, Next::Any);  // kStart
}

uint32_t LevenshteinMatcher::intern(uint32_t row, uint32_t partial, uint8_t need, Next next) {
  // There is one state per distinct row, partial scalar, count of continuation bytes still needed
  // and allowed range of the next byte, packed into bits 32 and up, 8 to 31, 4 to 7 and 0 to 3.
  const uint64_t key = (uint64_t(row) << 32) | (uint64_t(partial) << 8) | (uint64_t(need) << 4) | uint64_t(next);
  auto [it, added] = state_ids_.try_emplace(key, uint32_t(states_.size()));
  if (added) states_.push_back(State{row, partial, need, next});
  return it->second;
}

bool LevenshteinMatcher::matches(std::string_view s) {
  uint32_t state = kStart;
  for (char c : s) {
    state = accept(state, static_cast<uint8_t>(c));
    // No byte revives a dead state, so the rest of s is left unread.
    if (state == kDead) return false;
  }
  return is_match(state);
}

uint32_t LevenshteinMatcher::step_char(const State& s, char32_t c) {
  const uint8_t* row = row_at(s.row);
  const uint8_t cap = uint8_t(k_ + 1);
  uint8_t* out = scratch_.data();
  // Each cell takes the least of match or substitution, deletion and insertion, capped at k + 1;
  // with "ab", k = 1 and input 'x', the row 0, 1, 2 becomes 1, 1, 2.
  out[0] = std::min<uint8_t>(uint8_t(row[0] + 1), cap);
  uint8_t least = out[0];
  for (size_t j = 1; j < width_; ++j) {
    uint8_t v = uint8_t(row[j - 1] + (word_[j - 1] != c ? 1 : 0));
    v = std::min<uint8_t>(v, uint8_t(row[j] + 1));
    v = std::min<uint8_t>(v, uint8_t(out[j - 1] + 1));
    out[j] = std::min(v, cap);
    least = std::min(least, out[j]);
  }
  // Once every cell exceeds k, no longer input can come back within k edits.
  if (least > k_) return kDead;
  const absl::string_view view(reinterpret_cast<const char*>(out), width_);
  // Equal rows share one id, so inputs that reach the same distances reach the same state.
  auto it = row_ids_.find(view);
  uint32_t id;
  if (it != row_ids_.end()) {
    id = it->second;
  } else {
    id = uint32_t(rows_.size() / width_);
    rows_.insert(rows_.end(), out, out + width_);
    row_ids_.emplace(std::string(view), id);
  }
  return intern(id, 0, 0, Next::Any);
}

uint32_t LevenshteinMatcher::step(uint32_t state, uint8_t byte) {
  if (state == kDead || state >= states_.size()) return kDead;
  const size_t memo = (size_t(state) << 8) | byte;
  const State s = states_[state];  // a copy: interning may grow states_
  uint32_t to = kDead;
  // A lead byte starts a partial scalar from its payload bits; bytes 0x80 to 0xC1 and 0xF5 to 0xFF
  // are no lead byte and go to kDead.
  if (s.need == 0) {
    if (byte < 0x80) {
      to = step_char(s, byte);
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      to = intern(s.row, byte & 0x1F, 1, Next::Any);
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      const Next n = byte == 0xE0 ? Next::AfterE0 : byte == 0xED ? Next::AfterED : Next::Any;
      to = intern(s.row, byte & 0x0F, 2, n);
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      const Next n = byte == 0xF0 ? Next::AfterF0 : byte == 0xF4 ? Next::AfterF4 : Next::Any;
      to = intern(s.row, byte & 0x07, 3, n);
    }
  } else {
    // Only the first continuation is narrowed, ruling out overlong forms after E0 and F0,
    // surrogates after ED and values past U+10FFFF after F4; later ones take the full 0x80 to
    // 0xBF.
    uint8_t lo = 0x80, hi = 0xBF;
    switch (s.next) {
      case Next::Any: break;
      case Next::AfterE0: lo = 0xA0; break;
      case Next::AfterED: hi = 0x9F; break;
      case Next::AfterF0: lo = 0x90; break;
      case Next::AfterF4: hi = 0x8F; break;
    }
    if (byte >= lo && byte <= hi) {
      const uint32_t partial = (s.partial << 6) | (byte & 0x3F);
      // The last continuation completes the scalar, which then steps the row as one character.
      if (s.need == 1) {
        State whole = s;
        whole.need = 0;
        to = step_char(whole, char32_t(partial));
      } else {
        to = intern(s.row, partial, uint8_t(s.need - 1), Next::Any);
      }
    }
  }
  // The table holds 256 slots per state, indexed by state * 256 + byte, and grows here because
  // interning may have added states.
  if (steps_.size() < states_.size() * 256) steps_.resize(states_.size() * 256, kUnset);
  steps_[memo] = to;
  return to;
}

}  // namespace tolvane::search
