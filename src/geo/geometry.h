// GeoJSON geometry functions: finding a document's geometry, its
// coordinate pairs, SpatialMeta (centroid and bounding box) and its JSON form,
// the spatial predicates and the kilometre measures.
//
// Coordinates: GeoJSON positions are [longitude, latitude, ...]; every function
// here works on (latitude, longitude) pairs, swapped on extraction. Polygons
// passed in by callers are lists of (lat, lon) pairs. All functions are pure
// and never fail: no geometry or no coordinate gives an absent result or false.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "geo/shape.h"
#include "geo/spatial_meta.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline geo {

inline constexpr double kEarthRadiusKm = 6371.0;
inline constexpr double kKmPerDegree = 111.0;
inline constexpr double kDegToRad = 0.017453292519943295;

// The geometry inside a document: its "geometry" member when that yields a
// pair, else the first object member (ascending key order, "geometry" skipped)
// that yields a pair; nullptr otherwise. One level only.
const Json* find_geometry(const Json& doc);

// Whether v is a GeoJSON geometry these functions read: an object whose
// "type" is Point, MultiPoint, LineString, MultiLineString, Polygon or
// MultiPolygon and whose "coordinates" nest to that type's depth, every
// list non-empty and every position an array of at least two numbers.
// Other members are allowed. A bare pair such as [13.4, 52.5] is none.
bool is_geometry(const Json& v);

// Pairs of a geometry by its "type" (Point, LineString, MultiPoint, Polygon,
// MultiLineString, MultiPolygon); invalid positions are skipped.
std::vector<LatLon> extract_geojson_coords(const Json& geom);
// Pairs of the valid positions of an array; nothing for a non-array.
std::vector<LatLon> flatten_coord_array(const Json& v);
// Outer rings of a Polygon or MultiPolygon (without their holes).
std::vector<Ring> extract_polygon_rings(const Json& geom);

// Mean of all pairs of the document's geometry.
std::optional<LatLon> extract_centroid(const Json& doc);
// Centroid and bounding box of the document's geometry.
std::optional<SpatialMeta> extract_spatial_meta(const Json& doc);

// Haversine great-circle distance (Earth radius 6371 km).
double haversine_km(double lat1, double lon1, double lat2, double lon2);
// Two single pairs: haversine. Otherwise 111 × the least planar degree
// distance between the shapes: 0 when one has a vertex inside the other's
// polygons (outside their holes) or their edges touch, else the distance
// from a vertex of one to the nearest point, line or ring edge of the other.
std::optional<double> distance_km(const Json& a, const Json& b);
// Σ haversine between consecutive pairs; absent with fewer than two pairs.
std::optional<double> length_km(const Json& geom);
// Absent below three pairs. A Polygon or MultiPolygon: the sum over its
// polygons of the shoelace area of the outer ring less that of its holes,
// each polygon scaled to km² at the mean latitude of its own pairs. Any other
// geometry: the shoelace area of all its pairs as one ring, scaled likewise.
std::optional<double> area_km2(const Json& geom);

// The point inside some polygon of the document's geometry (not in a hole).
bool geom_contains_point(const Json& doc, double lat, double lon);
// Every pair of the document's geometry inside the polygon, and no edge of
// it crossing the polygon's boundary.
bool geom_within_polygon(const Json& doc, const std::vector<LatLon>& polygon);
// Some polygon of the document's geometry holds every vertex of the polygon,
// none of its edges crosses the polygon's, and none of its holes lies inside
// the polygon.
bool geom_contains_polygon(const Json& doc, const std::vector<LatLon>& polygon);
// A pair of the document's geometry inside the polygon, a vertex of the
// polygon inside the geometry's polygons, or an edge of each touching.
bool geom_intersects_polygon(const Json& doc, const std::vector<LatLon>& polygon);

// ---- JSON form of SpatialMeta
// {"centroid_lat":…,"centroid_lon":…,"bbox_min_lat":…,"bbox_min_lon":…,
//  "bbox_max_lat":…,"bbox_max_lon":…}, compact, keys in this order.
void spatial_meta_to_json(const SpatialMeta& m, std::string& out);
std::string spatial_meta_to_json(const SpatialMeta& m);
// Reads from an object (six keys, any order, others skipped, each required
// once) or an array of exactly six numbers. Error texts follow the JSON
// reader's: "missing field `bbox_max_lon`", "duplicate field `…`",
// "invalid length 3, expected struct SpatialMeta with 6 elements",
// "invalid type: string \"x\", expected f64", "invalid type: …, expected
// struct SpatialMeta".
Result<SpatialMeta> spatial_meta_from_json(std::string_view text);
// The same from an already-parsed value (a repeated key can no longer be seen).
Result<SpatialMeta> spatial_meta_from_value(const Json& v);

}  // namespace tolvane::geo
