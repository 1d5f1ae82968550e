// GeoJSON geometry functions.
#include <gtest/gtest.h>

#include <cmath>

#include "geo/geometry.h"

using namespace tolvane;

namespace {
// Returns a default Json when parsing fails, after recording a failure that names the text, so a
// broken literal fails its own case instead of stopping the test at a dereference.
Json J(const char* text) {
  auto r = Json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}
// LatLon holds latitude first, the reverse of GeoJSON's [lon, lat] (see the Point test below). The
// ring is open: its first vertex is not repeated at the end.
const std::vector<LatLon> kUnitSquare{{0, 0}, {0, 1}, {1, 1}, {1, 0}};
}  // namespace

// Positions need at least two numbers, and a third is allowed. The type name must match exactly in
// case, and the nesting must fit the type: Point 1, LineString 2, Polygon 3, MultiPolygon 4.
TEST(Geometry, IsGeometryNeedsEveryPositionAtItsTypesDepth) {
  for (const char* yes : {
           R"({"type":"Point","coordinates":[5.32,60.39]})",
           R"({"type":"Point","coordinates":[5,60,12.5],"bbox":[5,60,5,60]})",
           R"({"type":"MultiPoint","coordinates":[[1,2],[3,4]]})",
           R"({"type":"LineString","coordinates":[[1,2],[3,4]]})",
           R"({"type":"MultiLineString","coordinates":[[[1,2],[3,4]],[[5,6]]]})",
           R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})",
           R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,0]]]]})"}) {
    EXPECT_TRUE(is_geometry(J(yes))) << yes;
  }
  // Rejected: a position that is not an object, a missing member, a lower-case type, a one-number
  // or string position, the wrong nesting depth, an empty LineString, a null position, an empty
  // ring, and the collection and Feature types.
  for (const char* no : {
           R"([5.32,60.39])", R"(5)", "\"POINT(1 2)\"", R"(null)", R"({"lat":1,"lon":2})",
           R"({"type":"Point"})", R"({"coordinates":[1,2]})",
           R"({"type":"point","coordinates":[1,2]})",
           R"({"type":"Point","coordinates":[1]})",
           R"({"type":"Point","coordinates":[[1,2]]})",
           R"({"type":"Point","coordinates":["1","2"]})",
           R"({"type":"LineString","coordinates":[]})",
           R"({"type":"LineString","coordinates":[[1,2],null]})",
           R"({"type":"Polygon","coordinates":[[1,2],[3,4]]})",
           R"({"type":"Polygon","coordinates":[[[0,0],[1,0]],[]]})",
           R"({"type":"MultiPolygon","coordinates":[[[0,0],[1,0],[1,1]]]})",
           R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]}]})",
           R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]}})"}) {
    EXPECT_FALSE(is_geometry(J(no))) << no;
  }
}

TEST(Geometry, FindGeometryAndCentroid) {
  Json doc = J(R"({"name":"x","geometry":{"type":"Point","coordinates":[103.8,1.35]}})");
  auto c = extract_centroid(doc);
  ASSERT_TRUE(c);
  // The centroid pair is (lat, lon), so coordinates [103.8, 1.35] give 1.35 first.
  EXPECT_EQ(c->first, 1.35);
  EXPECT_EQ(c->second, 103.8);
  auto m = extract_spatial_meta(doc);
  ASSERT_TRUE(m);
  // A point's bounding box collapses onto its centroid, so all three lat/lon pairs are equal.
  EXPECT_EQ(*m, (SpatialMeta{1.35, 103.8, 1.35, 103.8, 1.35, 103.8}));

  // "geometry" of an unsupported type: another member holding a Point is used,
  // the one whose key sorts first.
  Json d2 = J(R"({"geometry":{"type":"Circle","coordinates":[1,2]},
                  "zz":{"type":"Point","coordinates":[9,9]},
                  "loc":{"type":"Point","coordinates":[5,6]}})");
  const Json* g = find_geometry(d2);
  ASSERT_NE(g, nullptr);
  // Of the two Point members, "loc" sorts before "zz", so [5,6] is used and gives lat 6, lon 5.
  EXPECT_EQ(extract_centroid(d2)->first, 6);
  EXPECT_EQ(extract_centroid(d2)->second, 5);

  // A bare geometry has no geometry.
  EXPECT_EQ(find_geometry(J(R"({"type":"Point","coordinates":[1,2]})")), nullptr);
  // An object with no geometry member gives no centroid, and an array gives no spatial data.
  EXPECT_FALSE(extract_centroid(J(R"({"a":1})")));
  EXPECT_FALSE(extract_spatial_meta(J("[1,2]")));
}

