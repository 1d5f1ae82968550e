// The literal conditions of a MATCH pattern on one pattern variable, tested
// on a node's stored record while the walks are made.
//
// A node passes when every condition holds on its record's top-level
// members (compare in Pattern mode; a missing member counts as null); a
// node whose record cannot be read or holds no object fails. This is the
// payload test the b-tree indexes agree with (see filter_raw_by_dest_where),
// so testing a walk's node as soon as the walk reaches it gives the same
// paths as testing the finished paths, and walks that fail are never
// extended.
//
// holds_at answers from the fields' columns (CoreDB::field_column) by dense
// number, reading a record only where a column leaves the value to it; the
// first use of a field builds its column.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "query/match_filters.h"

namespace tolvane::inline query {

class NodeConditions {
 public:
  // conds: conditions with a literal value, all on one variable.
  NodeConditions(const CoreDB& db, std::vector<const Cond*> conds);

  bool empty() const { return conds_.empty(); }
  // Whether every condition holds on the node's record.
  bool holds(uint64_t id, const NodeData& nd) { return holds(id, nd, shown(nd)); }
  // The same with the record's bytes as shown(nd) gave them.
  bool holds(uint64_t id, const NodeData& nd, std::optional<std::string_view> bytes);
  // The same for the node of dense number d (id: its id), from the columns
  // (after by_columns).
  bool holds_at(uint32_t d, uint64_t id);
  // Finds the fields' columns for holds_at; false when there are no
  // conditions.
  bool by_columns();
  // Asks for the columns' entries of dense number d ahead of holds_at
  // (after by_columns).
  void prefetch(uint32_t d) const {
    for (const FieldColumn* c : columns_) c->prefetch(d);
  }
  // The node's stored bytes in place; none when the store does not hold
  // them in memory (holds then reads them).
  std::optional<std::string_view> shown(const NodeData& nd) const;

 private:
  bool test(uint64_t id, const NodeData& nd, std::optional<std::string_view> bytes);

  const CoreDB& db_;
  std::vector<const Cond*> conds_;
  std::vector<const FieldColumn*> columns_;  // by condition, once in use
  // By condition: the integer its literal equals, if any (integer values
  // are then compared in line).
  std::vector<std::optional<int64_t>> whole_;
  // Verdicts of large records, which a walk may meet many times.
  absl::flat_hash_map<uint64_t, bool> memo_;
  std::string scratch_;
};

// The conditions of a pattern by the position they test: [0] the start
// variable, [i + 1] the node where hop i ends; nullptr where none applies.
// Only conditions with a literal value on the start or a hop variable are
// taken (conditions on edge variables are tested on binding rows).
struct PatternConditions {
  std::vector<NodeConditions> owned;
  std::vector<NodeConditions*> at;  // hops + 1 entries, or none
};
PatternConditions pattern_conditions(const CoreDB& db, std::span<const HopSpec> hops,
                                     const std::optional<std::string>& start_var,
                                     std::span<const Cond> conds);
// The same with the pattern's var index (match_var_index) at hand.
PatternConditions pattern_conditions(const CoreDB& db, std::span<const HopSpec> hops,
                                     const MatchVarIndex& var_index,
                                     std::span<const Cond> conds);

}  // namespace tolvane::query
