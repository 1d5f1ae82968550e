// Byte form of SpatialMeta: six 64-bit IEEE-754 floats, little-endian, in
// member order (centroid lat, lon; bbox min lat, min lon, max lat, max lon).
// One such 48-byte record per node with spatial metadata in "spatial.bin".
#pragma once
#include <cstddef>
#include <string>

#include "geo/spatial_meta.h"

namespace tolvane::inline geo {

inline constexpr size_t kSpatialMetaBytes = 48;

void put_spatial_meta(std::string& out, const SpatialMeta& m);
// Reads the record at p, which must point at kSpatialMetaBytes readable bytes.
SpatialMeta read_spatial_meta(const char* p);

}  // namespace tolvane::geo
