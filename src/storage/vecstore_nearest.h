// The exact nearest neighbours of a query among the vectors of one store, by
// cosine distance: the store's vectors stream through the batch kernel and a
// bounded heap keeps the best k.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "storage/vecstore.h"

namespace tolvane::inline storage {

// The ids of the k vectors nearest to `query`, nearest first: ascending
// cosine distance, a NaN distance after every number, ties by ascending id.
// Drawn from every stored vector, or, when `among` is given, from the
// vectors of the ids it lists (each id at most once however often listed;
// ids without a vector are left out).
std::vector<uint64_t> nearest_exact(const VectorStore& store, std::span<const float> query,
                                    uint64_t k, const std::vector<uint64_t>* among);

}  // namespace tolvane::storage
