// Item: one item of a plain SELECT list or of a graph RETURN list as the
// parser reads it, a typed record of what the column holds (a member, a JSON
// path, a whole node, an aggregate, a scalar function, CASE, a literal, a
// geometry item or a score) and the name written after AS. The Select,
// GroupBy and Having steps carry SELECT items to the result layer; the name
// of a SELECT item's result column is printed from it (sql/synthetic.h,
// item_column). A graph RETURN item names a pattern variable (`var`) and
// travels with its column name (MatchReturnItem, plan/graph_stmt.h).
//
// A plain record: `kind` says which variant a value is, each variant uses
// the members listed beside its enumerator and leaves the others at their
// defaults.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plan/case_record.h"
#include "plan/step.h"
#include "util/json.h"

namespace tolvane::inline plan {

// Arithmetic of graph items. In a RETURN list SUM, AVG, MIN and MAX take
// primaries joined by * + - / at one precedence level, grouped from the left
// (a + b * c is (a + b) * c); a WITH output reads them with the usual
// precedence.

enum class MathKind : uint8_t { Field, Num, Mul, Add, Sub, Div };

struct MathExpr {
  MathKind kind = MathKind::Num;
  std::string var, field;      // Field: v.f; a bare name v gives field "*"
  double num = 0;              // Num
  std::optional<uint32_t> param;  // Num: the parameter (from 0) that gave num
  std::vector<MathExpr> args;  // Mul, Add, Sub, Div: (left, right)

  static MathExpr field_ref(std::string var, std::string field);
  static MathExpr number(double x);
  // kind must be one of Mul, Add, Sub, Div.
  static MathExpr binary(MathKind kind, MathExpr left, MathExpr right);

  friend bool operator==(const MathExpr&, const MathExpr&) = default;
};

enum class AggKind : uint8_t {
  CountStar,      // COUNT(*)
  Count,          // COUNT(field)
  CountDistinct,  // COUNT(DISTINCT field)
  Sum,
  Avg,
  Min,
  Max,
};

// One argument of a scalar function item.
struct ItemArg {
  enum class Kind : uint8_t { Field, Text, Number };
  Kind kind = Kind::Field;
  std::string text;     // Field: the member; Text: the string literal
  uint64_t number = 0;  // Number: a whole, non-negative count (SUBSTRING start and length)

  friend bool operator==(const ItemArg&, const ItemArg&) = default;
};

// In a graph RETURN list every item but a literal, NOW() and COUNT(*) names
// its pattern variable in `var`: a Field reads v.f (keys {"*"} for a bare
// v: the whole value bound), COUNT and COUNT DISTINCT count v.f (keys {"*"}
// for COUNT(DISTINCT v)), SUM, AVG, MIN and MAX fold `expr`, and a function
// (PATH_AVG ... PATH_LAST, AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH) reads
// the member of its one Field argument; CASE conditions name their own.
struct Item {
  enum class Kind : uint8_t {
    Field,      // keys: the one top-level member
    Path,       // keys: the base member, then each key walked; as_text: last step ->>
    Aggregate,  // agg; keys: the field aggregated (none for COUNT(*)); graph SUM..MAX: expr
    Function,   // fn: the upper-case name (YEAR, UPPER, NOW, CONCAT, ...); args in order
    Case,       // case_: the CASE record
    Literal,    // literal: the value on every row
    Centroid,   // keys: the geometry member (ST_CENTROID)
    AsGeoJson,  // keys: the geometry member (ST_ASGEOJSON)
    Score,      // score: the score expression
    Node,       // var: the whole value bound to the variable (v.* in a graph RETURN list)
    Math,       // expr: arithmetic over one row, a float (a WITH output)
  };
  Kind kind = Kind::Field;
  std::string var;  // the pattern variable of a graph RETURN item; "" in a plain SELECT
  std::vector<std::string> keys;
  bool as_text = false;
  AggKind agg = AggKind::CountStar;
  std::string fn;
  std::vector<ItemArg> args;
  PlainCase case_;
  Json literal;
  ScoreExpr score;
  MathExpr expr;  // graph SUM, AVG, MIN, MAX: the arithmetic folded; Math
  // The name written after AS. A literal without AS is named by its text as
  // written ('shop', 7, $1), which it carries here.
  std::optional<std::string> alias;

  // The item that reads the top-level member `name`.
  static Item of_member(std::string name) {
    Item item;
    item.keys.push_back(std::move(name));
    return item;
  }

  bool is(AggKind a) const { return kind == Kind::Aggregate && agg == a; }
  // The member a graph item reads from its variable: the first key, else the
  // first argument's field; "" when it reads none.
  const std::string& member() const {
    static const std::string kNone;
    if (!keys.empty()) return keys.front();
    if (!args.empty() && args.front().kind == ItemArg::Kind::Field) return args.front().text;
    return kNone;
  }

  friend bool operator==(const Item&, const Item&) = default;
};

// Whether a and b compute the same value, their aliases aside.
inline bool same_computation(const Item& a, const Item& b) {
  if (a.kind != b.kind) return false;
  Item x = a, y = b;
  x.alias.reset();
  y.alias.reset();
  return x == y;
}

}  // namespace tolvane::plan
