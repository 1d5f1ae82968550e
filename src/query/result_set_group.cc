// Grouped rows and the single aggregate row.
#include "query/result_set_group.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"
#include "query/batch_read.h"
#include "query/group_columns.h"
#include "query/group_stored.h"
#include "query/interpreter.h"
#include "query/planner.h"
#include "query/row_members.h"
#include "query/result_set_rows.h"
#include "sql/synthetic.h"
#include "scalar/agg_accum.h"
#include "scalar/cond_program.h"
#include "scalar/field_expr.h"

namespace tolvane::inline query {

namespace {

// The ids the list selects before its Skip and Take, planned as `general` says.
std::vector<uint64_t> selected_ids(const CoreDB& db, const StepList& steps, bool general) {
  const StepList list = without_paging(steps);
  return execute_plan(db, list, plan_select(db, list, PlanOptions{general}));
}

// The aggregate items of a select list, by position (none for other items).
std::vector<const Item*> agg_items(const std::vector<Item>& select) {
  std::vector<const Item*> out;
  out.reserve(select.size());
  for (const Item& item : select) {
    out.push_back(item.kind == Item::Kind::Aggregate ? &item : nullptr);
  }
  return out;
}

struct GroupState {
  Json first_row;
  std::vector<Json> values;                   // by GROUP BY position, canonical; null when none
  std::vector<std::optional<AggAccum>> accs;  // by aggregate position (grouped_aggs)
};

// Calls f(id, row) for each id whose record can be read, in order: row is
// the whole document when `whole`, else an object of only the named
// top-level members (read in batches from the stored records, one row
// object reused, so a record costs no allocation beyond its member values).
// A record of no bytes is no document.
template <class F>
void for_each_row(const CoreDB& db, const std::vector<uint64_t>& ids, const RowMembers& members,
                  F&& f) {
  if (members.whole) {
    for (uint64_t id : ids) {
      if (std::optional<Json> doc = db.get_payload(id)) f(id, *doc);
    }
    return;
  }
  Json row = Json::object();
  for_each_stored_record(db, ids, [&](uint64_t id, const std::string_view* bytes) {
    if (!bytes || bytes->empty()) return;
    members.read(db, *bytes, row);
    f(id, row);
  });
}

const Step* first_of(const StepList& steps, StepKind kind) {
  for (const Step& s : steps) {
    if (s.kind == kind) return &s;
  }
  return nullptr;
}

// The aggregates of a grouped select list by position, then those that
// HAVING names (its step's items); the HAVING conditions into `having`.
std::vector<const Item*> grouped_aggs(const StepList& steps, const std::vector<Item>& select,
                                      StepList& having) {
  std::vector<const Item*> aggs = agg_items(select);
  if (const Step* h = first_of(steps, StepKind::Having)) {
    for (const Item& a : h->items) aggs.push_back(&a);
  }
  for (const Step& s : steps) {
    if (s.kind != StepKind::Having) continue;
    for (const Step& h : s.steps) having.push_back(h);
  }
  return aggs;
}

// A HAVING condition made once for every group: for each of its tests, the
// position in aggs of the aggregate it reads (the first that computes the
// same, aliases aside), or -1 for a test that reads the group's row.
struct HavingTest {
  CondProgram program;
  std::vector<int> agg_of_leaf;

  HavingTest(const Step& condition, const std::vector<const Item*>& aggs)
      : program(condition, true) {
    agg_of_leaf.assign(program.leaf_count(), -1);
    program.for_each_leaf([&](size_t i, const Step& s, const FieldExpr&) {
      const Item& read = s.field_item();
      if (read.kind != Item::Kind::Aggregate) return;
      for (size_t a = 0; a < aggs.size() && agg_of_leaf[i] < 0; ++a) {
        if (aggs[a] && aggs[a]->agg == read.agg && aggs[a]->keys == read.keys) {
          agg_of_leaf[i] = int(a);
        }
      }
    });
  }

