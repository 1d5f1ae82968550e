// Spatial grid and the distance candidate boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <ranges>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "geo/dwithin_box.h"
#include "geo/geometry.h"
#include "geo/spatial_grid.h"

using namespace tolvane;

namespace {

using Ids = std::vector<uint64_t>;
constexpr double kBig = 1e308;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SpatialMeta point(double lat, double lon) { return {lat, lon, lat, lon, lat, lon}; }
SpatialMeta box(double lat0, double lon0, double lat1, double lon1) {
  return {(lat0 + lat1) / 2, (lon0 + lon1) / 2, lat0, lon0, lat1, lon1};
}

bool is_sorted_unique(const Ids& v) {
  return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end();
}
bool has(const Ids& v, uint64_t id) { return std::binary_search(v.begin(), v.end(), id); }

// Exact answers over the filed boxes, by brute force.
struct Reference {
  absl::flat_hash_map<uint64_t, SpatialMeta> metas;

  Ids box(double a, double b, double c, double d) const {
    Ids out;
    for (const auto& [id, m] : metas)
      if (m.bbox_max_lat >= a && m.bbox_min_lat <= c && m.bbox_max_lon >= b && m.bbox_min_lon <= d)
        out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }
  Ids point(double lat, double lon) const { return box(lat, lon, lat, lon); }
  Ids within_km(double lat, double lon, double km) const {
    Ids out;
    for (const auto& [id, m] : metas)
      if (haversine_km(m.centroid_lat, m.centroid_lon, lat, lon) <= km) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Point reached from (lat, lon) going `km` along `bearing` (degrees), with the
// longitude brought into [-180, 180].
LatLon destination(double lat, double lon, double bearing, double km) {
  double p1 = lat * kDegToRad, t = bearing * kDegToRad, d = km / kEarthRadiusKm;
  double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(t));
  double l2 = lon * kDegToRad +
              std::atan2(std::sin(t) * std::sin(d) * std::cos(p1),
                         std::cos(d) - std::sin(p1) * std::sin(p2));
  double lon2 = std::remainder(l2 / kDegToRad, 360.0);
  return {p2 / kDegToRad, lon2};
}

bool in_boxes(const DWithinBoxes& bs, double lat, double lon) {
  for (const GeoBox& b : bs)
    if (b.min_lat <= lat && lat <= b.max_lat && b.min_lon <= lon && lon <= b.max_lon) return true;
  return false;
}

}  // namespace

TEST(SpatialGrid, CellIndexSaturatesAndFilingRangeNeverOverflows) {
  struct Case {
    double v, cell;
    int32_t want;
  };
  const Case cases[] = {
      {1.0, 0.001, 1000},         {2.0, 0.001, 2000},   {-0.0005, 0.001, -1},
      {kBig, 0.001, INT32_MAX},   {-kBig, 0.001, INT32_MIN}, {kInf, 1.0, INT32_MAX},
      {-kInf, 1.0, INT32_MIN},    {kNaN, 1.0, 0},       {3e9, 1.0, INT32_MAX},
      {-3e9, 1.0, INT32_MIN},     {2147483646.5, 1.0, 2147483646},
  };
  for (const Case& c : cases) EXPECT_EQ(cell_index(c.v, c.cell), c.want) << c.v << " / " << c.cell;

  // 2^32 x 2^32 saturated cells: a product taken in 64 bits would wrap to 0.
  EXPECT_FALSE(filing_range(box(-kBig, -kBig, kBig, kBig), 0.001));
  EXPECT_FALSE(filing_range(box(-kBig, 0, kBig, 0), 0.001));
  EXPECT_FALSE(filing_range(box(0, -kBig, 0, kBig), 0.001));
  // Exactly kMaxCellsPerBox cells are still filed in cells; one row more is not.
  auto r = filing_range(box(0, 0, 99.5, 99.5), 1.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lat_count() * r->lon_count(), kMaxCellsPerBox);
  EXPECT_FALSE(filing_range(box(0, 0, 100, 99.5), 1.0));
  // A point far away is one saturated cell.
  EXPECT_EQ(filing_range(point(kBig, -kBig), 0.001),
            (CellRange{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN}));
}

TEST(SpatialGrid, BuildChoosesTheCellSize) {
  SpatialGrid empty = SpatialGrid::build({});
  EXPECT_EQ(empty.cell_size(), 0.01);
  EXPECT_TRUE(empty.query_box(-90, -180, 90, 180).empty());
  EXPECT_TRUE(empty.query_point(0, 0).empty());
  EXPECT_TRUE(empty.query_dwithin(0, 0, 1e6).empty());

  std::vector<SpatialGrid::Item> one{{7, point(1.0, 2.0)}};
  SpatialGrid g = SpatialGrid::build(one);
  EXPECT_EQ(g.cell_size(), 0.001);
  EXPECT_EQ(filing_range(one[0].second, g.cell_size()), (CellRange{1000, 1000, 2000, 2000}));
  EXPECT_EQ(g.query_point(1.0, 2.0), Ids{7});
  EXPECT_EQ(g.occupied_cells(), 1u);

  std::vector<SpatialGrid::Item> ten{{1, box(0, 0, 4, 1)}, {2, box(6, 0.5, 10, 2)}};
  EXPECT_DOUBLE_EQ(SpatialGrid::build(ten).cell_size(), 0.1);

  // A few coordinates far off the globe do not stretch the cells so far that
  // every node shares one cell.
  std::vector<SpatialGrid::Item> wild{{6, box(kNaN, kNaN, kNaN, kNaN)},
                                      {1, point(kBig, kBig)}, {2, point(-kBig, -kBig)},
                                      {3, point(10, 10)},     {4, point(40, 40)},
                                      {5, point(kInf, kNaN)}};
  SpatialGrid w = SpatialGrid::build(wild);
  EXPECT_TRUE(std::isfinite(w.cell_size()));
  EXPECT_GT(w.cell_size(), kMinCellSize);  // the NaN box does not hide the extent
  EXPECT_EQ(w.query_box(0, 0, 50, 50), (Ids{3, 4}));
  EXPECT_NE(filing_range(point(10, 10), w.cell_size()), filing_range(point(40, 40), w.cell_size()));

  // An explicit cell size wins; a useless one is ignored.
  EXPECT_EQ(SpatialGrid::build(one, 0.5).cell_size(), 0.5);
  EXPECT_EQ(SpatialGrid::build(one, 0.0).cell_size(), 0.001);
  EXPECT_EQ(SpatialGrid::build(one, kNaN).cell_size(), 0.001);

  // An id given twice keeps its last box only.
  std::vector<SpatialGrid::Item> twice{{1, point(0, 0)}, {2, point(5, 5)}, {1, point(5, 5)}};
  SpatialGrid t = SpatialGrid::build(twice);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.query_point(0, 0).empty());
  EXPECT_EQ(t.query_point(5, 5), (Ids{1, 2}));
}

