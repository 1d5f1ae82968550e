"""Polygons with holes, multi-part shapes, lines and their edges against
shapely, in the plane the kilometre measures use: containment in degrees,
distances with 111 km per degree of latitude and of longitude, areas with a
degree of longitude shrunk by the cosine of each polygon's mean latitude (the
mean over its positions as written). Every shape lies away from the
antimeridian and has even integer coordinates, so probe points on edges and
vertices are computed exactly.

A point on a boundary counts as inside a ring exactly when it lies on the
ring's lower-latitude or lower-longitude side, as if moved by a hair towards
higher longitude (and a far smaller hair towards higher latitude); the oracle
moves it so and asks shapely."""
import json
import math

import pytest
import shapely
from shapely.geometry import MultiPoint, Point, shape

import tolvane

KM_PER_DEGREE = 111.0


def rect(lon0, lat0, lon1, lat1):
    return [[lon0, lat0], [lon1, lat0], [lon1, lat1], [lon0, lat1], [lon0, lat0]]


SHAPES = {
    # the reproducer: outer ring 0..10, hole 4..6
    "holed": {"type": "Polygon", "coordinates": [rect(0, 0, 10, 10), rect(4, 4, 6, 6)]},
    "two_holes": {"type": "Polygon",
                  "coordinates": [rect(20, 30, 40, 44), rect(22, 32, 26, 36), rect(30, 38, 36, 42)]},
    # clockwise outer ring, counter-clockwise hole, no closing positions
    "clockwise": {"type": "Polygon",
                  "coordinates": [[[60, 0], [60, 10], [70, 10], [70, 0]],
                                  [[62, 2], [66, 2], [66, 6], [62, 6]]]},
    "multi": {"type": "MultiPolygon",
              "coordinates": [[rect(-100, 40, -90, 50), rect(-96, 44, -94, 46)],
                              [[[-80, 40], [-70, 40], [-76, 48], [-80, 40]]]]},
    "concave": {"type": "Polygon",
                "coordinates": [[[100, -30], [110, -30], [110, -26], [104, -26], [104, -24],
                                 [110, -24], [110, -20], [100, -20], [100, -30]]]},
    "line": {"type": "LineString", "coordinates": [[20, 0], [30, 10], [40, 0]]},
    "lines": {"type": "MultiLineString", "coordinates": [[[50, 0], [54, 0]], [[60, -20], [60, -16]]]},
}
AREAL = [k for k, g in SHAPES.items() if "Polygon" in g["type"]]


def polygons(geom):
    c = geom["coordinates"]
    return {"Polygon": [c], "MultiPolygon": c}.get(geom["type"], [])


def vertices(geom):
    c = geom["coordinates"]
    if geom["type"] == "LineString":
        return c
    if geom["type"] == "MultiLineString":
        return [p for line in c for p in line]
    return [p for poly in polygons(geom) for ring in poly for p in ring]


def probes(geom):
    """Every integer point of the shape's box widened by 2: inside, outside,
    on axis-parallel and slanted edges, and on every vertex."""
    xs = [p[0] for p in vertices(geom)]
    ys = [p[1] for p in vertices(geom)]
    return [(x, y) for x in range(min(xs) - 2, max(xs) + 3)
            for y in range(min(ys) - 2, max(ys) + 3)]


def contains_point(geom, lon, lat):
    s = shape(geom)
    if s.boundary.distance(Point(lon, lat)) > 0:
        return s.contains(Point(lon, lat))
    return s.contains(Point(lon + 1e-7, lat + 1e-11))


def scaled(geom, sx, sy):
    return shapely.transform(shape(geom), lambda xy: xy * [sx, sy])


def km_frame(geom):
    return scaled(geom, KM_PER_DEGREE, KM_PER_DEGREE)


def area_km2(geom):
    total = 0.0
    for poly in polygons(geom):
        lats = [p[1] for ring in poly for p in ring]
        scale = math.cos(math.radians(sum(lats) / len(lats))) * KM_PER_DEGREE
        part = {"type": "Polygon", "coordinates": poly}
        total += scaled(part, scale, KM_PER_DEGREE).area
    return total


