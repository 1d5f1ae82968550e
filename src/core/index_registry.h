// IndexRegistry: every secondary index of a database, grouped by kind, and
// the one place that keeps them current. The write paths (single, bulk and
// replayed upserts, removals, vector writes, record rewrites, schema changes)
// report their events here; the query engine asks its lookups here. No other
// code touches an index.
//
// Deferral: while upkeep is deferred (a batch asked for it, or the log is
// being replayed), a kind whose upkeep is a rebuild only has the indexes an
// event touches recorded, each once, and a kind kept current document by
// document records the nodes; `flush` rebuilds every recorded index once,
// BM25 first, then GIN, then search, then the other kinds, and then has each
// kind, in the same order, bring its recorded nodes in line.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>

#include "bm25/index.h"
#include "core/bm25_kind.h"
#include "core/catalog.h"
#include "core/btree_kind.h"
#include "core/gin_kind.h"
#include "core/gist_kind.h"
#include "core/hnsw_kind.h"
#include "core/index_event.h"
#include "core/index_kind.h"
#include "core/search_kind.h"
#include "core/spatial_kind.h"
#include "core/stored_docs.h"
#include "geo/spatial_meta.h"

namespace tolvane::inline core {

class IndexRegistry {
 public:
  // A registry with the b-tree (which also serves hash declarations), GIN,
  // GiST, spatial-grid, HNSW, BM25 and search kinds.
  IndexRegistry();
  IndexRegistry(const IndexRegistry&) = delete;
  IndexRegistry& operator=(const IndexRegistry&) = delete;
  // The kinds move with their owner; a moved-from registry may only be
  // destroyed or assigned to.
  IndexRegistry(IndexRegistry&&) noexcept = default;
  IndexRegistry& operator=(IndexRegistry&&) noexcept = default;

  // Adds a kind; it receives every later event.
  void add_kind(std::unique_ptr<IndexKind> kind);
  // The kind of a method (the one added last when several are), or nullptr
  // when none is registered.
  IndexKind* kind(IndexMethod m) const;
  // Every kind's hint ahead of the removal of node `id`; reads only.
  void prefetch_removal(uint64_t id) const;
  // The kind of type K (the one added last when several are), or nullptr
  // when none is registered; the kinds the constructor adds are always
  // found.
  template <class K>
  K* find() {
    // The usual case at the cost of a type check: K is the last kind of its
    // method (lookups run per row, e.g. search_score).
    IndexKind* last = kind(K::kMethod);
    if (last && typeid(*last) == typeid(K)) return static_cast<K*>(last);
    for (auto it = kinds_.rbegin(); it != kinds_.rend(); ++it) {
      if (auto* k = dynamic_cast<K*>(it->get())) return k;
    }
    return nullptr;
  }
  template <class K>
  const K* find() const {
    return const_cast<IndexRegistry*>(this)->find<K>();
  }
  // The check of the method's kind before a declaration is logged; a method
  // without a kind of its own accepts every declaration.
  Status check_declaration(const StoredDocs& docs, IndexMethod m, std::string_view table,
                           std::span<const std::string> fields) const;

  // ---- declarations. The catalog holds the declarations; these build and
  // remove what they make, through every kind that serves the method.

  // What a declaration of `fields` of `table` by method m builds (CREATE
  // INDEX, once the catalog records it), reading the stored nodes afresh; a
  // build that records a version (see index_methods.h) notes it for each
  // field in `catalog`.
  void build_declared(const StoredDocs& docs, Catalog& catalog, IndexMethod m,
                      std::string_view table, std::span<const std::string> fields);
  // Every index the catalog declares of method m's kind, each built once
  // (the declared rebuilds after an open or an image load), with its
  // version noted as build_declared notes it.
  void rebuild_declared(const StoredDocs& docs, Catalog& catalog, IndexMethod m);
  // After the catalog removed the declaration of `field` by method m of
  // `table` (DROP INDEX): what belonged to it goes unless another
  // declaration still needs it (see index_methods.h).
  void declaration_removed(const StoredDocs& docs, std::string_view table, IndexMethod m,
                           std::string_view field);

  // Delivers an event to every kind. With `deferred`, the indexes that
  // rebuild kinds name are recorded; otherwise each is rebuilt at once.
  void notify(const StoredDocs& docs, const IndexEvent& event, bool deferred);
  // Rebuilds one index of method m at once, or with `deferred` records it
  // for the flush; nothing when no kind of that method is registered.
  void touch(const StoredDocs& docs, IndexMethod m, std::string_view index, bool deferred);
  // Whether an upsert or removal in `collection` must report the old text.
  bool needs_old_text(std::string_view collection) const;
  // Whether a removal from `collection` must report the old text.
  bool needs_removed_text(std::string_view collection) const;
  // Rebuilds every recorded index once (BM25, GIN, search, then the rest)
  // and forgets them; then every kind brings its recorded nodes in line.
  void flush(const StoredDocs& docs);
  // The indexes recorded for rebuild, or with nodes recorded, and not yet
  // flushed, as (method, name), each once.
  std::vector<std::pair<IndexMethod, std::string>> pending() const;
  // Every kind's indexes in the form a fresh build gives, before a save.
  void prepare_save(const StoredDocs& docs);
  // Builds one index again from the stored nodes; false when no kind of
  // that method is registered.
  bool rebuild(const StoredDocs& docs, IndexMethod m, std::string_view index);

