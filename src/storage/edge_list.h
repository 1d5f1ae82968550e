// EdgeList: the edges of one node in one direction (its outgoing or its
// incoming edges), in the order they were added, duplicates allowed.
//
// Removing the edges to one neighbour costs time in proportion to the edges
// removed, not to the length of the list, so that detaching the leaves of a
// hub one by one stays linear overall:
// - a short list (below kIndexAt entries) is searched directly and closes
//   its gaps at once;
// - a longer one keeps, per neighbour, a chain of the slots holding its
//   edges (in slot order), and a removal leaves a tombstone that iteration
//   skips. Once tombstones outnumber live edges the list compacts itself,
//   keeping the order of the rest, so every operation is amortised constant
//   time and the storage stays within about twice the live edges.
//
// The order iteration gives is always the order the live edges were added
// in: removal never reorders what stays.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace tolvane::inline storage {

struct Edge {
  uint64_t other = 0;    // forward list: the target; reverse list: the source
  uint64_t type_id = 0;  // SeaHash of the edge type name
  int32_t meta_id = -1;  // -1: no metadata; else its record, and its row in the columns

  friend bool operator==(const Edge&, const Edge&) = default;
};

// The live edges of a list, in order: a view valid until the list changes.
class EdgeRange {
 public:
  // Marks a removed slot (never a metadata id: those are -1 or from 0).
  static constexpr int32_t kDead = std::numeric_limits<int32_t>::min();

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Edge;
    using difference_type = std::ptrdiff_t;
    using pointer = const Edge*;
    using reference = const Edge&;

    const_iterator() = default;
    reference operator*() const { return *p_; }
    pointer operator->() const { return p_; }
    const_iterator& operator++() {
      ++p_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.p_ == b.p_;
    }

   private:
    friend class EdgeRange;
    const_iterator(const Edge* p, const Edge* end) : p_(p), end_(end) { skip(); }
    void skip() {
      while (p_ != end_ && p_->meta_id == kDead) ++p_;
    }
    const Edge* p_ = nullptr;
    const Edge* end_ = nullptr;
  };

  EdgeRange() = default;
  EdgeRange(const Edge* first, const Edge* last, size_t live)
      : first_(first), last_(last), live_(live) {}

  const_iterator begin() const { return const_iterator(first_, last_); }
  const_iterator end() const { return const_iterator(last_, last_); }
  // Number of live edges.
  size_t size() const { return live_; }
  // Where the slots start (removed ones included), for prefetching.
  const Edge* data() const { return first_; }
  bool empty() const { return live_ == 0; }
  // The live edges copied out, in order.
  std::vector<Edge> to_vector() const { return {begin(), end()}; }

 private:
  const Edge* first_ = nullptr;
  const Edge* last_ = nullptr;
  size_t live_ = 0;
};

class EdgeList {
 public:
  static constexpr size_t kIndexAt = 32;

  EdgeList() = default;
  EdgeList(EdgeList&&) noexcept = default;
  EdgeList& operator=(EdgeList&&) noexcept = default;

  void push_back(const Edge& e);
  // A list of these edges, in this order, built at once (its index too
  // when it is long enough to have one).
  static EdgeList of(std::vector<Edge> edges);

  // Removes every live edge to `other` whose type is `type` (any type when
  // none), calling removed(edge) for each in list order before it goes.
  // Returns how many were removed.
  template <typename F>
  size_t erase(uint64_t other, std::optional<uint64_t> type, F&& removed);

  EdgeRange range() const { return {edges_.data(), edges_.data() + edges_.size(), live_}; }
  EdgeRange::const_iterator begin() const { return range().begin(); }
  EdgeRange::const_iterator end() const { return range().end(); }
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  // Slots held, tombstones included (what compaction bounds).
  size_t slots() const { return edges_.size(); }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  struct Chain {
    uint32_t head;
    uint32_t tail;
  };
  // Per neighbour, the chain of its live slots; next[i] follows slot i.
  struct Index {
    absl::flat_hash_map<uint64_t, Chain> chains;
    std::vector<uint32_t> next;
  };

  bool matches(const Edge& e, uint64_t other, std::optional<uint64_t> type) const {
    return e.other == other && (!type || e.type_id == *type);
  }
  // Closes the gaps and rebuilds (or drops, for a short list) the index.
  void compact();
  void reindex();

  std::vector<Edge> edges_;
  std::unique_ptr<Index> index_;  // from kIndexAt slots on; tombstones exist only with it
  uint32_t live_ = 0;
  uint32_t dead_ = 0;
};

template <typename F>
size_t EdgeList::erase(uint64_t other, std::optional<uint64_t> type, F&& removed) {
  if (!index_) {
    // A short list: shift the rest down over the removed ones.
    size_t w = 0, n = 0;
    for (size_t r = 0; r < edges_.size(); ++r) {
      if (matches(edges_[r], other, type)) {
        removed(static_cast<const Edge&>(edges_[r]));
        ++n;
        continue;
      }
      if (w != r) edges_[w] = edges_[r];
      ++w;
    }
    edges_.resize(w);
    live_ -= uint32_t(n);
    return n;
  }
  auto it = index_->chains.find(other);
  if (it == index_->chains.end()) return 0;
  std::vector<uint32_t>& next = index_->next;
  size_t n = 0;
  uint32_t prev = kNone;
  uint32_t head = it->second.head;
  for (uint32_t s = head; s != kNone;) {
    const uint32_t after = next[s];
    if (matches(edges_[s], other, type)) {
      removed(static_cast<const Edge&>(edges_[s]));
      edges_[s].meta_id = EdgeRange::kDead;
      next[s] = kNone;
      if (prev == kNone) {
        head = after;
      } else {
        next[prev] = after;
      }
      ++n;
    } else {
      prev = s;
    }
    s = after;
  }
  if (n == 0) return 0;
  if (head == kNone) {
    index_->chains.erase(it);
  } else {
    // The walk went to the end of the chain: prev is its last kept slot.
    it->second = Chain{head, prev};
  }
  live_ -= uint32_t(n);
  dead_ += uint32_t(n);
  if (dead_ > live_) compact();
  return n;
}

}  // namespace tolvane::storage
