// NodeMap: node id -> NodeData, a hash map that grows a few entries at a
// time. A flat hash map that fills up moves every entry to a table twice
// the size in the one insert that finds it full: at a million nodes that
// insert waits for tens of milliseconds. This map instead, when its table
// passes its load limit, starts a table twice the size beside it and moves
// kMovesPerInsert entries of the old table to the new one with each later
// insert, until the old one is empty and goes. Lookups and erasures read
// both tables meanwhile; inserts go to the new one.
//
// What callers may rely on:
// - an entry returned by try_emplace (or operator[]) stays where it is
//   through later inserts as long as reserve() made room for them: inserts
//   only move entries of the old table, and try_emplace of an id still in
//   the old table moves that entry first and returns it in the new one;
// - an erasure moves no other entry;
// - entries found by find() may move at the next insert (as in any flat
//   hash map, where an insert may rehash): do not keep them across one.
// Iteration visits the layer, the old table, then the new one; its order is
// that of no insert sequence in particular.
//
// A map filled from an image holds the image's nodes in a layer beside the
// tables (adopt_layer, core/node_layer.h): an id the layer holds is found,
// erased and inserted again there, at its fixed place, never in a table.
//
// Memory: a table of 2 MiB or more lies on huge pages (see Table). A table
// made for a growth is mapped without the huge-page advice until its drain
// is over, so each entry moved into it costs at most a small page from the
// kernel, not a whole huge page (which the kernel may first have to find
// by compacting memory); the advice then lets the kernel merge its pages
// in the background. The drained table is unmapped kUnmapPerInsert bytes
// per later insert rather than all at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/node_data.h"
#include "core/node_layer.h"
#include "util/huge_page_allocator.h"

namespace tolvane::inline core {

// The huge-page memory of a node map's tables, shared by its allocators.
struct NodeMapPages {
  struct Range {
    char* data = nullptr;
    size_t bytes = 0;
  };
  bool advise = true;       // new tables get the huge-page advice at once
  bool defer_free = false;  // freed tables go to `freed`, unmapped later
  Range last;               // the latest huge-page table
  std::vector<Range> freed;

  NodeMapPages() = default;
  NodeMapPages(const NodeMapPages&) = delete;
  NodeMapPages& operator=(const NodeMapPages&) = delete;
  ~NodeMapPages();
  // Unmaps up to `bytes` of the freed tables (whole huge pages).
  void unmap_freed(size_t bytes);
};

// HugePageAllocator's placement, following a NodeMapPages' settings (none:
// advised at once, freed at once).
template <class T>
struct NodeTableAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  NodeTableAllocator() = default;
  explicit NodeTableAllocator(std::shared_ptr<NodeMapPages> p) : pages(std::move(p)) {}
  template <class U>
  NodeTableAllocator(const NodeTableAllocator<U>& o) : pages(o.pages) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
    void* p = huge_page_alloc(bytes, !pages || pages->advise);
    if (pages) pages->last = {static_cast<char*>(p), huge_page_bytes(bytes)};
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) {
      ::operator delete(p);
    } else if (pages && pages->defer_free) {
      pages->freed.push_back({reinterpret_cast<char*>(p), huge_page_bytes(bytes)});
    } else {
      huge_page_free(p, bytes);
    }
  }
  // Any of them frees what another allocated.
  template <class U>
  bool operator==(const NodeTableAllocator<U>&) const {
    return true;
  }

  std::shared_ptr<NodeMapPages> pages;
};

class NodeMap {
 public:
  // The table under both halves. Its slots are read at random by every
  // keyed lookup: on huge pages, such a read of a large map misses the TLB
  // far less often.
  using Table = absl::flat_hash_map<uint64_t, NodeData, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                                    NodeTableAllocator<std::pair<const uint64_t, NodeData>>>;
  using value_type = Table::value_type;
  // Entries moved from the old table per insert while one is draining.
  static constexpr size_t kMovesPerInsert = 16;
  // Tables smaller than this grow the plain way, all at once: a move of so
  // few entries costs less than the bookkeeping of two tables.
  static constexpr size_t kIncrementalFrom = 4096;
  // Bytes of a drained table unmapped per insert.
  static constexpr size_t kUnmapPerInsert = kHugePage;

