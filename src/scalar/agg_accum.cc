// Aggregate accumulator of plain SELECT grouping.
#include "scalar/agg_accum.h"

#include <cmath>

#include "scalar/functions.h"

namespace tolvane::inline scalar {

namespace {

Json finite_or_null(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

}  // namespace

AggAccum AggAccum::make(std::string_view func, std::string_view field) {
  AggAccum a;
  a.func = scalar::str_upper(func);
  a.field = std::string(field);
  if (a.func == "COUNTD") a.distinct.emplace();
  return a;
}

void AggAccum::push_number(double x) {
  ++numeric;
  sum += x;
  if (!min || *min > x) min = x;
  if (!max || *max < x) max = x;
}

void AggAccum::push(const Json& row) {
  ++rows;
  if (field == "*") return;
  const Json* v = row.get(field);
  if (v == nullptr) return;
  if (distinct) {
    if (!v->is_null()) distinct->insert(v->dump());
    return;
  }
  if (v->is_number()) push_number(v->number());
}

Json AggAccum::finalize() const {
  if (func == "SUM") return finite_or_null(sum);
  if (func == "AVG") return numeric == 0 ? Json(nullptr) : finite_or_null(sum / double(numeric));
  if (func == "MIN") return min ? finite_or_null(*min) : Json(nullptr);
  if (func == "MAX") return max ? finite_or_null(*max) : Json(nullptr);
  if (func == "COUNT") return Json(field == "*" ? rows : numeric);
  if (func == "COUNTD") return Json(uint64_t(distinct ? distinct->size() : 0));
  return nullptr;
}


std::optional<std::string_view> agg_inner(std::string_view name) {
  constexpr std::string_view kAs = "__AS__", kAgg = "__AGG__";
  if (name.size() < 6) return std::nullopt;
  std::string_view cand = name;
  if (name.starts_with(kAs)) {
    size_t mark = name.find('\x01', kAs.size());
    if (mark == name.npos) return std::nullopt;
    cand = name.substr(mark + 1);
    if (cand.size() < 7) return std::nullopt;
  } else if (name.size() == 6) {
    return std::nullopt;
  }
  if (cand.starts_with(kAgg)) return cand;
  return std::nullopt;
}


}  // namespace tolvane::scalar
