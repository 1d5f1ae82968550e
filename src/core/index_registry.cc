/*
 * Owns the registered kinds and routes every event, declaration, flush and lookup to them. Kinds
 * are called in the order they were added, except that flush visits them by flush rank.
 * last_of_method_ maps each method to the kind added last for it. A deferred rebuild is recorded
 * in dirty_ as a (kind place, index name) pair and runs only at flush, before each kind's
 * flush_pending. Lookups find their kind by type and answer "none" when it holds no matching
 * index.
 */
#include "core/index_registry.h"

#include <algorithm>
#include <tuple>

#include "core/index_methods.h"
#include "storage/vecstore.h"

namespace tolvane::inline core {

// The order here is the order each event reaches the kinds. With the ranks IndexKind lists, the
// flush order becomes BM25, GIN, search, then b-tree, GiST, spatial, HNSW.
IndexRegistry::IndexRegistry() {
  add_kind(std::make_unique<BTreeKind>());
  add_kind(std::make_unique<GinKind>());
  add_kind(std::make_unique<GistKind>());
  add_kind(std::make_unique<SpatialKind>());
  add_kind(std::make_unique<HnswKind>());
  add_kind(std::make_unique<Bm25Kind>());
  add_kind(std::make_unique<SearchKind>());
}

Status IndexRegistry::check_declaration(const StoredDocs& docs, IndexMethod m, std::string_view table,
                                        std::span<const std::string> fields) const {
  // Goes through kind(m), which records only each kind's own method(). So a hash declaration finds
  // no kind here and is accepted unchecked, even though the b-tree kind serves it elsewhere.
  const IndexKind* k = kind(m);
  return k ? k->check_declaration(docs, table, fields) : Status{};
}

void IndexRegistry::add_kind(std::unique_ptr<IndexKind> kind) {
  // A later kind of the same method overwrites the slot, which is why kind(m) returns the last one
  // added. Only method() is recorded, not the other methods the kind serves().
  last_of_method_[static_cast<size_t>(kind->method())] = kind.get();
  kinds_.push_back(std::move(kind));
  // The order the flush visits the kinds in, kept from one flush to the next.
  flush_order_.push_back(kinds_.size() - 1);
  // The whole list is re-sorted on each add. Stability keeps kinds of equal rank in the order they
  // were added.
  std::stable_sort(flush_order_.begin(), flush_order_.end(), [&](size_t a, size_t b) {
    return kinds_[a]->flush_rank() < kinds_[b]->flush_rank();
  });
}

IndexKind* IndexRegistry::kind(IndexMethod m) const {
  return last_of_method_[static_cast<size_t>(m)];
}

void IndexRegistry::prefetch_removal(uint64_t id) const {
  for (const auto& k : kinds_) k->prefetch_removal(id);
}

void IndexRegistry::notify(const StoredDocs& docs, const IndexEvent& event, bool deferred) {
  for (size_t i = 0; i < kinds_.size(); ++i) {
    IndexKind* k = kinds_[i].get();
    // Cleared per kind, so one kind's names never reach another kind's rebuild. Names are moved
    // out below for the same reason.
    touched_.clear();
    k->on_event(docs, event, touched_);
    // Names from a kind whose upkeep is not a rebuild are ignored.
    if (touched_.empty() || !k->rebuild_upkeep()) continue;
    for (std::string& name : touched_) {
      if (deferred) {
        // The set keeps each (kind, index) pair once, however many events name it before the
        // flush.
        dirty_.emplace(i, std::move(name));
      } else {
        // Runs before later kinds in kinds_ have seen this event.
        k->rebuild(docs, name);
      }
    }
  }
}

void IndexRegistry::touch(const StoredDocs& docs, IndexMethod m, std::string_view index,
                          bool deferred) {
  // Walks backwards to pick the last-added kind whose method() equals m, matching kind(m);
  // serves() is not consulted. The index is recorded or rebuilt even if that kind's
  // rebuild_upkeep() is false.
  for (size_t i = kinds_.size(); i-- > 0;) {
    if (kinds_[i]->method() != m) continue;
    if (deferred) {
      dirty_.emplace(i, std::string(index));
    } else {
      kinds_[i]->rebuild(docs, index);
    }
    return;
  }
}

// One kind asking is enough for the write path to read the old text.
bool IndexRegistry::needs_old_text(std::string_view collection) const {
  for (const auto& k : kinds_) {
    if (k->needs_old_text(collection)) return true;
  }
  return false;
}

bool IndexRegistry::needs_removed_text(std::string_view collection) const {
  for (const auto& k : kinds_) {
    if (k->needs_removed_text(collection)) return true;
  }
  return false;
}

std::vector<std::pair<IndexMethod, std::string>> IndexRegistry::pending() const {
  std::vector<std::pair<IndexMethod, std::string>> out;
  out.reserve(dirty_.size());
  for (const auto& [i, name] : dirty_) out.emplace_back(kinds_[i]->method(), name);
  for (const auto& k : kinds_) {
    for (std::string& name : k->pending_indexes()) out.emplace_back(k->method(), std::move(name));
  }
  // A name can be both recorded for rebuild and hold recorded nodes. Sorting by (method, name) and
  // dropping duplicates lists it once, in a fixed order despite the hash set's unspecified
  // iteration.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void IndexRegistry::flush(const StoredDocs& docs) {
  if (!dirty_.empty()) {
    // Copied out and cleared first, so the rebuilds run over the set exactly as it stood.
    std::vector<std::pair<size_t, std::string>> work(dirty_.begin(), dirty_.end());
    dirty_.clear();
    // By rank, then by method and name, so that the order is fixed.
    auto order = [&](const auto& e) {
      const IndexKind& k = *kinds_[e.first];
      // The kind's place comes last, separating two kinds that share rank and method. Example: a
      // BM25 rebuild (rank 0) runs before any GIN one (rank 1), whatever the names.
      return std::make_tuple(k.flush_rank(), k.method(), std::string_view(e.second), e.first);
    };
    std::sort(work.begin(), work.end(),
              [&](const auto& a, const auto& b) { return order(a) < order(b); });
    for (const auto& [i, name] : work) kinds_[i]->rebuild(docs, name);
  }
  // Runs after every recorded rebuild. A rebuild forgets the nodes recorded for its index, so
  // flush_pending handles only indexes that were not rebuilt.
  for (size_t i : flush_order_) kinds_[i]->flush_pending(docs);
}

void IndexRegistry::prepare_save(const StoredDocs& docs) {
  for (const auto& k : kinds_) k->prepare_save(docs);
}

bool IndexRegistry::rebuild(const StoredDocs& docs, IndexMethod m, std::string_view index) {
  IndexKind* k = kind(m);
  if (!k) return false;
  // Only the last-added kind of method m rebuilds the index.
  k->rebuild(docs, index);
  return true;
}

namespace {

// Notes the build's version of each field, when the method's builds record one.
void note_versions(Catalog& catalog, IndexMethod m, std::span<const std::string> fields) {
  const IndexMethodFacts& facts = index_method_facts(m);
  // Methods whose facts have an empty version kind record nothing. Example: a gin build over
  // {"title"} records ("gin", "title", 2).
  if (facts.version_kind.empty()) return;
  for (const std::string& f : fields) catalog.record_version(facts.version_kind, f, facts.version);
}

}  // namespace

void IndexRegistry::build_declared(const StoredDocs& docs, Catalog& catalog, IndexMethod m,
                                   std::string_view table, std::span<const std::string> fields) {
  for (const auto& k : kinds_) {
    // Uses serves(), so a hash declaration reaches the b-tree kind even though kind(Hash) finds
    // nothing. Versions are noted only after every serving kind has built.
    if (k->serves(m)) k->build_declared(docs, table, fields);
  }
  note_versions(catalog, m, fields);
}

void IndexRegistry::rebuild_declared(const StoredDocs& docs, Catalog& catalog, IndexMethod m) {
  for (const auto& k : kinds_) {
    if (k->serves(m)) k->rebuild_declared(docs);
  }
  const IndexMethodFacts& facts = index_method_facts(m);
  // Search has no hint list, so no versions are noted for it. For the other methods, every field
  // the catalog declares in the method's list is noted.
  if (facts.hint_list) note_versions(catalog, m, catalog.declared_fields(facts.hint_list));
}

void IndexRegistry::declaration_removed(const StoredDocs& docs, std::string_view table,
                                        IndexMethod m, std::string_view field) {
  for (const auto& k : kinds_) {
    // The method is passed on so the b-tree kind can tell a btree drop from a hash drop.
    if (k->serves(m)) k->declaration_removed(docs, table, m, field);
  }
}

// ---- candidate-index lookups: candidates only, never cut; the query
// engine confirms each id it keeps.

const BTreeIndex* IndexRegistry::field_index(uint64_t collection_hash,
                                             std::string_view field) const {
  // Relies on the b-tree kind added by the constructor being found, as are the others below.
  return find<BTreeKind>()->find(collection_hash, field);
}

std::optional<std::vector<uint64_t>> IndexRegistry::gin_ilike(const StoredDocs&,
                                                              std::string_view field,
                                                              std::string_view pattern,
                                                              bool case_insensitive) const {
  const GINIndex* idx = find<GinKind>()->find(field);
  if (!idx) return std::nullopt;
  // The stored documents are not read here; the candidates come from the index alone.
  return idx->candidates(pattern, case_insensitive);
}

std::optional<std::vector<uint64_t>> IndexRegistry::gist_candidates(
    const StoredDocs&, std::string_view field, std::string_view pattern, bool case_insensitive) const {
  const GiSTIndex* idx = find<GistKind>()->find(field);
  if (!idx) return std::nullopt;
  return idx->candidates(pattern, case_insensitive);
}

// A spatial kind without a built grid reports false.
bool IndexRegistry::has_spatial_grid() const { return find<SpatialKind>()->grid() != nullptr; }

std::vector<uint64_t> IndexRegistry::grid_bbox(double min_lat, double min_lon, double max_lat,
                                               double max_lon) const {
  const SpatialGrid* g = find<SpatialKind>()->grid();
  // With no grid, the result is an empty list, not "none". Callers tell the two apart with
  // has_spatial_grid.
  return g ? g->query_box(min_lat, min_lon, max_lat, max_lon) : std::vector<uint64_t>{};
}

std::vector<uint64_t> IndexRegistry::grid_point(double lat, double lon) const {
  const SpatialGrid* g = find<SpatialKind>()->grid();
  return g ? g->query_point(lat, lon) : std::vector<uint64_t>{};
}

std::vector<uint64_t> IndexRegistry::grid_dwithin(double lat, double lon, double km) const {
  const SpatialGrid* g = find<SpatialKind>()->grid();
  return g ? g->query_dwithin(lat, lon, km) : std::vector<uint64_t>{};
}

std::vector<uint64_t> IndexRegistry::grid_oversized() const {
  const SpatialGrid* g = find<SpatialKind>()->grid();
  return g ? g->oversized_ids() : std::vector<uint64_t>{};
}

std::optional<SpatialMeta> IndexRegistry::grid_meta(uint64_t id) const {
  const SpatialGrid* g = find<SpatialKind>()->grid();
  const SpatialMeta* m = g ? g->find(id) : nullptr;
  // Copied out, so the caller holds no pointer into the grid.
  return m ? std::optional<SpatialMeta>(*m) : std::nullopt;
}

std::optional<std::vector<uint64_t>> IndexRegistry::hnsw_search(const StoredDocs& docs,
                                                                std::string_view field,
                                                                std::span<const float> query,
                                                                uint64_t k, uint64_t ef) const {
  const HnswGraph* graph = find<HnswKind>()->find(field);
  const VectorStore* store = docs.vector_store(field);
  // The graph and the field's vector store are both required, because the search reads the vectors
  // from the store.
  if (!graph || !store) return std::nullopt;
  return graph->search(query, *store, k, ef);
}

std::optional<size_t> IndexRegistry::hnsw_size(std::string_view field) const {
  const HnswGraph* graph = find<HnswKind>()->find(field);
  if (!graph) return std::nullopt;
  return graph->size();
}

std::optional<std::vector<Bm25Hit>> IndexRegistry::bm25_scores(std::string_view field,
                                                                std::string_view query) const {
  const Bm25Index* idx = find<Bm25Kind>()->find(field);
  if (!idx) return std::nullopt;
  return idx->scores(query);
}

std::optional<std::vector<Bm25Hit>> IndexRegistry::bm25_top(
    std::string_view field, std::string_view query, uint64_t limit,
    absl::FunctionRef<bool(uint64_t)> keep) const {
  const Bm25Index* idx = find<Bm25Kind>()->find(field);
  if (!idx) return std::nullopt;
  return idx->search_where(query, limit, keep);
}

std::optional<IndexRegistry::SearchMatch> IndexRegistry::search_match(
    std::string_view table, std::string_view query) const {
  const SearchIndex* idx = find<SearchKind>()->find(table);
  if (!idx) return std::nullopt;
  // The match keeps a pointer to the index, so it is usable only while that index lives.
  return SearchMatch{idx, idx->search(query)};
}

double IndexRegistry::search_score(const StoredDocs& docs, uint64_t id, std::string_view query,
                                   PreparedSearchQueries& prepared) const {
  const NodeData* nd = docs.node_data(id);
  if (!nd) return 0.0;
  // Scores with the index of the node's own collection, not a table the caller names.
  const SearchIndex* idx = find<SearchKind>()->find(docs.collection_of(*nd));
  if (!idx) return 0.0;
  // A node added after the index's last build may have no document position here; it then scores
  // 0.
  auto doc = idx->index_of(id);
  if (!doc) return 0.0;
  // prepared prepares the query for this index only once, however many rows are scored.
  return idx->score(prepared.get(*idx, query), *doc);
}

}  // namespace tolvane::core
