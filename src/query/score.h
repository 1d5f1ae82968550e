// Score expressions and score maps. The index-backed terms (BM25 relevance,
// vector metrics) are computed once per query into score maps; eval_score then
// only looks nodes up in them. Other terms are computed per node.
//
// Vector score maps are keyed by (metric, field, query vector), so two vector
// terms on the same field each use their own query vector.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/core_fwd.h"
#include "plan/step.h"
#include "util/json.h"

namespace tolvane::inline query {


using Bm25Key = std::pair<std::string, std::string>;  // (field, query text)
using Bm25Keys = absl::flat_hash_set<Bm25Key>;
using Bm25ScoreMaps = absl::flat_hash_map<Bm25Key, absl::flat_hash_map<uint64_t, double>>;

struct VectorKey {
  VecMetric metric = VecMetric::Cosine;
  std::string field;
  std::vector<float> query;

  // Query vectors compare by their bits (a NaN component equals itself).
  friend bool operator==(const VectorKey& a, const VectorKey& b);
  template <typename H>
  friend H AbslHashValue(H h, const VectorKey& k) {
    h = H::combine(std::move(h), int(k.metric), k.field, k.query.size());
    for (float f : k.query) {
      uint32_t bits;
      static_assert(sizeof bits == sizeof f);
      __builtin_memcpy(&bits, &f, sizeof bits);
      h = H::combine(std::move(h), bits);
    }
    return h;
  }
};
using VectorKeys = absl::flat_hash_set<VectorKey>;
using VectorScoreMaps = absl::flat_hash_map<VectorKey, absl::flat_hash_map<uint64_t, float>>;

struct ScoreMaps {
  Bm25ScoreMaps bm25;
  VectorScoreMaps vectors;
};

// The metric value of a query vector against a stored vector (float32):
// Cosine similarity, squared L2, dot product, L1.
float vector_metric_value(VecMetric m, std::span<const float> query, std::span<const float> stored);

// Adds the (field, query) of every Bm25 / Bm25Norm node.
void gather_bm25_keys(const ScoreExpr& e, Bm25Keys& keys);
// Adds the (metric, field, query) of every vector node.
void gather_vector_keys(const ScoreExpr& e, VectorKeys& keys);

// Maps for result rows and MATCH: BM25 searches with limit 10000, vector maps
// over every stored vector of each field.
ScoreMaps build_score_maps(const CoreDB& db, const Bm25Keys& bm25, const VectorKeys& vectors);
// The BM25 maps alone, with the given search limit.
Bm25ScoreMaps build_bm25_maps(const CoreDB& db, const Bm25Keys& keys, uint64_t limit);
// Vector maps over exactly the given ids (0 for an id without a stored vector).
VectorScoreMaps build_vector_maps_for_ids(const CoreDB& db, const VectorKeys& keys,
                                          std::span<const uint64_t> ids);

// The value of e for one node; payload is what Field and StDistance read.
double eval_score(const ScoreExpr& e, uint64_t id, const Json& payload, const CoreDB& db,
                  const Bm25ScoreMaps& bm25, const VectorScoreMaps& vectors);

}  // namespace tolvane::query
