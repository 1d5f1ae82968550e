"""Spatial conditions through SQL with and without the spatial grid: the same
rows in the same order (ascending node id, so a LIMIT without ORDER BY cuts
the same rows), and ST_DWITHIN against a Python haversine. The fixture has
points across ±180° longitude, near both poles, just inside and just outside
a 1000 km circle at 60° latitude (its east and west edges included), boxes
of far more than 10,000 grid cells, and coordinates of ±1e308."""
import json
import math

import pytest

import tolvane

BIG = "1" + "0" * 308  # 1e308 as a SQL number
RADIUS_KM = 6371.0


def haversine_km(lat1, lon1, lat2, lon2):
    if not all(map(math.isfinite, (lat1, lon1, lat2, lon2))):
        return math.nan  # never within any distance
    k = math.pi / 180
    s1 = math.sin((lon2 - lon1) * k * 0.5)
    s2 = math.sin((lat2 - lat1) * k * 0.5)
    h = s1 * s1 * (math.cos(lat2 * k) * math.cos(lat1 * k)) + s2 * s2
    return 2.0 * math.asin(math.sqrt(h)) * RADIUS_KM


def destination(lat, lon, km, bearing):
    """(lon, lat) at km along the great circle leaving (lat, lon) at bearing."""
    r, b = km / RADIUS_KM, math.radians(bearing)
    p1, l1 = math.radians(lat), math.radians(lon)
    p2 = math.asin(math.sin(p1) * math.cos(r) + math.cos(p1) * math.sin(r) * math.cos(b))
    l2 = l1 + math.atan2(math.sin(b) * math.sin(r) * math.cos(p1),
                         math.cos(r) - math.sin(p1) * math.sin(p2))
    lon2 = (math.degrees(l2) + 540) % 360 - 180
    return [lon2, math.degrees(p2)]