TEST(Geometry, Coordinates) {
  auto p = extract_geojson_coords(J(R"({"type":"Point","coordinates":[1,2,3]})"));
  ASSERT_EQ(p.size(), 1u);
  // The third number (altitude) is dropped, and the pair is swapped to lat, lon.
  EXPECT_EQ(p[0], (LatLon{2, 1}));
  EXPECT_TRUE(extract_geojson_coords(J(R"({"type":"Point","coordinates":[1]})")).empty());
  EXPECT_TRUE(extract_geojson_coords(J(R"({"type":"point","coordinates":[1,2]})")).empty());
  // Bad positions are skipped one by one, not the whole line: [3] and "x" drop out, leaving 2.
  EXPECT_EQ(extract_geojson_coords(J(R"({"type":"LineString","coordinates":[[1,2],[3],"x",[5,6]]})"))
                .size(),
            2u);
  // Every ring is flattened, holes included, with no closing check: 3 + 2 = 5 positions.
  EXPECT_EQ(extract_geojson_coords(
                J(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]],[[0.2,0.2],[0.3,0.3]]]})"))
                .size(),
            5u);
  // The stray number 7 among the polygons is ignored: 3 + 2 = 5.
  EXPECT_EQ(extract_geojson_coords(
                J(R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1]]],[[[5,5],[6,6]]], 7]})"))
                .size(),
            5u);
  auto rings = extract_polygon_rings(
      J(R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1]]],[[[5,5],[6,6]]],[],[3]]})"));
  ASSERT_EQ(rings.size(), 3u);  // [] gives nothing; [3] gives an empty ring
  // rings[1] is the two-position ring of the second polygon.
  EXPECT_EQ(rings[0].size(), 3u);
  EXPECT_EQ(rings[2].size(), 0u);
  EXPECT_EQ(flatten_coord_array(J("[[1,2],[3,4]]")), (std::vector<LatLon>{{2, 1}, {4, 3}}));
  // A value that is not an array flattens to nothing.
  EXPECT_TRUE(flatten_coord_array(J("{}")).empty());
}

