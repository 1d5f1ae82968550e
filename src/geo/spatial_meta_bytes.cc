/*
 * Converts a SpatialMeta to and from its 48-byte record. put_spatial_meta appends the six
 * coordinates in member order as little-endian doubles, and read_spatial_meta reads them back from
 * offsets 0, 8, 16, 24, 32 and 40, so each writes what the other reads.
 */
#include "geo/spatial_meta_bytes.h"

#include <cstdint>

#include "util/coding.h"

namespace tolvane::inline geo {

void put_spatial_meta(std::string& out, const SpatialMeta& m) {
  put_le_f64(out, m.centroid_lat);
  put_le_f64(out, m.centroid_lon);
  put_le_f64(out, m.bbox_min_lat);
  put_le_f64(out, m.bbox_min_lon);
  put_le_f64(out, m.bbox_max_lat);
  put_le_f64(out, m.bbox_max_lon);
}

SpatialMeta read_spatial_meta(const char* p) {
  SpatialMeta m;
  m.centroid_lat = load_le_f64(p);
  m.centroid_lon = load_le_f64(p + 8);
  m.bbox_min_lat = load_le_f64(p + 16);
  m.bbox_min_lon = load_le_f64(p + 24);
  m.bbox_max_lat = load_le_f64(p + 32);
  m.bbox_max_lon = load_le_f64(p + 40);
  return m;
}

}  // namespace tolvane::geo
