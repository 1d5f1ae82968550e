// The planner of plain selections: routes, marks and seeds of a step list.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_db.h"
#include "query/btree_seed.h"
#include "query/group_columns.h"
#include "query/group_index.h"
#include "query/key_seed.h"
#include "query/place_seed.h"
#include "query/planner.h"
#include "query/result_set.h"
#include "query/result_set_group.h"
#include "query/result_set_rows.h"
#include "query/result_set_vectors.h"
#include "scalar/cond_program.h"
#include "scalar/field_expr.h"
#include "sql/synthetic.h"
#include "text_index/trigram.h"

namespace tolvane::inline query {

namespace {

// A range bound or constant double a column compares exactly: not NaN, not -0.0.
bool column_bound(double x) { return x == x && !(x == 0 && std::signbit(x)); }

// Whether `f` is a plain top-level member that the collection's table
// declares INTEGER, REAL or TEXT (one with a TypedColumn).
bool column_member(const CoreDB& db, uint64_t collection, const std::string& f) {
  return !f.empty() && f[0] != '_' && scalar::is_simple_field(f) &&
         f.find_first_of(".[") == std::string::npos && db.typed_field(collection, f);
}

bool lists(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The method a b-tree of (collection, field) was declared by: Hash when the
// table declares the field in `hash` and not in `range`, else BTree.
IndexMark btree_mark(const CoreDB& db, uint64_t collection, std::string_view field) {
  if (auto name = db.collection_name(collection)) {
    if (const TableSchema* schema = db.catalog().find(*name)) {
      const IndexHint& h = schema->indexes;
      if (!lists(h.range, field) && lists(h.hash, field)) return IndexMark::Hash;
    }
  }
  return IndexMark::BTree;
}

// The text index a LIKE step takes its candidates from: the field's GIN
// index (a top-level member), else the GiST index of its path, when the
// pattern yields a trigram either can answer; none when the step confirms
// every row itself.
StepRoute like_route(const CoreDB& db, const Step& s) {
  if (!scalar::is_simple_field(s.field) || !pattern_trigram_keys(s.text)) return StepRoute::Run;
  const IndexRegistry& reg = db.indexes();
  if (s.field.find_first_of(".[") == std::string::npos && reg.find<GinKind>()->find(s.field)) {
    return StepRoute::Gin;
  }
  return reg.find<GistKind>()->find(s.field) ? StepRoute::Gist : StepRoute::Run;
}

bool has_search_index(const CoreDB& db, std::optional<uint64_t> collection) {
  auto name = collection ? db.collection_name(*collection) : std::nullopt;
  return name && db.indexes().find<SearchKind>()->find(*name);
}

bool has_bm25_index(const CoreDB& db, std::string_view field) {
  return db.indexes().find<Bm25Kind>()->find(field) != nullptr;
}

// The index a score expression reads its scores from: a BM25 term's field
// index, or the search index of the collection for SEARCH_SCORE; none for
// terms computed from the documents or the vector stores.
IndexMark score_mark(const CoreDB& db, std::optional<uint64_t> collection, const ScoreExpr& e) {
  switch (e.kind) {
    case ScoreKind::Bm25:
    case ScoreKind::Bm25Norm: return has_bm25_index(db, e.field) ? IndexMark::Bm25 : IndexMark::None;
    case ScoreKind::SearchScore:
      return has_search_index(db, collection) ? IndexMark::Search : IndexMark::None;
    default: break;
  }
  for (const ScoreExpr& a : e.args) {
    if (IndexMark m = score_mark(db, collection, a); m != IndexMark::None) return m;
  }
  return IndexMark::None;
}

// Whether the step before p is a Collection or All step, which hands on its
// whole list to the steps that draw from an index: no seed of a Collection
// step answers a step past a VectorNear or a score sort, so before one it
// always reads its member list.
bool after_whole_seed(std::span<const Step> steps, size_t p) {
  return p > 0 && (steps[p - 1].kind == StepKind::Collection || steps[p - 1].kind == StepKind::All);
}

// Whether a score sort under a limit takes its top from a field's BM25
// postings: best first by a term over a field with an index, whose value
// grows with the score.
bool bm25_top(const CoreDB& db, const Step& s) {
  const ScoreExpr& e = s.expr;
  const bool monotone = e.kind == ScoreKind::Bm25 || (e.kind == ScoreKind::Bm25Norm && e.num > 0);
  return !s.flag && monotone && has_bm25_index(db, e.field);
}

// The route and mark of the step at p in the collection context
// `collection`; from_nothing: step 0 draws from the whole database.
StepPlan route_of(const CoreDB& db, std::span<const Step> steps, size_t p,
                  std::optional<uint64_t> collection, bool from_nothing) {
  const Step& s = steps[p];
  StepPlan out;
  switch (s.kind) {
    case StepKind::Collection:
    case StepKind::All: break;  // seeds: plan_collection_seed, plan_whole_read
    case StepKind::Sort:
      out.limit = limit_lookahead(steps, p);
      if (sort_index(db, collection, steps, p)) {
        out.route = StepRoute::IndexOrder;
        out.mark = btree_mark(db, *collection, sort_key_member(s, 0));
      } else if (collection && s.sort_keys.size() == 1 &&
                 column_member(db, *collection, s.sort_keys.front().first)) {
        out.route = StepRoute::ColumnOrder;
      } else if (out.limit) {
        out.route = StepRoute::TopK;
      }
      break;
    case StepKind::SortByExpr:
      out.limit = limit_lookahead(steps, p);
      out.mark = score_mark(db, collection, s.expr);
      if (!out.limit) break;
      out.route = StepRoute::TopK;
      if (after_whole_seed(steps, p) && bm25_top(db, s)) {
        out.route = StepRoute::Bm25Top;
      } else if (p > 0 && steps[p - 1].kind == StepKind::SearchFilter &&
                 s.expr.kind == ScoreKind::SearchScore && !s.flag) {
        out.route = StepRoute::SearchTop;
      }
      break;
    case StepKind::ScoreProject:
      for (const auto& [expr, alias] : s.projections) {
        if (out.mark == IndexMark::None) out.mark = score_mark(db, collection, expr);
      }
      break;
    case StepKind::Like:
      out.limit = limit_lookahead(steps, p);
      out.route = like_route(db, s);
      if (out.route != StepRoute::Run) {
        out.mark = out.route == StepRoute::Gin ? IndexMark::Gin : IndexMark::Gist;
      }
      break;
    case StepKind::StDWithin:
    case StepKind::StContainsPoint:
    case StepKind::StWithin:
    case StepKind::StContains:
    case StepKind::StIntersects:
      if (db.indexes().has_spatial_grid()) {
        out.route = StepRoute::Grid;
        out.mark = IndexMark::Spatial;
      }
      break;
    case StepKind::VectorNear:
      if (((p == 0 && from_nothing) || after_whole_seed(steps, p)) &&
          db.indexes().hnsw_size(s.field)) {
        out.route = StepRoute::Hnsw;
        out.mark = IndexMark::Hnsw;
      }
      break;
    case StepKind::SearchFilter:
      if (has_search_index(db, collection)) out.mark = IndexMark::Search;
      break;
    case StepKind::Bm25Filter:
      if (has_bm25_index(db, s.field)) out.mark = IndexMark::Bm25;
      break;
    default:
      if (filter_index(db, collection, s)) {
        out.route = StepRoute::BTree;
        out.mark = btree_mark(db, *collection, field_member(s));
      }
      break;
  }
  return out;
}

// The number of leading ids that the Skip and Take steps at the start of
// `rest` can keep, when rest starts with them; none otherwise.
std::optional<uint64_t> seed_prefix(std::span<const Step> rest) {
  uint64_t skip = 0;
  size_t i = 0;
  if (i < rest.size() && rest[i].kind == StepKind::Skip) skip = rest[i++].id;
  if (i >= rest.size() || rest[i].kind != StepKind::Take) return std::nullopt;
  const uint64_t take = rest[i].id;
  return skip > UINT64_MAX - take ? UINT64_MAX : skip + take;
}

// How the Collection or All step at p reads its whole list, the routes of
// the steps after it known.
void plan_whole_read(std::span<const Step> steps, size_t p, SelectPlan& plan, Seed& seed) {
  const bool collection = steps[p].kind == StepKind::Collection;
  if (p + 1 < steps.size()) {
    const Step& next = steps[p + 1];
    const StepRoute route = plan.steps[p + 1].route;
    if (collection && next.kind == StepKind::Like && route != StepRoute::Run) {
      seed.whole = WholeRead::LikeIndex;
      return;
    }
    if (route == StepRoute::Hnsw || route == StepRoute::Bm25Top ||
        (collection && (next.kind == StepKind::SearchFilter || next.kind == StepKind::VectorNear ||
                        route == StepRoute::Columns))) {
      seed.whole = WholeRead::Unread;
      return;
    }
  }
  if (!collection) return;
  if (auto n = seed_prefix(steps.subspan(p + 1))) {
    seed.whole = WholeRead::Prefix;
    seed.limit = *n;
  }
}

// Whether a test's constant compares with a column's value as it does with
// the record's: a string, or a number a double holds exactly (not -0.0).
bool column_constant(const Json& v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (v.is_string()) return true;
  if (v.is_u64()) return v.as_u64() <= uint64_t(kExact);
  if (v.is_i64()) return v.as_i64() >= -int64_t(kExact);
  return v.is_double() && column_bound(v.as_double_raw());
}

// Whether a test of a member on the typed column of its collection gives
// the record's answer on each row the column holds: a plain member the
// table declares INTEGER, REAL or TEXT, and constants column_constant
// accepts (a range bound kept beside its double is not).
bool column_test(const CoreDB& db, uint64_t collection, const Step& s) {
  if (!column_member(db, collection, s.field)) return false;
  switch (s.kind) {
    case StepKind::WhereEq:
    case StepKind::WhereNeq: return column_constant(s.value);
    case StepKind::WhereIn:
      return std::all_of(s.values.begin(), s.values.end(), column_constant);
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte: return s.value.is_null() && column_bound(s.x);
    case StepKind::WhereBetween: return s.values.empty() && column_bound(s.lo) && column_bound(s.hi);
    case StepKind::ArrayContains:
    case StepKind::Like:
    case StepKind::WhereIsNull: return true;
    default: return false;
  }
}

// Whether the step at p may be tested with its neighbours in one pass over
// each record: a member or null test no index serves and no seed answers,
// or a condition of such tests only (one holding a step answered on the
// working set as it stands, a nearest or a search step, must see the ids its
// predecessors left).
bool fusable(const Step& s, const StepPlan& at) {
  if (at.seeded) return false;
  if (s.kind == StepKind::WhereIsNull || s.kind == StepKind::WhereNot ||
      s.kind == StepKind::WhereOr) {
    return !scalar::CondProgram(s, false).has_other_leaves();
  }
  const bool test = (s.kind >= StepKind::WhereEq && s.kind <= StepKind::WhereIn) ||
                    s.kind == StepKind::ArrayContains;
  return test && at.route == StepRoute::Run;
}

// The number of steps at the start of rest that the typed columns answer
// better than the b-trees would, when it is not 0: each is a filter the
// Columns route may test (fusable, every leaf a column_test; the run is all
// of the filters that would be tested together there), one of them
// an IN that would go through its b-tree, and either there is no b-tree
// seed (the IN then looks up every member) or the filter seed `btree`
// answers steps of that run only and would hand on at least an eighth of
// the members (the IN then looks up every one of them); or the seed is an
// OR's union of keys holding a sixty-fourth of the members or more, with
// other tests in the run. A scan of the columns reads each member once, by
// place, with no lookup and no record.
size_t columns_cheaper(const CoreDB& db, uint64_t collection, std::span<const Step> rest,
                       const std::optional<SeedPlan>& btree) {
  const IdList* members = db.collection_members(collection);
  if (!members || members->empty()) return 0;
  // Neither an IN through its b-tree nor an OR's union seed in the run: the
  // b-trees stay, settled before any test is compiled.
  size_t run = 0;
  bool may = false;
  for (; run < rest.size() && fusable(rest[run], StepPlan{}); ++run) {
    may = may || rest[run].kind == StepKind::WhereIn;
  }
  if (!may && !(btree && btree->kind == SeedPlan::Kind::Filter && btree->pos < run &&
                rest[btree->pos].kind == StepKind::WhereOr)) {
    return 0;
  }
  run = 0;
  bool indexed_in = false;
  for (; run < rest.size() && fusable(rest[run], StepPlan{}); ++run) {
    bool columns = true;
    const scalar::CondProgram program(rest[run], false);
    program.for_each_leaf([&](size_t, const Step& s, const scalar::FieldExpr&) {
      columns = columns && column_test(db, collection, s);
    });
    // A test the columns cannot make would join the run on the Fused route.
    if (!columns) return 0;
    indexed_in = indexed_in ||
                 (rest[run].kind == StepKind::WhereIn && filter_index(db, collection, rest[run]));
  }
  if (run == 0) return 0;
  if (btree && btree->kind == SeedPlan::Kind::Filter && btree->pos < run) {
    // An OR seeded as a union of keys leaves the run's other tests to read
    // each seeded record, where the columns read none: worth it only for a
    // union of less than a sixty-fourth of the members.
    const size_t few = std::max<size_t>(members->size() / 64, 1);
    if (auto listed = union_seed_listed(db, collection, rest[btree->pos], few)) {
      return run > 1 && *listed >= few ? run : 0;
    }
  }
  if (!indexed_in) return 0;
  if (!btree) return run;
  if (btree->kind != SeedPlan::Kind::Filter || btree->pos >= run ||
      (btree->pos2 && *btree->pos2 >= run) ||
      plan_place_seed(db, collection, rest, btree->pos)) {
    return 0;
  }
  const Step& s = rest[btree->pos];
  const BTreeIndex& idx = *db.indexes().field_index(collection, field_member(s));
  const size_t enough = std::max<size_t>(members->size() / 8, 1);
  if (s.kind == StepKind::WhereNeq) {
    const IdList* under = idx.find(*field_key_from_json(s.value));
    return members->size() - (under ? under->size() : 0) >= enough ? run : 0;
  }
  size_t kept = 0;
  walk_seed_keys(idx, s, btree->pos2 ? &rest[*btree->pos2] : nullptr, false,
                 [&](const FieldKey&, const IdList& ids) {
                   kept += ids.size();
                   return kept < enough;
                 });
  return kept >= enough ? run : 0;
}

// The seed of the Collection step at p, and the marks of the steps it
// answers (`seeded` where it answers them for good). Returns the end of the
// run of filters after p left to the typed columns instead of the b-trees
// (see columns_cheaper; p + 1: none), whose steps keep the Run route and
// the marks the b-trees would give them.
size_t plan_collection_seed(const CoreDB& db, std::span<const Step> steps, size_t p,
                            SelectPlan& plan) {
  const uint64_t collection = steps[p].id;
  const size_t base = p + 1;
  const std::span<const Step> rest = steps.subspan(base);
  Seed& seed = plan.steps[p].seed;
  auto mark = [&](size_t q, IndexMark m) { plan.steps[q].mark = m; };
  if (auto key = plan_key_seed(rest)) {
    seed.kind = SeedKind::Key;
    seed.pos = base + key->pos;
    mark(seed.pos, IndexMark::Hash);
    plan.steps[seed.pos].seeded = true;
    return base;
  }
  auto btree = plan_btree_seed(db, collection, rest);
  const size_t column_run = columns_cheaper(db, collection, rest, btree);
  if (!btree) return base + column_run;
  const Step& first = rest[btree->pos];
  const IndexMark m =
      btree_mark(db, collection,
                 first.kind == StepKind::Sort ? sort_key_member(first, 0) : field_member(first));
  if (column_run) {
    // EXPLAIN names the b-tree of a filter seed the columns stand in for,
    // as it does on the seed's route (an OR's union of keys aside).
    if (first.kind != StepKind::WhereOr) {
      mark(base + btree->pos, m);
      if (btree->pos2) mark(base + *btree->pos2, m);
    }
    return base + column_run;
  }
  seed.pos = base + btree->pos;
  if (btree->pos2) seed.pos2 = base + *btree->pos2;
  mark(seed.pos, m);
  if (seed.pos2) mark(*seed.pos2, m);
  switch (btree->kind) {
    case SeedPlan::Kind::Filter:
      seed.kind = SeedKind::BTreeFilter;
      plan.steps[seed.pos].seeded = true;
      if (seed.pos2) plan.steps[*seed.pos2].seeded = true;
      if (auto place = plan_place_seed(db, collection, rest, btree->pos)) {
        seed.kind = SeedKind::PlaceFilters;
        for (size_t q : place->positions) {
          plan.steps[base + q].seeded = true;
          mark(base + q, btree_mark(db, collection, rest[q].field));
        }
      }
      break;
    case SeedPlan::Kind::Sorted: seed.kind = SeedKind::BTreeSorted; break;
    case SeedPlan::Kind::Walk:
      seed.kind = SeedKind::BTreeWalk;
      seed.sort_pos = base + btree->sort_pos;
      seed.limit = btree->limit;
      mark(seed.sort_pos, m);
      break;
  }
  return base;
}

// Runs of two or more fusable steps become Fused. Each test keeps a
// subsequence of the working set: all of them at once keep the same ids in
// the same order. The first step draws from the whole database and stays
// alone. A b-tree walk that answers the filters before its Sort answers
// every step of such a run, or none.
void plan_fused_runs(std::span<const Step> steps, SelectPlan& plan) {
  for (size_t p = 1; p < steps.size();) {
    size_t end = p;
    while (end < steps.size() && fusable(steps[end], plan.steps[end])) ++end;
    if (end - p >= 2) {
      plan.steps[p].route = StepRoute::Fused;
      plan.steps[p].run = uint32_t(end - p);
    }
    p = end > p ? end : p + 1;
  }
}

// A filter run on the Columns route: right after a whole Collection seed,
// a Fused run or one fusable step whose tests all pass column_test.
void plan_column_runs(const CoreDB& db, std::span<const Step> steps, SelectPlan& plan) {
  for (size_t p = 1; p < steps.size(); ++p) {
    if (steps[p - 1].kind != StepKind::Collection ||
        plan.steps[p - 1].seed.kind != SeedKind::Members) {
      continue;
    }
    StepPlan& at = plan.steps[p];
    const size_t run = at.route == StepRoute::Fused ? at.run
                       : fusable(steps[p], at)       ? 1
                                                      : 0;
    bool columns = run > 0;
    for (size_t q = p; columns && q < p + run; ++q) {
      const scalar::CondProgram program(steps[q], false);
      program.for_each_leaf([&](size_t, const Step& s, const scalar::FieldExpr&) {
        columns = columns && column_test(db, steps[p - 1].id, s);
      });
    }
    if (!columns) continue;
    at.route = StepRoute::Columns;
    at.run = uint32_t(run);
  }
}

// Whether the list is a Collection step whose PlaceFilters seed answers
// every later step but a select list.
bool counted_by_place(std::span<const Step> steps, const SelectPlan& plan) {
  if (steps.empty() || plan.steps[0].seed.kind != SeedKind::PlaceFilters) return false;
  for (size_t p = 1; p < steps.size(); ++p) {
    if (steps[p].kind != StepKind::Select && !plan.steps[p].seeded) return false;
  }
  return true;
}

// Whether a grouped or aggregate select reads the typed columns of its
// collection (column_items): the list's one Collection step comes first
// (ids outside its member list are read from their records).
bool reads_columns(const CoreDB& db, const StepList& steps, const RowShape& shape) {
  if (steps.empty() || steps[0].kind != StepKind::Collection) return false;
  for (size_t p = 1; p < steps.size(); ++p) {
    if (steps[p].kind == StepKind::Collection) return false;
  }
  const uint64_t collection = steps[0].id;
  std::vector<const Item*> aggs;
  if (shape.select) {
    for (const Item& item : *shape.select) {
      if (item.kind == Item::Kind::Aggregate) aggs.push_back(&item);
    }
  }
  for (const Step& s : steps) {
    if (s.kind != StepKind::Having) continue;
    for (const Item& item : s.items) aggs.push_back(&item);
  }
  static const std::vector<Item> kNoKeys;
  return column_items(shape.group_items ? *shape.group_items : kNoKeys, aggs,
                      [&](const std::string& f) { return column_member(db, collection, f); });
}

// Whether every item of an aggregate select list other than its aggregates
// is a constant.
bool only_aggregates(const std::vector<Item>& select) {
  return std::all_of(select.begin(), select.end(), [](const Item& item) {
    return item.kind == Item::Kind::Aggregate || scalar::FieldExpr::of(item).is_constant();
  });
}

// The route that builds the rows from the ids of the steps.
void plan_collect(const CoreDB& db, const StepList& steps, SelectPlan& plan) {
  const RowShape shape = row_shape(steps);
  const bool has_select = shape.select && !shape.select->empty();
  if (shape.group_fields) {
    if (shape.group_fields->size() == 1 && has_select &&
        index_only_group_applies(db, steps, shape.group_items->front(), *shape.select)) {
      plan.collect = CollectRoute::IndexOnlyGroup;
      return;
    }
    if (reads_columns(db, steps, shape)) {
      plan.collect = CollectRoute::GroupedColumns;
      return;
    }
    plan.collect = CollectRoute::Grouped;
    plan.stored_groups = grouped_reads_stored(steps, shape);
    return;
  }
  if (shape.select) {
    for (const Item& item : *shape.select) {
      if (item.kind == Item::Kind::Aggregate) {
        plan.collect = aggregate_route(db, steps, shape);
        // The columns before the b-trees, which look up every selected id.
        if (plan.collect != CollectRoute::CountOnly && only_aggregates(*shape.select) &&
            reads_columns(db, steps, shape)) {
          plan.collect = CollectRoute::AggregateColumns;
        }
        return;
      }
    }
  }
  if (!shape.select && !shape.scores && !shape.distinct && !has_vector_columns(db, nullptr, steps)) {
    plan.collect = CollectRoute::WholeText;
    return;
  }
  bool simple = has_select && !shape.scores;
  for (size_t i = 0; simple && i < shape.select->size(); ++i) {
    const Item& item = (*shape.select)[i];
    simple = item.kind == Item::Kind::Field && !item.alias && is_simple_field(item.keys.front());
  }
  plan.collect = simple ? CollectRoute::FastProjection : CollectRoute::General;
}

// The plain route of the steps: a default StepPlan each, and the collect
// route every other one gives the rows of.
SelectPlan general_plan(size_t steps, const RowShape& shape) {
  SelectPlan plan;
  plan.general = true;
  plan.steps.resize(steps);
  if (shape.group_fields) {
    plan.collect = CollectRoute::Grouped;
  } else if (shape.select && std::any_of(shape.select->begin(), shape.select->end(),
                                         [](const Item& item) {
                                           return item.kind == Item::Kind::Aggregate;
                                         })) {
    plan.collect = CollectRoute::Aggregate;
  }
  return plan;
}

// Seeds and routes in one pass (a step a seed answers for good needs no
// route; a seed's mark takes the place of its step's own), then the whole
// reads, which look at the route after them.
SelectPlan plan_list(const CoreDB& db, std::span<const Step> steps,
                     std::optional<uint64_t> collection, bool from_nothing) {
  SelectPlan plan;
  plan.steps.resize(steps.size());
  size_t column_run_end = 0;  // the filters before it keep the Run route
  for (size_t p = 0; p < steps.size(); ++p) {
    StepPlan& at = plan.steps[p];
    if (steps[p].kind == StepKind::Collection) {
      collection = steps[p].id;
      column_run_end = plan_collection_seed(db, steps, p, plan);
      continue;
    }
    if (at.seeded) continue;
    const IndexMark seed_mark = at.mark;
    at = route_of(db, steps, p, collection, from_nothing);
    if (seed_mark != IndexMark::None) at.mark = seed_mark;
    // Left to the typed columns: EXPLAIN still names the index the step's
    // field has, as it does for the b-tree route.
    if (p < column_run_end) at.route = StepRoute::Run;
  }
  if (from_nothing) {
    plan_fused_runs(steps, plan);
    plan_column_runs(db, steps, plan);
  }
  for (size_t p = 0; p < steps.size(); ++p) {
    Seed& whole = plan.steps[p].seed;
    const bool reads_whole = whole.kind == SeedKind::Members || whole.kind == SeedKind::BTreeSorted ||
                             whole.kind == SeedKind::BTreeWalk;
    const StepKind k = steps[p].kind;
    if (k == StepKind::All || (k == StepKind::Collection && reads_whole)) {
      plan_whole_read(steps, p, plan, whole);
    }
  }
  return plan;
}

}  // namespace

SelectPlan plan_select(const CoreDB& db, const StepList& steps, PlanOptions opts) {
  if (opts.general) return general_plan(steps.size(), row_shape(steps));
  SelectPlan plan = plan_list(db, steps, std::nullopt, true);
  plan.counted_by_place = counted_by_place(steps, plan);
  plan_collect(db, steps, plan);
  return plan;
}

SelectPlan plan_step_alone(const CoreDB& db, const Step& step,
                           std::optional<uint64_t> collection, PlanOptions opts) {
  if (opts.general) return general_plan(1, RowShape{});
  return plan_list(db, std::span<const Step>(&step, 1), collection, false);
}

}  // namespace tolvane::query
