// Index seams: no secondary index beyond the b-tree exists yet, so every
// lookup answers "no index". Wire each index in here when it lands.
#include "query/index_seams.h"

namespace tolvane {

// Answers nullopt for every field, pattern and limit, so a LIKE gets no GIN candidates and its
// caller takes the path the engine defines for a missing index.
std::optional<std::vector<uint64_t>> seam_gin_ilike(const CoreDB&, std::string_view,
                                                    std::string_view, std::optional<uint64_t>) {
  return std::nullopt;
}

std::optional<std::vector<uint64_t>> seam_gist_candidates(const CoreDB&, std::string_view,
                                                          std::string_view,
                                                          std::optional<uint64_t>) {
  return std::nullopt;
}

// Returns an empty id list. The header allows this call only after seam_gist_candidates has
// answered, and that function always answers nullopt.
std::vector<uint64_t> seam_gist_verify(const CoreDB&, std::string_view,
                                       std::span<const uint64_t>, std::string_view,
                                       std::optional<uint64_t>) {
  return {};
}

// False for every database. The bbox and point lookups below return empty lists, which agrees with
// there being no grid.
bool seam_has_spatial_grid(const CoreDB&) { return false; }

std::vector<uint64_t> seam_grid_bbox(const CoreDB&, double, double, double, double) { return {}; }

std::vector<uint64_t> seam_grid_point(const CoreDB&, double, double) { return {}; }

std::optional<SpatialMeta> seam_grid_meta(const CoreDB&, uint64_t) { return std::nullopt; }

// nullopt whatever k and ef are: no field has an HNSW graph to search.
std::optional<std::vector<uint64_t>> seam_hnsw_search(const CoreDB&, std::string_view,
                                                      std::span<const float>, uint64_t, uint64_t) {
  return std::nullopt;
}

// nullopt for any field, query and limit: there are no BM25 hits to rank.
std::optional<std::vector<std::pair<uint64_t, double>>> seam_bm25_search(const CoreDB&,
                                                                         std::string_view,
                                                                         std::string_view,
                                                                         uint64_t) {
  return std::nullopt;
}

std::optional<std::vector<uint64_t>> seam_search_ids(const CoreDB&, std::string_view,
                                                     std::string_view) {
  return std::nullopt;
}

// nullopt for every id: no search index holds the node, so it gets no ranking score from here.
std::optional<double> seam_search_score(const CoreDB&, uint64_t, std::string_view) {
  return std::nullopt;
}

}  // namespace tolvane
