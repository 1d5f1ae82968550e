// Shape: a GeoJSON geometry split into its parts, as the spatial predicates
// and measures need them: isolated points, open lines, and polygons, each an
// outer ring with its holes. Everything here works in the plane of
// (latitude, longitude) degrees; the kilometre measures scale the results.
//
// Containment uses the even-odd ray crossing of point_in_ring for every ring,
// so a point on a boundary falls on the same side of an outer ring and of a
// hole: it counts as inside a ring exactly when a point a hair towards higher
// longitude (and a far smaller hair towards higher latitude) would.
#pragma once
#include <utility>
#include <vector>

#include "util/json.h"

namespace tolvane::inline geo {

using LatLon = std::pair<double, double>;  // (latitude, longitude)
using Ring = std::vector<LatLon>;
using Segment = std::pair<LatLon, LatLon>;

struct Polygon {
  Ring outer;
  std::vector<Ring> holes;
};

struct Shape {
  std::vector<LatLon> points;     // Point, MultiPoint
  std::vector<Ring> lines;        // LineString, MultiLineString: open paths
  std::vector<Polygon> polygons;  // Polygon, MultiPolygon

  bool areal() const { return !polygons.empty(); }
};

// A GeoJSON position: an array whose first two members are numbers, read as
// (second, first); false for anything else.
bool read_position(const Json& p, LatLon& out);
// The valid positions of an array, in order; nothing for a non-array.
Ring read_positions(const Json& v);

// The parts of a geometry by its "type", with the positions that
// extract_geojson_coords reads (invalid ones skipped). A Polygon's first
// ring is its outer ring and the rest are holes; a MultiPolygon member that
// is not a non-empty array gives no polygon, one whose outer ring is not an
// array an empty outer ring.
Shape read_shape(const Json& geom);

// Even-odd ray crossing; rings of fewer than three pairs contain nothing.
bool point_in_ring(double lat, double lon, const Ring& ring);
// Inside the outer ring and in none of the holes.
bool point_in_polygon(double lat, double lon, const Polygon& p);
// Inside some polygon of the shape.
bool shape_contains_point(const Shape& s, double lat, double lon);

// Segments between consecutive pairs. edges_from_ring adds the closing segment
// (last to first) when those differ; edges_from_coords does not close.
std::vector<Segment> edges_from_ring(const std::vector<LatLon>& ring);
std::vector<Segment> edges_from_coords(const std::vector<LatLon>& coords);
// Every segment of a shape: its lines' consecutive pairs and its rings'
// edges (closed), part by part; nothing joins one part to the next.
std::vector<Segment> shape_edges(const Shape& s);

// Segments that touch or cross (orientation tests, end points on the other
// segment included).
bool segments_intersect(const Segment& ab, const Segment& cd);
// Segments whose interiors cross at a single point (neither touches).
bool segments_cross(const Segment& ab, const Segment& cd);

// The least planar distance in degrees between two non-empty shapes: 0 when
// either has a vertex inside the other's polygons or their segments touch,
// else the least distance from a vertex of one to a point, line or ring
// edge of the other.
double planar_distance_deg(const Shape& a, const Shape& b);

// Area in square degrees (shoelace) of one ring: |Σ (lon_i·lat_next −
// lat_i·lon_next)| / 2, the last pair's next being the first.
double ring_area_deg2(const Ring& ring);

}  // namespace tolvane::geo