TEST(SpatialGrid, QueriesOnEdgesRangesAndRemoval) {
  // Cell size 1: box 1 spans cells (0..2, 0..2), box 2 touches it along lat 3.
  std::vector<SpatialGrid::Item> items{
      {1, box(0.5, 0.5, 2.5, 2.5)}, {2, box(3.0, 0.0, 3.5, 1.0)}, {3, point(2.5, 2.5)}};
  SpatialGrid g = SpatialGrid::build(items, 1.0);

  struct BoxCase {
    double a, b, c, d;
    Ids want;
  };
  const BoxCase boxes[] = {
      {2.5, 2.5, 2.9, 2.9, {1, 3}},     // touches box 1's corner and the point
      {3.0, 0.0, 3.0, 0.0, {2}},        // a corner of box 2
      {2.6, 0.0, 3.0, 0.2, {2}},        // along box 2's lower edge
      {0.0, 0.0, 10.0, 10.0, {1, 2, 3}},  // box 1 lies in 9 cells, returned once
      {5.0, 5.0, 6.0, 6.0, {}},
      {2.0, 0.0, 0.5, 3.0, {}},         // max lat in a lower cell than min lat
      {0.0, 3.0, 3.0, 0.5, {}},         // likewise for longitude
  };
  for (const BoxCase& q : boxes) {
    Ids got = g.query_box(q.a, q.b, q.c, q.d);
    EXPECT_EQ(got, q.want) << q.a << "," << q.b << " " << q.c << "," << q.d;
  }

  struct PointCase {
    double lat, lon;
    Ids want;
  };
  const PointCase points[] = {
      {2.5, 2.5, {1, 3}},  // on box 1's corner
      {0.5, 1.0, {1}},     // on box 1's edge
      {3.0, 1.0, {2}},     // box 2's corner, box 1 is below
      {1.0, 1.0, {1}},
      {2.75, 2.5, {}},
      {kNaN, 1.0, {}},
  };
  for (const PointCase& q : points) EXPECT_EQ(g.query_point(q.lat, q.lon), q.want) << q.lat << "," << q.lon;

  g.remove(1);
  g.remove(1);  // no longer filed: nothing happens
  g.remove(99);
  EXPECT_FALSE(g.contains(1));
  EXPECT_EQ(g.size(), 2u);
  EXPECT_EQ(g.query_box(0, 0, 10, 10), (Ids{2, 3}));
  EXPECT_EQ(g.query_point(1.0, 1.0), Ids{});

  // Refiling moves a node: its old box no longer answers.
  g.insert(3, box(7, 7, 8, 8));
  EXPECT_EQ(g.query_point(2.5, 2.5), Ids{});
  EXPECT_EQ(g.query_point(7.5, 7.5), Ids{3});
  ASSERT_NE(g.find(3), nullptr);
  EXPECT_EQ(*g.find(3), box(7, 7, 8, 8));
  EXPECT_EQ(g.find(1), nullptr);
}

