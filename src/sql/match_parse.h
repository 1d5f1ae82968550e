// The graph pattern grammar of SELECT ... FROM MATCH: node patterns
// (var:label {key: value}), hop chains -[e:TYPE*min..max]->(node) and
// <-[...]-(node), WITH stages, the function filters BM25(...) and
// ST_DWITHIN(...) of the WHERE clause, and the records the graph executors
// read (MatchAggStmt and its parts). The RETURN list, ORDER BY and the WITH
// output list are read by match_clauses.h.
//
// Names in one pattern: every variable (start, hop destinations, edge
// variables) is bound once; a second binding is refused, and so is a user
// variable with a reserved prefix ("__anon_hop" included, which names the
// unnamed hop destinations). Nothing here executes a query.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "plan/step.h"
#include "sql/match_clauses.h"
#include "sql/parser.h"
#include "sql/sql_error.h"
#include "util/json.h"
#include "util/memo_slot.h"

namespace tolvane::inline sql {

// Greatest depth bound of a hop.
inline constexpr uint32_t kMaxHopDepth = 100000;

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

// One node pattern as written: (var:label {key: value, ...}).
struct MatchNode {
  std::vector<std::pair<std::string, Json>> props;  // written order
  std::optional<std::string> var;
  std::optional<std::string> label;
  friend bool operator==(const MatchNode&, const MatchNode&) = default;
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

  uint64_t edge_type() const { return type_hash; }
  uint8_t direction() const { return backward ? 1 : 0; }
  friend bool operator==(const HopSpec&, const HopSpec&) = default;
};

// Right-hand side of a pattern condition: a JSON literal, or (in WITH
// stages) a reference to a column of the current WITH row.
struct WhereValue {
  enum class Kind : uint8_t { Literal, Ref };
  Kind kind = Kind::Literal;
  Json literal;     // Literal
  std::string ref;  // Ref: the column name

  static WhereValue lit(Json v) { return {Kind::Literal, std::move(v), {}}; }
  static WhereValue column(std::string name) { return {Kind::Ref, Json(), std::move(name)}; }
  friend bool operator==(const WhereValue&, const WhereValue&) = default;
};

// One condition on the node bound to a pattern variable.
struct DestWhere {
  std::string var;
  std::string field;  // top-level payload member
  WhereValue value;
  CmpOp op = CmpOp::Eq;
  friend bool operator==(const DestWhere&, const DestWhere&) = default;
};

// A function filter of the main WHERE clause.
struct MatchFuncFilter {
  enum class Kind : uint8_t { Bm25, StDWithin };
  Kind kind = Kind::Bm25;
  // The node tested: the variable written before the dot of the field
  // argument; absent: the last hop's destination (the start node in a
  // pattern without hops).
  std::optional<std::string> var;
  std::string field;  // Bm25: the indexed field
  std::string query;  // Bm25
  CmpOp op = CmpOp::Gt;  // Bm25
  double threshold = 0;  // Bm25
  double lat = 0, lon = 0, radius_km = 0;  // StDWithin
  friend bool operator==(const MatchFuncFilter&, const MatchFuncFilter&) = default;
};

// One WITH ... MATCH ... stage.
struct WithStage {
  MatchStart start;
  std::vector<std::pair<WithOutExpr, std::string>> outputs;  // (item, alias)
  std::vector<HopSpec> hops;
  // The stage's WHERE clause, then the inline WHERE of its start pattern,
  // then the property maps of its hop destinations; all must hold.
  std::vector<DestWhere> dest_wheres;
  std::optional<std::string> start_var;
  friend bool operator==(const WithStage&, const WithStage&) = default;
};

// A quantified condition over the nodes of a shortest path:
// ANY|ALL|NONE|SINGLE(x IN NODES(path_var) WHERE x.field op value).
struct PathPredicate {
  uint8_t quantifier = 0;  // 0 ANY, 1 ALL, 2 NONE, 3 SINGLE
  std::string path_var;
  std::string field;
  CmpOp op = CmpOp::Eq;
  Json value;
  friend bool operator==(const PathPredicate&, const PathPredicate&) = default;
};

// One SELECT ... FROM MATCH statement.
struct MatchAggStmt {
  std::optional<uint64_t> limit;
  MatchStart start;
  std::vector<HopSpec> hops;
  std::vector<std::pair<MatchAggReturn, std::string>> returns;  // (item, alias)
  // Destination property maps, then the WHERE conditions.
  std::vector<DestWhere> dest_wheres;
  std::vector<MatchFuncFilter> func_filters;
  std::optional<std::string> start_var;
  std::optional<std::vector<std::pair<std::string, std::string>>> group_by;  // (var, field)
  std::optional<std::pair<std::string, bool>> order_key;  // ("v.f" or "name", ascending)
  std::optional<std::vector<WithStage>> with_stages;
  std::optional<std::pair<ScoreExpr, bool>> score_order;  // (expression, ascending)
  // The variable the score ordering's functions name (v in BM25(v.f, 'q'));
  // absent: the default node, as for a function filter without a variable.
  std::optional<std::string> score_var;
  bool distinct = false;
  // What the executor works out from the statement's shape, once per form.
  MemoSlot exec_memo;
  friend bool operator==(const MatchAggStmt&, const MatchAggStmt&) = default;
};

// The chain after a node pattern: its hops and one Eq condition per property
// of each destination pattern, in written order.
struct HopChain {
  std::vector<HopSpec> hops;
  std::vector<DestWhere> wheres;
};

// The names one pattern binds. bind refuses a name bound before in the same
// pattern ("variable 'a' is bound twice in one pattern") and a name with a
// reserved prefix.
class PatternBindings {
 public:
  // edge: the name is an edge variable (not a node).
  SqlStatus bind(const std::string& name, bool edge = false);
  bool binds(const std::string& name) const {
    return nodes_.contains(name) || edges_.contains(name);
  }
  bool is_node(const std::string& name) const { return nodes_.contains(name); }
  bool is_edge(const std::string& name) const { return edges_.contains(name); }

