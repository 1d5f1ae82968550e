// The exact nearest neighbours of a query among the vectors of one store, by
// cosine distance: the store's vectors stream through the batch kernel and a
// bounded heap keeps the best k.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include <absl/functional/function_ref.h>

#include "storage/vecstore.h"

namespace tolvane::inline storage {

// The ids of the k vectors nearest to `query`, nearest first: ascending
// cosine distance, a NaN distance after every number, ties by ascending id.
// Drawn from every stored vector, or, when `among` is given, from the
// vectors of the ids it lists (each id at most once however often listed;
// ids without a vector are left out).
std::vector<uint64_t> nearest_exact(const VectorStore& store, std::span<const float> query,
                                    uint64_t k, const std::vector<uint64_t>* among);

// The same over every stored vector whose id `admits` (asked only of the
// vectors near enough to enter the k kept, so a scan of the whole store
// asks it of few ids): the answer nearest_exact gives when `among` lists
// exactly the admitted ids.
std::vector<uint64_t> nearest_exact_admitted(const VectorStore& store,
                                             std::span<const float> query, uint64_t k,
                                             absl::FunctionRef<bool(uint64_t)> admits);

}  // namespace tolvane::storage