  // ---- lookups of the candidate indexes. Each answers "no index"
  // (std::nullopt, false or nothing) when no index of that kind covers the
  // request; callers then scan the stored documents.

  // The b-tree of (collection, top-level field); nullptr when there is none.
  const BTreeIndex* field_index(uint64_t collection_hash, std::string_view field) const;
  // GIN (trigram) candidates for a LIKE (case_insensitive false) or ILIKE
  // pattern on a top-level field: ascending node ids, each once, a superset
  // of the matching nodes (uncut: the caller confirms every id it keeps with
  // like_matches / ilike_matches on the document's field). None when no GIN
  // index covers the field or the pattern yields no trigram.
  std::optional<std::vector<uint64_t>> gin_ilike(const StoredDocs& docs, std::string_view field,
                                                 std::string_view pattern,
                                                 bool case_insensitive) const;
  // GiST candidates under a field path ("title", "a.b[0]"), prefiltered by
  // the index's verify: ascending node ids, a superset of the matching nodes
  // for the caller to confirm. None when no GiST index covers the path or the
  // pattern yields no trigram.
  std::optional<std::vector<uint64_t>> gist_candidates(const StoredDocs& docs, std::string_view field,
                                                       std::string_view pattern,
                                                       bool case_insensitive) const;
  // Spatial grid: present or not, candidates (ascending ids, each once, for
  // the caller to confirm) and the stored meta of an id. grid_bbox: boxes
  // overlapping the box; grid_point: boxes holding the point; grid_dwithin:
  // nodes whose centroid may lie within km (haversine) of the point;
  // grid_oversized: every node filed in the grid's oversized list.
  bool has_spatial_grid() const;
  std::vector<uint64_t> grid_dwithin(double lat, double lon, double km) const;
  std::vector<uint64_t> grid_oversized() const;
  std::vector<uint64_t> grid_bbox(double min_lat, double min_lon, double max_lat,
                                  double max_lon) const;
  std::vector<uint64_t> grid_point(double lat, double lon) const;
  std::optional<SpatialMeta> grid_meta(uint64_t id) const;
  // HNSW search over the field's graph with the field's vector store: at
  // most k ids, nearest first (approximate). None when the field has no graph.
  std::optional<std::vector<uint64_t>> hnsw_search(const StoredDocs& docs, std::string_view field,
                                                   std::span<const float> query, uint64_t k,
                                                   uint64_t ef) const;
  // The number of nodes in the field's graph; none when it has no graph.
  std::optional<size_t> hnsw_size(std::string_view field) const;
  // BM25 over the field's index (one per field, statistics over every
  // collection). bm25_scores: every match with its true score, by ascending
  // id (uncut). bm25_top: the best `limit` matches that `keep` accepts, score
  // descending, equal scores by ascending id; keep is asked per candidate
  // and may go unasked for one that cannot be among the best. None when the
  // field has no BM25 index.
  std::optional<std::vector<Bm25Hit>> bm25_scores(std::string_view field,
                                                  std::string_view query) const;
  std::optional<std::vector<Bm25Hit>> bm25_top(std::string_view field, std::string_view query,
                                               uint64_t limit,
                                               absl::FunctionRef<bool(uint64_t)> keep) const;
  // The nodes the table's search index matches for a query: a membership
  // test by node id. None when the table has no search index.
  struct SearchMatch {
    const SearchIndex* index = nullptr;
    RoaringBitmap docs;  // document positions in `index`
    bool contains(uint64_t id) const {
      auto d = index->index_of(id);
      return d && docs.contains(*d);
    }
  };
  std::optional<SearchMatch> search_match(std::string_view table, std::string_view query) const;
  // The ranking score of a node for a query, by the search index of the
  // node's own collection, with the query prepared once per index in
  // `prepared`; 0 when that collection has no search index or its index holds
  // no document for the node.
  double search_score(const StoredDocs& docs, uint64_t id, std::string_view query,
                      PreparedSearchQueries& prepared) const;

 private:
  std::vector<std::unique_ptr<IndexKind>> kinds_;
  // The places in kinds_ by flush rank, in the order added within a rank.
  std::vector<size_t> flush_order_;
  // The kind added last of each method (kinds_ owns them).
  std::array<IndexKind*, std::size(kAllIndexMethods)> last_of_method_{};
  // Recorded rebuilds: (place of the kind in kinds_, index name), each once.
  absl::flat_hash_set<std::pair<size_t, std::string>> dirty_;
  std::vector<std::string> touched_;  // scratch of notify
};

}  // namespace tolvane::core
