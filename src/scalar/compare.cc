// The value comparisons and per-node field tests.
#include "scalar/compare.h"

#include <cmath>

#include "geo/geometry.h"
#include "scalar/field_expr.h"
#include "text_index/like.h"

namespace tolvane {

namespace {

int sign(double a, double b) {
  // NaN after every other number; two NaNs equal.
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

int bytewise(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool both_numbers(const Json& a, const Json& b) { return a.is_number() && b.is_number(); }

}  // namespace

int value_rank(const Json* v) {
  if (!v) return 0;
  switch (v->kind()) {
    case JsonKind::Null: return 1;
    case JsonKind::Bool: return 2;
    case JsonKind::UInt:
    case JsonKind::Int:
    case JsonKind::Double: return 3;
    case JsonKind::String: return 4;
    case JsonKind::Array: return 5;
    case JsonKind::Object: return 6;
  }
  return 0;
}

int cmp_values(const Json* a, const Json* b) {
  int ra = value_rank(a), rb = value_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 2: return a->as_bool() == b->as_bool() ? 0 : (a->as_bool() ? 1 : -1);
    case 3: return sign(a->number(), b->number());
    case 4: return bytewise(a->str(), b->str());
    default: return 0;  // both absent, both null, arrays, objects
  }
}

bool cmp_apply(CmpOp op, const Json& l, const Json& r) {
  if (l.is_null() || r.is_null()) {
    if (l.is_null() && r.is_null()) return op == CmpOp::Eq;
    return op == CmpOp::Neq;
  }
  if (l.is_bool() && r.is_bool()) {
    if (op == CmpOp::Eq) return l.as_bool() == r.as_bool();
    if (op == CmpOp::Neq) return l.as_bool() != r.as_bool();
    return false;
  }
  if (both_numbers(l, r)) {
    double a = l.number(), b = r.number();
    switch (op) {
      case CmpOp::Eq: return a == b;
      case CmpOp::Neq: return a != b;
      case CmpOp::Lt: return a < b;
      case CmpOp::Gt: return a > b;
      case CmpOp::Lte: return a <= b;
      case CmpOp::Gte: return a >= b;
      case CmpOp::ILike: return false;
    }
  }
  if (l.is_string() && r.is_string()) {
    int c = bytewise(l.str(), r.str());
    switch (op) {
      case CmpOp::Eq: return c == 0;
      case CmpOp::Neq: return c != 0;
      case CmpOp::Lt: return c < 0;
      case CmpOp::Gt: return c > 0;
      case CmpOp::Lte: return c <= 0;
      case CmpOp::Gte: return c >= 0;
      case CmpOp::ILike: return ilike_matches(l.str(), r.str());
    }
  }
  return false;
}

bool eval_cmp(const Json& l, CmpOp op, const Json& r) {
  switch (op) {
    case CmpOp::Eq:
    case CmpOp::Neq: {
      bool eq = l == r || (both_numbers(l, r) && l.number() == r.number());
      return op == CmpOp::Eq ? eq : !eq;
    }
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

bool where_value_equal(const Json& f, const Json& v) {
  if (both_numbers(f, v)) return f.number() == v.number();
  return f == v;
}

std::optional<Json> resolve_field(std::string_view name, const Json& payload) {
  if (name.size() >= 8 && name.substr(0, 8) == "__FUNC__") return query::eval_field_expr(name, payload);
  return query::json_path_get(name, payload);
}

bool field_test(const Step& s, const Json* f) {
  switch (s.kind) {
    case StepKind::WhereEq:
      if (!f) return s.value.is_null();
      return where_value_equal(*f, s.value);
    case StepKind::WhereNeq:
      if (!f) return !s.value.is_null();
      return !where_value_equal(*f, s.value);
    case StepKind::WhereGt: return f && f->is_number() && f->number() > s.x;
    case StepKind::WhereLt: return f && f->is_number() && f->number() < s.x;
    case StepKind::WhereGte: return f && f->is_number() && f->number() >= s.x;
    case StepKind::WhereLte: return f && f->is_number() && f->number() <= s.x;
    case StepKind::WhereBetween:
      return f && f->is_number() && s.lo <= f->number() && f->number() <= s.hi;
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
      if (!f || !f->is_array()) return false;
      for (const auto& v : s.values) {
        bool found = false;
        for (const auto& e : f->arr()) {
          if (e == v) {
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

}  // namespace tolvane
