// DenseVisited: a set of stored nodes by their dense numbers
// (NodeData::dense, below CoreDB::dense_limit()). A few nodes are held in a
// small hash set; once they pass a sixty-fourth of the numbers, the set
// turns into a bitmap over all of them, so that a walk asks whether it met
// a node with one bit test, and a walk that meets few nodes never pays for
// a bitmap the size of the graph. Nodes added to the database after it was
// made must not be inserted (walks read a database that does not change
// under them).
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"

namespace tolvane::inline query {

class DenseVisited {
 public:
  explicit DenseVisited(const CoreDB& db) : limit_(db.dense_limit()) {}

  // Adds the node; false when it was in already.
  bool insert(const NodeData& nd) {
    if (bitmap_) {
      uint64_t& word = bits_[nd.dense >> 6];
      const uint64_t bit = uint64_t(1) << (nd.dense & 63);
      if (word & bit) return false;
      word |= bit;
      return true;
    }
    if (!small_.insert(nd.dense).second) return false;
    if (small_.size() > limit_ / 64 + 16) to_bitmap();
    return true;
  }
  void clear() {
    if (bitmap_) std::fill(bits_.begin(), bits_.end(), 0);
    small_.clear();
  }

 private:
  void to_bitmap() {
    bits_.assign((size_t(limit_) + 63) / 64, 0);
    for (uint32_t n : small_) bits_[n >> 6] |= uint64_t(1) << (n & 63);
    small_.clear();
    bitmap_ = true;
  }

  uint32_t limit_;
  bool bitmap_ = false;
  absl::flat_hash_set<uint32_t> small_;
  std::vector<uint64_t> bits_;
};

}  // namespace tolvane::query
