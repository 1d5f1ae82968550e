#include "query/dest_counts.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <absl/container/flat_hash_map.h>

namespace tolvane::inline query {

namespace {

// Marks, in Frontier::at, a node met at this level whose node is gone.
constexpr uint32_t kGone = std::numeric_limits<uint32_t>::max();

// Nodes with their counts in order of first appearance, and where each is.
struct Frontier {
  std::vector<DestCount> entries;
  absl::flat_hash_map<uint64_t, uint32_t> at;

  void clear() {
    entries.clear();
    at.clear();
  }
  // Adds count to node (appended when new). False when the sum overflows.
  bool add(uint64_t node, uint64_t count, bool& fresh) {
    auto [it, inserted] = at.try_emplace(node, static_cast<uint32_t>(entries.size()));
    fresh = inserted;
    if (inserted) {
      entries.push_back({node, count});
      return true;
    }
    uint64_t& c = entries[it->second].count;
    return !__builtin_add_overflow(c, count, &c);
  }
};

enum class Step : uint8_t { Ok, Overflow, Budget };

// The frontiers of one walk through the hops, kept between calls so that
// counting from many single starts reuses their storage.
struct Walker {
  const CoreDB& db;
  MatchBudget& budget;
  Frontier total, level, next;
  // Nodes looked up so far (nullptr: gone); far smaller than the node map,
  // so repeated lookups across levels and starts stay in cache.
  absl::flat_hash_map<uint64_t, const NodeData*> known;

  const NodeData* node(uint64_t id) {
    auto [it, fresh] = known.try_emplace(id, nullptr);
    if (fresh) it->second = db.node_data(id);
    return it->second;
  }

  // Walks the hops from `current` (every entry an existing node); on Ok,
  // `current` holds the last hop's destinations with their counts.
  Step run(Frontier& current, std::span<const HopSpec> hops) {
    // Walking frontiers are visited in order of first appearance and each
    // node's edges in store order, so a node's first appearance in the next
    // level is its first walk there; a hop's total takes levels shallowest
    // first, as the enumeration orders a variable-length hop.
    for (const HopSpec& h : hops) {
      total.clear();
      const uint32_t min_depth = std::max<uint32_t>(h.min_depth, 1);
      const Frontier* from = &current;
      for (uint32_t d = 1; d <= h.max_depth && !from->entries.empty(); ++d) {
        next.clear();
        for (const DestCount& f : from->entries) {
          EdgeRange range = h.backward ? db.rev_edges(f.node) : db.fwd_edges(f.node);
          for (const Edge& e : range) {
            if (h.type_hash != 0 && e.type_id != h.type_hash) continue;
            // A node's existence is looked up once per level, when first met.
            auto [it, fresh] = next.at.try_emplace(e.other, uint32_t(next.entries.size()));
            if (fresh) {
              if (!node(e.other)) {
                it->second = kGone;
                continue;
              }
              if (!budget.charge(1)) return Step::Budget;
              next.entries.push_back({e.other, f.count});
            } else if (it->second != kGone) {
              uint64_t& c = next.entries[it->second].count;
              if (__builtin_add_overflow(c, f.count, &c)) return Step::Overflow;
            }
          }
        }
        if (d >= min_depth && h.max_depth == 1) {
          // One level: the hop's total is this level, no merging needed
          // (only the entries of a hop's total are read afterwards).
          std::swap(total, next);
          if (h.dest_collection) {
            std::erase_if(total.entries, [&](const DestCount& n) {
              return node(n.node)->collection != *h.dest_collection;
            });
          }
        } else if (d >= min_depth) {
          for (const DestCount& n : next.entries) {
            if (h.dest_collection && node(n.node)->collection != *h.dest_collection) {
              continue;
            }
            bool fresh = false;
            if (!total.add(n.node, n.count, fresh)) return Step::Overflow;
          }
        }
        if (d == h.max_depth) break;
        std::swap(level, next);
        from = &level;
      }
      std::swap(current, total);
      if (current.entries.empty()) break;
    }
    return Step::Ok;
  }

