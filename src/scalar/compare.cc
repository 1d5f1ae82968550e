// The value comparisons and per-node field tests.
#include "scalar/compare.h"

#include <cmath>
#include <optional>

#include "geo/geometry.h"
#include "text_index/like.h"

namespace tolvane::inline scalar {

namespace {

// What a mode makes of an operator.
enum class Rule : uint8_t {
  ValueEq,      // = / != by the value order over every kind
  KindEq,       // = / != within one scalar kind; null = null, null != a value
  NumberOrder,  // two numbers by exact value
  ScalarOrder,  // two numbers by exact value, or two strings bytewise
  TextMatch,    // ILIKE: two strings
  ScoreOrder,   // the score (missing: 0) and the threshold as doubles
  Never,
};

// The rule of each mode (row, CmpMode order) and operator (column, CmpOp
// order: = != < > <= >= ILIKE): the one place where the modes differ.
constexpr Rule kRules[4][7] = {
    {Rule::ValueEq, Rule::ValueEq, Rule::NumberOrder, Rule::NumberOrder, Rule::NumberOrder,
     Rule::NumberOrder, Rule::TextMatch},
    {Rule::KindEq, Rule::KindEq, Rule::ScalarOrder, Rule::ScalarOrder, Rule::ScalarOrder,
     Rule::ScalarOrder, Rule::TextMatch},
    {Rule::ValueEq, Rule::ValueEq, Rule::ScalarOrder, Rule::ScalarOrder, Rule::ScalarOrder,
     Rule::ScalarOrder, Rule::TextMatch},
    {Rule::ScoreOrder, Rule::ScoreOrder, Rule::ScoreOrder, Rule::ScoreOrder, Rule::ScoreOrder,
     Rule::ScoreOrder, Rule::Never},
};
static_assert(int(CmpMode::Score) == 3 && int(CmpOp::ILike) == 6);

const Json kNull;

// Whether op holds between two values that order as c (negative, zero or
// positive); ILIKE is no order.
bool order_holds(CmpOp op, int c) {
  switch (op) {
    case CmpOp::Eq: return c == 0;
    case CmpOp::Neq: return c != 0;
    case CmpOp::Lt: return c < 0;
    case CmpOp::Gt: return c > 0;
    case CmpOp::Lte: return c <= 0;
    case CmpOp::Gte: return c >= 0;
    case CmpOp::ILike: return false;
  }
  return false;
}

// An unsigned integer, or a whole double from 0 up to below 2^53 (whose
// integer it holds exactly; not -0), as that integer.
std::optional<uint64_t> small_whole(const Json& v) {
  if (v.is_u64()) return v.as_u64();
  if (!v.is_double()) return std::nullopt;
  const double d = v.as_double_raw();
  if (d >= 0 && d < 9007199254740992.0 && d == std::floor(d) && !std::signbit(d)) {
    return uint64_t(d);
  }
  return std::nullopt;
}

// compare_numbers, with unsigned integers and small whole doubles (the
// common case) compared as integers.
int number_order(const Json& a, const Json& b) {
  if (const auto x = small_whole(a)) {
    if (const auto y = small_whole(b)) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  }
  return compare_numbers(a, b);
}

bool kind_equal(CmpOp op, const Json& l, const Json& r) {
  if (l.is_null() || r.is_null()) return (l.is_null() && r.is_null()) == (op == CmpOp::Eq);
  int c;
  if (l.is_number() && r.is_number()) {
    c = number_order(l, r);
  } else if (l.is_string() && r.is_string()) {
    c = compare_bytes(l.str(), r.str());
  } else if (l.is_bool() && r.is_bool()) {
    c = int(l.as_bool()) - int(r.as_bool());
  } else {
    return false;
  }
  return order_holds(op, c);
}

bool score_holds(CmpOp op, double a, double b) {
  switch (op) {
    case CmpOp::Eq: return a == b;
    case CmpOp::Neq: return !(a == b);
    case CmpOp::Lt: return a < b;
    case CmpOp::Gt: return a > b;
    case CmpOp::Lte: return a <= b;
    case CmpOp::Gte: return a >= b;
    case CmpOp::ILike: return false;
  }
  return false;
}

// compare, inlined where this file calls it, so that a constant mode and
// operator pick their rule as the code is compiled.
[[gnu::always_inline]] inline bool compare_in(CmpMode mode, CmpOp op, const Json* v,
                                              const Json& rhs) {
  const Json& l = v ? *v : kNull;
  const bool numbers = l.is_number() && rhs.is_number();
  switch (kRules[int(mode)][int(op)]) {
    case Rule::ValueEq: return order_holds(op, compare_values(l, rhs));
    case Rule::KindEq: return kind_equal(op, l, rhs);
    case Rule::NumberOrder: return numbers && order_holds(op, number_order(l, rhs));
    case Rule::ScalarOrder:
      if (numbers) return order_holds(op, number_order(l, rhs));
      return l.is_string() && rhs.is_string() &&
             order_holds(op, compare_bytes(l.str(), rhs.str()));
    case Rule::TextMatch:
      return l.is_string() && rhs.is_string() && ilike_matches(l.str(), rhs.str());
    case Rule::ScoreOrder:
      return score_holds(op, l.is_number() ? l.number() : 0.0, rhs.number());
    case Rule::Never: return false;
  }
  return false;
}

}  // namespace

bool compare(CmpMode mode, CmpOp op, const Json* v, const Json& rhs) {
  return compare_in(mode, op, v, rhs);
}

bool eval_cmp(const Json& l, CmpOp op, const Json& r) {
  return compare_in(CmpMode::Case, op, &l, r);
}

namespace {

// A range step's test in Where mode against its threshold: the number the
// step keeps beside the double x when no double holds it, else x.
template <CmpOp Op>
bool range_holds(const Json* f, const Json& kept, double x) {
  if (kept.is_number()) return compare_in(CmpMode::Where, Op, f, kept);
  return compare_in(CmpMode::Where, Op, f, Json(x));
}

}  // namespace

bool field_test(const Step& s, const Json* f) {
  constexpr CmpMode kWhere = CmpMode::Where;
  switch (s.kind) {
    case StepKind::WhereEq: return compare_in(kWhere, CmpOp::Eq, f, s.value);
    case StepKind::WhereNeq: return compare_in(kWhere, CmpOp::Neq, f, s.value);
    case StepKind::WhereGt: return range_holds<CmpOp::Gt>(f, s.value, s.x);
    case StepKind::WhereLt: return range_holds<CmpOp::Lt>(f, s.value, s.x);
    case StepKind::WhereGte: return range_holds<CmpOp::Gte>(f, s.value, s.x);
    case StepKind::WhereLte: return range_holds<CmpOp::Lte>(f, s.value, s.x);
    case StepKind::WhereBetween: {
      const bool kept = s.values.size() == 2;
      return range_holds<CmpOp::Gte>(f, kept ? s.values[0] : kNull, s.lo) &&
             range_holds<CmpOp::Lte>(f, kept ? s.values[1] : kNull, s.hi);
    }
    case StepKind::WhereIn:
      for (const auto& v : s.values) {
        if (compare_in(kWhere, CmpOp::Eq, f, v)) return true;
      }
      return false;
    case StepKind::ArrayContains:
      // Each listed value is looked for with the equality of =, so the
      // literal 1 (read as 1.0) finds the element 1.
      if (!f || !f->is_array()) return false;
      for (const auto& v : s.values) {
        bool found = false;
        for (const auto& e : f->arr()) {
          if (compare_in(kWhere, CmpOp::Eq, &e, v)) {
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    case StepKind::Like:
      if (!f || !f->is_string()) return false;
      return s.flag ? ilike_matches(f->str(), s.text) : like_matches(f->str(), s.text);
    default: return false;
  }
}

bool spatial_payload_test(const Step& s, const Json& payload) {
  switch (s.kind) {
    case StepKind::StDWithin: {
      auto c = extract_centroid(payload);
      return c && haversine_km(c->first, c->second, s.lat, s.lon) <= s.x;
    }
    case StepKind::StContainsPoint: return geom_contains_point(payload, s.lat, s.lon);
    case StepKind::StWithin: return geom_within_polygon(payload, s.polygon);
    case StepKind::StContains: return geom_contains_polygon(payload, s.polygon);
    case StepKind::StIntersects: return geom_intersects_polygon(payload, s.polygon);
    case StepKind::StDistance: {
      const Json* g = payload.get(s.field);
      if (!g) return false;
      Json point = Json::object({{"type", Json("Point")},
                                 {"coordinates", Json::array({Json(s.lon), Json(s.lat)})}});
      auto d = distance_km(*g, point);
      return d && *d < s.x;
    }
    case StepKind::StLength: {
      const Json* g = payload.get(s.field);
      if (!g) return false;
      auto d = length_km(*g);
      return d && *d > s.x;
    }
    case StepKind::StArea: {
      const Json* g = payload.get(s.field);
      if (!g) return false;
      auto d = area_km2(*g);
      return d && *d > s.x;
    }
    default: return false;
  }
}

}  // namespace tolvane::scalar