TEST(SpatialGrid, OversizedBoxesAnswerEveryQuery) {
  // Cell size 0.001 from the points; the 1° x 1° box spans about 10^6 cells.
  std::vector<SpatialGrid::Item> items{{1, point(0.0, 0.0)}, {2, point(0.05, 0.05)}};
  SpatialGrid g = SpatialGrid::build(items);
  ASSERT_EQ(g.cell_size(), 0.001);
  g.insert(10, box(10, 10, 11, 11));
  EXPECT_EQ(g.oversized_count(), 1u);
  EXPECT_EQ(g.occupied_cells(), 2u);  // filed in no cell at all

  // Far from the centroid (10.5, 10.5) but inside the box.
  EXPECT_EQ(g.query_point(10.0, 11.0), Ids{10});
  EXPECT_EQ(g.query_point(10.9, 10.1), Ids{10});
  EXPECT_EQ(g.query_box(10.95, 10.95, 12, 12), Ids{10});
  EXPECT_EQ(g.query_box(10.0, 9.0, 10.0, 10.0), Ids{10});  // touches a corner
  EXPECT_EQ(g.query_box(-1, -1, 12, 12), (Ids{1, 2, 10}));
  EXPECT_TRUE(g.query_point(11.01, 10.5).empty());
  EXPECT_TRUE(g.query_box(12, 12, 13, 13).empty());
  // The distance query finds it by its centroid.
  EXPECT_EQ(g.query_dwithin(10.5, 10.5, 1.0), Ids{10});

  // Refiling an oversized node under a small box takes it out of the list.
  g.insert(11, box(20, 20, 25, 25));
  EXPECT_EQ(g.oversized_count(), 2u);
  EXPECT_EQ(g.oversized_ids(), (Ids{10, 11}));
  g.insert(11, point(20, 20));
  EXPECT_EQ(g.oversized_count(), 1u);
  EXPECT_EQ(g.oversized_ids(), Ids{10});
  EXPECT_EQ(g.query_point(20, 20), Ids{11});
  EXPECT_TRUE(g.query_point(21, 21).empty());
  g.remove(11);

  g.remove(10);
  EXPECT_EQ(g.oversized_count(), 0u);
  EXPECT_TRUE(g.oversized_ids().empty());
  EXPECT_TRUE(g.query_point(10.5, 10.5).empty());
  // Refiled small, it is answered from its cells.
  g.insert(10, point(10.5, 10.5));
  EXPECT_EQ(g.oversized_count(), 0u);
  EXPECT_EQ(g.query_point(10.5, 10.5), Ids{10});
  EXPECT_TRUE(g.query_point(10.0, 11.0).empty());
}

