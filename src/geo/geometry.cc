// GeoJSON geometry functions.
#include "geo/geometry.h"

#include <algorithm>
#include <cmath>

#include "util/json_scan.h"

namespace tolvane::inline geo {

namespace {

// Appends one pair per valid position of a list, in list order, each swapped from GeoJSON [lon,
// lat] to (lat, lon) by read_position. A non-array list, or an invalid position, adds nothing and
// leaves the pairs already in `out` untouched.
void append_positions(const Json& v, std::vector<LatLon>& out) {
  if (!v.is_array()) return;
  LatLon ll;
  for (const auto& p : v.arr()) {
    if (read_position(p, ll)) out.push_back(ll);
  }
}

// A shoelace area in square degrees as km² at mean latitude m.
double scaled_area_km2(double deg2, double m) {
  // A degree of latitude counts as 111 km and a degree of longitude as 111·cos(m) km. For example,
  // 1 square degree at m = 60 gives 0.5 × 111 × 111 = 6160.5 km².
  return (std::cos(m * kDegToRad) * kKmPerDegree) * (deg2 * kKmPerDegree);
}

// The shape of the document's geometry; empty without one.
Shape doc_shape(const Json& doc) {
  // Goes through find_geometry, so the shape is read from the same member that the other
  // document-level functions pick.
  const Json* g = find_geometry(doc);
  return g ? read_shape(*g) : Shape{};
}

// Whether v is a non-empty list nested `depth` lists deep above positions
// (depth 0: v is a position itself).
bool nested_positions(const Json& v, int depth) {
  // At depth 0 the value must be a position itself: an array whose first two elements are numbers.
  if (depth == 0) {
    LatLon ll;
    return read_position(v, ll);
  }
  // An empty list at any level fails the whole test, so a Polygon with coordinates [[]] is not a
  // geometry. Polygon uses depth 2: the list of rings, then each ring, then its positions.
  if (!v.is_array() || v.arr().empty()) return false;
  for (const Json& e : v.arr()) {
    if (!nested_positions(e, depth - 1)) return false;
  }
  return true;
}

}  // namespace

bool is_geometry(const Json& v) {
  if (!v.is_object()) return false;
  const Json* t = v.get("type");
  const Json* c = v.get("coordinates");
  if (!t || !t->is_string() || !c) return false;
  const std::string_view type = t->str();
  // Any type outside the six keeps depth at -1, so the result is false without looking at the
  // coordinates.
  int depth = -1;
  if (type == "Point") depth = 0;
  if (type == "MultiPoint" || type == "LineString") depth = 1;
  if (type == "MultiLineString" || type == "Polygon") depth = 2;
  if (type == "MultiPolygon") depth = 3;
  return depth >= 0 && nested_positions(*c, depth);
}

std::vector<LatLon> flatten_coord_array(const Json& v) { return read_positions(v); }

std::vector<LatLon> extract_geojson_coords(const Json& geom) {
  std::vector<LatLon> out;
  const Json* t = geom.get("type");
  const Json* c = geom.get("coordinates");
  // A missing or non-string type, or no coordinates, gives no pairs. An unknown type also falls
  // through every branch and returns empty.
  if (!t || !t->is_string() || !c) return out;
  const std::string_view type = t->str();
  if (type == "Point") {
    LatLon ll;
    if (read_position(*c, ll)) out.push_back(ll);
  } else if (type == "LineString" || type == "MultiPoint") {
    append_positions(*c, out);
  } else if (type == "Polygon" || type == "MultiLineString") {
    // Polygon rings are flattened one after another, holes included, so their vertices count in
    // centroids, bounding boxes and lengths. MultiLineString parts are flattened the same way.
    if (c->is_array()) {
      for (const auto& part : c->arr()) append_positions(part, out);
    }
  } else if (type == "MultiPolygon") {
    if (c->is_array()) {
      for (const auto& poly : c->arr()) {
        if (!poly.is_array()) continue;
        for (const auto& ring : poly.arr()) append_positions(ring, out);
      }
    }
  }
  return out;
}

std::vector<Ring> extract_polygon_rings(const Json& geom) {
  std::vector<Ring> rings;
  // read_shape fills polygons only for Polygon and MultiPolygon, so every other type gives no
  // rings. Taking `outer` drops each polygon's holes.
  for (Polygon& p : read_shape(geom).polygons) rings.push_back(std::move(p.outer));
  return rings;
}

const Json* find_geometry(const Json& doc) {
  if (!doc.is_object()) return nullptr;
  // The "geometry" member wins only when it yields at least one pair. Otherwise the other object
  // members are tried in the order obj() gives them. Only direct members are looked at, and
  // non-object members are skipped.
  if (const Json* g = doc.get("geometry"); g && !extract_geojson_coords(*g).empty()) return g;
  for (const auto& [key, value] : doc.obj()) {
    if (key == "geometry") continue;
    if (value.is_object() && !extract_geojson_coords(value).empty()) return &value;
  }
  return nullptr;
}

std::optional<LatLon> extract_centroid(const Json& doc) {
  const Json* g = find_geometry(doc);
  if (!g) return std::nullopt;
  auto pts = extract_geojson_coords(*g);
  if (pts.empty()) return std::nullopt;
  // A plain mean of the flattened pairs, with no weighting by length or area. A ring that repeats
  // its first vertex therefore counts that vertex twice. For example, a LineString [[0,0],[2,4]]
  // gives the pairs (0,0) and (4,2), so the centroid is (2,1).
  double slat = 0, slon = 0;
  for (const auto& p : pts) {
    slat += p.first;
    slon += p.second;
  }
  double n = double(pts.size());
  return LatLon{slat / n, slon / n};
}

std::optional<SpatialMeta> extract_spatial_meta(const Json& doc) {
  const Json* g = find_geometry(doc);
  if (!g) return std::nullopt;
  auto pts = extract_geojson_coords(*g);
  if (pts.empty()) return std::nullopt;
  SpatialMeta m;
  double slat = 0, slon = 0;
  // The bounds start from the first pair, which always exists here because an empty list returned
  // above. No infinite starting value is needed.
  m.bbox_min_lat = m.bbox_max_lat = pts[0].first;
  m.bbox_min_lon = m.bbox_max_lon = pts[0].second;
  for (const auto& p : pts) {
    slat += p.first;
    slon += p.second;
    m.bbox_min_lat = std::min(m.bbox_min_lat, p.first);
    m.bbox_max_lat = std::max(m.bbox_max_lat, p.first);
    m.bbox_min_lon = std::min(m.bbox_min_lon, p.second);
    m.bbox_max_lon = std::max(m.bbox_max_lon, p.second);
  }
  double n = double(pts.size());
  m.centroid_lat = slat / n;
  m.centroid_lon = slon / n;
  return m;
}

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  const double k = kDegToRad;
  double dlat = (lat2 - lat1) * k;
  double dlon = (lon2 - lon1) * k;
  double s1 = std::sin(dlon * 0.5);
  double s2 = std::sin(dlat * 0.5);
  // h is the haversine of the central angle. For example, (0,0) to (0,1) gives h ≈ 7.615e-5 and
  // asin(√h) ≈ 0.0087266, so the result is 2 × 0.0087266 × 6371 ≈ 111.19 km.
  double h = s1 * s1 * (std::cos(lat2 * k) * std::cos(lat1 * k)) + s2 * s2;
  return 2.0 * std::asin(std::sqrt(h)) * kEarthRadiusKm;
}

