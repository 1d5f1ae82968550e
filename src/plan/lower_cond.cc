// A Where-mode condition tree to the steps the interpreter runs.
#include "plan/cond.h"

namespace tolvane::inline plan {

namespace {

// Builds one comparison step from the field name and the first value, so `values` must not be
// empty. Any operator not listed, Lte included, takes the last branch.
Step lower_compare(Cond& c) {
  std::string& f = c.field.name;
  Json& v = c.values.front();
  switch (c.op) {
    case CmpOp::Eq: return Step::where_eq(std::move(f), std::move(v));
    case CmpOp::Neq: return Step::where_neq(std::move(f), std::move(v));
    case CmpOp::Gt: return Step::where_gt(std::move(f), v);
    case CmpOp::Lt: return Step::where_lt(std::move(f), v);
    case CmpOp::Gte: return Step::where_gte(std::move(f), v);
    default: return Step::where_lte(std::move(f), v);
  }
}

}  // namespace

// A top-level And is flattened into consecutive steps, one per child, reserved up front; any other
// kind gives exactly one step. Only this one level is flattened: an And child goes through
// lower_cond and comes back as a single step.
void lower_conds(Cond c, StepList& out) {
  if (c.kind != CondKind::And) {
    out.push_back(lower_cond(std::move(c)));
    return;
  }
  out.reserve(out.size() + c.kids.size());
  for (Cond& k : c.kids) out.push_back(lower_cond(std::move(k)));
}

namespace {

// Lowers one branch into its own step list, as one group for where_or.
StepList group_steps(Cond c) {
  StepList out;
  lower_conds(std::move(c), out);
  return out;
}

Step lower_leaf(Cond& c);

}  // namespace

// The computed item is moved out before lower_leaf consumes the condition. It then becomes the
// step's only item, replacing any items the step already held.
Step lower_cond(Cond c) {
  std::optional<Item> computed = std::move(c.field.computed);
  Step s = lower_leaf(c);
  if (computed) s.items.assign(1, std::move(*computed));
  return s;
}

namespace {

Step lower_leaf(Cond& c) {
  std::string& f = c.field.name;
  switch (c.kind) {
    case CondKind::Compare: return lower_compare(c);
    // Between reads exactly two values: index 0 is the low bound and index 1 the high bound.
    case CondKind::Between: return Step::where_between(std::move(f), c.values[0], c.values[1]);
    case CondKind::In: return Step::where_in(std::move(f), std::move(c.values));
    case CondKind::Like: return Step::like(std::move(f), std::move(c.text), c.flag);
    case CondKind::IsNull: return Step::where_is_null(std::move(f), c.flag);
    case CondKind::ArrayContains: return Step::array_contains(std::move(f), std::move(c.values));
    case CondKind::StDWithin: return Step::st_dwithin(c.lat, c.lon, c.x);
    case CondKind::StContainsPoint: return Step::st_contains_point(c.lat, c.lon);
    case CondKind::StWithin: return Step::st_within(std::move(c.polygon));
    case CondKind::StContains: return Step::st_contains(std::move(c.polygon));
    case CondKind::StIntersects: return Step::st_intersects(std::move(c.polygon));
    case CondKind::StDistance: return Step::st_distance(std::move(f), c.lat, c.lon, c.x);
    case CondKind::StLength: return Step::st_length(std::move(f), c.x);
    case CondKind::StArea: return Step::st_area(std::move(f), c.x);
    case CondKind::Bm25Filter: return Step::bm25_filter(std::move(f), std::move(c.text), c.x);
    case CondKind::VectorNear: return Step::vector_near(std::move(f), std::move(c.vec), c.k);
    case CondKind::SearchFilter: return Step::search_filter(std::move(c.text));
    // Not lowers only its first child.
    case CondKind::Not: return Step::where_not(lower_cond(std::move(c.kids.front())));
    // An And reached here, nested under Not or Or, is kept as one step: a where_or with a single
    // group holding all its children's steps.
    case CondKind::And: {
      std::vector<StepList> groups;
      groups.push_back(group_steps(std::move(c)));
      return Step::where_or(std::move(groups));
    }
    case CondKind::Or: {
      std::vector<StepList> groups;
      groups.reserve(c.kids.size());
      for (Cond& g : c.kids) groups.push_back(group_steps(std::move(g)));
      return Step::where_or(std::move(groups));
    }
    // Quantified leaves fall through to Step::all() below.
    case CondKind::Quantified: break;  // graph predicates only
  }
  return Step::all();
}

}  // namespace

}  // namespace tolvane::plan
