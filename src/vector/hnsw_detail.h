// Internals shared by the HNSW graph's source files: the distance order, the
// neighbour heuristic, the scratch memory of a search, and cosine distance
// through the graph's view: one dot product (the four-accumulator kernel) and
// the cached inverse norms, with cosine_distance's edge results.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "vector/distance.h"
#include "vector/hnsw.h"

namespace tolvane::inline vector::hnsw_detail {

// a sorts strictly before b: ascending, NaN after every number.
inline bool dist_before(float a, float b) {
  if (a < b) return true;
  if (b < a) return false;
  return !std::isnan(a) && std::isnan(b);
}

// 1 / |v| from Σ v², negative for a zero norm (the kernel's 1.0 case); an
// infinite sum gives 0 and a NaN one NaN, which the finish below turns into
// the kernel's results.
inline float inv_norm_of(float sum_sq) {
  if (sum_sq == 0.0f) return -1.0f;
  return 1.0f / std::sqrt(sum_sq);
}

// Cosine distance from the dot product of two vectors of equal length and
// their inverse norms: 1 - clamp(dot * inv_a * inv_b, -1, 1); 1.0 for a zero
// norm, 2.0 for NaN.
inline float cosine_from_dot(float dot, float inv_a, float inv_b) {
  if (inv_a < 0.0f || inv_b < 0.0f) return 1.0f;
  float s = dot * inv_a * inv_b;
  if (!(s >= -1.0f)) s = -1.0f;
  if (s > 1.0f) s = 1.0f;
  return 1.0f - s;
}

// cosine_from_dot over arrays, with the inverse norms of the first or the
// second vectors given per element (the order of the factors fixes the
// rounding); written without branches so that it runs in vector registers.
template <class A, class B>
inline void cosines_from_dots(const float* __restrict dots, A inv_a, B inv_b, size_t n,
                              float* __restrict out) {
  auto at = [](auto inv, size_t i) {
    if constexpr (std::is_pointer_v<decltype(inv)>)
      return inv[i];
    else
      return inv;
  };
  for (size_t i = 0; i < n; ++i) {
    const float a = at(inv_a, i), b = at(inv_b, i);
    float s = dots[i] * a * b;
    s = s >= -1.0f ? s : -1.0f;
    s = s > 1.0f ? 1.0f : s;
    out[i] = a < 0.0f || b < 0.0f ? 1.0f : 1.0f - s;
  }
}

// Stable insertion sort by ascending distance (NaN last); candidate lists
// here are short (a neighbour list plus one).
template <class C>
void stable_sort_by_dist(std::vector<C>& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    C x = v[i];
    size_t j = i;
    while (j > 0 && dist_before(x.dist, v[j - 1].dist)) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

// The neighbour heuristic over candidates sorted by distance to a base.
// has_vector(c) tells whether c has a vector; dominated(i, chosen) whether
// some of the chosen candidates (indexes into cands, every one with a
// vector) is nearer to cands[i] than cands[i] is to the base. chosen
// receives indexes into cands: the kept ones, then the set-aside ones that
// fill it up; rest is scratch. Returns how many were kept, or none when the
// candidates were taken whole without a test (at most cap of them).
template <class C, class HasVector, class Dominated>
std::optional<size_t> select_heuristic(std::span<const C> cands, size_t cap, HasVector has_vector,
                                       Dominated dominated, std::vector<size_t>& chosen,
                                       std::vector<size_t>& rest) {
  chosen.clear();
  rest.clear();
  if (cands.size() <= cap) {
    for (size_t i = 0; i < cands.size(); ++i) chosen.push_back(i);
    return std::nullopt;
  }
  for (size_t i = 0; i < cands.size() && chosen.size() < cap; ++i) {
    if (!has_vector(cands[i])) continue;
    (dominated(i, std::span<const size_t>(chosen)) ? rest : chosen).push_back(i);
  }
  const size_t kept = chosen.size();
  for (size_t i = 0; i < rest.size() && chosen.size() < cap; ++i) chosen.push_back(rest[i]);
  return kept;
}

}  // namespace tolvane::vector::hnsw_detail

namespace tolvane::inline vector {

struct HnswGraph::Scratch {
  WideDot dot = pick_wide_dot();    // resolved once per graph: no feature test per distance
  std::vector<SlotCand> cand, res;  // the two heaps of search_layer
  std::vector<uint32_t> batch;      // unvisited neighbours of one expansion
  std::vector<float> dists;         // their distances
  std::vector<const float*> rows;   // vectors of one batch of dot products,
  std::vector<float> invs, dots;    // their inverse norms and the results
  std::vector<SlotCand> w, prune;   // a layer's results; a list being pruned
  std::vector<uint32_t> chosen, chosen_prune;
  std::vector<uint32_t> run;        // candidates measured against the first chosen one
  std::vector<float> to_first;      // and their distances
  std::vector<Walk> walk;           // a memo pruning's walk
  std::vector<uint32_t> walk_kept;  // the ones it kept
  std::vector<uint32_t> walk_newly; // and of those, the ones set aside before
  std::vector<size_t> pick, rest;
};

}  // namespace tolvane::vector