TEST(Geometry, Measures) {
  // One degree along the equator: 6371 km × π/180 ≈ 111.195.
  EXPECT_NEAR(haversine_km(0, 0, 0, 1), 111.195, 0.001);
  Json a = J(R"({"type":"Point","coordinates":[0,0]})");
  Json b = J(R"({"type":"Point","coordinates":[1,0]})");
  EXPECT_NEAR(*distance_km(a, b), 111.195, 0.001);
  // Point and LineString: 111 × the least degree distance to the line (here
  // its end).
  Json line = J(R"({"type":"LineString","coordinates":[[3,4],[0,2]]})");
  // This distance is flat, at 111 km per degree, not haversine. The nearest point of the line is
  // its end (lat 2, lon 0), which is 2 degrees away, so the result is 222.
  EXPECT_DOUBLE_EQ(*distance_km(a, line), 111.0 * 2.0);
  EXPECT_FALSE(distance_km(a, J("{}")));
  // A bare coordinate array is not a geometry, so it gives no distance.
  EXPECT_FALSE(distance_km(a, J("[13.4,52.5]")));
  // An areal shape: 0 inside it, else the distance to its nearest edge, holes'
  // edges included.
  Json holed = J(R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]],
                                                    [[4,4],[6,4],[6,6],[4,6],[4,4]]]})");
  auto at = [](double lon, double lat) {
    return Json::object({{"type", Json("Point")},
                         {"coordinates", Json::array({Json(lon), Json(lat)})}});
  };
  // (5,5) is the centre of the hole, 1 degree from each hole edge, so the result is 111. At lat
  // 4.5 it is 0.5 from the hole edge at lat 4, so 55.5.
  EXPECT_DOUBLE_EQ(*distance_km(holed, at(5, 5)), 111.0);
  EXPECT_DOUBLE_EQ(*distance_km(holed, at(5, 4.5)), 55.5);
  EXPECT_EQ(*distance_km(holed, at(2, 2)), 0.0);
  // (5,13) is 3 degrees above the edge at lat 10, giving 333. The nearest corner, (0,10) or
  // (10,10), is √34 ≈ 5.83 degrees away.
  EXPECT_DOUBLE_EQ(*distance_km(holed, at(5, 13)), 333.0);  // the edge, not a vertex
  EXPECT_EQ(*distance_km(at(5, 13), holed), *distance_km(holed, at(5, 13)));
  // A line: its nearest segment.
  EXPECT_DOUBLE_EQ(*distance_km(J(R"({"type":"LineString","coordinates":[[0,0],[10,0]]})"), at(5, 1)),
                   111.0);

  Json poly = J(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})");
  // The mean latitude is taken over all five listed vertices, closing repeat included:
  // (0+0+1+1+0)/5 = 0.4. Width is scaled by cos(mean) × 111, height by 111.
  double expected = (std::cos(0.4 * kDegToRad) * 111.0) * 111.0;
  EXPECT_DOUBLE_EQ(*area_km2(poly), expected);
  EXPECT_NEAR(*area_km2(poly), 12320.70, 0.01);
  EXPECT_FALSE(area_km2(line));
  // A hole is taken out, and each part is scaled at its own mean latitude.
  EXPECT_DOUBLE_EQ(*area_km2(holed), (std::cos(4.4 * kDegToRad) * 111.0) * (96.0 * 111.0));
  Json parts = J(R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,1],[0,0]]],
                                                         [[[0,60],[2,60],[2,61],[0,60]]]]})");
  // The triangle covers 1 square degree (base 2, height 1). Its mean latitude is (60+60+61+60)/4 =
  // 60.25.
  EXPECT_DOUBLE_EQ(*area_km2(parts),
                   expected + (std::cos(60.25 * kDegToRad) * 111.0) * (1.0 * 111.0));

  // A one-position line has no segment, so it has no length.
  EXPECT_FALSE(length_km(J(R"({"type":"LineString","coordinates":[[0,0]]})")));
  EXPECT_NEAR(*length_km(J(R"({"type":"LineString","coordinates":[[0,0],[1,0]]})")), 111.195, 0.001);
  // The gap between the lines of a MultiLineString counts.
  Json mls = J(R"({"type":"MultiLineString","coordinates":[[[0,0],[1,0]],[[2,0],[3,0]]]})");
  // The segments 0→1, the gap 1→2, and 2→3 add up to 3 degrees.
  EXPECT_NEAR(*length_km(mls), 3 * haversine_km(0, 0, 0, 1), 1e-9);
}

