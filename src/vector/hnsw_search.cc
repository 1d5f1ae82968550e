// HnswGraph: best-first layer search, neighbour selection and pruning,
// insertion, search and build. Distances run over the graph's view: the
// vector pointer, length and inverse norm of each slot, so one distance is one
// dot product of the query with a stored vector.
#include <algorithm>
#include <cmath>

#include "vector/hnsw.h"
#include "vector/hnsw_detail.h"

namespace tolvane::inline vector {

using hnsw_detail::dist_before;

namespace {

// The orders of the two heaps and of sorted results, over slot candidates;
// function objects, so the heap operations inline them. Ids break ties.
struct ResLess {  // top: farthest, then smallest id
  const uint64_t* ids;
  template <class C>
  bool operator()(const C& a, const C& b) const {
    if (dist_before(a.dist, b.dist)) return true;
    if (dist_before(b.dist, a.dist)) return false;
    return ids[a.slot] > ids[b.slot];
  }
};
struct CandLess {  // top: nearest, then largest id
  const uint64_t* ids;
  template <class C>
  bool operator()(const C& a, const C& b) const {
    return ResLess{ids}(b, a);
  }
};
struct SortedLess {  // ascending distance, then ascending id
  const uint64_t* ids;
  template <class C>
  bool operator()(const C& a, const C& b) const {
    if (dist_before(a.dist, b.dist)) return true;
    if (dist_before(b.dist, a.dist)) return false;
    return ids[a.slot] < ids[b.slot];
  }
};

// All cache lines of a link block.
inline void prefetch_block(const uint32_t* p, size_t words) {
  const char* c = reinterpret_cast<const char*>(p);
  for (size_t off = 0; off < words * sizeof(uint32_t); off += 64) __builtin_prefetch(c + off);
}

// How many vectors are loaded ahead of the batch kernel: its first group.
constexpr size_t kPrefetchAhead = 4;

inline void prefetch_vector(const float* p, uint32_t len) {
  const char* c = reinterpret_cast<const char*>(p);
  size_t bytes = std::min<size_t>(size_t(len) * sizeof(float), 1024);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(c + off);
}

}  // namespace

void HnswGraph::measure(const float* q, uint32_t qlen, float q_inv, const uint32_t* slots,
                        size_t count, float* out, bool to_q) const {
  Scratch& sc = *scratch_;
  const ViewEntry* view = view_.data();
  if (sc.rows.size() < count) {
    sc.rows.resize(count);
    sc.invs.resize(count);
    sc.dots.resize(count);
  }
  const float** rows = sc.rows.data();
  float* invs = sc.invs.data();
  float* dots = sc.dots.data();
  bool all_same_length = true;
  for (size_t i = 0; i < count; ++i) {
    const ViewEntry& e = view[slots[i]];
    rows[i] = e.data;
    invs[i] = e.inv_norm;
    all_same_length &= e.len == qlen;
  }
  if (!all_same_length) {
    // Vectors of other lengths are measured over the common prefix (cosine
    // distance itself is symmetric to the bit).
    for (size_t i = 0; i < count; ++i) {
      const ViewEntry& e = view[slots[i]];
      if (e.len != qlen) {
        out[i] = cosine_distance(FloatSpan(q, qlen), FloatSpan(e.data, e.len));
        continue;
      }
      const float dot = sc.dot.one(FloatSpan(q, qlen), FloatSpan(e.data, qlen));
      out[i] = to_q ? hnsw_detail::cosine_from_dot(dot, e.inv_norm, q_inv)
                    : hnsw_detail::cosine_from_dot(dot, q_inv, e.inv_norm);
    }
    return;
  }
  sc.dot.batch(q, rows, count, qlen, dots);
  if (to_q)
    hnsw_detail::cosines_from_dots(dots, invs, q_inv, count, out);
  else
    hnsw_detail::cosines_from_dots(dots, q_inv, invs, count, out);
}

void HnswGraph::search_layer_slots(const float* q, uint32_t qlen, float q_inv, uint32_t entry,
                                   uint64_t ef, uint64_t layer, std::vector<SlotCand>& out,
                                   int64_t skip_slot) const {
  out.clear();
  if (!view_[entry].data) return;
  Scratch& sc = *scratch_;
  auto& cand = sc.cand;
  auto& res = sc.res;
  auto& batch = sc.batch;
  auto& dists = sc.dists;
  cand.clear();
  res.clear();
  const uint32_t stamp = next_stamp();
  uint32_t* visited = visited_.data();
  if (skip_slot >= 0) visited[skip_slot] = stamp;
  visited[entry] = stamp;
  const uint64_t* ids = slot_id_.data();
  const ViewEntry* view = view_.data();
  float first_dist;
  measure(q, qlen, q_inv, &entry, 1, &first_dist);
  const SlotCand first{first_dist, entry};
  cand.push_back(first);
  res.push_back(first);
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), CandLess{ids});
    const SlotCand c = cand.back();
    cand.pop_back();
    if (res.size() >= ef && dist_before(res.front().dist, c.dist)) break;
    // Layer 0 needs no test: a slot that is not a node has an empty block.
    if (layer > 0 && nlists_[c.slot] <= int64_t(layer)) continue;
    const uint32_t* lst = list_at(c.slot, layer);
    // The list most likely expanded next.
    if (layer == 0 && !cand.empty()) prefetch_block(links0(cand.front().slot), l0_stride_);
    const uint32_t n = lst[0];
    for (uint32_t j = 1; j <= n; ++j) __builtin_prefetch(visited + lst[j]);
    batch.clear();
    for (uint32_t j = 1; j <= n; ++j) {
      uint32_t x = lst[j];
      if (visited[x] == stamp) continue;
      visited[x] = stamp;
      __builtin_prefetch(view + x);
      batch.push_back(x);
    }
    // Only ids with a vector are measured; the first ones start loading.
    size_t nb = 0;
    for (uint32_t x : batch) {
      const ViewEntry& e = view[x];
      if (!e.data) continue;
      if (nb < kPrefetchAhead) prefetch_vector(e.data, e.len);
      batch[nb++] = x;
    }
    dists.resize(nb);
    measure(q, qlen, q_inv, batch.data(), nb, dists.data());
    for (size_t i = 0; i < nb; ++i) {
      const float dx = dists[i];
      if (res.size() < ef || dist_before(dx, res.front().dist)) {
        const SlotCand nc{dx, batch[i]};
        cand.push_back(nc);
        std::push_heap(cand.begin(), cand.end(), CandLess{ids});
        res.push_back(nc);
        std::push_heap(res.begin(), res.end(), ResLess{ids});
        if (res.size() > ef) {
          std::pop_heap(res.begin(), res.end(), ResLess{ids});
          res.pop_back();
        }
      }
    }
  }
  out.assign(res.begin(), res.end());
  std::sort(out.begin(), out.end(), SortedLess{ids});
}