std::optional<double> distance_km(const Json& a, const Json& b) {
  auto pa = extract_geojson_coords(a);
  auto pb = extract_geojson_coords(b);
  if (pa.empty() || pb.empty()) return std::nullopt;
  // Only when each side flattens to exactly one pair is the great-circle formula used. This also
  // covers, for example, a LineString with a single valid position.
  if (pa.size() == 1 && pb.size() == 1)
    return haversine_km(pa[0].first, pa[0].second, pb[0].first, pb[0].second);
  // Every other case uses planar degrees times 111 km, with no cosine scaling for longitude. A
  // point inside a polygon, or touching edges, gives 0.
  return kKmPerDegree * planar_distance_deg(read_shape(a), read_shape(b));
}

std::optional<double> length_km(const Json& geom) {
  auto p = extract_geojson_coords(geom);
  if (p.size() < 2) return std::nullopt;
  double total = 0;
  // The sum runs over the flattened list from extract_geojson_coords. For multi-part geometries
  // the parts follow one another in that list, and consecutive pairs are taken in its order.
  for (size_t i = 1; i < p.size(); ++i)
    total += haversine_km(p[i - 1].first, p[i - 1].second, p[i].first, p[i].second);
  return total;
}

std::optional<double> area_km2(const Json& geom) {
  auto p = extract_geojson_coords(geom);
  // The three-pair minimum is checked on the flattened pairs, holes included, before the shape is
  // read.
  if (p.size() < 3) return std::nullopt;
  const Shape s = read_shape(geom);
  if (!s.areal()) {
    double slat = 0;
    for (const LatLon& ll : p) slat += ll.first;
    // Any geometry without polygons is treated as one ring of all its pairs, closed last-to-first
    // by ring_area_deg2. For example, a LineString [[0,0],[1,0],[1,1]] gives the pairs
    // (0,0),(0,1),(1,1): 0.5 deg² at mean latitude 1/3.
    return scaled_area_km2(ring_area_deg2(p), slat / double(p.size()));
  }
  double total = 0;
  for (const Polygon& poly : s.polygons) {
    double deg2 = ring_area_deg2(poly.outer);
    double slat = 0;
    size_t n = poly.outer.size();
    for (const LatLon& ll : poly.outer) slat += ll.first;
    for (const Ring& h : poly.holes) {
      // ring_area_deg2 returns an absolute value, so a hole always subtracts, whichever way either
      // ring winds. The hole's vertices also join the mean latitude.
      deg2 -= ring_area_deg2(h);
      n += h.size();
      for (const LatLon& ll : h) slat += ll.first;
    }
    // A polygon whose holes cancel its outer area, or whose result is NaN, adds nothing. The n ==
    // 0 check guards the division for an empty outer ring.
    if (n == 0 || !(deg2 > 0)) continue;
    total += scaled_area_km2(deg2, slat / double(n));
  }
  return total;
}