TEST(SpatialGrid, HugeCoordinatesAndWholeWorldQueries) {
  // Small cells over a small area, then boxes and points at ±1e308: none of
  // this may file or walk billions of cells.
  std::vector<SpatialGrid::Item> items;
  for (uint64_t i = 0; i < 500; ++i) items.push_back({i, point(0.01 * double(i % 25), 0.01 * double(i / 25))});
  SpatialGrid g = SpatialGrid::build(items, 0.001);
  g.insert(1000, box(-kBig, -kBig, kBig, kBig));
  g.insert(1001, point(kBig, kBig));
  g.insert(1002, point(-kBig, kBig));
  g.insert(1003, box(0, -kBig, 0.001, kBig));
  g.insert(1004, box(-kInf, 1, kInf, 1));
  EXPECT_LE(g.occupied_cells(), 502u);

  Ids all;
  for (uint64_t i = 0; i < 500; ++i) all.push_back(i);
  Ids everything = all;
  for (uint64_t i = 1000; i <= 1004; ++i) everything.push_back(i);

  EXPECT_EQ(g.query_box(-kBig, -kBig, kBig, kBig), everything);
  EXPECT_EQ(g.query_box(-kInf, -kInf, kInf, kInf), everything);
  Ids world = all;
  world.insert(world.end(), {1000, 1003, 1004});
  EXPECT_EQ(g.query_box(-90, -180, 90, 180), world);
  EXPECT_EQ(g.query_point(kBig, kBig), (Ids{1000, 1001}));
  EXPECT_EQ(g.query_point(0.0, 0.0), (Ids{0, 1000, 1003}));
  EXPECT_EQ(g.query_box(kNaN, 0, 1, 1), Ids{});

  // Half the globe: every node on the globe, plus the nodes whose centroid is
  // off the globe or not finite (the distance wraps around for them).
  Ids near = g.query_dwithin(0, 0, 20100);
  for (uint64_t id : all) EXPECT_TRUE(has(near, id)) << id;
  EXPECT_TRUE(has(near, 1001));
  EXPECT_TRUE(has(near, 1002));
  EXPECT_TRUE(has(near, 1004));
  EXPECT_TRUE(g.query_dwithin(0, 0, -1).empty());
  EXPECT_TRUE(g.query_dwithin(0, 0, kNaN).empty());

  for (uint64_t i = 1000; i <= 1004; ++i) g.remove(i);
  EXPECT_EQ(g.query_box(-kBig, -kBig, kBig, kBig), all);
}

