// Index-only GROUP BY over one field of one collection.
#include "query/group_index.h"

#include <cmath>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"
#include "query/result_set_rows.h"
#include "sql/synthetic.h"
#include "scalar/agg_accum.h"

namespace tolvane::inline query {

namespace {

Json key_value(const FieldKey& k) {
  switch (k.kind) {
    case FieldKey::Kind::Null: return Json(nullptr);
    case FieldKey::Kind::Bool: return Json(k.flag);
    case FieldKey::Kind::Number: {
      Json v = canonical_number(k.num.to_json());
      return v.is_double() && !std::isfinite(v.as_double_raw()) ? Json(nullptr) : v;
    }
    case FieldKey::Kind::Str: return Json(k.str);
  }
  return Json(nullptr);
}

// What the index of an aggregated field tells of each id: its number in
// its stored form, or that its member is missing or null (every other id
// holds a value: a boolean, a string, or an array or object, which the
// index does not hold).
struct FieldValues {
  absl::flat_hash_map<uint64_t, ExactNumber> numbers;
  absl::flat_hash_set<uint64_t> null_set;

  explicit FieldValues(const BTreeIndex& index) {
    for (const auto& [k, ids] : index.entries) {
      if (k.kind != FieldKey::Kind::Number) continue;
      for (uint64_t id : ids) numbers.emplace(id, index.stored_number(k, id));
    }
    if (const IdList* nulls = index.find(FieldKey::null())) {
      null_set.insert(nulls->begin(), nulls->end());
    }
  }
};

}  // namespace

std::optional<HitList> try_index_only_group_by(const StepList& steps, const std::string& group_field,
                                               const std::vector<std::string>& select,
                                               const CoreDB& db) {
  if (select.empty()) return std::nullopt;
  // A GROUP BY name may be the alias of a select item: a computed item groups
  // by each document's value of it, which no index holds; an aliased plain
  // field groups by that field.
  const std::string_view grouped = group_item(select, group_field);
  if (is_computed_item(grouped)) return std::nullopt;
  const std::string field(grouped);
  std::vector<std::optional<AggItem>> aggs;
  std::vector<std::string> group_columns;  // every plain item gets the key, as on the grouped path
  bool any_agg = false;
  for (const std::string& item : select) {
    auto a = agg_item_of(item);
    if (a) {
      if (a->function == "COUNTD") return std::nullopt;
      any_agg = true;
    } else {
      if (strip_alias(item) != field) return std::nullopt;
      group_columns.push_back(field_output_key(item));
    }
    aggs.push_back(std::move(a));
  }
  if (!any_agg) return std::nullopt;

  std::optional<uint64_t> coll;
  const Step* sort = nullptr;
  std::optional<uint64_t> take;
  bool distinct = false;
  for (const Step& s : steps) {
    switch (s.kind) {
      case StepKind::Collection:
        if (coll) return std::nullopt;
        coll = s.id;
        break;
      case StepKind::GroupBy:
      case StepKind::Select: break;
      case StepKind::Distinct: distinct = true; break;
      case StepKind::Sort:
        if (!sort) sort = &s;
        break;
      case StepKind::Take:
        if (!take) take = s.id;
        break;
      default: return std::nullopt;  // conditions, Having, Skip, score and vector steps
    }
  }
  if (!coll) return std::nullopt;
  const BTreeIndex* gindex = db.field_index(*coll, field);
  if (!gindex) return std::nullopt;

  // Members the index does not hold (array or object values) would be lost
  // here but grouped by the document path: let that path answer.
  size_t held = 0;
  for (const auto& [k, ids] : gindex->entries) held += ids.size();
  const IdList* members = db.collection_members(*coll);
  if (held != (members ? members->size() : 0)) return std::nullopt;

  absl::flat_hash_map<std::string, FieldValues> values;
  for (const auto& a : aggs) {
    if (!a || a->field == "*" || values.contains(a->field)) continue;
    const BTreeIndex* fi = db.field_index(*coll, a->field);
    if (!fi) return std::nullopt;
    values.emplace(a->field, FieldValues(*fi));
  }

  // One group per key: the index files the values the order calls equal (1
  // and 1.0, -0.0 and 0) under one key, as the document path groups them.
  std::vector<std::pair<Json, std::vector<const IdList*>>> keys;
  keys.reserve(gindex->entries.size());
  for (const auto& [k, ids] : gindex->entries) {
    keys.emplace_back(key_value(k), std::vector<const IdList*>{&ids});
  }

  HitList rows;
  rows.reserve(keys.size());
  for (auto& [kv, lists] : keys) {
    Json out = Json::object();
    for (const std::string& c : group_columns) out.set(c, kv);
    for (const auto& a : aggs) {
      if (!a) continue;
      if (a->function == "COUNT" && a->field == "*") {
        uint64_t n = 0;
        for (const IdList* l : lists) n += l->size();
        out.set(a->column, Json(n));
        continue;
      }
      auto vm = values.find(a->field);
      if (vm == values.end()) {
        out.set(a->column, Json(nullptr));
        continue;
      }
      if (a->function == "COUNT") {
        uint64_t n = 0;
        for (const IdList* l : lists) {
          for (uint64_t id : *l) n += !vm->second.null_set.contains(id);
        }
        out.set(a->column, Json(n));
        continue;
      }
      AggAccum acc = AggAccum::make(a->function, a->field);
      for (const IdList* l : lists) {
        for (uint64_t id : *l) {
          auto it = vm->second.numbers.find(id);
          if (it != vm->second.numbers.end()) acc.push_number(it->second);
        }
      }
      out.set(a->column, acc.finalize());
    }
    rows.push_back(Hit::computed(std::move(out)));
  }
  if (sort) sort_rows(rows, sort->sort_keys);
  page_rows(rows, std::nullopt, take);
  if (distinct) distinct_rows(rows);
  return rows;
}

}  // namespace tolvane::query