  // Whether the group holds: aggregates read from finals (none without an
  // accumulator), every other test from row; tests of no field pass.
  bool holds(const Json& row, const std::vector<Json>& finals,
             const std::vector<std::optional<AggAccum>>& accs) const {
    auto leaf = [&](size_t i, const Step& s, const FieldExpr& field) {
      if (const int a = agg_of_leaf[i]; a >= 0) {
        return CondProgram::leaf_test(s, accs[size_t(a)] ? &finals[size_t(a)] : nullptr);
      }
      std::optional<Json> scratch;
      return CondProgram::leaf_test(s, field.eval_ref(row, scratch));
    };
    return program.eval_leaves(leaf, [](const Step&) { return true; });
  }
};

// The evaluator of what each GROUP BY name groups by (the binder's items).
std::vector<FieldExpr> group_keys(const std::vector<Item>& group_items) {
  std::vector<FieldExpr> keys;
  keys.reserve(group_items.size());
  for (const Item& g : group_items) keys.push_back(FieldExpr::of(g));
  return keys;
}

// The members a grouped row reads: those that decide its group values (the
// whole document when a group value needs it) and the aggregated members.
RowMembers group_members(const std::vector<FieldExpr>& keys,
                         const std::vector<const Item*>& aggs) {
  RowMembers members;
  for (const FieldExpr& k : keys) members.add(k);
  for (const Item* a : aggs) {
    if (a && agg_member(*a) != "*") members.add_name(std::string(agg_member(*a)));
  }
  return members;
}

}  // namespace

bool grouped_reads_stored(const StepList& steps, const RowShape& shape) {
  static const std::vector<Item> kNoItems;
  const std::vector<Item>& select = shape.select ? *shape.select : kNoItems;
  StepList having;
  const auto aggs = grouped_aggs(steps, select, having);
  const std::vector<FieldExpr> keys = group_keys(*shape.group_items);
  const RowMembers members = group_members(keys, aggs);
  return StoredGroupReader(members, keys, aggs).usable();
}

HitList grouped_rows(const CoreDB& db, const StepList& steps, const RowShape& shape,
                     const SelectPlan& plan) {
  static const std::vector<Item> kNoItems;
  const std::vector<Item>& select = shape.select ? *shape.select : kNoItems;
  const std::vector<std::string>& group_names = *shape.group_fields;
  const std::vector<Item>& group_items = *shape.group_items;
  // Aggregates: those of the select list by position, then those that
  // HAVING names, each with its own accumulator.
  StepList having;
  const auto aggs = grouped_aggs(steps, select, having);
  // HAVING conditions and select items, each made once for every group.
  std::vector<HavingTest> having_tests;
  having_tests.reserve(having.size());
  for (const Step& h : having) having_tests.emplace_back(h, aggs);
  std::vector<FieldExpr> items;
  std::vector<std::string> columns;
  items.reserve(select.size());
  columns.reserve(select.size());
  for (const Item& item : select) {
    items.push_back(FieldExpr::of(item));
    columns.push_back(item_column(item));
  }
  const std::vector<FieldExpr> keys = group_keys(group_items);
  // The group value each non-aggregate select item shows: that of the first
  // GROUP BY name that stands for the same item (aliases aside); -1 for none.
  std::vector<int> item_key(select.size(), -1);
  for (size_t i = 0; i < select.size(); ++i) {
    if (aggs[i]) continue;
    for (size_t k = 0; k < group_items.size() && item_key[i] < 0; ++k) {
      if (same_computation(group_items[k], select[i])) item_key[i] = int(k);
    }
  }

  // The columns read a whole member list by place, without its ids.
  const bool every_member =
      plan.collect == CollectRoute::GroupedColumns && selects_every_member(steps);
  std::vector<uint64_t> ids;
  if (!every_member) ids = selected_ids(db, steps, plan.general);

  // Each document is read for the members that decide its group values and
  // its aggregated fields only (whole when a group value needs the whole
  // document); a group's first document is read whole when a row needs it.
  RowMembers members = group_members(keys, aggs);
  const bool whole = members.whole;
  bool need_first = select.empty();
  for (size_t i = 0; i < select.size(); ++i) {
    if (!aggs[i]) need_first = need_first || item_key[i] < 0;
  }
  absl::flat_hash_map<std::string, size_t> index;  // group key -> position in groups
  std::vector<GroupState> groups;
  std::string key;
  std::vector<const Json*> vals(keys.size());
  std::vector<std::optional<Json>> scratch(keys.size());
  auto add_row = [&](uint64_t id, const Json& row) -> size_t {
    const Json* doc = &row;
    key.clear();
    for (size_t k = 0; k < keys.size(); ++k) {
      scratch[k].reset();
      vals[k] = keys[k].eval_ref(*doc, scratch[k]);
      if (k) key.push_back('\0');
      append_group_key(key, vals[k]);
    }
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) {
      GroupState g;
      g.values.reserve(keys.size());
      for (const Json* v : vals) g.values.push_back(v ? canonical_number(*v) : Json(nullptr));
      g.accs.resize(aggs.size());
      if (need_first) {
        if (whole) {
          g.first_row = *doc;
        } else {
          std::optional<Json> full = db.get_payload(id);
          g.first_row = full ? std::move(*full) : *doc;
        }
      }
      groups.push_back(std::move(g));
    }
    GroupState& g = groups[it->second];
    for (size_t i = 0; i < aggs.size(); ++i) {
      if (!aggs[i]) continue;
      if (!g.accs[i]) g.accs[i] = agg_accum(*aggs[i]);
      g.accs[i]->push(*doc);
    }
    return it->second;
  };
  // A record whose group exists and whose text settles its key and its
  // aggregated members is added without parsing; any other is parsed.
  if (plan.collect == CollectRoute::GroupedColumns) {
    add_column_groups(db, first_of(steps, StepKind::Collection)->id,
                      every_member ? nullptr : &ids, group_items, aggs, members, add_row,
                      [&](size_t g) -> auto& { return groups[g].accs; });
  } else if (plan.stored_groups) {
    StoredGroupReader stored(members, keys, aggs);
    Json row = Json::object();
    for_each_stored_record(db, ids, [&](uint64_t id, const std::string_view* bytes) {
      if (!bytes || bytes->empty()) return;
      if (stored.read(*bytes, key)) {
        if (auto it = index.find(key); it != index.end()) {
          stored.push(groups[it->second].accs);
          return;
        }
      }
      members.read(db, *bytes, row);
      add_row(id, row);
    });
  } else {
    for_each_row(db, ids, members, add_row);
  }

