// HnswGraph: the selection memo of a build.
//
// A full layer-0 list that gets one id appended is pruned: the heuristic
// walks the list and the new id sorted by distance from the node, and keeps
// each one that no kept one before it is nearer to. The list it leaves is
// the kept ones in that order, then the set-aside ones, cut to the cap; the
// id cut off is the last set-aside one (or, when nothing was set aside, the
// last one), and taking it away changes no other id's fate. So what the walk
// decided for the ids that stay is what a walk over the list alone decides,
// and the memo keeps it: per node, the distance of each listed id and how
// many of the listed were kept. The next pruning then knows, without a
// distance, the fate of every id nearer than the new one; the new one is
// tested against the kept ones before it; and only when it is kept are the
// ones after it examined again, each against the new one first, then a kept
// one against the ones newly kept before it and a set-aside one against all
// kept before it.
//
// Distances are the ones the plain pruning computes, in the same order of
// factors, so the lists are the same to the bit. The memo is trusted only
// when its distances and the new one are strictly increasing along the walk
// (ties and NaN would let the order of the list decide, so the plain pruning
// runs then), and only while build() runs, where every node has a vector.
#include <algorithm>

#include "vector/hnsw.h"
#include "vector/hnsw_detail.h"

namespace tolvane::inline vector {

void HnswGraph::memo_start() {
  memo_kept_.assign(slot_id_.size(), kNoMemo);
  memo_dist_.assign(slot_id_.size() * m_max0_, 0.0f);
}

void HnswGraph::memo_stop() {
  // Given back: a memo costs m_max0 floats per node.
  decltype(memo_kept_)().swap(memo_kept_);
  decltype(memo_dist_)().swap(memo_dist_);
}

void HnswGraph::memo_selection(uint32_t s, const std::vector<SlotCand>& sorted,
                               std::optional<size_t> kept) {
  if (!memo_on()) return;
  if (!kept) {
    memo_kept_[s] = kNoMemo;
    return;
  }
  const Scratch& sc = *scratch_;
  float* dist = &memo_dist_[size_t(s) * m_max0_];
  for (size_t j = 0; j < sc.pick.size(); ++j) dist[j] = sorted[sc.pick[j]].dist;
  memo_kept_[s] = uint16_t(*kept);
}

bool HnswGraph::prune_from_memo(uint32_t n, uint32_t cap) {
  if (!memo_on() || memo_kept_[n] == kNoMemo) return false;
  uint32_t* lst = links0(n);
  const size_t len = lst[0];  // the memo's list, then the new id
  if (len != size_t(cap) + 1) return false;
  const size_t kept_before = memo_kept_[n];
  const float* mdist = &memo_dist_[size_t(n) * m_max0_];
  const uint32_t fresh = lst[len];
  const ViewEntry& base = view_[n];
  float fresh_dist;
  measure(base.data, base.len, base.inv_norm, &fresh, 1, &fresh_dist);

  // The walk: the kept run and the set-aside run of the list merged by
  // distance, with the new id in its place.
  Scratch& sc = *scratch_;
  auto& walk = sc.walk;
  walk.clear();
  size_t a = 0, b = kept_before;
  const size_t listed = len - 1;
  bool fresh_placed = false;
  while (walk.size() < len) {
    // The nearest of the three heads; NaN compares false and is caught below.
    int pick = -1;
    float best = 0;
    auto consider = [&](int which, float d) {
      if (pick < 0 || d < best) {
        pick = which;
        best = d;
      }
    };
    if (a < kept_before) consider(0, mdist[a]);
    if (b < listed) consider(1, mdist[b]);
    if (!fresh_placed) consider(2, fresh_dist);
    if (pick == 0) {
      walk.push_back({lst[1 + a], mdist[a], WalkFate::Kept});
      ++a;
    } else if (pick == 1) {
      walk.push_back({lst[1 + b], mdist[b], WalkFate::SetAside});
      ++b;
    } else {
      walk.push_back({fresh, fresh_dist, WalkFate::Fresh});
      fresh_placed = true;
    }
  }
  for (size_t i = 0; i + 1 < walk.size(); ++i)
    if (!(walk[i].dist < walk[i + 1].dist)) return false;

  // Whether some of `by` is nearer to walk[i] than the node is.
  constexpr size_t kGroup = 4;
  auto reached = [&](size_t i, const std::vector<uint32_t>& by) {
    const ViewEntry& v = view_[walk[i].slot];
    float d[kGroup];
    for (size_t k = 0; k < by.size(); k += kGroup) {
      const size_t g = std::min(kGroup, by.size() - k);
      measure(v.data, v.len, v.inv_norm, by.data() + k, g, d);
      for (size_t j = 0; j < g; ++j)
        if (d[j] < walk[i].dist) return true;
    }
    return false;
  };
  auto& kept = sc.walk_kept;  // kept so far along the walk, the new id aside
  kept.clear();
  size_t at = 0;
  while (walk[at].fate != WalkFate::Fresh) {
    if (walk[at].fate == WalkFate::Kept) kept.push_back(walk[at].slot);
    ++at;
  }
  if (reached(at, kept)) {
    walk[at].fate = WalkFate::SetAside;
  } else {
    walk[at].fate = WalkFate::Kept;
    // Everything after it, measured against it in one batch.
    const ViewEntry& f = view_[fresh];
    auto& after = sc.run;
    after.clear();
    for (size_t i = at + 1; i < walk.size(); ++i) after.push_back(walk[i].slot);
    auto& to_fresh = sc.to_first;
    to_fresh.resize(after.size());
    measure(f.data, f.len, f.inv_norm, after.data(), after.size(), to_fresh.data(),
            /*to_q=*/true);
    // One kept before stays kept unless the new id or one that is newly
    // kept is nearer to it (the kept ones it lost took nothing from it); one
    // set aside before is tested against all kept before it.
    auto& newly = sc.walk_newly;
    newly.clear();
    for (size_t i = at + 1; i < walk.size(); ++i) {
      Walk& w = walk[i];
      const bool was_kept = w.fate == WalkFate::Kept;
      const bool aside = to_fresh[i - at - 1] < w.dist || reached(i, was_kept ? newly : kept);
      w.fate = aside ? WalkFate::SetAside : WalkFate::Kept;
      if (aside) continue;
      kept.push_back(w.slot);
      if (!was_kept) newly.push_back(w.slot);
    }
  }

  // The kept ones, then the set-aside ones, cut to the cap.
  float* dist = &memo_dist_[size_t(n) * m_max0_];
  size_t out = 0;
  for (const Walk& w : walk)
    if (w.fate == WalkFate::Kept && out < cap) {
      lst[1 + out] = w.slot;
      dist[out++] = w.dist;
    }
  memo_kept_[n] = uint16_t(out);
  for (const Walk& w : walk)
    if (w.fate == WalkFate::SetAside && out < cap) {
      lst[1 + out] = w.slot;
      dist[out++] = w.dist;
    }
  lst[0] = uint32_t(out);
  return true;
}

}  // namespace tolvane::vector
