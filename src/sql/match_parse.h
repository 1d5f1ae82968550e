// The graph pattern grammar of SELECT ... FROM MATCH: node patterns
// (var:label {key: value}), hop chains -[e:TYPE*min..max]->(node) and
// <-[...]-(node), WITH stages, the function filters BM25(...) and
// ST_DWITHIN(...) of the WHERE clause, building the records of
// plan/graph_stmt.h (MatchAggStmt and its parts). The RETURN list, ORDER BY
// and the WITH output list are read by match_clauses.h.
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

#include "plan/graph_stmt.h"
#include "sql/match_clauses.h"
#include "sql/parser.h"
#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline sql {

// Greatest depth bound of a hop.
inline constexpr uint32_t kMaxHopDepth = 100000;

// One node pattern as written: (var:label {key: value, ...}).
struct MatchNode {
  std::vector<std::pair<std::string, Json>> props;  // written order
  std::vector<std::optional<uint32_t>> prop_params;  // by prop: the parameter its value is
  std::optional<std::string> var;
  std::optional<std::string> label;
  friend bool operator==(const MatchNode&, const MatchNode&) = default;
};

// The chain after a node pattern: its hops and one Eq condition per property
// of each destination pattern, in written order.
struct HopChain {
  std::vector<HopSpec> hops;
  std::vector<Cond> wheres;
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

// Refuses a pattern variable beginning with a reserved prefix: "__anon_hop"
// (the variables of unnamed hops) and those of check_user_name.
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
// kMaxHopDepth and min not above max (check_depth_range). With min_slot and
// max_slot, a parameter that gives a bound is a value of the form, named
// there (*$n names it in both; sql/bind.h); without, it shapes the
// statement.
SqlStatus parse_depth_range(Parser& p, uint32_t& min_depth, uint32_t& max_depth,
                            std::optional<CheckedSlot>* min_slot = nullptr,
                            std::optional<CheckedSlot>* max_slot = nullptr);
// A depth bound as written: clamped to [0, 2^32 - 1], the fraction dropped.
uint32_t depth_bound(double v);
// "graph hop depth exceeds the maximum (100000)" or "graph hop range
// invalid: min a > max b" for bounds that no hop may take.
SqlStatus check_depth_range(uint32_t min_depth, uint32_t max_depth);
// True when the current token is an identifier BM25 or ST_DWITHIN (any case).
bool peek_is_match_filter_fn(const Parser& p);
// BM25(v.f, 'q') op x or ST_DWITHIN(v.f, POINT(lon lat), r).
SqlResult<Cond> parse_match_func_filter(Parser& p);

// The start of a MATCH pattern from its node: (v:L) and (:L) the collection
// L, (v) the node with slug v, () every node.
MatchStart match_start_of(const MatchNode& n);

// ---- compact debug forms (tests and diagnostics) ----
std::string debug_string(const MatchStart& s);
std::string debug_string(const MatchNode& n);
std::string debug_string(const HopSpec& h);
std::string debug_string(const Cond& w);
std::string debug_string(const WithStage& s);
std::string debug_string(const MatchAggStmt& st);

}  // namespace tolvane::sql
