"""Each node's spatial data stays its own through heavy churn: thousands of
rows with and without geometry, written by INSERT, put and UPDATE, geometry
moved and taken away, rows deleted and their keys inserted again, the table
emptied and refilled; through COMPACT and reopen. ST_DWITHIN reads a node's
stored centroid, so a node answering for another's point, or for a point it
no longer holds, shows at once. Answers, with and without the spatial grid,
are checked against a haversine over a model of the rows."""
import json
import math
import random

import pytest

import tolvane

RADIUS_KM = 6371.0
ROWS = 2500  # spans several of the storage's chunks


def haversine_km(lon1, lat1, lon2, lat2):
    k = math.pi / 180
    s1 = math.sin((lon2 - lon1) * k * 0.5)
    s2 = math.sin((lat2 - lat1) * k * 0.5)
    h = s1 * s1 * (math.cos(lat2 * k) * math.cos(lat1 * k)) + s2 * s2
    return 2.0 * math.asin(math.sqrt(h)) * RADIUS_KM


def geo_sql(p):
    return "ST_GeomFromGeoJSON('%s')" % json.dumps({"type": "Point", "coordinates": list(p)})


class Rows:
    """The databases under test (one with the grid, one without) and the
    model: key -> (lon, lat) or None for a row without geometry."""

    def __init__(self, rng, dirs):
        self.rng, self.dirs, self.model = rng, dirs, {}
        self.open()

    def open(self):
        self.dbs = {name: tolvane.DB(str(d)) for name, d in self.dirs.items()}
        for db in self.dbs.values():
            db.execute("SET WAL_SYNC = os")

    def reopen(self, compact):
        for db in self.dbs.values():
            if compact:
                db.execute("COMPACT")
            db.close()
        self.open()

    def point(self):
        # Distinct points, far enough apart that a 1 km probe finds one.
        return (round(self.rng.uniform(-170, 170), 6), round(self.rng.uniform(-80, 80), 6))

    def execute(self, sql):
        for db in self.dbs.values():
            db.execute(sql)

    def insert(self, keys):
        cells, geoms = [], {}
        for k in keys:
            p = self.point() if self.rng.random() < 0.7 else None
            geoms[k] = p
            cells.append("('%s', %d, %s)" % (k, len(k), geo_sql(p) if p else "NULL"))
        self.execute("INSERT INTO t (_key, n, loc) VALUES " + ", ".join(cells))
        self.model.update(geoms)

    def put(self, k, p):
        doc = {"_collection": "t", "n": 0}
        if p:
            doc["loc"] = {"type": "Point", "coordinates": list(p)}
        for db in self.dbs.values():
            db.put("t/" + k, json.dumps(doc))
        self.model[k] = p

    def set_loc(self, k, p):
        self.execute("UPDATE t SET loc = %s WHERE _key = '%s'" % (geo_sql(p) if p else "NULL", k))
        self.model[k] = p

    def delete(self, keys):
        self.execute("DELETE FROM t WHERE _key IN (%s)" % ", ".join("'%s'" % k for k in keys))
        for k in keys:
            del self.model[k]

    def churn(self, steps):
        rng = self.rng
        for _ in range(steps):
            live = list(self.model)
            r = rng.random()
            if r < 0.3 and live:
                self.delete(rng.sample(live, min(len(live), rng.randrange(1, 6))))
            elif r < 0.5:
                fresh = {"k%d" % rng.randrange(ROWS * 2) for _ in range(3)} - set(self.model)
                if fresh:
                    self.insert(sorted(fresh))
            elif r < 0.7 and live:
                self.set_loc(rng.choice(live), self.point() if rng.random() < 0.6 else None)
            elif r < 0.85 and live:
                # The same box again: a rewrite that leaves the geometry.
                self.execute("UPDATE t SET n = %d WHERE _key = '%s'"
                             % (rng.randrange(99), rng.choice(live)))
            else:
                k = rng.choice(live) if live and rng.random() < 0.5 else "k%d" % rng.randrange(ROWS * 2)
                self.put(k, self.point() if rng.random() < 0.6 else None)

    def check(self, ctx):
        rng = self.rng
        placed = {k: p for k, p in self.model.items() if p}
        for name, db in self.dbs.items():
            rows = {json.loads(h.payload)["_key"] for h in db.query("SELECT _key FROM t")}
            assert rows == set(self.model), (ctx, name)
        # Each of a sample of rows answers for its own point and only it; a
        # row stripped of its geometry answers for no point.
        probes = rng.sample(sorted(self.model), min(len(self.model), 150))
        for k in probes:
            p = self.model[k]
            for name, db in self.dbs.items():
                got = sorted(h.slug for h in db.query(
                    "SELECT _key FROM t WHERE _key = '%s' AND ST_DWITHIN(loc, POINT(0 0), 30000)"
                    % k))
                assert got == (["t/" + k] if p else []), (ctx, name, k, p)
            if not p:
                continue
            want = sorted("t/" + o for o, q in placed.items() if haversine_km(*q, *p) <= 1.0)
            for name, db in self.dbs.items():
                got = sorted(h.slug for h in db.query(
                    "SELECT _key FROM t WHERE ST_DWITHIN(loc, POINT(%r %r), 1)" % p))
                assert got == want, (ctx, name, k, p)
        # Whole regions against the model.
        for _ in range(10):
            c = self.point()
            km = rng.choice([300, 1500])
            want = sorted("t/" + o for o, q in placed.items() if haversine_km(*q, *c) <= km)
            for name, db in self.dbs.items():
                got = sorted(h.slug for h in db.query(
                    "SELECT _key FROM t WHERE ST_DWITHIN(loc, POINT(%r %r), %r)" % (*c, km)))
                assert got == want, (ctx, name, c, km)


@pytest.fixture
def rows(tmp_path):
    r = Rows(random.Random(31), {"grid": tmp_path / "grid", "scan": tmp_path / "scan"})
    r.execute("CREATE TABLE t (n INTEGER, loc GEO)")
    r.dbs["grid"].execute("CREATE INDEX ON t USING spatial (loc)")
    yield r
    for db in r.dbs.values():
        db.close()


def test_node_spatial_data_survives_churn_compaction_and_reopen(rows):
    for start in range(0, ROWS, 250):
        rows.insert(["k%d" % i for i in range(start, start + 250)])
    rows.check("loaded")
    for round_ in range(4):
        rows.churn(300)
        rows.check("churn %d" % round_)
        rows.reopen(compact=round_ % 2 == 0)
        rows.check("reopened after churn %d" % round_)


def test_emptied_table_refills_with_its_own_points(rows):
    rows.insert(["k%d" % i for i in range(1200)])
    # Geometry taken away from some rows, then every row deleted, in batches.
    for k in list(rows.model)[::3]:
        rows.set_loc(k, None)
    keys = list(rows.model)
    rows.rng.shuffle(keys)
    for i in range(0, len(keys), 100):
        rows.delete(keys[i:i + 100])
    rows.check("emptied")
    # The same keys again, with new points or none.
    rows.insert(["k%d" % i for i in range(0, 1200, 2)])
    for i in range(1, 400, 2):
        rows.put("k%d" % i, rows.point() if i % 3 else None)
    rows.check("refilled")
    rows.reopen(compact=True)
    rows.check("refilled and reopened")
