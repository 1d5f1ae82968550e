// Candidate boxes for a great-circle distance test: the latitude/longitude
// boxes that hold every point whose haversine distance (Earth radius 6371 km)
// from a centre is at most a given number of kilometres. Pure functions.
//
// The boxes are meant for candidate lookups only; they are slightly wider than
// the circle (a small margin absorbs rounding), and the caller confirms each
// candidate with the distance itself. Longitudes are in [-180, 180] and
// latitudes in [-90, 90]; a point stored outside those ranges can lie within
// the distance without lying in any box, so a lookup must treat such points
// as candidates on its own (SpatialGrid::query_dwithin does).
#pragma once
#include <cstddef>

namespace tolvane::inline geo {

// Closed box, bounds included.
struct GeoBox {
  double min_lat = 0;
  double min_lon = 0;
  double max_lat = 0;
  double max_lon = 0;

  friend bool operator==(const GeoBox&, const GeoBox&) = default;
};

struct DWithinBoxes {
  size_t count = 0;  // 0 (nothing can be within the distance), 1 or 2
  GeoBox box[2];

  const GeoBox* begin() const { return box; }
  const GeoBox* end() const { return box + count; }
};

// Boxes covering the circle of `km` around (lat, lon):
// - the latitude range is lat ± r (r = km / 6371 in radians, plus a margin),
//   clipped to [-90, 90];
// - when the circle reaches a pole, the longitude range is all of [-180, 180];
// - otherwise the longitude half-width is asin(sin r / cos lat) (plus a
//   margin), and a range that crosses ±180 is split into two boxes.
// A negative or NaN distance gives no box. A centre outside the valid
// coordinate ranges, or a non-finite one, or a circle that covers half the
// globe, gives the whole world.
DWithinBoxes dwithin_boxes(double lat, double lon, double km);

}  // namespace tolvane::geo
