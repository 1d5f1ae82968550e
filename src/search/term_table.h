// The terms of a search index with their field and block bitmaps: found by
// hashing (a write looks up every token of its document), and walked in
// byte order (the typo-tolerant lookup and the saved record). The entries
// live in a node map, whose keys stay where they are, and the order is a
// sorted set of views of those keys; a copy builds its own order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/container/node_hash_map.h"
#include "text_index/roaring_bitmap.h"

namespace tolvane::inline search {

// The field and block bitmaps of one term, each list ascending by its key.
struct TermEntries {
  std::vector<std::pair<uint8_t, RoaringBitmap>> fields;
  std::vector<std::pair<uint16_t, RoaringBitmap>> blocks;
  bool operator==(const TermEntries& other) const;
};

class TermTable {
 public:
  using Map = absl::node_hash_map<std::string, TermEntries>;
  using Order = absl::btree_set<std::string_view>;

  TermTable() = default;
  TermTable(const TermTable& other);
  TermTable& operator=(const TermTable& other);
  TermTable(TermTable&&) noexcept = default;
  TermTable& operator=(TermTable&&) noexcept = default;

  const TermEntries* find(std::string_view term) const;
  // The term's entries, made empty when it has none.
  TermEntries& get_or_add(std::string_view term);
  // Drops every term whose entries `drop` accepts.
  template <typename F>
  void erase_if(F&& drop) {
    for (auto it = map_.begin(); it != map_.end();) {
      if (!drop(it->second)) {
        ++it;
        continue;
      }
      order_.erase(std::string_view(it->first));
      map_.erase(it++);
    }
  }

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Every term with its entries, in no defined order.
  const Map& entries() const { return map_; }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  // Every term, in byte order.
  const Order& order() const { return order_; }

 private:
  Map map_;
  Order order_;  // views of map_'s keys
};

}  // namespace tolvane::search
