// Binding parameters into a parsed statement.
//
// The parser copies a parameter that stands in a value position (a
// comparison value, an IN element, a pattern condition's value, the `_key`
// that names a MATCH start or a shortest-path endpoint) into the record and
// tags the record with a ParamSlot (plan/param_slot.h); one that gives a
// LIMIT or OFFSET, a query vector or a depth with a CheckedSlot (in
// HopSpec and ShortestWalk), one that gives a LIKE pattern or a SEARCH or
// BM25 filter query with Cond::text_param, one that gives a number of a
// condition (a BM25 threshold, a spatial function's point, distance or
// threshold, a VECTOR_NEAR k, a BETWEEN bound, a coordinate of a polygon's
// vertex) with Cond::number_slots, one that gives a query, vector or number
// of a score expression with ScoreExpr's tags (a graph query's score
// ordering is bound there), one that gives a number of a graph item's
// arithmetic with MathExpr::param;
// the values of an inserted edge's property map are holes in its text
// (PropertyHoles), the `_key` naming a MATCH ... INSERT target is noted in
// its record. A binding checks a checked slot's value first, with the
// parse's message, in the order of the text (Binding::check, bind_values).
// A plain SELECT, an
// UPDATE, a DELETE and a MATCH ... INSERT are lowered to steps, which carry
// no tags: their compile records a SlotPlace for each slot, the path of the
// step that holds it (or the SET value an UPDATE copies a parameter into, or
// the slug of an edge's end); where it copies a tagged record (the
// expression of the score item an ORDER BY key names) it records the
// copy's places as well and notes the copy (ParamUse::note_copy). The graph
// forms keep their tagged records. A kept parse (sql/statement_cache.h) finds its Bindings
// once and puts each call's values there, in place: the form is then the
// one a parse with those values gives, provided every copy of the parameter
// is a binding and the parameter is of the kind the form was parsed with.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "plan/cond.h"
#include "plan/step.h"
#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline sql {

struct MatchOrAgg;
struct CompiledMutation;

// c (a condition of one value) with that value tagged as parameter param
// when it is one.
Cond with_slot(Cond c, std::optional<uint32_t> param);
// c with the number `of` tagged as given by the parameter of slot, when
// one gave it.
Cond with_number(Cond c, NumberSlot::Of of, const std::optional<CheckedSlot>& slot);
// The same for the two numbers of a POINT (Parser::parse_point_literal):
// its longitude (point[0]) and latitude (point[1]).
Cond with_point(Cond c, const std::optional<CheckedSlot> (&point)[2]);

// Where a slot of a plain SELECT stands in its step list: the step at
// `path` (an index into the list, then into a WhereNot's or Having's steps,
// or a group and an index into a WhereOr's groups), its value (Value: the
// value of a WhereEq or WhereNeq, or values[value] of a WhereIn or
// ArrayContains) or its bound (Range: a WhereGt..WhereLte, made again from
// the value as Step::where_gt makes it) or its text (Text: the pattern of
// a Like, the query of a SearchFilter or Bm25Filter) or its count (Count:
// the id of a Skip or Take, checked as expect_usize checks it) or its
// vector (Vector: the query of a VectorNear or SortByVector, checked as
// parse_f32_array_or_param checks it) or a number (Number: the member
// `value`, a NumberSlot::Of, of the step: its x, lat, lon, the k of a
// VectorNear, a bound of a WhereBetween or a coordinate of the polygon's
// vertex `vertex`); or, in a score expression of
// a ScoreProject or a SortByExpr, its query (ScoreText), its vector
// (ScoreVector) or a number (ScoreNumber: `value` a NumberSlot::Of, X
// for num), the path then the step, the holder (ScoreHolder) and its
// index, and the operands down to the expression; or an UPDATE's SET
// value (Set: assignment `value`), or the source or target slug of edge
// `value` of an edge INSERT or DELETE (From, To), the path empty.
struct SlotPlace {
  enum class At : uint8_t {
    Value, Range, Text, Count, Vector, Number, ScoreText, ScoreVector, ScoreNumber, Set, From, To
  };
  // What holds a score expression in its step: a ScoreProject's projection,
  // a SortByExpr's expression, an item of the step (a GroupBy's item that
  // names a score item).
  enum ScoreHolder : uint32_t { Projection, SortExpr, ItemScore };
  At at = At::Value;
  uint32_t param = 0;
  uint32_t value = 0;
  std::vector<uint32_t> path;
  uint32_t tok = 0;  // Count, Vector, Number and the Score places: the token the parameter stands at
  uint32_t vertex = 0;  // Number of a polygon's vertex (VertexLat, VertexLon): the vertex
};

