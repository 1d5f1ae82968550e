// One condition to one step.
#include "sql/cond_compile.h"

namespace tolvane::inline sql {

// Eq and Neq keep the JSON value as it is, so they can compare against a string, a bool or null,
// and ILike is refused outright. The four order operators fall out of the first switch and are
// checked for a number before any step is built: Gt with 5 becomes where_gt, while Gt with "5"
// returns non_numeric_order_error.
SqlResult<Step> compile_compare(std::string field, CmpOp op, Json value) {
  switch (op) {
    case CmpOp::Eq: return Step::where_eq(std::move(field), std::move(value));
    case CmpOp::Neq: return Step::where_neq(std::move(field), std::move(value));
    case CmpOp::ILike:
      return SqlError::invalid_value("field " + debug_quote(field) +
                                     ": ILIKE is a LIKE condition, not a comparison");
    default: break;
  }
  // This check runs ahead of the second switch, so an order step is only ever built with a numeric
  // value.
  if (!value.is_number()) return non_numeric_order_error(field, op, value);
  switch (op) {
    case CmpOp::Gt: return Step::where_gt(std::move(field), value);
    case CmpOp::Lt: return Step::where_lt(std::move(field), value);
    case CmpOp::Gte: return Step::where_gte(std::move(field), value);
    // Every value left here that is not Gt, Lt or Gte becomes the <= step.
    default: return Step::where_lte(std::move(field), value);
  }
}

// Builds one step per condition, in the same order, so steps line up with the AND members. It
// stops at the first condition that fails to compile and returns that condition's error without a
// partial list.
SqlResult<StepList> compile_conds(std::vector<CondExpr> conds) {
  StepList out;
  out.reserve(conds.size());
  for (CondExpr& c : conds) {
    SQL_ASSIGN(Step s, compile_cond(std::move(c)));
    out.push_back(std::move(s));
  }
  return out;
}

SqlResult<Step> compile_cond(CondExpr c) {
  switch (c.kind) {
    case CondKind::Compare:
      return compile_compare(std::move(c.field), c.op, std::move(c.value));
    case CondKind::Between: {
      // The step takes the lo and hi bounds, and the exact bound values travel alongside in
      // values.
      Step s = Step::where_between(std::move(c.field), c.lo, c.hi);
      s.values = std::move(c.values);  // the exact bounds, when kept
      return s;
    }
    case CondKind::In:
      return Step::where_in(std::move(c.field), std::move(c.values));
    case CondKind::Like:
      return Step::like(std::move(c.field), std::move(c.text), c.flag);
    case CondKind::StDWithin:
      return Step::st_dwithin(c.lat, c.lon, c.x);
    case CondKind::StContainsPoint:
      return Step::st_contains_point(c.lat, c.lon);
    case CondKind::StWithin:
      return Step::st_within(std::move(c.polygon));
    case CondKind::StContains:
      return Step::st_contains(std::move(c.polygon));
    case CondKind::StIntersects:
      return Step::st_intersects(std::move(c.polygon));
    case CondKind::StDistance:
      return Step::st_distance(std::move(c.field), c.lat, c.lon, c.x);
    case CondKind::StLength:
      return Step::st_length(std::move(c.field), c.x);
    case CondKind::StArea:
      return Step::st_area(std::move(c.field), c.x);
    case CondKind::Bm25Filter:
      return Step::bm25_filter(std::move(c.field), std::move(c.text), c.x);
    case CondKind::VectorNear:
      return Step::vector_near(std::move(c.field), std::move(c.vec), c.k);
    case CondKind::IsNull:
      return Step::where_is_null(std::move(c.field), c.flag);
    case CondKind::ArrayContains:
      return Step::array_contains(std::move(c.field), std::move(c.values));
    case CondKind::Not: {
      // Only a Not with exactly one inner condition compiles: an empty list or a list of two is
      // refused before any step is built.
      if (c.inner.size() != 1) return SqlError::invalid_value("NOT needs exactly one condition");
      SQL_ASSIGN(Step inner, compile_cond(std::move(c.inner.front())));
      return Step::where_not(std::move(inner));
    }
    // Each group is an AND list compiled by compile_conds, so (a = 1) OR (b = 2 AND c = 3) gives
    // two step lists, holding 1 and 2 steps. An error in any group fails the whole Or.
    case CondKind::Or: {
      std::vector<StepList> groups;
      groups.reserve(c.groups.size());
      for (std::vector<CondExpr>& g : c.groups) {
        SQL_ASSIGN(StepList steps, compile_conds(std::move(g)));
        groups.push_back(std::move(steps));
      }
      return Step::where_or(std::move(groups));
    }
    case CondKind::SearchFilter:
      return Step::search_filter(std::move(c.text));
  }
  // This line is reached only for a kind that none of the cases above handles.
  return SqlError::invalid_value("unknown condition");
}

}  // namespace tolvane::sql
