// DenseVisited: a set of stored nodes by their dense numbers
// (NodeData::dense, below CoreDB::dense_limit()). The first few nodes are
// held in a short list searched in order, then in a small hash set; once
// they pass a 1024th of the numbers (so that clearing
// the bitmap's words costs less than inserting them into the hash set), the
// set turns into a bitmap over all of them, so that a walk asks whether it
// met a node with one bit test, and a walk that meets few nodes never pays
// for a bitmap the size of the graph. Nodes added to the database after it
// was made must not be inserted (walks read a database that does not change
// under them).
#pragma once
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"
#include "util/thread_spares.h"

namespace tolvane::inline query {

class DenseVisited {
 public:
  // `expected`: about how many nodes will be inserted; past the bitmap's
  // threshold the set starts as the bitmap.
  explicit DenseVisited(const CoreDB& db, uint64_t expected = 0) : limit_(db.dense_limit()) {
    if (expected > threshold()) {
      to_bitmap();
    } else if (expected > kTiny) {
      small_.reserve(expected);
      hashed_ = true;
    }
  }
  DenseVisited(const DenseVisited&) = delete;
  DenseVisited& operator=(const DenseVisited&) = delete;
  // The bitmap's words go to the thread's spare (see to_bitmap).
  ~DenseVisited() { spare_words().give(bits_); }

  // Adds the node; false when it was in already.
  bool insert(const NodeData& nd) { return insert(nd.dense); }
  // The same by dense number.
  bool insert(uint32_t dense) {
    if (__builtin_expect(!bitmap_, 0)) return insert_small(dense);
    uint64_t& word = bits_[dense >> 6];
    const uint64_t bit = uint64_t(1) << (dense & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  void clear() {
    if (bitmap_) std::fill(bits_.begin(), bits_.end(), 0);
    small_.clear();
    n_tiny_ = 0;
    hashed_ = false;
  }

 private:
  static constexpr size_t kTiny = 16;

  // insert before the bitmap: kept out of line, so that the bit test
  // inlines into the walks.
  [[gnu::noinline]] bool insert_small(uint32_t dense) {
    if (!hashed_) {
      if (std::find(tiny_, tiny_ + n_tiny_, dense) != tiny_ + n_tiny_) return false;
      if (n_tiny_ < kTiny) {
        tiny_[n_tiny_++] = dense;
        return true;
      }
      small_.reserve(kTiny * 2);
      small_.insert(tiny_, tiny_ + n_tiny_);
      n_tiny_ = 0;
      hashed_ = true;
    }
    if (!small_.insert(dense).second) return false;
    if (small_.size() > threshold()) to_bitmap();
    return true;
  }
  uint64_t threshold() const { return limit_ / 1024 + 16; }
  // The words of the last bitmap a set of this thread let go (up to 1 MiB
  // of them): walks that make a set per query then allocate none, only
  // clear it.
  using SpareWords = VectorSpares<uint64_t, 1, size_t(1) << 20>;
  static SpareWords& spare_words() { return thread_spares<uint64_t, 1, size_t(1) << 20>(); }
  void to_bitmap() {
    bits_ = spare_words().take();
    bits_.assign((size_t(limit_) + 63) / 64, 0);
    for (uint32_t n : small_) bits_[n >> 6] |= uint64_t(1) << (n & 63);
    small_.clear();
    bitmap_ = true;
  }

  uint32_t limit_;
  bool bitmap_ = false;
  bool hashed_ = false;  // past the short list
  uint32_t n_tiny_ = 0;
  uint32_t tiny_[kTiny] = {};  // the short list, held in place: no allocation
  absl::flat_hash_set<uint32_t> small_;
  std::vector<uint64_t> bits_;
};

// DenseSlots: a number per stored node (a position in a list, say), by
// dense number. The first few keys sit in a short list searched in order
// (a one-hop frontier rarely needs more, and hashing them costs more than
// the scan); past it, the same growth as DenseVisited: a small hash map
// that becomes an array over all dense numbers once it holds a
// sixty-fourth of them. clear() forgets every key in time proportional to
// the keys held, not to the array.
class DenseSlots {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  explicit DenseSlots(uint32_t limit) : limit_(limit) {}

  // The slot of d, made with `value` when new, and whether it was new.
  std::pair<uint32_t*, bool> try_emplace(uint32_t d, uint32_t value) {
    if (array_) {
      uint32_t& slot = slots_[d];
      if (slot != kAbsent) return {&slot, false};
      slot = value;
      keys_.push_back(d);
      return {&slot, true};
    }
    if (!hashed_) {
      for (uint32_t i = 0; i < n_tiny_; ++i) {
        if (tiny_[i].first == d) return {&tiny_[i].second, false};
      }
      if (n_tiny_ < kTiny) {
        tiny_[n_tiny_] = {d, value};
        return {&tiny_[n_tiny_++].second, true};
      }
      to_hash();
    }
    auto [it, fresh] = small_.try_emplace(d, value);
    if (fresh && small_.size() > limit_ / 64 + 16) {
      to_array();
      return {&slots_[d], true};
    }
    return {&it->second, fresh};
  }
  bool contains(uint32_t d) const {
    if (array_) return slots_[d] != kAbsent;
    if (hashed_) return small_.contains(d);
    return std::any_of(tiny_, tiny_ + n_tiny_, [d](const auto& e) { return e.first == d; });
  }
  void clear() {
    if (array_) {
      for (uint32_t d : keys_) slots_[d] = kAbsent;
      keys_.clear();
    }
    small_.clear();
    n_tiny_ = 0;
    hashed_ = false;
  }

 private:
  static constexpr uint32_t kTiny = 16;

  void to_hash() {
    small_.reserve(kTiny * 2);
    for (uint32_t i = 0; i < n_tiny_; ++i) small_.emplace(tiny_[i].first, tiny_[i].second);
    n_tiny_ = 0;
    hashed_ = true;
  }
  void to_array() {
    slots_.assign(limit_, kAbsent);
    keys_.reserve(small_.size() * 2);
    for (const auto& [d, v] : small_) {
      slots_[d] = v;
      keys_.push_back(d);
    }
    small_.clear();
    array_ = true;
  }

  uint32_t limit_;
  bool array_ = false;
  bool hashed_ = false;  // past the short list
  uint32_t n_tiny_ = 0;
  std::pair<uint32_t, uint32_t> tiny_[kTiny] = {};  // the short list, held in place
  absl::flat_hash_map<uint32_t, uint32_t> small_;
  std::vector<uint32_t> slots_;
  std::vector<uint32_t> keys_;  // the array's keys, for clear
};

}  // namespace tolvane::query
