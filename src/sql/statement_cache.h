// Compiled statements reused with new parameter values.
//
// An application runs the same few statements over and over, with new
// parameter values each time. The parse and compile of a statement depend on
// its text and its parameters only (never on the database: index choice,
// key seeds and every other decision that reads the catalog or the data are
// made when the statement runs), so the compiled form of a text can be kept
// and reused, its parameters bound per call.
//
// A read statement (a plain SELECT, SELECT ... FROM MATCH and its UNION, a
// shortest path), an UPDATE, a DELETE, a MATCH ... INSERT and an INSERT or
// DELETE of edges are kept as their parse: the parser tags each parameter
// it copies into a value position (a comparison value, an IN element, a
// pattern condition's value, the `_key` that names a MATCH start or a
// shortest-path endpoint, an UPDATE's SET value, the slug of an edge's end,
// a LIMIT or OFFSET, a LIKE pattern, a SEARCH or BM25 filter's query, the
// query vector of VECTOR_NEAR or ORDER BY ... <->, a number of a condition:
// a BM25 threshold, a spatial function's point, distance or threshold,
// VECTOR_NEAR's k, a BETWEEN bound, a coordinate of a polygon's vertex (as
// many vertices as the text writes); a score function's query, vector,
// point or k and a $n number of a score expression, of a plain SELECT
// (the copy an ORDER BY key naming a score item sorts by included) or of a
// graph query's score ordering; the depth of a hop or a shortest path, a
// number of a graph item's arithmetic, the node a WITH stage's ($n) starts
// from, a value of an inserted edge's property map, the `_key` naming a
// MATCH ... INSERT target) with its slot, and a
// parameter is a slot of the kept form when every copy of it is such a
// place and it is a non-empty string or a finite number, or an array where
// every copy is a query vector (sql/bind.h). A slot whose value the parse
// checks (a count, a k, a vector, a depth range) is checked at bind, in the
// order of the text, with the parse's message. Every other parameter is
// part of the key: the kept form serves only calls that pass that very
// value. These are the ones whose value shapes the statement (a node of a
// MATCH pattern named by ($n), whose value is the variable's name; an item
// function's argument, which names the item's column; DATE_TRUNC's unit,
// which names the field tested; ST_GeomFromGeoJSON's text, parsed into an
// object; the several-FROM LIMIT), the ones copied where no slot reaches
// (a literal or CASE select item) and the ones of a kind no slot takes (a
// NULL, a boolean, an array elsewhere, an object, an empty string). The form
// is kept on the second run of a text with the same key, the parse of that
// run, and each later call puts its values at the form's bindings (or
// gets the error a slot's value causes, the form left as it was). A row
// INSERT is kept by its text alone, as an InsertForm (sql/insert_form.h).
//
// A statement that reads the clock (NOW()) is never kept. Each call puts its
// values into the kept form in place and hands the form out shared, without
// a copy; while a caller still holds it from an earlier call, the call
// parses afresh instead.
#pragma once
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/compiled_mutation.h"
#include "sql/select_parse.h"
#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline sql {

// parse_match_or_agg_inner, through the cache of the calling thread. The
// form is read only; holding it past the next call with the same text makes
// that call parse afresh.
SqlResult<std::shared_ptr<const MatchOrAgg>> parse_read_cached(std::string_view sql,
                                                               std::vector<Json> params);
// The same with the caller's values read in place: a kept form takes copies
// of them, a fresh parse a copy of the list.
SqlResult<std::shared_ptr<const MatchOrAgg>> parse_read_cached(std::string_view sql,
                                                               std::span<const Json> params);

// parse_mutation_inner without the rows' payload text, through the cache of
// the calling thread (UPDATE, DELETE, MATCH ... INSERT and the INSERT and
// DELETE of edges are kept; a row INSERT keeps its
// parse, each value a literal or the parameter it copies, and makes each
// call's rows as a fresh compile does, rows of plain values by a plan of
// where each value lands, however many rows the statement holds; other
// statements are parsed afresh each time).
SqlResult<CompiledMutation> parse_mutation_cached(std::string_view sql, std::vector<Json> params);
// An UPDATE, a DELETE, a MATCH ... INSERT or an INSERT or DELETE of edges
// through the same cache, its form shared rather than
// copied out: read only, and held no longer than the statement runs
// (holding it past the next call with the same text makes that call parse
// afresh). Null, with `params` untouched, for any other statement; else
// `params` may be taken.
SqlResult<std::shared_ptr<const CompiledMutation>> parse_write_shared(std::string_view sql,
                                                                      std::vector<Json>& params);

// The kept form of a row INSERT (sql/insert_form.h).
struct InsertForm;

// A single-row INSERT held as its kept form and its call's values, not yet
// compiled: what a transaction holds until COMMIT, smaller than the row. A
// view: the form and the values are the holder's. take_row() makes the row
// a fresh compile of the statement with these values makes.
class PlannedInsert {
 public:
  PlannedInsert(const InsertForm& form, std::span<Json> params) : form_(&form), params_(params) {}

  const std::string& table() const;
  // Whether PrintedRows (sql/printed_rows.h) prints the row (its form's
  // plan prints every row).
  bool prints() const;
  // Appends the row's slug as compiled ("{table}/{key}") to out; false (out
  // untouched) when the statement has no `_key` column (the row's key comes
  // from elsewhere).
  bool slug(std::string& out) const;
  // The row, its values taken from the view's values (call once).
  CompiledRow take_row();

 private:
  friend class PrintedRows;
  const InsertForm* form_;
  std::span<Json> params_;
};

// The kept form of the statement, through the same cache as
// parse_mutation_cached, when it is a single-row INSERT with a kept form
// whose values all land where its plan puts them: a PlannedInsert of the
// form and these values makes its row. Null otherwise (when
// parse_mutation_cached serves it). The pointer is the cache's, good until
// the thread's next call of the cache; a holder of the form copies it.
const std::shared_ptr<const InsertForm>* plan_insert_cached(std::string_view sql,
                                                            const std::vector<Json>& params);

// The kept form of the statement, through the same cache, when it is a row
// INSERT of several rows that PrintedRows prints with these values; null
// otherwise. The pointer is the cache's, good until the thread's next call
// of the cache.
const std::shared_ptr<const InsertForm>* print_insert_cached(std::string_view sql,
                                                             const std::vector<Json>& params);
// The table a form inserts into.
const std::string& insert_table(const InsertForm& form);
// The statement a form that prints makes with these values (taken), as
// parse_mutation_cached compiles it.
CompiledMutation compile_printed(const InsertForm& form, std::vector<Json>& params);

}  // namespace tolvane::sql
