// DenseVisited: a set of stored nodes held as a bitmap over their dense
// numbers (NodeData::dense, below CoreDB::dense_limit()), so that a walk
// asks whether it has met a node with one bit test instead of a hash
// lookup. Its size is fixed when made: nodes added to the database later
// must not be inserted (walks read a database that does not change under
// them).
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/core_db.h"

namespace tolvane::inline query {

class DenseVisited {
 public:
  explicit DenseVisited(const CoreDB& db) : bits_((size_t(db.dense_limit()) + 63) / 64) {}

  // Adds the node; false when it was in already.
  bool insert(const NodeData& nd) {
    uint64_t& word = bits_[nd.dense >> 6];
    const uint64_t bit = uint64_t(1) << (nd.dense & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  void clear() { std::fill(bits_.begin(), bits_.end(), 0); }

 private:
  std::vector<uint64_t> bits_;
};

}  // namespace tolvane::query