TEST(SpatialGrid, DistanceBoxesHoldTheCircle) {
  // Centres across ±180°, near both poles, and high latitudes where the circle
  // reaches furthest east and west away from the centre's latitude.
  struct Case {
    double lat, lon, km;
  };
  const Case cases[] = {
      {60, 0, 1000},    {60, 179, 1000},  {-60, -178, 1000}, {0, 179.9, 50},  {0, -179.9, 50},
      {10, 180, 300},   {-10, -180, 300}, {89.9, 0, 50},     {-89.95, 10, 20}, {80, 120, 1500},
      {45, 45, 0.001},  {0, 0, 0},        {30, -100, 9000},  {0, 0, 20000},    {75, -179.5, 200},
  };
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> bearing(0, 360), frac(0.0, 1.0);
  for (const Case& c : cases) {
    DWithinBoxes bs = dwithin_boxes(c.lat, c.lon, c.km);
    ASSERT_GE(bs.count, 1u);
    for (const GeoBox& b : bs) {
      EXPECT_GE(b.min_lat, -90.0);
      EXPECT_LE(b.max_lat, 90.0);
      EXPECT_GE(b.min_lon, -180.0);
      EXPECT_LE(b.max_lon, 180.0);
    }
    std::vector<LatLon> pts;
    // The easternmost and westernmost points of the circle, just inside it.
    double p = c.lat * kDegToRad, d = c.km / kEarthRadiusKm * (1 - 1e-12);
    bool tangent = std::fabs(std::sin(p)) < std::cos(d) && c.km > 0;
    if (tangent) {
      double lat_t = std::asin(std::sin(p) / std::cos(d)) / kDegToRad;
      double half = std::asin(std::sin(d) / std::cos(p)) / kDegToRad;
      pts.push_back({lat_t, std::remainder(c.lon + half, 360.0)});
      pts.push_back({lat_t, std::remainder(c.lon - half, 360.0)});
    }
    for (int i = 0; i < 2000; ++i) {
      double dist = c.km * (i % 2 ? 1.0 - 1e-9 * frac(rng) : frac(rng));
      pts.push_back(destination(c.lat, c.lon, bearing(rng), dist));
    }
    pts.push_back({c.lat, c.lon});
    // The furthest points the distance formula itself still puts within km:
    // north and south of the centre, and east and west of the tangent points.
    auto furthest = [&](double lat0, double lon0, double dlat, double dlon) {
      double lo = 0, hi = 2 * c.km / kKmPerDegree + 1e-6;
      for (int i = 0; i < 200; ++i) {
        double mid = (lo + hi) / 2;
        if (haversine_km(lat0 + dlat * mid, lon0 + dlon * mid, c.lat, c.lon) <= c.km)
          lo = mid;
        else
          hi = mid;
      }
      double lat = lat0 + dlat * lo, lon = lon0 + dlon * lo;
      if (std::fabs(lat) <= 90) pts.push_back({lat, std::remainder(lon, 360.0)});
    };
    furthest(c.lat, c.lon, 1, 0);
    furthest(c.lat, c.lon, -1, 0);
    if (tangent) {
      furthest(pts[0].first, pts[0].second, 0, 1);
      furthest(pts[1].first, pts[1].second, 0, -1);
    }
    for (auto [lat, lon] : pts) {
      // 180 and -180 are one meridian; a stored point may use either.
      for (double l : {lon, std::fabs(lon) == 180.0 ? -lon : lon}) {
        if (haversine_km(lat, l, c.lat, c.lon) > c.km) continue;
        EXPECT_TRUE(in_boxes(bs, lat, l))
            << "centre " << c.lat << "," << c.lon << " km " << c.km << ": point " << lat << "," << l;
      }
    }
  }

  EXPECT_EQ(dwithin_boxes(0, 0, -1).count, 0u);
  EXPECT_EQ(dwithin_boxes(0, 0, kNaN).count, 0u);
  // A centre off the globe gives the whole world.
  for (auto [lat, lon] : {LatLon{kBig, 0}, LatLon{0, 540}, LatLon{kNaN, 0}}) {
    DWithinBoxes bs = dwithin_boxes(lat, lon, 1);
    ASSERT_EQ(bs.count, 1u);
    EXPECT_EQ(bs.box[0], (GeoBox{-90, -180, 90, 180}));
  }
  // Crossing ±180° splits the range; reaching a pole takes every longitude.
  EXPECT_EQ(dwithin_boxes(0, 179.9, 50).count, 2u);
  EXPECT_EQ(dwithin_boxes(0, -179.9, 50).count, 2u);
  DWithinBoxes polar = dwithin_boxes(89.9, 0, 50);
  ASSERT_EQ(polar.count, 1u);
  EXPECT_EQ(polar.box[0].min_lon, -180.0);
  EXPECT_EQ(polar.box[0].max_lon, 180.0);
  EXPECT_EQ(polar.box[0].max_lat, 90.0);
}

