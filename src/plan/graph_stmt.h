// The records of a graph query, as the parser builds them and the graph
// executors read them: SELECT ... FROM MATCH (MatchAggStmt: start, hops,
// pattern conditions, function filters, WITH stages, RETURN items), the
// shortest-path select (ShortestSelectStmt) and the select over several FROM
// sources (MultiFromStmt). Their RETURN items and WITH outputs are
// plan::Item records.
//
// Plain data: each record owns all its data and compares by value. The
// grammar that builds them is in sql/ (sql/match_parse.h,
// sql/match_clauses.h, sql/graph_forms.h); nothing here reads text or
// executes a query.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan/case_record.h"
#include "plan/cond.h"
#include "plan/item.h"
#include "plan/param_slot.h"
#include "plan/step.h"
#include "util/json.h"
#include "util/memo_slot.h"

namespace tolvane::inline plan {

// ---------------------------------------------------------------------------
// Patterns: where they start and their hops. The conditions on their nodes
// are Pattern-mode Compare leaves (plan/cond.h), listed in written order.

// The 64-bit id of a name: node ids, collection hashes and edge-type ids.
uint64_t match_name_hash(std::string_view name);

// Where a pattern starts: one node by its slug, the members of a collection,
// the members of a collection whose stored `_key` is a given string (found
// as a scan of the collection would find them, whatever their slugs), or
// every node.
struct MatchStart {
  enum class Kind : uint8_t { One = 0, Collection = 1, All = 2, Keyed = 3 };
  Kind kind = Kind::All;
  uint64_t id = 0;  // One: the node id; Collection and Keyed: the collection hash
  std::string key;  // Keyed: the stored `_key`

  static MatchStart one(std::string_view slug) { return {Kind::One, match_name_hash(slug), {}}; }
  static MatchStart collection(std::string_view label) {
    return {Kind::Collection, match_name_hash(label), {}};
  }
  static MatchStart keyed(std::string_view label, std::string key) {
    return {Kind::Keyed, match_name_hash(label), std::move(key)};
  }
  // `_key = key` on a start of the label (none: the key names the slug).
  static MatchStart by_key(const std::optional<std::string>& label, std::string key) {
    return label ? keyed(*label, std::move(key)) : one(key);
  }
  static MatchStart all() { return {Kind::All, 0, {}}; }
  // Whether every node the start gives is a member of the collection `id`.
  bool in_collection() const { return kind == Kind::Collection || kind == Kind::Keyed; }
  friend bool operator==(const MatchStart&, const MatchStart&) = default;
};

// One hop -[edge_var:TYPE*min..max]->(dest_var:dest_collection), or <-[...]-.
struct HopSpec {
  std::string dest_var;  // "__anon_hop" + position in its chain when unnamed
  std::optional<std::string> edge_var;
  std::optional<std::string> dest_collection;
  uint64_t type_hash = 0;  // 0: any edge type (also read as edge_type)
  uint32_t min_depth = 1;
  uint32_t max_depth = 1;
  bool backward = false;  // <-[...]- : against the edges' direction
  // The parameters that gave min_depth and max_depth (*$n gives both: the
  // two hold the same slot).
  std::optional<CheckedSlot> min_slot, max_slot;