TEST(Geometry, Predicates) {
  Json holed = J(R"({"g":{"type":"Polygon","coordinates":[
      [[0,0],[10,0],[10,10],[0,10],[0,0]],
      [[4,4],[6,4],[6,6],[4,6],[4,4]]]}})");
  EXPECT_FALSE(geom_contains_point(holed, 5, 5));  // inside the hole
  EXPECT_TRUE(geom_contains_point(holed, 1, 1));
  EXPECT_FALSE(geom_contains_point(holed, 11, 5));
  Json multi = J(R"({"g":{"type":"MultiPolygon","coordinates":[
      [[[0,0],[1,0],[1,1],[0,1]]], [[[20,20],[21,20],[21,21],[20,21]]]]}})");
  EXPECT_TRUE(geom_contains_point(multi, 20.5, 20.5));
  EXPECT_FALSE(geom_contains_point(multi, 10, 10));
  // A Point encloses no area, so it contains nothing, not even its own position.
  EXPECT_FALSE(geom_contains_point(J(R"({"g":{"type":"Point","coordinates":[0,0]}})"), 0, 0));

  Json pt = J(R"({"g":{"type":"Point","coordinates":[0.5,0.5]}})");
  EXPECT_TRUE(geom_within_polygon(pt, kUnitSquare));
  // Two vertices do not make a polygon, so the result is false.
  EXPECT_FALSE(geom_within_polygon(pt, {{0, 0}, {1, 1}}));  // two pairs
  EXPECT_FALSE(geom_within_polygon(J(R"({"g":{"type":"Point","coordinates":[2,2]}})"), kUnitSquare));

  // The triangle lies in the outer ring, clear of the hole.
  EXPECT_TRUE(geom_contains_polygon(holed, {{1, 1}, {2, 2}, {1, 2}}));
  // Around the hole, or with an edge across it: the hole is not the shape's.
  EXPECT_FALSE(geom_contains_polygon(holed, {{3, 3}, {3, 7}, {7, 7}, {7, 3}}));
  // Every vertex lies outside the hole, yet the edge from (3,5) to (7,5.1) runs through it.
  EXPECT_FALSE(geom_contains_polygon(holed, {{3, 5}, {7, 5.1}, {7, 4.9}}));
  // The triangle lies wholly inside the hole.
  EXPECT_FALSE(geom_contains_polygon(holed, {{4.5, 4.5}, {4.5, 5.5}, {5.5, 5.5}}));
  // Vertices in two parts: the gap between them is not contained.
  EXPECT_FALSE(geom_contains_polygon(J(R"({"g":{"type":"MultiPolygon","coordinates":[
      [[[0,0],[1,0],[1,1],[0,1]]], [[[2,0],[3,0],[3,1],[2,1]]]]}})"),
                                     {{0.5, 0.5}, {0.5, 2.5}, {0.6, 2.5}}));
  // An empty polygon, one vertex outside, or a Point geometry all give false.
  EXPECT_FALSE(geom_contains_polygon(holed, {}));
  EXPECT_FALSE(geom_contains_polygon(holed, {{1, 1}, {20, 2}}));
  EXPECT_FALSE(geom_contains_polygon(pt, {{0.5, 0.5}}));

  // A line crossing a polygon edge without a vertex inside.
  Json crossing = J(R"({"g":{"type":"LineString","coordinates":[[-1,0.5],[2,0.5]]}})");
  EXPECT_TRUE(geom_intersects_polygon(crossing, kUnitSquare));
  // A line endpoint exactly on a polygon edge.
  Json touching = J(R"({"g":{"type":"LineString","coordinates":[[1,0.5],[3,0.5]]}})");
  EXPECT_TRUE(geom_intersects_polygon(touching, kUnitSquare));
  Json away = J(R"({"g":{"type":"LineString","coordinates":[[3,3],[4,4]]}})");
  EXPECT_FALSE(geom_intersects_polygon(away, kUnitSquare));
  // A point inside the square intersects it.
  EXPECT_TRUE(geom_intersects_polygon(pt, kUnitSquare));
  // A polygon vertex inside a ring of the geometry.
  EXPECT_TRUE(geom_intersects_polygon(holed, {{1, 1}, {50, 50}, {50, 60}}));
  // A polygon inside the hole touches nothing.
  EXPECT_FALSE(geom_intersects_polygon(holed, {{4.5, 4.5}, {4.5, 5.5}, {5.5, 5.5}}));
  // Nothing joins the parts of a MultiLineString: the gap between its lines
  // crosses no polygon.
  Json two_lines = J(R"({"g":{"type":"MultiLineString","coordinates":[[[-2,0],[-1,0]],[[3,0],[3,1]]]}})");
  // The line segments lie at lat 0, lon −2..−1 and lat 0..1, lon 3. A segment joining them would
  // cross the polygon between lon 0.5 and 1.
  EXPECT_FALSE(geom_intersects_polygon(two_lines, {{-0.5, 0.5}, {0.5, 0.5}, {0.5, 1}, {-0.5, 1}}));
  // Within: every vertex inside is not enough when an edge leaves a concave
  // polygon.
  const std::vector<LatLon> notch{{0, 0}, {0, 4}, {4, 4}, {4, 3}, {1, 2}, {4, 1}, {4, 0}};
  // The notch cuts in from lat 4 down to lat 2 at lon 1 and runs back out to lat 4 at lon 3. Along
  // lat 0.5 the line stays inside. Along lat 3.5 both ends are inside, but the line crosses the
  // notch.
  EXPECT_TRUE(geom_within_polygon(J(R"({"g":{"type":"LineString","coordinates":[[0.5,0.5],[3.5,0.5]]}})"), notch));
  EXPECT_FALSE(geom_within_polygon(J(R"({"g":{"type":"LineString","coordinates":[[0.5,3.5],[3.5,3.5]]}})"), notch));
  // A document with no geometry intersects nothing.
  EXPECT_FALSE(geom_intersects_polygon(J("{}"), kUnitSquare));
  // A single point and a far polygon: no segments, false.
  EXPECT_FALSE(geom_intersects_polygon(J(R"({"g":{"type":"Point","coordinates":[9,9]}})"), kUnitSquare));
}

