// The query step language: Step, ScoreExpr, VecMetric (and CmpOp, plan/cmp_op.h).
//
// A step list is the compiled form of a plain SELECT and of the row selection
// of UPDATE and DELETE. All four types are plain values: a Step owns its whole
// payload (nested steps and score expressions included), and copying copies the
// whole tree. The JSON form (the only form that leaves memory, in logical UPDATE
// log entries) lives in plan/step_json.h.
//
// Representation: a tagged record. `kind` says which variant a value is; each
// variant uses the payload members listed beside its enumerator, and leaves the
// others at their defaults. Build steps with the named constructors below
// (Step::where_gt("age", 30.0), ...), which fill exactly the right members
// (the items a field test or a sort reads among them: the member its field
// names; a condition on a computed item sets the item itself, and the field
// is then the text the item prints as).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plan/cmp_op.h"
#include "plan/param_slot.h"
#include "util/json.h"
#include "util/value_order.h"

namespace tolvane::inline plan {

// The rule a comparison follows, by where the statement writes it (the
// rules themselves: scalar::compare).
enum class CmpMode : uint8_t {
  Where,    // plain WHERE and HAVING, UPDATE and DELETE, MATCH ... INSERT
  Pattern,  // graph pattern conditions and property maps, WITH filters,
            // several-FROM WHERE
  Case,     // CASE branches (both selects), path predicates
  Score,    // a graph pattern's BM25(...) op x
};

// Metric of SortByVector and key of the vector score maps.
enum class VecMetric : uint8_t { Cosine, L2, Dot, L1 };

const char* vec_metric_name(VecMetric m);

// ---------------------------------------------------------------------------
// ScoreExpr: arithmetic over per-node scores (evaluated in score.cc).

enum class ScoreKind : uint8_t {
  Lit,           // num
  Field,         // field
  Bm25,          // field, query
  Bm25Norm,      // field, query, num (= k)
  SearchScore,   // query
  VectorCosine,  // field, vec
  VectorL2,      // field, vec
  VectorDot,     // field, vec
  VectorL1,      // field, vec
  StDistance,    // field, lat, lon
  Add,           // args[0], args[1]
  Sub,           // args[0], args[1]
  Mul,           // args[0], args[1]
  Div,           // args[0], args[1]
  Neg,           // args[0]
};
inline constexpr int kScoreKindCount = 15;
const char* score_kind_name(ScoreKind k);

struct ScoreExpr {
  ScoreKind kind = ScoreKind::Lit;
  double num = 0;           // Lit: the constant; Bm25Norm: k
  std::string field;        // Field, Bm25, Bm25Norm, Vector*, StDistance
  std::string query;        // Bm25, Bm25Norm, SearchScore: the query text
  std::vector<float> vec;   // Vector*: the query vector
  double lat = 0, lon = 0;  // StDistance
  std::vector<ScoreExpr> args;  // operands: two for Add..Div, one for Neg
  // The members that copy a parameter: the query, the vector, and numbers
  // (X: num, the constant or k; Lat, Lon), in the order of the text; a kept
  // parse binds each call's parameters there (sql/bind.h).
  std::optional<uint32_t> query_param;
  std::optional<CheckedSlot> vec_slot;
  std::vector<NumberSlot> number_slots;

  static ScoreExpr lit(double x);
  static ScoreExpr field_ref(std::string f);
  static ScoreExpr bm25(std::string f, std::string q);
  static ScoreExpr bm25_norm(std::string f, std::string q, double k);
  static ScoreExpr search_score(std::string q);
  // kind must be one of VectorCosine, VectorL2, VectorDot, VectorL1.
  static ScoreExpr vector(ScoreKind kind, std::string f, std::vector<float> q);
  static ScoreExpr st_distance(std::string f, double lat, double lon);
  // kind must be one of Add, Sub, Mul, Div.
  static ScoreExpr binary(ScoreKind kind, ScoreExpr a, ScoreExpr b);
  static ScoreExpr neg(ScoreExpr a);

