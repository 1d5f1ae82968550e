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
#include <algorithm>
#include <cmath>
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
  // The extremes of the numbers given to add_whole_or_double, kept apart as
  // doubles and joined with min and max when the result is read.
  bool any_plain = false;
  double plain_min = 0, plain_max = 0;

  void add(const ExactNumber& n);
  // The count and sums of add without the extremes (SUM and AVG read no
  // more); returns false for NaN, which add keeps out of the extremes.
  bool add_to_sums(const ExactNumber& n);
  // v must be a number.
  void add(const Json& v) { add(ExactNumber::of(v)); }
  // A finite double that stands for an integer when whole and below 2^53
  // in magnitude, else for itself (as a typed edge column holds numbers):
  // the same as add(whole_or_double(v)), without building the number.
  void add_whole_or_double(double v) {
    ++count;
    sum += v;
    if (is_whole(v)) {
      int_sum += int64_t(v);
    } else {
      all_integers = false;
    }
    if (!any_plain) {
      any_plain = true;
      plain_min = plain_max = v;
    } else {
      plain_min = std::min(plain_min, v);
      plain_max = std::max(plain_max, v);
    }
  }
  // The number a finite double stands for in add_whole_or_double.
  static ExactNumber whole_or_double(double v);
  // Whether add_whole_or_double takes v as an integer.
  static bool is_whole(double v) { return std::fabs(v) < 0x1p53 && double(int64_t(v)) == v; }

  Json sum_value() const;
  Json avg_value() const;
  Json min_value() const;
  Json max_value() const;

 private:
  // min or max (want -1 or 1) joined with the plain extreme.
  std::optional<ExactNumber> extreme(int want) const;
};

}  // namespace tolvane::scalar
