// The one check of a step list before it runs (a SELECT, the selection of
// an UPDATE, DELETE or MATCH ... INSERT, and EXPLAIN of a SELECT), and its
// like for a SELECT ... FROM MATCH (and its EXPLAIN), which refuse a
// statement that cannot be answered: a query vector of another
// dimension than its field's vectors (vector_dims.h), or a score no index
// gives. BM25 and SEARCH scores exist only in their indexes: without the
// index every row would score 0, and a filter or ranking by them would
// silently keep or order rows by nothing.
#pragma once
#include "core/core_fwd.h"
#include "plan/graph_stmt.h"
#include "plan/step.h"
#include "sql/sql_error.h"

namespace tolvane::inline query {

// Refuses, in this order: a query vector whose length differs from its
// field's dimension; a BM25 term (a BM25 filter, or BM25 / BM25_NORM in an
// ORDER BY or a score item) over a field without a BM25 index, "no bm25
// index on field 'body'"; a SEARCH filter or a SEARCH_SCORE term in the
// context of a table without a search index, "no search index on table
// 'docs'" (a SEARCH filter with no table to read, FROM ALL, is refused
// too). Nested conditions are checked in the context they run in.
sql::SqlStatus check_runnable_steps(const CoreDB& db, const StepList& steps);

// check_runnable_steps for the selection of a write statement (UPDATE,
// DELETE, MATCH ... INSERT). Inside a COMMIT the upkeep of the BM25 and
// search indexes waits for its end; a selection that reads them (a BM25 or
// SEARCH filter or score, nested or not) first has them brought up to date,
// so that it sees the rows as the statements before it left them.
sql::SqlStatus prepare_selection(CoreDB& db, const StepList& steps);

// The same check of a SELECT ... FROM MATCH: the query vectors of its score
// ordering; a BM25 filter, or a BM25 / BM25_NORM term of its score ordering,
// over a field without a BM25 index; a SEARCH_SCORE term of its score
// ordering when the node it scores is labelled and that table has no search
// index (an unlabelled node is scored by the index of its own table, as a
// row of FROM ALL is).
sql::SqlStatus check_runnable_match(const CoreDB& db, const MatchAggStmt& st);

}  // namespace tolvane::query
