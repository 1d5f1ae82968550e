// The interpreter's filters: b-tree equality, membership and range paths, the
// payload scans, LIKE, spatial, vector, search and BM25 steps, and the
// condition steps.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/core_db.h"
#include "geo/geometry.h"
#include "query/batch_read.h"
#include "query/btree_seed.h"
#include "query/cond_eval.h"
#include "query/interpreter.h"
#include "query/interpreter_impl.h"
#include "scalar/field_expr.h"
#include "text_index/like.h"
#include "vector/distance.h"

namespace tolvane::inline query::interp {

namespace {

using IdSet = absl::flat_hash_set<uint64_t>;

// The index a filter step runs through (filter_index), noted in the trace.
const BTreeIndex* index_for(Frame& f, const Step& s, size_t pos) {
  const BTreeIndex* idx = filter_index(f.db, f.collection, s);
  if (idx && f.trace) f.trace->index_filters.push_back(pos);
  return idx;
}

// Ids under a key: every value equal to it in the value order.
void add_ids_under(const BTreeIndex& idx, const FieldKey& key, IdSet& out) {
  if (const IdList* l = idx.find(key)) out.insert(l->begin(), l->end());
}

void keep_in(std::vector<uint64_t>& ws, const IdSet& set) {
  keep_if(ws, [&](uint64_t id) { return set.contains(id); });
}

bool field_test_of_node(const Frame& f, const Step& s, const scalar::FieldExpr& field,
                        uint64_t id);

// Filters by an index answer: members of the context collection are kept by
// membership in `set`; any other id (reached by an expansion or a set
// operation) is not in the index and is tested on its payload instead.
void keep_indexed(Frame& f, const Step& s, const IdSet& set) {
  const IdList* members = f.db.collection_members(*f.collection);
  std::optional<scalar::FieldExpr> field;  // compiled at the first id outside the index
  keep_if(f.ws, [&](uint64_t id) {
    if (members && members->contains(id)) return set.contains(id);
    if (!field) field = scalar::FieldExpr::filter(s.field);
    return field_test_of_node(f, s, *field, id);
  });
}

// Calls keep(id, value) for each working-set id with the value of field
// (nullptr when missing) and keeps the ids for which it returns true. Over 64
// or more ids, the records are read in batches and only the members that
// decide the value (FieldExpr::members) are taken from the stored bytes with
// the member scanner; otherwise each payload is parsed and the name resolved
// (plain_path: json_path_get only, no computed items).
template <class Keep>
void keep_by_field(Frame& f, const std::string& field, bool plain_path, Keep&& keep) {
  if (scalar::is_simple_field(field) && f.ws.size() >= 64) {
    std::vector<uint64_t> kept;
    for_each_stored_record(f.db, f.ws, [&](uint64_t id, const std::string_view* bytes) {
      std::optional<Json> v;
      if (bytes) v = f.db.extract_stored_field(*bytes, field);
      if (keep(id, v ? &*v : nullptr)) kept.push_back(id);
    });
    f.ws = std::move(kept);
    return;
  }
  const scalar::FieldExpr expr =
      plain_path ? scalar::FieldExpr::path(field) : scalar::FieldExpr::filter(field);
  std::vector<std::string> members;
  if (f.ws.size() >= 64 && expr.members(members)) {
    // The value is decided by a few top-level members (a JSON path by its
    // first one, a computed item by its arguments): take just those from the
    // stored bytes and evaluate on them, without parsing the document.
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    Json row = Json::object();
    std::optional<Json> scratch;
    std::vector<uint64_t> kept;
    for_each_stored_record(f.db, f.ws, [&](uint64_t id, const std::string_view* bytes) {
      const Json* v = nullptr;
      if (bytes) {
        f.db.extract_stored_fields_into(*bytes, members, row.obj());
        v = expr.eval_ref(row, scratch);
      }
      if (keep(id, v)) kept.push_back(id);
    });
    f.ws = std::move(kept);
    return;
  }
  keep_if(f.ws, [&](uint64_t id) {
    auto payload = f.db.get_payload(id);
    std::optional<Json> scratch;
    const Json* v = payload ? expr.eval_ref(*payload, scratch) : nullptr;
    return keep(id, v);
  });
}

void scan_field_test(Frame& f, const Step& s) {
  keep_by_field(f, s.field, false, [&](uint64_t, const Json* v) { return field_test(s, v); });
}

bool like_value(const Step& s, const Json* v) {
  if (!v || !v->is_string()) return false;
  return s.flag ? ilike_matches(v->str(), s.text) : like_matches(v->str(), s.text);
}

bool field_test_of_node(const Frame& f, const Step& s, const scalar::FieldExpr& field,
                        uint64_t id) {
  auto payload = f.db.get_payload(id);
  std::optional<Json> scratch;
  return field_test(s, payload ? field.eval_ref(*payload, scratch) : nullptr);
}

void replace_empty_with_all(Frame& f) {
  if (f.ws.empty()) f.ws = f.db.all_hashes();
}

bool like_predicate(const Frame& f, const Step& s, const scalar::FieldExpr& field, uint64_t id) {
  auto payload = f.db.get_payload(id);
  if (!payload) return false;
  std::optional<Json> scratch;
  return like_value(s, field.eval_ref(*payload, scratch));
}

bool spatial_predicate(const Frame& f, const Step& s, uint64_t id) {
  auto payload = f.db.get_payload(id);
  return payload && spatial_payload_test(s, *payload);
}

}  // namespace

void where_eq_neq(Frame& f, const Step& s, size_t pos) {
  if (const BTreeIndex* idx = index_for(f, s, pos)) {
    IdSet set;
    add_ids_under(*idx, *field_key_from_json(s.value), set);
    keep_indexed(f, s, set);
    return;
  }
  scan_field_test(f, s);
}

void where_range(Frame& f, const Step& s, size_t pos) {
  if (const BTreeIndex* idx = index_for(f, s, pos)) {
    std::optional<NumBound> lo, hi;
    switch (s.kind) {
      case StepKind::WhereGt: lo = NumBound{range_x(s), false}; break;
      case StepKind::WhereGte: lo = NumBound{range_x(s), true}; break;
      case StepKind::WhereLt: hi = NumBound{range_x(s), false}; break;
      case StepKind::WhereLte: hi = NumBound{range_x(s), true}; break;
      default:
        lo = NumBound{range_lo(s), true};
        hi = NumBound{range_hi(s), true};
        break;
    }
    auto ids = idx->number_range(lo, hi);
    IdSet set(ids.begin(), ids.end());
    keep_indexed(f, s, set);
    return;
  }
  scan_field_test(f, s);
}

void where_in(Frame& f, const Step& s, size_t pos) {
  if (const BTreeIndex* idx = index_for(f, s, pos)) {
    IdSet set;
    for (const auto& v : s.values) {
      if (auto key = field_key_from_json(v)) add_ids_under(*idx, *key, set);
    }
    keep_indexed(f, s, set);
    return;
  }
  scan_field_test(f, s);
}

void array_contains(Frame& f, const Step& s) { scan_field_test(f, s); }

void like(Frame& f, const Step& s, size_t pos) {
  std::optional<uint64_t> limit = limit_lookahead(f.steps, pos);
  const scalar::FieldExpr field = scalar::FieldExpr::path(s.field);
  if (auto gin = f.db.indexes().gin_ilike(f.db, s.field, s.text, limit)) {
    if (gin->empty()) {
      f.ws.clear();
    } else if (!f.ws.empty()) {
      IdSet cand(gin->begin(), gin->end());
      keep_if(f.ws, [&](uint64_t id) { return cand.contains(id) && like_predicate(f, s, field, id); });
    } else {
      f.ws = std::move(*gin);
      keep_if(f.ws, [&](uint64_t id) { return like_predicate(f, s, field, id); });
    }
    return;
  }
  if (auto gist = f.db.indexes().gist_candidates(f.db, s.field, s.text, limit)) {
    if (!f.ws.empty()) {
      IdSet cand(gist->begin(), gist->end());
      keep_in(f.ws, cand);
      f.ws = f.db.indexes().gist_verify(f.db, s.field, f.ws, s.text, limit);
    } else {
      f.ws = f.db.indexes().gist_verify(f.db, s.field, *gist, s.text, limit);
    }
    return;
  }
  keep_by_field(f, s.field, true, [&](uint64_t, const Json* v) { return like_value(s, v); });
}

void spatial(Frame& f, const Step& s) {
  if (!f.db.indexes().has_spatial_grid()) {
    replace_empty_with_all(f);
    keep_if(f.ws, [&](uint64_t id) { return spatial_predicate(f, s, id); });
    return;
  }
  std::vector<uint64_t> cand;
  if (s.kind == StepKind::StDWithin) {
    double d = s.x / kKmPerDegree;
    double e = d / std::max(std::fabs(std::cos(s.lat * kDegToRad)), 0.01);
    cand = f.db.indexes().grid_bbox(s.lat - d, s.lon - e, s.lat + d, s.lon + e);
  } else if (s.kind == StepKind::StContainsPoint) {
    cand = f.db.indexes().grid_point(s.lat, s.lon);
  } else {
    double max = std::numeric_limits<double>::max();
    double min_a = max, min_b = max, max_a = -max, max_b = -max;
    for (const auto& [a, b] : s.polygon) {
      if (!std::isnan(a)) {
        min_a = std::min(min_a, a);
        max_a = std::max(max_a, a);
      }
      if (!std::isnan(b)) {
        min_b = std::min(min_b, b);
        max_b = std::max(max_b, b);
      }
    }
    cand = f.db.indexes().grid_bbox(min_a, min_b, max_a, max_b);
  }
  auto test = [&](uint64_t id) {
    if (s.kind == StepKind::StDWithin) {
      auto meta = f.db.indexes().grid_meta(id);
      return meta && haversine_km(meta->centroid_lat, meta->centroid_lon, s.lat, s.lon) <= s.x;
    }
    return spatial_predicate(f, s, id);
  };
  if (f.ws.empty()) {
    f.ws = std::move(cand);
    keep_if(f.ws, test);
  } else {
    IdSet set(cand.begin(), cand.end());
    keep_if(f.ws, [&](uint64_t id) { return set.contains(id) && test(id); });
  }
}

void spatial_measure(Frame& f, const Step& s) {
  replace_empty_with_all(f);
  keep_if(f.ws, [&](uint64_t id) { return spatial_predicate(f, s, id); });
}

void vector_near(Frame& f, const Step& s) {
  const VectorStore* found = f.db.vector_store(s.field);
  if (!found) {
    f.ws.clear();
    return;
  }
  const VectorStore& store = *found;
  std::vector<std::pair<uint64_t, float>> pairs;
  if (!f.ws.empty()) {
    IdSet seen;
    for (uint64_t id : f.ws) {
      if (!seen.insert(id).second) continue;
      if (auto v = store.get(id)) pairs.emplace_back(id, cosine_distance(s.vec, *v));
    }
  } else {
    uint64_t ef = std::max<uint64_t>(s.id > UINT64_MAX / 3 ? UINT64_MAX : 3 * s.id, 50);
    if (auto found = f.db.indexes().hnsw_search(s.field, s.vec, s.id, ef)) {
      f.ws = std::move(*found);
      return;
    }
    store.for_each([&](uint64_t id, std::span<const float> v) {
      pairs.emplace_back(id, cosine_distance(s.vec, v));
    });
  }
  // Ascending distance; NaN after every number (a strict weak order).
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.second)) return false;
    if (std::isnan(b.second)) return true;
    return a.second < b.second;
  });
  size_t k = size_t(std::min<uint64_t>(s.id, pairs.size()));
  f.ws.clear();
  for (size_t i = 0; i < k; ++i) f.ws.push_back(pairs[i].first);
}

