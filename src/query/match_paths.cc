#include "query/match_paths.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>

namespace tolvane::inline query {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// One walk after a hop (or a seed before the first hop). Walks point at the
// walk they extend instead of copying it, so a hop costs one small entry per
// walk whatever the path length.
struct WalkEntry {
  size_t parent = kNone;  // index into the previous hop's walks
  uint64_t node = 0;      // where the walk stands
  Edge edge;              // single-step hop: the edge walked
  uint64_t key_count = 1;  // slugs accounted for, start included
  // needs_var_path, variable-length hop: the level (from 1) and index of the
  // frontier entry this walk ended with, the head of its walked chain.
  uint32_t level = 0;
  size_t chain = 0;
};

// One frontier entry of a variable-length hop.
struct LevelEntry {
  size_t origin = 0;  // index of the walk the hop extends
  uint64_t node = 0;
  size_t prev = kNone;  // index in the previous level (walked chain)
  bool labelled = true;  // the node may end the hop
};

struct HopWalks {
  std::vector<WalkEntry> walks;
  std::vector<std::vector<LevelEntry>> levels;  // kept only with needs_var_path
};

bool in_label(const HopSpec& h, const NodeData& nd) {
  return !h.dest_collection || nd.collection == *h.dest_collection;
}

// Calls f(edge, other end's NodeData) for every edge the hop admits from n,
// in edge-store order, until f answers false.
template <class F>
void for_each_admitted(const CoreDB& db, uint64_t n, const HopSpec& h, F&& f) {
  EdgeRange range = h.backward ? db.rev_edges(n) : db.fwd_edges(n);
  for (const Edge& e : range) {
    if (h.type_hash != 0 && e.type_id != h.type_hash) continue;
    const NodeData* nd = db.node_data(e.other);
    if (!nd) continue;
    if (!f(e, *nd)) return;
  }
}

std::string_view slug_of(const CoreDB& db, uint64_t id) {
  const NodeData* nd = db.node_data(id);
  return nd ? std::string_view(nd->slug) : std::string_view();
}

// Walks of one single-step hop. Returns false when the budget is spent.
bool single_step(const CoreDB& db, const HopSpec& h, const std::vector<WalkEntry>& prev,
                 std::optional<uint64_t> stop_after, MatchBudget& budget,
                 std::vector<WalkEntry>& out) {
  bool ok = true, stop = false;
  for (size_t w = 0; w < prev.size() && ok && !stop; ++w) {
    for_each_admitted(db, prev[w].node, h, [&](const Edge& e, const NodeData& nd) {
      if (!in_label(h, nd)) return true;
      if (!budget.charge(1)) return ok = false;
      WalkEntry& n = out.emplace_back();
      n.parent = w;
      n.node = e.other;
      n.edge = e;
      n.key_count = prev[w].key_count + 1;
      if (stop_after && out.size() >= *stop_after) stop = true;
      return !stop;
    });
  }
  return ok;
}

// Walks of one variable-length hop, level by level. Returns false when the
// budget is spent.
bool var_length(const CoreDB& db, const HopSpec& h, const std::vector<WalkEntry>& prev,
                bool needs_var_path, std::optional<uint64_t> stop_after, MatchBudget& budget,
                HopWalks& out) {
  // With needs_var_path every level stays (out.levels) for the walked
  // chains; otherwise two buffers alternate.
  std::vector<LevelEntry> seed, spare, next;
  seed.reserve(prev.size());
  for (size_t w = 0; w < prev.size(); ++w) seed.push_back({w, prev[w].node, kNone, true});
  const std::vector<LevelEntry>* frontier = &seed;
  const uint32_t min_depth = std::max<uint32_t>(h.min_depth, 1);
  for (uint32_t d = 1; d <= h.max_depth; ++d) {
    next.clear();
    bool ok = true;
    for (size_t f = 0; f < frontier->size() && ok; ++f) {
      const LevelEntry& from = (*frontier)[f];
      for_each_admitted(db, from.node, h, [&](const Edge& e, const NodeData& nd) {
        if (!budget.charge(needs_var_path ? d : 1)) return ok = false;
        next.push_back({from.origin, e.other, f, in_label(h, nd)});
        return true;
      });
    }
    if (!ok) return false;
    bool done = next.empty() || d == h.max_depth;
    if (d >= min_depth) {
      for (size_t j = 0; j < next.size(); ++j) {
        if (!next[j].labelled) continue;
        if (!budget.charge(1)) return false;
        const WalkEntry& from = prev[next[j].origin];
        WalkEntry& n = out.walks.emplace_back();
        n.parent = next[j].origin;
        n.node = next[j].node;
        n.key_count = from.key_count + (needs_var_path ? d : 1);
        n.level = d;
        n.chain = j;
      }
      if (stop_after && out.walks.size() >= *stop_after) {
        out.walks.resize(*stop_after);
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

std::vector<uint64_t> resolve_match_start(const CoreDB& db, uint8_t kind, uint64_t id) {
  std::vector<uint64_t> out;
  if (kind == 0) {
    if (db.node_data(id)) out.push_back(id);
  } else if (kind == 1) {
    if (const IdList* members = db.collection_members(id)) {
      out.reserve(members->size());
      for (uint64_t m : *members) out.push_back(m);
    }
  } else {
    out = db.all_hashes();
    std::sort(out.begin(), out.end());
  }
  return out;
}

Result<std::vector<RawPath>> collect_raw_paths_opts(const CoreDB& db,
                                                    std::span<const uint64_t> starts,
                                                    std::span<const HopSpec> hops,
                                                    const CollectOptions& opts,
                                                    MatchBudget& budget) {
  std::vector<RawPath> result;
  if (starts.empty() || hops.empty()) return result;
  if (opts.stop_after && *opts.stop_after == 0) return result;

  // hw[0]: the seeds; hw[i + 1]: the walks after hop i.
  std::vector<HopWalks> hw(hops.size() + 1);
  hw[0].walks.reserve(starts.size());
  for (uint64_t s : starts) {
    if (!db.node_data(s)) continue;
    if (!budget.charge(1)) return budget.error();
    WalkEntry& w = hw[0].walks.emplace_back();
    w.node = s;
  }
  for (size_t i = 0; i < hops.size(); ++i) {
    const bool last = i + 1 == hops.size();
    const std::optional<uint64_t> stop = last ? opts.stop_after : std::nullopt;
    const std::vector<WalkEntry>& prev = hw[i].walks;
    if (prev.empty()) return result;
    bool ok = hop_is_single_step(hops[i])
                  ? single_step(db, hops[i], prev, stop, budget, hw[i + 1].walks)
                  : var_length(db, hops[i], prev, opts.needs_var_path, stop, budget, hw[i + 1]);
    if (!ok) return budget.error();
  }

  // Each final walk becomes a path by following its parents back to its seed.
  const size_t n_hops = hops.size();
  const std::vector<WalkEntry>& finals = hw[n_hops].walks;
  result.resize(finals.size());
  for (size_t f = 0; f < finals.size(); ++f) {
    RawPath& p = result[f];
    p.nodes.resize(n_hops);
    p.edges.resize(n_hops);
    p.hop_key_index.resize(n_hops);
    if (opts.with_keys) p.path_keys.resize(finals[f].key_count);
    const WalkEntry* e = &finals[f];
    for (size_t h = n_hops; h-- > 0;) {
      p.nodes[h] = e->node;
      p.edges[h] = e->edge;
      p.hop_key_index[h] = e->key_count - 1;
      if (opts.with_keys) {
        size_t pos = e->key_count - 1;
        if (e->level != 0 && opts.needs_var_path) {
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
    if (opts.with_keys) p.path_keys[0] = slug_of(db, p.start);
  }
  return result;
}

std::optional<std::vector<RawPath>> try_reverse_anchor(const CoreDB& db,
                                                       std::span<const uint64_t> starts,
                                                       std::span<const HopSpec> hops,
                                                       std::span<const DestWhere> conditions) {
  if (hops.size() != 1) return std::nullopt;
  const HopSpec& h = hops[0];
  if (h.max_depth != 1 || h.backward) return std::nullopt;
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
  const std::string& key = anchor->value.literal.str();
  const std::string slug = h.dest_collection ? *h.dest_collection + "/" + key : key;
  const uint64_t dest = node_id_of(slug);
  const NodeData* dnd = db.node_data(dest);
  if (!dnd || !in_label(h, *dnd) || starts.empty()) return out;
  absl::flat_hash_set<uint64_t> start_set(starts.begin(), starts.end());
  for (const Edge& e : db.rev_edges(dest)) {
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
  return out;
}

}  // namespace tolvane::query
