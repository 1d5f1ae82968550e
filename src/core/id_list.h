// IdList: node ids in the order they were added, each at most once, with
// constant-time append, membership test and removal. Collection member lists
// and the id lists of b-tree keys use it, so that re-putting a node (remove,
// then append at the end) never scans a list.
//
// Removal leaves a tombstone that iteration skips; once tombstones outnumber
// live entries the list compacts itself, so every operation is amortised
// constant time and the storage stays within about twice the live entries.
// A list of one id holds it inline; longer lists live in a heap body, where
// small ones are searched directly and, from kIndexAt entries on, a position
// map answers membership.
//
// No append waits for the whole list: the ids grow by moving pages (see
// util/huge_array.h), and once the position map is half full a map twice
// its size is made beside it: its memory is backed a small step per append
// (IdPlaces::empty_unready), then it is filled kMoveStep places per append, taking over when it holds
// every place (long before the old one is full).
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/id_places.h"
#include "core/stamp.h"
#include "util/huge_array.h"

namespace tolvane::inline core {

class IdList {
 public:
  static constexpr size_t kIndexAt = 16;
  // Places filed into the growing position map per append.
  static constexpr size_t kMoveStep = 8;

  IdList() = default;
  IdList(const IdList& o);
  IdList& operator=(const IdList& o) {
    if (this != &o) *this = IdList(o);
    return *this;
  }
  IdList(IdList&& o) noexcept : meta_(o.meta_), word_(o.word_) { o.reset_empty(); }
  IdList& operator=(IdList&& o) noexcept {
    if (this != &o) {
      release();
      meta_ = o.meta_;
      word_ = o.word_;
      o.reset_empty();
    }
    return *this;
  }
  ~IdList() { release(); }