void search_filter(Frame& f, const Step& s) {
  replace_empty_with_all(f);
  std::optional<std::string_view> name;
  if (f.collection) name = f.db.collection_name(*f.collection);
  std::optional<std::vector<uint64_t>> ids;
  if (name) ids = f.db.indexes().search_ids(*name, s.text);
  if (!ids) {
    f.ws.clear();
    return;
  }
  IdSet set(ids->begin(), ids->end());
  keep_in(f.ws, set);
}

void bm25_filter(Frame& f, const Step& s) {
  replace_empty_with_all(f);
  auto hits = f.db.indexes().bm25_search(s.field, s.text, 100);
  if (!hits) {
    f.ws.clear();
    return;
  }
  IdSet set;
  for (const auto& [id, score] : *hits) {
    if (score > s.x) set.insert(id);
  }
  keep_in(f.ws, set);
}

namespace {

// The sets of the index-dependent steps nested in a condition, each computed
// once on the working set as it stands.
void precompute_sets(Frame& f, const Step& s, CondSets& sets) {
  if (s.kind == StepKind::VectorNear || s.kind == StepKind::SearchFilter ||
      s.kind == StepKind::Bm25Filter) {
    if (sets.contains(&s)) return;
    auto kept = apply_step_alone(f.db, s, f.ws, f.collection);
    sets.emplace(&s, absl::flat_hash_set<uint64_t>(kept.begin(), kept.end()));
    return;
  }
  for (const auto& n : s.steps) precompute_sets(f, n, sets);
  for (const auto& g : s.groups) {
    for (const auto& n : g) precompute_sets(f, n, sets);
  }
}

}  // namespace

void condition(Frame& f, const Step& s) {
  CondSets sets;
  if (s.kind != StepKind::WhereIsNull) precompute_sets(f, s, sets);
  CondEvaluator eval(f.db, s, &sets);
  const auto& members = eval.row_members();
  if (members && f.ws.size() >= 64) {
    // Every test reads top-level members: take just those from the stored
    // bytes of each record, in batches, without parsing the documents. One
    // row object serves every record, so a record costs no allocation beyond
    // its member values.
    Json row = Json::object();
    std::vector<uint64_t> kept;
    for_each_stored_record(f.db, f.ws, [&](uint64_t id, const std::string_view* bytes) {
      if (bytes) f.db.extract_stored_fields_into(*bytes, *members, row.obj());
      if (eval.on_row(id, bytes ? &row : nullptr)) kept.push_back(id);
    });
    f.ws = std::move(kept);
    return;
  }
  keep_if(f.ws, [&](uint64_t id) { return eval(id); });
}

}  // namespace tolvane::query::interp