 private:
  absl::flat_hash_set<std::string> nodes_;
  absl::flat_hash_set<std::string> edges_;
};

// Refuses a pattern variable beginning with a reserved prefix ("__anon_hop"
// and the synthetic item prefixes).
SqlStatus check_pattern_var(std::string_view name);

// ---- the grammar (each reads from the parser's position) ----

// The whole statement, SELECT through its LIMIT; the caller checks what follows.
SqlResult<MatchAggStmt> parse_select_from_match(Parser& p);
// ( ... ): (), (v), (v:L), (:L), ($n) (a string parameter naming the node),
// each with an optional {key: value, ...} map (not after $n).
SqlResult<MatchNode> parse_match_node(Parser& p);
// Zero or more hops; stops at the first token that is neither - nor <-.
SqlResult<HopChain> parse_hop_chain(Parser& p);
// The depth after a hop's *: n (min = max = n) or min..max, each at most
// kMaxHopDepth and min not above max.
SqlStatus parse_depth_range(Parser& p, uint32_t& min_depth, uint32_t& max_depth);
// True when the current token is an identifier BM25 or ST_DWITHIN (any case).
bool peek_is_match_filter_fn(const Parser& p);
// BM25(v.f, 'q') op x or ST_DWITHIN(v.f, POINT(lon lat), r).
SqlResult<MatchFuncFilter> parse_match_func_filter(Parser& p);

// The start of a MATCH pattern from its node: (v:L) and (:L) the collection
// L, (v) the node with slug v, () every node.
MatchStart match_start_of(const MatchNode& n);

// ---- compact debug forms (tests and diagnostics) ----
std::string debug_string(const MatchStart& s);
std::string debug_string(const MatchNode& n);
std::string debug_string(const HopSpec& h);
std::string debug_string(const WhereValue& v);
std::string debug_string(const DestWhere& w);
std::string debug_string(const MatchFuncFilter& f);
std::string debug_string(const WithStage& s);
std::string debug_string(const PathPredicate& pp);
std::string debug_string(const MatchAggStmt& st);

}  // namespace tolvane::sql
