// Internals shared by the HNSW graph's source files: the distance order, the
// neighbour heuristic, the scratch memory of a search, and cosine distance
// through the graph's view: one dot product (the four-accumulator kernel) and
// the cached inverse norms, with cosine_distance's edge results.
#pragma once
#include <cmath>
#include <cstdint>
#include <span>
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

using DotFn = float (*)(FloatSpan, FloatSpan);

// Resolved once per graph: one indirect call per distance, no feature test.
inline DotFn pick_dot() { return cpu_has_avx2_fma() ? &dot_wide_avx2 : &dot_plain; }

// Cosine distance of two vectors of equal length with their inverse norms:
// 1 - clamp(a.b * inv_a * inv_b, -1, 1); 1.0 for a zero norm, 2.0 for NaN.
inline float cosine_with_norms(DotFn dot, const float* a, float inv_a, const float* b, float inv_b,
                               size_t n) {
  if (inv_a < 0.0f || inv_b < 0.0f) return 1.0f;
  float s = dot(FloatSpan(a, n), FloatSpan(b, n)) * inv_a * inv_b;
  if (!(s >= -1.0f)) s = -1.0f;
  if (s > 1.0f) s = 1.0f;
  return 1.0f - s;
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
// vec_of(c) gives a handle that is false when c has no vector;
// dist(h1, h2) the distance of two handles. chosen receives indexes into
// cands; rest is scratch.
template <class C, class VecOf, class Dist>
void select_heuristic(std::span<const C> cands, size_t cap, VecOf vec_of, Dist dist,
                      std::vector<size_t>& chosen, std::vector<size_t>& rest) {
  chosen.clear();
  rest.clear();
  if (cands.size() <= cap) {
    for (size_t i = 0; i < cands.size(); ++i) chosen.push_back(i);
    return;
  }
  for (size_t i = 0; i < cands.size() && chosen.size() < cap; ++i) {
    auto vc = vec_of(cands[i]);
    if (!vc) continue;
    bool keep = true;
    for (size_t r : chosen) {
      auto vr = vec_of(cands[r]);
      if (vr && dist(vc, vr) < cands[i].dist) {
        keep = false;
        break;
      }
    }
    (keep ? chosen : rest).push_back(i);
  }
  for (size_t i = 0; i < rest.size() && chosen.size() < cap; ++i) chosen.push_back(rest[i]);
}

}  // namespace tolvane::vector::hnsw_detail

namespace tolvane::inline vector {

struct HnswGraph::Scratch {
  hnsw_detail::DotFn dot = hnsw_detail::pick_dot();
  std::vector<SlotCand> cand, res;  // the two heaps of search_layer
  std::vector<uint32_t> batch;      // unvisited neighbours of one expansion
  std::vector<SlotCand> w, prune;   // a layer's results; a list being pruned
  std::vector<uint32_t> chosen, chosen_prune;
  std::vector<size_t> pick, rest;
};

}  // namespace tolvane::vector
