// The value clauses of a graph query: the RETURN list of SELECT ... FROM MATCH
// (fields, whole nodes, aggregates over a left-to-right arithmetic, path and
// time functions, NOW(), CASE, literals), the ORDER BY clause of a MATCH
// statement (a column key or a score expression), and the output list of a
// WITH stage (arithmetic with the usual precedence, AS required for computed
// items).
//
// Every parser here is called with the first token of its clause current and
// leaves the first token it does not use current; errors are returned
// unchanged and the statement is abandoned. The records own all their data.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan/step.h"
#include "scalar/case_expr.h"
#include "sql/parser.h"
#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline sql {

// ---------------------------------------------------------------------------
// Aggregate arithmetic: SUM, AVG, MIN and MAX take primaries joined by * + - /
// at one precedence level, grouped from the left (a + b * c is (a + b) * c).

enum class MathKind : uint8_t { Field, Num, Mul, Add, Sub, Div };

struct MathExpr {
  MathKind kind = MathKind::Num;
  std::string var, field;      // Field: v.f; a bare name v gives field "*"
  double num = 0;              // Num
  std::vector<MathExpr> args;  // Mul, Add, Sub, Div: (left, right)

  static MathExpr field_ref(std::string var, std::string field);
  static MathExpr number(double x);
  // kind must be one of Mul, Add, Sub, Div.
  static MathExpr binary(MathKind kind, MathExpr left, MathExpr right);

  friend bool operator==(const MathExpr&, const MathExpr&) = default;
};

// ---------------------------------------------------------------------------
// RETURN items. The numeric value of each kind is its identity, shared with the
// graph executor.

enum class MatchAggKind : uint8_t {
  Field = 0,            // var, field: v.f; a bare v gives field "*"
  Node = 1,             // var: v.*
  CountDistinct = 2,    // var, field: COUNT(DISTINCT v.f), COUNT(DISTINCT v) field "*"
  Sum = 3,              // expr
  CountStar = 4,        // COUNT(*), COUNT(v), COUNT(DISTINCT *)
  Avg = 5,              // expr
  Min = 6,              // expr
  Max = 7,              // expr
  PathAvg = 8,          // var, field (8 to 14, 16, 17, 19: path and time functions)
  PathSum = 9,
  PathMin = 10,
  PathMax = 11,
  PathProduct = 12,
  PathFirst = 13,
  PathLast = 14,
  Case = 15,            // case_expr (CaseCond.var filled)
  AgeDays = 16,
  AgeHours = 17,
  Now = 18,             // no payload
  JsonArrayLength = 19,
  Count = 20,           // var, field: COUNT(v.f), the rows where v.f is present and not null
  Literal = 21,         // literal: a value written in the statement, the same on every row
};
inline constexpr int kMatchAggKindCount = 22;
const char* match_agg_kind_name(MatchAggKind k);

// Whether an item of this kind folds its group into one value (COUNT,
// COUNT DISTINCT, SUM, AVG, MIN, MAX).
inline bool is_match_aggregate(MatchAggKind k) {
  switch (k) {
    case MatchAggKind::CountDistinct:
    case MatchAggKind::Sum:
    case MatchAggKind::CountStar:
    case MatchAggKind::Count:
    case MatchAggKind::Avg:
    case MatchAggKind::Min:
    case MatchAggKind::Max: return true;
    default: return false;
  }
}

// Whether an item of this kind has one value on every row of a query, and
// over no rows: a literal, NOW() (the query reads the clock once).
inline bool is_constant_item(MatchAggKind k) {
  return k == MatchAggKind::Literal || k == MatchAggKind::Now;
}

// Whether an item of this kind folds the numbers of an arithmetic over its
// group (SUM, AVG, MIN, MAX).
inline bool is_math_aggregate(MatchAggKind k) {
  return k == MatchAggKind::Sum || k == MatchAggKind::Avg || k == MatchAggKind::Min ||
         k == MatchAggKind::Max;
}

// "_depth" and "_path_keys": members of a path variable that the walk itself
// supplies, so reading them needs no edge attributes.
inline bool is_path_pseudo_field(std::string_view f) { return f == "_depth" || f == "_path_keys"; }