  uint64_t edge_type() const { return type_hash; }
  uint8_t direction() const { return backward ? 1 : 0; }
  friend bool operator==(const HopSpec&, const HopSpec&) = default;
};

// ---------------------------------------------------------------------------
// RETURN items: plan::Item records (plan/item.h) naming pattern variables.

// Whether the item folds its group into one value (COUNT, COUNT DISTINCT,
// SUM, AVG, MIN, MAX).
inline bool is_match_aggregate(const Item& item) { return item.kind == Item::Kind::Aggregate; }

// Whether the item is NOW(), which a query reads once.
inline bool is_now_item(const Item& item) {
  return item.kind == Item::Kind::Function && item.fn == "NOW";
}

// Whether the item has one value on every row of a query, and over no rows:
// a literal, NOW() (the query reads the clock once).
inline bool is_constant_item(const Item& item) {
  return item.kind == Item::Kind::Literal || is_now_item(item);
}

// Whether the aggregate folds the numbers of an arithmetic over its group
// (SUM, AVG, MIN, MAX).
inline bool is_math_aggregate(AggKind a) {
  return a == AggKind::Sum || a == AggKind::Avg || a == AggKind::Min || a == AggKind::Max;
}
inline bool is_math_aggregate(const Item& item) {
  return item.kind == Item::Kind::Aggregate && is_math_aggregate(item.agg);
}

// "_depth" and "_path_keys": members of a path variable that the walk itself
// supplies, so reading them needs no edge attributes.
inline bool is_path_pseudo_field(std::string_view f) { return f == "_depth" || f == "_path_keys"; }

// One RETURN item with its output name (AS name, else the item's default:
// "v.f", "v", "count", "sum", ..., "path_avg", ..., "now", "json_array_length").
using MatchReturnItem = std::pair<Item, std::string>;

// ---------------------------------------------------------------------------
// Statements.

// One WITH ... MATCH ... stage.
struct WithStage {
  MatchStart start;
  // The parameter (from 0) of the `_key = $n` or the ($n) that named the
  // start: its key, or the slug whose hash is its id.
  std::optional<uint32_t> start_key_param;
  // (item, alias): a Field (v.f, or a bare name: keys {"*"}), arithmetic
  // (Math), COUNT(*) or SUM, AVG, MIN, MAX of arithmetic. A plain v.f is
  // named f and a bare name itself when not named by AS.
  std::vector<MatchReturnItem> outputs;
  std::vector<HopSpec> hops;
  // The stage's WHERE clause, then the inline WHERE of its start pattern,
  // then the property maps of its hop destinations; all must hold.
  std::vector<Cond> dest_wheres;
  std::optional<std::string> start_var;
  friend bool operator==(const WithStage&, const WithStage&) = default;
};

// One SELECT ... FROM MATCH statement.
struct MatchAggStmt {
  std::optional<uint64_t> limit;
  std::optional<CheckedSlot> limit_slot;  // a parameter gave the limit
  MatchStart start;
  std::optional<uint32_t> start_key_param;  // as in WithStage
  std::vector<HopSpec> hops;
  std::vector<MatchReturnItem> returns;  // (item, alias)
  // Destination property maps, then the WHERE conditions.
  std::vector<Cond> dest_wheres;
  // The function filters of the WHERE clause: BM25 and ST_DWITHIN leaves.
  std::vector<Cond> func_filters;
  std::optional<std::string> start_var;
  std::optional<std::vector<std::pair<std::string, std::string>>> group_by;  // (var, field)
  std::optional<std::pair<std::string, bool>> order_key;  // ("v.f" or "name", ascending)
  // order_key is written as v.f; else it is one name (quoted, it may hold a
  // dot), which may be an alias of returns.
  bool order_by_var_field = false;
  std::optional<std::vector<WithStage>> with_stages;
  std::optional<std::pair<ScoreExpr, bool>> score_order;  // (expression, ascending)
  // The variable the score ordering's functions name (v in BM25(v.f, 'q'));
  // absent: the default node, as for a function filter without a variable.
  std::optional<std::string> score_var;
  bool distinct = false;
  // The plans the planner chose for this form (query/planner_match.cc), once
  // per set of plan options.
  MemoSlot exec_memo;
  friend bool operator==(const MatchAggStmt&, const MatchAggStmt&) = default;
};

// What a shortest path may walk: edges of one type (0: any type), and at
// least min_len and at most max_len of them (none: no bound).
struct ShortestWalk {
  uint64_t type_hash = 0;
  uint32_t min_len = 0;
  std::optional<uint32_t> max_len;
  // The parameters that gave min_len and max_len, as HopSpec's.
  std::optional<CheckedSlot> min_slot = {}, max_slot = {};
  friend bool operator==(const ShortestWalk&, const ShortestWalk&) = default;
};

// A shortest-path endpoint, named by `v._key = key`: with a label, the
// members of the label's table whose stored `_key` is key (whatever their
// slugs); without one, the node whose slug is key.
struct KeyedEndpoint {
  std::optional<std::string> label;
  std::string key;
  std::optional<uint32_t> key_param;  // the parameter (from 0) that gave the key
  // "label/key", or the key alone: the endpoint as messages name it.
  std::string text() const { return label ? *label + "/" + key : key; }
  friend bool operator==(const KeyedEndpoint&, const KeyedEndpoint&) = default;
};

// SELECT ... FROM MATCH SHORTEST ...
struct ShortestSelectStmt {
  std::vector<MatchReturnItem> returns;
  std::string start_var;
  std::string end_var;
  std::optional<std::string> edge_var;  // the path variable
  ShortestWalk walk;
  KeyedEndpoint start;
  KeyedEndpoint end;
  std::vector<Cond> predicates;  // Quantified leaves
  std::optional<std::string> order_key;  // "v" or "v.f"
  bool order_asc = true;
  bool order_by_var_field = false;  // order_key is written as v.f, not as one name
  std::optional<uint64_t> limit;
  std::optional<CheckedSlot> limit_slot;  // a parameter gave the limit
  friend bool operator==(const ShortestSelectStmt&, const ShortestSelectStmt&) = default;
};

// One source of a multi-source FROM.
struct FromSource {
  enum class Kind : uint8_t { Match, Shortest, Collection };
  Kind kind = Kind::Collection;
  // Match: start, start_var, hops and dest_wheres (destination property
  // maps) set; the rest as in an empty statement.
  MatchAggStmt match;
  // Shortest: no returns, predicates, order or limit.
  ShortestSelectStmt shortest;
  std::string alias;             // Collection
  uint64_t collection_hash = 0;  // Collection
};

// SELECT ... FROM a, b, ...: the sources joined as a cross product.
struct MultiFromStmt {
  std::vector<FromSource> sources;
  std::vector<MatchReturnItem> returns;
  std::vector<Cond> wheres;  // pattern comparisons with literal values
  std::optional<std::pair<std::string, bool>> order;  // ("v" or "v.f", ascending)
  bool order_by_var_field = false;  // order is written as v.f, not as one name
  std::optional<uint64_t> limit;
};

}  // namespace tolvane::plan
