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

#include "geo/spatial_meta.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline geo {

using LatLon = std::pair<double, double>;  // (latitude, longitude)
using Ring = std::vector<LatLon>;
using Segment = std::pair<LatLon, LatLon>;

inline constexpr double kEarthRadiusKm = 6371.0;
inline constexpr double kKmPerDegree = 111.0;
inline constexpr double kDegToRad = 0.017453292519943295;

// The geometry inside a document: its "geometry" member when that yields a
// pair, else the first object member (ascending key order, "geometry" skipped)
// that yields a pair; nullptr otherwise. One level only.
const Json* find_geometry(const Json& doc);

// Pairs of a geometry by its "type" (Point, LineString, MultiPoint, Polygon,
// MultiLineString, MultiPolygon); invalid positions are skipped.
std::vector<LatLon> extract_geojson_coords(const Json& geom);
// Pairs of the valid positions of an array; nothing for a non-array.
std::vector<LatLon> flatten_coord_array(const Json& v);
// Outer rings of a Polygon or MultiPolygon (holes ignored).
std::vector<Ring> extract_polygon_rings(const Json& geom);

// Mean of all pairs of the document's geometry.
std::optional<LatLon> extract_centroid(const Json& doc);
// Centroid and bounding box of the document's geometry.
std::optional<SpatialMeta> extract_spatial_meta(const Json& doc);

// Haversine great-circle distance (Earth radius 6371 km).
double haversine_km(double lat1, double lon1, double lat2, double lon2);
// Two single pairs: haversine; otherwise 111 × the least planar degree distance.
std::optional<double> distance_km(const Json& a, const Json& b);
// Σ haversine between consecutive pairs; absent with fewer than two pairs.
std::optional<double> length_km(const Json& geom);
// Shoelace area of all pairs as one ring, scaled to km²; absent below three pairs.
std::optional<double> area_km2(const Json& geom);

// Even-odd ray crossing; rings of fewer than three pairs contain nothing.
bool point_in_ring(double lat, double lon, const Ring& ring);

bool geom_contains_point(const Json& doc, double lat, double lon);
bool geom_within_polygon(const Json& doc, const std::vector<LatLon>& polygon);
bool geom_contains_polygon(const Json& doc, const std::vector<LatLon>& polygon);
bool geom_intersects_polygon(const Json& doc, const std::vector<LatLon>& polygon);

// Segments between consecutive pairs. edges_from_ring adds the closing segment
// (last to first) when those differ; edges_from_coords does not close.
std::vector<Segment> edges_from_ring(const std::vector<LatLon>& ring);
std::vector<Segment> edges_from_coords(const std::vector<LatLon>& coords);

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