  Error error(Step s) const { return s == Step::Budget ? budget.error() : path_count_overflow(); }
};

}  // namespace

Error path_count_overflow() { return Error::sql("path count exceeds 2^64-1"); }

Result<std::vector<DestCount>> collect_final_dest_counts(const CoreDB& db,
                                                         std::span<const uint64_t> starts,
                                                         std::span<const HopSpec> hops,
                                                         MatchBudget& budget) {
  Frontier current;
  if (starts.empty() || hops.empty()) return current.entries;
  for (uint64_t s : starts) {
    if (!db.node_data(s) || current.at.contains(s)) continue;
    bool fresh = false;
    current.add(s, 1, fresh);
    if (!budget.charge(1)) return budget.error();
  }
  Walker w{db, budget, {}, {}, {}, {}};
  if (Step s = w.run(current, hops); s != Step::Ok) return w.error(s);
  return std::move(current.entries);
}

Result<uint64_t> count_all_paths(const CoreDB& db, std::span<const uint64_t> starts,
                                 std::span<const HopSpec> hops, MatchBudget& budget) {
  if (starts.empty() || hops.empty()) return uint64_t(0);
  const HopSpec& last = hops.back();
  if (last.max_depth != 1) {
    auto counts = collect_final_dest_counts(db, starts, hops, budget);
    if (!counts.ok()) return counts.error();
    uint64_t total = 0;
    for (const DestCount& c : counts.value()) {
      if (__builtin_add_overflow(total, c.count, &total)) return path_count_overflow();
    }
    return total;
  }
  // A single-step last hop: each admitted edge of a frontier node ends
  // count walks; no per-destination map is needed.
  auto front = collect_final_dest_counts(db, starts, hops.first(hops.size() - 1), budget);
  if (!front.ok()) return front.error();
  std::vector<DestCount> seeds;
  if (hops.size() == 1) {
    absl::flat_hash_map<uint64_t, bool> seen;
    for (uint64_t s : starts) {
      if (!db.node_data(s) || !seen.try_emplace(s, true).second) continue;
      if (!budget.charge(1)) return budget.error();
      seeds.push_back({s, 1});
    }
  } else {
    seeds = std::move(front.value());
  }
  // Whether a far end ends a walk, looked up once per node: this map stays
  // in cache where the node map does not.
  absl::flat_hash_map<uint64_t, bool> ends;
  uint64_t total = 0;
  for (const DestCount& f : seeds) {
    EdgeRange range = last.backward ? db.rev_edges(f.node) : db.fwd_edges(f.node);
    uint64_t n = 0;
    for (const Edge& e : range) {
      if (last.type_hash != 0 && e.type_id != last.type_hash) continue;
      auto [it, fresh] = ends.try_emplace(e.other, false);
      if (fresh) {
        const NodeData* nd = db.node_data(e.other);
        it->second = nd && (!last.dest_collection || nd->collection == *last.dest_collection);
      }
      n += it->second ? 1 : 0;
    }
    if (!budget.charge(1)) return budget.error();
    uint64_t walks = 0;
    if (__builtin_mul_overflow(n, f.count, &walks) ||
        __builtin_add_overflow(total, walks, &total)) {
      return path_count_overflow();
    }
  }
  return total;
}

Result<std::vector<DestCount>> collect_start_path_counts(const CoreDB& db,
                                                         std::span<const uint64_t> starts,
                                                         std::span<const HopSpec> hops,
                                                         MatchBudget& budget) {
  std::vector<DestCount> out;
  if (starts.empty() || hops.empty()) return out;
  absl::flat_hash_map<uint64_t, size_t> seen;
  Walker w{db, budget, {}, {}, {}, {}};
  Frontier current;
  for (uint64_t s : starts) {
    if (!db.node_data(s) || seen.contains(s)) continue;
    if (!budget.charge(1)) return budget.error();
    current.clear();
    bool fresh = false;
    current.add(s, 1, fresh);
    if (Step st = w.run(current, hops); st != Step::Ok) return w.error(st);
    uint64_t total = 0;
    for (const DestCount& c : current.entries) {
      if (__builtin_add_overflow(total, c.count, &total)) return path_count_overflow();
    }
    seen.emplace(s, out.size());
    if (total != 0) out.push_back({s, total});
  }
  return out;
}

namespace {

// One walk class of the tuple counting: the tuple of kept nodes so far (an
// id into TupleTrie), the node the walks stand on, and their number.
struct TupleWalk {
  uint32_t tuple = 0;
  uint64_t node = 0;
  uint64_t count = 0;
};

using TupleKey = std::pair<uint32_t, uint64_t>;

// Walk classes in order of first appearance, keyed by (tuple, node).
struct TupleFrontier {
  std::vector<TupleWalk> entries;
  absl::flat_hash_map<TupleKey, uint32_t> at;

