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
      Json v = canonical_number(k.num().to_json());
      return v.is_double() && !std::isfinite(v.as_double_raw()) ? Json(nullptr) : v;
    }
    case FieldKey::Kind::Str: return Json(k.str());
  }
  return Json(nullptr);
}

// What the index of an aggregated field tells of each member, by its place
// in the member list: its number in its stored form, or that its member is
// missing or null; every other member holds a boolean, a string, or an
// array or object (which the index does not hold).
struct FieldValues {
  enum class Held : uint8_t { Other, Null, Number };
  const PlaceColumn* column = nullptr;
  std::vector<Held> held;  // by key ordinal, one past the last for kNone

  explicit FieldValues(const PlaceColumn& c) : column(&c), held(c.keys.size() + 1, Held::Other) {
    for (size_t o = 0; o < c.keys.size(); ++o) {
      if (c.keys[o]->kind == FieldKey::Kind::Number) held[o] = Held::Number;
      if (c.keys[o]->kind == FieldKey::Kind::Null) held[o] = Held::Null;
    }
  }
  Held at(size_t place) const {
    const uint32_t o = column->ordinal[place];
    return held[o == PlaceColumn::kNone ? held.size() - 1 : o];
  }
};

// The statement read for the index-only route: its shape alone, no index
// looked at yet.
struct IndexGroupShape {
  std::string field;  // the member grouped by
  std::vector<const Item*> aggs;           // by select position; none for other items
  std::vector<std::string> group_columns;  // every plain item gets the key, as on the grouped path
  uint64_t coll = 0;
  const Step* sort = nullptr;
  std::optional<uint64_t> take;
  bool distinct = false;
};

std::optional<IndexGroupShape> index_group_shape(const StepList& steps, const Item& group,
                                                 const std::vector<Item>& select) {
  if (select.empty()) return std::nullopt;
  // A GROUP BY name may be the alias of a select item: a computed item groups
  // by each document's value of it, which no index holds; an aliased plain
  // field groups by that field.
  if (group.kind != Item::Kind::Field) return std::nullopt;
  IndexGroupShape shape;
  shape.field = group.keys.front();
  bool any_agg = false;
  for (const Item& item : select) {
    if (item.kind == Item::Kind::Aggregate) {
      if (item.agg == AggKind::CountDistinct) return std::nullopt;
      any_agg = true;
      shape.aggs.push_back(&item);
      continue;
    }
    if (item.kind != Item::Kind::Field || item.keys.front() != shape.field) return std::nullopt;
    shape.group_columns.push_back(item_column(item));
    shape.aggs.push_back(nullptr);
  }
  if (!any_agg) return std::nullopt;

  std::optional<uint64_t> coll;
  for (const Step& s : steps) {
    switch (s.kind) {
      case StepKind::Collection:
        if (coll) return std::nullopt;
        coll = s.id;
        break;
      case StepKind::GroupBy:
      case StepKind::Select: break;
      case StepKind::Distinct: shape.distinct = true; break;
      case StepKind::Sort:
        if (!shape.sort) shape.sort = &s;
        break;
      case StepKind::Take:
        if (!shape.take) shape.take = s.id;
        break;
      default: return std::nullopt;  // conditions, Having, Skip, score and vector steps
    }
  }
  if (!coll) return std::nullopt;
  shape.coll = *coll;
  return shape;
}

}  // namespace

bool index_only_group_applies(const CoreDB& db, const StepList& steps, const Item& group,
                              const std::vector<Item>& select) {
  const auto shape = index_group_shape(steps, group, select);
  if (!shape) return false;
  const IndexRegistry& reg = db.indexes();
  const BTreeIndex* gindex = reg.field_index(shape->coll, shape->field);
  if (!gindex) return false;
  for (const auto& a : shape->aggs) {
    if (a && agg_member(*a) != "*" && !reg.field_index(shape->coll, std::string(agg_member(*a)))) {
      return false;
    }
  }
  // Members the index does not hold (array or object values) would be lost
  // here but grouped by the document path: let that path answer.
  size_t held = 0;
  for (const auto& [k, ids] : gindex->entries) held += ids.size();
  const IdList* members = db.collection_members(shape->coll);
  return held == (members ? members->size() : 0);
}

