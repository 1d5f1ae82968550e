// Score expression evaluation and the score maps.
#include "query/score.h"

#include <cmath>
#include <cstring>

#include "core/core_db.h"
#include "geo/geometry.h"
#include "vector/distance.h"

namespace tolvane::inline query {

bool operator==(const VectorKey& a, const VectorKey& b) {
  // Sizes are compared first so memcmp reads equal lengths; empty queries skip memcmp because
  // their data() may be null, which memcmp does not allow even for zero bytes.
  return a.metric == b.metric && a.field == b.field && a.query.size() == b.query.size() &&
         (a.query.empty() ||
          std::memcmp(a.query.data(), b.query.data(), a.query.size() * sizeof(float)) == 0);
}

float vector_metric_value(VecMetric m, std::span<const float> q, std::span<const float> v) {
  switch (m) {
    case VecMetric::Cosine: return cosine_similarity(q, v);
    case VecMetric::L2: return l2_distance_squared(q, v);
    case VecMetric::Dot: return dot_product(q, v);
    case VecMetric::L1: return l1_distance(q, v);
  }
  // Reached only for a value outside the four enumerators.
  return 0;
}

void gather_bm25_keys(const ScoreExpr& e, Bm25Keys& keys) {
  // Walks the whole expression tree; the set keeps one entry per (field, query) however often it
  // occurs.
  if (e.kind == ScoreKind::Bm25 || e.kind == ScoreKind::Bm25Norm) keys.emplace(e.field, e.query);
  for (const auto& a : e.args) gather_bm25_keys(a, keys);
}

void gather_vector_keys(const ScoreExpr& e, VectorKeys& keys) {
  if (is_vector_score(e.kind)) keys.insert(VectorKey{score_vec_metric(e.kind), e.field, e.vec});
  for (const auto& a : e.args) gather_vector_keys(a, keys);
}

const Bm25Scores* bm25_scores(const CoreDB& db, Bm25ScoreMaps& maps, std::string_view field,
                              std::string_view query) {
  Bm25Key key{std::string(field), std::string(query)};
  // A pair already held is returned without asking the index again.
  if (auto it = maps.find(key); it != maps.end()) return &it->second;
  auto hits = db.indexes().bm25_scores(field, query);
  // A field without a BM25 index caches nothing, so a later call asks the index again.
  if (!hits) return nullptr;
  // absl::flat_hash_map moves its values when it grows, so the returned pointer is good only until
  // the next insertion into maps.
  Bm25Scores& m = maps[std::move(key)];
  m.reserve(hits->size());
  for (const Bm25Hit& h : *hits) m.emplace(h.id, h.score);
  return &m;
}

void fill_bm25_maps(const CoreDB& db, const Bm25Keys& keys, Bm25ScoreMaps& maps) {
  // Results are dropped; a key with no index stays absent from maps, and eval_score scores absent
  // pairs 0.
  for (const auto& k : keys) (void)bm25_scores(db, maps, k.first, k.second);
}

bool score_reads_document(const ScoreExpr& e) {
  if (e.kind == ScoreKind::Field || e.kind == ScoreKind::StDistance) return true;
  for (const auto& a : e.args) {
    if (score_reads_document(a)) return true;
  }
  return false;
}

ScoreMaps build_score_maps(const CoreDB& db, const Bm25Keys& bm25, const VectorKeys& vectors) {
  ScoreMaps out;
  fill_bm25_maps(db, bm25, out.bm25);
  // Each key scans every stored vector of its field, whatever ids the query later reads.
  for (const auto& k : vectors) {
    const VectorStore* store = db.vector_store(k.field);
    // A field without a store gets no map, so its vector terms evaluate to none.
    if (!store) continue;
    auto& m = out.vectors[k];
    store->for_each([&](uint64_t id, std::span<const float> v) {
      m[id] = vector_metric_value(k.metric, k.query, v);
    });
  }
  return out;
}

VectorScoreMaps build_vector_maps_for_ids(const CoreDB& db, const VectorKeys& keys,
                                          std::span<const uint64_t> ids) {
  VectorScoreMaps maps;
  for (const auto& k : keys) {
    const VectorStore* store = db.vector_store(k.field);
    if (!store) continue;
    auto& m = maps[k];
    m.reserve(ids.size());
    for (uint64_t id : ids) {
      // Ids without a stored vector get no entry and so score none.
      if (auto v = store->get(id)) m[id] = vector_metric_value(k.metric, k.query, *v);
    }
  }
  return maps;
}

std::optional<double> eval_score(const ScoreExpr& e, uint64_t id, const Json& payload,
                                 const CoreDB& db, const Bm25ScoreMaps& bm25,
                                 const VectorScoreMaps& vectors, PreparedSearchQueries* search) {
  using Score = std::optional<double>;
  // A missing argument counts as 0.0, so an Add with one argument yields that argument.
  auto sub = [&](size_t i) -> Score {
    return i < e.args.size() ? eval_score(e.args[i], id, payload, db, bm25, vectors, search)
                             : Score(0.0);
  };
  // Evaluates the left operand first; when it has no value, the right is never evaluated.
  auto both = [&](auto op) -> Score {
    Score a = sub(0);
    if (!a) return std::nullopt;
    Score b = sub(1);
    if (!b) return std::nullopt;
    return op(*a, *b);
  };
  switch (e.kind) {
    case ScoreKind::Lit: return e.num;
    case ScoreKind::Field: {
      const Json* v = payload.get(e.field);
      if (!v || !v->is_number()) return std::nullopt;
      return v->number();
    }
    case ScoreKind::Bm25:
    case ScoreKind::Bm25Norm: {
      auto mit = bm25.find(Bm25Key(e.field, e.query));
      // BM25 terms score 0 for an unmatched node or an unindexed field, unlike vector terms, which
      // give none.
      if (mit == bm25.end()) return 0.0;
      auto it = mit->second.find(id);
      if (it == mit->second.end()) return 0.0;
      double s = it->second;
      if (e.kind == ScoreKind::Bm25) return s;
      // Saturates the raw score with e.num: s = 3, num = 1 gives 3 / 4 = 0.75; a score of 0 or
      // less gives 0.
      return s > 0 ? s / (e.num + s) : 0.0;
    }
    case ScoreKind::SearchScore: {
      // With a shared cache, each query is prepared once across nodes; otherwise it is prepared
      // again for each call.
      if (search) return db.indexes().search_score(db, id, e.query, *search);
      PreparedSearchQueries once;
      return db.indexes().search_score(db, id, e.query, once);
    }
    case ScoreKind::VectorCosine:
    case ScoreKind::VectorL2:
    case ScoreKind::VectorDot:
    case ScoreKind::VectorL1: {
      VectorKey key{score_vec_metric(e.kind), e.field, e.vec};
      auto mit = vectors.find(key);
      if (mit == vectors.end()) return std::nullopt;
      auto it = mit->second.find(id);
      if (it == mit->second.end()) return std::nullopt;
      return double(it->second);
    }
    case ScoreKind::StDistance: {
      const Json* g = payload.get(e.field);
      if (!g) return std::nullopt;
      // GeoJSON point order: longitude before latitude.
      Json point = Json::object({{"type", Json("Point")},
                                 {"coordinates", Json::array({Json(e.lon), Json(e.lat)})}});
      return distance_km(*g, point);
    }
    case ScoreKind::Add: return both([](double a, double b) { return a + b; });
    case ScoreKind::Sub: return both([](double a, double b) { return a - b; });
    case ScoreKind::Mul: return both([](double a, double b) { return a * b; });
    case ScoreKind::Div: {
      // The divisor is evaluated first: a divisor of 0 returns 0 before the dividend is read, so
      // even a dividend with no value gives 0.
      Score b = sub(1);
      if (!b) return std::nullopt;
      if (*b == 0) return 0.0;
      Score a = sub(0);
      if (!a) return std::nullopt;
      return *a / *b;
    }
    case ScoreKind::Neg: {
      Score a = sub(0);
      if (!a) return std::nullopt;
      return -*a;
    }
  }
  // Reached only for a kind outside the switch.
  return 0.0;
}

bool score_before(const std::optional<double>& a, const std::optional<double>& b,
                  bool ascending) {
  // 0 for a number, 1 for NaN, 2 for no score.
  auto rank = [](const std::optional<double>& x) { return !x ? 2 : std::isnan(*x) ? 1 : 0; };
  // Ascending with a = NaN and b = none: ranks 1 and 2, so a sorts first; two NaNs or two nones
  // rank equal and neither comes before the other.
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb;
  if (ra != 0) return false;
  // Only numbers reach here; descending uses > so larger scores come first.
  return ascending ? *a < *b : *a > *b;
}

}  // namespace tolvane::query