  HitList rows;
  rows.reserve(groups.size());
  for (GroupState& g : groups) {
    std::vector<Json> finals(aggs.size());
    for (size_t i = 0; i < aggs.size(); ++i) {
      if (g.accs[i]) finals[i] = g.accs[i]->finalize();
    }
    if (!having.empty()) {
      // HAVING COUNT(*) > 1 reads the aggregate itself (HavingTest); a name
      // reads this row: aggregates of the list under their output columns
      // (HAVING n > 1), group values under the GROUP BY names and the
      // columns of the select items that show them (both replacing an
      // aggregate of the same name), and under the member an alias groups
      // by (not replacing one).
      Json hrow = Json::object();
      for (size_t k = 0; k < keys.size(); ++k) {
        if (group_items[k].kind == Item::Kind::Field) {
          hrow.set(group_items[k].keys.front(), g.values[k]);
        }
      }
      for (size_t i = 0; i < select.size(); ++i) {
        if (aggs[i] && g.accs[i]) hrow.set(columns[i], finals[i]);
      }
      for (size_t k = 0; k < keys.size(); ++k) hrow.set(group_names[k], g.values[k]);
      for (size_t i = 0; i < select.size(); ++i) {
        if (item_key[i] >= 0) hrow.set(columns[i], g.values[size_t(item_key[i])]);
      }
      bool keep = true;
      for (const HavingTest& h : having_tests) {
        if (!h.holds(hrow, finals, g.accs)) {
          keep = false;
          break;
        }
      }
      if (!keep) continue;
    }
    if (select.empty()) {
      rows.push_back(Hit::computed(std::move(g.first_row)));
      continue;
    }
    Json out = Json::object();
    for (size_t i = 0; i < select.size(); ++i) {
      const std::string& col = columns[i];
      if (g.accs[i]) {
        out.set(col, std::move(finals[i]));
      } else if (item_key[i] >= 0) {
        out.set(col, g.values[size_t(item_key[i])]);
      } else if (auto v = items[i].eval(g.first_row)) {
        out.set(col, std::move(*v));
      }
    }
    rows.push_back(Hit::computed(std::move(out)));
  }

  if (const Step* sort = first_of(steps, StepKind::Sort)) sort_rows(rows, *sort);
  page_rows(rows, first_skip(steps), first_take(steps));
  if (shape.distinct) distinct_rows(rows);
  return rows;
}

