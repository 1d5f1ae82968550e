#include "query/dest_counts.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "query/dense_visited.h"
#include "query/hop_label.h"

namespace tolvane::inline query {

namespace {

using GraphStep = DenseGraph::Step;

// A hop's label as the counting walks test it: no test at all when the
// label's collection holds every stored node, since every node reached then
// passes it.
HopLabel counting_label(const CoreDB& db, const DenseGraph& g, const HopSpec& h) {
  HopLabel label(g, h);
  if (label.labelled && label.want != DenseGraph::kNone) {
    const IdList* members = db.collection_members(node_id_of(*h.dest_collection));
    if (members && members->size() == db.node_count()) label.labelled = false;
  }
  return label;
}

// A node by dense number and the walks that stand on it.
using DenseCount = DenseDestCount;

// Nodes with their counts in order of first appearance, and where each is.
struct Frontier {
  std::vector<DenseCount> entries;
  DenseSlots at;

  explicit Frontier(const CoreDB& db) : at(db.dense_limit()) {}
  void clear() {
    entries.clear();
    at.clear();
  }
  // Adds count to node (appended when new). False when the sum overflows.
  bool add(uint32_t node, uint64_t count, bool& fresh) {
    auto [slot, inserted] = at.try_emplace(node, static_cast<uint32_t>(entries.size()));
    fresh = inserted;
    if (inserted) {
      entries.push_back({node, count});
      return true;
    }
    uint64_t& c = entries[*slot].count;
    return !__builtin_add_overflow(c, count, &c);
  }
};

enum class Step : uint8_t { Ok, Overflow, Budget };

// The frontiers of one walk through the hops, kept between calls so that
// counting from many single starts reuses their storage.
struct Walker {
  const CoreDB& db;
  const DenseGraph& g;
  MatchBudget& budget;
  Frontier total, level, next;

  Walker(const CoreDB& db, const DenseGraph& g, MatchBudget& budget)
      : db(db), g(g), budget(budget), total(db), level(db), next(db) {}