std::optional<size_t> HnswGraph::select_slots(const std::vector<SlotCand>& sorted, uint32_t cap,
                                              std::vector<uint32_t>& out) const {
  Scratch& sc = *scratch_;
  const ViewEntry* view = view_.data();
  auto has_vector = [&](const SlotCand& c) { return view[c.slot].data != nullptr; };
  // The first candidate with a vector is always chosen first, and every later
  // one is measured against it: those distances are taken a run of
  // candidates at a time, from that one vector. The later chosen ones are
  // measured against a candidate one group at a time (the batch kernel's
  // group), stopping after the first group that holds a nearer one.
  constexpr size_t kRun = 16, kGroup = 4;
  auto& slots = sc.run;
  auto& to_first = sc.to_first;  // of sorted[i], valid below `measured`
  size_t measured = 0;
  auto dominated = [&](size_t i, std::span<const size_t> chosen) {
    if (chosen.empty()) return false;
    const SlotCand& c = sorted[i];
    if (i >= measured) {
      const ViewEntry& f = view[sorted[chosen[0]].slot];
      measured = std::max(i, chosen[0] + 1);
      const size_t end = std::min(sorted.size(), measured + kRun);
      slots.clear();
      for (size_t j = measured; j < end; ++j)
        if (view[sorted[j].slot].data) slots.push_back(sorted[j].slot);
      to_first.resize(sorted.size());
      float* d = to_first.data() + measured;
      measure(f.data, f.len, f.inv_norm, slots.data(), slots.size(), d, /*to_q=*/true);
      // Spread over the run, leaving out the candidates without a vector.
      for (size_t j = end, k = slots.size(); j-- > measured;)
        if (view[sorted[j].slot].data) d[j - measured] = d[--k];
      measured = end;
    }
    if (to_first[i] < c.dist) return true;
    const ViewEntry& v = view[c.slot];
    uint32_t group[kGroup];
    float d[kGroup];
    for (size_t k = 1; k < chosen.size();) {
      const size_t g = std::min(kGroup, chosen.size() - k);
      for (size_t j = 0; j < g; ++j) group[j] = sorted[chosen[k + j]].slot;
      measure(v.data, v.len, v.inv_norm, group, g, d);
      for (size_t j = 0; j < g; ++j)
        if (d[j] < c.dist) return true;
      k += g;
    }
    return false;
  };
  const auto kept =
      hnsw_detail::select_heuristic<SlotCand>(sorted, cap, has_vector, dominated, sc.pick, sc.rest);
  out.clear();
  for (size_t i : sc.pick) out.push_back(sorted[i].slot);
  return kept;
}

