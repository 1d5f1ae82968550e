// The read-query entry: SQL text plus bound parameters in, a parsed read
// query (MatchOrAgg) out. It recognises the statement form, refuses nesting
// deeper than 256 parentheses and brackets, and parses and compiles a plain
// SELECT. The graph forms (SELECT ... FROM MATCH, UNION of such selects,
// shortest path, several FROM sources) are handed to their parsers
// (match_parse.h, graph_forms.h). Every form must end the query: a token left
// after it is an error. Nothing is executed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan/item.h"
#include "plan/step.h"
#include "sql/cond.h"
#include "sql/graph_forms.h"
#include "sql/match_parse.h"
#include "sql/parser.h"
#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline sql {

// Deepest nesting of ( and [ a read query may use.
inline constexpr int kMaxQueryNesting = 256;

// ORDER BY of a plain SELECT.
struct OrderKey {
  enum class Kind : uint8_t { Fields, Vector, Expr };
  Kind kind = Kind::Fields;
  std::vector<std::pair<std::string, bool>> fields;  // Fields: (field, ascending)
  std::vector<Item> items;                           // Fields: what each key reads
  // Fields: whether each key is written as a name (a member, or an alias of
  // the list), not as a JSON path; only such a key names an alias.
  std::vector<bool> names;
  std::string field;                                 // Vector
  std::vector<float> query;                          // Vector
  std::optional<CheckedSlot> query_slot;             // Vector: a parameter gave it
  VecMetric metric = VecMetric::Cosine;              // Vector
  ScoreExpr expr;                                    // Expr
  bool ascending = true;                             // Expr
};

// A parsed plain SELECT, alive only until it is compiled.
struct SelectStmt {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::optional<CheckedSlot> limit_slot, offset_slot;  // a parameter gave the count
  std::vector<Item> items;  // every item of the list (after `*`), in written order
  Cond conditions;  // an And, empty without WHERE
  Cond having;      // an And, empty without HAVING
  std::vector<std::string> group_by;
  std::vector<std::pair<ScoreExpr, std::string>> scores;  // (expression, alias)
  std::optional<std::string> collection;                  // none: FROM ALL
  std::optional<OrderKey> order;
  bool distinct = false;
  bool star = false;  // the list starts with `*`: rows keep their whole documents
};

// A parsed read query: a compiled plain SELECT or one of the graph forms.
struct MatchOrAgg {
  enum class Kind : uint8_t { PlainSelect, MatchAgg, MatchAggUnion, ShortestPath, MultiFrom };
  Kind kind = Kind::PlainSelect;
  StepList steps;                 // PlainSelect: the compiled step list
  std::vector<SlotPlace> places;  // PlainSelect: where its parameter slots stand in steps
  std::vector<MatchAggStmt> arms;  // MatchAgg: the one statement; MatchAggUnion: the arms
  ShortestSelectStmt shortest;    // ShortestPath
  MultiFromStmt multi;            // MultiFrom
};

// Parses a read query. params bind $1, $2, ... in order; use, when given,
// learns how the parse read them.
SqlResult<MatchOrAgg> parse_match_or_agg_inner(std::string_view sql, std::vector<Json> params,
                                               ParamUse* use = nullptr);

// The plain SELECT at the parser's position, through its last clause; the
// tokens after it must be the end of the query.
SqlResult<SelectStmt> parse_select_stmt(Parser& p);

}  // namespace tolvane::sql
