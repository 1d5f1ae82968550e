// A Levenshtein matcher for the ordered walk of the term dictionary: a
// deterministic automaton over UTF-8 bytes that accepts exactly the
// well-formed UTF-8 strings within k edits of a word, where inserting,
// deleting or substituting one Unicode scalar value costs 1 (so swapping two
// neighbours costs 2).
//
// A state is one row of the edit-distance table (the distances from the bytes
// read so far to every prefix of the word, capped at k + 1) plus the part of a
// multi-byte character read so far. States are made on demand while the walk
// runs and kept, deduplicated, in an arena owned by the matcher; a state whose
// row is over k everywhere is the dead state. Ill-formed UTF-8 leads to the
// dead state, so such a string is never accepted.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "search/fst.h"

namespace tolvane::inline search {

class LevenshteinMatcher final : public FstAutomaton {
 public:
  // Most edits a matcher allows.
  static constexpr uint32_t kMaxEdits = 2;
  // Longest word, in scalar values, that gets a matcher. Longer words are
  // looked up exactly: this bounds the work and the arena of one walk (it
  // stands for a cap on automaton states).
  static constexpr size_t kMaxWordChars = 64;

  // A matcher for `word` (well-formed UTF-8 of at most kMaxWordChars scalar
  // values) and 1 <= k <= kMaxEdits; nothing otherwise.
  static std::optional<LevenshteinMatcher> make(std::string_view word, uint32_t k);

  uint32_t start() override { return kStart; }
  bool is_match(uint32_t state) override {
    if (state == kDead || state >= states_.size()) return false;
    const State& s = states_[state];
    return s.need == 0 && row_at(s.row)[width_ - 1] <= k_;
  }
  bool can_match(uint32_t state) override { return state != kDead; }
  // A step taken before is read from the memo; a new one is worked out.
  uint32_t accept(uint32_t state, uint8_t byte) override {
    const size_t memo = (size_t(state) << 8) | byte;
    if (memo < steps_.size() && steps_[memo] != kUnset) return steps_[memo];
    return step(state, byte);
  }
  // Whether the automaton accepts the whole of `s`.
  bool matches(std::string_view s);

  // Number of states made so far (the dead and start states included).
  size_t state_count() const { return states_.size(); }

 private:
  static constexpr uint32_t kDead = 0;
  static constexpr uint32_t kStart = 1;

  // The continuation bytes a partly read character may take next.
  enum class Next : uint8_t { Any, AfterE0, AfterED, AfterF0, AfterF4 };
  struct State {
    uint32_t row = 0;      // index of the row in rows_
    uint32_t partial = 0;  // code point bits of the character read so far
    uint8_t need = 0;      // continuation bytes still to come
    Next next = Next::Any;
  };

  LevenshteinMatcher(std::vector<char32_t> word, uint32_t k);
  // accept() of a step not in the memo: works it out and records it.
  uint32_t step(uint32_t state, uint8_t byte);
  // The state of (row, partial character), made when new.
  uint32_t intern(uint32_t row, uint32_t partial, uint8_t need, Next next);
  // The state after reading the whole character `c` in state `s` (need 0).
  uint32_t step_char(const State& s, char32_t c);
  const uint8_t* row_at(uint32_t row) const { return rows_.data() + size_t(row) * width_; }

  std::vector<char32_t> word_;
  uint8_t k_ = 0;
  size_t width_ = 0;           // word length + 1: the entries of one row
  std::vector<uint8_t> rows_;  // the rows, width_ entries each
  absl::flat_hash_map<std::string, uint32_t> row_ids_;
  std::vector<State> states_;
  absl::flat_hash_map<uint64_t, uint32_t> state_ids_;
  // The step from each state on each byte, at state * 256 + byte (kUnset
  // until taken): the walk takes the same step in many branches of the
  // dictionary.
  static constexpr uint32_t kUnset = UINT32_MAX;
  std::vector<uint32_t> steps_;
  std::vector<uint8_t> scratch_;
};

// fst_walk (search/fst.h) with the matcher's steps called directly.
void fst_walk(std::string_view image, LevenshteinMatcher& a,
              const std::function<void(std::string_view key, uint64_t value)>& out);

}  // namespace tolvane::search
