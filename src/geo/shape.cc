// Shapes: the parts of a geometry, containment, segments and planar distance.
#include "geo/shape.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace tolvane::inline geo {

namespace {

// The rings of one polygon's coordinates: the first is the outer ring.
Polygon read_polygon(const JsonArray& rings) {
  // The caller must pass a non-empty list: both callers check this before calling. A ring that is
  // not an array becomes an empty ring, and invalid positions are dropped within each ring.
  Polygon p;
  p.outer = read_positions(rings.front());
  for (size_t i = 1; i < rings.size(); ++i) p.holes.push_back(read_positions(rings[i]));
  return p;
}

// A zero on either side counts as not opposite. Touching and collinear cases therefore never pass
// this test alone.
bool strictly_opposite(double a, double b) { return (a > 0 && b < 0) || (a < 0 && b > 0); }

// x is the latitude, y the longitude.
double orient(const LatLon& p, const LatLon& q, const LatLon& r) {
  // The cross product of (q - p) and (r - p): its sign tells which side of the line p→q r lies on,
  // and zero means collinear. For example, p=(0,0), q=(1,0), r=(0,1) gives 1.
  return (r.second - p.second) * (q.first - p.first) - (r.first - p.first) * (q.second - p.second);
}

bool in_box(const LatLon& c, const LatLon& a, const LatLon& b) {
  // This is only meaningful after an orientation of zero: a collinear point is on the segment
  // exactly when it lies in the segment's box.
  return std::min(a.first, b.first) <= c.first && c.first <= std::max(a.first, b.first) &&
         std::min(a.second, b.second) <= c.second && c.second <= std::max(a.second, b.second);
}

double point_distance(const LatLon& p, const LatLon& q) {
  double dl = q.first - p.first, dn = q.second - p.second;
  return std::sqrt(dl * dl + dn * dn);
}

double segment_distance(const LatLon& p, const LatLon& a, const LatLon& b) {
  const double dl = b.first - a.first, dn = b.second - a.second;
  const double len2 = dl * dl + dn * dn;
  // A zero-length segment is measured to its single point. The negated test also catches a NaN
  // length.
  if (!(len2 > 0)) return point_distance(p, a);
  // t is the projection of p onto the line, clamped to the segment. For example, p=(1,1), a=(0,0),
  // b=(2,0) gives t = 0.5, a foot of (1,0) and a distance of 1.
  double t = ((p.first - a.first) * dl + (p.second - a.second) * dn) / len2;
  t = std::clamp(t, 0.0, 1.0);
  return point_distance(p, {a.first + t * dl, a.second + t * dn});
}

// Calls f(path, closed) for every line (open) and ring (closed) of a shape.
template <class F>
void for_each_path(const Shape& s, F&& f) {
  // Free points are not visited. Lines are passed as open paths, and polygon outer rings and holes
  // as closed ones.
  for (const Ring& line : s.lines) f(line, false);
  for (const Polygon& p : s.polygons) {
    f(p.outer, true);
    for (const Ring& h : p.holes) f(h, true);
  }
}

// Calls f(pair) for every vertex of a shape until f returns true; true when
// it did.
template <class F>
bool any_vertex(const Shape& s, F&& f) {
  for (const LatLon& p : s.points) {
    if (f(p)) return true;
  }
  bool found = false;
  for_each_path(s, [&](const Ring& path, bool) {
    // Once found is set the inner loops stop early, but for_each_path still calls this for the
    // remaining paths.
    for (size_t i = 0; i < path.size() && !found; ++i) found = f(path[i]);
  });
  return found;
}

bool has_segments(const Shape& s) {
  bool found = false;
  for_each_path(s, [&](const Ring& path, bool) { found = found || path.size() >= 2; });
  return found;
}

// The least distance from p to a point, line or ring edge of s.
double distance_to_shape(const LatLon& p, const Shape& s) {
  double best = INFINITY;
  for (const LatLon& q : s.points) best = std::min(best, point_distance(p, q));
  for_each_path(s, [&](const Ring& path, bool closed) {
    // A one-vertex path has no segment, so it is measured as a point.
    if (path.size() == 1) {
      best = std::min(best, point_distance(p, path.front()));
      return;
    }
    for (size_t i = 1; i < path.size(); ++i)
      best = std::min(best, segment_distance(p, path[i - 1], path[i]));
    // The closing edge is added only for a ring not already closed and with more than two
    // vertices. With two vertices it would repeat the only edge.
    if (closed && path.size() > 2 && path.front() != path.back())
      best = std::min(best, segment_distance(p, path.back(), path.front()));
  });
  return best;
}

}  // namespace

