"""Random trials of the ST_ conditions with and without the spatial grid,
against shapely and a haversine: random points, multi-points, lines,
polygons (star-shaped, holed, multi-part) in general position, query
polygons and points; the same answers through puts, removals, COMPACT and
reopen of directory databases; the nearest rows first; and geometries that
are empty or not GeoJSON at all, which match no condition and have no
distance."""
import json
import math
import random

import pytest
from shapely.geometry import Point, Polygon, shape

import tolvane

RADIUS_KM = 6371.0


def haversine_km(lon1, lat1, lon2, lat2):
    k = math.pi / 180
    s1 = math.sin((lon2 - lon1) * k * 0.5)
    s2 = math.sin((lat2 - lat1) * k * 0.5)
    h = s1 * s1 * (math.cos(lat2 * k) * math.cos(lat1 * k)) + s2 * s2
    return 2.0 * math.asin(math.sqrt(h)) * RADIUS_KM


def positions(geom):
    c, t = geom["coordinates"], geom["type"]
    if t == "Point":
        return [c]
    if t in ("MultiPoint", "LineString"):
        return c
    if t in ("MultiLineString", "Polygon"):
        return [p for part in c for p in part]
    return [p for poly in c for ring in poly for p in ring]


def centroid(geom):
    pts = positions(geom)
    return sum(p[0] for p in pts) / len(pts), sum(p[1] for p in pts) / len(pts)


class Shapes:
    def __init__(self, rng):
        self.rng = rng

    def star(self, cx, cy, r, n):
        rng = self.rng
        angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
        return [[round(cx + rng.uniform(0.3, 1) * r * math.cos(a), 4),
                 round(cy + rng.uniform(0.3, 1) * r * math.sin(a), 4)] for a in angles]

    def ring(self, cx, cy, r, n):
        pts = self.star(cx, cy, r, n)
        return pts + [pts[0]]

    def geometry(self):
        """A random valid geometry (shapely's judgement) near the origin."""
        rng = self.rng
        while True:
            t = rng.choice(["Point", "MultiPoint", "LineString", "MultiLineString", "Polygon",
                            "Holed", "MultiPolygon"])
            cx, cy = round(rng.uniform(-20, 20), 4), round(rng.uniform(-20, 20), 4)
            if t == "Point":
                g = {"type": "Point", "coordinates": [cx, cy]}
            elif t == "MultiPoint":
                g = {"type": t, "coordinates": self.star(cx, cy, 5, rng.randrange(1, 5))}
            elif t == "LineString":
                g = {"type": t, "coordinates": self.star(cx, cy, 6, rng.randrange(2, 5))}
            elif t == "MultiLineString":
                g = {"type": t, "coordinates": [self.star(cx, cy, 5, 2),
                                                self.star(cx + 3, cy, 4, 3)]}
            elif t == "Polygon":
                g = {"type": t, "coordinates": [self.ring(cx, cy, 6, rng.randrange(3, 9))]}
            elif t == "Holed":
                outer = [[cx - 6, cy - 6], [cx + 6, cy - 6], [cx + 6, cy + 6], [cx - 6, cy + 6],
                         [cx - 6, cy - 6]]
                g = {"type": "Polygon", "coordinates": [outer, self.ring(cx, cy, 3, 5)]}
            else:
                g = {"type": t, "coordinates": [[self.ring(cx, cy, 3, 5)],
                                                [self.ring(cx + 8, cy, 3, 4)]]}
            if shape(g).is_valid:
                return g


def polygon_sql(ring):
    return "POLYGON((" + ", ".join("%r %r" % (x, y) for x, y in ring) + "))"


def keys(db, sql):
    return sorted(h.slug for h in db.query(sql))


RELATIONS = {"ST_CONTAINS": lambda s, q: s.contains(q), "ST_WITHIN": lambda s, q: s.within(q),
             "ST_INTERSECTS": lambda s, q: s.intersects(q)}