HitList index_only_group_rows(const CoreDB& db, const StepList& steps, const Item& group,
                              const std::vector<Item>& select) {
  const IndexGroupShape shape = *index_group_shape(steps, group, select);
  const std::string& field = shape.field;
  const auto& aggs = shape.aggs;
  const uint64_t coll = shape.coll;
  const BTreeIndex* gindex = db.indexes().field_index(coll, field);
  const IdList* members = db.collection_members(coll);

  // Each member's group and aggregated values by its place in the member
  // list (the indexes laid out by place), so that every group folds its
  // numbers in member-list order, the order in which the document path meets
  // them (a sum of doubles depends on its order).
  absl::flat_hash_map<std::string, FieldValues> values;
  for (const Item* a : aggs) {
    if (!a || !members) continue;
    const std::string member(agg_member(*a));
    if (member == "*" || values.contains(member)) continue;
    values.emplace(member, FieldValues(*db.place_column(coll, member, true)));
  }
  // The columns stay valid across these calls (no write comes between).
  const PlaceColumn* gcol = members ? db.place_column(coll, field, false) : nullptr;
  std::vector<Json> key_values;
  key_values.reserve(gindex->entries.size());
  for (const auto& [k, list] : gindex->entries) key_values.push_back(key_value(k));
  const size_t places = members ? members->place_count() : 0;

  // One group per key: the index files the values the order calls equal (1
  // and 1.0, -0.0 and 0) under one key, as the document path groups them.
  struct Column {
    std::string name;
    const FieldValues* values;  // none for COUNT(*), and for "*" with another function
    std::vector<uint64_t> counts;
    std::vector<AggAccum> accs;
  };
  std::vector<Column> columns;
  for (const Item* a : aggs) {
    if (!a) continue;
    Column c{item_column(*a), nullptr, {}, {}};
    const std::string member(agg_member(*a));
    if (member != "*") {
      auto vm = values.find(member);
      c.values = vm == values.end() ? nullptr : &vm->second;
    }
    if (agg_function_name(a->agg) == "COUNT") {
      c.counts.assign(key_values.size(), 0);
    } else if (c.values) {
      c.accs.assign(key_values.size(), agg_accum(*a));
    }
    columns.push_back(std::move(c));
  }
  for (size_t at = 0; at < places; ++at) {
    const uint32_t g = gcol->ordinal[at];
    if (g == PlaceColumn::kNone) continue;
    for (Column& c : columns) {
      if (!c.values) {
        if (!c.counts.empty()) ++c.counts[g];
        continue;
      }
      const FieldValues::Held h = c.values->at(at);
      if (!c.counts.empty()) {
        c.counts[g] += h != FieldValues::Held::Null;
      } else if (h == FieldValues::Held::Number) {
        c.accs[g].push_number(c.values->column->numbers[at]);
      }
    }
  }

  HitList rows;
  rows.reserve(key_values.size());
  for (size_t g = 0; g < key_values.size(); ++g) {
    Json out = Json::object();
    for (const std::string& col : shape.group_columns) out.set(col, key_values[g]);
    for (const Column& c : columns) {
      if (!c.counts.empty()) {
        out.set(c.name, Json(c.counts[g]));
      } else if (!c.accs.empty()) {
        out.set(c.name, c.accs[g].finalize());
      } else {
        out.set(c.name, Json(nullptr));
      }
    }
    rows.push_back(Hit::computed(std::move(out)));
  }
  if (shape.sort) sort_rows(rows, *shape.sort);
  page_rows(rows, std::nullopt, shape.take);
  if (shape.distinct) distinct_rows(rows);
  return rows;
}

}  // namespace tolvane::query
