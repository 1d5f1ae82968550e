// Filters over enumerated MATCH paths:
//  - filter_raw_by_dest_where: the pattern conditions (v.field op literal)
//    on the nodes bound to hop variables (and to the start variable when the
//    caller maps it), answered from each node's own collection's b-tree
//    index where one exists, the rest from payloads read in one pass in
//    payload-offset order. Both answers are compare in Pattern mode
//    (a missing member counts as null in = and !=), so an index never
//    changes an answer;
//  - filter_raw_by_func_filters: BM25(v.f, 'q') op x and ST_DWITHIN(v, ...)
//    on the node bound to each filter's variable;
//  - eval_path_predicate: ANY/ALL/NONE/SINGLE over the nodes of a path, and
//    path_node_test, its test of one node.
// All keep the order of what they are given and drop what fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "query/match_paths.h"
#include "query/match_var_index.h"

namespace tolvane::inline query {

// The position of the start variable in a MatchVarIndex: RawPath::start.
inline constexpr size_t kStartVarPos = std::numeric_limits<size_t>::max();

// The var index of a hop chain: each hop's dest_var -> its position (a later
// hop of the same name wins); the start variable, when given, -> kStartVarPos.
MatchVarIndex match_var_index(std::span<const HopSpec> hops,
                              const std::optional<std::string>& start_var);

// The paths on which every condition holds. A condition whose variable is
// not in var_index passes; one whose value is a reference (WITH stages)
// passes. A node without a payload, or whose payload is not an object,
// fails every condition on it.
std::vector<RawPath> filter_raw_by_dest_where(const CoreDB& db, std::vector<RawPath> paths,
                                              std::span<const Cond> conditions,
                                              const MatchVarIndex& var_index);

// The paths on which every function filter (a Bm25Filter or StDWithin leaf)
// holds. The node tested is the one bound to the filter's variable (looked
// up in var_index); a filter without a variable tests the last hop's
// destination (the start when there are no hops); a variable that var_index
// does not know fails. BM25: the node's score for the query (text) on the
// field's BM25 index (every matching node its true score; 0.0 without a
// match or without such an index) compared by op with the threshold x in
// the leaf's mode (Score). ST_DWITHIN: the great-circle distance from the
// node's stored centroid to the point is at most x km (a node without
// spatial data fails).
std::vector<RawPath> filter_raw_by_func_filters(const CoreDB& db, std::vector<RawPath> paths,
                                                std::span<const Cond> filters,
                                                const MatchVarIndex& var_index);

// A quantified predicate (a Quantified leaf) over the slugs of "_path_keys"
// of the object bound to its path variable (`bound`: that value, nullptr
// when the row does not bind it). Each slug's node is tested by comparing
// its member (null when missing) with the value in the leaf's mode (Case);
// a node that cannot be read is false. ANY: some true; ALL: all true and not
// empty; NONE: none true; SINGLE: exactly one true.
bool eval_path_predicate(const CoreDB& db, const Cond& pred, const Json* bound);
// The per-node test of a path predicate on node id (false when the node
// cannot be read or is no object). scratch: a buffer for the stored text.
bool path_node_test(const CoreDB& db, const Cond& pred, uint64_t id, std::string& scratch);

}  // namespace tolvane::query
