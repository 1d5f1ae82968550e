// Score expressions and score maps. The index-backed terms (BM25 relevance,
// vector metrics) are computed once per query into score maps; eval_score then
// only looks nodes up in them. Other terms are computed per node.
//
// Vector score maps are keyed by (metric, field, query vector), so two vector
// terms on the same field each use their own query vector.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/core_fwd.h"
#include "core/search_kind.h"
#include "plan/step.h"
#include "util/json.h"

namespace tolvane::inline query {


using Bm25Key = std::pair<std::string, std::string>;  // (field, query text)
using Bm25Keys = absl::flat_hash_set<Bm25Key>;
// Every match of one (field, query) with its true score; a node absent
// scores 0.
using Bm25Scores = absl::flat_hash_map<uint64_t, double>;
using Bm25ScoreMaps = absl::flat_hash_map<Bm25Key, Bm25Scores>;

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
  // SEARCH_SCORE queries, each prepared once per search index it scores with.
  PreparedSearchQueries search;
};

// The metric value of a query vector against a stored vector (float32):
// Cosine similarity, squared L2, dot product, L1.
float vector_metric_value(VecMetric m, std::span<const float> query, std::span<const float> stored);

// Adds the (field, query) of every Bm25 / Bm25Norm node.
void gather_bm25_keys(const ScoreExpr& e, Bm25Keys& keys);
// Adds the (metric, field, query) of every vector node.
void gather_vector_keys(const ScoreExpr& e, VectorKeys& keys);

// Maps for result rows and MATCH: every BM25 match with its score, vector
// maps over every stored vector of each field.
ScoreMaps build_score_maps(const CoreDB& db, const Bm25Keys& bm25, const VectorKeys& vectors);
// The scores of (field, query) from maps, computed and kept there on first
// use, so that the filter, the sort and the score columns of one query score
// each pair once. Null when the field has no BM25 index.
const Bm25Scores* bm25_scores(const CoreDB& db, Bm25ScoreMaps& maps, std::string_view field,
                              std::string_view query);
// Adds the scores of every key not yet in maps.
void fill_bm25_maps(const CoreDB& db, const Bm25Keys& keys, Bm25ScoreMaps& maps);
// Whether evaluating e reads the node's document (a Field or StDistance term).
bool score_reads_document(const ScoreExpr& e);
// Vector maps over exactly the given ids that have a stored vector.
VectorScoreMaps build_vector_maps_for_ids(const CoreDB& db, const VectorKeys& keys,
                                          std::span<const uint64_t> ids);

// The value of e for one node; payload is what Field and StDistance read.
// None when a term has no value for the node: a member that is missing or
// not a number, a vector term for a node without a vector under the field, a
// distance from a value that is no geometry (or a missing member).
// Arithmetic over such a term has none either, except a division by 0,
// which is 0 whatever the dividend.
// A SearchScore term scores the node with the search index of its own
// collection (0 when that index holds no document for it); its queries are
// prepared in `search`, or afresh for this one node without it.
std::optional<double> eval_score(const ScoreExpr& e, uint64_t id, const Json& payload,
                                 const CoreDB& db, const Bm25ScoreMaps& bm25,
                                 const VectorScoreMaps& vectors,
                                 PreparedSearchQueries* search = nullptr);

// The order of scores under ORDER BY: numbers ascending or descending, then
// NaN, then no score, in either direction; a strict weak order.
bool score_before(const std::optional<double>& a, const std::optional<double>& b,
                  bool ascending);

}  // namespace tolvane::query