def check(dbs, model, rng, ctx):
    shapes = {slug: shape(g) for slug, g in model.items() if g}
    gen = Shapes(rng)
    for _ in range(12):
        ring = gen.star(rng.uniform(-20, 20), rng.uniform(-20, 20), rng.uniform(1, 15),
                        rng.randrange(3, 8))
        q = Polygon(ring)
        for fn, rel in RELATIONS.items():
            want = sorted(s for s, sh in shapes.items() if rel(sh, q))
            for name, db in dbs.items():
                got = keys(db, "SELECT _key FROM g WHERE %s(loc, %s)" % (fn, polygon_sql(ring)))
                assert got == want, (ctx, name, fn, ring)
    for _ in range(25):
        x, y = round(rng.uniform(-25, 25), 3), round(rng.uniform(-25, 25), 3)
        km = rng.choice([100, 500, 1500])
        inside = sorted(s for s, sh in shapes.items()
                        if sh.geom_type in ("Polygon", "MultiPolygon") and sh.contains(Point(x, y)))
        near = sorted(s for s, g in model.items()
                      if g and haversine_km(*centroid(g), x, y) <= km)
        for name, db in dbs.items():
            assert keys(db, "SELECT _key FROM g WHERE ST_CONTAINS(loc, POINT(%r %r))"
                        % (x, y)) == inside, (ctx, name, x, y)
            assert keys(db, "SELECT _key FROM g WHERE ST_DWITHIN(loc, POINT(%r %r), %r)"
                        % (x, y, km)) == near, (ctx, name, x, y, km)
            # The nearest first: the LIMIT cuts the sorted distances of all rows.
            every = [json.loads(h.payload).get("d") for h in db.query(
                "SELECT ST_DISTANCE_KM(loc, POINT(%r %r)) AS d FROM g" % (x, y))]
            measured = sorted(d for d in every if d is not None)
            want = (measured + [None] * len(every))[:5]
            got = [json.loads(h.payload).get("d") for h in db.query(
                "SELECT ST_DISTANCE_KM(loc, POINT(%r %r)) AS d FROM g "
                "ORDER BY ST_DISTANCE_KM(loc, POINT(%r %r)) ASC LIMIT 5" % (x, y, x, y))]
            assert got == want, (ctx, name, x, y)
            # A point shape's distance is the great-circle one.
            for h in db.query("SELECT _id, ST_DISTANCE_KM(loc, POINT(%r %r)) AS d FROM g "
                              "WHERE _key IN ('p0', 'p1', 'p2')" % (x, y)):
                r = json.loads(h.payload)
                g = model.get(r["_id"])
                if g and g["type"] == "Point":
                    assert r["d"] == pytest.approx(haversine_km(*g["coordinates"], x, y),
                                                   rel=1e-9, abs=1e-9), (ctx, r)


def test_scan_and_grid_follow_writes_compaction_and_reopen(tmp_path):
    rng = random.Random(11)
    gen = Shapes(rng)
    dirs = {"scan": tmp_path / "scan", "grid": tmp_path / "grid"}
    dbs = {name: tolvane.DB(str(d)) for name, d in dirs.items()}
    for db in dbs.values():
        db.execute("SET WAL_SYNC = os")
    assert dbs["grid"].execute("CREATE INDEX ON g USING spatial (loc)") == 1
    model = {}
    for step in range(8):
        for _ in range(30):
            slug = rng.choice(["g/p%d" % rng.randrange(3), "g/%d" % rng.randrange(80)])
            if rng.random() < 0.75:
                g = gen.geometry() if rng.random() < 0.9 else None
                doc = {"_collection": "g"}
                if g:
                    doc["loc"] = g
                for db in dbs.values():
                    db.put(slug, json.dumps(doc))
                model[slug] = g
            else:
                for db in dbs.values():
                    db.remove(slug)
                model.pop(slug, None)
        check(dbs, model, rng, "step %d" % step)
        if step % 2 == 1:
            # Every other reopen replays writes logged after a COMPACT.
            for db in dbs.values():
                if step % 4 == 1:
                    db.execute("COMPACT")
                db.close()
            dbs = {name: tolvane.DB(str(d)) for name, d in dirs.items()}
            check(dbs, model, rng, "reopened after step %d" % step)
    for db in dbs.values():
        db.close()


NOT_GEOMETRIES = {
    "empty_polygon": {"type": "Polygon", "coordinates": []},
    "empty_ring": {"type": "Polygon", "coordinates": [[]]},
    "empty_point": {"type": "Point", "coordinates": []},
    "one_number": {"type": "Point", "coordinates": [1]},
    "empty_line": {"type": "LineString", "coordinates": []},
    "empty_multipoint": {"type": "MultiPoint", "coordinates": []},
    "empty_multipolygon": {"type": "MultiPolygon", "coordinates": []},
    "text_numbers": {"type": "Point", "coordinates": ["1", "1"]},
    "null_positions": {"type": "Point", "coordinates": None},
    "collection": {"type": "GeometryCollection",
                   "geometries": [{"type": "Point", "coordinates": [1, 1]}]},
    "feature": {"type": "Feature", "geometry": {"type": "Point", "coordinates": [1, 1]}},
    "unknown_type": {"type": "Circle", "coordinates": [1, 1]},
    "bare_pair": [1, 1],
}
ALL_CONDITIONS = [
    "ST_DWITHIN(loc, POINT(1 1), 10000)", "ST_CONTAINS(loc, POINT(1 1))",
    "ST_INTERSECTS(loc, POLYGON((-5 -5, 5 -5, 5 5, -5 5)))",
    "ST_WITHIN(loc, POLYGON((-5 -5, 5 -5, 5 5, -5 5)))",
    "ST_CONTAINS(loc, POLYGON((0.5 0.5, 1.5 0.5, 1.5 1.5)))",
    "ST_DISTANCE(loc, POINT(1 1), 100000)", "ST_AREA(loc, 0)", "ST_LENGTH(loc, 0)",
]


