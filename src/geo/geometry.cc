// GeoJSON geometry functions.
#include "geo/geometry.h"

#include <algorithm>
#include <cmath>

#include "util/json_scan.h"

namespace tolvane::inline geo {

namespace {

// A valid position: an array whose first two members are numbers.
bool read_position(const Json& p, LatLon& out) {
  if (!p.is_array() || p.arr().size() < 2) return false;
  const Json& x = p.arr()[0];
  const Json& y = p.arr()[1];
  if (!x.is_number() || !y.is_number()) return false;
  out = {y.number(), x.number()};
  return true;
}

void append_positions(const Json& v, std::vector<LatLon>& out) {
  if (!v.is_array()) return;
  LatLon ll;
  for (const auto& p : v.arr()) {
    if (read_position(p, ll)) out.push_back(ll);
  }
}

// The geometry's type string and coordinates, or false.
bool type_and_coords(const Json& geom, std::string_view& type, const Json*& coords) {
  const Json* t = geom.get("type");
  const Json* c = geom.get("coordinates");
  if (!t || !t->is_string() || !c) return false;
  type = t->str();
  coords = c;
  return true;
}

bool strictly_opposite(double a, double b) { return (a > 0 && b < 0) || (a < 0 && b > 0); }

// x is the latitude, y the longitude.
double orient(const LatLon& p, const LatLon& q, const LatLon& r) {
  return (r.second - p.second) * (q.first - p.first) - (r.first - p.first) * (q.second - p.second);
}

bool in_box(const LatLon& c, const LatLon& a, const LatLon& b) {
  return std::min(a.first, b.first) <= c.first && c.first <= std::max(a.first, b.first) &&
         std::min(a.second, b.second) <= c.second && c.second <= std::max(a.second, b.second);
}

bool segments_intersect(const Segment& ab, const Segment& cd) {
  const LatLon& a = ab.first;
  const LatLon& b = ab.second;
  const LatLon& c = cd.first;
  const LatLon& d = cd.second;
  double oc = orient(a, b, c), od = orient(a, b, d);
  double oa = orient(c, d, a), ob = orient(c, d, b);
  if (strictly_opposite(oc, od) && strictly_opposite(oa, ob)) return true;
  if (oc == 0 && in_box(c, a, b)) return true;
  if (od == 0 && in_box(d, a, b)) return true;
  if (oa == 0 && in_box(a, c, d)) return true;
  if (ob == 0 && in_box(b, c, d)) return true;
  return false;
}

}  // namespace

std::vector<LatLon> flatten_coord_array(const Json& v) {
  std::vector<LatLon> out;
  append_positions(v, out);
  return out;
}

std::vector<LatLon> extract_geojson_coords(const Json& geom) {
  std::vector<LatLon> out;
  std::string_view type;
  const Json* c = nullptr;
  if (!type_and_coords(geom, type, c)) return out;
  if (type == "Point") {
    LatLon ll;
    if (read_position(*c, ll)) out.push_back(ll);
  } else if (type == "LineString" || type == "MultiPoint") {
    append_positions(*c, out);
  } else if (type == "Polygon" || type == "MultiLineString") {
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
  std::string_view type;
  const Json* c = nullptr;
  if (!type_and_coords(geom, type, c)) return rings;
  if (type == "Polygon") {
    if (c->is_array() && !c->arr().empty()) rings.push_back(flatten_coord_array(c->arr()[0]));
  } else if (type == "MultiPolygon") {
    if (!c->is_array()) return rings;
    for (const auto& poly : c->arr()) {
      if (poly.is_array() && !poly.arr().empty()) rings.push_back(flatten_coord_array(poly.arr()[0]));
    }
  }
  return rings;
}

const Json* find_geometry(const Json& doc) {
  if (!doc.is_object()) return nullptr;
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
  double h = s1 * s1 * (std::cos(lat2 * k) * std::cos(lat1 * k)) + s2 * s2;
  return 2.0 * std::asin(std::sqrt(h)) * kEarthRadiusKm;
}

std::optional<double> distance_km(const Json& a, const Json& b) {
  auto pa = extract_geojson_coords(a);
  auto pb = extract_geojson_coords(b);
  if (pa.empty() || pb.empty()) return std::nullopt;
  if (pa.size() == 1 && pb.size() == 1)
    return haversine_km(pa[0].first, pa[0].second, pb[0].first, pb[0].second);
  double best = INFINITY;
  for (const auto& p : pa) {
    for (const auto& q : pb) {
      double dl = q.first - p.first, dn = q.second - p.second;
      double d = std::sqrt(dl * dl + dn * dn);
      if (d < best) best = d;
    }
  }
  return kKmPerDegree * best;
}

std::optional<double> length_km(const Json& geom) {
  auto p = extract_geojson_coords(geom);
  if (p.size() < 2) return std::nullopt;
  double total = 0;
  for (size_t i = 1; i < p.size(); ++i)
    total += haversine_km(p[i - 1].first, p[i - 1].second, p[i].first, p[i].second);
  return total;
}

std::optional<double> area_km2(const Json& geom) {
  auto p = extract_geojson_coords(geom);
  if (p.size() < 3) return std::nullopt;
  size_t n = p.size();
  double s = 0, slat = 0;
  for (size_t i = 0; i < n; ++i) {
    const LatLon& cur = p[i];
    const LatLon& next = p[(i + 1) % n];
    s = s + cur.second * next.first;
    s = s - cur.first * next.second;
    slat += cur.first;
  }
  double m = slat / double(n);
  return (std::cos(m * kDegToRad) * kKmPerDegree) * ((std::fabs(s) * 0.5) * kKmPerDegree);
}

bool point_in_ring(double lat, double lon, const Ring& r) {
  size_t n = r.size();
  if (n < 3) return false;
  bool inside = false;
  size_t j = n - 1;
  for (size_t i = 0; i < n; ++i) {
    if ((lat < r[i].first) != (lat < r[j].first) &&
        lon < (lat - r[i].first) * (r[j].second - r[i].second) / (r[j].first - r[i].first) +
                  r[i].second)
      inside = !inside;
    j = i;
  }
  return inside;
}

bool geom_contains_point(const Json& doc, double lat, double lon) {
  const Json* g = find_geometry(doc);
  if (!g) return false;
  for (const auto& ring : extract_polygon_rings(*g)) {
    if (point_in_ring(lat, lon, ring)) return true;
  }
  return false;
}

bool geom_within_polygon(const Json& doc, const std::vector<LatLon>& polygon) {
  const Json* g = find_geometry(doc);
  if (!g) return false;
  auto pts = extract_geojson_coords(*g);
  if (pts.empty() || polygon.size() < 3) return false;
  for (const auto& p : pts) {
    if (!point_in_ring(p.first, p.second, polygon)) return false;
  }
  return true;
}

bool geom_contains_polygon(const Json& doc, const std::vector<LatLon>& polygon) {
  const Json* g = find_geometry(doc);
  if (!g || polygon.empty()) return false;
  auto rings = extract_polygon_rings(*g);
  if (rings.empty()) return false;
  for (const auto& v : polygon) {
    bool in_some = false;
    for (const auto& ring : rings) {
      if (point_in_ring(v.first, v.second, ring)) {
        in_some = true;
        break;
      }
    }
    if (!in_some) return false;
  }
  return true;
}

std::vector<Segment> edges_from_coords(const std::vector<LatLon>& c) {
  std::vector<Segment> out;
  for (size_t i = 1; i < c.size(); ++i) out.emplace_back(c[i - 1], c[i]);
  return out;
}

std::vector<Segment> edges_from_ring(const std::vector<LatLon>& ring) {
  std::vector<Segment> out = edges_from_coords(ring);
  if (ring.size() >= 2 && ring.front() != ring.back()) out.emplace_back(ring.back(), ring.front());
  return out;
}

bool geom_intersects_polygon(const Json& doc, const std::vector<LatLon>& polygon) {
  const Json* g = find_geometry(doc);
  if (!g) return false;
  auto pts = extract_geojson_coords(*g);
  if (pts.empty()) return false;
  if (polygon.size() >= 3) {
    for (const auto& p : pts) {
      if (point_in_ring(p.first, p.second, polygon)) return true;
    }
  }
  auto rings = extract_polygon_rings(*g);
  for (const auto& v : polygon) {
    for (const auto& ring : rings) {
      if (point_in_ring(v.first, v.second, ring)) return true;
    }
  }
  auto doc_edges = edges_from_coords(pts);
  if (doc_edges.empty()) return false;
  auto poly_edges = edges_from_ring(polygon);
  for (const auto& ab : doc_edges) {
    for (const auto& cd : poly_edges) {
      if (segments_intersect(ab, cd)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- JSON form

namespace {

constexpr const char* kMetaKeys[6] = {"centroid_lat", "centroid_lon", "bbox_min_lat",
                                      "bbox_min_lon", "bbox_max_lat", "bbox_max_lon"};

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
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return spatial_meta_from_value(*parsed);
  // Walk the members in text order to see repeated keys and report the
  // first problem in document order.
  bool seen[6] = {};
  SpatialMeta m;
  std::optional<Error> err;
  std::string key;
  json_for_each_top_member(text, [&](std::string_view raw, const MemberSpan& s) {
    if (!json_unescape_key(raw, key)) return true;
    for (int i = 0; i < 6; ++i) {
      if (key != kMetaKeys[i]) continue;
      if (seen[i]) {
        err = Error::json(std::string("duplicate field `") + kMetaKeys[i] + "`");
        return false;
      }
      seen[i] = true;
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
  for (int i = 0; i < 6; ++i) {
    if (!seen[i]) return Error::json(std::string("missing field `") + kMetaKeys[i] + "`");
  }
  return m;
}

}  // namespace tolvane::geo