// Random boxes and points, random refiling and removal, against brute force.
// Box and point answers are exact (the stored boxes are tested); distance
// answers hold every node whose centroid is within the distance.
TEST(SpatialGrid, MatchesBruteForce) {
  std::mt19937_64 rng(2026);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto uni = [&](double lo, double hi) { return lo + (hi - lo) * u(rng); };
  // Coordinates: mostly a cluster, some near ±180° and the poles, a few off
  // the globe.
  auto coord = [&]() -> LatLon {
    double k = u(rng);
    if (k < 0.5) return {uni(40, 42), uni(10, 12)};
    if (k < 0.7) return {uni(-60, 60), u(rng) < 0.5 ? uni(179, 180) : uni(-180, -179)};
    if (k < 0.85) return {u(rng) < 0.5 ? uni(88, 90) : uni(-90, -88), uni(-180, 180)};
    if (k < 0.97) return {uni(-90, 90), uni(-180, 180)};
    return {uni(-1, 1) * kBig, k < 0.985 ? uni(-540, 540) : -kBig};
  };
  auto meta = [&]() {
    auto [lat, lon] = coord();
    double k = u(rng);
    if (k < 0.6) return point(lat, lon);
    double h = k < 0.9 ? uni(0, 0.2) : k < 0.98 ? uni(0, 20) : uni(0, 200);
    double w = k < 0.9 ? uni(0, 0.2) : k < 0.98 ? uni(0, 20) : uni(0, 200);
    SpatialMeta m = box(lat, lon, lat + h, lon + w);
    // Centroids are means of vertices: anywhere inside the box.
    m.centroid_lat = lat + h * u(rng);
    m.centroid_lon = lon + w * u(rng);
    return m;
  };

  std::vector<SpatialGrid::Item> items;
  for (uint64_t i = 0; i < 1500; ++i) items.push_back({i, meta()});
  SpatialGrid g = SpatialGrid::build(items);
  Reference ref;
  for (const auto& [id, m] : items) ref.metas[id] = m;

  auto check = [&](int round) {
    for (int q = 0; q < 60; ++q) {
      auto [lat, lon] = coord();
      double h = uni(0, q % 3 == 0 ? 50 : 2), w = uni(0, q % 3 == 0 ? 90 : 2);
      Ids got = g.query_box(lat, lon, lat + h, lon + w);
      EXPECT_EQ(got, ref.box(lat, lon, lat + h, lon + w)) << "round " << round;

      // Points on stored corners and inside stored boxes, and anywhere.
      auto it = ref.metas.begin();
      std::advance(it, rng() % ref.metas.size());
      const SpatialMeta& m = it->second;
      for (auto [pl, po] : {LatLon{m.bbox_min_lat, m.bbox_max_lon}, LatLon{m.centroid_lat, m.centroid_lon},
                            coord()}) {
        EXPECT_EQ(g.query_point(pl, po), ref.point(pl, po)) << "round " << round;
      }

      double km = q % 4 == 0 ? uni(500, 3000) : uni(0, 300);
      Ids cand = g.query_dwithin(lat, lon, km);
      EXPECT_TRUE(is_sorted_unique(cand));
      for (uint64_t id : ref.within_km(lat, lon, km))
        EXPECT_TRUE(has(cand, id)) << "round " << round << " id " << id << " centre " << lat << ","
                                   << lon << " km " << km;
      for (uint64_t id : cand) EXPECT_TRUE(ref.metas.contains(id));
    }
    EXPECT_EQ(g.size(), ref.metas.size());
  };

  check(0);
  // Enough removals and refilings to force the lists to be rebuilt a few times.
  for (int round = 1; round <= 4; ++round) {
    for (int op = 0; op < 1500; ++op) {
      uint64_t id = rng() % 2000;
      if (u(rng) < 0.4) {
        g.remove(id);
        ref.metas.erase(id);
      } else {
        SpatialMeta m = meta();
        g.insert(id, m);
        ref.metas[id] = m;
      }
    }
    check(round);
  }
}

// A cell holding most nodes: removing and refiling them all stays correct and
// leaves no stale answers.
TEST(SpatialGrid, HotCellChurn) {
  std::vector<SpatialGrid::Item> items;
  for (uint64_t i = 0; i < 5000; ++i) items.push_back({i, point(1.0, 1.0)});
  items.push_back({5000, point(3.0, 3.0)});
  SpatialGrid g = SpatialGrid::build(items);
  for (uint64_t i = 0; i < 5000; i += 2) g.remove(i);
  for (uint64_t i = 1; i < 5000; i += 2) g.insert(i, point(2.0, 2.0));
  EXPECT_TRUE(g.query_point(1.0, 1.0).empty());
  Ids odd;
  for (uint64_t i = 1; i < 5000; i += 2) odd.push_back(i);
  EXPECT_EQ(g.query_point(2.0, 2.0), odd);
  odd.push_back(5000);
  EXPECT_EQ(g.query_box(0, 0, 5, 5), odd);
}

