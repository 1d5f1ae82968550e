// The query engine's seam to the secondary indexes that CoreDB does not hold
// yet (trigram GIN and GiST, spatial grid, HNSW, BM25, search). Each function
// answers "no index" (std::nullopt / false) until that index is wired in here;
// the interpreter and the score maps then take the paths the engine defines
// for a missing index (scan the payloads, or no rows).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "geo/spatial_meta.h"

namespace tolvane {

class CoreDB;

// GIN (trigram) candidates for a LIKE pattern; nullopt: no GIN index on field.
std::optional<std::vector<uint64_t>> seam_gin_ilike(const CoreDB& db, std::string_view field,
                                                    std::string_view pattern,
                                                    std::optional<uint64_t> limit);
// GiST candidates; nullopt: no GiST index under the field path.
std::optional<std::vector<uint64_t>> seam_gist_candidates(const CoreDB& db, std::string_view field,
                                                          std::string_view pattern,
                                                          std::optional<uint64_t> limit);
// GiST verification of candidate ids (only called after seam_gist_candidates answered).
std::vector<uint64_t> seam_gist_verify(const CoreDB& db, std::string_view field,
                                       std::span<const uint64_t> ids, std::string_view pattern,
                                       std::optional<uint64_t> limit);

// Spatial grid: present or not, candidates, and the stored meta of an id.
bool seam_has_spatial_grid(const CoreDB& db);
std::vector<uint64_t> seam_grid_bbox(const CoreDB& db, double min_lat, double min_lon,
                                     double max_lat, double max_lon);
std::vector<uint64_t> seam_grid_point(const CoreDB& db, double lat, double lon);
std::optional<SpatialMeta> seam_grid_meta(const CoreDB& db, uint64_t id);

// HNSW search (ids nearest first); nullopt: no graph for the field.
std::optional<std::vector<uint64_t>> seam_hnsw_search(const CoreDB& db, std::string_view field,
                                                      std::span<const float> query, uint64_t k,
                                                      uint64_t ef);
// BM25 hits (id, score) best first, at most limit; nullopt: no BM25 index on field.
std::optional<std::vector<std::pair<uint64_t, double>>> seam_bm25_search(
    const CoreDB& db, std::string_view field, std::string_view query, uint64_t limit);
// Node ids the collection's search index matches; nullopt: no search index.
std::optional<std::vector<uint64_t>> seam_search_ids(const CoreDB& db,
                                                     std::string_view collection,
                                                     std::string_view query);
// Ranking score of a node by the first search index that holds it; nullopt: none does.
std::optional<double> seam_search_score(const CoreDB& db, uint64_t id, std::string_view query);

}  // namespace tolvane