def make_db(grid):
    db = tolvane.DB()
    for key, geom in SHAPES.items():
        db.put("g/" + key, json.dumps({"_collection": "g", "loc": geom}))
    db.put("g/bare", json.dumps({"_collection": "g", "loc": [13.4, 52.5]}))
    db.put("g/none", json.dumps({"_collection": "g", "name": "no geometry"}))
    if grid:
        assert db.execute("CREATE INDEX ON g USING spatial (loc)") == 1
    return db


@pytest.fixture(scope="module", params=[False, True], ids=["scan", "grid"])
def db(request):
    d = make_db(request.param)
    yield d
    d.close()


def keys(db, sql):
    return {h.slug.split("/")[1] for h in db.query(sql)}


def test_issue_reproducers(db):
    assert keys(db, "SELECT _key FROM g WHERE ST_CONTAINS(loc, POINT(5 5))") == set()
    assert keys(db, "SELECT _key FROM g WHERE ST_WITHIN(loc, POLYGON((4.5 4.5, 5.5 4.5, 5.5 5.5, "
                    "4.5 5.5)))") == set()
    assert keys(db, "SELECT _key FROM g WHERE ST_CONTAINS(loc, POINT(2 2))") == {"holed"}
    rows = {json.loads(h.payload)["_key"]: json.loads(h.payload)["d"] for h in db.query(
        "SELECT _key, ST_DISTANCE_KM(loc, POINT(5 5)) AS d FROM g WHERE _key = 'holed'")}
    assert rows["holed"] == pytest.approx(111.0, abs=1e-9)
    rows = [json.loads(h.payload)["d"] for h in db.query(
        "SELECT ST_DISTANCE_KM(loc, POINT(2 2)) AS d FROM g WHERE _key = 'holed'")]
    assert rows == [0.0]
    assert "holed" in keys(db, "SELECT _key FROM g WHERE ST_AREA(loc, 1172423)")
    assert "holed" not in keys(db, "SELECT _key FROM g WHERE ST_AREA(loc, 1184207)")


@pytest.mark.parametrize("name", list(SHAPES))
def test_contains_point_matches_shapely(db, name):
    geom = SHAPES[name]
    for lon, lat in probes(geom):
        got = name in keys(db, f"SELECT _key FROM g WHERE ST_CONTAINS(loc, POINT({lon} {lat}))")
        want = "Polygon" in geom["type"] and contains_point(geom, lon, lat)
        assert got == want, (name, lon, lat)


def test_probes_cover_edges_vertices_and_holes():
    holed = shape(SHAPES["holed"])
    pts = [Point(p) for p in probes(SHAPES["holed"])]
    on_boundary = [p for p in pts if holed.boundary.distance(p) == 0]
    assert len(on_boundary) > 40
    assert sum(1 for p in on_boundary if holed.interiors[0].distance(p) == 0) == 8
    assert any(p.coords[0] == (6, 6) for p in on_boundary)  # a vertex of the hole
    multi = shape(SHAPES["multi"])
    assert any(multi.boundary.distance(Point(p)) == 0 and p[0] not in (-80, -70)
               and p[1] != 40 for p in probes(SHAPES["multi"]))  # on a slanted edge


@pytest.mark.parametrize("name", list(SHAPES))
def test_distance_matches_shapely_within_a_metre(db, name):
    frame = km_frame(SHAPES[name])
    for lon, lat in probes(SHAPES[name]):
        rows = [json.loads(h.payload) for h in db.query(
            f"SELECT ST_DISTANCE_KM(loc, POINT({lon} {lat})) AS d FROM g WHERE _key = '{name}'")]
        want = frame.distance(Point(lon * KM_PER_DEGREE, lat * KM_PER_DEGREE))
        assert rows[0]["d"] == pytest.approx(want, abs=0.001), (name, lon, lat)
        assert (rows[0]["d"] == 0) == (want == 0)


@pytest.mark.parametrize("name", AREAL)
def test_area_matches_shapely_within_half_a_percent(db, name):
    want = area_km2(SHAPES[name])
    assert name in keys(db, f"SELECT _key FROM g WHERE ST_AREA(loc, {want * 0.995})")
    assert name not in keys(db, f"SELECT _key FROM g WHERE ST_AREA(loc, {want * 1.005})")