// Appends the places of the slots of c, lowered (plan::lower_cond) to the
// step at path.
void record_step_places(const Cond& c, const std::vector<uint32_t>& path,
                        std::vector<SlotPlace>& out);
// The same for the steps plan::lower_conds appends for c to a list at
// index `first`, the list being the one at `prefix` (empty: the statement's
// own list; else the path of the Having step that will hold it).
void record_list_places(const Cond& c, const std::vector<uint32_t>& prefix, uint32_t first,
                        std::vector<SlotPlace>& out);

// The slots of a plain SELECT's tail: the query of ORDER BY f <-> $n, the
// counts of OFFSET and LIMIT.
struct TailSlots {
  std::optional<CheckedSlot> vector, offset, limit;
};
// The places of the SortByVector, Skip and Take of a plain SELECT's list
// (`steps`, the whole list) whose values the tail's slots give, and of
// every slot its score expressions (of a ScoreProject, a SortByExpr, an
// item) hold.
void record_tail_places(const StepList& steps, const TailSlots& slots,
                        std::vector<SlotPlace>& out);

// A place of a parsed form where a parameter's value goes.
struct Binding {
  enum class At : uint8_t {
    Value,  // a Json
    Range,  // a range Step, made again from the value
    Text,   // a std::string (a string value)
    Hash,   // a MatchStart of one node: its id, the hash of the value
    Count,  // a uint64_t count, the value checked as a parse checks it
    Vector,  // a std::vector<float>, the value checked as a parse checks it
    Number,  // a double (a number of a condition or of a graph item's arithmetic)
    NearK,   // a VECTOR_NEAR k: a Count no larger than kMaxVectorNearK
    Low,     // the lower bound of a WhereBetween, the step made again
    High,    // its upper bound
    Depth,   // the bound of a HopSpec whose slot stands at tok, the range checked
    PathDepth,  // the same for a ShortestWalk
    EdgeMeta,   // the hole at tok of an EdgeInsert's property map, and the map's text
    MatchMeta,  // the same for a MatchInsertEdges
    Target,     // the `_key` that names a MatchInsertEdges' target, and its slug
  };
  At at = At::Value;
  uint32_t param = 0;
  void* target = nullptr;
  uint32_t tok = 0;  // Count, Vector, Number, NearK, Low, High, Depth, *Meta: the token the parameter stands at

  // The error a parse gives for the values at this place (a count that is
  // negative, a k too large, a vector with a member that is no number, a
  // hop's depth range that no hop may take); the values are of the kinds
  // the form was parsed with.
  SqlStatus check(std::span<const Json> values) const;
  void put(const Json& v) const;
};

// The bindings of every slot of the form; the form must not move while they
// are used.
std::vector<Binding> bindings_of(MatchOrAgg& form);
// The same for an UPDATE, a DELETE, a MATCH ... INSERT or an edge INSERT or
// DELETE, whose parse recorded these places (none for any other statement).
std::vector<Binding> bindings_of(CompiledMutation& form, std::span<const SlotPlace> places);
// Puts values[b.param] at each binding, when every one passes its check;
// else the error of the first that fails, in the order of the text (the
// bindings sorted by tok), and the form is left as it was.
SqlStatus bind_values(std::span<const Binding> bindings, std::span<const Json> values);

}  // namespace tolvane::sql