  // Walks the hops from `current`; on Ok, `current` holds the last hop's
  // destinations with their counts.
  Step run(Frontier& current, std::span<const HopSpec> hops) {
    // Walking frontiers are visited in order of first appearance and each
    // node's edges in store order, so a node's first appearance in the next
    // level is its first walk there; a hop's total takes levels shallowest
    // first, as the enumeration orders a variable-length hop.
    for (const HopSpec& h : hops) {
      total.clear();
      const HopLabel label = counting_label(db, g, h);
      // Depth 0: the walks end where they stand, first.
      if (h.min_depth == 0) {
        for (const DenseCount& c : current.entries) {
          if (!label.admits(g, c.node)) continue;
          if (!budget.charge(1)) return Step::Budget;
          bool fresh = false;
          total.add(c.node, c.count, fresh);  // nodes of a frontier are distinct
        }
      }
      const uint32_t min_depth = std::max<uint32_t>(h.min_depth, 1);
      const Frontier* from = &current;
      for (uint32_t d = 1; d <= h.max_depth && !from->entries.empty(); ++d) {
        next.clear();
        Step failed = Step::Ok;
        // Each node's edges are asked for a few nodes ahead, where they
        // lie a few more ahead.
        constexpr size_t kAhead = 4;
        const std::vector<DenseCount>& walking = from->entries;
        for (size_t i = 0; i < std::min(2 * kAhead, walking.size()); ++i) {
          g.prefetch_offsets(walking[i].node, h.backward);
        }
        for (size_t i = 0; i < walking.size(); ++i) {
          if (i + 2 * kAhead < walking.size()) {
            g.prefetch_offsets(walking[i + 2 * kAhead].node, h.backward);
          }
          if (i + kAhead < walking.size()) g.prefetch_edges(walking[i + kAhead].node, h.backward);
          const DenseCount& f = walking[i];
          db.for_each_dense_edge(f.node, h.backward, h.type_hash, [&](const GraphStep& st) {
            if (st.node == DenseGraph::kNoNode) return true;
            auto [slot, fresh] = next.at.try_emplace(st.node, uint32_t(next.entries.size()));
            if (fresh) {
              if (!budget.charge(1)) {
                failed = Step::Budget;
                return false;
              }
              next.entries.push_back({st.node, f.count});
            } else {
              uint64_t& c = next.entries[*slot].count;
              if (__builtin_add_overflow(c, f.count, &c)) {
                failed = Step::Overflow;
                return false;
              }
            }
            return true;
          });
          if (failed != Step::Ok) return failed;
        }
        if (d >= min_depth && h.max_depth == 1 && h.min_depth != 0) {
          // One level: the hop's total is this level, no merging needed
          // (only the entries of a hop's total are read afterwards).
          std::swap(total, next);
          if (label.labelled) {
            std::erase_if(total.entries,
                          [&](const DenseCount& n) { return !label.admits(g, n.node); });
          }
        } else if (d >= min_depth) {
          for (const DenseCount& n : next.entries) {
            if (!label.admits(g, n.node)) continue;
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

// The walks' seeds: each start that is a stored node, once, in order.
Result<std::vector<DenseCount>> seeds_of(const CoreDB& db, std::span<const uint64_t> starts,
                                         MatchBudget& budget) {
  std::vector<DenseCount> out;
  DenseVisited seen(db);
  for (uint64_t s : starts) {
    const NodeData* nd = db.node_data(s);
    if (!nd || !seen.insert(*nd)) continue;
    if (!budget.charge(1)) return budget.error();
    out.push_back({nd->dense, 1});
  }
  return out;
}

}  // namespace

Error path_count_overflow() { return Error::sql("path count exceeds 2^64-1"); }

namespace {

// collect_final_dest_counts by dense number.
Result<std::vector<DenseCount>> final_counts(const CoreDB& db, const DenseGraph& g,
                                             std::span<const uint64_t> starts,
                                             std::span<const HopSpec> hops, MatchBudget& budget) {
  auto seeds = seeds_of(db, starts, budget);
  if (!seeds.ok()) return seeds.error();
  Frontier current(db);
  for (const DenseCount& s : seeds.value()) {
    bool fresh = false;
    current.add(s.node, 1, fresh);
  }
  Walker w(db, g, budget);
  if (Step s = w.run(current, hops); s != Step::Ok) return w.error(s);
  return std::move(current.entries);
}

// The walks of a frontier together.
Result<uint64_t> walks_of(std::span<const DenseCount> counts) {
  uint64_t total = 0;
  for (const DenseCount& c : counts) {
    if (__builtin_add_overflow(total, c.count, &total)) return path_count_overflow();
  }
  return total;
}

// The walks that a single-step hop adds to the frontier `front`: each
// admitted edge of a node ends its count walks, so a node adds its degree
// of the hop's type when the hop has no label; a range from 0 ends them
// once more where they stand, when the label admits the node.
Result<uint64_t> last_hop_walks(const CoreDB& db, const DenseGraph& g,
                                std::span<const DenseCount> front, const HopSpec& last,
                                MatchBudget& budget) {
  const HopLabel label = counting_label(db, g, last);
  uint64_t total = 0;
  // The frontier's nodes lie all over the graph: where each one's edges
  // lie is asked for a few nodes ahead of its use, then (unless the degree
  // alone answers) the edges themselves, half as far ahead.
  const bool reads_edges = label.labelled || last.type_hash != 0;
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < std::min(kAhead, front.size()); ++i) {
    g.prefetch_offsets(front[i].node, last.backward);
  }
  if (reads_edges) {
    for (size_t i = 0; i < std::min(kAhead / 2, front.size()); ++i) {
      g.prefetch_edges(front[i].node, last.backward);
    }
  }
  for (size_t i = 0; i < front.size(); ++i) {
    if (i + kAhead < front.size()) g.prefetch_offsets(front[i + kAhead].node, last.backward);
    if (reads_edges && i + kAhead / 2 < front.size()) {
      g.prefetch_edges(front[i + kAhead / 2].node, last.backward);
    }
    const DenseCount& f = front[i];
    uint64_t n = last.min_depth == 0 && label.admits(g, f.node);
    if (!label.labelled && last.type_hash == 0) {
      n += db.dense_degree(f.node, last.backward, 0);
    } else {
      // The type compared edge by edge, without a lookup of its number in
      // the tables per node.
      db.for_each_dense_edge(f.node, last.backward, 0, [&](const GraphStep& st) {
        n += st.node != DenseGraph::kNoNode && (last.type_hash == 0 || st.type == last.type_hash) &&
             label.admits(g, st.node);
        return true;
      });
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

// The walks of a single-step first hop, then a single-step last hop, from
// one start: the first hop's ends are gathered into a short list held in
// place (no frontier tables), with the walks, charges and errors of the
// frontier walk. `fits` is false (nothing charged) when the first hop
// ends at more nodes than the list holds.
Result<uint64_t> one_start_two_steps(const CoreDB& db, const DenseGraph& g, uint64_t start,
                                     const HopSpec& first, const HopSpec& last,
                                     MatchBudget& budget, bool& fits) {
  fits = true;
  const NodeData* nd = db.node_data(start);
  if (!nd) return uint64_t(0);
  constexpr size_t kShort = 32;
  DenseCount front[kShort];
  size_t n = 0;
  db.for_each_dense_edge(nd->dense, first.backward, first.type_hash, [&](const GraphStep& st) {
    if (st.node == DenseGraph::kNoNode) return true;
    for (size_t i = 0; i < n; ++i) {
      if (front[i].node == st.node) {
        ++front[i].count;
        return true;
      }
    }
    if (n == kShort) {
      fits = false;
      return false;
    }
    front[n++] = {st.node, 1};
    return true;
  });
  if (!fits) return uint64_t(0);
  // The start, then each node the first hop enters.
  if (!budget.charge(1 + n)) return budget.error();
  const HopLabel label = counting_label(db, g, first);
  if (label.labelled) {
    n = size_t(std::remove_if(front, front + n,
                              [&](const DenseCount& c) { return !label.admits(g, c.node); }) -
               front);
  }
  return last_hop_walks(db, g, std::span<const DenseCount>(front, n), last, budget);
}

}  // namespace

Result<std::vector<DestCount>> collect_final_dest_counts(const CoreDB& db,
                                                         std::span<const uint64_t> starts,
                                                         std::span<const HopSpec> hops,
                                                         MatchBudget& budget) {
  std::vector<DestCount> out;
  if (starts.empty() || hops.empty()) return out;
  const DenseGraph& g = db.dense_graph();
  auto counts = final_counts(db, g, starts, hops, budget);
  if (!counts.ok()) return counts.error();
  out.reserve(counts.value().size());
  for (const DenseCount& c : counts.value()) out.push_back({g.id(c.node), c.count});
  return out;
}

Result<uint64_t> count_all_paths(const CoreDB& db, std::span<const uint64_t> starts,
                                 std::span<const HopSpec> hops, MatchBudget& budget) {
  if (starts.empty() || hops.empty()) return uint64_t(0);
  const DenseGraph& g = db.dense_graph();
  const HopSpec& last = hops.back();
  if (last.max_depth != 1) {
    auto counts = final_counts(db, g, starts, hops, budget);
    if (!counts.ok()) return counts.error();
    return walks_of(counts.value());
  }
  // A single-step last hop: each admitted edge of a frontier node ends
  // count walks.
  if (starts.size() == 1 && hops.size() == 2 && hops[0].min_depth == 1 &&
      hops[0].max_depth == 1) {
    bool fits = false;
    auto counted = one_start_two_steps(db, g, starts[0], hops[0], last, budget, fits);
    if (fits) return counted;
  }
  if (starts.size() == 1 && hops.size() == 1) {
    // One start: its own frontier, held in place.
    const NodeData* nd = db.node_data(starts[0]);
    if (!nd) return uint64_t(0);
    if (!budget.charge(1)) return budget.error();
    const DenseCount seed{nd->dense, 1};
    return last_hop_walks(db, g, std::span<const DenseCount>(&seed, 1), last, budget);
  }
  auto front = hops.size() == 1 ? seeds_of(db, starts, budget)
                                : final_counts(db, g, starts, hops.first(hops.size() - 1), budget);
  if (!front.ok()) return front.error();
  return last_hop_walks(db, g, front.value(), last, budget);
}

Result<std::vector<DenseDestCount>> collect_final_dense_counts(const CoreDB& db,
                                                               std::span<const uint64_t> starts,
                                                               std::span<const HopSpec> hops,
                                                               MatchBudget& budget) {
  if (starts.empty() || hops.empty()) return std::vector<DenseDestCount>{};
  return final_counts(db, db.dense_graph(), starts, hops, budget);
}

Status for_each_start_dest_counts(const CoreDB& db, std::span<const uint32_t> starts,
                                  std::span<const HopSpec> hops, MatchBudget& budget,
                                  absl::FunctionRef<void(size_t, uint32_t, uint64_t)> each) {
  if (starts.empty() || hops.empty()) return {};
  const DenseGraph& g = db.dense_graph();
  Walker w(db, g, budget);
  Frontier current(db);
  const HopSpec& last = hops.back();
  const bool single_last = last.max_depth == 1;
  const HopLabel label = counting_label(db, g, last);
  for (size_t i = 0; i < starts.size(); ++i) {
    if (!budget.charge(1)) return budget.error();
    current.clear();
    bool fresh = false;
    current.add(starts[i], 1, fresh);
    if (!single_last) {
      if (Step st = w.run(current, hops); st != Step::Ok) return w.error(st);
      for (const DenseCount& c : current.entries) each(i, c.node, c.count);
      continue;
    }
    // The walks before the last hop, then (from depth 0) each node where
    // its walks stand, then each admitted edge of the last hop ends its
    // node's walks (a destination named once per edge).
    if (Step st = w.run(current, hops.first(hops.size() - 1)); st != Step::Ok) {
      return w.error(st);
    }
    if (last.min_depth == 0) {
      for (const DenseCount& f : current.entries) {
        if (label.admits(g, f.node)) each(i, f.node, f.count);
      }
    }
    for (const DenseCount& f : current.entries) {
      if (!budget.charge(1)) return budget.error();
      db.for_each_dense_edge(f.node, last.backward, last.type_hash, [&](const GraphStep& e) {
        if (e.node != DenseGraph::kNoNode && label.admits(g, e.node)) each(i, e.node, f.count);
        return true;
      });
    }
  }
  return {};
}

Result<std::vector<DestCount>> collect_start_path_counts(const CoreDB& db,
                                                         std::span<const uint64_t> starts,
                                                         std::span<const HopSpec> hops,
                                                         MatchBudget& budget) {
  std::vector<DestCount> out;
  if (starts.empty() || hops.empty()) return out;
  const DenseGraph& g = db.dense_graph();
  DenseVisited seen(db);
  Walker w(db, g, budget);
  Frontier current(db);
  const bool single_last = hops.back().max_depth == 1;
  for (uint64_t s : starts) {
    const NodeData* nd = db.node_data(s);
    if (!nd || !seen.insert(*nd)) continue;
    if (!budget.charge(1)) return budget.error();
    current.clear();
    bool fresh = false;
    current.add(nd->dense, 1, fresh);
    uint64_t total = 0;
    if (single_last) {
      // The walks before the last hop, then its degrees.
      if (Step st = w.run(current, hops.first(hops.size() - 1)); st != Step::Ok) {
        return w.error(st);
      }
      auto walks = last_hop_walks(db, g, current.entries, hops.back(), budget);
      if (!walks.ok()) return walks.error();
      total = walks.value();
    } else {
      if (Step st = w.run(current, hops); st != Step::Ok) return w.error(st);
      auto walks = walks_of(current.entries);
      if (!walks.ok()) return walks.error();
      total = walks.value();
    }
    if (total != 0) out.push_back({s, total});
  }
  return out;
}

namespace {

// One walk class of the tuple counting: the tuple of kept nodes so far (an
// id into TupleTrie), the node the walks stand on (its dense number), and
// their number.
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

namespace {

// collect_tuple_counts and collect_class_tuple_counts: classify, when
// given, names what a kept hop's node adds to the tuple (else its dense
// number).
Result<std::vector<TupleCount>> tuple_counts(
    const CoreDB& db, std::span<const uint64_t> starts, std::span<const HopSpec> hops,
    const std::vector<bool>& keep, bool keep_start,
    const absl::FunctionRef<uint32_t(size_t, uint32_t)>* classify, MatchBudget& budget) {
  std::vector<TupleCount> out;
  if (starts.empty() || hops.empty()) return out;
  const DenseGraph& g = db.dense_graph();
  // Walk classes and tuples hold dense numbers; the answer gives ids.
  TupleTrie trie;
  TupleFrontier current, total, level, next;
  for (uint64_t s : starts) {
    const NodeData* nd = db.node_data(s);
    if (!nd) continue;
    const uint32_t seed = keep_start ? trie.extend(0, nd->dense) : 0;
    if (current.at.contains(TupleKey{seed, nd->dense})) continue;
    if (!budget.charge(1)) return budget.error();
    bool fresh = false;
    current.add(seed, nd->dense, 1, fresh);
  }
  // The same level walk as the destination counts, with the tuple carried
  // in the key: classes are visited in order of their first walk and edges
  // in store order, so each class first appears with its first walk.
  for (size_t i = 0; i < hops.size(); ++i) {
    const HopSpec& h = hops[i];
    const HopLabel label = counting_label(db, g, h);
    total.clear();
    const uint32_t min_depth = std::max<uint32_t>(h.min_depth, 1);
    const bool kept = i < keep.size() && keep[i];
    if (classify && kept && i + 1 == hops.size() && h.max_depth <= 1) {
      // The last hop, single-step: (from depth 0) each class ends its
      // f.count walks where it stands, then each admitted edge ends f.count
      // walks whose tuple gains the class of the node reached; sum per
      // tuple.
      absl::flat_hash_map<uint32_t, size_t> at;
      std::optional<Error> failed;
      auto end_at = [&](const TupleWalk& f, uint32_t node) {
        const uint32_t t = trie.extend(f.tuple, (*classify)(i, node));
        auto [it, fresh] = at.try_emplace(t, out.size());
        if (fresh) {
          if (!budget.charge(1)) {
            failed = budget.error();
            return false;
          }
          out.push_back({{}, 0});
        }
        uint64_t& c = out[it->second].count;
        if (__builtin_add_overflow(c, f.count, &c)) {
          failed = path_count_overflow();
          return false;
        }
        return true;
      };
      if (h.min_depth == 0) {
        for (const TupleWalk& f : current.entries) {
          if (label.admits(g, uint32_t(f.node)) && !end_at(f, uint32_t(f.node))) return *failed;
        }
      }
      for (size_t k = 0; h.max_depth == 1 && k < current.entries.size(); ++k) {
        const TupleWalk& f = current.entries[k];
        db.for_each_dense_edge(uint32_t(f.node), h.backward, h.type_hash,
                               [&](const GraphStep& st) {
          if (st.node == DenseGraph::kNoNode || !label.admits(g, st.node)) return true;
          return end_at(f, st.node);
        });
        if (failed) return *failed;
      }
      for (const auto& [t, k] : at) out[k].nodes = trie.tuple(t);
      return out;
    }
    // Depth 0: the walk classes end where they stand, first.
    if (h.min_depth == 0) {
      for (const TupleWalk& f : current.entries) {
        if (!label.admits(g, uint32_t(f.node))) continue;
        bool fresh = false;
        if (!total.add(f.tuple, f.node, f.count, fresh)) return path_count_overflow();
      }
    }
    const TupleFrontier* from = &current;
    for (uint32_t d = 1; d <= h.max_depth && !from->entries.empty(); ++d) {
      next.clear();
      for (const TupleWalk& f : from->entries) {
        std::optional<Error> failed;
        db.for_each_dense_edge(uint32_t(f.node), h.backward, h.type_hash,
                               [&](const GraphStep& st) {
          if (st.node == DenseGraph::kNoNode) return true;
          bool fresh = false;
          if (!next.add(f.tuple, st.node, f.count, fresh)) {
            failed = path_count_overflow();
            return false;
          }
          if (fresh && !budget.charge(1)) {
            failed = budget.error();
            return false;
          }
          return true;
        });
        if (failed) return *failed;
      }
      if (d >= min_depth) {
        for (const TupleWalk& n : next.entries) {
          if (!label.admits(g, uint32_t(n.node))) continue;
          bool fresh = false;
          if (!total.add(n.tuple, n.node, n.count, fresh)) return path_count_overflow();
        }
      }
      if (d == h.max_depth) break;
      std::swap(level, next);
      from = &level;
    }
    if (kept) {
      // The hop's end joins the tuple; (tuple, node) is unique, so the
      // extended classes stay distinct and in order (with classes, classes
      // of walks that come to share a tuple and node are merged).
      if (!classify) {
        for (TupleWalk& w : total.entries) w.tuple = trie.extend(w.tuple, w.node);
      } else {
        next.clear();
        for (const TupleWalk& w : total.entries) {
          bool fresh = false;
          const uint32_t t = trie.extend(w.tuple, (*classify)(i, uint32_t(w.node)));
          if (!next.add(t, w.node, w.count, fresh)) return path_count_overflow();
        }
        std::swap(total, next);
      }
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
  for (size_t k = 0; k < out.size(); ++k) {
    out[k].nodes = trie.tuple(ids[k]);
    if (!classify) {
      for (uint64_t& n : out[k].nodes) n = g.id(uint32_t(n));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<TupleCount>> collect_tuple_counts(const CoreDB& db,
                                                     std::span<const uint64_t> starts,
                                                     std::span<const HopSpec> hops,
                                                     const std::vector<bool>& keep,
                                                     bool keep_start, MatchBudget& budget) {
  return tuple_counts(db, starts, hops, keep, keep_start, nullptr, budget);
}

Result<std::vector<TupleCount>> collect_class_tuple_counts(
    const CoreDB& db, std::span<const uint64_t> starts, std::span<const HopSpec> hops,
    const std::vector<bool>& keep, absl::FunctionRef<uint32_t(size_t, uint32_t)> classify,
    MatchBudget& budget) {
  return tuple_counts(db, starts, hops, keep, false, &classify, budget);
}

}  // namespace tolvane::query
