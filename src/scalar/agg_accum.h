// AggAccum: one aggregate (COUNT, COUNTD, SUM, AVG, MIN, MAX) of a plain SELECT
// over the rows of one group, and agg_inner, which finds the aggregate part of
// a projected item name.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "util/json.h"

namespace tolvane::inline scalar {

struct AggAccum {
  std::string func;   // upper-cased (Unicode) when made
  std::string field;  // a top-level key of the row, or "*"
  uint64_t rows = 0;      // every row pushed
  uint64_t numeric = 0;   // rows whose field held a number
  double sum = 0;
  std::optional<double> min, max;
  std::optional<absl::flat_hash_set<std::string>> distinct;  // COUNTD only

  // An empty accumulator of func over field.
  static AggAccum make(std::string_view func, std::string_view field);

  // Adds one row: counts it; unless the field is "*", COUNTD collects the
  // compact JSON text of a present non-null value, every other function
  // accumulates a numeric value (other kinds are ignored).
  void push(const Json& row);
  // Adds one number as push does for a row holding it (index-only grouping).
  void push_number(double x);

  // SUM, AVG, MIN, MAX as floats (null when not finite, and for AVG, MIN and
  // MAX when no number was seen); COUNT the row count for "*", else the
  // numeric count; COUNTD the distinct count; any other name null. The
  // accumulator is unchanged.
  Json finalize() const;
};


// The "__AGG__" item inside a projected item name, removing at most one
// "__AS__" alias wrapper; none when the name holds no aggregate.
std::optional<std::string_view> agg_inner(std::string_view name);


}  // namespace tolvane::scalar
