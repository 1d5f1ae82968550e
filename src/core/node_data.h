// NodeData: what the node map holds for one stored node. The payload itself
// lives in the payload store; only its location is kept here, so the node map
// stays small however large the documents are.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "geo/spatial_meta.h"

namespace tolvane::inline core {

// A node's spatial data, kept behind a pointer so that the node map's
// entries stay small (most documents hold no geometry). Reads as an
// optional does.
class NodeSpatial {
 public:
  NodeSpatial() = default;
  NodeSpatial(const NodeSpatial& o) { *this = o; }
  NodeSpatial(NodeSpatial&&) noexcept = default;
  NodeSpatial& operator=(const NodeSpatial& o) {
    if (this != &o) *this = std::optional<SpatialMeta>(o);
    return *this;
  }
  NodeSpatial& operator=(NodeSpatial&&) noexcept = default;
  NodeSpatial& operator=(const std::optional<SpatialMeta>& m) {
    if (!m) {
      p_.reset();
    } else if (p_) {
      *p_ = *m;
    } else {
      p_ = std::make_unique<SpatialMeta>(*m);
    }
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const SpatialMeta& operator*() const { return *p_; }
  const SpatialMeta* operator->() const { return p_.get(); }
  operator std::optional<SpatialMeta>() const {
    return p_ ? std::optional<SpatialMeta>(*p_) : std::nullopt;
  }

 private:
  std::unique_ptr<SpatialMeta> p_;
};

struct NodeData {
  std::string slug;  // as passed to the upsert
  // The hash of the document's string `_collection` (node_id_of); 0: no
  // collection. The name is kept once per collection by the database
  // (CoreDB::collection_of).
  uint64_t collection_hash = 0;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  // The node's dense number (CoreDB::dense_limit): unique among the stored
  // nodes, what walks index their per-node arrays and bitmaps by.
  uint32_t dense = 0;
  NodeSpatial spatial;  // centroid and box of the document's GeoJSON
};

// A node map slot holds the id and this entry (core/node_map.h).
static_assert(sizeof(NodeData) == 64, "a node map slot (id and entry) is meant to take 72 bytes");

// Node ids, collection hashes and edge-type ids: SeaHash of the UTF-8 bytes.
uint64_t node_id_of(std::string_view text);

}  // namespace tolvane::core