TEST(Geometry, Edges) {
  std::vector<LatLon> tri{{0, 0}, {0, 1}, {1, 1}};
  // A ring is closed by an extra edge back to its start, while a plain coordinate list is not: 3
  // edges against 2.
  EXPECT_EQ(edges_from_ring(tri).size(), 3u);
  EXPECT_EQ(edges_from_coords(tri).size(), 2u);
  std::vector<LatLon> closed{{0, 0}, {0, 1}, {1, 1}, {0, 0}};
  // A repeated closing vertex adds no zero-length edge, so there are still 3 edges. A single
  // vertex gives no edges.
  EXPECT_EQ(edges_from_ring(closed).size(), 3u);
  EXPECT_TRUE(edges_from_ring({{0, 0}}).empty());
}

TEST(Geometry, SpatialMetaJson) {
  SpatialMeta m{1.5, 2, 3, 4, 5, 6.25};
  std::string t = spatial_meta_to_json(m);
  // Fields come out in a fixed order, and whole numbers are written with ".0".
  EXPECT_EQ(t,
            "{\"centroid_lat\":1.5,\"centroid_lon\":2.0,\"bbox_min_lat\":3.0,\"bbox_min_lon\":4.0,"
            "\"bbox_max_lat\":5.0,\"bbox_max_lon\":6.25}");
  auto back = spatial_meta_from_json(t);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);

  // An array of six numbers maps onto the fields in declaration order.
  auto arr = spatial_meta_from_json("[1,2,3,4,5,6]");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(*arr, (SpatialMeta{1, 2, 3, 4, 5, 6}));

  // Fields may come in any order, and unknown members such as "x" are ignored.
  auto shuffled = spatial_meta_from_json(
      R"({"bbox_max_lon":6,"x":[1],"centroid_lon":2,"bbox_min_lat":3,"centroid_lat":1,"bbox_min_lon":4,"bbox_max_lat":5})");
  ASSERT_TRUE(shuffled.ok());
  EXPECT_EQ(*shuffled, (SpatialMeta{1, 2, 3, 4, 5, 6}));

  auto missing = spatial_meta_from_json(
      R"({"centroid_lat":1,"centroid_lon":2,"bbox_min_lat":3,"bbox_min_lon":4,"bbox_max_lat":5})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "missing field `bbox_max_lon`");
  // A repeated field is an error even when both copies hold the same value.
  auto dup = spatial_meta_from_json(
      R"({"centroid_lat":1,"centroid_lat":1,"centroid_lon":2,"bbox_min_lat":3,"bbox_min_lon":4,"bbox_max_lat":5,"bbox_max_lon":6})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text, "duplicate field `centroid_lat`");
  auto short_arr = spatial_meta_from_json("[1,2,3]");
  ASSERT_FALSE(short_arr.ok());
  EXPECT_EQ(short_arr.error().text, "invalid length 3, expected struct SpatialMeta with 6 elements");
  // Seven elements are refused, just as three are.
  EXPECT_FALSE(spatial_meta_from_json("[1,2,3,4,5,6,7]").ok());
  auto bad = spatial_meta_from_json("[1,2,\"x\",4,5,6]");
  ASSERT_FALSE(bad.ok());
  // The element error names the offending value and the expected type.
  EXPECT_EQ(bad.error().text, "invalid type: string \"x\", expected f64");
  auto wrong = spatial_meta_from_json("\"x\"");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text, "invalid type: string \"x\", expected struct SpatialMeta");
  // Malformed JSON fails.
  EXPECT_FALSE(spatial_meta_from_json("{").ok());
  // The same fields can be read from an already-parsed value.
  EXPECT_TRUE(spatial_meta_from_value(Json::parse(t).value()).ok());
}
