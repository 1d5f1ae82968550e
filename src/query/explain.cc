// EXPLAIN rows of step lists, from their plans.
#include "query/explain.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "core/core_db.h"
#include "query/planner.h"

namespace tolvane::inline query {

std::string explain_number(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // The longest fixed form must fit: the smallest subnormal prints as "0." followed by 323 zeros
  // and a 5, about 326 characters, and the largest finite double has 309 integer digits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

std::string num(double d) { return explain_number(d); }
// A range threshold: its double, or the integer the step keeps when no
// double holds it.
std::string num(const ExactNumber& n) {
  return n.form == ExactNumber::Form::Double ? explain_number(n.to_double()) : n.to_json().dump();
}
std::string u(uint64_t v) { return std::to_string(v); }

// Items are separated by ", " with none at the ends, e.g. {"a", "b"} gives "a, b"; an empty list
// gives "".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

// Returns the operator name and its parameter text. Only the equality case reads `indexed`; every
// other kind ignores it.
std::pair<const char*, std::string> describe(const Step& s, const CoreDB& db, bool indexed) {
  switch (s.kind) {
    case StepKind::One: return {"Scan", "lookup slug hash " + u(s.id)};
    case StepKind::Many: return {"Scan", u(s.ids.size()) + " hashes"};
    case StepKind::Collection: {
      // An unknown collection id yields a null member list, which is shown as 0 rows rather than
      // dereferenced.
      const IdList* m = db.collection_members(s.id);
      return {"Seq Scan", "collection (" + u(m ? m->size() : 0) + " rows)"};
    }
    case StepKind::All: return {"Seq Scan", "all nodes"};
    case StepKind::Forward: return {"Forward", "edge type " + u(s.id)};
    case StepKind::Backward: return {"Backward", "edge type " + u(s.id)};
    // Only the upper depth bound is printed for the untyped BFS; the typed form also shows
    // min_depth.
    case StepKind::Hops: return {"BFS", "up to " + u(s.max_depth) + " hops"};
    case StepKind::HopsTyped:
      return {"BFS Typed", "type " + u(s.id) + " depth " + u(s.min_depth) + ".." + u(s.max_depth)};
    case StepKind::Leaves: return {"Filter", "leaf nodes only"};
    case StepKind::Roots: return {"Filter", "root nodes only"};
    case StepKind::WhereEq: {
      return {"Index Scan",
              s.field + " = " + s.value.dump() + " (index: " + (indexed ? "true" : "false") + ")"};
    }
    case StepKind::WhereNeq: return {"Filter", s.field + " != " + s.value.dump()};
    case StepKind::WhereGt: return {"Index Scan", s.field + " > " + num(range_x(s))};
    case StepKind::WhereLt: return {"Index Scan", s.field + " < " + num(range_x(s))};
    case StepKind::WhereGte: return {"Index Scan", s.field + " >= " + num(range_x(s))};
    case StepKind::WhereLte: return {"Index Scan", s.field + " <= " + num(range_x(s))};
    case StepKind::WhereBetween:
      return {"Index Scan",
              s.field + " BETWEEN " + num(range_lo(s)) + " AND " + num(range_hi(s))};
    case StepKind::WhereIn: return {"Index Scan", s.field + " IN (" + u(s.values.size()) + " values)"};
    case StepKind::ArrayContains:
      return {"Filter", s.field + " @> (" + u(s.values.size()) + " values)"};
    case StepKind::Like:
      // flag picks the case-insensitive form, e.g. flag true with text "a%" gives "name ILIKE
      // 'a%'".
      return {"Filter", s.field + " " + (s.flag ? "ILIKE" : "LIKE") + " '" + s.text + "'"};
    case StepKind::StDWithin:
      return {"Spatial Filter",
              "ST_DWithin(" + num(s.lat) + "," + num(s.lon) + "," + num(s.x) + "km)"};
    case StepKind::StContainsPoint:
      return {"Spatial Filter", "ST_Contains(POINT(" + num(s.lat) + "," + num(s.lon) + "))"};
    case StepKind::StWithin: return {"Spatial Filter", "ST_Within(polygon)"};
    case StepKind::StContains: return {"Spatial Filter", "ST_Contains(polygon)"};
    case StepKind::StIntersects: return {"Spatial Filter", "ST_Intersects(polygon)"};
    case StepKind::StDistance:
      return {"Spatial Filter", "ST_Distance(" + s.field + "," + num(s.lat) + "," + num(s.lon) +
                                    ") < " + num(s.x) + "km"};
    case StepKind::StLength: return {"Spatial Filter", "ST_Length(" + s.field + ") > " + num(s.x) + "km"};
    case StepKind::StArea:
      return {"Spatial Filter", "ST_Area(" + s.field + ") > " + num(s.x) + "km\u00b2"};
    // Here id holds the k of the nearest-neighbour search, not an identifier.
    case StepKind::VectorNear: return {"Vector Scan", s.field + " top-" + u(s.id) + " nearest"};
    case StepKind::SearchFilter: return {"Search Filter", "SEARCH('" + s.text + "')"};
    case StepKind::Bm25Filter:
      return {"BM25 Filter", s.field + " match '" + s.text + "' score > " + num(s.x)};
    case StepKind::ScoreProject:
      return {"Score Project", u(s.projections.size()) + " projection(s)"};
    // flag true selects the IS NOT NULL test.
    case StepKind::WhereIsNull: return {"Filter", s.field + (s.flag ? " IS NOT NULL" : " IS NULL")};
    case StepKind::WhereNot: return {"Filter", "NOT (...)"};
    case StepKind::WhereOr: return {"Filter", "OR (" + u(s.groups.size()) + " branches)"};
    case StepKind::Intersect: return {"Intersect", u(s.steps.size()) + " branches"};
    case StepKind::Union: return {"Union", u(s.steps.size()) + " branches"};
    case StepKind::Subtract: return {"Subtract", u(s.steps.size()) + " branches"};
    case StepKind::GroupBy: return {"GroupBy", join(s.fields)};
    case StepKind::Having: return {"Having", "filter"};
    case StepKind::Distinct: return {"Distinct", "deduplicate"};
    case StepKind::Sort: {
      std::vector<std::string> keys;
      // Each key is paired with its direction, e.g. ("age", false) becomes "age DESC".
      for (const auto& [f, asc] : s.sort_keys) keys.push_back(f + (asc ? " ASC" : " DESC"));
      return {"Sort", join(keys)};
    }
    case StepKind::SortByVector: return {"Vector Sort", s.field};
    case StepKind::SortByExpr: return {"Score Sort", s.flag ? "ASC" : "DESC"};
    // Skip and Take carry their row count in id.
    case StepKind::Skip: return {"Offset", u(s.id)};
    case StepKind::Take: return {"Limit", u(s.id)};
    case StepKind::Select: return {"Project", join(s.fields)};
  }
  // Reached only for a kind value outside the enumerators listed above; the switch has no default.
  return {"?", ""};
}

}  // namespace

Json describe_step(const Step& step, const CoreDB& db) {
  // Any field index found in collection 0 for the step's field counts as indexed.
  return describe_step(step, db, db.indexes().field_index(0, field_member(step)) != nullptr);
}

Json describe_step(const Step& step, const CoreDB& db, bool indexed) {
  auto [name, detail] = describe(step, db, indexed);
  return Json::object({{"step", Json(name)}, {"detail", Json(std::move(detail))}});
}

// None maps to nullptr, which explain_steps uses both to leave out the "index" key and to set the
// equality's index flag to false.
const char* index_mark_text(IndexMark mark) {
  switch (mark) {
    case IndexMark::None: return nullptr;
    case IndexMark::Hash: return "hash";
    case IndexMark::BTree: return "btree";
    case IndexMark::Gin: return "gin";
    case IndexMark::Gist: return "gist";
    case IndexMark::Spatial: return "spatial";
    case IndexMark::Hnsw: return "hnsw";
    case IndexMark::Search: return "search";
    case IndexMark::Bm25: return "bm25";
  }
  return nullptr;
}

// plan.steps is read at the same position as steps, so the plan must come from this same step list
// and hold at least as many entries.
HitList explain_steps(const CoreDB& db, const StepList& steps, const SelectPlan& plan) {
  HitList rows;
  rows.reserve(steps.size());
  for (size_t p = 0; p < steps.size(); ++p) {
    const char* mark = index_mark_text(plan.steps[p].mark);
    // The index flag comes from the plan's mark rather than a fresh index lookup, so an equality
    // row's "(index: ...)" text agrees with its "index" column.
    Json row = describe_step(steps[p], db, mark != nullptr);
    row.set("seq", Json(uint64_t(p)));
    if (mark) row.set("index", Json(mark));
    // seq and index are set after describe_step, so each row carries step and detail first, then
    // seq and, where marked, index.
    rows.push_back(Hit::computed(std::move(row)));
  }
  return rows;
}

HitList explain_steps(const CoreDB& db, const StepList& steps) {
  // A new plan is made on each call, so the rows reflect the indexes present at that moment.
  return explain_steps(db, steps, plan_select(db, steps));
}

}  // namespace tolvane::query
