// Sums and extremes of numbers that keep their form.
#include "scalar/number_fold.h"

#include <cmath>
#include <limits>

namespace tolvane::inline scalar {

namespace {

bool is_double(const ExactNumber& n) { return n.form == ExactNumber::Form::Double; }

// Whether n replaces the current extreme: it lies beyond it, or equals it
// as an integer where the current one is a double.
bool beats(const ExactNumber& n, const std::optional<ExactNumber>& cur, int want) {
  if (!cur) return true;
  const int c = compare_numbers(n, *cur);
  return c == want || (c == 0 && is_double(*cur) && !is_double(n));
}

Json number_or_null(const std::optional<ExactNumber>& n) {
  if (!n) return nullptr;
  if (is_double(*n) && !std::isfinite(n->to_double())) return nullptr;
  return n->to_json();
}

}  // namespace

bool NumberFold::add_to_sums(const ExactNumber& n) {
  ++count;
  sum += n.to_double();
  if (is_double(n)) {
    all_integers = false;
    return !n.is_nan();
  }
  int_sum += n.form == ExactNumber::Form::UInt ? __int128(n.bits)
                                               : __int128(static_cast<int64_t>(n.bits));
  return true;
}

void NumberFold::add(const ExactNumber& n) {
  if (!add_to_sums(n)) return;
  if (beats(n, min, -1)) min = n;
  if (beats(n, max, 1)) max = n;
}

Json NumberFold::sum_value() const {
  if (all_integers) {
    if (int_sum >= 0 && int_sum <= __int128(std::numeric_limits<uint64_t>::max())) {
      return Json(static_cast<uint64_t>(int_sum));
    }
    if (int_sum < 0 && int_sum >= __int128(std::numeric_limits<int64_t>::min())) {
      return Json(static_cast<int64_t>(int_sum));
    }
    return Json(static_cast<double>(int_sum));
  }
  return std::isfinite(sum) ? Json(sum) : Json(nullptr);
}

Json NumberFold::avg_value() const {
  if (count == 0) return nullptr;
  const double avg = (all_integers ? static_cast<double>(int_sum) : sum) / double(count);
  return std::isfinite(avg) ? Json(avg) : Json(nullptr);
}

ExactNumber NumberFold::whole_or_double(double v) {
  if (is_whole(v)) return ExactNumber::of_i64(int64_t(v));
  return ExactNumber::of_double(v);
}

// Each extreme is the first number by exact value with integers before
// equal doubles, whatever the order of the run: joining the plain one last
// gives what adding it in its place would have given.
std::optional<ExactNumber> NumberFold::extreme(int want) const {
  std::optional<ExactNumber> cur = want < 0 ? min : max;
  if (any_plain) {
    const ExactNumber p = whole_or_double(want < 0 ? plain_min : plain_max);
    if (beats(p, cur, want)) cur = p;
  }
  return cur;
}

Json NumberFold::min_value() const { return number_or_null(extreme(-1)); }
Json NumberFold::max_value() const { return number_or_null(extreme(1)); }

}  // namespace tolvane::scalar
