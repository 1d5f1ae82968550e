// B-tree seeds of a step list and the index-ordered walk.
#include "query/btree_seed.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/core_db.h"
#include "query/batch_read.h"

namespace tolvane::inline query {

namespace {

// Searches the step tree depth first: the step itself, then its nested steps, then every step of
// each branch group. is_commuting_filter uses it so that a NOT or OR holding a vector search
// anywhere inside is not taken as a plain per-node filter.
bool contains_vector_near(const Step& s) {
  if (s.kind == StepKind::VectorNear) return true;
  for (const auto& n : s.steps) {
    if (contains_vector_near(n)) return true;
  }
  for (const auto& g : s.groups) {
    for (const auto& n : g) {
      if (contains_vector_near(n)) return true;
    }
  }
  return false;
}

// The ids filed under key: every value the scan calls equal to it (the key
// order is the value order, so 0 and -0.0, or 1 and 1.0, are one key).
void ids_under(const BTreeIndex& idx, const FieldKey& key, std::vector<uint64_t>& out) {
  // Appends to out without clearing it. A key the index does not hold adds nothing.
  if (const IdList* l = idx.find(key)) {
    for (uint64_t id : *l) out.push_back(id);
  }
}

// Puts ids (each once, as the keys of one field file them) in member-list
// order, the order the scan meets them in: many are marked by place and
// read out along the list, few sorted by place. An id the list lacks keeps
// its place after the members.
void in_member_order(const IdList& members, std::vector<uint64_t>& ids) {
  // Zero or one id is already in any order, so no work is needed.
  if (ids.size() < 2) return;
  std::vector<uint64_t> out;
  out.reserve(ids.size());
  std::vector<uint8_t> placed(ids.size(), 0);
  // When the ids are at least a sixteenth of the list's places, a mark per place and one pass
  // along the list beat sorting. With 10,000 places, 700 ids take the marking path (700 >= 625)
  // and 600 ids take the sort. A list of fewer than 16 places divides to 0, so it always marks.
  if (ids.size() >= members.place_count() / 16) {
    std::vector<uint8_t> marked(members.place_count(), 0);
    // for_each_place reports (index in ids, place in the list) only for ids the list holds. The
    // others keep placed[i] == 0 and are appended at the end.
    members.for_each_place(ids, [&](size_t i, size_t at) {
      marked[at] = 1;
      placed[i] = 1;
    });
    // Reading the marks out in place order gives member-list order directly.
    members.for_each_with_place([&](size_t at, uint64_t id) {
      if (marked[at]) out.push_back(id);
    });
  } else {
    std::vector<std::pair<size_t, uint64_t>> by_place;
    by_place.reserve(ids.size());
    members.for_each_place(ids, [&](size_t i, size_t at) {
      by_place.emplace_back(at, ids[i]);
      placed[i] = 1;
    });
    // Pairs sort by place first, so the output follows the list.
    std::sort(by_place.begin(), by_place.end());
    for (const auto& [at, id] : by_place) out.push_back(id);
  }
  // Ids the list lacks keep their relative input order, after all members.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!placed[i]) out.push_back(ids[i]);
  }
  ids = std::move(out);
}

// Both bound kinds, one-sided and two-sided; the next function drops WhereBetween, the only kind
// that carries both bounds in one step.
bool is_range_or_between(StepKind k) {
  return k == StepKind::WhereGt || k == StepKind::WhereLt || k == StepKind::WhereGte ||
         k == StepKind::WhereLte || k == StepKind::WhereBetween;
}

// One-sided bounds only: these are the steps that may take a partner bound from a later step.
bool is_range(StepKind k) {
  return k == StepKind::WhereGt || k == StepKind::WhereLt || k == StepKind::WhereGte ||
         k == StepKind::WhereLte;
}

}  // namespace

// WhereEq counts only when its value converts to a field key; the range kinds and WhereBetween
// always count.
bool is_key_run_filter(const Step& s) {
  if (s.kind == StepKind::WhereEq) return field_key_from_json(s.value).has_value();
  return is_range_or_between(s.kind);
}