namespace {

// Every aggregate COUNT(*): the count of the selected ids, no document read.
bool all_count_star(const std::vector<const Item*>& aggs) {
  for (const auto& a : aggs) {
    if (a && (agg_function_name(a->agg) != "COUNT" || agg_member(*a) != "*")) return false;
  }
  return true;
}

// The b-tree of each aggregate's member by position (none for COUNT(*) and
// other items); false when some aggregate has none or is a COUNTD.
bool aggregate_indexes(const CoreDB& db, const StepList& steps,
                       const std::vector<const Item*>& aggs,
                       std::vector<const BTreeIndex*>& indexes) {
  const Step* coll = first_of(steps, StepKind::Collection);
  if (!coll) return false;
  indexes.assign(aggs.size(), nullptr);
  for (size_t i = 0; i < aggs.size(); ++i) {
    const Item* a = aggs[i];
    if (!a) continue;
    if (a->agg == AggKind::CountDistinct) return false;
    if (agg_function_name(a->agg) == "COUNT" && agg_member(*a) == "*") continue;
    indexes[i] = db.indexes().field_index(coll->id, std::string(agg_member(*a)));
    if (!indexes[i]) return false;
  }
  return true;
}

// Whether some item other than an aggregate reads a row (a literal does not).
bool items_read_rows(const std::vector<Item>& select,
                     const std::vector<const Item*>& aggs) {
  for (size_t i = 0; i < select.size(); ++i) {
    if (!aggs[i] && !FieldExpr::of(select[i]).is_constant()) return true;
  }
  return false;
}

// Aggregates over b-tree indexes: COUNT(f) counts the selected ids that the
// index does not hold under the null key (a member that is missing or null;
// array and object members, which it does not hold, count as present), the
// others are fed each selected id's number in its stored form, and a sum of
// doubles is taken in the order of the selected ids, as the row-by-row path
// adds them. Sets the value of each aggregate, by position; every aggregate
// has its index (aggregate_indexes).
void index_assisted(const CoreDB& db, const StepList& steps,
                    const std::vector<const Item*>& aggs,
                    const std::vector<uint64_t>& ids, std::vector<std::optional<Json>>& values) {
  std::vector<const BTreeIndex*> indexes;
  aggregate_indexes(db, steps, aggs, indexes);
  // The selected ids: as a set, or, when a SUM or AVG must add doubles in
  // their order, with each one's position in that order.
  const bool any_sum = std::any_of(aggs.begin(), aggs.end(), [](const Item* a) {
    return a && (a->agg == AggKind::Sum || a->agg == AggKind::Avg);
  });
  absl::flat_hash_set<uint64_t> idset;
  absl::flat_hash_map<uint64_t, size_t> position;
  if (any_sum) {
    position.reserve(ids.size());
    for (uint64_t id : ids) position.try_emplace(id, position.size());
  } else {
    idset.reserve(ids.size());
    idset.insert(ids.begin(), ids.end());
  }
  const uint64_t selected = any_sum ? position.size() : idset.size();
  auto is_selected = [&](uint64_t id) {
    return any_sum ? position.contains(id) : idset.contains(id);
  };
  std::vector<double> in_order;  // by position; NaN (no JSON number) where none
  for (size_t i = 0; i < aggs.size(); ++i) {
    if (!aggs[i]) continue;
    if (!indexes[i]) {
      values[i] = Json(selected);
      continue;
    }
    const BTreeIndex& index = *indexes[i];
    if (agg_function_name(aggs[i]->agg) == "COUNT") {
      uint64_t absent = 0;
      if (const IdList* nulls = index.find(FieldKey::null())) {
        for (uint64_t id : *nulls) absent += is_selected(id);
      }
      values[i] = Json(selected - absent);
      continue;
    }
    AggAccum acc = agg_accum(*aggs[i]);
    const bool sums = aggs[i]->agg == AggKind::Sum || aggs[i]->agg == AggKind::Avg;
    if (sums) in_order.assign(position.size(), std::numeric_limits<double>::quiet_NaN());
    for (const auto& [k, list] : index.entries) {
      if (k.kind != FieldKey::Kind::Number) continue;
      for (uint64_t id : list) {
        if (!sums) {
          if (is_selected(id)) acc.push_number(index.stored_number(k, id));
          continue;
        }
        auto it = position.find(id);
        if (it == position.end()) continue;
        const ExactNumber n = index.stored_number(k, id);
        acc.push_number(n);
        in_order[it->second] = n.to_double();
      }
    }
    // The index gives the numbers in key order; a sum of doubles depends on
    // the order of its terms, so it is taken again in the order of the ids.
    if (sums && !acc.numbers.all_integers) {
      double sum = 0;
      for (double d : in_order) {
        if (!std::isnan(d)) sum += d;
      }
      acc.numbers.sum = sum;
    }
    values[i] = acc.finalize();
  }
}

// The aggregate row, under the paging of the steps.
HitList one_row(Json row, const StepList& steps) {
  HitList rows;
  rows.push_back(Hit::computed(std::move(row)));
  page_rows(rows, first_skip(steps), first_take(steps));
  return rows;
}

}  // namespace