bool read_position(const Json& p, LatLon& out) {
  if (!p.is_array() || p.arr().size() < 2) return false;
  const Json& x = p.arr()[0];
  const Json& y = p.arr()[1];
  if (!x.is_number() || !y.is_number()) return false;
  // GeoJSON [lon, lat, …] becomes (lat, lon). Elements past the second, such as an altitude, are
  // ignored.
  out = {y.number(), x.number()};
  return true;
}

Ring read_positions(const Json& v) {
  Ring out;
  if (!v.is_array()) return out;
  out.reserve(v.arr().size());
  LatLon ll;
  for (const auto& p : v.arr()) {
    if (read_position(p, ll)) out.push_back(ll);
  }
  return out;
}

Shape read_shape(const Json& geom) {
  Shape s;
  const Json* t = geom.get("type");
  const Json* c = geom.get("coordinates");
  if (!t || !t->is_string() || !c) return s;
  const std::string_view type = t->str();
  if (type == "Point") {
    LatLon ll;
    if (read_position(*c, ll)) s.points.push_back(ll);
  } else if (type == "MultiPoint") {
    s.points = read_positions(*c);
  } else if (type == "LineString") {
    // A LineString with no valid position still adds an empty line. An unknown type leaves the
    // whole shape empty.
    s.lines.push_back(read_positions(*c));
  } else if (type == "MultiLineString") {
    if (c->is_array()) {
      for (const auto& line : c->arr()) s.lines.push_back(read_positions(line));
    }
  } else if (type == "Polygon") {
    if (c->is_array() && !c->arr().empty()) s.polygons.push_back(read_polygon(c->arr()));
  } else if (type == "MultiPolygon") {
    if (c->is_array()) {
      for (const auto& poly : c->arr()) {
        if (poly.is_array() && !poly.arr().empty()) s.polygons.push_back(read_polygon(poly.arr()));
      }
    }
  }
  return s;
}

bool point_in_ring(double lat, double lon, const Ring& r) {
  size_t n = r.size();
  if (n < 3) return false;
  bool inside = false;
  size_t j = n - 1;
  for (size_t i = 0; i < n; ++i) {
    // Ray casting towards greater longitude. The straddle test guarantees the two latitudes
    // differ, so the division never sees zero. For example, (1,1) in the square
    // (0,0),(0,2),(2,2),(2,0) toggles only on the edge (0,2)–(2,2), which crosses at lon 2, so the
    // point is inside.
    if ((lat < r[i].first) != (lat < r[j].first) &&
        lon < (lat - r[i].first) * (r[j].second - r[i].second) / (r[j].first - r[i].first) +
                  r[i].second)
      inside = !inside;
    // Starting j at n-1 closes the ring implicitly. A repeated closing vertex adds a zero-height
    // edge, which never toggles.
    j = i;
  }
  return inside;
}

bool point_in_polygon(double lat, double lon, const Polygon& p) {
  if (!point_in_ring(lat, lon, p.outer)) return false;
  for (const Ring& h : p.holes) {
    if (point_in_ring(lat, lon, h)) return false;
  }
  return true;
}

bool shape_contains_point(const Shape& s, double lat, double lon) {
  for (const Polygon& p : s.polygons) {
    if (point_in_polygon(lat, lon, p)) return true;
  }
  return false;
}

