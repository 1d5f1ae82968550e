// EXPLAIN rows of step lists.
#include "query/explain.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <vector>

#include "core/core_db.h"
#include "query/btree_seed.h"
#include "query/key_seed.h"
#include "scalar/field_expr.h"
#include "text_index/trigram.h"

namespace tolvane::inline query {

std::string explain_number(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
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

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

std::pair<const char*, std::string> describe(const Step& s, const CoreDB& db, bool indexed) {
  switch (s.kind) {
    case StepKind::One: return {"Scan", "lookup slug hash " + u(s.id)};
    case StepKind::Many: return {"Scan", u(s.ids.size()) + " hashes"};
    case StepKind::Collection: {
      const IdList* m = db.collection_members(s.id);
      return {"Seq Scan", "collection (" + u(m ? m->size() : 0) + " rows)"};
    }
    case StepKind::All: return {"Seq Scan", "all nodes"};
    case StepKind::Forward: return {"Forward", "edge type " + u(s.id)};
    case StepKind::Backward: return {"Backward", "edge type " + u(s.id)};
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
    case StepKind::VectorNear: return {"Vector Scan", s.field + " top-" + u(s.id) + " nearest"};
    case StepKind::SearchFilter: return {"Search Filter", "SEARCH('" + s.text + "')"};
    case StepKind::Bm25Filter:
      return {"BM25 Filter", s.field + " match '" + s.text + "' score > " + num(s.x)};
    case StepKind::ScoreProject:
      return {"Score Project", u(s.projections.size()) + " projection(s)"};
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
      for (const auto& [f, asc] : s.sort_keys) keys.push_back(f + (asc ? " ASC" : " DESC"));
      return {"Sort", join(keys)};
    }
    case StepKind::SortByVector: return {"Vector Sort", s.field};
    case StepKind::SortByExpr: return {"Score Sort", s.flag ? "ASC" : "DESC"};
    case StepKind::Skip: return {"Offset", u(s.id)};
    case StepKind::Take: return {"Limit", u(s.id)};
    case StepKind::Select: return {"Project", join(s.fields)};
  }
  return {"?", ""};
}

}  // namespace

Json describe_step(const Step& step, const CoreDB& db) {
  return describe_step(step, db, db.indexes().field_index(0, step.field) != nullptr);
}

Json describe_step(const Step& step, const CoreDB& db, bool indexed) {
  auto [name, detail] = describe(step, db, indexed);
  return Json::object({{"step", Json(name)}, {"detail", Json(std::move(detail))}});
}