  void clear() {
    entries.clear();
    at.clear();
  }
  // False when the sum overflows.
  bool add(uint32_t tuple, uint64_t node, uint64_t count, bool& fresh) {
    auto [it, inserted] = at.try_emplace(TupleKey{tuple, node}, uint32_t(entries.size()));
    fresh = inserted;
    if (inserted) {
      entries.push_back({tuple, node, count});
      return true;
    }
    uint64_t& c = entries[it->second].count;
    return !__builtin_add_overflow(c, count, &c);
  }
};

// Tuples as a trie: id 0 is the empty tuple, every other id one node
// appended to its parent's tuple.
struct TupleTrie {
  std::vector<std::pair<uint32_t, uint64_t>> nodes{{0, 0}};
  absl::flat_hash_map<TupleKey, uint32_t> index;

  uint32_t extend(uint32_t parent, uint64_t node) {
    auto [it, fresh] = index.try_emplace(TupleKey{parent, node}, uint32_t(nodes.size()));
    if (fresh) nodes.emplace_back(parent, node);
    return it->second;
  }
  std::vector<uint64_t> tuple(uint32_t id) const {
    std::vector<uint64_t> out;
    for (; id != 0; id = nodes[id].first) out.push_back(nodes[id].second);
    std::reverse(out.begin(), out.end());
    return out;
  }
};

}  // namespace

Result<std::vector<TupleCount>> collect_tuple_counts(const CoreDB& db,
                                                     std::span<const uint64_t> starts,
                                                     std::span<const HopSpec> hops,
                                                     const std::vector<bool>& keep,
                                                     bool keep_start, MatchBudget& budget) {
  std::vector<TupleCount> out;
  if (starts.empty() || hops.empty()) return out;
  absl::flat_hash_map<uint64_t, const NodeData*> known;
  auto node = [&](uint64_t id) {
    auto [it, fresh] = known.try_emplace(id, nullptr);
    if (fresh) it->second = db.node_data(id);
    return it->second;
  };
  TupleTrie trie;
  TupleFrontier current, total, level, next;
  for (uint64_t s : starts) {
    const uint32_t seed = keep_start ? trie.extend(0, s) : 0;
    if (!node(s) || current.at.contains(TupleKey{seed, s})) continue;
    if (!budget.charge(1)) return budget.error();
    bool fresh = false;
    current.add(seed, s, 1, fresh);
  }
  // The same level walk as the destination counts, with the tuple carried
  // in the key: classes are visited in order of their first walk and edges
  // in store order, so each class first appears with its first walk.
  for (size_t i = 0; i < hops.size(); ++i) {
    const HopSpec& h = hops[i];
    total.clear();
    const uint32_t min_depth = std::max<uint32_t>(h.min_depth, 1);
    const TupleFrontier* from = &current;
    for (uint32_t d = 1; d <= h.max_depth && !from->entries.empty(); ++d) {
      next.clear();
      for (const TupleWalk& f : from->entries) {
        EdgeRange range = h.backward ? db.rev_edges(f.node) : db.fwd_edges(f.node);
        for (const Edge& e : range) {
          if (h.type_hash != 0 && e.type_id != h.type_hash) continue;
          if (!node(e.other)) continue;
          bool fresh = false;
          if (!next.add(f.tuple, e.other, f.count, fresh)) return path_count_overflow();
          if (fresh && !budget.charge(1)) return budget.error();
        }
      }
      if (d >= min_depth) {
        for (const TupleWalk& n : next.entries) {
          if (h.dest_collection && node(n.node)->collection != *h.dest_collection) continue;
          bool fresh = false;
          if (!total.add(n.tuple, n.node, n.count, fresh)) return path_count_overflow();
        }
      }
      if (d == h.max_depth) break;
      std::swap(level, next);
      from = &level;
    }
    if (i < keep.size() && keep[i]) {
      // The hop's end joins the tuple; (tuple, node) is unique, so the
      // extended classes stay distinct and in order.
      for (TupleWalk& w : total.entries) w.tuple = trie.extend(w.tuple, w.node);
    }
    std::swap(current, total);
    current.at.clear();
    if (current.entries.empty()) break;
  }
  absl::flat_hash_map<uint32_t, size_t> at;
  std::vector<uint32_t> ids;
  for (const TupleWalk& w : current.entries) {
    auto [it, fresh] = at.try_emplace(w.tuple, out.size());
    if (fresh) {
      out.push_back({{}, 0});
      ids.push_back(w.tuple);
    }
    uint64_t& c = out[it->second].count;
    if (__builtin_add_overflow(c, w.count, &c)) return path_count_overflow();
  }
  for (size_t k = 0; k < out.size(); ++k) out[k].nodes = trie.tuple(ids[k]);
  return out;
}

}  // namespace tolvane::query
