#include "geo/spatial_meta_bytes.h"

#include <cstdint>
#include <cstring>

namespace tolvane::inline geo {
namespace {

void put_f64(std::string& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  for (int i = 0; i < 8; ++i) out.push_back(char((bits >> (8 * i)) & 0xff));
}

double get_f64(const char* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

}  // namespace

void put_spatial_meta(std::string& out, const SpatialMeta& m) {
  put_f64(out, m.centroid_lat);
  put_f64(out, m.centroid_lon);
  put_f64(out, m.bbox_min_lat);
  put_f64(out, m.bbox_min_lon);
  put_f64(out, m.bbox_max_lat);
  put_f64(out, m.bbox_max_lon);
}

SpatialMeta read_spatial_meta(const char* p) {
  SpatialMeta m;
  m.centroid_lat = get_f64(p);
  m.centroid_lon = get_f64(p + 8);
  m.bbox_min_lat = get_f64(p + 16);
  m.bbox_min_lon = get_f64(p + 24);
  m.bbox_max_lat = get_f64(p + 32);
  m.bbox_max_lon = get_f64(p + 40);
  return m;
}

}  // namespace tolvane::geo
