// Item: one item of a plain SELECT list as the parser reads it, a typed
// record of what the column holds (a member, a JSON path, an aggregate, a
// scalar function, CASE, a literal, a geometry item or a score) and the name
// written after AS. The Select, GroupBy and Having steps carry items to the
// result layer; the name of an item's result column is printed from it
// (sql/synthetic.h, item_column).
//
// A plain record: `kind` says which variant a value is, each variant uses
// the members listed beside its enumerator and leaves the others at their
// defaults.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plan/case_record.h"
#include "plan/step.h"
#include "util/json.h"

namespace tolvane::inline plan {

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

struct Item {
  enum class Kind : uint8_t {
    Field,      // keys: the one top-level member
    Path,       // keys: the base member, then each key walked; as_text: last step ->>
    Aggregate,  // agg; keys: the field aggregated (none for COUNT(*))
    Function,   // fn: the upper-case name (YEAR, UPPER, NOW, CONCAT, ...); args in order
    Case,       // case_: the CASE record
    Literal,    // literal: the value on every row
    Centroid,   // keys: the geometry member (ST_CENTROID)
    AsGeoJson,  // keys: the geometry member (ST_ASGEOJSON)
    Score,      // score: the score expression
  };
  Kind kind = Kind::Field;
  std::vector<std::string> keys;
  bool as_text = false;
  AggKind agg = AggKind::CountStar;
  std::string fn;
  std::vector<ItemArg> args;
  PlainCase case_;
  Json literal;
  ScoreExpr score;
  // The name written after AS. A literal without AS is named by its text as
  // written ('shop', 7, $1), which it carries here.
  std::optional<std::string> alias;

  friend bool operator==(const Item&, const Item&) = default;
};

}  // namespace tolvane::plan
