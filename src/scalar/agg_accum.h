// AggAccum: one aggregate (COUNT, COUNTD, SUM, AVG, MIN, MAX) of a plain SELECT
// over the rows of one group.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "scalar/number_fold.h"
#include "util/json.h"

namespace tolvane::inline scalar {

struct AggAccum {
  std::string func;   // upper-cased (Unicode) when made
  std::string field;  // a top-level key of the row, or "*"
  uint64_t rows = 0;     // every row pushed
  uint64_t present = 0;  // rows whose field is present and not null
  NumberFold numbers;    // the field's numbers, in their stored form
  std::optional<absl::flat_hash_set<std::string>> distinct;  // COUNTD only
  bool extremes = false;  // MIN or MAX: the fold keeps its extremes

  // An empty accumulator of func over field.
  static AggAccum make(std::string_view func, std::string_view field);

  // Adds one row: counts it; unless the field is "*", counts a present
  // non-null value, and COUNTD collects its key in the value order (1 and
  // 1.0 are one value), every other function a number (other kinds are
  // ignored).
  void push(const Json& row);
  // Adds a number of a row that holds it (the index-only paths).
  void push_number(const ExactNumber& x);

  // COUNT: the row count for "*", else the rows holding a non-null value;
  // COUNTD: the distinct count; SUM, AVG, MIN, MAX as NumberFold gives them
  // (SUM 0 and the others null over no number); any other name null. The
  // accumulator is unchanged.
  Json finalize() const;
};


}  // namespace tolvane::scalar