struct MatchAggReturn {
  MatchAggKind kind = MatchAggKind::CountStar;
  std::string var, field;  // Field, Node (var only), CountDistinct, Count, path/time functions
  MathExpr expr;           // Sum, Avg, Min, Max
  PlainCase case_expr;     // Case
  Json literal;            // Literal

  friend bool operator==(const MatchAggReturn&, const MatchAggReturn&) = default;
};

// One RETURN item with its output name (AS name, else the kind's default:
// "v.f", "v", "count", "sum", ..., "path_avg", ..., "now", "json_array_length").
using MatchReturnItem = std::pair<MatchAggReturn, std::string>;

// The default output name of an item without AS.
std::string default_return_alias(const MatchAggReturn& r);

// ---------------------------------------------------------------------------
// WITH stage outputs.

enum class WithExprKind : uint8_t { Field, Name, Num, Mul, Add, Sub, Div };

struct WithExpr {
  WithExprKind kind = WithExprKind::Num;
  std::string var, field;      // Field: v.f
  std::string name;            // Name: a column of the stage's current row
  double num = 0;              // Num
  std::vector<WithExpr> args;  // Mul, Add, Sub, Div: (left, right)

  static WithExpr field_ref(std::string var, std::string field);
  static WithExpr column(std::string name);
  static WithExpr number(double x);
  // kind must be one of Mul, Add, Sub, Div.
  static WithExpr binary(WithExprKind kind, WithExpr left, WithExpr right);

  friend bool operator==(const WithExpr&, const WithExpr&) = default;
};

enum class WithOutKind : uint8_t { Plain = 0, Sum = 1, Avg = 2, Min = 3, Max = 4, Count = 5 };

struct WithOutExpr {
  WithOutKind kind = WithOutKind::Plain;
  WithExpr expr;  // all but Count

  friend bool operator==(const WithOutExpr&, const WithOutExpr&) = default;
};

// One WITH output with its name (AS name; a plain v.f defaults to f and a
// plain bare name to itself; every other item must be named).
using WithOutItem = std::pair<WithOutExpr, std::string>;

// ---------------------------------------------------------------------------
// ORDER BY of a MATCH statement: at most one of order_key and score_order.

struct MatchOrder {
  // ORDER BY v.f ("v.f") or ORDER BY name ("name"), ascending unless DESC.
  std::optional<std::pair<std::string, bool>> order_key;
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
SqlResult<MatchAggReturn> path_func_variant(std::string_view upper, std::string var,
                                            std::string field);

SqlResult<MathExpr> parse_math_expr(Parser& p);
SqlResult<MathExpr> parse_math_primary(Parser& p);

// The optional ORDER BY clause (nothing is consumed when ORDER is not current).
// One key only; a comma after it is left current.
SqlResult<MatchOrder> parse_match_order(Parser& p);
// Refuses a score ordering that a statement cannot run: one in a statement
// with WITH stages, or one whose score_var is an edge variable or a name the
// pattern does not bind. Succeeds when there is no score ordering.
SqlStatus check_score_order(const MatchOrder& order, const MatchBindings& bindings);

SqlResult<std::vector<WithOutItem>> parse_with_output_list(Parser& p);
SqlResult<WithOutItem> parse_with_output_item(Parser& p);
SqlResult<WithExpr> parse_with_math_expr(Parser& p);
SqlResult<WithExpr> parse_with_math_term(Parser& p);
SqlResult<WithExpr> parse_with_math_primary(Parser& p);
SqlResult<WithExpr> parse_with_paren_math_expr(Parser& p);

// ---------------------------------------------------------------------------
// Compact one-line texts of the records, for tests and diagnostics, e.g.
// Sum(Add(Mul(r.w, 2.0), 1.0)) or (Field(a.name), "a.name").

std::string debug_string(const MathExpr& e);
std::string debug_string(const MatchAggReturn& r);
std::string debug_string(const MatchReturnItem& item);
std::string debug_string(const WithExpr& e);
std::string debug_string(const WithOutExpr& e);
std::string debug_string(const WithOutItem& item);
std::string debug_string(const MatchOrder& o);

}  // namespace tolvane::sql
