// SteppedIdMap: a hash map from 64-bit ids to small trivially copyable
// values that grows a few slots at a time. A flat hash map that fills up
// moves every entry to a table twice its size in the one insert that finds
// it full (at a million entries, milliseconds of work in one call); this one,
// once its table is half full, makes a table twice the size beside it
// (zero pages until written, see util/huge_array.h) and moves the entries of
// kMoveStep more slots of the old table with each later insert or erasure.
// Lookups and erasures read both tables meanwhile; inserts go to the new
// one. The old table goes once it has been walked to its end. The new table
// gets the huge-page advice only then: the entries moved into it land at
// random places, and each first write to a huge page would have the kernel
// clear all of it within the one write. A large drained table's pages go
// back to the system a huge page per later write.
//
// Open addressing with linear probing. The table in use is kept free of
// erased markers (an erasure shifts the entries after it back); only the
// draining table, which nothing is inserted into, marks what left it.
// Iteration (for_each) visits the draining table, then the one in use; its
// order is that of no insert sequence in particular.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/huge_array.h"
#include "util/paced_release.h"

namespace tolvane::inline util {

template <class V>
class SteppedIdMap {
  static_assert(std::is_trivially_copyable_v<V>);

 public:
  // Slots of the draining table walked per insert or erasure.
  static constexpr size_t kMoveStep = 16;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Whether an old table is still draining into the one in use.
  bool growing() const { return old_.size() > 0; }
  // Slots of the table in use.
  size_t table_size() const { return table_.size(); }

  const V* find(uint64_t id) const {
    if (const size_t i = find_in(table_, id); i != kNone) return &table_[i].value;
    if (growing()) {
      if (const size_t i = find_draining(id).slot; i != kNone) return &old_[i].value;
    }
    return nullptr;
  }
  V* find(uint64_t id) { return const_cast<V*>(static_cast<const SteppedIdMap&>(*this).find(id)); }
  bool contains(uint64_t id) const { return find(id) != nullptr; }
  // Asks the memory early for the slot where a lookup of the id starts in
  // the table in use; reads only.
  void prefetch(uint64_t id) const {
    if (table_.size() > 0) __builtin_prefetch(&table_[home(id, table_.size())]);
  }
  std::optional<V> get(uint64_t id) const {
    const V* v = find(id);
    return v ? std::optional<V>(*v) : std::nullopt;
  }

  // Slots a lookup of the id reads in the draining table (0 when not
  // growing): bounded by the run of entries around the id's home, never by
  // how far the drain has gone.
  size_t draining_probes(uint64_t id) const { return growing() ? find_draining(id).probes : 0; }

  // Makes sure that the next insert allocates nothing (it may then start a
  // growth); may throw std::bad_alloc, leaving the map as it was.
  void reserve_one() {
    if (table_.size() == 0) {
      make(table_, kMinTable);
    } else if (!growing() && 2 * (count_ + 1) > table_.size()) {
      start_growing();
    }
  }

  // Files the value under the id, replacing any value it had; true when the
  // id is new. Only reserve_one's allocation may throw.
  bool insert_or_assign(uint64_t id, const V& value) {
    reserve_one();
    if (const size_t i = find_in(table_, id); i != kNone) {
      table_[i].value = value;
      return false;
    }
    bool fresh = true;
    if (growing()) {
      if (const size_t i = find_draining(id).slot; i != kNone) {
        old_[i].state = kMoved;
        fresh = false;
      }
    }
    put(table_, id, value);
    if (fresh) ++count_;
    if (growing()) step();
    release_step();
    return fresh;
  }

  // Drops the id; whether it was there.
  bool erase(uint64_t id) {
    bool found = false;
    if (const size_t i = find_in(table_, id); i != kNone) {
      remove_at(i);
      found = true;
    } else if (growing()) {
      if (const size_t i = find_draining(id).slot; i != kNone) {
        old_[i].state = kMoved;
        found = true;
      }
    }
    if (found) --count_;
    if (growing()) step();
    release_step();
    return found;
  }

  // Calls f(id, value) for every entry.
  template <class F>
  void for_each(F&& f) const {
    for (const HugeArray<Entry>* t : {&old_, &table_}) {
      for (size_t i = 0; i < t->size(); ++i) {
        const Entry& e = (*t)[i];
        if (e.state == kFull) f(e.id, e.value);
      }
    }
  }

  // Room for n entries without growing (a whole refile of what is held: for
  // a map about to be filled in bulk).
  void reserve(size_t n) {
    const size_t want = std::bit_ceil(std::max(kMinTable, 2 * n + 2));
    if (want <= table_.size() && !growing()) return;
    HugeArray<Entry> fresh;
    make(fresh, std::max(want, table_.size()));
    for_each([&](uint64_t id, const V& v) { put(fresh, id, v); });
    table_ = std::move(fresh);
    old_ = HugeArray<Entry>();
    moved_ = 0;
  }

  void clear() { *this = SteppedIdMap(); }