  friend bool operator==(const ScoreExpr&, const ScoreExpr&) = default;
};

// The metric a Vector* score kind stands for; Cosine for other kinds.
VecMetric score_vec_metric(ScoreKind k);
bool is_vector_score(ScoreKind k);

// ---------------------------------------------------------------------------
// Step: 47 variants in declared (stored) order.

enum class StepKind : uint8_t {
  One,              // id (node id)
  Many,             // ids
  Collection,       // id (collection hash)
  All,              // -
  Forward,          // id (edge-type id)
  Backward,         // id (edge-type id)
  Hops,             // max_depth
  HopsTyped,        // id (type_hash), min_depth, max_depth
  Leaves,           // -
  Roots,            // -
  WhereEq,          // field, value
  WhereNeq,         // field, value
  WhereGt,          // field, x
  WhereLt,          // field, x
  WhereGte,         // field, x
  WhereLte,         // field, x
  WhereBetween,     // field, lo, hi
  WhereIn,          // field, values
  ArrayContains,    // field, values
  Like,             // field, text (pattern), flag (case-insensitive)
  StDWithin,        // lat, lon, x (km)
  StContainsPoint,  // lat, lon
  StWithin,         // polygon
  StContains,       // polygon
  StIntersects,     // polygon
  StDistance,       // field, lat, lon, x (maximum km)
  StLength,         // field, x (minimum km)
  StArea,           // field, x (minimum km²)
  VectorNear,       // field, vec (query), id (k)
  SearchFilter,     // text (query)
  Bm25Filter,       // field, text (query), x (minimum score)
  ScoreProject,     // projections
  WhereIsNull,      // field, flag (negated: IS NOT NULL)
  WhereNot,         // steps (exactly one: the inner step)
  WhereOr,          // groups
  Intersect,        // steps
  Union,            // steps
  Subtract,         // steps
  GroupBy,          // fields
  Having,           // steps
  Distinct,         // -
  Sort,             // sort_keys
  SortByVector,     // field, vec (query), metric
  SortByExpr,       // expr, flag (ascending)
  Skip,             // id (count)
  Take,             // id (count)
  Select,           // fields
};
inline constexpr int kStepKindCount = 47;
const char* step_kind_name(StepKind k);

struct Step;
struct Item;
using StepList = std::vector<Step>;
using LatLon = std::pair<double, double>;  // (latitude, longitude)

struct Step {
  StepKind kind = StepKind::All;

  uint64_t id = 0;             // One, Collection, Forward, Backward, HopsTyped type_hash,
                               // VectorNear k, Skip / Take count
  std::vector<uint64_t> ids;   // Many
  uint32_t min_depth = 0;      // HopsTyped
  uint32_t max_depth = 0;      // Hops n, HopsTyped
  std::string field;           // the Where family, ArrayContains, Like, StDistance, StLength,
                               // StArea, VectorNear, Bm25Filter, WhereIsNull, SortByVector
  Json value;                  // WhereEq, WhereNeq; WhereGt..WhereLte: the threshold itself
                               // when x differs from it (see range_x), else null
  std::vector<Json> values;    // WhereIn, ArrayContains; WhereBetween: lo and hi themselves
                               // when either double differs from its bound, else empty
  double x = 0;                // WhereGt..WhereLte (the nearest double); StDWithin/StDistance
                               // km; StLength km; StArea km²; Bm25Filter minimum score
  double lo = 0, hi = 0;       // WhereBetween (the nearest doubles)
  double lat = 0, lon = 0;     // StDWithin, StContainsPoint, StDistance
  std::vector<LatLon> polygon; // StWithin, StContains, StIntersects
  std::string text;            // Like pattern, SearchFilter / Bm25Filter query
  bool flag = false;           // Like case-insensitive, WhereIsNull negated,
                               // SortByExpr ascending
  std::vector<float> vec;      // VectorNear, SortByVector query vector
  VecMetric metric = VecMetric::Cosine;  // SortByVector
  StepList steps;              // WhereNot (one), Intersect, Union, Subtract, Having
  std::vector<StepList> groups;                            // WhereOr
  std::vector<std::pair<std::string, bool>> sort_keys;     // Sort (field, ascending)
  std::vector<std::string> fields;                         // GroupBy names, Select item texts
  std::vector<Item> items;     // Select: the items, by position; GroupBy: the item each name
                               // groups by; Having: the aggregates its conditions name; the
                               // field tests (WhereEq .. Like) and WhereIsNull: the one item
                               // the test reads (its field prints it); Sort: the item each
                               // key reads (its name prints it). Steps read from JSON have
                               // them read from the names (plan/field_names.h)
  std::vector<std::pair<ScoreExpr, std::string>> projections;  // ScoreProject
  ScoreExpr expr;              // SortByExpr

  // The inner step of WhereNot.
  const Step& inner() const { return steps.front(); }
  // What a field test or WhereIsNull reads (its field's item).
  const Item& field_item() const { return items.front(); }

