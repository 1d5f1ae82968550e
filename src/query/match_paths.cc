#include "query/match_paths.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "query/dense_visited.h"
#include "query/hop_label.h"
#include "query/node_conditions.h"
#include "util/thread_spares.h"

namespace tolvane::inline query {

namespace {

using walk_detail::HopWalks;
using walk_detail::kNone;
using walk_detail::LevelEntry;
using walk_detail::WalkEntry;

using Step = DenseGraph::Step;

// Calls f(step) for every edge of dense node d the hop admits whose other
// end is a stored node, in edge-store order, until f answers false.
template <class F>
void for_each_admitted(const CoreDB& db, uint32_t d, const HopSpec& h, F&& f) {
  db.for_each_dense_edge(d, h.backward, h.type_hash, [&](const Step& st) {
    return st.node == DenseGraph::kNoNode || f(st);
  });
}

std::string_view slug_of(const CoreDB& db, uint64_t id) {
  const NodeData* nd = db.node_data(id);
  return nd ? std::string_view(nd->slug) : std::string_view();
}

// The tables of finished enumerations, kept by the thread for its next one,
// so that the small walks of repeated queries allocate no table: at most 8
// of each kind, each of at most 256 KiB (a larger one is let go).
template <class T>
VectorSpares<T, 8, size_t(1) << 18>& spares() {
  return thread_spares<T, 8, size_t(1) << 18>();
}

// How many walks ahead a hop asks for the offsets of a walk's edge list,
// and for the list's first entries.
constexpr size_t kOffsetsAhead = 8;
constexpr size_t kEdgesAhead = 4;

// Walks of one single-step hop, at most `limit` of them. Returns false when
// the budget is spent. With `test`, only walks whose node passes it are
// made (read from the fields' columns); with `seen`, only walks to a node
// not in it (which the walk then adds). `next`: the hop after this one, if
// any, whose edge lists of the walks made are asked for ahead; `read`: the
// columns whose entries of the walks' nodes are asked for.
bool single_step(const CoreDB& db, const DenseGraph& g, const HopSpec& h, const HopSpec* next,
                 const std::vector<WalkEntry>& prev, uint64_t limit, MatchBudget& budget,
                 std::vector<WalkEntry>& out, NodeConditions* test, DenseVisited* seen,
                 std::span<const FieldColumn* const> read) {
  const HopLabel label(g, h);
  if (test) test->by_columns();
  for (size_t w = 0; w < std::min(kEdgesAhead, prev.size()); ++w) {
    g.prefetch_edges(prev[w].dense, h.backward);
  }
  // The edges to stored nodes of a few walks at a time (about kBatchSteps,
  // a walk's edges never split), what their nodes are tested on asked for
  // as they come, then the batch walked in order: the reads of a node
  // overlap with the gathering of the ones after it. Batches of walks with
  // few edges stay off the heap.
  constexpr size_t kBatchSteps = 48;
  absl::InlinedVector<Step, 64> steps;
  absl::InlinedVector<uint32_t, 64> from;  // the walk each step extends
  for (size_t w = 0; w < prev.size();) {
    steps.erase(steps.begin(), steps.end());  // keeps its room (clear frees it)
    from.erase(from.begin(), from.end());
    for (; w < prev.size() && steps.size() < kBatchSteps; ++w) {
      // The edge lists of later walks asked for ahead: where they lie, then
      // (once that is near) their first entries.
      if (w + kOffsetsAhead < prev.size()) {
        g.prefetch_offsets(prev[w + kOffsetsAhead].dense, h.backward);
      }
      if (w + kEdgesAhead < prev.size()) {
        g.prefetch_edges(prev[w + kEdgesAhead].dense, h.backward);
      }
      db.for_each_dense_edge(prev[w].dense, h.backward, h.type_hash, [&](const Step& st) {
        if (st.node == DenseGraph::kNoNode) return true;
        g.prefetch_node(st.node);
        if (test) test->prefetch(st.node);
        // Field by field: a copy of the whole step would read back the
        // step's pieces just stored as one wider load, which stalls.
        Step& s = steps.emplace_back();
        s.node = st.node;
        s.type = st.type;
        s.meta_id = st.meta_id;
        from.push_back(uint32_t(w));
        return true;
      });
    }
    // At most one walk per edge: room made once per batch, doubling.
    if (const size_t need = out.size() + steps.size(); need > out.capacity()) {
      out.reserve(std::max(need, 2 * out.capacity()));
    }
    for (size_t k = 0; k < steps.size(); ++k) {
      const Step& st = steps[k];
      if (!label.admits(g, st.node)) continue;
      // A node's test gives one verdict for every walk reaching it.
      if (seen && !seen->insert(st.node)) continue;
      if (!budget.charge(1)) return false;
      const uint64_t id = g.id(st.node);
      if (test && !test->holds_at(st.node, id)) continue;
      if (next) g.prefetch_offsets(st.node, next->backward);
      for (const FieldColumn* c : read) c->prefetch(st.node);
      const size_t parent = from[k];
      WalkEntry& n = out.emplace_back();
      n.parent = parent;
      n.node = id;
      n.dense = st.node;
      n.edge = Edge{id, st.type, st.meta_id};
      n.key_count = prev[parent].key_count + 1;
      if (out.size() >= limit) return true;
    }
  }
  return true;
}

// The walks of depth 0 of a hop whose range starts at 0: each walk, in
// order, ends the hop where it stands, without an edge (a default Edge;
// no slug added), when the hop's label admits that node and `test` passes
// there; at most `limit` walks in `out`. With `seen` (merging), a node
// ends at most one walk. Returns false when the budget is spent.
bool depth_zero(const DenseGraph& g, const HopSpec& h, const std::vector<WalkEntry>& prev,
                uint64_t limit, MatchBudget& budget, std::vector<WalkEntry>& out,
                NodeConditions* test, DenseVisited* seen) {
  const HopLabel label(g, h);
  if (test) test->by_columns();
  for (size_t w = 0; w < prev.size() && out.size() < limit; ++w) {
    const WalkEntry& from = prev[w];
    if (!label.admits(g, from.dense)) continue;
    if (seen && !seen->insert(from.dense)) continue;
    if (!budget.charge(1)) return false;
    if (test && !test->holds_at(from.dense, from.node)) continue;
    WalkEntry& n = out.emplace_back();
    n.parent = w;
    n.node = from.node;
    n.dense = from.dense;
    n.key_count = from.key_count;
  }
  return true;
}

// Walks of depth 1 and more of one variable-length hop, level by level,
// appended to out.walks (which may hold the hop's walks of depth 0), at
// most `limit` there once past the minimum depth. Returns false when the
// budget is spent. With `end_seen` (merging), the hop keeps one walk per
// node (nodes already in it end none) and each level one frontier entry
// per node (CollectOptions::merge_hops).
bool var_length(const CoreDB& db, const DenseGraph& g, const HopSpec& h, NodeConditions* test,
                const std::vector<WalkEntry>& prev, bool needs_var_path, uint64_t limit,
                DenseVisited* end_seen, MatchBudget& budget, HopWalks& out) {
  const HopLabel label(g, h);
  if (test) test->by_columns();
  std::optional<DenseVisited> level_seen;
  if (end_seen) level_seen.emplace(db);
  // With needs_var_path every level stays (out.levels) for the walked
  // chains; otherwise two buffers alternate.
  std::vector<LevelEntry> seed, spare, next;
  seed.reserve(prev.size());
  for (size_t w = 0; w < prev.size(); ++w) {
    seed.push_back({w, prev[w].node, prev[w].dense, kNone, true});
  }
  const std::vector<LevelEntry>* frontier = &seed;
  // Depth 0 is depth_zero's.
  const uint32_t min_depth = std::max<uint32_t>(h.min_depth, 1);
  for (uint32_t d = 1; d <= h.max_depth; ++d) {
    next.clear();
    if (level_seen) level_seen->clear();
    bool ok = true;
    for (size_t f = 0; f < frontier->size() && ok; ++f) {
      const LevelEntry& from = (*frontier)[f];
      if (f + kOffsetsAhead < frontier->size()) {
        g.prefetch_offsets((*frontier)[f + kOffsetsAhead].dense, h.backward);
      }
      if (f + kEdgesAhead < frontier->size()) {
        g.prefetch_edges((*frontier)[f + kEdgesAhead].dense, h.backward);
      }
      for_each_admitted(db, from.dense, h, [&](const Step& st) {
        if (level_seen && !level_seen->insert(st.node)) return true;
        if (!budget.charge(needs_var_path ? d : 1)) return ok = false;
        next.push_back({from.origin, g.id(st.node), st.node, f, label.admits(g, st.node)});
        return true;
      });
    }
    if (!ok) return false;
    bool done = next.empty() || d == h.max_depth;
    if (d >= min_depth) {
      for (size_t j = 0; j < next.size(); ++j) {
        if (!next[j].labelled) continue;
        if (end_seen && !end_seen->insert(next[j].dense)) continue;
        if (!budget.charge(1)) return false;
        if (test && !test->holds_at(next[j].dense, next[j].node)) continue;
        const WalkEntry& from = prev[next[j].origin];
        WalkEntry& n = out.walks.emplace_back();
        n.parent = next[j].origin;
        n.node = next[j].node;
        n.dense = next[j].dense;
        n.key_count = from.key_count + (needs_var_path ? d : 1);
        n.level = d;
        n.chain = j;
      }
      if (out.walks.size() >= limit) {
        out.walks.resize(limit);
        done = true;
      }
    }
    if (needs_var_path) {
      out.levels.push_back(std::move(next));
      next = {};
      frontier = &out.levels.back();
    } else {
      spare.swap(next);
      frontier = &spare;
    }
    if (done) break;
  }
  return true;
}

}  // namespace

std::vector<uint64_t> resolve_match_start(const CoreDB& db, const MatchStart& start) {
  std::vector<uint64_t> out;
  switch (start.kind) {
    case MatchStart::Kind::One:
      if (db.node_data(start.id)) out.push_back(start.id);
      break;
    case MatchStart::Kind::Collection:
      if (const IdList* members = db.collection_members(start.id)) {
        out.reserve(members->size());
        for (uint64_t m : *members) out.push_back(m);
      }
      break;
    case MatchStart::Kind::Keyed: {
      const std::string_view key = start.key;
      out = db.keyed_members(start.id, KeyMember::Key, std::span(&key, 1));
      break;
    }
    case MatchStart::Kind::All:
      out = db.all_hashes();
      std::sort(out.begin(), out.end());
      break;
  }
  return out;
}

Result<PathWalks> walk_paths(const CoreDB& db, std::span<const uint64_t> starts,
                             std::span<const HopSpec> hops, const CollectOptions& opts,
                             MatchBudget& budget) {
  PathWalks out;
  out.n_hops_ = hops.size();
  out.with_keys_ = opts.with_keys;
  out.needs_var_path_ = opts.needs_var_path;
  if (starts.empty() || hops.empty()) return out;
  if (opts.stop_after && *opts.stop_after == 0) return out;

  auto& hw = out.hw_;
  hw.resize(hops.size() + 1);
  for (walk_detail::HopWalks& h : hw) h.walks = spares<WalkEntry>().take();
  hw[0].walks.reserve(starts.size());
  auto test_at = [&](size_t pos) -> NodeConditions* {
    return pos < opts.tests.size() ? opts.tests[pos] : nullptr;
  };
  NodeConditions* start_test = test_at(0);
  for (uint64_t s : starts) {
    const NodeData* nd = db.node_data(s);
    if (!nd) continue;
    if (!budget.charge(1)) return budget.error();
    if (start_test && !start_test->holds(s, *nd)) continue;
    WalkEntry& w = hw[0].walks.emplace_back();
    w.node = s;
    w.dense = nd->dense;
  }
  const DenseGraph& g = db.dense_graph();
  for (size_t i = 0; i < hops.size(); ++i) {
    const bool last = i + 1 == hops.size();
    // Only the last hop stops early; UINT64_MAX: no limit.
    const uint64_t stop = last && opts.stop_after ? *opts.stop_after : UINT64_MAX;
    const std::vector<WalkEntry>& prev = hw[i].walks;
    if (prev.empty()) return out;
    NodeConditions* test = test_at(i + 1);
    const bool merge = i < opts.merge_hops && !opts.needs_var_path;
    const HopSpec& h = hops[i];
    std::vector<WalkEntry>& made = hw[i + 1].walks;
    // Merging: one walk per node over all the hop's depths.
    std::optional<DenseVisited> seen;
    if (merge) {
      // A single step makes about one walk per edge of the walks so far.
      const uint64_t degree = g.table_edges() / std::max<size_t>(1, db.node_count());
      seen.emplace(db, hop_is_single_step(h) ? prev.size() * std::max<uint64_t>(1, degree) : 0);
    }
    DenseVisited* seen_ptr = seen ? &*seen : nullptr;
    // Depth 0 first, then the walks that take edges.
    if (h.min_depth == 0 && !depth_zero(g, h, prev, stop, budget, made, test, seen_ptr)) {
      return budget.error();
    }
    if (h.max_depth == 0 || made.size() >= stop) continue;
    if (hop_is_single_step(h)) {
      const HopSpec* next = last ? nullptr : &hops[i + 1];
      if (!single_step(db, g, h, next, prev, stop, budget, made, test, seen_ptr,
                       last ? opts.read_last : std::span<const FieldColumn* const>())) {
        return budget.error();
      }
    } else if (!var_length(db, g, h, test, prev, opts.needs_var_path, stop, seen_ptr, budget,
                           hw[i + 1])) {
      return budget.error();
    }
  }

  // The node table: each final walk's parents back to its seed.
  const size_t n_hops = hops.size();
  const std::vector<WalkEntry>& finals = hw[n_hops].walks;
  out.nodes_ = spares<PathWalks::PathNode>().take();
  out.nodes_.resize(finals.size() * (n_hops + 1));
  for (size_t f = 0; f < finals.size(); ++f) {
    PathWalks::PathNode* row = out.nodes_.data() + f * (n_hops + 1);
    const WalkEntry* e = &finals[f];
    for (size_t h = n_hops; h-- > 0;) {
      row[h + 1] = {e->node, e->dense};
      e = &hw[h].walks[e->parent];
    }
    row[0] = {e->node, e->dense};
  }
  out.order_ = spares<uint32_t>().take();
  out.order_.resize(finals.size());
  std::iota(out.order_.begin(), out.order_.end(), 0u);
  return out;
}

PathWalks::~PathWalks() {
  // Last hop first: walk_paths takes them back in hop order.
  for (size_t h = hw_.size(); h-- > 0;) spares<WalkEntry>().give(hw_[h].walks);
  spares<PathNode>().give(nodes_);
  spares<uint32_t>().give(order_);
}

void PathWalks::fill(const CoreDB& db, size_t final_walk, RawPath& p) const {
  const size_t n_hops = n_hops_;
  const auto& hw = hw_;
  const WalkEntry& last = hw[n_hops].walks[final_walk];
  p.nodes.resize(n_hops);
  p.edges.resize(n_hops);
  p.hop_key_index.resize(n_hops);
  if (with_keys_) p.path_keys.resize(last.key_count);
  const WalkEntry* e = &last;
  for (size_t h = n_hops; h-- > 0;) {
    const WalkEntry& parent = hw[h].walks[e->parent];
    p.nodes[h] = e->node;
    p.edges[h] = e->edge;
    p.hop_key_index[h] = e->key_count - 1;
    // A walk of depth 0 adds no slug: its node's is the one before.
    if (with_keys_ && e->key_count != parent.key_count) {
      size_t pos = e->key_count - 1;
      if (e->level != 0 && needs_var_path_) {
        // The walked chain of the hop, its end first.
        const auto& levels = hw[h + 1].levels;
        size_t idx = e->chain;
        for (uint32_t lvl = e->level; lvl >= 1; --lvl) {
          const LevelEntry& le = levels[lvl - 1][idx];
          p.path_keys[pos--] = slug_of(db, le.node);
          idx = le.prev;
        }
      } else {
        p.path_keys[pos] = slug_of(db, e->node);
      }
    }
    e = &parent;
  }
  p.start = e->node;
  if (with_keys_) p.path_keys[0] = slug_of(db, p.start);
}

std::vector<RawPath> PathWalks::materialise(const CoreDB& db,
                                            std::span<const uint32_t> which) const {
  std::vector<RawPath> result(which.size());
  for (size_t i = 0; i < which.size(); ++i) fill(db, which[i], result[i]);
  return result;
}

std::vector<RawPath> PathWalks::materialise_all(const CoreDB& db) const {
  std::vector<RawPath> result(size());
  for (size_t i = 0; i < result.size(); ++i) fill(db, i, result[i]);
  return result;
}

Result<std::vector<RawPath>> collect_raw_paths_opts(const CoreDB& db,
                                                    std::span<const uint64_t> starts,
                                                    std::span<const HopSpec> hops,
                                                    const CollectOptions& opts,
                                                    MatchBudget& budget) {
  auto walked = walk_paths(db, starts, hops, opts, budget);
  if (!walked.ok()) return walked.error();
  return walked.value().materialise_all(db);
}

std::vector<RawPath> reverse_anchor_paths(const CoreDB& db, std::span<const uint64_t> starts,
                                          const HopSpec& h, const Cond& anchor) {
  std::vector<RawPath> out;
  if (starts.empty()) return out;
  const std::vector<uint64_t> dests =
      resolve_match_start(db, MatchStart::keyed(*h.dest_collection, anchor.literal().str()));
  if (dests.empty()) return out;
  absl::flat_hash_set<uint64_t> start_set(starts.begin(), starts.end());
  // Depth 0 first: a destination that is a start ends a walk there.
  if (h.min_depth == 0) {
    for (const uint64_t dest : dests) {
      const NodeData* dnd = db.node_data(dest);
      if (!dnd || !start_set.contains(dest)) continue;
      RawPath& p = out.emplace_back();
      p.nodes.push_back(dest);
      p.edges.emplace_back();
      p.path_keys.push_back(dnd->slug);
      p.hop_key_index.push_back(0);
      p.start = dest;
    }
  }
  if (h.max_depth == 0) return out;
  for (const uint64_t dest : dests) {
    const NodeData* dnd = db.node_data(dest);
    if (!dnd) continue;
    for (const Edge& e : db.edge_store().reverse(dest)) {
      if (h.type_hash != 0 && e.type_id != h.type_hash) continue;
      if (!start_set.contains(e.other)) continue;
      const NodeData* snd = db.node_data(e.other);
      if (!snd) continue;
      RawPath& p = out.emplace_back();
      p.nodes.push_back(dest);
      // As the source's outgoing list holds it.
      p.edges.push_back(Edge{dest, e.type_id, e.meta_id});
      p.path_keys.push_back(snd->slug);
      p.path_keys.push_back(dnd->slug);
      p.hop_key_index.push_back(1);
      p.start = e.other;
    }
  }
  return out;
}

}  // namespace tolvane::query