  template <bool Const>
  class Iter {
    using Map = std::conditional_t<Const, const NodeMap, NodeMap>;
    using Inner = std::conditional_t<Const, Table::const_iterator, Table::iterator>;
    // Where the iterator stands: the layer, then the old table, then the new.
    enum class Seg : uint8_t { kLayer, kOld, kMain };

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : map_(o.map_), seg_(o.seg_), place_(o.place_), it_(o.it_) {}

    reference operator*() const { return seg_ == Seg::kLayer ? map_->layer_.at(place_) : *it_; }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      if (seg_ == Seg::kLayer) {
        ++place_;
      } else {
        ++it_;
      }
      settle();
      return *this;
    }
    Iter operator++(int) {
      Iter r = *this;
      ++*this;
      return r;
    }
    friend bool operator==(const Iter& a, const Iter& b) {
      if (a.seg_ != b.seg_) return false;
      return a.seg_ == Seg::kLayer ? a.place_ == b.place_ : a.it_ == b.it_;
    }
    friend bool operator!=(const Iter& a, const Iter& b) { return !(a == b); }

   private:
    friend class NodeMap;
    template <bool>
    friend class Iter;
    Iter(Map* map, Seg seg, size_t place, Inner it) : map_(map), seg_(seg), place_(place), it_(it) {
      settle();
    }
    static Iter in_layer(Map* map, size_t place) { return Iter(map, Seg::kLayer, place, Inner{}); }
    static Iter in_table(Map* map, bool old, Inner it) {
      return Iter(map, old ? Seg::kOld : Seg::kMain, 0, it);
    }
    // Past the layer's gone entries; the end of the layer goes on to the old
    // table's first entry, the old table's end to the new table's first.
    void settle() {
      if (seg_ == Seg::kLayer) {
        const NodeLayer& layer = map_->layer_;
        while (place_ < layer.count() && layer.gone(place_)) ++place_;
        if (place_ < layer.count()) return;
        seg_ = Seg::kOld;
        place_ = 0;
        it_ = map_->old_.begin();
      }
      if (seg_ == Seg::kOld && it_ == map_->old_.end()) {
        seg_ = Seg::kMain;
        it_ = map_->main_.begin();
      }
    }
    Map* map_ = nullptr;
    Seg seg_ = Seg::kMain;
    size_t place_ = 0;
    Inner it_{};
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  NodeMap() : main_(table()), old_(table()) {}
  NodeMap(NodeMap&&) noexcept = default;
  NodeMap& operator=(NodeMap&&) noexcept = default;
  NodeMap(const NodeMap&) = delete;
  NodeMap& operator=(const NodeMap&) = delete;

  size_t size() const { return main_.size() + old_.size() + layer_.live(); }
  bool empty() const { return size() == 0; }
  // Slots held by both tables and places of the layer.
  size_t capacity() const { return main_.capacity() + old_.capacity() + layer_.count(); }
  // Whether an old table is still draining into the new one.
  bool growing() const { return !old_.empty(); }
  // Whether memory of a drained table is still to be unmapped.
  bool unmapping() const { return pages_ && !pages_->freed.empty(); }

  iterator begin() { return iterator::in_layer(this, 0); }
  iterator end() { return iterator::in_table(this, false, main_.end()); }
  const_iterator begin() const { return const_iterator::in_layer(this, 0); }
  const_iterator end() const { return const_iterator::in_table(this, false, main_.end()); }

  iterator find(uint64_t id) { return find_in<iterator>(*this, id); }
  const_iterator find(uint64_t id) const { return find_in<const_iterator>(*this, id); }
  // The entry of id, which must be present.
  const NodeData& at(uint64_t id) const {
    auto it = find(id);
    if (it == end()) throw std::out_of_range("NodeMap::at");
    return it->second;
  }
  NodeData& at(uint64_t id) { return const_cast<NodeData&>(std::as_const(*this).at(id)); }
  bool contains(uint64_t id) const { return find(id) != end(); }
  void prefetch(uint64_t id) const {
    layer_.prefetch(id);
    main_.prefetch(id);
    if (growing()) old_.prefetch(id);
  }