  // Appends id unless present; false when it was already there.
  bool push_back(uint64_t id);
  // Appends ids that are distinct and none in the list, in their order, in
  // one pass: the position map is built once over the whole array.
  void append_distinct(std::span<const uint64_t> ids);
  // Removes id; false when it was absent.
  bool erase(uint64_t id);
  bool contains(uint64_t id) const { return find(id) != kNone; }
  // Asks the memory for the position map's slot of id, ahead of a push_back
  // or erase of it (or a place lookup). Out of line (see id_list.cc).
  void prefetch(uint64_t id) const;
  // Asks the memory for the mark an erase of id writes. It looks id up, so
  // it pays off once the position map's slot is near (after prefetch).
  void prefetch_erase(uint64_t id) const;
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
    const Body* b = body();
    if (!b || !b->pos) {
      for (size_t i = 0; i < ids.size(); ++i) {
        if (size_t at = find(ids[i]); at != kNone) f(i, at);
      }
      return;
    }
    // Two steps ahead: the table's slot far ahead, then (once that is near)
    // the id its place names, which the lookup confirms.
    constexpr size_t kSlotAhead = 16, kIdAhead = 8;
    const uint64_t* at_ids = b->ids.data();
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i + kSlotAhead < ids.size()) b->pos.prefetch(ids[i + kSlotAhead]);
      if (i + kIdAhead < ids.size()) {
        if (size_t g = b->pos.guess(ids[i + kIdAhead]); g != kNone) __builtin_prefetch(at_ids + g);
      }
      if (size_t at = b->pos.find(ids[i], at_ids); at != kNone) f(i, at);
    }
  }
  // The id at a place, when the place holds a live id.
  std::optional<uint64_t> at_place(size_t place) const {
    const Slots s = slots();
    if (place >= s.count || s.dead_at(place)) return std::nullopt;
    return s.ids[place];
  }
  // Calls f(place, id) for each live id, in order.
  template <class F>
  void for_each_with_place(F&& f) const {
    const Slots s = slots();
    for (size_t i = 0; i < s.count; ++i) {
      if (!s.dead_at(i)) f(i, s.ids[i]);
    }
  }
  // A stamp taken fresh at every change of the list (see core/stamp.h):
  // equal stamps mean the same ids at the same places.
  uint64_t stamp() const { return meta_ >> kStateBits; }
  // One past the greatest place: places lie in [0, place_count()).
  size_t place_count() const { return slots().count; }
  size_t size() const {
    const Body* b = body();
    return b ? b->live : state() == State::One ? 1 : 0;
  }
  bool empty() const { return size() == 0; }
  void clear();
  // The slots of the position map that answers lookups; 0 without one.
  size_t map_capacity() const {
    const Body* b = body();
    return b ? b->pos.capacity() : 0;
  }
  // Room for `more` appends without growing the list or its position map.
  void reserve(size_t more);
  std::vector<uint64_t> to_vector() const;
  // Drops tombstones and gives back spare capacity where it is more than
  // half of the room; the order stays.
  void shrink_to_fit();

 private:
  // The slots as one run: ids[0, count), dead marks beside them while a
  // tombstone exists (nullptr otherwise).
  struct Slots {
    const uint64_t* ids = nullptr;
    const uint8_t* dead = nullptr;
    size_t count = 0;
    bool dead_at(size_t i) const { return dead && dead[i] != 0; }
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint64_t*;
    using reference = const uint64_t&;

    const_iterator() = default;
    reference operator*() const { return s_.ids[i_]; }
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
    const_iterator(Slots s, size_t i) : s_(s), i_(i) { skip(); }
    void skip() {
      while (i_ < s_.count && s_.dead_at(i_)) ++i_;
    }
    Slots s_;
    size_t i_ = 0;
  };
  const_iterator begin() const { return const_iterator(slots(), 0); }
  const_iterator end() const {
    const Slots s = slots();
    return const_iterator(s, s.count);
  }

 private:
  static constexpr size_t kNone = ~size_t(0);
  static constexpr unsigned kStateBits = 2;
  // Empty: no id. One: the single id sits in word_ at place 0 (no heap
  // storage). Boxed: word_ points to a Body.
  enum class State : uint8_t { Empty = 0, One = 1, Boxed = 2 };

  // The ids of a long list (a large table's members) and its position map
  // sit on huge pages from 2 MiB on, so that lookups at random across them
  // rarely miss the TLB.
  struct Body {
    HugeArray<uint64_t> ids;
    std::vector<uint8_t> dead;  // parallel to ids while a tombstone exists; 1 marks one
    IdPlaces pos;  // the live ids' places, once large
    // While pos grows: the larger map, holding the live ids of places
    // [0, moved); pos still holds every one.
    IdPlaces next;
    size_t moved = 0;
    uint32_t live = 0;
    uint32_t dead_count = 0;
  };

  State state() const { return State(meta_ & ((uint64_t(1) << kStateBits) - 1)); }
  void set(State s) { meta_ = (fresh_stamp() << kStateBits) | uint64_t(s); }
  void touch() { set(state()); }
  Body* body() const {
    return state() == State::Boxed ? reinterpret_cast<Body*>(static_cast<uintptr_t>(word_))
                                   : nullptr;
  }
  Slots slots() const {
    if (const Body* b = body()) {
      return {b->ids.data(), b->dead_count != 0 ? b->dead.data() : nullptr, b->ids.size()};
    }
    return {&word_, nullptr, state() == State::One ? size_t(1) : size_t(0)};
  }
  // Moves the single id (if any) into a fresh Body and returns it.
  Body& box();
  void release();
  // Empty, with stamp 0 (no change ever takes it; any two empty lists
  // hold the same ids): moves need no fresh stamp.
  void reset_empty() {
    meta_ = 0;
    word_ = 0;
  }
  size_t find(uint64_t id) const;
  static void compact(Body& b);
  static void reindex(Body& b);
  // The position map built afresh with room for `room` places.
  static void reindex_into(Body& b, size_t room);
  // After an append: starts the larger map once pos is half full, backs the
  // next step of its memory or else files the next kMoveStep places into
  // it, and lets it take over once it has them all.
  static void grow_map_step(Body& b);

  // The stamp above the low kStateBits, the State in them: a list takes 16
  // bytes, so that many small lists (one per b-tree key) stay dense.
  uint64_t meta_ = 0;
  uint64_t word_ = 0;  // State::One: the id; State::Boxed: the Body*
};

}  // namespace tolvane::core