  // Named constructors, one per variant.
  static Step one(uint64_t id);
  static Step many(std::vector<uint64_t> ids);
  static Step collection(uint64_t hash);
  static Step all();
  static Step forward(uint64_t type);
  static Step backward(uint64_t type);
  static Step hops(uint32_t n);
  static Step hops_typed(uint64_t type, uint32_t min_depth, uint32_t max_depth);
  static Step leaves();
  static Step roots();
  static Step where_eq(std::string f, Json v);
  static Step where_neq(std::string f, Json v);
  static Step where_gt(std::string f, double x);
  static Step where_lt(std::string f, double x);
  static Step where_gte(std::string f, double x);
  static Step where_lte(std::string f, double x);
  static Step where_between(std::string f, double lo, double hi);
  // The same from JSON numbers (x, lo, hi must be numbers), kept exactly: an
  // integer that no double holds (beyond 2^53 in magnitude) is kept beside
  // its nearest double.
  static Step where_gt(std::string f, const Json& x);
  static Step where_lt(std::string f, const Json& x);
  static Step where_gte(std::string f, const Json& x);
  static Step where_lte(std::string f, const Json& x);
  static Step where_between(std::string f, const Json& lo, const Json& hi);
  static Step where_in(std::string f, std::vector<Json> vs);
  static Step array_contains(std::string f, std::vector<Json> vs);
  static Step like(std::string f, std::string pattern, bool case_insensitive);
  static Step st_dwithin(double lat, double lon, double km);
  static Step st_contains_point(double lat, double lon);
  static Step st_within(std::vector<LatLon> polygon);
  static Step st_contains(std::vector<LatLon> polygon);
  static Step st_intersects(std::vector<LatLon> polygon);
  static Step st_distance(std::string f, double lat, double lon, double km);
  static Step st_length(std::string f, double km);
  static Step st_area(std::string f, double km2);
  static Step vector_near(std::string f, std::vector<float> query, uint64_t k);
  static Step search_filter(std::string query);
  static Step bm25_filter(std::string f, std::string query, double min_score);
  static Step score_project(std::vector<std::pair<ScoreExpr, std::string>> items);
  static Step where_is_null(std::string f, bool negated);
  static Step where_not(Step inner);
  static Step where_or(std::vector<StepList> groups);
  static Step intersect(StepList steps);
  static Step union_(StepList steps);
  static Step subtract(StepList steps);
  static Step group_by(std::vector<std::string> names, std::vector<Item> items);
  static Step having(StepList steps, std::vector<Item> aggregates);
  static Step distinct();
  // Each key sorts by the top-level member it names.
  static Step sort(std::vector<std::pair<std::string, bool>> keys);
  // Each key sorts by its item (items[i] for keys[i]; the key's name is the
  // text the item prints as).
  static Step sort(std::vector<std::pair<std::string, bool>> keys, std::vector<Item> items);
  static Step sort_by_vector(std::string f, std::vector<float> query, VecMetric metric);
  static Step sort_by_expr(ScoreExpr e, bool ascending);
  static Step skip(uint64_t n);
  static Step take(uint64_t n);
  // texts: how each item reads as a name (EXPLAIN prints them).
  static Step select(std::vector<Item> items, std::vector<std::string> texts);

  friend bool operator==(const Step&, const Step&) = default;
};

// The top-level member a step's field names when the step reads that member
// (what an index of the member answers): its field, or "" when a field test
// or WhereIsNull reads a computed item that its field only prints.
const std::string& field_member(const Step& s);
// The same for the i-th key of a Sort.
const std::string& sort_key_member(const Step& s, size_t i);

// The thresholds of the range steps by exact value: x of WhereGt..WhereLte,
// lo and hi of WhereBetween. A threshold is its double unless the step keeps
// the number itself (value, values), which happens only when no double holds
// it: the double then is its nearest, and comparisons use the number.
ExactNumber range_x(const Step& s);
ExactNumber range_lo(const Step& s);
ExactNumber range_hi(const Step& s);

// The form a range threshold is kept in beside its double: n itself when the
// nearest double differs from it (an integer beyond 2^53 in magnitude), null
// when the double holds it. n must be a number.
Json exact_beyond_double(const Json& n);
// The values of a WhereBetween from bounds lo and hi (numbers): empty when
// both doubles hold their bounds, else both bounds (exact_beyond_double, or
// the double where that holds the bound).
std::vector<Json> exact_bounds(const Json& lo, const Json& hi);

}  // namespace tolvane::plan

// Step holds Items (plan/item.h, which needs ScoreExpr from above).
#include "plan/item.h"  // IWYU pragma: export
