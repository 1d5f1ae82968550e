#include "query/dest_counts.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_map.h>

namespace tolvane::inline query {

namespace {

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

  // Walking frontiers are visited in order of first appearance and each
  // node's edges in store order, so a node's first appearance in the next
  // level is its first walk there; a hop's total takes levels shallowest
  // first, as the enumeration orders a variable-length hop.
  Frontier total, level, next;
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
          if (!db.node_data(e.other)) continue;
          bool fresh = false;
          if (!next.add(e.other, f.count, fresh)) return path_count_overflow();
          if (fresh && !budget.charge(1)) return budget.error();
        }
      }
      if (d >= min_depth) {
        for (const DestCount& n : next.entries) {
          if (h.dest_collection) {
            const NodeData* nd = db.node_data(n.node);
            if (nd->collection != *h.dest_collection) continue;
          }
          bool fresh = false;
          if (!total.add(n.node, n.count, fresh)) return path_count_overflow();
        }
      }
      if (d == h.max_depth) break;
      std::swap(level, next);
      from = &level;
    }
    std::swap(current, total);
    if (current.entries.empty()) break;
  }
  return std::move(current.entries);
}

}  // namespace tolvane::query
