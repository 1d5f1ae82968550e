// The score-expression grammar: arithmetic over numbers, numeric fields and
// relevance functions, parsed into a ScoreExpr tree.
//
//   expr  := mul { (+|-) mul }          left-associative
//   mul   := unary { (*|/) unary }      left-associative
//   unary := - unary | atom
//   atom  := number | $n | ( expr ) | field [-> path] | function call
//
// Functions (any letter case): BM25(f, 'q'), BM25_NORM(f, 'q'[, k]),
// SEARCH_SCORE('q'), VECTOR_COSINE / VECTOR_L2 / VECTOR_DOT / VECTOR_L1(f, vec),
// ST_DISTANCE_KM(f, POINT(lon lat)). A function's field may be qualified
// (d.body names body). Each function stops at the first token that cannot
// continue the expression and leaves it current.
#pragma once
#include <string>

#include "plan/step.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace tolvane::inline sql {

SqlResult<ScoreExpr> parse_score_expr(Parser& p);
SqlResult<ScoreExpr> parse_score_mul(Parser& p);
SqlResult<ScoreExpr> parse_score_unary(Parser& p);
SqlResult<ScoreExpr> parse_score_atom(Parser& p);
// A function argument's field: name, or qualifier.name (the qualifier dropped
// from the result and noted with Parser::note_score_qualifier).
SqlResult<std::string> expect_score_field(Parser& p);

// A one-line text of a score tree, for tests and diagnostics, e.g.
// Add(Lit(2.0), Mul(Lit(3.0), Field("x"))).
std::string score_debug(const ScoreExpr& e);

}  // namespace tolvane::sql