def point(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


def box(lon0, lat0, lon1, lat1):
    return {"type": "Polygon", "coordinates": [[[lon0, lat0], [lon1, lat0], [lon1, lat1],
                                                [lon0, lat1], [lon0, lat0]]]}


# Filed before the grid is built: one small square, so the grid's cells are
# 0.01° wide and the later boxes span millions of cells.
CLUSTER = [point(i * 0.25, j * 0.25) for i in range(5) for j in range(5)]


def later_geometries():
    g = [point(179.95, 10), point(-179.95, 10), point(180, 0), point(-180, 0),
         point(179.99, -0.01), point(10, 89.9), point(-170, 89.95), point(100, -89.99),
         point(0, 90), point(5, 5), point(20, 60)]
    # A 1000 km circle around (60° N, 20° E): points 5 km inside and outside
    # every 5° of bearing, and at its farthest east and west longitudes.
    for bearing in range(0, 360, 5):
        g += [point(*destination(60, 20, km, bearing)) for km in (995, 1005)]
    r = 1000 / RADIUS_KM
    lat_t = math.degrees(math.asin(math.sin(math.radians(60)) / math.cos(r)))
    dlon = math.degrees(math.asin(math.sin(r) / math.cos(math.radians(60))))
    for f in (0.9995, 1.0005):
        g += [point(20 + dlon * f, lat_t), point(20 - dlon * f, lat_t)]
    g += [box(0, 0, 30, 30),                      # 3000 x 3000 cells
          box(-170, -80, 170, 80),                # most of the world
          {"type": "LineString", "coordinates": [[-10, -10], [40, 45]]},
          {"type": "Polygon", "coordinates": [[[4, 4], [6, 4], [5, 6], [4, 4]]]},
          box(170, 5, 179.9, 15),
          point(1e308, -1e308), point(-1e308, 1e308),
          box(-1e308, -1e308, 1e308, 1e308),
          {"type": "Polygon", "coordinates": [[[-1e308, -1e308], [1e308, 1e308],
                                               [1e308, -1e308], [-1e308, -1e308]]]}]
    return g


def build(grid):
    """A database with or without the grid, and its (key, geometry) list."""
    db = tolvane.DB()
    cluster = [("c%d" % i, geom) for i, geom in enumerate(CLUSTER)]
    later = [("p%d" % i, geom) for i, geom in enumerate(later_geometries())]

    def put(docs):
        for key, geom in docs:
            db.put("g/" + key, json.dumps({"_collection": "g", "loc": geom, "n": len(key)}))

    put(cluster)
    if grid:
        assert db.execute("CREATE INDEX ON g USING spatial (loc)") == 1
    put(later)
    db.put("g/none", json.dumps({"_collection": "g", "name": "no geometry"}))
    db.put("h/p", json.dumps({"_collection": "h", "loc": point(5, 5)}))
    return db, cluster + later


@pytest.fixture(scope="module")
def dbs():
    with_grid, docs = build(True)
    without, _ = build(False)
    yield with_grid, without, docs
    with_grid.close()
    without.close()


def centroid(geom):
    c = geom["coordinates"]
    pts = {"Point": lambda: [c], "LineString": lambda: c, "Polygon": lambda: c[0]}[geom["type"]]()
    return (sum(p[1] for p in pts) / len(pts), sum(p[0] for p in pts) / len(pts))


DWITHIN = [("180", "10", "50"), ("-179.99", "0", "30"), ("20", "60", "1000"), ("0", "90", "100"),
           ("10", "89.9", "500"), ("100", "-89.99", "50"), ("0.5", "0.5", "40"), ("5", "5", "0"),
           ("0", "0", "20000"), ("-20", "-60", "3000"), ("0", "0", "-1")]
POINTS = [("5", "5"), ("15", "15"), ("0.5", "0.5"), ("175", "10"), ("0", "85"), (BIG, "0"),
          ("-" + BIG, "-" + BIG), ("200", "100")]
POLYGONS = [
    "POLYGON((-0.1 -0.1, 0.6 -0.1, 0.6 0.6, -0.1 0.6))",
    "POLYGON((170 0, 180 0, 180 20, 170 20))",
    "POLYGON((-1000 -1000, 1000 -1000, 1000 1000, -1000 1000))",  # far larger than the data
    "POLYGON((3 3, 7 3, 5 8))",
    "POLYGON((1 1, 2 2))",
    "POLYGON((-{b} -{b}, {b} -{b}, {b} {b}, -{b} {b}))".format(b=BIG),
    "POLYGON((-{b} -{b}, {b} {b}, {b} -{b}))".format(b=BIG),
]
CONDITIONS = (
    ["ST_DWITHIN(loc, POINT(%s %s), %s)" % q for q in DWITHIN]
    + ["ST_CONTAINS(loc, POINT(%s %s))" % p for p in POINTS]
    + ["%s(loc, %s)" % (fn, poly) for fn in ("ST_WITHIN", "ST_INTERSECTS", "ST_CONTAINS")
       for poly in POLYGONS]
    + ["ST_DISTANCE(loc, POINT(5 5), 600)", "ST_AREA(loc, 1000)", "ST_LENGTH(loc, 100)"])


@pytest.mark.parametrize("cond", CONDITIONS)
def test_grid_gives_the_rows_of_a_scan(dbs, cond):
    with_grid, without, _ = dbs
    for tail in ("", " LIMIT 3", " LIMIT 2 OFFSET 1"):
        sql = "SELECT _key FROM g WHERE %s%s" % (cond, tail)
        got = [h.slug for h in with_grid.query(sql)]
        assert got == [h.slug for h in without.query(sql)], sql
        if not tail:
            full = got
    assert [h.slug for h in with_grid.query(
        "SELECT _key FROM g WHERE %s LIMIT 3" % cond)] == full[:3]


@pytest.mark.parametrize("lon,lat,km", [q for q in DWITHIN])
def test_dwithin_matches_haversine(dbs, lon, lat, km):
    with_grid, without, docs = dbs
    want = sorted("g/" + key for key, geom in docs
                  if haversine_km(*centroid(geom), float(lat), float(lon)) <= float(km))
    sql = "SELECT _key FROM g WHERE ST_DWITHIN(loc, POINT(%s %s), %s)" % (lon, lat, km)
    for db in (with_grid, without):
        assert sorted(h.slug for h in db.query(sql)) == want


@pytest.mark.parametrize("sql", [
    "SELECT _key FROM nosuch WHERE ST_DWITHIN(loc, POINT(5 5), 100)",
    "SELECT _key FROM g WHERE n > 1000000000 AND ST_CONTAINS(loc, POINT(5 5))",
    "SELECT _key FROM g WHERE n > 1000000000 AND ST_WITHIN(loc, POLYGON((3 3, 7 3, 5 8)))",
    "SELECT _key FROM g WHERE n > 1000000000 AND ST_AREA(loc, 1)",
])
def test_emptied_working_set_stays_empty(dbs, sql):
    with_grid, without, _ = dbs
    assert [h.slug for h in with_grid.query(sql)] == []
    assert [h.slug for h in without.query(sql)] == []


def test_later_spatial_step_filters_the_working_set(dbs):
    with_grid, without, _ = dbs
    sql = "SELECT _key FROM g WHERE n = 2 AND ST_DWITHIN(loc, POINT(0.5 0.5), 60)"
    got = [h.slug for h in with_grid.query(sql)]
    assert got == [h.slug for h in without.query(sql)]
    assert got and all(len(s.split("/")[1]) == 2 for s in got)


def test_grid_follows_updates_and_removals():
    """Rows moved by UPDATE (the per-row rewrite), by a put and removed stay
    answered alike with and without the grid."""
    geo = "ST_GeomFromGeoJSON('%s')"
    results = []
    for grid in (False, True):
        db = tolvane.DB()
        db.execute("CREATE TABLE t (loc GEO, n INTEGER)")
        db.execute("INSERT INTO t (_key, loc, n) VALUES " + ", ".join(
            "('k%d', %s, %d)" % (i, geo % json.dumps(point(i, i)), i) for i in range(6)))
        if grid:
            assert db.execute("CREATE INDEX ON t USING spatial (loc)") == 1
        db.execute("UPDATE t SET loc = %s WHERE n = 1" % (geo % json.dumps(point(50, 50))))
        db.execute("UPDATE t SET loc = %s WHERE n = 2" % (geo % json.dumps(box(49, 49, 51, 51))))
        db.put("t/k3", json.dumps({"_collection": "t", "loc": point(50.01, 50), "n": 3}))
        db.remove("t/k4")
        results.append([[h.slug for h in db.query("SELECT _key FROM t WHERE %s" % cond)]
                        for cond in ("ST_DWITHIN(loc, POINT(50 50), 10)",
                                     "ST_DWITHIN(loc, POINT(4 4), 10)",
                                     "ST_DWITHIN(loc, POINT(1 1), 10)",
                                     "ST_CONTAINS(loc, POINT(50.5 50.5))",
                                     "ST_WITHIN(loc, POLYGON((40 40, 60 40, 60 60, 40 60)))")])
        db.close()
    assert results[0] == results[1]
    near_moved, near_removed, near_old, in_box, within = results[1]
    assert {"t/k1", "t/k3"} <= set(near_moved) and not near_removed and not near_old
    assert in_box == ["t/k2"] and "t/k2" in within