// A build makes each cell's list at its final length, so it leaves no list
// with room to spare (a list grown entry by entry would have freed every
// smaller one on the way); a grid retired into a paced release is empty at
// once and freed over the steps, while a grid built beside it answers as
// one built from scratch.
TEST(SpatialGrid, BuildSizesEveryListAndARetiredGridIsFreedInSteps) {
  std::mt19937_64 rng(55);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<SpatialGrid::Item> items;
  Reference ref;
  for (uint64_t i = 0; i < 5000; ++i) {
    // A crowded cell, boxes over several cells, and points anywhere.
    const double k = u(rng);
    SpatialMeta m = k < 0.3   ? point(41 + u(rng) * 0.01, 11 + u(rng) * 0.01)
                    : k < 0.5 ? box(u(rng) * 10, u(rng) * 10, 10 + u(rng) * 5, 10 + u(rng) * 5)
                              : point(u(rng) * 180 - 90, u(rng) * 360 - 180);
    items.push_back({i, m});
    ref.metas[i] = m;
  }
  SpatialGrid old = SpatialGrid::build(items);
  EXPECT_GT(old.occupied_cells(), 100u);
  EXPECT_EQ(old.spare_list_room(), 0u);

  PacedRelease release;
  old.retire(release);
  EXPECT_TRUE(old.empty());
  EXPECT_EQ(old.occupied_cells(), 0u);
  EXPECT_TRUE(old.query_box(-90, -180, 90, 180).empty());
  EXPECT_FALSE(release.empty());

  SpatialGrid fresh = SpatialGrid::build(items);
  size_t steps = 0;
  for (bool done = false; !done; ++steps) {
    ASSERT_LT(steps, 1000u);
    done = release.step(size_t(16) << 10);
    const double lat = u(rng) * 170 - 85, lon = u(rng) * 340 - 170;
    EXPECT_EQ(fresh.query_box(lat, lon, lat + 20, lon + 20), ref.box(lat, lon, lat + 20, lon + 20));
  }
  EXPECT_GT(steps, 10u);
  EXPECT_TRUE(release.empty());
  EXPECT_EQ(fresh.query_box(-90, -180, 90, 180), ref.box(-90, -180, 90, 180));
}

// Removals and refilings (under the same cell, to another cell, into and out
// of the oversized and wild lists) start sweeps of the lists, which go a few
// entries per write: at the start of each, through it and at its end, every
// query answers as brute force does, and the lists hold exactly the live
// entries and the stale ones counted (no live entry lost, no stale one
// dropped twice or kept uncounted); a sweep spans many writes and drops the
// stale entries that were there when it started.
TEST(SpatialGrid, SweepDropsStaleEntriesInStepsAndKeepsEveryLiveOne) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto meta = [&]() {
    const double k = u(rng);
    if (k < 0.35) return point(41 + u(rng) * 0.001, 11 + u(rng) * 0.001);  // one hot cell
    if (k < 0.8) return point(u(rng) * 170 - 85, u(rng) * 340 - 170);
    if (k < 0.92) {
      const double lat = u(rng) * 60, lon = u(rng) * 60;
      return box(lat, lon, lat + u(rng) * 6, lon + u(rng) * 6);  // a few cells
    }
    if (k < 0.97) return box(-80, -170, 80, 170);  // oversized
    return point(95 + u(rng), 200 + u(rng));       // off the globe: wild
  };
  std::vector<SpatialGrid::Item> items;
  Reference ref;
  for (uint64_t i = 0; i < 2000; ++i) {
    items.push_back({i, meta()});
    ref.metas[i] = items.back().second;
  }
  SpatialGrid g = SpatialGrid::build(items);
  auto check = [&](const char* when, size_t op) {
    SCOPED_TRACE(std::string(when) + " at write " + std::to_string(op));
    ASSERT_EQ(g.size(), ref.metas.size());
    ASSERT_EQ(g.list_entries(), g.live_entries() + g.stale_entries());
    ASSERT_EQ(g.query_box(-1e9, -1e9, 1e9, 1e9), ref.box(-1e9, -1e9, 1e9, 1e9));
    for (int q = 0; q < 8; ++q) {
      const double lat = u(rng) * 170 - 85, lon = u(rng) * 340 - 170;
      ASSERT_EQ(g.query_box(lat, lon, lat + 15, lon + 15), ref.box(lat, lon, lat + 15, lon + 15));
    }
    ASSERT_EQ(g.query_point(41.0005, 11.0005), ref.point(41.0005, 11.0005));
    Ids near = g.query_dwithin(41, 11, 50);
    for (uint64_t id : ref.within_km(41, 11, 50)) ASSERT_TRUE(has(near, id)) << id;
    for (uint64_t id : ref.metas | std::views::keys) {
      if (ref.metas.at(id).centroid_lat > 90) {
        ASSERT_TRUE(has(near, id)) << "wild " << id;
      }
    }
  };
  check("built", 0);
  size_t sweeps = 0, longest = 0, run = 0, stale_at_start = 0;
  bool was = false;
  for (size_t op = 0; op < 20000; ++op) {
    const uint64_t id = rng() % 2500;
    const size_t stale_before = g.stale_entries();
    const double k = u(rng);
    if (k < 0.25) {
      g.remove(id);
      ref.metas.erase(id);
    } else if (k < 0.5 && ref.metas.contains(id)) {
      // Refiled under the same cells.
      SpatialMeta m = ref.metas.at(id);
      g.insert(id, m);
    } else {
      SpatialMeta m = meta();
      g.insert(id, m);
      ref.metas[id] = m;
    }
    const size_t stale_now = g.stale_entries();
    const bool now = g.sweeping();
    if (now && !was) {
      ++sweeps;
      stale_at_start = stale_before;
      ASSERT_NO_FATAL_FAILURE(check("a sweep started", op));
    }
    run = now ? run + 1 : 0;
    longest = std::max(longest, run);
    if (was && !now) {
      ASSERT_NO_FATAL_FAILURE(check("a sweep ended", op));
      ASSERT_LT(stale_now, stale_at_start);
    } else if (now && run % 32 == 0) {
      ASSERT_NO_FATAL_FAILURE(check("mid-sweep", op));
    }
    was = now;
  }
  check("at the end", 20000);
  EXPECT_GE(sweeps, 3u);
  EXPECT_GE(longest, 10u);
}

