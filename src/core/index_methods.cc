/*
 * Holds the declaration facts of every index method in one constant table indexed by the method's
 * enumerator value. A compile-time check proves the rows follow the enumeration's order and cover
 * every method, so a lookup is a plain array index.
 */
#include "core/index_methods.h"

#include <iterator>


namespace tolvane::inline core {

namespace {

// Rows must stay in IndexMethod order. Hash records the same "btree" version kind as btree, and
// search has no hint list.
constexpr IndexMethodFacts kFacts[] = {
    {IndexMethod::Btree, &IndexHint::range, true, "btree", 1},
    {IndexMethod::Hash, &IndexHint::hash, true, "btree", 1},
    {IndexMethod::Gin, &IndexHint::fulltext, false, "gin", 2},
    {IndexMethod::Gist, &IndexHint::gist, false, "", 0},
    {IndexMethod::Bm25, &IndexHint::bm25, false, "bm25", 1},
    {IndexMethod::Spatial, &IndexHint::spatial, false, "", 0},
    {IndexMethod::Hnsw, &IndexHint::vector, false, "", 0},
    {IndexMethod::Search, nullptr, false, "", 0},
};

constexpr bool facts_in_method_order() {
  for (size_t i = 0; i < std::size(kFacts); ++i) {
    if (static_cast<size_t>(kFacts[i].method) != i) return false;
  }
  return std::size(kFacts) == std::size(kAllIndexMethods);
}
static_assert(facts_in_method_order());

}  // namespace

// m must be a value from kAllIndexMethods; the static check makes each such value a valid row.
const IndexMethodFacts& index_method_facts(IndexMethod m) { return kFacts[static_cast<size_t>(m)]; }

}  // namespace tolvane::core
