// Candidate boxes for the great-circle distance test.
#include "geo/dwithin_box.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tolvane::inline geo {

namespace {

constexpr double kEarthKm = 6371.0;
constexpr double kRadToDeg = 180.0 / std::numbers::pi;
constexpr double kDegToRadian = std::numbers::pi / 180.0;
// Widening of the angular radius: relative, then absolute (about 6 mm), so
// that rounding in the distance formula or here never drops a point that the
// formula puts inside the circle.
constexpr double kRelMargin = 1e-7;
constexpr double kAbsMarginRad = 1e-9;
// Extra degrees added to each side of the longitude range.
constexpr double kLonMarginDeg = 1e-7;

DWithinBoxes one(GeoBox b) {
  DWithinBoxes out;
  out.count = 1;
  out.box[0] = b;
  return out;
}

const GeoBox kWorld{-90.0, -180.0, 90.0, 180.0};

}  // namespace

DWithinBoxes dwithin_boxes(double lat, double lon, double km) {
  if (!(km >= 0)) return {};  // negative or NaN: nothing lies within
  if (!(std::fabs(lat) <= 90.0) || !(std::fabs(lon) <= 180.0)) return one(kWorld);
  double r = km / kEarthKm;
  r = r + r * kRelMargin + kAbsMarginRad;
  if (!(r < std::numbers::pi / 2)) return one(kWorld);  // also an infinite km

  double r_deg = r * kRadToDeg;
  double lo_lat = std::max(-90.0, lat - r_deg);
  double hi_lat = std::min(90.0, lat + r_deg);
  double phi = lat * kDegToRadian;
  // The circle reaches (or passes) a pole: every longitude is within reach.
  if (std::fabs(phi) + r >= std::numbers::pi / 2) return one({lo_lat, -180.0, hi_lat, 180.0});

  double ratio = std::sin(r) / std::cos(phi);
  if (!(ratio < 1.0)) return one({lo_lat, -180.0, hi_lat, 180.0});
  double half = std::asin(ratio) * kRadToDeg + kLonMarginDeg;
  if (half >= 180.0) return one({lo_lat, -180.0, hi_lat, 180.0});

  double lo_lon = lon - half;
  double hi_lon = lon + half;
  if (lo_lon < -180.0) {
    DWithinBoxes out;
    out.count = 2;
    out.box[0] = {lo_lat, lo_lon + 360.0, hi_lat, 180.0};
    out.box[1] = {lo_lat, -180.0, hi_lat, hi_lon};
    return out;
  }
  if (hi_lon > 180.0) {
    DWithinBoxes out;
    out.count = 2;
    out.box[0] = {lo_lat, lo_lon, hi_lat, 180.0};
    out.box[1] = {lo_lat, -180.0, hi_lat, hi_lon - 360.0};
    return out;
  }
  return one({lo_lat, lo_lon, hi_lat, hi_lon});
}

}  // namespace tolvane::geo
