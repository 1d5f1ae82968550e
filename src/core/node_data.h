// NodeData: what the node map holds for one stored node. The payload itself
// lives in the payload store; only its location is kept here, so the node map
// stays small however large the documents are.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "geo/spatial_meta.h"

namespace tolvane::inline core {

struct NodeData {
  std::string slug;        // as passed to the upsert
  std::string collection;  // the document's string `_collection`; empty: no collection
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  // The node's dense number (CoreDB::dense_limit): unique among the stored
  // nodes, what walks index their per-node arrays and bitmaps by.
  uint32_t dense = 0;
  std::optional<SpatialMeta> spatial;  // centroid and box of the document's GeoJSON
};

// Node ids, collection hashes and edge-type ids: SeaHash of the UTF-8 bytes.
uint64_t node_id_of(std::string_view text);

}  // namespace tolvane::core
