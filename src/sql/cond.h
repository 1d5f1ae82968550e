// CondExpr and the condition grammar of WHERE and HAVING clauses (also the
// WHERE of UPDATE and DELETE).
//
// Precedence: OR binds loosest, then AND, then NOT (NOT applies to one
// condition). A list of CondExpr is an implicit AND; an expression with OR
// comes back as a one-element list holding an Or of AND-groups, and a
// parenthesised AND list becomes an Or with that single group, so it stays one
// condition. Function forms (aggregates, date parts, DATE_TRUNC, BM25, SEARCH,
// the spatial functions, VECTOR_NEAR) and JSON paths build synthetic field
// names (sql/synthetic.h). Every grammar function stops at the first token that
// does not belong to the condition and leaves it current.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plan/step.h"
#include "sql/parser.h"
#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline sql {

// The comparison a token spells (=, != or <>, >, <, >=, <=); none for any
// other token. A Compare condition holds one of these, never ILike.
std::optional<CmpOp> compare_op_of(TokKind t);

enum class CondKind : uint8_t {
  Compare,          // field, op (not ILike), value
  Between,          // field, lo, hi
  In,               // field, values
  Like,             // field, text (pattern), flag (case-insensitive)
  StDWithin,        // lat, lon, x (distance km)
  StContainsPoint,  // lat, lon
  StWithin,         // polygon
  StContains,       // polygon
  StIntersects,     // polygon
  StDistance,       // field, lat, lon, x (distance km)
  StLength,         // field, x (threshold km)
  StArea,           // field, x (threshold km²)
  Bm25Filter,       // field, text (query), x (minimum score)
  VectorNear,       // field, vec (query), k
  IsNull,           // field, flag (negated)
  ArrayContains,    // field, values
  Not,              // inner (exactly one)
  Or,               // groups (AND-groups in order)
  SearchFilter,     // text (query)
};
const char* cond_kind_name(CondKind k);

struct CondExpr {
  CondKind kind = CondKind::Compare;
  std::string field;
  CmpOp op = CmpOp::Eq;
  Json value;
  double lo = 0, hi = 0;     // Between: the nearest doubles
  std::vector<Json> values;  // In, ArrayContains; Between: lo and hi themselves when
                             // either double differs from its bound (else empty)
  std::string text;
  bool flag = false;
  double lat = 0, lon = 0;
  double x = 0;
  std::vector<LatLon> polygon;
  std::vector<float> vec;
  uint64_t k = 0;
  std::vector<CondExpr> inner;
  std::vector<std::vector<CondExpr>> groups;

  static CondExpr compare(std::string field, CmpOp op, Json value);
  static CondExpr between(std::string field, double lo, double hi);
  // From JSON numbers, kept exactly as Step::where_between keeps them.
  static CondExpr between(std::string field, const Json& lo, const Json& hi);
  static CondExpr in(std::string field, std::vector<Json> values);
  static CondExpr like(std::string field, std::string pattern, bool case_insensitive);
  static CondExpr st_dwithin(double lat, double lon, double km);
  static CondExpr st_contains_point(double lat, double lon);
  static CondExpr st_within(std::vector<LatLon> polygon);
  static CondExpr st_contains(std::vector<LatLon> polygon);
  static CondExpr st_intersects(std::vector<LatLon> polygon);
  static CondExpr st_distance(std::string field, double lat, double lon, double km);
  static CondExpr st_length(std::string field, double km);
  static CondExpr st_area(std::string field, double km2);
  static CondExpr bm25_filter(std::string field, std::string query, double min_score);
  static CondExpr vector_near(std::string field, std::vector<float> query, uint64_t k);
  static CondExpr is_null(std::string field, bool negated);
  static CondExpr array_contains(std::string field, std::vector<Json> values);
  static CondExpr not_(CondExpr inner);
  static CondExpr or_(std::vector<std::vector<CondExpr>> groups);
  static CondExpr search_filter(std::string query);

  friend bool operator==(const CondExpr&, const CondExpr&) = default;
};

// A one-line text of a condition tree, for tests and diagnostics, e.g.
// Or[[Compare(a Eq 1.0)], [Compare(b Eq 2.0), Compare(c Eq 3.0)]].
std::string cond_debug(const CondExpr& c);
std::string cond_list_debug(const std::vector<CondExpr>& cs);

// BM25(field, 'query'), read after the name: the call before its comparison.
struct Bm25Call {
  std::string field;
  std::string query;
};

// Largest IN list and VECTOR_NEAR k.
inline constexpr uint64_t kMaxInList = 1000000;
inline constexpr uint64_t kMaxVectorNearK = 1000000;

// The WHERE expression at the current position.
SqlResult<std::vector<CondExpr>> parse_conditions(Parser& p);
// The conditions of one AND-group.
SqlResult<std::vector<CondExpr>> parse_and_group(Parser& p);
// One condition.
SqlResult<CondExpr> parse_condition(Parser& p);
// The operator and operand after an already read field name.
SqlResult<CondExpr> parse_field_compare(Parser& p, std::string field);
// The name, extended to a "__JP_OBJ__" / "__JP_TEXT__" name when -> or ->>
// follow. Path parts that the encoding cannot carry are refused.
SqlResult<std::string> parse_json_path_tail(Parser& p, std::string name);
// The spatial function forms after their name (name as written).
SqlResult<CondExpr> parse_spatial_function(Parser& p, std::string_view name);
// (field, vector, k) after VECTOR_NEAR.
SqlResult<CondExpr> parse_vector_near_function(Parser& p);
// (field, 'query') after BM25.
SqlResult<Bm25Call> parse_bm25_function(Parser& p);

// The error for an order comparison (<, <=, >, >=) whose value is not a
// number, naming the field and the value.
SqlError non_numeric_order_error(std::string_view field, CmpOp op, const Json& value);

}  // namespace tolvane::sql
