// The step interpreter's frame: the left-to-right walk, seeds and dispatch.
#include "query/interpreter.h"

#include <algorithm>
#include <utility>

#include "core/core_db.h"
#include "query/btree_seed.h"
#include "query/interpreter_impl.h"

namespace tolvane::inline query {

namespace interp {

namespace {

void consume(Frame& f, size_t pos) {
  f.consumed.insert(pos);
  if (f.trace) f.trace->seeded.push_back(pos);
}

// A LIKE step right after the Collection step, served by a trigram index:
// the candidates that are members of the collection, in the member list's
// order (the scan's order, so rows and any LIMIT cut are the scan's),
// confirmed, then cut by the look-ahead. Touches the candidates, not every
// member. False (nothing done) when no index serves the step or the
// candidates outnumber the members (walking the members costs less).
bool seed_like(Frame& f, uint64_t collection, size_t like_pos) {
  const Step& s = f.steps[like_pos];
  const IdList* members = f.db.collection_members(collection);
  if (!members || members->empty()) return false;
  auto cand = like_candidates(f, s);
  if (!cand || cand->size() > members->size()) return false;
  std::vector<std::pair<size_t, uint64_t>> placed;
  for (uint64_t id : *cand) {
    if (auto at = members->place(id)) placed.emplace_back(*at, id);
  }
  std::sort(placed.begin(), placed.end());
  f.ws.clear();
  f.ws.reserve(placed.size());
  for (const auto& [at, id] : placed) f.ws.push_back(id);
  confirm_like(f, s, limit_lookahead(f.steps, like_pos));
  f.consumed.insert(like_pos);  // not a b-tree seed: the trace does not list it
  return true;
}

void seed_collection(Frame& f, const Step& s, size_t pos) {
  f.collection = s.id;
  std::span<const Step> rest = f.steps.subspan(pos + 1);
  if (auto plan = plan_btree_seed(f.db, s.id, rest)) {
    if (auto ids = run_btree_seed(f.db, s.id, rest, *plan)) {
      f.ws = std::move(*ids);
      consume(f, pos + 1 + plan->pos);
      if (plan->pos2) consume(f, pos + 1 + *plan->pos2);
      return;
    }
  }
  if (!rest.empty() && rest[0].kind == StepKind::Like && seed_like(f, s.id, pos + 1)) return;
  const IdList* members = f.db.collection_members(s.id);
  f.ws = members ? members->to_vector() : std::vector<uint64_t>{};
}

}  // namespace

void apply_step(Frame& f, const Step& s, size_t pos) {
  switch (s.kind) {
    case StepKind::One:
      f.ws.clear();
      if (f.db.node_data(s.id)) f.ws.push_back(s.id);
      break;
    case StepKind::Many:
      f.ws.clear();
      for (uint64_t id : s.ids) {
        if (f.db.node_data(id)) f.ws.push_back(id);
      }
      break;
    case StepKind::Collection: seed_collection(f, s, pos); break;
    case StepKind::All: f.ws = f.db.all_hashes(); break;
    case StepKind::Forward:
    case StepKind::Backward: expand_edges(f, s); break;
    case StepKind::Hops: hops(f, s); break;
    case StepKind::HopsTyped: hops_typed(f, s); break;
    case StepKind::Leaves:
    case StepKind::Roots: leaves_roots(f, s); break;
    case StepKind::WhereEq:
    case StepKind::WhereNeq: where_eq_neq(f, s, pos); break;
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween: where_range(f, s, pos); break;
    case StepKind::WhereIn: where_in(f, s, pos); break;
    case StepKind::ArrayContains: array_contains(f, s); break;
    case StepKind::Like: like(f, s, pos); break;
    case StepKind::StDWithin:
    case StepKind::StContainsPoint:
    case StepKind::StWithin:
    case StepKind::StContains:
    case StepKind::StIntersects: spatial(f, s); break;
    case StepKind::StDistance:
    case StepKind::StLength:
    case StepKind::StArea: spatial_measure(f, s); break;
    case StepKind::VectorNear: vector_near(f, s); break;
    case StepKind::SearchFilter: search_filter(f, s); break;
    case StepKind::Bm25Filter: bm25_filter(f, s); break;
    case StepKind::WhereIsNull:
    case StepKind::WhereNot:
    case StepKind::WhereOr: condition(f, s); break;
    case StepKind::Intersect:
    case StepKind::Union:
    case StepKind::Subtract: set_op(f, s); break;
    case StepKind::Sort: sort(f, s, pos); break;
    case StepKind::SortByVector: sort_by_vector(f, s); break;
    case StepKind::SortByExpr: sort_by_expr(f, s); break;
    case StepKind::Skip: skip(f, s); break;
    case StepKind::Take: take(f, s); break;
    case StepKind::ScoreProject:
    case StepKind::GroupBy:
    case StepKind::Having:
    case StepKind::Distinct:
    case StepKind::Select:
      break;  // row-level: the result sets apply them
  }
}

void apply(Frame& f, size_t pos) { apply_step(f, f.steps[pos], pos); }

}  // namespace interp

std::vector<uint64_t> execute(const CoreDB& db, const StepList& steps, ExecTrace* trace) {
  interp::Frame f{db, std::span<const Step>(steps), {}, {}, std::nullopt, trace};
  for (size_t p = 0; p < steps.size(); ++p) {
    if (f.consumed.contains(p)) continue;
    interp::apply(f, p);
    f.any_step_ran = true;
  }
  return std::move(f.ws);
}

std::vector<uint64_t> apply_step_alone(const CoreDB& db, const Step& step,
                                       std::vector<uint64_t> working_set,
                                       std::optional<uint64_t> collection) {
  std::span<const Step> one(&step, 1);
  interp::Frame f{db, one, std::move(working_set), {}, collection, nullptr};
  f.any_step_ran = true;  // the working set is the caller's
  interp::apply_step(f, step, 0);
  return std::move(f.ws);
}

}  // namespace tolvane::query
