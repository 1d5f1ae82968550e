// The terms of a search index with their field and block bitmaps: found by
// hashing (a write looks up every token of its document), and walked in
// byte order (the typo-tolerant lookup and the saved record). The entries
// live in a node map, whose keys stay where they are, and the order is a
// sorted set of views of those keys; a copy builds its own order. The
// nodes come from a pool of the table's own (util/node_pool.h): a large
// index's terms then share a few huge pages instead of lying scattered among
// its bitmaps, so a write's lookups of its tokens seldom miss the TLB.
//
// For the typo-tolerant lookup the terms are also laid out as a term
// dictionary (search/fst.h), which an automaton walks far faster than the
// sorted set: the dictionary holds the terms as of the last settle, and the
// terms made since are kept apart (recent()). A settle lays out every term
// again; settle_if_due does so once the recent terms are an eighth of all,
// so that a new term costs amortised constant work. The dictionary may
// still name terms erased since; a lookup skips those.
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
#include "util/node_pool.h"

namespace tolvane::inline search {

// The field and block bitmaps of one term, each list ascending by its key.
struct TermEntries {
  std::vector<std::pair<uint8_t, RoaringBitmap>> fields;
  std::vector<std::pair<uint16_t, RoaringBitmap>> blocks;
  bool operator==(const TermEntries& other) const;
};

class TermTable {
 public:
  using Map = absl::node_hash_map<std::string, TermEntries, absl::container_internal::hash_default_hash<std::string>,
                                  absl::container_internal::hash_default_eq<std::string>,
                                  PoolAllocator<std::pair<const std::string, TermEntries>>>;
  using Order = absl::btree_set<std::string_view>;

  TermTable() = default;
  TermTable(const TermTable& other);
  TermTable& operator=(const TermTable& other);
  TermTable(TermTable&&) noexcept = default;
  TermTable& operator=(TermTable&&) noexcept = default;

  const TermEntries* find(std::string_view term) const;
  // The stored term with its entries, or null.
  const Map::value_type* find_term(std::string_view term) const;
  // Asks for the memory a lookup of `term` reads first (its slot), so that
  // the lookups of many terms overlap their cache misses.
  void prefetch(std::string_view term) const { map_.prefetch(absl::string_view(term.data(), term.size())); }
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
      recent_.erase(std::string_view(it->first));
      map_.erase(it++);
    }
    settle();
  }

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Every term with its entries, in no defined order.
  const Map& entries() const { return map_; }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  // Every term, in byte order.
  const Order& order() const { return order_; }
  // The term dictionary of the terms as of the last settle (values 0).
  const std::string& settled() const { return settled_; }
  // The terms made since the last settle, in byte order.
  const Order& recent() const { return recent_; }
  void settle();
  void settle_if_due();

 private:
  // Below this many recent terms the dictionary is not laid out again.
  static constexpr size_t kMinRecent = 1024;

  Map map_;
  Order order_;  // views of map_'s keys
  std::string settled_;
  Order recent_;  // views of map_'s keys
};

}  // namespace tolvane::search
