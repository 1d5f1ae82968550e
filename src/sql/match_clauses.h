// The value clauses of a graph query: the RETURN list of SELECT ... FROM MATCH
// (fields, whole nodes, aggregates over a left-to-right arithmetic, path and
// time functions, NOW(), CASE, literals), the ORDER BY clause of a MATCH
// statement (a column key or a score expression), and the output list of a
// WITH stage (arithmetic with the usual precedence, AS required for computed
// items).
//
// Every parser here is called with the first token of its clause current and
// leaves the first token it does not use current; errors are returned
// unchanged and the statement is abandoned. RETURN items are plan::Item
// records (plan/item.h), and so are WITH outputs.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan/graph_stmt.h"
#include "plan/step.h"
#include "sql/parser.h"
#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline sql {

// The default output name of an item without AS.
std::string default_return_alias(const Item& r);

// ---------------------------------------------------------------------------
// ORDER BY of a MATCH statement: at most one of order_key and score_order.

struct MatchOrder {
  // ORDER BY v.f ("v.f") or ORDER BY name ("name"), ascending unless DESC.
  std::optional<std::pair<std::string, bool>> order_key;
  // order_key is written as v.f, not as one name (which, quoted, may hold a
  // dot).
  bool order_by_var_field = false;
  // ORDER BY <score expression>, ascending unless DESC.
  std::optional<std::pair<ScoreExpr, bool>> score_order;
  // The variable that the score functions name before the dot of their field
  // (BM25(b.bio, 'q') names b): the node they score. Absent when none is
  // named; two different names are refused by the parser.
  std::optional<std::string> score_var;

  friend bool operator==(const MatchOrder&, const MatchOrder&) = default;
};

// What the first pattern of a MATCH statement binds, for check_score_order.
struct MatchBindings {
  std::span<const std::string> node_vars;  // start and hop destination variables
  std::span<const std::string> edge_vars;  // edge variables of the hops
  bool has_with_stages = false;
};

// ---------------------------------------------------------------------------
// Parsers.

// RETURN list: items separated by commas, at least one.
SqlResult<std::vector<MatchReturnItem>> parse_agg_return_list(Parser& p);
SqlResult<MatchReturnItem> parse_agg_return_item(Parser& p);
// The path or time function named upper (ASCII upper case) over (var, field).
SqlResult<Item> member_func_item(std::string_view upper, std::string var, std::string field);

SqlResult<MathExpr> parse_math_expr(Parser& p);
SqlResult<MathExpr> parse_math_primary(Parser& p);

// The optional ORDER BY clause (nothing is consumed when ORDER is not current).
// One key only; a comma after it is left current.
SqlResult<MatchOrder> parse_match_order(Parser& p);
// Refuses a score ordering that a statement cannot run: one in a statement
// with WITH stages, or one whose score_var is an edge variable or a name the
// pattern does not bind. Succeeds when there is no score ordering.
SqlStatus check_score_order(const MatchOrder& order, const MatchBindings& bindings);

// WITH outputs (plan/graph_stmt.h, WithStage::outputs); a bare name in
// their arithmetic is a Field leaf of field "*".
SqlResult<std::vector<MatchReturnItem>> parse_with_output_list(Parser& p);
SqlResult<MatchReturnItem> parse_with_output_item(Parser& p);
SqlResult<MathExpr> parse_with_math_expr(Parser& p);
SqlResult<MathExpr> parse_with_math_term(Parser& p);
SqlResult<MathExpr> parse_with_math_primary(Parser& p);
SqlResult<MathExpr> parse_with_paren_math_expr(Parser& p);

// ---------------------------------------------------------------------------
// Compact one-line texts of the records, for tests and diagnostics, e.g.
// Sum(Add(Mul(r.w, 2.0), 1.0)) or (Field(a.name), "a.name").

std::string debug_string(const MathExpr& e);
std::string debug_string(const Item& r);
std::string debug_string(const MatchReturnItem& item);
// A WITH output: Plain(Name(n)) AS "n", Count AS "c", Sum(Mul(Field(a.x), Num(2.0))) AS "s".
std::string with_output_debug(const MatchReturnItem& item);
std::string debug_string(const MatchOrder& o);

}  // namespace tolvane::sql