  // Puts `ids` (strictly ascending) into an empty map as its layer
  // (core/node_layer.h): entries at places 0.. in that order, each made by
  // `source` when first read (none: value-initialised), which never move.
  // False, and nothing done, when the map is not empty or holds a layer
  // already, or the ids are not ascending.
  bool adopt_layer(std::span<const uint64_t> ids, NodeLayer::Source source = {});
  // The same over ids the layer shares with the caller (no copy is made).
  bool adopt_layer(NodeLayer::SharedIds ids, NodeLayer::Source source);
  value_type& layer_entry(size_t place) { return layer_.at(place); }
  NodeLayer& layer() { return layer_; }
  // Calls f(entry) for every entry that may hold spatial data: those of the
  // tables, the layer's entries made, and of the others those whose image
  // holds it (NodeLayer::mark_spatial), which it makes.
  template <class F>
  void for_each_spatial(F&& f) const {
    for (size_t p = 0; p < layer_.count(); ++p) {
      if (layer_.gone(p) || (!layer_.made_at(p) && !layer_.image_spatial(p))) continue;
      f(layer_.at(p));
    }
    for (const value_type& e : old_) f(e);
    for (const value_type& e : main_) f(e);
  }
  const NodeLayer& layer() const { return layer_; }
  // Calls f(entry) for every entry of the tables (not the layer's).
  template <class F>
  void for_each_in_tables(F&& f) const {
    for (const value_type& e : old_) f(e);
    for (const value_type& e : main_) f(e);
  }

  // The entry of id, made (value-initialised) when absent; true when made.
  std::pair<iterator, bool> try_emplace(uint64_t id);
  NodeData& operator[](uint64_t id) { return try_emplace(id).first->second; }

  void erase(iterator it);
  size_t erase(uint64_t id);

  // Room for `total` entries: inserts up to that many move no entry that
  // try_emplace returned. When the map holds much more than the room asked
  // beyond its size, the growth this needs drains a few entries per insert
  // like any other; otherwise it is made at once (its cost is then of the
  // order of the inserts to come).
  void reserve(size_t total);
  // As the flat map's rehash: 0 fits the table to its entries.
  void rehash(size_t n) {
    drain_all();
    main_.rehash(n);
    erased_ = 0;
    if (pages_) pages_->unmap_freed(~size_t(0));
  }

 private:
  // The most entries the new table takes before it has to grow: below the
  // flat map's own limit (7/8) of entries and slots of erased entries, which
  // it would otherwise reach by itself and rehash at once.
  static size_t limit_of(size_t capacity) { return capacity - capacity / 8 - capacity / 16; }
  // A table with room for `n` entries within limit_of.
  // (The flat map's reserve(m) takes the least capacity c with 7/8 c >= m.)
  static void make_room(Table& t, size_t n) { t.reserve(n + n / 13 + 1); }
  // Starts draining main_ into a fresh table with room for `total`.
  void start_growing(size_t total);
  // Moves up to n entries of the old table.
  void drain(size_t n);
  void drain_all() { drain(old_.size()); }
  // Moves old_'s entry at `it` to main_; the cursor steps past it first.
  Table::iterator move_out(Table::iterator it);
  // The entry of id: the layer's when it holds id (live), else the tables'.
  template <class It, class Self>
  static It find_in(Self& self, uint64_t id) {
    if (self.layer_.count() != 0) {
      if (const size_t p = self.layer_.place_of(id); p != NodeLayer::kNone) {
        return self.layer_.gone(p) ? self.end() : It::in_layer(&self, p);
      }
    }
    if (auto it = self.main_.find(id); it != self.main_.end()) return It::in_table(&self, false, it);
    if (self.growing()) {
      if (auto it = self.old_.find(id); it != self.old_.end()) return It::in_table(&self, true, it);
    }
    return self.end();
  }
  // An empty table of this map's allocator.
  Table table() const { return Table(NodeTableAllocator<value_type>(pages_)); }
  // Once the drain is over: the old table's memory put aside for
  // unmapping, the new table's advised.
  void end_growth();

  // The nodes of the image the map was filled from, apart from the tables.
  NodeLayer layer_;
  std::shared_ptr<NodeMapPages> pages_ = std::make_shared<NodeMapPages>();
  Table main_;
  Table old_;  // draining; empty when not growing
  NodeMapPages::Range filling_;  // main_'s memory while a drain fills it
  Table::iterator cursor_{};  // old_'s next entry to move
  // Erasures from main_ since it was made or rehashed: at most as many
  // slots of erased entries as the flat map counts as used.
  size_t erased_ = 0;
  // Whether main_'s entries and erased slots have reached its limit.
  bool main_full() const {
    return main_.capacity() >= kIncrementalFrom && main_.size() + old_.size() + erased_ >= limit_of(main_.capacity());
  }
};

}  // namespace tolvane::core