void HnswGraph::prune_slot(uint32_t s, uint64_t layer, uint32_t cap) {
  Scratch& sc = *scratch_;
  const ViewEntry base = view_[s];  // no vector: every distance is 1.0
  uint32_t* lst = list_at(s, layer);
  const uint32_t n = lst[0];
  // The listed ids that have a vector, in order, duplicates included.
  auto& listed = sc.batch;
  listed.clear();
  for (uint32_t j = 1; j <= n; ++j) __builtin_prefetch(&view_[lst[j]]);
  for (uint32_t j = 1; j <= n; ++j) {
    const ViewEntry& e = view_[lst[j]];
    if (!e.data) continue;
    if (listed.size() < kPrefetchAhead) prefetch_vector(e.data, e.len);
    listed.push_back(lst[j]);
  }
  auto& dists = sc.dists;
  dists.assign(listed.size(), 1.0f);
  if (base.data) measure(base.data, base.len, base.inv_norm, listed.data(), listed.size(), dists.data());
  auto& pc = sc.prune;
  pc.clear();
  for (size_t i = 0; i < listed.size(); ++i) pc.push_back({dists[i], listed[i]});
  hnsw_detail::stable_sort_by_dist(pc);
  const auto kept = select_slots(pc, cap, sc.chosen_prune);
  lst[0] = uint32_t(sc.chosen_prune.size());
  std::copy(sc.chosen_prune.begin(), sc.chosen_prune.end(), lst + 1);
  if (layer == 0) memo_selection(s, pc, kept);
}

void HnswGraph::add_link_back(uint32_t n, uint64_t layer, uint32_t new_slot) {
  if (nlists_[n] <= int64_t(layer)) return;  // not a node, or no list on this layer
  uint32_t* lst = list_at(n, layer);
  // A neighbour may still link to an id inserted again; it keeps one link.
  if (std::find(lst + 1, lst + 1 + lst[0], new_slot) != lst + 1 + lst[0]) return;
  lst[++lst[0]] = new_slot;
  if (lst[0] <= cap_at(layer)) {
    if (layer == 0) memo_forget(n);
  } else if (layer > 0 || !prune_from_memo(n, cap_at(0))) {
    prune_slot(n, layer, cap_at(layer));
  }
}

void HnswGraph::insert_node(uint64_t id, const VectorSource& source, uint64_t ef_construction) {
  refresh_view(source);
  auto v = source.get(id);
  auto old = find_slot(id);
  if (!v) {
    if (old) view_[*old] = ViewEntry{};
    return;
  }
  if (old && is_node(*old)) remove(id);
  const uint32_t s = slot_for(id);
  const uint64_t level = hnsw_draw_level(id, node_count_, level_mult_, max_level_);
  make_node(s, level);
  set_view(s, v);
  if (!entry_slot_) {
    entry_slot_ = s;
    entry_level_ = level;
    return;
  }
  Scratch& sc = *scratch_;
  const ViewEntry qv = view_[s];
  uint32_t ep = *entry_slot_;
  const uint64_t top = entry_level_;
  auto& w = sc.w;
  for (uint64_t l = top; l > level; --l) {
    search_layer_slots(qv.data, qv.len, qv.inv_norm, ep, 1, l, w, s);
    if (!w.empty()) ep = w.front().slot;
  }
  for (uint64_t l = std::min(top, level) + 1; l-- > 0;) {
    search_layer_slots(qv.data, qv.len, qv.inv_norm, ep, ef_construction, l, w, s);
    if (!w.empty()) ep = w.front().slot;
    const auto kept = select_slots(w, cap_at(l), sc.chosen);
    uint32_t* own = list_at(s, l);
    own[0] = uint32_t(sc.chosen.size());
    std::copy(sc.chosen.begin(), sc.chosen.end(), own + 1);
    if (l == 0) memo_selection(s, w, kept);
    for (uint32_t n : sc.chosen) add_link_back(n, l, s);
  }
  if (level > top) {
    entry_slot_ = s;
    entry_level_ = level;
  }
}

