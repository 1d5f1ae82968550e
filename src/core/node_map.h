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
// Iteration visits the old table, then the new one; its order is that of
// no insert sequence in particular.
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
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/node_data.h"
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

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    Iter(Map* map, bool in_old, Inner it) : map_(map), in_old_(in_old), it_(it) { skip_old_end(); }
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : map_(o.map_), in_old_(o.in_old_), it_(o.it_) {}

    reference operator*() const { return *it_; }
    pointer operator->() const { return &*it_; }
    Iter& operator++() {
      ++it_;
      skip_old_end();
      return *this;
    }
    Iter operator++(int) {
      Iter r = *this;
      ++*this;
      return r;
    }
    friend bool operator==(const Iter& a, const Iter& b) {
      return a.in_old_ == b.in_old_ && a.it_ == b.it_;
    }
    friend bool operator!=(const Iter& a, const Iter& b) { return !(a == b); }

   private:
    friend class NodeMap;
    template <bool>
    friend class Iter;
    // The old table's end goes on to the new table's first entry.
    void skip_old_end() {
      if (in_old_ && it_ == map_->old_.end()) {
        in_old_ = false;
        it_ = map_->main_.begin();
      }
    }
    Map* map_ = nullptr;
    bool in_old_ = false;
    Inner it_{};
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  NodeMap() : main_(table()), old_(table()) {}
  NodeMap(NodeMap&&) noexcept = default;
  NodeMap& operator=(NodeMap&&) noexcept = default;
  NodeMap(const NodeMap&) = delete;
  NodeMap& operator=(const NodeMap&) = delete;

  size_t size() const { return main_.size() + old_.size(); }
  bool empty() const { return size() == 0; }
  // Slots held by both tables.
  size_t capacity() const { return main_.capacity() + old_.capacity(); }
  // Whether an old table is still draining into the new one.
  bool growing() const { return !old_.empty(); }
  // Whether memory of a drained table is still to be unmapped.
  bool unmapping() const { return pages_ && !pages_->freed.empty(); }

  iterator begin() { return iterator(this, true, old_.begin()); }
  iterator end() { return iterator(this, false, main_.end()); }
  const_iterator begin() const { return const_iterator(this, true, old_.begin()); }
  const_iterator end() const { return const_iterator(this, false, main_.end()); }

  iterator find(uint64_t id) {
    if (auto it = main_.find(id); it != main_.end()) return iterator(this, false, it);
    if (growing()) {
      if (auto it = old_.find(id); it != old_.end()) return iterator(this, true, it);
    }
    return end();
  }
  const_iterator find(uint64_t id) const {
    if (auto it = main_.find(id); it != main_.end()) return const_iterator(this, false, it);
    if (growing()) {
      if (auto it = old_.find(id); it != old_.end()) return const_iterator(this, true, it);
    }
    return end();
  }
  // The entry of id, which must be present.
  const NodeData& at(uint64_t id) const {
    auto it = find(id);
    if (it == end()) throw std::out_of_range("NodeMap::at");
    return it->second;
  }
  NodeData& at(uint64_t id) { return const_cast<NodeData&>(std::as_const(*this).at(id)); }
  bool contains(uint64_t id) const { return main_.contains(id) || (growing() && old_.contains(id)); }
  void prefetch(uint64_t id) const {
    main_.prefetch(id);
    if (growing()) old_.prefetch(id);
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
  // An empty table of this map's allocator.
  Table table() const { return Table(NodeTableAllocator<value_type>(pages_)); }
  // Once the drain is over: the old table's memory put aside for
  // unmapping, the new table's advised.
  void end_growth();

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