std::vector<Segment> edges_from_coords(const std::vector<LatLon>& c) {
  std::vector<Segment> out;
  // n pairs give n-1 segments, and fewer than two pairs give none.
  for (size_t i = 1; i < c.size(); ++i) out.emplace_back(c[i - 1], c[i]);
  return out;
}

std::vector<Segment> edges_from_ring(const std::vector<LatLon>& ring) {
  std::vector<Segment> out = edges_from_coords(ring);
  // Two distinct pairs give their segment in both directions.
  if (ring.size() >= 2 && ring.front() != ring.back()) out.emplace_back(ring.back(), ring.front());
  return out;
}

std::vector<Segment> shape_edges(const Shape& s) {
  std::vector<Segment> out;
  for_each_path(s, [&](const Ring& path, bool closed) {
    auto edges = closed ? edges_from_ring(path) : edges_from_coords(path);
    out.insert(out.end(), edges.begin(), edges.end());
  });
  return out;
}

bool segments_intersect(const Segment& ab, const Segment& cd) {
  const LatLon& a = ab.first;
  const LatLon& b = ab.second;
  const LatLon& c = cd.first;
  const LatLon& d = cd.second;
  double oc = orient(a, b, c), od = orient(a, b, d);
  double oa = orient(c, d, a), ob = orient(c, d, b);
  // Proper crossings first. The four checks after this accept an endpoint lying on the other
  // segment, so touching, T-junctions and collinear overlaps all intersect.
  if (strictly_opposite(oc, od) && strictly_opposite(oa, ob)) return true;
  if (oc == 0 && in_box(c, a, b)) return true;
  if (od == 0 && in_box(d, a, b)) return true;
  if (oa == 0 && in_box(a, c, d)) return true;
  if (ob == 0 && in_box(b, c, d)) return true;
  return false;
}

bool segments_cross(const Segment& ab, const Segment& cd) {
  // Strict on both sides: shared endpoints, an endpoint on the other segment, and collinear
  // overlap are not crossings.
  return strictly_opposite(orient(ab.first, ab.second, cd.first),
                           orient(ab.first, ab.second, cd.second)) &&
         strictly_opposite(orient(cd.first, cd.second, ab.first),
                           orient(cd.first, cd.second, ab.second));
}

double planar_distance_deg(const Shape& a, const Shape& b) {
  auto inside = [](const Shape& s) {
    return [&s](const LatLon& v) { return shape_contains_point(s, v.first, v.second); };
  };
  // Containment is tested in both directions before edges, because one shape can lie wholly inside
  // the other without any edges meeting.
  if (b.areal() && any_vertex(a, inside(b))) return 0;
  if (a.areal() && any_vertex(b, inside(a))) return 0;
  if (has_segments(a) && has_segments(b)) {
    const std::vector<Segment> ea = shape_edges(a);
    for (const Segment& cd : shape_edges(b)) {
      for (const Segment& ab : ea) {
        if (segments_intersect(ab, cd)) return 0;
      }
    }
  }
  // Measured from each shape's vertices to the other shape, in both directions, since the nearest
  // approach can be from a vertex of either side to an edge of the other.
  double best = INFINITY;
  any_vertex(a, [&](const LatLon& v) {
    best = std::min(best, distance_to_shape(v, b));
    return false;
  });
  any_vertex(b, [&](const LatLon& v) {
    best = std::min(best, distance_to_shape(v, a));
    return false;
  });
  return best;
}

double ring_area_deg2(const Ring& p) {
  const size_t n = p.size();
  double s = 0;
  for (size_t i = 0; i < n; ++i) {
    const LatLon& cur = p[i];
    // The modulo closes the ring, so an explicit closing vertex only adds a zero term. For
    // example, (0,0),(0,1),(1,1),(1,0) sums to 2, giving an area of 1. An empty ring gives 0.
    const LatLon& next = p[(i + 1) % n];
    s = s + cur.second * next.first;
    s = s - cur.first * next.second;
  }
  // The absolute value makes the result independent of the ring's winding direction.
  return std::fabs(s) * 0.5;
}

}  // namespace tolvane::geo
