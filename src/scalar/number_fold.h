// NumberFold: the sum, average, minimum and maximum of a run of numbers,
// each number kept in the form it came in (an integer, or a double).
//
//  - SUM: the exact integer sum when every number was an integer and the
//    sum fits in 64 bits (signed or unsigned); otherwise the sum of the
//    numbers as doubles, in the order added, as a float. 0 over no number.
//  - AVG: the sum as doubles over the count, a float; null over none.
//  - MIN, MAX: the smallest or greatest number by exact value, in the form
//    it came in (between equal values an integer wins over a double, so the
//    answer does not depend on the order of the run); NaN never wins; null
//    over none.
// A result that is not finite is null.
#pragma once
#include <cstdint>
#include <optional>

#include "util/json.h"
#include "util/value_order.h"

namespace tolvane::inline scalar {

struct NumberFold {
  uint64_t count = 0;
  __int128 int_sum = 0;  // exact while every number is an integer
  bool all_integers = true;
  double sum = 0;  // every number as a double
  std::optional<ExactNumber> min, max;

  void add(const ExactNumber& n);
  // v must be a number.
  void add(const Json& v) { add(ExactNumber::of(v)); }

  Json sum_value() const;
  Json avg_value() const;
  Json min_value() const;
  Json max_value() const;
};

}  // namespace tolvane::scalar
