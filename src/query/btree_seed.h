// Seeding a query from a b-tree field index right after its Collection step:
// from an equality / inequality / range filter (btree_seed) or from an ORDER BY
// on an indexed field (btree_sorted_seed_from_steps). Positions count from 0
// within the given steps (the steps after the Collection step).
//
// The choice is plan_btree_seed, made from the steps and the indexes present
// without reading a document; the interpreter runs that plan and EXPLAIN
// reports it, so the two never disagree.
//
// A seed only ever answers what the scan path would: it looks past a step only
// when that step is a per-node filter or a row-level step (so filtering first
// cannot change the answer), and stops at the first seed, expansion, set
// operation, index-drawing step (LIKE, spatial, vector, search, BM25), ordering
// or cutting step.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/btree.h"
#include "core/core_fwd.h"
#include "plan/step.h"

namespace tolvane::inline query {


struct BTreeSeed {
  std::vector<uint64_t> ids;
  size_t consumed = 0;
  std::optional<size_t> consumed2;  // the partner bound of a range
};

struct SortedSeed {
  std::vector<uint64_t> ids;
  size_t sort_pos = 0;
};

// The seed a Collection step takes: a filter seed answering the step at pos
// (and the partner bound of a range at pos2), a sorted seed answering the
// Sort step at pos, or an ordered walk. A filter seed may also answer an OR
// whose every branch is one equality, IN or range on a member with a
// b-tree: the union of those keys' ids, each once, in member-list order,
// taken when it holds at most an eighth of the members. A filter seed is
// preferred, except
// that a range or equality on the field of a one-key Sort under a LIMIT
// becomes a walk: the index is walked in the Sort's order from the bound at
// pos (pos2: its partner), the other per-node filters before the Sort run on
// the walked ids, and the walk stops once `limit` ids pass (the LIMIT plus
// the OFFSETs before it). A one-key Sort under a LIMIT with only row-level
// steps before it walks the whole index the same way (pos is then the Sort).
// A walk gives the ids in the order the value sort gives them: equal keys
// in member-list order.
struct SeedPlan {
  enum class Kind : uint8_t { Filter, Sorted, Walk };
  Kind kind = Kind::Filter;
  size_t pos = 0;
  std::optional<size_t> pos2;
  size_t sort_pos = 0;  // Walk: the Sort step it answers
  uint64_t limit = 0;   // Walk
};

std::optional<SeedPlan> plan_btree_seed(const CoreDB& db, uint64_t collection,
                                        std::span<const Step> rest);
// Runs a Filter or Sorted plan of plan_btree_seed on the same steps (a Walk
// runs in the interpreter, which applies its filters): the seeded ids, in the
// order the seed gives them. None when a sorted walk cannot answer (a
// working-set id the index should hold but does not); the caller then
// starts from the collection's members and runs every step.
std::optional<std::vector<uint64_t>> run_btree_seed(const CoreDB& db, uint64_t collection,
                                                    std::span<const Step> rest,
                                                    const SeedPlan& plan);

// The keys a filter seed takes from idx for the step `bound` (WhereEq with
// an indexable value, a range or WhereBetween) and the partner bound of a
// range (nullptr: none), ascending.
std::pair<BTreeIndex::KeyIter, BTreeIndex::KeyIter> seed_keys(const BTreeIndex& idx,
                                                              const Step& bound,
                                                              const Step* partner);

// The keys of seed_keys walked from one end, ascending or descending, until
// f(key, ids) returns false: the far end is not searched for, so a walk that
// stops early reads only the keys it visited.
void walk_seed_keys(const BTreeIndex& idx, const Step& bound, const Step* partner,
                    bool descending, absl::FunctionRef<bool(const FieldKey&, const IdList&)> f);

// For an OR that seeds as the union of its branches' b-tree keys (see
// SeedPlan): the number of ids under those keys, an id under several
// counted once each, counting no further than cap. None for any other step.
std::optional<size_t> union_seed_listed(const CoreDB& db, uint64_t collection, const Step& s,
                                        size_t cap);

std::optional<BTreeSeed> btree_seed(const CoreDB& db, uint64_t collection,
                                    std::span<const Step> rest);
std::optional<SortedSeed> btree_sorted_seed_from_steps(const CoreDB& db, uint64_t collection,
                                                       std::span<const Step> rest);

// Orders ids by one indexed field in the value order, as the value sort
// would (equal keys keep index list order rather than working-set order):
// walks the index, splits its null key into absent and null members, and
// places ids the index does not list (array and object values) after the
// strings, each kind by compact text. Returns nullopt when some id is not a
// member of the collection (the caller sorts by value instead). `limit`
// bounds the output.
std::optional<std::vector<uint64_t>> index_ordered_ids(const CoreDB& db, uint64_t collection,
                                                       const BTreeIndex& index,
                                                       std::string_view field, bool ascending,
                                                       std::span<const uint64_t> ids,
                                                       std::optional<uint64_t> limit);

// The limit look-ahead from position p: passes over GroupBy, Having, Distinct,
// Skip and Select; a Take of n then gives n plus the skipped counts.
std::optional<uint64_t> limit_lookahead(std::span<const Step> steps, size_t p);

// The index a filter step that no seed answered runs through, in the
// collection context `collection`: WhereEq with an indexable value, the
// range filters, and WhereIn whose values are all indexable, when the
// collection has a b-tree index on the step's field. nullptr: the step scans.
const BTreeIndex* filter_index(const CoreDB& db, std::optional<uint64_t> collection,
                               const Step& s);

// The index the Sort step at position p orders through, in the collection
// context `collection`: one key on a field the collection has a b-tree index
// on, unless a step before p ordered the working set (the index keeps equal
// keys in its own order, and that order would be lost). nullptr: the step
// sorts by value, stably.
const BTreeIndex* sort_index(const CoreDB& db, std::optional<uint64_t> collection,
                             std::span<const Step> steps, size_t p);

// Whether seed_keys answers the step alone, as one run of keys: a range,
// WhereBetween, or WhereEq with an indexable value.
bool is_key_run_filter(const Step& s);

// True for steps that keep a subsequence of the working set by a per-node
// test that does not draw from an index when the set is empty, or that leave
// the working set alone (row-level steps).
bool is_commuting_filter(const Step& s);

}  // namespace tolvane::query