bool geom_contains_point(const Json& doc, double lat, double lon) {
  // Only polygons count, so a document whose geometry is a Point or a LineString never contains
  // anything.
  return shape_contains_point(doc_shape(doc), lat, lon);
}

bool geom_within_polygon(const Json& doc, const std::vector<LatLon>& polygon) {
  const Json* g = find_geometry(doc);
  // Rings of fewer than three pairs are rejected here, because point_in_ring would report every
  // point as outside them.
  if (!g || polygon.size() < 3) return false;
  auto pts = extract_geojson_coords(*g);
  if (pts.empty()) return false;
  for (const auto& p : pts) {
    if (!point_in_ring(p.first, p.second, polygon)) return false;
  }
  // Vertices alone are not enough: an edge between two inside vertices can leave a concave polygon
  // and come back. segments_cross is strict, so an edge that only touches the boundary still
  // counts as within.
  const auto bounds = edges_from_ring(polygon);
  for (const Segment& e : shape_edges(read_shape(*g))) {
    for (const Segment& b : bounds) {
      if (segments_cross(e, b)) return false;
    }
  }
  return true;
}

namespace {

// The polygon p holds the ring q: every vertex of q inside p, no edge of q
// crossing one of p's, and no hole of p inside q.
bool polygon_holds(const Polygon& p, const std::vector<LatLon>& q,
                   const std::vector<Segment>& q_edges) {
  // point_in_polygon rejects a vertex of q that lies in one of p's holes, as well as one outside
  // p's outer ring.
  for (const auto& v : q) {
    if (!point_in_polygon(v.first, v.second, p)) return false;
  }
  auto crosses = [&](const Ring& ring) {
    for (const Segment& e : edges_from_ring(ring)) {
      for (const Segment& b : q_edges) {
        if (segments_cross(e, b)) return true;
      }
    }
    return false;
  };
  if (crosses(p.outer)) return false;
  for (const Ring& h : p.holes) {
    if (crosses(h)) return false;
    for (const auto& v : h) {
      // A hole vertex inside q means q covers part of the hole, so p does not fully hold q even
      // when q's own vertices and edges pass.
      if (point_in_ring(v.first, v.second, q)) return false;
    }
  }
  return true;
}

}  // namespace

bool geom_contains_polygon(const Json& doc, const std::vector<LatLon>& polygon) {
  // A polygon of one or two pairs is accepted here. edges_from_ring turns two distinct pairs into
  // the segment in both directions.
  if (polygon.empty()) return false;
  const Shape s = doc_shape(doc);
  const auto q_edges = edges_from_ring(polygon);
  for (const Polygon& p : s.polygons) {
    if (polygon_holds(p, polygon, q_edges)) return true;
  }
  return false;
}