@pytest.mark.parametrize("grid", [False, True], ids=["scan", "grid"])
def test_shapes_that_are_no_geometry_match_nothing(grid):
    db = tolvane.DB()
    if grid:
        db.execute("CREATE INDEX ON g USING spatial (loc)")
    for key, g in NOT_GEOMETRIES.items():
        db.put("g/" + key, json.dumps({"_collection": "g", "loc": g}))
    # One real shape, so that every condition has something to find.
    db.put("g/real", json.dumps({"_collection": "g", "loc": {
        "type": "Polygon", "coordinates": [[[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]]]}}))
    for cond in ALL_CONDITIONS:
        assert keys(db, "SELECT _key FROM g WHERE " + cond) == ["g/real"], cond
    got = {json.loads(h.payload)["_key"]: json.loads(h.payload).get("d")
           for h in db.query("SELECT _key, ST_DISTANCE_KM(loc, POINT(1 1)) AS d FROM g")}
    assert got == dict({k: None for k in NOT_GEOMETRIES}, real=0.0)
    db.close()


def length_km(geom):
    pts = positions(geom)
    if len(pts) < 2:
        return None
    return sum(haversine_km(*a, *b) for a, b in zip(pts, pts[1:]))


def shoelace_deg2(ring):
    return abs(sum(x0 * y1 - y0 * x1 for (x0, y0), (x1, y1) in zip(ring, ring[1:] + ring[:1]))) / 2


def area_km2(geom):
    pts = positions(geom)
    if len(pts) < 3:
        return None
    polys = {"Polygon": [geom["coordinates"]],
             "MultiPolygon": geom["coordinates"]}.get(geom["type"])
    scale = lambda ps: math.cos(math.radians(sum(p[1] for p in ps) / len(ps))) * 111.0 * 111.0
    if polys is None:
        return shoelace_deg2(pts) * scale(pts)
    total = 0.0
    for poly in polys:
        ps = [p for ring in poly for p in ring]
        deg2 = shoelace_deg2(poly[0]) - sum(shoelace_deg2(h) for h in poly[1:])
        total += deg2 * scale(ps) if deg2 > 0 else 0.0
    return total


@pytest.mark.parametrize("grid", [False, True], ids=["scan", "grid"])
def test_length_and_area_of_random_shapes(grid):
    """ST_LENGTH follows all positions as one path and ST_AREA takes holes
    out of each polygon (shapes without polygons: one ring through all their
    positions); each holds just below its measure and not just above."""
    rng = random.Random(12)
    gen = Shapes(rng)
    db = tolvane.DB()
    if grid:
        db.execute("CREATE INDEX ON g USING spatial (loc)")
    model = {"g/%d" % i: gen.geometry() for i in range(60)}
    for slug, g in model.items():
        db.put(slug, json.dumps({"_collection": "g", "loc": g}))
    for fn, measure in (("ST_LENGTH", length_km), ("ST_AREA", area_km2)):
        for slug, g in model.items():
            m = measure(g)
            sql = "SELECT _key FROM g WHERE _key = '%s' AND %s(loc, %%r)" % (slug[2:], fn)
            if m is None or m == 0:
                assert keys(db, sql % 0.0) == [], (fn, g)
                continue
            assert keys(db, sql % (m * (1 - 1e-9))) == [slug], (fn, g, m)
            assert keys(db, sql % (m * (1 + 1e-9))) == [], (fn, g, m)
    # The gap between the parts of a MultiLineString counts.
    db.put("g/parts", json.dumps({"_collection": "g", "loc": {
        "type": "MultiLineString", "coordinates": [[[0, 0], [1, 0]], [[10, 0], [11, 0]]]}}))
    assert keys(db, "SELECT _key FROM g WHERE _key = 'parts' AND ST_LENGTH(loc, 1223)") == [
        "g/parts"]
    db.close()
