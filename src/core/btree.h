// B-tree field index: the values of one top-level field of one collection's
// documents, in FieldKey order, each with the ids of the nodes holding it.
// Every node of the collection sits under exactly one key (Null when the
// member is missing or the document unreadable), except nodes whose member is
// an array or an object, which sit nowhere. Each key's ids keep the order in
// which they were added; a key whose list empties is dropped.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>
#include <absl/types/compare.h>

#include "core/field_key.h"
#include "core/id_list.h"
#include "core/stamp.h"
#include "util/node_pool.h"

namespace tolvane::inline core {

// Whether a key built from a member says the member is a double with a
// whole value (see BTreeIndex::whole_doubles).
bool is_whole_double(const FieldKey& key);

// One end of a numeric range, by exact value.
struct NumBound {
  ExactNumber value = ExactNumber::of_double(0.0);
  bool inclusive = true;

  NumBound() = default;
  NumBound(double v, bool incl) : value(ExactNumber::of_double(v)), inclusive(incl) {}
  NumBound(ExactNumber v, bool incl) : value(v), inclusive(incl) {}
};

// A key to search a BTreeIndex's map with, which asks the CPU for the whole
// node a search enters at its first comparison there. The map searches each
// node from its first key on (see FieldKeyOrder), and that key shares a
// cache line with the node's header, which the search has just read: so the
// rest of a cold node (its keys, about 1 KiB, and the first child links)
// arrives in one wait, and the comparisons then run over lines already on
// their way. A hint with no effect on any answer.
struct NodeProbe {
  const FieldKey& key;
  // The first key of the node the search last asked for (0: none yet).
  mutable uintptr_t asked = 0;

  void near(const FieldKey& stored) const {
    constexpr uintptr_t kNode = 1024;
    const uintptr_t at = reinterpret_cast<uintptr_t>(&stored);
    if (at - asked < kNode) return;  // a later key of the node already asked for
    asked = at;
    for (uintptr_t p = at + 64; p < at + kNode; p += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(p));
    }
  }
};

// The key order of FieldKey::compare, as one three-way call per step of a
// search; a NodeProbe searches by its key. Nodes are searched key by key
// from the front rather than by halves: a cold node then costs one wait
// (its header line holds the first key) instead of two (the header, then
// the middle key), and a scan of a node's keys is about as quick as the
// mispredicted branches of a binary search when the node is cached.
struct FieldKeyOrder {
  using is_transparent = void;
  using absl_btree_prefer_linear_node_search = std::true_type;
  static absl::weak_ordering order(int c) {
    return c < 0 ? absl::weak_ordering::less
                 : c > 0 ? absl::weak_ordering::greater : absl::weak_ordering::equivalent;
  }
  absl::weak_ordering operator()(const FieldKey& a, const FieldKey& b) const {
    return order(FieldKey::compare(a, b));
  }
  absl::weak_ordering operator()(const FieldKey& a, const NodeProbe& b) const {
    b.near(a);
    return order(FieldKey::compare(a, b.key));
  }
  absl::weak_ordering operator()(const NodeProbe& a, const FieldKey& b) const {
    a.near(b);
    return order(FieldKey::compare(a.key, b));
  }
};

struct BTreeIndex {
  // absl's b-tree map with nodes of about 1 KiB rather than its default 256
  // bytes: a large index has fewer levels, so a lookup waits on fewer cache
  // misses. The nodes come from a pool of the index's own (huge pages once
  // it is large, given back when the index goes), so a descent through a
  // large index rarely misses the TLB.
  using Entries = absl::container_internal::btree_map_container<
      absl::container_internal::btree<absl::container_internal::map_params<
          FieldKey, IdList, FieldKeyOrder, PoolAllocator<std::pair<const FieldKey, IdList>>,
          /*TargetNodeSize=*/1024, /*IsMulti=*/false>>>;
  Entries entries;
  // The ids whose member is a double with a whole value (3.0, -0.0, 1e20):
  // their key is the one of the integer of that value, and a key keeps one
  // form, so this tells which of its ids hold a double.
  absl::flat_hash_set<uint64_t> whole_doubles;
  // Fresh at construction and at every insert or erase (see core/stamp.h).
  uint64_t stamp = fresh_stamp();

  // Files id under key (appended when not already there). key must be built
  // from the member itself, in its form.
  void insert(const FieldKey& key, uint64_t id);
  // Takes id out of key's list; drops the key when the list empties.
  void erase(const FieldKey& key, uint64_t id);
  // The number id holds, in the form its document holds it; key is the
  // Number key it is filed under.
  ExactNumber stored_number(const FieldKey& key, uint64_t id) const;
  // The list under key; nullptr when the key is absent. Valid until the next write.
  const IdList* find(const FieldKey& key) const;
  // Ids under the Number keys within the bounds (an absent bound leaves that
  // side open; Null, Bool and Str keys never enter), keys ascending, each
  // list in its own order. Empty when the range holds no key.
  std::vector<uint64_t> number_range(std::optional<NumBound> lo,
                                     std::optional<NumBound> hi) const;
  using KeyIter = Entries::const_iterator;
  // The run of keys [first, last) of the Number keys within the bounds (as
  // number_range takes them); an empty run when the range holds no key.
  std::pair<KeyIter, KeyIter> number_keys(std::optional<NumBound> lo,
                                          std::optional<NumBound> hi) const;
  // Calls f(key, ids) for each Number key within the bounds (as number_keys
  // takes them), ascending or descending, until f returns false. The walk
  // finds its first key with one search and tests each later key against
  // the far bound when it reaches it, so a walk that stops early reads only
  // the keys it visited.
  void walk_number_keys(std::optional<NumBound> lo, std::optional<NumBound> hi, bool descending,
                        absl::FunctionRef<bool(const FieldKey&, const IdList&)> f) const;
  // The run holding just key (empty when the key is absent).
  std::pair<KeyIter, KeyIter> exact_key(const FieldKey& key) const {
    return entries.equal_range(key);
  }
  // Every id, keys ascending (or descending), each list in its own order;
  // stops after limit ids when given.
  std::vector<uint64_t> all_ids(bool descending = false,
                                std::optional<size_t> limit = std::nullopt) const;
  size_t key_count() const { return entries.size(); }
};

// The b-tree indexes of a database: collection hash -> field name -> index.
using BTreeRegistry =
    absl::flat_hash_map<uint64_t, absl::flat_hash_map<std::string, BTreeIndex>>;

}  // namespace tolvane::core
