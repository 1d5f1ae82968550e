#include "query/match_paths.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "query/dense_visited.h"
#include "query/hop_label.h"
#include "query/node_conditions.h"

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

// Walks of one single-step hop, at most `limit` of them. Returns false when
// the budget is spent. With `nds`, the node record of every walk made is
// appended to it; with `test`, only walks whose node passes it are made;
// with `seen`, only walks to a node not in it (which the walk then adds).
bool single_step(const CoreDB& db, const DenseGraph& g, const HopSpec& h,
                 const std::vector<WalkEntry>& prev, uint64_t limit, MatchBudget& budget,
                 std::vector<WalkEntry>& out, std::vector<const NodeData*>* nds,
                 NodeConditions* test, DenseVisited* seen) {
  const HopLabel label(g, h);
  // Conditions answered from columns need no node record.
  const bool columns = test && test->by_columns(0);
  const bool records = (test && !columns) || nds;
  // One walk's admitted edges at a time: with node records to read, their
  // lookups are all started before the first is made, so that they overlap.
  // Most nodes have few edges: those stay off the heap.
  absl::InlinedVector<Step, 16> admitted;
  for (size_t w = 0; w < prev.size(); ++w) {
    admitted.erase(admitted.begin(), admitted.end());  // keeps its room (clear frees it)
    db.for_each_dense_edge(prev[w].dense, h.backward, h.type_hash, [&](const Step& st) {
      if (st.node == DenseGraph::kNoNode || !label.admits(g, st.node)) return true;
      if (records) db.prefetch_node_data(g.id(st.node));
      admitted.push_back(st);
      return true;
    });
    // At most one walk per admitted edge: room made once per walk, doubling.
    if (const size_t need = out.size() + admitted.size(); need > out.capacity()) {
      out.reserve(std::max(need, 2 * out.capacity()));
    }
    for (const Step& st : admitted) {
      // A node's test gives one verdict for every walk reaching it.
      if (seen && !seen->insert(st.node)) continue;
      if (!budget.charge(1)) return false;
      const uint64_t id = g.id(st.node);
      if (columns) {
        if (!test->holds_at(st.node, id)) continue;
      } else if (records) {
        const NodeData* nd = db.node_data(id);
        if (test && !test->holds(id, *nd)) continue;
        if (nds) nds->push_back(nd);
      }
      WalkEntry& n = out.emplace_back();
      n.parent = w;
      n.node = id;
      n.dense = st.node;
      n.edge = Edge{id, st.type, st.meta_id};
      n.key_count = prev[w].key_count + 1;
      if (out.size() >= limit) return true;
    }
  }
  return true;
}

// Drops the walks whose node fails the conditions (nds[i]: the node record
// of walks[i]), keeping the order; the records are read as holds_each reads
// them, so that the reads overlap.
void keep_passing(NodeConditions& test, std::vector<WalkEntry>& walks,
                  const std::vector<const NodeData*>& nds) {
  const size_t n = walks.size();
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = walks[i].node;
  std::vector<uint8_t> pass;
  test.holds_each(ids, nds, pass);
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!pass[i]) continue;
    if (w != i) walks[w] = walks[i];
    ++w;
  }
  walks.resize(w);
}

// Walks of one variable-length hop, level by level, at most `limit` of them
// once past the minimum depth. Returns false when the budget is spent.
// With `merge`, the hop keeps one walk per node and each level one
// frontier entry per node (CollectOptions::merge_hops).
bool var_length(const CoreDB& db, const DenseGraph& g, const HopSpec& h, NodeConditions* test,
                const std::vector<WalkEntry>& prev, bool needs_var_path, uint64_t limit,
                bool merge, MatchBudget& budget, HopWalks& out) {
  const HopLabel label(g, h);
  if (test) test->by_columns(prev.size());
  std::optional<DenseVisited> level_seen, end_seen;
  if (merge) {
    level_seen.emplace(db);
    end_seen.emplace(db);
  }
  // With needs_var_path every level stays (out.levels) for the walked
  // chains; otherwise two buffers alternate.
  std::vector<LevelEntry> seed, spare, next;
  seed.reserve(prev.size());
  for (size_t w = 0; w < prev.size(); ++w) {
    seed.push_back({w, prev[w].node, prev[w].dense, kNone, true});
  }
  const std::vector<LevelEntry>* frontier = &seed;
  const uint32_t min_depth = std::max<uint32_t>(h.min_depth, 1);
  for (uint32_t d = 1; d <= h.max_depth; ++d) {
    next.clear();
    if (level_seen) level_seen->clear();
    bool ok = true;
    for (size_t f = 0; f < frontier->size() && ok; ++f) {
      const LevelEntry& from = (*frontier)[f];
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
    if (hop_is_single_step(hops[i])) {
      // Conditions are tested on the hop's walks together, for reads that
      // overlap; under a stop each walk is tested as it is made, so that
      // the walk stops at the first passing ones.
      std::vector<const NodeData*> nds;
      std::vector<WalkEntry>& made = hw[i + 1].walks;
      // Tests ahead: about one per edge of the walks so far.
      const uint64_t degree = g.table_edges() / std::max<size_t>(1, db.node_count());
      const uint64_t upcoming = test ? prev.size() * std::max<uint64_t>(1, degree) : 0;
      const bool batch = test && stop == UINT64_MAX && !test->by_columns(upcoming);
      std::optional<DenseVisited> seen;
      if (merge) seen.emplace(db);
      if (!single_step(db, g, hops[i], prev, stop, budget, made, batch ? &nds : nullptr,
                       batch ? nullptr : test, seen ? &*seen : nullptr)) {
        return budget.error();
      }
      if (batch) keep_passing(*test, made, nds);
    } else if (!var_length(db, g, hops[i], test, prev, opts.needs_var_path, stop, merge, budget,
                           hw[i + 1])) {
      return budget.error();
    }
  }

  // The node table: each final walk's parents back to its seed.
  const size_t n_hops = hops.size();
  const std::vector<WalkEntry>& finals = hw[n_hops].walks;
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
  return out;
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
    p.nodes[h] = e->node;
    p.edges[h] = e->edge;
    p.hop_key_index[h] = e->key_count - 1;
    if (with_keys_) {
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
    e = &hw[h].walks[e->parent];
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

std::optional<std::vector<RawPath>> try_reverse_anchor(const CoreDB& db,
                                                       std::span<const uint64_t> starts,
                                                       std::span<const HopSpec> hops,
                                                       std::span<const DestWhere> conditions) {
  if (hops.size() != 1) return std::nullopt;
  const HopSpec& h = hops[0];
  if (h.max_depth != 1 || h.backward || !h.dest_collection) return std::nullopt;
  const DestWhere* anchor = nullptr;
  for (const DestWhere& c : conditions) {
    if (c.var == h.dest_var && c.field == "_key" && c.op == CmpOp::Eq &&
        c.value.kind == WhereValue::Kind::Literal && c.value.literal.is_string()) {
      anchor = &c;
      break;
    }
  }
  if (!anchor) return std::nullopt;

  std::vector<RawPath> out;
  if (starts.empty()) return out;
  const std::vector<uint64_t> dests =
      resolve_match_start(db, MatchStart::keyed(*h.dest_collection, anchor->value.literal.str()));
  if (dests.empty()) return out;
  absl::flat_hash_set<uint64_t> start_set(starts.begin(), starts.end());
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
