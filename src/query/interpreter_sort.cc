// The interpreter's ordering and cutting steps. Every comparator is a strict
// weak order: values by the value order (util/value_order.h), scores with NaN
// and missing scores last.
#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "core/core_db.h"
#include "query/batch_read.h"
#include "query/btree_seed.h"
#include "query/cond_eval.h"
#include "query/interpreter_impl.h"
#include "query/row_members.h"
#include "query/score.h"
#include "scalar/field_expr.h"
#include "scalar/raw_test.h"
#include "util/json_scan.h"
#include "util/value_order.h"
#include "vector/distance.h"

namespace tolvane::inline query::interp {

namespace {

// One sort key of a row. Arrays and objects order by their compact text,
// printed once here rather than at every comparison.
struct SortKey {
  std::optional<Json> value;
  std::string text;

  void set(const Json* v) {
    text.clear();
    if (!v) {
      value.reset();
      return;
    }
    value = *v;
    if (v->is_array() || v->is_object()) v->dump_to(text);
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
  uint64_t id = 0;
  size_t pos = 0;  // the place in the working set: equal keys keep it
  std::vector<SortKey> keys;
};

using SortKeys = std::vector<std::pair<std::string, bool>>;

// a before b by the keys alone (each ascending or descending).
int compare_entries(const SortKeys& order, const SortEntry& a, const SortEntry& b) {
  for (size_t i = 0; i < order.size(); ++i) {
    int c = compare_keys(a.keys[i], b.keys[i]);
    if (c != 0) return order[i].second ? c : -c;
  }
  return 0;
}

// The sort keys of working-set rows, each read once per record. When every
// key is decided by some top-level members (a plain name, a JSON path, most
// computed items), only those members are taken from the stored bytes,
// wherever they lie in the record, in batches; otherwise each document is
// parsed whole.
class KeyReader {
 public:
  // The keys of a Sort step: the item each reads (a member, a JSON path, or
  // the item an ORDER BY alias of a function or CASE item sorts by).
  explicit KeyReader(const Step& sort) {
    paths_.reserve(sort.items.size());
    for (const Item& key : sort.items) paths_.push_back(scalar::FieldExpr::of(key));
    for (const auto& p : paths_) members_.add(p);
    bool as_text = false;
    if (auto walk = paths_.empty() ? std::nullopt : paths_.front().walk(as_text);
        walk && !as_text) {
      first_walk_.assign(walk->begin(), walk->end());
    }
  }

  // The number the first key of a row holds, read from the row's stored
  // text without building it: none when the key is no JSON path read as
  // JSON, the record no plain object, or the value no number the quick
  // reading takes (the row is then read as usual).
  std::optional<ExactNumber> raw_first_number(std::string_view bytes) const {
    if (first_walk_.empty() || bytes.empty() || bytes.front() != '{') return std::nullopt;
    if (!json_locate_members(bytes, std::span(first_walk_).first(1), span_, scratch_) ||
        !span_[0]) {
      return std::nullopt;
    }
    const MemberSpan& m = *span_[0];
    std::optional<std::string_view> text;
    if (!json_walk_text(bytes.substr(m.value_begin, m.value_end - m.value_begin),
                        std::span(first_walk_).subspan(1), text) ||
        !text) {
      return std::nullopt;
    }
    return scalar::raw_number(*text);
  }

  // Calls f(pos, id, values) for each id in order: values[i] is key i of the
  // row (nullptr when missing), valid only during the call. A row whose
  // stored text skip(text) accepts is passed over unread.
  template <class F>
  void for_each(const CoreDB& db, std::span<const uint64_t> ids, F&& f) const {
    for_each(db, ids, f, [](std::string_view) { return false; });
  }
  template <class F, class Skip>
  void for_each(const CoreDB& db, std::span<const uint64_t> ids, F&& f, Skip&& skip) const {
    std::vector<const Json*> values(paths_.size(), nullptr);
    std::vector<std::optional<Json>> scratch(paths_.size());
    auto eval_on = [&](const Json* row) {
      for (size_t i = 0; i < paths_.size(); ++i) {
        values[i] = row ? paths_[i].eval_ref(*row, scratch[i]) : nullptr;
      }
    };
    size_t pos = 0;
    if (!members_.whole) {
      Json row = Json::object();
      for_each_stored_record(db, ids, [&](uint64_t id, const std::string_view* bytes) {
        if (bytes && skip(*bytes)) {
          ++pos;
          return;
        }
        if (bytes) members_.read(db, *bytes, row);
        eval_on(bytes ? &row : nullptr);
        f(pos++, id, std::span<const Json* const>(values));
      });
      return;
    }
    for (uint64_t id : ids) {
      auto payload = db.get_payload(id);
      eval_on(payload ? &*payload : nullptr);
      f(pos++, id, std::span<const Json* const>(values));
    }
  }

