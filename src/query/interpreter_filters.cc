// The interpreter's filters: b-tree equality, membership and range paths, the
// payload scans, LIKE, spatial, vector, search and BM25 steps, and the
// condition steps.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "geo/geometry.h"
#include "query/batch_read.h"
#include "query/btree_seed.h"
#include "query/cond_eval.h"
#include "query/interpreter.h"
#include "query/interpreter_impl.h"
#include "query/row_members.h"
#include "scalar/field_expr.h"
#include "storage/vecstore_nearest.h"
#include "text_index/like.h"
#include "util/json_scan.h"

namespace tolvane::inline query::interp {

namespace {

using IdSet = absl::flat_hash_set<uint64_t>;

// The index a filter step on the BTree route runs through, noted in the
// trace; nullptr on any other route.
const BTreeIndex* index_for(Frame& f, const Step& s, size_t pos) {
  if (plan_at(f, pos).route != StepRoute::BTree) return nullptr;
  const BTreeIndex* idx = f.db.indexes().field_index(*f.collection, field_member(s));
  if (idx && f.trace) f.trace->index_filters.push_back(pos);
  return idx;
}

// Ids under a key: every value equal to it in the value order.
void add_ids_under(const BTreeIndex& idx, const FieldKey& key, std::vector<uint64_t>& out) {
  if (const IdList* l = idx.find(key)) out.insert(out.end(), l->begin(), l->end());
}

bool field_test_of_node(const Frame& f, const Step& s, const scalar::FieldExpr& field,
                        uint64_t id);

// Filters by an index answer: members of the context collection are kept by
// membership among the matched ids; any other id (reached by an expansion or a set
// operation) is not in the index and is tested on its payload instead.
void keep_indexed(Frame& f, const Step& s, std::span<const uint64_t> matched) {
  const IdList* members = f.db.collection_members(*f.collection);
  std::optional<scalar::FieldExpr> field;  // compiled at the first id outside the index
  auto test_payload = [&](uint64_t id) {
    if (!field) field = scalar::FieldExpr::of(s.field_item());
    return field_test_of_node(f, s, *field, id);
  };
  if (!members) {
    keep_if(f.ws, test_payload);
    return;
  }
  // Few matches among many members: a set of them.
  if (matched.size() < members->place_count() / 64) {
    const IdSet set(matched.begin(), matched.end());
    keep_if(f.ws, [&](uint64_t id) {
      return members->contains(id) ? set.contains(id) : test_payload(id);
    });
    return;
  }
  // Else the matches marked by member place, each id's place looked up once.
  enum : uint8_t { kOut, kIn, kForeign };
  std::vector<uint8_t> hit(members->place_count(), kOut);
  members->for_each_place(matched, [&](size_t, size_t at) { hit[at] = kIn; });
  std::vector<uint8_t> verdict(f.ws.size(), kForeign);
  members->for_each_place(f.ws, [&](size_t i, size_t at) { verdict[i] = hit[at]; });
  size_t w = 0;
  for (size_t r = 0; r < f.ws.size(); ++r) {
    if (verdict[r] == kForeign ? test_payload(f.ws[r]) : verdict[r] == kIn) f.ws[w++] = f.ws[r];
  }
  f.ws.resize(w);
}

// Calls keep(id, value) for each working-set id with the value of the LIKE
// step's field (its item, as a condition reads it: a member, a JSON path, or
// a function computed from its arguments; nullptr when missing) and keeps
// the ids for which it returns true. Over 64 or more ids, the records are
// read in batches and only the members that decide the value
// (FieldExpr::members) are taken from the stored bytes with the member
// scanner; otherwise each payload is parsed.
template <class Keep>
void keep_by_field(Frame& f, const Step& s, Keep&& keep) {
  const std::string& field = s.field;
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
  const scalar::FieldExpr expr = scalar::FieldExpr::of(s.field_item());
  RowMembers members;
  members.add(expr);
  if (f.ws.size() >= 64 && !members.whole) {
    // The value is decided by a few members (a JSON path by the members it
    // walks to, a computed item by its arguments): take just those from the
    // stored bytes and evaluate on them, without parsing the document.
    Json row = Json::object();
    std::optional<Json> scratch;
    std::vector<uint64_t> kept;
    for_each_stored_record(f.db, f.ws, [&](uint64_t id, const std::string_view* bytes) {
      const Json* v = nullptr;
      if (bytes) {
        members.read(f.db, *bytes, row);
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

// A test without an index: a condition of one leaf, read from the stored
// text as conditions are.
void scan_field_test(Frame& f, const Step& s) {
  const Step one = Step::where_or({StepList{s}});
  condition(f, one);
}

bool like_value(const LikeMatcher& m, const Json* v) {
  return v && v->is_string() && m.matches(v->str());
}

bool field_test_of_node(const Frame& f, const Step& s, const scalar::FieldExpr& field,
                        uint64_t id) {
  auto payload = f.db.get_payload(id);
  std::optional<Json> scratch;
  return field_test(s, payload ? field.eval_ref(*payload, scratch) : nullptr);
}

bool spatial_predicate(const Frame& f, const Step& s, uint64_t id) {
  auto payload = f.db.get_payload(id);
  return payload && spatial_payload_test(s, *payload);
}

}  // namespace

void where_eq_neq(Frame& f, const Step& s, size_t pos) {
  if (const BTreeIndex* idx = index_for(f, s, pos)) {
    std::vector<uint64_t> ids;
    add_ids_under(*idx, *field_key_from_json(s.value), ids);
    keep_indexed(f, s, ids);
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
    keep_indexed(f, s, idx->number_range(lo, hi));
    return;
  }
  scan_field_test(f, s);
}

void where_in(Frame& f, const Step& s, size_t pos) {
  if (const BTreeIndex* idx = index_for(f, s, pos)) {
    std::vector<uint64_t> ids;  // an id may come twice (IN (1, 1.0)): no matter
    for (const auto& v : s.values) {
      if (auto key = field_key_from_json(v)) add_ids_under(*idx, *key, ids);
    }
    keep_indexed(f, s, ids);
    return;
  }
  scan_field_test(f, s);
}

void array_contains(Frame& f, const Step& s) { scan_field_test(f, s); }

std::optional<std::vector<uint64_t>> like_candidates(const Frame& f, const Step& s, size_t pos) {
  const IndexRegistry& reg = f.db.indexes();
  switch (plan_at(f, pos).route) {
    case StepRoute::Gin: return reg.gin_ilike(f.db, s.field, s.text, s.flag);
    case StepRoute::Gist: return reg.gist_candidates(f.db, s.field, s.text, s.flag);
    default: return std::nullopt;
  }
}

namespace {

// Whether the pattern matches the field of one stored record. A plain JSON
// record whose member is a string without escapes is matched in place,
// without building a value; anything else as extract_stored_field reads it.
bool like_stored(const Frame& f, const Step& s, const LikeMatcher& m, std::string_view bytes) {
  if (!bytes.empty() && bytes[0] == '{') {
    // Without escapes anywhere in the record, the member's text is a run of
    // the record's bytes: a case-sensitive piece absent from the whole
    // record cannot be in the member either.
    if (!m.case_insensitive() && !m.longest_piece_in(bytes) &&
        !memchr(bytes.data(), '\\', bytes.size())) {
      return false;
    }
    auto t = json_top_member_text(bytes, s.field);
    if (!t || t->empty() || t->front() != '"') return false;  // missing or not a string
    if (t->size() >= 2 && t->find('\\') == std::string_view::npos) {
      return m.matches(t->substr(1, t->size() - 2));
    }
  }
  auto v = f.db.extract_stored_field(bytes, s.field);
  return like_value(m, v ? &*v : nullptr);
}

}  // namespace

void confirm_like(Frame& f, const Step& s, std::optional<uint64_t> limit) {
  // The stored records are read in batches when the field is a plain member
  // name, as keep_by_field reads them.
  const bool stored = scalar::is_simple_field(s.field);
  const LikeMatcher matcher(s.text, s.flag);
  auto keep = [&](uint64_t, const Json* v) { return like_value(matcher, v); };
  std::vector<uint64_t> all = std::move(f.ws), kept;
  auto confirm_run = [&](std::span<const uint64_t> ids) {
    if (stored && ids.size() >= 64) {
      for_each_stored_record(f.db, ids, [&](uint64_t id, const std::string_view* bytes) {
        if (bytes && like_stored(f, s, matcher, *bytes)) kept.push_back(id);
      });
      return;
    }
    f.ws.assign(ids.begin(), ids.end());
    keep_by_field(f, s, keep);
    kept.insert(kept.end(), f.ws.begin(), f.ws.end());
  };
  if (!limit || *limit >= all.size()) {
    confirm_run(all);
  } else {
    // Confirms growing runs of the working set until `limit` ids are kept.
    size_t run = std::max<size_t>(64, 2 * size_t(*limit));
    for (size_t at = 0; at < all.size() && kept.size() < *limit;) {
      size_t n = std::min(run, all.size() - at);
      confirm_run(std::span<const uint64_t>(all).subspan(at, n));
      at += n;
      run = std::min<size_t>(run * 2, size_t(1) << 16);
    }
  }
  f.ws = std::move(kept);
}

void like(Frame& f, const Step& s, size_t pos) {
  // A working set an earlier step emptied stays empty, index or not.
  if (f.any_step_ran && f.ws.empty()) return;
  // Below this many ids, confirming each directly costs less than an index
  // lookup (a condition tests one id at a time).
  constexpr size_t kIndexFrom = 64;
  std::optional<std::vector<uint64_t>> cand;
  if (!f.any_step_ran || f.ws.size() >= kIndexFrom) cand = like_candidates(f, s, pos);
  if (!f.any_step_ran) {
    // The first step draws from the whole database, in ascending node id
    // with or without an index.
    if (cand) {
      f.ws = std::move(*cand);
    } else {
      f.ws = f.db.all_hashes();
      std::sort(f.ws.begin(), f.ws.end());
    }
  } else if (cand) {
    keep_if(f.ws, [&](uint64_t id) { return std::binary_search(cand->begin(), cand->end(), id); });
  }
  // The step keeps a subsequence of the working set, so its order is the
  // output order: the walk may stop once the look-ahead's rows are confirmed.
  confirm_like(f, s, plan_at(f, pos).limit);
}

namespace {

// Query coordinates beyond this magnitude (or not finite) are answered by a
// scan: the ray-crossing test multiplies coordinate differences, and past
// this bound the products can overflow, so a document could match outside
// any box the grid would return.
constexpr double kGridCoordLimit = 1e150;

bool grid_coord(double v) { return std::fabs(v) <= kGridCoordLimit; }

// Relative widening of a query box. The crossing and segment tests round, so
// a geometry they accept can lie a few units in the last place outside the
// exact box; the margin keeps every such geometry among the candidates.
double grid_margin(double magnitude) { return 1e-9 * (1.0 + magnitude); }

// Every node in ascending id: what a spatial step that runs first tests when
// no grid serves it, so both paths give their rows in the same order.
std::vector<uint64_t> all_ids_ascending(const CoreDB& db) {
  std::vector<uint64_t> ids = db.all_hashes();
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Grid candidates of a spatial predicate (ascending ids, a superset of the
// matching nodes), or none when there is no grid or the query has
// coordinates the grid does not answer.
std::optional<std::vector<uint64_t>> spatial_candidates(const IndexRegistry& reg, const Step& s) {
  if (!reg.has_spatial_grid()) return std::nullopt;
  if (s.kind == StepKind::StDWithin) return reg.grid_dwithin(s.lat, s.lon, s.x);
  double min_lat, min_lon, max_lat, max_lon;
  if (s.kind == StepKind::StContainsPoint) {
    if (!grid_coord(s.lat) || !grid_coord(s.lon)) return std::nullopt;
    min_lat = max_lat = s.lat;
    min_lon = max_lon = s.lon;
  } else {
    if (s.polygon.empty()) return std::vector<uint64_t>{};  // nothing can match
    min_lat = min_lon = std::numeric_limits<double>::infinity();
    max_lat = max_lon = -min_lat;
    for (const auto& [lat, lon] : s.polygon) {
      if (!grid_coord(lat) || !grid_coord(lon)) return std::nullopt;
      min_lat = std::min(min_lat, lat);
      max_lat = std::max(max_lat, lat);
      min_lon = std::min(min_lon, lon);
      max_lon = std::max(max_lon, lon);
    }
  }
  double m = grid_margin(std::max({std::fabs(min_lat), std::fabs(max_lat), std::fabs(min_lon),
                                   std::fabs(max_lon)}));
  std::vector<uint64_t> cand = reg.grid_bbox(min_lat - m, min_lon - m, max_lat + m, max_lon + m);
  // An oversized box can be far wider than the coordinate bound above, where
  // the tests on the document's own rings can overflow: its node is always a
  // candidate.
  std::vector<uint64_t> big = reg.grid_oversized();
  if (!big.empty()) {
    std::vector<uint64_t> merged;
    merged.reserve(cand.size() + big.size());
    std::set_union(cand.begin(), cand.end(), big.begin(), big.end(), std::back_inserter(merged));
    cand = std::move(merged);
  }
  return cand;
}

// Applies a spatial step by `keep`: a step that runs first draws from the
// candidates (when given) or every node in ascending id; a later step filters
// the working set and never widens it.
template <class Keep>
void spatial_filter(Frame& f, std::optional<std::vector<uint64_t>> cand, Keep keep) {
  if (!f.any_step_ran) {
    f.ws = cand ? std::move(*cand) : all_ids_ascending(f.db);
    keep_if(f.ws, keep);
    return;
  }
  if (!cand || f.ws.size() <= cand->size()) {
    keep_if(f.ws, keep);  // keep is exact; the candidates would only narrow
    return;
  }
  keep_if(f.ws, [&](uint64_t id) {
    return std::binary_search(cand->begin(), cand->end(), id) && keep(id);
  });
}

}  // namespace

void spatial(Frame& f, const Step& s, size_t pos) {
  if (f.any_step_ran && f.ws.empty()) return;
  const IndexRegistry& reg = f.db.indexes();
  std::optional<std::vector<uint64_t>> cand;
  if (plan_at(f, pos).route == StepRoute::Grid) cand = spatial_candidates(reg, s);
  if (cand && s.kind == StepKind::StDWithin) {
    // The grid holds each node's centroid, the one the scan computes from the
    // document: the same haversine test, without reading the document.
    spatial_filter(f, std::move(cand), [&](uint64_t id) {
      auto meta = reg.grid_meta(id);
      return meta && haversine_km(meta->centroid_lat, meta->centroid_lon, s.lat, s.lon) <= s.x;
    });
    return;
  }
  spatial_filter(f, std::move(cand), [&](uint64_t id) { return spatial_predicate(f, s, id); });
}

void spatial_measure(Frame& f, const Step& s) {
  if (f.any_step_ran && f.ws.empty()) return;
  spatial_filter(f, std::nullopt, [&](uint64_t id) { return spatial_predicate(f, s, id); });
}

namespace {

// ef of a graph search for k results.
uint64_t search_ef(uint64_t k) {
  return std::max<uint64_t>(k > UINT64_MAX / 3 ? UINT64_MAX : 3 * k, 50);
}

// The k nearest from the field's graph among the ids `keep` accepts, nearest
// first, into the working set: k ids asked of the graph, then twice as many
// while fewer than k pass and the graph has nodes it has not returned yet.
// False (working set untouched) when the field has no graph, when the graph
// has nothing more to give before k ids pass (a graph thinned by removals
// may reach fewer nodes than it holds), or as soon as the search would weigh
// at least as many candidates as the exact search over `candidates` ids: the
// caller then answers exactly.
template <class Keep>
bool graph_nearest(Frame& f, const Step& s, size_t candidates, Keep keep) {
  const IndexRegistry& reg = f.db.indexes();
  const std::optional<size_t> size = reg.hnsw_size(s.field);
  if (!size) return false;
  const uint64_t k = s.id;
  std::vector<uint64_t> kept;
  for (uint64_t ask = k;;) {
    const uint64_t ef = search_ef(ask);
    if (ef >= candidates) return false;
    auto found = reg.hnsw_search(f.db, s.field, s.vec, ask, ef);
    if (!found) return false;
    kept.clear();
    for (uint64_t id : *found) {
      if (kept.size() == k) break;
      if (keep(id)) kept.push_back(id);
    }
    if (kept.size() == k) {
      f.ws = std::move(kept);
      return true;
    }
    if (found->size() < ask || found->size() >= *size) return false;
    ask = ask > *size / 2 ? uint64_t(*size) : 2 * ask;
  }
}

}  // namespace

void vector_near(Frame& f, const Step& s, size_t pos) {
  const VectorStore* found = f.db.vector_store(s.field);
  if (!found || s.id == 0) {
    f.ws.clear();
    return;
  }
  const bool graph = plan_at(f, pos).route == StepRoute::Hnsw;
  if (graph && pos > 0) {
    // Right after a whole seed: the graph's answers must be among its ids,
    // which it may have left unread; the exact search reads them.
    const bool collection = f.steps[pos - 1].kind == StepKind::Collection;
    const IdList* members =
        collection && f.collection ? f.db.collection_members(*f.collection) : nullptr;
    const bool unread = unread_before(f, pos);
    const size_t seeded =
        unread ? (collection ? (members ? members->size() : 0) : f.db.node_count()) : f.ws.size();
    if (seeded == 0) {
      f.ws.clear();
      return;
    }
    const bool answered =
        collection ? members && graph_nearest(f, s, seeded,
                                              [&](uint64_t id) { return members->contains(id); })
                   : graph_nearest(f, s, seeded,
                                   [&](uint64_t id) { return f.db.node_data(id) != nullptr; });
    if (answered) return;
    if (unread) {
      f.unread_seed.reset();
      if (collection) {
        f.ws = members ? members->to_vector() : std::vector<uint64_t>{};
      } else {
        f.ws = f.db.all_hashes();
      }
    }
  }
  if (unread_before(f, pos)) {
    // An exact search right after a whole Collection seed: over a store
    // that the members fill for the most part, the store is scanned and
    // only the rows near enough are looked up among the members.
    f.unread_seed.reset();
    const IdList* members = f.collection ? f.db.collection_members(*f.collection) : nullptr;
    if (!members || members->empty()) {
      f.ws.clear();
      return;
    }
    if (members->size() * 2 >= found->size()) {
      f.ws = nearest_exact_admitted(*found, s.vec, s.id,
                                    [&](uint64_t id) { return members->contains(id); });
      return;
    }
    f.ws = members->to_vector();
  }
  // A working set that an earlier step emptied stays empty.
  if (f.any_step_ran && f.ws.empty()) return;
  if (!f.any_step_ran && graph) {
    // The first step: the whole graph, or the whole store.
    if (graph_nearest(f, s, found->size(), [](uint64_t) { return true; })) return;
  }
  f.ws = nearest_exact(*found, s.vec, s.id, f.any_step_ran ? &f.ws : nullptr);
}

void search_filter(Frame& f, const Step& s, size_t pos) {
  // A whole Collection seed right before this step left its list unread.
  const bool unread_seed = unread_before(f, pos);
  if (unread_seed) f.unread_seed.reset();
  // A working set an earlier step emptied stays empty.
  if (!unread_seed && f.any_step_ran && f.ws.empty()) return;
  // The collection context names the table whose index answers; without
  // one, or without an index, nothing matches.
  std::optional<std::string_view> name;
  if (f.collection) name = f.db.collection_name(*f.collection);
  const SearchIndex* found_index = name ? f.db.indexes().find<SearchKind>()->find(*name) : nullptr;
  if (!found_index) {
    f.ws.clear();
    return;
  }
  const SearchIndex& index = *found_index;
  SearchQuery query = index.prepare(s.text);
  RoaringBitmap matched_docs = index.search(query);
  auto matches = [&](uint64_t id) {
    auto d = index.index_of(id);
    return d && matched_docs.contains(*d);
  };
  if (!unread_seed && f.any_step_ran) {
    keep_if(f.ws, matches);
    return;
  }
  const auto& ids = index.doc_ids();
  const std::vector<uint32_t> docs = matched_docs.to_vector();
  if (!unread_seed) {
    // The first step draws from the whole database: every node the index
    // matches, in ascending node id.
    f.ws.clear();
    f.ws.reserve(docs.size());
    for (uint32_t d : docs) {
      if (d < ids.size()) f.ws.push_back(ids[d]);
    }
    std::sort(f.ws.begin(), f.ws.end());
    f.ws.erase(std::unique(f.ws.begin(), f.ws.end()), f.ws.end());
    return;
  }
  // The members whose documents are matched, in the member list's order
  // (see place_search_rows): only the ids of matched documents are looked
  // up. `found` holds those ids with the document index_of gives each.
  f.ws.clear();
  if (!f.db.collection_members(*f.collection)) return;
  std::vector<uint64_t> found;
  std::vector<uint32_t> found_docs;
  found.reserve(docs.size());
  found_docs.reserve(docs.size());
  if (!index.ids_repeat()) {
    // Each matched document is its id's own (docs ascend: those with an id
    // come first).
    const auto held = std::lower_bound(docs.begin(), docs.end(), uint32_t(ids.size()));
    found_docs.assign(docs.begin(), held);
    found.resize(found_docs.size());
    for (size_t i = 0; i < found.size(); ++i) found[i] = ids[found_docs[i]];
  } else {
    std::vector<uint64_t> matched;
    for (uint32_t d : docs) {
      if (d < ids.size()) matched.push_back(ids[d]);
    }
    std::sort(matched.begin(), matched.end());
    matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
    for (uint64_t id : matched) {
      if (!matches(id)) continue;
      found.push_back(id);
      found_docs.push_back(*index.index_of(id));
    }
  }
  Frame::SearchRows rows{pos, &index, s.text, std::move(query), std::move(found_docs), std::move(matched_docs), true};
  f.ws = std::move(found);
  f.search_rows = std::move(rows);
  // A ranking by SEARCH_SCORE under a limit right after looks up the places
  // of the rows that reach its top only.
  if (!top_search_follows(f, pos)) place_search_rows(f);
}

bool top_search_follows(const Frame& f, size_t pos) {
  if (pos + 1 >= f.steps.size()) return false;
  const StepPlan& next = plan_at(f, pos + 1);
  return next.route == StepRoute::SearchTop && *next.limit < f.ws.size();
}

void place_search_rows(Frame& f) {
  Frame::SearchRows& rows = *f.search_rows;
  if (!rows.unplaced) return;
  rows.unplaced = false;
  const IdList* members = f.db.collection_members(*f.collection);
  struct Placed {
    size_t place;
    uint32_t at;  // in f.ws
  };
  std::vector<Placed> placed;
  placed.reserve(f.ws.size());
  if (members) {
    members->for_each_place(f.ws, [&](size_t i, size_t place) { placed.push_back(Placed{place, uint32_t(i)}); });
  }
  // Documents are mostly numbered in the list's order: then nothing moves.
  auto by_place = [](const Placed& a, const Placed& b) { return a.place < b.place; };
  if (!std::is_sorted(placed.begin(), placed.end(), by_place)) std::sort(placed.begin(), placed.end(), by_place);
  std::vector<uint64_t> ids(placed.size());
  std::vector<uint32_t> docs(placed.size());
  for (size_t i = 0; i < placed.size(); ++i) {
    ids[i] = f.ws[placed[i].at];
    docs[i] = rows.docs[placed[i].at];
  }
  f.ws = std::move(ids);
  rows.docs = std::move(docs);
}

// Every row whose score is strictly above the minimum, uncut: scores are
// field-wide, so another collection's better matches never crowd a
// collection's out. A row holding none of the words scores 0, so under a
// negative minimum every row is kept. As the first step, the rows of the
// whole database in ascending id; after other steps, the working set
// filtered in order (an emptied one stays empty).
void bm25_filter(Frame& f, const Step& s) {
  if (f.any_step_ran && f.ws.empty()) return;
  const Bm25Scores* scores = bm25_scores(f.db, bm25_maps(f), s.field, s.text);
  const bool unmatched_kept = 0.0 > s.x;
  if (!f.any_step_ran && unmatched_kept) {
    f.ws = all_ids_ascending(f.db);
    keep_if(f.ws, [&](uint64_t id) { return f.db.node_data(id) != nullptr; });
    return;
  }
  if (!scores) {
    if (!unmatched_kept) f.ws.clear();
    return;
  }
  auto above = [&](uint64_t id) {
    auto it = scores->find(id);
    return (it != scores->end() ? it->second : 0.0) > s.x;
  };
  if (!f.any_step_ran) {
    f.ws.clear();
    for (const auto& [id, score] : *scores) {
      if (score > s.x && f.db.node_data(id)) f.ws.push_back(id);
    }
    std::sort(f.ws.begin(), f.ws.end());
    return;
  }
  keep_if(f.ws, above);
}

namespace {

// The sets of the index-dependent steps nested in a condition, each computed
// once on the working set as it stands.
void precompute_sets(Frame& f, const Step& s, CondSets& sets) {
  if (s.kind == StepKind::VectorNear || s.kind == StepKind::SearchFilter ||
      s.kind == StepKind::Bm25Filter) {
    if (sets.contains(&s)) return;
    auto kept = apply_step_alone(f.db, s, f.ws, f.collection, PlanOptions{f.plan.general});
    sets.emplace(&s, absl::flat_hash_set<uint64_t>(kept.begin(), kept.end()));
    return;
  }
  for (const auto& n : s.steps) precompute_sets(f, n, sets);
  for (const auto& g : s.groups) {
    for (const auto& n : g) precompute_sets(f, n, sets);
  }
}

}  // namespace

void fused_tests(Frame& f, size_t pos, size_t run) {
  const Step all = Step::where_or(
      {StepList(f.steps.begin() + ptrdiff_t(pos), f.steps.begin() + ptrdiff_t(pos + run))});
  condition(f, all);
}

void condition(Frame& f, const Step& s, bool stored) {
  CondSets sets;
  if (s.kind != StepKind::WhereIsNull) precompute_sets(f, s, sets);
  CondEvaluator eval(f.db, s, &sets);
  const auto& members = eval.row_members();
  if (members && (stored || f.ws.size() >= 64)) {
    // Every test reads top-level members: the records are read in batches
    // and each is tested on its stored text (on_stored), without parsing the
    // document.
    std::vector<uint64_t> kept;
    for_each_stored_record(f.db, f.ws, [&](uint64_t id, const std::string_view* bytes) {
      if (bytes ? eval.on_stored(id, *bytes) : eval.on_row(id, nullptr)) kept.push_back(id);
    });
    f.ws = std::move(kept);
    return;
  }
  keep_if(f.ws, [&](uint64_t id) { return eval(id); });
}

}  // namespace tolvane::query::interp
