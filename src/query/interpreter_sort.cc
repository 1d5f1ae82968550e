// The interpreter's ordering and cutting steps. Every comparator is a strict
// weak order: values by the value order (util/value_order.h), floats with NaN
// last.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/core_db.h"
#include "query/batch_read.h"
#include "query/btree_seed.h"
#include "query/cond_eval.h"
#include "query/interpreter_impl.h"
#include "query/score.h"
#include "scalar/field_expr.h"
#include "util/value_order.h"
#include "vector/distance.h"

namespace tolvane::inline query::interp {

namespace {

// a before b for floats, NaN after every number.
template <class F>
bool float_less(F a, F b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// One sort key of a row. Arrays and objects order by their compact text,
// printed once here rather than at every comparison.
struct SortKey {
  std::optional<Json> value;
  std::string text;

  void set(Json v) {
    if (v.is_array() || v.is_object()) v.dump_to(text);
    value = std::move(v);
  }
};

int compare_keys(const SortKey& a, const SortKey& b) {
  const Json* x = a.value ? &*a.value : nullptr;
  const Json* y = b.value ? &*b.value : nullptr;
  const int rx = value_rank(x), ry = value_rank(y);
  if (rx == ry && rx >= 5) return compare_bytes(a.text, b.text);
  return compare_values(x, y);
}

struct SortEntry {
  uint64_t id;
  std::vector<SortKey> keys;
};

void value_sort(Frame& f, const Step& s) {
  const auto& keys = s.sort_keys;
  std::vector<SortEntry> entries;
  entries.reserve(f.ws.size());
  bool simple = std::all_of(keys.begin(), keys.end(),
                            [](const auto& k) { return scalar::is_simple_field(k.first); });
  if (simple) {
    // Every key is a top-level member: find it in the stored bytes with the
    // member scanner, wherever it lies in the record.
    std::vector<std::string> fields;
    for (const auto& k : keys) fields.push_back(k.first);
    std::sort(fields.begin(), fields.end());
    fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
    for_each_stored_record(f.db, f.ws, [&](uint64_t id, const std::string_view* bytes) {
      SortEntry e{id, std::vector<SortKey>(keys.size())};
      if (bytes) {
        JsonObject found = f.db.extract_stored_fields(*bytes, fields);
        for (size_t i = 0; i < keys.size(); ++i) {
          for (auto& [name, value] : found) {
            if (name == keys[i].first) {
              e.keys[i].set(value);
              break;
            }
          }
        }
      }
      entries.push_back(std::move(e));
    });
  } else {
    std::vector<scalar::FieldExpr> paths;
    paths.reserve(keys.size());
    for (const auto& k : keys) paths.push_back(scalar::FieldExpr::path(k.first));
    for (uint64_t id : f.ws) {
      SortEntry e{id, std::vector<SortKey>(keys.size())};
      if (auto payload = f.db.get_payload(id)) {
        for (size_t i = 0; i < keys.size(); ++i) {
          if (auto v = paths[i].eval(*payload)) e.keys[i].set(std::move(*v));
        }
      }
      entries.push_back(std::move(e));
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const SortEntry& a, const SortEntry& b) {
    for (size_t i = 0; i < keys.size(); ++i) {
      int c = compare_keys(a.keys[i], b.keys[i]);
      if (c != 0) return keys[i].second ? c < 0 : c > 0;
    }
    return false;
  });
  for (size_t i = 0; i < entries.size(); ++i) f.ws[i] = entries[i].id;
}

}  // namespace

void sort(Frame& f, const Step& s, size_t pos) {
  if (s.sort_keys.size() == 1 && f.collection) {
    const auto& [field, ascending] = s.sort_keys[0];
    if (const BTreeIndex* idx = f.db.field_index(*f.collection, field)) {
      auto ordered = index_ordered_ids(f.db, *f.collection, *idx, field, ascending, f.ws,
                                       limit_lookahead(f.steps, pos));
      if (ordered) {
        f.ws = std::move(*ordered);
        return;
      }
    }
  }
  value_sort(f, s);
}

void sort_by_vector(Frame& f, const Step& s) {
  const VectorStore* found = f.db.vector_store(s.field);
  if (!found) return;
  const VectorStore& store = *found;
  std::vector<std::pair<uint64_t, float>> pairs;
  pairs.reserve(f.ws.size());
  for (uint64_t id : f.ws) {
    float value = std::numeric_limits<float>::max();
    if (auto v = store.get(id)) {
      switch (s.metric) {
        case VecMetric::Cosine: value = cosine_distance(s.vec, *v); break;
        case VecMetric::L2: value = l2_distance_squared(s.vec, *v); break;
        case VecMetric::Dot: value = -dot_product(s.vec, *v); break;
        case VecMetric::L1: value = l1_distance(s.vec, *v); break;
      }
    }
    pairs.emplace_back(id, value);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return float_less(a.second, b.second); });
  for (size_t i = 0; i < pairs.size(); ++i) f.ws[i] = pairs[i].first;
}

void sort_by_expr(Frame& f, const Step& s) {
  Bm25Keys bm25_keys;
  VectorKeys vector_keys;
  gather_bm25_keys(s.expr, bm25_keys);
  gather_vector_keys(s.expr, vector_keys);
  Bm25ScoreMaps bm25 =
      build_bm25_maps(f.db, bm25_keys, std::max<uint64_t>(100, uint64_t(f.ws.size())));
  VectorScoreMaps vectors = build_vector_maps_for_ids(f.db, vector_keys, f.ws);
  std::vector<std::pair<uint64_t, double>> scored;
  scored.reserve(f.ws.size());
  for (uint64_t id : f.ws) {
    auto payload = f.db.get_payload(id);
    Json p = payload ? std::move(*payload) : Json();
    scored.emplace_back(id, eval_score(s.expr, id, p, f.db, bm25, vectors));
  }
  bool asc = s.flag;
  // NaN scores go last in both directions.
  std::stable_sort(scored.begin(), scored.end(), [asc](const auto& a, const auto& b) {
    if (std::isnan(a.second)) return false;
    if (std::isnan(b.second)) return true;
    return asc ? a.second < b.second : a.second > b.second;
  });
  for (size_t i = 0; i < scored.size(); ++i) f.ws[i] = scored[i].first;
}

void skip(Frame& f, const Step& s) {
  if (s.id < f.ws.size()) {
    f.ws.erase(f.ws.begin(), f.ws.begin() + ptrdiff_t(s.id));
  } else {
    f.ws.clear();
  }
}

void take(Frame& f, const Step& s) {
  if (s.id < f.ws.size()) f.ws.resize(size_t(s.id));
}

}  // namespace tolvane::query::interp