CollectRoute aggregate_route(const CoreDB& db, const StepList& steps, const RowShape& shape) {
  const std::vector<Item>& select = *shape.select;
  const auto aggs = agg_items(select);
  if (items_read_rows(select, aggs)) return CollectRoute::Aggregate;
  if (all_count_star(aggs)) return CollectRoute::CountOnly;
  std::vector<const BTreeIndex*> indexes;
  return aggregate_indexes(db, steps, aggs, indexes) ? CollectRoute::AggregateIndex
                                                      : CollectRoute::Aggregate;
}

HitList aggregate_rows(const CoreDB& db, const StepList& steps, const RowShape& shape,
                       const SelectPlan& plan) {
  const CollectRoute route = plan.collect;
  const std::vector<Item>& select = *shape.select;
  const auto aggs = agg_items(select);
  // The other items, each decoded once.
  std::vector<std::optional<FieldExpr>> items(select.size());
  for (size_t i = 0; i < select.size(); ++i) {
    if (!aggs[i]) items[i] = FieldExpr::of(select[i]);
  }
  // Each item's value, by position: an aggregate's over the selected
  // documents, any other item's on the first document that gives it one.
  std::vector<std::optional<Json>> values(select.size());
  if (route == CollectRoute::CountOnly) {
    const uint64_t n = count(db, without_paging(steps), PlanOptions{plan.general});
    for (size_t i = 0; i < select.size(); ++i) {
      if (aggs[i]) values[i] = Json(n);
    }
  } else if (route == CollectRoute::AggregateIndex) {
    index_assisted(db, steps, aggs, selected_ids(db, steps, plan.general), values);
  } else {
    // The columns read a whole member list by place, without its ids.
    const bool every_member =
        route == CollectRoute::AggregateColumns && selects_every_member(steps);
    std::vector<uint64_t> ids;
    if (!every_member) ids = selected_ids(db, steps, plan.general);
    // Every aggregate has its accumulator, so that over no document it
    // gives its empty value (COUNT 0, SUM 0, the others null).
    std::vector<std::optional<AggAccum>> accs(select.size());
    for (size_t i = 0; i < select.size(); ++i) {
      if (aggs[i]) accs[i] = agg_accum(*aggs[i]);
    }
    // Only aggregates and literals: read just the aggregated members.
    RowMembers members;
    members.whole = items_read_rows(select, aggs);
    for (const Item* a : aggs) {
      if (a && agg_member(*a) != "*") members.add_name(std::string(agg_member(*a)));
    }
    if (route == CollectRoute::AggregateColumns) {
      add_column_aggregates(db, first_of(steps, StepKind::Collection)->id,
                            every_member ? nullptr : &ids, aggs, members, accs);
    } else {
      for_each_row(db, ids, members, [&](uint64_t, const Json& doc) {
        for (size_t i = 0; i < select.size(); ++i) {
          if (aggs[i]) {
            accs[i]->push(doc);
          } else if (!values[i]) {
            values[i] = items[i]->eval(doc);
          }
        }
      });
    }
    for (size_t i = 0; i < select.size(); ++i) {
      if (accs[i]) values[i] = accs[i]->finalize();
    }
  }
  // The row, in item order (a later column of a name replaces an earlier
  // one); an item that no document gave a value takes its value over none.
  Json out = Json::object();
  for (size_t i = 0; i < select.size(); ++i) {
    if (!values[i] && items[i]) values[i] = items[i]->eval_over_no_rows();
    if (!values[i]) continue;
    out.set(item_column(select[i]), std::move(*values[i]));
  }
  return one_row(std::move(out), steps);
}

}  // namespace tolvane::query
