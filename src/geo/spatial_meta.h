// SpatialMeta: a node's geometry summary, centroid and bounding box, in
// (latitude, longitude) order. Extraction and the JSON form live in geo/.
#pragma once

namespace tolvane::inline geo {

struct SpatialMeta {
  double centroid_lat = 0;
  double centroid_lon = 0;
  double bbox_min_lat = 0;
  double bbox_min_lon = 0;
  double bbox_max_lat = 0;
  double bbox_max_lon = 0;

  friend bool operator==(const SpatialMeta&, const SpatialMeta&) = default;
};

}  // namespace tolvane::geo
