// Aggregate accumulator of plain SELECT grouping.
#include "scalar/agg_accum.h"

#include "scalar/functions.h"

namespace tolvane::inline scalar {

// Only COUNTD gets the distinct set, which push checks before anything else; MIN and MAX set
// extremes so the fold keeps extremes instead of sums.
AggAccum AggAccum::make(std::string_view func, std::string_view field) {
  AggAccum a;
  a.func = scalar::str_upper(func);
  a.field = std::string(field);
  if (a.func == "COUNTD") a.distinct.emplace();
  a.extremes = a.func == "MIN" || a.func == "MAX";
  return a;
}

void AggAccum::push_number(const ExactNumber& x) {
  ++present;
  // Each number goes into only the part of the fold that finalize reads for this function.
  if (extremes) {
    numbers.add(x);
  } else {
    numbers.add_to_sums(x);
  }
}

void AggAccum::push(const Json& row) {
  ++rows;
  // For "*" only the row count moves, which is all COUNT(*) reads.
  if (field == "*") return;
  const Json* v = row.get(field);
  if (v == nullptr || v->is_null()) return;
  if (distinct) {
    ++present;
    std::string key;
    append_value_key(key, *v);
    distinct->insert(std::move(key));
    return;
  }
  // A present non-number still counts toward COUNT but adds nothing to the fold, so SUM over only
  // strings gives 0.
  if (v->is_number()) {
    push_number(ExactNumber::of(*v));
  } else {
    ++present;
  }
}

Json AggAccum::finalize() const {
  if (func == "SUM") return numbers.sum_value();
  if (func == "AVG") return numbers.avg_value();
  if (func == "MIN") return numbers.min_value();
  if (func == "MAX") return numbers.max_value();
  if (func == "COUNT") return Json(field == "*" ? rows : present);
  if (func == "COUNTD") return Json(uint64_t(distinct ? distinct->size() : 0));
  return nullptr;
}

}  // namespace tolvane::scalar