QUERY_POLYGONS = [
    rect(3.5, 3.5, 6.5, 6.5),         # around the hole
    rect(4.5, 4.5, 5.5, 5.5),         # inside the hole
    rect(0.5, 0.5, 3.5, 3.5),         # inside the solid part
    rect(1.5, 4.5, 8.5, 5.5),         # vertices in the solid part, edges across the hole
    rect(-1.5, -1.5, 11.5, 11.5),     # around the whole shape
    # around the whole shape but for a notch from the east across its east edge
    [[-1.5, -1.5], [11.5, -1.5], [11.5, 1.5], [5.5, 1.5], [5.5, 2.5], [11.5, 2.5],
     [11.5, 11.5], [-1.5, 11.5]],
    rect(21.5, 31.5, 26.5, 36.5),     # around one of two holes
    rect(27.5, 31.5, 28.5, 42.5),     # between the two holes
    rect(61.5, 1.5, 66.5, 6.5),       # around the hole of a clockwise ring
    rect(-101.5, 38.5, -88.5, 51.5),  # one part of the multi-polygon
    rect(-101.5, 38.5, -68.5, 51.5),  # both parts
    rect(-89.5, 41.5, -80.5, 43.5),   # the gap between the parts
    rect(-91.5, 41.5, -78.5, 42.5),   # across the gap
    rect(-99.5, 40.5, -97.5, 49.5),   # inside one part, beside its hole
    rect(-79.5, 40.5, -77.5, 41.5),   # inside the triangle
    rect(105.5, -25.5, 109.5, -24.5), # in the notch of the concave polygon
    rect(100.5, -29.5, 109.5, -26.5), # inside its lower arm
    rect(100.5, -29.5, 102.5, -20.5), # inside its spine
    rect(101.5, -29.5, 105.5, -20.5), # across the notch's end
    rect(19.5, -0.5, 40.5, 10.5),     # around the line
    rect(29.5, 8.5, 30.5, 10.5),      # around the line's middle vertex
    rect(55.5, -21.5, 58.5, 1.5),     # the gap between the two lines
    rect(49.5, -21.5, 60.5, 1.5),     # around both lines
]


def polygon_sql(ring):
    return "POLYGON((" + ", ".join(f"{x} {y}" for x, y in ring) + "))"


def test_query_polygons_touch_no_boundary():
    # On a boundary, containment follows the ray-crossing rule rather than
    # shapely's; these polygons keep clear of every shape's boundary.
    for ring in QUERY_POLYGONS:
        q = shapely.Polygon(ring)
        assert q.is_valid
        for geom in SHAPES.values():
            assert not q.boundary.intersects(MultiPoint(vertices(geom)))
            assert not shape(geom).boundary.intersects(MultiPoint(ring))


@pytest.mark.parametrize("fn", ["ST_CONTAINS", "ST_WITHIN", "ST_INTERSECTS"])
def test_polygon_predicates_match_shapely(db, fn):
    relation = {"ST_CONTAINS": lambda s, q: s.contains(q),
                "ST_WITHIN": lambda s, q: s.within(q),
                "ST_INTERSECTS": lambda s, q: s.intersects(q)}[fn]
    seen = set()
    for ring in QUERY_POLYGONS:
        q = shapely.Polygon(ring)
        want = {k for k, g in SHAPES.items() if relation(shape(g), q)}
        assert keys(db, f"SELECT _key FROM g WHERE {fn}(loc, {polygon_sql(ring)})") == want, ring
        seen.add(frozenset(want))
    assert len(seen) > 3  # the table tells shapes apart


def test_no_geometry_gives_no_distance_and_no_match(db):
    rows = {json.loads(h.payload)["_key"]: json.loads(h.payload).get("d", "missing")
            for h in db.query("SELECT _key, ST_DISTANCE_KM(loc, POINT(13.4 52.5)) AS d FROM g")}
    assert rows["bare"] is None and rows["none"] is None
    assert all(isinstance(rows[k], float) for k in SHAPES)
    for cond in ("ST_DISTANCE(loc, POINT(13.4 52.5), 100000)", "ST_AREA(loc, 0)",
                 "ST_CONTAINS(loc, POINT(13.4 52.5))",
                 "ST_INTERSECTS(loc, POLYGON((-180 -90, 180 -90, 180 90, -180 90)))"):
        assert not keys(db, f"SELECT _key FROM g WHERE {cond}") & {"bare", "none"}, cond
