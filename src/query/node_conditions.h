// The literal conditions of a MATCH pattern on one pattern variable, tested
// on a node's stored record while the walks are made.
//
// A node passes when every condition holds on its record's top-level
// members (CmpOp::apply; a missing member counts as null); a node whose
// record cannot be read or holds no object fails. This is the payload test
// the b-tree indexes agree with (see filter_raw_by_dest_where), so testing
// a walk's node as soon as the walk reaches it gives the same paths as
// testing the finished paths, and walks that fail are never extended.
//
// holds_at answers from the fields' columns (CoreDB::field_column) by dense
// number once by_columns has found them, reading a record only where a
// column leaves the value to it; before, it reads the records (which the
// columns count toward building themselves).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/core_db.h"
#include "query/match_filters.h"
#include "sql/match_parse.h"

namespace tolvane::inline query {

class NodeConditions {
 public:
  // conds: conditions with a literal value, all on one variable.
  NodeConditions(const CoreDB& db, std::vector<const DestWhere*> conds);

  bool empty() const { return conds_.empty(); }
  // Whether every condition holds on the node's record.
  bool holds(uint64_t id, const NodeData& nd) { return holds(id, nd, shown(nd)); }
  // The same with the record's bytes as shown(nd) gave them.
  bool holds(uint64_t id, const NodeData& nd, std::optional<std::string_view> bytes);
  // The same for the node of dense number d (id: its id).
  bool holds_at(uint32_t d, uint64_t id);
  // Whether every condition holds on the record of each node ids[i] (nds[i]
  // its node record), into pass[i]: the records are read in payload order,
  // the first bytes of all of them asked for before the first test, so that
  // the reads overlap.
  void holds_each(std::span<const uint64_t> ids, std::span<const NodeData* const> nds,
                  std::vector<uint8_t>& pass);
  // Whether holds_at reads the columns (it then needs no node record);
  // `upcoming`: about how many nodes the caller is about to test.
  bool by_columns(uint64_t upcoming);
  // The node's stored bytes in place; none when the store does not hold
  // them in memory (holds then reads them).
  std::optional<std::string_view> shown(const NodeData& nd) const;

 private:
  bool test(uint64_t id, const NodeData& nd, std::optional<std::string_view> bytes);

  const CoreDB& db_;
  std::vector<const DestWhere*> conds_;
  std::vector<const FieldColumn*> columns_;  // by condition, once in use
  uint64_t record_tests_ = 0;                // records read
  uint64_t reported_ = 0;                    // reads reported to the columns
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
                                     std::span<const DestWhere> conds);
// The same with the pattern's var index (match_var_index) at hand.
PatternConditions pattern_conditions(const CoreDB& db, std::span<const HopSpec> hops,
                                     const MatchVarIndex& var_index,
                                     std::span<const DestWhere> conds);

}  // namespace tolvane::query
