// The step interpreter's frame: the left-to-right walk, seeds and dispatch.
#include "query/interpreter.h"

#include <algorithm>
#include <utility>

#include "core/core_db.h"
#include "query/btree_seed.h"
#include "query/interpreter_impl.h"
#include "query/key_seed.h"
#include "query/place_seed.h"
#include "query/planner.h"

namespace tolvane::inline query {

namespace interp {

namespace {

void consume(Frame& f, size_t pos) {
  f.consumed.insert(pos);
  if (f.trace) f.trace->seeded.push_back(pos);
}

// The WholeRead::LikeIndex read: the candidates of the LIKE at like_pos that
// are members of the collection, in the member list's order (the scan's
// order, so rows and any LIMIT cut are the scan's), confirmed, then cut by
// the look-ahead. Touches the candidates, not every member. False (nothing
// done) when the index gives no candidates or they outnumber the members
// (walking the members costs less).
bool seed_like(Frame& f, uint64_t collection, size_t like_pos) {
  const Step& s = f.steps[like_pos];
  const IdList* members = f.db.collection_members(collection);
  if (!members || members->empty()) return false;
  auto cand = like_candidates(f, s, like_pos);
  if (!cand || cand->size() > members->size()) return false;
  std::vector<std::pair<size_t, uint64_t>> placed;
  for (uint64_t id : *cand) {
    if (auto at = members->place(id)) placed.emplace_back(*at, id);
  }
  std::sort(placed.begin(), placed.end());
  f.ws.clear();
  f.ws.reserve(placed.size());
  for (const auto& [at, id] : placed) f.ws.push_back(id);
  confirm_like(f, s, plan_at(f, like_pos).limit);
  f.consumed.insert(like_pos);  // not a b-tree seed: the trace does not list it
  return true;
}

// The whole member list of the Collection step at pos, read as its seed
// says.
void read_members(Frame& f, uint64_t collection, size_t pos, const Seed& seed) {
  if (seed.whole == WholeRead::LikeIndex && seed_like(f, collection, pos + 1)) return;
  if (seed.whole == WholeRead::Unread) {
    f.ws.clear();
    f.unread_seed = pos;
    return;
  }
  const IdList* members = f.db.collection_members(collection);
  if (!members) {
    f.ws.clear();
    return;
  }
  // OFFSET / LIMIT right after the seed keep a prefix of the member list:
  // read only that prefix.
  if (seed.whole == WholeRead::Prefix && seed.limit < members->size()) {
    f.ws.clear();
    f.ws.reserve(size_t(seed.limit));
    for (uint64_t id : *members) {
      if (f.ws.size() == seed.limit) break;
      f.ws.push_back(id);
    }
    return;
  }
  f.ws = members->to_vector();
}

// The place seed's form of the PlaceFilters seed of the Collection step at
// base - 1: the positions of its steps within the steps after it.
PlaceSeed place_seed_of(std::span<const Step> steps, const SelectPlan& plan, size_t base) {
  PlaceSeed place;
  for (size_t p = base; p < steps.size() && steps[p].kind != StepKind::Collection; ++p) {
    if (plan.steps[p].seeded) place.positions.push_back(p - base);
  }
  return place;
}

// Runs the seed as the b-tree seed of that kind (run_btree_seed): true when
// it answered.
bool run_btree(Frame& f, uint64_t collection, size_t pos, const Seed& seed, SeedPlan::Kind kind) {
  const size_t base = pos + 1;
  SeedPlan plan{kind, seed.pos - base, std::nullopt};
  if (seed.pos2) plan.pos2 = *seed.pos2 - base;
  auto ids = run_btree_seed(f.db, collection, f.steps.subspan(base), plan);
  if (!ids) return false;
  f.ws = std::move(*ids);
  consume(f, seed.pos);
  if (seed.pos2) consume(f, *seed.pos2);
  return true;
}

void seed_collection(Frame& f, const Step& s, size_t pos) {
  f.collection = s.id;
  const Seed& seed = plan_at(f, pos).seed;
  const size_t base = pos + 1;
  const std::span<const Step> rest = f.steps.subspan(base);
  switch (seed.kind) {
    case SeedKind::Members: break;
    case SeedKind::Key: {
      const KeyMember member = f.steps[seed.pos].field == "_id" ? KeyMember::Id : KeyMember::Key;
      run_key_seed(f.db, s.id, rest, KeySeedPlan{seed.pos - base, member}, f.ws);
      consume(f, seed.pos);
      return;
    }
    case SeedKind::PlaceFilters: {
      // It answers the filter seed's steps and the indexed filters after
      // them at once; the trace names each as the filter seed would.
      const PlaceSeed place = place_seed_of(f.steps, f.plan, base);
      f.ws = run_place_seed(f.db, s.id, rest, place);
      for (size_t q : place.positions) {
        const size_t p = base + q;
        if (p == seed.pos || p == seed.pos2) {
          consume(f, p);
        } else {
          f.consumed.insert(p);
          if (f.trace) f.trace->index_filters.push_back(p);
        }
      }
      return;
    }
    case SeedKind::BTreeFilter:
      if (run_btree(f, s.id, pos, seed, SeedPlan::Kind::Filter)) return;
      break;
    case SeedKind::BTreeSorted:
      if (run_btree(f, s.id, pos, seed, SeedPlan::Kind::Sorted)) return;
      break;
    case SeedKind::BTreeWalk:
      if (walk_seed(f, pos, seed)) return;
      // A walk of the whole index that cannot answer: its sorted seed does.
      if (seed.pos == seed.sort_pos && run_btree(f, s.id, pos, seed, SeedPlan::Kind::Sorted)) {
        return;
      }
      break;
  }
  read_members(f, s.id, pos, seed);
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
    case StepKind::All:
      if (plan_at(f, pos).seed.whole == WholeRead::Unread) {
        f.ws.clear();
        f.unread_seed = pos;
      } else {
        f.ws = f.db.all_hashes();
      }
      break;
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
    case StepKind::StIntersects: spatial(f, s, pos); break;
    case StepKind::StDistance:
    case StepKind::StLength:
    case StepKind::StArea: spatial_measure(f, s); break;
    case StepKind::VectorNear: vector_near(f, s, pos); break;
    case StepKind::SearchFilter: search_filter(f, s, pos); break;
    case StepKind::Bm25Filter: bm25_filter(f, s); break;
    case StepKind::WhereIsNull:
    case StepKind::WhereNot:
    case StepKind::WhereOr: condition(f, s); break;
    case StepKind::Intersect:
    case StepKind::Union:
    case StepKind::Subtract: set_op(f, s); break;
    case StepKind::Sort: sort(f, s, pos); break;
    case StepKind::SortByVector: sort_by_vector(f, s); break;
    case StepKind::SortByExpr: sort_by_expr(f, s, pos); break;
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

namespace {

// Runs the plan of the steps over a frame whose working set starts as `ws`
// (emptied).
std::vector<uint64_t> run_steps(const CoreDB& db, const StepList& steps, const SelectPlan& plan,
                                ExecTrace* trace, Bm25ScoreMaps* bm25, std::vector<uint64_t> ws) {
  ws.clear();
  interp::Frame f{db, std::span<const Step>(steps), plan, std::move(ws), {}, std::nullopt, trace};
  f.bm25_shared = bm25;
  for (size_t p = 0; p < steps.size(); ++p) {
    if (f.consumed.contains(p)) continue;
    if (plan.steps[p].route == StepRoute::Columns) {
      interp::column_tests(f, p, plan.steps[p].run);
      p += plan.steps[p].run - 1;
      f.any_step_ran = true;
      continue;
    }
    if (plan.steps[p].route == StepRoute::Fused) {
      interp::fused_tests(f, p, plan.steps[p].run);
      p += plan.steps[p].run - 1;
      f.any_step_ran = true;
      continue;
    }
    interp::apply(f, p);
    f.any_step_ran = true;
  }
  return std::move(f.ws);
}

}  // namespace

std::vector<uint64_t> execute(const CoreDB& db, const StepList& steps, ExecTrace* trace,
                              Bm25ScoreMaps* bm25) {
  return run_steps(db, steps, plan_select(db, steps), trace, bm25, {});
}

std::vector<uint64_t> execute_plan(const CoreDB& db, const StepList& steps,
                                   const SelectPlan& plan, ExecTrace* trace,
                                   Bm25ScoreMaps* bm25) {
  return run_steps(db, steps, plan, trace, bm25, {});
}

void execute_plan_into(const CoreDB& db, const StepList& steps, const SelectPlan& plan,
                       std::vector<uint64_t>& ids) {
  ids = run_steps(db, steps, plan, nullptr, nullptr, std::move(ids));
}

uint64_t count(const CoreDB& db, const StepList& steps, PlanOptions opts) {
  const SelectPlan plan = plan_select(db, steps, opts);
  if (plan.counted_by_place) {
    return count_place_seed(db, steps[0].id, std::span<const Step>(steps).subspan(1),
                            interp::place_seed_of(steps, plan, 1));
  }
  return run_steps(db, steps, plan, nullptr, nullptr, {}).size();
}

std::vector<uint64_t> apply_step_alone(const CoreDB& db, const Step& step,
                                       std::vector<uint64_t> working_set,
                                       std::optional<uint64_t> collection,
                                       PlanOptions opts) {
  std::span<const Step> one(&step, 1);
  const SelectPlan plan = plan_step_alone(db, step, collection, opts);
  interp::Frame f{db, one, plan, std::move(working_set), {}, collection, nullptr};
  f.any_step_ran = true;  // the working set is the caller's
  interp::apply_step(f, step, 0);
  return std::move(f.ws);
}

}  // namespace tolvane::query