// A grid made with no rows keeps its smallest cells, so points spread over
// the globe fill about one cell each: both the boxes by id and the cells by
// key cross their capacity points while the rows arrive. Each growth goes
// over many inserts (none moves every entry at once), and at its start,
// through it and at its end every filed box is found once under its id, the
// lists hold each live entry once, and the queries answer as brute force
// does; removals and refilings go on meanwhile.
TEST(SpatialGrid, GrowthsGoInStepsAndKeepEveryEntry) {
  std::mt19937_64 rng(91);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  SpatialGrid g;
  Reference ref;
  auto check = [&](const char* when, uint64_t row) {
    SCOPED_TRACE(std::string(when) + " at row " + std::to_string(row));
    ASSERT_EQ(g.size(), ref.metas.size());
    ASSERT_EQ(g.list_entries(), g.live_entries() + g.stale_entries());
    for (const auto& [id, m] : ref.metas) {
      const SpatialMeta* got = g.find(id);
      ASSERT_NE(got, nullptr) << id;
      ASSERT_EQ(*got, m) << id;
    }
    ASSERT_EQ(g.query_box(-90, -180, 90, 180), ref.box(-90, -180, 90, 180));
    for (int q = 0; q < 4; ++q) {
      const double lat = u(rng) * 170 - 85, lon = u(rng) * 340 - 170;
      ASSERT_EQ(g.query_box(lat, lon, lat + 2, lon + 2), ref.box(lat, lon, lat + 2, lon + 2));
      ASSERT_EQ(g.query_box(lat, lon, lat + 0.05, lon + 0.05),
                ref.box(lat, lon, lat + 0.05, lon + 0.05));
    }
  };
  size_t growths = 0, longest = 0, run = 0;
  bool was = false;
  constexpr uint64_t kRows = 40000;
  for (uint64_t row = 0; row < kRows; ++row) {
    const double k = u(rng);
    const uint64_t id = k < 0.1 && row > 0 ? rng() % row : row;
    if (k < 0.05 && row > 0) {
      g.remove(id);
      ref.metas.erase(id);
    } else {
      const SpatialMeta m = point(u(rng) * 170 - 85, u(rng) * 340 - 170);
      g.insert(id, m);
      ref.metas[id] = m;
    }
    const bool now = g.growing();
    run = now ? run + 1 : 0;
    longest = std::max(longest, run);
    if (now && !was) {
      ++growths;
      ASSERT_NO_FATAL_FAILURE(check("a growth started", row));
    } else if (was && !now) {
      ASSERT_NO_FATAL_FAILURE(check("a growth ended", row));
    } else if (now && run % 997 == 0) {
      ASSERT_NO_FATAL_FAILURE(check("mid-growth", row));
    }
    was = now;
  }
  check("at the end", kRows);
  EXPECT_GT(g.occupied_cells(), kRows / 2);
  // Both maps double several times on the way to these sizes.
  EXPECT_GE(growths, 8u);
  EXPECT_GE(longest, 500u);
}
