// IdList: node ids in the order they were added, each at most once, with
// constant-time append, membership test and removal. Collection member lists
// and the id lists of b-tree keys use it, so that re-putting a node (remove,
// then append at the end) never scans a list.
//
// Removal leaves a tombstone that iteration skips; once tombstones outnumber
// live entries the list compacts itself, so every operation is amortised
// constant time and the storage stays within about twice the live entries.
// Small lists are searched directly; from kIndexAt entries on, a position map
// answers membership.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/stamp.h"

namespace tolvane::inline core {

class IdList {
 public:
  static constexpr size_t kIndexAt = 16;

  IdList() = default;
  IdList(const IdList& o)
      : ids_(o.ids_), dead_(o.dead_), live_(o.live_), dead_count_(o.dead_count_) {
    if (o.pos_) pos_ = std::make_unique<absl::flat_hash_map<uint64_t, uint32_t>>(*o.pos_);
  }
  IdList& operator=(const IdList& o) {
    if (this != &o) *this = IdList(o);
    return *this;
  }
  IdList(IdList&&) noexcept = default;
  IdList& operator=(IdList&&) noexcept = default;

  // Appends id unless present; false when it was already there.
  bool push_back(uint64_t id);
  // Removes id; false when it was absent.
  bool erase(uint64_t id);
  bool contains(uint64_t id) const { return find(id) != kNone; }
  // Asks the memory for the position map's slot of id, ahead of a push_back
  // or erase of it.
  void prefetch(uint64_t id) const {
    if (pos_) pos_->prefetch(id);
  }
  // The id's place among the slots, none when absent. Places ascend in
  // iteration order (compaction keeps the order), so sorting ids by place
  // orders them as the list does.
  std::optional<size_t> place(uint64_t id) const {
    size_t i = find(id);
    return i == kNone ? std::nullopt : std::optional<size_t>(i);
  }
  // Calls f(i, place) for each ids[i] that is in the list, in order: the
  // lookups of a long run overlap (each asks the memory for a later one).
  template <class F>
  void for_each_place(std::span<const uint64_t> ids, F&& f) const {
    if (!pos_) {
      for (size_t i = 0; i < ids.size(); ++i) {
        if (size_t at = find(ids[i]); at != kNone) f(i, at);
      }
      return;
    }
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i + kAhead < ids.size()) pos_->prefetch(ids[i + kAhead]);
      auto it = pos_->find(ids[i]);
      if (it != pos_->end()) f(i, size_t(it->second));
    }
  }
  // The id at a place, when the place holds a live id.
  std::optional<uint64_t> at_place(size_t place) const {
    if (place >= ids_.size() || is_dead(place)) return std::nullopt;
    return ids_[place];
  }
  // Calls f(place, id) for each live id, in order.
  template <class F>
  void for_each_with_place(F&& f) const {
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (!is_dead(i)) f(i, ids_[i]);
    }
  }
  // A stamp taken fresh at every change of the list (see core/stamp.h):
  // equal stamps mean the same ids at the same places.
  uint64_t stamp() const { return stamp_; }
  // One past the greatest place: places lie in [0, place_count()).
  size_t place_count() const { return ids_.size(); }
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  void clear();
  // Room for `more` appends without growing the list or its position map.
  void reserve(size_t more);
  std::vector<uint64_t> to_vector() const;
  // Drops tombstones and gives back spare capacity; the order stays.
  void shrink_to_fit();

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint64_t*;
    using reference = const uint64_t&;

    const_iterator() = default;
    reference operator*() const { return list_->ids_[i_]; }
    const_iterator& operator++() {
      ++i_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    friend class IdList;
    const_iterator(const IdList* l, size_t i) : list_(l), i_(i) { skip(); }
    void skip() {
      while (i_ < list_->ids_.size() && list_->is_dead(i_)) ++i_;
    }
    const IdList* list_ = nullptr;
    size_t i_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, ids_.size()); }

 private:
  static constexpr size_t kNone = ~size_t(0);
  size_t find(uint64_t id) const;
  void compact();
  void reindex();
  // The position map built afresh with room for `capacity` ids.
  void reindex_into(size_t capacity);

  bool is_dead(size_t i) const { return dead_count_ != 0 && dead_[i] != 0; }

  std::vector<uint64_t> ids_;
  std::vector<uint8_t> dead_;  // parallel to ids_ while a tombstone exists; 1 marks one
  std::unique_ptr<absl::flat_hash_map<uint64_t, uint32_t>> pos_;  // live id -> slot, once large
  uint32_t live_ = 0;
  uint32_t dead_count_ = 0;
  uint64_t stamp_ = fresh_stamp();
};

}  // namespace tolvane::core