// Steps listed here keep or leave the working set by a per-node test, so running them before or
// after a seed gives the same set. Any kind not listed, such as Sort, Skip, Take or an expansion,
// ends the look-past.
bool is_commuting_filter(const Step& s) {
  switch (s.kind) {
    case StepKind::WhereEq:
    case StepKind::WhereNeq:
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween:
    case StepKind::WhereIn:
    case StepKind::ArrayContains:
    case StepKind::WhereIsNull:
    case StepKind::Leaves:
    case StepKind::Roots:
    case StepKind::ScoreProject:
    case StepKind::GroupBy:
    case StepKind::Having:
    case StepKind::Distinct:
    case StepKind::Select:
      return true;
    case StepKind::WhereNot:
    case StepKind::WhereOr:
      // A NOT or OR commutes only when no vector search sits inside it.
      return !contains_vector_near(s);
    default: return false;
  }
}

// Walks forward from p + 1. Row-level steps pass, each Skip adds its count, and the first Take
// returns its count plus the skipped total. Any other step, or the end of the list, gives none.
// Example: Skip 10, Distinct, Take 5 gives 15.
std::optional<uint64_t> limit_lookahead(std::span<const Step> steps, size_t p) {
  uint64_t skipped = 0;
  for (size_t i = p + 1; i < steps.size(); ++i) {
    const Step& s = steps[i];
    switch (s.kind) {
      case StepKind::GroupBy:
      case StepKind::Having:
      case StepKind::Distinct:
      case StepKind::Select:
        continue;
      case StepKind::Skip:
        // Saturating add: if s.id is larger than max minus skipped, the sum would wrap, so it
        // sticks at the maximum instead.
        skipped = s.id > std::numeric_limits<uint64_t>::max() - skipped
                      ? std::numeric_limits<uint64_t>::max()
                      : skipped + s.id;
        continue;
      case StepKind::Take:
        // Same saturation for the Take: Skip max then Take 1 gives max, not 0.
        return s.id > std::numeric_limits<uint64_t>::max() - skipped
                   ? std::numeric_limits<uint64_t>::max()
                   : s.id + skipped;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

const BTreeIndex* filter_index(const CoreDB& db, std::optional<uint64_t> collection,
                               const Step& s) {
  // Without a collection context there is no field index to consult.
  if (!collection) return nullptr;
  bool candidate = is_range_or_between(s.kind);
  // WhereEq replaces the range test: only a value with a field key qualifies.
  if (s.kind == StepKind::WhereEq) candidate = field_key_from_json(s.value).has_value();
  if (s.kind == StepKind::WhereIn) {
    // Arrays and objects are not indexed: such a value is tested on payloads.
    candidate = true;
    // Every IN value must be neither an array nor an object. An empty IN list stays a candidate.
    for (const Json& v : s.values) candidate = candidate && !v.is_array() && !v.is_object();
  }
  // field_index may still return nullptr when the collection has no b-tree on that member.
  return candidate ? db.indexes().field_index(*collection, field_member(s)) : nullptr;
}

const BTreeIndex* sort_index(const CoreDB& db, std::optional<uint64_t> collection,
                             std::span<const Step> steps, size_t p) {
  const Step& s = steps[p];
  // Only a single-key Sort can follow one index's order.
  if (!collection || s.kind != StepKind::Sort || s.sort_keys.size() != 1) return nullptr;
  // Any earlier ordering step rules the index out, since its keeping of equal keys in index order
  // would replace the earlier order.
  for (size_t i = 0; i < p; ++i) {
    const StepKind k = steps[i].kind;
    if (k == StepKind::Sort || k == StepKind::SortByVector || k == StepKind::SortByExpr) {
      return nullptr;
    }
  }
  return db.indexes().field_index(*collection, sort_key_member(s, 0));
}

namespace {

// A value whose key holds exactly the values a test calls equal to it: a
// scalar, not null (the null key also holds the missing members).
bool union_value(const Json& v) {
  // Null is excluded because the null key also lists members missing the field, so it would admit
  // ids the equality test rejects.
  return !v.is_null() && field_key_from_json(v).has_value();
}

// The index of one branch of an OR that a b-tree answers alone: one step, a
// WhereEq or WhereIn of union_values, a range or WhereBetween, on a member
// the collection has a b-tree on; nullptr otherwise.
const BTreeIndex* union_branch_index(const CoreDB& db, uint64_t collection,
                                     const StepList& branch) {
  // A branch must be exactly one step for the index to answer it whole.
  if (branch.size() != 1) return nullptr;
  const Step& s = branch.front();
  bool candidate = is_range_or_between(s.kind);
  if (s.kind == StepKind::WhereEq) candidate = union_value(s.value);
  if (s.kind == StepKind::WhereIn) {
    // An empty IN is refused, and every value must be a non-null scalar.
    candidate = !s.values.empty() && std::all_of(s.values.begin(), s.values.end(), union_value);
  }
  return candidate ? db.indexes().field_index(collection, field_member(s)) : nullptr;
}

// Calls f(ids) for each list of ids under the keys a branch of union_seed
// takes, until f returns false.
void for_each_branch_list(const BTreeIndex& idx, const Step& s,
                          absl::FunctionRef<bool(const IdList&)> f) {
  if (s.kind == StepKind::WhereIn) {
    for (const Json& v : s.values) {
      // The dereference relies on union_branch_index having accepted every value through
      // union_value.
      const IdList* l = idx.find(*field_key_from_json(v));
      if (l && !f(*l)) return;
    }
    return;
  }
  // Equality and range branches go through walk_seed_keys ascending with no partner; f's false
  // stops the walk.
  walk_seed_keys(idx, s, nullptr, false, [&](const FieldKey&, const IdList& l) { return f(l); });
}

// Whether the WhereOr s seeds as the union of its branches' b-tree keys:
// every branch one union_branch_index answers, and the union at most an
// eighth of the members (a wider OR is left to the filters, which read the
// typed columns or each record once, with no lookup per id).
bool union_seed(const CoreDB& db, uint64_t collection, const Step& s) {
  const IdList* members = db.collection_members(collection);
  if (!members) return false;
  // For 1,000 members, enough is 125: the union is counted up to 125 and seeds only if it stays
  // below. With fewer than 16 members enough is 1 or 2, so only an empty or one-id union
  // qualifies.
  const size_t enough = std::max<size_t>(members->size() / 8, 1);
  const std::optional<size_t> listed = union_seed_listed(db, collection, s, enough);
  return listed && *listed < enough;
}

// The ids of a union_seed, each once, in member-list order.
std::vector<uint64_t> run_union_seed(const CoreDB& db, uint64_t collection, const Step& s) {
  std::vector<uint64_t> ids;
  // seen drops an id already taken from an earlier key or branch, so each id appears once in
  // first-met order before reordering.
  absl::flat_hash_set<uint64_t> seen;
  for (const StepList& branch : s.groups) {
    // Dereferenced without a check: this runs only after union_seed accepted the OR, so every
    // branch has an index.
    const BTreeIndex& idx = *union_branch_index(db, collection, branch);
    for_each_branch_list(idx, branch.front(), [&](const IdList& l) {
      for (uint64_t id : l) {
        if (seen.insert(id).second) ids.push_back(id);
      }
      return true;
    });
  }
  if (const IdList* members = db.collection_members(collection)) in_member_order(*members, ids);
  return ids;
}

// Scans the steps in order. The first step that seeds by union or by an indexed key becomes the
// seed. A commuting filter without an index is passed over, and any other step ends the search
// with none.
std::optional<SeedPlan> plan_filter_seed(const CoreDB& db, uint64_t collection,
                                         std::span<const Step> rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    const Step& s = rest[i];
    if (union_seed(db, collection, s)) return SeedPlan{SeedPlan::Kind::Filter, i, std::nullopt};
    bool candidate = is_range_or_between(s.kind);
    if (s.kind == StepKind::WhereEq || s.kind == StepKind::WhereNeq) {
      // Unlike filter_index, WhereNeq is eligible here: it seeds as the members minus one key.
      candidate = field_key_from_json(s.value).has_value();  // arrays and objects are not indexed
    }
    if (!candidate || !db.indexes().field_index(collection, field_member(s))) {
      if (!is_commuting_filter(s)) return std::nullopt;
      continue;
    }
    SeedPlan plan{SeedPlan::Kind::Filter, i, std::nullopt};
    // A one-sided range looks ahead, across commuting filters only, for the first opposite bound
    // on the same member. Example: WhereGt x 5 at 0, WhereIn y at 1, WhereLte x 9 at 2 gives pos2
    // = 2.
    if (is_range(s.kind)) {
      bool lower = s.kind == StepKind::WhereGt || s.kind == StepKind::WhereGte;
      for (size_t j = i + 1; j < rest.size() && is_commuting_filter(rest[j]); ++j) {
        const Step& t = rest[j];
        if (field_member(t) != field_member(s)) continue;
        bool partner = lower ? (t.kind == StepKind::WhereLt || t.kind == StepKind::WhereLte)
                             : (t.kind == StepKind::WhereGt || t.kind == StepKind::WhereGte);
        if (!partner) continue;
        plan.pos2 = j;
        break;
      }
    }
    return plan;
  }
  return std::nullopt;
}

std::optional<SeedPlan> plan_sorted_seed(const CoreDB& db, uint64_t collection,
                                         std::span<const Step> rest) {
  // Only the first Sort counts. Steps before it must be among those listed, which leave the
  // working set's membership to the later steps. Any other step, including the where filters, ends
  // with none.
  for (size_t i = 0; i < rest.size(); ++i) {
    const Step& s = rest[i];
    switch (s.kind) {
      case StepKind::Sort: {
        if (s.sort_keys.size() != 1) return std::nullopt;
        if (!db.indexes().field_index(collection, sort_key_member(s, 0))) return std::nullopt;
        return SeedPlan{SeedPlan::Kind::Sorted, i, std::nullopt};
      }
      case StepKind::ArrayContains:
      case StepKind::SearchFilter:
      case StepKind::ScoreProject:
      case StepKind::GroupBy:
      case StepKind::Having:
      case StepKind::Distinct:
      case StepKind::Select:
        break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<uint64_t> run_filter_seed(const CoreDB& db, uint64_t collection,
                                      std::span<const Step> rest, const SeedPlan& plan) {
  const Step& s = rest[plan.pos];
  if (s.kind == StepKind::WhereOr) return run_union_seed(db, collection, s);
  const BTreeIndex& idx = *db.indexes().field_index(collection, field_member(s));
  std::vector<uint64_t> ids;
  // Inequality: every member not under the key, read off the member list, so already in
  // member-list order.
  if (s.kind == StepKind::WhereNeq) {
    std::vector<uint64_t> drop;
    ids_under(idx, *field_key_from_json(s.value), drop);
    absl::flat_hash_set<uint64_t> dropped(drop.begin(), drop.end());
    if (const IdList* members = db.collection_members(collection)) {
      for (uint64_t id : *members) {
        if (!dropped.contains(id)) ids.push_back(id);
      }
    }
    return ids;
  }
  // Keys come back ascending. Their id lists are concatenated and then put back into member-list
  // order, which the scan would have produced.
  auto [it, end] = seed_keys(idx, s, plan.pos2 ? &rest[*plan.pos2] : nullptr);
  for (; it != end; ++it) {
    for (uint64_t id : it->second) ids.push_back(id);
  }
  if (const IdList* members = db.collection_members(collection)) {
    in_member_order(*members, ids);
  }
  return ids;
}

std::optional<std::vector<uint64_t>> run_sorted_seed(const CoreDB& db, uint64_t collection,
                                                     std::span<const Step> rest,
                                                     const SeedPlan& plan) {
  // When ArrayContains or SearchFilter comes before the Sort, the ordered ids are not cut by the
  // LIMIT look-ahead: those steps run on the seeded ids and can remove some, leaving fewer than
  // the limit.
  bool uncut = false;
  for (size_t i = 0; i < plan.pos; ++i) {
    uncut = uncut || rest[i].kind == StepKind::ArrayContains ||
            rest[i].kind == StepKind::SearchFilter;
  }
  const auto& [field, ascending] = rest[plan.pos].sort_keys[0];
  const BTreeIndex& idx = *db.indexes().field_index(collection, field);
  const IdList* members = db.collection_members(collection);
  // The sorted seed orders the whole collection; the steps that follow do the filtering.
  std::vector<uint64_t> all = members ? members->to_vector() : std::vector<uint64_t>{};
  std::optional<uint64_t> limit = uncut ? std::nullopt : limit_lookahead(rest, plan.pos);
  return index_ordered_ids(db, collection, idx, field, ascending, all, limit);
}

// A filter seed on a range or equality of the field a one-key Sort under a
// LIMIT orders by, with per-node filters only before that Sort: the walk.
std::optional<SeedPlan> plan_bounded_walk(std::span<const Step> rest, const SeedPlan& filter) {
  const Step& bound = rest[filter.pos];
  // An inequality or OR seed has no single key run to walk in order.
  if (bound.kind == StepKind::WhereNeq || bound.kind == StepKind::WhereOr) return std::nullopt;
  for (size_t i = 0; i < rest.size(); ++i) {
    const Step& s = rest[i];
    if (s.kind == StepKind::Sort) {
      // The Sort must come after the bound, have one key, and order by the bound's own field.
      // Otherwise the walk's order would not be the Sort's order.
      if (i < filter.pos || s.sort_keys.size() != 1 || sort_key_member(s, 0) != bound.field) {
        return std::nullopt;
      }
      auto limit = limit_lookahead(rest, i);
      // Without a Take ahead there is no stopping point, so the plain filter seed stays.
      if (!limit) return std::nullopt;
      SeedPlan walk = filter;
      walk.kind = SeedPlan::Kind::Walk;
      walk.sort_pos = i;
      walk.limit = *limit;
      return walk;
    }
    // Steps before the Sort, including the bound itself, must all commute; the first that does not
    // ends the search.
    if (!is_commuting_filter(s)) return std::nullopt;
  }
  return std::nullopt;
}

// A sorted seed with only row-level steps before its Sort, under a LIMIT:
// the walk of the whole index.
std::optional<SeedPlan> plan_whole_walk(std::span<const Step> rest, const SeedPlan& sorted) {
  // The same steps that leave run_sorted_seed uncut rule out a walk, since its limit would stop
  // too soon.
  for (size_t i = 0; i < sorted.pos; ++i) {
    if (rest[i].kind == StepKind::ArrayContains || rest[i].kind == StepKind::SearchFilter) {
      return std::nullopt;
    }
  }
  auto limit = limit_lookahead(rest, sorted.pos);
  if (!limit) return std::nullopt;
  SeedPlan walk = sorted;
  walk.kind = SeedPlan::Kind::Walk;
  walk.sort_pos = sorted.pos;
  walk.limit = *limit;
  return walk;
}

}  // namespace

namespace {

// The Number bounds of a range step (with its partner bound) or WhereBetween.
std::pair<std::optional<NumBound>, std::optional<NumBound>> range_bounds(const Step& bound,
                                                                        const Step* partner) {
  if (bound.kind == StepKind::WhereBetween) {
    // WhereBetween is inclusive at both ends.
    return {NumBound{range_lo(bound), true}, NumBound{range_hi(bound), true}};
  }
  auto num_bound = [](const Step& t) {
    // Gte and Lte are inclusive; Gt and Lt are not.
    return NumBound{range_x(t), t.kind == StepKind::WhereGte || t.kind == StepKind::WhereLte};
  };
  const bool lower = bound.kind == StepKind::WhereGt || bound.kind == StepKind::WhereGte;
  std::optional<NumBound> lo, hi;
  (lower ? lo : hi) = num_bound(bound);
  if (partner) (lower ? hi : lo) = num_bound(*partner);
  return {lo, hi};
}

}  // namespace

std::pair<BTreeIndex::KeyIter, BTreeIndex::KeyIter> seed_keys(const BTreeIndex& idx,
                                                              const Step& bound,
                                                              const Step* partner) {
  // Equality takes exactly one key; every other bound takes only Number keys between lo and hi.
  if (bound.kind == StepKind::WhereEq) return idx.exact_key(*field_key_from_json(bound.value));
  const auto [lo, hi] = range_bounds(bound, partner);
  return idx.number_keys(lo, hi);
}

void walk_seed_keys(const BTreeIndex& idx, const Step& bound, const Step* partner,
                    bool descending, absl::FunctionRef<bool(const FieldKey&, const IdList&)> f) {
  if (bound.kind == StepKind::WhereEq) {
    auto it = idx.entries.find(*field_key_from_json(bound.value));
    // An equality visits at most one key, so f's return value has nothing left to stop.
    if (it != idx.entries.end()) f(it->first, it->second);
    return;
  }
  const auto [lo, hi] = range_bounds(bound, partner);
  idx.walk_number_keys(lo, hi, descending, f);
}

std::optional<size_t> union_seed_listed(const CoreDB& db, uint64_t collection, const Step& s,
                                        size_t cap) {
  if (s.kind != StepKind::WhereOr || s.groups.empty()) return std::nullopt;
  std::vector<const BTreeIndex*> indexes;
  for (const StepList& branch : s.groups) {
    // One branch without an index refuses the whole OR.
    indexes.push_back(union_branch_index(db, collection, branch));
    if (!indexes.back()) return std::nullopt;
  }
  size_t listed = 0;
  // Sums the sizes of the lists under the branches' keys and stops as soon as the total reaches
  // cap. An id under two keys adds to the total under each. The result never exceeds cap.
  for (size_t b = 0; b < s.groups.size() && listed < cap; ++b) {
    for_each_branch_list(*indexes[b], s.groups[b].front(), [&](const IdList& l) {
      listed += l.size();
      return listed < cap;
    });
  }
  return std::min(listed, cap);
}

std::optional<SeedPlan> plan_btree_seed(const CoreDB& db, uint64_t collection,
                                        std::span<const Step> rest) {
  // A filter seed is preferred. It becomes a walk when a LIMITed Sort on its field follows;
  // otherwise a sorted seed is tried, and that too may become a walk.
  if (auto plan = plan_filter_seed(db, collection, rest)) {
    if (auto walk = plan_bounded_walk(rest, *plan)) return walk;
    return plan;
  }
  auto plan = plan_sorted_seed(db, collection, rest);
  if (plan) {
    if (auto walk = plan_whole_walk(rest, *plan)) return walk;
  }
  return plan;
}

std::optional<std::vector<uint64_t>> run_btree_seed(const CoreDB& db, uint64_t collection,
                                                    std::span<const Step> rest,
                                                    const SeedPlan& plan) {
  switch (plan.kind) {
    case SeedPlan::Kind::Filter: return run_filter_seed(db, collection, rest, plan);
    case SeedPlan::Kind::Sorted: return run_sorted_seed(db, collection, rest, plan);
    // A Walk plan yields none here, because the interpreter runs it with its filters.
    case SeedPlan::Kind::Walk: break;
  }
  return std::nullopt;
}

std::optional<BTreeSeed> btree_seed(const CoreDB& db, uint64_t collection,
                                    std::span<const Step> rest) {
  // Takes only the filter plan, with no walk upgrade, and runs it at once.
  auto plan = plan_filter_seed(db, collection, rest);
  if (!plan) return std::nullopt;
  return BTreeSeed{run_filter_seed(db, collection, rest, *plan), plan->pos, plan->pos2};
}

std::optional<std::vector<uint64_t>> index_ordered_ids(const CoreDB& db, uint64_t collection,
                                                       const BTreeIndex& index,
                                                       std::string_view field, bool ascending,
                                                       std::span<const uint64_t> ids,
                                                       std::optional<uint64_t> limit) {
  const IdList* members = db.collection_members(collection);
  absl::flat_hash_map<uint64_t, uint32_t> counts;
  counts.reserve(ids.size());
  std::vector<uint64_t> first_seen;
  // Every id must be a member; one outsider gives nullopt at once. counts records how many times
  // each id occurs, and first_seen keeps each id once in first-met order.
  for (uint64_t id : ids) {
    if (!members || !members->contains(id)) return std::nullopt;
    if (counts[id]++ == 0) first_seen.push_back(id);
  }
  const uint64_t lim = limit.value_or(std::numeric_limits<uint64_t>::max());
  std::vector<uint64_t> out;
  auto full = [&] { return out.size() >= lim; };
  // Emits every copy of an id together, then zeroes its count, so an id listed under two keys is
  // emitted only at the first.
  auto emit = [&](uint64_t id) {
    auto it = counts.find(id);
    if (it == counts.end() || it->second == 0) return;
    for (uint32_t n = 0; n < it->second; ++n) out.push_back(id);
    it->second = 0;
  };
  // The null key holds both missing members and members holding null; the
  // value order puts missing first.
  auto emit_null_key = [&](const IdList& list) {
    // Only null-key ids still due are checked. Their records are read to tell a stored null from a
    // missing field.
    std::vector<uint64_t> wanted;
    for (uint64_t id : list) {
      auto it = counts.find(id);
      if (it != counts.end() && it->second > 0) wanted.push_back(id);
    }
    if (wanted.empty()) return;
    std::vector<uint64_t> absent, null_valued;
    for_each_stored_record(db, wanted, [&](uint64_t id, const std::string_view* bytes) {
      bool present = bytes && db.extract_stored_field(*bytes, field).has_value();
      (present ? null_valued : absent).push_back(id);
    });
    // Ascending puts absent before null; descending reverses both.
    for (uint64_t id : ascending ? absent : null_valued) emit(id);
    for (uint64_t id : ascending ? null_valued : absent) emit(id);
  };
  auto walk_list = [&](const FieldKey& key, const IdList& list, bool bounded) {
    // The null key is emitted whole, even past the limit; the final trim cuts any excess.
    if (key.kind == FieldKey::Kind::Null) {
      emit_null_key(list);
      return;
    }
    for (uint64_t id : list) {
      if (bounded && full()) return;
      emit(id);
    }
  };
  // Ids the index does not list: arrays, then objects, ranked after strings;
  // each kind in the order of its compact text, as the value sort has them,
  // equal texts in member-list order (the order the scan meets them in).
  struct Compound {
    std::string text;
    size_t place;
    uint64_t id;
  };
  std::vector<Compound> arrays, objects;
  auto classify_rest = [&]() -> bool {
    // Every id still unemitted must hold an array or an object; any other value gives nullopt.
    // members is non-null here, because a missing member list already failed the membership check.
    for (uint64_t id : first_seen) {
      auto it = counts.find(id);
      if (it->second == 0) continue;
      auto payload = db.get_payload(id);
      const Json* v = payload ? payload->get(field) : nullptr;
      if (v && (v->is_array() || v->is_object())) {
        (v->is_array() ? arrays : objects).push_back(Compound{v->dump(), *members->place(id), id});
      } else {
        return false;  // a value the index should list: stale or foreign
      }
    }
    auto by_text = [&](const Compound& a, const Compound& b) {
      // Sorted by compact text in the requested direction, with ties kept in member-list place
      // order.
      if (a.text != b.text) return ascending ? a.text < b.text : b.text < a.text;
      return a.place < b.place;
    };
    std::sort(arrays.begin(), arrays.end(), by_text);
    std::sort(objects.begin(), objects.end(), by_text);
    return true;
  };
  // Ascending walks keys low to high and stops once the limit is reached. Arrays, then objects,
  // come last, because they rank above every indexed key.
  if (ascending) {
    for (const auto& [key, list] : index.entries) {
      if (full()) break;
      walk_list(key, list, true);
    }
    if (!full()) {
      if (!classify_rest()) return std::nullopt;
      for (const Compound& c : arrays) emit(c.id);
      for (const Compound& c : objects) emit(c.id);
    }
  } else {
    // Descending walks every key high to low, unbounded. It then moves that output aside so
    // objects and arrays, which rank highest, come first, and appends the walked ids after them.
    std::vector<uint64_t> walked;
    for (auto it = index.entries.rbegin(); it != index.entries.rend(); ++it)
      walk_list(it->first, it->second, false);
    walked.swap(out);
    if (!classify_rest()) return std::nullopt;
    for (const Compound& c : objects) emit(c.id);
    for (const Compound& c : arrays) emit(c.id);
    out.insert(out.end(), walked.begin(), walked.end());
  }
  // Trims any overshoot, such as a whole null key or the compound ids, to the limit.
  if (out.size() > lim) out.resize(size_t(lim));
  return out;
}

std::optional<SortedSeed> btree_sorted_seed_from_steps(const CoreDB& db, uint64_t collection,
                                                       std::span<const Step> rest) {
  // Builds and runs only the sorted plan, ignoring filter seeds and walks. A sorted walk that
  // cannot answer also gives none.
  auto plan = plan_sorted_seed(db, collection, rest);
  if (!plan) return std::nullopt;
  auto ids = run_sorted_seed(db, collection, rest, *plan);
  if (!ids) return std::nullopt;
  return SortedSeed{std::move(*ids), plan->pos};
}

}  // namespace tolvane::query