bool geom_intersects_polygon(const Json& doc, const std::vector<LatLon>& polygon) {
  const Json* g = find_geometry(doc);
  if (!g) return false;
  auto pts = extract_geojson_coords(*g);
  if (pts.empty()) return false;
  // Cheap vertex tests run first. The document's pairs are tested only against a real ring of
  // three or more pairs, but the polygon's vertices are still tested against the shape below.
  if (polygon.size() >= 3) {
    for (const auto& p : pts) {
      if (point_in_ring(p.first, p.second, polygon)) return true;
    }
  }
  const Shape s = read_shape(*g);
  for (const auto& v : polygon) {
    if (shape_contains_point(s, v.first, v.second)) return true;
  }
  auto doc_edges = shape_edges(s);
  if (doc_edges.empty()) return false;
  auto poly_edges = edges_from_ring(polygon);
  for (const auto& ab : doc_edges) {
    for (const auto& cd : poly_edges) {
      // segments_intersect counts touching and collinear overlap, so a shared boundary point is
      // enough. A document of points only has no edges and has already returned false above.
      if (segments_intersect(ab, cd)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- JSON form

namespace {

// The index order here matches meta_slot and fixes the key order of the JSON output.
constexpr const char* kMetaKeys[6] = {"centroid_lat", "centroid_lon", "bbox_min_lat",
                                      "bbox_min_lon", "bbox_max_lat", "bbox_max_lon"};

// Maps an index to its field. Index 5 and any other value fall to bbox_max_lon.
double* meta_slot(SpatialMeta& m, int i) {
  switch (i) {
    case 0: return &m.centroid_lat;
    case 1: return &m.centroid_lon;
    case 2: return &m.bbox_min_lat;
    case 3: return &m.bbox_min_lon;
    case 4: return &m.bbox_max_lat;
    default: return &m.bbox_max_lon;
  }
}

Result<SpatialMeta> from_array(const Json& v) {
  const auto& a = v.arr();
  SpatialMeta m;
  // Types are checked before the length, so [1,"x"] reports a type error rather than a length
  // error. [1,2,3] passes this loop and then fails with "invalid length 3, expected struct
  // SpatialMeta with 6 elements".
  for (size_t i = 0; i < a.size() && i < 6; ++i) {
    if (!a[i].is_number())
      return Error::json("invalid type: " + json_describe(a[i]) + ", expected f64");
    *meta_slot(m, int(i)) = a[i].number();
  }
  if (a.size() < 6)
    return Error::json("invalid length " + std::to_string(a.size()) +
                       ", expected struct SpatialMeta with 6 elements");
  if (a.size() > 6)
    return Error::json("invalid length " + std::to_string(a.size()) +
                       ", expected fewer elements in array");
  return m;
}

}  // namespace

void spatial_meta_to_json(const SpatialMeta& m, std::string& out) {
  // A copy, because meta_slot needs a non-const SpatialMeta.
  SpatialMeta c = m;
  out.push_back('{');
  for (int i = 0; i < 6; ++i) {
    if (i) out.push_back(',');
    json_escape_to(out, kMetaKeys[i]);
    out.push_back(':');
    json_double_to(out, *meta_slot(c, i));
  }
  out.push_back('}');
}

std::string spatial_meta_to_json(const SpatialMeta& m) {
  std::string out;
  spatial_meta_to_json(m, out);
  return out;
}

Result<SpatialMeta> spatial_meta_from_value(const Json& v) {
  if (v.is_array()) return from_array(v);
  if (!v.is_object())
    return Error::json("invalid type: " + json_describe(v) + ", expected struct SpatialMeta");
  SpatialMeta m;
  for (int i = 0; i < 6; ++i) {
    const Json* f = v.get(kMetaKeys[i]);
    if (!f) return Error::json(std::string("missing field `") + kMetaKeys[i] + "`");
    if (!f->is_number()) {
      return Error::json("invalid type: " + json_describe(*f) + ", expected f64");
    }
    *meta_slot(m, i) = f->number();
  }
  return m;
}

Result<SpatialMeta> spatial_meta_from_json(std::string_view text) {
  auto parsed = Json::parse(text);
  // Parsing the whole text first means invalid JSON fails before the member walk. Arrays and other
  // non-objects go to the value reader.
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return spatial_meta_from_value(*parsed);
  // Walk the members in text order to see repeated keys and report the
  // first problem in document order.
  bool seen[6] = {};
  SpatialMeta m;
  std::optional<Error> err;
  std::string key;
  json_for_each_top_member(text, [&](std::string_view raw, const MemberSpan& s) {
    // Keys are unescaped before comparing, so an escaped spelling still matches. A key that cannot
    // be unescaped is skipped, and the walk continues.
    if (!json_unescape_key(raw, key)) return true;
    for (int i = 0; i < 6; ++i) {
      if (key != kMetaKeys[i]) continue;
      if (seen[i]) {
        err = Error::json(std::string("duplicate field `") + kMetaKeys[i] + "`");
        // Returning false stops the walk, so the first duplicate or bad value in text order is the
        // error reported.
        return false;
      }
      seen[i] = true;
      // Each value is re-parsed from its own text span, which lets the type check report it by
      // itself.
      auto val = Json::parse(text.substr(s.value_begin, s.value_end - s.value_begin));
      if (!val.ok() || !val->is_number()) {
        err = Error::json("invalid type: " +
                          (val.ok() ? json_describe(*val) : std::string("value")) +
                          ", expected f64");
        return false;
      }
      *meta_slot(m, i) = val->number();
    }
    return true;
  });
  if (err) return *err;
  // Missing fields are only checked after a clean walk, and are reported in kMetaKeys order.
  for (int i = 0; i < 6; ++i) {
    if (!seen[i]) return Error::json(std::string("missing field `") + kMetaKeys[i] + "`");
  }
  return m;
}

}  // namespace tolvane::geo
