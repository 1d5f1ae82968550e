// Cond: the condition tree of a statement, as the parser builds it from a
// WHERE or HAVING clause, the WHERE of UPDATE and DELETE, and the source map
// and WHERE of MATCH ... INSERT; and its lowering to the steps the
// interpreter runs (plan/lower_cond.cc). The conditions of a graph pattern
// (its WHERE and property maps, WITH filters, the WHERE over several FROM
// sources) are Compare leaves in Pattern mode on a pattern variable's
// member; its function filters are Bm25Filter leaves in Score mode and
// StDWithin leaves on a variable's node; the predicates of a shortest path
// are Quantified leaves in Case mode. The graph executors read these.
//
// A plain record: `kind` says which variant a value is, each variant uses
// the members listed beside its enumerator and leaves the others at their
// defaults. A statement's conditions are one And (all must hold, in written
// order; empty when there are none). An Or holds And groups, one of which
// must hold; a parenthesised AND list is an Or of that single group, so it
// stays one condition of the list around it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plan/param_slot.h"
#include "plan/step.h"
#include "util/json.h"

namespace tolvane::inline plan {

// What a condition reads: the top-level member `name`, or the computed item
// `computed` (a JSON path, a date function or an aggregate), which `name`
// then prints as (messages, EXPLAIN, the JSON form of steps); in a graph
// pattern, the top-level member `name` of the node (or edge, or row value)
// bound to the variable `var` ("" outside patterns).
struct FieldRef {
  std::string name;
  std::string var;
  std::optional<Item> computed;
  // What the field reads as an item: `computed`, else the member `name`.
  Item item() const;
  friend bool operator==(const FieldRef&, const FieldRef&) = default;
};

enum class CondKind : uint8_t {
  Compare,          // field, op (not ILike in Where mode), values (the one
                    // value) or column
  Between,          // field, values (lo, hi: numbers)
  In,               // field, values
  Like,             // field, text (pattern), flag (case-insensitive)
  IsNull,           // field, flag (negated: IS NOT NULL)
  ArrayContains,    // field, values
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
  SearchFilter,     // text (query)
  Not,              // kids (exactly one)
  And,              // kids (all hold)
  Or,               // kids (And groups, in order; one holds)
  Quantified,       // field (var: the path variable), op, values (the one
                    // value), k (0 ANY, 1 ALL, 2 NONE, 3 SINGLE): how many
                    // nodes of the path hold member op value
};
const char* cond_kind_name(CondKind k);

// A default Cond is the empty And: no condition.
struct Cond {
  CondKind kind = CondKind::And;
  CmpMode mode = CmpMode::Where;  // the rule its comparisons follow
  CmpOp op = CmpOp::Eq;
  FieldRef field;
  std::vector<Json> values;
  // Compare in Pattern mode, in a WITH stage: the value is this column of
  // the stage's current row, and values is empty ("": values holds it).
  std::string column;
  std::string text;
  bool flag = false;
  double lat = 0, lon = 0;
  double x = 0;
  std::vector<LatLon> polygon;
  std::vector<float> vec;
  uint64_t k = 0;
  std::vector<Cond> kids;
  // The values that copy a parameter ($n in a value position), in values
  // order; a kept parse binds each call's parameters there.
  std::vector<ParamSlot> slots;
  // The parameter (from 0) that `text` copies, when one does (a LIKE
  // pattern, a SEARCH or BM25 query).
  std::optional<uint32_t> text_param;
  // The parameter that `vec` copies, when one does (VECTOR_NEAR's query).
  std::optional<CheckedSlot> vec_slot;
  // The numbers that copy a parameter (x, lat, lon, k, a BETWEEN bound, a
  // coordinate of a polygon's vertex), in the order of the text.
  std::vector<NumberSlot> number_slots;

  // A condition of kind k on field, its other members at their defaults.
  static Cond of(CondKind k, std::string field = {});
  static Cond compare(std::string field, CmpOp op, Json value);
  // Pattern-mode comparisons of var.field with a literal, and with a column
  // of the current WITH row.
  static Cond pattern(std::string var, std::string field, CmpOp op, Json value);
  static Cond pattern_column(std::string var, std::string field, CmpOp op, std::string column);
  // BM25(var.field, 'query') op threshold (Score mode) and
  // ST_DWITHIN(var, point, km) of a graph pattern; var "": the default node.
  static Cond bm25_score(std::string var, std::string field, std::string query, CmpOp op,
                         double threshold);
  static Cond near_node(std::string var, double lat, double lon, double km);
  // quantifier(x IN NODES(path_var) WHERE x.field op value), Case mode.
  static Cond quantified(uint64_t quantifier, std::string path_var, std::string field, CmpOp op,
                         Json value);
  static Cond not_(Cond inner);
  static Cond all_of(std::vector<Cond> conds);
  static Cond any_of(std::vector<Cond> groups);

  // Whether a Compare's value is a column of the row (else values[0]).
  bool on_column() const { return !column.empty(); }
  // The member a pattern condition tests, and its pattern variable.
  const std::string& var() const { return field.var; }
  const std::string& member() const { return field.name; }
  // The literal a Compare compares with; must not be on_column().
  const Json& literal() const { return values.front(); }

  friend bool operator==(const Cond&, const Cond&) = default;
};

// Lowering a Where-mode tree to steps. The tree must hold the rules the
// parser checks (sql/cond.h): an order comparison compares with a number,
// Compare is never ILike, Not has one kid, no Quantified leaf. Each leaf
// becomes the step of the same name (a Compare the WhereEq..WhereLte of its
// op, ranges kept exactly as Step::where_gt keeps them), Not a WhereNot, Or
// a WhereOr of its groups, and an And lowered as one step the WhereOr of its
// one group.
Step lower_cond(Cond c);
// Appends the steps of an And to out, one per kid in order; of any other
// condition, its one step.
void lower_conds(Cond c, StepList& out);

}  // namespace tolvane::plan