namespace {

bool lists(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The method a b-tree of (collection, field) was declared by: "btree" when
// the table declares the field in `range`, else "hash" when it does in
// `hash`, else "btree".
const char* btree_method(const CoreDB& db, uint64_t collection, std::string_view field) {
  if (auto name = db.collection_name(collection)) {
    if (const TableSchema* schema = db.catalog().find(*name)) {
      const IndexHint& h = schema->indexes;
      if (!lists(h.range, field) && lists(h.hash, field)) return "hash";
    }
  }
  return "btree";
}

// The text index a LIKE step consults: the field's GIN index (a top-level
// member), else the GiST index of its path, when the pattern yields a
// trigram either can answer; none when the step confirms every row itself.
const char* like_index(const CoreDB& db, const Step& s) {
  if (!scalar::is_simple_field(s.field) || !pattern_trigram_keys(s.text)) return nullptr;
  const IndexRegistry& reg = db.indexes();
  if (s.field.find_first_of(".[") == std::string::npos && reg.find<GinKind>()->find(s.field)) return "gin";
  if (reg.find<GistKind>()->find(s.field)) return "gist";
  return nullptr;
}

// The index a score expression reads its scores from: a BM25 term's field
// index, or the search index of the collection for SEARCH_SCORE; none for
// terms computed from the documents or the vector stores.
const char* score_index(const CoreDB& db, std::optional<uint64_t> collection,
                        const ScoreExpr& e) {
  switch (e.kind) {
    case ScoreKind::Bm25:
    case ScoreKind::Bm25Norm: return db.indexes().find<Bm25Kind>()->find(e.field) ? "bm25" : nullptr;
    case ScoreKind::SearchScore: {
      auto name = collection ? db.collection_name(*collection) : std::nullopt;
      return name && db.indexes().find<SearchKind>()->find(*name) ? "search" : nullptr;
    }
    default: break;
  }
  for (const ScoreExpr& a : e.args) {
    if (const char* m = score_index(db, collection, a)) return m;
  }
  return nullptr;
}

}  // namespace

std::vector<const char*> index_marks(const CoreDB& db, std::span<const Step> steps) {
  // The decisions the interpreter takes, from the same functions where they
  // depend on the plan alone: each Collection step's key or b-tree seed
  // (plan_key_seed, plan_btree_seed) and, in the collection context each
  // later step sees, the filters and sorts that run through a b-tree
  // (filter_index). A step a seed answers never runs. The other index kinds
  // are named on the steps that consult them.
  std::vector<const char*> marks(steps.size(), nullptr);
  std::optional<uint64_t> collection;
  // A Collection or All step that hands its whole list on: a VectorNear
  // right after it (or first) may answer from the field's graph.
  std::optional<size_t> whole_seed;
  for (size_t p = 0; p < steps.size(); ++p) {
    if (marks[p]) continue;
    const Step& s = steps[p];
    switch (s.kind) {
      case StepKind::Collection: {
        collection = s.id;
        const std::span<const Step> rest = steps.subspan(p + 1);
        if (auto key = plan_key_seed(rest)) {
          marks[p + 1 + key->pos] = "hash";
        } else if (auto plan = plan_btree_seed(db, s.id, rest)) {
          const Step& t = rest[plan->pos];
          const std::string& field =
              t.kind == StepKind::Sort ? t.sort_keys.front().first : t.field;
          marks[p + 1 + plan->pos] = btree_method(db, s.id, field);
          if (plan->pos2) marks[p + 1 + *plan->pos2] = marks[p + 1 + plan->pos];
          if (plan->kind == SeedPlan::Kind::Walk) {
            marks[p + 1 + plan->sort_pos] = marks[p + 1 + plan->pos];
          }
        } else {
          whole_seed = p;
        }
        break;
      }
      case StepKind::All: whole_seed = p; break;
      case StepKind::Sort:
        if (sort_index(db, collection, steps, p)) {
          marks[p] = btree_method(db, *collection, s.sort_keys.front().first);
        }
        break;
      case StepKind::Like: marks[p] = like_index(db, s); break;
      case StepKind::StDWithin:
      case StepKind::StContainsPoint:
      case StepKind::StWithin:
      case StepKind::StContains:
      case StepKind::StIntersects:
        if (db.indexes().has_spatial_grid()) marks[p] = "spatial";
        break;
      case StepKind::VectorNear:
        if ((p == 0 || whole_seed == p - 1) && db.indexes().hnsw_size(s.field)) marks[p] = "hnsw";
        break;
      case StepKind::SearchFilter: {
        auto name = collection ? db.collection_name(*collection) : std::nullopt;
        if (name && db.indexes().find<SearchKind>()->find(*name)) marks[p] = "search";
        break;
      }
      case StepKind::Bm25Filter:
        if (db.indexes().find<Bm25Kind>()->find(s.field)) marks[p] = "bm25";
        break;
      case StepKind::SortByExpr: marks[p] = score_index(db, collection, s.expr); break;
      case StepKind::ScoreProject:
        for (const auto& [expr, alias] : s.projections) {
          if (!marks[p]) marks[p] = score_index(db, collection, expr);
        }
        break;
      default:
        if (filter_index(db, collection, s)) marks[p] = btree_method(db, *collection, s.field);
        break;
    }
  }
  return marks;
}

HitList explain_steps(const CoreDB& db, const StepList& steps) {
  const std::vector<const char*> marks = index_marks(db, steps);
  HitList rows;
  rows.reserve(steps.size());
  for (size_t p = 0; p < steps.size(); ++p) {
    Json row = describe_step(steps[p], db, marks[p] != nullptr);
    row.set("seq", Json(uint64_t(p)));
    if (marks[p]) row.set("index", Json(marks[p]));
    rows.push_back(Hit::computed(std::move(row)));
  }
  return rows;
}

}  // namespace tolvane::query