 private:
  std::vector<scalar::FieldExpr> paths_;
  RowMembers members_;
  std::vector<std::string> first_walk_;  // the first key's walk; empty when none
  mutable std::array<std::optional<MemberSpan>, 1> span_;
  mutable std::string scratch_;
};

void fill_entry(SortEntry& e, size_t pos, uint64_t id, std::span<const Json* const> values) {
  e.id = id;
  e.pos = pos;
  e.keys.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) e.keys[i].set(values[i]);
}

// Sorts the working set by value; equal keys keep working-set order. With a
// limit below the working-set size only the first `limit` rows of that
// order are kept while reading, in a bounded heap: the answer is the full
// sort's first rows, ties included.
void value_sort(Frame& f, const Step& s, std::optional<uint64_t> limit) {
  const SortKeys& order = s.sort_keys;
  const KeyReader reader(s);
  if (limit && *limit < f.ws.size()) {
    const size_t k = size_t(*limit);
    if (k == 0) {
      f.ws.clear();
      return;
    }
    // A max-heap under `before`: its front is the last of the rows kept.
    auto before = [&](const SortEntry& a, const SortEntry& b) {
      int c = compare_entries(order, a, b);
      return c != 0 ? c < 0 : a.pos < b.pos;
    };
    std::vector<SortEntry> heap;
    heap.reserve(k);
    // Once the heap is full, a row whose one key is a number not before the
    // last kept one's is passed over without building its key.
    auto cannot_enter = [&](std::string_view bytes) {
      if (order.size() != 1 || heap.size() < k) return false;
      const SortKey& kept = heap.front().keys[0];
      if (!kept.value || !kept.value->is_number()) return false;
      const std::optional<ExactNumber> n = reader.raw_first_number(bytes);
      if (!n) return false;
      const int c = compare_numbers(*n, ExactNumber::of(*kept.value));
      return (order[0].second ? c : -c) >= 0;
    };
    reader.for_each(f.db, f.ws, [&](size_t pos, uint64_t id, std::span<const Json* const> values) {
      if (heap.size() < k) {
        heap.emplace_back();
        fill_entry(heap.back(), pos, id, values);
        std::push_heap(heap.begin(), heap.end(), before);
        return;
      }
      // A later row displaces the last kept one only with a key strictly
      // before it: on equal keys the earlier row stays ahead.
      const SortEntry& last = heap.front();
      int c = 0;
      for (size_t i = 0; i < order.size() && c == 0; ++i) {
        const SortKey& kept = last.keys[i];
        c = compare_values(values[i], kept.value ? &*kept.value : nullptr);
        if (!order[i].second) c = -c;
      }
      if (c >= 0) return;
      std::pop_heap(heap.begin(), heap.end(), before);
      fill_entry(heap.back(), pos, id, values);
      std::push_heap(heap.begin(), heap.end(), before);
    }, cannot_enter);
    std::sort_heap(heap.begin(), heap.end(), before);
    f.ws.resize(heap.size());
    for (size_t i = 0; i < heap.size(); ++i) f.ws[i] = heap[i].id;
    return;
  }
  std::vector<SortEntry> entries;
  entries.reserve(f.ws.size());
  reader.for_each(f.db, f.ws, [&](size_t pos, uint64_t id, std::span<const Json* const> values) {
    fill_entry(entries.emplace_back(), pos, id, values);
  });
  std::stable_sort(entries.begin(), entries.end(), [&](const SortEntry& a, const SortEntry& b) {
    return compare_entries(order, a, b) < 0;
  });
  for (size_t i = 0; i < entries.size(); ++i) f.ws[i] = entries[i].id;
}

// The key of a row the typed column holds, in the form the record holds it.
Json held_value(const TypedColumn& c, size_t place) {
  switch (c.kind[place]) {
    case TypedColumn::kText: return Json(c.text[place]);
    case TypedColumn::kInteger: return Json(int64_t(c.number[place]));
    default: return Json(c.number[place]);
  }
}

// The ColumnOrder route: the one key read from the typed column of the
// collection context by member place, the rows it does not hold (and ids
// outside the list) read from their records. Stable, and with a limit the
// first `limit` rows of that order. False when there is no such column.
bool column_sort(Frame& f, const Step& s, std::optional<uint64_t> limit) {
  if (!f.collection) return false;
  const auto& [field, ascending] = s.sort_keys.front();
  const TypedColumn* c = f.db.typed_column(*f.collection, field);
  const IdList* members = f.db.collection_members(*f.collection);
  if (!c || !members) return false;
  constexpr uint32_t kRecord = UINT32_MAX;
  const size_t n = f.ws.size();
  // By row: the place the column holds its key at, or kRecord.
  std::vector<uint32_t> place(n, kRecord);
  members->for_each_place(f.ws, [&](size_t i, size_t at) {
    if (c->kind[at] != TypedColumn::kOther) place[i] = uint32_t(at);
  });
  // By row read from its record: the index of its key in `keys`.
  std::vector<uint32_t> key_at(n, 0);
  std::vector<uint64_t> others;
  for (size_t i = 0; i < n; ++i) {
    if (place[i] != kRecord) continue;
    key_at[i] = uint32_t(others.size());
    others.push_back(f.ws[i]);
  }
  std::vector<SortKey> keys(others.size());
  if (!others.empty()) {
    const KeyReader reader(s);
    reader.for_each(f.db, others, [&](size_t pos, uint64_t, std::span<const Json* const> values) {
      keys[pos].set(values[0]);
    });
  }
  const bool text = c->type == FieldType::Text;
  auto compare = [&](size_t a, size_t b) {
    const uint32_t pa = place[a], pb = place[b];
    if (pa != kRecord && pb != kRecord) {
      if (text) return compare_bytes(c->text[pa], c->text[pb]);
      const double x = c->number[pa], y = c->number[pb];
      return x < y ? -1 : (y < x ? 1 : 0);
    }
    if (pa == kRecord && pb == kRecord) return compare_keys(keys[key_at[a]], keys[key_at[b]]);
    if (pa != kRecord) {
      const Json v = held_value(*c, pa);
      const SortKey& k = keys[key_at[b]];
      return compare_values(&v, k.value ? &*k.value : nullptr);
    }
    const Json v = held_value(*c, pb);
    const SortKey& k = keys[key_at[a]];
    return compare_values(k.value ? &*k.value : nullptr, &v);
  };
  // Equal keys keep the working-set order.
  auto before = [&](uint32_t a, uint32_t b) {
    const int r = compare(a, b);
    if (r != 0) return ascending ? r < 0 : r > 0;
    return a < b;
  };
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
  if (limit && *limit < n) {
    const size_t k = size_t(*limit);
    std::partial_sort(order.begin(), order.begin() + ptrdiff_t(k), order.end(), before);
    order.resize(k);
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  std::vector<uint64_t> ids(order.size());
  for (size_t i = 0; i < order.size(); ++i) ids[i] = f.ws[order[i]];
  f.ws = std::move(ids);
  return true;
}

}  // namespace

void sort(Frame& f, const Step& s, size_t pos) {
  const StepPlan& plan = plan_at(f, pos);
  std::optional<uint64_t> limit;
  if (plan.route != StepRoute::Run) limit = plan.limit;
  if (plan.route == StepRoute::ColumnOrder && column_sort(f, s, limit)) return;
  if (plan.route == StepRoute::IndexOrder) {
    const auto& [field, ascending] = s.sort_keys[0];
    if (const BTreeIndex* idx = f.db.indexes().field_index(*f.collection, field)) {
      if (f.trace) f.trace->index_filters.push_back(pos);
      auto ordered = index_ordered_ids(f.db, *f.collection, *idx, field, ascending, f.ws, limit);
      if (ordered) {
        f.ws = std::move(*ordered);
        return;
      }
    }
  }
  value_sort(f, s, limit);
}

void sort_by_vector(Frame& f, const Step& s) {
  const VectorStore* found = f.db.vector_store(s.field);
  if (!found) return;
  const VectorStore& store = *found;
  // Nearest first; rows without a vector last.
  std::vector<std::pair<uint64_t, std::optional<double>>> pairs;
  pairs.reserve(f.ws.size());
  for (uint64_t id : f.ws) {
    std::optional<double> value;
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
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return score_before(a.second, b.second, /*ascending=*/true);
  });
  for (size_t i = 0; i < pairs.size(); ++i) f.ws[i] = pairs[i].first;
}

namespace {

// The ids of the seed before pos (its list when it left the list unread,
// else the working set), in its order, to f(id) until f returns false.
template <typename F>
void walk_seed(const Frame& f, size_t pos, const IdList* members, F&& visit) {
  if (!unread_before(f, pos)) {
    for (uint64_t id : f.ws) {
      if (!visit(id)) return;
    }
  } else if (members) {
    for (uint64_t id : *members) {
      if (!visit(id)) return;
    }
  } else {
    for (uint64_t id : f.db.all_hashes()) {
      if (!visit(id)) return;
    }
  }
}

// The Bm25Top route: the best `limit` of the seed's members from the
// field's postings (membership asked per candidate), then the seed's other
// ids in its order, score 0, as the general sort would place them. Equal
// scores come by ascending id among the matches. False (nothing done) when
// the postings cannot answer.
bool bm25_top_sort(Frame& f, const Step& s, size_t pos, uint64_t limit) {
  const StepKind seed = f.steps[pos - 1].kind;
  const IdList* members = nullptr;
  if (seed == StepKind::Collection) {
    members = f.collection ? f.db.collection_members(*f.collection) : nullptr;
    if (!members) {
      f.ws.clear();
      f.unread_seed.reset();
      return true;
    }
  }
  auto hits = f.db.indexes().bm25_top(s.expr.field, s.expr.query, limit, [&](uint64_t id) {
    return members ? members->contains(id) : f.db.node_data(id) != nullptr;
  });
  if (!hits) return false;
  std::vector<uint64_t> out;
  out.reserve(hits->size());
  for (const Bm25Hit& h : *hits) out.push_back(h.id);
  if (out.size() < limit) {
    absl::flat_hash_set<uint64_t> taken(out.begin(), out.end());
    walk_seed(f, pos, members, [&](uint64_t id) {
      if (out.size() == limit) return false;
      if (!taken.contains(id)) out.push_back(id);
      return true;
    });
  }
  f.ws = std::move(out);
  f.unread_seed.reset();
  return true;
}

// The k best of a SEARCH filter's unplaced rows, best first and equal scores
// in the member list's order, into f.ws: only the rows that may reach the
// top are looked up in the list. False (nothing done) when one of them is
// not in the list, which the rows must then leave first.
bool search_top_by_place(Frame& f, const Frame::SearchRows& rows, const SearchQuery& q,
                         const RoaringBitmap* within, size_t k) {
  const std::vector<SearchIndex::ScoredRow> reach = rows.index->rows_reaching_top(q, rows.docs, k, within);
  std::vector<uint64_t> ids(reach.size());
  for (size_t i = 0; i < reach.size(); ++i) ids[i] = f.ws[reach[i].row];
  struct Placed {
    double score;
    size_t place;
    uint64_t id;
  };
  std::vector<Placed> placed;
  placed.reserve(ids.size());
  const IdList* members = f.db.collection_members(*f.collection);
  if (members) {
    members->for_each_place(ids, [&](size_t i, size_t place) { placed.push_back(Placed{reach[i].score, place, ids[i]}); });
  }
  if (placed.size() != reach.size()) return false;
  k = std::min(k, placed.size());
  std::partial_sort(placed.begin(), placed.begin() + ptrdiff_t(k), placed.end(), [](const Placed& a, const Placed& b) {
    return a.score > b.score || (a.score == b.score && a.place < b.place);
  });
  f.ws.resize(k);
  for (size_t i = 0; i < k; ++i) f.ws[i] = placed[i].id;
  return true;
}

}  // namespace

void sort_by_expr(Frame& f, const Step& s, size_t pos) {
  const StepPlan& plan = plan_at(f, pos);
  std::optional<uint64_t> limit;
  if (plan.route != StepRoute::Run) limit = plan.limit;
  if (plan.route == StepRoute::Bm25Top && bm25_top_sort(f, s, pos, *limit)) return;
  if (unread_before(f, pos)) {
    // A seed left its list for a ranking that did not run: read it now.
    f.unread_seed.reset();
    if (f.steps[pos - 1].kind == StepKind::Collection) {
      const IdList* members = f.collection ? f.db.collection_members(*f.collection) : nullptr;
      f.ws = members ? members->to_vector() : std::vector<uint64_t>{};
    } else {
      f.ws = f.db.all_hashes();
    }
  }
  Bm25Keys bm25_keys;
  VectorKeys vector_keys;
  gather_bm25_keys(s.expr, bm25_keys);
  gather_vector_keys(s.expr, vector_keys);
  Bm25ScoreMaps& bm25 = bm25_maps(f);
  fill_bm25_maps(f.db, bm25_keys, bm25);
  VectorScoreMaps vectors = build_vector_maps_for_ids(f.db, vector_keys, f.ws);
  // A document is read only when a term of the expression reads it.
  const bool reads = score_reads_document(s.expr);
  const Json none;
  PreparedSearchQueries search;  // SEARCH_SCORE queries, prepared once for every row
  std::vector<std::pair<uint64_t, std::optional<double>>> scored;
  scored.reserve(f.ws.size());
  // Right after a SEARCH filter that knows each row's document, a bare
  // SEARCH_SCORE scores the documents directly: the rows are members of the
  // index's collection, whose index scores them.
  Frame::SearchRows* rows =
      s.expr.kind == ScoreKind::SearchScore && f.search_rows && f.search_rows->pos + 1 == pos &&
              f.search_rows->docs.size() == f.ws.size()
          ? &*f.search_rows
          : nullptr;
  if (rows) {
    std::optional<SearchQuery> own;
    if (s.expr.query != rows->text) own = rows->index->prepare(s.expr.query);
    const SearchQuery& q = own ? *own : rows->query;
    if (limit && !s.flag && *limit < f.ws.size()) {
      if (rows->unplaced && search_top_by_place(f, *rows, q, own ? nullptr : &rows->matched, size_t(*limit))) return;
      place_search_rows(f);
      // Best first under a limit: only rows that may reach the top are
      // scored in full.
      const std::vector<size_t> best =
          rows->index->best_rows(q, rows->docs, size_t(*limit), own ? nullptr : &rows->matched);
      std::vector<uint64_t> ids;
      ids.reserve(best.size());
      for (size_t place : best) ids.push_back(f.ws[place]);
      f.ws = std::move(ids);
      return;
    }
    place_search_rows(f);
    for (size_t i = 0; i < f.ws.size(); ++i) scored.emplace_back(f.ws[i], rows->index->score(q, rows->docs[i]));
  }
  for (uint64_t id : rows ? std::span<const uint64_t>() : std::span<const uint64_t>(f.ws)) {
    if (!reads) {
      scored.emplace_back(id, eval_score(s.expr, id, none, f.db, bm25, vectors, &search));
      continue;
    }
    auto payload = f.db.get_payload(id);
    Json p = payload ? std::move(*payload) : Json();
    scored.emplace_back(id, eval_score(s.expr, id, p, f.db, bm25, vectors, &search));
  }
  const bool asc = s.flag;
  // NaN and missing scores go last in both directions; equal scores keep the
  // working set's order.
  auto before = [asc](const auto& a, const auto& b) {
    return score_before(a.second, b.second, asc);
  };
  if (limit && *limit < scored.size()) {
    // Only the first `limit` places are read: a partial sort, ties broken by
    // working-set place as the stable sort would.
    std::vector<uint32_t> order(scored.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
    const size_t k = size_t(*limit);
    std::partial_sort(order.begin(), order.begin() + ptrdiff_t(k), order.end(),
                      [&](uint32_t a, uint32_t b) {
                        if (before(scored[a], scored[b])) return true;
                        if (before(scored[b], scored[a])) return false;
                        return a < b;
                      });
    for (size_t i = 0; i < k; ++i) f.ws[i] = scored[order[i]].first;
    f.ws.resize(k);
    return;
  }
  std::stable_sort(scored.begin(), scored.end(), before);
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