std::vector<uint64_t> HnswGraph::search(std::span<const float> query, const VectorSource& source,
                                        uint64_t k, uint64_t ef) const {
  if (!entry_slot_ || k == 0) return {};
  refresh_view(source);
  Scratch& sc = *scratch_;
  const float* q = query.data();
  const uint32_t qlen = uint32_t(query.size());
  const float q_inv = hnsw_detail::inv_norm_of(sc.dot.one(query, query));
  uint32_t ep = *entry_slot_;
  auto& w = sc.w;
  for (uint64_t l = entry_level_; l >= 1; --l) {
    search_layer_slots(q, qlen, q_inv, ep, 1, l, w, -1);
    if (!w.empty()) ep = w.front().slot;
  }
  search_layer_slots(q, qlen, q_inv, ep, std::max(ef, k), 0, w, -1);
  std::vector<uint64_t> out;
  size_t n = size_t(std::min<uint64_t>(k, w.size()));
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(slot_id_[w[i].slot]);
  return out;
}

HnswGraph HnswGraph::build(const VectorSource& source, uint64_t m, uint64_t ef_construction,
                           ViewAfterBuild after) {
  HnswGraph g(m);
  std::vector<uint64_t> ids;
  source.for_each([&](uint64_t id, std::span<const float>) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  g.reserve_slots(ids.size());
  for (uint64_t id : ids) g.slot_for(id);
  g.memo_start();
  for (uint64_t id : ids) g.insert_node(id, source, ef_construction);
  g.memo_stop();
  if (after == ViewAfterBuild::Drop) g.drop_view();
  return g;
}

std::vector<Cand> HnswGraph::search_layer(std::span<const float> query, uint64_t entry,
                                          uint64_t ef, uint64_t layer,
                                          const VectorSource& source) const {
  refresh_view(source);
  auto s = find_slot(entry);
  if (!s) return {};
  Scratch& sc = *scratch_;
  const float q_inv = hnsw_detail::inv_norm_of(sc.dot.one(query, query));
  std::vector<SlotCand> w;
  search_layer_slots(query.data(), uint32_t(query.size()), q_inv, *s, ef, layer, w, -1);
  std::vector<Cand> out;
  out.reserve(w.size());
  for (const auto& c : w) out.push_back({slot_id_[c.slot], c.dist});
  return out;
}

std::vector<uint64_t> HnswGraph::select_neighbors_heuristic(std::span<const Cand> candidates,
                                                            uint64_t cap,
                                                            const VectorSource& source) {
  auto has_vector = [&](const Cand& c) { return source.get(c.id).has_value(); };
  auto dominated = [&](size_t i, std::span<const size_t> chosen) {
    auto vc = *source.get(candidates[i].id);
    for (size_t r : chosen)
      if (cosine_distance(vc, *source.get(candidates[r].id)) < candidates[i].dist) return true;
    return false;
  };
  std::vector<size_t> pick, rest;
  hnsw_detail::select_heuristic<Cand>(candidates, size_t(std::min<uint64_t>(cap, SIZE_MAX)),
                                      has_vector, dominated, pick, rest);
  std::vector<uint64_t> out;
  out.reserve(pick.size());
  for (size_t i : pick) out.push_back(candidates[i].id);
  return out;
}

void HnswGraph::prune_neighbors(uint64_t id, uint64_t layer, uint64_t cap,
                                const VectorSource& source) {
  refresh_view(source);
  auto s = find_slot(id);
  if (!s || nlists_[*s] <= int64_t(layer)) return;
  prune_slot(*s, layer, uint32_t(std::min<uint64_t>(cap, UINT32_MAX)));
}

}  // namespace tolvane::vector