  // The bytes of the table in use, for a caller that hands the map to a
  // release in steps (util/paced_release.h) and returns these pages first.
  std::pair<char*, size_t> table_bytes() {
    return {reinterpret_cast<char*>(table_.data()), table_.size() * sizeof(Entry)};
  }

 private:
  enum : uint8_t { kEmpty = 0, kFull = 1, kMoved = 2 };
  struct Entry {
    uint64_t id;
    V value;
    uint8_t state;  // kEmpty, kFull, or (in the draining table only) kMoved
  };
  static constexpr size_t kMinTable = 16;
  static constexpr size_t kNone = SIZE_MAX;

  static size_t home(uint64_t id, size_t table_size) {
    return size_t((id * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(table_size)));
  }
  static void make(HugeArray<Entry>& t, size_t n) {
    t = HugeArray<Entry>();
    t.grow_zeroed(n);
  }
  // The slot of the id in t, or kNone; moved slots are probed past.
  static size_t find_in(const HugeArray<Entry>& t, uint64_t id) {
    if (t.size() == 0) return kNone;
    const size_t mask = t.size() - 1;
    for (size_t i = home(id, t.size());; i = (i + 1) & mask) {
      const Entry& e = t[i];
      if (e.state == kEmpty) return kNone;
      if (e.state == kFull && e.id == id) return i;
    }
  }
  struct Probe {
    size_t slot;    // kNone when absent
    size_t probes;  // slots read
  };
  // The slot of the id in the draining table. Its slots [0, moved_) hold
  // nothing any more (the drain marked every one of them moved, empty ones
  // too), so a probe never walks them: one whose home lies there starts at
  // moved_, and one that runs off the end goes on at moved_. An entry still
  // here sits at or after moved_ on an unbroken run from its home, so the
  // probe meets it before an empty slot.
  Probe find_draining(uint64_t id) const {
    const size_t n = old_.size();
    const size_t start = std::max(home(id, n), moved_);
    size_t i = start;
    for (size_t probes = 1;; ++probes) {
      const Entry& e = old_[i];
      if (e.state == kEmpty) return {kNone, probes};
      if (e.state == kFull && e.id == id) return {i, probes};
      if (++i == n) i = moved_;
      if (i == start) return {kNone, probes};
    }
  }
  // Files an id absent from t (which holds no moved slots).
  static void put(HugeArray<Entry>& t, uint64_t id, const V& value) {
    const size_t mask = t.size() - 1;
    size_t i = home(id, t.size());
    while (t[i].state != kEmpty) i = (i + 1) & mask;
    t[i].id = id;
    t[i].value = value;
    t[i].state = kFull;
  }
  // Empties slot i of the table in use, shifting back the entries after it
  // that their home allows, so that no probe meets a hole before its entry.
  void remove_at(size_t i) {
    const size_t mask = table_.size() - 1;
    for (size_t j = (i + 1) & mask; table_[j].state != kEmpty; j = (j + 1) & mask) {
      const size_t k = home(table_[j].id, table_.size());
      // The entry at j may fill the hole at i when its home does not lie in
      // (i, j] (cyclically).
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      table_[i] = table_[j];
      i = j;
    }
    table_[i] = Entry{};
  }
  void start_growing() {
    HugeArray<Entry> next;
    next.grow_zeroed_unadvised(2 * table_.size());
    old_ = std::move(table_);
    table_ = std::move(next);
    moved_ = 0;
    step();
  }
  // Moves the entries of up to kMoveStep more slots of the draining table;
  // it goes once walked to its end.
  void step() {
    const size_t end = std::min(old_.size(), moved_ + kMoveStep);
    for (; moved_ < end; ++moved_) {
      Entry& e = old_[moved_];
      if (e.state == kFull) put(table_, e.id, e.value);
      e.state = kMoved;
    }
    if (moved_ < old_.size()) return;
    if (old_.size() * sizeof(Entry) >= 2 * kHugePage) {
      // Returning tens of megabytes of pages takes milliseconds: the later
      // writes return them a huge page each.
      Drained d{std::move(old_)};
      drained_.take_table(d);
    }
    old_ = HugeArray<Entry>();
    moved_ = 0;
    table_.advise_huge_pages();
  }
  void release_step() {
    if (!drained_.empty()) drained_.step(kHugePage);
  }
  struct Drained {
    HugeArray<Entry> t;
    std::pair<char*, size_t> table_bytes() {
      return {reinterpret_cast<char*>(t.data()), t.size() * sizeof(Entry)};
    }
  };

  HugeArray<Entry> table_;  // a power of two long
  HugeArray<Entry> old_;    // while growing: the table being drained
  size_t count_ = 0;
  size_t moved_ = 0;  // slots of old_ walked
  // Drained tables whose pages go back in steps. A copy of the map holds
  // none of them (nothing reads them).
  struct DrainedPages : PacedRelease {
    DrainedPages() = default;
    DrainedPages(const DrainedPages&) {}
    DrainedPages& operator=(const DrainedPages&) { return *this; }
    DrainedPages(DrainedPages&&) = default;
    DrainedPages& operator=(DrainedPages&&) = default;
  };
  DrainedPages drained_;
};

}  // namespace tolvane::util
