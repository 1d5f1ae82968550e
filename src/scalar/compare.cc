// The value comparisons and per-node field tests.
#include "scalar/compare.h"

#include <cmath>
#include <optional>

#include "geo/geometry.h"
#include "scalar/field_expr.h"
#include "text_index/like.h"

namespace tolvane::inline scalar {

namespace {

bool both_numbers(const Json& a, const Json& b) { return a.is_number() && b.is_number(); }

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

// A field's number against a range threshold, by exact value.
int vs(const Json& f, const ExactNumber& x) { return compare_numbers(ExactNumber::of(f), x); }

}  // namespace

bool cmp_apply(CmpOp op, const Json& l, const Json& r) {
  // Unsigned integers and small whole doubles (the common case) compare as
  // integers.
  if (const auto a = small_whole(l)) {
    if (const auto b = small_whole(r)) return order_holds(op, *a < *b ? -1 : (*a > *b ? 1 : 0));
  }
  if (l.is_null() || r.is_null()) {
    if (l.is_null() && r.is_null()) return op == CmpOp::Eq;
    return op == CmpOp::Neq;
  }
  if (l.is_bool() && r.is_bool()) {
    if (op == CmpOp::Eq) return l.as_bool() == r.as_bool();
    if (op == CmpOp::Neq) return l.as_bool() != r.as_bool();
    return false;
  }
  if (both_numbers(l, r)) return order_holds(op, compare_numbers(l, r));
  if (l.is_string() && r.is_string()) {
    if (op == CmpOp::ILike) return ilike_matches(l.str(), r.str());
    return order_holds(op, compare_bytes(l.str(), r.str()));
  }
  return false;
}

bool eval_cmp(const Json& l, CmpOp op, const Json& r) {
  switch (op) {
    case CmpOp::Eq:
    case CmpOp::Neq: return order_holds(op, compare_values(l, r));
    case CmpOp::Lt:
    case CmpOp::Gt:
    case CmpOp::Lte:
    case CmpOp::Gte:
      if (both_numbers(l, r) || (l.is_string() && r.is_string())) return cmp_apply(op, l, r);
      return false;
    case CmpOp::ILike: return cmp_apply(CmpOp::ILike, l, r);
  }
  return false;
}

bool where_value_equal(const Json& f, const Json& v) { return compare_values(f, v) == 0; }

std::optional<Json> resolve_field(std::string_view name, const Json& payload) {
  return scalar::FieldExpr::filter(name).eval(payload);
}

bool field_test(const Step& s, const Json* f) {
  switch (s.kind) {
    case StepKind::WhereEq:
      if (!f) return s.value.is_null();
      return where_value_equal(*f, s.value);
    case StepKind::WhereNeq:
      if (!f) return !s.value.is_null();
      return !where_value_equal(*f, s.value);
    case StepKind::WhereGt: return f && f->is_number() && vs(*f, range_x(s)) > 0;
    case StepKind::WhereLt: return f && f->is_number() && vs(*f, range_x(s)) < 0;
    case StepKind::WhereGte: return f && f->is_number() && vs(*f, range_x(s)) >= 0;
    case StepKind::WhereLte: return f && f->is_number() && vs(*f, range_x(s)) <= 0;
    case StepKind::WhereBetween:
      return f && f->is_number() && vs(*f, range_lo(s)) >= 0 && vs(*f, range_hi(s)) <= 0;
    case StepKind::WhereIn:
      if (!f) {
        for (const auto& v : s.values) {
          if (v.is_null()) return true;  // a missing member counts as null
        }
        return false;
      }
      for (const auto& v : s.values) {
        if (where_value_equal(*f, v)) return true;
      }
      return false;
    case StepKind::ArrayContains:
      // Each listed value is looked for with the equality of =, so the
      // literal 1 (read as 1.0) finds the element 1.
      if (!f || !f->is_array()) return false;
      for (const auto& v : s.values) {
        bool found = false;
        for (const auto& e : f->arr()) {
          if (where_value_equal(e, v)) {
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
